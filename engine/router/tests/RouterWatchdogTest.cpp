// The router's watchdogs on the real database and folders: the purge of
// the scripts' download folder by file age, the clock set back behind the
// actions' last runs, and the hanging-script watchdog over a real script
// thread blocked in a read, with the router's local clock and the pool's
// steady clock moved by the test.
#include "engine/router/Router.h"
#include "engine/folders/EngineFolders.h"

#include "dataaccess/Action.h"
#include "engine/ScriptThreadPool.h"
#include "engine/messages/Messages.h"
#include "engine/messages/MsgQueue.h"
#include "engine/script/ScriptThread.h"
#include "engine/tests/RouterTestSupport.h"
#include "engine/tests/ScriptTestManager.h"
#include "engine/tests/EngineSingletons.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using QvTest::CScriptTestManager;
using RouterTest::Factory;
using RouterTest::Repo;

using EngineTest::Pool;

const QVN::CQvnTime kStart(2025, 6, 1, 12, 0, 0);
QVN::CQvnTime After(long long seconds) { return kStart + QVN::CQvnTimeDuration(static_cast<std::int64_t>(seconds)); }

// A stand-in for the scheduler: a child thread that has its queue.
class CQueueOwner : public CSubThread {
public:
    CQueueOwner() : CSubThread(L"Scheduler") { CreateQueue(); }
};

class RouterWatchdogTest : public RouterTest::CRouterTest {
protected:
    void SetUp() override
    {
        RouterTest::CRouterTest::SetUp();
        Pool().ResetAll();
        m_now = kStart;
        Router().SetLocalClock([this] { return m_now; });
    }
    void TearDown() override
    {
        if (!m_fifo.empty())
            Release();
        m_watched.reset();
        if (m_manager) {
            EXPECT_TRUE(CScriptTestManager::StopAndDelete(m_manager));
        }
        Pool().ResetAll();
        Pool().SetSteadyClock(nullptr);
        RouterTest::CRouterTest::TearDown();
    }

    // One look of the watchdog: it works on its first call and every tenth.
    static void Look(CRouter& router)
    {
        for (int i = 0; i < 10; ++i)
            router.MonitorScriptThreads();
    }

    // A script thread under a test manager running a script that blocks in
    // a read, and a router of that manager on the test's clock.
    void StartHangingScript()
    {
        m_manager = new CScriptTestManager(1, [](CScriptTestManager& m) {
            auto* thread = new CScriptThread(QVN::basic_stringex<wchar_t>(L"ST0"), &m);
            m.AddThread(thread);
            Pool().Add(boost::shared_ptr<CScriptThread>(thread, [](CScriptThread*) {}));
            return static_cast<unsigned short>(0);
        });
        ASSERT_TRUE(m_manager->StartAndWait());
        m_fifo = Root() + "/hang.fifo";
        ASSERT_EQ(0, ::mkfifo(m_fifo.c_str(), 0600));
        const std::string code = "local m = io.open('" + m_fifo + ".started', 'w'); m:close(); " +
                                 "local f = io.open('" + m_fifo + "', 'r'); f:read('*l'); f:close(); return 'ok'";
        ASSERT_EQ(0, Pool().Run(boost::make_shared<Vaultrow::CScript>(
                         L"H", 1, L"name", L"H-s1", L"h.lua", reinterpret_cast<const unsigned char*>(code.data()),
                         static_cast<int>(code.size()), L"crc", L"attr", 0, 0, L"", L"H", L"1.0", 0.0, 0, 0)));
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        struct stat st;
        while (::stat((m_fifo + ".started").c_str(), &st) != 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the script did not start";
            std::this_thread::sleep_for(1ms);
        }
        // The waits of the cancel take one second each.
        Repo().SetPolicy(L"UPDATE_PLC", L"APPLYUPDATE_WAIT_TIME", 1);
        m_watched = std::make_unique<CRouter>(m_manager);
        m_watched->SetAgentFolders(EngineAgentFolders);
        m_watched->SetLocalClock([this] { return m_now; });
        m_watched->SetShutdownRequest([this] { ++m_shutdowns; });
        m_watched->SetScheduledDownload(nullptr, [this] {
            ++m_suspends;
            return true;
        });
        m_watched->SetNextMonitorTime(kStart);
    }
    // The pool's steady clock moved `minutes` ahead of the real one.
    static void SteadyAhead(int minutes)
    {
        Pool().SetSteadyClock([minutes] { return std::chrono::steady_clock::now() + std::chrono::minutes(minutes); });
    }
    void Release()
    {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            const int fd = ::open(m_fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                EXPECT_EQ(3, ::write(fd, "go\n", 3));
                ::close(fd);
                break;
            }
            std::this_thread::sleep_for(1ms);
        }
        m_fifo.clear();
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (Pool().NumberofActiveScripts(nullptr) != 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
    }

