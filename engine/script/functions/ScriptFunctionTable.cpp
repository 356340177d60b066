#include "engine/script/functions/ScriptFunctions.h"

// The order is the registration order, which later registrations rely on:
// "print" must come after the standard libraries so it replaces theirs. A
// row whose family is not built yet has no handler and is not registered;
// its global stays nil, so a script calling it fails instead of being told
// that something happened.
const std::vector<ScriptFunctionRow>& ScriptFunctionTable()
{
    using namespace ScriptFunctions;
    static const std::vector<ScriptFunctionRow> table = {
        {"print", "PrintToLog", &PrintToLog},
        {"_Put", "Put", &Put},
        {"_Get", "Get", &Get},
        {"_GetLevelChildInfo", "GetLevelChildInfo", &GetLevelChildInfo},
        {"_IsExisted", "IsExisted", &IsExisted},
        {"_DeleteValue", "DeleteValue", &DeleteValue},
        {"_GlobalPut", "GlobalPut", &GlobalPut},
        {"_GlobalGet", "GlobalGet", &GlobalGet},
        {"_LocalPut", "LocalPut", &LocalPut},
        {"_LocalGet", "LocalGet", &LocalGet},
        {"_LocalPutInt", "LocalPutInt", &LocalPutInt},
        {"_LocalGetInt", "LocalGetInt", &LocalGetInt},
        {"_LocalDelete", "LocalDelete", &LocalDelete},
        {"_OnChangeDestRemove", "OnChangeDestRemove", &OnChangeDestRemove},
        {"_OnChangeDest", "OnChangeDest", &OnChangeDest},
        {"_Dump", "DumpRepository", &DumpRepository},
        {"_DumpProfile", "DumpProfile", &DumpProfile},
        {"_DumpActionResult", "DumpActionResult", &DumpActionResult},
        {"_GetActionResults", "GetActionResults", &GetActionResults},
        {"_GetActionResultsTab", "GetActionResultsTab", &GetActionResultsTab},
        {"_Defer", "Defer", &Defer},
        {"_SetErrorCode", "SetErrorCode", &SetErrorCode},
        {"_Download", "Download", &Download},
        {"_Notify", "Notify", &Notify},
        {"_MsgBox", "MsgBox", &MsgBox},
        {"_Dialog", "Dialog", &Dialog},
        {"_Reboot", "Reboot", &Reboot},
        {"_ProfilePut", "ProfilePut", &ProfilePut},
        {"_ProfileGet", "ProfileGet", &ProfileGet},
        {"_ClientVersion", "ClientVersion", &ClientVersion},
        {"_DeleteLevel", "DeleteLevelInRepository", &DeleteLevelInRepository},
        {"_RemediateNotify", "RemediateNotify", &RemediateNotify},
        {"_Sha1", "Sha1", &Sha1},
        {"_IsSysTrayAppRunning", "IsSysTrayAppRunning", &IsSysTrayAppRunning},
        {"_Post", "Post", &Post},
        // The same handler and messages as _Post.
        {"_PostTest", "Post", &PostTest},
        {"_UploadFile", "UploadFile", &UploadFile},
        {"_CheckFileCRC", "CheckFileCRC", &CheckFileCRC},
        // The three folder functions write no messages: no method name.
        {"_GetDownloadFolder", "", &GetDownloadFolder},
        {"_GetBaseDataFolder", "", &GetBaseDataFolder},
        {"_GetInstallFolder", "", &GetInstallFolder},
        {"_DecryptPwd", "DecryptPwd", &DecryptPwd},
        {"_GetProxyInfo", "GetProxyInfo", &GetProxyInfo},
        {"_PutAttr", "PutAttr", &PutAttr},
        {"_PutNodeAttr", "PutNodeAttr", &PutNodeAttr},
        {"_RegisterEvent", "RegisterEvent", &RegisterEvent},
        {"_UnregisterEvent", "UnregisterEvent", &UnregisterEvent},
        {"_ClearActionStatusQueue", "ClearActionStatusQueue", &ClearActionStatusQueue},
        {"_GetProbeReport", "GetProbeReport", &GetProbeReport},
        {"_GetManifestFile", "GetManifestFile", &GetManifestFile},
        {"_SetClearContext", "SetClearContext", &SetClearContext},
        {"_UploadFileGeneric", "UploadFileGeneric", &UploadFileGeneric},
    };
    return table;
}
