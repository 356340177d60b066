// The router as a real child thread of a test manager, on the real
// database: its start (the manager's signals, the command-line tables, the
// scheduler's resume), its loop with a short pass time (pause, resume and
// held messages, idle passes, the cadences of the certificate poll, the
// clock-change check and the trim), and the messages it handles.
#include "engine/router/Router.h"

#include "Common/RequestContext.h"
#include "dataaccess/IDeviceAttrQueueDAO.h"
#include "dataaccess/IScriptResultQueueDAO.h"
#include "dataaccess/IUserProfileEntryDAO.h"
#include "dataaccess/ScriptResultQueue.h"
#include "dataaccess/UserProfileEntry.h"
#include "engine/folders/EngineFolders.h"
#include "engine/messages/Messages.h"
#include "engine/messages/MsgQueue.h"
#include "engine/tests/RouterTestSupport.h"
#include "engine/tests/ScriptTestManager.h"
#include "platform/registry/AgentKeys.h"
#include "platform/registry/Registry.h"
#include "platform/text/WinError.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using QvTest::CScriptTestManager;
using RouterTest::Factory;
using RouterTest::Repo;

// A router whose queue exists before its thread starts, as the process
// manager makes it so that no published message is missed.
class CEarlyQueueRouter : public CRouter {
public:
    explicit CEarlyQueueRouter(ISchedulerHost* manager) : CRouter(manager) { CreateQueue(); }
};

class RouterThreadTest : public RouterTest::CRouterTest {
protected:
    void TearDown() override
    {
        Stop();
        RouterTest::CRouterTest::TearDown();
    }

