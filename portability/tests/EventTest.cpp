/*
 * Checks events that one thread signals and others wait for, singly or in groups through a shared
 * utility object. A signalled event satisfies every wait until it is reset. Single waits take
 * seconds, where 0 means no limit and -1 only looks at the state; in group waits a limit of 0 also
 * means no limit. Group waits poll their events for about a second each, which explains the lower
 * bounds of 950 ms. Most blocking waits run on a second thread, so that the test can hold back the
 * signal and see that the waiter is still blocked.
 */
#include "portability/EventUtils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace QVN {
namespace EventMgr {
// Reaches the event's private condition variable. Notifying it without setting the signalled flag
// looks to a waiter just like a spurious wake-up.
struct CEventTestAccess {
    static void SpuriousWake(CEvent& event) { event.m_cond.notify_all(); }
};
} // namespace EventMgr
} // namespace QVN

using namespace QVN::EventMgr;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

CEventUtils& Events() { return CBedrockSingleton<CEventUtils>::Instance(); }

// Returns early, with false, as soon as the result is ready. The futures come from
// std::launch::async, so a deferred status cannot occur.
bool StillRunning(std::future<int>& f, milliseconds forHowLong)
{
    return f.wait_for(forHowLong) == std::future_status::timeout;
}

TEST(Event, ManualResetStaysSignalledUntilReset)
{
    boost::shared_ptr<CEvent> event = Events().createEvent();
    EXPECT_FALSE(event->isSignalled());
    EXPECT_EQ(event->getEventName(), L"");
    EXPECT_EQ(Events().WaitForSingleEvent(event, -1), CEvent::EVENT_WAIT_TIMEOUT);

    Events().signalEvent(event);
    // Four waits in a row on one signal: two without limit, one of a second, one poll. An event
    // that reset itself after a wait would hang in the second.
    for (int seconds : {0, 0, 1, -1})
        EXPECT_EQ(Events().WaitForSingleEvent(event, seconds), CEvent::EVENT_WAIT_OBJECT_0);

    Events().resetEvent(event);
    const auto start = Clock::now();
    EXPECT_EQ(Events().WaitForSingleEvent(event, -1), CEvent::EVENT_WAIT_TIMEOUT);
    EXPECT_EQ(Events().WaitForSingleEvent(event, 1), CEvent::EVENT_WAIT_TIMEOUT);
    // Only the one-second wait accounts for this time, as the poll before it returns at once. The
    // bound leaves 50 ms of tolerance.
    EXPECT_GE(Clock::now() - start, milliseconds(950));
}

