// Traylamp: the tray program of the signed-in user (CSysTrayApp). One more
// job for the installer: "Traylamp -sealconfig <file>" seals the shared
// configuration file (as root).
#include "logging/LoggingSystem.h"
#include "platform/fs/FileIo.h"
#include "platform/product/ProductFolders.h"
#include "platform/text/Utf.h"
#include "systray/app/TrayApp.h"
#include "systray/app/TrayCommandLine.h"
#include "systray/browser/BrowserWindows.h"
#include "systray/config/ConfigStore.h"
#include "systray/folders/AgentFolders.h"

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int Usage()
{
    std::fputs(CTrayCommandLine::UsageText(), stderr);
    return 2;
}

// Root logs to the agent's own log folder below the machine's data folder
// (the Corrivon names, else the tray's base folder), never to a per-user
// folder that the caller's HOME or XDG_STATE_HOME names. "" when there is
// no such folder that is root's alone.
std::wstring RootLogsFolder()
{
    std::string folder = Platform::AgentLogsFolder(Platform::WideToUtf8(SysTray::ReadCorrivonValue(L"CompanyName")),
                                                   Platform::WideToUtf8(SysTray::ReadCorrivonValue(L"ProductName")));
    if (folder.empty()) {
        SysTray::SelectAgentBaseFolder(SysTray::kModeNormal);
        const std::wstring base = SysTray::GetAgentBaseFolder();
        if (!base.empty())
            folder = Platform::WideToUtf8(base) + Platform::kAgentLogsFolderName;
    }
    struct stat st = {};
    if (folder.empty() || !Platform::MakeDirs(folder, 0755) || ::lstat(folder.c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0)
        return std::wstring();
    return Platform::Utf8ToWide(folder);
}

} // namespace

static int SealConfig(int argc, char** argv)
{
    if (argc != 3)
        return Usage();
    // Refused before anything is made in the caller's folders.
    if (::geteuid() != 0) {
        std::fprintf(stderr, "Traylamp: sealing the configuration needs root\n");
        return 2;
    }
    // Nothing logs before the log folder is known.
    const std::wstring logs = RootLogsFolder();
    if (logs.empty()) {
        std::fprintf(stderr, "Traylamp: no log folder of root's below the agent's data folder\n");
        return 1;
    }
    CLoggingSystem::Instance().SetApplicationName(L"SysTrayApp", logs);
    std::string message;
    const int code = SysTray::SealConfigFile(argv[2], message);
    std::fprintf(code == 0 ? stdout : stderr, "Traylamp: %s\n", message.c_str());
    return code;
}

int main(int argc, char** argv)
{
    if (argc >= 2 && CTrayCommandLine::IsSwitch(Platform::Utf8ToWide(argv[1]), L"sealconfig"))
        return SealConfig(argc, argv);
    // Before the application and any thread: it may set the environment.
    CBrowserWindows::PrepareProcess();
    CSysTrayApp app;
    return app.Run(argc, argv);
}