    // The router under a running test manager; `setup` runs before its thread starts.
    void Start(const std::function<void(CRouter&)>& setup = nullptr)
    {
        m_manager = new CScriptTestManager(1, [this, setup](CScriptTestManager& m) {
            m_thread = m_earlyQueue ? new CEarlyQueueRouter(&m) : new CRouter(&m);
            m_thread->SetAgentFolders(EngineAgentFolders);
            if (m_earlyQueue)
                m_thread->GetQueue()->Push(false, boost::make_shared<CMsgAgentStartup>(0));
            m_thread->SetPassWait(5ms);
            m_thread->SetLocalClock([] { return RouterTest::FixedNow(); });
            m_thread->SetScheduledDownload(
                [this](ISchedulerHost*) {
                    if (m_atRun)
                        m_atRun();
                    ++m_scheduleCalls;
                    return m_scheduleResult;
                },
                nullptr);
            if (setup)
                setup(*m_thread);
            return static_cast<unsigned short>(m.AddThread(m_thread) == 1 ? 0 : 1);
        });
        ASSERT_TRUE(m_manager->StartAndWait());
    }
    void Stop()
    {
        if (m_manager) {
            EXPECT_TRUE(CScriptTestManager::StopAndDelete(m_manager));
        }
        m_manager = nullptr;
        m_thread = nullptr;
    }
    // What was logged since `from` (a length of the log text).
    std::string LogSince(std::size_t from) const
    {
        const std::string text = LogText();
        return from < text.size() ? text.substr(from) : std::string();
    }
    bool WaitForLog(const std::string& what, std::size_t times = 1, std::size_t from = 0)
    {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (Count(LogSince(from), what) < times) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    CScriptTestManager* m_manager = nullptr;
    CRouter* m_thread = nullptr;
    bool m_earlyQueue = false;
    std::atomic<int> m_scheduleCalls{0};
    // Runs on the router thread as its loop starts (after Init rebuilt the policies).
    std::function<void()> m_atRun;
    int m_scheduleResult = 0;
};

TEST_F(RouterThreadTest, InitFailsWhenTheManagersSignalsCannotBeConnected)
{
    CRouter orphan(static_cast<ISchedulerHost*>(nullptr));
    EXPECT_EQ(1, orphan.Init());
    const std::string log = LogText();
    for (const char* what : {"pause", "resume", "update", "shutdown"})
        EXPECT_NE(std::string::npos, log.find(std::string("[Thread:Router] Error registering ") + what + " event"))
            << what;
    EXPECT_NE(std::string::npos, log.find("[Thread:Router] Failed to RegisterForManagerEvents"));
    EXPECT_EQ(std::string::npos, log.find("[Router::Init] Init complete"));
}

// The scheduler is created paused: the router resumes it unless an update
// waits in staging (the scheduled download's result 3).
TEST_F(RouterThreadTest, RunResumesTheSchedulerUnlessAnUpdateIsStaged)
{
    struct Case {
        const char* name;
        int noDownload;
        int scheduleResult;
        int scheduleCalls;
        int resumes;
        const char* line;
    };
    const Case cases[] = {
        {"downloads off", 1, 3, 0, 1, "[Router::Run] Resume Scheduler, downloads not enabled"},
        {"library not loaded", 0, 0, 1, 1, "[Router::Run] Resume Scheduler since there are not updates at staging"},
        {"scheduled", 0, 1, 1, 1, "[Router::Run] Resume Scheduler since there are not updates at staging"},
        {"update staged", 0, 3, 1, 0, nullptr},
    };
    for (const Case& c : cases) {
        Repo().SetCmdlineOption(L"CMDLINE_NO_DOWNLOAD", c.noDownload);
        m_scheduleCalls = 0;
        m_scheduleResult = c.scheduleResult;
        const std::size_t from = LogText().size();
        Start();
        ASSERT_TRUE(WaitForLog("[Router::Run] timer expired", 1, from)) << c.name;
        EXPECT_EQ(c.scheduleCalls, m_scheduleCalls.load()) << c.name;
        EXPECT_EQ(c.resumes, m_manager->m_resumes.load()) << c.name;
        if (c.line) {
            EXPECT_NE(std::string::npos, LogSince(from).find(c.line)) << c.name;
        }
        Stop();
    }
}

TEST_F(RouterThreadTest, MessagesWaitWhilePausedAndAreTakenAfterTheResume)
{
    Start();
    ASSERT_TRUE(WaitForLog("[Router::Run] timer expired"));
    m_manager->Fire(ISchedulerHost::ROUTER_PAUSE);
    ASSERT_TRUE(WaitForLog("[Router::Run] Router paused"));
    CMsgQueue* queue = m_thread->GetQueue();
    ASSERT_NE(nullptr, queue);
    queue->Push(false, boost::make_shared<CMsgIPAddrChange>());
    queue->Push(false, boost::make_shared<CMsgAgentStartup>(0));

    // Passes go on as idle passes; the messages stay queued.
    const std::size_t idle = Count(LogText(), "[Router::Run] timer expired");
    ASSERT_TRUE(WaitForLog("[Router::Run] timer expired", idle + 3));
    EXPECT_EQ(2, queue->Size());
    EXPECT_EQ(std::string::npos, LogText().find("Receiving IP Addr Change Notification"));

    m_manager->Fire(ISchedulerHost::ROUTER_RESUME);
    ASSERT_TRUE(WaitForLog("[CRouter::ProcessMsg] Agent Startup Notification"));
    EXPECT_EQ(0, queue->Size());
    const std::string log = LogText();
    EXPECT_LT(log.find("[Router::Run] Router resumed"), log.find("Receiving IP Addr Change Notification"));
    EXPECT_LT(log.find("Receiving IP Addr Change Notification"), log.find("Agent Startup Notification"));

    m_manager->Fire(ISchedulerHost::EVENTS_UPDATE);
    EXPECT_TRUE(WaitForLog("[Router::Run] Event update"));
}

TEST_F(RouterThreadTest, AStreamOfMessagesNeverHoldsBackAPause)
{
    Start();
    ASSERT_TRUE(WaitForLog("[Router::Run] timer expired"));
    CMsgQueue* queue = m_thread->GetQueue();
    ASSERT_NE(nullptr, queue);
    // A busy machine: process events arrive as fast as they are taken.
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        while (feeding.load()) {
            if (queue->Size() >= 2000) {
                std::this_thread::yield();
                continue;
            }
            const auto message =
                boost::make_shared<CMsgProcessChange>(CMsgProcessChange::PROCESS_CREATED, L"cc1plus");
            for (int i = 0; i < 500; ++i)
                queue->Push(false, message);
        }
    });
    ASSERT_TRUE(WaitForLog("Process Change Notification"));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (queue->Size() < 1000 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    m_manager->Fire(ISchedulerHost::ROUTER_PAUSE);
    const bool paused = WaitForLog("[Router::Run] Router paused");
    feeding.store(false);
    feeder.join();
    EXPECT_TRUE(paused);
}

