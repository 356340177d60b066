// The tray's single-instance lock between real processes, and the host's
// test of it.
#include "systray/SysTrayUtils.h"
#include "systray/tests/TrayTestSupport.h"
#include "systray/utils/SessionId.h"
#include "systray/utils/TrayLock.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace SysTray;

// What the host logs when no tray can show a balloon or a box.
const char kWarn[] = "WARN  SysTrayApp not running for the user at seat0 (uid ";
const char kNobodyWarn[] =
    "WARN  SysTrayApp not running: nobody is signed in at seat0; balloons and boxes are not shown";

std::size_t CountIn(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

class TrayLock : public QvTest::CTempRootTest {
protected:
    // The runtime folder logind would give `uid`, owned by that user.
    std::string MakeRuntimeFolder(uid_t uid, gid_t gid)
    {
        const std::string folder = UserRuntimeFolder(uid);
        EXPECT_EQ(0, ::system(("mkdir -p '" + folder + "'").c_str()));
        EXPECT_EQ(0, ::chown(folder.c_str(), uid, gid));
        EXPECT_EQ(0, ::chmod(folder.c_str(), 0700));
        return folder;
    }
    // A lock holder as `uid` (the test's own user by default).
    bool StartHolder(TrayTest::CChild& child, const std::string& runtime, uid_t uid = static_cast<uid_t>(-1),
                     gid_t gid = static_cast<gid_t>(-1))
    {
        return child.Start({QV_TRAY_LOCKHOLDER}, {"XDG_RUNTIME_DIR=" + runtime}, uid, gid);
    }
    bool HostSees(uid_t uid) { return IsUserTrayRunning(CSysTrayUtils::logger, "TalvoAgent", uid); }
};

TEST_F(TrayLock, NameOfTheLockFile)
{
    EXPECT_EQ("TalvoAgentSysTray-37A73ACF0720408bBDD7F27ADC9BD297.lock", TrayLockFileName("TalvoAgent"));
    EXPECT_EQ(Root() + "/run/user/1000", UserRuntimeFolder(1000));
}

TEST_F(TrayLock, SecondTrayOfOneUserSeesTheLockAndTheHostFollowsTheTray)
{
    const std::string runtime = MakeRuntimeFolder(::geteuid(), ::getegid());
    EXPECT_FALSE(HostSees(::geteuid())) << "no tray yet";

    TrayTest::CChild first, second;
    ASSERT_TRUE(StartHolder(first, runtime));
    ASSERT_EQ("locked", first.ReadLine());
    EXPECT_TRUE(HostSees(::geteuid()));
    // The host's probe took nothing: the tray still holds its lock.
    EXPECT_TRUE(HostSees(::geteuid()));

    ASSERT_TRUE(StartHolder(second, runtime));
    EXPECT_EQ("busy", second.ReadLine());
    const int status = second.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);

    struct stat st = {};
    ASSERT_EQ(0, ::lstat((runtime + "/" + TrayLockFileName("TalvoAgent")).c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u);

    // Killed: the kernel drops the lock with the process, the file stays.
    // The host says so once, not at every request.
    first.Kill(SIGKILL);
    first.Wait();
    const std::string afterKill = TrayTest::LogText();
    EXPECT_FALSE(HostSees(::geteuid()));
    EXPECT_FALSE(HostSees(::geteuid()));
    const std::string logged = TrayTest::LogText();
    EXPECT_EQ(CountIn(afterKill, kWarn) + 1, CountIn(logged, kWarn));
    EXPECT_NE(std::string::npos, logged.find(std::string(kWarn) + std::to_string(::geteuid()) +
                                                 "); balloons and boxes are not shown until the user's tray starts",
                                             afterKill.size()))
        << logged.substr(afterKill.size());

    // Seen running again, its going away is news again.
    TrayTest::CChild third;
    ASSERT_TRUE(StartHolder(third, runtime));
    EXPECT_EQ("locked", third.ReadLine());
    EXPECT_TRUE(HostSees(::geteuid()));
    third.Kill(SIGKILL);
    third.Wait();
    const std::string afterThird = TrayTest::LogText();
    EXPECT_FALSE(HostSees(::geteuid()));
    EXPECT_EQ(CountIn(afterThird, kWarn) + 1, CountIn(TrayTest::LogText(), kWarn));
}

TEST_F(TrayLock, HostRefusesWhatIsNotThePlainLockFile)
{
    const std::string runtime = MakeRuntimeFolder(::geteuid(), ::getegid());
    const std::string lock = runtime + "/" + TrayLockFileName("TalvoAgent");
    const std::string target = Root() + "/elsewhere";
    QvTest::WriteFileBytes(target, "");

    ASSERT_EQ(0, ::symlink(target.c_str(), lock.c_str()));
    std::string before = TrayTest::LogText();
    EXPECT_FALSE(HostSees(::geteuid()));
    EXPECT_NE(std::string::npos, TrayTest::LogText().find("ERROR IsAppAlreadyRunning() - cannot test the tray lock",
                                                          before.size()));
    // Nor does a tray follow the link.
    TrayTest::CChild tray;
    ASSERT_TRUE(StartHolder(tray, runtime));
    EXPECT_EQ(0u, tray.ReadLine().rfind("failed", 0));

    // A FIFO in its place cannot stall the host.
    ASSERT_EQ(0, ::unlink(lock.c_str()));
    ASSERT_EQ(0, ::mkfifo(lock.c_str(), 0600));
    before = TrayTest::LogText();
    EXPECT_FALSE(HostSees(::geteuid()));
    EXPECT_NE(std::string::npos, TrayTest::LogText().find("ERROR", before.size()));
}

// The runtime folder is the user's to change: the host's probe goes
// through the folder it opened and follows no link, so a lock held
// elsewhere is not taken for the tray's.
TEST_F(TrayLock, HostTestsOnlyTheLockInTheUsersOwnFolder)
{
    const std::string real = Root() + "/real-runtime";
    ASSERT_EQ(0, ::mkdir(real.c_str(), 0700));
    TrayTest::CChild holder;
    ASSERT_TRUE(StartHolder(holder, real));
    ASSERT_EQ("locked", holder.ReadLine());
    const std::string runtime = UserRuntimeFolder(::geteuid());
    std::filesystem::create_directories(Root() + "/run/user");
    const struct {
        const char* what;
        std::function<void()> make;
        bool seen;
    } cases[] = {
        {"the folder itself", [&] { ASSERT_EQ(0, ::rename(real.c_str(), runtime.c_str())); }, true},
        {"a folder others may write to", [&] { ASSERT_EQ(0, ::chmod(runtime.c_str(), 0733)); }, false},
        {"a link to the folder",
         [&] {
             ASSERT_EQ(0, ::chmod(runtime.c_str(), 0700));
             ASSERT_EQ(0, ::rename(runtime.c_str(), real.c_str()));
             ASSERT_EQ(0, ::symlink(real.c_str(), runtime.c_str()));
         },
         false},
    };
    for (const auto& c : cases) {
        c.make();
        const std::string before = TrayTest::LogText();
        EXPECT_EQ(c.seen, HostSees(::geteuid())) << c.what;
        if (!c.seen) {
            EXPECT_NE(std::string::npos,
                      TrayTest::LogText().find("ERROR IsAppAlreadyRunning() - cannot test the tray lock", before.size()))
                << c.what;
        }
    }
}

// The tray checks its runtime folder and takes the lock in it; the name is
// the user's to change (or another process's of the user's), so between the
// two it may come to name a link or another user's folder. The lock must be
// taken in the folder that was checked, or not at all.
TEST_F(TrayLock, LockIsTakenInTheFolderCheckedNotWhereItsNameNowLeads)
{
    const std::string name = TrayLockFileName("TalvoAgent");
    const std::string elsewhere = Root() + "/elsewhere";
    ASSERT_EQ(0, ::mkdir(elsewhere.c_str(), 0700));
    const struct {
        const char* what;
        std::function<void(const std::string&)> plant;
        const char* why;
    } cases[] = {
        {"a link", [&](const std::string& at) { ASSERT_EQ(0, ::symlink(elsewhere.c_str(), at.c_str())); },
         "is not a folder (or is a link)"},
        {"another user's folder",
         [&](const std::string& at) {
             ASSERT_EQ(0, ::mkdir(at.c_str(), 0777));
             ASSERT_EQ(0, ::chmod(at.c_str(), 0777));
             ASSERT_EQ(0, ::chown(at.c_str(), 65534, 65534));
         },
         "not to this user"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string(c.what) != "a link" && ::geteuid() != 0)
            continue; // chown needs root
        const std::string folder = Root() + "/runtime" + std::to_string(++n);
        const std::string moved = folder + "-moved";
        ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));

        std::string why;
        const Platform::CFd checked = OpenLockFolder(folder, why);
        ASSERT_TRUE(checked.Valid()) << why;
        ASSERT_EQ(0, ::rename(folder.c_str(), moved.c_str()));
        c.plant(folder);

        CTrayInstanceLock lock;
        int error = 0;
        ASSERT_EQ(CTrayInstanceLock::Acquired, lock.AcquireIn(checked.Get(), name, error)) << error;
        struct stat st = {};
        EXPECT_EQ(0, ::lstat((moved + "/" + name).c_str(), &st)) << "in the folder checked";
        EXPECT_NE(0, ::lstat((folder + "/" + name).c_str(), &st)) << "not where the name leads now";
        lock.Release();

        // Checked anew, the name is refused, by either form.
        EXPECT_FALSE(OpenLockFolder(folder, why).Valid());
        EXPECT_NE(std::string::npos, why.find(c.why)) << why;
        EXPECT_EQ(CTrayInstanceLock::Failed, lock.Acquire(folder + "/" + name, error));
        EXPECT_NE(0, ::lstat((elsewhere + "/" + name).c_str(), &st)) << "no lock taken through the link";
    }
}

