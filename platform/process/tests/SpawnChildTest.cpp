// SpawnChild: a direct child with its descriptors, session, priority and
// folder as asked, reported failures with nothing left behind.
#include "platform/process/ProcessUtilsLauncher.h"

#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <pthread.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class SpawnChild : public QvTest::CTempRootTest {};

// Reaps the child through its descriptor; its exit status.
int Reap(int pidfd)
{
    siginfo_t info{};
    EXPECT_EQ(::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED), 0);
    ::close(pidfd);
    return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

} // namespace

// Standard descriptors may be given crosswise (the caller's 0 as the
// child's 1): each lands where asked, and the program runs in the folder
// at the asked nice value.
TEST_F(SpawnChild, DescriptorsFolderAndNice)
{
    const std::string out = Root() + "/out";
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const int saved0 = ::dup(0);
    ASSERT_EQ(::dup2(fd, 0), 0); // the file sits at our 0: it must reach the child's 1 intact
    Platform::CLaunchSpec spec;
    spec.argv = {"/bin/sh", "-c", "pwd; cut -d' ' -f19 /proc/$$/stat; ls -l /proc/$$/fd/0 2>&1 | grep -c null"};
    for (char** e = environ; *e; ++e)
        spec.env.emplace_back(*e);
    spec.workDir = Root();
    Platform::CChildSetup setup;
    setup.stdFds[0] = Platform::CChildSetup::kNullFd;
    setup.stdFds[1] = 0;
    setup.setNice = true;
    setup.nice = 7;
    pid_t pid = 0;
    int pidfd = -1;
    const int rc = Platform::SpawnChild(spec, setup, pid, pidfd);
    ::dup2(saved0, 0);
    ::close(saved0);
    ::close(fd);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(Reap(pidfd), 0);
    EXPECT_EQ(QvTest::ReadFileBytes(out), Root() + "\n7\n1\n");
}

// The step that failed comes back as its errno, with the folder told
// apart; no child is left behind.
TEST_F(SpawnChild, FailuresAreReported)
{
    const struct {
        std::vector<std::string> argv;
        std::string folder;
        bool exact;
        int err;
        bool folderFailed;
    } cases[] = {
        {{"no-such-program-qv"}, "", false, ENOENT, false},
        {{Root() + "/absent"}, "", true, ENOENT, false},
        {{Root()}, "", true, EACCES, false},
        {{"/bin/true"}, Root() + "/absent", true, ENOENT, true},
        {{}, "", false, EINVAL, false},
    };
    for (const auto& c : cases) {
        Platform::CLaunchSpec spec;
        spec.argv = c.argv;
        spec.workDir = c.folder;
        Platform::CChildSetup setup;
        setup.exactPath = c.exact;
        pid_t pid = 123;
        int pidfd = 123;
        bool folderFailed = !c.folderFailed;
        EXPECT_EQ(Platform::SpawnChild(spec, setup, pid, pidfd, &folderFailed), c.err) << c.folder;
        EXPECT_EQ(folderFailed, c.folderFailed);
        EXPECT_EQ(pid, 0);
        EXPECT_EQ(pidfd, -1);
    }
    // Every failed child was reaped: none is left for anyone to wait for.
    siginfo_t info{};
    EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// The child's end as WaitChildExitCode gives it: its exit code, or 128 +
// the signal that ended it; a signal the caller blocks and ignores is back
// at its default in the child. The child gets the caller's environment.
TEST_F(SpawnChild, ExitCodesSignalsAndEnvironment)
{
    ::setenv("QV_SPAWN_MARK", "7", 1);
    sigset_t usr1, old;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old), 0);
    struct sigaction ignore = {}, saved = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &saved), 0);
    const struct {
        const char* script;
        int code;
    } cases[] = {
        {"exit $QV_SPAWN_MARK", 7},
        {"kill -TERM $$", 128 + SIGTERM},
        {"kill -USR1 $$; exit 0", 128 + SIGUSR1},
    };
    for (const auto& c : cases) {
        Platform::CLaunchSpec spec;
        spec.argv = {"/bin/sh", "-c", c.script};
        spec.env = Platform::CurrentEnvironment();
        pid_t pid = 0;
        int pidfd = -1;
        ASSERT_EQ(Platform::SpawnChild(spec, Platform::CChildSetup{}, pid, pidfd), 0) << c.script;
        EXPECT_EQ(Platform::WaitChildExitCode(pidfd), c.code) << c.script;
        ::close(pidfd);
    }
    ::sigaction(SIGUSR1, &saved, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::unsetenv("QV_SPAWN_MARK");
    EXPECT_EQ(Platform::WaitChildExitCode(-1), -1);
}

// A program given by its descriptor is the file opened, though another has
// since taken its name: a script (run through /dev/fd/N) and a binary.
TEST_F(SpawnChild, TheProgramDescriptorRunsTheFileOpened)
{
    const std::string prog = Root() + "/prog", out = Root() + "/out";
    auto write = [&](const std::string& path, const std::string& text) {
        QvTest::WriteFileBytes(path, text);
        ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    };
    write(prog, "#!/bin/sh\necho opened \"$1\" > \"$2\"\n");
    int fd = ::open(prog.c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    write(prog + ".new", "#!/bin/sh\necho swapped > \"$2\"\n");
    ASSERT_EQ(::rename((prog + ".new").c_str(), prog.c_str()), 0);
    Platform::CLaunchSpec spec;
    spec.argv = {prog, "arg", out};
    Platform::CChildSetup setup;
    setup.programFd = fd;
    pid_t pid = 0;
    int pidfd = -1;
    ASSERT_EQ(Platform::SpawnChild(spec, setup, pid, pidfd), 0);
    EXPECT_EQ(Reap(pidfd), 0);
    EXPECT_EQ(QvTest::ReadFileBytes(out), "opened arg\n");
    ::close(fd);

    fd = ::open("/bin/true", O_PATH | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    spec.argv = {Root() + "/absent"};
    setup.programFd = fd;
    ASSERT_EQ(Platform::SpawnChild(spec, setup, pid, pidfd), 0);
    EXPECT_EQ(Reap(pidfd), 0);
    ::close(fd);
}