// Each process started or ended on the machine is a message and a pass of
// the router, every tenth pass with the certificate poll: none of that may
// reach the INFO log, which a busy machine would fill.
TEST_F(RouterThreadTest, ProcessEventsLeaveNoInfoLine)
{
    Start([](CRouter& router) { router.SetPassWait(1h); });
    // After the first pass, which resumes the scheduler.
    ASSERT_TRUE(WaitForLog("[Router::Run] Resume Scheduler"));
    const std::size_t from = LogText().size();
    CMsgQueue* queue = m_thread->GetQueue();
    ASSERT_NE(nullptr, queue);
    constexpr std::size_t kEvents = 30;
    for (std::size_t i = 0; i < kEvents; ++i) {
        queue->Push(false, boost::make_shared<CMsgProcessChange>(static_cast<int>(i % 2), L"p" + std::to_wstring(i)));
        ASSERT_TRUE(WaitForLog("Process Change Notification", i + 1, from));
    }
    const std::string log = LogSince(from);
    EXPECT_GE(Count(log, "no update cert"), 2u) << "the passes polled the certificate";
    EXPECT_EQ(0u, Count(log, "INFO ")) << log;
}

// At rest the router sleeps through the idle passes in which nothing is
// due; a write to the database (a "test" document, as another process
// stores one) is not missed: the next pass loads it, long before the next
// pass that a timer would bring (600 s here).
TEST_F(RouterThreadTest, ADatabaseWriteBringsTheTestStageLoadAtTheNextPass)
{
    // No re-keying asked for: the test stage is loaded.
    Platform::CRegKey key;
    ASSERT_EQ(Platform::ERROR_SUCCESS,
              Platform::CRegKey::Create(Platform::HKEY_LOCAL_MACHINE, Platform::kCorrivonKey, key));
    const uint32_t zero = 0;
    ASSERT_EQ(Platform::ERROR_SUCCESS, key.SetValue(L"RecryptDb", Platform::REG_DWORD, &zero, sizeof zero));
    ASSERT_EQ(Platform::ERROR_SUCCESS, key.SetValue(L"RecryptDB", Platform::REG_DWORD, &zero, sizeof zero));
    ASSERT_FALSE(IsRecryptDbSet());
    Repo().SetCmdlineOption(L"CMDLINE_NO_CERT_POLL", 1);
    m_atRun = [] {
        Repo().SetPolicy(L"ACTION_PLC", L"SYSTEM_TIME_CHANGE_DEBUG_POLL", 36000);
        Repo().SetPolicy(L"ACTION_PLC", L"WORKINGSETSIZE_FREQUENCY", 100000);
    };
    Start([](CRouter& router) { router.SetPassWait(1s); });
    // The load of Init, then the first idle pass's.
    ASSERT_TRUE(WaitForLog("Actions loaded for stage: test", 2));
    const std::size_t from = LogText().size();
    ASSERT_TRUE(StoreAction("t1.xml", "T1", RouterTest::SimpleAction("T1", {"s1.lua"}), "test"));
    EXPECT_TRUE(WaitForLog("Actions loaded for stage: test", 1, from));
    Stop();
    key.DeleteValue(L"RecryptDb");
    key.DeleteValue(L"RecryptDB");
}

struct CadenceCase {
    const char* name;
    int clockPoll;
    int trimFrequency;
    int noCertPoll;
};

// The pass counters are process-wide; the fixture starts them again.
class RouterCadenceTest : public RouterThreadTest, public ::testing::WithParamInterface<CadenceCase> {};

TEST_F(RouterThreadTest, MessageQueuedBeforeTheThreadStartsIsTaken)
{
    m_earlyQueue = true;
    Start();
    EXPECT_TRUE(WaitForLog("[CRouter::ProcessMsg] Agent Startup Notification"));
    EXPECT_EQ(0, m_thread->GetQueue()->Size());
}

