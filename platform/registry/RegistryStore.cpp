#include "platform/registry/RegistryStore.h"
#include "platform/fs/Fd.h"

#include "platform/fs/FileIo.h"
#include "platform/fs/Paths.h"
#include "platform/text/WinError.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace Platform {

namespace {

using Platform::CFd;

uint32_t LastError()
{
    return ErrnoToWin32(errno);
}

// Reads a whole regular file below dirFd; ENOENT leaves bytes empty. A file
// with more than one name is refused when oneLink is set (a store in another
// user's folder must not be a link to a file of someone else).
uint32_t ReadAll(int dirFd, const std::string& name, bool oneLink, std::string& bytes, bool& exists)
{
    bytes.clear();
    exists = false;
    // Non-blocking: a FIFO in the store's place must not hang the opener.
    CFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.Get() < 0)
        return errno == ENOENT ? ERROR_SUCCESS : LastError();
    struct stat st;
    if (::fstat(fd.Get(), &st) != 0)
        return LastError();
    if (!S_ISREG(st.st_mode))
        return ERROR_BADDB;
    if (oneLink && st.st_nlink > 1)
        return ERROR_ACCESS_DENIED;
    if (static_cast<uint64_t>(st.st_size) > kRegMaxStoreBytes)
        return ERROR_FILE_TOO_LARGE;
    exists = true;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return LastError();
        if (n == 0)
            return ERROR_SUCCESS;
        bytes.append(buf, static_cast<std::size_t>(n));
        if (bytes.size() > kRegMaxStoreBytes) // grew while read
            return ERROR_FILE_TOO_LARGE;
    }
}

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

using Clock = std::chrono::steady_clock;

// Waits, up to a deadline, for a taken lock to come free. flock has no time
// limit, so the lock is tried again and again; between tries inotify tells
// when a file in the store's folder is closed (a holder unlocks, then
// closes), so a waiter tries again at once instead of sleeping through the
// moment and being outrun by a holder that comes straight back. Without
// inotify (no instance left) it polls every few milliseconds.
class CLockWaiter {
public:
    CLockWaiter(int dirFd, Clock::time_point deadline) : m_dirFd(dirFd), m_deadline(deadline) {}
    ~CLockWaiter()
    {
        if (m_watch >= 0)
            ::close(m_watch);
    }
    CLockWaiter(const CLockWaiter&) = delete;
    CLockWaiter& operator=(const CLockWaiter&) = delete;

    // Watches the folder from now on, so that no close after this call is missed.
    void Watch()
    {
        if (m_watched)
            return;
        m_watched = true;
        m_watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        const std::string folder = "/proc/self/fd/" + std::to_string(m_dirFd);
        if (m_watch >= 0 && ::inotify_add_watch(m_watch, folder.c_str(), IN_CLOSE_WRITE | IN_ONLYDIR) < 0) {
            ::close(m_watch);
            m_watch = -1;
        }
    }

    // False once the deadline has passed.
    bool Wait()
    {
        const Clock::time_point now = Clock::now();
        if (now >= m_deadline)
            return false;
        // With a watch the time limit only covers a missed event.
        const auto most = m_watch >= 0 ? std::chrono::milliseconds(20) : std::chrono::milliseconds(2);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - now) +
                          std::chrono::milliseconds(1);
        const int ms = static_cast<int>(std::min(most, left).count());
        if (m_watch < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            return true;
        }
        pollfd p{m_watch, POLLIN, 0};
        if (::poll(&p, 1, ms) > 0) {
            char events[4096];
            while (::read(m_watch, events, sizeof events) > 0) {
            }
        }
        return true;
    }

private:
    int m_dirFd;
    Clock::time_point m_deadline;
    int m_watch = -1;
    bool m_watched = false;
};

// The lock a change holds: let go before the descriptor closes, so that
// the close a waiter hears of comes after the lock is free.
class CHeldLock {
public:
    explicit CHeldLock(int fd) : m_fd(fd) {}
    ~CHeldLock()
    {
        ::flock(m_fd, LOCK_UN);
        ::close(m_fd);
    }
    CHeldLock(const CHeldLock&) = delete;
    CHeldLock& operator=(const CHeldLock&) = delete;

private:
    int m_fd;
};

} // namespace

