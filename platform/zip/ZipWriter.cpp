#include "platform/zip/ZipWriter.h"

#include "platform/fs/BelowBase.h"

#include "platform/text/TextUtil.h"
#include "platform/text/Utf.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <minizip/zip.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Platform {

namespace {

// General purpose flag bit 11: the name is UTF-8.
constexpr uLong kUtf8Flag = 0x800;
// "Made by" MS-DOS: with external attributes 0, unzip gives extracted files
// its default mode instead of mode 0.
constexpr uLong kMadeByDos = 0;
// Deeper folders are not walked (each level holds a descriptor).
constexpr int kMaxDepth = 256;
// Sizes from here on get zip64 room in the local header: deflate can grow
// data that does not compress, so a file just under 4 GiB may not fit.
constexpr uint64_t kZip64From = 2ull << 30;

// minizip's file functions over the temporary file's descriptor: the
// archive is never reopened by name.
struct CZipStream {
    int fd = -1;
    bool failed = false;
};

voidpf ZCALLBACK StreamOpen(voidpf opaque, const void*, int) { return opaque; }

uLong ZCALLBACK StreamRead(voidpf, voidpf stream, void* buf, uLong size)
{
    auto* s = static_cast<CZipStream*>(stream);
    ssize_t n;
    do
        n = ::read(s->fd, buf, size);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        s->failed = true;
        return 0;
    }
    return static_cast<uLong>(n);
}

uLong ZCALLBACK StreamWrite(voidpf, voidpf stream, const void* buf, uLong size)
{
    auto* s = static_cast<CZipStream*>(stream);
    if (!WriteAll(s->fd, buf, size)) {
        s->failed = true;
        return 0;
    }
    return size;
}

ZPOS64_T ZCALLBACK StreamTell(voidpf, voidpf stream)
{
    const off_t at = ::lseek(static_cast<CZipStream*>(stream)->fd, 0, SEEK_CUR);
    return at < 0 ? static_cast<ZPOS64_T>(-1) : static_cast<ZPOS64_T>(at);
}

long ZCALLBACK StreamSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin)
{
    const int whence = origin == ZLIB_FILEFUNC_SEEK_CUR ? SEEK_CUR : origin == ZLIB_FILEFUNC_SEEK_END ? SEEK_END : SEEK_SET;
    return ::lseek(static_cast<CZipStream*>(stream)->fd, static_cast<off_t>(offset), whence) < 0 ? -1 : 0;
}

// The descriptor belongs to the replacement file.
int ZCALLBACK StreamClose(voidpf, voidpf) { return 0; }

int ZCALLBACK StreamError(voidpf, voidpf stream) { return static_cast<CZipStream*>(stream)->failed ? 1 : 0; }

std::string StripTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

struct CFileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool set = false;
    bool Is(const struct stat& st) const { return set && st.st_dev == dev && st.st_ino == ino; }
};

// One folder zip: the writer and what the walk must leave out.
class CFolderZip {
public:
    CFolderZip(CZipWriter& writer, const ZipFolderOptions& options, CFileId oldOut)
        : m_writer(writer), m_options(options), m_oldOut(oldOut)
    {
    }

    void Walk(int dirFd, const std::string& entryPrefix, const std::string& pathPrefix, int depth)
    {
        std::vector<std::string> names;
        if (!ListFolder(dirFd, names)) {
            Report(ZipEvent::FolderUnreadable, entryPrefix, pathPrefix);
            return;
        }
        // A stable order: the same tree gives the same archive.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names)
            AddEntry(dirFd, name, entryPrefix + name, pathPrefix + name, depth);
    }

private:
    // Checked at the stat and again on the opened file, which may have been
    // swapped in between: a regular file that is not one of our archives.
    bool IsAddable(const struct stat& st, const std::string& entry, const std::string& path)
    {
        if (!S_ISREG(st.st_mode)) {
            Report(ZipEvent::NotRegular, entry, path);
            return false;
        }
        return !m_writer.IsArchive(st) && !m_oldOut.Is(st);
    }

