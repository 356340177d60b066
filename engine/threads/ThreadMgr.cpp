/*
 * Runs a group of worker threads under one manager thread, from a joint start to a joint stop. The
 * manager's Main calls Init, waits until the children report their own Init, then sets the ready
 * event that releases them from WaitToRun. After Run returns it fires the shutdown signal, waits
 * for the children's done events and deletes or keeps each child. Manager and children meet on the
 * manager's m_waitLock and m_waitCond: an event that somebody waits for there must be set through
 * SetAndWake. m_ok carries the verdict on the start and must be final before the ready event is
 * set.
 */
#include "engine/threads/ThreadMgr.h"

#include "engine/messages/MsgQueue.h"
#include "engine/threads/KeptThreads.h"
#include "logging/Logger.h"
#include "platform/text/WinError.h"
#include "portability/EventUtils.h"
#include "portability/ThreadUtils.h"

#include <cerrno>
#include <new>
#include <utility>

using QVN::EventMgr::CEvent;
using QVN::EventMgr::CEventUtils;
using QVN::ThreadMgr::CBaseThread;
using QVN::ThreadMgr::CThreadUtils;

namespace {

CLogger s_managerLogger("CManagerThread");
CLogger s_subLogger("CSubThread");

CEventUtils& MgrEvents() { return CBedrockSingleton<CEventUtils>::Instance(); }
CThreadUtils& Threads() { return CBedrockSingleton<CThreadUtils>::Instance(); }

// A new event that is not set, or empty when it cannot be made.
boost::shared_ptr<CEvent> NewEvent()
{
    try {
        return MgrEvents().createEvent();
    } catch (...) {
        return boost::shared_ptr<CEvent>();
    }
}

// A missing event reads as not set, so a wait for it in WaitAll runs to its deadline and fails.
bool IsSet(const boost::shared_ptr<CEvent>& event) { return event && event->isSignalled(); }

} // namespace

// ---------------------------------------------------------------------------
// CManagerThread

CManagerThread::CManagerThread(unsigned short capacity)
    : CBaseThread(L"ProcMgr"),
      m_initTimeoutMs(60000),
      m_shutdownTimeoutMs(60000),
      m_capacity(capacity),
      m_groups(static_cast<unsigned short>((capacity + GROUP_SIZE - 1) / GROUP_SIZE)),
      m_count(0)
{
    // Made once and reset by each Start, unlike the ready and shutdown events, which each Start
    // makes anew.
    m_doneEvent = NewEvent();
    if (!m_doneEvent)
        QVN_LOG(s_managerLogger, ERROR, Prefix() << L"Error creating done event");
    m_children.reset(new (std::nothrow) CSubThread*[capacity]());
    if (!m_children)
        QVN_LOG(s_managerLogger, ERROR,
                Prefix() << L"Memory allocation error: Cannot allocate child array of " << capacity << L" children");
}

// The join is left out on the manager's own thread, which cannot join itself, and when the done
// event is not set.
CManagerThread::~CManagerThread()
{
    // The thread's last step sets the done event; let it return first.
    if (IsSet(m_doneEvent) && isJoinable() && getThreadId() != boost::this_thread::get_id())
        join(0);
    // The table is empty here: Done ran before the done event was set.
}

QVN::basic_stringex<wchar_t> CManagerThread::Prefix() { return L"[Thread:" + getThreadName() + L"] "; }

unsigned short CManagerThread::Start()
{
    if (InUse())
        return 1;
    CreateEvents();
    if (EventsMissing())
        return 1;
    // Set before the thread exists: a short run may reach SignalDone before createThread returns,
    // and a later store would leave the manager marked as in use.
    m_inUse.store(true);
    if (!Threads().createThread(this)) {
        QVN_LOG(s_managerLogger, ERROR, Prefix() << L"Error: Unable To Start Thread");
        // No Main will run, so whoever waits for the done event is released here.
        SignalDone();
    }
    return 1;
}

