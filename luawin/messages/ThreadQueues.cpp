/*
 * Gives threads their own message queues inside the process and hands out ids for message names.
 * CThreadQueues maps thread ids to queues: Own creates the caller's queue on first use, and Post
 * finds another thread's queue and appends to it. The map and each queue have separate locks, and
 * Post lets go of the first before taking the second. A thread-local owner removes the queue when
 * its thread ends.
 */
#include "luawin/messages/ThreadQueues.h"

#include "platform/text/WinError.h"

#include <ctime>
#include <cwctype>
#include <map>
#include <string>
#include <unistd.h>

namespace Sysbind {

uint32_t TickCount()
{
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    // CLOCK_BOOTTIME also counts time spent suspended. The cut to 32 bits wraps after about 49.7
    // days; unsigned differences stay right across one wrap.
    const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

uint32_t CurrentThreadId()
{
    return static_cast<uint32_t>(::gettid());
}

// ---- one queue

bool CThreadQueue::TakeLocked(uint32_t low, uint32_t high, bool remove, Message& out)
{
    // Takes the oldest match, with both ends of the range included. The caller must hold m_lock.
    const bool any = low == 0 && high == 0;
    for (auto it = m_messages.begin(); it != m_messages.end(); ++it) {
        if (any || it->message == WM_QUIT || (it->message >= low && it->message <= high)) {
            out = *it;
            if (remove)
                m_messages.erase(it);
            return true;
        }
    }
    return false;
}

uint32_t CThreadQueue::Post(const Message& m)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_messages.size() >= kCapacity)
            return ERROR_NOT_ENOUGH_QUOTA;
        m_messages.push_back(m);
    }
    // Notified after the lock is released, so the woken thread need not wait for it.
    m_arrived.notify_all();
    return Platform::ERROR_SUCCESS;
}

bool CThreadQueue::Peek(uint32_t low, uint32_t high, bool remove, Message& out)
{
    std::lock_guard<std::mutex> guard(m_lock);
    return TakeLocked(low, high, remove, out);
}

void CThreadQueue::Get(uint32_t low, uint32_t high, Message& out)
{
    std::unique_lock<std::mutex> guard(m_lock);
    // The test itself takes the message under the lock, so a message already queued returns at
    // once and a wake-up without a match goes back to waiting.
    m_arrived.wait(guard, [&] { return TakeLocked(low, high, true, out); });
}

// ---- the queues of the process

namespace {

// Removes the thread's queue when the thread ends.
struct QueueOwner {
    uint32_t tid = 0;
    ~QueueOwner()
    {
        if (tid)
            CThreadQueues::Instance().Remove(tid);
    }
};
thread_local QueueOwner t_owner;

} // namespace

CThreadQueues& CThreadQueues::Instance()
{
    // Never destroyed: threads still ending at process exit remove theirs.
    static CThreadQueues* queues = new CThreadQueues();
    return *queues;
}

std::shared_ptr<CThreadQueue> CThreadQueues::Own()
{
    const uint32_t tid = CurrentThreadId();
    std::lock_guard<std::mutex> guard(m_lock);
    // A first call inserts an empty pointer, filled just below. Setting the owner's thread id then
    // arms the removal at thread end.
    std::shared_ptr<CThreadQueue>& q = m_queues[tid];
    if (!q) {
        q = std::make_shared<CThreadQueue>();
        t_owner.tid = tid;
    }
    return q;
}

uint32_t CThreadQueues::Post(uint32_t threadId, const Message& m)
{
    // The shared pointer keeps the queue alive if its thread ends before the message is added.
    std::shared_ptr<CThreadQueue> q;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const auto it = m_queues.find(threadId);
        if (it == m_queues.end())
            return ERROR_INVALID_THREAD_ID;
        q = it->second;
    }
    return q->Post(m);
}

bool CThreadQueues::Has(uint32_t threadId) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_queues.count(threadId) != 0;
}

void CThreadQueues::Remove(uint32_t threadId)
{
    // Declared before the guard, so it is destroyed after the unlock and the queue is not freed
    // under the map's lock.
    std::shared_ptr<CThreadQueue> gone;
    std::lock_guard<std::mutex> guard(m_lock);
    const auto it = m_queues.find(threadId);
    if (it != m_queues.end()) {
        gone = std::move(it->second);
        m_queues.erase(it);
    }
}

// ---- registered message names

uint32_t RegisterMessageName(const std::wstring& name, uint32_t& error)
{
    static std::mutex lock;
    static auto* atoms = new std::map<std::wstring, uint32_t>();
    if (name.empty() || name.size() > 255) {
        error = Platform::ERROR_INVALID_PARAMETER;
        return 0;
    }
    // Names differing only in case share an id.
    std::wstring key(name);
    for (wchar_t& c : key)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    std::lock_guard<std::mutex> guard(lock);
    const auto it = atoms->find(key);
    if (it != atoms->end())
        return it->second;
    // Entries are never removed, so the size gives the next free id: the third name gets 0xC002.
    // After 16384 names new ones fail, while known ones are still found above.
    const uint32_t next = 0xC000u + static_cast<uint32_t>(atoms->size());
    if (next > 0xFFFFu) {
        error = Platform::ERROR_NOT_ENOUGH_MEMORY;
        return 0;
    }
    atoms->emplace(std::move(key), next);
    return next;
}

} // namespace Sysbind
