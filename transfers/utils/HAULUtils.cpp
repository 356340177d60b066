/*
 * Gives the transfer code its SHA-1 digests, its text forms of job ids, statuses and time stamps,
 * and its path, pattern and folder-deletion helpers. A file digest starts in LocateRegularFile,
 * which gets a descriptor and checks the file type; reading then starts from that descriptor and
 * not from the path. While a CFolderPass lives, lookups on its thread share its folder walks and
 * its list of private folders. Folder deletion likewise works by descriptor and entry name, from
 * the parent down. Failures come back as return values (empty text, false, null or 1), often with
 * a log line.
 */
#include "transfers/HAULUtils.h"

#include "transfers/ErrorHandling.h"
#include "transfers/HAULProperties.h"
#include "transfers/utils/ManifestPaths.h"

#include "logging/Logger.h"
#include "platform/product/AgentFolders.h"
#include "platform/fs/BelowBase.h"
#include "platform/text/Utf.h"
#include "platform/text/WinError.h"
#include "utilities/FileUtils.h"
#include "utilities/ReplaceAll.h"
#include "utilities/SHA1.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// One logger for the file (a logger follows every new configuration),
// never destroyed: a transfer may still log while the process exits.
CLogger& UtilsLog()
{
    static CLogger* logger = new CLogger("CHAULUtils");
    return *logger;
}

// Both callers call Final first, since the digest is complete only then.
std::wstring HexOf(const CSHA1& sha)
{
    return Platform::Utf8ToWide(sha.ReportHashString(CSHA1::REPORT_HEX));
}

// A decimal field of the job-id text: one or more digits, at most `max`.
bool ReadDecimal(const std::wstring& text, uint64_t max, uint64_t& value)
{
    // The largest uint64_t has 20 digits, so longer text is refused, even when it is only leading
    // zeros.
    if (text.empty() || text.size() > 20)
        return false;
    uint64_t v = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9')
            return false;
        const uint64_t d = static_cast<uint64_t>(c - L'0');
        // Tests v * 10 + d against max without computing it, so nothing wraps. With max 255 and v
        // 25, the digit 5 gives (255 - 5) / 10 = 25 and passes, while 6 gives 24 and is refused.
        // max must be at least 9, or max - d could wrap.
        if (v > (max - d) / 10)
            return false;
        v = v * 10 + d;
    }
    value = v;
    return true;
}

// A time-stamp field: its leading digits (none gives 0); false past `limit`.
bool ReadLeading(const std::wstring& text, int limit, int& value)
{
    long v = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9')
            break;
        v = v * 10 + (c - L'0');
        // Checked after each digit, so a long run of digits cannot overflow v. With limit 59,
        // "07.25" stops at the dot and gives 7, while "60" is refused.
        if (v > limit)
            return false;
    }
    value = static_cast<int>(v);
    return true;
}

// An empty folder stays empty and does not become "/", so a name joined to it stays relative and
// does not start at the root.
std::wstring NormalisedFolder(const std::wstring& folder)
{
    std::wstring f = folder;
    std::replace(f.begin(), f.end(), L'\\', L'/');
    if (!f.empty() && f.back() != L'/')
        f += L'/';
    return f;
}

const std::wstring kDeleteContext = L"CHAULUtils::DeleteDirectory";

