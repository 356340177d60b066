#include "platform/session/SessionEnvironment.h"
#include "tests/support/Accounts.h"

#include <gtest/gtest.h>

#include <csignal>
#include <grp.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace Platform;

TEST(SessionEnvironment, ReadsAnotherProcessesEnvironment)
{
    const pid_t child = fork();
    if (child == 0) {
        char* const argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("30"), nullptr};
        char* const envp[] = {const_cast<char*>("DISPLAY=:3"), const_cast<char*>("EMPTY="),
                              const_cast<char*>("EQ=a=b"), const_cast<char*>("NOEQUALS"), nullptr};
        execve(argv[0], argv, envp);
        _exit(127);
    }
    // Until the exec the child still carries our environment.
    Environment env;
    bool ok = false;
    for (int i = 0; i < 3000 && !(ok && env.count("EQ")); ++i) {
        usleep(10000);
        ok = ReadProcessEnvironment(child, env);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(ok);
    EXPECT_EQ(env, (Environment{{"DISPLAY", ":3"}, {"EMPTY", ""}, {"EQ", "a=b"}}));
    EXPECT_FALSE(ReadProcessEnvironment(0x3ffffff0, env));
}

TEST(SessionEnvironment, ProgramEnvironmentFollowsTheAccount)
{
    InteractiveUser user;
    user.name = "alice";
    user.home = "/home/alice";
    const std::vector<std::string> env =
        BuildUserEnvironment(user, {{"HOME", "/tmp/else"}, {"USER", "root"}, {"DISPLAY", ":0"}});
    EXPECT_EQ(env, (std::vector<std::string>{"DISPLAY=:0", "HOME=/home/alice", "LOGNAME=alice",
                                             "PATH=/usr/local/bin:/usr/bin:/bin", "USER=alice"}));
}

namespace {

using QvTest::kNobody;

// A process leading a session of its own with the given real, effective and
// saved uids (and the effective uid as its gids), run with `env`; 0 when it
// could not be started. Returns once it runs the program.
pid_t StartSession(uid_t ruid, uid_t euid, uid_t suid, std::vector<std::string> env)
{
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // Made ready before the fork: the child makes async-signal-safe calls only.
    const pid_t child = fork();
    if (child == 0) {
        setsid();
        if (ruid != getuid() || euid != geteuid() || suid != geteuid()) {
            if (setgroups(0, nullptr) != 0 || setresgid(euid, euid, euid) != 0 || setresuid(ruid, euid, suid) != 0)
                _exit(126);
        }
        char* const argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("30"), nullptr};
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    if (child < 0)
        return 0;
    // Until the exec the child still carries our environment.
    const std::string mark = env.back().substr(0, env.back().find('='));
    Environment seen;
    for (int i = 0; i < 3000 && !seen.count(mark); ++i) {
        usleep(10000);
        ReadProcessEnvironment(child, seen);
    }
    if (!seen.count(mark)) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return 0;
    }
    return child;
}

void Stop(pid_t child)
{
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

} // namespace

TEST(SessionEnvironment, UtmpSessionIsFoundThroughItsLeader)
{
    // A session of our own, as a log-on found through utmp would be: the
    // environment comes from the session's processes, completed from the
    // account. Root takes no process's environment, so the session runs as
    // "nobody" when we are root.
    const uid_t uid = geteuid() == 0 ? kNobody : geteuid();
    const pid_t child = StartSession(uid, uid, uid, {"DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/qv-bus", "QV_SESSION_MARK=1"});
    ASSERT_GT(child, 0);
    InteractiveUser user;
    user.uid = uid;
    user.leader = child;
    user.name = "someone";
    user.home = "/home/someone";
    user.display = ":5";
    Environment env;
    GetSessionEnvironment(user, env);
    Stop(child);
    EXPECT_EQ(env["QV_SESSION_MARK"], "1");
    EXPECT_EQ(env["DBUS_SESSION_BUS_ADDRESS"], "unix:path=/tmp/qv-bus");
    EXPECT_EQ(env["HOME"], "/home/someone");
    EXPECT_EQ(env["USER"], "someone");
    EXPECT_EQ(env["DISPLAY"], ":5");

    // Nobody in that session any more: only what the account tells.
    user.leader = 0x3ffffff0;
    GetSessionEnvironment(user, env);
    EXPECT_EQ(env.count("QV_SESSION_MARK"), 0u);
    EXPECT_EQ(env["HOME"], "/home/someone");
}

// Only a process that runs wholly as the user speaks for the user's
// session: not one that another account runs with the user's effective uid
// (a set-user-ID program of the user), and for root no process at all (a
// stale utmp record of root may name anyone's process).
TEST(SessionEnvironment, MixedIdsOrRootLendNoEnvironment)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const struct {
        const char* what;
        uid_t user, ruid, euid, suid;
    } cases[] = {
        {"the user's effective uid run by nobody", 65533, kNobody, 65533, 0},
        {"root's own session", 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const pid_t child = StartSession(c.ruid, c.euid, c.suid,
                                         {"PATH=/tmp/qv-planted", "LD_LIBRARY_PATH=/tmp/qv-planted", "QV_PLANTED=1"});
        ASSERT_GT(child, 0) << c.what;
        InteractiveUser user;
        user.uid = c.user;
        user.leader = child;
        user.name = "someone";
        user.home = "/home/someone";
        Environment env;
        GetSessionEnvironment(user, env);
        Stop(child);
        EXPECT_EQ(env.count("QV_PLANTED"), 0u) << c.what;
        EXPECT_EQ(env.count("LD_LIBRARY_PATH"), 0u) << c.what;
        EXPECT_EQ(env.count("PATH"), 0u) << c.what;
        EXPECT_EQ(env["HOME"], "/home/someone") << c.what;
    }
}

TEST(SessionEnvironment, LeaderOfAnotherAccountLendsNoEnvironment)
{
    // A session leader that is not the user's own process (a root-owned
    // login program, or a pid from a stale utmp record now used by a
    // service) must not pass its environment to the user's programs.
    const pid_t child = fork();
    if (child == 0) {
        setsid();
        char* const argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("30"), nullptr};
        char* const envp[] = {const_cast<char*>("QV_SERVICE_SECRET=1"), nullptr};
        execve(argv[0], argv, envp);
        _exit(127);
    }
    InteractiveUser user;
    user.uid = getuid() == 65534 ? 65533 : 65534;
    user.leader = child;
    user.name = "someone";
    user.home = "/home/someone";
    // Until the child has run execve its environment is still ours.
    Environment own;
    for (int i = 0; i < 3000 && !own.count("QV_SERVICE_SECRET"); ++i) {
        usleep(10000);
        ReadProcessEnvironment(child, own);
    }
    Environment env;
    GetSessionEnvironment(user, env);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_EQ(own.count("QV_SERVICE_SECRET"), 1u);
    EXPECT_EQ(env.count("QV_SERVICE_SECRET"), 0u);
    EXPECT_EQ(env["HOME"], "/home/someone");
}