// Only asks for the stop and does not wait: Run returns on the event and Main does the rest. The
// done event tells when it is over.
unsigned short CManagerThread::Stop()
{
    if (getStatus() == STATUS_RUNNING)
        MgrEvents().signalEvent(m_shutdownEvent);
    return 1;
}

bool CManagerThread::EventsMissing() { return !m_shutdownEvent || !m_readyEvent; }

// Empties the table without deleting anything, so children have to be added after this, as from an
// Init override. The done event is reset last, once both other events exist; a start that fails
// earlier leaves it as it was.
void CManagerThread::CreateEvents()
{
    if (m_children) {
        for (unsigned short i = 0; i < m_capacity; ++i)
            m_children[i] = nullptr;
    }
    m_count = 0;
    m_ok.store(false);
    m_readyEvent = NewEvent();
    if (!m_readyEvent) {
        QVN_LOG(s_managerLogger, ERROR, Prefix() << L"Error creating ready to run event");
        return;
    }
    // A fresh event for each run, so a stop asked of an earlier run cannot end this one.
    m_shutdownEvent = NewEvent();
    if (!m_shutdownEvent) {
        QVN_LOG(s_managerLogger, ERROR, Prefix() << L"Error creating shutdown event");
        return;
    }
    if (m_doneEvent)
        m_doneEvent->resetEvent();
}

unsigned short CManagerThread::Init() { return 0; }

void CManagerThread::Main()
{
    const QVN::basic_stringex<wchar_t> prefix = Prefix();
    const auto logException = [&prefix] {
        QVN_LOG(s_managerLogger, ERROR, prefix << L"exception in CManagerThread::Main");
    };
    // An exception counts as a failed start: the children still get their
    // answer, stop and are released, and the done event is still set, so
    // nobody waits for this manager forever.
    try {
        QVN_LOG(s_managerLogger, INFO, prefix << L"---- System Started ---- ID = " << getThreadId());
        SetStatus(STATUS_INITIALIZING);
        m_ok.store(Init() == 0);
    } catch (...) {
        logException();
        m_ok.store(false);
    }
    try {
        // With no children there is nothing to run: Main goes straight on to Done, without setting
        // the ready event.
        if (m_count > 0) {
            WaitForThreadsInit();
            // The status comes before the ready event, so a child released by that event can call
            // Stop at once and find the manager running.
            SetStatus(m_ok.load() ? STATUS_RUNNING : STATUS_STOPPING);
            SetAndWake(m_readyEvent);
            if (m_ok.load()) {
                Run();
                SetStatus(STATUS_STOPPING);
            }
            FireShutdown();
            StopThreads();
        }
    } catch (...) {
        logException();
        m_ok.store(false);
        // Children still blocked in WaitToRun are let go with m_ok false, so they skip Run and
        // finish.
        SetAndWake(m_readyEvent);
    }
    try {
        Done();
    } catch (...) {
        logException();
    }
    QVN_LOG(s_managerLogger, INFO, prefix << L"---- System Stopped ----");
    SetStatus(STATUS_STOPPED);
    SignalDone();
}

// Takes ownership of the child even on failure: after a 0 the pointer must not be used. No lock
// guards the table or m_count, so call this on the manager's thread, as from Init.
unsigned short CManagerThread::AddThread(CSubThread* child)
{
    if (!child) {
        QVN_LOG(s_managerLogger, ERROR, Prefix() << L"Error: Thread object not allocated");
        return 0;
    }
    if (!m_children || m_count >= m_capacity) {
        delete child;
        QVN_LOG(s_managerLogger, ERROR, Prefix() << L"Error: Thread table full");
        return 0;
    }
    // Set before the thread starts, because the child's Main reaches its manager through this
    // pointer.
    child->m_pManager = this;
    if (!StartThread(child)) {
        QVN_LOG(s_managerLogger, ERROR, Prefix() << L"Error: Unable To Start Thread");
        delete child;
        return 0;
    }
    // Only a started child enters the table; one that never ran would never set its events and
    // would hold up both waits until they time out.
    m_children[m_count++] = child;
    return 1;
}

