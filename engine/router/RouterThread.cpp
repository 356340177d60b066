// The router as the manager's child thread "Router": its start (the
// database cleaned and loaded from the stored bundles), its loop woken by
// the manager's signals, its queue, a change of the database and the pass
// time of a pass with work due, and the periodic work of its passes
// (test-stage reload, working-set trim, certificate bundle, clock-change
// check). Idle passes with nothing due are counted, not woken for.
#include "engine/router/Router.h"
#include "engine/router/RouterShared.h"
#include "engine/threads/CallGate.h"

#include "Common/RequestContext.h"
#include "dataaccess/DAOFactory.h"
#include "dataaccess/IActionDAO.h"
#include "dataaccess/IDeviceAttrQueueDAO.h"
#include "dataaccess/IScriptDAO.h"
#include "dataaccess/IScriptResultQueueDAO.h"
#include "dataaccess/ISecureFileDAO.h"
#include "engine/Repository2.h"
#include "engine/RulewrightExports.h"
#include "engine/ScriptThreadPool.h"
#include "engine/folders/EngineFolders.h"
#include "engine/messages/MsgQueue.h"
#include "engine/scheduler/SchedulerHost.h"
#include "logging/Logger.h"
#include "platform/process/WorkingSet.h"
#include "platform/text/TextUtil.h"
#include "portability/BedrockSingleton.h"
#include "utilities/CertMgr.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <exception>
#include <numeric>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <vector>

using namespace RouterShared;

namespace {

constexpr int kPassSeconds = 6;
constexpr int kCertPollPasses = 10;
constexpr int kDefaultWorkingSetFrequency = 60;
constexpr int kDefaultCertExpireMinutes = 240;
constexpr int kDefaultClockPoll = 600;
constexpr int kDefaultClockDebugPoll = 60;
// At most this many idle passes go by without a wake-up (an hour of 6-s
// passes), well within the watchdog's limit.
constexpr long long kMaxQuietPasses = 600;
constexpr long long kMaxWaitMs = 24LL * 3600 * 1000;

// Process-wide pass counters: they outlive a router, so an engine started
// again goes on counting where the last one stopped.
std::atomic<long long> s_certPasses{0};
std::atomic<long long> s_clockPasses{0};
// Unused until the first trim decision.
std::atomic<long long> s_idlePasses{-1};

int CmdlineOption(const wchar_t* name)
{
    int value = 0;
    Repo().GetCmdlineOption(name, 0, &value);
    return value;
}

std::wstring CmdlineText(const wchar_t* name)
{
    CRepository2::Text value;
    if (!Repo().GetCmdlineOption(name, value))
        return L"";
    return std::wstring(Platform::Trim(std::wstring_view(value.c_str())));
}

} // namespace

// Holds the router for every handler (the manager's signals and the
// queue's data signal); the destructor detaches it first.
struct CRouter::CTarget : CCallGate<CRouter> {};

CRouter::CRouter(ISchedulerHost* manager)
    : CSubThread(L"Router"), m_delayGenerator(std::random_device{}()), m_manager(manager),
      m_target(std::make_shared<CTarget>())
{
    m_target->Attach(this);
}

CRouter::~CRouter()
{
    // The handlers go first: a call from now on reaches nobody.
    m_target->Detach();
    // The download's client calls back into the router: released before it goes.
    if (m_stopDownload)
        m_stopDownload();
    SetMessageQueue(nullptr);
    delete m_pQueue.exchange(nullptr);
    if (m_manager)
        QVN_LOG(Log(), INFO, L"[Thread:" << Name() << L"] Shutting down thread");
    CloseStageWatch();
    m_eventsUpdateConnection.disconnect();
    m_resumeConnection.disconnect();
    m_pauseConnection.disconnect();
    m_shutdownConnection.disconnect();
    m_queueConnection.disconnect();
}

std::wstring CRouter::Name() const { return std::wstring(m_name.c_str()); }

void CRouter::SetScheduledDownload(ScheduleDownloadFn schedule, SuspendUpdateFn suspend, StopDownloadFn stop,
                                   DownloadVariablesFn variables)
{
    m_scheduleDownload = std::move(schedule);
    m_suspendUpdate = std::move(suspend);
    m_stopDownload = std::move(stop);
    m_downloadVariables = std::move(variables);
}

