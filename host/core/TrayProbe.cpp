#include "host/core/TrayProbe.h"

#include "platform/process/ProcScanner.h"

#include <strings.h>

namespace Wardkeep {

bool IsProgramRunning(const std::string& name, const std::string& procFolder)
{
    bool found = false;
    Platform::ForEachProcess(procFolder, [&](int procFd, const char* pidText, pid_t) {
        std::string program;
        bool fromComm = false;
        // A command name is cut to 15 bytes: still whole for this name.
        found = Platform::ReadProcessName(procFd, pidText, program, fromComm) &&
                ::strcasecmp(program.c_str(), name.c_str()) == 0;
        return !found;
    });
    return found;
}

} // namespace Wardkeep
