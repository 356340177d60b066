#include "platform/process/ProcessUtilsLauncher.h"

#include "platform/fs/FileIo.h"
#include "platform/process/ChildSetup.h"
#include "platform/process/ImpersonateThread.h"
#include "platform/text/Utf.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <algorithm>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Platform {
namespace {

// What a program that runs as root is looked up in and gets as its PATH,
// whatever the caller's environment says: that environment may come from a
// user's session.
constexpr const char kRootPath[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Pointers into the strings for execve; built before fork, since the child
// of a threaded process may only make async-signal-safe calls.
struct CExecArgs {
    std::string path;
    std::vector<std::string> env;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

std::string FindInPath(const std::string& name, const std::vector<std::string>& env)
{
    if (name.find('/') != std::string::npos)
        return name;
    std::string path = "/usr/local/bin:/usr/bin:/bin";
    for (const std::string& e : env)
        if (e.compare(0, 5, "PATH=") == 0)
            path = e.substr(5);
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find(':', start);
        const std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Relative PATH entries would depend on the folder we happen to be in.
        if (!dir.empty() && dir[0] == '/') {
            const std::string candidate = dir + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (end == std::string::npos)
            return std::string();
        start = end + 1;
    }
}

bool Prepare(const CLaunchSpec& spec, CExecArgs& args)
{
    if (spec.argv.empty() || spec.argv[0].empty())
        return false;
    // The thread's own effective uid: it may be acting for a user.
    const bool asRoot = spec.asAccount ? spec.uid == 0 : ::geteuid() == 0;
    if (asRoot) {
        for (const std::string& e : spec.env)
            if (e.compare(0, 3, "LD_") != 0 && e.compare(0, 5, "PATH=") != 0)
                args.env.push_back(e);
        args.env.push_back(std::string("PATH=") + kRootPath);
    } else {
        args.env = spec.env;
    }
    args.path = FindInPath(spec.argv[0], args.env);
    for (const std::string& a : spec.argv)
        args.argv.push_back(const_cast<char*>(a.c_str()));
    args.argv.push_back(nullptr);
    for (const std::string& e : args.env)
        args.envp.push_back(const_cast<char*>(e.c_str()));
    args.envp.push_back(nullptr);
    return !args.path.empty();
}

// The child's side up to execve; reports errno on `errFd` and exits when a
// step fails. Only async-signal-safe calls. With `ownGroup` the program
// leads a process group of its own, so that what it starts can be ended
// with it.
[[noreturn]] void ExecChild(const CLaunchSpec& spec, const CExecArgs& args, int errFd, int stdoutFd,
                            bool ownGroup = false)
{
    auto fail = [errFd](int err) {
        (void)Platform::WriteAll(errFd, &err, sizeof(err));
        ::_exit(127);
    };
    ResetSignalsInChild();
    const int devNull = ::open("/dev/null", O_RDWR);
    if (devNull >= 0) {
        ::dup2(devNull, 0);
        if (spec.quietStdio || stdoutFd >= 0) {
            ::dup2(stdoutFd >= 0 ? stdoutFd : devNull, 1);
            ::dup2(devNull, 2);
        }
    }
    if (ownGroup && ::setpgid(0, 0) != 0)
        fail(errno);
    if (spec.asAccount) {
        if (::setgroups(spec.groups.size(), spec.groups.empty() ? nullptr : spec.groups.data()) != 0)
            fail(errno);
        if (::setresgid(spec.gid, spec.gid, spec.gid) != 0)
            fail(errno);
        if (::setresuid(spec.uid, spec.uid, spec.uid) != 0)
            fail(errno);
    } else {
        // A thread acting for a user switches only its effective ids; its
        // program must not keep root as its real or saved uid.
        uid_t r = 0, e = 0, s = 0;
        gid_t rg = 0, eg = 0, sg = 0;
        if (::getresuid(&r, &e, &s) != 0 || ::getresgid(&rg, &eg, &sg) != 0)
            fail(errno);
        if (r != e || s != e || rg != eg || sg != eg) {
            if (e != 0 && (r == 0 || s == 0) && ::setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) != 0)
                fail(errno);
            if (::setresgid(eg, eg, eg) != 0)
                fail(errno);
            if (::setresuid(e, e, e) != 0)
                fail(errno);
        }
    }
    if (!spec.workDir.empty() && ::chdir(spec.workDir.c_str()) != 0 && ::chdir("/") != 0)
        fail(errno);
    MarkAllCloseOnExec();
    ::execve(args.path.c_str(), args.argv.data(), args.envp.data());
    fail(errno);
    ::_exit(127);
}

} // namespace

int LaunchDetached(const CLaunchSpec& spec, pid_t& pid, int* pidfdOut)
{
    CExecArgs args;
    if (!Prepare(spec, args))
        return spec.argv.empty() || spec.argv[0].empty() ? EINVAL : ENOENT;
    int report[2], go[2];
    if (const int err = MakeCloexecPipe(report))
        return err;
    if (const int err = MakeCloexecPipe(go)) {
        ::close(report[0]);
        ::close(report[1]);
        return err;
    }
    const pid_t middle = ::fork();
    if (middle == 0) {
        ::close(report[0]);
        ::close(go[1]);
        ::setsid();
        const pid_t program = ::fork();
        if (program == 0) {
            // Held until the parent has its process descriptor.
            char byte = 0;
            if (::read(go[0], &byte, 1) != 1)
                ::_exit(127);
            ExecChild(spec, args, report[1], -1);
        }
        const pid_t sent = program < 0 ? 0 : program;
        (void)Platform::WriteAll(report[1], &sent, sizeof(sent));
        ::_exit(0);
    }
    ::close(report[1]);
    ::close(go[0]);
    int result = 0;
    if (middle < 0) {
        result = errno;
    } else {
        pid_t program = 0;
        const bool gotPid = ReadExactly(report[0], &program, sizeof(program));
        int status = 0;
        while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
        }
        if (!gotPid || program <= 0) {
            result = EAGAIN;
        } else {
            const int pidfd = PidfdOpen(program);
            const char byte = 1;
            (void)Platform::WriteAll(go[1], &byte, 1);
            ::close(go[1]);
            go[1] = -1;
            int childErr = 0;
            if (ReadExactly(report[0], &childErr, sizeof(childErr))) {
                result = childErr ? childErr : EINVAL;
                if (pidfd >= 0)
                    ::close(pidfd);
            } else {
                pid = program;
                if (pidfdOut)
                    *pidfdOut = pidfd;
                else if (pidfd >= 0)
                    ::close(pidfd);
            }
        }
    }
    if (go[1] >= 0)
        ::close(go[1]);
    ::close(report[0]);
    return result;
}