uint32_t CRegStore::Locate(uint32_t root, const std::string& home, CRegStore& out)
{
    const std::wstring rootName = RegRootName(root);
    if (rootName.empty())
        return ERROR_INVALID_HANDLE;
    out = CRegStore();
    out.m_fileName = std::string(rootName.begin(), rootName.end()) + ".reg";
    if (root != HKEY_CURRENT_USER) {
        if (!home.empty())
            return ERROR_INVALID_PARAMETER;
        const std::string machine = MachineRoot();
        out.m_base = machine.empty() ? "/" : machine;
        out.m_rel = {"etc", "quorvane", "registry"};
        return ERROR_SUCCESS;
    }
    out.m_fileMode = 0600;
    out.m_dirMode = 0700;
    out.m_lockWait = std::chrono::milliseconds(kRegUserLockWaitMs);
    if (home.empty()) {
        if (!GetKnownFolder(CSIDL_APPDATA, out.m_base))
            return ERROR_PATH_NOT_FOUND;
        out.m_rel = {"quorvane", "registry"};
        return ERROR_SUCCESS;
    }
    // Another user's home: made by root for that user, so nothing below the
    // home may lead elsewhere, and what is created belongs to its owner.
    if (home.front() != '/')
        return ERROR_INVALID_PARAMETER;
    out.m_base = home;
    out.m_baseMustExist = true;
    out.m_noFollow = true;
    out.m_rel = {".config", "quorvane", "registry"};
    struct stat st;
    if (::geteuid() == 0 && ::stat(home.c_str(), &st) == 0 && st.st_uid != 0) {
        out.m_uid = st.st_uid;
        out.m_gid = st.st_gid;
    }
    return ERROR_SUCCESS;
}

// Only for what this call has just made (O_EXCL, mkdirat): the owner of an
// existing name is never changed, or a hard link planted under that name
// would hand the user whatever file it names.
void CRegStore::GiveAway(int fd) const
{
    if (m_uid != static_cast<uid_t>(-1))
        (void)::fchown(fd, m_uid, m_gid); // a failure shows when the user opens it
}

