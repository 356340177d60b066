// The start and stop of the engine: the exports a host calls to start it,
// stop it and ask for its logs, the stop hand-shake through named events,
// and the process-wide state the rest of the engine reads.
#include "engine/RulewrightExports.h"

#include "Common/EngineServices.h"
#include "dataaccess/DAOFactory.h"
#include "engine/Repository2.h"
#include "engine/exports/EngineStart.h"
#include "engine/hostlink/HostCallbacks.h"
#include "engine/procmgr/ProcMgr.h"
#include "engine/threads/KeptThreads.h"
#include "logging/Logger.h"
#include "logging/LoggingSystem.h"
#include "platform/ipc/NamedObjects.h"
#include "platform/text/Utf.h"
#include "portability/Event.h"
#include "engine/folders/EngineFolders.h"
#include "utilities/FileVersionInfo.h"

#include <boost/make_shared.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <thread>

namespace {

CLogger s_engineStartLogger("CRulewrightApp");

std::atomic<int> g_engineMode{0};
std::atomic<int> g_shutdownReason{0};
std::atomic<CProcMgr*> g_pProcMgr{nullptr};
std::recursive_mutex g_startupMutex;
// One stop at a time: a second StopRulewright waits for the first.
std::mutex g_stopMutex;
std::atomic<int> g_stopWaitMs{30000};
std::mutex g_factoryLock;
ProcMgrFactory g_factory;

// Handed in as the library loads, not at the engine's start: the router's
// helpers and the proxies also serve exports and tests that run without a
// started engine. Never destroyed: the library's threads may call at exit.
[[maybe_unused]] const bool s_servicesHanded = [] {
    CommonServices::UseEngine(NewEngineServices(EngineAgentFolders));
    return true;
}();

const wchar_t* const kStopInspectionEvent = L"STOP_IA_SERVICE_EVENT";
const wchar_t* const kStopServiceEvent = L"STOP_TLV_SERVICE_EVENT";
const wchar_t* const kStopScriptThreadEvent = L"STOP_007_SCRIPT_THREAD_EVENT";

// Sets (and with pulse, resets at once) an event some other program made;
// a missing one is no error.
void SignalNamedEvent(const wchar_t* name, bool pulse)
{
    Platform::CNamedObject event;
    const uint32_t opened = Platform::OpenNamedEvent(name, event);
    if (opened == Platform::ERROR_FILE_NOT_FOUND)
        return;
    if (opened != Platform::ERROR_SUCCESS) {
        QVN_LOG(s_engineStartLogger, ERROR, L"[ShutDown] Cannot open the event " << name << L": error " << opened);
        return;
    }
    Platform::SetNamedEvent(event);
    if (pulse)
        Platform::ResetNamedEvent(event);
}

void StoreShutdownReason(int reason)
{
    try {
        auto dao = CBedrockSingleton<Vaultrow::CDAOFactory>::Instance().GetUserProfileEntryDAO();
        if (!dao->Save(boost::make_shared<Vaultrow::CUserProfileEntry>(L"SHUTDOWN_REASON", std::to_wstring(reason))))
            QVN_LOG(s_engineStartLogger, ERROR, L"[StopRulewright] Failed to store SHUTDOWN_REASON " << reason);
    } catch (const std::exception& e) {
        QVN_LOG(s_engineStartLogger, ERROR, L"[StopRulewright] Failed to store SHUTDOWN_REASON " << reason << L": " << e.what());
    } catch (...) {
        QVN_LOG(s_engineStartLogger, ERROR, L"[StopRulewright] Failed to store SHUTDOWN_REASON " << reason);
    }
}

void LogHostVersion()
{
    try {
        const auto info = UTILS::IFileVersionInfo::Create(1252, 1033);
        std::wstring version;
        if (info && info->GetVersionInfo(L""))
            version = info->GetProdVersion();
        QVN_LOG(s_engineStartLogger, INFO, L"[InitializeRulewright] version: " << version);
    } catch (...) {
        QVN_LOG(s_engineStartLogger, INFO, L"[InitializeRulewright] version: ");
    }
}

// True when the event is set within the time (looked at every 5 ms).
bool WaitForEvent(const boost::shared_ptr<QVN::EventMgr::CEvent>& event, int milliseconds)
{
    if (!event)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!event->isSignalled()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool StartScriptEngine(bool serviceMode)
{
    CTracer tracer(s_engineStartLogger, "StartScriptEngine", __FILE__, __LINE__);
    if (CProcMgr* running = g_pProcMgr.load()) {
        // A manager whose start failed stays here until the stop: nothing runs.
        if (running->IsOk() && running->getStatus() == CManagerThread::STATUS_RUNNING)
            return true;
        QVN_LOG(s_engineStartLogger, ERROR, L"[StartScriptEngine] The engine's last start failed: stop it first");
        return false;
    }
    ProcMgrFactory factory;
    {
        std::lock_guard<std::mutex> lock(g_factoryLock);
        factory = g_factory;
    }
    CProcMgr* manager = factory ? factory(serviceMode) : new (std::nothrow) CProcMgr(serviceMode);
    if (!manager) {
        QVN_LOG(s_engineStartLogger, ERROR, L"[StartScriptEngine] Failed to create the process manager");
        return false;
    }
    // Read when needed: a later SetRulewrightBaseFolder reaches the running engine.
    manager->SetAgentFolders(EngineAgentFolders);
    g_pProcMgr.store(manager);
    manager->Start();
    if (!manager->WaitToRun()) {
        QVN_LOG(s_engineStartLogger, ERROR, L"Scheduler, Router, and Script Threads Did Not Initialize Correctly");
        return false;
    }
    SetEngineRequests(manager);
    return true;
}

int StopScriptEngine()
{
    CTracer tracer(s_engineStartLogger, "StopScriptEngine", __FILE__, __LINE__);
    CProcMgr* manager = g_pProcMgr.load();
    if (!manager)
        return 1;
    // The exports stop reaching it (waiting for calls in progress).
    // The address and process notifications are not cancelled: they are
    // process-wide and the file request manager listens to the address
    // one too. The manager's Done gives its registrations back.
    SetEngineRequests(nullptr);
    if (manager->getStatus() == CManagerThread::STATUS_RUNNING) {
        manager->FireSchedulerPause();
        manager->FireRouterPause();
    }
    manager->Stop();
    if (!WaitForEvent(manager->GetDoneEvent(), g_stopWaitMs.load()))
        QVN_LOG(s_engineStartLogger, ERROR, L"Some Threads Did Not Complete");
    // A manager whose thread or children still run is kept alive (and
    // deleted by a later reap once they end): deleting it would pull the
    // objects from under running threads.
    if (!CKeptThreads::DeleteManager(manager))
        QVN_LOG(s_engineStartLogger, ERROR, L"[StopScriptEngine] The process manager still runs: its object is kept");
    g_pProcMgr.store(nullptr);
    return 1;
}

} // namespace

void SetEngineStopWaitMs(int milliseconds) { g_stopWaitMs.store(milliseconds); }

void SetProcMgrFactory(ProcMgrFactory factory)
{
    std::lock_guard<std::mutex> lock(g_factoryLock);
    g_factory = std::move(factory);
}

extern "C" {

int SetRulewrightBaseFolder(const char* base)
{
    if (base && base[0] == '/') {
        const Platform::CAgentFolders folders = Platform::CAgentFolders::FromBase(base);
        if (EngineAgentFolders() != folders)
            SetEngineAgentFolders(folders);
        // Relative repository paths lie below the base: read when saved or loaded.
        CBedrockSingleton<CRepository2>::Instance().SetAgentFolders(EngineAgentFolders);
        return 1;
    }
    QVN_LOG(s_engineStartLogger, ERROR, L"[SetRulewrightBaseFolder] no absolute base folder given: \""
                                           << (base ? Platform::Utf8ToWide(base) : std::wstring(L"(null)")) << L"\"");
    return 0;
}

int InitializeRulewright(unsigned long, QvReserved1CB reserved1, QvReserved2CB reserved2,
                         QvRemediateNotifyCB remediateNotify, QvNewActionsCB newActions,
                         QvNotificationCB notification, QvMessageBoxCB messageBox, QvDataChangeCB dataChange,
                         QvStateChangesCB stateChanges, QvDialogCB dialog, int mode, bool)
{
    HostCallbacks callbacks;
    callbacks.reserved1 = reserved1;
    callbacks.reserved2 = reserved2;
    callbacks.remediateNotify = remediateNotify;
    callbacks.newActions = newActions;
    callbacks.notification = notification;
    callbacks.messageBox = messageBox;
    callbacks.dataChange = dataChange;
    callbacks.stateChanges = stateChanges;
    callbacks.dialog = dialog;
    SetHostCallbacks(callbacks);
    g_engineMode.store(mode);

    LogHostVersion();
    InstallChangeCallback();
    CheckAndAdjustEnv();

    std::lock_guard<std::recursive_mutex> lock(g_startupMutex);
    bool started = false;
    try {
        started = StartScriptEngine(mode != 1);
    } catch (const std::exception& e) {
        QVN_LOG(s_engineStartLogger, ERROR, L"[InitializeRulewright] " << e.what());
    } catch (...) {
        QVN_LOG(s_engineStartLogger, ERROR, L"[InitializeRulewright] Unknown exception while starting");
    }
    if (started)
        return 1;
    QVN_LOG(s_engineStartLogger, ERROR, L"[InitializeRulewright] ScriptEngine failed to initialize correctly");
    ShutDown();
    return 0;
}

int StopRulewright(int reason)
{
    std::lock_guard<std::mutex> stop(g_stopMutex);
    if (reason != 0)
        g_shutdownReason.store(reason);
    StoreShutdownReason(g_shutdownReason.load());
    QVN_LOG(s_engineStartLogger, DEBUG, L"Calling m_fire_OnStateChangesCB_func");
    if (const QvStateChangesCB stateChanges = GetHostCallbacks().stateChanges)
        stateChanges(L"STOPPED");
    else
        QVN_LOG(s_engineStartLogger, ERROR, L"[StopRulewright] null callback m_fire_OnStateChangesCB_func");
    int result = 1;
    {
        // A start under way publishes its manager before it runs: wait for
        // it, so that the manager it makes is the one stopped here.
        std::lock_guard<std::recursive_mutex> start(g_startupMutex);
        result = StopScriptEngine();
    }
    // Stopped: an engine started again in this process starts afresh.
    g_shutdownReason.store(0);
    SetEngineShuttingDown(false);
    return result;
}

void ShutDown()
{
    SetEngineShuttingDown(true);
    g_shutdownReason.store(2);
    SignalNamedEvent(g_engineMode.load() == 1 ? kStopInspectionEvent : kStopServiceEvent, false);
}

void StopAllPolicyRuntimeThreads() { SignalNamedEvent(kStopScriptThreadEvent, true); }

void GatherLogs() { CLoggingSystem::Instance().ArchiveLogs(); }

int CheckAndAdjustEnv()
{
    // Each Lua state is given the engine folder as its module path, so the
    // variable is only reported: changing the environment while threads
    // run is not safe.
    const char* value = std::getenv("LUA_CPATH");
    if (!value) {
        QVN_LOG(s_engineStartLogger, DEBUG, L"[CheckAndAdjustEnv] LUA_CPATH is not set");
        return 1;
    }
    QVN_LOG(s_engineStartLogger, DEBUG, L"[CheckAndAdjustEnv] No need to adjust LUA_CPATH: " << value);
    if (std::string(value).find(";;") == std::string::npos)
        QVN_LOG(s_engineStartLogger, DEBUG, L"[CheckAndAdjustEnv] LUA_CPATH is left as it is: modules load from the engine folder");
    return 1;
}

} // extern "C"
