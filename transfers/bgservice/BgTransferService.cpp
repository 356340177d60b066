/*
 * Gives callers the control side of background HTTP downloads: it creates jobs, checks what goes
 * into them and moves finished files into place. A job starts suspended, takes files through
 * AddFile, is queued by Resume and, once its state is Transferred, is ended by Complete; Cancel
 * ends it earlier. The service shares one CBgCore with its jobs, which refer to it weakly. Job
 * records change under the core's single lock, and SaveLocked writes them to the state folder.
 * Callbacks have a lock of their own, taken before the core's.
 */
#include "transfers/bgservice/BgCore.h"

#include "logging/Logger.h"
#include "platform/product/AgentFolders.h"
#include "platform/fs/BelowBase.h"
#include "platform/fs/FileIo.h"
#include "platform/fs/Paths.h"
#include "platform/text/TextUtil.h"
#include "platform/text/Utf.h"
#include "platform/text/UrlRules.h"
#include "transfers/HAULProperties.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

CLogger s_bgTransferServiceLogger("CBgTransferService");

// Guards s_process, so that two threads calling Create at once cannot each start a service on the
// same folder.
std::mutex s_processLock;
std::unique_ptr<IBgTransferService> s_process;

std::time_t Now() { return std::time(nullptr); }

// Fills the id from 16 random bytes of the kernel. Only a full set counts: on failure `id` is left
// as it was and CreateJob gives up.
bool NewId(HAULJobId& id)
{
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the
        // loop continues after the bytes already there.
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    std::memcpy(&id.Data1, bytes, 4);
    std::memcpy(&id.Data2, bytes + 4, 2);
    std::memcpy(&id.Data3, bytes + 6, 2);
    std::memcpy(id.Data4, bytes + 8, 8);
    return true;
}

bool IsHttpUrl(const std::wstring& url)
{
    // Eight characters are enough for the longer scheme; a shorter URL just gives a shorter head,
    // which then matches neither.
    const std::wstring head = Platform::AsciiLower(url.substr(0, 8));
    const bool http = head.compare(0, 7, L"http://") == 0 && url.size() > 7;
    const bool https = head == L"https://" && url.size() > 8;
    return (http || https) && url.find_first_of(L"\r\n\t ") == std::wstring::npos;
}

// A user or password in a URL would be kept with the job and offered by
// libcurl as Basic, in the clear over http: credentials go through
// SetCredentials. `guessScheme` for proxy entries written as "host:port".
// Empty when the URL is acceptable, else why not.
std::wstring UserInfoProblem(const std::wstring& url, bool guessScheme)
{
    const std::wstring withUser = L"credentials go through SetCredentials, not the URL";
    if (BgNet::HasUserInfo(url))
        return withUser;
    CURLU* u = curl_url();
    if (!u)
        return L"libcurl cannot parse it";
    // With these flags an entry such as "proxy:8080" parses although it names no scheme, and a
    // scheme libcurl itself does not support is no reason to refuse it.
    const unsigned flags = guessScheme ? CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME : 0;
    std::wstring problem;
    if (curl_url_set(u, CURLUPART_URL, Platform::WideToUtf8(url).c_str(), flags) != CURLUE_OK)
        problem = L"not a valid URL";
    for (const CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
        char* value = nullptr;
        // A part that is absent gives an error code, not an empty string, so CURLUE_OK means the
        // URL does carry a user or password. `value` stays null otherwise, which curl_free
        // accepts.
        if (problem.empty() && curl_url_get(u, part, &value, 0) == CURLUE_OK)
            problem = withUser;
        curl_free(value);
    }
    curl_url_cleanup(u);
    return problem;
}

// Splits the list at blanks, tabs and semicolons and refuses it whole at the first bad entry.
// "a:80; b:81" is checked as "a:80" and "b:81"; an empty list passes, so a caller that needs an
// entry must test for that itself.
bool ProxyListIsAcceptable(const std::wstring& list)
{
    std::size_t start = 0;
    while ((start = list.find_first_not_of(L" ;\t", start)) != std::wstring::npos) {
        const std::size_t end = list.find_first_of(L" ;\t", start);
        // For the last entry `end` is npos and the length runs to the end of the string. The next
        // search then starts at npos, finds nothing and ends the loop.
        const std::wstring entry = list.substr(start, end - start);
        const std::wstring problem = UserInfoProblem(entry, true);
        if (!problem.empty()) {
            QVN_LOG(s_bgTransferServiceLogger, ERROR, L"Background job refuses the proxy " << Platform::RedactUrlForLog(entry) << L": " << problem);
            return false;
        }
        start = end;
    }
    return true;
}