TEST_F(TrayLock, NoUserAtTheSeatMeansNoTray)
{
    // A tray seen first, so that what follows is news whatever ran before.
    const std::string runtime = MakeRuntimeFolder(::geteuid(), ::getegid());
    TrayTest::CChild tray;
    ASSERT_TRUE(StartHolder(tray, runtime));
    ASSERT_EQ("locked", tray.ReadLine());
    ASSERT_TRUE(HostSees(::geteuid()));

    // The temporary root has no logind and no utmp record: said once, as
    // it is (nothing restarts a tray), however often the host asks.
    const std::string before = TrayTest::LogText();
    CSysTrayUtils utils;
    EXPECT_FALSE(utils.IsAppAlreadyRunning());
    CSysTrayUtils copy(utils);
    copy = utils;
    EXPECT_FALSE(copy.IsAppAlreadyRunning());
    const std::string logged = TrayTest::LogText();
    EXPECT_EQ(CountIn(before, kNobodyWarn) + 1, CountIn(logged, kNobodyWarn)) << logged.substr(before.size());
    EXPECT_EQ(std::string::npos, logged.find("restarting", before.size()));
}

TEST_F(TrayLock, TwoUsersBothRun)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run processes as two users";
    // getpwnam reuses one record: take each user's numbers at once.
    const passwd* a = ::getpwnam("nobody");
    ASSERT_TRUE(a);
    const uid_t uidA = a->pw_uid;
    const gid_t gidA = a->pw_gid;
    const passwd* b = ::getpwnam("daemon");
    ASSERT_TRUE(b);
    const uid_t uidB = b->pw_uid;
    const gid_t gidB = b->pw_gid;
    ASSERT_NE(uidA, uidB);
    // The users must reach their runtime folders below the temporary root.
    ASSERT_EQ(0, ::system(("mkdir -p '" + Root() + "/run/user'").c_str()));
    for (const std::string& f : {Root(), Root() + "/run", Root() + "/run/user"})
        ASSERT_EQ(0, ::chmod(f.c_str(), 0755));
    const std::string runtimeA = MakeRuntimeFolder(uidA, gidA);
    const std::string runtimeB = MakeRuntimeFolder(uidB, gidB);

    TrayTest::CChild trayA, trayB, secondA;
    ASSERT_TRUE(StartHolder(trayA, runtimeA, uidA, gidA));
    ASSERT_TRUE(StartHolder(trayB, runtimeB, uidB, gidB));
    EXPECT_EQ("locked", trayA.ReadLine());
    EXPECT_EQ("locked", trayB.ReadLine());
    EXPECT_TRUE(HostSees(uidA));
    EXPECT_TRUE(HostSees(uidB));
    ASSERT_TRUE(StartHolder(secondA, runtimeA, uidA, gidA));
    EXPECT_EQ("busy", secondA.ReadLine());
}

