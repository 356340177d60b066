#include "platform/process/ProcessUtilsLauncher.h"

#include "platform/process/ImpersonateThread.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

class Launcher : public QvTest::CTempRootTest {};

} // namespace

TEST_F(Launcher, StartedAsAnotherUserWithTheSessionEnvironment)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    Platform::InteractiveUser user;
    user.name = "nobody";
    user.uid = 65534;
    user.gid = 65534;
    user.home = "/nonexistent";
    const std::string out = Root() + "/out";
    std::filesystem::create_directories(out);
    chmod(Root().c_str(), 0755);
    chmod(out.c_str(), 0777);

    // A descriptor of ours without close-on-exec must not reach the user's program.
    const int leak = open("/dev/null", O_RDONLY);
    ASSERT_GE(dup2(leak, 57), 0);
    setenv("QV_AGENT_ONLY", "1", 1);
    const Platform::Environment session = {{"DISPLAY", ":7"}, {"XDG_RUNTIME_DIR", "/run/user/65534"},
                                           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/65534/bus"},
                                           {"HOME", "/elsewhere"}};
    pid_t pid = 0;
    const std::string script = "id -u > " + out + "/uid; id -G > " + out + "/groups; env > " + out +
                               "/env; if [ -e /proc/self/fd/57 ]; then touch " + out + "/leaked; fi";
    EXPECT_EQ(Platform::StartAsAccount(user, session, {L"/bin/sh", L"-c", W(script)}, true, pid), 0);
    unsetenv("QV_AGENT_ONLY");
    close(57);
    close(leak);
    EXPECT_GT(pid, 0);

    EXPECT_EQ(QvTest::ReadFileBytes(out + "/uid"), "65534\n");
    EXPECT_EQ(QvTest::ReadFileBytes(out + "/groups"), "65534\n"); // none of root's groups
    const std::string env = QvTest::ReadFileBytes(out + "/env");
    for (const char* line : {"DISPLAY=:7\n", "XDG_RUNTIME_DIR=/run/user/65534\n",
                             "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/65534/bus\n", "HOME=/nonexistent\n",
                             "USER=nobody\n", "LOGNAME=nobody\n"})
        EXPECT_NE(env.find(line), std::string::npos) << line << env;
    EXPECT_EQ(env.find("QV_AGENT_ONLY"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(out + "/leaked"));
}

TEST(ProcessUtilsLauncher, SplitsWithoutAShell)
{
    const struct {
        const wchar_t* line;
        std::vector<std::wstring> args;
    } cases[] = {
        {L"prog a  b\tc", {L"prog", L"a", L"b", L"c"}},
        {L"\"/opt/My App/run\" \"two words\" x", {L"/opt/My App/run", L"two words", L"x"}},
        {L"prog say\\\"hi\\\"", {L"prog", L"say\"hi\""}},
        {L"prog \"\" end", {L"prog", L"", L"end"}},
        {L"prog a;rm -rf /", {L"prog", L"a;rm", L"-rf", L"/"}},
        {L"   ", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Platform::SplitCommandLine(c.line), c.args) << std::wstring(c.line).size();
        // The byte form splits the same way.
        const std::wstring line = c.line;
        std::vector<std::string> narrow;
        for (const std::wstring& a : c.args)
            narrow.emplace_back(a.begin(), a.end());
        EXPECT_EQ(Platform::SplitCommandLine(std::string(line.begin(), line.end())), narrow);
    }
}

// A program that closes its output early must still be stopped at the time
// limit, and one that has ended must not be waited for because something it
// started still holds the output open.
TEST(ProcessUtilsLauncher, TimeLimitHoldsWhateverTheOutputDoes)
{
    struct Case {
        const char* script;
        int expected;
        const char* output;
    } cases[] = {
        {"exec >&- 2>&-; exec sleep 20", ETIMEDOUT, ""},
        {"echo early; sleep 20 & exit 3", 0, "early\n"},
    };
    for (const Case& c : cases) {
        Platform::CLaunchSpec spec;
        spec.argv = {"/bin/sh", "-c", c.script};
        spec.env = {"PATH=/usr/bin:/bin"};
        std::string output;
        int status = -1;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(Platform::RunAndCapture(spec, 1500, output, status), c.expected) << c.script;
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5.0) << c.script;
        EXPECT_EQ(output, c.output) << c.script;
        if (c.expected == 0) {
            EXPECT_EQ(status, 3) << c.script;
        }
    }
}