// An absolute path with nothing to resolve ("." "..", empty parts) and no
// trailing "/".
bool IsPlainAbsolute(const std::string& path)
{
    if (path.size() < 2 || path[0] != '/' || path.back() == '/' ||
        Platform::ClimbsOut(path, Platform::PathSeparators::Slash, Platform::AbsolutePaths::Allowed))
        return false;
    // A closing "/." has no slash after it, so the search for "/./" misses it and it needs a test
    // of its own. The size check above keeps n - 2 from wrapping.
    const std::size_t n = path.size();
    return path.find("//") == std::string::npos && path.find("/./") == std::string::npos &&
           path.compare(n - 2, 2, "/.") != 0;
}

} // namespace

// Compares the strings only and never looks at the disk; IsInsideFolder adds that. An empty
// `folder` stands for the path's own parent. On false, `why` holds the reason.
bool BgNet::IsPlainlyInsideFolder(const std::string& path, std::string folder, std::string& why)
{
    if (!IsPlainAbsolute(path)) {
        why = "not a plain absolute path";
        return false;
    }
    if (folder.empty())
        folder = path.substr(0, path.rfind('/'));
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    // The parent of a file directly under the root, such as "/x", comes out empty and has to be
    // read as "/".
    if (folder.empty())
        folder = "/";
    if (folder != "/" && !IsPlainAbsolute(folder)) {
        why = "the folder is not a plain absolute path";
        return false;
    }
    // The closing slash makes the comparison stop at a whole folder name: "/data/in" must not
    // admit "/data/inbox/x". The root already ends in one.
    const std::string prefix = folder == "/" ? folder : folder + "/";
    if (path.compare(0, prefix.size(), prefix) != 0) {
        why = "outside the folder " + folder;
        return false;
    }
    return true;
}

