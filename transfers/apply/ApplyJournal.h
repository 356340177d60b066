#pragma once
// CApplyJournal: what an update has changed in production so far, kept on
// disk so that a crash in the middle of applying it never leaves a
// half-updated agent. "HAULApply.journal" in the Cfg folder (root's, 0600):
// the update and delete maps and the archive folder first, then a line per
// state change of a file. A disk file's archive state needs no sync of its
// own (it is a copy: production has not changed); a database record is
// moved into the archive stage, so its state is synced first. Before the
// first file is put in place
// every file of the update is marked as changing and the journal synced, so
// it always names every file that may have changed. The file goes when the
// update or its restore ends.
//
// A journal found at start (a process died mid-apply) is replayed with the
// restore executor and removed: Recover, once per process, before the first
// ScheduleDownload, ApplyUpdate or Rollback goes on. An open journal is held
// by one object of the process (a mutex) and is flock'ed, so no other
// process replays a live one.
#include "platform/fs/Fd.h"
#include "transfers/TransferFileInfo.h"

#include <map>
#include <mutex>
#include <string>

class CApplyJournal {
public:
    CApplyJournal() = default;
    // Closes the file and leaves it (see Keep).
    ~CApplyJournal();
    CApplyJournal(const CApplyJournal&) = delete;
    CApplyJournal& operator=(const CApplyJournal&) = delete;

    // "<data folder>Cfg/HAULApply.journal".
    static std::wstring Path();

    // Writes both maps (the delete map may be null) and the archive folder
    // and syncs them. A journal already there is replayed first. False,
    // logged, when that fails: nothing may change. Blocks while another
    // object of the process has a journal open.
    bool Begin(const TransferFileMap& update, const TransferFileMap* deleted, const std::wstring& archiveDir);
    // Appends the record's apply and archive states; synced when `sync`.
    // True for a record the journal does not hold or when none is open.
    bool RecordState(const CTransferFileInfo* record, bool sync);
    // Every record of `map` may change from now on: each is written with
    // apply state 2, and the journal synced once. A replay then restores
    // them all, which for a file not yet reached puts back the same bytes
    // (or finds no added file): one sync instead of one per file.
    bool RecordPending(const TransferFileMap& map);
    // The record is back as it was: a replay leaves it alone.
    bool RecordRestored(const CTransferFileInfo* record);
    bool Sync();
    // Closes and removes the file.
    bool End();
    // Closes the file and leaves it for the next start to replay.
    void Keep();
    bool IsOpen() const { return m_fd >= 0; }

    // Called by the update step after each file is put in place.
    static void AfterFileApplied();
    // For tests: a function AfterFileApplied calls (null: none).
    static void SetAfterFileHook(void (*hook)());
    // Called by the restore step after each file is back.
    static void AfterFileRestored();
    static void SetAfterRestoreHook(void (*hook)());

    // Replays a journal left behind, then removes it. True when there was
    // none or production is restored; a journal that is not root's own
    // regular file, or that cannot be replayed, is moved aside with an ERROR.
    static bool Recover();
    // Recover, the first time a process asks.
    static void RecoverOnce();

private:
    bool Append(const std::string& line, bool sync);
    std::string RecordId(const CTransferFileInfo* record) const;
    bool Create(const std::wstring& path);
    void Close();
    // Recover on the journal `name` of the open folder `dirFd`.
    static bool RecoverIn(int dirFd, const std::string& name, const std::string& path);

    std::unique_lock<std::mutex> m_hold;
    int m_fd = -1;
    // The Cfg folder, opened once: the journal is created, removed and
    // moved aside by name in it, never by a path walked again.
    Platform::CFd m_dir;
    std::string m_name;
    std::string m_path;
    // Records by address: "<map> <index>" as written in the journal.
    std::map<const CTransferFileInfo*, std::string> m_ids;
};
