#include "platform/ipc/InstanceLock.h"
#include "platform/fs/FileIo.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

namespace {

bool Missing(const std::string& path)
{
    struct stat st{};
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The uppermost missing folder on the way to `folder` (itself included);
// empty when it is there.
std::string FirstMissing(const std::string& folder)
{
    std::string missing;
    for (std::string at = folder; !at.empty() && Missing(at); at = at.substr(0, at.rfind('/')))
        missing = at;
    return missing;
}

// 0 when `path` names the file open on `fd`, 1 when it names another file
// or none, -1 (errno set) when that cannot be told.
int NamedElsewhere(int fd, const std::string& path)
{
    struct stat held{}, named{};
    if (::fstat(fd, &held) != 0)
        return -1;
    if (::lstat(path.c_str(), &named) != 0)
        return errno == ENOENT || errno == ENOTDIR ? 1 : -1;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino ? 0 : 1;
}

} // namespace

CInstanceLock::Result CInstanceLock::Take(const std::string& path, mode_t mode, bool sharedFile, int& error,
                                          std::string& what)
{
    const std::string folder = path.substr(0, path.rfind('/'));
    const std::string madeFrom = FirstMissing(folder);
    if (!MakeDirs(folder, 0755)) {
        error = errno;
        what = folder;
        return Failed;
    }
    if (!madeFrom.empty() && sharedFile)
        (void)::chmod(folder.c_str(), 0755); // every user's copy reaches the lock
    CFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode));
    if (fd.Valid() && sharedFile)
        (void)::fchmod(fd.Get(), mode); // the umask may have taken bits away
    else if (!fd.Valid() && sharedFile && errno == EACCES)
        fd.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.Valid()) {
        error = errno;
        what = path;
        return Failed;
    }
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        // Only a lock held elsewhere means another copy runs.
        if (errno == EWOULDBLOCK)
            return HeldElsewhere;
        error = errno;
        what = path;
        return Failed;
    }
    // Opened before its holder removed it, locked once that one let go:
    // the holder was done with it, and whoever takes the path now is not
    // kept out by this lock.
    switch (NamedElsewhere(fd.Get(), path)) {
    case 0:
        break;
    case 1:
        return HeldElsewhere;
    default:
        error = errno;
        what = path;
        return Failed;
    }
    m_fd = std::move(fd);
    m_path = path;
    m_madeFrom = madeFrom;
    return Taken;
}

void CInstanceLock::Discard()
{
    if (!m_fd.Valid())
        return;
    // Removed while held: a process that opened it meanwhile finds it gone
    // once it gets the lock (Take above), and makes a new one.
    if (NamedElsewhere(m_fd.Get(), m_path) == 0)
        (void)::unlink(m_path.c_str());
    std::string folder = m_path.substr(0, m_path.rfind('/'));
    // Only empty folders go; one that stays keeps those above it.
    bool gone = ::rmdir(folder.c_str()) == 0;
    while (gone && !m_madeFrom.empty() && folder != m_madeFrom) {
        folder = folder.substr(0, folder.rfind('/'));
        gone = ::rmdir(folder.c_str()) == 0;
    }
    m_fd.Reset();
    m_path.clear();
    m_madeFrom.clear();
}

} // namespace Platform