// Counted over the passes of a run: the certificate poll on the first pass
// and every tenth, the clock check every poll/6 passes (plus once at the
// start), the trim on the first idle pass and every WORKINGSETSIZE_FREQUENCY
// x 10 of them, the test stage reloaded in every idle pass unless the
// database is to be re-keyed. Values of 0 or less take the defaults (WARN once).
TEST_P(RouterCadenceTest, PassCadences)
{
    const CadenceCase& c = GetParam();
    m_atRun = [c] {
        Repo().SetPolicy(L"ACTION_PLC", L"SYSTEM_TIME_CHANGE_POLL", c.clockPoll);
        Repo().SetPolicy(L"ACTION_PLC", L"SYSTEM_TIME_CHANGE_DEBUG_POLL", c.clockPoll);
        Repo().SetPolicy(L"ACTION_PLC", L"WORKINGSETSIZE_FREQUENCY", c.trimFrequency);
    };
    Repo().SetCmdlineOption(L"CMDLINE_NO_CERT_POLL", c.noCertPoll);
    // Unwatched, the test stage is due in every idle pass: no pass goes uncounted.
    Start([](CRouter& router) { router.SetStageWatch(false); });
    ASSERT_TRUE(WaitForLog("[Router::Run] timer expired", 26));
    Stop();

    // The stop may cut the last pass short of its polls: only the passes
    // before the last one count, each logged whole before the next began.
    const std::string all = LogText();
    const std::string log = all.substr(0, all.rfind("[Router::Run] timer expired"));
    const long long passes = static_cast<long long>(Count(log, "[Router::Run] timer expired"));
    const int poll = c.clockPoll > 0 ? c.clockPoll : (IsRecryptDbSet() ? 600 : 60);
    const long long trimEvery = (c.trimFrequency > 0 ? c.trimFrequency : 60) * 10LL;
    EXPECT_EQ(c.noCertPoll ? 0 : (passes + 9) / 10,
              static_cast<long long>(Count(log, "Refreshing the certificate bundle older than 240 minutes")));
    EXPECT_EQ(1 + passes * 6 / poll, static_cast<long long>(Count(log, "Max Last Run time of actions is empty")));
    EXPECT_EQ((passes + trimEvery - 1) / trimEvery, static_cast<long long>(Count(log, "[Router::Run] shrinking")));
    EXPECT_EQ(IsRecryptDbSet() ? 0 : passes + 1, static_cast<long long>(Count(log, "Load Actions for stage: test")));
    if (c.trimFrequency <= 0) {
        EXPECT_EQ(1u, Count(log, "WORKINGSETSIZE_FREQUENCY is " + std::to_string(c.trimFrequency)));
    }
    if (c.clockPoll <= 0) {
        EXPECT_EQ(1u, Count(log, "TIME_CHANGE_" + std::string(IsRecryptDbSet() ? "" : "DEBUG_") + "POLL is " +
                                     std::to_string(c.clockPoll)));
    }
}

INSTANTIATE_TEST_SUITE_P(Router, RouterCadenceTest,
                         ::testing::Values(CadenceCase{"ShortPolls", 12, 1, 0}, CadenceCase{"ZeroDivisors", 0, 0, 0},
                                           CadenceCase{"NegativeDivisorsNoCertificatePoll", -6, -1, 1}),
                         [](const ::testing::TestParamInfo<CadenceCase>& info) { return std::string(info.param.name); });