// Empties the open folder `dirFd` (path `path`, ending with "/") but its
// dotfiles; the pattern, when given, keeps the files directly in it that
// match. Entries are looked at without following links, and folders are
// opened below the open folder, so nothing outside the tree is reached
// through a link.
int EmptyFolderAt(CLogger& log, int dirFd, const std::string& path, const std::wregex* pattern)
{
    // The whole listing is taken before the first delete, so the deletions cannot disturb the
    // reading of the folder.
    std::vector<Platform::SFolderEntry> entries;
    if (!Platform::ListFolder(dirFd, entries)) {
        QVN_LOG(log, WARN, L"Unable to close file search handle. GetLastError() :" << Platform::ErrnoToWin32(errno));
        return 1;
    }
    for (const Platform::SFolderEntry& entry : entries) {
        if (entry.name[0] == '.')
            continue;
        const std::string full = path + entry.name;
        if (S_ISDIR(entry.st.st_mode)) {
            Platform::CFd sub = Platform::OpenFolderBelow(dirFd, entry.name);
            // The pattern is not passed down: a matching file is kept only at the top level, not
            // inside a subfolder. The path handed on serves the log and the pattern match; the
            // deletes themselves use the descriptor and the entry name.
            int r = sub.Valid() ? EmptyFolderAt(log, sub.Get(), full + "/", nullptr) : 1;
            if (!sub.Valid())
                ErrorHandling(kDeleteContext);
            if (r == 0) {
                QVN_LOG(log, DEBUG, L" RemoveDirectory:" << Platform::Utf8ToWide(full + "/"));
                if (!Platform::RemoveFolderIn(dirFd, entry.name)) {
                    ErrorHandling(kDeleteContext);
                    r = 1;
                }
            }
            // The first failure ends the walk at every level. What was deleted before it stays
            // deleted.
            if (r != 0) {
                QVN_LOG(log, ERROR, L"Unable to delete directory  " << Platform::Utf8ToWide(full + "/"));
                return r;
            }
            continue;
        }
        const std::wstring wideFull = Platform::Utf8ToWide(full);
        // The pattern is held against the full path, not the bare name: for "/data/a.xml",
        // ".*\.xml" matches but "a\.xml" does not.
        if (pattern && CHAULUtils::MatchesPattern(wideFull, *pattern))
            continue;
        QVN_LOG(log, DEBUG, L" DeleteFile:" << wideFull);
        // ENOENT means the file went away after the listing, which is the result wanted, so it
        // does not count as a failure.
        if (!Platform::DeleteInFolder(dirFd, entry.name) && errno != ENOENT) {
            ErrorHandling(kDeleteContext);
            return 1;
        }
    }
    return 0;
}

} // namespace