    void SaveActionLastRun(const QVN::CQvnTime& lastRun)
    {
        ASSERT_TRUE(Factory().GetActionDAO()->Save(boost::make_shared<Vaultrow::CAction>(
            L"A1", L"Name", L"0 3 * * *", 5, L"a.xml", L"crc", lastRun.GetTM(), QVN::_QvnTM{}, 1, 0, 0, 0, L"1",
            L"1")));
    }

    static void Age(const std::string& path, int days)
    {
        const auto when = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * days);
        std::filesystem::last_write_time(path, when);
    }

    QVN::CQvnTime m_now;
    CScriptTestManager* m_manager = nullptr;
    std::unique_ptr<CRouter> m_watched;
    std::string m_fifo;
    int m_shutdowns = 0;
    int m_suspends = 0;
};

TEST_F(RouterWatchdogTest, PurgeDeletesDownloadsOlderThanThePolicysDays)
{
    struct Case {
        const char* name;
        int days; // 0: policy unset
        bool oldKept;
        bool youngKept;
    };
    const Case cases[] = {
        {"default 7 days", 0, false, true},
        {"no purge", -1, true, true},
        {"a negative age other than -1 purges nothing", -3, true, true},
        {"5 days", 5, false, false},
    };
    for (const Case& c : cases) {
        const std::string folder = Root() + "/base/__download/sub";
        std::filesystem::create_directories(folder);
        const std::string oldFile = folder + "/eight.bin", youngFile = Root() + "/base/__download/six.bin";
        QvTest::WriteFileBytes(oldFile, "old");
        QvTest::WriteFileBytes(youngFile, "young");
        Age(oldFile, 8);
        Age(youngFile, 6);
        if (c.days != 0)
            Repo().SetPolicy(L"UPDATE_PLC", L"DOWNLOAD_FILES_EXPIRE_TIME_IN_DAYS", c.days);
        Router().PurgeDownloadFolder();
        EXPECT_EQ(c.oldKept, std::filesystem::exists(oldFile)) << c.name;
        EXPECT_EQ(c.youngKept, std::filesystem::exists(youngFile)) << c.name;
        std::filesystem::remove_all(Root() + "/base/__download");
        Repo().Clear();
    }
    EXPECT_NE(std::string::npos, LogText().find("Clean up the default download folder successfully"));
    EXPECT_NE(std::string::npos, LogText().find("DOWNLOAD_FILES_EXPIRE_TIME_IN_DAYS -3 is no age"));

    // A base folder set without its trailing "/" purges its own "__download",
    // not a sibling named "<base>__download".
    SetEngineAgentFolders(Platform::CAgentFolders::FromBase(Root() + "/base"));
    const std::string inside = Root() + "/base/__download/eight.bin", sibling = Root() + "/base__download/eight.bin";
    for (const std::string& file : {inside, sibling}) {
        std::filesystem::create_directories(std::filesystem::path(file).parent_path());
        QvTest::WriteFileBytes(file, "old");
        Age(file, 8);
    }
    Router().PurgeDownloadFolder();
    EXPECT_FALSE(std::filesystem::exists(inside));
    EXPECT_TRUE(std::filesystem::exists(sibling));
    // The emptied folder stays for the downloads to come.
    EXPECT_TRUE(std::filesystem::is_directory(Root() + "/base/__download"));

    // A "__download" that is a symbolic link: what it points to is left alone.
    std::filesystem::remove_all(Root() + "/base/__download");
    std::filesystem::create_directory_symlink(Root() + "/base__download", Root() + "/base/__download");
    Router().PurgeDownloadFolder();
    EXPECT_TRUE(std::filesystem::exists(sibling));
    EXPECT_NE(std::string::npos, LogText().find("__download/ is a symbolic link"));
}

TEST_F(RouterWatchdogTest, PurgeWithoutABaseFolderTouchesNothingAndSaysSo)
{
    SetEngineAgentFolders(Platform::CAgentFolders());
    Router().PurgeDownloadFolder();
    EXPECT_NE(std::string::npos, LogText().find("failed to clean up the default download folder: no base data folder"));
}

TEST_F(RouterWatchdogTest, ClockSetBackSixHundredSecondsMakesEveryActionDue)
{
    CQueueOwner scheduler;
    Router().SetScheduler(&scheduler);
    Router().SetNextMonitorTime(After(-5000));

    Router().CheckActionLastRun();
    EXPECT_NE(std::string::npos, LogText().find("Max Last Run time of actions is empty"));

    SaveActionLastRun(After(599));
    Router().CheckActionLastRun();
    EXPECT_EQ(0, scheduler.GetQueue()->Size()) << "599 seconds behind is not enough";
    EXPECT_EQ(After(-5000), Router().GetNextMonitorTime());
    EXPECT_NE(std::string::npos, LogText().find("lags behind act max last run time in 599 secs"));

    SaveActionLastRun(After(600));
    Router().CheckActionLastRun();
    ASSERT_EQ(1, scheduler.GetQueue()->Size());
    const auto message = scheduler.GetQueue()->Pop();
    const auto* runNow = dynamic_cast<CMsgRunNow*>(message.get());
    ASSERT_NE(nullptr, runNow);
    EXPECT_EQ(L"%", runNow->GetActionId());
    EXPECT_EQ(4, runNow->GetOrigin());
    EXPECT_EQ(kStart, Router().GetNextMonitorTime());

    // Without a scheduler the reset is logged as failed, the monitor time still moves.
    Router().SetScheduler(nullptr);
    m_now = After(-10);
    Router().CheckActionLastRun();
    EXPECT_NE(std::string::npos, LogText().find("[CRouter::CheckActionLastRun] Failed to get scheduler queue"));
    EXPECT_EQ(After(-10), Router().GetNextMonitorTime());
}

