/*
 * Starts, feeds and stops the engine's threads. Init makes the scheduler, the router and the
 * script threads, subscribes to system notifications and then publishes the start-up message; Done
 * undoes this in an order that cuts off callers before the children go. Messages travel from a
 * notification callback or an outside request through PublishMsg into the queues of the router and
 * scheduler, then to the script pool. The two child pointers are shared with publishing threads
 * under m_childrenLock, while pausing and resuming run through signals that the children connect
 * to with ConnectEvent.
 */
#include "engine/procmgr/ProcMgr.h"
#include "engine/threads/CallGate.h"

#include "Common/HAULDownloadHelper.h"
#include "dataaccess/DAOFactory.h"
#include "engine/Repository2.h"
#include "engine/ScriptThreadPool.h"
#include "engine/messages/Messages.h"
#include "engine/messages/MsgQueue.h"
#include "engine/procmgr/RouterPush.h"
#include "engine/router/Router.h"
#include "engine/scheduler/Scheduler.h"
#include "engine/script/ScriptThread.h"
#include "engine/script/functions/ScriptFunctions.h"
#include "logging/Logger.h"
#include "utilities/LogonNotification.h"
#include "utilities/NetworkNotification.h"
#include "utilities/ProcessNotification.h"

#include <boost/make_shared.hpp>

#include <chrono>
#include <cwctype>
#include <exception>
#include <mutex>
#include <thread>

namespace {

CLogger s_procMgrLogger("CProcMgr");

// One pool serves the whole process, whichever manager is current, so a manager may add and remove
// only its own threads in it.
CScriptThreadPool& Pool() { return CBedrockSingleton<CScriptThreadPool>::Instance(); }

using Text = QVN::basic_stringex<wchar_t>;

// The children as the engine makes them: each receiver's queue exists
// before its thread starts, so a message published while the children
// initialise (the start-up message) waits in it.
class CEngineScheduler : public CScheduler {
public:
    explicit CEngineScheduler(ISchedulerHost* manager) : CScheduler(manager)
    {
        CreateQueue();
        // A command-line run ends here: the report, then the host is asked to stop.
        SetEndOfRunHook([] { CRouter::EndCmdlineRun([] { ShutDown(); }); });
    }
    // The base Init must succeed first; after a failure the waiting messages are left alone and
    // the error code is passed on.
    int Init() override
    {
        const int result = CScheduler::Init();
        // Messages queued before Init connected the queue's signal.
        CMsgQueue* queue = GetQueue();
        // A push made before the signal was connected woke nobody, so the handler is called once
        // by hand; otherwise an early message would get no wake-up of its own.
        if (result == 0 && queue && queue->Size() > 0)
            OnQueueData();
        return result;
    }
};

// The engine's router drives the scheduled download and its update flow.
class CEngineRouter : public CRouter {
public:
    explicit CEngineRouter(ISchedulerHost* manager) : CRouter(manager)
    {
        CreateQueue();
        // A new run of the engine: the update flow may wait for its router.
        HAUL::ClearEngineStop();
        SetScheduledDownload(HAUL::ScheduleDownload, SuspendHAULUpdate, [] { StopScheduledDownload(); },
                             HAUL::SetContextMap);
        // The same refresh is reachable from two sides: the router calls it for its own value
        // changes, and the script functions call it through the hook set next.
        SetHaulValueChange(UpdateHAULForValueChange);
        ScriptFunctions::SetValueChangeHook([] { UpdateHAULForValueChange(); });
        // The queue lives until the download is stopped in the router's
        // destructor, which also takes this hook away again.
        CRouter* router = this;
        // The hook keeps a plain pointer to the router and asks for its queue at each call, so it
        // may stay installed only as long as this router exists.
        HAUL::SetRouterPush([router](HAUL::RouterMessage kind) {
            return UpdateMessages::PushUpdateMessage(router->GetQueue(), kind);
        });
        // A stopping engine never waits for a router that no longer answers.
        if (manager)
            m_stopping = manager->ConnectEvent(ISchedulerHost::SHUTDOWN, [] { HAUL::SignalEngineStop(); });
    }

private:
    // A scoped connection drops its slot when this object is destroyed, so a later shutdown signal
    // does not call in on behalf of a router that is gone. It stays empty when no manager was
    // given.
    boost::signals2::scoped_connection m_stopping;
};

// Like the other two children, it has its queue from construction on, so the pool can be given the
// thread as soon as Init has added it.
class CEngineScriptThread : public CScriptThread {
public:
    CEngineScriptThread(const std::wstring& name, IScriptManager* manager)
        : CScriptThread(QVN::basic_stringex<wchar_t>(name), manager)
    {
        CreateQueue();
    }
};

} // namespace