// Returns the SHA-1 of the file's content as hex text, or empty text when the file is missing, is
// not a regular file or cannot be read. The caller cannot tell these cases apart; only the log
// does.
std::wstring CHAULUtils::calculateCRC(const std::wstring& path)
{
    struct stat st;
    int err = 0;
    Platform::CFd located = LocateRegularFile(Platform::WideToUtf8(path), st, err);
    // A missing file is an expected case and logged at DEBUG only. Other failures, such as EISDIR
    // for a folder, go on with an invalid descriptor and end in the error line below.
    if (!located.Valid() && (err == ENOENT || err == ENOTDIR)) {
        QVN_LOG(UtilsLog(), DEBUG, L"file for calculateCRC doesn't exist: " << path);
        return std::wstring();
    }
    Platform::CFd fd;
    // A descriptor opened with O_PATH cannot be read from, hence the second open. It starts from
    // the descriptor because the path could name another file by now.
    if (located.Valid())
        fd = Platform::ReopenFile(located.Get(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    const std::wstring digest = fd.Valid() ? calculateCRCOfOpenFile(fd.Get()) : std::wstring();
    if (digest.empty())
        QVN_LOG(UtilsLog(), ERROR, L"error during calculateCRC for file : " << path);
    return digest;
}

namespace {

// The innermost pass of this thread, or null when there is none. Being thread-local it needs no
// lock, and a pass on one thread has no effect on lookups in another.
thread_local CHAULUtils::CFolderPass* t_folderPass = nullptr;

// The data folder's Staging, Archive and Cfg folders, normalised.
std::vector<std::wstring> HaulPrivateFolders()
{
    const std::wstring dataDir = HaulPaths::Normalise(CHAULProperties::Instance().GetDataDir());
    if (dataDir.empty())
        return {};
    std::vector<std::wstring> folders;
    // A data folder of "/" already ends with the separator; joined like the others it would give
    // "//Archive".
    for (const std::wstring& name : {Platform::WideFolderName(Platform::kAgentStagingFolderName),
                                     std::wstring(L"Archive"), Platform::WideFolderName(Platform::kAgentCfgFolderName)})
        folders.push_back(dataDir == L"/" ? dataDir + name : dataDir + L"/" + name);
    return folders;
}

// True for a path in the data folder's Staging, Archive or Cfg folder: what
// lies there came from the server or from us, so a link there is never
// followed. Production files are the machine's own and may be links (a
// library to its versioned name), read through to the file they name.
bool InHaulPrivateFolder(const std::vector<std::wstring>& folders, const std::string& utf8Path)
{
    if (folders.empty())
        return false;
    // Both sides of the comparison go through the same Normalise, so a different spelling of a
    // path does not hide that it lies in a private folder.
    const std::wstring path = HaulPaths::Normalise(Platform::Utf8ToWide(utf8Path));
    for (const std::wstring& folder : folders)
        if (HaulPaths::IsInside(path, folder))
            return true;
    return false;
}

} // namespace

// Passes may nest: each remembers the one before it and the destructor puts that back. They must
// therefore end in reverse order and on the thread that made them. An inner pass starts with its
// own walks and does not use those of the outer one.
CHAULUtils::CFolderPass::CFolderPass() : m_outer(t_folderPass), m_walks(std::make_unique<Platform::CFolderWalks>())
{
    t_folderPass = this;
}

CHAULUtils::CFolderPass::~CFolderPass() { t_folderPass = m_outer; }

// Finds a regular file without opening it for reading. On success st describes the returned
// descriptor and err is left alone; on failure the descriptor is invalid and err holds an errno
// value.
Platform::CFd CHAULUtils::LocateRegularFile(const std::string& path, struct stat& st, int& err)
{
    CFolderPass* pass = t_folderPass;
    bool privateFolder;
    if (pass) {
        // The list is built at the first lookup of the pass and then kept, so a data folder
        // changed during the pass is not noticed until a new pass starts.
        if (!pass->m_privateRead) {
            pass->m_privateFolders = HaulPrivateFolders();
            pass->m_privateRead = true;
        }
        privateFolder = InHaulPrivateFolder(pass->m_privateFolders, path);
    } else {
        privateFolder = InHaulPrivateFolder(HaulPrivateFolders(), path);
    }
    Platform::CFd fd;
    if (privateFolder) {
        std::string name;
        Platform::CFd dir = pass ? pass->m_walks->OpenParentPath(path, name, Platform::kTrustedLinks)
                                 : Platform::OpenParentPath(path, name, Platform::kTrustedLinks);
        // With O_PATH and O_NOFOLLOW together, a link as last component is opened as the link
        // itself instead of failing. The file type check below then turns it away with ELOOP.
        if (dir.Valid())
            fd = Platform::CFd(::openat(dir.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    } else if (pass) {
        fd = pass->m_walks->OpenFilePath(Platform::AbsolutePath(path), O_PATH, 0, Platform::kTrustedLinks);
    } else {
        fd = Platform::OpenFilePath(Platform::AbsolutePath(path), O_PATH, 0, Platform::kTrustedLinks);
    }
    if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0) {
        // errno is saved before the return closes fd, as closing could change it.
        err = errno;
        return Platform::CFd();
    }
    if (!S_ISREG(st.st_mode)) {
        // No system call failed here, so an errno value is chosen to fit the type; a pipe, socket
        // or device gives EINVAL.
        err = S_ISDIR(st.st_mode) ? EISDIR : S_ISLNK(st.st_mode) ? ELOOP : EINVAL;
        return Platform::CFd();
    }
    return fd;
}

// Reads with pread from its own offset, so the digest covers the file from its start wherever the
// descriptor's position is, and that position does not move. A read error gives empty text, while
// an empty file still gives a digest.
std::wstring CHAULUtils::calculateCRCOfOpenFile(int fd)
{
    CSHA1 sha;
    char buf[65536];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::wstring();
        if (n == 0)
            break;
        sha.Update(buf, static_cast<std::size_t>(n));
        at += n;
    }
    sha.Final();
    return HexOf(sha);
}

// A null buffer gives empty text even with length 0; a buffer that is not null with length 0 gives
// the digest of no data.
std::wstring CHAULUtils::calculateCRC(const void* buffer, std::size_t length)
{
    if (!buffer)
        return std::wstring();
    CSHA1 sha;
    sha.Update(buffer, length);
    sha.Final();
    return HexOf(sha);
}

// Writes eleven decimal fields with an "l" after the first: Data1 1, Data2 2, Data3 3 and Data4 0
// to 7 give "1l-2-3-0-1-2-3-4-5-6-7". TextToJobId reads exactly this form, so the two must change
// together.
std::wstring CHAULUtils::JobIdToText(const HAULJobId& id)
{
    std::wstring text = std::to_wstring(id.Data1) + L"l-" + std::to_wstring(id.Data2) + L"-" + std::to_wstring(id.Data3);
    for (uint8_t b : id.Data4)
        text += L"-" + std::to_wstring(b);
    return text;
}

bool CHAULUtils::TextToJobId(const std::wstring& text, HAULJobId& id)
{
    std::vector<std::wstring> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dash = text.find(L'-', start);
        parts.push_back(text.substr(start, dash == std::wstring::npos ? std::wstring::npos : dash - start));
        // A twelfth part already proves the text wrong, so splitting stops there however long the
        // text is.
        if (dash == std::wstring::npos || parts.size() > 11)
            break;
        start = dash + 1;
    }
    HAULJobId out;
    uint64_t v = 0;
    // The order of the tests matters: the count comes first so that parts[0] to parts[10] exist,
    // and the size test ensures there is something before the "l".
    bool ok = parts.size() == 11 && parts[0].size() > 1 && parts[0].back() == L'l' &&
              ReadDecimal(parts[0].substr(0, parts[0].size() - 1), UINT32_MAX, v);
    if (ok) {
        out.Data1 = static_cast<uint32_t>(v);
        // If the read fails, v still holds the field before and out gets a meaningless number.
        // That does no harm, as ok is then false and out is dropped.
        ok = ReadDecimal(parts[1], UINT16_MAX, v);
        out.Data2 = static_cast<uint16_t>(v);
    }
    if (ok) {
        ok = ReadDecimal(parts[2], UINT16_MAX, v);
        out.Data3 = static_cast<uint16_t>(v);
    }
    for (int i = 0; ok && i < 8; ++i) {
        ok = ReadDecimal(parts[3 + i], UINT8_MAX, v);
        out.Data4[i] = static_cast<uint8_t>(v);
    }
    if (!ok) {
        QVN_LOG(UtilsLog(), ERROR, L"not a job id: \"" << text << L"\"");
        return false;
    }
    // Written only after all eleven fields passed, so a refused text leaves the caller's id as it
    // was.
    id = out;
    return true;
}

std::wstring CHAULUtils::StatusToName(int status)
{
    switch (status) {
    case TRANSFER_FAILED:
        return L"TRANSFER_FAILED";
    case TRANSFER_SUCCESS:
        return L"TRANSFER_SUCCESS";
    case TRANSFER_CANCELLED:
        return L"TRANSFER_CANCELLED";
    case TRANSFER_PENDING:
        return L"TRANSFER_PENDING";
    default:
        return std::wstring();
    }
}

// Any other text, empty included, reads as TRANSFER_PENDING. A status that StatusToName does not
// know becomes empty text and so comes back as pending.
int CHAULUtils::StatusFromName(const std::wstring& name)
{
    if (name == L"TRANSFER_FAILED")
        return TRANSFER_FAILED;
    if (name == L"TRANSFER_SUCCESS")
        return TRANSFER_SUCCESS;
    if (name == L"TRANSFER_CANCELLED")
        return TRANSFER_CANCELLED;
    return TRANSFER_PENDING;
}

// Reads "2024-03-05T07:08:09.5Z" as 2024, 3, 5, 7, 8, 9: whatever follows the leading digits of a
// field is ignored, so a fraction or zone has no effect. A missing separator, a field past its
// limit or an impossible date gives null.
std::unique_ptr<QVN::CQvnTime> CHAULUtils::ParseTimeStamp(const std::wstring& text)
{
    // year-month-dayThour:minute:second, each cut at its separator.
    static const wchar_t kSeparators[] = {L'-', L'-', L'T', L':', L':'};
    static const int kLimits[] = {9999, 12, 31, 23, 59, 59};
    int fields[6] = {};
    std::size_t start = 0;
    for (int i = 0; i < 6; ++i) {
        std::wstring part;
        if (i < 5) {
            const std::size_t sep = text.find(kSeparators[i], start);
            if (sep == std::wstring::npos)
                return nullptr;
            part = text.substr(start, sep - start);
            start = sep + 1;
        } else {
            part = text.substr(start);
        }
        if (!ReadLeading(part, kLimits[i], fields[i]))
            return nullptr;
    }
    const int year = fields[0], month = fields[1], day = fields[2];
    // The limits above let any day up to 31 through, so the month's real length is tested here:
    // 2024-02-29 passes and 2023-02-29 does not. By then the month is known to be 1 to 12. Boost's
    // calendar starts at the year 1400.
    if (year < 1400 || month < 1 || day < 1 ||
        day > boost::gregorian::gregorian_calendar::end_of_month_day(static_cast<unsigned short>(year),
                                                                     static_cast<unsigned short>(month)))
        return nullptr;
    try {
        return std::make_unique<QVN::CQvnTime>(year, month, day, fields[3], fields[4], fields[5]);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Writes the layout that ParseTimeStamp reads, in whole seconds and without a zone.
std::wstring CHAULUtils::FormatTimeStamp(const QVN::CQvnTime& time)
{
    return time.Format(L"%Y-%m-%dT%H:%M:%S");
}

// The result ends with "/" unless both parts are empty: "a\b" and "c" give "a/b/c/".
std::wstring CHAULUtils::JoinFolders(const std::wstring& folder, const std::wstring& subFolder)
{
    return NormalisedFolder(folder) + NormalisedFolder(subFolder);
}

// Only the folder is normalised; the name is appended as it is, backslashes included.
std::wstring CHAULUtils::JoinPath(const std::wstring& folder, const std::wstring& name)
{
    return NormalisedFolder(folder) + name;
}

int CHAULUtils::ReplaceAll(std::wstring& text, const std::wstring& search, const std::wstring& replacement)
{
    // Empty text is found at every position and would not move pos forward, so the counting loop
    // would never end.
    if (search.empty())
        return 0;
    // Counted on the text before the change: what the replacement brings in
    // is not searched again, so the count is the same.
    int count = 0;
    // Steps over the whole match, so overlapping ones count once: "aa" in "aaa" gives 1.
    for (std::size_t pos = text.find(search); pos != std::wstring::npos; pos = text.find(search, pos + search.size()))
        ++count;
    ::ReplaceAll(text, search, replacement.c_str());
    return count;
}

bool CHAULUtils::SubstituteVariable(const std::wstring& name, const std::wstring& value, std::wstring& text)
{
    if (text.empty())
        return true;
    // A name with a "%" anywhere in it is searched for as given; a plain one is wrapped, so "HOME"
    // replaces "%HOME%". The return value does not tell whether anything was replaced.
    const std::wstring search = name.find(L'%') != std::wstring::npos ? name : L"%" + name + L"%";
    ReplaceAll(text, search, value);
    return true;
}

bool CHAULUtils::MatchesPattern(const std::wstring& text, const std::wregex& pattern)
{
    try {
        // regex_match needs the pattern to cover the whole text; a match of just a part does not
        // count.
        return std::regex_match(text, pattern);
    } catch (const std::regex_error& e) {
        // Runaway backtracking on a long text: no match rather than a throw.
        QVN_LOG(UtilsLog(), ERROR, L"pattern match failed: " << Platform::Utf8ToWide(e.what()));
        return false;
    }
}

bool CHAULUtils::MatchesPattern(const std::wstring& text, const std::wstring& pattern, bool ignoreCase)
{
    try {
        auto flags = std::regex::ECMAScript;
        if (ignoreCase)
            flags |= std::regex::icase;
        // The pattern is compiled anew at each call, so for many texts the overload taking a ready
        // wregex is cheaper. A bad pattern throws here and ends as no match.
        return MatchesPattern(text, std::wregex(pattern, flags));
    } catch (const std::regex_error& e) {
        QVN_LOG(UtilsLog(), ERROR, L"bad pattern \"" << pattern << L"\": " << Platform::Utf8ToWide(e.what()));
        return false;
    }
}

// Returns 0 when the work is done or the folder does not exist, otherwise 1. Without removeSelf
// the folder itself stays, and so do files directly in it that match the pattern.
int CHAULUtils::DeleteDirectory(const std::wstring& folder, bool removeSelf, const std::wregex* pattern)
{
    CLogger& log = UtilsLog();
    std::wstring wide = folder;
    std::replace(wide.begin(), wide.end(), L'\\', L'/');
    // The last component must be a name for the parent lookup, so trailing slashes go. One
    // character is always kept, so "///" becomes "/" and meets the root test below.
    while (wide.size() > 1 && wide.back() == L'/')
        wide.pop_back();
    if (wide.empty()) {
        // Never the current folder by accident.
        QVN_LOG(log, ERROR, L"DeleteDirectory without a folder");
        return 1;
    }
    const std::string path = Platform::WideToUtf8(wide);
    // The folder is looked at and emptied relative to its parent, opened
    // through descriptors: a link planted on the way (by anyone but root)
    // cannot lead root's deletes out of the tree.
    const Platform::BelowOptions& options = Platform::kTrustedLinks;
    std::string name;
    if (path == "/") {
        QVN_LOG(log, ERROR, L"DeleteDirectory of the root folder is refused");
        return 1;
    }
    Platform::CFd parent = Platform::OpenParentPath(path, name, options);
    struct stat st;
    // The entry itself is examined, not what a link points to, so that the link case below can be
    // seen at all.
    if (!parent.Valid() || ::fstatat(parent.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return 0; // nothing there: done
        if (errno == ELOOP)
            QVN_LOG(log, ERROR, L"not deleting below " << wide << L": a symbolic link on the way is not followed");
        else
            ErrorHandling(kDeleteContext);
        return 1;
    }
    // With removeSelf the link is deleted as an entry and its target is left alone. Without it the
    // call would have to empty the target, so it is refused.
    if (S_ISLNK(st.st_mode)) {
        if (!removeSelf) {
            QVN_LOG(log, ERROR, L"not entering the symbolic link " << wide);
            return 1;
        }
        QVN_LOG(log, DEBUG, L" DeleteFile:" << wide);
        if (!Platform::DeleteInFolder(parent.Get(), name)) {
            ErrorHandling(kDeleteContext);
            return 1;
        }
        return 0;
    }
    if (!S_ISDIR(st.st_mode)) {
        QVN_LOG(log, ERROR, L"not a folder: " << wide);
        return 1;
    }
    Platform::CFd dir = Platform::OpenFolderBelow(parent.Get(), name);
    if (!dir.Valid()) {
        ErrorHandling(kDeleteContext);
        return 1;
    }
    const std::string withSlash = path + "/";
    // When the folder itself is to go, a file kept by the pattern would stop its removal, so the
    // pattern is ignored.
    if (EmptyFolderAt(log, dir.Get(), withSlash, removeSelf ? nullptr : pattern) != 0)
        return 1;
    if (!removeSelf)
        return 0;
    QVN_LOG(log, DEBUG, L" RemoveDirectory:" << Platform::Utf8ToWide(withSlash));
    if (!Platform::RemoveFolderIn(parent.Get(), name)) {
        ErrorHandling(kDeleteContext);
        return 1;
    }
    return 0;
}

std::wstring CHAULUtils::ChildHashValue(const std::wstring& key, const std::wstring& src, const std::wstring& crc)
{
    // Each field with its length first, so no two triples hash the same text.
    std::string text;
    for (const std::wstring* field : {&key, &src, &crc}) {
        // The length is that of the UTF-8 bytes, not of the wide characters. "ab", "c", "" give
        // "2:ab1:c0:" and "a", "bc", "" give "1:a2:bc0:", though the bare fields join to the same
        // "abc".
        const std::string utf8 = Platform::WideToUtf8(*field);
        text += std::to_string(utf8.size()) + ':' + utf8;
    }
    return calculateCRC(text.data(), text.size());
}
