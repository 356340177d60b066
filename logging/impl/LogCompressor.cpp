/*
 * Compresses closed log files on one lazily started thread, with helpers for file names, locks and
 * gzip output. Jobs enter a queue through Enqueue or Run, Main takes them in order, and Process
 * deletes set-aside files, then archives the stem file, then the listed logs. Without a worker, or
 * after Shutdown, the same Process runs on the caller's thread. The queue, its counters and the
 * thread pointer belong to m_lock; m_commitLock separately guards m_current and the moment an
 * archive replaces its log, and is not held while data is compressed.
 */
#include "logging/impl/LogCompressor.h"

#include "logging/impl/LogInternal.h"
#include "platform/text/Utf.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace {

constexpr mode_t kFileMode = 0640;

int64_t SteadyNow()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string FileNameOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FolderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

} // namespace

namespace LogFiles {

bool Exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// With "a.gz" and "a_1.gz" present, prefix "a" and suffix ".gz" give "a_2.gz". The name is only
// free at the time of the test, and after 9999 numbers the last one is returned untested, so a
// caller must still create it in a way that fails on an existing file.
std::string FreeName(const std::string& prefix, const std::string& suffix)
{
    std::string candidate = prefix + suffix;
    for (int n = 1; Exists(candidate) && n < 10000; ++n)
        candidate = prefix + "_" + std::to_string(n) + suffix;
    return candidate;
}

std::string Stamp(std::time_t t)
{
    std::tm local{};
    char buf[32] = {};
    if (!localtime_r(&t, &local) || std::strftime(buf, sizeof buf, "%Y_%m_%d_%H_%M_%S", &local) == 0)
        return "0000_00_00_00_00_00";
    return buf;
}

int OpenUnlocked(const std::string& path)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO that bears a log's name, and O_NOFOLLOW
    // refuses a symbolic link; the S_ISREG test below then turns away what is not a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st;
    // The lock belongs to the open descriptor and lasts until it is closed, so the caller keeps
    // the file locked for as long as it holds the result. LOCK_NB makes a file locked elsewhere a
    // plain -1, not a wait.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::vector<std::string> ListFolder(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir)
        return names;
    while (const dirent* entry = ::readdir(dir))
        names.emplace_back(entry->d_name);
    ::closedir(dir);
    return names;
}

bool Gzip(int sourceFd, const std::string& target, const std::function<bool()>& cancelled)
{
    const int outFd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (outFd < 0)
        return false;
    // zlib closes its own descriptor; this one stays to put the archive on
    // disk before the caller deletes the original.
    const int gzFd = ::fcntl(outFd, F_DUPFD_CLOEXEC, 0);
    gzFile gz = gzFd >= 0 ? ::gzdopen(gzFd, "wb6") : nullptr;
    if (!gz) {
        if (gzFd >= 0)
            ::close(gzFd);
        ::close(outFd);
        ::unlink(target.c_str());
        return false;
    }
    // The descriptor may have been read before; compression starts at the first byte whatever its
    // position.
    bool ok = ::lseek(sourceFd, 0, SEEK_SET) == 0;
    char buf[4096];
    while (ok) {
        // Asked before each block of at most 4096 bytes, so a passed deadline stops even a very
        // large file soon.
        if (cancelled && cancelled()) {
            ok = false;
            break;
        }
        const ssize_t n = ::read(sourceFd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = ::gzwrite(gz, buf, static_cast<unsigned>(n)) == n;
    }
    // gzclose writes the remaining data and the gzip trailer, so its result counts as much as the
    // writes do. It stands before `&& ok` because it must run after a failure too, to free the
    // stream and its descriptor.
    ok = ::gzclose(gz) == Z_OK && ok;
    ok = ok && ::fsync(outFd) == 0;
    ::close(outFd);
    if (!ok)
        ::unlink(target.c_str());
    return ok;
}

} // namespace LogFiles

CLogCompressor& CLogCompressor::Instance()
{
    // Never destroyed: the exit handler ends the worker (Shutdown).
    static CLogCompressor* const instance = new CLogCompressor;
    return *instance;
}

std::string CLogCompressor::TempName(const std::string& folder, const std::string& sourceName)
{
    return folder + "." + sourceName + "." + std::to_string(::getpid()) + ".part";
}

std::string CLogCompressor::DeleteName(const std::string& folder, const std::string& sourceName)
{
    return folder + "." + sourceName + "." + std::to_string(::getpid()) + ".del";
}

