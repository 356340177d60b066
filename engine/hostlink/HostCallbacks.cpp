// The state the exported functions share with the rest of the engine: the
// host callbacks and the link to the running process manager.
#include "engine/hostlink/HostCallbacks.h"

#include "logging/Logger.h"

#include <atomic>
#include <cwchar>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace {

CLogger s_hostLinkLogger("CRulewrightApp");

std::atomic<QvReserved1CB> s_reserved1{nullptr};
std::atomic<QvReserved2CB> s_reserved2{nullptr};
std::atomic<QvRemediateNotifyCB> s_remediateNotify{nullptr};
std::atomic<QvNewActionsCB> s_newActions{nullptr};
std::atomic<QvNotificationCB> s_notification{nullptr};
std::atomic<QvMessageBoxCB> s_messageBox{nullptr};
std::atomic<QvDataChangeCB> s_dataChange{nullptr};
std::atomic<QvStateChangesCB> s_stateChanges{nullptr};
std::atomic<QvDialogCB> s_dialog{nullptr};

// The registered process manager; calls through it hold the lock shared.
std::shared_mutex s_engineLock;
IEngineRequests* s_engine = nullptr;
// Calls of this thread inside CallEngine: a nested call must not lock again.
thread_local int t_engineDepth = 0;
std::atomic<bool> s_shuttingDown{false};

} // namespace

void SetHostCallbacks(const HostCallbacks& c)
{
    s_reserved1.store(c.reserved1);
    s_reserved2.store(c.reserved2);
    s_remediateNotify.store(c.remediateNotify);
    s_newActions.store(c.newActions);
    s_notification.store(c.notification);
    s_messageBox.store(c.messageBox);
    s_dataChange.store(c.dataChange);
    s_stateChanges.store(c.stateChanges);
    s_dialog.store(c.dialog);
}

HostCallbacks GetHostCallbacks()
{
    HostCallbacks c;
    c.reserved1 = s_reserved1.load();
    c.reserved2 = s_reserved2.load();
    c.remediateNotify = s_remediateNotify.load();
    c.newActions = s_newActions.load();
    c.notification = s_notification.load();
    c.messageBox = s_messageBox.load();
    c.dataChange = s_dataChange.load();
    c.stateChanges = s_stateChanges.load();
    c.dialog = s_dialog.load();
    return c;
}

void SetEngineRequests(IEngineRequests* requests)
{
    std::unique_lock<std::shared_mutex> lock(s_engineLock);
    s_engine = requests;
}

bool CallEngine(const std::function<void(IEngineRequests&)>& fn)
{
    std::shared_lock<std::shared_mutex> lock(s_engineLock, std::defer_lock);
    if (t_engineDepth == 0)
        lock.lock();
    if (!s_engine || s_shuttingDown.load())
        return false;
    // Callers are extern "C" exports and the repository's change callback:
    // nothing may leave them as an exception.
    bool done = false;
    ++t_engineDepth;
    try {
        fn(*s_engine);
        done = true;
    } catch (const std::exception& e) {
        QVN_LOG(s_hostLinkLogger, ERROR, L"[CallEngine] the process manager failed: " << e.what());
    } catch (...) {
        QVN_LOG(s_hostLinkLogger, ERROR, L"[CallEngine] the process manager failed");
    }
    --t_engineDepth;
    return done;
}

void SetEngineShuttingDown(bool shuttingDown) { s_shuttingDown.store(shuttingDown); }
bool IsEngineShuttingDown() { return s_shuttingDown.load(); }

wchar_t* NewTextCopy(const std::wstring& text)
{
    wchar_t* copy = new wchar_t[text.size() + 1];
    std::wmemcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}
