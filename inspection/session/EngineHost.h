#pragma once
// What the inspection needs of the policy engine and of its database, so
// that its session runs the real engine in the program and a stand-in in
// its tests.
#include <memory>
#include <vector>

namespace Lookglass {

class IEngineHost {
public:
    virtual ~IEngineHost() = default;
    // Starts the engine in the inspection mode (1) with the nine host
    // callbacks. False when it did not start.
    virtual bool Start() = 0;
    // Stops the engine's scripts, then the engine (reason 2).
    virtual void Stop() = 0;
    // The engine of this process (Rulewright).
    static std::unique_ptr<IEngineHost> Create();
};

// One row of the action table, as the progress counts it.
struct ActionProgress {
    int status = 0;  // action_status: 2 all scripts ran, 1 more to run
    int nextSeq = 0; // next_seq
    int lastSeq = 0; // last_seq
};

class IActionSource {
public:
    virtual ~IActionSource() = default;
    virtual std::vector<ActionProgress> GetActions() = 0;
    // The agent database's action table (Vaultrow).
    static std::unique_ptr<IActionSource> Create();
};

// Counts the progress of the rows: total and done script runs.
void CountProgress(const std::vector<ActionProgress>& actions, int& total, int& done);

} // namespace Lookglass
