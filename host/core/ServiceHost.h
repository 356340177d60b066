#pragma once
// The service host's run: start-up in a fixed order, the wait for a stop,
// and the engine's stop. Every failure ends the run with its exit code
// (CommandLine.h) and one stderr line naming the path or export and why.
#include "host/core/CommandLine.h"
#include "host/core/TrayIcon.h"

#include "platform/product/AgentFolders.h"

#include <string>

namespace Wardkeep {

// The whole program: parses the command line and runs.
int RunWardkeep(int argc, char** argv);

// "wardkeep <file version>" from the program's own version note; false
// with the reason when the note cannot be read.
bool VersionText(std::string& text);

class CServiceHost {
public:
    explicit CServiceHost(bool foregroundLog) : m_foregroundLog(foregroundLog) {}
    int Run();

private:
    int Fail(int code, const std::string& what);
    void PrepareLogging();
    void RestoreRepository();
    int WaitForStop(int signalFd, int stopFd);
    // The engine's tray status and the tray's icon; `timerFd` is the
    // probe's timer, brought forward while a tray's icon waits.
    void UpdateTrayStatus(int timerFd);

    bool m_foregroundLog;
    Platform::CAgentFolders m_folders; // from the registry, once
    int m_trayStatus = -1;
    CTrayIconKeeper m_trayIcon;
    int m_quickRetries = 0;
};

} // namespace Wardkeep
