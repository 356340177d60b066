#pragma once
// The base of every long-lived thread: its name, status words and the
// handle of the running thread. The derived class's Main is the body.
#include "portability/BedrockApi.h"
#include "logging/StringEx.h"

#include <boost/thread/thread.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace QVN {
namespace ThreadMgr {

class BEDROCK_API CBaseThread {
public:
    // The status value the base gives meaning to.
    static constexpr unsigned short STATUS_RUNNING = 2;

    explicit CBaseThread(QVN::basic_stringex<wchar_t> name);
    // Not virtual. A thread that still runs is detached, neither joined nor ended.
    ~CBaseThread();
    CBaseThread(const CBaseThread&) = delete;
    CBaseThread& operator=(const CBaseThread&) = delete;

    virtual void Main();
    virtual unsigned short getStatus();
    virtual unsigned short getSubStatus();
    virtual void SetStatus(unsigned short status, unsigned short subStatus);
    virtual void SetStatus(unsigned short status);
    virtual bool InitOk() const;
    virtual bool InUse();
    virtual bool Active();
    virtual bool Running();
    virtual void SetSubStatus(unsigned short subStatus);

    // What a started thread runs.
    void operator()();

    // The pthread handle; INVALID_HANDLE (all bits set) without a thread.
    void* getNativeThreadId();
    boost::thread::id getThreadId();
    void setThreadId(boost::thread::id id);
    // Moves the handle out: afterwards the object holds no thread.
    boost::thread getThread();
    // Moves a handle in; one held before is detached.
    void setThread(boost::thread thread);
    QVN::basic_stringex<wchar_t> getThreadName();
    // The stack of the thread createThread starts (before it starts); 0
    // keeps the default (8 MiB). glibc keeps 40 MiB of ended threads'
    // stacks for new ones: many short threads with small stacks cost no
    // mapping (and no TLB shootdown on every core) each.
    void setStackSize(std::size_t bytes) { m_stackSize = bytes; }
    std::size_t getStackSize() const { return m_stackSize; }
    // True while a thread is held that nobody has joined or detached yet.
    bool isJoinable();
    // 0: waits until the thread ends. Otherwise waits at most `seconds`
    // (none when negative) and then asks the thread to interrupt, which it
    // does at its next interruption point (an event wait, join or sleep).
    // Several threads may join one thread: they take turns, each within
    // its own time.
    void join(int seconds);
    void detach();

    static void* const INVALID_HANDLE;

protected:
    // Written by the thread and by its owner without a lock, hence atomic.
    std::atomic<bool> m_initOk{false};
    std::atomic<bool> m_inUse{false};
    std::atomic<std::uint16_t> m_status{0};
    std::atomic<std::uint16_t> m_subStatus{0};
    QVN::basic_stringex<wchar_t> m_name;
    boost::thread::id m_threadId;

private:
    // Joining one boost::thread from two threads at once is undefined, so
    // one joiner at a time holds the handle (m_joining, under m_handleLock;
    // the others wait on m_joinEnded); what others ask without waiting
    // (joinable, the native handle) is kept beside it.
    using Lock = std::unique_lock<std::mutex>;
    std::mutex m_handleLock;
    std::condition_variable m_joinEnded;
    bool m_joining = false;
    boost::thread m_thread;
    std::atomic<bool> m_holdsThread{false};
    std::atomic<void*> m_nativeHandle{INVALID_HANDLE};
    std::size_t m_stackSize = 0;
    void Forget();
    // Waits until no other joiner holds the handle: forever (seconds 0),
    // at most `seconds`, or not at all (negative). False when one still does.
    bool AwaitHandle(Lock& lock, int seconds);
};

} // namespace ThreadMgr
} // namespace QVN
