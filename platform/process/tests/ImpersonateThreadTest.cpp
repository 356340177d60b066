#include "platform/process/ImpersonateThread.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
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

} // namespace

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

    EXPECT_EQ(inside.ruid, kNobody);
    EXPECT_EQ(inside.euid, kNobody);
    EXPECT_EQ(inside.suid, before.suid) << "the saved uid lets the thread switch back";
    EXPECT_EQ(inside.egid, kNobody);
    EXPECT_EQ(inside.groups, std::vector<gid_t>{kNobody});
    EXPECT_EQ(after, before);
}
