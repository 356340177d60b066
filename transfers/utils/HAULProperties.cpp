/*
 * Holds the process-wide settings of the transfer code behind one mutex and builds the archive,
 * policies and job-log paths from them at each call. Getters return copies made under the lock, so
 * a caller's value does not change when another thread sets a new one. A path fetched earlier
 * therefore does not follow a later change of the data folder.
 */
#include "transfers/HAULProperties.h"

#include "platform/text/Utf.h"

#include <algorithm>

CHAULProperties& CHAULProperties::Instance()
{
    // Made once, thread-safe, and gone when the library is unloaded.
    static CHAULProperties s_instance;
    return s_instance;
}

Platform::CAgentFolders CHAULProperties::GetAgentFolders()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_folders;
}

void CHAULProperties::SetAgentFolders(const Platform::CAgentFolders& folders)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_folders = folders;
}

// The caller must already hold m_lock. A std::mutex is not recursive, so locking here, or calling
// GetDataDir from another getter, would deadlock.
std::wstring CHAULProperties::DataDirLocked()
{
    return m_dataDir.empty() ? Platform::Utf8ToWide(m_folders.Base()) : m_dataDir;
}

std::wstring CHAULProperties::GetDataDir()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return DataDirLocked();
}

std::wstring CHAULProperties::GetArchiveDir()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return DataDirLocked() + L"Archive/";
}

std::wstring CHAULProperties::GetPoliciesDir()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return DataDirLocked() + Platform::WideFolderName(Platform::kAgentPoliciesFolderName) + L"/";
}

std::wstring CHAULProperties::GetJobLogPath()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return DataDirLocked() + Platform::WideFolderName(Platform::kAgentCfgFolderName) + L"/HAULJob.xml";
}

std::wstring CHAULProperties::GetAppID()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_appId;
}

int CHAULProperties::GetFileMediaType()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_fileMediaType;
}

// An empty folder stays empty and so brings back the agent folders' base; "D:\agent" is stored as
// "D:/agent/".
void CHAULProperties::SetGlobalDataDir(const std::wstring& folder)
{
    std::wstring dir = folder;
    std::replace(dir.begin(), dir.end(), L'\\', L'/');
    // Derived folders are appended directly, so the folder must end in "/".
    if (!dir.empty() && dir.back() != L'/')
        dir += L'/';
    std::lock_guard<std::mutex> lock(m_lock);
    m_dataDir = dir;
}

void CHAULProperties::SetAppID(const std::wstring& id)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_appId = id;
}

void CHAULProperties::SetFileMediaType(int type)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_fileMediaType = type;
}
