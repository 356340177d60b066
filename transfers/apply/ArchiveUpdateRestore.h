#pragma once
// The executors that move an update's files: archive (production copies to
// the archive folder), update (staged downloads into production), restore
// (archive copies back after a failed update, added files removed) and
// rollback (the last update's archive copies back). Each walks a
// TransferFileMap in key order through one template method and stops at the
// first file that fails. Script records go to the database when the file
// media type says so; every other record is a disk file.
#include "transfers/TransferFileInfo.h"
#include "transfers/apply/RollbackGate.h"

#include <memory>
#include <regex>
#include <string>

class CAbstractFile;
class CApplyJournal;


// Files that outlive a clean-up of the staging or archive folder (packages
// and "ManifestOrd.xml").
const std::wregex& KeptFiles();

class CArchiveUpdateRestore {
public:
    virtual ~CArchiveUpdateRestore() = default;
    virtual bool Execute(TransferFileMap* map) = 0;
    virtual bool PreProcess() = 0;
    virtual bool Hook() = 0;
    virtual bool IsAllowed() = 0;
    virtual bool IsDisposable() = 0;
    virtual bool ProcessFile(CTransferFileInfo* record) = 0;
    virtual bool Process(const std::shared_ptr<CAbstractFile>& source,
                         const std::shared_ptr<CAbstractFile>& destination) = 0;
};

class CDefArchiveUpdateRestore : public CArchiveUpdateRestore {
public:
    // False for a null map, a failed PreProcess or the first failed file.
    bool Execute(TransferFileMap* map) override;
    bool PreProcess() override { return true; }
    bool Hook() override { return true; }
    bool IsAllowed() override { return true; }
    bool IsDisposable() override { return true; }

    // Where the steps record each file's state as it changes (not owned);
    // null records nothing.
    void SetJournal(CApplyJournal* journal) { m_journal = journal; }

protected:
    // The record's file in the database when it is a script and the media
    // type is non-zero, else on disk.
    static std::shared_ptr<CAbstractFile> MakeFile(const std::wstring& stage, const CTransferFileInfo* record,
                                                   const std::wstring& path, const std::wstring& type);
    static bool InDatabase(const CTransferFileInfo* record);
    // The archive folder joined with m_strRelTarget; empty (logged) when the
    // name would leave the archive folder.
    static std::wstring ArchivePath(const std::wstring& archiveDir, const CTransferFileInfo* record);
    // Makes the folder part of a disk path; false when it cannot be made.
    static bool ConfirmFolderOf(const std::wstring& path);

    // Whether the stored files of one Execute share one transaction.
    virtual bool InOneTransaction() const { return false; }

    CApplyJournal* m_journal = nullptr;

private:
    bool ProcessAll(TransferFileMap& map);
};

class CHAULArchiveExecutor : public CDefArchiveUpdateRestore {
public:
    // Cleans the archive folder (but zips and ManifestOrd.xml directly in
    // it) and the database's archive stage, once in this object's life.
    bool PreProcess() override;
    bool ProcessFile(CTransferFileInfo* record) override;
    bool Process(const std::shared_ptr<CAbstractFile>& source,
                 const std::shared_ptr<CAbstractFile>& destination) override;

    void SetArchiveDir(const std::wstring& folder) { m_archiveDir = folder; }

private:
    std::wstring m_archiveDir;
    bool m_clean = true;
};

class CHAULUpdateExecutor : public CDefArchiveUpdateRestore {
public:
    bool ProcessFile(CTransferFileInfo* record) override;
    bool Process(const std::shared_ptr<CAbstractFile>& source,
                 const std::shared_ptr<CAbstractFile>& destination) override;

protected:
    // Safe: every file is journaled as changing before the first one is put
    // in place, so a crash that loses the batch is restored like any other.
    bool InOneTransaction() const override { return true; }
};

class CHAULRestoreExecutor : public CDefArchiveUpdateRestore {
public:
    bool ProcessFile(CTransferFileInfo* record) override;
    bool Process(const std::shared_ptr<CAbstractFile>& source,
                 const std::shared_ptr<CAbstractFile>& destination) override;

    void SetArchiveDir(const std::wstring& folder) { m_archiveDir = folder; }

private:
    std::wstring m_archiveDir;
    CTransferFileInfo* m_record = nullptr; // the file ProcessFile is restoring
};

class CHAULRollbackExecutor : public CDefArchiveUpdateRestore {
public:
    explicit CHAULRollbackExecutor(IRollbackGate* client) : m_client(client) {}
    // The client's answer whether an update may follow a rollback.
    bool IsAllowed() override;
    bool ProcessFile(CTransferFileInfo* record) override;
    bool Process(const std::shared_ptr<CAbstractFile>& source,
                 const std::shared_ptr<CAbstractFile>& destination) override;

    void SetArchiveDir(const std::wstring& folder) { m_archiveDir = folder; }

private:
    std::wstring m_archiveDir;
    IRollbackGate* m_client; // not owned
};
