// Programs started, waited on, ended and listed as scripts do it: real
// child processes, real files for their output, /proc as it is.
#include "luawin/process/ProcessList.h"
#include "luawin/tests/LuaHarness.h"

#include "platform/process/ImpersonateThread.h"
#include "platform/session/InteractiveUser.h"
#include "platform/session/SessionEnvironment.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utmp.h>
#include <vector>

using namespace SysbindTest;

namespace {

const char* const kProcessPrelude =
    "require 'sysbind' function E(...) local n = select('#', ...) local t = {...} "
    "t[n + 1] = sysbind.GetLastError() return unpack(t, 1, n + 1) end "
    // Starts a command line; the process handle, the thread handle and the pid.
    "function Start(cmd, flags, si, folder, inherit) "
    "  local ok, p, t, pid = sysbind.CreateProcess(nil, cmd, nil, nil, inherit or 0, flags or 0, si, folder) "
    "  assert(ok == 1, 'CreateProcess failed: ' .. sysbind.GetLastError()) return p, t, pid end "
    // Waits for the end, closes both handles, gives the exit code.
    "function Finish(p, t) assert(sysbind.WaitForSingleObject(p, 10000) == 0) "
    "  local ok, code = sysbind.GetExitCodeProcess(p) sysbind.CloseHandle(p) sysbind.CloseHandle(t) "
    "  return code end "
    // A new inheritable file below ROOT for a program's output.
    "function Out(name) return sysbind.CreateFile(ROOT .. '/' .. name, sysbind.GENERIC_WRITE, 0, "
    "  {bInheritHandle = 1}, sysbind.CREATE_ALWAYS, 0, nil) end "
    "function StdOut(h) return {dwFlags = sysbind.STARTF_USESTDHANDLES, hStdOutput = h} end";

std::string Quote(const std::string& s)
{
    return "'" + s + "'";
}

bool Exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// A copy of /bin/sleep under a name no other process on the machine has.
std::string UniqueSleeper(const std::string& folder, const std::string& stem)
{
    const std::string path = folder + "/" + stem + std::to_string(::getpid());
    const std::string bytes = QvTest::ReadFileBytes("/bin/sleep");
    QvTest::WriteFileBytes(path, bytes);
    ::chmod(path.c_str(), 0755);
    return path;
}

std::string Field(const std::string& statText, int field)
{
    const std::size_t close = statText.rfind(')');
    std::istringstream in(statText.substr(close + 2));
    std::string v;
    for (int f = 3; f <= field; ++f)
        in >> v;
    return v;
}

bool WaitGone(const std::string& path, int ms)
{
    for (int i = 0; i < ms / 10; ++i) {
        if (!Exists(path))
            return true;
        ::usleep(10000);
    }
    return !Exists(path);
}

} // namespace

class SysbindProcess : public CSysbindTest {
protected:
    void SetUp() override
    {
        CSysbindTest::SetUp();
        ASSERT_EQ(m_lua.Run(kProcessPrelude), "");
        ASSERT_EQ(m_lua.Run("ROOT = " + Quote(Root())), "");
    }
    std::string Run(const std::string& chunk) { return m_lua.Run(chunk); }
    CLua m_lua;
};

// A helper that exits 3 is running (259) until it ends, then gives 3 on
// both of its handles; one ended with TerminateProcess gives the asked code.
TEST_F(SysbindProcess, ExitCodesWhileRunningAndAfterTheEnd)
{
    EXPECT_EQ(Run("p, t = Start('/bin/sh -c \"sleep 0.5; exit 3\"') return sysbind.GetExitCodeProcess(p)"), "1,259");
    EXPECT_EQ(Run("return sysbind.WaitForSingleObject(p, 10000), sysbind.GetExitCodeProcess(t)"), "0,1,3");
    EXPECT_EQ(Run("return sysbind.GetExitCodeProcess(p)"), "1,3"); // read again, still there
    EXPECT_EQ(Run("return Finish(p, t)"), "3");
    EXPECT_EQ(Run("return Finish(Start('/bin/sh -c \"exit 3\"'))"), "3");

    EXPECT_EQ(Run("p, t = Start('sleep 30') return E(sysbind.TerminateProcess(p, 7))"), "1,0");
    EXPECT_EQ(Run("return sysbind.WaitForSingleObject(p, 10000), sysbind.GetExitCodeProcess(p)"), "0,1,7");
    // An ended process cannot be ended again, and its code stays.
    EXPECT_EQ(Run("return E(sysbind.TerminateProcess(t, 9))"), "0,5");
    EXPECT_EQ(Run("return Finish(p, t)"), "7");
    // Another signal's end reads as the shell reports it.
    EXPECT_EQ(Run("return Finish(Start('/bin/sh -c \"kill -TERM $$\"'))"), "143");
}

