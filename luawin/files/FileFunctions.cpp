// Files, folders and paths: file handles (open, seek, read, write, size,
// times), single-file operations, wildcard searches, the temporary, system
// and shell folders, and the state's current folder. Paths from scripts
// take "/" or "\" and no length cap; relative ones are below the calling
// state's current folder.
#include "luawin/core/Convert.h"
#include "luawin/core/CurrentFolder.h"
#include "luawin/core/HandleTable.h"
#include "luawin/core/LastError.h"
#include "luawin/core/Module.h"
#include "luawin/files/FileHandle.h"
#include "luawin/files/FindMatch.h"
#include "luawin/network/NetDevice.h"

#include "platform/fs/BelowBase.h"
#include "platform/fs/FileIo.h"
#include "platform/fs/Paths.h"
#include "platform/fs/VarSubstitute.h"
#include "platform/text/WinError.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <sys/sendfile.h>
#include <unistd.h>
#include <vector>

namespace Sysbind {

CFileHandle::~CFileHandle()
{
    if (m_lockFd >= 0)
        ::close(m_lockFd);
    // Only the file this handle holds goes: the name may meanwhile stand
    // for another one.
    struct stat held {}, named {};
    if (m_deleteFolder.Valid() && ::fstat(Fd(), &held) == 0 &&
        ::fstatat(m_deleteFolder.Get(), m_deleteName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
        Platform::DeleteInFolder(m_deleteFolder.Get(), m_deleteName);
}

namespace {

using namespace Platform;

constexpr uint32_t kGenericRead = 0x80000000u, kGenericWrite = 0x40000000u, kGenericExecute = 0x20000000u,
                   kGenericAll = 0x10000000u, kMaximumAllowed = 0x02000000u;
constexpr uint32_t kFileReadData = 1, kFileWriteData = 2, kFileAppendData = 4, kFileReadEa = 8,
                   kFileWriteEa = 0x10, kFileExecute = 0x20, kFileWriteAttributes = 0x100;
constexpr uint32_t kShareRead = 1, kShareWrite = 2;
constexpr uint32_t kCreateNew = 1, kCreateAlways = 2, kOpenExisting = 3, kOpenAlways = 4, kTruncateExisting = 5;
constexpr uint32_t kAttrReadOnly = 1;
constexpr uint32_t kFlagWriteThrough = 0x80000000u, kFlagBackupSemantics = 0x02000000u,
                   kFlagDeleteOnClose = 0x04000000u, kFlagOpenReparsePoint = 0x00200000u;
constexpr uint32_t kErrorFileExists = 80;
constexpr std::size_t kMaxDeviceRead = 1u << 20;
constexpr std::size_t kSmallRead = 4096;

// Share modes among the module's opens of one file, across processes:
// open-file-description read locks on four bytes far past any data. Each
// open marks what it reads or writes and what it denies, then looks for
// another open's mark that clashes; two racing opens may both give up,
// never both pass.
constexpr off_t kShareBase = 0x7FFFFFFFFFFF0000LL;
enum ShareByte : off_t { kHasRead = 0, kHasWrite = 1, kDeniesRead = 2, kDeniesWrite = 3 };

bool MarkShare(int fd, off_t byte)
{
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kShareBase + byte;
    fl.l_len = 1;
    return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// True when another open holds a mark on the byte.
bool OtherHolds(int fd, off_t byte)
{
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kShareBase + byte;
    fl.l_len = 1;
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0)
        return false;
    return fl.l_type != F_UNLCK;
}

// Takes the marks of an open; false (the caller fails with 32) on a clash.
bool TakeShareMarks(int lockFd, bool read, bool write, uint32_t share)
{
    const bool denyRead = !(share & kShareRead), denyWrite = !(share & kShareWrite);
    if ((read && !MarkShare(lockFd, kHasRead)) || (write && !MarkShare(lockFd, kHasWrite)) ||
        (denyRead && !MarkShare(lockFd, kDeniesRead)) || (denyWrite && !MarkShare(lockFd, kDeniesWrite)))
        return false;
    return !((read && OtherHolds(lockFd, kDeniesRead)) || (write && OtherHolds(lockFd, kDeniesWrite)) ||
             (denyRead && OtherHolds(lockFd, kHasRead)) || (denyWrite && OtherHolds(lockFd, kHasWrite)));
}

std::string PathArg(lua_State* L, int arg)
{
    std::size_t len = 0;
    const char* s = CheckBytes(L, arg, &len);
    return ResolvePath(L, std::string(s, len));
}

// A path may not hold NUL: the system would read a shorter name.
bool HasNul(const std::string& path)
{
    return path.find('\0') != std::string::npos;
}

std::shared_ptr<CFileHandle> FindFile(uint32_t handle)
{
    std::shared_ptr<CHandleObject> o = CHandleTable::Instance().Find(handle, MaskOf(HandleKind::File));
    if (!o) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return std::static_pointer_cast<CFileHandle>(o);
}

int PushFileBool(lua_State* L, bool ok)
{
    lua_pushboolean(L, ok ? 1 : 0);
    return 1;
}

// The errno of a failed call as the last error; false.
bool FailErrno()
{
    SetLastErrorFromErrno(errno);
    return false;
}

// The folder that holds `path` and its last name in `name`: reached from
// "/" one name at a time through no link that others could have placed,
// so that work on the name, relative to the folder, stays there.
CFd OpenParentOf(const std::string& path, std::string& name)
{
    return OpenParentPath(path, name, kTrustedLinks);
}

int L_CreateFile(lua_State* L)
{
    std::size_t len = 0;
    const char* raw = CheckBytes(L, 1, &len);
    const uint32_t access = CheckU32(L, 2);
    const uint32_t share = CheckU32(L, 3);
    const bool inherit = ReadInheritFlag(L, 4);
    const uint32_t disposition = CheckU32(L, 5);
    const uint32_t flags = CheckU32(L, 6);
    luaL_checkany(L, 7);
    if (IsNetDeviceName(raw, len)) // a network link's device (network/)
        return OpenNetDevice(L, raw, len);
    const std::string path = ResolvePath(L, std::string(raw, len));

    bool read = (access & (kGenericRead | kGenericExecute | kGenericAll | kMaximumAllowed | kFileReadData |
                           kFileExecute | kFileReadEa)) != 0;
    bool write = (access & (kGenericWrite | kGenericAll | kMaximumAllowed | kFileWriteData | kFileAppendData |
                            kFileWriteEa | kFileWriteAttributes)) != 0;
    const bool appendOnly = (access & kFileAppendData) && !(access & (kGenericWrite | kGenericAll | kFileWriteData |
                                                                       kMaximumAllowed));
    if (path.empty() || HasNul(path) || disposition < kCreateNew || disposition > kTruncateExisting ||
        (disposition == kTruncateExisting && !write)) {
        SetLastError(path.empty() ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_PARAMETER);
        PushHandle(L, 0xFFFFFFFFu);
        return 1;
    }

    int oflags = O_CLOEXEC;
    if (read && write)
        oflags |= O_RDWR;
    else if (write)
        oflags |= O_WRONLY;
    else if (read)
        oflags |= O_RDONLY;
    else
        oflags |= O_PATH;
    if (appendOnly)
        oflags |= O_APPEND;
    if (flags & kFlagWriteThrough)
        oflags |= O_DSYNC;
    if (flags & kFlagOpenReparsePoint)
        oflags |= O_NOFOLLOW;
    const mode_t mode = (flags & kAttrReadOnly) ? 0444 : 0666;

    // The last name is opened as the script asks (through a link unless
    // FILE_FLAG_OPEN_REPARSE_POINT), relative to its folder; to write, only
    // through a link that no user could have placed (else 1921), so that a
    // user's link cannot turn root's write to another file. Only a regular
    // file or a folder is opened.
    std::string name;
    CFd folder;
    if (path == "/") {
        name = ".";
        folder = OpenFolderPath(path);
    } else {
        folder = OpenParentOf(path, name);
    }
    const int walkError = errno;
    // MAXIMUM_ALLOWED: reading and writing when the file allows both, else reading.
    auto open = [&](int extra) {
        if (!folder.Valid()) {
            errno = walkError;
            return -1;
        }
        auto at = [&](int how) {
            // A new file (O_EXCL: never through a link) or no access at all.
            if (how & (O_CREAT | O_PATH))
                return ::openat(folder.Get(), name.c_str(), how | ((how & O_CREAT) ? O_NOFOLLOW : 0), mode);
            // What is there is looked at before it is opened: a FIFO, socket
            // or device is refused (5), never opened, so no open can block
            // or set off a device.
            const bool writes = (how & O_ACCMODE) != O_RDONLY;
            CFd look(::openat(folder.Get(), name.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW));
            struct stat seen {};
            if (look.Valid() && !(how & O_NOFOLLOW) && ::fstat(look.Get(), &seen) == 0 && S_ISLNK(seen.st_mode)) {
                if (!writes) {
                    look.Reset(::openat(folder.Get(), name.c_str(), O_PATH | O_CLOEXEC));
                } else if (!IsTrustedLinkAt(folder.Get(), name)) {
                    errno = ELOOP;
                    return -1;
                } else {
                    // The link's target walked the same way: a user's link
                    // further on is not followed either.
                    look = OpenFilePath(path, O_PATH, 0, kTrustedLinks);
                }
            }
            if (!look.Valid())
                return -1;
            return ReopenRegular(look.Get(), how, ReadableKinds::FileOrFolder).Release();
        };
        int fd = at(oflags | extra);
        if (fd < 0 && (access & kMaximumAllowed) && (errno == EACCES || errno == EROFS || errno == EISDIR) &&
            (oflags & O_ACCMODE) == O_RDWR) {
            fd = at((oflags & ~O_ACCMODE) | O_RDONLY | extra);
            if (fd >= 0)
                write = false;
        }
        return fd;
    };

    bool existed = false;
    int fd = -1;
    switch (disposition) {
    case kCreateNew: fd = open(O_CREAT | O_EXCL); break;
    case kOpenExisting:
    case kTruncateExisting: fd = open(0); existed = true; break;
    default:
        fd = open(O_CREAT | O_EXCL);
        if (fd < 0 && errno == EEXIST) {
            fd = open(0);
            existed = true;
        }
        break;
    }
    if (fd < 0) {
        const int err = errno;
        if (err == EEXIST)
            SetLastError(kErrorFileExists);
        else if (err == ENOENT && disposition != kOpenExisting && disposition != kTruncateExisting)
            SetLastError(ERROR_PATH_NOT_FOUND);
        else
            SetLastErrorFromErrno(err);
        PushHandle(L, 0xFFFFFFFFu);
        return 1;
    }
    auto fail = [&](uint32_t code) {
        ::close(fd);
        SetLastError(code);
        PushHandle(L, 0xFFFFFFFFu);
        return 1;
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return fail(ErrnoToWin32(errno));
    if (S_ISDIR(st.st_mode) && !(flags & kFlagBackupSemantics))
        return fail(ERROR_ACCESS_DENIED);

    auto handle = std::make_shared<CFileHandle>(fd, read, write, inherit);
    if (S_ISREG(st.st_mode) && (read || write)) {
        int lockFd = fd;
        if (!read) {
            // Read locks need a readable description: a second one of the
            // same file. Without it the open takes no part in sharing.
            char self[64];
            std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
            lockFd = ::open(self, O_RDONLY | O_CLOEXEC);
            if (lockFd >= 0)
                handle->SetLockFd(lockFd);
        }
        if (lockFd >= 0 && !TakeShareMarks(lockFd, read, write, share)) {
            handle.reset(); // closes fd and the lock descriptor
            SetLastError(ERROR_SHARING_VIOLATION);
            PushHandle(L, 0xFFFFFFFFu);
            return 1;
        }
    }
    // Truncation comes only after the share check, so a denied open
    // destroys nothing.
    if (existed && (disposition == kCreateAlways || disposition == kTruncateExisting) && S_ISREG(st.st_mode) &&
        ::ftruncate(fd, 0) != 0) {
        SetLastErrorFromErrno(errno);
        handle.reset();
        PushHandle(L, 0xFFFFFFFFu);
        return 1;
    }
    if (flags & kFlagDeleteOnClose)
        handle->SetDeleteOnClose(std::move(folder), name);
    const uint32_t h = CHandleTable::Instance().Add(handle);
    if (h == 0) {
        handle->SetDeleteOnClose(CFd(), std::string());
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        PushHandle(L, 0xFFFFFFFFu);
        return 1;
    }
    // Windows leaves 183 behind when OPEN_ALWAYS or CREATE_ALWAYS met an existing file.
    SetLastError(existed && (disposition == kOpenAlways || disposition == kCreateAlways) ? ERROR_ALREADY_EXISTS
                                                                                          : ERROR_SUCCESS);
    PushHandle(L, h);
    return 1;
}

int L_SetFilePointer(lua_State* L)
{
    const uint32_t handle = CheckU32(L, 1);
    const int32_t distance = AsSigned(CheckU32(L, 2));
    const uint32_t origin = CheckU32(L, 3);
    std::shared_ptr<CFileHandle> f = FindFile(handle);
    if (f) {
        const int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : -1;
        if (whence < 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
        } else {
            const off_t pos = ::lseek(f->Fd(), distance, whence);
            if (pos >= 0) {
                lua_pushboolean(L, 1);
                lua_pushnumber(L, static_cast<lua_Number>(pos));
                return 2;
            }
            SetLastError(errno == EINVAL ? 131 /* ERROR_NEGATIVE_SEEK */ : ErrnoToWin32(errno));
        }
    }
    lua_pushboolean(L, 0);
    lua_pushnil(L);
    return 2;
}

int L_ReadFile(lua_State* L)
{
    const uint32_t handle = CheckU32(L, 1);
    const uint32_t count = CheckU32(L, 2);
    std::shared_ptr<CFileHandle> f = FindFile(handle);
    if (f && !f->CanRead()) {
        SetLastError(ERROR_ACCESS_DENIED);
        f.reset();
    }
    if (!f) {
        lua_pushboolean(L, 0);
        lua_pushnil(L);
        return 2;
    }
    // A large count on a regular file needs no buffer past the file's end
    // and reads on to the count; anything else (a pipe, a device) gives
    // what one read brings, at most 1 MiB. A small count is one read, whole
    // on a regular file, with no system calls to size it.
    std::size_t want = count;
    bool untilFull = false;
    struct stat st {};
    if (want > kSmallRead) {
        if (::fstat(f->Fd(), &st) == 0 && S_ISREG(st.st_mode)) {
            untilFull = true;
            const off_t pos = ::lseek(f->Fd(), 0, SEEK_CUR);
            if (pos >= 0) {
                const off_t left = st.st_size > pos ? st.st_size - pos : 0;
                if (static_cast<uint64_t>(left) < want)
                    want = static_cast<std::size_t>(left);
            }
        } else if (want > kMaxDeviceRead) {
            want = kMaxDeviceRead;
        }
    }
    char stackBuf[4096];
    char* buf = want <= sizeof stackBuf ? stackBuf : static_cast<char*>(std::malloc(want));
    if (!buf) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        lua_pushboolean(L, 0);
        lua_pushnil(L);
        return 2;
    }
    std::size_t got = 0;
    bool ok = true;
    // Whole reads up to the count, as Windows gives them; short only at the end.
    while (got < want) {
        const ssize_t n = ::read(f->Fd(), buf + got, want - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            SetLastError(errno == EBADF ? ERROR_ACCESS_DENIED : ErrnoToWin32(errno));
            ok = false;
            break;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
        if (!untilFull)
            break;
    }
    f.reset();
    lua_pushboolean(L, ok ? 1 : 0);
    if (ok)
        lua_pushlstring(L, buf, got);
    else
        lua_pushnil(L);
    if (buf != stackBuf)
        std::free(buf);
    return 2;
}

int L_WriteFile(lua_State* L)
{
    const uint32_t handle = CheckU32(L, 1);
    std::size_t len = 0;
    const char* data = CheckBytes(L, 2, &len);
    std::shared_ptr<CFileHandle> f = FindFile(handle);
    if (f && !f->CanWrite()) {
        SetLastError(ERROR_ACCESS_DENIED);
        f.reset();
    }
    std::size_t done = 0;
    bool ok = f != nullptr;
    while (ok && done < len) {
        const ssize_t n = ::write(f->Fd(), data + done, len - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            SetLastError(errno == EBADF ? ERROR_ACCESS_DENIED : ErrnoToWin32(errno));
            ok = false;
        } else {
            done += static_cast<std::size_t>(n);
        }
    }
    lua_pushboolean(L, ok ? 1 : 0);
    if (ok)
        lua_pushnumber(L, static_cast<lua_Number>(done));
    else
        lua_pushnil(L);
    return 2;
}

int L_GetFileSize(lua_State* L)
{
    const uint32_t handle = CheckU32(L, 1);
    struct stat st {};
    std::shared_ptr<CFileHandle> f = FindFile(handle);
    if (f && ::fstat(f->Fd(), &st) == 0) {
        lua_pushboolean(L, 1);
        lua_pushnumber(L, static_cast<lua_Number>(S_ISDIR(st.st_mode) ? 0 : st.st_size));
        return 2;
    }
    if (f)
        SetLastErrorFromErrno(errno);
    lua_pushboolean(L, 0);
    lua_pushnil(L);
    return 2;
}

int L_GetFileTime(lua_State* L)
{
    const uint32_t handle = CheckU32(L, 1);
    std::shared_ptr<CFileHandle> f = FindFile(handle);
    struct stat st {};
    if (!f || ::fstat(f->Fd(), &st) != 0) {
        if (f)
            SetLastErrorFromErrno(errno);
        PushNils(L, 3);
        return 3;
    }
    int64_t birth = -1;
    long nsec = 0;
    if (!BirthTime(f->Fd(), "", AT_EMPTY_PATH, birth, nsec))
        birth = st.st_mtim.tv_sec < st.st_ctim.tv_sec ? st.st_mtim.tv_sec : st.st_ctim.tv_sec;
    // Seconds since 1970 straight from the inode: no calendar on the way.
    lua_pushnumber(L, static_cast<lua_Number>(birth));
    lua_pushnumber(L, static_cast<lua_Number>(st.st_mtim.tv_sec));
    lua_pushnumber(L, static_cast<lua_Number>(st.st_atim.tv_sec));
    return 3;
}

// The mode a copy takes from its source: set-user-id, set-group-id and
// sticky bits only from a source of this process's own user (as cp does),
// so a user's set-id tool copied by root never becomes root's; set-group-id
// also only while the copy's group is the source's.
mode_t CopiedMode(const struct stat& source, gid_t copyGroup)
{
    mode_t mode = source.st_mode & 07777;
    if (source.st_uid != ::geteuid())
        mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID | S_ISVTX);
    if (source.st_gid != copyGroup)
        mode &= ~static_cast<mode_t>(S_ISGID);
    return mode;
}

// Copies a regular file into a new temporary file beside `to` with the
// source's mode (CopiedMode) and times, then puts it in place: over `to`,
// or only when `to` does not exist (noReplace). The target is whole or
// untouched. Its folder is reached through no link that others could have
// placed, and the file goes in relative to that folder's descriptor.
bool CopyThroughTemp(const CFd& in, const std::string& to, bool noReplace)
{
    if (!in.Valid())
        return FailErrno();
    struct stat st {};
    if (::fstat(in.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode))
            SetLastError(ERROR_ACCESS_DENIED);
        else
            SetLastErrorFromErrno(errno ? errno : EINVAL);
        return false;
    }
    std::string folder, name;
    BelowOptions below;
    below.followTrustedLinks = true;
    CFd dir;
    if (SplitParent(to, folder, name))
        dir = OpenFolderPath(folder, below);
    if (!dir.Valid()) {
        const int err = errno;
        SetLastError(err == ENOENT ? ERROR_PATH_NOT_FOUND : ErrnoToWin32(err));
        return false;
    }
    ReplaceOptions options;
    options.mode = 0600;
    options.tempSuffix = ".qvcopy-XXXXXX";
    options.noReplace = noReplace;
    CReplacementFile out;
    if (!out.OpenAt(dir.Get(), name, options))
        return FailErrno();
    bool ok = true;
    off_t left = st.st_size;
    while (ok && left > 0) {
        const ssize_t n = ::copy_file_range(in.Get(), nullptr, out.Fd(), nullptr, static_cast<std::size_t>(left), 0);
        if (n > 0) {
            left -= n;
        } else if (n == 0) {
            break; // shrank meanwhile
        } else if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
            const ssize_t m = ::sendfile(out.Fd(), in.Get(), nullptr, static_cast<std::size_t>(left));
            if (m > 0)
                left -= m;
            else if (m == 0)
                break;
            else
                ok = FailErrno();
        } else {
            ok = FailErrno();
        }
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    struct stat copy {};
    if (ok && (::fstat(out.Fd(), &copy) != 0 || ::fchmod(out.Fd(), CopiedMode(st, copy.st_gid)) != 0 ||
               ::futimens(out.Fd(), times) != 0))
        ok = FailErrno();
    // Commit flushes the file and renames (or links) it into place.
    if (ok && !out.Commit())
        ok = FailErrno();
    return ok;
}

int L_MoveFile(lua_State* L)
{
    // Every argument is checked before a C++ object lives: an argument
    // error jumps over destructors.
    CheckBytes(L, 2);
    const std::string from = PathArg(L, 1);
    const std::string to = PathArg(L, 2);
    if (from.empty() || to.empty() || HasNul(from) || HasNul(to)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return PushFileBool(L, false);
    }
    // Between the descriptors of the two folders.
    std::string fromName, toName;
    CFd fromDir = OpenParentOf(from, fromName);
    CFd toDir;
    if (fromDir.Valid())
        toDir = OpenParentOf(to, toName);
    if (toDir.Valid() &&
        ::renameat2(fromDir.Get(), fromName.c_str(), toDir.Get(), toName.c_str(), RENAME_NOREPLACE) == 0)
        return PushFileBool(L, true);
    if (errno != EXDEV) {
        SetLastError(errno == EEXIST ? ERROR_ALREADY_EXISTS : ErrnoToWin32(errno));
        return PushFileBool(L, false);
    }
    // Another file system: a copy, then the source goes. A folder cannot
    // move there (as on Windows).
    // The file checked is the file copied: opened once, never through a link.
    const CFd source = OpenRegularAt(fromDir.Get(), fromName, O_RDONLY | O_NOFOLLOW);
    struct stat st {};
    if (!source.Valid() || ::fstat(source.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        SetLastError(ERROR_NOT_SAME_DEVICE);
        return PushFileBool(L, false);
    }
    if (!CopyThroughTemp(source, to, true)) {
        if (LastError() == ErrnoToWin32(EEXIST))
            SetLastError(ERROR_ALREADY_EXISTS);
        return PushFileBool(L, false);
    }
    if (!DeleteInFolder(fromDir.Get(), fromName)) {
        // The copy stands; the source could not go: say so, keep both.
        SetLastErrorFromErrno(errno);
        return PushFileBool(L, false);
    }
    return PushFileBool(L, true);
}

int L_DeleteFile(lua_State* L)
{
    const std::string path = PathArg(L, 1);
    if (path.empty() || HasNul(path)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return PushFileBool(L, false);
    }
    std::string name;
    CFd folder = OpenParentOf(path, name);
    struct stat st {};
    if (!folder.Valid()) {
        if (errno == EINVAL)
            errno = EISDIR; // "/" has no name in a folder: it is one
    } else if (path.back() == '/') {
        // A name that ends with "/" names a folder, as unlink(2) takes it.
        if (::fstatat(folder.Get(), name.c_str(), &st, 0) == 0)
            errno = S_ISDIR(st.st_mode) ? EISDIR : ENOTDIR;
    } else if (DeleteInFolder(folder.Get(), name)) {
        return PushFileBool(L, true);
    }
    SetLastError(errno == EISDIR ? ERROR_ACCESS_DENIED : ErrnoToWin32(errno));
    return PushFileBool(L, false);
}

int L_CopyFile(lua_State* L)
{
    CheckBytes(L, 2);
    const std::string from = PathArg(L, 1);
    const std::string to = PathArg(L, 2);
    if (from.empty() || to.empty() || HasNul(from) || HasNul(to)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return PushFileBool(L, false);
    }
    // The source named is read as the script asks, through its links, and
    // only when it is a regular file: a FIFO or device is never opened.
    return PushFileBool(L, CopyThroughTemp(OpenRegularFile(from, O_RDONLY), to, false));
}

// A search of a folder for a pattern, as FindFirstFile begins it.
class CFindSearch : public CHandleObject {
public:
    CFindSearch(DIR* dir, std::string pattern)
        : CHandleObject(HandleKind::FindSearch), m_dir(dir), m_pattern(std::move(pattern)) {}
    ~CFindSearch() override
    {
        if (m_dir)
            ::closedir(m_dir);
    }
    // The next match pushed as a find-data table; false at the end
    // (last error 18) or on a failure.
    bool PushNext(lua_State* L)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_dir) {
            SetLastError(kErrorNoMoreFiles);
            return false;
        }
        for (;;) {
            errno = 0;
            const dirent* e = ::readdir(m_dir);
            if (!e) {
                SetLastError(errno ? ErrnoToWin32(errno) : kErrorNoMoreFiles);
                return false;
            }
            if (!MatchesName(m_pattern, e->d_name))
                continue;
            struct stat st {};
            if (::fstatat(::dirfd(m_dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue; // gone meanwhile
            int64_t bsec = -1;
            long bnsec = 0;
            BirthTime(::dirfd(m_dir), e->d_name, AT_SYMLINK_NOFOLLOW, bsec, bnsec);
            PushFindData(L, e->d_name, st, bsec, bnsec);
            return true;
        }
    }

private:
    std::mutex m_lock; // two script threads may share the number
    DIR* m_dir;
    std::string m_pattern;
};

// Starts a search; pushes its first match and returns the search, or
// returns null with the last error set and nothing pushed.
std::shared_ptr<CFindSearch> StartSearch(lua_State* L, const std::string& path)
{
    if (path.empty() || HasNul(path)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    std::string folder, name;
    SplitLast(path, folder, name);
    if (name.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
        SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrnoToWin32(errno));
        return nullptr;
    }
    auto search = std::make_shared<CFindSearch>(dir, FnmatchPattern(name));
    if (!search->PushNext(L)) {
        if (LastError() == kErrorNoMoreFiles)
            SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    return search;
}

int L_FindFirstFile(lua_State* L)
{
    const std::string path = PathArg(L, 1);
    std::shared_ptr<CFindSearch> search = StartSearch(L, path);
    if (!search) {
        lua_pushnumber(L, 0);
        lua_pushnil(L);
        return 2;
    }
    const uint32_t h = CHandleTable::Instance().Add(search);
    if (h == 0) {
        lua_pop(L, 1);
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        lua_pushnumber(L, 0);
        lua_pushnil(L);
        return 2;
    }
    PushHandle(L, h);
    lua_insert(L, -2);
    return 2;
}

int L_FindNextFile(lua_State* L)
{
    const uint32_t handle = CheckU32(L, 1);
    std::shared_ptr<CHandleObject> o = CHandleTable::Instance().Find(handle, MaskOf(HandleKind::FindSearch));
    if (!o) {
        SetLastError(ERROR_INVALID_HANDLE);
    } else if (std::static_pointer_cast<CFindSearch>(o)->PushNext(L)) {
        lua_pushboolean(L, 1);
        lua_insert(L, -2);
        return 2;
    }
    lua_pushboolean(L, 0);
    lua_pushnil(L);
    return 2;
}

int L_FindClose(lua_State* L)
{
    const uint32_t handle = CheckU32(L, 1);
    const bool ok = CHandleTable::Instance().Close(handle, MaskOf(HandleKind::FindSearch));
    if (!ok)
        SetLastError(ERROR_INVALID_HANDLE);
    return PushFileBool(L, ok);
}

int L_FileExists(lua_State* L)
{
    const std::string path = PathArg(L, 1);
    if (path.empty())
        return PushFileBool(L, false);
    const int top = lua_gettop(L);
    const bool found = StartSearch(L, path) != nullptr;
    lua_settop(L, top);
    return PushFileBool(L, found);
}

int L_CreateDirectory(lua_State* L)
{
    const std::string path = PathArg(L, 1);
    if (path.empty() || HasNul(path)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return PushFileBool(L, false);
    }
    std::string name;
    CFd folder = OpenParentOf(path, name);
    if (folder.Valid() && ::mkdirat(folder.Get(), name.c_str(), 0777) == 0)
        return PushFileBool(L, true);
    // "/" has no name in a folder: it exists.
    SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND
                 : errno == EINVAL && !folder.Valid() ? ERROR_ALREADY_EXISTS
                                                     : ErrnoToWin32(errno));
    return PushFileBool(L, false);
}

int L_GetTempFileName(lua_State* L)
{
    CheckBytes(L, 1);
    std::size_t plen = 0;
    const char* prefix = CheckBytes(L, 2, &plen);
    const uint32_t unique = CheckU32(L, 3) & 0xFFFFu;
    const std::string folder = PathArg(L, 1);
    std::string base = folder;
    if (base.empty() || HasNul(base) || std::memchr(prefix, 0, plen)) {
        SetLastError(base.empty() ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_PARAMETER);
        lua_pushnumber(L, 0);
        lua_pushnil(L);
        return 2;
    }
    if (base.back() != '/')
        base += '/';
    const std::size_t nameStart = base.size();
    base.append(prefix, plen < 3 ? plen : 3);
    auto nameOf = [&](uint32_t n) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%X.tmp", n);
        return base + hex;
    };
    if (unique != 0) {
        // Windows makes nothing when the caller chose the number.
        lua_pushnumber(L, unique);
        lua_pushstring(L, nameOf(unique).c_str());
        return 2;
    }
    // The file is made relative to the folder, reached through no link
    // that others could have placed.
    const CFd dir = OpenFolderPath(folder, kTrustedLinks);
    if (!dir.Valid())
        SetLastError(errno == ENOENT ? ERROR_DIRECTORY : ErrnoToWin32(errno));
    std::random_device rd;
    const uint32_t start = rd() & 0xFFFFu;
    for (uint32_t i = 0; dir.Valid() && i < 0xFFFFu; ++i) {
        const uint32_t n = (start + i) % 0xFFFFu + 1;
        const std::string name = nameOf(n);
        const CFd fd = OpenInFolder(dir.Get(), name.substr(nameStart), O_CREAT | O_EXCL | O_WRONLY, 0600);
        if (fd.Valid()) {
            lua_pushnumber(L, n);
            lua_pushstring(L, name.c_str());
            return 2;
        }
        if (errno != EEXIST) {
            SetLastError(errno == ENOENT ? ERROR_DIRECTORY : ErrnoToWin32(errno));
            break;
        }
    }
    if (LastError() == ERROR_SUCCESS)
        SetLastError(80);
    lua_pushnumber(L, 0);
    lua_pushnil(L);
    return 2;
}

int PushLengthAndPath(lua_State* L, const std::string& path)
{
    lua_pushnumber(L, static_cast<lua_Number>(path.size()));
    if (path.empty())
        lua_pushnil(L);
    else
        lua_pushlstring(L, path.data(), path.size());
    return 2;
}

int L_GetTempPath(lua_State* L)
{
    std::string path = TempFolder();
    if (!path.empty() && path.back() != '/')
        path += '/';
    return PushLengthAndPath(L, path);
}

int L_SetCurrentDirectory(lua_State* L)
{
    const std::string path = PathArg(L, 1);
    uint32_t err = ERROR_SUCCESS;
    struct stat st {};
    if (path.empty() || HasNul(path))
        err = ERROR_PATH_NOT_FOUND;
    else if (::stat(path.c_str(), &st) != 0)
        err = errno == ENOENT ? ERROR_FILE_NOT_FOUND : ErrnoToWin32(errno);
    else if (!S_ISDIR(st.st_mode))
        err = ERROR_DIRECTORY;
    else if (::access(path.c_str(), X_OK) != 0)
        err = ErrnoToWin32(errno);
    if (err != ERROR_SUCCESS) {
        SetLastError(err);
        lua_pushboolean(L, 0);
        lua_pushnumber(L, err);
        return 2;
    }
    SetStateCurrentFolder(L, CanonicalPath(path));
    lua_pushboolean(L, 1);
    lua_pushnil(L);
    return 2;
}

int L_GetFullPathName(lua_State* L)
{
    const std::string path = PathArg(L, 1);
    if (path.empty() || HasNul(path)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        lua_pushnumber(L, 0);
        lua_pushnil(L);
        lua_pushnumber(L, ERROR_INVALID_PARAMETER);
        return 3;
    }
    // Resolving has joined and folded it; a trailing separator stays.
    const std::string& full = path;
    lua_pushnumber(L, static_cast<lua_Number>(full.size()));
    lua_pushlstring(L, full.data(), full.size());
    lua_pushnil(L);
    return 3;
}

// The agent's folder tokens, then environment variables and
// "%APP_EXE_DIR%", through the one substitution the whole agent uses.
int L_ExpandEnvCsidlDir(lua_State* L)
{
    std::size_t len = 0;
    const char* raw = CheckBytes(L, 1, &len);
    std::string text(raw, len);
    Platform::SubstituteFolderVars(text);
    Platform::SubstituteEnvVars(text);
    lua_pushlstring(L, text.data(), text.size());
    return 1;
}

} // namespace

const luaL_Reg kFileFunctions[] = {
    {"GetTempFileName", L_GetTempFileName},
    {"GetTempPath", L_GetTempPath},
    {"CreateFile", L_CreateFile},
    {"SetFilePointer", L_SetFilePointer},
    {"ReadFile", L_ReadFile},
    {"GetFileSize", L_GetFileSize},
    {"WriteFile", L_WriteFile},
    {"MoveFile", L_MoveFile},
    {"DeleteFile", L_DeleteFile},
    {"SetCurrentDirectory", L_SetCurrentDirectory},
    {"FindFirstFile", L_FindFirstFile},
    {"FindNextFile", L_FindNextFile},
    {"FindClose", L_FindClose},
    {"FileExists", L_FileExists},
    {"CopyFile", L_CopyFile},
    {"CreateDirectory", L_CreateDirectory},
    {"GetFullPathName", L_GetFullPathName},
    {"GetFileTime", L_GetFileTime},
    {"ExpandEnvCsidlDir", L_ExpandEnvCsidlDir},
    {nullptr, nullptr},
};

} // namespace Sysbind
