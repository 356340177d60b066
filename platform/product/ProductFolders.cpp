/*
 * Works out where the agent's data, logs, skins and tray icons live. The data side joins a company
 * and product name, given by the caller or read from the registry, to the common application data
 * folder. The skin and icon side starts from the running program's folder, or two levels above it
 * when the development flag is set, and returns a path only if a folder is there now. Functions
 * that return a path give an empty string on failure.
 */
#include "platform/product/ProductFolders.h"

#include "platform/fs/Paths.h"
#include "platform/fs/UserState.h"
#include "platform/registry/Registry.h"
#include "platform/text/Utf.h"
#include "platform/text/WinError.h"

#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

namespace {

// Follows links, so a link to a folder counts; a path that stat cannot reach counts as no folder.
bool IsFolder(const std::string& path)
{
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string KeepIfFolder(const std::string& path) { return IsFolder(path) ? path : std::string(); }

// "/src/build/bin" gives "/src". "/build/bin" strips down to nothing, which callers take as
// failure, just like a path with too few levels.
std::string TwoLevelsUp(const std::string& programFolder)
{
    std::string base = programFolder;
    if (!StripPathLevels(base, 2))
        return std::string();
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base;
}

} // namespace

std::string AgentDataFolder(const std::string& company, const std::string& product)
{
    if (!IsPlainName(company) || !IsPlainName(product))
        return std::string();
    std::string appData;
    if (!GetKnownFolder(CSIDL_COMMON_APPDATA, appData))
        return std::string();
    return appData + "/" + company + "/" + product;
}

std::string AgentLogsFolder(const std::string& company, const std::string& product)
{
    const std::string base = AgentDataFolder(company, product);
    return base.empty() ? base : base + "/" + kAgentLogsFolderName;
}

// The result is cleared first, so it stays empty on every error. `keyMissing` tells a key that
// would not open from one that opened but lacks a value.
uint32_t ReadAgentDataFolder(std::string& folder, bool* keyMissing)
{
    folder.clear();
    CRegKey key;
    uint32_t rc = CRegKey::Open(HKEY_LOCAL_MACHINE, kCorrivonKey, key);
    if (keyMissing)
        *keyMissing = rc != ERROR_SUCCESS;
    std::wstring company, product;
    if (rc == ERROR_SUCCESS)
        rc = key.QueryString(L"CompanyName", company);
    if (rc == ERROR_SUCCESS)
        rc = key.QueryString(L"ProductName", product);
    if (rc != ERROR_SUCCESS)
        return rc;
    const std::string companyText = WideToUtf8(company);
    const std::string productText = WideToUtf8(product);
    // The limit counts UTF-8 bytes, not wide characters.
    if (companyText.size() > kAgentNameMax || productText.size() > kAgentNameMax)
        return ERROR_MORE_DATA;
    folder = AgentDataFolder(companyText, productText);
    return folder.empty() ? ERROR_INVALID_DATA : ERROR_SUCCESS;
}

std::string ProgramFolder()
{
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return std::string();
    // readlink writes no terminating zero, so the length must come from its result.
    std::string file(buf, static_cast<std::size_t>(n));
    const std::size_t slash = file.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    file.resize(slash);
    while (!file.empty() && file.back() == '/')
        file.pop_back();
    return file;
}

// With 2 levels "/opt/app/bin/" becomes "/opt/": the trailing separators are set aside, two names
// are cut, then the separators are put back. On false the path is unchanged.
bool StripPathLevels(std::string& path, int levels)
{
    std::string copy = path;
    // One character replaces one, so lengths in the copy hold for the original too.
    for (char& c : copy)
        if (c == '\\')
            c = '/';
    std::size_t trailing = 0;
    while (!copy.empty() && copy.back() == '/') {
        copy.pop_back();
        ++trailing;
    }
    for (int i = 0; i < levels; ++i) {
        const std::size_t slash = copy.rfind('/');
        if (slash == std::string::npos)
            return false;
        copy.resize(slash);
    }
    // The path's own separators stay; only the count of kept characters
    // comes from the normalised copy.
    path = path.substr(0, copy.size()) + path.substr(path.size() - trailing);
    return true;
}

bool ReadDevFolders()
{
    CRegKey key;
    if (CRegKey::Open(HKEY_LOCAL_MACHINE, kCorrivonKey, key) != ERROR_SUCCESS)
        return false;
    uint32_t value = 0;
    // A missing value, or any number but 1, means off.
    return key.QueryDword(L"DevFolders", value) == ERROR_SUCCESS && value == 1;
}

std::string CustomSkinsFolder(const std::string& programFolder, bool devFolders)
{
    if (!devFolders)
        return std::string();
    const std::string base = TwoLevelsUp(programFolder);
    return base.empty() ? base : KeepIfFolder(base + "/Zentro/Customers/_Zentro_Official/CustomSkins");
}

std::string TrayIconFolder(const std::string& programFolder, bool devFolders)
{
    if (devFolders)
        return CustomSkinsFolder(programFolder, devFolders);
    return programFolder.empty() ? std::string() : KeepIfFolder(programFolder + "/SystemTrayIcons");
}

std::string SkinsRootFolder(const std::string& programFolder, bool devFolders, const std::string& skinsFolderName)
{
    if (programFolder.empty())
        return std::string();
    if (!devFolders)
        return KeepIfFolder(programFolder + "/PlexaraClient/Skins");
    const std::string base = TwoLevelsUp(programFolder);
    // The name matters only in the development layout, and is checked before it becomes part of a
    // path.
    if (base.empty() || !IsPlainName(skinsFolderName))
        return std::string();
    return KeepIfFolder(base + "/Zentro/" + skinsFolderName);
}

} // namespace Platform
