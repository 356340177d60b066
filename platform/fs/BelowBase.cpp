/*
 * Opens, lists, makes and replaces files and folders by walking a path one name at a time from a
 * held descriptor, deciding here what to do with each symbolic link. A path is split into a queue
 * of names, which Walk consumes while it keeps a stack of the folders passed. A file opener then
 * opens the last name in the folder the walk returned; when that is a link it may follow, the
 * link's text gives the next path and another round starts, up to a limit. Failures travel as an
 * invalid CFd or false with errno, so errno must survive the cleanup on the way out.
 */
#include "platform/fs/BelowBase.h"
#include "platform/fs/Paths.h"

#include <cerrno>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace Platform {
namespace {

// As the kernel's own limit on links in one lookup.
constexpr int kMaxLinks = 40;

bool IsOurs(uid_t uid)
{
    return uid == 0 || uid == ::geteuid();
}

bool OnlyOursMayChange(const struct stat& st)
{
    // Write permission for group or others fails the test whoever the owner is: a root folder of
    // mode 0755 passes, one of 0775 does not.
    return IsOurs(st.st_uid) && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

// Appends the names of `text` ("a//b/./c") to `names` in order, or puts
// them in front of it.
void AddNames(std::string_view text, std::deque<std::string>& names, bool inFront)
{
    // The names are gathered first and inserted as one block, so that putting them in front keeps
    // their order: "x/y" before a waiting "c" gives x, y, c. A ".." is kept as a name, for the
    // caller to resolve.
    std::vector<std::string> found;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view part = text.substr(start, end - start);
        if (!part.empty() && part != ".")
            found.emplace_back(part);
        start = end + 1;
    }
    if (inFront)
        names.insert(names.begin(), found.begin(), found.end());
    else
        names.insert(names.end(), found.begin(), found.end());
}

bool ReadLinkAt(int dirFd, const std::string& name, std::string& target)
{
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(dirFd, name.c_str(), buffer.data(), buffer.size());
        if (n < 0)
            return false;
        // A result that fills the buffer may have been cut short, so only a shorter one is taken.
        // Otherwise the buffer doubles from 256 up to 65536 bytes and the link is read again.
        if (static_cast<std::size_t>(n) < buffer.size()) {
            target.assign(buffer.data(), static_cast<std::size_t>(n));
            return true;
        }
        if (buffer.size() >= 65536) {
            errno = ENAMETOOLONG;
            return false;
        }
        buffer.resize(buffer.size() * 2);
    }
}

CFd Fail(int err)
{
    errno = err;
    return CFd();
}

// A link `link` in the open folder `at` that only root or this user could
// have put there.
bool TrustedLink(int at, const struct stat& link, const BelowOptions& options)
{
    struct stat holder {};
    // The right to place a link comes from its folder, so the folder's owner and mode count first.
    // In a sticky folder (mode 1777) others may add entries but not replace those of someone else,
    // so there the link's own owner decides. A folder that cannot be examined gives false.
    return options.followTrustedLinks && ::fstat(at, &holder) == 0 &&
           (OnlyOursMayChange(holder) || ((holder.st_mode & S_ISVTX) && IsOurs(link.st_uid)));
}