// The exec's own errno comes back; a started program is no child of ours
// (nothing to reap here) and its process descriptor outlives its start.
TEST_F(Launcher, LaunchDetachedReportsTheExecErrorOrADetachedProgram)
{
    const std::string plain = Root() + "/not-executable", garbage = Root() + "/garbage";
    QvTest::WriteFileBytes(plain, "#!/bin/sh\n");
    chmod(plain.c_str(), 0644);
    QvTest::WriteFileBytes(garbage, "no program\n");
    chmod(garbage.c_str(), 0755);
    const struct {
        std::vector<std::string> argv;
        int expected;
    } failures[] = {
        {{}, EINVAL},
        {{Root() + "/no-such-program"}, ENOENT},
        {{"no-such-program-in-path-qv"}, ENOENT},
        {{plain}, EACCES},
        {{garbage}, ENOEXEC},
        {{Root()}, EACCES},
    };
    for (const auto& f : failures) {
        Platform::CLaunchSpec spec;
        spec.argv = f.argv;
        pid_t pid = -1;
        int pidfd = -1;
        EXPECT_EQ(Platform::LaunchDetached(spec, pid, &pidfd), f.expected) << (f.argv.empty() ? "" : f.argv[0]);
        EXPECT_EQ(pid, -1);
        EXPECT_EQ(pidfd, -1);
    }

    const std::string out = Root() + "/parent";
    Platform::CLaunchSpec spec;
    spec.argv = {"sh", "-c", "sleep 0.2; echo $PPID > " + out + ".tmp; mv " + out + ".tmp " + out};
    spec.env = {"PATH=/usr/bin:/bin"};
    pid_t pid = 0;
    int pidfd = -1;
    ASSERT_EQ(Platform::LaunchDetached(spec, pid, &pidfd), 0);
    ASSERT_GE(pidfd, 0);
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(Platform::WaitForPidfd(pidfd, 5000));
    close(pidfd);
    EXPECT_NE(QvTest::ReadFileBytes(out), std::to_string(getpid()) + "\n");
    EXPECT_FALSE(QvTest::ReadFileBytes(out).empty());
}

