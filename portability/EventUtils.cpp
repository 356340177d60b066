/*
 * Creates events and waits on them for callers that hold them as shared pointers. Signalling,
 * resetting and the single wait check the pointer and pass on to the event, while the wait on
 * several goes round the events in a ring, blocking on one at a time. Events are passed by value,
 * so a call keeps them alive until it returns.
 */
#include "portability/EventUtils.h"

#include <boost/make_shared.hpp>

#include <chrono>
#include <stdexcept>

namespace QVN {
namespace EventMgr {

namespace {

bool AllSignalled(const std::vector<boost::shared_ptr<CEvent>>& events, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        if (!events[i]->isSignalled())
            return false;
    }
    return true;
}

void CheckEvent(const boost::shared_ptr<CEvent>& event)
{
    if (!event)
        throw std::invalid_argument("null event");
}

} // namespace

boost::shared_ptr<CEvent> CEventUtils::createEvent() { return boost::make_shared<CEvent>(QVN::basic_stringex<wchar_t>()); }

void CEventUtils::signalEvent(boost::shared_ptr<CEvent> event)
{
    CheckEvent(event);
    event->signalEvent();
}

void CEventUtils::resetEvent(boost::shared_ptr<CEvent> event)
{
    CheckEvent(event);
    event->resetEvent();
}

int CEventUtils::WaitForSingleEvent(boost::shared_ptr<CEvent> event, int seconds)
{
    CheckEvent(event);
    event->waitForTheEvent(seconds);
    // The wait itself returns nothing, so the flag read afterwards decides; an event reset in
    // between counts as a time-out.
    return event->isSignalled() ? CEvent::EVENT_WAIT_OBJECT_0 : CEvent::EVENT_WAIT_TIMEOUT;
}

int CEventUtils::WaitForMultipleEvents(std::vector<boost::shared_ptr<CEvent>> events, int count, bool waitAll,
                                       unsigned long milliseconds)
{
    if (count < 1 || static_cast<std::size_t>(count) > events.size())
        throw std::out_of_range("invalid vector<T> subscript");
    const std::size_t n = static_cast<std::size_t>(count);
    for (std::size_t i = 0; i < n; ++i)
        CheckEvent(events[i]);

    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    // Elapsed milliseconds are compared as unsigned numbers: no limit,
    // however large, overflows the clock's arithmetic.
    const auto elapsed = [start] {
        return static_cast<unsigned long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    };
    std::size_t i = 0;
    for (;;) {
        CEvent& event = *events[i];
        bool hit = event.isSignalled();
        if (!hit) {
            // 1 is the shortest wait with a limit: 0 would block on this event without end,
            // whatever the others do.
            event.waitForTheEvent(1);
            hit = event.isSignalled();
        }
        if (waitAll) {
            // Every flag is read again, since an event seen set on an earlier round may have been
            // reset.
            if (AllSignalled(events, n))
                return CEvent::EVENT_WAIT_OBJECT_0;
        } else if (hit) {
            return CEvent::EVENT_WAIT_OBJECT_0 + static_cast<int>(i);
        }
        i = (i + 1) % n;
        // With no signal, a limit of 1500 ms is not yet reached after the first poll (about 1 s)
        // and ends the wait after the second (about 2 s).
        if (milliseconds != 0 && elapsed() >= milliseconds)
            return CEvent::EVENT_WAIT_TIMEOUT;
    }
}

} // namespace EventMgr
} // namespace QVN