void CRouter::SetShutdownRequest(std::function<void()> shutdown) { m_shutdownRequest = std::move(shutdown); }

int CRouter::Init()
{
    QVN_LOG(Log(), INFO, L"[Thread:" << Name() << L"] Initializing thread");
    CMsgQueue* queue = CreateQueue();
    if (queue)
        m_queueConnection = queue->Connect([target = m_target] { target->Call([](CRouter& r) { r.OnQueueData(); }); });
    if (!m_queueConnection.connected()) {
        QVN_LOG(Log(), ERROR, L"[Thread:" << Name() << L"] Failed to create a CMsgQueue");
        return 1;
    }
    SetMessageQueue(queue);
    // A queue made early (so that no published message is missed) may hold
    // messages pushed before the handler was connected.
    if (queue->Size() > 0)
        m_messagePending.store(true);
    if (!RegisterForManagerEvents()) {
        QVN_LOG(Log(), ERROR, L"[Thread:" << Name() << L"] Failed to RegisterForManagerEvents");
        return 1;
    }
    EmptyTablesForCmdline();
    RemoveDeadActions();
    if (!IsRecryptDbSet())
        LoadActions(kTest);
    LoadActions(kProduction);
    ManagePolicies(true);

    const std::wstring actionList = CmdlineText(L"CMDLINE_ACTION_LIST");
    const std::wstring scriptList = CmdlineText(L"CMDLINE_SCRIPT_LIST");
    if (!actionList.empty()) {
        // A command-line run goes through its actions without pauses.
        Repo().SetPolicy(L"ACTION_PLC", L"SCRIPT_DELAY", 0, true, false);
        LoadCmdlineActions(actionList);
    } else if (!scriptList.empty()) {
        CreateCmdlineAction(scriptList);
    }
    InitHardwareID();
    InitUserProfileDefaults();
    SetNextMonitorTime(LocalNow());
    QVN_LOG(Log(), INFO, L"[Router::Init] Init complete");
    return 0;
}

void CRouter::EmptyTablesForCmdline()
{
    if (CmdlineOption(L"CMDLINE_RUN_ACTIONS") == 0 && CmdlineOption(L"CMDLINE_RUN_SCRIPTS") == 0)
        return;
    try {
        auto& factory = CBedrockSingleton<Vaultrow::CDAOFactory>::Instance();
        // Each table on its own: one that fails leaves the others emptied.
        const bool ok[] = {factory.GetSecureFileDAO()->Remove(), factory.GetActionDAO()->Remove(),
                           factory.GetScriptDAO()->Remove(), factory.GetScriptResultQueueDAO()->Remove(),
                           factory.GetDeviceAttrQueueDAO()->Remove()};
        for (bool removed : ok)
            if (!removed) {
                QVN_LOG(Log(), ERROR, L"[CRouter::Init] Failed emptying a table for the command-line run.");
                break;
            }
    } catch (...) {
        QVN_LOG(Log(), ERROR, L"[CRouter::Init] Vaultrow exception deleting tables.");
    }
}

bool CRouter::RegisterForManagerEvents()
{
    struct Slot {
        int kind;
        boost::signals2::connection* connection;
        void (CRouter::*handler)();
        const wchar_t* what;
    };
    const Slot slots[] = {
        {ISchedulerHost::ROUTER_PAUSE, &m_pauseConnection, &CRouter::OnPause, L"pause"},
        {ISchedulerHost::ROUTER_RESUME, &m_resumeConnection, &CRouter::OnResume, L"resume"},
        {ISchedulerHost::EVENTS_UPDATE, &m_eventsUpdateConnection, &CRouter::OnEventsUpdate, L"update"},
        {ISchedulerHost::SHUTDOWN, &m_shutdownConnection, &CRouter::OnShutdown, L"shutdown"},
    };
    bool ok = true;
    for (const Slot& slot : slots) {
        if (m_manager) {
            const auto handler = slot.handler;
            *slot.connection = m_manager->ConnectEvent(
                slot.kind, [target = m_target, handler] { target->Call([handler](CRouter& r) { (r.*handler)(); }); });
        }
        if (!slot.connection->connected()) {
            QVN_LOG(Log(), ERROR, L"[Thread:" << Name() << L"] Error registering " << slot.what << L" event");
            ok = false;
        }
    }
    return ok;
}

