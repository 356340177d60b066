#include "platform/session/InteractiveUser.h"
#include "tests/support/TempRoot.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <grp.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>
#include <vector>

using namespace Platform;

namespace {

struct utmp Record(short type, const char* user, const char* line, const char* host, pid_t pid)
{
    struct utmp r;
    std::memset(&r, 0, sizeof(r));
    r.ut_type = type;
    r.ut_pid = pid;
    // Fields filled to the brim carry no terminator.
    std::strncpy(r.ut_user, user, sizeof(r.ut_user));
    std::strncpy(r.ut_line, line, sizeof(r.ut_line));
    std::strncpy(r.ut_host, host, sizeof(r.ut_host));
    return r;
}

void WriteRecords(const std::string& path, const std::vector<struct utmp>& records, std::size_t extraBytes = 0)
{
    std::string bytes(reinterpret_cast<const char*>(records.data()), records.size() * sizeof(struct utmp));
    bytes.append(extraBytes, '\x7f');
    QvTest::WriteFileBytes(path, bytes);
}

} // namespace

TEST(InteractiveUser, WtmpGivesTheLatestUserLogon)
{
    QvTest::CTempDir dir;
    const std::string path = dir / "wtmp";
    const std::string longName(sizeof(((struct utmp*)nullptr)->ut_user), 'x');
    std::string name;
    EXPECT_FALSE(GetLastWtmpUser(name, path));

    WriteRecords(path, {Record(USER_PROCESS, "alice", "tty1", "", 10), Record(DEAD_PROCESS, "", "tty1", "", 10),
                        Record(USER_PROCESS, "bob", "pts/0", "10.0.0.9", 11), Record(BOOT_TIME, "reboot", "~", "", 0)},
                 // A torn record at the end (a write cut short) is not read.
                 100);
    ASSERT_TRUE(GetLastWtmpUser(name, path));
    EXPECT_EQ(name, "bob");

    WriteRecords(path, {Record(USER_PROCESS, longName.c_str(), "tty1", "", 10)});
    ASSERT_TRUE(GetLastWtmpUser(name, path));
    EXPECT_EQ(name, longName);

    WriteRecords(path, {Record(BOOT_TIME, "reboot", "~", "", 0)});
    EXPECT_FALSE(GetLastWtmpUser(name, path));
}

TEST(InteractiveUser, UtmpPrefersALiveLocalDisplayOverConsoleAndRemote)
{
    QvTest::CTempDir dir;
    const std::string path = dir / "utmp";
    const pid_t live = getpid();
    const pid_t dead = 0x3ffffff0; // above any pid_max
    InteractiveUser u;
    WriteRecords(path, {Record(USER_PROCESS, "root", "pts/1", "192.0.2.1", live),
                        Record(USER_PROCESS, "root", "tty3", "", live),
                        Record(USER_PROCESS, "daemon", "tty7", ":0", dead),
                        Record(USER_PROCESS, "root", "tty2", ":1", live)});
    ASSERT_TRUE(GetInteractiveUserFromUtmp(u, path));
    EXPECT_EQ(u.name, "root");
    EXPECT_EQ(u.uid, 0u);
    EXPECT_EQ(u.display, ":1");
    EXPECT_EQ(u.tty, "tty2");
    EXPECT_FALSE(u.home.empty());

    WriteRecords(path, {Record(USER_PROCESS, "root", "pts/1", "192.0.2.1", live),
                        Record(USER_PROCESS, "root", "tty3", "", live)});
    ASSERT_TRUE(GetInteractiveUserFromUtmp(u, path));
    EXPECT_EQ(u.tty, "tty3");
    EXPECT_TRUE(u.display.empty());

    // Only remote or dead sessions, or a user unknown to the system: nobody.
    WriteRecords(path, {Record(USER_PROCESS, "root", "pts/1", "192.0.2.1", live),
                        Record(USER_PROCESS, "daemon", "tty7", ":0", dead),
                        Record(USER_PROCESS, "no-such-user-qv", "tty4", "", live)});
    EXPECT_FALSE(GetInteractiveUserFromUtmp(u, path));
    EXPECT_FALSE(GetInteractiveUserFromUtmp(u, dir / "missing"));
}

namespace {

// logind as a test stands in for it: the active seat0 session is root's,
// of the class the test sets.
const char* g_sessionClass = nullptr;

int ActiveSession(const char* seat, char** session, uid_t* uid)
{
    if (std::strcmp(seat, "seat0") != 0)
        return -ENXIO;
    *session = strdup("qv-test-session");
    *uid = 0;
    return 0;
}

int SessionClass(const char*, char** sessionClass)
{
    if (!g_sessionClass)
        return -ENXIO;
    *sessionClass = strdup(g_sessionClass);
    return 0;
}

} // namespace

// At the login screen the active session is the greeter's: nobody is signed in.
TEST(InteractiveUser, OnlyASessionOfClassUserIsTheUsers)
{
    const LogindCalls calls = {&ActiveSession, &SessionClass};
    const struct {
        const char* sessionClass;
        bool signedIn;
    } cases[] = {{"user", true}, {"greeter", false}, {"lock-screen", false}, {"background", false}, {nullptr, false}};
    for (const auto& c : cases) {
        g_sessionClass = c.sessionClass;
        InteractiveUser u;
        EXPECT_EQ(GetInteractiveUserFromLogind(u, calls), c.signedIn) << (c.sessionClass ? c.sessionClass : "(none)");
        if (c.signedIn) {
            EXPECT_EQ(u.name, "root");
            EXPECT_EQ(u.sessionId, "qv-test-session");
        }
    }
    g_sessionClass = nullptr;
}

// A live utmp record counts only when its process belongs to the recorded
// user: a dead log-on's pid may have gone to any account's process.
TEST(InteractiveUser, UtmpRecordCountsOnlyWithTheUsersOwnProcess)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    // The child makes async-signal-safe calls only: a fork is safe whatever threads run.
    const pid_t nobodys = fork();
    if (nobodys == 0) {
        if (setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0)
            pause();
        _exit(1);
    }
    ASSERT_GT(nobodys, 0);
    // Until it has dropped its rights the child is still root's.
    for (int i = 0; i < 3000; ++i) {
        if (QvTest::ReadFileBytes("/proc/" + std::to_string(nobodys) + "/status").find("\nUid:\t65534\t") != std::string::npos)
            break;
        usleep(10000);
    }
    QvTest::CTempDir dir;
    const std::string path = dir / "utmp";
    const struct {
        const char* user;
        pid_t pid;
        bool found;
    } cases[] = {
        {"nobody", nobodys, true},
        {"nobody", getpid(), false}, // a root process under nobody's record
        {"root", nobodys, false},    // nobody's process under root's record
        {"root", getpid(), true},
    };
    for (const auto& c : cases) {
        WriteRecords(path, {Record(USER_PROCESS, c.user, "tty5", "", c.pid)});
        InteractiveUser u;
        EXPECT_EQ(GetInteractiveUserFromUtmp(u, path), c.found) << c.user << " " << c.pid;
        if (c.found) {
            EXPECT_EQ(u.name, c.user);
            EXPECT_EQ(u.leader, c.pid);
        }
    }
    kill(nobodys, SIGKILL);
    waitpid(nobodys, nullptr, 0);
}
