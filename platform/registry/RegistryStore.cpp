#include "platform/registry/RegistryStore.h"

#include "platform/fs/FileIo.h"
#include "platform/fs/Paths.h"
#include "platform/text/WinError.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

namespace {

class CFd {
public:
    explicit CFd(int fd = -1) : m_fd(fd) {}
    ~CFd() { Reset(); }
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    int Get() const { return m_fd; }
    void Reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }
    int Release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
private:
    int m_fd;
};

uint32_t LastError()
{
    return ErrnoToWin32(errno);
}

bool LockFd(int fd, int op)
{
    while (::flock(fd, op) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

// Reads a whole regular file below dirFd; ENOENT leaves bytes empty.
uint32_t ReadAll(int dirFd, const std::string& name, std::string& bytes, bool& exists)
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
    }
}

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

void CRegStore::Own(int fd) const
{
    if (m_uid == static_cast<uid_t>(-1))
        return;
    struct stat st;
    if (::fstat(fd, &st) == 0 && (st.st_uid != m_uid || st.st_gid != m_gid))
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
            if (::mkdirat(fd, part.c_str(), m_dirMode) != 0 && errno != EEXIST)
                return LastError();
            next = ::openat(fd, part.c_str(), flags);
            if (next >= 0)
                Own(next);
        }
        if (next < 0)
            return LastError();
        ::close(fd);
        fd = next;
    }
    return ERROR_SUCCESS;
}

uint32_t CRegStore::LoadLocked(int dirFd, CRegTree& tree) const
{
    std::string bytes;
    bool exists = false;
    const uint32_t r = ReadAll(dirFd, m_fileName, bytes, exists);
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
    // Writers replace the store by rename, so a reader that cannot take the
    // lock (no lock file yet, or no right to open it) still sees a whole file.
    const std::string lockName = m_fileName + ".lock";
    CFd lock(::openat(dir.Get(), lockName.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (lock.Get() >= 0 && !LockFd(lock.Get(), LOCK_SH))
        return LastError();
    return LoadLocked(dir.Get(), tree);
}

uint32_t CRegStore::Modify(CRegTree& tree, const Change& change) const
{
    int raw = -1;
    uint32_t r = OpenFolder(true, raw);
    if (r != ERROR_SUCCESS)
        return r;
    CFd dir(raw);
    const std::string lockName = m_fileName + ".lock";
    CFd lock(::openat(dir.Get(), lockName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, m_fileMode));
    if (lock.Get() < 0)
        return LastError();
    Own(lock.Get());
    if (!LockFd(lock.Get(), LOCK_EX))
        return LastError();
    r = LoadLocked(dir.Get(), tree);
    if (r != ERROR_SUCCESS)
        return r;
    bool changed = false;
    r = change(tree, changed);
    if (r != ERROR_SUCCESS || !changed)
        return r;
    return Replace(dir.Get(), tree.Serialize());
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
    Own(file.Fd());
    if (!file.Write(bytes) || !file.Commit())
        return LastError();
    // The rename is durable only once the folder is.
    return ::fsync(dirFd) == 0 ? ERROR_SUCCESS : LastError();
}

} // namespace Platform