void CRouter::Done() { QVN_LOG(Log(), INFO, L"[Thread:" << Name() << L"] Done thread"); }

void CRouter::Wake()
{
    {
        std::lock_guard<std::mutex> lock(m_wakeLock);
        if (m_woken)
            return;
        m_woken = true;
    }
    m_wakeFd.Signal();
}

void CRouter::OnPause()
{
    m_pauseRequested.store(true);
    Wake();
}

void CRouter::OnResume()
{
    m_resumeRequested.store(true);
    Wake();
}

void CRouter::OnEventsUpdate()
{
    m_eventsUpdateRequested.store(true);
    Wake();
}

void CRouter::OnShutdown()
{
    m_shutdownRequested.store(true);
    if (CMsgQueue* queue = GetQueue())
        queue->Stop();
    Wake();
}

void CRouter::OnQueueData()
{
    m_messagePending.store(true);
    Wake();
}

void CRouter::ResumeScheduler()
{
    if (m_manager && m_manager->Running())
        m_manager->FireSchedulerResume();
}

void CRouter::Run()
{
    QVN_LOG(Log(), INFO, L"[Thread:" << Name() << L"] Started thread");
    PurgeDownloadFolder();
    CheckActionLastRun();
    if (CmdlineOption(L"CMDLINE_NO_DOWNLOAD") != 0) {
        QVN_LOG(Log(), INFO, L"[Router::Run] Resume Scheduler, downloads not enabled");
        ResumeScheduler();
    } else {
        // The download hands this map to its client as the client's variables.
        if (m_downloadVariables) {
            HAULVariableMap vars;
            GetHAULVariableMap(vars);
            m_downloadVariables(vars);
        }
        // 3: an update waits in the staging folder; its flow resumes the scheduler.
        const int scheduled = m_scheduleDownload ? m_scheduleDownload(m_manager) : 0;
        if (scheduled != 3) {
            QVN_LOG(Log(), INFO, L"[Router::Run] Resume Scheduler since there are not updates at staging");
            ResumeScheduler();
        }
    }
    OpenStageWatch();
    while (!m_shutdownRequested.load())
        RunPass();
    CloseStageWatch();
}

void CRouter::OpenStageWatch()
{
    if (!m_stageWatchWanted || m_stageWatch >= 0)
        return;
    // Every write of the database (another process's too) shows in its
    // folder: the file itself and its write-ahead log.
    const std::string folder = ReadAgentFolders(m_agentFolders).Data();
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd >= 0 && !folder.empty() &&
        ::inotify_add_watch(fd, folder.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_TO) >=
            0) {
        m_stageWatch = fd;
        return;
    }
    if (fd >= 0)
        ::close(fd);
    QVN_LOG(Log(), DEBUG,
            L"[Router::Run] the database's folder cannot be watched: the test stage is loaded in every idle pass");
}

void CRouter::DrainStageWatch()
{
    if (m_stageWatch < 0)
        return;
    alignas(inotify_event) char buf[4096];
    while (::read(m_stageWatch, buf, sizeof(buf)) > 0) {
    }
}

void CRouter::CloseStageWatch()
{
    if (m_stageWatch >= 0)
        ::close(m_stageWatch);
    m_stageWatch = -1;
}

long long CRouter::QuietPasses()
{
    // Without the watch the test stage is loaded in every idle pass.
    if (m_stageWatch < 0 || (m_stageChanged && !IsRecryptDbSet()) || !m_wakeFd.Valid())
        return 0;
    long long quiet = kMaxQuietPasses;
    if (CmdlineOption(L"CMDLINE_NO_CERT_POLL") == 0)
        quiet = std::min(quiet, (kCertPollPasses - s_certPasses.load() % kCertPollPasses) % kCertPollPasses);
    // The clock is checked at the first count n whose n x 6 s is a multiple of the poll.
    const long long poll = ClockPollSeconds();
    const long long step = poll / std::gcd(poll, static_cast<long long>(kPassSeconds));
    const long long next = s_clockPasses.load() + 1;
    quiet = std::min(quiet, (step - next % step) % step);
    if (CBedrockSingleton<CScriptThreadPool>::Instance().NumberofActiveScripts(nullptr) != 0) {
        quiet = std::min(quiet, WatchdogCallsUntilLook());
    } else {
        const long long idle = s_idlePasses.load();
        const long long every = static_cast<long long>(PositivePolicy(L"ACTION_PLC", L"WORKINGSETSIZE_FREQUENCY",
                                                                      kDefaultWorkingSetFrequency)) *
                                10;
        quiet = std::min(quiet, idle < 0 ? 0 : (every - idle % every) % every);
    }
    return std::max(quiet, 0LL);
}