uint32_t CRegStore::OpenFolder(bool create, int& fd) const
{
    if (create && !m_baseMustExist && !MakeDirs(m_base, m_dirMode))
        return LastError();
    CFd base(::open(m_base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (base.Get() < 0)
        return LastError();
    fd = base.Release();
    const uint32_t r = OpenRelative(fd, create);
    if (r != ERROR_SUCCESS) {
        ::close(fd);
        fd = -1;
    }
    return r;
}

uint32_t CRegStore::OpenRelative(int& fd, bool create) const
{
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (m_noFollow ? O_NOFOLLOW : 0);
    for (const std::string& part : m_rel) {
        int next = ::openat(fd, part.c_str(), flags);
        if (next < 0 && errno == ENOENT && create) {
            const bool made = ::mkdirat(fd, part.c_str(), m_dirMode) == 0;
            if (!made && errno != EEXIST)
                return LastError();
            next = ::openat(fd, part.c_str(), flags);
            // Still ours and with no folder in it (btrfs counts 1): the
            // folder just made, not one put in its place since.
            struct stat st;
            if (made && next >= 0 && ::fstat(next, &st) == 0 && st.st_uid == ::geteuid() && st.st_nlink <= 2)
                GiveAway(next);
        }
        if (next < 0)
            return LastError();
        ::close(fd);
        fd = next;
    }
    return ERROR_SUCCESS;
}

uint32_t CRegStore::Load(int dirFd, CRegTree& tree) const
{
    std::string bytes;
    bool exists = false;
    const uint32_t r = ReadAll(dirFd, m_fileName, m_noFollow, bytes, exists);
    if (r != ERROR_SUCCESS || !exists)
        return r;
    return tree.Parse(bytes);
}

uint32_t CRegStore::Read(CRegTree& tree) const
{
    int raw = -1;
    const uint32_t r = OpenFolder(false, raw);
    if (r == ERROR_FILE_NOT_FOUND)
        return ERROR_SUCCESS; // no folder yet: an empty registry
    if (r != ERROR_SUCCESS)
        return r;
    CFd dir(raw);
    // No lock: writers replace the store by rename, so a reader always sees
    // one whole version, and no one holding the lock can stall a reader.
    return Load(dir.Get(), tree);
}

// A lock that only its owner can open, so no other user can take it: a
// plain file with one name, mode 0600, owned by this process's user or by
// the store's user (whose own programs change their store too; the lock
// wait bounds how long they can hold us up).
bool CRegStore::SoundLock(int fd) const
{
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_mode & 077) == 0 &&
           (st.st_uid == ::geteuid() || (m_uid != static_cast<uid_t>(-1) && st.st_uid == m_uid));
}

uint32_t CRegStore::LockForChange(int dirFd, int& lockFd) const
{
    const std::string name = m_fileName + ".lock";
    CLockWaiter waiter(dirFd, Clock::now() + m_lockWait);
    bool remade = false;
    while (true) {
        const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
        CFd fd(::openat(dirFd, name.c_str(), flags));
        if (fd.Get() < 0 && errno == ENOENT) {
            fd.Reset(::openat(dirFd, name.c_str(), flags | O_CREAT | O_EXCL, 0600));
            if (fd.Get() < 0 && errno == EEXIST) {
                if (!waiter.Wait()) // made by another writer meanwhile
                    return ERROR_TIMEOUT;
                continue;
            }
            if (fd.Get() >= 0) {
                (void)::fchmod(fd.Get(), 0600); // whatever the umask left
                GiveAway(fd.Get());
            }
        }
        if (fd.Get() < 0 && errno != ELOOP)
            return LastError();
        if (fd.Get() < 0 || !SoundLock(fd.Get())) {
            // Anyone who could open it could hold it for ever: the name is
            // removed (never the file it may link to) and made anew, once.
            if (remade)
                return ERROR_ACCESS_DENIED;
            if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT)
                return LastError();
            remade = true;
            continue;
        }
        bool watching = false;
        while (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR)
                continue;
            if (errno != EWOULDBLOCK)
                return LastError();
            if (!watching) {
                // Watch first, then try once more: a release in between
                // would otherwise go unheard.
                waiter.Watch();
                watching = true;
                continue;
            }
            if (!waiter.Wait())
                return ERROR_TIMEOUT;
        }
        // The lock counts only while the name still leads to it: another
        // writer may have replaced an unsound file while we waited.
        struct stat held, named;
        if (::fstat(fd.Get(), &held) == 0 && ::fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            SameFile(held, named)) {
            lockFd = fd.Release();
            return ERROR_SUCCESS;
        }
        if (!waiter.Wait())
            return ERROR_TIMEOUT;
    }
}

uint32_t CRegStore::Modify(CRegTree& tree, const Change& change) const
{
    int raw = -1;
    uint32_t r = OpenFolder(true, raw);
    if (r != ERROR_SUCCESS)
        return r;
    CFd dir(raw);
    raw = -1;
    r = LockForChange(dir.Get(), raw);
    if (r != ERROR_SUCCESS)
        return r;
    const CHeldLock lock(raw);
    r = Load(dir.Get(), tree);
    if (r != ERROR_SUCCESS)
        return r;
    bool changed = false;
    r = change(tree, changed);
    if (r != ERROR_SUCCESS || !changed)
        return r;
    std::string bytes;
    r = tree.Serialize(bytes, kRegMaxStoreBytes);
    return r == ERROR_SUCCESS ? Replace(dir.Get(), bytes) : r;
}

uint32_t CRegStore::Replace(int dirFd, const std::string& bytes) const
{
    // Only the holder of the exclusive lock writes here, so a fixed name
    // will do; a leftover of a crashed writer is simply replaced.
    ReplaceOptions options;
    options.mode = m_fileMode;
    options.tempSuffix = ".tmp";
    CReplacementFile file;
    if (!file.OpenAt(dirFd, m_fileName, options))
        return LastError();
    GiveAway(file.Fd()); // made anew by OpenAt (O_EXCL)
    if (!file.Write(bytes) || !file.Commit())
        return LastError();
    // The rename is durable only once the folder is.
    return ::fsync(dirFd) == 0 ? ERROR_SUCCESS : LastError();
}

} // namespace Platform
