/*
 * Writes files so that a reader sees either the old content or the new, and holds the reading,
 * syncing and folder-making helpers around that. CReplacementFile creates a temporary file beside
 * the target, gives it its mode and owner, takes the bytes, and on Commit flushes, closes and then
 * renames or links it into place. Discard is the common way out: it removes whatever temporary
 * name is still recorded, so a step that has used up that name must clear it first. Failures are
 * reported through errno, which the cleanup code saves and restores.
 */
#include "platform/fs/FileIo.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {
namespace {

constexpr char kUniqueMark[] = "XXXXXX";
// The closing null byte is not counted, so this is 6.
constexpr std::size_t kUniqueLength = sizeof kUniqueMark - 1;

bool IsUnique(const std::string& suffix)
{
    // Only the end of the suffix matters: ".tmpXXXXXX" asks for a random name, ".tmp" for a fixed
    // one.
    return suffix.size() >= kUniqueLength &&
           suffix.compare(suffix.size() - kUniqueLength, kUniqueLength, kUniqueMark) == 0;
}

// As mkostemp, but below a folder handle.
int CreateUnique(int dirFd, std::string& name)
{
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr std::uint64_t kCount = sizeof kChars - 1;
    std::uint64_t seed = 0;
    // Early in boot the pool may not be ready; the clock then does, since
    // O_EXCL settles any clash.
    if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
        timespec ts {};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        seed = static_cast<std::uint64_t>(ts.tv_nsec) ^ (static_cast<std::uint64_t>(ts.tv_sec) << 30) ^
               (static_cast<std::uint64_t>(::getpid()) << 44);
    }
    // The caller has checked with IsUnique that the name ends in the mark, so this cannot go below
    // zero.
    const std::size_t at = name.size() - kUniqueLength;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::uint64_t v = seed;
        // The seed is written as six digits in base 62, lowest first: 63 gives "BBAAAA".
        for (std::size_t i = 0; i < kUniqueLength; ++i, v /= kCount)
            name[at + i] = kChars[v % kCount];
        // O_EXCL also fails on a link under this name. The mode stays 0600 until ApplyModeAndOwner
        // sets the final one, and only a name already taken is worth another attempt.
        const int fd = ::openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
        // Unsigned overflow wraps, so each clash simply moves on to another seed. After 100
        // clashes errno is still EEXIST.
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    }
    return -1;
}

// A fixed name left by a writer that died is replaced, never written through.
int CreateFixed(int dirFd, const std::string& name)
{
    ::unlinkat(dirFd, name.c_str(), 0);
    // The result of the removal is not needed: if the old name is still there, O_EXCL makes this
    // open fail.
    return ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
}

bool ApplyModeAndOwner(int fd, int dirFd, const std::string& target, const ReplaceOptions& options)
{
    mode_t mode = options.mode;
    struct stat old {};
    // Only a regular file counts: a planted link's target lends nothing.
    if (options.keepModeAndOwner && ::fstatat(dirFd, target.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(old.st_mode)) {
        struct stat now {};
        if (::fstat(fd, &now) == 0 && (now.st_uid != old.st_uid || now.st_gid != old.st_gid))
            (void)::fchown(fd, old.st_uid, old.st_gid); // only root may give a file away
        // The file type bits are masked off: 0100644 becomes 0644.
        mode = old.st_mode & 07777;
    }
    // This comes after fchown, which may clear the set-user and set-group bits. Unlike the mode
    // given to open, this one is not cut by the umask.
    return ::fchmod(fd, mode) == 0;
}

} // namespace

