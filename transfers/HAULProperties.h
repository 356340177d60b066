#pragma once
// CHAULProperties: the library-wide properties of the file request manager
// (data folder, application id, file media type) and the folders derived
// from them. One instance per process; every field is read and written
// under the instance's lock, so the engine may set them while transfers run.
#include "platform/product/AgentFolders.h"
#include "transfers/HaulmasterApi.h"

#include <mutex>
#include <string>

class HAULMASTER_API CHAULProperties {
public:
    static CHAULProperties& Instance();

    // The agent's folders, as SetAgentBaseFolder was last given them (none:
    // relative to the current folder).
    Platform::CAgentFolders GetAgentFolders();
    void SetAgentFolders(const Platform::CAgentFolders& folders);

    // The data folder, ending with "/": the one SetGlobalDataDir set, else
    // the base of the agent's folders as they are now.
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
    Platform::CAgentFolders m_folders;
    std::wstring m_dataDir; // empty: the folders' base
    std::wstring m_appId;
    int m_fileMediaType = 1;
};