// Command lines become argument vectors without a shell: quotes group,
// \" is a quote, nothing is expanded; a name without a folder is looked up
// in PATH unless an application name is given.
TEST_F(SysbindProcess, CommandLinesAndProgramLookup)
{
    const struct {
        const char* app;
        const char* cmd;
        const char* output;
    } cases[] = {
        {"nil", R"('printf "[%s]" a "b c"  d\\"e $HOME *')", R"([a][b c][d"e][$HOME][*])"},
        {"nil", R"('  printf [%s] ""  x ')", "[][x]"},
        {"nil", R"('/usr/bin/printf [%s] \\path\\ "tab\there"')", "[\\path\\][tab\there]"},
        {"'/usr/bin/printf'", R"('anything [%s] one')", "[one]"},
        {"'\\\\usr\\\\bin\\\\printf'", R"('x [%s]')", "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        EXPECT_EQ(Run(std::string("local out = Out('out') local ok, p, t = sysbind.CreateProcess(") + c.app + ", " +
                      c.cmd + ", nil, nil, 1, 0, StdOut(out)) sysbind.CloseHandle(out) "
                      "if ok ~= 1 then return 'failed', sysbind.GetLastError() end return Finish(p, t)"),
                  "0");
        EXPECT_EQ(QvTest::ReadFileBytes(Root() + "/out"), c.output);
    }
    const struct {
        const char* call;
        const char* expected;
    } failures[] = {
        {"nil, 'no-such-program-qv'", "0,nil,nil,nil,nil,2"},
        {"'printf', 'printf x'", "0,nil,nil,nil,nil,2"}, // an application name is not looked up
        {"nil, ''", "0,nil,nil,nil,nil,87"},
        {"nil, nil", "0,nil,nil,nil,nil,87"},
        {"ROOT, 'x'", "0,nil,nil,nil,nil,5"},
    };
    for (const auto& f : failures)
        EXPECT_EQ(Run(std::string("return E(sysbind.CreateProcess(") + f.call + ", nil, nil, 0, 0, nil))"),
                  f.expected)
            << f.call;
    EXPECT_EQ(Run("return E(sysbind.CreateProcess(nil, 'true', nil, nil, 0, sysbind.CREATE_SUSPENDED, nil))"),
              "0,nil,nil,nil,nil,50");
    EXPECT_EQ(Run("return E(sysbind.CreateProcess(nil, 'true', nil, nil, 0, 0, nil, ROOT .. '/absent'))"),
              "0,nil,nil,nil,nil,267");
    // Start-up tables: string keys, values of their field's type.
    EXPECT_EQ(Run("local ok, e = pcall(sysbind.CreateProcess, nil, 'true', nil, nil, 0, 0, {[1] = 2}) "
                  "return ok, e:find('#7', 1, true) ~= nil"),
              "false,true");
    EXPECT_EQ(Run("local ok, e = pcall(sysbind.CreateProcess, nil, 'true', nil, nil, 0, 0, {hStdOutput = 'x'}) "
                  "return ok, e:find('hStdOutput must be a number', 1, true) ~= nil"),
              "false,true");
    EXPECT_EQ(Run("return Finish(Start('true', 0, {lpTitle = 'x', dwX = 3, cb = {}, Other = 'y'}))"), "0");
}

// Standard handles pass only from inheritable files and with inheritance
// asked for; no other descriptor of ours reaches the program.
TEST_F(SysbindProcess, OnlyInheritableHandlesPass)
{
    const struct {
        const char* open;
        int inherit;
        const char* content;
    } cases[] = {
        {"Out('f')", 0, ""},
        {"sysbind.CreateFile(ROOT .. '/f', sysbind.GENERIC_WRITE, 0, nil, sysbind.CREATE_ALWAYS, 0, nil)", 1, ""},
        {"Out('f')", 1, "hello\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.open) + " " + std::to_string(c.inherit));
        EXPECT_EQ(Run(std::string("local f = ") + c.open +
                      " local si = {dwFlags = sysbind.STARTF_USESTDHANDLES, hStdOutput = f, hStdError = f} "
                      "local code = Finish(Start('echo hello', 0, si, nil, " + std::to_string(c.inherit) +
                      ")) sysbind.CloseHandle(f) return code"),
                  "0");
        EXPECT_EQ(QvTest::ReadFileBytes(Root() + "/f"), c.content);
    }
    // A descriptor of ours without close-on-exec stays ours.
    const int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 3);
    const std::string pid = Run("p, t, pid = Start('sleep 30', 0, nil, nil, 1) return pid");
    // The program's loader opens its libraries for a moment after the exec.
    std::vector<std::string> fds;
    for (int attempt = 0; attempt < 200; ++attempt) {
        fds.clear();
        for (int fd = 0; fd < 64; ++fd) {
            char target[256] = {};
            if (::readlink(("/proc/" + pid + "/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1) > 0)
                fds.push_back(std::to_string(fd) + (fd > 2 ? std::string(" ") + target : std::string()));
        }
        if (fds.size() == 3)
            break;
        ::usleep(10000);
    }
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
    ::close(leaky);
    EXPECT_EQ(Run("sysbind.TerminateProcess(p, 0) return Finish(p, t)"), "0");
}

// The start folder (given, else the state's current folder), priority
// classes as nice values, detached programs in a session of their own.
TEST_F(SysbindProcess, FolderPriorityAndSession)
{
    ::mkdir((Root() + "/work").c_str(), 0755);
    ::mkdir((Root() + "/state").c_str(), 0755);
    const struct {
        const char* before;
        const char* folder;
        std::string output;
    } folders[] = {
        {"", "ROOT .. '/work'", Root() + "/work\n"},
        {"sysbind.SetCurrentDirectory(ROOT .. '/state')", "nil", Root() + "/state\n"},
        {"sysbind.SetCurrentDirectory(ROOT)", "'work'", Root() + "/work\n"}, // relative to the state's folder
    };
    for (const auto& f : folders) {
        SCOPED_TRACE(f.folder);
        EXPECT_EQ(Run(std::string(f.before) + " local out = Out('out') local code = Finish(Start('pwd', 0, StdOut(out), " +
                      f.folder + ", 1)) sysbind.CloseHandle(out) return code"),
                  "0");
        EXPECT_EQ(QvTest::ReadFileBytes(Root() + "/out"), f.output);
    }

    const struct {
        const char* flags;
        const char* nice;
        bool ownSession;
    } cases[] = {
        {"0", nullptr, false}, // no class: the caller's own nice value
        {"sysbind.IDLE_PRIORITY_CLASS", "19", false},
        {"sysbind.HIGH_PRIORITY_CLASS", "-10", false},
        {"sysbind.REALTIME_PRIORITY_CLASS + sysbind.DETACHED_PROCESS", "-20", true},
        {"sysbind.NORMAL_PRIORITY_CLASS + sysbind.CREATE_NEW_CONSOLE", "0", true},
    };
    const std::string ourSession = Field(QvTest::ReadFileBytes("/proc/self/stat"), 6);
    const std::string ourNice = Field(QvTest::ReadFileBytes("/proc/self/stat"), 19);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        const std::string pid = Run(std::string("p, t, pid = Start('sleep 30', ") + c.flags + ") return pid");
        const std::string stat = QvTest::ReadFileBytes("/proc/" + pid + "/stat");
        EXPECT_EQ(Field(stat, 19), c.nice ? c.nice : ourNice);
        EXPECT_EQ(Field(stat, 6), c.ownSession ? pid : ourSession);
        EXPECT_EQ(Run("sysbind.TerminateProcess(p, 0) return Finish(p, t)"), "0");
    }
}

// A child is reaped as soon as its last handle closes after its end, or
// when it ends after that; other children of the process are left alone.
TEST_F(SysbindProcess, ChildrenAreReapedWhenTheirLastHandleCloses)
{
    const pid_t other = ::fork();
    if (other == 0)
        ::_exit(42);
    ASSERT_GT(other, 0);

    std::string pid = Run("p, t, pid = Start('true') sysbind.WaitForSingleObject(p, 10000) "
                          "sysbind.CloseHandle(p) return pid");
    // One handle left: still readable, not reaped.
    EXPECT_TRUE(Exists("/proc/" + pid));
    EXPECT_EQ(Run("return sysbind.GetExitCodeProcess(t)"), "1,0");
    // OpenProcess of our child shares its record.
    EXPECT_EQ(Run("o = sysbind.OpenProcess(0, 0, pid) sysbind.CloseHandle(t) return sysbind.GetExitCodeProcess(o)"),
              "1,0");
    EXPECT_EQ(Run("return sysbind.CloseHandle(o)"), "true");
    EXPECT_FALSE(Exists("/proc/" + pid));

    // Ended by us once its handles are gone, not by a clock: a short sleep
    // could end (and be reaped) before the check that it is still there.
    pid = Run("p, t, pid = Start('sleep 30') sysbind.CloseHandle(p) sysbind.CloseHandle(t) return pid");
    EXPECT_TRUE(Exists("/proc/" + pid));
    ASSERT_EQ(::kill(std::stoi(pid), SIGKILL), 0);
    EXPECT_TRUE(WaitGone("/proc/" + pid, 10000));

    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42);
}

// A process that is not our child: running until it ends, then no code to
// read (0, 0, 50) unless we ended it.
TEST_F(SysbindProcess, ForeignProcessEnd)
{
    const std::string pidFile = Root() + "/pid";
    // The shell leaves a sleep behind: its orphan is not our child.
    EXPECT_EQ(Run("return Finish(Start('/bin/sh -c \"sleep 30 >/dev/null 2>&1 & echo $! > " + pidFile + "\"'))"),
              "0");
    const std::string pid = QvTest::ReadFileBytes(pidFile).substr(0, QvTest::ReadFileBytes(pidFile).size() - 1);
    ASSERT_FALSE(pid.empty());
    EXPECT_EQ(Run("o = sysbind.OpenProcess(0, 0, " + pid + ") return sysbind.GetExitCodeProcess(o)"), "1,259");
    EXPECT_EQ(Run("return sysbind.IsRunning(" + pid + ")"), "true");
    ::kill(std::stoi(pid), SIGKILL);
    EXPECT_EQ(Run("return sysbind.WaitForSingleObject(o, 10000), E(sysbind.GetExitCodeProcess(o))"), "0,0,0,50");
    Run("sysbind.CloseHandle(o)");

    EXPECT_EQ(Run("Finish(Start('/bin/sh -c \"sleep 30 >/dev/null 2>&1 & echo $! > " + pidFile + "\"')) "
                  "o = sysbind.OpenProcess(0, 0, tonumber(io.open('" + pidFile + "'):read('*l'))) "
                  "return sysbind.TerminateProcess(o, 9), sysbind.WaitForSingleObject(o, 10000), "
                  "sysbind.GetExitCodeProcess(o)"),
              "1,0,1,9");
    Run("sysbind.CloseHandle(o)");
}

// Process lists by program name, without regard to case; " a | b " lists
// and "," separators.
TEST_F(SysbindProcess, ProcessListsByName)
{
    const std::string sleeper = UniqueSleeper(Root(), "QvSleeper");
    const std::string name = sleeper.substr(sleeper.rfind('/') + 1);
    std::string upper = name;
    for (char& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::string pid = Run("p, t, pid = Start(" + Quote(sleeper) + " .. ' 30') return pid");
    const struct {
        std::string list;
        std::string expected;
    } cases[] = {
        {"", "false,0"},
        {"   ", "false,0"},
        {" no-such-qv | " + upper + " ", "true," + pid},
        {"||" + name + "|", "true," + pid},
        {"no-such-qv| |" + name, "false,0"}, // a blank piece ends the list
        {name.substr(0, name.size() - 1), "false,0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Run("return sysbind.IsProcessRunning(" + Quote(c.list) + ")"), c.expected) << c.list;

    const std::string list = Run("return sysbind.GetProcessEXEList(',')");
    ASSERT_GE(list.size(), 2u);
    EXPECT_EQ(list.front(), ',');
    EXPECT_EQ(list.back(), ',');
    EXPECT_EQ(list.find(",,"), std::string::npos);
    EXPECT_NE(list.find("," + name + ","), std::string::npos);
    EXPECT_NE(Run("return sysbind.GetProcessEXEList('')").find(name), std::string::npos);

    EXPECT_EQ(Run("return sysbind.GetProcessExePath(pid)"), "true," + sleeper);
    EXPECT_EQ(Run("return E(sysbind.GetProcessExePath(0))"), "false,nil,87");

    // Stopped by name: ended with code 1, waited for.
    EXPECT_EQ(Run("return sysbind.StopProcessCleanly(" + Quote(upper) + ")"), "true");
    EXPECT_EQ(Run("return sysbind.GetExitCodeProcess(p)"), "1,1");
    EXPECT_EQ(Run("return Finish(p, t), sysbind.IsProcessRunning(" + Quote(name) + ")"), "1,false,0");
    EXPECT_EQ(Run("return E(sysbind.StopProcessCleanly(" + Quote(name) + "))"), "false,1168");
    EXPECT_EQ(Run("return E(sysbind.StopProcessCleanly(''))"), "false,1168");
}

// Paths longer than Windows allowed come back whole.
TEST_F(SysbindProcess, ExePathPastTheOldLimit)
{
    std::string folder = Root();
    while (folder.size() < 400) {
        folder += "/" + std::string(60, 'd');
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    }
    const std::string sleeper = UniqueSleeper(folder, "QvLongPath");
    EXPECT_EQ(Run("p, t, pid = Start(" + Quote(sleeper) + " .. ' 30') return sysbind.GetProcessExePath(pid)"),
              "true," + sleeper);
    EXPECT_EQ(Run("sysbind.TerminateProcess(p, 0) return Finish(p, t)"), "0");
}

// The name rules themselves: a command name cut at 15 bytes matches the
// longer name it was cut from.
TEST(SysbindProcessNames, MatchingAndSplitting)
{
    const struct {
        const char* name;
        bool fromComm;
        const char* wanted;
        bool match;
    } cases[] = {
        {"Sleep", false, "sLEEP", true},
        {"sleep", false, "sleeper", false},
        {"averylongprogra", true, "averylongprogramname", true},
        {"averylongprogra", false, "averylongprogramname", false},
        {"short", true, "shorter", false},
        {"averylongprogra", true, "averylongprogra", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Sysbind::NameMatches(c.name, c.fromComm, c.wanted), c.match) << c.name << " " << c.wanted;
    EXPECT_EQ(Sysbind::SplitProcessNames(" a |\tb || c"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(Sysbind::SplitProcessNames("a | | c"), (std::vector<std::string>{"a"}));
    // No fixed buffer: a long list is read whole.
    std::string longList;
    for (int i = 0; i < 500; ++i)
        longList += "name" + std::to_string(i) + "|";
    EXPECT_EQ(Sysbind::SplitProcessNames(longList).size(), 500u);
}

// IsUserAdmin follows the calling thread's effective uid.
TEST_F(SysbindProcess, AdminIsEffectiveRoot)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    EXPECT_EQ(Run("return sysbind.IsUserAdmin(), sysbind.IsWow64()"), "true,false");
    Platform::CThreadIdentity identity;
    ASSERT_EQ(identity.SwitchTo(65534, 65534, {65534}), 0);
    EXPECT_EQ(Run("return sysbind.IsUserAdmin()"), "false");
    identity.Restore();
    EXPECT_EQ(Run("return sysbind.IsUserAdmin()"), "true");
}

class SysbindAsUser : public SysbindProcess {};

// Nobody at seat0 and no utmp record: both user functions raise their
// error, with the prefix scripts look for.
TEST_F(SysbindAsUser, NoSessionRaises)
{
    Platform::InteractiveUser u;
    if (Platform::GetInteractiveUserFromLogind(u))
        GTEST_SKIP() << "someone is logged on at seat0";
    EXPECT_EQ(Run("return pcall(sysbind.IsUserLoggedOn)"),
              "false,sysbind.global_IsUserLoggedOn: 'An attempt was made to reference a token that does not exist.\r\n'");
    EXPECT_EQ(Run("return pcall(sysbind.CreateProcessAsUser, nil, 'true', nil, nil, 0, 0, nil)"),
              "false,sysbind.global_CreateProcessAsUser: 'An attempt was made to reference a token that does not "
              "exist.\r\n'");
    EXPECT_EQ(Run("return sysbind.GetLastError()"), "1008");
}

// As root, with "nobody" logged on (a utmp record of a process of theirs):
// the program runs with nobody's ids and groups and their session's
// environment, not ours.
TEST_F(SysbindAsUser, ChildRunsAsTheLoggedOnUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    Platform::InteractiveUser u;
    if (Platform::GetInteractiveUserFromLogind(u))
        GTEST_SKIP() << "someone is logged on at seat0";
    const pid_t session = ::fork();
    if (session == 0) {
        if (::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
            ::setresuid(65534, 65534, 65534) == 0) {
            char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
            char* const envp[] = {const_cast<char*>("QV_SESSION_MARK=from-the-session"),
                                  const_cast<char*>("DISPLAY=:7"), nullptr};
            ::execve("/bin/sleep", argv, envp);
        }
        ::_exit(1);
    }
    ASSERT_GT(session, 0);
    for (int i = 0; i < 500; ++i) {
        if (QvTest::ReadFileBytes("/proc/" + std::to_string(session) + "/environ").find("QV_SESSION_MARK") !=
            std::string::npos)
            break;
        ::usleep(10000);
    }
    struct utmp r;
    std::memset(&r, 0, sizeof(r));
    r.ut_type = USER_PROCESS;
    r.ut_pid = session;
    std::strncpy(r.ut_user, "nobody", sizeof(r.ut_user));
    std::strncpy(r.ut_line, "tty7", sizeof(r.ut_line));
    ::mkdir((Root() + "/run").c_str(), 0755);
    QvTest::WriteFileBytes(Root() + "/run/utmp", std::string(reinterpret_cast<const char*>(&r), sizeof(r)));
    const std::string work = Root() + "/shared";
    ::mkdir(work.c_str(), 0777);
    ::chmod(work.c_str(), 0777);
    ::setenv("QV_AGENT_ONLY", "agent", 1);

    EXPECT_EQ(Run("return sysbind.IsUserLoggedOn()"), "1");
    EXPECT_EQ(Run("local ok, p, t = sysbind.CreateProcessAsUser(nil, "
                  "'/bin/sh -c \"(id -u; id -G; echo $QV_SESSION_MARK $DISPLAY [$QV_AGENT_ONLY]; pwd) > out\"', "
                  "nil, nil, 0, 0, nil, " +
                  Quote(work) + ") return ok, Finish(p, t)"),
              "1,0");
    std::string groups;
    {
        std::vector<gid_t> g;
        std::string name = "nobody";
        Platform::GetUserGroups(name, 65534, g);
        for (std::size_t i = 0; i < g.size(); ++i)
            groups += (i ? " " : "") + std::to_string(g[i]);
    }
    EXPECT_EQ(QvTest::ReadFileBytes(work + "/out"), "65534\n" + groups + "\nfrom-the-session :7 []\n" + work + "\n");
    ::unsetenv("QV_AGENT_ONLY");
    ::kill(session, SIGKILL);
    ::waitpid(session, nullptr, 0);
}
