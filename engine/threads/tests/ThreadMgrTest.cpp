/*
 * Runs managers and children on real threads through whole life cycles: a full table, an empty,
 * failed, late or throwing initialisation, a child that outlasts shutdown, an early stop and an
 * early message. A test gives CTestManager a function that builds CTestChild objects in Init,
 * starts the manager, and waits in WaitToRun and then on the done event. The framework deletes the
 * children, so what each one saw goes into a shared ChildProbe that the test can still read. Gates
 * hold a child at a chosen step while the test looks at the manager. Managers from NewManager are
 * stopped and deleted by the fixture's TearDown.
 */
#include "engine/messages/MsgQueue.h"
#include "engine/threads/KeptThreads.h"
#include "engine/threads/ThreadMgr.h"
#include "portability/EventUtils.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using QVN::EventMgr::CEvent;
using QVN::EventMgr::CEventUtils;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Threads wait here until the test opens it.
class CMgrGate {
public:
    // A gate stays open once opened, so a thread that reaches Wait after Open passes at once and
    // the order of the two calls does not matter.
    void Open()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_open = true;
        m_cond.notify_all();
    }
    void Wait()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        // The predicate covers both a spurious wake-up and an Open that came before this wait.
        m_cond.wait(lock, [this] { return m_open; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cond;
    bool m_open = false;
};

// False when the time runs out, so a thread that never ends fails the test instead of hanging it.
bool WaitSet(const boost::shared_ptr<CEvent>& event, int seconds = 10)
{
    return CBedrockSingleton<CEventUtils>::Instance().WaitForSingleEvent(event, seconds) == CEvent::EVENT_WAIT_OBJECT_0;
}

// Polls a condition the framework offers no event for (a status value).
bool MgrEventually(const std::function<bool()>& condition)
{
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // The condition is tested before the deadline, so one that already holds returns true without
    // a sleep.
    while (!condition()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(milliseconds(2));
    }
    return true;
}

// What a test child saw; outlives the child.
struct ChildProbe {
    // The fields are atomic because the child's side writes them while the test's thread polls
    // them.
    std::atomic<bool> ran{false};
    std::atomic<bool> deleted{false};
    std::atomic<int> poppedMessages{0};
    // Stays -1 until the child enters Done, so any other value also tells that Done was reached.
    std::atomic<int> managerStatusInDone{-1};
    // At deletion.
    std::atomic<int> finalStatus{-1};
    std::atomic<int> subStatus{-1};
    std::atomic<bool> doneSet{false};
};

// The gates are borrowed: they must outlive the child's last use of them.
struct ChildOptions {
    // Any value but 0 makes the child's initialisation fail.
    int initResult = 0;
    int initDelayMs = 0;
    CMgrGate* initGate = nullptr;
    CMgrGate* doneGate = nullptr;
    // Run waits for this gate instead of the shutdown signal.
    CMgrGate* ignoreShutdownUntil = nullptr;
    bool queueFromConstructor = false;
};

class CTestChild : public CSubThread {
public:
    // Runs before AddThread starts the child's thread, so a queue made here exists before the
    // child's Init and before any message can be meant for it.
    CTestChild(const wchar_t* name, std::shared_ptr<ChildProbe> probe, ChildOptions options = ChildOptions())
        : CSubThread(name), m_probe(std::move(probe)), m_options(options),
          m_stop(CBedrockSingleton<CEventUtils>::Instance().createEvent())
    {
        if (m_options.queueFromConstructor)
            CreateQueue();
    }
    // Status, sub-status and done event are copied here because they vanish with the child. The
    // deleted flag is set last, so whoever sees it true finds the other fields filled.
    ~CTestChild() override
    {
        m_probe->finalStatus = getStatus();
        m_probe->subStatus = getSubStatus();
        m_probe->doneSet = m_doneEvent->isSignalled();
        m_probe->deleted = true;
    }

    int Init() override
    {
        // While the gate is shut Init cannot return, so the child's report to the manager is held
        // back.
        if (m_options.initGate)
            m_options.initGate->Wait();
        if (m_options.initDelayMs)
            std::this_thread::sleep_for(milliseconds(m_options.initDelayMs));
        // AddThread has set m_pManager before this thread starts, so it can be used here. The
        // handler captures this; KeepConnection drops it after Done or at deletion, so it does not
        // outlive the child. A child with ignoreShutdownUntil never connects and so never hears
        // the shutdown.
        if (!m_options.ignoreShutdownUntil)
            KeepConnection(m_pManager->ConnectShutdown([this] { m_stop->signalEvent(); }));
        return m_options.initResult;
    }
    void Run() override
    {
        m_probe->ran = true;
        // The queue is null unless the constructor made it. The loop takes only what is waiting
        // and leaves as soon as the queue is empty.
        if (CMsgQueue* queue = GetQueue()) {
            while (queue->Size() > 0 && queue->Pop())
                ++m_probe->poppedMessages;
        }
        if (m_options.ignoreShutdownUntil)
            m_options.ignoreShutdownUntil->Wait();
        else
            m_stop->waitForTheEvent(0);
    }
    void Done() override
    {
        // Recorded before the gate, so a test can see that the child has reached Done while it is
        // still held there.
        m_probe->managerStatusInDone = m_pManager->getStatus();
        if (m_options.doneGate)
            m_options.doneGate->Wait();
    }

private:
    std::shared_ptr<ChildProbe> m_probe;
    ChildOptions m_options;
    boost::shared_ptr<CEvent> m_stop;
};

class CTestManager : public CManagerThread {
public:
    using InitFn = std::function<unsigned short(CTestManager&)>;
    // The optional flag belongs to the caller and is written by the destructor, so it must live at
    // least as long as the manager.
    CTestManager(unsigned short capacity, InitFn init, std::atomic<bool>* deleted = nullptr)
        : CManagerThread(capacity), m_init(std::move(init)), m_deleted(deleted)
    {
        m_initTimeoutMs = 10000;
        m_shutdownTimeoutMs = 10000;
    }
    // Without a function this reports success with an empty table.
    unsigned short Init() override { return m_init ? m_init(*this) : 0; }

    // Call it before Start: the time-outs are plain ints that the manager's thread reads.
    void SetTimeouts(int initMs, int shutdownMs)
    {
        m_initTimeoutMs = initMs;
        m_shutdownTimeoutMs = shutdownMs;
    }
    // The event is created by Start, so a manager not yet started counts as not asked to stop.
    bool ShutdownRequested() const { return m_shutdownEvent && m_shutdownEvent->isSignalled(); }

protected:
    ~CTestManager() override
    {
        if (m_deleted)
            *m_deleted = true;
    }

private:
    InitFn m_init;
    std::atomic<bool>* m_deleted;
};

class ThreadMgrTest : public QvTest::CLoggingTest {
protected:
    void SetUp() override
    {
        QvTest::CLoggingTest::SetUp();
        // The tests look for INFO lines as well as ERROR lines, so the level must let both
        // through.
        WriteLevelConfig("DEBUG");
    }
    // Each manager on the list must have been started by its test, because this waits for its
    // thread to end. DeleteManager is expected to return true, so no child of these managers may
    // still be running by then.
    void TearDown() override
    {
        for (CTestManager* manager : m_managers) {
            if (manager->InUse())
                manager->Stop();
            EXPECT_TRUE(WaitSet(manager->GetDoneEvent()));
            EXPECT_TRUE(CKeptThreads::DeleteManager(manager));
        }
        QvTest::CLoggingTest::TearDown();
    }

    // TearDown runs after the test's local variables are gone. What init captures by reference
    // must therefore not be used after the test body, and a deleted flag passed here must outlive
    // it.
    CTestManager* NewManager(unsigned short capacity, CTestManager::InitFn init, std::atomic<bool>* deleted = nullptr)
    {
        m_managers.push_back(new CTestManager(capacity, std::move(init), deleted));
        return m_managers.back();
    }
    // Stops a running manager and waits for its end.
    void StopAndWait(CTestManager* manager)
    {
        // Stop works only in the running status, so call this after WaitToRun has returned true;
        // otherwise the wait below runs into its time limit.
        manager->Stop();
        // A failed ASSERT leaves only this helper, and the calling test goes on.
        ASSERT_TRUE(WaitSet(manager->GetDoneEvent()));
    }
    std::string Logged() const
    {
        std::string text;
        // Joins all listed files, so a line is found whichever of them it was written to.
        for (const std::string& name : Files("out"))
            text += Read(name);
        return text;
    }
    // Finds the text anywhere, so it may be the tail of a longer line.
    bool LoggedLine(const std::string& line) const { return Logged().find(line) != std::string::npos; }

    std::vector<CTestManager*> m_managers;
};

// A group waits for at most 60 children: 61 need a second group, or the
// 61st child's report would go unheard. The last child reports late. A
// child offered to a full table is deleted unrun.
struct TableCase {
    unsigned short capacity;
    int offered;
    // The expected number of groups: capacity divided by 60, rounded up.
    unsigned short groups;
};

// GoogleTest picks this up to print the parameter, for example as 60/61.
void PrintTo(const TableCase& c, std::ostream* os) { *os << c.capacity << "/" << c.offered; }

class ThreadMgrTableTest : public ThreadMgrTest, public ::testing::WithParamInterface<TableCase> {};

TEST_P(ThreadMgrTableTest, EveryChildInTheTableIsAwaitedAndTheRestRefused)
{
    const TableCase c = GetParam();
    std::vector<std::shared_ptr<ChildProbe>> probes;
    std::vector<unsigned short> added;
    // Runs on the manager's thread and fills both vectors; the test reads them only after
    // WaitToRun has returned.
    CTestManager* manager = NewManager(c.capacity, [&](CTestManager& m) {
        for (int i = 0; i < c.offered; ++i) {
            probes.push_back(std::make_shared<ChildProbe>());
            ChildOptions options;
            // The last child that fits is the late one. With capacity 61 that is index 60, alone
            // in the second group, so a manager that waited for the first group only would go on
            // without it.
            options.initDelayMs = (i == c.capacity - 1) ? 300 : 0;
            added.push_back(m.AddThread(new CTestChild(L"child", probes.back(), options)));
        }
        return 0;
    });
    EXPECT_EQ(manager->GetGroups(), c.groups);
    manager->Start();
    ASSERT_TRUE(manager->WaitToRun());
    ASSERT_TRUE(MgrEventually([&] {
        // Stops at capacity, since a refused child never runs and would keep the condition false.
        for (int i = 0; i < c.capacity; ++i)
            if (!probes[i]->ran)
                return false;
        return true;
    }));
    StopAndWait(manager);

    // The deleted flags are checked only now that the manager has ended. For 60/61 the children 0
    // to 59 are accepted and child 60 is refused.
    for (int i = 0; i < c.offered; ++i) {
        const bool accepted = i < c.capacity;
        EXPECT_EQ(added[i], accepted ? 1 : 0) << i;
        EXPECT_EQ(probes[i]->ran.load(), accepted) << i;
        EXPECT_TRUE(probes[i]->deleted) << i;
    }
    EXPECT_EQ(LoggedLine("ERROR [Thread:ProcMgr] Error: Thread table full\r\n"), c.offered > c.capacity);
}

INSTANTIATE_TEST_SUITE_P(Capacities, ThreadMgrTableTest,
                         ::testing::Values(TableCase{60, 61, 1}, TableCase{61, 61, 2}),
                         [](const ::testing::TestParamInfo<TableCase>& info) {
                             // Test names may hold only letters, digits and underscores, hence
                             // Capacity60Offered61 and not 60/61.
                             return "Capacity" + std::to_string(info.param.capacity) + "Offered" +
                                    std::to_string(info.param.offered);
                         });

// An Init that succeeds but adds no child still counts as a failed start.
TEST_F(ThreadMgrTest, EmptyInitEndsAtOnceAndNothingRuns)
{
    // Init takes a moment, so the end is heard by a WaitToRun already waiting.
    CTestManager* manager = NewManager(60, [](CTestManager&) -> unsigned short {
        std::this_thread::sleep_for(milliseconds(100));
        return 0;
    });
    // Init alone takes 100 ms, which leaves about 700 of the allowed 800 ms for the waiter to be
    // woken.
    const auto start = Clock::now();
    manager->Start();
    EXPECT_FALSE(manager->WaitToRun());
    // Heard at once, not at the next one-second look.
    EXPECT_LT(Clock::now() - start, milliseconds(800));
    ASSERT_TRUE(WaitSet(manager->GetDoneEvent()));
    EXPECT_EQ(manager->getStatus(), CManagerThread::STATUS_STOPPED);
    EXPECT_FALSE(manager->InUse());
    EXPECT_TRUE(LoggedLine("ERROR [Thread:ProcMgr] Threads Did Not Initialize Correctly\r\n"));
    EXPECT_TRUE(LoggedLine("INFO  [Thread:ProcMgr] ---- System Stopped ----\r\n"));
}

TEST_F(ThreadMgrTest, FailedChildInitStopsEveryChildWithoutRunning)
{
    std::vector<std::shared_ptr<ChildProbe>> probes;
    CTestManager* manager = NewManager(60, [&](CTestManager& m) {
        for (int i = 0; i < 3; ++i) {
            probes.push_back(std::make_shared<ChildProbe>());
            ChildOptions options;
            // Only the middle child fails; one failure must keep the other two from running.
            options.initResult = (i == 1) ? 7 : 0;
            m.AddThread(new CTestChild(L"child", probes.back(), options));
        }
        return 0;
    });
    manager->Start();
    EXPECT_FALSE(manager->WaitToRun());
    ASSERT_TRUE(WaitSet(manager->GetDoneEvent()));
    EXPECT_FALSE(manager->IsOk());

    for (int i = 0; i < 3; ++i) {
        const ChildProbe& p = *probes[i];
        EXPECT_FALSE(p.ran) << i;
        // Each child keeps its own result, even though the start as a whole failed.
        EXPECT_EQ(p.subStatus, i == 1 ? CSubThread::SUBSTATUS_INIT_FAILED : CSubThread::SUBSTATUS_INIT_OK) << i;
        // The manager must already be stopping when it releases the children, or they could take
        // the start for a success.
        EXPECT_EQ(p.managerStatusInDone, CManagerThread::STATUS_STOPPING) << i;
        EXPECT_TRUE(p.deleted) << i;
        EXPECT_EQ(p.finalStatus, CManagerThread::STATUS_STOPPED) << i;
        EXPECT_TRUE(p.doneSet) << i;
    }
    EXPECT_FALSE(LoggedLine("] Running\r\n"));
}

TEST_F(ThreadMgrTest, ChildMissingTheInitTimeoutFailsTheStart)
{
    CMgrGate gate;
    auto probe = std::make_shared<ChildProbe>();
    CTestManager* manager = NewManager(60, [&](CTestManager& m) {
        ChildOptions options;
        options.initGate = &gate;
        m.AddThread(new CTestChild(L"slow", probe, options));
        return 0;
    });
    manager->SetTimeouts(150, 10000);
    const auto start = Clock::now();
    manager->Start();
    EXPECT_FALSE(manager->WaitToRun());
    // The child is still held in Init here, so WaitToRun must return because of the 150 ms
    // time-out and not because of the child.
    EXPECT_LT(Clock::now() - start, milliseconds(900));
    // Lets the child end within the shutdown limit of 10000 ms, so that it is deleted and not
    // kept.
    gate.Open();
    ASSERT_TRUE(WaitSet(manager->GetDoneEvent()));
    EXPECT_FALSE(probe->ran);
    EXPECT_TRUE(probe->deleted);
    EXPECT_TRUE(LoggedLine("ERROR [Thread:ProcMgr] Timeout 150 ms waiting for thread initialization\r\n"));
}

TEST_F(ThreadMgrTest, ExceptionInInitCountsAsFailureAndReleasesTheChildren)
{
    auto probe = std::make_shared<ChildProbe>();
    // The return type is spelled out because a lambda that only throws is deduced as void and
    // would not fit InitFn.
    CTestManager* manager = NewManager(60, [&](CTestManager& m) -> unsigned short {
        // The child is in the table before the exception, so the manager has a started thread to
        // release.
        m.AddThread(new CTestChild(L"child", probe));
        throw std::runtime_error("database gone");
    });
    manager->Start();
    EXPECT_FALSE(manager->WaitToRun());
    ASSERT_TRUE(WaitSet(manager->GetDoneEvent()));
    EXPECT_FALSE(probe->ran);
    EXPECT_TRUE(probe->deleted);
    EXPECT_TRUE(LoggedLine("ERROR [Thread:ProcMgr] exception in CManagerThread::Main\r\n"));
}

// A thread cannot be killed here: the straggler is logged, kept with its
// manager, and deleted once it has ended.
TEST_F(ThreadMgrTest, ChildIgnoringShutdownIsKeptThenReleased)
{
    CMgrGate release;
    auto stubborn = std::make_shared<ChildProbe>();
    auto obedient = std::make_shared<ChildProbe>();
    // Holds its own reference to the event, which is needed after the child may have been deleted.
    boost::shared_ptr<CEvent> stubbornDone;
    std::atomic<bool> managerDeleted{false};
    // Made with new and not through NewManager: CKeptThreads deletes this manager within the test,
    // and TearDown would then use it again.
    auto* manager = new CTestManager(60, [&](CTestManager& m) {
        ChildOptions options;
        options.ignoreShutdownUntil = &release;
        auto* child = new CTestChild(L"stubborn", stubborn, options);
        stubbornDone = child->GetDoneEvent();
        m.AddThread(child);
        m.AddThread(new CTestChild(L"obedient", obedient));
        return 0;
    }, &managerDeleted);
    manager->SetTimeouts(10000, 100);
    manager->Start();
    ASSERT_TRUE(manager->WaitToRun());
    // Both children must be inside Run first, so that the shutdown meets one that listens and one
    // that does not.
    ASSERT_TRUE(MgrEventually([&] { return stubborn->ran && obedient->ran; }));
    manager->Stop();
    ASSERT_TRUE(WaitSet(manager->GetDoneEvent()));

    EXPECT_TRUE(obedient->deleted);
    EXPECT_FALSE(stubborn->deleted);
    EXPECT_FALSE(CKeptThreads::DeleteManager(manager));
    EXPECT_FALSE(managerDeleted);
    // The stubborn child and its manager, which the child still points to.
    EXPECT_EQ(CKeptThreads::Count(), 2u);
    const std::string log = Logged();
    EXPECT_NE(log.find("ERROR [Thread:ProcMgr] Timeout 100 ms waiting for thread shutdown\r\n"), std::string::npos);
    EXPECT_NE(log.find("INFO  [Thread:ProcMgr] killing thread stubborn ID = "), std::string::npos);
    EXPECT_NE(log.find("ERROR [Thread:ProcMgr] OS Error 120 Cannot kill thread ID = "), std::string::npos);
    EXPECT_NE(log.find("ERROR [Thread:ProcMgr] Thread stubborn ID = "), std::string::npos);
    EXPECT_EQ(log.find("killing thread obedient"), std::string::npos);

    release.Open();
    ASSERT_TRUE(WaitSet(stubbornDone));
    // The child's thread has ended, so nothing holds the two back any longer and both are deleted.
    EXPECT_EQ(CKeptThreads::Reap(), 0u);
    EXPECT_TRUE(stubborn->deleted);
    EXPECT_TRUE(managerDeleted);
}

// Stop acts only on a running manager: while it initialises, and while a
// failed start winds down, it does nothing.
TEST_F(ThreadMgrTest, StopIsIgnoredWhileInitialisingOrFailing)
{
    CMgrGate initGate;
    auto probe = std::make_shared<ChildProbe>();
    CTestManager* initialising = NewManager(60, [&](CTestManager& m) {
        ChildOptions options;
        options.initGate = &initGate;
        m.AddThread(new CTestChild(L"child", probe, options));
        return 0;
    });
    initialising->Start();
    // Stop must arrive in exactly this status; before it the manager may not have begun.
    ASSERT_TRUE(MgrEventually([&] { return initialising->getStatus() == CManagerThread::STATUS_INITIALIZING; }));
    initialising->Stop();
    EXPECT_FALSE(initialising->ShutdownRequested());
    initGate.Open();
    // The start still succeeds, which shows that the early Stop was not remembered.
    ASSERT_TRUE(initialising->WaitToRun());
    ASSERT_TRUE(MgrEventually([&] { return probe->ran.load(); }));
    EXPECT_EQ(initialising->getStatus(), CManagerThread::STATUS_RUNNING);
    StopAndWait(initialising);
    EXPECT_TRUE(probe->deleted);

    CMgrGate doneGate;
    auto failing = std::make_shared<ChildProbe>();
    CTestManager* failed = NewManager(60, [&](CTestManager& m) {
        ChildOptions options;
        options.initResult = 1;
        // Holds the failed child in Done, which keeps the manager waiting in the stopping status.
        options.doneGate = &doneGate;
        m.AddThread(new CTestChild(L"child", failing, options));
        return 0;
    });
    failed->Start();
    EXPECT_FALSE(failed->WaitToRun());
    ASSERT_TRUE(MgrEventually([&] { return failing->managerStatusInDone == CManagerThread::STATUS_STOPPING; }));
    EXPECT_EQ(failed->getStatus(), CManagerThread::STATUS_STOPPING);
    failed->Stop();
    EXPECT_FALSE(failed->ShutdownRequested());
    doneGate.Open();
    ASSERT_TRUE(WaitSet(failed->GetDoneEvent()));
    EXPECT_TRUE(failing->deleted);
}

// A queue made before the thread starts holds what the manager publishes
// while the child is still starting.
TEST_F(ThreadMgrTest, QueueFromTheConstructorKeepsEarlyMessages)
{
    auto probe = std::make_shared<ChildProbe>();
    CTestManager* manager = NewManager(60, [&](CTestManager& m) {
        ChildOptions options;
        options.queueFromConstructor = true;
        auto* child = new CTestChild(L"child", probe, options);
        // Fetched before AddThread, which deletes a child it refuses.
        CMsgQueue* queue = child->GetQueue();
        m.AddThread(child);
        // The child's thread has started but cannot enter Run until this Init has returned, so the
        // message has to wait in the queue.
        queue->Push(false, boost::shared_ptr<CMsgBase>(new CMsgAgentStartup(3)));
        return 0;
    });
    manager->Start();
    ASSERT_TRUE(manager->WaitToRun());
    ASSERT_TRUE(MgrEventually([&] { return probe->ran.load(); }));
    StopAndWait(manager);
    EXPECT_EQ(probe->poppedMessages, 1);
}

} // namespace
