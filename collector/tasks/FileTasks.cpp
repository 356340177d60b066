#include "collector/tasks/FileTasks.h"

#include "collector/core/CommandLine.h"
#include "collector/core/Output.h"
#include "collector/core/FsUtil.h"
#include "platform/fs/BelowBase.h"
#include "platform/fs/FileIo.h"
#include "platform/version/ElfVersionNote.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace Trailsift {

const char kDatabaseKeyFile[] = "tlv_ms_log";

namespace {

const char kFileNoDestination[] = "\r\nNo such destination file or directory exists. Please check the path.\r\nPath:%s\r\n";
const char kNoSource[] = "\r\nNo such source file or directory exists. Please check the path.\r\nPath:%s\r\n";
const char kRefused[] = "\r\nRefusing to delete in %s: the root folder, a mount point or an empty path is never cleared.\r\n";

// The agent database's key file never leaves the machine.
// Deeper folders than this are not walked (each level holds a descriptor).
constexpr int kMaxDepth = 256;

bool IsDatabaseKeyFile(const std::string& name) { return Lower(name) == kDatabaseKeyFile; }

bool CopyData(int from, int to)
{
    for (;;) {
        const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
        if (n == 0)
            return true;
        if (n > 0)
            continue;
        if (errno == EINTR)
            continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
            return false;
        break;
    }
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(from, buf, sizeof buf);
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (!Platform::WriteAll(to, buf, static_cast<std::size_t>(n)))
            return false;
    }
}

bool IsMountPoint(int fd)
{
    struct statx sx;
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx) == 0 && (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT))
        return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    struct stat self, parent;
    return ::fstat(fd, &self) != 0 || ::fstatat(fd, "..", &parent, 0) != 0 || self.st_dev != parent.st_dev ||
           self.st_ino == parent.st_ino;
}

bool RemoveContents(int dirFd, dev_t dev, int depth)
{
    std::vector<CDirEntry> entries;
    if (depth > kMaxDepth || !ReadFolder(dirFd, entries))
        return false;
    for (const CDirEntry& e : entries) {
        if (e.kind != EntryKind::Folder) {
            // A link goes itself; what it points to stays.
            if (::unlinkat(dirFd, e.name.c_str(), 0) != 0)
                return false;
            continue;
        }
        CFd child(::openat(dirFd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        // Never into another file system, nor a bind mount of this one.
        if (!child.Valid() || ::fstat(child.Get(), &st) != 0 || st.st_dev != dev || IsMountPoint(child.Get()))
            return false;
        if (!RemoveContents(child.Get(), dev, depth + 1))
            return false;
        child.Reset();
        if (::unlinkat(dirFd, e.name.c_str(), AT_REMOVEDIR) != 0)
            return false;
    }
    return true;
}

std::string VersionString(const Platform::ElfVersionStrings& strings, const char* key)
{
    const auto it = strings.find(std::string("\\StringFileInfo\\040904b0\\") + key);
    return it == strings.end() ? std::string() : it->second;
}

std::string TimeText(const struct timespec& t)
{
    std::tm local{};
    const time_t secs = t.tv_sec;
    localtime_r(&secs, &local);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02d/%02d/%d  %02d:%02d", local.tm_mday, local.tm_mon + 1, local.tm_year + 1900,
                  local.tm_hour, local.tm_min);
    return buf;
}

const std::string& Separator()
{
    static const std::string line(121, '-');
    return line;
}

std::vector<std::string> SplitPatterns(const std::string& patterns)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= patterns.size()) {
        std::size_t bar = patterns.find('|', start);
        if (bar == std::string::npos)
            bar = patterns.size();
        if (bar > start)
            out.push_back(patterns.substr(start, bar - start));
        start = bar + 1;
    }
    return out;
}

} // namespace

std::string SizeText(uint64_t size)
{
    const float s = static_cast<float>(size);
    char buf[64];
    if (size > 1000000000ull)
        std::snprintf(buf, sizeof buf, "%fGB", static_cast<double>(s / 1000000000.0f));
    else if (size > 1000000ull)
        std::snprintf(buf, sizeof buf, "%fMB", static_cast<double>(s / 1000000.0f));
    else if (size > 1000ull)
        std::snprintf(buf, sizeof buf, "%fKB", static_cast<double>(s / 1000.0f));
    else
        buf[0] = '\0';
    return buf;
}

