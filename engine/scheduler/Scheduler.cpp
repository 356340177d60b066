#include "engine/scheduler/Scheduler.h"
#include "engine/threads/CallGate.h"

#include "dataaccess/EventActionMapping.h"
#include "engine/Repository2.h"
#include "engine/messages/MsgQueue.h"
#include "engine/scheduler/SchedulerHost.h"
#include "engine/scheduler/SchedulerLog.h"
#include "portability/BoostTimer.h"
#include "portability/EventUtils.h"

#include <boost/asio/error.hpp>

#include <condition_variable>

namespace {

QVN::EventMgr::CEventUtils& Events() { return CBedrockSingleton<QVN::EventMgr::CEventUtils>::Instance(); }
CRepository2& Repository() { return CBedrockSingleton<CRepository2>::Instance(); }

} // namespace

CLogger& SchedulerLogger()
{
    static CLogger logger("CScheduler");
    return logger;
}

// Holds the scheduler for every handler (the timer's callback, the queue's
// data signal, the manager's signals); the destructor detaches it first.
struct CScheduler::CTarget : CCallGate<CScheduler> {};

CScheduler::CScheduler(ISchedulerHost* manager)
    : CSubThread(L"Scheduler"), m_manager(manager), m_target(std::make_shared<CTarget>())
{
    m_target->Attach(this);
    const std::shared_ptr<CTarget> target = m_target;
    try {
        m_timer = std::make_unique<QVN::EventMgr::CBoostTimer>([target](const boost::system::error_code& error) {
            target->Call([&error](CScheduler& s) { s.OnTimer(error); });
        });
    } catch (const std::exception&) {
        // Without a timer the scheduler still runs on its poll time-outs.
        QVN_LOG(SchedulerLogger(), ERROR, L"[CScheduler::CScheduler] Failed to create the timer");
        m_timer.reset();
    }
}

CScheduler::~CScheduler()
{
    // The handlers go first: a call from now on (or one still running on
    // another thread) reaches nobody once this returns.
    m_target->Detach();
    m_scriptCompleteConnection.disconnect();
    m_eventsUpdateConnection.disconnect();
    m_resumeConnection.disconnect();
    m_pauseConnection.disconnect();
    m_shutdownConnection.disconnect();
    m_queueConnection.disconnect();
    delete m_pQueue.exchange(nullptr);
    if (m_timer)
        m_timer->Cancel();
    m_timer.reset();
    QVN_LOG(SchedulerLogger(), INFO, L"[Thread:" << Name() << L"] Shutting down thread");
    {
        std::lock_guard<std::mutex> lock(m_mappingLock);
        m_mappings.clear();
    }
    {
        std::lock_guard<std::mutex> lock(m_eventQueueLock);
        m_eventQueue.clear();
    }
    m_wakeEvent.reset();
}

std::wstring CScheduler::Name() const { return std::wstring(m_name.c_str()); }

void CScheduler::SetLocalClock(LocalClock clock)
{
    std::lock_guard<std::mutex> lock(m_hooksLock);
    m_clock = std::move(clock);
}

void CScheduler::SetEndOfRunHook(EndOfRunHook hook)
{
    std::lock_guard<std::mutex> lock(m_hooksLock);
    m_endOfRun = std::move(hook);
}

QVN::CQvnTime CScheduler::Now()
{
    LocalClock clock;
    {
        std::lock_guard<std::mutex> lock(m_hooksLock);
        clock = m_clock;
    }
    return clock ? clock() : QVN::CQvnTime::GetLocalTime();
}

void CScheduler::EndOfRun()
{
    EndOfRunHook hook;
    {
        std::lock_guard<std::mutex> lock(m_hooksLock);
        hook = m_endOfRun;
    }
    if (hook)
        hook();
}

