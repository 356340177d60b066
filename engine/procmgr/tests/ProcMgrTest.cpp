// The process manager over its real children: the start-up message and
// the stored shutdown reason, delivery to every receiver, power events,
// notifications, a child that cannot be made and one that will not stop.
#include "engine/tests/EngineTestSupport.h"

#include "engine/hostlink/HostCallbacks.h"
#include "engine/messages/Messages.h"
#include "engine/messages/MsgQueue.h"
#include "engine/scheduler/Scheduler.h"
#include "engine/script/ScriptThread.h"

#include <atomic>

namespace {

using QvTest::CTestProcMgr;
using QvTest::WaitUntil;
using namespace std::chrono_literals;

class ProcMgrTest : public QvTest::CEngineTest {
protected:
    void TearDown() override
    {
        if (m_manager)
            CTestProcMgr::StopAndDelete(m_manager);
        m_manager = nullptr;
        SetEngineShuttingDown(false);
        QvTest::CEngineTest::TearDown();
    }
    // Started with the scheduler held paused until the test resumes it.
    void Start(bool serviceMode = false)
    {
        m_manager = new CTestProcMgr(serviceMode, true);
        ASSERT_TRUE(m_manager->StartAndWait());
        for (int kind = ISchedulerHost::EVENTS_UPDATE; kind <= ISchedulerHost::ROUTER_RESUME; ++kind)
            m_connections.emplace_back(m_manager->ConnectEvent(kind, [this, kind] { ++m_fired[kind]; }));
    }
    int SchedulerQueued() { return m_manager->GetScheduler()->GetQueue()->Size(); }
    // The scheduler takes the mappings stored since it started, then runs.
    void ReloadAndResume()
    {
        m_manager->FireUpdate();
        ASSERT_TRUE(WaitLog("Events update signal recieved"));
        m_manager->FireSchedulerResume();
    }

    CTestProcMgr* m_manager = nullptr;
    std::atomic<int> m_fired[ISchedulerHost::ROUTER_RESUME + 1] = {};
    std::vector<boost::signals2::scoped_connection> m_connections;
};

TEST_F(ProcMgrTest, TheStartupMessageCarriesTheStoredReasonWhichReadsZeroAfterwards)
{
    SetProfile(L"SHUTDOWN_REASON", L"5");
    Start();
    EXPECT_EQ(L"0", Profile(L"SHUTDOWN_REASON"));
    // Queued while the scheduler's thread initialised, and still there.
    EXPECT_GE(SchedulerQueued(), 1);
    SaveMappedAction(L"boot", "return _LocalGet('PARAM_ShutdownReason')", L"AGENT_STARTUP");
    ReloadAndResume();
    EXPECT_TRUE(WaitUntil([] { return Result(L"boot") == "5"; })) << Result(L"boot");
}

TEST_F(ProcMgrTest, AMissingOrUnreadableReasonStartsWithZero)
{
    SetProfile(L"SHUTDOWN_REASON", L"x7");
    Start();
    SaveMappedAction(L"boot", "return _LocalGet('PARAM_ShutdownReason')", L"AGENT_STARTUP");
    ReloadAndResume();
    EXPECT_TRUE(WaitUntil([] { return Result(L"boot") == "0"; })) << Result(L"boot");
    EXPECT_EQ(L"0", Profile(L"SHUTDOWN_REASON"));
}

// A script thread that never starts: what reaches its queue stays there in order.
class CIdleScriptThread : public CScriptThread {
public:
    CIdleScriptThread() : CScriptThread(QVN::basic_stringex<wchar_t>(L"idle"), nullptr) { CreateQueue(); }
};

TEST_F(ProcMgrTest, PowerEventsPauseResumeOrArePublished)
{
    ASSERT_TRUE(Repo().SetPolicy(L"ACTION_PLC", L"SUSPEND_WAIT_TIME_IN_SECS", 2));
    Start();
    SaveMappedAction(L"power", "return _LocalGet('PARAM_WParam')", L"POWER_EVENT");
    ReloadAndResume();
    ASSERT_TRUE(WaitLog("Scheduler resumed"));
    const auto idle = boost::make_shared<CIdleScriptThread>();
    Pool().Add(idle);
    CMsgQueue* queue = idle->GetQueue();
    ASSERT_TRUE(queue);
    struct Case {
        unsigned int wparam;
        int pauses, resumes;
        bool urgent;
    } cases[] = {{4, 1, 0, false}, {7, 0, 1, true}, {6, 0, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wparam);
        for (auto& fired : m_fired)
            fired = 0;
        while (queue->Size() > 0)
            queue->Pop();
        // An earlier message: only an urgent one goes ahead of it.
        m_manager->OnIPAddrChanged();
        const auto message = boost::make_shared<CMsgPowerEvent>(c.wparam, 0);
        m_manager->ProcessPowerEvent(message);
        ASSERT_GE(queue->Size(), 2);
        EXPECT_EQ(c.urgent, queue->Pop() == message);
        EXPECT_EQ(c.pauses, m_fired[ISchedulerHost::SCHEDULER_PAUSE].load());
        EXPECT_EQ(c.pauses, m_fired[ISchedulerHost::ROUTER_PAUSE].load());
        EXPECT_EQ(c.resumes, m_fired[ISchedulerHost::SCHEDULER_RESUME].load());
        EXPECT_EQ(c.resumes, m_fired[ISchedulerHost::ROUTER_RESUME].load());
        EXPECT_EQ(c.urgent, message->IsUrgent());
        if (c.wparam == 4) {
            // The router acts on the pause at once: no full wait.
            ASSERT_TRUE(WaitLog("[CProcMgr::ProcessPowerEvent] All scripts are finished"));
            EXPECT_TRUE(m_manager->GetRouter()->IsPaused());
            EXPECT_TRUE(WaitLog("[CProcMgr::ProcessPowerEvent] Router is paused"));
            EXPECT_EQ(0u, Count(Logged(), "Router is not paused after the wait"));
            m_manager->FireSchedulerResume();
            m_manager->FireRouterResume();
        }
        // The scheduler got it: the mapped action ran with its value.
        EXPECT_TRUE(WaitUntil([&] { return Result(L"power") == std::to_string(c.wparam); })) << Result(L"power");
    }
}

TEST_F(ProcMgrTest, ASuspendWaitOutOfRangeIsClamped)
{
    Start();
    struct Case {
        int seconds;
        const char* warning;
    } cases[] = {{2147483647, "SUSPEND_WAIT_TIME_IN_SECS 2147483647 is outside 0..600: using 600"},
                 {2147484, "SUSPEND_WAIT_TIME_IN_SECS 2147484 is outside 0..600: using 600"},
                 {-5, "SUSPEND_WAIT_TIME_IN_SECS -5 is outside 0..600: using 0"}};
    std::size_t resumed = Count(Logged(), "[Router::Run] Router resumed");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        ASSERT_TRUE(Repo().SetPolicy(L"ACTION_PLC", L"SUSPEND_WAIT_TIME_IN_SECS", c.seconds));
        // No script runs and the router pauses: it returns without the wait.
        m_manager->ProcessPowerEvent(boost::make_shared<CMsgPowerEvent>(4, 0));
        EXPECT_TRUE(WaitLog(c.warning));
        m_manager->FireSchedulerResume();
        m_manager->FireRouterResume();
        // Taken before the next pause: a pause and a resume seen in one
        // pass leave the router running, and the next event would then
        // wait the whole clamped time for a pause that never comes.
        ASSERT_TRUE(WaitLog("[Router::Run] Router resumed", ++resumed));
    }
}

