/*
 * Keeps one copy of the agent's folders for the whole process behind a mutex, and passes the XML
 * and registry helpers on to the platform and database layers. Setting the folders stores the copy
 * first, then hands the same value to the database layer and the certificate manager.
 */
#include "engine/folders/EngineFolders.h"

#include "dataaccess/SQLiteDBUtil.h"
#include "platform/registry/AgentKeys.h"
#include "platform/registry/Registry.h"
#include "platform/text/Utf.h"
#include "platform/text/WinError.h"
#include "platform/xml/XmlEscape.h"
#include "utilities/CertMgr.h"

#include <mutex>

namespace {

struct CFolderSetting {
    std::mutex lock;
    Platform::CAgentFolders folders;
};

CFolderSetting& Setting()
{
    static CFolderSetting* s_setting = new CFolderSetting; // threads may read it during exit
    return *s_setting;
}

} // namespace

Platform::CAgentFolders EngineAgentFolders()
{
    CFolderSetting& setting = Setting();
    std::lock_guard<std::mutex> lock(setting.lock);
    // The copy is made before the guard unlocks, so a caller gets a whole value and no reference
    // into the shared object.
    return setting.folders;
}

void SetEngineAgentFolders(const Platform::CAgentFolders& folders)
{
    {
        CFolderSetting& setting = Setting();
        std::lock_guard<std::mutex> lock(setting.lock);
        setting.folders = folders;
    }
    // Runs after the inner block has released the mutex, which is not recursive, so a callee may
    // read EngineAgentFolders without deadlock.
    CSQLiteDBUtil::SetAgentFolders(folders);
    UTILS::ICertMgr::SetLogsFolder(folders.Logs());
}


std::wstring XmlEscape(const std::wstring& text)
{
    return Platform::EscapeXml(text, Platform::kXmlQuotes);
}

uint32_t ReadCorrivonRegDword(const std::wstring& valueName, const std::wstring& subKey)
{
    return CSQLiteDBUtil::ReadCorrivonRegDword(valueName.c_str(), subKey.c_str());
}

uint32_t CorrivonRegValueExists(const std::wstring& valueName, const std::wstring& subKey)
{
    std::wstring keyPath = Platform::kCorrivonKey;
    if (!subKey.empty())
        keyPath += L"\\" + subKey;
    Platform::CRegKey key;
    const uint32_t opened = Platform::CRegKey::Open(Platform::HKEY_LOCAL_MACHINE, keyPath, key);
    if (opened != Platform::ERROR_SUCCESS)
        return opened;
    // Only the status is used; the four-byte size is what turns a longer value into
    // ERROR_MORE_DATA.
    unsigned char data[4];
    uint32_t type = 0;
    uint32_t size = sizeof data;
    return key.QueryValue(valueName, &type, data, &size);
}

bool IsRecryptDbSet() { return CSQLiteDBUtil::IsRecryptDbSet(); }