bool CManagerThread::StartThread(CSubThread* child)
{
    child->m_inUse.store(true);
    const bool started = Threads().createThread(child);
    if (!started)
        child->m_inUse.store(false);
    return started;
}

// Group 0 covers indices 0 to GROUP_SIZE - 1, group 1 the next GROUP_SIZE, each cut off at
// m_count. An empty result means that there are no more children, and the callers stop there.
std::vector<boost::shared_ptr<CEvent>> CManagerThread::GroupEvents(unsigned short group, bool doneEvents) const
{
    std::vector<boost::shared_ptr<CEvent>> events;
    const unsigned first = static_cast<unsigned>(group) * GROUP_SIZE;
    for (unsigned i = first; i < first + GROUP_SIZE && i < m_count; ++i)
        events.push_back(doneEvents ? m_children[i]->m_doneEvent : m_children[i]->m_initEvent);
    return events;
}

// True once all the events are set, also when the deadline has already passed, since the condition
// is tested once more before giving up. An empty list is true at once.
bool CManagerThread::WaitAll(const std::vector<boost::shared_ptr<CEvent>>& events, Clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(m_waitLock);
    return m_waitCond.wait_until(lock, deadline, [&events] {
        for (const auto& event : events) {
            if (!IsSet(event))
                return false;
        }
        return true;
    });
}

void CManagerThread::SetAndWake(const boost::shared_ptr<CEvent>& event)
{
    if (!event)
        return;
    {
        // Setting the event under the lock keeps it from falling between a waiter's test and its
        // sleep, where the wake-up would be lost.
        std::lock_guard<std::mutex> lock(m_waitLock);
        event->signalEvent();
    }
    m_waitCond.notify_all();
}

void CManagerThread::WaitForThreadsInit()
{
    // One deadline for every group: a later group gets what is left.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(m_initTimeoutMs);
    for (unsigned short group = 0; group < m_groups; ++group) {
        const auto events = GroupEvents(group, false);
        if (events.empty())
            break;
        if (!WaitAll(events, deadline)) {
            QVN_LOG(s_managerLogger, ERROR,
                    Prefix() << L"Timeout " << m_initTimeoutMs << L" ms waiting for thread initialization");
            m_ok.store(false);
            return;
        }
    }
    // Each child stores its result before it sets its init event, so the results are final here.
    // One failed child fails the whole start; m_ok is only ever lowered in this method.
    for (unsigned short i = 0; i < m_count && m_ok.load(); ++i) {
        if (!m_children[i]->InitOk())
            m_ok.store(false);
    }
}

// Called on the children's threads. The done event is the way out when the manager ends without
// having set the ready event; the answer is then false.
bool CManagerThread::WaitToRun()
{
    const boost::shared_ptr<CEvent> ready = m_readyEvent;
    const boost::shared_ptr<CEvent> done = m_doneEvent;
    bool isReady = false;
    // Without a ready event the manager never started: nothing to wait for.
    if (ready) {
        std::unique_lock<std::mutex> lock(m_waitLock);
        m_waitCond.wait(lock, [&] { return IsSet(ready) || IsSet(done); });
        isReady = IsSet(ready);
    }
    if (isReady)
        return m_ok.load();
    QVN_LOG(s_managerLogger, ERROR, Prefix() << L"Threads Did Not Initialize Correctly");
    return false;
}

// Returning is what starts the shutdown, so a wait that fails or throws is logged and then stops
// the children just as a Stop does.
void CManagerThread::Run()
{
    bool stopped = false;
    try {
        stopped = MgrEvents().WaitForSingleEvent(m_shutdownEvent, 0) == CEvent::EVENT_WAIT_OBJECT_0;
    } catch (...) {
    }
    if (!stopped)
        QVN_LOG(s_managerLogger, ERROR, L"[Thread:" << getThreadName() << L" Cannot wait on shutdown event");
}