// Registering and unregistering must use the same name, so both sides take it from here.
const wchar_t* const CProcMgr::kNotifyName = L"ProcMgr";

// The notification threads call in through this; detaching waits for the
// calls in progress, so none reaches a deleted manager.
struct CProcMgr::CGate : CCallGate<CProcMgr> {};

// The gate is held by shared_ptr because the registered callbacks keep copies of it; the gate
// object can therefore outlive the manager, while its link to the manager is cut by Detach.
CProcMgr::CProcMgr(bool serviceMode)
    : CManagerThread(kChildCapacity), m_serviceMode(serviceMode ? 1 : 0), m_gate(std::make_shared<CGate>())
{
    m_gate->Attach(this);
    // These are the defaults until SetTimeouts replaces them, which has to happen before the
    // thread is started.
    m_initTimeoutMs = kInitTimeoutMs;
    m_shutdownTimeoutMs = kShutdownTimeoutMs;
}

// Repeats the clean-up of Done for a manager whose Done never ran. After a Done it finds little to
// do: the registration bits are already 0, the filter flag is cleared and the list of script
// threads is empty.
CProcMgr::~CProcMgr()
{
    UnregisterNotifications();
    m_gate->Detach();
    // No pool-wide reset: Done took out this manager's script threads, and
    // a kept manager reaped late must not empty a newer engine's pool.
    RemoveScriptThreads();
}

// Works from the manager's own list rather than from the pool's contents. Exceptions stop here
// because the destructor calls this too, and one escaping from there would end the process.
void CProcMgr::RemoveScriptThreads()
{
    try {
        for (CScriptThread* thread : m_scriptThreads)
            Pool().Remove(thread);
    } catch (...) {
        QVN_LOG(s_procMgrLogger, ERROR, L"[CProcMgr::~CProcMgr] Unknown error in SingleScriptThreadPool::DeleteInstance().");
    }
    // Only the pointers are dropped; the threads belong to the child table. The empty list makes a
    // second call do nothing.
    m_scriptThreads.clear();
}

void CProcMgr::SetTimeouts(int initTimeoutMs, int shutdownTimeoutMs)
{
    m_initTimeoutMs = initTimeoutMs;
    m_shutdownTimeoutMs = shutdownTimeoutMs;
}

// The non-throwing new turns a failed allocation of the object into null, which Init reports as
// result 1. Overrides of these three makers should signal failure the same way.
CScheduler* CProcMgr::NewScheduler() { return new (std::nothrow) CEngineScheduler(this); }
CRouter* CProcMgr::NewRouter() { return new (std::nothrow) CEngineRouter(this); }
CScriptThread* CProcMgr::NewScriptThread(const std::wstring& name)
{
    return new (std::nothrow) CEngineScriptThread(name, this);
}

