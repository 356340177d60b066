/*
 * Finds, starts and kills processes through an object that remembers one pid. AttachToProcess
 * fills the pid by name and the two start paths fill it from a launch; StopProcess then kills
 * whatever is stored and forgets it. StartProcess prefers the interactive user's account and,
 * depending on the impersonation mode, falls back on the caller's own. The pid and the command
 * line are plain members without a lock, so one object should not be used from several threads at
 * once.
 */
#include "utilities/ProcessUtils.h"

#include "logging/Logger.h"
#include "platform/process/ProcScanner.h"
#include "platform/session/SessionEnvironment.h"
#include "platform/text/TextUtil.h"
#include "platform/text/Utf.h"
#include "platform/text/WinError.h"
#include "platform/process/ProcessUtilsLauncher.h"

#include <cerrno>
#include <csignal>
#include <cwchar>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>


namespace UTILS {
namespace {

CLogger& ProcessLogger()
{
    static CLogger logger("CProcessUtilsImpl");
    return logger;
}

// Longest command name the kernel keeps (TASK_COMM_LEN - 1).
constexpr std::size_t kCommChars = 15;

bool SameName(const std::wstring& a, const std::wstring& b) { return ::wcscasecmp(a.c_str(), b.c_str()) == 0; }

// The program's file name, else (a kernel thread, a process we may not
// inspect) its command name, which the kernel cuts to 15 bytes; zombies
// never match.
bool Matches(int procFd, const char* pid, const std::wstring& name)
{
    Platform::ProcStat stat;
    std::string exe;
    // With the file name known, an unreadable stat does not rule out a match; without it, the stat
    // is the only source of a name and has to be readable.
    if (Platform::ReadExeName(procFd, pid, exe))
        return SameName(Platform::Utf8ToWide(exe), name) &&
               (!Platform::ReadProcStat(procFd, pid, stat) || stat.state != 'Z');
    // Both sides are held to the same length: a search for network-listener-daemon compares its
    // first 15 characters, network-listene.
    return Platform::ReadProcStat(procFd, pid, stat) && stat.state != 'Z' &&
           SameName(Platform::Utf8ToWide(stat.comm), name.substr(0, kCommChars));
}

// The descriptor stands for one process and never for a later one that gets the same pid. Returns
// -1 with errno set on failure.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

class CProcessUtilsImpl final : public IProcessUtils {
public:
    bool AttachToProcess(const wchar_t* pchProcessNames) override;
    bool StopProcess(unsigned int exitCode) override;
    // Overwrites the stored pid, and StopProcess then clears it, so GetProcessID returns 0
    // afterwards.
    bool StopProcessByID(unsigned long processId, unsigned int exitCode) override
    {
        QVN_TRACER(ProcessLogger(), "StopProcessByID");
        m_dwProcessId = processId;
        return StopProcess(exitCode);
    }
    bool StartProcess(const wchar_t* commandLine, PROCESS_DESKTOPS desktop, PROCESS_WINDOWSTATE windowState,
                      PROCESS_IMPERSONATE impersonate, bool noWindow, unsigned long creationFlags,
                      bool wait) override;
    unsigned long GetProcessID() override { return m_dwProcessId; }

private:
    // prepared tells StartProcess whether the run got as far as the launch, and so whether another
    // account may still be tried.
    bool StartAsInteractiveUser(const std::vector<std::wstring>& args, bool wait, bool& prepared);
    bool StartAsCaller(const std::vector<std::wstring>& args, bool wait);

