#pragma once
// The message queue of one receiving thread. Any thread pushes; only the
// owner pops, counts and connects its wake-up handler.
#include "engine/messages/Messages.h"
#include "portability/Event.h"

#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>
#include <condition_variable>
#include <boost/thread/recursive_mutex.hpp>

#include <atomic>
#include <deque>
#include <mutex>

class CMsgQueue {
public:
    typedef boost::signals2::signal<void()> DataSignal;

    // Push's result when the message could not be queued.
    static constexpr int PUSH_FAILED = 65538;

    CMsgQueue();
    // Releases the messages still queued.
    ~CMsgQueue();
    CMsgQueue(const CMsgQueue&) = delete;
    CMsgQueue& operator=(const CMsgQueue&) = delete;

    // Urgent: to the front, else to the back; then sets the wake event and
    // fires the data signal on the pushing thread, under the queue's lock.
    // 0, or PUSH_FAILED (the message is then not queued).
    int Push(bool urgent, boost::shared_ptr<CMsgBase> message);
    // The front message; empty once the queue is stopped, even with messages
    // left. An empty queue that is not stopped waits for a push or a stop.
    boost::shared_ptr<CMsgBase> Pop();
    // -1 when counting failed.
    int Size();
    // Every Pop from now on returns empty. Pushes are still queued.
    void Stop();
    bool IsStopped() const { return m_stopped.load(); }

    // The owner's wake-up handler; hold the result in a scoped_connection so
    // that the handler goes with the object it serves.
    boost::signals2::connection Connect(const DataSignal::slot_type& handler);
    // Set by Push and Stop, never reset.
    boost::shared_ptr<QVN::EventMgr::CEvent> GetWakeEvent() const { return m_wakeEvent; }

private:
    void Wake(bool all);

    std::deque<boost::shared_ptr<CMsgBase>> m_messages;
    boost::recursive_mutex m_lock;
    // Pop's wait on an empty queue: it sleeps on a plain mutex and condition
    // until the change count moves (Push and Stop move it under m_lock), so
    // the recursive lock is never held by a sleeper.
    std::mutex m_wakeLock;
    std::condition_variable m_changed;
    std::atomic<unsigned long long> m_changes{0};
    DataSignal m_dataSignal;
    boost::shared_ptr<QVN::EventMgr::CEvent> m_wakeEvent;
    std::atomic<bool> m_stopped{false};
};