TEST_F(RouterThreadTest, CommandLineRunsStartFromEmptyTables)
{
    struct Case {
        const char* name;
        const wchar_t* option;
        bool emptied;
    };
    const Case cases[] = {
        {"service run", nullptr, false},
        {"actions", L"CMDLINE_RUN_ACTIONS", true},
        {"scripts", L"CMDLINE_RUN_SCRIPTS", true},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(StoreAction("a1.xml", "A1", RouterTest::SimpleAction("A1", {"s1.lua"}), "production"));
        ASSERT_TRUE(StoreScript("s1.lua", "A1", "return 1", "production"));
        ASSERT_TRUE(Factory().GetDeviceAttrQueueDAO()->Save(
            boost::make_shared<Vaultrow::CDeviceAttrQueue>(L"Level", L"Name", L"Value", 0, L"0", 0)));
        ASSERT_TRUE(Factory().GetScriptResultQueueDAO()->Save(boost::make_shared<Vaultrow::CScriptResultQueue>(
            L"A1", 1, L"A1-s1", L"result", 0, 0, 1, 0, 1, L"0")));
        ASSERT_EQ(1u, ResultRows().size());
        if (c.option)
            Repo().SetCmdlineOption(c.option, 1);
        Start();
        EXPECT_EQ(c.emptied, FileRows().empty()) << c.name;
        EXPECT_EQ(c.emptied, ActionRows().empty()) << c.name;
        EXPECT_EQ(c.emptied, ScriptRows().empty()) << c.name;
        EXPECT_EQ(c.emptied, Factory().GetDeviceAttrQueueDAO()->GetDeviceAttrQueueList(0, L"0").empty()) << c.name;
        EXPECT_EQ(c.emptied, ResultRows().empty()) << c.name;
        Stop();
        Factory().GetScriptResultQueueDAO()->Remove();
        Factory().GetSecureFileDAO()->Remove();
        Factory().GetActionDAO()->Remove();
        Factory().GetScriptDAO()->Remove();
        Factory().GetDeviceAttrQueueDAO()->Remove();
        Repo().Clear();
    }
}

// Notifications are logged; a logon refreshes the user's entries, a
// logoff does not; the repair request reloads production; anything else is
// dropped.
TEST_F(RouterThreadTest, ProcessMsgHandlesEachClassOnce)
{
    struct Case {
        const char* name;
        boost::shared_ptr<CMsgBase> message;
        const char* line;
    };
    const Case cases[] = {
        {"repair", boost::make_shared<CMsgFixProdActions>(), "Load Actions for stage: production"},
        {"address", boost::make_shared<CMsgIPAddrChange>(), "[CRouter::ProcessMsg] Receiving IP Addr Change Notification"},
        {"logoff", boost::make_shared<CMsgLogon>(false), "[CRouter::ProcessMsg] Receiving Logon Notification"},
        {"startup", boost::make_shared<CMsgAgentStartup>(2), "[CRouter::ProcessMsg] Agent Startup Notification"},
        {"process", boost::make_shared<CMsgProcessChange>(0, L"x"), "[CRouter::ProcessMsg] Process Change Notification"},
        {"power", boost::make_shared<CMsgPowerEvent>(4u, 0L), "[CRouter::ProcessMsg] Power Event Notification"},
        {"run now", boost::make_shared<CMsgRunNow>(4, L"%"), nullptr},
        {"policy change", boost::make_shared<CMsgPolicyChg>(), nullptr},
    };
    // The dropped classes leave only a trace record.
    WriteLevelConfig("TRACE");
    // A user recorded before, with a server-given UserID.
    UpdateUserData(L"someone-else", L"elsewhere");
    ASSERT_TRUE(Factory().GetUserProfileEntryDAO()->Save(
        boost::make_shared<Vaultrow::CUserProfileEntry>(QVN::basic_stringex<wchar_t>(L"UserID"),
                                                        QVN::basic_stringex<wchar_t>(L"u1"))));
    const auto profile = [](const wchar_t* key) {
        const auto entry = Factory().GetUserProfileEntryDAO()->GetUserProfileEntry(QVN::basic_stringex<wchar_t>(key));
        return entry ? std::wstring(entry->GetValue().c_str()) : std::wstring(L"<none>");
    };
    const char* lines[] = {"Load Actions for stage: production", "Receiving IP Addr Change Notification",
                           "Receiving Logon Notification", "Agent Startup Notification",
                           "Process Change Notification", "Power Event Notification"};
    for (const Case& c : cases) {
        const std::size_t from = LogText().size();
        Router().ProcessMsg(c.message);
        const std::string log = LogSince(from);
        EXPECT_EQ(1u, Count(log, "[CRouter::ProcessMsg] Received msg")) << c.name;
        // Thousands an hour on a busy machine: no INFO line.
        if (std::string(c.name) == "process")
            EXPECT_EQ(0u, Count(log, "INFO ")) << log;
        else
            EXPECT_EQ(1u, Count(log, "INFO  [CRouter::ProcessMsg] Received msg")) << c.name;
        for (const char* line : lines)
            EXPECT_EQ(c.line && std::string(c.line).find(line) != std::string::npos ? 1u : 0u, Count(log, line))
                << c.name << ": " << line;
        EXPECT_EQ(c.line == nullptr, Count(log, "[CRouter::ProcessMsg] Not processing msg") > 0) << c.name;
    }
    EXPECT_EQ(std::string::npos, LogText().find("Processing Logon Notification")) << "a logoff changes nothing";
    EXPECT_EQ(L"someone-else", profile(L"LastLoggedOnUser"));
    EXPECT_EQ(L"u1", profile(L"UserID"));

    // The logon records this machine's user: another user, so the UserID goes.
    Router().ProcessMsg(boost::make_shared<CMsgLogon>(true));
    EXPECT_NE(std::string::npos, LogText().find("[Router::ProcessMsg] Processing Logon Notification"));
    EXPECT_NE(L"someone-else", profile(L"LastLoggedOnUser"));
    EXPECT_EQ(L"", profile(L"UserID"));
}

