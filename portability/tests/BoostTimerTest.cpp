/*
 * Exercises one-shot timers whose callbacks run on a background thread, measured against real
 * time. Callbacks append to a mutex-guarded record, and the test thread blocks until the record
 * has the expected size before it checks error codes, thread ids and arrival times. An expiry
 * arrives with an empty error code, a cancelled or replaced wait with operation_aborted, so the
 * size and order of the record tell what happened. Lower bounds on elapsed time are exact, since a
 * timer must not fire early, while upper bounds are loose enough for a slow machine.
 */
#include "portability/BoostTimer.h"

#include <boost/asio/error.hpp>
#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using QVN::EventMgr::CBoostTimer;
namespace asio_error = boost::asio::error;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Collects the calls of timer callbacks.
class CCalls {
public:
    struct Call {
        boost::system::error_code code;
        boost::thread::id thread;
        Clock::time_point when;
    };

    void Add(const boost::system::error_code& code)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The time is taken under the lock, so the entries stand in order of their `when` even if
        // several threads add to them.
        m_calls.push_back({code, boost::this_thread::get_id(), Clock::now()});
        m_changed.notify_all();
    }
    // The returned function keeps a bare pointer to this object, so the record must outlive the
    // timers that use it. The tests declare it before them.
    CBoostTimer::Callback Callback()
    {
        return [this](const boost::system::error_code& code) { Add(code); };
    }
    // The calls once there are `n` of them (or after a minute).
    std::vector<Call> WaitFor(std::size_t n)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate is tested before the first sleep, so earlier calls count. After a time-out
        // the list is shorter than `n`, hence the size assertions before any indexing.
        m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_calls.size() >= n; });
        return m_calls;
    }
    std::vector<Call> Now()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Call> m_calls;
};

// A plain function pointer carries no state, so PlainCallback reaches the current test's record
// through this global.
CCalls* g_plainCalls = nullptr;
void PlainCallback(const boost::system::error_code& code) { g_plainCalls->Add(code); }

TEST(BoostTimer, FiresOnceOnTheTimerThread)
{
    CCalls calls;
    g_plainCalls = &calls;
    for (bool plain : {false, true}) {
        // Both rounds share one record: the first starts at 0 and waits for 1 call, the second
        // starts at 1 and waits for 2.
        const std::size_t before = calls.Now().size();
        auto timer = plain ? std::make_unique<CBoostTimer>(&PlainCallback) : std::make_unique<CBoostTimer>(calls.Callback());
        const auto start = Clock::now();
        timer->Set(100);
        std::vector<CCalls::Call> got = calls.WaitFor(before + 1);
        ASSERT_EQ(got.size(), before + 1);
        EXPECT_FALSE(got.back().code);
        EXPECT_NE(got.back().thread, boost::this_thread::get_id());
        EXPECT_GE(got.back().when - start, milliseconds(100));
        // Twice the timer's delay, so a timer that repeated itself would have added another call
        // by now.
        std::this_thread::sleep_for(milliseconds(200));
        EXPECT_EQ(calls.Now().size(), before + 1); // once only
    }
    g_plainCalls = nullptr;
}

TEST(BoostTimer, ResetCancelsThePendingWait)
{
    CCalls calls;
    CBoostTimer timer(calls.Callback());
    timer.Set(600000); // far beyond the bound below, however slow the machine
    const auto start = Clock::now();
    // The second Set aborts the first wait, whose callback still runs. One timer therefore yields
    // two calls, first the abort and then the expiry.
    timer.Set(100);
    std::vector<CCalls::Call> got = calls.WaitFor(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].code, asio_error::operation_aborted);
    EXPECT_FALSE(got[1].code);
    EXPECT_GE(got[1].when - start, milliseconds(100));
    EXPECT_LT(got[1].when - start, milliseconds(60000));
}

TEST(BoostTimer, RearmsAfterExpiryAndFromItsOwnCallback)
{
    CCalls calls;
    std::unique_ptr<CBoostTimer> timer;
    int fired = 0;
    // Captures `timer` by reference because the pointer is still empty while the function is
    // built. It is filled before the first Set can lead to a call.
    timer = std::make_unique<CBoostTimer>([&](const boost::system::error_code& code) {
        calls.Add(code);
        // Expiries 1 and 2 re-arm the timer and the third does not. The Set made later by the test
        // raises the count to 4, so it adds exactly one call.
        if (!code && ++fired < 3)
            timer->Set(20);
    });
    timer->Set(20);
    std::vector<CCalls::Call> got = calls.WaitFor(3);
    ASSERT_EQ(got.size(), 3u);
    timer->Set(20); // re-armed after it expired
    got = calls.WaitFor(4);
    ASSERT_EQ(got.size(), 4u);
    for (const CCalls::Call& call : got)
        EXPECT_FALSE(call.code);
}

