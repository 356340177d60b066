#pragma once
// The agent's process-wide base data folder. The host sets it once at start,
// before any thread reads it; it is a plain value without a lock.
#include "utilities/KitbagApi.h"

#include <string>

class KITBAG_API CDirSettingUtils {
public:
    // Stores `dir` exactly as given (it is expected to end with "/").
    static void SetBaseDir(std::wstring dir);
    // A copy of the base folder; empty until SetBaseDir.
    static std::wstring GetBaseDir();

    // Sub-folders of the base folder, each ending with "/": base + "Data/",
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

private:
    KITBAG_LOCAL static std::wstring m_csBaseDirPath;
};
