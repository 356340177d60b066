/*
 * Keeps the handle of one thread and lets several callers join, detach or replace it. A mutex
 * guards the handle, and a joiner sets m_joining and releases the mutex while it waits, so others
 * queue in AwaitHandle. Atomic copies of the joinable state and native handle answer queries
 * without that mutex, and must change together with the handle.
 */
#include "portability/BaseThread.h"

#include "platform/process/ThreadName.h"

#include <boost/chrono/duration.hpp>

#include <utility>

namespace QVN {
namespace ThreadMgr {

void* const CBaseThread::INVALID_HANDLE = reinterpret_cast<void*>(~std::uintptr_t(0));

CBaseThread::CBaseThread(QVN::basic_stringex<wchar_t> name) : m_name(std::move(name)) {}

CBaseThread::~CBaseThread()
{
    if (m_thread.joinable())
        m_thread.detach();
}

// Resets just the atomic copies. Callers hold m_handleLock and deal with m_thread themselves.
void CBaseThread::Forget()
{
    m_holdsThread.store(false);
    m_nativeHandle.store(INVALID_HANDLE);
}

void CBaseThread::Main() {}
unsigned short CBaseThread::getStatus() { return m_status.load(std::memory_order_relaxed); }
unsigned short CBaseThread::getSubStatus() { return m_subStatus.load(std::memory_order_relaxed); }

// Two separate stores: a reader in between sees the new status with the old substatus.
void CBaseThread::SetStatus(unsigned short status, unsigned short subStatus)
{
    m_status.store(status, std::memory_order_relaxed);
    m_subStatus.store(subStatus, std::memory_order_relaxed);
}

void CBaseThread::SetStatus(unsigned short status) { m_status.store(status, std::memory_order_relaxed); }
bool CBaseThread::InitOk() const { return m_initOk.load(std::memory_order_relaxed); }
bool CBaseThread::InUse() { return m_inUse.load(std::memory_order_relaxed); }
bool CBaseThread::Active() { return isJoinable() && InUse(); }
bool CBaseThread::Running() { return getStatus() == STATUS_RUNNING; }
void CBaseThread::SetSubStatus(unsigned short subStatus) { m_subStatus.store(subStatus, std::memory_order_relaxed); }

void CBaseThread::operator()()
{
    // Otherwise every thread shows under the program's name in ps and top.
    Platform::SetCurrentThreadName(m_name);
    Main();
}

void* CBaseThread::getNativeThreadId() { return m_nativeHandle.load(); }

boost::thread::id CBaseThread::getThreadId() { return m_threadId; }
void CBaseThread::setThreadId(boost::thread::id id) { m_threadId = id; }
bool CBaseThread::AwaitHandle(Lock& lock, int seconds)
{
    if (seconds == 0)
        m_joinEnded.wait(lock, [this] { return !m_joining; });
    else if (seconds > 0)
        m_joinEnded.wait_for(lock, std::chrono::seconds(seconds), [this] { return !m_joining; });
    return !m_joining;
}

// A joiner may have ended the thread during the wait; the returned handle is then empty.
// m_threadId keeps its value.
boost::thread CBaseThread::getThread()
{
    Lock lock(m_handleLock);
    AwaitHandle(lock, 0);
    Forget();
    return std::move(m_thread);
}

void CBaseThread::setThread(boost::thread thread)
{
    Lock lock(m_handleLock);
    AwaitHandle(lock, 0);
    if (m_thread.joinable())
        m_thread.detach();
    // Replaced only after the wait above, since a joiner uses m_thread without the mutex. The
    // copies below are taken from the new handle, so an empty one stores INVALID_HANDLE.
    m_thread = std::move(thread);
    const bool joinable = m_thread.joinable();
    m_nativeHandle.store(joinable ? reinterpret_cast<void*>(m_thread.native_handle()) : INVALID_HANDLE);
    m_holdsThread.store(joinable);
}

QVN::basic_stringex<wchar_t> CBaseThread::getThreadName() { return m_name; }
bool CBaseThread::isJoinable() { return m_holdsThread.load(); }

void CBaseThread::join(int seconds)
{
    if (!isJoinable())
        return;
    Lock lock(m_handleLock);
    // Another joiner holds the handle: wait for it within this call's time.
    if (!AwaitHandle(lock, seconds) || !m_thread.joinable())
        return;
    // Set before unlocking, so no other caller touches m_thread during the wait, while the mutex
    // stays free for the thread's own detach.
    m_joining = true;
    lock.unlock();
    bool ended = true;
    if (seconds == 0)
        m_thread.join();
    else if (!m_thread.try_join_for(boost::chrono::seconds(seconds > 0 ? seconds : 0))) {
        // The handle is kept after a timeout: join(5) on a thread that needs 8 seconds returns
        // after about 5 with isJoinable still true, and a later join can finish the job.
        ended = false;
        m_thread.interrupt();
    }
    lock.lock();
    if (ended)
        Forget();
    m_joining = false;
    m_joinEnded.notify_all();
}

void CBaseThread::detach()
{
    Lock lock(m_handleLock);
    // Compares with the stored identifier, so setThreadId must have been called for a thread to
    // detach itself without waiting.
    if (m_threadId == boost::this_thread::get_id()) {
        // The thread itself never waits for a joiner that waits for it.
        if (m_joining)
            return;
    } else {
        AwaitHandle(lock, 0);
    }
    if (m_thread.joinable())
        m_thread.detach();
    Forget();
}

} // namespace ThreadMgr
} // namespace QVN
