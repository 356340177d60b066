#pragma once
// The host's command line (see app/Main.cpp for its usage text).
#include <string>

namespace Wardkeep {

// Exit codes; the unit file and the installer rely on them.
enum ExitCode : int {
    kExitStopped = 0,      // SIGTERM or SIGINT
    kExitInternal = 1,     // the host's own failure (signals, poll, its version note)
    kExitUsage = 2,
    kExitFolder = 4,       // a folder cannot be made or written
    kExitEngine = 5,       // the engine did not start
    kExitRunning = 6,      // another copy runs
    kExitEngineStop = 75,  // the engine asked to be stopped: the unit restarts us
};

struct CCommandLine {
    enum class Action { Run, Version, Help, Usage };
    Action action = Action::Run;
    bool foregroundLog = false;
    std::string error; // for Usage: what was wrong
};

CCommandLine ParseCommandLine(int argc, const char* const* argv);
std::string HelpText();

} // namespace Wardkeep
