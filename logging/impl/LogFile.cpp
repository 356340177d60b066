#include "logging/impl/LogFile.h"

#include "logging/impl/LogCompressor.h"
#include "logging/impl/LogInternal.h"
#include "logging/impl/Record.h"
#include "platform/fs/FileIo.h"
#include "platform/fs/Paths.h"
#include "platform/text/TextUtil.h"
#include "platform/text/Utf.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cwchar>
#include <cwctype>
#include <thread>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

using LogFiles::Exists;
using LogFiles::FreeName;
using LogFiles::ListFolder;
using LogFiles::OpenUnlocked;
using LogFiles::Stamp;

namespace {

constexpr mode_t kLogFileMode = 0640;

std::atomic<bool> g_closedForExit{false};

bool IsDigits(const std::string& s, std::size_t pos, std::size_t count)
{
    if (pos + count > s.size())
        return false;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
    }
    return true;
}

// Length of "_YYYY_MM_DD_HH_MM_SS" at pos, or 0.
std::size_t MatchStamp(const std::string& name, std::size_t pos)
{
    static const int kFields[] = {4, 2, 2, 2, 2, 2};
    std::size_t p = pos;
    for (int width : kFields) {
        if (p >= name.size() || name[p] != '_' || !IsDigits(name, p + 1, width))
            return 0;
        p += 1 + width;
    }
    return p - pos;
}

// Length of an optional "_<digits>" at pos (0 when absent).
std::size_t MatchCounter(const std::string& name, std::size_t pos)
{
    if (pos >= name.size() || name[pos] != '_')
        return 0;
    std::size_t p = pos + 1;
    while (p < name.size() && name[p] >= '0' && name[p] <= '9')
        ++p;
    return p > pos + 1 ? p - pos : 0;
}

enum class FileKind { Foreign, Log, Archive };

struct COwnFile {
    FileKind kind = FileKind::Foreign;
    std::string stamp;   // "YYYY_MM_DD_HH_MM_SS"
    unsigned long n = 0; // the file's number within its second
};

// Whether a folder entry is one of this stem's logs or archives:
// base_STAMP[_n]ext, base_STAMP[_n]ext[_m].gz, or base_STAMP[_n].gz (the
// archive of a file named like the stem).
COwnFile Classify(const std::string& name, const std::string& base, const std::string& ext)
{
    COwnFile file;
    if (name.compare(0, base.size(), base) != 0)
        return file;
    std::size_t p = base.size();
    const std::size_t stamp = MatchStamp(name, p);
    if (stamp == 0)
        return file;
    file.stamp = name.substr(p + 1, stamp - 1);
    p += stamp;
    const std::size_t counter = MatchCounter(name, p);
    if (counter > 0)
        file.n = std::strtoul(name.c_str() + p + 1, nullptr, 10);
    p += counter;
    const std::string rest = name.substr(p);
    if (rest == ext)
        file.kind = FileKind::Log;
    else if (rest == ".gz")
        file.kind = FileKind::Archive;
    else if (rest.compare(0, ext.size(), ext) == 0) {
        const std::size_t q = ext.size() + MatchCounter(rest, ext.size());
        if (rest.size() == q + 3 && rest.compare(q, 3, ".gz") == 0)
            file.kind = FileKind::Archive;
    }
    return file;
}

// Locks a file this writer has just created. Another writer of the stem may
// have taken it to archive it in the moment between its creation and this
// lock: false when that writer holds it or has already deleted it.
bool LockNewFile(int fd)
{
    struct stat st;
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

} // namespace

CLogFile::CLogFile() = default;

CLogFile::CLogFile(const CLogFileSettings& settings)
{
    if (settings.fileName && !settings.fileName->empty()) {
        if (IsSafeRelativeName(*settings.fileName))
            m_stem = *settings.fileName; // made absolute by the appender
        else
            ScribblerInternal::ReportLogError(L"Log file name outside the log folder: " + *settings.fileName);
    }
    if (settings.formatValue) {
        m_extension = *settings.formatValue == L"XMLFormat" ? 0 : 1;
        m_extensionSet = true;
    }
    m_maxFiles = ParseLimit(settings.maxFiles, kDefaultMaxFiles, kDefaultMaxFiles);
    m_maxSize = ParseLimit(settings.maxSize, kDefaultMaxSize, kDefaultMaxSize);
    if (settings.compress) {
        if (Platform::AsciiLower(*settings.compress) == L"false")
            m_compress = false;
    }
}

