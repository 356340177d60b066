#include "utilities/FileUtils.h"
#include "platform/fs/BelowBase.h"
#include "platform/fs/Fd.h"

#include "platform/text/Utf.h"
#include "utilities/QvnException.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Platform::CFd;

std::string Narrow(const std::wstring& path) { return Platform::WideToUtf8(path); }

void CutTrailingSlashes(std::string& path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
}

// Walked to from "/" through descriptors: counting, sizing and pruning
// never follow a link that anyone but root placed on the way.
int OpenFolder(const std::string& path)
{
    return Platform::OpenFolderPath(Platform::AbsolutePath(path), Platform::kTrustedLinks).Release();
}

// A sub-folder of an open folder, never through a symbolic link.
int OpenSubFolder(int parent, const std::string& name)
{
    return Platform::OpenFolderBelow(parent, name).Release();
}

// The names in an open folder but "." and ".."; false when the listing
// could not be read to its end.
bool ListNames(int folder, std::vector<std::string>& names)
{
    std::vector<Platform::SFolderEntry> entries;
    const bool complete = Platform::ListFolder(folder, entries);
    for (Platform::SFolderEntry& e : entries)
        names.push_back(std::move(e.name));
    return complete;
}

// The entry itself, a symbolic link included.
bool StatEntry(int folder, const std::string& name, struct stat& st)
{
    return fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Entries of a folder (files only, or everything); -1 when it cannot be listed.
long CountIn(int folder, bool filesOnly)
{
    std::vector<std::string> names;
    if (!ListNames(folder, names))
        return -1;
    if (!filesOnly)
        return static_cast<long>(names.size());
    long count = 0;
    for (const std::string& name : names) {
        struct stat st;
        if (StatEntry(folder, name, st) && !S_ISDIR(st.st_mode))
            ++count;
    }
    return count;
}

unsigned long CountEntries(const wchar_t* folder, bool filesOnly)
{
    if (!folder)
        return 0;
    CFd fd(OpenFolder(Narrow(folder)));
    if (!fd.Valid())
        return 0;
    const long count = CountIn(fd.Get(), filesOnly);
    return count < 0 ? 0 : static_cast<unsigned long>(count);
}

double SizeIn(int folder)
{
    std::vector<std::string> names;
    ListNames(folder, names);
    double total = 0;
    for (const std::string& name : names) {
        struct stat st;
        if (!StatEntry(folder, name, st))
            continue;
        if (S_ISDIR(st.st_mode)) {
            CFd sub(OpenSubFolder(folder, name));
            if (sub.Valid())
                total += SizeIn(sub.Get());
        } else if (S_ISREG(st.st_mode)) {
            total += static_cast<double>(st.st_size);
        }
    }
    return total;
}

// Cleans the open folder; `empty` tells whether it holds nothing afterwards.
bool CleanupIn(int folder, std::int64_t cutoffMinutes, bool& empty)
{
    empty = false;
    std::vector<std::string> names;
    if (!ListNames(folder, names))
        return true;
    for (const std::string& name : names) {
        if (name[0] == '.')
            continue;
        struct stat st;
        if (!StatEntry(folder, name, st))
            continue;
        if (S_ISDIR(st.st_mode)) {
            CFd sub(OpenSubFolder(folder, name));
            if (!sub.Valid())
                continue;
            bool subEmpty = false;
            if (!CleanupIn(sub.Get(), cutoffMinutes, subEmpty))
                return false;
            if (subEmpty && unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0)
                return false;
            continue;
        }
        const std::int64_t cutoff = static_cast<std::int64_t>(std::time(nullptr)) - cutoffMinutes * 60;
        if (static_cast<std::int64_t>(st.st_mtime) < cutoff && unlinkat(folder, name.c_str(), 0) != 0)
            return false;
    }
    empty = CountIn(folder, false) == 0;
    return true;
}

// Deletes the content of the open folder; 1 at the first failure.
// `removable` tells whether no sub-folder was left behind.
int DeleteIn(int folder, bool recurse, bool& removable)
{
    removable = true;
    std::vector<std::string> names;
    const bool complete = ListNames(folder, names);
    for (const std::string& name : names) {
        if (name[0] == '.')
            continue;
        struct stat st;
        if (!StatEntry(folder, name, st))
            return 1;
        if (!S_ISDIR(st.st_mode)) {
            if (unlinkat(folder, name.c_str(), 0) != 0)
                return 1;
            continue;
        }
        if (!recurse) {
            removable = false;
            continue;
        }
        CFd sub(OpenSubFolder(folder, name));
        if (!sub.Valid())
            continue; // not listed: left, so this folder's removal fails below
        bool subRemovable = false;
        if (DeleteIn(sub.Get(), true, subRemovable) != 0)
            return 1;
        if (subRemovable && unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0)
            return 1;
    }
    return complete ? 0 : 1;
}

bool IsUtf8(const char* text) { return text && Platform::IsValidUtf8(text); }

} // namespace

int FileExists(const std::wstring& path)
{
    std::string p = Narrow(path);
    CutTrailingSlashes(p);
    if (p.empty())
        return 0;
    if (p.find_first_of("*?") != std::string::npos) {
        glob_t matches{};
        const bool found = glob(p.c_str(), GLOB_NOSORT, nullptr, &matches) == 0 && matches.gl_pathc > 0;
        globfree(&matches);
        return found ? 1 : 0;
    }
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? 1 : 0;
}