bool IsProtectedFolder(int dirFd)
{
    struct stat self, root;
    if (::fstat(dirFd, &self) != 0 || ::stat("/", &root) != 0)
        return true;
    return (self.st_dev == root.st_dev && self.st_ino == root.st_ino) || IsMountPoint(dirFd);
}

// ---------------------------------------------------------------- copy

CTaskCopyFiles::CTaskCopyFiles(CTaskCommon common, std::string sourceDir, std::string destinationDir,
                               std::string filePattern, int64_t minFileSize, int64_t maxFileSize, int32_t maxFileCount)
    : CTask(std::move(common)), m_sourceDir(std::move(sourceDir)), m_destinationDir(std::move(destinationDir)),
      m_filePattern(std::move(filePattern)), m_minFileSize(minFileSize), m_maxFileSize(maxFileSize),
      m_maxFileCount(maxFileCount)
{
}

bool CopyOneFile(int srcDir, int dstDir, const std::string& name)
{
    // What was found may have been swapped since: a device is not opened.
    struct stat st;
    CFd src = Platform::OpenRegularAt(srcDir, name, O_RDONLY | O_NOFOLLOW, Platform::ReadableKinds::File, &st);
    if (!src.Valid())
        return false;
    // A link at the target goes itself; what it points to stays.
    CFd dst = OpenOutputFileAt(dstDir, name, O_TRUNC, 0600);
    if (!dst.Valid() && errno == ELOOP && ::unlinkat(dstDir, name.c_str(), 0) == 0)
        dst = OpenOutputFileAt(dstDir, name, O_TRUNC, 0600);
    if (!dst.Valid())
        return false;
    if (!CopyData(src.Get(), dst.Get()))
        return false;
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    return ::fchmod(dst.Get(), st.st_mode & 0777) == 0 && ::futimens(dst.Get(), times) == 0;
}

bool CTaskCopyFiles::Takes(uint64_t size) const
{
    if (static_cast<uint64_t>(m_minFileSize) > size)
        return false;
    return m_maxFileSize == 0 || size <= static_cast<uint64_t>(m_maxFileSize);
}

