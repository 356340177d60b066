#include "engine/folders/EngineFolders.h"

#include "dataaccess/SQLiteDBUtil.h"
#include "platform/registry/AgentKeys.h"
#include "platform/registry/Registry.h"
#include "platform/text/Utf.h"
#include "platform/text/WinError.h"
#include "platform/xml/XmlEscape.h"
#include "utilities/DirSettingUtils.h"

std::wstring GetBaseDataFolder() { return Platform::Utf8ToWide(CDirSettingUtils::Folders().Base()); }
std::wstring GetPoliciesFolder() { return Platform::Utf8ToWide(CDirSettingUtils::Folders().Policies()); }
std::wstring GetStagingFolder() { return Platform::Utf8ToWide(CDirSettingUtils::Folders().Staging()); }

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
    unsigned char data[4];
    uint32_t type = 0;
    uint32_t size = sizeof data;
    return key.QueryValue(valueName, &type, data, &size);
}

bool IsRecryptDbSet() { return CSQLiteDBUtil::IsRecryptDbSet(); }
