// The router's housekeeping: old files of the scripts' default download
// folder, the clock set back behind the actions' last runs, and scripts
// that run too long.
#include "engine/router/Router.h"
#include "engine/router/RouterShared.h"

#include "dataaccess/DAOFactory.h"
#include "dataaccess/IActionDAO.h"
#include "engine/Repository2.h"
#include "engine/RulewrightExports.h"
#include "engine/ScriptThreadPool.h"
#include "engine/folders/EngineFolders.h"
#include "engine/messages/Messages.h"
#include "engine/messages/MsgQueue.h"
#include "engine/scheduler/SchedulerHost.h"
#include "logging/Logger.h"
#include "platform/product/AgentFolders.h"
#include "platform/text/Utf.h"
#include "portability/BedrockSingleton.h"
#include "utilities/FileUtils.h"

#include <boost/make_shared.hpp>

#include <climits>

#include <sys/stat.h>

using namespace RouterShared;

namespace {

constexpr int kDefaultExpireDays = 7;
constexpr int kNoPurge = -1;
constexpr int kDefaultMaxRunMinutes = 120;
// A clock set back this far behind the last run makes every action due.
constexpr long long kClockLagThreshold = 600;
constexpr int kWatchdogEvery = 10;
constexpr int kRouterOrigin = 4;

// Process-wide: the watchdog looks on its first call and then every tenth.
std::atomic<long long> s_watchdogCalls{0};

} // namespace

void CRouter::ResetWatchdogCallsForTests()
{
    s_watchdogCalls.store(0);
}

