#pragma once
// In-process manual-reset event: a flag with a condition that threads wait
// on. Not an operating-system object; its name is only a label.
#include "portability/BedrockApi.h"
#include "logging/StringEx.h"

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <atomic>

namespace QVN {
namespace EventMgr {

class BEDROCK_API CEvent {
public:
    // Wait results: EVENT_WAIT_OBJECT_0 + index of the signalled event, or
    // EVENT_WAIT_TIMEOUT. Compare with these, not with literal numbers.
    static const int EVENT_WAIT_OBJECT_0;
    static const int EVENT_WAIT_TIMEOUT;

    explicit CEvent(QVN::basic_stringex<wchar_t> name);
    ~CEvent();
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    // Sets the flag and wakes every waiter; it stays set until resetEvent.
    void signalEvent();
    void resetEvent();
    // Returns when the event is signalled or `seconds` have passed
    // (0: no limit; negative: only tests the flag). An interruption point:
    // throws boost::thread_interrupted when the thread is asked to interrupt.
    void waitForTheEvent(int seconds);
    bool isSignalled();
    QVN::basic_stringex<wchar_t> getEventName();

private:
    // Lets tests wake waiters without a signal, as a spurious wake-up does.
    friend struct CEventTestAccess;

    boost::recursive_mutex m_mutex;
    boost::condition_variable_any m_cond;
    std::atomic<bool> m_signalled{false};
    std::atomic<int> m_notifying{0}; // signallers between their flag and their notification
    QVN::basic_stringex<wchar_t> m_name;
};

} // namespace EventMgr
} // namespace QVN
