#include "systray/menu/Spawner.h"

#include "logging/Logger.h"
#include "platform/process/ChildSetup.h"
#include "platform/process/ProcessUtilsLauncher.h"
#include "platform/text/Utf.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

CLogger s_spawnerLogger("CSysTrayMenuItem");

void ReportAndExit(int fd, int err)
{
    // Nothing to do when the report cannot be written: the parent then sees
    // the pipe close as if the program had started.
    (void)!::write(fd, &err, sizeof(err));
    ::_exit(127);
}

// The program's side up to execve: only async-signal-safe calls, the tray
// has threads.
[[noreturn]] void ExecProgram(const char* path, char* const* argv, char* const* envp, const char* folder,
                              int reportFd)
{
    Platform::ResetSignalsInChild();
    const int devNull = ::open("/dev/null", O_RDWR);
    if (devNull < 0)
        ReportAndExit(reportFd, errno);
    for (int fd = 0; fd < 3; ++fd)
        if (::dup2(devNull, fd) < 0)
            ReportAndExit(reportFd, errno);
    if (::chdir(folder) != 0)
        ReportAndExit(reportFd, errno);
    // The report pipe is close-on-exec already; everything else becomes so.
    Platform::MarkAllCloseOnExec();
    ::execve(path, argv, envp);
    ReportAndExit(reportFd, errno);
    ::_exit(127);
}

// 0 when the program runs, else the errno value of the step that failed.
int StartDetached(const std::string& path, char* const* argv, char* const* envp, const std::string& folder)
{
    int report[2];
    if (const int err = Platform::MakeCloexecPipe(report))
        return err;
    const pid_t middle = ::fork();
    if (middle == 0) {
        ::close(report[0]);
        const pid_t program = ::fork();
        if (program == 0)
            ExecProgram(path.c_str(), argv, envp, folder.c_str(), report[1]);
        if (program < 0)
            ReportAndExit(report[1], errno);
        ::_exit(0);
    }
    const int forkErr = errno;
    ::close(report[1]);
    if (middle < 0) {
        ::close(report[0]);
        return forkErr;
    }
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    // The pipe closes at the program's execve, or carries why it failed.
    int err = 0;
    ssize_t got;
    while ((got = ::read(report[0], &err, sizeof(err))) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    return got == static_cast<ssize_t>(sizeof(err)) ? (err ? err : EINVAL) : 0;
}

// The tray's environment for the program, built before the fork (no
// allocation after it). The web engine's sandbox switch stays with the tray:
// a program started from a root tray would run its own web views without
// the sandbox.
std::vector<char*> ProgramEnvironment()
{
    static const char kDropped[] = "QTWEBENGINE_DISABLE_SANDBOX=";
    std::vector<char*> vars;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, kDropped, sizeof kDropped - 1) != 0)
            vars.push_back(*e);
    vars.push_back(nullptr);
    return vars;
}

class CSpawner : public ISpawner {
public:
    bool Spawn(const std::string& path, const std::string& name, const std::vector<std::string>& args,
               const std::string& folder) override
    {
        std::vector<std::string> argv;
        argv.reserve(args.size() + 1);
        argv.push_back(name);
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> pointers;
        for (std::string& a : argv)
            pointers.push_back(a.data());
        pointers.push_back(nullptr);
        const std::vector<char*> envp = ProgramEnvironment();
        const int error = StartDetached(path, pointers.data(), envp.data(), folder);
        if (error != 0) {
            QVN_LOG(s_spawnerLogger, ERROR, L"Could not start " << Platform::Utf8ToWide(name) << L": "
                                                      << Platform::Utf8ToWide(std::strerror(error)));
            return false;
        }
        return true;
    }

    bool SpawnAsUser(const Platform::InteractiveUser& user, const Platform::Environment& session,
                     const std::string& path, const std::vector<std::string>& args,
                     const std::string& folder) override
    {
        Platform::CLaunchSpec spec;
        spec.argv.push_back(path);
        spec.argv.insert(spec.argv.end(), args.begin(), args.end());
        spec.env = Platform::BuildUserEnvironment(user, session);
        spec.asAccount = true;
        spec.uid = user.uid;
        spec.gid = user.gid;
        if (!Platform::GetUserGroups(user.name, user.gid, spec.groups))
            spec.groups.assign(1, user.gid);
        spec.workDir = folder;
        spec.quietStdio = true;
        pid_t pid = -1;
        const int error = Platform::LaunchDetached(spec, pid);
        if (error != 0) {
            QVN_LOG(s_spawnerLogger, ERROR, L"Could not start " << Platform::Utf8ToWide(path) << L" as "
                                                                << Platform::Utf8ToWide(user.name) << L": "
                                                                << Platform::Utf8ToWide(std::strerror(error)));
            return false;
        }
        return true;
    }
};

} // namespace

std::unique_ptr<ISpawner> ISpawner::Create()
{
    return std::make_unique<CSpawner>();
}
