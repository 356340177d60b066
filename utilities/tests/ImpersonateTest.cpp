/*
 * Checks that impersonation changes the identity of one thread only, ends with the impersonation
 * object's scope, and does not take hold when the logon fails. Identity is judged mostly by
 * effect: who owns a newly created file and whether a root-only file opens. Tests whose conditions
 * the machine does not meet skip themselves.
 */
#include "utilities/ImpersonateCurrentUser.h"

#include "platform/session/InteractiveUser.h"
#include "tests/support/TempRoot.h"
#include "utilities/tests/FakeSession.h"
#include "tests/support/Accounts.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <future>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using UTILS::IImpersonateCurrentUser;

namespace {

using QvTest::kNobody;

// Linux keeps credentials per thread, so this system call reports the ids of the thread that makes
// it, not of the process as a whole.
uid_t ThreadEuid()
{
    uid_t r, e, s;
    syscall(SYS_getresuid, &r, &e, &s);
    return e;
}

// The path must not exist yet: without O_EXCL an existing file would be opened and its old owner
// reported. A failed create gives (uid_t)-1, which cannot pass for root's 0.
uid_t OwnerOfNewFile(const std::string& path)
{
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0)
        return static_cast<uid_t>(-1);
    struct stat st;
    fstat(fd, &st);
    close(fd);
    return st.st_uid;
}

bool CanRead(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0)
        close(fd);
    return fd >= 0;
}

} // namespace

TEST(ImpersonateCurrentUser, OnlyTheImpersonatingThreadActsAsTheUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    QvTest::CTempDir dir;
    // The impersonated user must be able to create files here, whatever mode the directory was
    // made with.
    ASSERT_EQ(chmod(dir.Path().c_str(), 0777), 0);
    const std::string secret = dir / "root-only";
    QvTest::WriteFileBytes(secret, "x");
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);

    // The two promises fix the order: the second thread does its checks only after the first has
    // impersonated, and the first keeps impersonating until those checks are done.
    std::promise<void> impersonating, otherDone;
    std::shared_future<void> otherDoneF = otherDone.get_future().share();
    // Each start value is the opposite of what is expected below, so a result that was never
    // stored fails the test.
    uid_t inside = 0, after = 1, afterEuid = 1;
    bool loggedIn = false, readInside = true, readAfter = false;

    std::thread user([&] {
        {
            auto imp = IImpersonateCurrentUser::CreateForUid(kNobody);
            loggedIn = imp->IsUserLoggedIn();
            inside = OwnerOfNewFile(dir / "by-user");
            readInside = CanRead(secret);
            impersonating.set_value();
            otherDoneF.wait(); // the other thread works while this one is impersonating
        }
        after = OwnerOfNewFile(dir / "by-user-after");
        afterEuid = ThreadEuid();
        readAfter = CanRead(secret);
    });
    std::thread other([&] {
        impersonating.get_future().wait();
        // EXPECT rather than ASSERT: an early return would skip set_value() and leave the first
        // thread waiting forever.
        EXPECT_EQ(OwnerOfNewFile(dir / "by-other"), 0u);
        EXPECT_EQ(ThreadEuid(), 0u);
        otherDone.set_value();
    });
    user.join();
    other.join();

    // Both threads are joined by now, so these plain locals can be read without a lock.
    EXPECT_TRUE(loggedIn);
    EXPECT_EQ(inside, kNobody);
    EXPECT_FALSE(readInside);
    EXPECT_EQ(after, 0u);
    EXPECT_EQ(afterEuid, 0u);
    EXPECT_TRUE(readAfter);
    EXPECT_EQ(geteuid(), 0u);
}

TEST(ImpersonateCurrentUser, FailuresLeaveTheThreadAsItWas)
{
    // An unknown uid, a wrong password, an unknown account, no account.
    auto unknown = IImpersonateCurrentUser::CreateForUid(0x3ffffff0);
    // Failure shows only through IsUserLoggedIn(); the result is used without a null test.
    EXPECT_FALSE(unknown->IsUserLoggedIn());
    auto wrongPassword = IImpersonateCurrentUser::Create(L"nobody", L".", L"not-the-password");
    EXPECT_FALSE(wrongPassword->IsUserLoggedIn());
    auto noSuchUser = IImpersonateCurrentUser::Create(L"no-such-user-qv", L"", L"x");
    EXPECT_FALSE(noSuchUser->IsUserLoggedIn());
    EXPECT_FALSE(IImpersonateCurrentUser::Create(nullptr, nullptr, nullptr)->IsUserLoggedIn());
    EXPECT_EQ(ThreadEuid(), geteuid());
}

class ImpersonateSignedInUser : public QvTest::CTempRootTest {};

TEST_F(ImpersonateSignedInUser, NobodySignedInMeansNoImpersonation)
{
    Platform::InteractiveUser user;
    if (Platform::GetInteractiveUser(user))
        GTEST_SKIP() << "a user is signed in here";
    const uid_t before = ThreadEuid();
    EXPECT_FALSE(IImpersonateCurrentUser::Create()->IsUserLoggedIn());
    EXPECT_EQ(ThreadEuid(), before);
}

TEST_F(ImpersonateSignedInUser, TheSignedInUserIsImpersonated)
{
    const std::string why = QvTest::CFakeSession::Unusable();
    if (!why.empty())
        GTEST_SKIP() << why;
    // The session must be running before Create() without arguments looks for the signed-in user.
    QvTest::CFakeSession session(Root(), {"HOME=/nonexistent"});
    ASSERT_TRUE(session.Started());
    QvTest::CTempDir dir;
    ASSERT_EQ(chmod(dir.Path().c_str(), 0777), 0);
    {
        auto imp = IImpersonateCurrentUser::Create();
        EXPECT_TRUE(imp->IsUserLoggedIn());
        EXPECT_EQ(OwnerOfNewFile(dir / "by-user"), kNobody);
    }
    EXPECT_EQ(OwnerOfNewFile(dir / "by-root"), 0u);
}