// ".app.log.1234.part" loses its leading dot and the 5-character suffix, leaving "app.log.1234";
// the last dot splits it into the source "app.log" and the process 1234. The source may hold dots
// itself, since only the last one counts. The distance limit of 11 is the dot and ten digits,
// which keeps the sum within a 64-bit long. The outputs are set only on success.
bool CLogCompressor::ParseTempName(const std::string& name, std::string& sourceName, pid_t& pid)
{
    const auto endsWith = [&](const char* suffix) {
        const std::size_t n = std::char_traits<char>::length(suffix);
        return name.size() > n && name.compare(name.size() - n, n, suffix) == 0;
    };
    const std::size_t suffix = endsWith(".part") ? 5 : endsWith(".del") ? 4 : 0;
    if (suffix == 0 || name.size() < 1 + suffix + 2 || name[0] != '.')
        return false;
    const std::string inner = name.substr(1, name.size() - 1 - suffix);
    const std::size_t dot = inner.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == inner.size() || inner.size() - dot > 11)
        return false;
    long value = 0;
    for (std::size_t i = dot + 1; i < inner.size(); ++i) {
        if (inner[i] < '0' || inner[i] > '9')
            return false;
        value = value * 10 + (inner[i] - '0');
    }
    sourceName = inner.substr(0, dot);
    pid = static_cast<pid_t>(value);
    return true;
}

