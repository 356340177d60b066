/*
 * Implements both sides of the single-instance lock. The tray checks its runtime folder, opens or
 * creates the lock file through that folder's descriptor, write-locks it and keeps the file
 * descriptor, since closing it gives up the lock. A host opens the same file read-only and asks
 * the kernel whether a lock stands in the way. Both sides have to agree on the file name and the
 * locked range, so these come from shared helpers.
 */
#include "systray/utils/TrayLock.h"

#include "platform/fs/BelowBase.h"
#include "platform/fs/Paths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace SysTray {

const char kTrayLockWord[] = "SysTray-37A73ACF0720408bBDD7F27ADC9BD297";

namespace {

// The whole file, as every tray locks it.
struct flock WholeFile(short type)
{
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    // Length 0 means up to the end of the file however far it grows, so an empty lock file is
    // covered too.
    fl.l_len = 0;
    fl.l_pid = 0; // OFD locks want 0 here
    return fl;
}

} // namespace

std::string TrayLockFileName(const std::string& productWord)
{
    return productWord + kTrayLockWord + ".lock";
}

std::string UserRuntimeFolder(uid_t uid)
{
    return Platform::RootedPath("/run/user/" + std::to_string(uid));
}

std::string OwnRuntimeFolder()
{
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    std::string folder = (dir && *dir == '/') ? dir : UserRuntimeFolder(::geteuid());
    // "/run/user/1000//" becomes "/run/user/1000", while a lone "/" is kept.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

namespace {

// F_OFD_GETLK on an open lock file, which it closes. `uid`: the owner the
// file must have, when given.
TrayLockState ProbeOpenFile(int fd, const uid_t* uid, int& error)
{
    struct stat st = {};
    TrayLockState state = TrayLockState::Error;
    if (::fstat(fd, &st) != 0) {
        error = errno;
    } else if (!S_ISREG(st.st_mode)) {
        error = EINVAL;
    } else if (uid && st.st_uid != *uid) {
        error = EPERM;
    } else {
        // Describes the lock to ask about. The kernel changes l_type to F_UNLCK when it could be
        // placed, and otherwise fills in the lock that conflicts.
        struct flock fl = WholeFile(F_WRLCK);
        if (::fcntl(fd, F_OFD_GETLK, &fl) != 0)
            error = errno;
        else
            state = fl.l_type == F_UNLCK ? TrayLockState::Free : TrayLockState::Held;
    }
    ::close(fd);
    return state;
}

// Non-blocking so that a FIFO planted in its place cannot stall the host.
constexpr int kLockOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

} // namespace

TrayLockState ProbeTrayLock(const std::string& path, int& error)
{
    error = 0;
    const int fd = ::open(path.c_str(), kLockOpenFlags);
    if (fd < 0) {
        error = errno;
        return (error == ENOENT || error == ENOTDIR) ? TrayLockState::Missing : TrayLockState::Error;
    }
    return ProbeOpenFile(fd, nullptr, error);
}

TrayLockState ProbeUserTrayLock(uid_t uid, const std::string& productWord, int& error)
{
    error = 0;
    const int dir = ::open(UserRuntimeFolder(uid).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        error = errno;
        // ENOTDIR is not Missing here, unlike in ProbeTrayLock: O_DIRECTORY with O_NOFOLLOW
        // reports it for a link, which has to stay an Error.
        return error == ENOENT ? TrayLockState::Missing : TrayLockState::Error;
    }
    struct stat st = {};
    if (::fstat(dir, &st) != 0) {
        error = errno;
    } else if (st.st_uid != uid || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        error = EPERM;
    } else {
        // From here the folder's name is no longer used, so renaming it cannot redirect the open.
        // errno is copied before close(dir), which may change it.
        const int fd = ::openat(dir, TrayLockFileName(productWord).c_str(), kLockOpenFlags);
        if (fd < 0)
            error = errno;
        ::close(dir);
        if (fd < 0)
            return error == ENOENT ? TrayLockState::Missing : TrayLockState::Error;
        return ProbeOpenFile(fd, &uid, error);
    }
    ::close(dir);
    return TrayLockState::Error;
}

CTrayInstanceLock::~CTrayInstanceLock()
{
    Release();
}

// Closing the descriptor drops the lock but leaves the file, which then probes as Free. Setting -1
// makes a second call do nothing.
void CTrayInstanceLock::Release()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

Platform::CFd OpenLockFolder(const std::string& folder, std::string& why)
{
    why.clear();
    std::string parent, name;
    Platform::CFd dir;
    if (!Platform::SplitParent(folder, parent, name) || folder[0] != '/') {
        errno = EINVAL;
    } else {
        // The parent is opened apart from the last name because links may be acceptable on the way
        // but not for the folder itself.
        const Platform::CFd above = Platform::OpenFolderPath(parent, Platform::kTrustedLinks);
        if (above.Valid())
            dir = Platform::OpenFolderBelow(above.Get(), name);
    }
    if (!dir.Valid()) {
        // Saved because building the text may change errno, which Acquire reads after the return.
        const int e = errno;
        why = folder + (e == ELOOP || e == ENOTDIR ? std::string(" is not a folder (or is a link)")
                                                   : ": " + std::string(std::strerror(e)));
        errno = e;
        return dir;
    }
    struct stat st = {};
    if (::fstat(dir.Get(), &st) != 0) {
        const int e = errno;
        why = folder + ": " + std::strerror(e);
        errno = e;
        return Platform::CFd();
    }
    // In a folder others may write to, anyone could plant the lock and keep
    // the tray from starting.
    if (st.st_uid != ::geteuid())
        why = folder + " belongs to uid " + std::to_string(st.st_uid) + ", not to this user";
    else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        why = folder + " may be written by other users";
    if (!why.empty()) {
        errno = EPERM;
        return Platform::CFd();
    }
    return dir;
}

CTrayInstanceLock::Result CTrayInstanceLock::Acquire(const std::string& path, int& error)
{
    Release();
    error = 0;
    std::string folder, name, why;
    if (!Platform::SplitParent(path, folder, name)) {
        error = EINVAL;
        return Failed;
    }
    const Platform::CFd dir = OpenLockFolder(folder, why);
    if (!dir.Valid()) {
        error = errno;
        return Failed;
    }
    // `dir` closes on return without harm to the lock, which belongs to the file's own descriptor.
    return AcquireIn(dir.Get(), name, error);
}

CTrayInstanceLock::Result CTrayInstanceLock::AcquireIn(int folderFd, const std::string& name, int& error)
{
    // Has to come first: an OFD lock still held through m_fd would conflict with the new
    // descriptor even within this process, and a repeated call would report HeldElsewhere.
    Release();
    error = 0;
    // Release() hands over the bare descriptor, so each failure path below closes it itself.
    const int fd =
        Platform::OpenInFolder(folderFd, name, O_RDWR | O_CREAT | O_NONBLOCK | O_NOCTTY, 0600).Release();
    if (fd < 0) {
        error = errno;
        return Failed;
    }
    struct stat st = {};
    if (::fstat(fd, &st) != 0) {
        error = errno;
        ::close(fd);
        return Failed;
    }
    // Only a plain file of our own: anything else was put there by someone else.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        error = EPERM;
        ::close(fd);
        return Failed;
    }
    struct flock fl = WholeFile(F_WRLCK);
    // F_OFD_SETLK does not wait: a conflicting lock fails at once with EAGAIN or EACCES, reported
    // as HeldElsewhere.
    if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        error = errno;
        ::close(fd);
        return (error == EAGAIN || error == EACCES) ? HeldElsewhere : Failed;
    }
    // Stored only once the lock is taken, so Held() is never true for a file that is merely open.
    m_fd = fd;
    return Acquired;
}

} // namespace SysTray
