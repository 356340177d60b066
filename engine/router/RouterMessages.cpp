// What the router does with the messages taken from its queue: the update
// messages of a synchronisation (stop the scripts before program files are
// replaced, load the staged bundle, let the scheduler run again, upload
// what was gathered since the last one), the notifications published to
// every engine thread (logged; a logon also refreshes the user's entries of
// the request context), and its own repair request, which reloads the
// production stage.
#include "engine/router/Router.h"
#include "engine/router/RouterShared.h"

#include "Common/RequestContext.h"
#include "engine/ScriptThreadPool.h"
#include "engine/hostlink/HostCallbacks.h"
#include "engine/messages/Messages.h"
#include "engine/scheduler/SchedulerHost.h"
#include "logging/Logger.h"
#include "platform/text/Utf.h"
#include "portability/BedrockSingleton.h"
#include "portability/EventUtils.h"
#include "utilities/CertMgr.h"

#include <exception>

using namespace RouterShared;

namespace {

template <typename T>
bool Is(const boost::shared_ptr<CMsgBase>& message)
{
    return dynamic_cast<T*>(message.get()) != nullptr;
}

void Signal(const boost::shared_ptr<QVN::EventMgr::CEvent>& event)
{
    if (event)
        CBedrockSingleton<QVN::EventMgr::CEventUtils>::Instance().signalEvent(event);
}

// The host learns that actions are about to change (1) and that they did (0).
void NotifyNewActions(unsigned int starting)
{
    const QvNewActionsCB callback = GetHostCallbacks().newActions;
    if (!callback) {
        QVN_LOG(Log(), DEBUG, L"[Router::ProcessMsg] The host takes no new-actions notification");
        return;
    }
    callback(starting);
}

// One step of an update message. A step that throws must not cost the
// steps after it: the download side waits on the completion event, the
// host on its 0, and the next synchronisation on the cleared flag.
template <typename F>
void Step(const wchar_t* what, F&& step)
{
    try {
        step();
    } catch (const std::exception& e) {
        QVN_LOG(Log(), ERROR, L"[Router::ProcessMsg] Failed " << what << L": " << Platform::Utf8ToWide(e.what()));
    } catch (...) {
        QVN_LOG(Log(), ERROR, L"[Router::ProcessMsg] Failed " << what);
    }
}

// A bundle that brings new certificates must be trusted before the uploads
// that follow it.
void RebuildCertificates()
{
    Step(L"rebuilding the certificate bundle", [] { UTILS::ICertMgr::Create()->UpdateCert(0); });
}

} // namespace

void CRouter::ProcessMsg(const boost::shared_ptr<CMsgBase>& message)
{
    // One process started or ended anywhere on the machine: a busy machine
    // has thousands an hour, too many for the INFO log.
    const LogLevel level = Is<CMsgProcessChange>(message) ? DEBUG : INFO;
    QVN_LOG(Log(), level, L"[CRouter::ProcessMsg] Received msg");
    if (!message)
        return;
    if (Is<CMsgUpdateAvail>(message)) {
        QVN_LOG(Log(), INFO, L"[Router::ProcessMsg] Receiving Msg for updates avail without binary");
        SetUpdateInProgress(true);
    }
    // One chain: the first class that matches is handled.
    if (auto* binary = dynamic_cast<CMsgBinUpdateAvail*>(message.get())) {
        PrepareBinaryUpdate(*binary);
    } else if (auto* load = dynamic_cast<CMsgLoadActions*>(message.get())) {
        LoadStagedUpdate(*load);
    } else if (Is<CMsgNoUpdate>(message)) {
        FinishSyncWithoutUpdate();
    } else if (Is<CMsgFixProdActions>(message)) {
        LoadActions(L"production");
    } else if (Is<CMsgIPAddrChange>(message)) {
        QVN_LOG(Log(), INFO, L"[CRouter::ProcessMsg] Receiving IP Addr Change Notification");
    } else if (const auto* logon = dynamic_cast<const CMsgLogon*>(message.get())) {
        QVN_LOG(Log(), INFO, L"[CRouter::ProcessMsg] Receiving Logon Notification");
        if (logon->IsLogon()) {
            QVN_LOG(Log(), INFO, L"[Router::ProcessMsg] Processing Logon Notification");
            UpdateUserData();
        }
    } else if (Is<CMsgAgentStartup>(message)) {
        QVN_LOG(Log(), INFO, L"[CRouter::ProcessMsg] Agent Startup Notification");
    } else if (Is<CMsgProcessChange>(message)) {
        QVN_LOG(Log(), level, L"[CRouter::ProcessMsg] Process Change Notification");
    } else if (Is<CMsgPowerEvent>(message)) {
        QVN_LOG(Log(), INFO, L"[CRouter::ProcessMsg] Power Event Notification");
    } else {
        CTracer trace(Log(), L"_T(\"[CRouter::ProcessMsg] Not processing msg\")", __FILE__, __LINE__);
    }
}