// The order matters: the scheduler comes before the router that is given it, all children come
// before the notifications that feed them, and the start-up message comes last so that every
// receiver can get it. A refused child does not end Init; only a null from a maker does.
unsigned short CProcMgr::Init()
{
    CTracer tracer(s_procMgrLogger, "CProcMgr::Init", __FILE__, __LINE__);
    CScheduler* scheduler = NewScheduler();
    if (!scheduler) {
        QVN_LOG(s_procMgrLogger, ERROR, L"[CProcMgr::Init] Failed to create scheduler thread");
        return 1;
    }
    // A child the table refused is deleted by it: keep no pointer to it.
    if (AddThread(scheduler)) {
        // Publishers hold this lock shared while they push, so storing the pointer takes it
        // exclusively. AddThread has already run by then and is not covered by the lock.
        std::unique_lock<std::shared_mutex> lock(m_childrenLock);
        m_pScheduler = scheduler;
    }

    CRouter* router = NewRouter();
    if (!router) {
        QVN_LOG(s_procMgrLogger, ERROR, L"[CProcMgr::Init] Failed to create router thread");
        return 1;
    }
    // Both setters must come before AddThread, which deletes a router it refuses. If the scheduler
    // was refused, the router is handed null here.
    router->SetScheduler(GetScheduler());
    router->SetAgentFolders(m_agentFolders);
    if (AddThread(router)) {
        std::unique_lock<std::shared_mutex> lock(m_childrenLock);
        m_pRouter = router;
    }

    // With eight threads the names run from ST0 to ST7; together with the scheduler and the router
    // that makes ten children, well within kChildCapacity.
    for (int t = 0; t < kScriptThreads; ++t) {
        CScriptThread* thread = NewScriptThread(L"ST" + std::to_wstring(t));
        if (!thread) {
            QVN_LOG(s_procMgrLogger, ERROR, L"[CProcMgr::Init] Failed to create script thread");
            return 1;
        }
        thread->SetAgentFolders(m_agentFolders);
        // The child table owns it; the pool only looks it up.
        if (AddThread(thread)) {
            // The empty deleter lets the last shared_ptr go without deleting the thread; the
            // default one would delete an object the child table also deletes.
            Pool().Add(boost::shared_ptr<CScriptThread>(thread, [](CScriptThread*) {}));
            m_scriptThreads.push_back(thread);
        }
    }

    RegisterNotifications();
    // The stored reason is read and reset before the message is built, so each start reports a
    // reason once.
    PublishMsg(boost::make_shared<CMsgAgentStartup>(TakeShutdownReason()));
    return 0;
}

void CProcMgr::Done()
{
    // The notifications stop reaching this manager once its thread ends,
    // well before the object (and a subclass of it) is destroyed.
    UnregisterNotifications();
    // Unregistering alone does not cover a callback already under way; this waits for it, so the
    // steps below run without one inside the manager.
    m_gate->Detach();
    // Publishers on other threads stop finding the children before they go.
    {
        // Taking the lock exclusively waits for publishers in the middle of a push. Once it is
        // released, later ones find null and skip the child.
        std::unique_lock<std::shared_mutex> lock(m_childrenLock);
        m_pScheduler = nullptr;
        m_pRouter = nullptr;
    }
    // A script thread kept alive past the stop must not stay in the pool,
    // where a later engine's scheduler would hand it scripts it never runs.
    RemoveScriptThreads();
    CManagerThread::Done();
}

// Each success sets its own bit in m_registered; a failure is only logged and the engine runs
// without that source. Outside service mode, with everything else registered, the bits are 1 + 4 +
// 8 = 13.
void CProcMgr::RegisterNotifications()
{
    // The callbacks capture this copy of the gate instead of the manager itself, so a late call
    // meets a live gate object even if the manager has gone.
    const std::shared_ptr<CGate> gate = m_gate;
    UTILS::INetworkNotification* network = UTILS::INetworkNotification::Create();
    if (network && network->RegisterAddrChangeNotify([gate] { gate->Call([](CProcMgr& m) { m.OnIPAddrChanged(); }); },
                                                     kNotifyName)) {
        m_registered |= kNetworkRegistered;
        QVN_LOG(s_procMgrLogger, DEBUG, L"Register the IP Addr Change Notification successfully");
    } else {
        QVN_LOG(s_procMgrLogger, DEBUG, L"Failed to register the Ip Addr Change Notification");
    }

    if (m_serviceMode) {
        UTILS::ILogonNotification* logon = UTILS::ILogonNotification::Create();
        if (logon && logon->RegisterLogonNotify(
                         [gate](void* flag) { gate->Call([flag](CProcMgr& m) { m.OnLogon(flag); }); }, kNotifyName)) {
            m_registered |= kLogonRegistered;
            QVN_LOG(s_procMgrLogger, DEBUG, L"Register the Logon Notification successfully");
        } else {
            QVN_LOG(s_procMgrLogger, DEBUG, L"Failed to register the Logon Notification");
        }
    }

    UTILS::IProcessNotification* process = UTILS::IProcessNotification::Create();
    if (process && process->RegisterCreateNotify(
                       [gate] { gate->Call([](CProcMgr& m) { m.OnProcessCreated(); }); }, kNotifyName)) {
        m_registered |= kCreateRegistered;
        QVN_LOG(s_procMgrLogger, DEBUG, L"Register the Process Created Notification successfully");
    } else {
        QVN_LOG(s_procMgrLogger, ERROR, L"Failed to register the Process Created Notification");
    }
    // Starts and ends are registered separately with separate bits, so one can work, and later be
    // given back, without the other.
    if (process && process->RegisterDeleteNotify(
                       [gate] { gate->Call([](CProcMgr& m) { m.OnProcessDeleted(); }); }, kNotifyName)) {
        m_registered |= kDeleteRegistered;
        QVN_LOG(s_procMgrLogger, DEBUG, L"Register the Process Deleted Notification successfully");
    } else {
        QVN_LOG(s_procMgrLogger, ERROR, L"Failed to register the Process Deleted Notification");
    }
}