int RunAndCapture(const CLaunchSpec& spec, int timeLimitMs, std::string& output, int& exitStatus,
                  std::size_t maxOutput)
{
    output.clear();
    exitStatus = -1;
    CExecArgs args;
    if (!Prepare(spec, args))
        return spec.argv.empty() || spec.argv[0].empty() ? EINVAL : ENOENT;
    int out[2], report[2];
    if (const int err = MakeCloexecPipe(out))
        return err;
    if (const int err = MakeCloexecPipe(report)) {
        ::close(out[0]);
        ::close(out[1]);
        return err;
    }
    const pid_t child = ::fork();
    if (child == 0)
        ExecChild(spec, args, report[1], out[1], true);
    ::close(out[1]);
    ::close(report[1]);
    if (child < 0) {
        const int err = errno;
        ::close(out[0]);
        ::close(report[0]);
        return err;
    }
    int result = 0;
    int childErr = 0;
    if (ReadExactly(report[0], &childErr, sizeof(childErr)))
        result = childErr ? childErr : EINVAL;
    ::close(report[0]);

    // The limit holds for the program itself, not for its output: it may
    // close the output and run on, or end while something it started keeps
    // the output open.
    const int pidfd = result == 0 ? PidfdOpen(child) : -1; // our unreaped child: the pid is still ours
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeLimitMs);
    char buf[4096];
    bool reaped = false;
    int status = 0;
    int outFd = out[0];
    while (result == 0) {
        if (::waitpid(child, &status, WNOHANG) == child) {
            reaped = true;
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            result = ETIMEDOUT;
            break;
        }
        // Without a process descriptor the end is noticed by looking again soon.
        struct pollfd p[2] = {{outFd, POLLIN, 0}, {pidfd, POLLIN, 0}};
        const int ready = ::poll(p, 2, pidfd >= 0 ? static_cast<int>(left) : static_cast<int>(std::min<long long>(left, 20)));
        if (ready <= 0 || !(p[0].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        const ssize_t n = ::read(outFd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            outFd = -1; // poll ignores a negative descriptor
            continue;
        }
        if (output.size() < maxOutput)
            output.append(buf, std::min(static_cast<std::size_t>(n), maxOutput - output.size()));
    }
    // What the program wrote before it ended is still in the pipe.
    if (reaped && outFd >= 0 && ::fcntl(outFd, F_SETFL, O_NONBLOCK) == 0) {
        for (;;) {
            const ssize_t n = ::read(outFd, buf, sizeof(buf));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            if (output.size() < maxOutput)
                output.append(buf, std::min(static_cast<std::size_t>(n), maxOutput - output.size()));
        }
    }
    ::close(out[0]);
    if (pidfd >= 0)
        ::close(pidfd);
    if (!reaped) {
        // Still our unreaped child: neither its pid nor its group id can
        // have been reused. The group takes what it started along, which
        // could otherwise hold the output or run on for good. With the
        // process's own rights: the calling thread may be acting for a user.
        if (result != 0 && KillWithOwnRights(-child, SIGKILL) != 0)
            KillWithOwnRights(child, SIGKILL);
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (result == 0)
        exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

namespace {

// What the child of SpawnChild reports before it dies: the step and errno.
struct SpawnFailure {
    int folder;
    int err;
};

// The child's side of SpawnChild up to execve; async-signal-safe calls only.
[[noreturn]] void SpawnExec(const CLaunchSpec& spec, const CChildSetup& setup, const CExecArgs& args, int errFd)
{
    auto fail = [errFd](int folder, int err) {
        const SpawnFailure f{folder, err};
        (void)Platform::WriteAll(errFd, &f, sizeof(f));
        ::_exit(127);
    };
    ResetSignalsInChild();
    // The program's descriptor, like the sources below, is kept above 2.
    int program = -1;
    if (setup.programFd >= 0 && (program = ::fcntl(setup.programFd, F_DUPFD_CLOEXEC, 3)) < 0)
        fail(0, errno);
    // Sources first moved above 2, so that placing one never overwrites another.
    int moved[3];
    for (int i = 0; i < 3; ++i) {
        int src = setup.stdFds[i];
        if (src == CChildSetup::kNullFd) {
            src = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            if (src < 0)
                fail(0, errno);
        } else if (src == CChildSetup::kKeepFd) {
            moved[i] = -1;
            continue;
        }
        moved[i] = ::fcntl(src, F_DUPFD_CLOEXEC, 3);
        if (moved[i] < 0)
            fail(0, errno);
    }
    for (int i = 0; i < 3; ++i)
        if (moved[i] >= 0 && ::dup2(moved[i], i) < 0)
            fail(0, errno);
    if (setup.newSession) {
        if (::setsid() < 0)
            fail(0, errno);
    } else if (setup.newGroup && ::setpgid(0, 0) != 0) {
        fail(0, errno);
    }
    if (setup.setNice && ::setpriority(PRIO_PROCESS, 0, setup.nice) != 0 && errno != EACCES && errno != EPERM)
        fail(0, errno);
    if (!spec.workDir.empty() && ::chdir(spec.workDir.c_str()) != 0)
        fail(1, errno);
    if (spec.asAccount) {
        if (::setgroups(spec.groups.size(), spec.groups.empty() ? nullptr : spec.groups.data()) != 0)
            fail(0, errno);
        if (::setresgid(spec.gid, spec.gid, spec.gid) != 0)
            fail(0, errno);
        if (::setresuid(spec.uid, spec.uid, spec.uid) != 0)
            fail(0, errno);
    } else {
        // As in ExecChild: a thread acting for a user starts the program wholly as that user.
        uid_t r = 0, e = 0, su = 0;
        gid_t rg = 0, eg = 0, sg = 0;
        if (::getresuid(&r, &e, &su) != 0 || ::getresgid(&rg, &eg, &sg) != 0)
            fail(0, errno);
        if (r != e || su != e || rg != eg || sg != eg) {
            if (e != 0 && (r == 0 || su == 0) && ::setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) != 0)
                fail(0, errno);
            if (::setresgid(eg, eg, eg) != 0)
                fail(0, errno);
            if (::setresuid(e, e, e) != 0)
                fail(0, errno);
        }
    }
    MarkAllCloseOnExec();
    if (program >= 0) {
        ::syscall(SYS_execveat, program, "", args.argv.data(), args.envp.data(), AT_EMPTY_PATH);
        // ENOENT: a script, whose interpreter opens /dev/fd/N after the exec.
        if (errno == ENOENT && ::fcntl(program, F_SETFD, 0) == 0)
            ::syscall(SYS_execveat, program, "", args.argv.data(), args.envp.data(), AT_EMPTY_PATH);
        fail(0, errno);
    }
    ::execve(args.path.c_str(), args.argv.data(), args.envp.data());
    fail(0, errno);
    ::_exit(127);
}

} // namespace

int WaitChildExitCode(int pidfd)
{
    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) != 0)
        if (errno != EINTR)
            return -1;
    return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

std::vector<std::string> CurrentEnvironment()
{
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        env.emplace_back(*e);
    return env;
}

int SpawnChild(const CLaunchSpec& spec, const CChildSetup& setup, pid_t& pid, int& pidfd, bool* folderFailed)
{
    pid = 0;
    pidfd = -1;
    if (folderFailed)
        *folderFailed = false;
    CExecArgs args;
    const bool found = Prepare(spec, args);
    if (spec.argv.empty() || spec.argv[0].empty())
        return EINVAL;
    if (setup.exactPath || setup.programFd >= 0)
        args.path = spec.argv[0];
    else if (!found)
        return ENOENT;
    int report[2];
    if (const int err = MakeCloexecPipe(report))
        return err;
    const pid_t child = ::fork();
    if (child == 0)
        SpawnExec(spec, setup, args, report[1]);
    ::close(report[1]);
    if (child < 0) {
        const int err = errno;
        ::close(report[0]);
        return err;
    }
    // Our unreaped child: its pid cannot have gone to another process yet.
    const int fd = PidfdOpen(child);
    const int openErr = errno;
    SpawnFailure failure{0, 0};
    const bool failed = ReadExactly(report[0], &failure, sizeof(failure));
    ::close(report[0]);
    if (failed || fd < 0) {
        if (fd >= 0) {
            ::close(fd);
        } else if (!failed) {
            KillWithOwnRights(child, SIGKILL);
        }
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        if (failed && folderFailed)
            *folderFailed = failure.folder != 0;
        return failed ? (failure.err ? failure.err : EINVAL) : openErr;
    }
    pid = child;
    pidfd = fd;
    return 0;
}

bool WaitForPidfd(int pidfd, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        int wait = -1;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        struct pollfd p = {pidfd, POLLIN, 0};
        const int ready = ::poll(&p, 1, wait);
        if (ready > 0)
            return true;
        if (ready == 0)
            return false;
        if (errno != EINTR)
            return false;
    }
}

