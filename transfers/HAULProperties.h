#pragma once
// CHAULProperties: the library-wide properties of the file request manager
// (data folder, application id, file media type) and the folders derived
// from them. One instance per process; every field is read and written
// under the instance's lock, so the engine may set them while transfers run.
#include "transfers/HaulmasterApi.h"

#include <mutex>
#include <string>

class HAULMASTER_API CHAULProperties {
public:
    static CHAULProperties& Instance();

    // The data folder, ending with "/". Unset, it is the agent's base folder
    // (CDirSettingUtils::Folders) at first use, which is then kept.
    std::wstring GetDataDir();
    // Data folder + "Archive/", + "Policies/", + "Cfg/HAULJob.xml".
    std::wstring GetArchiveDir();
    std::wstring GetPoliciesDir();
    std::wstring GetJobLogPath();

    std::wstring GetAppID();
    // Non-zero: script-like files are kept in the agent database.
    int GetFileMediaType();

    // A folder without its trailing "/" gets one; "\" becomes "/".
    void SetGlobalDataDir(const std::wstring& folder);
    void SetAppID(const std::wstring& id);
    void SetFileMediaType(int type);

    CHAULProperties(const CHAULProperties&) = delete;
    CHAULProperties& operator=(const CHAULProperties&) = delete;

private:
    CHAULProperties() = default;
    HAULMASTER_LOCAL std::wstring DataDirLocked();

    std::mutex m_lock;
    std::wstring m_dataDir;
    bool m_dataDirSet = false;
    std::wstring m_appId;
    int m_fileMediaType = 1;
};
