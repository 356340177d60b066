#include "transfers/UpdateFile.h"

#include "logging/Logger.h"
#include "platform/fs/BelowBase.h"
#include "platform/fs/FileIo.h"
#include "platform/text/Utf.h"
#include "platform/text/WinError.h"
#include "transfers/ErrorHandling.h"
#include "transfers/HAULProperties.h"
#include "transfers/HAULUtils.h"
#include "transfers/utils/ManifestPaths.h"
#include "utilities/CryptMarkup.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

CLogger s_diskFileLogger("CDiskFile");

constexpr char kMarker[] = "QVXML\x01";          // current encrypted-file format
constexpr char kLegacyMarker[] = "wer5678xxxx";   // legacy RC4 format

std::wstring DiskErrText(int err) { return Platform::Win32ErrorText(Platform::ErrnoToWin32(err)); }

bool StartsWith(const std::string& bytes, const char* prefix)
{
    const std::size_t n = std::strlen(prefix);
    return bytes.size() >= n && bytes.compare(0, n, prefix) == 0;
}

// The folder of `path` opened from "/" through descriptors, links on the
// way followed only where root alone could have placed them.
Platform::CFd OpenParent(const std::string& path, std::string& name)
{
    return Platform::OpenParentPath(path, name, Platform::kTrustedLinks);
}

Platform::CFd LocateRegular(const std::string& path, struct stat& st, int& err)
{
    return CHAULUtils::LocateRegularFile(path, st, err);
}

// The regular file LocateRegular finds, opened for reading: the object
// checked is the one read.
int OpenRegular(const std::string& path, struct stat& st, int& err)
{
    Platform::CFd located = LocateRegular(path, st, err);
    if (!located.Valid())
        return -1;
    const int fd = Platform::ReopenFile(located.Get(), O_RDONLY | O_NONBLOCK | O_NOCTTY).Release();
    if (fd < 0)
        err = errno;
    return fd;
}

bool ReadAll(int fd, std::string& bytes)
{
    bytes.clear();
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
}

} // namespace

CAbstractFile::~CAbstractFile() = default;

CDiskFile::CDiskFile(const std::wstring& path, bool folderMode) : m_path(path), m_folderMode(folderMode) {}
CDiskFile::~CDiskFile() = default;

bool CDiskFile::Exists()
{
    if (m_path.empty())
        return false;
    std::string p = Platform::WideToUtf8(m_path);
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    struct stat st {};
    if (m_folderMode)
        return ::lstat(p.c_str(), &st) == 0;
    // A file exists when CopyTo could read it, so an update never plans
    // around a file it then fails to archive.
    int err = 0;
    return LocateRegular(p, st, err).Valid();
}

bool CDiskFile::ReadContent(const std::wstring& path, std::string& bytes)
{
    bytes.clear();
    const std::string p = Platform::WideToUtf8(path);
    struct stat st {};
    int err = 0;
    const int fd = OpenRegular(p, st, err);
    if (fd < 0) {
        QVN_LOG(s_diskFileLogger, DEBUG,
                L"[CDiskFile::ReadContent] cannot read " << path << L": "
                                                         << (err == ELOOP ? L"a symbolic link, not followed" : DiskErrText(err)));
        return false;
    }
    const bool ok = ReadAll(fd, bytes);
    const int readErr = errno;
    ::close(fd);
    if (!ok) {
        QVN_LOG(s_diskFileLogger, ERROR, L"[CDiskFile::ReadContent] cannot read " << path << L": " << DiskErrText(readErr));
        bytes.clear();
        return false;
    }
    if (StartsWith(bytes, kMarker) || StartsWith(bytes, kLegacyMarker)) {
        // The decrypted bytes as they are: a text round trip would replace
        // bytes that are no UTF-8, and the copy would no longer be what the
        // server sent (nor match its digest).
        std::wstring why;
        if (!CCryptMarkup::LoadBodyBytes(path, bytes, &why)) {
            QVN_LOG(s_diskFileLogger, ERROR, L"[CDiskFile::ReadContent] " << why);
            bytes.clear();
            return false;
        }
    }
    return true;
}

void CDiskFile::GetContent(const unsigned char*& content, std::size_t& length)
{
    if (!m_loaded) {
        m_loaded = true;
        m_readOk = !m_folderMode && ReadContent(m_path, m_content);
        if (!m_readOk)
            m_content.clear();
    }
    content = m_content.empty() ? nullptr : reinterpret_cast<const unsigned char*>(m_content.data());
    length = m_content.size();
}