// Opens `name` in the open folder `dir` without following a link (with
// O_PATH a link is never what comes back). Invalid with errno on failure;
// when `name` is a link `options` let us follow, ELOOP with its text in
// `target` (empty otherwise).
CFd OpenLastName(int dir, const std::string& name, int flags, mode_t mode, const BelowOptions& options,
                 std::string& target)
{
    target.clear();
    CFd file(::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
    struct stat self {};
    // With O_PATH and O_NOFOLLOW the kernel opens the link itself instead of failing, so the
    // result is examined and turned into the ELOOP that other flags give. errno is set after
    // Reset, whose close could change it.
    if (file.Valid() && (flags & O_PATH) && ::fstat(file.Get(), &self) == 0 && S_ISLNK(self.st_mode)) {
        file.Reset();
        errno = ELOOP;
    }
    if (file.Valid())
        return file;
    // O_NOFOLLOW: a link at the last step fails with ELOOP.
    const int err = errno;
    struct stat link {};
    // An exclusive create (O_CREAT with O_EXCL) on a link fails with EEXIST, not ELOOP, and leaves
    // here as it is, so such a link is not followed.
    if (err != ELOOP || ::fstatat(dir, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode))
        return Fail(err);
    // Text in `target` is the caller's leave to go on; an empty one tells it to stop.
    if (!TrustedLink(dir, link, options) || !ReadLinkAt(dir, name, target))
        target.clear();
    return Fail(ELOOP);
}

// The walk itself. `fromRoot`: the base is "/", which absolute link
// targets restart from and ".." never leaves.
CFd Walk(CFd base, std::deque<std::string> names, const BelowOptions& options, bool fromRoot)
{
    // Each folder entered stays open on this stack, so ".." pops back to the folder really passed
    // and is not looked up on disk, where a folder moved meanwhile could lead elsewhere. Index 0
    // is the base for the whole walk.
    std::vector<CFd> walked;
    walked.push_back(std::move(base));
    int links = 0;
    while (!names.empty()) {
        const std::string name = names.front();
        names.pop_front();
        if (name == "..") {
            if (walked.size() > 1)
                walked.pop_back();
            else if (!fromRoot)
                return Fail(ELOOP); // only a link's text gets here
            continue;
        }
        const int at = walked.back().Get();
        // Only the last folder has to be readable; those before it are opened with O_PATH, which
        // needs no read permission on them.
        const bool last = names.empty();
        // O_NOFOLLOW with O_DIRECTORY: a link fails (ELOOP or ENOTDIR).
        CFd next(::openat(at, name.c_str(), (last ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.Valid()) {
            const int err = errno;
            struct stat link {};
            // ENOTDIR also comes from a plain file standing where a folder should be, so the entry
            // itself is looked at before it is treated as a link.
            if ((err != ELOOP && err != ENOTDIR) || ::fstatat(at, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISLNK(link.st_mode))
                return Fail(err);
            const bool trusted = TrustedLink(at, link, options);
            std::string target;
            // Links are counted over the whole walk, not for each name, so links that point at
            // each other come to an end: the 40th is followed, the 41st gives ELOOP.
            if (!trusted || ++links > kMaxLinks || !ReadLinkAt(at, name, target))
                return Fail(ELOOP);
            if (!target.empty() && target[0] == '/') {
                if (!fromRoot)
                    return Fail(ELOOP);
                walked.resize(1);
            }
            // The link's names go ahead of those still waiting. For "/var/run/x" with run leading
            // to "/run", the stack shrinks to "/" and the queue [x] becomes [run, x].
            AddNames(target, names, true);
            continue;
        }
        if (options.trustedOnly) {
            struct stat st {};
            // The descriptor just opened is tested, not the name, so the answer holds for the very
            // folder the walk goes on with. Mode 1777 passes on the way but gives EACCES as the
            // last folder.
            if (::fstat(next.Get(), &st) != 0)
                return Fail(errno);
            const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
            if (!IsOurs(st.st_uid) || (othersWrite && (last || !(st.st_mode & S_ISVTX))))
                return Fail(EACCES);
        }
        walked.push_back(std::move(next));
    }
    // The last folder opened for reading is the answer; the base, or one
    // reached again through "..", is held as a path only and is reopened.
    CFd& end = walked.back();
    // For "a/b/.." the top of the stack is a, which was not the last name when it was opened, so
    // it holds O_PATH and cannot be listed.
    if (walked.size() > 1 && !(::fcntl(end.Get(), F_GETFL) & O_PATH))
        return std::move(end);
    // Opening "." also gives a read position of its own, not one shared with the caller's base
    // descriptor.
    return CFd(::openat(end.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

} // namespace

CFd OpenFolderBelow(int baseFd, const std::string& relative, const BelowOptions& options)
{
    // A null byte would end the name early in the system calls, so the path checked and the path
    // opened would differ.
    if (ClimbsOut(relative, PathSeparators::Slash, AbsolutePaths::Refused) || relative.find('\0') != std::string::npos)
        return Fail(EINVAL);
    std::deque<std::string> names;
    AddNames(relative, names, false);
    // Walk closes the base it is given, so it gets a duplicate and the caller's descriptor stays
    // open.
    CFd base(::fcntl(baseFd, F_DUPFD_CLOEXEC, 0));
    if (!base.Valid())
        return CFd();
    return Walk(std::move(base), std::move(names), options, false);
}

CFd OpenFolderPath(const std::string& path, const BelowOptions& options)
{
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos)
        return Fail(EINVAL);
    std::deque<std::string> names;
    AddNames(path, names, false);
    CFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root.Valid())
        return CFd();
    return Walk(std::move(root), std::move(names), options, true);
}

CFd MakeFolderPath(const std::string& path, mode_t mode, const BelowOptions& options)
{
    CFd dir = OpenFolderPath(path, options);
    // Only a missing folder leads to making one; a refused link or folder goes back to the caller
    // with its errno.
    if (dir.Valid() || errno != ENOENT)
        return dir;
    std::string folder, name;
    if (!SplitParent(path, folder, name))
        return CFd();
    // The recursion climbs until a folder opens, then makes the rest on the way back: for "/a/b/c"
    // with only "/a" present, b is made in a, then c in b.
    CFd parent = MakeFolderPath(folder, mode, options);
    // EEXIST is no failure, since another process may have made the folder since the walk above.
    if (!parent.Valid() || (::mkdirat(parent.Get(), name.c_str(), mode) != 0 && errno != EEXIST))
        return CFd();
    // The new name is walked like any other, so `options` also apply to what stands there now,
    // whoever made it.
    return OpenFolderBelow(parent.Get(), name, options);
}

CFd MakeFolderIn(int dirFd, const std::string& name, mode_t mode)
{
    if (!IsPlainName(name))
        return Fail(EINVAL);
    if (::mkdirat(dirFd, name.c_str(), mode) != 0 && errno != EEXIST)
        return CFd();
    // The default options follow no link, so a link already under this name, which mkdirat reports
    // as EEXIST, ends in ELOOP here.
    return OpenFolderBelow(dirFd, name);
}

CFd OpenParentPath(const std::string& path, std::string& name, const BelowOptions& options)
{
    std::string folder;
    const std::string absolute = AbsolutePath(path);
    if (absolute.empty() || absolute[0] != '/' || !SplitParent(absolute, folder, name))
        return Fail(EINVAL);
    return OpenFolderPath(folder, options);
}

CFd OpenFilePath(const std::string& path, int flags, mode_t mode, const BelowOptions& options, CFd* folderFd)
{
    std::string current = path;
    // Each round walks the folder afresh and tries the last name; a link that may be followed
    // replaces `current` and starts another round.
    for (int links = 0;; ++links) {
        std::string folder, name;
        if (current.empty() || current[0] != '/' || !SplitParent(current, folder, name))
            return Fail(EINVAL);
        CFd dir = OpenFolderPath(folder, options);
        if (!dir.Valid())
            return CFd();
        std::string target;
        CFd file = OpenLastName(dir.Get(), name, flags, mode, options, target);
        if (file.Valid()) {
            if (folderFd)
                *folderFd = std::move(dir);
            return file;
        }
        if (target.empty() || links >= kMaxLinks)
            return Fail(target.empty() ? errno : ELOOP);
        // A relative target is joined to the link's folder as text: "/lib/x.so" leading to
        // "x.so.1" gives "/lib/x.so.1". A ".." in it is left for Walk, which resolves it from the
        // folder really reached.
        current = target[0] == '/' ? target : (folder == "/" ? folder : folder + "/") + target;
    }
}

int CFolderWalks::Folder(const std::string& folder, const BelowOptions& options)
{
    // The kept folder serves only the same text and the same options, since other options might
    // have refused it. A new field in BelowOptions that affects the walk must be compared here
    // too.
    if (!m_fd.Valid() || m_folder != folder || m_options.trustedOnly != options.trustedOnly ||
        m_options.followTrustedLinks != options.followTrustedLinks) {
        m_fd = OpenFolderPath(folder, options);
        if (!m_fd.Valid()) {
            m_folder.clear();
            return -1;
        }
        m_folder = folder;
        m_options = options;
    }
    // The descriptor still belongs to m_fd and is closed when another folder is asked for, so
    // callers must use or duplicate it before then.
    return m_fd.Get();
}

CFd CFolderWalks::OpenParentPath(const std::string& path, std::string& name, const BelowOptions& options)
{
    std::string folder;
    const std::string absolute = AbsolutePath(path);
    if (absolute.empty() || absolute[0] != '/' || !SplitParent(absolute, folder, name))
        return Fail(EINVAL);
    const int dir = Folder(folder, options);
    if (dir < 0)
        return CFd();
    // The caller closes what it gets, so it receives a duplicate and the kept folder stays open
    // for the next path.
    return CFd(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
}

CFd CFolderWalks::OpenFilePath(const std::string& path, int flags, mode_t mode, const BelowOptions& options)
{
    std::string folder, name;
    if (path.empty() || path[0] != '/' || !SplitParent(path, folder, name))
        return Fail(EINVAL);
    const int dir = Folder(folder, options);
    if (dir < 0)
        return CFd();
    std::string target;
    CFd file = OpenLastName(dir, name, flags, mode, options, target);
    // An empty target means a plain failure or a refused link, and errno already says which.
    if (file.Valid() || target.empty())
        return file;
    // A link at the last name: its target is walked as a path of its own.
    return Platform::OpenFilePath(path, flags, mode, options);
}

bool IsTrustedLinkAt(int dirFd, const std::string& name)
{
    struct stat link {};
    // TrustedLink refuses every link unless following is switched on, hence kTrustedLinks here.
    return ::fstatat(dirFd, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode) &&
           TrustedLink(dirFd, link, kTrustedLinks);
}

CFd OpenFileBelow(int baseFd, const std::string& relative, int flags, mode_t mode, const BelowOptions& options)
{
    std::deque<std::string> names;
    AddNames(relative, names, false);
    if (names.empty() || relative.find('\0') != std::string::npos ||
        ClimbsOut(relative, PathSeparators::Slash, AbsolutePaths::Refused))
        return Fail(EINVAL);
    // `names` always holds the full way from the base. Walk gets a copy without the last name, so
    // the list is still there to be extended when that name turns out to be a link.
    for (int links = 0;; ++links) {
        const std::string name = names.back();
        names.pop_back();
        CFd base(::fcntl(baseFd, F_DUPFD_CLOEXEC, 0));
        if (!base.Valid())
            return CFd();
        CFd dir = Walk(std::move(base), names, options, false);
        if (!dir.Valid())
            return CFd();
        std::string target;
        CFd file = OpenLastName(dir.Get(), name, flags, mode, options, target);
        if (file.Valid())
            return file;
        if (target.empty() || links >= kMaxLinks || target[0] == '/')
            return Fail(target.empty() ? errno : ELOOP);
        // The link's names follow its folder's; ".." goes back by name.
        std::deque<std::string> added;
        AddNames(target, added, false);
        // With "a/l" and l leading to "../b/f", `names` is [a] here; ".." removes a, then b and f
        // are added, and the next round opens f in b.
        for (const std::string& n : added) {
            if (n != "..")
                names.push_back(n);
            else if (names.empty())
                return Fail(ELOOP);
            else
                names.pop_back();
        }
        // A target such as "." in the base itself leaves no last name to open.
        if (names.empty())
            return Fail(ELOOP);
    }
}

std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Opening the /proc name reaches the object the descriptor holds, even if its old name now leads
// elsewhere. The flags must not include O_NOFOLLOW, because that name is itself a link.
CFd ReopenFile(int pathFd, int flags) { return CFd(::open(FdPath(pathFd).c_str(), flags | O_CLOEXEC)); }

CFd ReopenRegular(int pathFd, int flags, ReadableKinds kinds, struct stat* seen)
{
    struct stat st {};
    if (seen)
        seen->st_mode = 0;
    if (::fstat(pathFd, &st) != 0)
        return CFd();
    if (seen)
        *seen = st;
    const bool folder = S_ISDIR(st.st_mode);
    if (!S_ISREG(st.st_mode) && !(folder && kinds == ReadableKinds::FileOrFolder)) {
        // A link gets here when `pathFd` was opened with O_PATH and O_NOFOLLOW, which hold the
        // link itself.
        errno = S_ISLNK(st.st_mode) ? ELOOP : folder ? EISDIR : EACCES;
        return CFd();
    }
    // O_NOFOLLOW would refuse the /proc link itself.
    const int reopen = (flags & ~(O_NOFOLLOW | O_PATH | O_CREAT | O_EXCL | O_TRUNC)) | O_NONBLOCK | O_NOCTTY;
    // Creating and truncating flags were taken out above, so reopening does not empty the file; a
    // caller that wants it empty must truncate it afterwards.
    return ReopenFile(pathFd, reopen);
}

CFd OpenRegularAt(int dirFd, const std::string& name, int flags, ReadableKinds kinds, struct stat* seen)
{
    if (seen)
        seen->st_mode = 0;
    // Of the caller's flags only O_NOFOLLOW matters for this look; O_PATH finds the inode without
    // calling a driver's open.
    const CFd look(::openat(dirFd, name.c_str(), O_PATH | O_CLOEXEC | (flags & O_NOFOLLOW)));
    if (!look.Valid())
        return CFd();
    return ReopenRegular(look.Get(), flags, kinds, seen);
}

CFd OpenRegularFile(const std::string& path, int flags, ReadableKinds kinds, struct stat* seen)
{
    return OpenRegularAt(AT_FDCWD, path, flags, kinds, seen);
}

std::string AbsolutePath(const std::string& path)
{
    if (path.empty() || path[0] == '/')
        return path;
    std::string cwd(4096, '\0');
    if (!::getcwd(cwd.data(), cwd.size()))
        return path; // left relative: the walk refuses it (EINVAL)
    // The buffer is cut to the text getcwd wrote; left at 4096 bytes, it would put null bytes in
    // the middle of the joined path.
    cwd.resize(std::char_traits<char>::length(cwd.c_str()));
    return cwd == "/" ? cwd + path : cwd + "/" + path;
}

bool SplitParent(const std::string& path, std::string& folder, std::string& name)
{
    std::string p = path;
    // A lone "/" is kept, so it yields an empty last name. A path without a slash, "f", gives "."
    // and "f".
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const std::size_t slash = p.rfind('/');
    name = slash == std::string::npos ? p : p.substr(slash + 1);
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    if (!IsPlainName(name)) {
        errno = EINVAL;
        return false;
    }
    return true;
}

bool ListFolder(int dirFd, std::vector<SFolderEntry>& entries)
{
    // closedir closes the descriptor it was given, so the listing runs on a duplicate and `dirFd`
    // stays with the caller.
    const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return false;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        const int err = errno;
        ::close(copy);
        errno = err;
        return false;
    }
    // The copy shares its position with `dirFd`: start from the top.
    ::rewinddir(dir);
    bool ok = true;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared each time because a skipped entry leaves ENOENT behind.
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (!e) {
            ok = errno == 0;
            break;
        }
        const char* n = e->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)))
            continue;
        SFolderEntry entry{n, {}};
        // Entries are added to what the vector already holds, and those read before a failure stay
        // in it.
        if (::fstatat(dirFd, n, &entry.st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue;
            ok = false;
            break;
        }
        entries.push_back(std::move(entry));
    }
    const int err = errno;
    ::closedir(dir);
    errno = err;
    return ok;
}

CFd OpenInFolder(int dirFd, const std::string& name, int flags, mode_t mode)
{
    if (!IsPlainName(name))
        return Fail(EINVAL);
    // O_NOFOLLOW guards only the last part of a path, so `name` has to be a single name, which is
    // checked first.
    return CFd(::openat(dirFd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
}

bool DeleteInFolder(int dirFd, const std::string& name)
{
    if (!IsPlainName(name)) {
        errno = EINVAL;
        return false;
    }
    // Without AT_REMOVEDIR unlinkat refuses a folder; RemoveFolderIn passes it and in turn fails
    // on a folder that is not empty.
    return ::unlinkat(dirFd, name.c_str(), 0) == 0;
}

bool RemoveFolderIn(int dirFd, const std::string& name)
{
    if (!IsPlainName(name)) {
        errno = EINVAL;
        return false;
    }
    return ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0;
}

bool ReplaceInFolder(int dirFd, const std::string& name, std::string_view bytes, const ReplaceOptions& options)
{
    if (!IsPlainName(name)) {
        errno = EINVAL;
        return false;
    }
    CReplacementFile file;
    // When a step fails, the destructor of `file` removes the temporary file and keeps errno, so
    // the old content stays in place.
    return file.OpenAt(dirFd, name, options) && file.Write(bytes) && file.Commit();
}

} // namespace Platform