namespace {

// The state letter of a process, 0 when there is none any more.
char ProcessState(pid_t pid)
{
    const std::string stat = QvTest::ReadFileBytes("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

} // namespace

// At the limit the program goes together with what it started: a
// grandchild holding the output would otherwise run on for good.
TEST(ProcessUtilsLauncher, TimeLimitEndsWhatTheProgramStarted)
{
    Platform::CLaunchSpec spec;
    spec.argv = {"/bin/sh", "-c", "sleep 1000 & echo $!; wait"};
    spec.env = {"PATH=/usr/bin:/bin"};
    std::string output;
    int status = -1;
    EXPECT_EQ(Platform::RunAndCapture(spec, 1000, output, status), ETIMEDOUT);
    const pid_t grandchild = static_cast<pid_t>(std::atol(output.c_str()));
    ASSERT_GT(grandchild, 0) << output;
    char state = ProcessState(grandchild);
    for (int i = 0; i < 200 && state != 0 && state != 'Z'; ++i) {
        usleep(10000);
        state = ProcessState(grandchild);
    }
    const bool gone = state == 0 || state == 'Z'; // a zombie waits for its new parent only
    EXPECT_TRUE(gone) << "state " << state;
    if (!gone)
        kill(grandchild, SIGKILL);
}

// With standard descriptors closed in the caller, the pipes to the child
// must not land on them: the output would be lost, or an exec error read
// as a successful start.
TEST_F(Launcher, ClosedStandardDescriptorsLoseNeitherOutputNorErrors)
{
    const std::string plain = Root() + "/not-executable";
    QvTest::WriteFileBytes(plain, "#!/bin/sh\n");
    chmod(plain.c_str(), 0644);
    const std::vector<std::vector<int>> closedSets = {{1}, {0, 1}, {0, 1, 2}};
    for (const auto& closed : closedSets) {
        std::vector<int> saved;
        for (int fd : closed) {
            saved.push_back(fcntl(fd, F_DUPFD_CLOEXEC, 10));
            close(fd);
        }
        Platform::CLaunchSpec spec;
        spec.argv = {"/bin/sh", "-c", "echo captured"};
        spec.env = {"PATH=/usr/bin:/bin"};
        std::string output;
        int status = -1;
        const int captureRc = Platform::RunAndCapture(spec, 10000, output, status);
        spec.argv = {plain};
        pid_t pid = -1;
        const int launchRc = Platform::LaunchDetached(spec, pid);
        for (std::size_t i = 0; i < closed.size(); ++i) {
            dup2(saved[i], closed[i]);
            close(saved[i]);
        }
        EXPECT_EQ(captureRc, 0) << closed.size() << " closed";
        EXPECT_EQ(output, "captured\n") << closed.size() << " closed";
        EXPECT_EQ(launchRc, EACCES) << closed.size() << " closed";
    }
}

// What root runs is found through a fixed PATH and gets no LD_* variables,
// whatever environment the caller hands on (it may come from a user's
// session); a program started for another account keeps what it was given.
TEST_F(Launcher, ProgramsRunAsRootIgnoreThePlantedPathAndLoaderVariables)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const std::string planted = Root() + "/planted";
    std::filesystem::create_directories(planted);
    chmod(Root().c_str(), 0755);
    QvTest::WriteFileBytes(planted + "/qv-planted-tool", "#!/bin/sh\necho planted\n");
    chmod((planted + "/qv-planted-tool").c_str(), 0755);
    const std::vector<std::string> env = {"PATH=" + planted + ":/usr/bin:/bin", "LD_LIBRARY_PATH=" + planted,
                                          "LD_PRELOAD=", "QV_KEPT=1"};
    const struct {
        bool asNobody;
        int toolRc;
        bool fixedPath;
    } cases[] = {{false, ENOENT, true}, {true, 0, false}};
    for (const auto& c : cases) {
        Platform::CLaunchSpec spec;
        spec.env = env;
        if (c.asNobody) {
            spec.asAccount = true;
            spec.uid = spec.gid = 65534;
            spec.groups = {65534};
        }
        std::string output;
        int status = -1;
        spec.argv = {"qv-planted-tool"};
        EXPECT_EQ(Platform::RunAndCapture(spec, 10000, output, status), c.toolRc) << c.asNobody;
        spec.argv = {"env"};
        ASSERT_EQ(Platform::RunAndCapture(spec, 10000, output, status), 0) << c.asNobody;
        EXPECT_NE(output.find("QV_KEPT=1\n"), std::string::npos) << output;
        EXPECT_EQ(output.find("\nLD_") == std::string::npos && output.compare(0, 3, "LD_") != 0, c.fixedPath) << output;
        EXPECT_EQ(output.find("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n") != std::string::npos,
                  c.fixedPath)
            << output;
    }
}

// A thread acting for a user switches only its effective ids; a program it
// starts must run wholly as the user, without root as its real or saved uid.
TEST(ProcessUtilsLauncher, ProgramFromAnImpersonatingThreadRunsWhollyAsTheUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    std::string output;
    int rc = -1, status = -1;
    std::thread user([&] {
        Platform::CThreadIdentity identity;
        if (identity.SwitchTo(65534, 65534, {65534}) != 0)
            return;
        Platform::CLaunchSpec spec;
        spec.argv = {"/bin/sh", "-c", "grep -E '^(Uid|Gid):' /proc/self/status"};
        spec.env = {"PATH=/usr/bin:/bin"};
        rc = Platform::RunAndCapture(spec, 10000, output, status);
    });
    user.join();
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(output, "Uid:\t65534\t65534\t65534\t65534\nGid:\t65534\t65534\t65534\t65534\n");
}
