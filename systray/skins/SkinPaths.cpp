#include "systray/skins/SkinPaths.h"
#include "platform/fs/Paths.h"

#include "platform/product/ProductFolders.h"
#include "platform/text/TextUtil.h"
#include "platform/text/Utf.h"
#include "systray/folders/AgentFolders.h"

#include <cwchar>
#include <sys/stat.h>

namespace SysTray {

const wchar_t kSkinSchemePrefix[] = L"zentrozip://skin.traylamp/";

namespace {

bool Exists(const std::string& path)
{
    struct stat st = {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool StartsWith(const std::wstring& text, const std::wstring& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// %XX escapes to bytes, the result read as UTF-8; false for a broken escape
// or bytes that are not UTF-8.
bool DecodeEscapes(const std::wstring& text, std::wstring& decoded)
{
    const std::string in = Platform::WideToUtf8(text);
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        if (i + 2 >= in.size())
            return false;
        const int high = Platform::HexDigitValue(static_cast<wchar_t>(in[i + 1]));
        const int low = Platform::HexDigitValue(static_cast<wchar_t>(in[i + 2]));
        if (high < 0 || low < 0)
            return false;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    if (!Platform::IsValidUtf8(out))
        return false;
    decoded = Platform::Utf8ToWide(out);
    return true;
}

// `rest` as a plain relative name: stray separators in front dropped (they
// name the same file), "" when nothing is left or it holds "..".
std::wstring PlainRelative(const std::wstring& rest)
{
    const std::size_t start = rest.find_first_not_of(L"/\\");
    if (start == std::wstring::npos)
        return std::wstring();
    std::wstring relative = rest.substr(start);
    return Platform::ClimbsOut(relative, Platform::PathSeparators::SlashOrBackslash, Platform::AbsolutePaths::Allowed)
               ? std::wstring()
               : relative;
}

std::wstring FileNameOf(const std::wstring& path)
{
    const std::wstring p = Platform::ForwardSlashes(path);
    const std::size_t slash = p.rfind(L'/');
    return slash == std::wstring::npos ? p : p.substr(slash + 1);
}

} // namespace

CSkinFolders::CSkinFolders(std::string programFolder, bool devMode, std::string skinsFolderName)
    : m_program(std::move(programFolder)), m_devMode(devMode), m_skinsFolderName(std::move(skinsFolderName))
{
}

CSkinFolders CSkinFolders::FromRegistry(std::string programFolder)
{
    std::string name = Platform::WideToUtf8(ReadCorrivonValue(L"SkinsFolderName"));
    if (name.empty())
        name = "Skins";
    return CSkinFolders(std::move(programFolder), Platform::ReadDevFolders(), name);
}

CSkinFolders& CSkinFolders::Process()
{
    static CSkinFolders folders = FromRegistry(Platform::ProgramFolder());
    return folders;
}

std::string CSkinFolders::Cached(std::string& slot, std::string (CSkinFolders::*compute)() const)
{
    std::lock_guard<std::mutex> hold(m_lock);
    if (slot.empty())
        slot = (this->*compute)();
    return slot;
}

std::string CSkinFolders::ComputeSkinsRoot() const
{
    return Platform::SkinsRootFolder(m_program, m_devMode, m_skinsFolderName);
}

std::string CSkinFolders::ComputeDevSkins() const
{
    return Platform::CustomSkinsFolder(m_program, m_devMode);
}

std::string CSkinFolders::ComputeTrayIcons() const
{
    return Platform::TrayIconFolder(m_program, m_devMode);
}

std::string CSkinFolders::SkinsRoot()
{
    return Cached(m_skinsRoot, &CSkinFolders::ComputeSkinsRoot);
}

std::string CSkinFolders::DefaultSkinFolder()
{
    const std::string root = SkinsRoot();
    return root.empty() ? root : root + "/Default";
}

std::string CSkinFolders::DevSkinsFolder()
{
    return Cached(m_devSkins, &CSkinFolders::ComputeDevSkins);
}

std::string CSkinFolders::TrayIconsFolder()
{
    return Cached(m_trayIcons, &CSkinFolders::ComputeTrayIcons);
}

std::wstring MakeSkinRelativePath(const std::wstring& path, const std::string& skinsRoot)
{
    if (StartsWith(path, kSkinSchemePrefix)) {
        const std::wstring relative = PlainRelative(path.substr(std::wcslen(kSkinSchemePrefix)));
        return relative.empty() ? path : relative;
    }
    std::wstring absolute;
    if (StartsWith(path, L"file://")) {
        // Only a local file URL ("file:///..."); another host is another URL.
        if (path.compare(7, 1, L"/") != 0 || !DecodeEscapes(path.substr(7), absolute))
            return path;
    } else if (!path.empty() && path[0] == L'/') {
        absolute = path;
    } else {
        return path; // relative, or another URL
    }
    std::wstring root = Platform::Utf8ToWide(skinsRoot);
    while (!root.empty() && root.back() == L'/')
        root.pop_back();
    if (root.empty() || !StartsWith(absolute, root + L"/"))
        return path;
    const std::wstring relative = PlainRelative(absolute.substr(root.size() + 1));
    return relative.empty() ? path : relative;
}

std::string JoinInside(const std::string& folder, const std::wstring& name)
{
    const std::wstring n = Platform::ForwardSlashes(name);
    if (folder.empty() || n.empty() ||
        Platform::ClimbsOut(n, Platform::PathSeparators::Slash, Platform::AbsolutePaths::Refused))
        return std::string();
    return folder + "/" + Platform::WideToUtf8(n);
}

bool FindInDefaultSkin(CSkinFolders& folders, const std::wstring& name, std::wstring& path)
{
    const std::string candidate = JoinInside(folders.DefaultSkinFolder(), FileNameOf(name));
    if (!Exists(candidate))
        return false;
    path = Platform::Utf8ToWide(candidate);
    return true;
}

void FindIconFile(CSkinFolders& folders, const std::wstring& name, std::wstring& path)
{
    if (StartsWith(name, L"http://")) {
        path = name;
        return;
    }
    const bool icon = name.size() >= 4 && Platform::AsciiLower(name.substr(name.size() - 4)) == L".ico";
    if (!icon) {
        const std::string candidate = JoinInside(folders.ProgramFolder(), name);
        if (Exists(candidate))
            path = Platform::Utf8ToWide(candidate);
    } else {
        const std::string candidate = JoinInside(folders.TrayIconsFolder(), name);
        if (!candidate.empty())
            path = Platform::Utf8ToWide(candidate);
    }
    if (folders.DevMode() && !Exists(Platform::WideToUtf8(path))) {
        const std::wstring file = FileNameOf(name);
        const std::string candidate = JoinInside(folders.DevSkinsFolder(), file);
        if (!file.empty() && Exists(candidate))
            path = Platform::Utf8ToWide(candidate);
    }
}

void ResolveIconPath(CSkinFolders& folders, const std::wstring& name, std::wstring& path)
{
    if (name.empty())
        return;
    const std::wstring relative = MakeSkinRelativePath(name, folders.SkinsRoot());
    if (!FindInDefaultSkin(folders, relative, path))
        FindIconFile(folders, relative, path);
}

} // namespace SysTray