int CScheduler::Init()
{
    QVN_LOG(SchedulerLogger(), INFO, L"[Thread:" << Name() << L"] Initializing thread");
    // Made before any handler is connected: a handler may wake the loop at once.
    m_wakeEvent = Events().createEvent();
    CMsgQueue* queue = CreateQueue();
    if (queue)
        m_queueConnection = queue->Connect([target = m_target] { target->Call([](CScheduler& s) { s.OnQueueData(); }); });
    if (!m_queueConnection.connected()) {
        QVN_LOG(SchedulerLogger(), ERROR, L"[Thread:" << Name() << L"] Failed to create a CMsgQueue");
        return 1;
    }
    if (!RegisterForManagerEvents())
        return 1;
    LoadEventMappings();
    QVN_LOG(SchedulerLogger(), INFO, L"[CScheduler::Init] Init complete");
    return 0;
}

bool CScheduler::RegisterForManagerEvents()
{
    struct Slot {
        int kind;
        boost::signals2::connection* connection;
        void (CScheduler::*handler)();
        const wchar_t* what;
    };
    const Slot slots[] = {
        {ISchedulerHost::SCHEDULER_PAUSE, &m_pauseConnection, &CScheduler::OnPause, L"pause"},
        {ISchedulerHost::SCHEDULER_RESUME, &m_resumeConnection, &CScheduler::OnResume, L"resume"},
        {ISchedulerHost::EVENTS_UPDATE, &m_eventsUpdateConnection, &CScheduler::OnEventsUpdate, L"update"},
        {ISchedulerHost::SHUTDOWN, &m_shutdownConnection, &CScheduler::OnShutdown, L"shutdown"},
        {ISchedulerHost::SCRIPT_COMPLETE, &m_scriptCompleteConnection, &CScheduler::OnScriptComplete,
         L"script complete"},
    };
    bool ok = true;
    for (const Slot& slot : slots) {
        if (m_manager) {
            const auto handler = slot.handler;
            *slot.connection = m_manager->ConnectEvent(slot.kind, [target = m_target, handler] {
                target->Call([handler](CScheduler& s) { (s.*handler)(); });
            });
        }
        if (!slot.connection->connected()) {
            QVN_LOG(SchedulerLogger(), ERROR,
                    L"[Thread:" << Name() << L"] Error registering " << slot.what << L" event");
            ok = false;
        }
    }
    return ok;
}

void CScheduler::Done() { QVN_LOG(SchedulerLogger(), INFO, L"[Thread:" << Name() << L"] Done thread"); }

void CScheduler::Wake()
{
    const boost::shared_ptr<QVN::EventMgr::CEvent> event = m_wakeEvent;
    if (event && !event->isSignalled())
        Events().signalEvent(event);
}

void CScheduler::OnPause()
{
    m_pauseRequested.store(true);
    Wake();
}

void CScheduler::OnResume()
{
    m_resumeRequested.store(true);
    Wake();
}

void CScheduler::OnEventsUpdate()
{
    m_eventsUpdateRequested.store(true);
    Wake();
}

void CScheduler::OnShutdown()
{
    m_shutdownRequested.store(true);
    if (CMsgQueue* queue = GetQueue())
        queue->Stop();
    Wake();
}

void CScheduler::OnScriptComplete()
{
    m_scriptCompleted.store(true);
    Wake();
}

void CScheduler::OnQueueData()
{
    m_messagePending.store(true);
    Wake();
}

void CScheduler::OnTimer(const boost::system::error_code& error)
{
    // A cancelled or replaced wait: the new expiry (if any) will come.
    if (error == boost::asio::error::operation_aborted)
        return;
    m_timerExpired.store(true);
    Wake();
}

bool CScheduler::SetTimer(int milliseconds)
{
    if (milliseconds <= 0 || !m_timer)
        return false;
    try {
        m_timer->Set(milliseconds);
    } catch (const std::exception&) {
        return false; // logged by the timer
    }
    return true;
}

void CScheduler::CancelTimer()
{
    if (m_timer)
        m_timer->Cancel();
}

