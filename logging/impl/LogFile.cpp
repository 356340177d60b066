#include "logging/impl/LogFile.h"

#include "logging/impl/LogInternal.h"
#include "platform/fs/FileIo.h"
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
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace {

constexpr mode_t kFileMode = 0640;

std::atomic<bool> g_closedForExit{false};

bool Exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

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

// prefix + suffix, or prefix + "_<n>" + suffix for the first n that is free.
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

// Locks a file this writer has just created. Another writer of the stem may
// have taken it to archive it in the moment between its creation and this
// lock: false when that writer holds it or has already deleted it.
bool LockNewFile(int fd)
{
    struct stat st;
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

// A closed file of ours that nobody holds open for writing: opened and
// locked, or -1.
int OpenUnlocked(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st;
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
    std::wstring path = name;
    std::replace(path.begin(), path.end(), L'\\', L'/');
    if (path.empty() || path[0] == L'/' || (path.size() > 1 && path[1] == L':'))
        return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(L'/', start);
        if (end == std::wstring::npos)
            end = path.size();
        if (path.compare(start, end - start, L"..") == 0)
            return false;
        start = end + 1;
    }
    return true;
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

int64_t CLogFile::Utf16Units(const std::wstring& text)
{
    int64_t units = static_cast<int64_t>(text.size());
    for (wchar_t ch : text) {
        if (static_cast<uint32_t>(ch) > 0xFFFF)
            ++units; // a surrogate pair in UTF-16
    }
    return units;
}

void CLogFile::Write(const std::wstring& text)
{
    m_charCount += Utf16Units(text);
    if (m_fd < 0 || text.empty())
        return;
    const std::string bytes = Platform::WideToUtf8(text);
    Platform::WriteAll(m_fd, bytes);
}

void CLogFile::WriteEncodedLine(const std::string& bytes, int64_t units)
{
    std::lock_guard<std::recursive_timed_mutex> guard(m_lock);
    PrepareOrRotate();
    m_charCount += units;
    if (m_fd >= 0 && !bytes.empty())
        Platform::WriteAll(m_fd, bytes);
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
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, kFileMode);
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
    std::lock_guard<std::recursive_timed_mutex> guard(m_lock);
    Close();
    Archive();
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
    if (m_baseName.empty() || m_fd >= 0)
        return;
    if (m_maxFiles > 1 && m_compress) {
        ArchiveStemFile();
        CompressClosedLogs();
    }
    PruneOldFiles();
}

bool CLogFile::GzipFile(int sourceFd, const std::string& target)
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
    bool ok = ::lseek(sourceFd, 0, SEEK_SET) == 0;
    char buf[4096];
    while (ok) {
        const ssize_t n = ::read(sourceFd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = ::gzwrite(gz, buf, static_cast<unsigned>(n)) == n;
    }
    ok = ::gzclose(gz) == Z_OK && ok;
    ok = ok && ::fsync(outFd) == 0;
    ::close(outFd);
    if (!ok)
        ::unlink(target.c_str());
    return ok;
}

// A file named exactly like the stem (left by an older writer) is archived
// under its last-write time.
void CLogFile::ArchiveStemFile()
{
    const std::string stemPath = m_folder + m_baseName;
    const int fd = OpenUnlocked(stemPath);
    if (fd < 0)
        return;
    struct stat st;
    if (::fstat(fd, &st) == 0) {
        const std::string target = FreeName(stemPath + "_" + Stamp(st.st_mtime), ".gz");
        if (GzipFile(fd, target))
            ::unlink(stemPath.c_str());
    }
    ::close(fd);
}

void CLogFile::CompressClosedLogs()
{
    const std::string ext = ExtensionText();
    for (const std::string& name : ListFolder(m_folder)) {
        if (Classify(name, m_baseName, ext).kind != FileKind::Log)
            continue;
        const std::string path = m_folder + name;
        const int fd = OpenUnlocked(path); // skips a file another writer holds open
        if (fd < 0)
            continue;
        if (GzipFile(fd, FreeName(path, ".gz")))
            ::unlink(path.c_str());
        ::close(fd);
    }
}

void CLogFile::PruneOldFiles()
{
    const std::string ext = ExtensionText();
    struct CEntry {
        COwnFile file;
        std::string path;
        int fd; // a log's lock, held until it is deleted or spared; -1 for an archive
    };
    std::vector<CEntry> own;
    for (const std::string& name : ListFolder(m_folder)) {
        COwnFile file = Classify(name, m_baseName, ext);
        if (file.kind == FileKind::Foreign)
            continue;
        std::string path = m_folder + name;
        int fd = -1;
        if (file.kind == FileKind::Log) {
            fd = OpenUnlocked(path); // another writer's open file is not ours to count
            if (fd < 0)
                continue;
        } else {
            struct stat st;
            if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                continue;
        }
        own.push_back({std::move(file), std::move(path), fd});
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
    for (long i = 0; i < static_cast<long>(own.size()); ++i) {
        const CEntry& entry = own[static_cast<std::size_t>(i)];
        if (i < excess)
            ::unlink(entry.path.c_str());
        if (entry.fd >= 0)
            ::close(entry.fd);
    }
}