void CProcMgr::UnregisterNotifications()
{
    // The names go with this manager, so an engine started again in the
    // process can register them, and no callback outlives its target.
    // Only what was registered: Create would start a notification's thread.
    const int registered = m_registered.exchange(0);
    try {
        // Nobody is told of processes once this manager goes: none are
        // watched until an engine started again sets what its mappings want.
        std::lock_guard<std::mutex> lock(m_filterLock);
        // Closed under the same lock WantProcessEvents takes: a request either finishes before
        // this point and is cleared below, or arrives later and is dropped.
        m_filterClosed = true;
        // Either condition is enough, since a filter can have been set even when both
        // registrations failed. With 13 registered, 13 & 12 gives 12, so the filters are cleared.
        if (m_filterSet || (registered & (kCreateRegistered | kDeleteRegistered)))
            UTILS::IProcessNotification::Create()->SetProgramFilter(Platform::CProgramFilter::None(),
                                                                    Platform::CProgramFilter::None());
        m_filterSet = false;
        // Each bit is tested on the value taken by the exchange, so a second call, which gets 0,
        // gives nothing back twice.
        if (registered & kNetworkRegistered)
            UTILS::INetworkNotification::Create()->UnregisterAddrChangeNotify(kNotifyName);
        if (registered & kCreateRegistered)
            UTILS::IProcessNotification::Create()->UnregisterCreateNotify(kNotifyName);
        if (registered & kDeleteRegistered)
            UTILS::IProcessNotification::Create()->UnregisterDeleteNotify(kNotifyName);
        if (registered & kLogonRegistered)
            UTILS::ILogonNotification::Create()->UnregisterLogonNotify(kNotifyName);
    } catch (...) {
        // Swallowed after logging because this also runs in the destructor, where an escaping
        // exception would terminate the process.
        QVN_LOG(s_procMgrLogger, ERROR, L"[CProcMgr::~CProcMgr] Failed to unregister the notifications");
    }
}

// Reads the reason and resets it in one go. Failures are logged and never stop the start: a
// missing entry gives 0, and if only the reset fails, the reason already read is still returned.
int CProcMgr::TakeShutdownReason()
{
    int reason = 0;
    try {
        auto dao = CBedrockSingleton<Vaultrow::CDAOFactory>::Instance().GetUserProfileEntryDAO();
        if (const auto entry = dao->GetUserProfileEntry(L"SHUTDOWN_REASON")) {
            const std::wstring value = entry->GetValue();
            // Leading digits only; anything else reads as 0.
            size_t i = 0;
            long long n = 0;
            // For "12ab" n becomes 1, then 12, and the loop ends at the letter; "-5" and an empty
            // value stop at once and leave 0.
            while (i < value.size() && std::iswdigit(value[i]) && n < 1000000000) {
                n = n * 10 + (value[i] - L'0');
                ++i;
            }
            reason = static_cast<int>(n);
        }
        if (!dao->Save(boost::make_shared<Vaultrow::CUserProfileEntry>(L"SHUTDOWN_REASON", L"0")))
            QVN_LOG(s_procMgrLogger, ERROR, L"[CProcMgr::Init] Failed to reset SHUTDOWN_REASON");
    } catch (const std::exception& e) {
        QVN_LOG(s_procMgrLogger, ERROR, L"[CProcMgr::Init] Failed to read SHUTDOWN_REASON: " << e.what());
    } catch (...) {
        QVN_LOG(s_procMgrLogger, ERROR, L"[CProcMgr::Init] Failed to read SHUTDOWN_REASON");
    }
    return reason;
}

// --- signals ---------------------------------------------------------------