// The scheduled download takes the variable map just before it is
// scheduled, and is released once the router is destroyed.
TEST_F(RouterThreadTest, ScheduledDownloadGetsTheVariableMapFirstAndIsStoppedWithTheRouter)
{
    std::vector<std::string> calls;
    std::map<std::wstring, std::wstring> vars;
    std::atomic<int> stops{0};
    Start([&](CRouter& router) {
        router.SetScheduledDownload(
            [&](ISchedulerHost*) {
                calls.push_back("schedule");
                return 1;
            },
            nullptr, [&] { ++stops; },
            [&](const std::map<std::wstring, std::wstring>& v) {
                calls.push_back("variables");
                vars = v;
            });
    });
    ASSERT_TRUE(WaitForLog("[Router::Run] timer expired"));
    EXPECT_EQ(0, stops.load());
    Stop();
    EXPECT_EQ(1, stops.load());
    EXPECT_EQ((std::vector<std::string>{"variables", "schedule"}), calls);
    // The user profile's entries, made by the start.
    EXPECT_EQ(1u, vars.count(L"SERVER"));
    EXPECT_EQ(1u, vars.count(L"HardwareID"));
}

// A stop asked for while the queue drains ends the pass at once: the clock
// check (which pushes into the scheduler a stop may have deleted) does not
// run after it.
TEST_F(RouterThreadTest, ShutdownDuringADrainEndsThePassAtOnce)
{
    m_atRun = [] {
        Repo().SetPolicy(L"ACTION_PLC", L"SYSTEM_TIME_CHANGE_POLL", 6);
        Repo().SetPolicy(L"ACTION_PLC", L"SYSTEM_TIME_CHANGE_DEBUG_POLL", 6);
    };
    std::atomic<bool> stopAtLoad{false};
    Start([&](CRouter& router) {
        // The manager's shutdown signal, on the router thread in mid-drain.
        router.SetCronEval([&stopAtLoad, &router](const std::wstring& entry, bool immediate, unsigned& plus,
                                                  unsigned* next, std::int64_t now) {
            processCrontabEntryAt(entry, immediate, plus, next, now);
            if (stopAtLoad.exchange(false))
                router.OnShutdown();
        });
    });
    ASSERT_TRUE(WaitForLog("[Router::Run] timer expired"));
    ASSERT_TRUE(StoreAction("a1.xml", "A1", RouterTest::SimpleAction("A1", {"s1.lua"}), "production"));
    ASSERT_TRUE(StoreScript("s1.lua", "A1", "return 1", "production"));
    stopAtLoad = true;
    m_thread->GetQueue()->Push(false, boost::make_shared<CMsgFixProdActions>());
    ASSERT_TRUE(WaitForLog("[Thread:Router] Done thread"));
    EXPECT_FALSE(stopAtLoad.load()) << "the repair loaded the action";
    const std::string log = LogText();
    const std::size_t repair = log.rfind("Load Actions for stage: production");
    ASSERT_NE(std::string::npos, repair);
    EXPECT_EQ(std::string::npos, log.find("[CRouter::CheckActionLastRun]", repair));
}

} // namespace