TEST_F(ProcMgrTest, NothingIsPublishedOrFiredWhileShuttingDown)
{
    Start();
    const int queued = SchedulerQueued();
    SetEngineShuttingDown(true);
    for (unsigned int wparam : {4u, 7u, 6u})
        m_manager->ProcessPowerEvent(boost::make_shared<CMsgPowerEvent>(wparam, 0));
    m_manager->OnIPAddrChanged();
    m_manager->OnLogon(nullptr);
    EXPECT_EQ(queued, SchedulerQueued());
    for (int kind = ISchedulerHost::SCHEDULER_PAUSE; kind <= ISchedulerHost::ROUTER_RESUME; ++kind)
        EXPECT_EQ(0, m_fired[kind].load()) << kind;
    // Cleared again (as a stopped engine does): delivery resumes.
    SetEngineShuttingDown(false);
    m_manager->OnIPAddrChanged();
    EXPECT_GE(SchedulerQueued(), queued + 1);
}

TEST_F(ProcMgrTest, NotificationsBecomeMessagesForEveryReceiver)
{
    Start();
    const int queued = SchedulerQueued();
    m_manager->OnIPAddrChanged();
    bool logoff = false;
    m_manager->OnLogon(&logoff);
    m_manager->OnLogon(nullptr);
    // At least these three (the machine's process starts arrive too).
    EXPECT_GE(SchedulerQueued(), queued + 3);
    SaveMappedAction(L"ip", "return _LocalGet('Event')", L"IP_ADDR_CHANGE");
    ReloadAndResume();
    EXPECT_TRUE(WaitUntil([] { return Result(L"ip") == "IP_ADDR_CHANGE"; })) << Result(L"ip");
}

TEST_F(ProcMgrTest, OnlyTheServiceWatchesLogons)
{
    for (bool service : {false, true}) {
        SCOPED_TRACE(service);
        Start(service);
        ASSERT_TRUE(CTestProcMgr::StopAndDelete(m_manager));
        m_manager = nullptr;
        m_connections.clear();
        EXPECT_EQ(service ? 1u : 0u, Count(Logged(), "Register the Logon Notification successfully"));
    }
    // Each manager gave its names back: the second registered them again.
    EXPECT_EQ(2u, Count(Logged(), "Register the Process Created Notification successfully"));
}

TEST_F(ProcMgrTest, AChildThatCannotBeMadeFailsTheStartAndTheOthersEnd)
{
    m_manager = new CTestProcMgr(false, false, true);
    EXPECT_EQ(1, m_manager->Start());
    EXPECT_FALSE(m_manager->WaitToRun());
    EXPECT_TRUE(WaitLog("[CProcMgr::Init] Failed to create router thread"));
    EXPECT_TRUE(CTestProcMgr::StopAndDelete(m_manager));
    m_manager = nullptr;
    EXPECT_EQ(0u, CKeptThreads::Count());
}

TEST_F(ProcMgrTest, AChildIgnoringTheShutdownIsKeptWithItsManagerUntilItEnds)
{
    Start();
    ASSERT_TRUE(RunBlocking("stuck"));
    EXPECT_FALSE(CTestProcMgr::StopAndDelete(m_manager));
    m_manager = nullptr;
    EXPECT_TRUE(WaitLog("still runs: its object is kept"));
    EXPECT_GE(CKeptThreads::Count(), 2u);
    ASSERT_TRUE(Release("stuck"));
    EXPECT_TRUE(WaitUntil([] { return CKeptThreads::Reap() == 0; }));
}

} // namespace