bool CProcMgr::Running() { return getStatus() == STATUS_RUNNING; }

// An update raised while the manager is starting or stopping is dropped, not kept for later.
void CProcMgr::FireUpdate()
{
    if (Running())
        m_update();
}

// These fire without checking the state, unlike FireUpdate; for pauses and resumes
// ProcessPowerEvent makes that check itself. The slots run on the calling thread, so a slow slot
// delays the caller.
void CProcMgr::FireScriptComplete() { m_scriptComplete(); }
void CProcMgr::FireSchedulerPause() { m_schedulerPause(); }
void CProcMgr::FireSchedulerResume() { m_schedulerResume(); }
void CProcMgr::FireRouterPause() { m_routerPause(); }
void CProcMgr::FireRouterResume() { m_routerResume(); }

// A missing scheduler counts as not running. The lock stays held across IsPaused so that Done
// cannot clear the pointer in between.
bool CProcMgr::SchedulerRunning()
{
    std::shared_lock<std::shared_mutex> lock(m_childrenLock);
    return m_pScheduler && !m_pScheduler->IsPaused();
}

boost::signals2::connection CProcMgr::ConnectEvent(int kind, const boost::function<void()>& slot)
{
    switch (kind) {
    case EVENTS_UPDATE:
        return m_update.connect(slot);
    case SCRIPT_COMPLETE:
        return m_scriptComplete.connect(slot);
    case SCHEDULER_PAUSE:
        return m_schedulerPause.connect(slot);
    case SCHEDULER_RESUME:
        return m_schedulerResume.connect(slot);
    case ROUTER_PAUSE:
        return m_routerPause.connect(slot);
    case ROUTER_RESUME:
        return m_routerResume.connect(slot);
    case SHUTDOWN:
        return ConnectShutdown(slot);
    default:
        // An unknown kind yields an empty connection, on which disconnecting has no effect, so the
        // caller needs no special case.
        return boost::signals2::connection();
    }
}

void CProcMgr::WantProcessEvents(const Platform::CProgramFilter& created, const Platform::CProgramFilter& deleted)
{
    std::lock_guard<std::mutex> lock(m_filterLock);
    if (m_filterClosed)
        return;
    // Set before the call below, so that the filters are still cleared at the end if that call
    // throws.
    m_filterSet = true;
    UTILS::IProcessNotification::Create()->SetProgramFilter(created, deleted);
}

// The lock covers only the reading of the pointer. Code that needs the child to stay put while
// using it holds m_childrenLock for the whole use, as PublishMsg does.
CRouter* CProcMgr::GetRouter()
{
    std::shared_lock<std::shared_mutex> lock(m_childrenLock);
    return m_pRouter;
}

CScheduler* CProcMgr::GetScheduler()
{
    std::shared_lock<std::shared_mutex> lock(m_childrenLock);
    return m_pScheduler;
}

// A missing router counts as paused, so a suspend never waits for a router that does not exist.
bool CProcMgr::RouterPaused()
{
    std::shared_lock<std::shared_mutex> lock(m_childrenLock);
    return !m_pRouter || m_pRouter->IsPaused();
}

// --- messages --------------------------------------------------------------

bool CProcMgr::Deliver(CSubThread* child, const boost::shared_ptr<CMsgBase>& message)
{
    // The caller holds m_childrenLock. A missing child or queue is passed over without being an
    // error: the result tells only whether delivery to further receivers should go on.
    if (child) {
        if (CMsgQueue* queue = child->GetQueue())
            queue->Push(message->IsUrgent(), message);
    }
    return !IsEngineShuttingDown();
}

// All receivers get the same message object, not copies, so its fields must be set before it is
// published. A shutdown that begins between two receivers ends the delivery there.
void CProcMgr::PublishMsg(const boost::shared_ptr<CMsgBase>& message)
{
    if (!message || IsEngineShuttingDown())
        return;
    {
        std::shared_lock<std::shared_mutex> lock(m_childrenLock);
        if (!Deliver(m_pRouter, message) || !Deliver(m_pScheduler, message))
            return;
    }
    // Called after the lock is released: script threads are found through the pool, not through
    // the pointers the lock guards.
    Pool().PublishMsgToScripts(message);
}