void CRouter::SkipQuietPasses(long long passes)
{
    if (passes <= 0)
        return;
    // What those idle passes would have counted, none of them due.
    if (CmdlineOption(L"CMDLINE_NO_CERT_POLL") == 0)
        s_certPasses.fetch_add(passes);
    s_clockPasses.fetch_add(passes);
    if (CBedrockSingleton<CScriptThreadPool>::Instance().NumberofActiveScripts(nullptr) == 0 &&
        s_idlePasses.load() >= 0)
        s_idlePasses.fetch_add(passes);
    SkipWatchdogCalls(passes);
}

long long CRouter::WaitForPass()
{
    using Clock = std::chrono::steady_clock;
    const long long passMs = std::max<long long>(m_passWait.count(), 1);
    const long long quiet = QuietPasses();
    const auto start = Clock::now();
    auto deadline = start + std::chrono::milliseconds(std::min(passMs * (quiet + 1), kMaxWaitMs));
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_wakeLock);
            if (m_woken)
                break;
        }
        const auto now = Clock::now();
        if (now >= deadline)
            break;
        const long long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        // Once a change is known the rest of its writes wake nobody: the
        // pass drains them before it loads.
        pollfd fds[2] = {{m_wakeFd.Fd(), POLLIN, 0}, {m_stageChanged ? -1 : m_stageWatch, POLLIN, 0}};
        const int rc = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (rc <= 0)
            continue;
        if (fds[0].revents)
            m_wakeFd.Drain();
        if (fds[1].revents) {
            if (fds[1].revents & POLLIN)
                DrainStageWatch();
            else
                CloseStageWatch();
            m_stageChanged = true;
            // Loaded in the next pass, not at once: a busy database brings
            // no more passes than the pass time allows.
            const long long waited =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() / passMs;
            deadline = std::min(deadline, start + std::chrono::milliseconds(passMs * (waited + 1)));
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_wakeLock);
        // Reset before the flags are read: a request from here on wakes the next wait.
        m_woken = false;
        m_wakeFd.Drain();
    }
    const long long elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() / passMs;
    return std::min(quiet, elapsed);
}

void CRouter::RunPass()
{
    const long long skipped = WaitForPass();
    if (m_shutdownRequested.load())
        return;
    SkipQuietPasses(skipped);

    bool requested = false;
    if (m_pauseRequested.exchange(false)) {
        m_paused.store(true);
        QVN_LOG(Log(), INFO, L"[Router::Run] Router paused");
        requested = true;
    }
    if (m_resumeRequested.exchange(false)) {
        m_paused.store(false);
        QVN_LOG(Log(), INFO, L"[Router::Run] Router resumed");
        requested = true;
    }
    if (m_eventsUpdateRequested.exchange(false)) {
        QVN_LOG(Log(), INFO, L"[Router::Run] Event update");
        requested = true;
    }
    if (m_messagePending.load() && !m_paused.load()) {
        // DEBUG: one a wake; each message logs its own line.
        QVN_LOG(Log(), DEBUG, L"[Router::Run] Process msg");
        // Cleared first: a push during the drain sets it again.
        m_messagePending.store(false);
        DrainQueue();
    } else if (!requested) {
        IdlePass();
    }
    // A stop may already have deleted the scheduler the clock check uses.
    if (m_shutdownRequested.load())
        return;
    PollCertificate();
    PollClock();
}

void CRouter::DrainQueue()
{
    // Only what is queued now: messages that keep coming must not hold back
    // the pause and resume requests and the pass's own polls.
    CMsgQueue* queue = GetQueue();
    const int queued = queue ? queue->Size() : 0;
    for (int taken = 0; taken < queued && !m_shutdownRequested.load() && queue->Size() > 0; ++taken) {
        const boost::shared_ptr<CMsgBase> message = queue->Pop();
        if (!message) {
            if (!queue->IsStopped())
                QVN_LOG(Log(), ERROR, L"[Thread: " << Name() << L"] Failed removing a CMsgQueue.");
            return;
        }
        try {
            ProcessMsg(message);
        } catch (const std::exception& e) {
            QVN_LOG(Log(), ERROR, L"[CRouter::ProcessMsg] Failed handling a message: " << e.what());
        } catch (...) {
            QVN_LOG(Log(), ERROR, L"[CRouter::ProcessMsg] Failed handling a message.");
        }
    }
}