void CDiskFile::ReadText(std::wstring& text)
{
    const unsigned char* content = nullptr;
    std::size_t length = 0;
    GetContent(content, length);
    text = content ? Platform::Utf8ToWide(std::string_view(reinterpret_cast<const char*>(content), length))
                   : std::wstring();
}

std::wstring CDiskFile::GetCrc(bool computed)
{
    if (!computed)
        return CHAULUtils::calculateCRC(m_path);
    const unsigned char* content = nullptr;
    std::size_t length = 0;
    GetContent(content, length);
    if (!m_readOk)
        return std::wstring();
    // An empty file that was read has the digest of no bytes.
    static const unsigned char kNone = 0;
    return content ? CHAULUtils::calculateCRC(content, length) : CHAULUtils::calculateCRC(&kNone, 0);
}

bool CDiskFile::Delete()
{
    if (m_folderMode) {
        std::wstring folder = m_path;
        if (folder.empty() || folder.back() != L'/')
            folder.push_back(L'/');
        return CHAULUtils::DeleteDirectory(folder, true, nullptr) == 0;
    }
    // Removed from its folder opened through descriptors: a link planted on
    // the way cannot lead the delete out; a link as the name goes itself.
    std::string name;
    Platform::CFd dir = OpenParent(Platform::WideToUtf8(m_path), name);
    if (!dir.Valid() || !Platform::DeleteInFolder(dir.Get(), name)) {
        ErrorHandling(L"CDiskFile::Delete " + m_path);
        return false;
    }
    m_loaded = false;
    m_readOk = false;
    m_content.clear();
    return true;
}

bool CDiskFile::CleanFolder(const std::wregex* pattern)
{
    if (!m_folderMode)
        return true;
    std::wstring folder = m_path;
    if (folder.empty() || folder.back() != L'/')
        folder.push_back(L'/');
    return CHAULUtils::DeleteDirectory(folder, false, pattern) == 0;
}

std::wstring CDiskFile::Describe() { return L"Disk File: " + m_path; }

bool CDiskFile::CopyTo(const std::shared_ptr<CAbstractFile>& destination)
{
    if (!destination)
        return false;
    if (auto* disk = dynamic_cast<CDiskFile*>(destination.get()))
        return CopyToDisk(*disk);
    if (auto* db = dynamic_cast<CDBFile*>(destination.get()))
        return db->SaveFromFile(m_path);
    return false;
}

namespace {
thread_local int t_deferSync = 0;
}

CDiskFile::CDeferSync::CDeferSync() { ++t_deferSync; }
CDiskFile::CDeferSync::~CDeferSync() { --t_deferSync; }

bool CDiskFile::CopyToDisk(CDiskFile& destination)
{
    auto fail = [&](const wchar_t* why, int err) {
        QVN_LOG(s_diskFileLogger, ERROR,
                L"[CDiskFile::CopyTo] cannot copy " << m_path << L" to " << destination.m_path << L": " << why
                                                    << (err ? DiskErrText(err) : std::wstring()));
        return false;
    };
    if (m_folderMode || destination.m_folderMode)
        return fail(L"a folder is not copied as a file", 0);
    const std::string target = Platform::WideToUtf8(destination.m_path);

    struct stat st {};
    int err = 0;
    const int in = OpenRegular(Platform::WideToUtf8(m_path), st, err);
    if (in < 0)
        return fail(err == ELOOP ? L"the source is a symbolic link, which is not followed" : L"", err == ELOOP ? 0 : err);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{in};

    // Written relative to the folder made and opened through descriptors:
    // a link planted partway down the target's path cannot lead the write out.
    std::string folder, name;
    if (!Platform::SplitParent(Platform::AbsolutePath(target), folder, name))
        return fail(L"", errno);
    Platform::CFd dir = OpenHaulFolder(Platform::Utf8ToWide(folder));
    if (!dir.Valid())
        return fail(L"its folder cannot be made", 0);
    Platform::ReplaceOptions options;
    options.mode = st.st_mode & 0777;
    options.keepModeAndOwner = true;
    // A batch flushes once at its end.
    options.sync = t_deferSync == 0;
    Platform::CReplacementFile out;
    if (!out.OpenAt(dir.Get(), name, options))
        return fail(L"", errno);
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(L"", errno);
        if (n == 0)
            break;
        if (!out.Write(std::string_view(buf, static_cast<std::size_t>(n))))
            return fail(L"", errno);
    }
    if (!out.Commit())
        return fail(L"", errno);
    destination.m_loaded = false;
    destination.m_readOk = false;
    destination.m_content.clear();
    return true;
}