void CProcMgr::PublishToScheduler(const boost::shared_ptr<CMsgBase>& message)
{
    if (!message || IsEngineShuttingDown())
        return;
    std::shared_lock<std::shared_mutex> lock(m_childrenLock);
    Deliver(m_pScheduler, message);
}

void CProcMgr::ProcessPowerEvent(const boost::shared_ptr<CMsgPowerEvent>& message)
{
    if (!message || IsEngineShuttingDown())
        return;
    switch (message->GetWParam()) {
    case 4: { // the system is about to suspend
        // Published before the pause signals, so the message is already in the queues when the
        // children are told to pause.
        PublishMsg(message);
        if (Running()) {
            FireSchedulerPause();
            FireRouterPause();
        }
        const int seconds = SuspendWaitSeconds();
        QVN_LOG(s_procMgrLogger, DEBUG,
                L"[CProcMgr::ProcessPowerEvent] Waiting for " << seconds << L" secs for scripts to finish");
        const auto started = std::chrono::steady_clock::now();
        // No time given means no wait (the pool would read another policy for 0).
        const bool finished =
            seconds > 0 ? Pool().WaitForScriptThreads(seconds) : Pool().NumberofActiveScripts(nullptr) == 0;
        // The time spent on scripts is charged against the same allowance, so scripts and router
        // together share the configured seconds.
        const long long tookMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        if (finished) {
            QVN_LOG(s_procMgrLogger, DEBUG, L"[CProcMgr::ProcessPowerEvent] All scripts are finished");
            WaitForRouterPause(static_cast<long long>(seconds) * 1000, tookMs);
        } else {
            // The allowance is used up here, so the router gets no further wait and only its state
            // is logged.
            QVN_LOG(s_procMgrLogger, DEBUG, L"[CProcMgr::ProcessPowerEvent] Not all scripts are finished");
            std::wstring actions;
            const int active = Pool().NumberofActiveScripts(&actions);
            QVN_LOG(s_procMgrLogger, DEBUG,
                    L"[CProcMgr::ProcessPowerEvent] Number of active script threads: " << active << L" acts: "
                                                                                      << actions);
            if (RouterPaused())
                QVN_LOG(s_procMgrLogger, DEBUG, L"[CProcMgr::ProcessPowerEvent] Router is paused");
            else
                QVN_LOG(s_procMgrLogger, DEBUG, L"[CProcMgr::ProcessPowerEvent] Router is not paused");
        }
        break;
    }
    case 7: // resume after a suspend
        // Must come before publishing, because Deliver reads the urgency at the moment it pushes.
        message->SetUrgent(true);
        if (!IsEngineShuttingDown())
            PublishMsg(message);
        // The shutdown state is asked again before each step, as a stop can begin while messages
        // or slots are being handled. The scheduler resumes before the router, the same order as
        // in the pause.
        if (!IsEngineShuttingDown() && Running())
            FireSchedulerResume();
        if (!IsEngineShuttingDown() && Running())
            FireRouterResume();
        break;
    default:
        PublishMsg(message);
        break;
    }
}

int CProcMgr::SuspendWaitSeconds()
{
    // Preset so that the default of 3 remains even if the policy call leaves the variable
    // untouched.
    int seconds = kDefaultSuspendWaitSecs;
    CBedrockSingleton<CRepository2>::Instance().GetPolicy(L"ACTION_PLC", L"SUSPEND_WAIT_TIME_IN_SECS",
                                                          kDefaultSuspendWaitSecs, &seconds);
    // The wait runs under the exports' lock, which a stop takes too: keep it short.
    if (seconds < 0 || seconds > kMaxSuspendWaitSecs) {
        // A setting of -5 becomes 0 and 900 becomes 600, while 0 and 600 themselves are accepted
        // as they are.
        const int used = seconds < 0 ? 0 : kMaxSuspendWaitSecs;
        QVN_LOG(s_procMgrLogger, WARN,
                L"[CProcMgr::ProcessPowerEvent] SUSPEND_WAIT_TIME_IN_SECS " << seconds << L" is outside 0.."
                                                                             << kMaxSuspendWaitSecs << L": using "
                                                                             << used);
        seconds = used;
    }
    return seconds;
}