void CTaskCopyFiles::Enumerate(int dirFd, uint32_t folder, int depth)
{
    std::vector<CDirEntry> entries;
    if (depth > kMaxDepth || !ReadFolder(dirFd, entries))
        return;
    bool anyMatch = false;
    for (const CDirEntry& e : entries)
        if (MatchesPattern(m_filePattern, e.name)) {
            anyMatch = true;
            break;
        }
    for (const CDirEntry& e : entries) {
        const bool match = MatchesPattern(m_filePattern, e.name);
        if (anyMatch && !match)
            continue;
        if (e.kind == EntryKind::Folder) {
            CFd child(::openat(dirFd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat cst;
            // The scan stays on the file system it started on.
            if (!child.Valid() || ::fstat(child.Get(), &cst) != 0 || cst.st_dev != m_scanDev ||
                IsMountPoint(child.Get()))
                continue;
            m_folders.push_back(m_folders[folder] + e.name + "/");
            Enumerate(child.Get(), static_cast<uint32_t>(m_folders.size() - 1), depth + 1);
            continue;
        }
        // Without a match only sub-folders are entered; links are never taken.
        if (!anyMatch || e.kind != EntryKind::File || IsDatabaseKeyFile(e.name))
            continue;
        struct stat st;
        if (::fstatat(dirFd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        if (Takes(size))
            m_found.push_back(CFileEntry{folder, e.name, size, st.st_mtim.tv_sec});
    }
}

int CTaskCopyFiles::CopyFound()
{
    if (m_found.empty())
        return 0;
    std::vector<const CFileEntry*> order;
    order.reserve(m_found.size());
    for (const CFileEntry& e : m_found)
        order.push_back(&e);
    std::stable_sort(order.begin(), order.end(),
                     [](const CFileEntry* a, const CFileEntry* b) { return a->mtime > b->mtime; });
    if (m_maxFileCount != 0) {
        const std::size_t keep = m_maxFileCount < 0 ? 0 : static_cast<std::size_t>(m_maxFileCount);
        if (order.size() > keep)
            order.resize(keep);
    }
    // Which files go is settled; copying them folder by folder gives the
    // same result with each folder opened once.
    std::stable_sort(order.begin(), order.end(),
                     [](const CFileEntry* a, const CFileEntry* b) { return a->folder < b->folder; });

    CFd srcRoot = OpenFolder(m_scanRoot);
    CFd dstRoot = OpenDestinationFolder(m_destinationDir);
    if (!srcRoot.Valid() || !dstRoot.Valid())
        return 0;
    int copied = 0;
    uint32_t current = UINT32_MAX;
    CFd srcDir, dstDir;
    for (const CFileEntry* e : order) {
        if (e->folder != current) {
            current = e->folder;
            srcDir = OpenRelativeFolder(srcRoot.Get(), m_folders[current], false);
            dstDir = OpenRelativeFolder(dstRoot.Get(), m_folders[current], true);
        }
        if (srcDir.Valid() && dstDir.Valid() && CopyOneFile(srcDir.Get(), dstDir.Get(), e->name))
            ++copied;
    }
    return copied;
}

bool CTaskCopyFiles::Execute(COutput& out)
{
    m_found.clear();
    m_folders.assign(1, std::string());
    if (m_sourceDir.empty()) {
        // An empty source would scan from the root of the file system.
        out.ErrorPrintf(kNoSource, m_sourceDir.c_str());
        return false;
    }
    if (!CreateDirectoryRecursive(m_destinationDir)) {
        out.ErrorPrintf(kFileNoDestination, m_destinationDir.c_str());
        return false;
    }
    std::string source = m_sourceDir;
    EnsureTrailingSlash(source);
    EnsureTrailingSlash(m_destinationDir);
    const std::size_t star = source.find('*');
    if (star == std::string::npos) {
        m_scanRoot = source;
    } else {
        std::size_t begin = 0;
        while (begin < source.size() && source[begin] == '*')
            ++begin;
        const std::size_t cut = source.find('*', begin);
        m_scanRoot = source.substr(begin, (cut == std::string::npos ? source.size() : cut) - begin);
        EnsureTrailingSlash(m_scanRoot);
    }
    CFd root = OpenFolder(m_scanRoot);
    struct stat rootSt;
    if (root.Valid() && ::fstat(root.Get(), &rootSt) == 0) {
        m_scanDev = rootSt.st_dev;
        Enumerate(root.Get(), 0, 0);
    }
    root.Reset();
    const int copied = CopyFound();
    out.Printf("\r\n%d files copied to '%s'\r\n", copied, m_destinationDir.c_str());
    return true;
}

// ---------------------------------------------------------------- delete files

CTaskDeleteFiles::CTaskDeleteFiles(CTaskCommon common, std::string sourceDir, std::string filePattern)
    : CTask(std::move(common)), m_sourceDir(std::move(sourceDir)), m_filePattern(std::move(filePattern))
{
}

bool CTaskDeleteFiles::Execute(COutput& out)
{
    std::string trimmed = m_sourceDir;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    if (trimmed.empty() || trimmed == "/") {
        out.ErrorPrintf(kRefused, m_sourceDir.c_str());
        return false;
    }
    // One descriptor for the checks and the deletes: a link or a swap
    // after the checks cannot redirect them.
    CFd dir = OpenFolder(trimmed);
    const int openError = errno;
    if (dir.Valid() && IsProtectedFolder(dir.Get())) {
        out.ErrorPrintf(kRefused, m_sourceDir.c_str());
        return false;
    }
    EnsureTrailingSlash(m_sourceDir);
    if (m_filePattern.empty())
        m_filePattern = "*";
    if (!dir.Valid()) {
        out.Printf("\r\nTotal no.of files deleted: %d\r\n", 0);
        return openError == ENOENT;
    }
    bool result = true;
    int deleted = 0;
    const std::vector<std::string> patterns = SplitPatterns(m_filePattern);
    std::vector<CDirEntry> entries;
    if (!patterns.empty() && !ReadFolder(dir.Get(), entries))
        result = false;
    // One listing for all patterns, taken in turn; a name an earlier
    // pattern deleted is not tried again.
    std::vector<bool> gone(entries.size(), false);
    for (const std::string& pattern : patterns) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const CDirEntry& e = entries[i];
            // Folders are never deleted here and do not count.
            if (gone[i] || e.kind == EntryKind::Folder || !MatchesPattern(pattern, e.name))
                continue;
            if (::unlinkat(dir.Get(), e.name.c_str(), 0) == 0) {
                gone[i] = true;
                ++deleted;
            }
        }
    }
    out.Printf("\r\nTotal no.of files deleted: %d\r\n", deleted);
    return result;
}

// ---------------------------------------------------------------- delete folder

CTaskDeleteFolder::CTaskDeleteFolder(CTaskCommon common, std::string sourceDir)
    : CTask(std::move(common)), m_sourceDir(std::move(sourceDir))
{
}

bool CTaskDeleteFolder::Execute(COutput& out)
{
    DeleteFolderTree(out, m_sourceDir);
    return true;
}

bool DeleteFolderTree(COutput& out, std::string folder)
{
    std::string trimmed = folder;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    if (trimmed.empty() || trimmed == "/") {
        out.ErrorPrintf(kRefused, folder.c_str());
        return false;
    }
    EnsureTrailingSlash(folder);
    // One descriptor for the checks and the walk: a link or a swap after
    // the checks cannot redirect the delete.
    CFd dir = OpenFolder(trimmed);
    if (!dir.Valid()) {
        out.ErrorPrintf(kNoSource, folder.c_str());
        return false;
    }
    if (IsProtectedFolder(dir.Get())) {
        out.ErrorPrintf(kRefused, folder.c_str());
        return false;
    }
    struct stat st;
    if (::fstat(dir.Get(), &st) != 0 || !RemoveContents(dir.Get(), st.st_dev, 0))
        return false;
    std::string name;
    CFd parent = Platform::OpenParentPath(trimmed, name, Platform::kTrustedLinks);
    struct stat again;
    // Remove the folder we emptied, not one put in its place meanwhile.
    if (!parent.Valid() || ::fstatat(parent.Get(), name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 ||
        again.st_ino != st.st_ino || again.st_dev != st.st_dev)
        return false;
    return ::unlinkat(parent.Get(), name.c_str(), AT_REMOVEDIR) == 0;
}

// ---------------------------------------------------------------- list files

CTaskListFiles::CTaskListFiles(CTaskCommon common, std::string sourceDir, std::string filePattern, std::string outFile)
    : CTask(std::move(common)), m_sourceDir(std::move(sourceDir)), m_filePattern(std::move(filePattern)),
      m_outFile(std::move(outFile))
{
}

bool CTaskListFiles::Execute(COutput& out)
{
    EnsureParentFolder(m_outFile);
    CFd file = OpenOutputFile(m_outFile, true);
    if (!file.Valid()) {
        out.ErrorPrintf("\r\nNo such destination file or directory exists. Please check the path.\r\n Path:%s\r\n",
                        m_outFile.c_str());
        return false;
    }
    EnsureTrailingSlash(m_sourceDir);
    CFd dir = OpenFolder(m_sourceDir);
    std::vector<CDirEntry> entries;
    if (dir.Valid())
        ReadFolder(dir.Get(), entries);
    std::vector<const CDirEntry*> matching;
    for (const CDirEntry& e : entries)
        if (MatchesPattern(m_filePattern, e.name))
            matching.push_back(&e);
    if (matching.empty()) {
        out.ErrorPrintf(kNoSource, m_sourceDir.c_str());
        return true;
    }
    std::string report;
    for (const CDirEntry* e : matching) {
        if (e->kind != EntryKind::File)
            continue; // folders have no version; links are not followed
        struct stat st;
        if (::fstatat(dir.Get(), e->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        Platform::ElfVersionStrings strings;
        if (Platform::ReadElfVersionNote(m_sourceDir + e->name, strings) != Platform::ElfNoteStatus::Found)
            continue;
        const std::string fileVersion = VersionString(strings, "FileVersion");
        if (fileVersion.empty()) {
            report += "\nFILENAME: " + e->name + "\n" + Separator();
            continue;
        }
        report += "\nFILENAME: " + e->name + "\nFILEVERSION: " + fileVersion +
                  "\nPRODUCTVERSION: " + VersionString(strings, "ProductVersion") +
                  "\nCREATEDTIME: " + TimeText(CreationTime(dir.Get(), e->name, st)) +
                  "\nFILESIZE: " + SizeText(static_cast<uint64_t>(st.st_size)) + " \n" + Separator();
    }
    WriteText(file.Get(), report);
    return true;
}

} // namespace Trailsift
