#pragma once
// Thread message queues: one per thread id, made at the thread's first
// message call and removed when the thread ends, so a later thread with the
// same id starts without one. Posting to a thread without a queue fails
// with ERROR_INVALID_THREAD_ID, to a full one (10000 messages, as Windows
// allows) with ERROR_NOT_ENOUGH_QUOTA.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace Sysbind {

constexpr uint32_t ERROR_INVALID_THREAD_ID = 1444;
constexpr uint32_t ERROR_NOT_ENOUGH_QUOTA = 1816;
constexpr uint32_t WM_QUIT = 0x0012;

struct Message {
    uint32_t hwnd = 0;
    uint32_t message = 0;
    uint32_t wParam = 0;
    uint32_t lParam = 0;
    uint32_t time = 0;
    int32_t x = 0;
    int32_t y = 0;
};

// The boot clock in milliseconds, modulo 2^32 (GetTickCount).
uint32_t TickCount();
uint32_t CurrentThreadId();

class CThreadQueue {
public:
    static constexpr std::size_t kCapacity = 10000;
    // ERROR_SUCCESS or ERROR_NOT_ENOUGH_QUOTA.
    uint32_t Post(const Message& m);
    // The first message in the filter (both bounds 0: any; WM_QUIT always
    // matches), taken out when `remove`; false when none is there.
    bool Peek(uint32_t low, uint32_t high, bool remove, Message& out);
    // Waits for a message in the filter and takes it out.
    void Get(uint32_t low, uint32_t high, Message& out);

private:
    bool TakeLocked(uint32_t low, uint32_t high, bool remove, Message& out);
    std::mutex m_lock;
    std::condition_variable m_arrived;
    std::deque<Message> m_messages;
};

class CThreadQueues {
public:
    static CThreadQueues& Instance();
    // The calling thread's queue, made now when it has none.
    std::shared_ptr<CThreadQueue> Own();
    // ERROR_SUCCESS, ERROR_INVALID_THREAD_ID or ERROR_NOT_ENOUGH_QUOTA.
    uint32_t Post(uint32_t threadId, const Message& m);
    bool Has(uint32_t threadId) const;
    void Remove(uint32_t threadId);

private:
    CThreadQueues() = default;
    mutable std::mutex m_lock;
    std::unordered_map<uint32_t, std::shared_ptr<CThreadQueue>> m_queues;
};

// Message identifiers of RegisterWindowMessage: one per name (compared
// without regard to case), from 0xC000 up to 0xFFFF, for the process's
// life. 0 with the error code: ERROR_INVALID_PARAMETER for an empty name
// or one longer than 255 characters, ERROR_NOT_ENOUGH_MEMORY when all are
// given out.
uint32_t RegisterMessageName(const std::wstring& name, uint32_t& error);

} // namespace Sysbind