// The handlers run one after another on the manager's thread, and the deadline in StopThreads
// starts only when they have returned. An exception from one of them ends up in Main and skips
// StopThreads.
void CManagerThread::FireShutdown() { m_shutdownSignal(); }

boost::signals2::connection CManagerThread::ConnectShutdown(const boost::function<void()>& handler)
{
    return m_shutdownSignal.connect(handler);
}

void CManagerThread::StopThreads()
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(m_shutdownTimeoutMs);
    for (unsigned short group = 0; group < m_groups; ++group) {
        const auto events = GroupEvents(group, true);
        if (events.empty())
            break;
        if (WaitAll(events, deadline))
            continue;
        QVN_LOG(s_managerLogger, ERROR,
                Prefix() << L"Timeout " << m_shutdownTimeoutMs << L" ms waiting for thread shutdown");
        // One more second for each straggler, then the attempt to kill it,
        // which fails here: Done keeps what still runs.
        for (unsigned short i = 0; i < m_count; ++i) {
            CSubThread* child = m_children[i];
            const boost::shared_ptr<CEvent> childDone = child->m_doneEvent;
            if (childDone && MgrEvents().WaitForSingleEvent(childDone, 1) == CEvent::EVENT_WAIT_OBJECT_0)
                continue;
            void* handle = child->getNativeThreadId();
            if (handle == CBaseThread::INVALID_HANDLE)
                continue;
            QVN_LOG(s_managerLogger, INFO,
                    Prefix() << L"killing thread " << child->getThreadName() << L" ID = " << child->getThreadId());
            // Cleared first and read before any logging, so that the logged error belongs to this
            // call.
            errno = 0;
            const int killed = Threads().terminateThread(handle, 0xFFFFFFFFul);
            const uint32_t error = Platform::ErrnoToWin32(errno);
            if (killed)
                QVN_LOG(s_managerLogger, INFO, Prefix() << L"Thread killed");
            else
                QVN_LOG(s_managerLogger, ERROR,
                        Prefix() << L"OS Error " << error << L" Cannot kill thread ID = " << handle);
        }
        return;
    }
}

void CManagerThread::Done()
{
    QVN_LOG(s_managerLogger, DEBUG, L"Executing Done");
    // The done event of this manager is not set yet, so the Reap that follows takes it for running
    // and does not try to join its own thread.
    ReleaseChildren();
    // Children kept by earlier runs may have ended meanwhile.
    CKeptThreads::Reap();
}

void CManagerThread::ReleaseChildren()
{
    // A child whose thread still runs cannot be deleted: it is kept, and
    // keeps this manager alive with it (see CKeptThreads).
    for (unsigned short i = 0; i < m_count; ++i) {
        CSubThread* child = m_children[i];
        m_children[i] = nullptr;
        if (!child)
            continue;
        if (IsSet(child->m_doneEvent)) {
            // The child may still be on its way out of SetAndWake, which uses this manager's lock
            // and condition, so its thread must end before either object goes.
            child->join(0);
            delete child;
            continue;
        }
        QVN_LOG(s_managerLogger, ERROR,
                Prefix() << L"Thread " << child->getThreadName() << L" ID = " << child->getThreadId()
                         << L" still runs: its object is kept");
        CKeptThreads::KeepChild(child);
    }
    m_count = 0;
}

void CManagerThread::SignalDone()
{
    // Cleared before the event, because whoever sees the event may start the manager again or
    // delete it.
    m_inUse.store(false);
    SetAndWake(m_doneEvent);
}

// ---------------------------------------------------------------------------
// CSubThread