bool WaitForProcessEnd(pid_t pid, int timeoutMs)
{
    const int fd = PidfdOpen(pid);
    if (fd < 0)
        return errno == ESRCH;
    const bool ended = WaitForPidfd(fd, timeoutMs);
    ::close(fd);
    return ended;
}

namespace {

template <typename Text>
std::vector<Text> SplitLine(const Text& line)
{
    using Char = typename Text::value_type;
    std::vector<Text> args;
    Text current;
    bool inArg = false, quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const Char c = line[i];
        if (c == Char('\\') && i + 1 < line.size() && line[i + 1] == Char('"')) {
            current += Char('"');
            inArg = true;
            ++i;
        } else if (c == Char('"')) {
            quoted = !quoted;
            inArg = true;
        } else if (!quoted && (c == Char(' ') || c == Char('\t'))) {
            if (inArg)
                args.push_back(current);
            current.clear();
            inArg = false;
        } else {
            current += c;
            inArg = true;
        }
    }
    if (inArg)
        args.push_back(current);
    return args;
}

} // namespace

std::vector<std::wstring> SplitCommandLine(const std::wstring& line)
{
    return SplitLine(line);
}

std::vector<std::string> SplitCommandLine(const std::string& line)
{
    return SplitLine(line);
}

int StartAsAccount(const Platform::InteractiveUser& user, const Platform::Environment& session,
                   const std::vector<std::wstring>& argsW, bool wait, pid_t& pid)
{
    CLaunchSpec spec;
    for (const std::wstring& a : argsW)
        spec.argv.push_back(Platform::WideToUtf8(a));
    spec.env = Platform::BuildUserEnvironment(user, session);
    spec.asAccount = true;
    spec.uid = user.uid;
    spec.gid = user.gid;
    if (!Platform::GetUserGroups(user.name, user.gid, spec.groups))
        spec.groups.assign(1, user.gid);
    spec.workDir = user.home;
    spec.quietStdio = true;
    int pidfd = -1;
    const int rc = LaunchDetached(spec, pid, &pidfd);
    if (rc == 0 && wait && pidfd >= 0)
        WaitForPidfd(pidfd, -1);
    if (pidfd >= 0)
        ::close(pidfd);
    return rc;
}

} // namespace Platform