bool WriteAll(int fd, const void* data, std::size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // write may take fewer bytes than asked, so the loop goes on from where it stopped.
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        // Without this a write that takes nothing would repeat for ever; EIO gives the caller a
        // cause.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, std::string_view bytes)
{
    return WriteAll(fd, bytes.data(), bytes.size());
}

bool ReadExactly(int fd, void* data, std::size_t size)
{
    char* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        // The end of the file before `size` bytes is a failure too, but read sets no errno for it.
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool MakeDirs(const std::string& path, mode_t mode)
{
    for (std::size_t pos = 0; pos != std::string::npos;) {
        // Searching from pos + 1 steps over a leading slash: "/a/b" makes "/a", then "/a/b", and
        // the search that finds no further slash ends the loop.
        pos = path.find('/', pos + 1);
        const std::string part = path.substr(0, pos);
        if (!part.empty() && ::mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
            return false;
    }
    // EEXIST above may have come from a plain file, so the result is checked to be a folder; a
    // link to a folder passes.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

bool SyncFolderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

bool SyncFileSystems(const std::vector<std::string>& folders, std::string* failed)
{
    std::vector<dev_t> done;
    for (const std::string& folder : folders) {
        const int fd = ::open(folder.empty() ? "/" : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            if (fd >= 0)
                ::close(fd);
            // A folder that cannot be opened or examined is passed over and does not count as a
            // failure.
            continue;
        }
        bool synced = true;
        // syncfs flushes a whole file system, so two folders on the same device need only one
        // call.
        if (std::find(done.begin(), done.end(), st.st_dev) == done.end()) {
            synced = ::syncfs(fd) == 0;
            done.push_back(st.st_dev);
        }
        const int saved = errno;
        ::close(fd);
        if (!synced) {
            if (failed)
                *failed = folder;
            errno = saved;
            return false;
        }
    }
    return true;
}

CReplacementFile::~CReplacementFile()
{
    // An object dropped before Commit leaves no temporary file behind.
    Discard();
}

bool CReplacementFile::Open(const std::string& target, const ReplaceOptions& options)
{
    return OpenAt(AT_FDCWD, target, options);
}

bool CReplacementFile::OpenAt(int dirFd, const std::string& name, const ReplaceOptions& options)
{
    Discard();
    // The temporary file lies in the target's own folder, because a rename or hard link cannot
    // cross file systems.
    std::string temp = name + options.tempSuffix;
    const int fd = IsUnique(options.tempSuffix) ? CreateUnique(dirFd, temp) : CreateFixed(dirFd, temp);
    if (fd < 0)
        return false;
    // The folder descriptor is borrowed, not duplicated, so the caller must keep it open until
    // Commit or Discard. These fields are set before the mode is applied, so that Discard can find
    // the file if that fails.
    m_dirFd = dirFd;
    m_fd = fd;
    m_target = name;
    m_temp = temp;
    m_keepExisting = options.keepExisting;
    m_noReplace = options.noReplace;
    m_sync = options.sync;
    m_syncFolder = options.syncFolder;
    if (!ApplyModeAndOwner(fd, dirFd, name, options)) {
        Discard();
        return false;
    }
    return true;
}

bool CReplacementFile::Close()
{
    if (m_temp.empty()) {
        errno = EBADF;
        return false;
    }
    // A second call is harmless, so a caller may Close first and Commit later.
    if (m_fd < 0)
        return true;
    bool ok = !m_sync || ::fsync(m_fd) == 0;
    int err = errno;
    // The first error is the one reported: a failed close does not replace the errno of a failed
    // fsync.
    if (::close(m_fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    m_fd = -1;
    if (!ok) {
        errno = err;
        Discard();
    }
    return ok;
}

bool CReplacementFile::Commit()
{
    if (!Close())
        return false;
    bool ok;
    // linkat fails when the target exists, in one step with creating it. EEXIST then counts as
    // success for keepExisting, the old file staying, and as failure for noReplace alone.
    if (m_keepExisting || m_noReplace)
        ok = ::linkat(m_dirFd, m_temp.c_str(), m_dirFd, m_target.c_str(), 0) == 0 ||
             (m_keepExisting && errno == EEXIST);
    else
        ok = ::renameat(m_dirFd, m_temp.c_str(), m_dirFd, m_target.c_str()) == 0;
    // After a link the temporary name is still there as a second name for the file, so it stays
    // recorded and Discard removes it.
    if (ok && !m_keepExisting && !m_noReplace)
        m_temp.clear(); // it is the target now
    if (ok && m_sync && m_syncFolder) {
        // The new name must survive a crash too (a sealed key file is useless
        // if the data sealed with it outlives it). Best effort: the file is
        // already in place.
        const int saved = errno;
        if (m_dirFd == AT_FDCWD)
            SyncFolderOf(m_target);
        else
            ::fsync(m_dirFd);
        errno = saved;
    }
    Discard();
    return ok;
}

void CReplacementFile::Discard()
{
    const int saved = errno;
    if (m_fd >= 0)
        ::close(m_fd);
    if (!m_temp.empty())
        ::unlinkat(m_dirFd, m_temp.c_str(), 0);
    // The folder descriptor is only forgotten, since it belongs to the caller.
    m_fd = -1;
    m_dirFd = -1;
    m_temp.clear();
    m_target.clear();
    errno = saved;
}

bool WriteFileAtomically(const std::string& path, std::string_view bytes, const ReplaceOptions& options)
{
    CReplacementFile file;
    return file.Open(path, options) && file.Write(bytes) && file.Commit();
}

SecretFile ReadSecretFile(const std::string& path, std::size_t maxSize, std::string& content)
{
    content.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // Every failure to open counts as Absent, a link at the last name included, since O_NOFOLLOW
    // refuses it.
    if (fd < 0)
        return SecretFile::Absent;
    struct stat st {};
    // The checks use the open descriptor, so they apply to the file that is read. Any right for
    // group or others refuses it (0600 passes, 0640 does not), and so does a size of exactly
    // `maxSize`.
    bool safe = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) == 0 &&
                (st.st_uid == 0 || st.st_uid == ::geteuid()) && static_cast<std::size_t>(st.st_size) < maxSize;
    if (safe) {
        content.resize(maxSize);
        const ssize_t n = ::read(fd, content.data(), maxSize);
        safe = n >= 0;
        content.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    ::close(fd);
    if (!safe)
        content.clear();
    return safe ? SecretFile::Read : SecretFile::Refused;
}

std::string AsideName(const std::string& path)
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    const std::string base = path + ".bad-" + stamp;
    std::string name = base;
    struct stat st{};
    // lstat also sees a link whose target is gone, so such a name counts as taken. The first name
    // has no number; the next ones end in "-2", "-3" and so on.
    for (int i = 2; ::lstat(name.c_str(), &st) == 0 && i < 1000; ++i)
        name = base + "-" + std::to_string(i);
    return name;
}

} // namespace Platform