    void AddEntry(int dirFd, const std::string& name, const std::string& entry, const std::string& path, int depth)
    {
        struct stat st;
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            Report(ZipEvent::OpenForReading, entry, path);
            return;
        }
        if (S_ISLNK(st.st_mode)) {
            Report(ZipEvent::Link, entry, path);
            return;
        }
        if (S_ISDIR(st.st_mode)) {
            AddFolder(dirFd, name, entry, path, depth);
            return;
        }
        if (!IsAddable(st, entry, path))
            return;
        if (IsExcluded(name)) {
            Report(ZipEvent::Excluded, entry, path);
            return;
        }
        // No archive to open an entry in: said before the file is opened,
        // as the entry comes first when there is one.
        if (!m_writer.IsOpen()) {
            Report(ZipEvent::EntryOpen, entry, path);
            return;
        }
        // Whatever was swapped in since the stat is looked at before it is
        // opened: a FIFO or device is neither waited on nor opened.
        struct stat seen {};
        const int fd = OpenRegularAt(dirFd, name, O_RDONLY | O_NOFOLLOW, ReadableKinds::File, &seen).Release();
        if (fd < 0) {
            if (errno == ELOOP)
                Report(ZipEvent::Link, entry, path);
            else if (seen.st_mode && !S_ISREG(seen.st_mode))
                Report(ZipEvent::NotRegular, entry, path);
            else
                Report(ZipEvent::OpenForReading, entry, path);
            return;
        }
        AddOpenFile(fd, entry, path);
        ::close(fd);
    }

    void AddOpenFile(int fd, const std::string& entry, const std::string& path)
    {
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            Report(ZipEvent::OpenForReading, entry, path);
            return;
        }
        if (!IsAddable(st, entry, path))
            return;
        switch (m_writer.AddFile(fd, entry, st)) {
        case CZipWriter::Result::Ok:
            break;
        case CZipWriter::Result::EntryOpenFailed:
            Report(ZipEvent::EntryOpen, entry, path);
            break;
        case CZipWriter::Result::ReadFailed:
            Report(ZipEvent::Read, entry, path);
            break;
        case CZipWriter::Result::WriteFailed:
            Report(ZipEvent::Write, entry, path);
            break;
        case CZipWriter::Result::EntryCloseFailed:
            Report(ZipEvent::EntryClose, entry, path);
            break;
        }
    }

    void AddFolder(int dirFd, const std::string& name, const std::string& entry, const std::string& path, int depth)
    {
        if (depth + 1 > kMaxDepth) {
            Report(ZipEvent::TooDeep, entry, path);
            return;
        }
        const int child = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
            Report(ZipEvent::FolderUnreadable, entry, path);
            return;
        }
        Walk(child, entry + "/", path + "/", depth + 1);
        ::close(child);
    }

    static bool ListFolder(int dirFd, std::vector<std::string>& names)
    {
        const int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
        if (!dir) {
            if (fd >= 0)
                ::close(fd);
            return false;
        }
        errno = 0;
        while (const struct dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
            errno = 0;
        }
        const bool ok = errno == 0;
        ::closedir(dir);
        return ok;
    }

    bool IsExcluded(const std::string& name) const
    {
        const std::string lower = AsciiLower(name);
        for (const std::string& excluded : m_options.excludedNames)
            if (AsciiLower(excluded) == lower)
                return true;
        return false;
    }

    void Report(ZipEvent event, const std::string& entry, const std::string& path) const
    {
        if (m_options.report)
            m_options.report(event, entry, path);
    }

    CZipWriter& m_writer;
    const ZipFolderOptions& m_options;
    CFileId m_oldOut;
};

} // namespace

