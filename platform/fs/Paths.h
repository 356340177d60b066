#pragma once
// One root for every machine-wide path, and the known-folder table.
//
// QUORVANE_ROOT (default "/") prefixes the machine-wide folders (/etc,
// /var/lib, /var/log, /opt, /run, /usr/share) so that tests and staged
// installs never touch the real machine. Per-user folders follow the XDG
// rules under the user's home.
#include <string>
#include <string_view>

namespace Platform {

// The machine root without a trailing "/" ("" for the real root "/").
std::string MachineRoot();

// An absolute machine-wide path ("/etc/quorvane") under the machine root.
std::string RootedPath(std::string_view absolutePath);

// A path as Windows wrote it, with "/" for every "\".
std::wstring ForwardSlashes(std::wstring path);

// What splits a path into parts for ClimbsOut: "/" alone, or "\" as well
// where the caller takes text from Windows without normalising it first.
enum class PathSeparators { Slash, SlashOrBackslash };
// Whether a path that begins with a separator counts as leaving: Refused for
// a name joined to a folder, Allowed where the caller wants an absolute path
// or has already taken the base off.
enum class AbsolutePaths { Refused, Allowed };

// The one text rule for a path that must not lead out of where it is
// joined: true when a part between separators is exactly ".." ("...",
// "..a" and ".. " are names), or when it begins with a separator and
// absolute paths are refused. An empty path stays (it names the folder
// itself). Empty names, NUL and drive letters differ between callers and
// stay theirs; where root writes below a folder others can change, the text
// is not enough (walk through descriptors, BelowBase.h).
bool ClimbsOut(std::string_view path, PathSeparators separators, AbsolutePaths absolute);
bool ClimbsOut(std::wstring_view path, PathSeparators separators, AbsolutePaths absolute);

// One name in a folder: not empty, not "." or "..", no "/" and no NUL.
// Callers whose names must also avoid "\" or keep to a length say so
// beside the call.
bool IsPlainName(std::string_view name);
bool IsPlainName(std::wstring_view name);

// Shell folder identifiers, with the values scripts and settings use.
enum KnownFolder : int {
    CSIDL_DESKTOP = 0,
    CSIDL_PROGRAMS = 2,
    CSIDL_PERSONAL = 5,
    CSIDL_STARTUP = 7,
    CSIDL_STARTMENU = 11,
    CSIDL_DESKTOPDIRECTORY = 16,
    CSIDL_COMMON_STARTMENU = 22,
    CSIDL_COMMON_PROGRAMS = 23,
    CSIDL_COMMON_STARTUP = 24,
    CSIDL_APPDATA = 26,
    CSIDL_LOCAL_APPDATA = 28,
    CSIDL_INTERNET_CACHE = 32,
    CSIDL_COOKIES = 33,
    CSIDL_HISTORY = 34,
    CSIDL_COMMON_APPDATA = 35,
    CSIDL_WINDOWS = 36,
    CSIDL_SYSTEM = 37,
    CSIDL_PROGRAM_FILES = 38,
    CSIDL_MYPICTURES = 39,
    CSIDL_PROFILE = 40,
    CSIDL_PROGRAM_FILES_COMMON = 43,
    CSIDL_COMMON_DOCUMENTS = 46,
    CSIDL_COMMON_ADMINTOOLS = 47,
    CSIDL_ADMINTOOLS = 48,
};
constexpr int CSIDL_FLAG_CREATE = 0x8000;

// The folder for an identifier (CSIDL_FLAG_CREATE creates it, mode 0755).
// Per-user folders are those of `home` when given (another user's home,
// whose XDG environment is not ours), else of this process's user, honouring
// XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME and user-dirs.dirs.
// False for an identifier without a counterpart here, or when creation fails.
bool GetKnownFolder(int csidl, std::string& path, const std::string& home = std::string());

// True for the Windows folders that Linux has nothing like (the Windows and
// system folders, admin tools, cookies, history, common documents;
// CSIDL_FLAG_CREATE ignored): callers fail them as "not implemented" (120),
// not as a folder that could not be had.
bool IsKnownFolderMissingHere(int csidl);

// The temporary folder: TMPDIR when set, else "/tmp".
std::string TempFolder();

// The home folder of this process's user: HOME, else the password database.
std::string HomeFolder();

} // namespace Platform
