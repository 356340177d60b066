#pragma once
// One background download job of the transfer service: a display name, a
// list of (URL, local path) pairs, its times, progress, state and error.
// Every operation may be called from any thread. The job's files stay
// hidden (each in its own ".part" beside its target) until Complete renames
// them into place; Cancel deletes them.
#include "transfers/HAULUtils.h"

#include <ctime>
#include <memory>
#include <string>
#include <vector>

// What an operation of the service or of a job gives back.
enum class BgResult {
    Ok,
    NotFound,      // no job with that id
    AccessDenied,  // a path or a setting the service refuses
    InvalidState,  // the job's state does not allow the operation
    InvalidArg,    // an empty or malformed argument
    Failed,        // anything else (a file system error, no memory)
};

// How Complete makes the files it puts into place outlive a crash.
enum class BgPlacement {
    Durable,  // an fsync of each file and of each folder
    Deferred, // nothing: the caller flushes the file systems once for many jobs
};

const wchar_t* BgResultText(BgResult result);

enum class BgJobState {
    Queued,       // waiting for a free transfer slot (or for Resume after creation)
    Transferring, // bytes are moving
    Suspended,    // created, or stopped by Suspend; Resume queues it again
    Error,        // stopped by an error that needs the owner (GetError)
    Transferred,  // every file is complete in its ".part"; waits for Complete
    Acknowledged, // Complete renamed the files into place
    Cancelled,    // Cancel deleted the ".part" files
};
const wchar_t* BgJobStateText(BgJobState state);

enum class BgErrorClass {
    None,
    NetworkDisconnected, // the name did not resolve or nothing answered (a proxy that
                         // cannot be reached is Other: the route's fault, not the network's)
    NotFound,            // HTTP 404
    AccessDenied,        // HTTP 401 or 403, or credentials refused for the URL
    TimedOut,            // transient errors went on past the no-progress time-out
    Http,                // another HTTP status that is not retried
    LocalFile,           // a ".part" or target could not be written, opened or renamed
    Other,
};
const wchar_t* BgErrorClassText(BgErrorClass errorClass);

struct CBgError {
    BgErrorClass m_class = BgErrorClass::None;
    long m_nHttpStatus = 0;      // the last HTTP status, 0 when none came
    int m_nCurlCode = 0;         // the CURLcode of the failed transfer, 0 when none
    std::wstring m_strText;      // curl_easy_strerror's text or our own wording
    std::wstring m_strUrl;       // the file's URL, credentials redacted
    std::wstring m_strLocalPath; // the file's target

    // "<class>: <text> (HTTP <status>) for <url>", for the log.
    std::wstring Describe() const;
};

struct CBgProgress {
    unsigned long long m_nBytesTotal = 0; // 0 while a file's size is unknown
    unsigned long long m_nBytesTransferred = 0;
    unsigned long m_nFilesTotal = 0;
    unsigned long m_nFilesTransferred = 0;
};

// UTC seconds since the epoch; 0 when not yet happened.
struct CBgTimes {
    std::time_t m_creation = 0;
    std::time_t m_modification = 0;
    std::time_t m_transferCompletion = 0;
};

struct CBgFile {
    std::wstring m_strUrl;
    std::wstring m_strLocalPath;
};

enum class BgPriority { Foreground, Normal };

enum class BgProxyUsage {
    Preconfig, // libcurl's environment (the default)
    NoProxy,   // always direct
    Override,  // the given proxy list and bypass list
};

enum class BgAuthTarget { Server, Proxy };
enum class BgAuthScheme { Basic, Digest, NTLM };

class IBgJob;

// The owner's notifications; called on the service's worker thread, one at
// a time per job. A notification may call any operation of the job.
class IBgJobCallback {
public:
    virtual ~IBgJobCallback() = default;
    virtual void JobTransferred(IBgJob& job) = 0;
    virtual void JobError(IBgJob& job, const CBgError& error) = 0;
};

// Flags of SetNotifyFlags (the default is both).
constexpr unsigned BG_NOTIFY_TRANSFERRED = 1;
constexpr unsigned BG_NOTIFY_ERROR = 2;

class IBgJob {
public:
    virtual ~IBgJob() = default;

    virtual HAULJobId GetId() const = 0;
    virtual std::wstring GetDisplayName() const = 0;
    virtual BgJobState GetState() const = 0;
    // InvalidState when the job is not in BgJobState::Error (no error kept).
    virtual BgResult GetError(CBgError& error) const = 0;
    virtual BgResult GetProgress(CBgProgress& progress) const = 0;
    virtual BgResult GetTimes(CBgTimes& times) const = 0;
    virtual std::vector<CBgFile> GetFiles() const = 0;

    // Only while the job is suspended (as created) or queued. The local
    // path must be absolute and lie inside `folder` (its own parent folder
    // when `folder` is empty), with no ".." and no link among the folders
    // below `folder`: else AccessDenied, with an ERROR. Only http and https
    // URLs are taken.
    virtual BgResult AddFile(const std::wstring& url, const std::wstring& localPath,
                             const std::wstring& folder = std::wstring()) = 0;

    // Suspended, queued or error -> queued (the worker starts it when a slot
    // is free; a job without files is Transferred at once).
    virtual BgResult Resume() = 0;
    // Queued, transferring or error -> suspended; the ".part" files stay.
    virtual BgResult Suspend() = 0;
    // Any state but acknowledged: deletes the ".part" files and the job's
    // state; the job is cancelled and the service forgets it.
    virtual BgResult Cancel() = 0;
    // Transferred -> acknowledged: renames each ".part" onto its target. A
    // ".part" that no longer holds the bytes downloaded (a crash before they
    // reached the disk) or a failed rename puts the job in error (LocalFile)
    // and returns Failed; the files renamed before it stay. With
    // BgPlacement::Durable each file and then each folder is flushed first;
    // with Deferred the caller flushes them (Platform::SyncFileSystems)
    // before it tells anyone the files are there.
    virtual BgResult Complete(BgPlacement placement = BgPlacement::Durable) = 0;

    virtual BgResult SetPriority(BgPriority priority) = 0;
    virtual BgPriority GetPriority() const = 0;
    // Seconds with less than one byte per second before transient errors
    // stop being retried (CURLOPT_LOW_SPEED_TIME); 0 keeps the default (60).
    virtual BgResult SetNoProgressTimeout(unsigned long seconds) = 0;
    // `proxyList`: one or more "host:port" (or URL) separated by blanks or
    // ";", the first used; `bypassList` as libcurl's NOPROXY. Ignored for
    // other usages.
    virtual BgResult SetProxySettings(BgProxyUsage usage, const std::wstring& proxyList,
                                      const std::wstring& bypassList) = 0;
    // Kept in memory only (never in the state file): an owner that
    // reattaches sets them again. An empty user name removes them. Basic
    // server credentials are sent only over https, or over plain http
    // straight to this computer (127.0.0.1, [::1], localhost), never through
    // a proxy. A plain-http proxy is offered no Basic (the password would
    // travel in the clear), so Basic proxy credentials are tried with the
    // other schemes; an https proxy gets Basic.
    virtual BgResult SetCredentials(BgAuthTarget target, BgAuthScheme scheme, const std::wstring& user,
                                    const std::wstring& password) = 0;

    virtual BgResult SetNotifyFlags(unsigned flags) = 0;
    // Null removes it. Once this returns, the old callback is no longer
    // running and will not be called (unless this runs on the worker inside
    // that very notification, which then finishes).
    virtual BgResult SetNotifyInterface(std::shared_ptr<IBgJobCallback> callback) = 0;
};
