#include "platform/process/ImpersonateThread.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <grp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using Platform::CThreadIdentity;

namespace {

constexpr uid_t kNobody = 65534;

// The calling thread's own credentials (the glibc calls may report the process's).
struct Ids {
    uid_t ruid = 1, euid = 1, suid = 1;
    gid_t rgid = 1, egid = 1, sgid = 1;
    std::vector<gid_t> groups;
    static Ids Now()
    {
        Ids ids;
        syscall(SYS_getresuid, &ids.ruid, &ids.euid, &ids.suid);
        syscall(SYS_getresgid, &ids.rgid, &ids.egid, &ids.sgid);
        ids.groups.resize(static_cast<std::size_t>(syscall(SYS_getgroups, 0, nullptr)));
        syscall(SYS_getgroups, ids.groups.size(), ids.groups.data());
        return ids;
    }
    bool operator==(const Ids& o) const
    {
        return ruid == o.ruid && euid == o.euid && suid == o.suid && rgid == o.rgid && egid == o.egid &&
               sgid == o.sgid && groups == o.groups;
    }
};

// What a process of "nobody" gets when it signals (signal 0) this process
// and one of its threads: the two errno values, or -1 when the probe failed.
std::pair<int, int> SignalAsNobody(pid_t pid, pid_t tid)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {-1, -1};
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        int result[2] = {-1, -1};
        if (setgroups(0, nullptr) == 0 && setresgid(kNobody, kNobody, kNobody) == 0 &&
            setresuid(kNobody, kNobody, kNobody) == 0) {
            result[0] = kill(pid, 0) == 0 ? 0 : errno;
            result[1] = syscall(SYS_tgkill, pid, tid, 0) == 0 ? 0 : errno;
        }
        (void)!write(fds[1], result, sizeof(result));
        _exit(0);
    }
    close(fds[1]);
    int result[2] = {-1, -1};
    if (child < 0 || read(fds[0], result, sizeof(result)) != static_cast<ssize_t>(sizeof(result)))
        result[0] = result[1] = -1;
    close(fds[0]);
    if (child > 0)
        waitpid(child, nullptr, 0);
    return {result[0], result[1]};
}

} // namespace

// While a thread acts for a user, that user cannot signal it (a SIGSTOP or
// SIGKILL sent to one thread stops or ends the whole agent), and what the
// thread creates belongs to the user.
TEST(ThreadIdentity, TheUserCannotSignalTheImpersonatingThreadButOwnsItsFiles)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    QvTest::CTempDir dir;
    ASSERT_EQ(chmod(dir.Path().c_str(), 0777), 0);
    const std::string file = dir / "made-as-user";
    std::promise<pid_t> switched;
    std::promise<void> probed;
    struct stat st = {};
    int statRc = -1;
    std::thread user([&] {
        CThreadIdentity identity;
        const int rc = identity.SwitchTo(kNobody, kNobody, {kNobody});
        const int fd = rc == 0 ? open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600) : -1;
        if (fd >= 0) {
            statRc = fstat(fd, &st);
            close(fd);
        }
        switched.set_value(rc == 0 ? static_cast<pid_t>(syscall(SYS_gettid)) : 0);
        probed.get_future().wait();
    });
    const pid_t tid = switched.get_future().get();
    const std::pair<int, int> denied = tid > 0 ? SignalAsNobody(getpid(), tid) : std::make_pair(-1, -1);
    probed.set_value();
    user.join();

    ASSERT_GT(tid, 0);
    EXPECT_EQ(denied.first, EPERM) << "signal to the process";
    EXPECT_EQ(denied.second, EPERM) << "signal to the impersonating thread";
    ASSERT_EQ(statRc, 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_gid, kNobody);
}

TEST(ThreadIdentity, OnlyTheSwitchedThreadChangesAndItComesBackWhole)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const Ids before = Ids::Now();
    std::promise<void> switched, checked;
    Ids inside, after;
    std::thread user([&] {
        {
            CThreadIdentity identity;
            EXPECT_EQ(identity.SwitchTo(kNobody, kNobody, {kNobody}), 0);
            EXPECT_TRUE(identity.IsSwitched());
            EXPECT_EQ(identity.SwitchTo(0, 0, {}), EBUSY) << "one switch at a time";
            inside = Ids::Now();
            switched.set_value();
            checked.get_future().wait();
        } // restored by the destructor
        after = Ids::Now();
    });
    switched.get_future().wait();
    EXPECT_EQ(Ids::Now(), before) << "another thread keeps its identity";
    checked.set_value();
    user.join();

    EXPECT_EQ(inside.ruid, before.ruid) << "the user may not signal the thread";
    EXPECT_EQ(inside.euid, kNobody);
    EXPECT_EQ(inside.suid, before.suid) << "the saved uid lets the thread switch back";
    EXPECT_EQ(inside.rgid, before.rgid);
    EXPECT_EQ(inside.egid, kNobody);
    EXPECT_EQ(inside.groups, std::vector<gid_t>{kNobody});
    EXPECT_EQ(after, before);
}
