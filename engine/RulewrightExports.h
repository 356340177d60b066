#pragma once
// The plain functions a host calls to read and write the settings
// repository, read policies, list the agent's actions, relay dialogs to
// itself, report power events, ask for an action to run now and keep the
// tray program's status.
//
// Text goes in as NUL-terminated wide strings. A text result is a new[]
// buffer (or null) that the caller releases with delete[] or with
// ReleaseRulewrightText. A null text or out pointer is logged at ERROR and
// gives the empty or default result.
#include "engine/RulewrightApi.h"

extern "C" {

// The nine host callbacks, in the order InitializeRulewright takes them.
typedef long (*QvReserved1CB)(unsigned int, const wchar_t*);
typedef long (*QvReserved2CB)(unsigned int, const wchar_t*);
typedef long (*QvRemediateNotifyCB)(const wchar_t*, const wchar_t*, unsigned int, unsigned int);
typedef long (*QvNewActionsCB)(unsigned int);
typedef long (*QvNotificationCB)(unsigned int code, const wchar_t*, const wchar_t*);
typedef long (*QvMessageBoxCB)(unsigned int, const wchar_t*, const wchar_t*, unsigned int, unsigned int* answer);
typedef long (*QvDataChangeCB)(unsigned int code, const wchar_t*);
typedef long (*QvStateChangesCB)(const wchar_t* state);
typedef long (*QvDialogCB)(unsigned int, const wchar_t*, const wchar_t*, unsigned int, unsigned int, int,
                           const wchar_t*, const wchar_t*, const wchar_t*, unsigned int* answer);

// --- start and stop of the engine ---

// Starts the engine (mode 1: the inspection program; any other: the
// service host). The callbacks must all be valid. 1 when the engine runs,
// 0 when it failed to start (ShutDown was then called). A second call while
// it runs keeps the running engine and returns 1.
// The agent's base folder (UTF-8, absolute) for the engine and, from it, the
// file request manager it loads: the host calls it before
// InitializeRulewright. 1 when set; 0, logged at ERROR, for a null, empty
// or relative folder (the folders set before stay).
RULEWRIGHT_API int SetRulewrightBaseFolder(const char* base);
RULEWRIGHT_API int InitializeRulewright(unsigned long threadId, QvReserved1CB reserved1, QvReserved2CB reserved2,
                                        QvRemediateNotifyCB remediateNotify, QvNewActionsCB newActions,
                                        QvNotificationCB notification, QvMessageBoxCB messageBox,
                                        QvDataChangeCB dataChange, QvStateChangesCB stateChanges,
                                        QvDialogCB dialog, int mode, bool unused);
// Stores the reason as SHUTDOWN_REASON (0 keeps the one set, 2 after a
// ShutDown), tells the host "STOPPED" and stops the engine. Always 1.
RULEWRIGHT_API int StopRulewright(int reason);
// Asks the host to stop the engine: sets "STOP_IA_SERVICE_EVENT" (mode 1)
// or "STOP_TLV_SERVICE_EVENT"; nothing is published from then on.
RULEWRIGHT_API void ShutDown();
// Sets and at once resets "STOP_007_SCRIPT_THREAD_EVENT" when it exists.
RULEWRIGHT_API void StopAllPolicyRuntimeThreads();
// Archives the current log files.
RULEWRIGHT_API void GatherLogs();
// Logs LUA_CPATH; each Lua state takes its modules from the engine folder,
// so the variable is never changed. 1.
RULEWRIGHT_API int CheckAndAdjustEnv();

// Releases a text that one of these functions returned (null is fine).
RULEWRIGHT_API void ReleaseRulewrightText(const wchar_t* text);

// Repository values: what the repository's member of the same name does.
RULEWRIGHT_API const wchar_t* GetRepositoryValue(const wchar_t* path, const wchar_t* name);
// 1 and *out set when the item exists, else 0 and *out unchanged.
RULEWRIGHT_API int GetRepositoryValueInt(const wchar_t* path, const wchar_t* name, int* out);
// A value set under "Policy" is the host's: the router's rebuilds of the
// policies keep it, with its flags, over a policy file's value of that name.
RULEWRIGHT_API void SetRepositoryValue(const wchar_t* path, const wchar_t* name, const wchar_t* value);
RULEWRIGHT_API void SetRepositoryValueEx(const wchar_t* path, const wchar_t* name, const wchar_t* value, int persist,
                                         int readOnly);
RULEWRIGHT_API int IncrementRepositoryValue(const wchar_t* path, const wchar_t* name);
RULEWRIGHT_API int DecrementRepositoryValue(const wchar_t* path, const wchar_t* name);
RULEWRIGHT_API int DeleteRepositoryValue(const wchar_t* path, const wchar_t* name);
RULEWRIGHT_API int DeleteRepositoryLevel(const wchar_t* path);
RULEWRIGHT_API const wchar_t* GetRepositoryLevel(const wchar_t* path);
RULEWRIGHT_API int IsRepositoryValueReadonly(const wchar_t* path, const wchar_t* name);
RULEWRIGHT_API const wchar_t* GetRepositoryAttr(const wchar_t* path, const wchar_t* name);
RULEWRIGHT_API const wchar_t* GetAllFromPolicy(const wchar_t* policy);

// The policy value as an integer, or the default when there is none.
RULEWRIGHT_API int GetPolicy(const wchar_t* policy, const wchar_t* key, int defaultValue);
// 1 when the value exists, else 0; *out receives a new text of the value,
// or of the default when there is none.
RULEWRIGHT_API int GetPolicyString(const wchar_t* policy, const wchar_t* key, const wchar_t* defaultValue,
                                   wchar_t** out);
// levelXml: a level as GetRepositoryLevel gives it. The value `name` of its
// first child level whose "Active" data is "1"; null when none is, or when
// the text is not XML.
RULEWRIGHT_API const wchar_t* GetActive(const wchar_t* levelXml, const wchar_t* name);

// The actions and scripts of the agent database: an XML document, and one
// tab-separated line per action.
RULEWRIGHT_API const wchar_t* GetActions();
RULEWRIGHT_API const wchar_t* GetActionsTabbed();

// Relays to the host's own callbacks; 0 when the callback is not set.
RULEWRIGHT_API long SendRemediateNotificationAPI(const wchar_t* title, const wchar_t* text, unsigned int a,
                                                 unsigned int b);
RULEWRIGHT_API long SendNewActionsMessageAPI(unsigned int flag);
RULEWRIGHT_API long SendNotificationMessageAPI(unsigned int code, const wchar_t* title, const wchar_t* text);
RULEWRIGHT_API long SendMessageBoxAPI(unsigned int a, const wchar_t* title, const wchar_t* text, unsigned int type,
                                      unsigned int* answer);
RULEWRIGHT_API long SendDialogAPI(unsigned int a, const wchar_t* title, const wchar_t* text, unsigned int b,
                                  unsigned int c, int d, const wchar_t* e, const wchar_t* f, const wchar_t* g,
                                  unsigned int* answer);

// 0 when handled or filtered out, -1 when the engine does not run or is stopping.
RULEWRIGHT_API long ProcessPowerEvent(unsigned int wparam, long lparam);
// 0 when the request was published, -1 when the engine does not run or is stopping.
RULEWRIGHT_API long RunActNow(const wchar_t* actionId);

// 1: the tray program runs.
RULEWRIGHT_API void SetSysTrayStatus(int status);
RULEWRIGHT_API int GetSysTrayStatus();

} // extern "C"
