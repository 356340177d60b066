#pragma once
// The engine's script functions: the Lua globals policy scripts call. Each
// handler runs on the script thread of the calling script; the owner
// pointer is that CScriptThread.
#include "engine/script/ScriptHost.h"
#include "platform/product/AgentFolders.h"

#include <string>
#include <vector>

class CScriptThread;

struct ScriptFunctionRow {
    const char* global;
    // The CScriptThread method its messages name.
    const char* method;
    // Null while this build does not provide the function: the global then
    // stays absent, and a call fails the run like any nil global.
    ScriptFunction fn;
};

// The 52 rows, in registration order.
const std::vector<ScriptFunctionRow>& ScriptFunctionTable();

namespace ScriptFunctions {

// Output, local data, events and run control.
bool PrintToLog(void* owner, ScriptStack* stack);
bool LocalPut(void* owner, ScriptStack* stack);
bool LocalGet(void* owner, ScriptStack* stack);
bool LocalPutInt(void* owner, ScriptStack* stack);
bool LocalGetInt(void* owner, ScriptStack* stack);
bool LocalDelete(void* owner, ScriptStack* stack);
bool Defer(void* owner, ScriptStack* stack);
bool SetErrorCode(void* owner, ScriptStack* stack);
bool RegisterEvent(void* owner, ScriptStack* stack);
bool UnregisterEvent(void* owner, ScriptStack* stack);
bool ClearActionStatusQueue(void* owner, ScriptStack* stack);
bool SetClearContext(void* owner, ScriptStack* stack);

// User interaction and restart.
bool Notify(void* owner, ScriptStack* stack);
bool MsgBox(void* owner, ScriptStack* stack);
bool Dialog(void* owner, ScriptStack* stack);
bool Reboot(void* owner, ScriptStack* stack);
bool RemediateNotify(void* owner, ScriptStack* stack);
bool IsSysTrayAppRunning(void* owner, ScriptStack* stack);
// How long _MsgBox and _Dialog wait for the host beyond the dialog's own
// time-out before the script gets 0.
constexpr int kBoxGraceSeconds = 5;

// User profile, action results, client version and manifest.
bool DumpProfile(void* owner, ScriptStack* stack);
bool DumpActionResult(void* owner, ScriptStack* stack);
bool GetActionResults(void* owner, ScriptStack* stack);
bool GetActionResultsTab(void* owner, ScriptStack* stack);
bool ProfilePut(void* owner, ScriptStack* stack);
bool ProfileGet(void* owner, ScriptStack* stack);
bool ClientVersion(void* owner, ScriptStack* stack);
bool GetManifestFile(void* owner, ScriptStack* stack);
// Hands changed profile values to the scheduled file-request client
// (UpdateHAULForValueChange). The file-request proxies set it; until then
// _ProfilePut stores the value and tells nobody, as with no client loaded.
using ValueChangeHook = void (*)();
void SetValueChangeHook(ValueChangeHook hook);

// Repository access.
bool Put(void* owner, ScriptStack* stack);
bool Get(void* owner, ScriptStack* stack);
bool GetLevelChildInfo(void* owner, ScriptStack* stack);
bool IsExisted(void* owner, ScriptStack* stack);
bool DeleteValue(void* owner, ScriptStack* stack);
bool GlobalPut(void* owner, ScriptStack* stack);
bool GlobalGet(void* owner, ScriptStack* stack);
bool OnChangeDestRemove(void* owner, ScriptStack* stack);
bool OnChangeDest(void* owner, ScriptStack* stack);
bool DumpRepository(void* owner, ScriptStack* stack);
bool DeleteLevelInRepository(void* owner, ScriptStack* stack);
bool PutAttr(void* owner, ScriptStack* stack);
bool PutNodeAttr(void* owner, ScriptStack* stack);
bool GetProbeReport(void* owner, ScriptStack* stack);

// Downloads, folders, decoding and digests.
bool Download(void* owner, ScriptStack* stack);
bool GetDownloadFolder(void* owner, ScriptStack* stack);
bool GetBaseDataFolder(void* owner, ScriptStack* stack);
bool GetInstallFolder(void* owner, ScriptStack* stack);
bool DecryptPwd(void* owner, ScriptStack* stack);
bool Sha1(void* owner, ScriptStack* stack);
// The base data folder + "__download/"; empty while the base is not set.
std::wstring DownloadFolder(const Platform::CAgentFolders& folders);

// Posts, uploads and proxy information.
bool Post(void* owner, ScriptStack* stack);
bool PostTest(void* owner, ScriptStack* stack);
bool CheckFileCRC(void* owner, ScriptStack* stack);
bool UploadFile(void* owner, ScriptStack* stack);
bool UploadFileGeneric(void* owner, ScriptStack* stack);
bool GetProxyInfo(void* owner, ScriptStack* stack);

} // namespace ScriptFunctions