// A link among the folders would lead the ".part" elsewhere.
bool BgNet::IsInsideFolder(const std::string& path, std::string folder, std::string& why)
{
    if (!IsPlainlyInsideFolder(path, folder, why))
        return false;
    if (folder.empty())
        folder = path.substr(0, path.rfind('/'));
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    // Starts behind the folder, so only the parts below it are looked at. With folder "/data" and
    // path "/data/a/b.bin", pos is 6 and the slash at 7 gives "/data/a" to check; no slash follows
    // and the path is accepted. The last name itself is not examined.
    std::size_t pos = folder.size() <= 1 ? 1 : folder.size() + 1;
    for (;;) {
        const std::size_t slash = path.find('/', pos);
        if (slash == std::string::npos)
            return true;
        struct stat st {};
        const std::string sub = path.substr(0, slash);
        // lstat looks at a link itself, so even a link to a folder is refused. A folder that does
        // not exist yet passes, since OpenTargetFolder can make it later.
        if (::lstat(sub.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            why = sub + " is not a folder (a link?)";
            return false;
        }
        pos = slash + 1;
    }
}

// Opens the folder that holds the target and returns its descriptor, owned by the caller. With
// `make`, missing folders are created on the way; without it they are an error. `leaf` is set only
// on success, `why` on failure.
Platform::CFd BgNet::OpenTargetFolder(const std::string& path, const std::string& folder, bool make,
                                      std::string& leaf, std::string& why)
{
    if (!IsInsideFolder(path, folder, why))
        return Platform::CFd();
    std::string base = folder.empty() ? path.substr(0, path.rfind('/')) : folder;
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    if (base.empty())
        base = "/";
    Platform::CFd dir = make ? Platform::MakeFolderPath(base, 0755, Platform::kTrustedLinks)
                             : Platform::OpenFolderPath(base, Platform::kTrustedLinks);
    const std::size_t slash = path.rfind('/');
    std::size_t pos = base == "/" ? 1 : base.size() + 1;
    // Goes down one name at a time, each opened relative to the folder before it, so that renaming
    // a parent meanwhile cannot redirect the walk. For base "/data" and "/data/a/b.bin" it opens
    // "a" and stops; when the file lies directly in the base, pos is already past the slash and
    // nothing is opened.
    while (dir.Valid() && pos < slash) {
        std::size_t end = path.find('/', pos);
        const std::string name = path.substr(pos, end - pos);
        dir = make ? Platform::MakeFolderIn(dir.Get(), name, 0755) : Platform::OpenFolderBelow(dir.Get(), name);
        pos = end + 1;
    }
    if (!dir.Valid()) {
        // Reads errno as the failed open or create left it, so no other call may come between the
        // walk and this line.
        why = errno == ELOOP || errno == ENOTDIR ? "a link or a file stands where a folder should"
                                                  : std::strerror(errno);
        return dir;
    }
    leaf = path.substr(slash + 1);
    return dir;
}

namespace {

// Moves "<target>.part" over the target by names inside the target's folder,
// opened without following a link (and held by the core), so the folder
// cannot be swapped under the checks. A ".part" already moved by an earlier
// Complete that failed on a later file counts as placed when the target
// has its length. `durable`: the file is flushed before its rename, and its
// folder goes into `folders` for one flush after the job's last rename.
bool PlaceFile(CBgCore& core, const CBgFileState& f, bool durable, std::vector<int>& folders, std::string& why)
{
    const std::string target = Platform::WideToUtf8(f.m_strLocalPath);
    std::string leaf;
    // The descriptor belongs to the core and must not be closed here. Nothing is created: a
    // finished download already has its folder.
    const int dir = core.TargetFolderLocked(target, Platform::WideToUtf8(f.m_strFolder), false, leaf, why);
    if (dir < 0)
        return false;
    const std::string part = leaf + ".part";
    struct stat st {};
    if (::fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Kept because the second fstatat overwrites errno, while the reason reported should be
        // why the ".part" could not be found.
        const int e = errno;
        const bool placed = e == ENOENT && ::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                            S_ISREG(st.st_mode) && static_cast<unsigned long long>(st.st_size) == f.m_nBytesDone;
        if (!placed)
            why = std::strerror(e);
        else if (durable && std::find(folders.begin(), folders.end(), dir) == folders.end())
            folders.push_back(dir);
        return placed;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "the .part is not a regular file";
        return false;
    }
    // With a second hard link the same bytes could still be changed through the other name after
    // the move, so only a file with one link, owned by this user, is taken.
    if (st.st_nlink != 1 || st.st_uid != ::geteuid()) {
        why = "the .part has other links or another owner";
        return false;
    }
    // The worker does not flush a finished file: a crash before its bytes
    // reached the disk leaves a shorter ".part" than the job recorded.
    if (static_cast<unsigned long long>(st.st_size) != f.m_nBytesDone) {
        why = "the .part does not hold the bytes downloaded";
        return false;
    }
    if (durable) {
        // Opened only to flush it; O_NONBLOCK keeps the open from waiting should the name have
        // become a pipe since the check.
        const Platform::CFd file(::openat(dir, part.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!file.Valid() || ::fsync(file.Get()) != 0) {
            why = std::strerror(errno);
            return false;
        }
    }
    // Both names are relative to the same open folder. The rename replaces an existing target in
    // one step, so a reader sees either the old file or the whole new one.
    if (::renameat(dir, part.c_str(), dir, leaf.c_str()) != 0) {
        why = std::strerror(errno);
        return false;
    }
    // Several files may share a folder; it is listed once so that it is flushed once.
    if (durable && std::find(folders.begin(), folders.end(), dir) == folders.end())
        folders.push_back(dir);
    return true;
}

// Makes the renames into each folder durable before the job's state goes.
void SyncFolders(std::vector<int>& folders)
{
    // The descriptors stay open, since the core owns them. After a placement that is not durable
    // the list is empty and nothing happens.
    for (const int folder : folders)
        ::fsync(folder);
    folders.clear();
}

} // namespace

// Without a default case the compiler can warn when a new enumerator has no text. Failed, and a
// value outside the enum, reach the last return; the two functions below follow the same pattern.
const wchar_t* BgResultText(BgResult result)
{
    switch (result) {
    case BgResult::Ok: return L"ok";
    case BgResult::NotFound: return L"not found";
    case BgResult::AccessDenied: return L"access denied";
    case BgResult::InvalidState: return L"invalid state";
    case BgResult::InvalidArg: return L"invalid argument";
    case BgResult::Failed: break;
    }
    return L"failed";
}

const wchar_t* BgJobStateText(BgJobState state)
{
    switch (state) {
    case BgJobState::Queued: return L"queued";
    case BgJobState::Transferring: return L"transferring";
    case BgJobState::Suspended: return L"suspended";
    case BgJobState::Error: return L"error";
    case BgJobState::Transferred: return L"transferred";
    case BgJobState::Acknowledged: return L"acknowledged";
    case BgJobState::Cancelled: break;
    }
    return L"cancelled";
}

const wchar_t* BgErrorClassText(BgErrorClass errorClass)
{
    switch (errorClass) {
    case BgErrorClass::None: return L"no error";
    case BgErrorClass::NetworkDisconnected: return L"network disconnected";
    case BgErrorClass::NotFound: return L"not found";
    case BgErrorClass::AccessDenied: return L"access denied";
    case BgErrorClass::TimedOut: return L"no progress time-out";
    case BgErrorClass::Http: return L"HTTP error";
    case BgErrorClass::LocalFile: return L"local file error";
    case BgErrorClass::Other: break;
    }
    return L"transfer error";
}

std::wstring CBgError::Describe() const
{
    std::wstring text = BgErrorClassText(m_class);
    if (!m_strText.empty())
        text += L": " + m_strText;
    if (m_nHttpStatus)
        text += L" (HTTP " + std::to_wstring(m_nHttpStatus) + L")";
    if (!m_strUrl.empty())
        text += L" for " + m_strUrl;
    return text;
}

// ---- jobs ----

CBgJobImpl::CBgJobImpl(std::weak_ptr<CBgCore> core, CBgJobRecord record)
    : m_record(std::move(record)), m_core(std::move(core))
{
}

// Runs `op` under the core's lock, or returns Failed without running it once the service is gone.
// The lock is not recursive, so `op` must not call another method that goes through Locked.
template <typename Op>
BgResult CBgJobImpl::Locked(Op op) const
{
    // Keeps the core alive while `op` runs. It is declared before the lock guard, so the mutex is
    // released before this reference, perhaps the last one, is dropped.
    const std::shared_ptr<CBgCore> core = m_core.lock();
    if (!core)
        return BgResult::Failed;
    std::lock_guard<std::mutex> lock(core->m_lock);
    return op(*core);
}

// Changes the time in memory only; to have it written, call it before SaveLocked. Callers hold the
// core's lock.
void CBgJobImpl::Touch() { m_record.m_times.m_modification = Now(); }

std::wstring CBgJobImpl::GetDisplayName() const
{
    std::wstring name;
    Locked([&](CBgCore&) {
        name = m_record.m_strName;
        return BgResult::Ok;
    });
    return name;
}

BgJobState CBgJobImpl::GetState() const
{
    // What a caller sees when the service no longer exists: Locked then skips the lambda and this
    // value stays.
    BgJobState state = BgJobState::Cancelled;
    Locked([&](CBgCore&) {
        state = m_record.m_state;
        return BgResult::Ok;
    });
    return state;
}

BgResult CBgJobImpl::GetError(CBgError& error) const
{
    return Locked([&](CBgCore&) {
        // Outside the Error state `error` is left untouched, even if the record still holds an old
        // one, as after Suspend.
        if (m_record.m_state != BgJobState::Error)
            return BgResult::InvalidState;
        error = m_record.m_error;
        return BgResult::Ok;
    });
}

// Adds up all files of the job. One file with 100 of 100 bytes and one with 20 of an unknown size
// give 120 bytes transferred, a total of 0 and one file of two done.
BgResult CBgJobImpl::GetProgress(CBgProgress& progress) const
{
    return Locked([&](CBgCore&) {
        progress = CBgProgress();
        progress.m_nFilesTotal = static_cast<unsigned long>(m_record.m_files.size());
        bool allKnown = true;
        for (const CBgFileState& f : m_record.m_files) {
            progress.m_nBytesTransferred += f.m_nBytesDone;
            progress.m_nBytesTotal += f.m_nBytesTotal;
            allKnown = allKnown && f.m_bTotalKnown;
            progress.m_nFilesTransferred += f.m_bDone ? 1 : 0;
        }
        // A sum that leaves out the unknown sizes could be smaller than the bytes already
        // transferred, so 0 stands for "not known".
        if (!allKnown)
            progress.m_nBytesTotal = 0;
        return BgResult::Ok;
    });
}

BgResult CBgJobImpl::GetTimes(CBgTimes& times) const
{
    return Locked([&](CBgCore&) {
        times = m_record.m_times;
        return BgResult::Ok;
    });
}

std::vector<CBgFile> CBgJobImpl::GetFiles() const
{
    std::vector<CBgFile> files;
    Locked([&](CBgCore&) {
        for (const CBgFileState& f : m_record.m_files)
            files.push_back({f.m_strUrl, f.m_strLocalPath});
        return BgResult::Ok;
    });
    return files;
}

// URL and path are checked before the lock is taken, so parsing and disk access do not hold up
// other jobs. Files can be added only while the job is suspended or queued, not during a transfer
// or after its end. Refused URLs are logged in redacted form.
BgResult CBgJobImpl::AddFile(const std::wstring& url, const std::wstring& localPath, const std::wstring& folder)
{
    if (!IsHttpUrl(url)) {
        QVN_LOG(s_bgTransferServiceLogger, ERROR, L"Background job refuses the URL " << Platform::RedactUrlForLog(url) << L": only http and https");
        return BgResult::InvalidArg;
    }
    const std::wstring problem = UserInfoProblem(url, false);
    if (!problem.empty()) {
        QVN_LOG(s_bgTransferServiceLogger, ERROR, L"Background job refuses the URL " << Platform::RedactUrlForLog(url) << L": " << problem);
        return BgResult::InvalidArg;
    }
    std::string why;
    if (!BgNet::IsInsideFolder(Platform::WideToUtf8(localPath), Platform::WideToUtf8(folder), why)) {
        QVN_LOG(s_bgTransferServiceLogger, ERROR,
                L"Background job refuses the local path " << localPath << L": " << Platform::Utf8ToWide(why));
        return BgResult::AccessDenied;
    }
    return Locked([&](CBgCore& core) {
        if (m_bForgotten || (m_record.m_state != BgJobState::Suspended && m_record.m_state != BgJobState::Queued))
            return BgResult::InvalidState;
        CBgFileState file;
        file.m_strUrl = url;
        file.m_strLocalPath = localPath;
        // Stores the parent when no folder was given, so later checks use the same limit. For "/x"
        // the parent is an empty string, which the BgNet checks read as the path's parent again,
        // that is "/".
        file.m_strFolder = folder.empty() ? localPath.substr(0, localPath.rfind(L'/')) : folder;
        m_record.m_files.push_back(std::move(file));
        Touch();
        core.SaveLocked(*this);
        return BgResult::Ok;
    });
}

// Queues a suspended or failed job with fresh retry counters. Calling it again while the job is
// queued, transferring or transferred is harmless and changes nothing; a completed or cancelled
// job cannot return.
BgResult CBgJobImpl::Resume()
{
    return Locked([&](CBgCore& core) {
        switch (m_record.m_state) {
        case BgJobState::Queued:
        case BgJobState::Transferring:
        case BgJobState::Transferred:
            return BgResult::Ok;
        case BgJobState::Suspended:
        case BgJobState::Error:
            break;
        default:
            return BgResult::InvalidState;
        }
        // Cleared before QueueLocked, because that writes the record when the job comes from Error
        // and the old error must not be in it.
        m_record.m_error = CBgError();
        m_nRetries = 0;
        m_nRestarts = 0;
        m_retryAt = BgClock::time_point();
        // Starts the no-progress time anew; otherwise the time spent suspended or in error would
        // count against the job.
        m_lastProgress = BgClock::now();
        core.QueueLocked(*this);
        return BgResult::Ok;
    });
}

// Also accepts a job in error, which thereby leaves that state. A transferred job is refused: only
// Complete or Cancel is left for it.
BgResult CBgJobImpl::Suspend()
{
    return Locked([&](CBgCore& core) {
        switch (m_record.m_state) {
        case BgJobState::Suspended:
            return BgResult::Ok;
        case BgJobState::Queued:
        case BgJobState::Transferring:
        case BgJobState::Error:
            break;
        default:
            return BgResult::InvalidState;
        }
        m_record.m_state = BgJobState::Suspended;
        Touch();
        core.SaveLocked(*this);
        core.Wake();
        return BgResult::Ok;
    });
}

// Deletes the partial files and drops the job. Targets already put in place by a Complete that
// failed later on are kept.
BgResult CBgJobImpl::Cancel()
{
    return Locked([&](CBgCore& core) {
        if (m_record.m_state == BgJobState::Acknowledged || m_record.m_state == BgJobState::Cancelled)
            return BgResult::InvalidState;
        for (const CBgFileState& f : m_record.m_files) {
            const std::string part = Platform::WideToUtf8(f.m_strLocalPath) + ".part";
            // A file whose download never began has no ".part", so ENOENT is normal. Other
            // failures are logged, and the job is cancelled all the same.
            if (::unlink(part.c_str()) != 0 && errno != ENOENT)
                QVN_LOG(s_bgTransferServiceLogger, ERROR,
                        L"Background job could not delete " << Platform::Utf8ToWide(part) << L": " << errno);
        }
        m_record.m_state = BgJobState::Cancelled;
        core.ForgetLocked(*this);
        core.Wake();
        return BgResult::Ok;
    });
}

// Places the files in order and stops at the first that fails. If the second of three fails, the
// first stays moved, the job goes to Error and its state is saved; a later Complete, once the job
// is Transferred again, finds the first already in place through PlaceFile.
BgResult CBgJobImpl::Complete(BgPlacement placement)
{
    const bool durable = placement == BgPlacement::Durable;
    return Locked([&](CBgCore& core) {
        if (m_record.m_state != BgJobState::Transferred)
            return BgResult::InvalidState;
        std::vector<int> folders;
        for (CBgFileState& f : m_record.m_files) {
            std::string why;
            if (PlaceFile(core, f, durable, folders, why)) {
                // A flush once made still holds, so a later placement that is not durable does not
                // take the mark back.
                f.m_bFlushed = f.m_bFlushed || durable;
                continue;
            }
            SyncFolders(folders); // the files moved so far stay moved
            CBgError error;
            error.m_class = BgErrorClass::LocalFile;
            error.m_strText = L"cannot move the downloaded file into place: " + Platform::Utf8ToWide(why);
            error.m_strUrl = Platform::RedactUrlForLog(f.m_strUrl);
            error.m_strLocalPath = f.m_strLocalPath;
            QVN_LOG(s_bgTransferServiceLogger, ERROR, L"Background job " << m_record.m_strName << L": " << error.Describe());
            m_record.m_error = error;
            m_record.m_state = BgJobState::Error;
            Touch();
            core.SaveLocked(*this);
            return BgResult::Failed;
        }
        // Has to come before ForgetLocked: if the state file went first, a crash could lose both
        // the renames and the record of the job.
        SyncFolders(folders);
        m_record.m_state = BgJobState::Acknowledged;
        core.ForgetLocked(*this);
        return BgResult::Ok;
    });
}

// Like the setters below, it changes memory only; the value reaches the state file with the job's
// next SaveLocked.
BgResult CBgJobImpl::SetPriority(BgPriority priority)
{
    return Locked([&](CBgCore&) {
        m_record.m_priority = priority;
        Touch();
        return BgResult::Ok;
    });
}

BgPriority CBgJobImpl::GetPriority() const
{
    BgPriority priority = BgPriority::Normal;
    Locked([&](CBgCore&) {
        priority = m_record.m_priority;
        return BgResult::Ok;
    });
    return priority;
}

BgResult CBgJobImpl::SetNoProgressTimeout(unsigned long seconds)
{
    return Locked([&](CBgCore&) {
        // 0 selects the default of 60 seconds. The upper limit is 365 days, 31,536,000 seconds.
        m_record.m_nNoProgressSeconds = seconds == 0 ? 60 : std::min<unsigned long>(seconds, 86400 * 365);
        return BgResult::Ok;
    });
}

BgResult CBgJobImpl::SetProxySettings(BgProxyUsage usage, const std::wstring& proxyList,
                                      const std::wstring& bypassList)
{
    // Override needs at least one entry, so a list of nothing but blanks and semicolons, such as "
    // ; ", is refused.
    if (usage == BgProxyUsage::Override && proxyList.find_first_not_of(L" ;") == std::wstring::npos)
        return BgResult::InvalidArg;
    // Checked whatever the usage is, so a line break in either list is an error even where the
    // lists would be dropped.
    if (proxyList.find_first_of(L"\r\n") != std::wstring::npos ||
        bypassList.find_first_of(L"\r\n") != std::wstring::npos)
        return BgResult::InvalidArg;
    if (usage == BgProxyUsage::Override && !ProxyListIsAcceptable(proxyList))
        return BgResult::InvalidArg;
    return Locked([&](CBgCore&) {
        m_record.m_proxyUsage = usage;
        // Without Override both lists are emptied, so entries from an earlier call do not linger
        // in the record.
        m_record.m_strProxy = usage == BgProxyUsage::Override ? proxyList : std::wstring();
        m_record.m_strBypass = usage == BgProxyUsage::Override ? bypassList : std::wstring();
        Touch();
        return BgResult::Ok;
    });
}

// Each target has a slot of its own, and a new call replaces it. The slots lie in the job object
// and not in its record, so they are not saved and must be set again after a restart.
BgResult CBgJobImpl::SetCredentials(BgAuthTarget target, BgAuthScheme scheme, const std::wstring& user,
                                    const std::wstring& password)
{
    return Locked([&](CBgCore&) {
        CCredential& slot = target == BgAuthTarget::Server ? m_server : m_proxy;
        slot.m_scheme = scheme;
        slot.m_user = Platform::WideToUtf8(user);
        // An empty user clears the slot, so a password passed along with it is not kept.
        slot.m_password = user.empty() ? std::string() : Platform::WideToUtf8(password);
        return BgResult::Ok;
    });
}

BgResult CBgJobImpl::SetNotifyFlags(unsigned flags)
{
    return Locked([&](CBgCore&) {
        // Unknown bits are dropped here, so the record holds only the two defined flags.
        m_record.m_nNotifyFlags = flags & (BG_NOTIFY_TRANSFERRED | BG_NOTIFY_ERROR);
        return BgResult::Ok;
    });
}

// From another thread this waits for a running notification to end; once it returns, the former
// callback is not called any more. A null pointer turns notifications off.
BgResult CBgJobImpl::SetNotifyInterface(std::shared_ptr<IBgJobCallback> callback)
{
    // Inside its own notification the worker already holds m_cbLock.
    if (m_notifyThread.load() == std::this_thread::get_id()) {
        // Locking again on the same thread would deadlock, as std::mutex is not recursive. The
        // assignment is still covered, since this thread holds the lock further up its stack.
        m_callback = std::move(callback);
        return BgResult::Ok;
    }
    std::lock_guard<std::mutex> lock(m_cbLock);
    m_callback = std::move(callback);
    return BgResult::Ok;
}

// Must be called without the core's lock: a callback that asks the job for its state or error
// takes that lock itself.
void CBgJobImpl::Notify(bool transferred, const CBgError& error)
{
    std::lock_guard<std::mutex> lock(m_cbLock);
    // A copy, so that a callback which replaces itself through SetNotifyInterface is not destroyed
    // while it is still running.
    const std::shared_ptr<IBgJobCallback> callback = m_callback;
    if (!callback)
        return;
    m_notifyThread.store(std::this_thread::get_id());
    if (transferred)
        callback->JobTransferred(*this);
    else
        callback->JobError(*this, error);
    // An empty id matches no running thread. Left set, it would let this thread skip m_cbLock in a
    // later SetNotifyInterface outside a notification.
    m_notifyThread.store(std::thread::id());
}

// ---- the core's bookkeeping ----

CBgCore::CBgCore(std::string folder) : m_folder(std::move(folder)) {}

// The service's destructor calls Stop as well, so Stop has to cope with being called twice. This
// call also covers a core whose Start failed in CreateAt.
CBgCore::~CBgCore() { Stop(); }

// Call with the core's lock held. A failed write is logged and the job goes on with its state in
// memory.
void CBgCore::SaveLocked(CBgJobImpl& job)
{
    // Cancel and Complete have removed the state file; a caller still holding the job must not
    // bring it back.
    if (job.m_bForgotten)
        return;
    std::string why;
    if (!BgStore::Save(m_folder, job.m_record, why))
        QVN_LOG(s_bgTransferServiceLogger, ERROR,
                L"Failed to save the state of background job " << job.m_record.m_strName << L": "
                                                                << Platform::Utf8ToWide(why));
}

// Returns a descriptor for the target's folder and keeps it in m_folders, so the files of one
// folder share one walk. The core owns it and callers must not close it; -1 means failure, with
// the reason in `why`.
int CBgCore::TargetFolderLocked(const std::string& target, const std::string& folder, bool make, std::string& leaf,
                                std::string& why)
{
    if (!BgNet::IsPlainlyInsideFolder(target, folder, why))
        return -1;
    const std::size_t slash = target.rfind('/');
    const std::string parent = slash == 0 ? std::string("/") : target.substr(0, slash);
    // The allowed folder is part of the key, because the same parent reached under another limit
    // has to pass the checks of its own walk.
    const std::string key = folder + '\n' + parent;
    const auto held = m_folders.find(key);
    if (held != m_folders.end()) {
        struct stat now {};
        // A held descriptor still points to the old folder after that was renamed or replaced.
        // Device and inode show whether the path leads to the same one; if not, the entry is
        // dropped and the folder opened anew.
        if (::lstat(parent.c_str(), &now) == 0 && S_ISDIR(now.st_mode) && now.st_dev == held->second.m_dev &&
            now.st_ino == held->second.m_ino) {
            leaf = target.substr(slash + 1);
            return held->second.m_fd.Get();
        }
        m_folders.erase(held);
    }
    Platform::CFd dir = BgNet::OpenTargetFolder(target, folder, make, leaf, why);
    struct stat st {};
    if (!dir.Valid())
        return -1;
    if (::fstat(dir.Get(), &st) != 0) {
        why = std::strerror(errno);
        return -1;
    }
    CHeldFolder& kept = m_folders[key];
    kept.m_fd = std::move(dir);
    kept.m_dev = st.st_dev;
    kept.m_ino = st.st_ino;
    return kept.m_fd.Get();
}

// Takes the job out of the service, on disk and in memory. The map's reference ends here, so the
// caller must hold another one if it uses the job afterwards.
void CBgCore::ForgetLocked(CBgJobImpl& job)
{
    // Set first, so that from here on SaveLocked writes nothing for this job and AddFile refuses
    // it.
    job.m_bForgotten = true;
    BgStore::Remove(m_folder, job.m_record.m_id);
    m_jobs.erase(BgStore::IdToHex(job.m_record.m_id));
}

void CBgCore::QueueLocked(CBgJobImpl& job)
{
    // Not written when it was suspended: a saved queued job loads as
    // suspended alike. An error it leaves must not come back at a restart.
    const bool fromError = job.m_record.m_state == BgJobState::Error;
    // Overwrites the state that `fromError` was taken from, so the two lines cannot be swapped.
    job.m_record.m_state = BgJobState::Queued;
    // A job that is queued again gets a new, higher number: with m_nSeq at 4 it becomes 5, behind
    // all jobs numbered before.
    job.m_nQueueSeq = ++m_nSeq;
    job.m_record.m_times.m_modification = Now();
    if (fromError)
        SaveLocked(job);
    Wake();
}

// ---- the service ----

CBgTransferService::~CBgTransferService() { m_core->Stop(); }

// The new job is suspended and has no files, so nothing is transferred before AddFile and Resume.
// `job` is set only on success.
BgResult CBgTransferService::CreateJob(const std::wstring& displayName, std::shared_ptr<IBgJob>& job)
{
    CBgJobRecord record;
    if (!NewId(record.m_id))
        return BgResult::Failed;
    record.m_strName = displayName;
    record.m_times.m_creation = record.m_times.m_modification = Now();
    // The job takes the core as a weak pointer. The core's map owns the jobs, and a strong one
    // would form a cycle that keeps both alive.
    auto impl = std::make_shared<CBgJobImpl>(m_core, std::move(record));
    // Written with its first file: a job without files has nothing to resume.
    std::lock_guard<std::mutex> lock(m_core->m_lock);
    m_core->m_jobs[BgStore::IdToHex(impl->m_record.m_id)] = impl;
    job = impl;
    return BgResult::Ok;
}

// Finds jobs that are still in the map; after Complete or Cancel the id gives NotFound and `job`
// is left unchanged.
BgResult CBgTransferService::GetJob(const HAULJobId& id, std::shared_ptr<IBgJob>& job)
{
    std::lock_guard<std::mutex> lock(m_core->m_lock);
    const auto found = m_core->m_jobs.find(BgStore::IdToHex(id));
    if (found == m_core->m_jobs.end())
        return BgResult::NotFound;
    job = found->second;
    return BgResult::Ok;
}

// Returns a snapshot, oldest job first. Its pointers remain valid, but a job may change state or
// be forgotten as soon as the lock is released.
BgResult CBgTransferService::EnumJobs(std::vector<std::shared_ptr<IBgJob>>& jobs)
{
    std::vector<std::shared_ptr<CBgJobImpl>> all;
    {
        std::lock_guard<std::mutex> lock(m_core->m_lock);
        for (const auto& entry : m_core->m_jobs)
            all.push_back(entry.second);
        // Sorted under the lock, since it reads the records. Jobs created in the same second keep
        // the map's order.
        std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
            return a->m_record.m_times.m_creation < b->m_record.m_times.m_creation;
        });
    }
    jobs.assign(all.begin(), all.end());
    return BgResult::Ok;
}

