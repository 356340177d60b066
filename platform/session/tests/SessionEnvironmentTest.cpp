#include "platform/session/SessionEnvironment.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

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
    for (int i = 0; i < 500 && !(ok && env.count("EQ")); ++i) {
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

TEST(SessionEnvironment, UtmpSessionIsFoundThroughItsLeader)
{
    // A session of our own, as a log-on found through utmp would be: the
    // environment comes from the session's processes, completed from the account.
    const pid_t child = fork();
    if (child == 0) {
        setsid();
        char* const argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("30"), nullptr};
        char* const envp[] = {const_cast<char*>("DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/qv-bus"),
                              const_cast<char*>("QV_SESSION_MARK=1"), nullptr};
        execve(argv[0], argv, envp);
        _exit(127);
    }
    InteractiveUser user;
    user.uid = getuid();
    user.leader = child;
    user.name = "someone";
    user.home = "/home/someone";
    user.display = ":5";
    Environment env;
    for (int i = 0; i < 500 && !env.count("QV_SESSION_MARK"); ++i) {
        usleep(10000);
        GetSessionEnvironment(user, env);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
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
    for (int i = 0; i < 500 && !own.count("QV_SERVICE_SECRET"); ++i) {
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
