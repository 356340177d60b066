#pragma once
// CJobLogProfile: the job log "HAULJob.xml" in the Cfg folder. Per download
// request (by name, without regard to case) it keeps the manifest that the
// update replaces, the new manifest's CRC, the transfer jobs with their ids
// and states, and the files of each job. A restart picks the ids of
// unfinished jobs up from it, a rollback builds its list from it, and the
// update cycle keeps per-manifest marks ("Rollback") in it.
//
// One instance per process (Instance); it follows the job log path of
// CHAULProperties, loading (and pruning entries older than seven days) on
// first use and again whenever that path changes. Every change is written
// at once, atomically, through CCryptMarkup (encrypted unless disabled);
// StageManifestEntry + DoCommitJobLog split a change from its write, so a caller can
// update the document under its own lock and write outside it.
// A file whose bytes do not decrypt or parse is moved aside to
// "HAULJob.xml.bad-<UTC time>" with an ERROR and is never written over.
// When the file cannot be read at all (no descriptors, no memory, no
// machine key...) or cannot be moved, it stays, writes fail, and the next
// use reads it again. A log path that is empty or relative (no data folder
// yet) is neither read nor written.
//
// Thread-safe: one recursive lock guards the document; the file is written
// outside it, under a write lock of its own. Writes are ordered: a snapshot
// older than one already written is not written over it (last state wins).
#include "transfers/HAULUtils.h"
#include "transfers/TransferFileInfo.h"
#include "transfers/joblog/JobLogEntry.h"
#include "utilities/CryptMarkup.h"

#include "portability/QvnTime.h"

#include <cstdint>
#include <mutex>
#include <string>


class CJobLogProfile {
public:
    // Seven days: older entries go at load.
    static constexpr int64_t kMaxEntryAgeSeconds = 604800;

    static CJobLogProfile& Instance();

    // Loads the log at `path`, pruning against `now` (the local time).
    explicit CJobLogProfile(const std::wstring& path);
    CJobLogProfile(const std::wstring& path, const QVN::CQvnTime& now);
    CJobLogProfile(const CJobLogProfile&) = delete;
    CJobLogProfile& operator=(const CJobLogProfile&) = delete;

    // Writes the document (atomically); false, logged, when it could not be.
    // The document lock is held only to take a snapshot (unless the caller
    // holds it); a snapshot older than one already written is not written
    // over it, and the call gives that later write's result.
    bool DoCommitJobLog();
    // Positions the document on the entry of that name; false without one.
    bool FindManifestEntry(const std::wstring& name);
    // Replaces or adds the entry (a whole `Manifest` element) and commits;
    // false when the text does not parse or the write fails.
    bool SaveManifestEntry(const std::wstring& name, const std::wstring& entry);
    // SaveManifestEntry without the write: DoCommitJobLog writes it.
    bool StageManifestEntry(const std::wstring& name, const std::wstring& entry);
    // Empties the log to a bare `HAUL` element and commits.
    bool Clear();
    // Gives the request's unfinished jobs their ids back; false when the log
    // has no entry for it.
    bool SyncWithJobLog(IJobLogEntry& request);
    // The files of the request's last successful update: the replaced
    // manifest first, then each job's first file. False when there is no
    // entry, a job did not succeed, or a record names a path outside the
    // client's manifest, target folders or archive folder, or a job's path
    // holding a backslash or anything to normalise away (nothing is then to
    // be copied or deleted; the records before it stay in the map). The
    // manifest's record carries the client's manifest path, not the log's.
    bool GetRollbackList(IJobLogEntry& request, TransferFileMap& map);
    bool SetManifestAttribute(IJobLogEntry& request, const std::wstring& name, const std::wstring& value);
    bool GetManifestAttribute(IJobLogEntry& request, const std::wstring& name, std::wstring& value);

    // The document's text, for tests and diagnostics.
    std::wstring GetDoc();
    const std::wstring& GetPath() const { return m_path; }

    // Attribute value text: "&", "<", ">", '"' and control characters as
    // references (NUL, which XML cannot hold, as U+FFFD); other text as it is.
    static std::wstring EscapeValue(const std::wstring& value);

private:
    void Load(const QVN::CQvnTime& now);
    // Reloads when the properties' job log path has changed (a new data folder).
    void FollowPath();
    bool ReadFile();
    // Re-reads the file when an earlier read or move aside failed.
    void RetryPending();
    // Positions on the entry; FindManifestEntry without the retry.
    bool Find(const std::wstring& name);
    bool HasUsablePath() const;
    // True when the file is gone from its place (moved or vanished).
    bool MoveAside(const std::wstring& why);
    void Prune(const QVN::CQvnTime& now);
    bool CheckRollbackRecord(IJobLogEntry& request, CTransferFileInfo& record, bool manifest);
    // The document's text and version to write, under the document lock;
    // false, logged, when nothing may be written.
    bool TakeSnapshot(std::wstring& path, std::wstring& text, uint64_t& version);
    // Writes a snapshot under the write lock; an older one than the last
    // attempted is skipped with that attempt's result.
    bool WriteSnapshot(const std::wstring& path, const std::wstring& text, uint64_t version);

    std::recursive_mutex m_lock;
    std::wstring m_path;
    CCryptMarkup m_doc;
    // Why the file in place is not written over: it could not be read
    // (kRead), or it is damaged and could not be moved aside (kMove).
    enum class Pending { kNone, kRead, kMove };
    Pending m_pending = Pending::kNone;
    std::wstring m_pendingWhy;
    uint64_t m_version = 0; // bumped per change of the document (m_lock)

    // Lock order: m_lock, then m_writeLock (never the other way round).
    std::mutex m_writeLock;
    uint64_t m_attempted = 0;  // version of the last write tried (m_writeLock)
    bool m_attemptOk = true;   // and its result
};
