#include "platform/ipc/InstanceLock.h"
#include "platform/fs/FileIo.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace Platform {

CInstanceLock::Result CInstanceLock::Take(const std::string& path, mode_t mode, bool sharedFile, int& error,
                                          std::string& what)
{
    const std::string folder = path.substr(0, path.rfind('/'));
    struct stat st{};
    const bool made = ::stat(folder.c_str(), &st) != 0;
    if (!MakeDirs(folder, 0755)) {
        error = errno;
        what = folder;
        return Failed;
    }
    if (made && sharedFile)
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
    m_fd = std::move(fd);
    return Taken;
}

} // namespace Platform
