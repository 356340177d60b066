/*
 * Passes messages from pushing threads to the one thread that pops them. Push and Stop change the
 * state and raise a change count under m_lock, then notify a condition variable. Pop notes that
 * count under the same lock when it finds nothing, and sleeps on a separate mutex until the count
 * differs.
 */
#include "engine/messages/MsgQueue.h"

#include "portability/EventUtils.h"

using QVN::EventMgr::CEventUtils;

CMsgQueue::CMsgQueue() : m_wakeEvent(CBedrockSingleton<CEventUtils>::Instance().createEvent()) {}

CMsgQueue::~CMsgQueue() = default;

int CMsgQueue::Push(bool urgent, boost::shared_ptr<CMsgBase> message)
{
    try {
        {
            boost::unique_lock<boost::recursive_mutex> lock(m_lock);
            if (urgent)
                m_messages.push_front(message);
            else
                m_messages.push_back(message);
            m_changes.fetch_add(1);
            try {
                m_wakeEvent->signalEvent();
                // Handlers run here with m_lock held; as it is recursive, a handler may call Size
                // on this queue.
                m_dataSignal();
            } catch (...) {
                // A failed push leaves nothing behind: take back what was added.
                if (urgent && !m_messages.empty() && m_messages.front() == message)
                    m_messages.pop_front();
                else if (!urgent && !m_messages.empty() && m_messages.back() == message)
                    m_messages.pop_back();
                throw;
            }
        }
        Wake(false);
        return 0;
    } catch (...) {
        return PUSH_FAILED;
    }
}

void CMsgQueue::Wake(bool all)
{
    // Taking the lock orders the wake-up after a Pop that saw no change and
    // is about to sleep; the woken owner then finds m_lock free.
    { std::lock_guard<std::mutex> lock(m_wakeLock); }
    if (all)
        m_changed.notify_all();
    else
        m_changed.notify_one(); // only the owner pops
}

boost::shared_ptr<CMsgBase> CMsgQueue::Pop()
{
    for (;;) {
        unsigned long long seen = 0;
        try {
            boost::unique_lock<boost::recursive_mutex> lock(m_lock);
            // Tested before the deque, so a stop wins over messages still queued.
            if (m_stopped.load())
                return boost::shared_ptr<CMsgBase>();
            if (!m_messages.empty()) {
                boost::shared_ptr<CMsgBase> message = m_messages.front();
                m_messages.pop_front();
                return message;
            }
            // Read under m_lock, so no push slips by unseen: if it reads 5 and a push makes it 6
            // before the wait begins, the wait returns at once.
            seen = m_changes.load();
        } catch (...) {
            continue;
        }
        std::unique_lock<std::mutex> wait(m_wakeLock);
        // The condition also sends a spurious wake-up back to sleep.
        m_changed.wait(wait, [this, seen] { return m_changes.load() != seen; });
    }
}

int CMsgQueue::Size()
{
    try {
        boost::unique_lock<boost::recursive_mutex> lock(m_lock);
        return static_cast<int>(m_messages.size());
    } catch (...) {
        return -1;
    }
}

void CMsgQueue::Stop()
{
    m_wakeEvent->signalEvent();
    {
        boost::unique_lock<boost::recursive_mutex> lock(m_lock);
        m_stopped.store(true);
        m_changes.fetch_add(1);
    }
    Wake(true);
}

boost::signals2::connection CMsgQueue::Connect(const DataSignal::slot_type& handler)
{
    return m_dataSignal.connect(handler);
}
