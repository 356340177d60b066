#include "platform/users/Account.h"

#include "tests/support/RunSelf.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

using Platform::Account;
using Platform::LookupAccount;

TEST(Account, ByUidAndByNameFindTheSameEntry)
{
    const struct {
        uid_t uid;
        const char* name;
    } known[] = {{0, "root"}, {65534, "nobody"}};
    for (const auto& k : known) {
        Account byUid, byName;
        ASSERT_TRUE(LookupAccount(k.uid, byUid)) << k.name;
        ASSERT_TRUE(LookupAccount(std::string(k.name), byName)) << k.name;
        EXPECT_EQ(byUid.name, k.name);
        EXPECT_EQ(byName.uid, k.uid);
        EXPECT_EQ(byUid.gid, byName.gid);
        EXPECT_EQ(byUid.home, byName.home);
        EXPECT_EQ(byUid.shell, byName.shell);
        EXPECT_FALSE(byUid.home.empty());
        EXPECT_FALSE(byUid.shell.empty());
    }
    Account root;
    ASSERT_TRUE(LookupAccount(0, root));
    EXPECT_EQ(root.gid, 0u);
    EXPECT_EQ(root.home, "/root");

    Account none;
    none.name = "untouched";
    EXPECT_FALSE(LookupAccount(static_cast<uid_t>(0x3ffffff0), none));
    EXPECT_FALSE(LookupAccount(std::string("no-such-user-qv"), none));
    EXPECT_FALSE(LookupAccount(std::string(), none));
    EXPECT_EQ(none.name, "untouched");
}

namespace {
const char kAccountChildVar[] = "QV_ACCOUNT_CHILD"; // the password file to mount
} // namespace

// An entry far longer than the first buffer (a long GECOS field, as
// directory services give), in a password file bind-mounted over
// /etc/passwd in a mount namespace of a child process of its own (this
// program again: a namespace of its own needs a process of one thread).
TEST(Account, AnEntryLongerThanTheFirstBufferIsReadWhole)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    QvTest::CTempDir dir;
    const std::string gecos(20000, 'g');
    QvTest::WriteFileBytes(dir / "passwd", QvTest::ReadFileBytes("/etc/passwd") + "qvlong:x:4242:4343:" + gecos +
                                               ":/home/qvlong:/bin/qvshell\n");
    const int status = QvTest::RunSelf("AccountChild.LooksUpTheLongEntry", std::string(kAccountChildVar) + "=" + (dir / "passwd"),
                                       dir / "output", {}, 300);
    const std::string output = QvTest::ReadFileBytes(dir / "output");
    ASSERT_TRUE(WIFEXITED(status)) << output;
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not found by name, 2: not found by uid, 3: wrong fields\n" << output;
}

// The child of AnEntryLongerThanTheFirstBufferIsReadWhole; its exit code
// is the result.
TEST(AccountChild, LooksUpTheLongEntry)
{
    const char* passwd = std::getenv(kAccountChildVar);
    if (!passwd)
        GTEST_SKIP() << "runs only as the child of Account.AnEntryLongerThanTheFirstBufferIsReadWhole";
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(passwd, "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
        _exit(77);
    Account byName, byUid;
    if (!LookupAccount(std::string("qvlong"), byName))
        _exit(1);
    if (!LookupAccount(static_cast<uid_t>(4242), byUid))
        _exit(2);
    for (const Account* a : {&byName, &byUid})
        if (a->uid != 4242 || a->gid != 4343 || a->name != "qvlong" || a->home != "/home/qvlong" ||
            a->shell != "/bin/qvshell")
            _exit(3);
    _exit(0);
}
