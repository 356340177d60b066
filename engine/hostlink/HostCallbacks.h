#pragma once
// What the exported functions share with the rest of the engine: the nine
// host callbacks (filled by the engine's start, or by tests), the tray
// program's status, the link to the running process manager, and the
// texts of the action lists.
#include "engine/RulewrightExports.h"

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class CMsgBase;
class CMsgPowerEvent;
namespace Vaultrow {
class IDeviceAttrQueueDAO;
}

struct HostCallbacks {
    QvReserved1CB reserved1 = nullptr;
    QvReserved2CB reserved2 = nullptr;
    QvRemediateNotifyCB remediateNotify = nullptr;
    QvNewActionsCB newActions = nullptr;
    QvNotificationCB notification = nullptr;
    QvMessageBoxCB messageBox = nullptr;
    QvDataChangeCB dataChange = nullptr;
    QvStateChangesCB stateChanges = nullptr;
    QvDialogCB dialog = nullptr;
};

// Each pointer is stored and read on its own (atomically): a host thread
// may call a relay while the engine starts.
void SetHostCallbacks(const HostCallbacks& callbacks);
HostCallbacks GetHostCallbacks();

// What the exports ask of the process manager. It registers itself while
// it runs; without it power events, run-now requests and "script"
// destinations act as for an engine that does not run.
class IEngineRequests {
public:
    virtual ~IEngineRequests() = default;
    // Delivers a message to the router, the scheduler and the script threads.
    virtual void PublishMsg(const boost::shared_ptr<CMsgBase>& message) = 0;
    // Handles a power event on the caller's thread (may wait for scripts).
    virtual void ProcessPowerEvent(const boost::shared_ptr<CMsgPowerEvent>& message) = 0;
};
// Registers (or, with null, unregisters) the process manager. Unregistering
// waits for the calls still running through CallEngine, so the object may
// be destroyed as soon as it returns; a thread inside CallEngine must not
// unregister.
void SetEngineRequests(IEngineRequests* requests);
// Runs fn with the registered process manager, which stays registered
// until fn returns; false, without calling fn, when none is registered or
// the engine is shutting down (and false, logged, when fn threw).
bool CallEngine(const std::function<void(IEngineRequests&)>& fn);
// Set by the engine's ShutDown: nothing is published after it. Cleared when
// the engine has stopped, so an engine started again publishes.
void SetEngineShuttingDown(bool shuttingDown = true);
bool IsEngineShuttingDown();

// The repository's change callback and the handler of each subscribed
// destination. InstallChangeCallback puts the first into the repository
// singleton (the engine's start does it).
extern "C" void OnChangeNotification(const wchar_t* path, const wchar_t* name, const wchar_t* value);
extern "C" void OnChangeDestinationHandler(const wchar_t* path, const wchar_t* name, const wchar_t* destination);
void InstallChangeCallback();

// Queues (name, value) rows of a level for a destination: mode 1 when
// appending, else mode 0 after the destination's unsent overwrite rows of
// the level (of `onlyName` alone, when given) are removed; when that
// removal fails nothing is queued. Data access exceptions pass through.
enum class AttrQueueResult { kQueued, kRemoveFailed, kSaveFailed };
using AttrValues = std::vector<std::pair<std::wstring, std::wstring>>;
AttrQueueResult QueueDeviceAttrs(Vaultrow::IDeviceAttrQueueDAO& dao, const std::wstring& destId,
                                 const std::wstring& level, const AttrValues& values, bool append,
                                 const wchar_t* onlyName = nullptr);

// The texts behind GetActions and GetActionsTabbed and the script
// functions _GetActionResults and _GetActionResultsTab: an XML document of
// every action with its scripts, or one tab-separated line per action.
// Written from the rows one script at a time after a pass that counts
// them: the text, and the rows of one script, are all it costs. Data
// access exceptions pass through.
enum class ActionsTextForm { kXml, kTabbed };

struct CActionsText {
    std::string utf8;     // empty when it passed the limit
    std::size_t size = 0; // when it passed: what was counted, more than the limit
    bool passed = false;
};
// UTF-8; a text that would pass `limit` bytes is not built.
CActionsText BuildActionsText(ActionsTextForm form, std::size_t limit = SIZE_MAX);
// Wide, NUL-terminated, new[]: what the exports return.
wchar_t* NewActionsText(ActionsTextForm form);

// A new[] copy of the text, NUL-terminated; what the exports return.
wchar_t* NewTextCopy(const std::wstring& text);
