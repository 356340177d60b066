// Whole-folder work for scripts: deleting a tree, searching folders or the
// fixed drives for names, summing and trimming the files of a pattern.
// Walks go through descriptors (openat, platform/fs/BelowBase.h): a symbolic
// link is removed or passed by, never entered, and a walk stays on the file
// system it began on.
#include "luawin/core/Convert.h"
#include "luawin/core/CurrentFolder.h"
#include "luawin/core/LastError.h"
#include "luawin/core/Module.h"
#include "luawin/files/FindMatch.h"
#include "luawin/system/MountTable.h"
#include "luawin/system/SystemFacts.h"

#include "platform/fs/BelowBase.h"
#include "platform/text/WinError.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Sysbind {

namespace {

using namespace Platform;

// Deeper trees fail rather than run out of descriptors.
constexpr int kMaxDepth = 2048;
// The walks give the processor away once per this many folders.
constexpr unsigned kFoldersPerYield = 100;

std::string ScanPathArg(lua_State* L, int arg)
{
    std::size_t len = 0;
    const char* s = CheckBytes(L, arg, &len);
    return ResolvePath(L, std::string(s, len));
}

std::string WithoutTrailingSlash(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Empties the open folder `fd` (on device `dev`): its entries go relative
// to it, a link as a link, a sub-folder opened without following a link
// and emptied first. The folder itself stays. False with the last error
// set on the first failure; the walk stops there.
bool EmptyFolder(int fd, dev_t dev, int depth, unsigned& folders)
{
    if (depth > kMaxDepth) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    if (++folders % kFoldersPerYield == 0)
        sched_yield();
    std::vector<SFolderEntry> entries;
    if (!ListFolder(fd, entries)) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    for (const SFolderEntry& e : entries) {
        if (!S_ISDIR(e.st.st_mode)) {
            // A link goes as a name; what it points at is not ours.
            if (!DeleteInFolder(fd, e.name) && errno != ENOENT) {
                SetLastErrorFromErrno(errno);
                return false;
            }
            continue;
        }
        CFd sub = OpenInFolder(fd, e.name, O_RDONLY | O_DIRECTORY);
        if (!sub.Valid()) {
            if (errno == ENOENT)
                continue;
            SetLastErrorFromErrno(errno);
            return false;
        }
        struct stat st {};
        if (::fstat(sub.Get(), &st) != 0 || st.st_dev != dev) {
            // A mount point: another file system is not emptied from here.
            SetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
        if (!EmptyFolder(sub.Get(), dev, depth + 1, folders))
            return false;
        if (!RemoveFolderIn(fd, e.name) && errno != ENOENT) {
            SetLastErrorFromErrno(errno);
            return false;
        }
    }
    return true;
}

int PushDeleted(lua_State* L, bool ok, uint32_t error)
{
    if (!ok)
        SetLastError(error);
    lua_pushboolean(L, ok ? 1 : 0);
    return 1;
}

// The folder is reached from "/" one name at a time through no link that
// others could have placed, and everything after that is relative to the
// descriptors of its parent and of itself: a folder on the way or inside
// swapped for a link leads nowhere else.
int L_DeleteDirectory(lua_State* L)
{
    const std::string path = WithoutTrailingSlash(ScanPathArg(L, 1));
    if (path.empty() || path.find('\0') != std::string::npos)
        return PushDeleted(L, false, ERROR_PATH_NOT_FOUND);
    // The machine's root ("/" has no name in a parent) and mount points
    // stay, whatever the script asks.
    std::string name;
    CFd parent = OpenParentPath(path, name, kTrustedLinks);
    if (!parent.Valid())
        return PushDeleted(L, false, errno == EINVAL ? ERROR_ACCESS_DENIED
                                     : errno == ENOENT ? ERROR_PATH_NOT_FOUND
                                                       : ErrnoToWin32(errno));
    struct stat lst {};
    if (::fstatat(parent.Get(), name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0)
        return PushDeleted(L, false, errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrnoToWin32(errno));
    if (S_ISLNK(lst.st_mode)) {
        // A link to a folder is removed as a link.
        const bool ok = DeleteInFolder(parent.Get(), name);
        return PushDeleted(L, ok, ok ? 0 : ErrnoToWin32(errno));
    }
    if (!S_ISDIR(lst.st_mode))
        return PushDeleted(L, false, ERROR_DIRECTORY);
    CFd folder = OpenInFolder(parent.Get(), name, O_RDONLY | O_DIRECTORY);
    struct stat st {}, up {}, root {};
    if (!folder.Valid() || ::fstat(folder.Get(), &st) != 0 || ::fstat(parent.Get(), &up) != 0 ||
        ::stat("/", &root) != 0)
        return PushDeleted(L, false, ErrnoToWin32(errno));
    if (up.st_dev != st.st_dev || (st.st_dev == root.st_dev && st.st_ino == root.st_ino))
        return PushDeleted(L, false, ERROR_ACCESS_DENIED);
    unsigned folders = 0;
    if (!EmptyFolder(folder.Get(), st.st_dev, 0, folders))
        return PushDeleted(L, false, LastError());
    // The result is the last removal's own: a folder that stays is a failure.
    const bool ok = RemoveFolderIn(parent.Get(), name);
    return PushDeleted(L, ok, ok ? 0 : ErrnoToWin32(errno));
}

// SearchForFiles' walk: one search per call.
class CNameSearch {
public:
    CNameSearch(std::vector<std::string> names, std::string extension)
        : m_names(std::move(names)), m_extension(std::move(extension))
    {
        for (const std::string& n : m_names) {
            m_patterns.push_back(FnmatchPattern(n));
            m_wild.push_back(HasWildcard(n));
        }
        if (!m_extension.empty() && m_extension[0] != '.')
            m_extension.insert(0, ".");
    }

    void WalkRoot(const std::string& folder)
    {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return;
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            ::close(fd);
            return;
        }
        Walk(CFd(fd), st.st_dev, 0);
    }
    const std::vector<std::string>& Found() const { return m_found; }

private:
    static bool EqualNoCase(const std::string& a, const char* b)
    {
        return ::strcasecmp(a.c_str(), b) == 0 && a.size() == std::strlen(b);
    }
    static bool EndsWithNoCase(const char* name, std::size_t len, const std::string& tail)
    {
        return len >= tail.size() && ::strcasecmp(name + len - tail.size(), tail.c_str()) == 0;
    }
    void Add(const std::string& name)
    {
        if (std::find(m_found.begin(), m_found.end(), name) == m_found.end())
            m_found.push_back(name);
    }

    // Depth first: sub-folders as the folder lists them, then the folder's
    // own matches.
    void Walk(CFd fd, dev_t dev, int depth)
    {
        if (++m_folders % kFoldersPerYield == 0)
            sched_yield();
        // What could be listed is searched, a listing cut short included.
        std::vector<SFolderEntry> listed;
        ListFolder(fd.Get(), listed);
        std::vector<std::string> entries;
        for (SFolderEntry& e : listed) {
            if (S_ISDIR(e.st.st_mode) && depth < kMaxDepth) {
                CFd sub = OpenInFolder(fd.Get(), e.name, O_RDONLY | O_DIRECTORY);
                struct stat st {};
                if (sub.Valid() && ::fstat(sub.Get(), &st) == 0 && st.st_dev == dev)
                    Walk(std::move(sub), dev, depth + 1);
            }
            entries.push_back(std::move(e.name));
        }
        fd.Reset();
        if (!m_extension.empty()) {
            for (const std::string& entry : entries) {
                if (!EndsWithNoCase(entry.c_str(), entry.size(), m_extension))
                    continue;
                for (const std::string& n : m_names) {
                    if (EqualNoCase(n, entry.c_str())) {
                        Add(n);
                        break;
                    }
                }
            }
            return;
        }
        for (std::size_t i = 0; i < m_names.size(); ++i) {
            for (const std::string& entry : entries) {
                if (m_wild[i] ? MatchesName(m_patterns[i], entry.c_str()) : EqualNoCase(m_names[i], entry.c_str())) {
                    Add(m_names[i]);
                    break;
                }
            }
        }
    }

    std::vector<std::string> m_names, m_patterns;
    std::vector<bool> m_wild;
    std::string m_extension;
    std::vector<std::string> m_found;
    unsigned m_folders = 0;
};

// The roots of the fixed drives: local block-device mounts, without the
// kernel's and the run-time's own trees.
std::vector<std::string> FixedDriveRoots()
{
    std::vector<std::string> roots;
    std::string text;
    if (!ReadSmallFile("/proc/self/mountinfo", text, 16 << 20))
        return roots;
    std::vector<dev_t> seen;
    for (const SMountEntry& m : ParseMountInfo(text)) {
        if (m.source.compare(0, 5, "/dev/") != 0 || m.root != "/")
            continue;
        const std::string& path = m.mountPoint;
        bool skip = false;
        for (const char* sys : {"/proc", "/sys", "/dev", "/run"}) {
            const std::size_t n = std::strlen(sys);
            if (path.compare(0, n, sys) == 0 && (path.size() == n || path[n] == '/'))
                skip = true;
        }
        struct stat st {};
        if (skip || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            std::find(seen.begin(), seen.end(), st.st_dev) != seen.end())
            continue;
        seen.push_back(st.st_dev);
        roots.push_back(path);
    }
    return roots;
}

int L_SearchForFiles(lua_State* L)
{
    std::size_t startLen = 0, extLen = 0, listLen = 0;
    const char* start = CheckBytes(L, 1, &startLen);
    const char* ext = CheckBytes(L, 2, &extLen);
    const char* list = CheckBytes(L, 3, &listLen);
    std::vector<std::string> names;
    {
        std::string piece;
        for (std::size_t i = 0; i <= listLen; ++i) {
            if (i == listLen || list[i] == ',') {
                if (!piece.empty() && piece.find('\0') == std::string::npos)
                    names.push_back(piece);
                piece.clear();
            } else {
                piece += list[i];
            }
        }
    }
    if (names.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        lua_pushboolean(L, 0);
        lua_pushnil(L);
        return 2;
    }
    CNameSearch search(std::move(names), std::string(ext, extLen));
    const std::string folder = startLen ? ResolvePath(L, std::string(start, startLen)) : std::string();
    const std::vector<std::string> roots = folder.empty() ? FixedDriveRoots() : std::vector<std::string>{folder};
    for (const std::string& root : roots) {
        std::printf("searching %s\n", root.c_str());
        search.WalkRoot(root);
    }
    std::string joined;
    std::printf("search complete, found %d files\n", static_cast<int>(search.Found().size()));
    for (const std::string& n : search.Found()) {
        std::printf("%s\n", n.c_str());
        if (!joined.empty())
            joined += ',';
        joined += n;
    }
    std::fflush(stdout);
    lua_pushboolean(L, 1);
    lua_pushlstring(L, joined.data(), joined.size());
    return 2;
}

struct CFoundFile {
    std::string name;
    struct timespec written;
    uint64_t size;
};

// The files (no folders, no links to folders) of a pattern's folder that
// match it, and that folder open as `folderFd`: what is later deleted goes
// through that descriptor, so a folder swapped for a link meanwhile leads
// nowhere. The folder is reached from "/" one name at a time, through no
// link that others could have placed. False (last error set) when the
// folder cannot be opened or read.
bool ListMatches(const std::string& pattern, CFd& folderFd, std::vector<CFoundFile>& files)
{
    std::string folder, name;
    SplitLast(pattern, folder, name);
    if (name.empty() || pattern.find('\0') != std::string::npos) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    const std::string fn = FnmatchPattern(name);
    BelowOptions options;
    options.followTrustedLinks = true;
    folderFd = OpenFolderPath(folder, options);
    std::vector<SFolderEntry> entries;
    if (!folderFd.Valid() || !ListFolder(folderFd.Get(), entries)) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    for (const SFolderEntry& e : entries) {
        if (S_ISDIR(e.st.st_mode) || !MatchesName(fn, e.name.c_str()))
            continue;
        if (S_ISLNK(e.st.st_mode)) {
            struct stat target {};
            if (::fstatat(folderFd.Get(), e.name.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode))
                continue;
        }
        files.push_back({e.name, e.st.st_mtim, static_cast<uint64_t>(e.st.st_size)});
    }
    return true;
}

int L_GetFilesSizeAndCount(lua_State* L)
{
    const std::string pattern = ScanPathArg(L, 1);
    CFd folder;
    std::vector<CFoundFile> files;
    lua_Number total = 0;
    if (ListMatches(pattern, folder, files)) {
        for (const CFoundFile& f : files)
            total += static_cast<lua_Number>(f.size);
    }
    lua_pushnumber(L, total);
    lua_pushnumber(L, static_cast<lua_Number>(files.size()));
    return 2;
}

int L_CleanupFilesBySizeAndCount(lua_State* L)
{
    // Arguments first: an argument error jumps over destructors.
    const lua_Number maxSize = luaL_checknumber(L, 2);
    const uint32_t maxCount = CheckU32(L, 3);
    const std::string pattern = ScanPathArg(L, 1);
    CFd folder;
    std::vector<CFoundFile> files;
    ListMatches(pattern, folder, files);
    lua_Number total = 0;
    for (const CFoundFile& f : files)
        total += static_cast<lua_Number>(f.size);
    lua_Number count = static_cast<lua_Number>(files.size());
    // Oldest first by the UTC write time; equal times keep the listing's order.
    std::stable_sort(files.begin(), files.end(), [](const CFoundFile& a, const CFoundFile& b) {
        return a.written.tv_sec != b.written.tv_sec ? a.written.tv_sec < b.written.tv_sec
                                                    : a.written.tv_nsec < b.written.tv_nsec;
    });
    for (const CFoundFile& f : files) {
        if (!(total > maxSize || count > maxCount))
            break;
        // Only a file that went leaves room; a failed one is passed by.
        if (DeleteInFolder(folder.Get(), f.name) || errno == ENOENT) {
            total -= static_cast<lua_Number>(f.size);
            count -= 1;
        } else {
            SetLastErrorFromErrno(errno);
        }
    }
    lua_pushboolean(L, 1);
    lua_pushnumber(L, total);
    lua_pushnumber(L, count);
    return 3;
}

} // namespace

const luaL_Reg kScanFunctions[] = {
    {"DeleteDirectory", L_DeleteDirectory},
    {"SearchForFiles", L_SearchForFiles},
    {"CleanupFilesBySizeAndCount", L_CleanupFilesBySizeAndCount},
    {"GetFilesSizeAndCount", L_GetFilesSizeAndCount},
    {nullptr, nullptr},
};

} // namespace Sysbind
