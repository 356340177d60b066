#pragma once
// The engine's thread framework: one manager thread owns a fixed table of
// child threads and takes them through one life cycle. Every child
// initialises and reports, the manager waits for all reports, lets all run
// together, and at shutdown tells them to stop and waits for them within a
// time limit.
//
// A thread cannot be killed here. A child still running after the shutdown
// time-out is logged and kept alive (CKeptThreads), and so is its manager,
// which the child points to: delete a manager only through
// CKeptThreads::DeleteManager.
#include "logging/StringEx.h"
#include "portability/BaseThread.h"
#include "portability/Event.h"

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class CMsgQueue;
class CSubThread;
class CKeptThreads;

class CManagerThread : public QVN::ThreadMgr::CBaseThread {
public:
    // Thread status values of the framework.
    static constexpr unsigned short STATUS_STOPPED = 0;
    static constexpr unsigned short STATUS_INITIALIZING = 1;
    static constexpr unsigned short STATUS_RUNNING = 2;
    static constexpr unsigned short STATUS_STOPPING = 3;
    // Children per wait group.
    static constexpr unsigned short GROUP_SIZE = 60;

    explicit CManagerThread(unsigned short capacity);

    void Main() override;

    // 1 always. Creates the events and starts the thread, unless it is in
    // use already or an event is missing.
    virtual unsigned short Start();
    // 1 always. Sets the shutdown event only while running (status 2).
    virtual unsigned short Stop();
    virtual bool EventsMissing();
    // A subclass creates its children here and hands each to AddThread;
    // 0 is success.
    virtual unsigned short Init();
    // 1 when the child is in the table (its thread started), 0 when it was
    // refused; a refused child is deleted.
    virtual unsigned short AddThread(CSubThread* child);

    // Blocks until the children may run (the manager's result: all
    // initialised) or the manager has ended (false).
    bool WaitToRun();

    // Children connect their shutdown handlers here; it is fired once, on
    // the manager's thread, when the children are to stop.
    boost::signals2::connection ConnectShutdown(const boost::function<void()>& handler);
    // Set when the manager's thread has finished.
    boost::shared_ptr<QVN::EventMgr::CEvent> GetDoneEvent() const { return m_doneEvent; }
    bool IsOk() const { return m_ok.load(); }
    unsigned short GetCapacity() const { return m_capacity; }
    unsigned short GetGroups() const { return m_groups; }

protected:
    // Through CKeptThreads::DeleteManager only: a kept child may still use it.
    virtual ~CManagerThread();

    virtual void Run();
    virtual void Done();
    virtual bool StartThread(CSubThread* child);
    virtual void StopThreads();
    virtual void CreateEvents();
    virtual void SignalDone();
    virtual void FireShutdown();
    virtual void WaitForThreadsInit();

    int m_initTimeoutMs;
    int m_shutdownTimeoutMs;
    boost::signals2::signal<void()> m_shutdownSignal;
    // Read by the children and the starter while the manager's thread writes it.
    std::atomic<bool> m_ok{false};
    const unsigned short m_capacity;
    const unsigned short m_groups;
    unsigned short m_count;
    std::unique_ptr<CSubThread*[]> m_children;
    boost::shared_ptr<QVN::EventMgr::CEvent> m_shutdownEvent;
    boost::shared_ptr<QVN::EventMgr::CEvent> m_readyEvent;
    boost::shared_ptr<QVN::EventMgr::CEvent> m_doneEvent;

private:
    friend class CSubThread;
    friend class CKeptThreads;
    typedef std::chrono::steady_clock Clock;

    // Sets one of the framework's events and wakes the manager's waits: the
    // init, done and ready events are all set through here, so a wait on
    // several of them sleeps until one changes instead of polling.
    void SetAndWake(const boost::shared_ptr<QVN::EventMgr::CEvent>& event);
    // Waits until every event is set or the deadline passes; true when all are set.
    bool WaitAll(const std::vector<boost::shared_ptr<QVN::EventMgr::CEvent>>& events, Clock::time_point deadline);
    // The events of the children of one wait group (done or init events).
    std::vector<boost::shared_ptr<QVN::EventMgr::CEvent>> GroupEvents(unsigned short group, bool doneEvents) const;
    // Deletes the children whose thread has ended, keeps the others; empties the table.
    void ReleaseChildren();
    QVN::basic_stringex<wchar_t> Prefix();

    std::mutex m_waitLock;
    std::condition_variable m_waitCond;
};

class CSubThread : public QVN::ThreadMgr::CBaseThread {
public:
    // Sub-status after the child's Init.
    static constexpr unsigned short SUBSTATUS_INIT_OK = 10;
    static constexpr unsigned short SUBSTATUS_INIT_FAILED = 11;

    explicit CSubThread(QVN::basic_stringex<wchar_t> name);
    // Deletes the queue.
    virtual ~CSubThread();

    void Main() override;

    // 0 is success.
    virtual int Init();
    // Returns when the child's own shutdown handler has told its loop to end.
    virtual void Run();
    virtual void Done();
    virtual void SetInitResult(bool ok);
    virtual void SignalDone();

    CMsgQueue* GetQueue() const { return m_pQueue.load(); }
    CManagerThread* GetManager() const { return m_pManager; }
    boost::shared_ptr<QVN::EventMgr::CEvent> GetDoneEvent() const { return m_doneEvent; }
    boost::shared_ptr<QVN::EventMgr::CEvent> GetInitEvent() const { return m_initEvent; }

protected:
    // Makes the queue once. A child that calls it in its constructor misses
    // no message published while its thread starts.
    CMsgQueue* CreateQueue();
    // Keeps a connection until the child's Done has run or the child is
    // deleted, whichever comes first.
    void KeepConnection(const boost::signals2::connection& connection);

    boost::shared_ptr<QVN::EventMgr::CEvent> m_doneEvent;
    boost::shared_ptr<QVN::EventMgr::CEvent> m_initEvent;
    // Publishers on other threads read it.
    std::atomic<CMsgQueue*> m_pQueue{nullptr};
    // Set by AddThread before the thread starts.
    CManagerThread* m_pManager;

private:
    friend class CManagerThread;

    void SetAndWake(const boost::shared_ptr<QVN::EventMgr::CEvent>& event);
    QVN::basic_stringex<wchar_t> Prefix();

    std::mutex m_connectionsLock;
    std::vector<boost::signals2::scoped_connection> m_connections;
};