int CScheduler::PollMs()
{
    int poll = 60000;
    Repository().GetPolicy(L"ACTION_PLC", L"SCRIPT_RUN_POLL", 60000, &poll);
    if (poll >= kMinPollMs)
        return poll;
    // A wait in whole seconds would be 0, which waits for ever.
    if (poll != m_pollWarned) {
        m_pollWarned = poll;
        QVN_LOG(SchedulerLogger(), WARN,
                L"[CScheduler::Run] ACTION_PLC/SCRIPT_RUN_POLL " << poll << L" is below " << kMinPollMs
                                                                  << L" milliseconds; polling every " << kMinPollMs
                                                                  << L" milliseconds");
    }
    return kMinPollMs;
}

void CScheduler::Run()
{
    QVN_LOG(SchedulerLogger(), INFO, L"[Thread:" << Name() << L"] Started thread");
    while (!m_shutdownRequested.load()) {
        const int seconds = PollMs() / 1000;
        Events().WaitForSingleEvent(m_wakeEvent, seconds);
        // Reset before the flags are read: a request from here on wakes the next wait.
        Events().resetEvent(m_wakeEvent);
        if (m_shutdownRequested.load())
            break;

        bool acted = false;
        if (m_pauseRequested.exchange(false)) {
            m_paused.store(true);
            CancelTimer();
            QVN_LOG(SchedulerLogger(), INFO, L"[CScheduler::Run] Scheduler paused");
            acted = true;
        }
        if (m_resumeRequested.exchange(false)) {
            m_paused.store(false);
            SetTimer(kResumeDelayMs);
            QVN_LOG(SchedulerLogger(), INFO, L"[CScheduler::Run] Scheduler resumed");
            acted = true;
        }
        if (m_eventsUpdateRequested.exchange(false)) {
            QVN_LOG(SchedulerLogger(), INFO, L"[CScheduler::Run] Events update signal recieved");
            CancelTimer();
            LoadEventMappings();
            SetTimer(kEventsUpdateDelayMs);
            acted = true;
        }
        if (m_messagePending.load() && !m_paused.load()) {
            // DEBUG: one a wake; each message logs its own line.
            QVN_LOG(SchedulerLogger(), DEBUG, L"[CScheduler::Run] Process msg");
            // Cleared first: a push during the drain sets it again.
            m_messagePending.store(false);
            DrainQueue();
            acted = true;
        }
        if (m_scriptCompleted.exchange(false)) {
            // The finished script cleared its "Event" before it signalled.
            ForgetPendingEvents();
            int delay = 500;
            Repository().GetPolicy(L"ACTION_PLC", L"SCRIPT_DELAY", 500, &delay);
            if (delay > 0 && SetTimer(delay))
                QVN_LOG(SchedulerLogger(), INFO,
                        L"[CScheduler::Run] Next script launch in " << delay << L" milliseconds");
            else
                m_timerExpired.store(true);
            acted = true;
        }

        if (m_timerExpired.exchange(false)) {
            QVN_LOG(SchedulerLogger(), INFO, L"[CScheduler::Run] delay expired");
            CancelTimer();
            RunNextScript();
        } else if (!acted) {
            QVN_LOG(SchedulerLogger(), INFO, L"[CScheduler::Run] timer expired");
            CancelTimer();
            RunNextScript();
        }
    }
}

void CScheduler::DrainQueue()
{
    // Only what is queued now: messages that keep coming (a machine starting
    // programs all the time) must not keep the loop from its timer.
    CMsgQueue* queue = GetQueue();
    const int queued = queue ? queue->Size() : 0;
    for (int taken = 0; taken < queued; ++taken) {
        if (queue->Size() <= 0)
            return;
        const boost::shared_ptr<CMsgBase> message = queue->Pop();
        if (!message) {
            // A stopped queue is the engine going down, not a failure.
            if (!queue->IsStopped())
                QVN_LOG(SchedulerLogger(), ERROR, L"[Thread: " << Name() << L"] Failed removing a CMsgQueue.");
            return;
        }
        ProcessMsg(message);
    }
}

std::vector<CScheduler::EventActionInfoPtr> CScheduler::GetEventQueue()
{
    std::lock_guard<std::mutex> lock(m_eventQueueLock);
    return m_eventQueue;
}