// Program files may be replaced only while no script runs. The flag stays
// set either way: the load or no-update message that ends the cycle clears it.
void CRouter::PrepareBinaryUpdate(CMsgBinUpdateAvail& message)
{
    QVN_LOG(Log(), INFO, L"[Router::ProcessMsg] Preparing for updates with binary");
    SetUpdateInProgress(true);
    bool paused = false;
    Step(L"pausing the scheduler and the scripts", [&] { paused = Pool().CancelAllScripts(m_manager, -1, -1); });
    if (paused) {
        QVN_LOG(Log(), INFO, L"[Router::ProcessMsg] Scheduler and Script Threads are paused");
        message.SetPaused(true);
        Signal(message.GetCompletionEvent());
        return;
    }
    QVN_LOG(Log(), INFO,
            L"[Router::ProcessMsg] Scheduler and Script Threads are not paused successfully, updates will be postponed");
    message.SetPaused(false);
    Signal(message.GetCompletionEvent());
    // The scripts that would not stop keep their contexts.
    Step(L"resuming the scheduler", [this] { Pool().PostUpdate(m_manager, true); });
}

void CRouter::LoadStagedUpdate(CMsgLoadActions& message)
{
    RebuildCertificates();
    Step(L"telling the host that actions change", [] { NotifyNewActions(1); });
    // The bundle's removals and loads are kept whole (the load's own
    // transaction becomes part of this one).
    Step(L"loading the staged actions", [this] {
        const wchar_t* const who = L"[CRouter::ProcessMsg]";
        if (const auto load = OpenLoad(who)) {
            RemoveDeadActions();
            LoadActions(L"staging");
            CommitLoad(*load, who);
        }
    });
    Step(L"managing the policies", [this] { ManagePolicies(false); });
    Step(L"resuming the scheduler", [this] {
        if (Pool().PostUpdate(m_manager, false))
            QVN_LOG(Log(), INFO, L"[Router::ProcessMsg] Scheduler and Script Threads are resumed");
    });
    // The download side waits for this; the uploads need not hold it up.
    Signal(message.GetCompletionEvent());
    UploadQueued();
    Step(L"telling the host that actions changed", [] { NotifyNewActions(0); });
    Step(L"firing the events update", [this] {
        if (m_manager && m_manager->Running())
            m_manager->FireUpdate();
    });
    SetUpdateInProgress(false);
}

void CRouter::FinishSyncWithoutUpdate()
{
    Step(L"resuming the scheduler", [this] { Pool().PostUpdate(m_manager, false); });
    UploadQueued();
    SetUpdateInProgress(false);
}

// Both uploads share one map; "CRC" is there for the request templates
// that name it, empty unless a value of its own exists.
void CRouter::UploadQueued()
{
    HAULVariableMap vars;
    Step(L"reading the upload variables", [&] { GetHAULVariableMap(vars); });
    vars.emplace(L"CRC", L"");
    Step(L"uploading the action results", [&] { UploadActionResult(vars); });
    Step(L"uploading the device attributes", [&] { UploadDeviceAttr(vars); });
}
