#include "platform/process/ImpersonateThread.h"
#include "tests/support/RunSelf.h"
#include "tests/support/TempRoot.h"
#include "tests/support/Accounts.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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

using QvTest::kNobody;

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

const char kProbeVar[] = "QV_SIGNAL_PROBE"; // "pid tid" to signal

// What a process of "nobody" gets when it signals (signal 0) this process
// and one of its threads: the two errno values, or -1 when the probe failed.
// The probe is this program again (ThreadIdentityChild.SignalAsNobody): a
// fork would copy the locks of the threads running here.
std::pair<int, int> SignalAsNobody(pid_t pid, pid_t tid)
{
    QvTest::CTempDir dir;
    const int status = QvTest::RunSelf("ThreadIdentityChild.SignalAsNobody",
                                       std::string(kProbeVar) + "=" + std::to_string(pid) + " " + std::to_string(tid),
                                       dir / "output", {}, 300);
    const std::string output = QvTest::ReadFileBytes(dir / "output");
    int result[2] = {-1, -1};
    const std::size_t at = output.find("probe: ");
    if (status != 0 || at == std::string::npos ||
        std::sscanf(output.c_str() + at, "probe: %d %d", &result[0], &result[1]) != 2) {
        ADD_FAILURE() << "the probe failed, status " << status << ":\n" << output;
        return {-1, -1};
    }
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

// The probe of SignalAsNobody: becomes nobody and prints what signalling the
// process and the thread of kProbeVar gave.
TEST(ThreadIdentityChild, SignalAsNobody)
{
    const char* target = std::getenv(kProbeVar);
    if (!target)
        GTEST_SKIP() << "runs only as the child of a ThreadIdentity test";
    pid_t pid = 0, tid = 0;
    ASSERT_EQ(std::sscanf(target, "%d %d", &pid, &tid), 2);
    ASSERT_EQ(setgroups(0, nullptr), 0);
    ASSERT_EQ(setresgid(kNobody, kNobody, kNobody), 0);
    ASSERT_EQ(setresuid(kNobody, kNobody, kNobody), 0);
    const int process = kill(pid, 0) == 0 ? 0 : errno;
    const int thread = syscall(SYS_tgkill, pid, tid, 0) == 0 ? 0 : errno;
    std::printf("probe: %d %d\n", process, thread);
    std::fflush(stdout);
    _exit(0);
}
