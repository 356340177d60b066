#pragma once
// The tray program of the signed-in user: start-up, the single-instance
// lock, the host's D-Bus server, the controller on its Qt ports, and the
// event loop until the controller has ended.
#include "logging/Logger.h"
#include "systray/app/TrayCommandLine.h"

#include <string>
#include <vector>

class CSysTrayApp {
public:
    // What the program exits with.
    enum ExitCode : int { kExitOk = 0, kExitFailed = 1, kExitUsage = 2 };

    // Where -RegServer puts the interface (below the machine root).
    static const char kInterfaceFile[];

    // The whole life of the program: argv as main got it. Blocks SIGTERM
    // and SIGINT first (before any thread), so that they reach only the
    // loop's descriptor.
    int Run(int argc, char** argv);

    const CTrayCommandLine& CommandLine() const { return m_commandLine; }
    int Mode() const { return m_mode; }

    static CLogger logger;

private:
    int InitInstance(int argc, char** argv);
    // -RegServer / -UnregServer: installs or removes the interface file.
    int RegisterServer(bool install);
    // The loop with the controller; the exit code.
    int RunDialog(char* programName);

    CTrayCommandLine m_commandLine;
    std::vector<std::wstring> m_tokens;
    int m_mode = 0;
};