void CRouter::PurgeDownloadFolder()
{
    int days = kDefaultExpireDays;
    Repo().GetPolicy(L"UPDATE_PLC", L"DOWNLOAD_FILES_EXPIRE_TIME_IN_DAYS", kDefaultExpireDays, &days);
    if (days == kNoPurge)
        return;
    if (days < 0) {
        QVN_LOG(Log(), WARN,
                L"[CRouter::PurgeDownloadFolder] UPDATE_PLC/DOWNLOAD_FILES_EXPIRE_TIME_IN_DAYS "
                    << days << L" is no age; nothing purged");
        return;
    }
    const std::wstring base = Platform::Utf8ToWide(ReadAgentFolders(m_agentFolders).Base()); // ends with "/" when set
    if (base.empty()) {
        // The folder would be relative to whatever the current folder is.
        QVN_LOG(Log(), ERROR, L"failed to clean up the default download folder: no base data folder");
        return;
    }
    const std::wstring name = Platform::WideFolderName(Platform::kAgentDownloadFolderName);
    const std::wstring folder = base + name + L"/";
    // A link would have the purge delete old files wherever it points.
    struct stat st;
    if (::lstat(Platform::WideToUtf8(base + name).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        QVN_LOG(Log(), ERROR,
                L"failed to clean up the default download folder: " << folder << L" is a symbolic link");
        return;
    }
    const unsigned long long minutes = static_cast<unsigned long long>(days) * 1440;
    const unsigned int age = minutes > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(minutes);
    // The folder stays: the host makes it at start for the scripts' downloads.
    if (CleanupOldFiles(folder, age, true))
        QVN_LOG(Log(), DEBUG, L"Clean up the default download folder successfully");
    else
        QVN_LOG(Log(), ERROR, L"failed to clean up the default download folder");
}

void CRouter::CheckActionLastRun()
{
    try {
        const QVN::_QvnTM maxLastRun = CBedrockSingleton<Vaultrow::CDAOFactory>::Instance().GetActionDAO()->GetMaxLastRun();
        if (maxLastRun.year == 0) {
            QVN_LOG(Log(), DEBUG, L"[CRouter::CheckActionLastRun] Max Last Run time of actions is empty");
            return;
        }
        const QVN::CQvnTime now = LocalNow();
        const long long lag = (QVN::CQvnTime(maxLastRun) - now).GetTotalSeconds();
        if (lag < 1) {
            CTracer trace(Log(), L"_T(\"[CRouter::CheckActionLastRun] Current system time is later than act max last run time\")",
                          __FILE__, __LINE__);
            return;
        }
        QVN_LOG(Log(), DEBUG,
                L"[CRouter::CheckActionLastRun] Current system time lags behind act max last run time in " << lag
                                                                                                            << L" secs");
        if (lag < kClockLagThreshold)
            return;
        QVN_LOG(Log(), DEBUG,
                L"[CRouter::CheckActionLastRun] Reset the NextRun time of all runnable actions since lag time exceeds "
                L"threashold");
        CSubThread* scheduler = m_scheduler.load();
        CMsgQueue* queue = scheduler ? scheduler->GetQueue() : nullptr;
        if (queue)
            queue->Push(false, boost::make_shared<CMsgRunNow>(kRouterOrigin, L"%"));
        else
            QVN_LOG(Log(), ERROR, L"[CRouter::CheckActionLastRun] Failed to get scheduler queue");
        SetNextMonitorTime(now);
    } catch (const std::exception& e) {
        QVN_LOG(Log(), ERROR, L"[CRouter::CheckActionLastRun] Failed checking the actions' last run: " << e.what());
    } catch (...) {
        QVN_LOG(Log(), ERROR, L"[CRouter::CheckActionLastRun] Failed checking the actions' last run.");
    }
}

void CRouter::MonitorScriptThreads()
{
    if (s_watchdogCalls.fetch_add(1) % kWatchdogEvery != 0)
        return;
    LookForHangingScripts();
}

long long CRouter::WatchdogCallsUntilLook()
{
    return (kWatchdogEvery - s_watchdogCalls.load() % kWatchdogEvery) % kWatchdogEvery;
}

void CRouter::SkipWatchdogCalls(long long calls)
{
    if (calls <= 0)
        return;
    const long long before = s_watchdogCalls.fetch_add(calls);
    // One look for those passed over, so that the monitor's time stays
    // current: the first look after a long rest would read as a clock
    // moved ahead and switch the watchdog off.
    const long long firstLook = (before + kWatchdogEvery - 1) / kWatchdogEvery * kWatchdogEvery;
    if (firstLook < before + calls)
        LookForHangingScripts();
}

void CRouter::LookForHangingScripts()
{
    // A limit of 0 or less would stop the engine for any script that runs.
    const long long limit =
        static_cast<long long>(PositivePolicy(L"ACTION_PLC", L"MAX_ALLOWED_ACTION_RUN_IN_MIN", kDefaultMaxRunMinutes)) *
        60;
    const QVN::CQvnTime now = LocalNow();
    const QVN::CQvnTime next = GetNextMonitorTime();
    const long long elapsed = (now - next).GetTotalSeconds();
    if (elapsed > limit) {
        QVN_LOG(Log(), DEBUG,
                L"[CRouter::MonitorScriptThreads] The system clock is moved ahead by "
                    << elapsed << L" secs, disable the monitor for " << limit << L" secs");
        SetNextMonitorTime(now + QVN::CQvnTimeDuration(static_cast<std::int64_t>(limit)));
        return;
    }
    if (next > now) {
        CTracer trace(Log(), L"_T(\"[CRouter::MonitorScriptThreads] Won't monitor since next monitor time is not reached\")",
                      __FILE__, __LINE__);
        return;
    }
    SetNextMonitorTime(now);
    // The pool times the runs on the steady clock: a step of the wall clock
    // makes no script look hung.
    if (!Pool().isAnyActionsHanging(static_cast<std::int64_t>(limit)))
        return;
    QVN_LOG(Log(), INFO, L"[CRouter::MonitorScriptThreads] Some script threads are running longer than threshold");
    if (m_updateInProgress.load()) {
        QVN_LOG(Log(), INFO,
                L"[CRouter::MonitorScriptThreads] Won't shutdown of Policy Engine since update is in progress");
        return;
    }
    if (m_suspendUpdate && m_suspendUpdate())
        QVN_LOG(Log(), DEBUG, L"[CRouter::MonitorScriptThreads] Suspend the update");
    if (Pool().CancelAllScripts(m_manager, -1, -1))
        QVN_LOG(Log(), DEBUG, L"[Router::MonitorScriptThreads] Scheduler and Script Threads are paused");
    else
        QVN_LOG(Log(), DEBUG, L"[Router::MonitorScriptThreads] Scheduler and Script Threads are not paused successfully");
    QVN_LOG(Log(), INFO, L"[CRouter::MonitorScriptThreads] Send Msg to Shutdown Policy Engine");
    if (m_shutdownRequest)
        m_shutdownRequest();
    else
        ShutDown();
}