CLogFile::~CLogFile()
{
    CloseFd();
}

int CLogFile::ParseLimit(const std::optional<std::wstring>& text, int defaultValue, int max)
{
    if (!text)
        return defaultValue;
    const wchar_t* begin = text->c_str();
    wchar_t* end = nullptr;
    errno = 0;
    const long value = std::wcstol(begin, &end, 10);
    if (end == begin || errno == ERANGE)
        return defaultValue;
    while (*end && std::iswspace(static_cast<wint_t>(*end)))
        ++end;
    if (*end != L'\0' || value < 1)
        return defaultValue;
    return value > max ? max : static_cast<int>(value);
}

bool CLogFile::IsSafeRelativeName(const std::wstring& name)
{
    if (name.empty() || (name.size() > 1 && name[1] == L':'))
        return false;
    return !Platform::ClimbsOut(name, Platform::PathSeparators::SlashOrBackslash, Platform::AbsolutePaths::Refused);
}

void CLogFile::SetStem(const std::wstring& stem)
{
    m_stem = stem;
    std::string path = Platform::WideToUtf8(stem);
    std::replace(path.begin(), path.end(), '\\', '/');
    const std::size_t slash = path.rfind('/');
    m_folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    m_baseName = slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string CLogFile::CurrentPath() const
{
    return m_fd >= 0 ? m_currentPath : std::string();
}

void CLogFile::PrepareOrRotate()
{
    if (m_charCount > m_maxSize)
        Close();
    if (m_fd < 0)
        Open();
}

void CLogFile::Write(const std::wstring& text)
{
    m_charCount += Utf16UnitsOf(text);
    if (m_fd < 0 || text.empty())
        return;
    const std::string bytes = Platform::WideToUtf8(text);
    Platform::WriteAll(m_fd, bytes);
}

void CLogFile::WriteEncodedLine(const std::string& bytes, int64_t units)
{
    WriteRecord(bytes.data(), bytes.size(), units);
}

namespace {

inline void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// How long a thread whose record is queued waits awake before it sleeps on
// the file's lock: waking a sleeping thread costs more than a group's write.
constexpr std::chrono::microseconds kAwake(50);

} // namespace

void CLogFile::WriteRecord(const char* data, std::size_t size, int64_t units)
{
    CPending own{data, size, units, nullptr, {false}};
    // Queued without a lock: a stack, newest first, turned round when taken.
    own.next = m_queue.load(std::memory_order_relaxed);
    while (!m_queue.compare_exchange_weak(own.next, &own, std::memory_order_release, std::memory_order_relaxed)) {
    }
    // Whoever holds the file's lock writes every queued record, so a
    // record queued before the lock is taken is written before it is let
    // go: the thread that gets the lock finds its record written or writes
    // it with the others queued meanwhile.
    bool locked = false;
    std::chrono::steady_clock::time_point until;
    for (int spin = 1;; ++spin) {
        if (own.done.load(std::memory_order_acquire))
            return;
        if (!m_writingGroup.load(std::memory_order_relaxed) && m_lock.try_lock()) {
            locked = true;
            break;
        }
        CpuRelax();
        if (spin % 32 == 0) {
            const auto now = std::chrono::steady_clock::now();
            if (spin == 32)
                until = now + kAwake;
            else if (now > until)
                break;
        }
    }
    if (!locked)
        m_lock.lock();
    std::lock_guard<std::recursive_timed_mutex> guard(m_lock, std::adopt_lock);
    if (own.done.load(std::memory_order_acquire))
        return;
    m_writingGroup.store(true, std::memory_order_relaxed);
    CPending* group = m_queue.exchange(nullptr, std::memory_order_acquire); // holds this record
    CPending* inOrder = nullptr;
    while (group) {
        CPending* next = group->next;
        group->next = inOrder;
        inOrder = group;
        group = next;
    }
    try {
        WriteGroup(inOrder);
    } catch (...) {
        // Out of memory for a header or footer: these records are lost, but
        // their threads must not wait for ever.
        ScribblerInternal::ReportLogError(L"Log records lost while writing " + Platform::Utf8ToWide(m_currentPath));
    }
    for (CPending* p = inOrder; p;) {
        CPending* next = p->next; // the record's thread may leave once it is done
        p->done.store(true, std::memory_order_release);
        p = next;
    }
    m_writingGroup.store(false, std::memory_order_relaxed);
}

namespace {

// The file is opened O_APPEND, so Linux appends whatever the offset given to
// a positional write; unlike write(), a positional write does not take the
// kernel's lock on the file position, which every write of a threaded
// process pays for.
bool AppendAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Writes the whole of the slices; false on an error (the rest is lost).
bool WriteAllV(int fd, iovec* iov, int count)
{
    if (count == 1)
        return AppendAll(fd, static_cast<const char*>(iov->iov_base), iov->iov_len);
    while (count > 0) {
        const ssize_t n = ::pwritev(fd, iov, count, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        auto left = static_cast<std::size_t>(n);
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return true;
}

} // namespace

void CLogFile::WriteGroup(CPending* first)
{
    // The records go in one after the other, each rotating the file first
    // when the count says so, as if written one by one.
    constexpr int kMaxSlices = 64;
    iovec iov[kMaxSlices];
    int count = 0;
    const auto flush = [&] {
        if (count > 0 && m_fd >= 0 && !WriteAllV(m_fd, iov, count))
            ScribblerInternal::ReportLogError(L"Cannot write to log file " + Platform::Utf8ToWide(m_currentPath));
        count = 0;
    };
    // Called with the file's lock held (WriteRecord).
    for (CPending* p = first; p; p = p->next) {
        if (m_charCount > m_maxSize || m_fd < 0) {
            flush();
            PrepareOrRotate();
        }
        m_charCount += p->units;
        if (m_fd < 0 || p->size == 0)
            continue;
        iov[count++] = {const_cast<char*>(p->data), p->size};
        if (count == kMaxSlices)
            flush();
    }
    flush();
}

void CLogFile::SetClosedForExit(bool closed)
{
    g_closedForExit.store(closed, std::memory_order_release);
}

void CLogFile::Open()
{
    if (g_closedForExit.load(std::memory_order_acquire))
        return; // the footers are out: what is still logged is dropped
    Archive();
    const std::string stamp = Stamp(std::time(nullptr));
    const std::string prefix = m_folder + m_baseName + "_" + stamp;
    const std::string ext = ExtensionText();
    // A name of its own even when one second sees several files, numbered
    // past every file of that second still present: an earlier file or
    // archive is never appended to or replaced, and the order stays the
    // order of creation.
    unsigned long n = 0;
    for (const std::string& name : ListFolder(m_folder)) {
        const COwnFile file = Classify(name, m_baseName, ext);
        if (file.kind != FileKind::Foreign && file.stamp == stamp)
            n = std::max(n, file.n + 1);
    }
    for (int attempt = 0; attempt < 1000; ++attempt, ++n) {
        const std::string path = n == 0 ? prefix + ext : prefix + "_" + std::to_string(n) + ext;
        if (Exists(path + ".gz"))
            continue;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, kLogFileMode);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            ScribblerInternal::ReportLogError(L"Cannot open log file " + Platform::Utf8ToWide(path));
            return;
        }
        if (!LockNewFile(fd)) {
            ::close(fd);
            continue;
        }
        m_fd = fd;
        m_currentPath = path;
        m_charCount = 0;
        Write(GetHeader());
        return;
    }
}

void CLogFile::CloseFd()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

void CLogFile::Close()
{
    if (m_fd < 0)
        return;
    Write(GetFooter());
    CloseFd();
}

void CLogFile::WriteLine(const std::wstring& text)
{
    PrepareOrRotate();
    Write(text);
}

void CLogFile::CloseAndArchive()
{
    // An explicit request (log gathering): the archives are complete when
    // it returns.
    std::lock_guard<std::recursive_timed_mutex> guard(m_lock);
    Close();
    ArchiveClosed(true);
}

void CLogFile::CloseForExit()
{
    // Polled rather than a timed lock, which ThreadSanitizer cannot follow.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!m_lock.try_lock()) {
        if (std::chrono::steady_clock::now() >= until)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard<std::recursive_timed_mutex> guard(m_lock, std::adopt_lock);
    Close();
}

void CLogFile::Archive()
{
    ArchiveClosed(false);
}

void CLogFile::WaitForCompression()
{
    CLogCompressor::Instance().WaitIdle();
}

bool CLogFile::GzipFile(int sourceFd, const std::string& target)
{
    return LogFiles::Gzip(sourceFd, target, nullptr);
}

void CLogFile::ArchiveClosed(bool wait)
{
    if (m_baseName.empty() || m_fd >= 0)
        return;
    if (m_maxFiles > 1 && m_compress) {
        // The closed logs as they stand now: a file this writer or another
        // opens later is not among them.
        CCompressJob job;
        job.folder = m_folder;
        job.baseName = m_baseName;
        job.stemFile = Exists(m_folder + m_baseName);
        const std::string ext = ExtensionText();
        for (const std::string& name : ListFolder(m_folder)) {
            if (Classify(name, m_baseName, ext).kind == FileKind::Log)
                job.logs.push_back(m_folder + name);
        }
        std::sort(job.logs.begin(), job.logs.end()); // oldest first
        if (wait)
            CLogCompressor::Instance().Run(std::move(job));
        else if (!job.Empty())
            CLogCompressor::Instance().Enqueue(std::move(job));
    }
    PruneOldFiles(!wait);
}

// A temporary archive, or a file put aside for deletion, of this stem whose
// process is gone (a crash): the log of a partial archive is still there
// and is compressed again.
void CLogFile::RemoveStaleTemp(const std::string& name)
{
    std::string source;
    pid_t pid = 0;
    if (name.size() < m_baseName.size() + 1 || name.compare(1, m_baseName.size(), m_baseName) != 0 ||
        !CLogCompressor::ParseTempName(name, source, pid))
        return;
    if (source != m_baseName && Classify(source, m_baseName, ExtensionText()).kind == FileKind::Foreign)
        return;
    if (pid == ::getpid() || pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH)
        return; // its writer may still be at work
    ::unlink((m_folder + name).c_str());
}

void CLogFile::PruneOldFiles(bool deferDeletes)
{
    const std::string ext = ExtensionText();
    struct CEntry {
        COwnFile file;
        std::string name;
        std::string path;
        int fd; // a log's lock, held until it is deleted or spared; -1 for an archive
    };
    CLogCompressor& compressor = CLogCompressor::Instance();
    // The worker neither adds an archive nor deletes a log while the files
    // are counted and deleted.
    std::unique_lock<std::mutex> commit(compressor.CommitLock());
    std::vector<CEntry> own;
    for (const std::string& name : ListFolder(m_folder)) {
        COwnFile file = Classify(name, m_baseName, ext);
        if (file.kind == FileKind::Foreign) {
            RemoveStaleTemp(name);
            continue;
        }
        std::string path = m_folder + name;
        int fd = -1;
        if (file.kind == FileKind::Log) {
            fd = OpenUnlocked(path);
            // Another writer's open file is not ours to count; one that the
            // worker compresses is (deleting it drops its archive).
            if (fd < 0 && !compressor.IsCompressing(path))
                continue;
        } else {
            struct stat st;
            if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                continue;
        }
        own.push_back({std::move(file), name, std::move(path), fd});
    }
    const long excess = static_cast<long>(own.size()) - m_maxFiles + 1;
    // Oldest first: by time stamp, then by number within the second.
    std::sort(own.begin(), own.end(), [](const CEntry& a, const CEntry& b) {
        if (a.file.stamp != b.file.stamp)
            return a.file.stamp < b.file.stamp;
        if (a.file.n != b.file.n)
            return a.file.n < b.file.n;
        return a.path < b.path;
    });
    CCompressJob deletions;
    for (long i = 0; i < static_cast<long>(own.size()); ++i) {
        const CEntry& entry = own[static_cast<std::size_t>(i)];
        if (i < excess) {
            // Put aside at once and deleted by the worker: freeing a large
            // file's blocks would hold up the record that rotates. A log the
            // worker holds is freed when the worker lets it go.
            const std::string aside = CLogCompressor::DeleteName(m_folder, entry.name);
            if (deferDeletes && !compressor.IsCompressing(entry.path) &&
                ::rename(entry.path.c_str(), aside.c_str()) == 0)
                deletions.deletions.push_back(aside);
            else
                ::unlink(entry.path.c_str());
        }
        if (entry.fd >= 0)
            ::close(entry.fd);
    }
    commit.unlock();
    if (!deletions.Empty())
        compressor.Enqueue(std::move(deletions));
}
