#pragma once
// The agent's one long-lived client of the file request manager: the
// scheduled manifest check, the staged downloads and the update flow that
// the client's state callback drives. It shares the proxies' single load of
// "libHaulmaster.so" and never unloads it: the library's threads may still
// be in a callback of ours when the schedule stops.
#include "Common/RequestContext.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

class ISchedulerHost;

namespace HAUL {
// 0 the library did not load; 1 scheduled; 3 scheduled and an update staged
// earlier found again (status 53 follows through the callback); 4 a step
// failed and the client was released; 5 a step failed and the library has
// no UninitClient (client kept).
int ScheduleDownload(ISchedulerHost* manager);

// The variable map handed to the client as its variables (the router fills
// it with GetHAULVariableMap just before scheduling).
void SetContextMap(const HAULVariableMap& vars);

// The default application id when no root-owned id file overrides it.
extern const wchar_t kDefaultAppId[];
// The application id: "<root>/etc/quorvane/haulmaster.appid" when it is a
// regular file of root's that group and others cannot write, else the
// default (a file refused is logged).
std::wstring ReadAppId();

// Whether a server or file URL may be used by the scheduled client: https,
// or plain http to 127.0.0.1 only.
bool IsAllowedServerUrl(const std::wstring& url);

// The longest waits of the update flow (the router's answer to an update
// with binaries, APPLYUPDATE_WAIT_TIME x 2 + 120 s, and the 120 s for
// loading actions) are measured in units of this length: one second in
// the agent; tests shorten it. Set before the flow runs.
void SetWaitUnitForTests(std::chrono::milliseconds unit);
// What the update flow tells the router.
enum RouterMessage { MSG_NO_UPDATE, MSG_UPDATE_AVAIL, MSG_BIN_UPDATE_AVAIL, MSG_LOAD_ACTIONS };
// The router's answer to one message pushed.
class IRouterAnswer {
public:
    virtual ~IRouterAnswer() = default;
    // The router signalled completion (always false for messages without one).
    virtual bool Answered() = 0;
    // For an update with binaries: the router got the engine ready for it.
    virtual bool Succeeded() = 0;
};
// Pushes one message at the back of the router's queue; null when there
// is no router or queue to tell.
using RouterPush = std::function<std::shared_ptr<IRouterAnswer>(RouterMessage)>;
// Set by the engine as it creates its router (tests set their own);
// StopScheduledDownload clears it once the client's callbacks are over.
void SetRouterPush(RouterPush push);
// Tests: what the flow calls to have the host stop the engine (the
// engine's ShutDown by default).
void SetShutdownForTests(std::function<void()> shutdown);
// Ends the update flow's waits at once and keeps them from starting: the
// engine is stopping. StopScheduledDownload calls it.
void SignalEngineStop();
// The engine starts (its router is made): the update flow may wait again.
void ClearEngineStop();
} // namespace HAUL

// 4 done (the client shut down and its callback threads joined; the library
// stays loaded), 5 the library has no UninitClient or nothing was scheduled.
int StopScheduledDownload();
// Sets the schedule's frequency to 0; false when nothing is scheduled.
bool SuspendHAULUpdate();
// Re-sends interval, retry bound, server, variables, job type and proxy
// settings from a fresh variable map; false when nothing is scheduled or a
// step failed.
bool UpdateHAULForValueChange();

// The scheduled client's state callback; always 1.
int OnStateChange(int clientId, int status, const wchar_t* info);
// Refreshes the user data and proxy settings and, when they changed,
// pushes them to the scheduled client. Calls never overlap.
void PreHeartBeat(int clientId);
// Records one more failure of the update in that zip file: shutdown asks the
// host to stop (SHUTDOWN_ON_UPDATE_FAIL), abort abandons the update once it
// failed MAX_UPDATE_FAILURE_COUNT times (the record is then reset).
void CountUpdateFailure(const std::wstring& zipFileName, bool& shutdown, bool& abort);
