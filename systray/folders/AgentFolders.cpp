/*
 * Keeps one process-wide pair of folder strings, base and writable, behind a mutex and derives the
 * tray's other folders from them on each call. SelectAgentBaseFolder fills the pair from the
 * registry names and the mode; while the pair is still empty, the configuration getters return ""
 * and the temp and log getters throw. The registry readers keep no state: each call opens its key
 * anew and turns a failure into "" or 0, so a caller cannot tell a missing value from an empty or
 * zero one.
 */
#include "systray/folders/AgentFolders.h"

#include "platform/fs/FileIo.h"
#include "platform/fs/Paths.h"
#include "platform/product/AgentFolders.h"
#include "platform/product/ProductFolders.h"
#include "platform/fs/UserState.h"
#include "platform/registry/Registry.h"
#include "platform/text/Utf.h"
#include "utilities/QvnException.h"

#include <mutex>

namespace SysTray {

namespace {

const wchar_t kNoDirMessage[] = L"Directory not found, could not create dir";

// Either string is empty or ends with "/", because SetAgentBaseFolder stores both through
// WithSlash; the getters rely on that when they append a name.
struct Folders {
    std::mutex lock;
    std::wstring base;
    std::wstring writable;
};

Folders& TheFolders()
{
    static Folders folders;
    return folders;
}

// An empty folder stays empty: a slash added to it would turn "no folder" into the root "/".
std::wstring WithSlash(std::wstring folder)
{
    if (!folder.empty() && folder.back() != L'/')
        folder += L'/';
    return folder;
}

std::wstring KeyPath(const wchar_t* key, const std::wstring& subKey)
{
    return subKey.empty() ? std::wstring(key) : std::wstring(key) + L"\\" + subKey;
}

// A Norvik name that can stand as one folder level, else the default.
std::string FolderName(const wchar_t* value, const char* fallback)
{
    const std::string name = Platform::WideToUtf8(ReadNorvikValue(value));
    // The name becomes one level of a path, so a refused value is replaced whole by the fallback,
    // not repaired.
    return Platform::IsPlainName(name) ? name : fallback;
}

std::wstring CreatedSubFolder(const wchar_t* name)
{
    // Without the check for an empty folder, the result would be a relative "temp/" that depends
    // on the current directory.
    const std::wstring writable = GetAgentWritableFolder();
    if (writable.empty())
        throw CQvnException(kNoDirMessage, 2);
    const std::wstring folder = writable + name;
    ConfirmPathNarrow(folder);
    return folder + L"/";
}

} // namespace

void SelectAgentBaseFolder(int mode)
{
    const std::string company = FolderName(L"CompanyName", "Veltrix");
    const std::string product = FolderName(L"ProductName", "Lucenta");
    std::string state;
    const bool haveState = Platform::UserStateFolder(company, product, state);
    // A missing state folder is no error at this point: the writable side stays empty and the
    // first request for temp or logs throws.
    const std::wstring writable = haveState ? Platform::Utf8ToWide(state) : std::wstring();
    if (mode == kModeInspect) {
        std::string inspection;
        const std::wstring base = Platform::UserInspectionFolder(company, product, inspection)
                                      ? Platform::Utf8ToWide(inspection)
                                      : std::wstring();
        SetAgentBaseFolder(base, base);
    } else {
        SetAgentBaseFolder(Platform::Utf8ToWide(Platform::AgentDataFolder(company, product)), writable);
    }
}

void SetAgentBaseFolder(const std::wstring& baseFolder, const std::wstring& writableFolder)
{
    Folders& f = TheFolders();
    std::lock_guard<std::mutex> hold(f.lock);
    f.base = WithSlash(baseFolder);
    f.writable = WithSlash(writableFolder);
}

void SetAgentBaseFolder(const std::wstring& folder)
{
    SetAgentBaseFolder(folder, folder);
}

std::wstring GetAgentBaseFolder()
{
    Folders& f = TheFolders();
    std::lock_guard<std::mutex> hold(f.lock);
    // The copy is made while the lock is held, so a later SetAgentBaseFolder does not change what
    // the caller got.
    return f.base;
}

std::wstring GetAgentWritableFolder()
{
    Folders& f = TheFolders();
    std::lock_guard<std::mutex> hold(f.lock);
    return f.writable;
}

std::wstring GetAgentCfgFolder()
{
    // Never a relative "Cfg/" when no base folder could be chosen.
    const std::wstring base = GetAgentBaseFolder();
    return base.empty() ? base : base + Platform::Utf8ToWide(Platform::kAgentCfgFolderName) + L"/";
}

std::wstring GetLegacyAgentCfgFolder()
{
    const std::wstring base = GetAgentBaseFolder();
    return base.empty() ? base : base + L"cfg/";
}

std::wstring GetAgentTempFolder()
{
    return CreatedSubFolder(L"temp");
}

std::wstring GetAgentLogsFolder()
{
    return CreatedSubFolder(Platform::WideFolderName(Platform::kAgentLogsFolderName).c_str());
}

std::wstring ReadNorvikValue(const std::wstring& name, const std::wstring& subKey)
{
    Platform::CRegKey key;
    if (Platform::CRegKey::Open(Platform::HKEY_LOCAL_MACHINE, KeyPath(Platform::kNorvikKey, subKey), key) != 0)
        return std::wstring();
    uint32_t type = 0;
    std::vector<uint8_t> data;
    // A 512-byte buffer: a longer value does not fit and reads as missing.
    if (key.QueryValue(name, type, data) != 0 || data.size() > 512)
        return std::wstring();
    // Clearing the lowest bit of the size drops an odd last byte: 7 bytes decode as 3 UTF-16
    // units.
    std::wstring text = Platform::Utf16LeToWide(data.data(), data.size() & ~std::size_t(1));
    const std::size_t nul = text.find(L'\0');
    if (nul != std::wstring::npos)
        text.resize(nul);
    // 512 bytes without a NUL can give 256 characters, so this cut removes one at most.
    if (text.size() > 255)
        text.resize(255);
    return text;
}

std::wstring ReadCorrivonValue(const std::wstring& name, const std::wstring& subKey)
{
    Platform::CRegKey key;
    std::wstring text;
    // The limit counts characters after decoding, where ReadNorvikValue counts raw bytes; a longer
    // text is dropped whole, not shortened.
    if (Platform::CRegKey::Open(Platform::HKEY_LOCAL_MACHINE, KeyPath(Platform::kCorrivonKey, subKey), key) != 0 ||
        key.QueryString(name, text) != 0 || text.size() > 512)
        return std::wstring();
    return text;
}

uint32_t ReadCorrivonDword(const std::wstring& name, const std::wstring& subKey)
{
    Platform::CRegKey key;
    uint32_t value = 0;
    if (Platform::CRegKey::Open(Platform::HKEY_LOCAL_MACHINE, KeyPath(Platform::kCorrivonKey, subKey), key) != 0 ||
        key.QueryDword(name, value) != 0)
        return 0;
    return value;
}

void ConfirmPathNarrow(const std::wstring& folder)
{
    // "/a/b//" is trimmed to "/a/b" and created, while "/" keeps its slash. A single relative name
    // such as "temp" has no slash left and returns with nothing created or thrown.
    std::string path = Platform::WideToUtf8(folder);
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (path.find('/') == std::string::npos)
        return;
    if (!Platform::MakeDirs(path, 0700))
        throw CQvnException(kNoDirMessage, 2);
}

} // namespace SysTray