TEST_F(RouterWatchdogTest, WatchdogLooksOnEveryTenthCallAndWaitsAfterAJumpAhead)
{
    Router().SetNextMonitorTime(kStart);
    m_now = After(7201);
    Router().MonitorScriptThreads();
    EXPECT_NE(std::string::npos,
              LogText().find("The system clock is moved ahead by 7201 secs, disable the monitor for 7200 secs"));
    EXPECT_EQ(After(7201 + 7200), Router().GetNextMonitorTime());

    // The next nine calls do not look, even with the clock far ahead.
    m_now = After(100000);
    for (int i = 0; i < 9; ++i)
        Router().MonitorScriptThreads();
    EXPECT_EQ(After(7201 + 7200), Router().GetNextMonitorTime());

    // A policy limit of 0 takes the default (a zero limit would stop any run).
    Repo().SetPolicy(L"ACTION_PLC", L"MAX_ALLOWED_ACTION_RUN_IN_MIN", 0);
    m_now = After(7201 + 100);
    Look(Router());
    EXPECT_EQ(After(7201 + 7200), Router().GetNextMonitorTime()) << "not reached yet";
    EXPECT_NE(std::string::npos, LogText().find("ACTION_PLC/MAX_ALLOWED_ACTION_RUN_IN_MIN is 0"));
    m_now = After(7201 + 7200 + 1);
    Look(Router());
    EXPECT_EQ(m_now, Router().GetNextMonitorTime()) << "looked";
}

TEST_F(RouterWatchdogTest, HangingScriptStopsTheEngineOutsideAnUpdateOnly)
{
    StartHangingScript();
    // A limit of 0 takes the default here too: a minute's run is no hang.
    Repo().SetPolicy(L"ACTION_PLC", L"MAX_ALLOWED_ACTION_RUN_IN_MIN", 0);
    SteadyAhead(1);
    m_now = After(1);
    Look(*m_watched);
    EXPECT_EQ(m_now, m_watched->GetNextMonitorTime()) << "looked";
    EXPECT_EQ(0, m_shutdowns);
    EXPECT_EQ(std::string::npos, LogText().find("Some script threads are running longer than threshold"));

    SteadyAhead(121);
    m_now = After(60);

    m_watched->SetUpdateInProgress(true);
    Look(*m_watched);
    EXPECT_NE(std::string::npos, LogText().find("Some script threads are running longer than threshold"));
    EXPECT_NE(std::string::npos, LogText().find("Won't shutdown of Policy Engine since update is in progress"));
    EXPECT_EQ(0, m_shutdowns);
    EXPECT_EQ(0, m_suspends);

    m_watched->SetUpdateInProgress(false);
    m_now = After(120);
    Look(*m_watched);
    EXPECT_EQ(1, m_suspends);
    EXPECT_EQ(1, m_shutdowns) << "stopped even though the blocked script could not be cancelled";
    EXPECT_NE(std::string::npos, LogText().find("[CRouter::MonitorScriptThreads] Suspend the update"));
    EXPECT_NE(std::string::npos, LogText().find("Scheduler and Script Threads are not paused successfully"));
    EXPECT_NE(std::string::npos, LogText().find("Send Msg to Shutdown Policy Engine"));
}

// The wall clock moves three hours while the steady clock the pool times
// runs on does not: no hang. Only a long run on the steady clock is one.
TEST_F(RouterWatchdogTest, WallClockStepOfThreeHoursStopsNoScript)
{
    StartHangingScript();
    SteadyAhead(0);
    m_now = After(3 * 3600);
    Look(*m_watched);
    EXPECT_EQ(After(3 * 3600 + 7200), m_watched->GetNextMonitorTime());
    // Once the monitor looks again, the run is still short on the steady clock.
    m_now = After(5 * 3600 + 1);
    Look(*m_watched);
    EXPECT_EQ(m_now, m_watched->GetNextMonitorTime());
    EXPECT_EQ(0, m_shutdowns);
    EXPECT_EQ(std::string::npos, LogText().find("Some script threads are running longer than threshold"));

    SteadyAhead(121);
    m_now = After(5 * 3600 + 2);
    Look(*m_watched);
    EXPECT_NE(std::string::npos, LogText().find("Some script threads are running longer than threshold"));
    EXPECT_EQ(1, m_shutdowns);
}

} // namespace