void CRouter::IdlePass()
{
    QVN_LOG(Log(), INFO, L"[Router::Run] timer expired");
    MonitorScriptThreads();
    // The watchdog may just have stopped the engine.
    if (m_shutdownRequested.load())
        return;
    if (CBedrockSingleton<CScriptThreadPool>::Instance().NumberofActiveScripts(nullptr) != 0)
        return;
    if (!IsRecryptDbSet()) {
        // Cleared first: a write during the load is seen by the next pass.
        DrainStageWatch();
        m_stageChanged = false;
        LoadActions(kTest);
    }
    TrimWorkingSet();
}

int CRouter::PositivePolicy(const wchar_t* policy, const wchar_t* key, int defaultValue)
{
    int value = defaultValue;
    Repo().GetPolicy(policy, key, defaultValue, &value);
    if (value > 0)
        return value;
    // Warned once per value: the loop reads it every pass.
    const std::wstring name = std::wstring(policy) + L"/" + key;
    const auto warned = m_divisorWarned.find(name);
    if (warned == m_divisorWarned.end() || warned->second != value) {
        m_divisorWarned[name] = value;
        QVN_LOG(Log(), WARN,
                L"[Router::Run] " << name << L" is " << value << L", not above 0; using " << defaultValue);
    }
    return defaultValue;
}

void CRouter::TrimWorkingSet()
{
    const long long every =
        static_cast<long long>(PositivePolicy(L"ACTION_PLC", L"WORKINGSETSIZE_FREQUENCY", kDefaultWorkingSetFrequency)) *
        10;
    long long unused = -1;
    s_idlePasses.compare_exchange_strong(unused, every);
    const long long before = s_idlePasses.fetch_add(1);
    if (before % every != 0)
        return;
    QVN_LOG(Log(), INFO, L"[Router::Run] shrinking");
    Platform::TrimWorkingSet();
    s_idlePasses.store(1);
}

void CRouter::ResetPassCountersForTests()
{
    s_certPasses.store(0);
    s_clockPasses.store(0);
    s_idlePasses.store(-1);
    ResetWatchdogCallsForTests();
}

void CRouter::PollCertificate()
{
    if (CmdlineOption(L"CMDLINE_NO_CERT_POLL") != 0)
        return;
    if (s_certPasses.fetch_add(1) % kCertPollPasses != 0)
        return;
    int minutes = kDefaultCertExpireMinutes;
    Repo().GetPolicy(L"UPDATE_PLC", L"CERT_EXPIRE_TIME_IN_MIN", kDefaultCertExpireMinutes, &minutes);
    QVN_LOG(Log(), DEBUG, L"[Router::Run] Refreshing the certificate bundle older than " << minutes << L" minutes");
    try {
        UTILS::ICertMgr::Create()->UpdateCert(minutes);
    } catch (...) {
        QVN_LOG(Log(), ERROR, L"[Router::Run] Failed refreshing the certificate bundle");
    }
}

int CRouter::ClockPollSeconds()
{
    return IsRecryptDbSet() ? PositivePolicy(L"ACTION_PLC", L"SYSTEM_TIME_CHANGE_POLL", kDefaultClockPoll)
                            : PositivePolicy(L"ACTION_PLC", L"SYSTEM_TIME_CHANGE_DEBUG_POLL", kDefaultClockDebugPoll);
}

void CRouter::PollClock()
{
    const int poll = ClockPollSeconds();
    const long long passes = s_clockPasses.fetch_add(1) + 1;
    if ((passes * kPassSeconds) % poll == 0)
        CheckActionLastRun();
}

QVN::CQvnTime CRouter::GetNextMonitorTime() const
{
    std::lock_guard<std::mutex> lock(m_monitorLock);
    return m_nextMonitorTime;
}

void CRouter::SetNextMonitorTime(const QVN::CQvnTime& time)
{
    std::lock_guard<std::mutex> lock(m_monitorLock);
    m_nextMonitorTime = time;
}
