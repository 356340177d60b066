#pragma once
// What the script threads and their pool need of the process manager: its
// signals and whether it and its scheduler run. The process manager
// implements it; tests implement it over a plain manager thread.
class IScriptManager {
public:
    virtual ~IScriptManager() = default;
    // The manager's thread runs its children (let run, not yet stopping).
    virtual bool Running() = 0;
    // The event mappings changed (the scheduler reloads them).
    virtual void FireUpdate() = 0;
    // A script thread finished a script and is free again.
    virtual void FireScriptComplete() = 0;
    virtual void FireSchedulerPause() = 0;
    virtual void FireSchedulerResume() = 0;
    // A scheduler exists and is not paused: scripts may be handed out.
    virtual bool SchedulerRunning() = 0;
};