std::wstring CBgTransferService::GetStateFolder() const { return Platform::Utf8ToWide(m_core->m_folder); }

// Starts a separate service on the given folder, owned by the caller. Returns null when the core
// cannot start, with the reason in the log.
std::unique_ptr<IBgTransferService> IBgTransferService::CreateAt(const std::wstring& stateFolder)
{
    std::string folder = Platform::WideToUtf8(stateFolder);
    // The state folder is kept without closing slashes, so "/a/b//" becomes "/a/b"; the root stays
    // "/".
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    auto core = std::make_shared<CBgCore>(folder);
    std::string why;
    if (!core->Start(why)) {
        QVN_LOG(s_bgTransferServiceLogger, ERROR,
                L"The background transfer service cannot start in " << stateFolder << L": "
                                                                     << Platform::Utf8ToWide(why));
        return nullptr;
    }
    return std::make_unique<CBgTransferService>(std::move(core));
}

// Returns the one service of the process, started on first use. The pointer is not owned by the
// caller and ends with Destroy. After a failed start it is null and the next call tries again.
IBgTransferService* IBgTransferService::Create()
{
    std::lock_guard<std::mutex> lock(s_processLock);
    if (!s_process)
        s_process = CreateAt(CHAULProperties::Instance().GetDataDir() +
                             Platform::WideFolderName(Platform::kAgentCfgFolderName) + L"/BgJobs");
    return s_process.get();
}

void IBgTransferService::Destroy()
{
    // Declared outside the inner block, so the service is torn down after s_processLock is
    // released and another thread calling Create does not wait for it to stop.
    std::unique_ptr<IBgTransferService> ending;
    {
        std::lock_guard<std::mutex> lock(s_processLock);
        ending = std::move(s_process);
    }
}