namespace {

void ConfirmNarrow(std::string path)
{
    CutTrailingSlashes(path);
    if (path.find('/') == std::string::npos || path == "/")
        return;
    // Made through descriptors, so a link planted on the way by anyone but
    // root leads nothing out; one made meanwhile by someone else is taken.
    if (!Platform::MakeFolderPath(Platform::AbsolutePath(path), 0755, Platform::kTrustedLinks).Valid())
        throw CQvnException(L"Directory not found, could not create dir", 2);
}

} // namespace

void ConfirmPath(const std::wstring& path) { ConfirmNarrow(Narrow(path)); }

bool GetFileTimestamp(std::wstring path, QVN::_QvnTM& time)
{
    struct stat st;
    if (stat(Narrow(path).c_str(), &st) != 0)
        return false;
    std::tm tm{};
    if (!gmtime_r(&st.st_mtime, &tm))
        return false;
    time.second = tm.tm_sec;
    time.minute = tm.tm_min;
    time.hour = tm.tm_hour;
    time.day = tm.tm_mday;
    time.month = tm.tm_mon + 1;
    time.year = tm.tm_year + 1900;
    time.weekday = tm.tm_wday;
    return true;
}

unsigned long GetFileCountW(const wchar_t* folder) { return CountEntries(folder, true); }

unsigned long GetFileCountA(const char* folder)
{
    if (!IsUtf8(folder))
        return 0;
    return GetFileCountW(Platform::Utf8ToWide(folder).c_str());
}

unsigned long GetFileAndDirCount(const wchar_t* folder) { return CountEntries(folder, false); }

int PruneDirectoryByCountW(const wchar_t* folder, unsigned long keep)
{
    const unsigned long count = GetFileCountW(folder);
    if (count <= keep)
        return 1;
    CFd fd(OpenFolder(Narrow(folder)));
    if (!fd.Valid())
        return 1;
    struct Record {
        std::string name;
        std::int64_t time;
    };
    std::vector<Record> records;
    std::vector<std::string> names;
    ListNames(fd.Get(), names);
    for (const std::string& name : names) {
        struct stat st;
        if (StatEntry(fd.Get(), name, st) && !S_ISDIR(st.st_mode))
            records.push_back({name, static_cast<std::int64_t>(st.st_mtime)});
    }
    std::stable_sort(records.begin(), records.end(),
                     [](const Record& a, const Record& b) { return a.time < b.time; });
    const std::size_t remove = std::min<std::size_t>(count - keep, records.size());
    for (std::size_t i = 0; i < remove; ++i)
        unlinkat(fd.Get(), records[i].name.c_str(), 0);
    return 1;
}

int PruneDirectoryByCountA(const char* folder, unsigned long keep)
{
    if (!IsUtf8(folder))
        return 0;
    return PruneDirectoryByCountW(Platform::Utf8ToWide(folder).c_str(), keep);
}

double GetFileOrDirectorySizeW(const wchar_t* path)
{
    if (!path)
        return 0;
    const std::string p = Narrow(path);
    struct stat st;
    if (stat(p.c_str(), &st) != 0)
        return 0;
    if (!S_ISDIR(st.st_mode))
        return static_cast<double>(st.st_size);
    CFd fd(OpenFolder(p));
    return fd.Valid() ? SizeIn(fd.Get()) : 0;
}

double GetFileOrDirectorySizeA(const char* path)
{
    if (!IsUtf8(path))
        return 0;
    return GetFileOrDirectorySizeW(Platform::Utf8ToWide(path).c_str());
}

bool CleanupOldFiles(const std::wstring& folder, unsigned int minutes, bool keepFolder)
{
    // Walked to through descriptors, the folder itself never a link: old
    // files elsewhere are never purged through one planted on the way.
    std::string name;
    const CFd parent = Platform::OpenParentPath(Narrow(folder), name, Platform::kTrustedLinks);
    const CFd fd = parent.Valid() ? Platform::OpenFolderBelow(parent.Get(), name) : CFd();
    if (!fd.Valid())
        return true;
    bool empty = false;
    if (!CleanupIn(fd.Get(), minutes, empty))
        return false;
    return !empty || keepFolder || Platform::RemoveFolderIn(parent.Get(), name);
}

int DeleteDirectory(const wchar_t* folder, bool recurse)
{
    if (!folder)
        return 0;
    // Walked to through descriptors (a last link, as the folder named, is
    // followed where root alone could have placed it); the removal is of
    // the name in the folder walked to.
    std::string p = Narrow(folder);
    CutTrailingSlashes(p);
    std::string name;
    const CFd parent = Platform::OpenParentPath(p, name, Platform::kTrustedLinks);
    const CFd fd = parent.Valid() ? Platform::OpenFolderPath(Platform::AbsolutePath(p), Platform::kTrustedLinks)
                                  : CFd();
    // Nothing to delete is done; a folder refused (a link others could have
    // placed) is a failure, never a silent success.
    if (!fd.Valid())
        return errno == ENOENT ? 0 : 1;
    bool removable = false;
    if (DeleteIn(fd.Get(), recurse, removable) != 0)
        return 1;
    if (!removable)
        return 0;
    return Platform::RemoveFolderIn(parent.Get(), name) ? 0 : 1;
}