TEST(BoostTimer, CancelCallsBackOnceWithAbort)
{
    CCalls calls;
    CBoostTimer timer(calls.Callback());
    timer.Set(5000);
    timer.Cancel();
    std::vector<CCalls::Call> got = calls.WaitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, asio_error::operation_aborted);
    EXPECT_EQ(got[0].code.value(), 125); // ECANCELED here, not Windows' 995
    timer.Cancel();                      // nothing pending: no call
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(calls.Now().size(), 1u);
}

TEST(BoostTimer, DestroyingTheLastTimerDrainsItsCallback)
{
    CCalls calls;
    boost::thread::id caller = boost::this_thread::get_id();
    {
        CBoostTimer timer(calls.Callback());
        timer.Set(5000);
    }
    std::vector<CCalls::Call> got = calls.Now(); // no waiting: it has run
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, asio_error::operation_aborted);
    // The abort is delivered by the timer thread, not run by the destructor on the caller's own
    // thread.
    EXPECT_NE(got[0].thread, caller);
}

TEST(BoostTimer, TimerThreadIsSharedAndRestartsAfterTheLastTimer)
{
    CCalls calls;
    {
        CBoostTimer a(calls.Callback());
        CBoostTimer b(calls.Callback());
        a.Set(10);
        b.Set(10);
        std::vector<CCalls::Call> got = calls.WaitFor(2);
        ASSERT_EQ(got.size(), 2u);
        // One thread id for both calls shows that the two timers share a thread.
        EXPECT_EQ(got[0].thread, got[1].thread);
    }
    // The block above has destroyed both earlier timers, so this one needs a running thread anew.
    // They had already expired and add no abort, which makes entry 3 this timer's own.
    CBoostTimer c(calls.Callback());
    c.Set(10);
    std::vector<CCalls::Call> got = calls.WaitFor(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_FALSE(got[2].code);
}

TEST(BoostTimer, CallbackTimerRunsWhileOnlyTimersWithoutCallbackExist)
{
    // Built first on purpose: the timer with a callback is then not the first one alive, and must
    // still get a running thread.
    CBoostTimer plain;
    CCalls calls;
    CBoostTimer timer(calls.Callback());
    timer.Set(10);
    std::vector<CCalls::Call> got = calls.WaitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].code);
}

TEST(BoostTimer, LastTimerDestroyedInItsOwnCallback)
{
    CCalls calls;
    CBoostTimer* self = nullptr;
    self = new CBoostTimer([&](const boost::system::error_code& code) {
        delete self;
        // Recorded after the delete has returned, so a destructor that waited for its own thread
        // would leave the record empty.
        calls.Add(code);
    });
    self->Set(10);
    ASSERT_EQ(calls.WaitFor(1).size(), 1u);

    // A new first timer gets a working thread again.
    CBoostTimer next(calls.Callback());
    next.Set(10);
    std::vector<CCalls::Call> got = calls.WaitFor(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_FALSE(got[1].code);
}

TEST(BoostTimer, ThrowingCallbackDoesNotStopOtherTimers)
{
    CCalls calls;
    CBoostTimer bad(CBoostTimer::Callback([](const boost::system::error_code&) { throw std::runtime_error("callback failed"); }));
    CBoostTimer good(calls.Callback());
    // Due before the other timer, so the exception is thrown while `good` is still pending. The
    // single recorded call can only come from `good`, as the throwing callback records nothing.
    bad.Set(0);
    good.Set(50);
    ASSERT_EQ(calls.WaitFor(1).size(), 1u);
}

TEST(BoostTimer, SynchronousWaits)
{
    CCalls calls;
    CBoostTimer timer(calls.Callback());
    auto start = Clock::now();
    timer.waitSynchronously(200);
    EXPECT_GE(Clock::now() - start, milliseconds(200));

    // It cancels a pending Set, and a cancel from another thread ends it.
    timer.Set(60000);
    start = Clock::now();
    std::thread canceller([&] {
        // Gives the main thread time to enter its wait before the cancel arrives.
        std::this_thread::sleep_for(milliseconds(100));
        timer.CancelSynchronousTimer();
    });
    timer.waitSynchronously(60000);
    canceller.join();
    EXPECT_LT(Clock::now() - start, milliseconds(30000));
    std::vector<CCalls::Call> got = calls.WaitFor(1);
    // Exactly one call, the abort of the pending Set: neither synchronous wait runs the callback.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, asio_error::operation_aborted);

    CBoostTimer bare;
    start = Clock::now();
    bare.waitSynchronously(50);
    EXPECT_GE(Clock::now() - start, milliseconds(50));
    // Without a callback a timer can only wait synchronously, and Set throws.
    EXPECT_THROW(bare.Set(10), boost::system::system_error);
}

} // namespace
