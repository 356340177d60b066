#include "portability/Event.h"

#include <boost/chrono/duration.hpp>
#include <boost/chrono/system_clocks.hpp>

#include <thread>
#include <utility>

namespace QVN {
namespace EventMgr {

const int CEvent::EVENT_WAIT_OBJECT_0 = 0;
const int CEvent::EVENT_WAIT_TIMEOUT = 100;

CEvent::CEvent(QVN::basic_stringex<wchar_t> name) : m_name(std::move(name)) {}

CEvent::~CEvent()
{
    // A waiter may wake on the flag and free the event while the signaller
    // still notifies: the notification ends first.
    while (m_notifying.load(std::memory_order_acquire) != 0)
        std::this_thread::yield();
}

void CEvent::signalEvent()
{
    m_notifying.fetch_add(1, std::memory_order_acq_rel);
    bool wasSet;
    {
        boost::unique_lock<boost::recursive_mutex> lock(m_mutex);
        wasSet = m_signalled.exchange(true, std::memory_order_acq_rel);
    }
    // Outside the lock, so the woken do not block on it at once. A set
    // flag was already told to every waiter, and waiters wait only while
    // it is clear: no one is left to wake.
    if (!wasSet)
        m_cond.notify_all();
    m_notifying.fetch_sub(1, std::memory_order_release);
}

void CEvent::resetEvent() { m_signalled.store(false, std::memory_order_release); }

void CEvent::waitForTheEvent(int seconds)
{
    boost::unique_lock<boost::recursive_mutex> lock(m_mutex);
    auto signalled = [this] { return m_signalled.load(std::memory_order_acquire); };
    // Loops on the flag: a spurious wake-up is no signal and no time-out.
    if (seconds == 0) {
        m_cond.wait(lock, signalled);
        return;
    }
    const auto deadline = boost::chrono::steady_clock::now() + boost::chrono::seconds(seconds > 0 ? seconds : 0);
    m_cond.wait_until(lock, deadline, signalled);
}

bool CEvent::isSignalled() { return m_signalled.load(std::memory_order_acquire); }

QVN::basic_stringex<wchar_t> CEvent::getEventName() { return m_name; }

} // namespace EventMgr
} // namespace QVN