TEST_F(TrayLock, TrayStartedWhileTheHostProbesAlwaysStarts)
{
    const std::string runtime = MakeRuntimeFolder(::geteuid(), ::getegid());
    const std::string path = runtime + "/" + TrayLockFileName("TalvoAgent");
    std::atomic<bool> stop{false};
    std::atomic<int> probes{0};
    std::thread host([&] {
        int error = 0;
        while (!stop.load()) {
            ProbeTrayLock(path, error);
            probes.fetch_add(1);
        }
    });
    // The host thread ends however the test does.
    const std::unique_ptr<std::thread, void (*)(std::thread*)> joined(&host, [](std::thread* t) { t->join(); });
    const struct CStop {
        std::atomic<bool>& flag;
        ~CStop() { flag = true; }
    } stopAtEnd{stop};
    while (probes.load() == 0)
        std::this_thread::yield();
    // The tray's own take, many times over: an open-file-description lock
    // meets the probe's the same way within one process as between two.
    for (int i = 0; i < 2000; ++i) {
        CTrayInstanceLock lock;
        int error = 0;
        ASSERT_EQ(CTrayInstanceLock::Acquired, lock.Acquire(path, error)) << "take " << i << ", errno " << error;
    }
    // And the real program, a few times.
    for (int i = 0; i < 3; ++i) {
        TrayTest::CChild tray;
        ASSERT_TRUE(StartHolder(tray, runtime));
        EXPECT_EQ("locked", tray.ReadLine()) << "start " << i;
        tray.CloseInput();
        const int status = tray.Wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

TEST(TraySession, SessionIdsThatAreNotNumbersMeanNone)
{
    const struct {
        const char* id;
        unsigned long value;
    } cases[] = {
        {"2", 2},           {"0", 0},          {"4294967294", 4294967294UL}, {"4294967295", kNoSessionId},
        {"c1", kNoSessionId}, {"", kNoSessionId}, {"-1", kNoSessionId},      {"2x", kNoSessionId},
        {"99999999999", kNoSessionId},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.value, ParseSessionId(c.id)) << c.id;
}

} // namespace
