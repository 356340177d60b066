#include "portability/BaseThread.h"
#include "portability/EventUtils.h"
#include "portability/ThreadUtils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

using namespace QVN::ThreadMgr;
using namespace QVN::EventMgr;

namespace {

using Clock = std::chrono::steady_clock;

CThreadUtils& Threads() { return CBedrockSingleton<CThreadUtils>::Instance(); }
CEventUtils& EventUtils() { return CBedrockSingleton<CEventUtils>::Instance(); }

// Runs a function as its Main and records how that Main ended.
class CProbeThread : public CBaseThread {
public:
    explicit CProbeThread(std::function<void(CProbeThread&)> body) : CBaseThread(L"probe"), m_body(std::move(body)) {}

    void Main() override
    {
        m_sawOwnId = getThreadId() == boost::this_thread::get_id() && isJoinable();
        SetStatus(STATUS_RUNNING, 1);
        try {
            m_body(*this);
            m_returned = true;
        } catch (const boost::thread_interrupted&) {
            m_interrupted = true;
            throw; // the thread library ends the thread quietly
        }
    }

    void MarkInUse() { m_inUse = true; }

    std::function<void(CProbeThread&)> m_body;
    std::atomic<bool> m_sawOwnId{false};
    std::atomic<bool> m_returned{false};
    std::atomic<bool> m_interrupted{false};
};

TEST(BaseThread, CreateRunsMainAndJoinWaitsForIt)
{
    CProbeThread thread([](CProbeThread&) { std::this_thread::sleep_for(std::chrono::milliseconds(200)); });
    EXPECT_FALSE(thread.isJoinable());
    EXPECT_EQ(thread.getNativeThreadId(), CBaseThread::INVALID_HANDLE);
    EXPECT_EQ(thread.getThreadId(), boost::thread::id());

    ASSERT_TRUE(Threads().createThread(&thread));
    EXPECT_NE(thread.getNativeThreadId(), CBaseThread::INVALID_HANDLE);
    thread.join(0);
    EXPECT_TRUE(thread.m_returned);
    EXPECT_TRUE(thread.m_sawOwnId); // Main starts with handle and id in place
    EXPECT_TRUE(thread.Running());
    EXPECT_EQ(thread.getSubStatus(), 1);
    EXPECT_FALSE(thread.isJoinable());
    EXPECT_EQ(thread.getThreadName(), L"probe");
}

TEST(BaseThread, TimedJoinLeavesEndedThreadAndReportsLiveOne)
{
    CProbeThread quick([](CProbeThread&) { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
    ASSERT_TRUE(Threads().createThread(&quick));
    const auto start = Clock::now();
    EXPECT_FALSE(Threads().waitOnThreadJoin(&quick, 20));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(15)); // returned when the thread ended
    EXPECT_TRUE(quick.m_returned);

    // A thread that is not at an interruption point survives the request
    // and is reported as still running.
    std::atomic<bool> release{false};
    CProbeThread busy([&](CProbeThread&) {
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    ASSERT_TRUE(Threads().createThread(&busy));
    EXPECT_TRUE(Threads().waitOnThreadJoin(&busy, 1));
    release = true;
    Threads().killThread(&busy, 1); // the count is ignored: waits until it ends
    EXPECT_FALSE(busy.isJoinable());
    EXPECT_TRUE(busy.m_returned);
}

// Two owners that join one thread at once (a client's shut-down and its
// state-change thread) take turns on the handle: both return once it has
// ended, and neither outwaits its own time while the other holds it.
TEST(BaseThread, TwoJoinersAtOnceTakeTurns)
{
    std::atomic<bool> release{false};
    CProbeThread worker([&](CProbeThread&) {
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    ASSERT_TRUE(Threads().createThread(&worker));
    std::atomic<int> stillRunning{0};
    auto joiner = [&](int seconds) {
        if (Threads().waitOnThreadJoin(&worker, seconds))
            ++stillRunning;
    };
    std::thread a(joiner, 0), b(joiner, 20), c(joiner, -1);
    c.join(); // no wait of its own: back at once, the thread still runs
    EXPECT_EQ(stillRunning.load(), 1);
    release = true;
    a.join();
    b.join();
    EXPECT_EQ(stillRunning.load(), 1);
    EXPECT_FALSE(worker.isJoinable());
    EXPECT_EQ(worker.getNativeThreadId(), CBaseThread::INVALID_HANDLE);
    EXPECT_TRUE(worker.m_returned);
}

// A thread blocked in an unlimited event wait is ended by a timed join
// through thread_interrupted, and the process goes on.
struct BlockedWait {
    const char* name;
    std::function<void(boost::shared_ptr<CEvent>)> wait;
};

void PrintTo(const BlockedWait& wait, std::ostream* os) { *os << wait.name; }

class InterruptedWait : public ::testing::TestWithParam<BlockedWait> {};

TEST_P(InterruptedWait, TimedJoinEndsTheWait)
{
    boost::shared_ptr<CEvent> never = EventUtils().createEvent();
    std::atomic<bool> waiting{false};
    CProbeThread thread([&](CProbeThread&) {
        waiting = true;
        GetParam().wait(never);
    });
    ASSERT_TRUE(Threads().createThread(&thread));
    while (!waiting)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    const auto start = Clock::now();
    EXPECT_TRUE(Threads().waitOnThreadJoin(&thread, 1));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));
    thread.join(0);
    EXPECT_TRUE(thread.m_interrupted);
    EXPECT_FALSE(thread.m_returned);
    EXPECT_FALSE(never->isSignalled());
}

INSTANTIATE_TEST_SUITE_P(
    Waits, InterruptedWait,
    ::testing::Values(
        BlockedWait{"Single", [](boost::shared_ptr<CEvent> e) { EventUtils().WaitForSingleEvent(e, 0); }},
        BlockedWait{"Multiple", [](boost::shared_ptr<CEvent> e) {
                        EventUtils().WaitForMultipleEvents({e, EventUtils().createEvent()}, 2, false, 0);
                    }}),
    [](const ::testing::TestParamInfo<BlockedWait>& info) { return std::string(info.param.name); });

TEST(BaseThread, GetThreadMovesTheHandleOut)
{
    boost::shared_ptr<CEvent> go = EventUtils().createEvent();
    CProbeThread thread([&](CProbeThread&) { EventUtils().WaitForSingleEvent(go, 0); });
    thread.MarkInUse();
    ASSERT_TRUE(Threads().createThread(&thread));
    EXPECT_TRUE(thread.Active());

    boost::thread handle = thread.getThread();
    EXPECT_FALSE(thread.isJoinable());
    EXPECT_FALSE(thread.Active());
    EXPECT_EQ(thread.getNativeThreadId(), CBaseThread::INVALID_HANDLE);
    thread.join(1); // nothing to join: returns at once
    go->signalEvent();
    ASSERT_TRUE(handle.joinable());
    handle.join();
    EXPECT_TRUE(thread.m_returned);
}

TEST(ThreadUtils, CreateThreadFromFunction)
{
    boost::shared_ptr<CEvent> go = EventUtils().createEvent();
    boost::shared_ptr<CEvent> done = EventUtils().createEvent();
    boost::shared_ptr<CBaseThread> holder = Threads().createThread(L"worker", [go, done] {
        EventUtils().WaitForSingleEvent(go, 0);
        done->signalEvent();
    });
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->getThreadName(), L"worker");
    EXPECT_TRUE(holder->isJoinable());
    EXPECT_NE(holder->getThreadId(), boost::thread::id());

    // Dropping the holder detaches the running thread; it goes on and ends.
    holder.reset();
    go->signalEvent();
    EXPECT_EQ(EventUtils().WaitForSingleEvent(done, 20), CEvent::EVENT_WAIT_OBJECT_0);
}

namespace {

// The calling thread's name as the kernel shows it.
std::string OwnComm()
{
    std::ifstream in("/proc/thread-self/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

class CNameProbe : public CBaseThread {
public:
    explicit CNameProbe(const wchar_t* name) : CBaseThread(name) {}
    void Main() override { m_comm = OwnComm(); }
    std::string m_comm;
};

} // namespace

// Each thread shows its own name in ps and top, not the program's: cut to
// the kernel's 15 bytes at a whole character; no name keeps the inherited one.
TEST(ThreadUtils, ThreadsCarryTheirNamesToTheKernel)
{
    const std::string inherited = OwnComm();
    const struct {
        const wchar_t* name;
        std::string comm;
    } cases[] = {
        {L"probe", "probe"},
        {L"ScriptThreadPoolWorker", "ScriptThreadPoo"},
        {L"abcdefghijklm\u00e9", "abcdefghijklm\xc3\xa9"},     // exactly 15 bytes
        {L"abcdefghijklmn\u20ac", "abcdefghijklmn"},            // the euro sign would end at byte 17
        {L"\u00dcberwachungsthread", "\xc3\x9c" "berwachungsth"}, // two bytes for the first letter
        {L"", inherited},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comm);
        CNameProbe thread(c.name);
        ASSERT_TRUE(Threads().createThread(&thread));
        thread.join(0);
        EXPECT_EQ(thread.m_comm, c.comm);

        std::string fromFunction;
        boost::shared_ptr<CBaseThread> holder =
            Threads().createThread(c.name, [&fromFunction] { fromFunction = OwnComm(); });
        ASSERT_TRUE(holder);
        holder->join(0);
        EXPECT_EQ(fromFunction, c.comm);
    }
}

TEST(ThreadUtils, RejectsWhatItCannotDo)
{
    EXPECT_FALSE(Threads().createThread(nullptr));
    EXPECT_FALSE(Threads().createThread(L"empty", boost::function<void()>()));

    boost::shared_ptr<CEvent> go = EventUtils().createEvent();
    CProbeThread thread([&](CProbeThread&) { EventUtils().WaitForSingleEvent(go, 0); });
    ASSERT_TRUE(Threads().createThread(&thread));
    errno = 0;
    EXPECT_EQ(Threads().terminateThread(thread.getNativeThreadId(), 1), 0);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_TRUE(thread.isJoinable()); // untouched
    go->signalEvent();
    thread.join(0);
    EXPECT_TRUE(thread.m_returned);
}

} // namespace