uint32_t DosDateTime(time_t t)
{
    std::tm local{};
    if (!localtime_r(&t, &local) || local.tm_year < 80)
        return (0u << 25) | (1u << 21) | (1u << 16); // 1980-01-01 00:00:00
    if (local.tm_year > 207)
        return (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u;
    const uint32_t date = (static_cast<uint32_t>(local.tm_year - 80) << 9) |
                          (static_cast<uint32_t>(local.tm_mon + 1) << 5) | static_cast<uint32_t>(local.tm_mday);
    const uint32_t time = (static_cast<uint32_t>(local.tm_hour) << 11) | (static_cast<uint32_t>(local.tm_min) << 5) |
                          static_cast<uint32_t>(std::min(local.tm_sec, 59) / 2);
    return (date << 16) | time;
}

std::string ZipEntryName(const std::string& name)
{
    std::string stored = IsValidUtf8(name) ? name : WideToUtf8(Utf8ToWide(name));
    // Extractors on Windows take '\' as a separator ("sub\..\..\x" would
    // climb out); control characters make no file name there either.
    for (char& c : stored)
        if (c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '_';
    return stored;
}

namespace Detail {

int OpenFolderByComponents(const std::string& path)
{
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    // Through descriptors, one name at a time, no link followed.
    return Platform::OpenFolderPath(Platform::AbsolutePath(path)).Release();
}

} // namespace Detail

int OpenFolderNoLinks(const std::string& path)
{
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    // Kernels before 5.6 lack openat2; some seccomp filters answer EPERM.
    if (fd < 0 && (errno == ENOSYS || errno == EPERM))
        return Detail::OpenFolderByComponents(path);
    return static_cast<int>(fd);
}

CZipWriter::~CZipWriter()
{
    Discard();
}

bool CZipWriter::Create(const std::string& outFile)
{
    Discard();
    const std::string target = StripTrailingSlashes(outFile);
    const std::size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    if (name.empty() || name == "/" || target != outFile) {
        errno = EISDIR;
        return false;
    }
    m_dirFd = OpenFolderNoLinks(folder);
    ReplaceOptions options;
    options.mode = 0600;
    struct stat st;
    if (m_dirFd < 0 || !m_file.OpenAt(m_dirFd, name, options) || ::fstat(m_file.Fd(), &st) != 0) {
        Discard();
        return false;
    }
    m_dev = st.st_dev;
    m_ino = st.st_ino;
    auto* stream = new CZipStream{m_file.Fd(), false};
    zlib_filefunc64_def functions{StreamOpen, StreamRead, StreamWrite, StreamTell, StreamSeek,
                                  StreamClose, StreamError, stream};
    m_zip = zipOpen2_64(stream, APPEND_STATUS_CREATE, nullptr, &functions);
    m_stream = stream;
    if (!m_zip) {
        Discard();
        errno = EIO;
        return false;
    }
    m_buffer.resize(kReadSize);
    return true;
}

CZipWriter::Result CZipWriter::AddFile(int fd, const std::string& name, const struct stat& st)
{
    if (!m_zip)
        return Result::EntryOpenFailed;
    zip_fileinfo info{};
    info.dosDate = DosDateTime(st.st_mtime);
    // The local header must make room for 64-bit sizes before the data.
    const uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    const int zip64 = size >= kZip64From ? 1 : 0;
    const std::string stored = ZipEntryName(name);
    if (zipOpenNewFileInZip4_64(m_zip, stored.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                                kMadeByDos, kUtf8Flag, zip64) != ZIP_OK)
        return Result::EntryOpenFailed;
    Result result = Result::Ok;
    // No further than the size the header was chosen for: a log growing
    // meanwhile must not outgrow it.
    for (uint64_t left = size; left > 0;) {
        const ssize_t n = ::read(fd, m_buffer.data(), static_cast<std::size_t>(std::min<uint64_t>(left, m_buffer.size())));
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            result = Result::ReadFailed;
            break;
        }
        if (zipWriteInFileInZip(m_zip, m_buffer.data(), static_cast<unsigned>(n)) != ZIP_OK) {
            result = Result::WriteFailed;
            break;
        }
        left -= static_cast<uint64_t>(n);
    }
    // Closed even after a read error, so the archive stays readable with
    // what was read.
    const bool closed = zipCloseFileInZip(m_zip) == ZIP_OK;
    if (result == Result::Ok && !closed)
        result = Result::EntryCloseFailed;
    return result;
}

bool CZipWriter::Close()
{
    if (!m_zip)
        return false;
    const bool closed = zipClose(m_zip, nullptr) == ZIP_OK;
    m_zip = nullptr;
    const bool ok = closed && !static_cast<CZipStream*>(m_stream)->failed && m_file.Commit();
    Discard();
    return ok;
}

void CZipWriter::Discard()
{
    if (m_zip)
        zipClose(m_zip, nullptr);
    m_zip = nullptr;
    delete static_cast<CZipStream*>(m_stream);
    m_stream = nullptr;
    m_file.Discard();
    if (m_dirFd >= 0)
        ::close(m_dirFd);
    m_dirFd = -1;
    m_dev = 0;
    m_ino = 0;
}

bool CZipWriter::IsArchive(const struct stat& st) const
{
    return m_zip && st.st_dev == m_dev && st.st_ino == m_ino;
}

bool ZipFolder(const std::string& sourceDir, const std::string& outFile, const ZipFolderOptions& options)
{
    const auto report = [&](ZipEvent event, const std::string& path) {
        if (options.report)
            options.report(event, std::string(), path);
    };
    // No link on the way to the folder either (as below it).
    const int source = sourceDir.empty() ? -1 : OpenFolderNoLinks(StripTrailingSlashes(sourceDir));
    if (source < 0) {
        report(ZipEvent::SourceMissing, sourceDir);
        return false;
    }
    // The file being replaced stays out too.
    CFileId oldOut;
    struct stat st;
    if (::lstat(outFile.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        oldOut = {st.st_dev, st.st_ino, true};
    CZipWriter writer;
    const bool created = writer.Create(outFile);
    if (!created)
        report(ZipEvent::CreateFailed, outFile);
    // Walked without an archive too: every file that did not go in is named.
    std::string pathPrefix = StripTrailingSlashes(sourceDir);
    if (pathPrefix != "/")
        pathPrefix += "/";
    CFolderZip(writer, options, oldOut).Walk(source, std::string(), pathPrefix, 0);
    ::close(source);
    if (!created || !writer.Close()) {
        report(ZipEvent::CloseFailed, outFile);
        return false;
    }
    return true;
}

} // namespace Platform
