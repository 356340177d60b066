#include "collector/core/PathVariables.h"

#include "platform/fs/Paths.h"
#include "platform/product/ProductFolders.h"
#include "platform/fs/VarSubstitute.h"
#include "platform/registry/Registry.h"
#include "platform/text/Utf.h"
#include "platform/text/WinError.h"

#include <ctime>

namespace Trailsift {

namespace {

// As a 256-byte buffer with its terminating zero holds them.
constexpr std::size_t kMaxRegistryText = 255;

// Variables whose names begin with this exist only when the product is
// installed (Corrivon ProductName set); otherwise they stay in the text.
constexpr char kZentroPrefix[] = "$Zentro_";

std::string ReadText(const wchar_t* keyPath, const std::string& name)
{
    Platform::CRegKey key;
    if (Platform::CRegKey::Open(Platform::HKEY_LOCAL_MACHINE, keyPath, key) != Platform::ERROR_SUCCESS)
        return std::string();
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (key.QueryValue(Platform::Utf8ToWide(name), type, data) != Platform::ERROR_SUCCESS)
        return std::string();
    std::string text;
    if (type == Platform::REG_SZ || type == Platform::REG_EXPAND_SZ || type == Platform::REG_MULTI_SZ) {
        std::wstring wide = Platform::Utf16LeToWide(data.data(), data.size() & ~std::size_t(1));
        wide.resize(wide.find(L'\0') == std::wstring::npos ? wide.size() : wide.find(L'\0'));
        text = Platform::WideToUtf8(wide);
    } else {
        text.assign(data.begin(), data.end());
        text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
    }
    return text.size() > kMaxRegistryText ? std::string() : text;
}

std::string Folder(int csidl)
{
    std::string path;
    return Platform::GetKnownFolder(csidl, path) ? path : std::string();
}

void ReplaceAll(std::string& text, const std::string& what, const std::string& with, bool& used)
{
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
        used = true;
    }
}

} // namespace

std::string CPathVariables::GetCorrivonValue(const std::string& name)
{
    return ReadText(Platform::kCorrivonKey, name);
}

std::string CPathVariables::GetNorvikValue(const std::string& name)
{
    return ReadText(Platform::kNorvikKey, name);
}

std::string CPathVariables::Timestamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%m_%d_%y_%H_%M_%S", &local);
    return buf;
}

void CPathVariables::Init()
{
    m_values.clear();
    m_values.emplace_back("$SYSTEM_DIR", "/usr/bin");
    m_values.emplace_back("$WINDOWS_DIR", "/");
    m_values.emplace_back("$PROGRAM_DIR", Folder(Platform::CSIDL_PROGRAM_FILES));
    m_values.emplace_back("$USER_DESKTOP_DIR", Folder(Platform::CSIDL_DESKTOPDIRECTORY));
    m_values.emplace_back("$ALLUSERS_APPDATA_DIR", Folder(Platform::CSIDL_COMMON_APPDATA));
    m_values.emplace_back("$Norvik_DATA_DIR", GetNorvikValue("DataPath"));
    m_values.emplace_back("$Norvik_INSTALL_DIR", GetNorvikValue("InstallDir"));
    m_values.emplace_back("$CURRENT_TIMESTAMP", Timestamp());
    const std::string company = GetCorrivonValue("CompanyName");
    const std::string product = GetCorrivonValue("ProductName");
    if (!product.empty()) {
        m_values.emplace_back("$Zentro_COMPANYNAME", company);
        m_values.emplace_back("$Zentro_PRODUCTNAME", product);
        std::string dataFolder;
        Platform::ReadAgentDataFolder(dataFolder);
        m_values.emplace_back("$Zentro_DATA_DIR", dataFolder);
        m_values.emplace_back("$Zentro_INSTALL_DIR", GetCorrivonValue("InstallDir"));
    }
}

void CPathVariables::Set(const std::string& name, const std::string& value)
{
    for (auto& entry : m_values)
        if (entry.first == name) {
            entry.second = value;
            return;
        }
    m_values.emplace_back(name, value);
}

CSubstituted CPathVariables::Substitute(const std::string& text) const
{
    CSubstituted out{text, false};
    for (const auto& [name, value] : m_values) {
        bool used = false;
        ReplaceAll(out.text, name, value, used);
        if (used && value.empty())
            out.unresolved = true;
    }
    // A product variable left in place has no value either.
    if (out.text.find(kZentroPrefix) != std::string::npos)
        for (const char* name : {"$Zentro_COMPANYNAME", "$Zentro_PRODUCTNAME", "$Zentro_DATA_DIR", "$Zentro_INSTALL_DIR"})
            if (out.text.find(name) != std::string::npos)
                out.unresolved = true;
    bool referencedEmpty = false;
    out.text = Platform::ExpandEnvReferences(out.text, referencedEmpty);
    if (referencedEmpty)
        out.unresolved = true; // "%OUT%/Collection" with OUT="" is not "/Collection"
    return out;
}

CSubstituted CPathVariables::SubstitutePath(const std::string& text) const
{
    CSubstituted out = Substitute(text);
    out.text = NormalisePath(out.text);
    return out;
}

std::string NormalisePath(const std::string& path)
{
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        if (c == '\\')
            c = '/';
        if (c == '/' && !out.empty() && out.back() == '/')
            continue;
        out += c;
    }
    return out;
}

} // namespace Trailsift
