#pragma once
// The agent's process-wide folders (Platform::CAgentFolders). The service
// host builds them once from the registry and hands them to the engine at
// start, the engine to the file request manager; every deliverable of the
// process reads them here. Set and read under a lock: tests set them again
// while threads of an earlier test may still read them.
#include "platform/product/AgentFolders.h"
#include "utilities/KitbagApi.h"

#include <string>

class KITBAG_API CDirSettingUtils {
public:
    // Sets the folders from the base folder `dir`; GetBaseDir gives `dir`
    // back exactly as given (it is expected to end with "/").
    static void SetBaseDir(std::wstring dir);
    // The base folder as set; empty until SetBaseDir or SetFolders.
    static std::wstring GetBaseDir();

    // Sets the folders; GetBaseDir then gives their base.
    static void SetFolders(const Platform::CAgentFolders& folders);
    // What the engine and the file request manager take from their callers:
    // the folders below `base` (UTF-8), only when it is absolute; false,
    // nothing changed, for a null or relative one. The same folders again
    // leave the setting as it was (GetBaseDir keeps its spelling).
    static bool SetAbsoluteBase(const char* base);
    // A copy of the folders: until set, the base is empty and the folders
    // below it are relative to the current folder.
    static Platform::CAgentFolders Folders();

    // The folders below the base, each ending with "/": base + "Data/",
    // "Logs/", "Policies/", "Staging/", "Cfg/". A "/" is put between a
    // non-empty base that lacks one and the name; with no base set they are
    // relative to the current folder. Nothing is created.
    static std::wstring GetDataDir();
    static std::wstring GetLogsDir();
    static std::wstring GetPoliciesDir();
    static std::wstring GetStagingDir();
    static std::wstring GetCfgDir();

    // base + name + "/" with the separator rule above.
    static std::wstring GetSubDir(const std::wstring& name);
};
