#include "platform/session/InteractiveUser.h"
#include "tests/support/TempRoot.h"

#include <cstring>
#include <string>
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
