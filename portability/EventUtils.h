#pragma once
// Creates events and waits on one or several of them. Reached through
// CBedrockSingleton<QVN::EventMgr::CEventUtils>::Instance().
#include "portability/BedrockApi.h"
#include "portability/BedrockSingleton.h"
#include "portability/Event.h"

#include <boost/shared_ptr.hpp>

#include <vector>

namespace QVN {
namespace EventMgr {

class BEDROCK_API CEventUtils {
public:
    CEventUtils& operator=(const CEventUtils&) { return *this; }

    boost::shared_ptr<CEvent> createEvent();
    void signalEvent(boost::shared_ptr<CEvent> event);
    void resetEvent(boost::shared_ptr<CEvent> event);
    // Waits up to `seconds` (0: no limit). CEvent::EVENT_WAIT_OBJECT_0 when
    // the event is signalled, else CEvent::EVENT_WAIT_TIMEOUT.
    int WaitForSingleEvent(boost::shared_ptr<CEvent> event, int seconds);
    // Polls the first `count` events in turn, each for up to one second,
    // until all (waitAll) or any of them is signalled, or `milliseconds`
    // have passed (0: no limit; noticed after the poll in progress).
    // EVENT_WAIT_OBJECT_0 (+ index of the signalled event for a wait on
    // any), or EVENT_WAIT_TIMEOUT. No event is reset.
    // Throws std::out_of_range for a count below 1 or beyond the vector,
    // std::invalid_argument for a null event among the first `count`.
    int WaitForMultipleEvents(std::vector<boost::shared_ptr<CEvent>> events, int count, bool waitAll,
                              unsigned long milliseconds);

private:
    friend class ::CBedrockSingleton<CEventUtils>;
    CEventUtils() = default;
};

} // namespace EventMgr
} // namespace QVN