    std::wstring m_csCommandLine;
    unsigned long m_dwProcessId = 0;
};

// Takes names separated by '|' and stops at the first one that has a running process, so earlier
// names win over later ones.
bool CProcessUtilsImpl::AttachToProcess(const wchar_t* pchProcessNames)
{
    QVN_TRACER(ProcessLogger(), "AttachToProcess");
    const std::wstring names = pchProcessNames ? pchProcessNames : L"";
    QVN_LOG(ProcessLogger(), DEBUG, L"[AttachToProcess]    PARAMS:pchProcessNames=" << names.c_str());
    if (names.empty()) {
        QVN_LOG(ProcessLogger(), DEBUG, L"invalid process name, exit");
        return false;
    }
    pid_t found = 0;
    std::size_t start = 0;
    while (!found) {
        const std::size_t end = names.find(L'|', start);
        // For "foo| bar" the first pass takes foo up to position 3, the second starts at 4 and
        // trims " bar" to bar.
        const std::wstring name = Platform::Trim(names.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
        if (!name.empty())
            found = FindProcessByName(name);
        if (end == std::wstring::npos)
            break;
        start = end + 1;
    }
    // A search without a hit stores 0 and so drops an earlier pid; the early return for empty
    // input leaves that pid alone.
    m_dwProcessId = static_cast<unsigned long>(found);
    if (!found) {
        QVN_LOG(ProcessLogger(), DEBUG, L"[AttachToProcess]   PID not found");
        return false;
    }
    return true;
}

// The exit code is ignored, since a process ended by SIGKILL reports the signal instead.
bool CProcessUtilsImpl::StopProcess(unsigned int)
{
    QVN_TRACER(ProcessLogger(), "StopProcessCleanly");
    if (m_dwProcessId == 0) {
        QVN_LOG(ProcessLogger(), DEBUG, L"no PID to stop.");
        return true;
    }
    const pid_t pid = static_cast<pid_t>(m_dwProcessId);
    // Cleared before the attempt, so a second call finds nothing to stop and returns true even
    // when this one fails.
    m_dwProcessId = 0;
    // Opened before the signal is sent, so that signal and wait reach the same process even if the
    // pid is reused meanwhile.
    const int fd = PidfdOpen(pid);
    if (fd < 0) {
        QVN_LOG(ProcessLogger(), ERROR, L"OpenProcess() returned error code " << Platform::ErrnoToWin32(errno) << L" for pid " << pid << L".");
        return false;
    }
    bool stopped = false;
    if (::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) != 0) {
        QVN_LOG(ProcessLogger(), ERROR, L"TerminateProcess() returned error code " << Platform::ErrnoToWin32(errno) << L" for pid " << pid << L".");
    } else if (Platform::WaitForPidfd(fd, 1000)) {
        QVN_LOG(ProcessLogger(), DEBUG, L"PID " << pid << L" has been stopped.");
        stopped = true;
        // Our own child is reaped here; anyone else's by its parent.
        siginfo_t info;
        ::waitid(static_cast<idtype_t>(3 /* P_PIDFD */), static_cast<id_t>(fd), &info, WEXITED | WNOHANG);
    } else {
        // SIGKILL was sent but the process did not end within the wait, so the result is false.
        QVN_LOG(ProcessLogger(), DEBUG, L"PID " << pid << L" is STILL_ACTIVE.");
    }
    ::close(fd);
    return stopped;
}

bool CProcessUtilsImpl::StartAsInteractiveUser(const std::vector<std::wstring>& args, bool wait, bool& prepared)
{
    prepared = false;
    Platform::InteractiveUser user;
    if (!Platform::GetInteractiveUser(user)) {
        QVN_LOG(ProcessLogger(), ERROR, Platform::ERROR_NOT_FOUND << L" " << L", failed to OpenProcess StartProcess");
        return false;
    }
    if (::geteuid() != 0) {
        QVN_LOG(ProcessLogger(), ERROR, Platform::ERROR_ACCESS_DENIED << L" " << L", failed to ImpersonateLoggedOnUser StartProcess");
        return false;
    }
    // From here on a failure counts as a failed launch and StartProcess does not try again as the
    // caller.
    prepared = true;
    Platform::Environment session;
    Platform::GetSessionEnvironment(user, session);
    pid_t pid = 0;
    const int rc = Platform::StartAsAccount(user, session, args, wait, pid);
    if (rc != 0) {
        const uint32_t code = Platform::ErrnoToWin32(rc);
        QVN_LOG(ProcessLogger(), ERROR, Platform::Win32ErrorText(code).c_str());
        QVN_LOG(ProcessLogger(), ERROR, m_csCommandLine.c_str() << L" failed CreateProcessAsUser" << code << L" " << L"StartProcess");
        return false;
    }
    m_dwProcessId = static_cast<unsigned long>(pid);
    return true;
}

bool CProcessUtilsImpl::StartAsCaller(const std::vector<std::wstring>& args, bool wait)
{
    Platform::CLaunchSpec spec;
    for (const std::wstring& a : args)
        spec.argv.push_back(Platform::WideToUtf8(a));
    spec.env = Platform::CurrentEnvironment();
    pid_t pid = 0;
    // Stays -1 when no descriptor is delivered; then wait has no effect and nothing is closed.
    int pidfd = -1;
    const int rc = Platform::LaunchDetached(spec, pid, &pidfd);
    if (rc != 0) {
        QVN_LOG(ProcessLogger(), ERROR, m_csCommandLine.c_str() << L" failed at CreateProcess" << Platform::ErrnoToWin32(rc) << L" " << L" StartProcess");
        return false;
    }
    m_dwProcessId = static_cast<unsigned long>(pid);
    if (wait && pidfd >= 0)
        Platform::WaitForPidfd(pidfd, -1);
    if (pidfd >= 0)
        ::close(pidfd);
    return true;
}

// Desktop, window state, noWindow and creation flags have no effect here, which is why those
// parameters are unnamed.
bool CProcessUtilsImpl::StartProcess(const wchar_t* commandLine, PROCESS_DESKTOPS, PROCESS_WINDOWSTATE,
                                     PROCESS_IMPERSONATE impersonate, bool, unsigned long, bool wait)
{
    QVN_LOG(ProcessLogger(), DEBUG, L"Entering " << L"StartProcess");
    if (!commandLine || !*commandLine) {
        QVN_LOG(ProcessLogger(), DEBUG, L"Exiting StartProcess");
        return false;
    }
    m_csCommandLine = commandLine;
    const std::vector<std::wstring> args = Platform::SplitCommandLine(m_csCommandLine);
    if (args.empty()) {
        QVN_LOG(ProcessLogger(), DEBUG, L"Exiting StartProcess");
        return false;
    }
    bool result = false;
    bool prepared = false;
    if (impersonate == IMP_DEFAULT || impersonate == IMP_FORCE_TRUE)
        result = StartAsInteractiveUser(args, wait, prepared);
    // Running under the caller's account would break the forced mode, so this ends with false. In
    // IMP_DEFAULT mode the same situation goes on to StartAsCaller.
    if (!prepared && impersonate == IMP_FORCE_TRUE) {
        QVN_LOG(ProcessLogger(), DEBUG, L"Failed to start the process with impersonation, Exiting StartProcess");
        return false;
    }
    if (!prepared)
        result = StartAsCaller(args, wait);
    QVN_LOG(ProcessLogger(), DEBUG, L" Exiting StartProcess");
    return result;
}

} // namespace

boost::shared_ptr<IProcessUtils> IProcessUtils::Create()
{
    return boost::shared_ptr<IProcessUtils>(new CProcessUtilsImpl(),
                                            [](IProcessUtils* p) { delete static_cast<CProcessUtilsImpl*>(p); });
}

pid_t FindProcessByName(const std::wstring& name)
{
    QVN_TRACER(ProcessLogger(), "GetProcessID");
    QVN_LOG(ProcessLogger(), DEBUG, L"[GetProcessID] PARAMS:pchProcessNameToFind=" << name.c_str());
    if (name.empty())
        return 0;
    // The lowest matching pid: /proc lists in no order we may rely on.
    pid_t best = 0;
    Platform::ForEachProcess("/proc", [&](int procFd, const char* pidText, pid_t pid) {
        // The cheap pid comparison comes first, so names are read only for candidates. With pids
        // 900, 412, 700 in that order, 700 is skipped once 412 matched.
        if ((!best || pid < best) && Matches(procFd, pidText, name))
            best = pid;
        return true;
    });
    if (best)
        QVN_LOG(ProcessLogger(), DEBUG, L"[GetProcessID]    Found PID:" << best);
    return best;
}

} // namespace UTILS
