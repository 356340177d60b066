#include "utilities/DirSettingUtils.h"

std::wstring CDirSettingUtils::m_csBaseDirPath;

void CDirSettingUtils::SetBaseDir(std::wstring dir) { m_csBaseDirPath = std::move(dir); }

std::wstring CDirSettingUtils::GetBaseDir() { return m_csBaseDirPath; }

std::wstring CDirSettingUtils::GetSubDir(const std::wstring& name)
{
    std::wstring dir = m_csBaseDirPath;
    if (!dir.empty() && dir.back() != L'/')
        dir += L'/';
    return dir + name + L'/';
}

std::wstring CDirSettingUtils::GetDataDir() { return GetSubDir(L"Data"); }
std::wstring CDirSettingUtils::GetLogsDir() { return GetSubDir(L"Logs"); }
std::wstring CDirSettingUtils::GetPoliciesDir() { return GetSubDir(L"Policies"); }
std::wstring CDirSettingUtils::GetStagingDir() { return GetSubDir(L"Staging"); }
std::wstring CDirSettingUtils::GetCfgDir() { return GetSubDir(L"Cfg"); }
