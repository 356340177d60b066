#include "collector/core/FsUtil.h"

#include "platform/fs/BelowBase.h"
#include "platform/fs/FileIo.h"
#include "platform/fs/Paths.h"

#include <cerrno>
#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

namespace Trailsift {

bool ReadFolder(int dirFd, std::vector<CDirEntry>& entries)
{
    entries.clear();
    std::vector<Platform::SFolderEntry> found;
    if (!Platform::ListFolder(dirFd, found))
        return false;
    for (const Platform::SFolderEntry& e : found) {
        const mode_t type = e.st.st_mode & S_IFMT;
        entries.push_back({e.name, type == S_IFDIR   ? EntryKind::Folder
                                   : type == S_IFREG ? EntryKind::File
                                   : type == S_IFLNK ? EntryKind::Link
                                                     : EntryKind::Other});
    }
    return true;
}

bool MatchesPattern(const std::string& pattern, const std::string& name)
{
    if (pattern == "*" || pattern == "*.*")
        return true;
    return ::fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD | FNM_NOESCAPE) == 0;
}

CFd OpenFolder(const std::string& path)
{
    // A trailing "/" makes the kernel follow a final link despite O_NOFOLLOW.
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    if (p.empty())
        return CFd();
    if (p == "/")
        return CFd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Walked through descriptors: a link planted partway down cannot lead
    // root's copies and deletes out.
    std::string name;
    CFd parent = Platform::OpenParentPath(p, name, Platform::kTrustedLinks);
    if (!parent.Valid())
        return parent;
    return Platform::OpenFolderBelow(parent.Get(), name);
}

CFd OpenDestinationFolder(const std::string& path)
{
    return Platform::OpenFolderPath(Platform::AbsolutePath(path), Platform::kTrustedLinks);
}

CFd OpenRelativeFolder(int baseFd, const std::string& relative, bool create)
{
    if (Platform::ClimbsOut(relative, Platform::PathSeparators::Slash, Platform::AbsolutePaths::Allowed))
        return CFd();
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string::npos)
            end = relative.size();
        const std::string part = relative.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".")
            continue;
        parts.push_back(part);
    }
    // One name at a time below the base, no link followed.
    CFd current = Platform::OpenFolderBelow(baseFd, std::string());
    for (const std::string& part : parts) {
        if (!current.Valid())
            break;
        if (create && ::mkdirat(current.Get(), part.c_str(), 0700) != 0 && errno != EEXIST)
            return CFd();
        current = Platform::OpenFolderBelow(current.Get(), part);
    }
    return current;
}

bool FileExists(const std::string& path)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    if (p == "/")
        return true;
    // Its folder walked through descriptors: a link planted on the way by
    // someone else does not make a name elsewhere count as here.
    std::string name;
    const CFd parent = Platform::OpenParentPath(p, name, Platform::kTrustedLinks);
    struct stat st;
    return parent.Valid() && ::fstatat(parent.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool CreateDirectoryRecursive(const std::string& path)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    if (p.empty()) {
        errno = ENOENT;
        return false;
    }
    // Made through descriptors: a link planted on the way leads nothing out.
    return Platform::MakeFolderPath(Platform::AbsolutePath(p), 0700, Platform::kTrustedLinks).Valid();
}

std::string ParentOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

void EnsureTrailingSlash(std::string& path)
{
    while (path.size() > 1 && path.back() == '/' && path[path.size() - 2] == '/')
        path.pop_back();
    if (path.empty() || path.back() != '/')
        path += '/';
}

void EnsureParentFolder(const std::string& path)
{
    if (FileExists(path))
        return;
    const std::string parent = ParentOf(path);
    if (!parent.empty() && !FileExists(parent))
        CreateDirectoryRecursive(parent);
}

CFd OpenOutputFileAt(int dirFd, const std::string& name, int flags, mode_t mode)
{
    // O_NONBLOCK: a FIFO in its place must not hang the open.
    const int all = flags | O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    CFd fd(::openat(dirFd, name.c_str(), all, mode));
    if (!fd.Valid())
        return fd;
    struct stat st;
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        fd.Reset();
        errno = EINVAL;
        return fd;
    }
    ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

CFd OpenOutputFile(const std::string& path, bool append)
{
    std::string name;
    CFd parent = Platform::OpenParentPath(path, name, Platform::kTrustedLinks);
    if (!parent.Valid())
        return parent;
    return OpenOutputFileAt(parent.Get(), name, append ? O_APPEND : O_TRUNC, 0600);
}

bool WriteText(int fd, const std::string& text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return Platform::WriteAll(fd, out);
}

struct timespec CreationTime(int dirFd, const std::string& name, const struct stat& st)
{
    struct statx sx;
    if (::statx(dirFd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
        struct timespec t;
        t.tv_sec = sx.stx_btime.tv_sec;
        t.tv_nsec = sx.stx_btime.tv_nsec;
        return t;
    }
    const bool changeOlder = st.st_ctim.tv_sec < st.st_mtim.tv_sec;
    return changeOlder ? st.st_ctim : st.st_mtim;
}

} // namespace Trailsift