// The caller holds m_lock. A child made by fork inherits the pointer but not the thread, so the
// recorded process id tells whether the worker exists here; the stale object is dropped without a
// delete, because destroying a joinable std::thread ends the program.
bool CLogCompressor::StartLocked()
{
    const pid_t self = ::getpid();
    if (m_thread && m_owner != self)
        m_thread = nullptr; // a forked child: the parent's worker is not here
    if (m_thread)
        return true;
    m_owner = self;
    // Still true after an earlier Shutdown; a worker started after Restart would otherwise leave
    // as soon as its queue was empty.
    m_stopping = false;
    // Under a task limit no thread may be had: the caller compresses.
    try {
        m_thread = new std::thread([this] { Main(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void CLogCompressor::Enqueue(CCompressJob job)
{
    std::unique_lock<std::mutex> guard(m_lock);
    if (m_shutDown || !StartLocked()) {
        // Process may take long and uses the commit lock and file operations, so the queue lock is
        // let go first.
        guard.unlock();
        Process(job); // after the exit handler, or no thread to be had
        return;
    }
    m_jobs.push_back(std::move(job));
    ++m_queued;
    m_wake.notify_one();
}

void CLogCompressor::Run(CCompressJob job)
{
    std::unique_lock<std::mutex> guard(m_lock);
    if (m_shutDown || !StartLocked()) {
        guard.unlock();
        Process(job);
        return;
    }
    m_jobs.push_back(std::move(job));
    // Jobs finish in queue order on a single worker, so a count serves as a ticket: if this is the
    // third job ever queued, the wait ends when m_finished reaches 3, and later jobs do not
    // prolong it. The null thread test frees waiters once Shutdown has ended the worker.
    const uint64_t ticket = ++m_queued;
    m_wake.notify_one();
    m_done.wait(guard, [&] { return m_finished >= ticket || m_thread == nullptr; });
}

void CLogCompressor::WaitIdle()
{
    std::unique_lock<std::mutex> guard(m_lock);
    m_done.wait(guard, [&] { return m_finished == m_queued || m_thread == nullptr; });
}

void CLogCompressor::Shutdown(std::chrono::milliseconds limit)
{
    std::thread* worker;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Set before the early return, so that later jobs run on their caller's thread even if no
        // worker was ever started.
        m_shutDown = true;
        worker = m_thread;
        if (!worker || m_owner != ::getpid())
            return;
        m_deadline.store(SteadyNow() + std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count());
        m_stopping = true;
        m_wake.notify_one();
    }
    // Joined without m_lock, which the worker needs to finish its jobs and see m_stopping.
    worker->join();
    delete worker;
    std::lock_guard<std::mutex> guard(m_lock);
    m_thread = nullptr;
    // Jobs run by their callers from now on also ask Expired; a deadline left in place would make
    // them skip their logs.
    m_deadline.store(0);
    m_done.notify_all();
}

void CLogCompressor::Restart()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_shutDown = false;
}

bool CLogCompressor::Expired() const
{
    const int64_t deadline = m_deadline.load(std::memory_order_relaxed);
    return deadline != 0 && SteadyNow() > deadline;
}

void CLogCompressor::Main()
{
    // Compression is background work: the threads that log come first
    // (a per-thread nice value on Linux).
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
        // Stopping does not discard the queue: the worker leaves only when it is empty. After the
        // deadline the remaining jobs still pass through Process, which then does little more than
        // their deletions.
        m_wake.wait(guard, [&] { return !m_jobs.empty() || m_stopping; });
        if (m_jobs.empty())
            return; // stopping, and everything queued is done
        const CCompressJob job = std::move(m_jobs.front());
        m_jobs.pop_front();
        guard.unlock();
        Process(job);
        guard.lock();
        // Counted only after Process returns and under m_lock, so a waiter that sees the number
        // knows the files are dealt with.
        ++m_finished;
        m_done.notify_all();
    }
}

void CLogCompressor::Process(const CCompressJob& job)
{
    // Deletions ignore the deadline: these files already have hidden names and only wait to be
    // unlinked.
    for (const std::string& path : job.deletions)
        ::unlink(path.c_str());
    if (job.stemFile && !Expired())
        CompressStemFile(job);
    for (const std::string& path : job.logs) {
        if (Expired())
            return; // left for the next start
        CompressLog(path);
    }
}

namespace {

// Puts a synced temporary archive in place under the first free name of
// prefix + suffix and takes the log away: under the commit lock, and only
// while the log still exists (retention may have deleted it meanwhile).
// The log ends under the temporary name, for the caller to delete once the
// lock is let go.
bool Commit(int sourceFd, const std::string& source, const std::string& temp, const std::string& prefix,
            const std::string& suffix)
{
    struct stat st;
    // The open descriptor outlives the name; a link count of 0 means the log was deleted during
    // compression, and its archive must not bring it back.
    if (::fstat(sourceFd, &st) != 0 || st.st_nlink == 0) {
        ::unlink(temp.c_str());
        return false;
    }
    bool placed = false;
    for (int attempt = 0; attempt < 100 && !placed; ++attempt) {
        const std::string target = LogFiles::FreeName(prefix, suffix);
        // link fails with EEXIST and never replaces a file, so a name taken since FreeName looked
        // leads to another try with the next free one.
        if (::link(temp.c_str(), target.c_str()) == 0) {
            placed = true;
        } else if (errno != EEXIST) {
            // A file system without hard links: a rename, which never meets
            // an archive since the name was free a moment ago.
            placed = !LogFiles::Exists(target) && ::rename(temp.c_str(), target.c_str()) == 0;
            break;
        }
    }
    if (!placed) {
        ::unlink(temp.c_str());
        ScribblerInternal::ReportLogError(L"Cannot store the archive of " + Platform::Utf8ToWide(source));
        return false;
    }
    // After a link, the temporary name is a second name of the archive; this rename replaces it
    // with the log, while the archive lives on under its final name. The log's own name thus
    // disappears in one step.
    if (::rename(source.c_str(), temp.c_str()) != 0) {
        ::unlink(temp.c_str());
        ::unlink(source.c_str());
    }
    return true;
}

} // namespace

void CLogCompressor::CompressLog(const std::string& path)
{
    int fd;
    {
        std::lock_guard<std::mutex> guard(m_commitLock);
        fd = LogFiles::OpenUnlocked(path); // skips a file another writer holds open
        if (fd < 0)
            return;
        // Recorded under the commit lock, so that retention can ask IsCompressing while the long
        // compression below runs without that lock.
        m_current = path;
    }
    const std::string temp = TempName(FolderOf(path), FileNameOf(path));
    ::unlink(temp.c_str()); // an earlier run of this process id that crashed
    const bool ok = LogFiles::Gzip(fd, temp, [this] { return Expired(); });
    {
        std::lock_guard<std::mutex> guard(m_commitLock);
        if (ok)
            Commit(fd, path, temp, path, ".gz");
        else
            ScribblerInternal::ReportLogError(L"Cannot compress " + Platform::Utf8ToWide(path));
        // On success the temporary name now holds the log itself, so the unlink after this block
        // is what deletes it; on failure there is normally nothing left to remove.
        m_current.clear();
    }
    ::unlink(temp.c_str());
    ::close(fd);
}

// A file named exactly like the stem (left by an older writer) is archived
// under its last-write time.
void CLogCompressor::CompressStemFile(const CCompressJob& job)
{
    const std::string path = job.folder + job.baseName;
    int fd;
    {
        std::lock_guard<std::mutex> guard(m_commitLock);
        fd = LogFiles::OpenUnlocked(path);
        if (fd < 0)
            return;
        m_current = path;
    }
    struct stat st;
    const std::string temp = TempName(job.folder, job.baseName);
    ::unlink(temp.c_str());
    const bool ok = ::fstat(fd, &st) == 0 && LogFiles::Gzip(fd, temp, [this] { return Expired(); });
    {
        std::lock_guard<std::mutex> guard(m_commitLock);
        // The archive of a stem "app" is "app_YYYY_MM_DD_HH_MM_SS.gz", with "_1" and so on before
        // ".gz" if that name is taken. The time was read before compression, from the same open
        // file.
        if (ok)
            Commit(fd, path, temp, path + "_" + LogFiles::Stamp(st.st_mtime), ".gz");
        m_current.clear();
    }
    ::unlink(temp.c_str());
    ::close(fd);
}