CSubThread::CSubThread(QVN::basic_stringex<wchar_t> name) : CBaseThread(std::move(name)), m_pManager(nullptr)
{
    m_doneEvent = NewEvent();
    if (!m_doneEvent) {
        QVN_LOG(s_subLogger, ERROR, Prefix() << L"Error creating done event");
        return;
    }
    m_initEvent = NewEvent();
    if (!m_initEvent)
        QVN_LOG(s_subLogger, ERROR, Prefix() << L"Error creating init event");
}

// The connections go before the queue, so that no new signal reaches a handler once the queue is
// deleted.
CSubThread::~CSubThread()
{
    {
        std::lock_guard<std::mutex> lock(m_connectionsLock);
        m_connections.clear();
    }
    delete m_pQueue.exchange(nullptr);
}

QVN::basic_stringex<wchar_t> CSubThread::Prefix() { return L"[Thread:" + getThreadName() + L"] "; }

int CSubThread::Init() { return 0; }
void CSubThread::Run() {}
void CSubThread::Done() {}

void CSubThread::Main()
{
    const QVN::basic_stringex<wchar_t> prefix = Prefix();
    const auto logException = [&prefix] {
        QVN_LOG(s_subLogger, ERROR, prefix << L"exception in CSubThread::Main");
    };
    QVN_LOG(s_subLogger, DEBUG, prefix << L"Initializing ID = " << getThreadId());
    SetStatus(CManagerThread::STATUS_INITIALIZING);
    bool ok = false;
    try {
        ok = Init() == 0;
    } catch (...) {
        logException(); // a failed Init: the manager learns it at once
    }
    // Reported on failure too, since the manager waits for this answer before it decides for all
    // the children.
    SetInitResult(ok);
    try {
        if (m_pManager && m_pManager->WaitToRun()) {
            QVN_LOG(s_subLogger, DEBUG, prefix << L"Running");
            SetStatus(CManagerThread::STATUS_RUNNING);
            Run();
        }
    } catch (...) {
        logException();
    }
    QVN_LOG(s_subLogger, DEBUG, prefix << L"Deinitializing");
    SetStatus(CManagerThread::STATUS_STOPPING);
    try {
        // Runs even when Init failed or Run was skipped, so an override must cope with a child
        // that is only partly set up.
        Done();
    } catch (...) {
        logException();
    }
    // Done has released what the handlers use: they hear nothing more.
    {
        std::lock_guard<std::mutex> lock(m_connectionsLock);
        m_connections.clear();
    }
    QVN_LOG(s_subLogger, DEBUG, prefix << L"Done");
    SetStatus(CManagerThread::STATUS_STOPPED);
    // Comes before SignalDone, after which the manager may join this thread and delete the object.
    m_inUse.store(false);
    SignalDone();
}

void CSubThread::SetInitResult(bool ok)
{
    SetSubStatus(ok ? SUBSTATUS_INIT_OK : SUBSTATUS_INIT_FAILED);
    // Stored before the event is set, as the manager reads the result once it sees the event.
    m_initOk.store(ok);
    SetAndWake(m_initEvent);
}

void CSubThread::SignalDone() { SetAndWake(m_doneEvent); }

void CSubThread::SetAndWake(const boost::shared_ptr<CEvent>& event)
{
    // The manager and the other children sleep on the manager's condition, so the event has to go
    // through it to wake them. Without a manager, setting the event is enough.
    if (m_pManager)
        m_pManager->SetAndWake(event);
    else if (event)
        event->signalEvent();
}

// Makes the queue on the first call and returns the same one afterwards; this object owns it. The
// test and the store are separate steps, so the first call belongs to one thread.
CMsgQueue* CSubThread::CreateQueue()
{
    if (!m_pQueue.load())
        m_pQueue.store(new CMsgQueue);
    return m_pQueue.load();
}

// The connection is held until Main has finished Done, or until the destructor if the thread never
// ran.
void CSubThread::KeepConnection(const boost::signals2::connection& connection)
{
    std::lock_guard<std::mutex> lock(m_connectionsLock);
    m_connections.emplace_back(connection);
}