void CProcMgr::WaitForRouterPause(long long waitMs, long long scriptWaitMs)
{
    if (RouterPaused()) {
        QVN_LOG(s_procMgrLogger, DEBUG, L"[CProcMgr::ProcessPowerEvent] Router is paused");
        return;
    }
    QVN_LOG(s_procMgrLogger, DEBUG, L"[CProcMgr::ProcessPowerEvent] Router is not paused");
    // With 3000 ms allowed and 1200 ms spent on scripts, 1800 ms remain. With 0 seconds configured
    // nothing remains, so the router's state is looked at just once.
    const long long remainMs = waitMs - scriptWaitMs;
    if (remainMs <= 0)
        return;
    QVN_LOG(s_procMgrLogger, DEBUG, L"[CProcMgr::ProcessPowerEvent] Wait for " << remainMs << L" ms for Router to pause");
    // Looks again every few milliseconds: the router usually pauses at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(remainMs);
    // Each look takes and releases the children's lock, so a stop can clear the pointers between
    // two looks; the router then counts as paused and the wait ends early.
    while (!RouterPaused() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Asked again because the loop ends both on a pause and on the deadline.
    if (RouterPaused())
        QVN_LOG(s_procMgrLogger, DEBUG, L"[CProcMgr::ProcessPowerEvent] Router is paused");
    else
        QVN_LOG(s_procMgrLogger, DEBUG, L"[CProcMgr::ProcessPowerEvent] Router is not paused after the wait");
}

// --- notifications ---------------------------------------------------------
// PublishMsg is called by its class name here: a notification thread reads
// no virtual table of an object that may be in its destruction.

void CProcMgr::OnIPAddrChanged()
{
    CTracer tracer(s_procMgrLogger, "CProcMgr::OnIPAddrChanged", __FILE__, __LINE__);
    QVN_LOG(s_procMgrLogger, DEBUG, L"[CProcMgr::OnIPAddrChanged] Received the IP Addr Change Event");
    CProcMgr::PublishMsg(boost::make_shared<CMsgIPAddrChange>());
}

void CProcMgr::OnProcessCreated()
{
    CTracer tracer(s_procMgrLogger, "CProcMgr::OnProcessCreated", __FILE__, __LINE__);
    QVN_LOG(s_procMgrLogger, DEBUG, L"[CProcMgr::OnProcessCreated] Received the Process Created Event");
    UTILS::IProcessNotification* process = UTILS::IProcessNotification::Create();
    // One callback may stand for several processes, so names are taken until an empty one comes
    // back: two waiting names give two messages, none gives no message.
    for (Text name = process->GetCreatedProcessName(); !name.empty(); name = process->GetCreatedProcessName()) {
        QVN_LOG(s_procMgrLogger, DEBUG, L"[CProcMgr::OnProcessCreated] sending message for " << name);
        PublishToScheduler(
            boost::make_shared<CMsgProcessChange>(CMsgProcessChange::PROCESS_CREATED, std::wstring(name)));
    }
}

void CProcMgr::OnProcessDeleted()
{
    CTracer tracer(s_procMgrLogger, "CProcMgr::OnProcessDeleted", __FILE__, __LINE__);
    QVN_LOG(s_procMgrLogger, DEBUG, L"[CProcMgr::OnProcessDeleted] Received the Process Deleted Event");
    UTILS::IProcessNotification* process = UTILS::IProcessNotification::Create();
    // Ended processes have their own source of names, drained in the same way; the scheduler tells
    // the two kinds apart by the code in the message.
    for (Text name = process->GetDeletedProcessName(); !name.empty(); name = process->GetDeletedProcessName()) {
        QVN_LOG(s_procMgrLogger, DEBUG, L"[CProcMgr::OnProcessDeleted] sending message for " << name);
        PublishToScheduler(
            boost::make_shared<CMsgProcessChange>(CMsgProcessChange::PROCESS_DELETED, std::wstring(name)));
    }
}

void CProcMgr::OnLogon(void* logon)
{
    CTracer tracer(s_procMgrLogger, "CProcMgr::OnLogon", __FILE__, __LINE__);
    QVN_LOG(s_procMgrLogger, DEBUG, L"[CProcMgr::OnLogon] Received the Logon Event");
    // The pointer must refer to a bool or be null, and null counts as true. The value is read here
    // and travels in the message, so the pointer is not needed afterwards.
    const bool* flag = static_cast<const bool*>(logon);
    CProcMgr::PublishMsg(boost::make_shared<CMsgLogon>(flag == nullptr || *flag));
}