TEST(Event, UnlimitedWaitOutlastsSpuriousWakeUpsUntilSignalled)
{
    boost::shared_ptr<CEvent> event = Events().createEvent();
    std::future<int> waiter =
        std::async(std::launch::async, [event] { return Events().WaitForSingleEvent(event, 0); });
    // About 200 ms of false wake-ups. A waiter that did not check the flag again after waking
    // would have finished by the next expectation.
    for (int i = 0; i < 20; ++i) {
        CEventTestAccess::SpuriousWake(*event);
        std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_TRUE(StillRunning(waiter, milliseconds(100)));
    event->signalEvent();
    EXPECT_EQ(waiter.get(), CEvent::EVENT_WAIT_OBJECT_0);
}

TEST(Event, TimedWaitOutlastsSpuriousWakeUps)
{
    boost::shared_ptr<CEvent> event = Events().createEvent();
    const auto start = Clock::now();
    std::future<int> waiter =
        std::async(std::launch::async, [event] { return Events().WaitForSingleEvent(event, 1); });
    // Wakes the waiter about every 10 ms until it ends. A wait that began its full second anew
    // after each wake-up would keep this loop going, and one that gave up on a wake-up would miss
    // the lower bound below.
    while (StillRunning(waiter, milliseconds(10)))
        CEventTestAccess::SpuriousWake(*event);
    EXPECT_EQ(waiter.get(), CEvent::EVENT_WAIT_TIMEOUT);
    EXPECT_GE(Clock::now() - start, milliseconds(950));
}

// Two threads hand a turn back and forth, each resetting its own event
// before it signals the other's: a signal lost between the flag and the
// wake-up leaves a waiter stuck until its 30-second limit.
TEST(Event, PingPongLosesNoWakeUp)
{
    boost::shared_ptr<CEvent> ping = Events().createEvent();
    boost::shared_ptr<CEvent> pong = Events().createEvent();
    constexpr int kRounds = 2000;
    std::atomic<int> timeouts{0};
    std::thread other([&] {
        for (int i = 0; i < kRounds; ++i) {
            if (Events().WaitForSingleEvent(ping, 30) != CEvent::EVENT_WAIT_OBJECT_0)
                ++timeouts;
            // Reset comes before the answer: once `pong` is signalled the main thread may signal
            // `ping` for the next round, and a later reset would wipe that signal out.
            ping->resetEvent();
            pong->signalEvent();
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        ping->signalEvent();
        // A time-out is counted rather than asserted, so both threads finish their rounds and the
        // join is reached.
        if (Events().WaitForSingleEvent(pong, 30) != CEvent::EVENT_WAIT_OBJECT_0)
            ++timeouts;
        pong->resetEvent();
    }
    other.join();
    EXPECT_EQ(timeouts.load(), 0);
}

// The woken waiter may free the event at once, while its signaller is
// still waking others (ASan reports a use after free otherwise).
TEST(Event, WokenWaiterMayFreeTheEvent)
{
    for (int i = 0; i < 500; ++i) {
        // A raw pointer, because a shared one held by the signaller would keep the event alive and
        // hide the race. The waiter owns it and may delete it before signalEvent has returned;
        // many rounds vary the timing.
        auto* event = new CEvent(L"");
        std::thread waiter([event] {
            event->waitForTheEvent(0);
            delete event;
        });
        event->signalEvent();
        waiter.join();
    }
}

TEST(EventUtils, WaitForAnyReturnsTheSignalledIndex)
{
    boost::shared_ptr<CEvent> first = Events().createEvent();
    boost::shared_ptr<CEvent> second = Events().createEvent();
    second->signalEvent();
    const auto start = Clock::now();
    // The result is the base value plus the index of the signalled event, here 1.
    EXPECT_EQ(Events().WaitForMultipleEvents({first, second}, 2, false, 0), CEvent::EVENT_WAIT_OBJECT_0 + 1);
    EXPECT_GE(Clock::now() - start, milliseconds(950)); // after the poll of the first
    EXPECT_TRUE(second->isSignalled());                  // no event is reset
}

TEST(EventUtils, WaitForAnyWithoutLimitWaitsForASignal)
{
    boost::shared_ptr<CEvent> first = Events().createEvent();
    boost::shared_ptr<CEvent> second = Events().createEvent();
    std::future<int> waiter = std::async(std::launch::async, [first, second] {
        return Events().WaitForMultipleEvents({first, second}, 2, false, 0);
    });
    // Longer than one pass over both events at a second each, so a waiter that gave up after a
    // single pass would be done.
    EXPECT_TRUE(StillRunning(waiter, milliseconds(2500)));
    second->signalEvent();
    EXPECT_EQ(waiter.get(), CEvent::EVENT_WAIT_OBJECT_0 + 1);
}

TEST(EventUtils, WaitForAllNeedsEveryEvent)
{
    std::vector<boost::shared_ptr<CEvent>> events{Events().createEvent(), Events().createEvent(),
                                                  Events().createEvent()};
    std::atomic<bool> allSignalled{false};
    std::future<int> waiter = std::async(std::launch::async, [&] {
        const int result = Events().WaitForMultipleEvents(events, 3, true, 0);
        // The flag is set before the last signal, so a wait that returned after only two signals
        // finds it false.
        EXPECT_TRUE(allSignalled);
        return result;
    });
    // Signalled out of order and with the middle one left out, so neither the first nor the last
    // event alone can satisfy the wait.
    events[2]->signalEvent();
    events[0]->signalEvent();
    EXPECT_TRUE(StillRunning(waiter, milliseconds(1500)));
    allSignalled = true;
    events[1]->signalEvent();
    // Waiting for all yields the bare base value, without an index.
    EXPECT_EQ(waiter.get(), CEvent::EVENT_WAIT_OBJECT_0);
}

TEST(EventUtils, WaitForMultipleTimesOutAfterThePollInProgress)
{
    std::vector<boost::shared_ptr<CEvent>> events{Events().createEvent(), Events().createEvent()};
    for (bool waitAll : {false, true}) {
        const auto start = Clock::now();
        // The limit of 500 runs out during the first poll, which is still completed, so the result
        // comes only after about a second.
        EXPECT_EQ(Events().WaitForMultipleEvents(events, 2, waitAll, 500), CEvent::EVENT_WAIT_TIMEOUT);
        EXPECT_GE(Clock::now() - start, milliseconds(950));
    }
}

TEST(EventUtils, WaitForMultipleWithAHugeLimitWaitsForTheSignal)
{
    // Limits far beyond any real wait (a Windows-style "-1" is the largest
    // unsigned long here) are no time-out at all, not an overflow into one.
    for (unsigned long limit : {~0UL, 1UL << 53}) {
        SCOPED_TRACE(limit);
        boost::shared_ptr<CEvent> event = Events().createEvent();
        // The signal comes after the first poll, when an overflowed limit would already have ended
        // the wait. Taken as milliseconds, 1 << 53 is about 9e21 nanoseconds, while a signed
        // 64-bit count ends near 9.2e18.
        std::thread signaller([event] {
            std::this_thread::sleep_for(milliseconds(1500));
            event->signalEvent();
        });
        EXPECT_EQ(Events().WaitForMultipleEvents({event}, 1, false, limit), CEvent::EVENT_WAIT_OBJECT_0);
        signaller.join();
    }
}

TEST(EventUtils, WaitForMultipleRejectsBadArguments)
{
    boost::shared_ptr<CEvent> event = Events().createEvent();
    event->signalEvent();
    std::vector<boost::shared_ptr<CEvent>> two{event, event};
    // The count must lie between 1 and the size of the vector. Here 3 exceeds 2, and 0 and -1 fall
    // below 1.
    EXPECT_THROW(Events().WaitForMultipleEvents(two, 3, false, 10), std::out_of_range);
    EXPECT_THROW(Events().WaitForMultipleEvents(two, 0, false, 10), std::out_of_range);
    EXPECT_THROW(Events().WaitForMultipleEvents(two, -1, true, 10), std::out_of_range);
    EXPECT_THROW(Events().WaitForMultipleEvents({}, 1, true, 10), std::out_of_range);
    EXPECT_THROW(Events().WaitForMultipleEvents({event, nullptr}, 2, true, 10), std::invalid_argument);
    // A count below the vector's size is allowed and uses just the leading events.
    EXPECT_EQ(Events().WaitForMultipleEvents(two, 1, true, 10), CEvent::EVENT_WAIT_OBJECT_0);
}

} // namespace
