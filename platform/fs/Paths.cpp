#include "platform/fs/Paths.h"

#include "platform/fs/FileIo.h"
#include "platform/users/Account.h"

#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace Platform {

std::string MachineRoot()
{
    const char* r = std::getenv("QUORVANE_ROOT");
    std::string root = (r && *r) ? r : "/";
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    return root;
}

std::wstring ForwardSlashes(std::wstring path)
{
    for (wchar_t& c : path)
        if (c == L'\\')
            c = L'/';
    return path;
}

namespace {

template <class Char>
bool ClimbsOutOf(std::basic_string_view<Char> path, PathSeparators separators, AbsolutePaths absolute)
{
    const auto isSeparator = [separators](Char c) {
        return c == Char('/') || (c == Char('\\') && separators == PathSeparators::SlashOrBackslash);
    };
    if (absolute == AbsolutePaths::Refused && !path.empty() && isSeparator(path.front()))
        return true;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && !isSeparator(path[i]))
            continue;
        if (i - start == 2 && path[start] == Char('.') && path[start + 1] == Char('.'))
            return true;
        start = i + 1;
    }
    return false;
}

template <class Char>
bool PlainNameOf(std::basic_string_view<Char> name)
{
    const Char dots[] = {Char('.'), Char('.')};
    const std::basic_string_view<Char> dot(dots, 1), dotDot(dots, 2);
    return !name.empty() && name != dot && name != dotDot && name.find(Char('/')) == name.npos &&
           name.find(Char('\0')) == name.npos;
}

} // namespace

bool ClimbsOut(std::string_view path, PathSeparators separators, AbsolutePaths absolute)
{
    return ClimbsOutOf(path, separators, absolute);
}

bool ClimbsOut(std::wstring_view path, PathSeparators separators, AbsolutePaths absolute)
{
    return ClimbsOutOf(path, separators, absolute);
}

bool IsPlainName(std::string_view name) { return PlainNameOf(name); }

bool IsPlainName(std::wstring_view name) { return PlainNameOf(name); }

std::string RootedPath(std::string_view absolutePath)
{
    std::string p(absolutePath);
    if (p.empty() || p.front() != '/')
        p.insert(p.begin(), '/');
    return MachineRoot() + p;
}

std::string TempFolder()
{
    const char* t = std::getenv("TMPDIR");
    return (t && *t) ? t : "/tmp";
}

std::string HomeFolder()
{
    const char* h = std::getenv("HOME");
    if (h && *h)
        return h;
    Account account;
    return LookupAccount(getuid(), account) ? account.home : std::string();
}

namespace {

// An XDG base folder: the variable when it is ours and absolute, else the default.
std::string XdgBase(const char* var, const std::string& home, bool ownUser, const char* fallback)
{
    if (ownUser) {
        const char* v = std::getenv(var);
        if (v && *v == '/')
            return v;
    }
    return home + "/" + fallback;
}

// A user directory from user-dirs.dirs ("XDG_DESKTOP_DIR="$HOME/Desktop""),
// falling back to the English default under the home folder.
std::string XdgUserDir(const std::string& configHome, const std::string& home,
                       const std::string& key, const char* fallback)
{
    std::ifstream in(configHome + "/user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size() + 1, key + "=") != 0)
            continue;
        std::string v = line.substr(key.size() + 1);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
            v = v.substr(1, v.size() - 2);
        if (v.compare(0, 5, "$HOME") == 0)
            v = home + v.substr(5);
        if (!v.empty() && v.front() == '/')
            return v;
    }
    return home + "/" + fallback;
}

} // namespace

bool GetKnownFolder(int csidl, std::string& path, const std::string& home)
{
    const bool create = (csidl & CSIDL_FLAG_CREATE) != 0;
    const int id = csidl & ~CSIDL_FLAG_CREATE;
    const bool ownUser = home.empty();
    const std::string userHome = ownUser ? HomeFolder() : home;
    const std::string config = XdgBase("XDG_CONFIG_HOME", userHome, ownUser, ".config");
    const std::string data = XdgBase("XDG_DATA_HOME", userHome, ownUser, ".local/share");

    std::string result;
    switch (id) {
    case CSIDL_COMMON_APPDATA: result = RootedPath("/var/lib"); break;
    case CSIDL_PROGRAM_FILES:
    case CSIDL_PROGRAM_FILES_COMMON: result = RootedPath("/opt"); break;
    case CSIDL_COMMON_STARTUP: result = RootedPath("/etc/xdg/autostart"); break;
    case CSIDL_COMMON_STARTMENU:
    case CSIDL_COMMON_PROGRAMS: result = RootedPath("/usr/share/applications"); break;
    case CSIDL_APPDATA: result = config; break;
    case CSIDL_LOCAL_APPDATA: result = data; break;
    case CSIDL_INTERNET_CACHE: result = XdgBase("XDG_CACHE_HOME", userHome, ownUser, ".cache"); break;
    case CSIDL_STARTUP: result = config + "/autostart"; break;
    case CSIDL_STARTMENU:
    case CSIDL_PROGRAMS: result = data + "/applications"; break;
    case CSIDL_PROFILE: result = userHome; break;
    case CSIDL_DESKTOP:
    case CSIDL_DESKTOPDIRECTORY: result = XdgUserDir(config, userHome, "XDG_DESKTOP_DIR", "Desktop"); break;
    case CSIDL_PERSONAL: result = XdgUserDir(config, userHome, "XDG_DOCUMENTS_DIR", "Documents"); break;
    case CSIDL_MYPICTURES: result = XdgUserDir(config, userHome, "XDG_PICTURES_DIR", "Pictures"); break;
    default: return false; // no counterpart here (IsKnownFolderMissingHere), or unknown
    }
    if (result.empty() || result.front() != '/')
        return false;
    if (create && !MakeDirs(result, 0755))
        return false;
    path = result;
    return true;
}

bool IsKnownFolderMissingHere(int csidl)
{
    switch (csidl & ~CSIDL_FLAG_CREATE) {
    case CSIDL_WINDOWS:
    case CSIDL_SYSTEM:
    case CSIDL_ADMINTOOLS:
    case CSIDL_COMMON_ADMINTOOLS:
    case CSIDL_COOKIES:
    case CSIDL_HISTORY:
    case CSIDL_COMMON_DOCUMENTS: return true;
    default: return false;
    }
}

} // namespace Platform
