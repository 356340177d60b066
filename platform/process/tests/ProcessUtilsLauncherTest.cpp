#include "platform/process/ProcessUtilsLauncher.h"

#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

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
    for (const auto& c : cases)
        EXPECT_EQ(Platform::SplitCommandLine(c.line), c.args) << std::wstring(c.line).size();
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
