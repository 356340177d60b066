#include "utilities/ZipFile.h"
#include "platform/fs/BelowBase.h"

#include "platform/fs/FileIo.h"
#include "platform/fs/Paths.h"
#include "platform/text/Utf.h"
#include "platform/zip/Zip64Extra.h"
#include "utilities/QvnException.h"
#include "utilities/ReplaceAll.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>
#include <zlib.h>

namespace {

const int kZipFailure = -1;
// A local file header before its name and extra field.
const std::uint64_t kLocalHeaderBytes = 30;
const std::size_t kShownNameChars = 200;

[[noreturn]] void Fail(const std::wstring& message) { throw CQvnException(message, kZipFailure); }

// A name in a message; a hostile one may be 64 KB long.
std::wstring Shown(const std::wstring& name)
{
    return name.size() <= kShownNameChars ? name : name.substr(0, kShownNameChars) + L"...";
}

bool IsUnsafeName(const std::wstring& name)
{
    return name.empty() || name.find(L'\0') != std::wstring::npos ||
           Platform::ClimbsOut(name, Platform::PathSeparators::Slash, Platform::AbsolutePaths::Refused);
}

// The parts of a checked name as they go to disk; empty and "." parts say
// nothing and are dropped.
std::vector<std::string> SplitParts(const std::wstring& name)
{
    std::vector<std::string> parts;
    const std::string utf8 = Platform::WideToUtf8(name);
    std::size_t start = 0;
    while (start < utf8.size()) {
        std::size_t end = utf8.find('/', start);
        if (end == std::string::npos)
            end = utf8.size();
        if (end > start && utf8.compare(start, end - start, ".") != 0)
            parts.push_back(utf8.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::uint64_t AddCapped(std::uint64_t a, std::uint64_t b)
{
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

using Platform::CFd;

// An archive of no entries: its end record alone at the start of the file,
// where minizip's search for the record never looks.
bool IsEmptyArchive(const CFd& fd)
{
    const std::uint64_t kEndBytes = 22;
    struct stat st {};
    if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) < kEndBytes || static_cast<std::uint64_t>(st.st_size) > kEndBytes + 0xffff)
        return false;
    unsigned char end[kEndBytes];
    if (::pread(fd.Get(), end, sizeof end, 0) != static_cast<ssize_t>(sizeof end))
        return false;
    const auto le = [&end](std::size_t at, int bytes) {
        std::uint64_t v = 0;
        for (int i = bytes - 1; i >= 0; --i)
            v = (v << 8) | end[at + i];
        return v;
    };
    // Signature; disk numbers, entry counts, directory size and offset all 0;
    // the comment fills the rest of the file.
    return le(0, 4) == 0x06054b50 && le(4, 4) == 0 && le(8, 4) == 0 && le(12, 4) == 0 && le(16, 4) == 0 &&
           le(20, 2) == static_cast<std::uint64_t>(st.st_size) - kEndBytes;
}

// An entry's data read from its place in the archive, inflated when it is
// deflated: for the entries whose compressed size only the zip64 field
// holds, which the archive reader cannot read.
class CRawEntryReader {
public:
    CRawEntryReader(int archiveFd, std::uint64_t start, std::uint64_t bytes, bool deflated)
        : m_fd(archiveFd), m_pos(start), m_end(AddCapped(start, bytes)), m_deflated(deflated)
    {
        m_ok = !deflated || ::inflateInit2(&m_z, -MAX_WBITS) == Z_OK;
        m_inflating = deflated && m_ok;
    }
    ~CRawEntryReader()
    {
        if (m_inflating)
            ::inflateEnd(&m_z);
    }
    CRawEntryReader(const CRawEntryReader&) = delete;
    CRawEntryReader& operator=(const CRawEntryReader&) = delete;

    // Up to `want` bytes of the entry; 0 at its end, -1 when the archive
    // cannot be read or the data is not a deflate stream.
    int Read(char* out, unsigned want)
    {
        if (!m_ok)
            return -1;
        if (!m_deflated) {
            const std::uint64_t n = std::min<std::uint64_t>(want, m_end - m_pos);
            if (n == 0)
                return 0;
            const ssize_t got = ::pread(m_fd, out, n, static_cast<off_t>(m_pos));
            if (got <= 0)
                return got == 0 ? 0 : Broken();
            m_pos += static_cast<std::uint64_t>(got);
            return static_cast<int>(got);
        }
        m_z.next_out = reinterpret_cast<Bytef*>(out);
        m_z.avail_out = want;
        while (m_z.avail_out == want && !m_streamEnd) {
            if (m_z.avail_in == 0) {
                const std::uint64_t n = std::min<std::uint64_t>(m_in.size(), m_end - m_pos);
                const ssize_t got = n == 0 ? 0 : ::pread(m_fd, m_in.data(), n, static_cast<off_t>(m_pos));
                if (got <= 0)
                    return got == 0 ? 0 : Broken(); // short data: the caller's size check fails it
                m_pos += static_cast<std::uint64_t>(got);
                m_z.next_in = m_in.data();
                m_z.avail_in = static_cast<uInt>(got);
            }
            const int rc = ::inflate(&m_z, Z_NO_FLUSH);
            if (rc == Z_STREAM_END)
                m_streamEnd = true;
            else if (rc != Z_OK && rc != Z_BUF_ERROR)
                return Broken();
        }
        return static_cast<int>(want - m_z.avail_out);
    }

private:
    int Broken()
    {
        m_ok = false;
        return -1;
    }

    int m_fd;
    std::uint64_t m_pos, m_end;
    bool m_deflated;
    bool m_ok = true;
    bool m_inflating = false;
    bool m_streamEnd = false;
    z_stream m_z{};
    std::vector<Bytef> m_in = std::vector<Bytef>(64 * 1024);
};

// A new file beside the target, removed unless it was renamed into place.
class CTempFile {
public:
    explicit CTempFile(int dirFd) : m_dirFd(dirFd)
    {
        static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
        for (int attempt = 0; attempt < 100 && m_fd < 0; ++attempt) {
            unsigned char random[10] = {};
            if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
                return;
            std::string name = ".qvzip-";
            for (unsigned char c : random)
                name += kChars[c % (sizeof kChars - 1)];
            m_fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (m_fd >= 0)
                m_name = name;
            else if (errno != EEXIST)
                return;
        }
    }
    ~CTempFile()
    {
        CloseFd();
        if (!m_name.empty())
            ::unlinkat(m_dirFd, m_name.c_str(), 0);
    }
    CTempFile(const CTempFile&) = delete;
    CTempFile& operator=(const CTempFile&) = delete;

    int Fd() const { return m_fd; }
    bool CloseFd()
    {
        const bool ok = m_fd < 0 || ::close(m_fd) == 0;
        m_fd = -1;
        return ok;
    }
    bool RenameTo(const std::string& target)
    {
        if (::renameat(m_dirFd, m_name.c_str(), m_dirFd, target.c_str()) != 0)
            return false;
        m_name.clear();
        return true;
    }

private:
    int m_dirFd;
    int m_fd = -1;
    std::string m_name;
};

} // namespace

struct CZipFile::Entry {
    std::wstring name;
    std::vector<std::string> parts;
    bool folder = false;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    // The bytes of the archive it occupies: its local header up to the end of its data.
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    // Read here from `data` on (`compressed` bytes, `method`) when the
    // reader knows no compressed size.
    bool readRaw = false;
    std::uint64_t data = 0;
    std::uint64_t compressed = 0;
    int method = 0;
};

CZipFile::CZipFile() : m_zipFile(nullptr) {}

CZipFile::CZipFile(const std::wstring& zipPath) : m_zipFile(nullptr) { Open(zipPath); }

CZipFile::~CZipFile() { Close(); }

void CZipFile::Open(const std::wstring& zipPath)
{
    Close();
    // The reader opens the very file held here, which entries read past
    // the reader come from. A FIFO is refused, not waited on.
    CFd fd(::open(Platform::WideToUtf8(zipPath).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    if (fd.Valid() && (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)))
        fd.Reset();
    if (fd.Valid())
        m_zipFile = unzOpen64(Platform::FdPath(fd.Get()).c_str());
    if (!m_zipFile) {
        m_empty = IsEmptyArchive(fd);
        if (!m_empty)
            Fail(L"CZipFile::Open - unable to open file " + zipPath);
    }
    m_archiveFd = fd.Release();
}

void CZipFile::Close()
{
    if (m_zipFile)
        unzClose(m_zipFile);
    m_zipFile = nullptr;
    m_empty = false;
    if (m_archiveFd >= 0)
        ::close(m_archiveFd);
    m_archiveFd = -1;
}

bool CZipFile::IsDirectory(const std::wstring& path) { return !path.empty() && path.back() == L'/'; }

void CZipFile::ProcessZipError(int error, const std::wstring& text)
{
    if (error == UNZ_OK)
        return;
    Fail(L"CZipFile::ProcessZipError ziperrror=" + std::to_wstring(error) + L"-" + text);
}

std::wstring CZipFile::CurrentEntryName()
{
    unz_file_info64 info{};
    ProcessZipError(unzGetCurrentFileInfo64(m_zipFile, &info, nullptr, 0, nullptr, 0, nullptr, 0),
                    L"Unable to get current file info");
    std::vector<char> raw(info.size_filename + 1, '\0');
    ProcessZipError(unzGetCurrentFileInfo64(m_zipFile, &info, raw.data(), raw.size(), nullptr, 0,
                                            nullptr, 0),
                    L"Unable to get current file info");
    std::wstring name = Platform::Utf8ToWide(std::string_view(raw.data(), info.size_filename));
    ReplaceAll(name, L"\\", L"/");
    if (IsUnsafeName(name))
        Fail(L"CZipFile::ExtractAll - refused entry name " + Shown(name));
    return name;
}

std::vector<CZipFile::Entry> CZipFile::Survey()
{
    std::vector<Entry> entries;
    std::uint64_t total = 0;
    unz_global_info64 global{};
    ProcessZipError(unzGetGlobalInfo64(m_zipFile, &global), L"Unable to read the archive's directory.");
    if (global.number_entry == 0)
        return entries; // an empty archive: the reader finds no first entry
    ProcessZipError(unzGoToFirstFile(m_zipFile), L"Unable to go to first file in zipfile.");
    for (int rc = UNZ_OK; rc != UNZ_END_OF_LIST_OF_FILE; rc = unzGoToNextFile(m_zipFile)) {
        Entry e;
        e.name = CurrentEntryName();
        e.folder = IsDirectory(e.name);
        e.parts = SplitParts(e.name);
        std::size_t bytes = 0;
        for (const std::string& part : e.parts)
            bytes += part.size() + 1;
        const bool tooLong = std::any_of(e.parts.begin(), e.parts.end(),
                                         [](const std::string& p) { return p.size() > kMaxPartBytes; });
        if (e.parts.size() > kMaxNameParts || tooLong || bytes > kMaxNameBytes + 1)
            Fail(L"CZipFile::ExtractAll - refused entry name " + Shown(e.name) + L" (too deep or too long)");
        if (!e.folder && (e.parts.empty() || e.name.substr(e.name.rfind(L'/') + 1) == L"."))
            Fail(L"CZipFile::ExtractAll - refused entry name " + Shown(e.name));

        unz_file_info64 info{};
        ProcessZipError(unzGetCurrentFileInfo64(m_zipFile, &info, nullptr, 0, nullptr, 0, nullptr, 0),
                        L"Unable to get current file info");
        std::vector<unsigned char> extraField(info.size_file_extra);
        ProcessZipError(unzGetCurrentFileInfo64(m_zipFile, &info, nullptr, 0, extraField.data(), extraField.size(),
                                                nullptr, 0),
                        L"Unable to get current file info");
        std::uint64_t uncompressed = info.uncompressed_size, compressed = info.compressed_size;
        Platform::ApplyZip64Sizes(extraField.data(), extraField.size(), uncompressed, compressed);
        // Opening reads the local header: where the data starts follows from it.
        ProcessZipError(unzOpenCurrentFile(m_zipFile), L"Unable to open current file in zipfile.");
        const std::uint64_t data = unzGetCurrentFileZStreamPos64(m_zipFile);
        const int extra = unzGetLocalExtrafield(m_zipFile, nullptr, 0);
        unzCloseCurrentFile(m_zipFile); // nothing was read: its checksum verdict means nothing
        const std::uint64_t header = kLocalHeaderBytes + info.size_filename + static_cast<std::uint64_t>(std::max(extra, 0));
        e.start = data >= header ? data - header : 0;
        e.end = AddCapped(data, compressed);
        e.size = e.folder ? 0 : uncompressed;
        e.crc = static_cast<std::uint32_t>(info.crc);
        e.readRaw = info.compressed_size == 0xffffffffu && compressed != info.compressed_size;
        e.data = data;
        e.compressed = compressed;
        e.method = static_cast<int>(info.compression_method);
        if (e.readRaw && e.method != 0 && e.method != Z_DEFLATED)
            Fail(L"CZipFile::ExtractAll - entry " + Shown(e.name) + L" is compressed with method " +
                 std::to_wstring(e.method) + L", which is not read");

        total = AddCapped(total, e.size);
        if (total > m_limits.maxTotalBytes)
            Fail(L"CZipFile::ExtractAll - archive unpacks to more than " + std::to_wstring(m_limits.maxTotalBytes) +
                 L" bytes");
        if (e.size > m_limits.ratioFromBytes &&
            static_cast<unsigned __int128>(compressed) * m_limits.maxRatio < e.size)
            Fail(L"CZipFile::ExtractAll - entry " + Shown(e.name) + L" is compressed more than " +
                 std::to_wstring(m_limits.maxRatio) + L":1");
        entries.push_back(std::move(e));
    }

    // Entries sharing bytes would unpack the same data again and again.
    std::vector<const Entry*> order;
    for (const Entry& e : entries)
        order.push_back(&e);
    std::stable_sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) { return a->start < b->start; });
    const Entry* reach = nullptr; // the entry reaching furthest so far
    for (const Entry* e : order) {
        if (reach && e->start < reach->end)
            Fail(L"CZipFile::ExtractAll - entries " + Shown(reach->name) + L" and " + Shown(e->name) +
                 L" overlap in the archive");
        if (!reach || e->end > reach->end)
            reach = e;
    }
    return entries;
}

void CZipFile::ExtractCurrent(int dirFd, const Entry& entry, const std::wstring& target)
{
    const std::string& leaf = entry.parts.back();
    mode_t mode = 0644;
    struct stat old {};
    if (::fstatat(dirFd, leaf.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
        // Only a regular file is replaced; a link or folder there is not ours to remove.
        if (!S_ISREG(old.st_mode))
            Fail(L"CZipFile::ExtractAll - unable to open file " + target);
        mode = old.st_mode & 0777;
    }
    CTempFile temp(dirFd);
    if (temp.Fd() < 0)
        Fail(L"CZipFile::ExtractAll - unable to open file " + target);
    // Read up to the entry's size and checked here: with zip64 sizes the
    // reader knows neither size, reads past a stored entry's data and
    // checks no checksum; with a zip64 compressed size it reads nothing.
    std::unique_ptr<CRawEntryReader> raw;
    if (entry.readRaw)
        raw = std::make_unique<CRawEntryReader>(m_archiveFd, entry.data, entry.compressed, entry.method == Z_DEFLATED);
    else
        ProcessZipError(unzOpenCurrentFile(m_zipFile), L"Unable to open current file in zipfile.");
    std::vector<char> buffer(64 * 1024);
    bool ok = true;
    std::uint64_t left = entry.size;
    uLong crc = crc32(0, nullptr, 0);
    while (left > 0) {
        const unsigned want = static_cast<unsigned>(std::min<std::uint64_t>(left, buffer.size()));
        const int n = raw ? raw->Read(buffer.data(), want) : unzReadCurrentFile(m_zipFile, buffer.data(), want);
        if (n <= 0)
            break; // short: the checksum check below fails it
        if (!Platform::WriteAll(temp.Fd(), buffer.data(), static_cast<std::size_t>(n))) {
            ok = false;
            break;
        }
        crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(n));
        left -= static_cast<std::uint64_t>(n);
    }
    int closed = raw ? UNZ_OK : unzCloseCurrentFile(m_zipFile);
    if (closed == UNZ_OK && (left != 0 || crc != entry.crc))
        closed = UNZ_CRCERROR;
    ok = ok && ::fchmod(temp.Fd(), mode) == 0 && ::fsync(temp.Fd()) == 0;
    ok = temp.CloseFd() && ok;
    if (!ok)
        Fail(L"CZipFile::ExtractAll - unable to write to file " + target);
    ProcessZipError(closed, L"Checksum mismatch in " + entry.name);
    if (!temp.RenameTo(leaf))
        Fail(L"CZipFile::ExtractAll - unable to write to file " + target);
}

void CZipFile::ExtractAll(const std::wstring& folder)
{
    if (!m_zipFile && !m_empty)
        Fail(L"CZipFile::ExtractAll - zipfile not open!");
    // A refused archive makes no folder.
    const std::vector<Entry> entries = m_empty ? std::vector<Entry>() : Survey();
    // Made and opened through descriptors: a link planted on the way to
    // the target does not carry the files elsewhere.
    CFd rootFd = Platform::MakeFolderPath(Platform::AbsolutePath(Platform::WideToUtf8(folder)), 0755,
                                          Platform::kTrustedLinks);
    if (rootFd.Get() < 0)
        Fail(L"CZipFile::ExtractAll - unable to create folder " + folder);
    ExtractEntries(rootFd.Get(), entries, folder);
}

void CZipFile::ExtractAll(int folderFd, const std::wstring& folder)
{
    if (!m_zipFile && !m_empty)
        Fail(L"CZipFile::ExtractAll - zipfile not open!");
    if (folderFd < 0)
        Fail(L"CZipFile::ExtractAll - no folder to extract into: " + folder);
    ExtractEntries(folderFd, m_empty ? std::vector<Entry>() : Survey(), folder);
}

void CZipFile::ExtractEntries(int folderFd, const std::vector<Entry>& entries, const std::wstring& folder)
{
    if (!entries.empty())
        ProcessZipError(unzGoToFirstFile(m_zipFile), L"Unable to go to first file in zipfile.");
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0)
            ProcessZipError(unzGoToNextFile(m_zipFile), L"Unable to go to next file in zipfile.");
        const Entry& entry = entries[i];
        // Each folder is opened below the one before, never through a link:
        // a link planted in the target must not carry files elsewhere.
        const std::size_t folders = entry.folder ? entry.parts.size() : entry.parts.size() - 1;
        CFd dir;
        int at = folderFd;
        std::wstring shown = folder;
        for (std::size_t p = 0; p < folders; ++p) {
            const char* part = entry.parts[p].c_str();
            shown += L"/" + Platform::Utf8ToWide(entry.parts[p]);
            if (::mkdirat(at, part, 0755) != 0 && errno != EEXIST)
                Fail(L"CZipFile::ExtractAll - unable to create folder " + Shown(shown));
            CFd next = Platform::OpenFolderBelow(at, part);
            if (next.Get() < 0) {
                if (errno == ELOOP)
                    Fail(L"CZipFile::ExtractAll - refused a link in place of folder " + Shown(shown));
                Fail(L"CZipFile::ExtractAll - unable to create folder " + Shown(shown));
            }
            dir = std::move(next);
            at = dir.Get();
        }
        if (!entry.folder)
            ExtractCurrent(at, entry, folder + L"/" + entry.name);
    }
}
