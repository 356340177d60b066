#pragma once
// One connection to an SQLite database through the page codec, with
// transaction control and the reference count of boost::intrusive_ptr
// (a connection whose count drops to 0 goes back to the pool).
#include "dataaccess/db/CppSQLite3Exception.h"
#include "dataaccess/db/CppSQLite3Query.h"
#include "dataaccess/db/CppSQLite3Statement.h"
#include "dataaccess/VaultrowApi.h"

#include <atomic>
#include <memory>
#include <string>

struct sqlite3;
struct sqlite3_file;
class CSQLiteDBKey;
class CSQLiteSchemaUpdater;
namespace Vaultrow {
class CCodecKey;
}

class IDBConnection {
public:
    virtual void BeginTransaction() = 0;
    virtual void CommitTransaction() = 0;
    virtual void RollbackTransaction() = 0;
    virtual bool IsInTransaction() = 0;
    virtual ~IDBConnection();
};

class CppSQLite3DB : public IDBConnection {
public:
    static constexpr int kKeyLength = 256;

    CppSQLite3DB();
    ~CppSQLite3DB() override;
    CppSQLite3DB(const CppSQLite3DB&) = delete;
    CppSQLite3DB& operator=(const CppSQLite3DB&) = delete;

    // A transaction that will write: it holds the write lock from its start
    // (waiting up to the busy time-out for another writer), so a write after
    // a read in it never fails as busy.
    void BeginTransaction() override;
    // A transaction that only reads: no lock until its first statement.
    void BeginReadTransaction();
    void CommitTransaction() override;
    // Clears the flag, then rolls back; nothing when no transaction is open.
    void RollbackTransaction() override;
    bool IsInTransaction() override { return m_inTransaction; }

    // One open attempt with a 256-byte key (null: plain): 0 when the key
    // fits (or the file is new), SQLITE_NOTADB (26) when it does not, any
    // other code as SQLite answered the probe. Throws when the file cannot
    // be opened at all.
    int OpenOne(const std::string& path, const unsigned char* key);
    int OpenOne(const wchar_t* path, const unsigned char* key);
    // Opens with the first candidate that fits and stores its index as the
    // key's selection. NOTADB tries the next candidate; any other failure
    // throws. When no candidate fits, the connection stays closed. A file
    // of the page codec's first format is converted once (as by Rekey, under
    // the key that fits); when that fails it is logged and the file stays.
    // The connection then writes through SQLite's write-ahead log with
    // synchronous=NORMAL: no sync per commit, one per checkpoint; a commit
    // survives a crash of the process (not a power loss before the next
    // checkpoint). A file still in the first format keeps its rollback
    // journal.
    void Open(const std::string& path, CSQLiteDBKey* key);
    void Open(const wchar_t* path, CSQLiteDBKey* key);
    // Re-encrypts the database under candidate 0's key (no candidate: plain):
    // a copy through the backup API into a new file, verified, then renamed
    // over the database under an exclusive lock; the connection is reopened
    // on the new file. A database in write-ahead-log mode is switched to its
    // rollback journal for the copy (its log checkpointed and removed), which
    // needs it to be this process's only connection to it: else it throws
    // SQLITE_BUSY and nothing changes.
    void Rekey(CSQLiteDBKey* key);
    void Close();

    int ExecDML(const char* sql);
    int ExecDML(const wchar_t* sql);
    int ExecScalar(const char* sql);
    int ExecScalar(const wchar_t* sql);
    CppSQLite3Query ExecQuery(const char* sql);
    CppSQLite3Query ExecQuery(const wchar_t* sql);
    // A statement for the text: one of the connection's idle ones when it
    // has one (reset, nothing bound), else newly compiled. Either way it goes
    // back to the connection's cache at its end (Finalize or destructor).
    CppSQLite3Statement CompileStatement(const wchar_t* sql);
    CppSQLite3Statement CompileStatement(const std::wstring& sql);
    // The same, taken only at the statement's first bind or run: an object
    // that uses one or two of its statements pays for those only. Throws
    // "Database not open" at once; `sql` must outlive the statement.
    CppSQLite3Statement DeferStatement(const std::wstring& sql);
    // The idle statements kept for the text (for tests and tools).
    std::size_t IdleStatementCount(const std::wstring& sql) const;
    std::size_t IdleStatementCount() const;

    // Runs the missing versions, each in its own BEGIN IMMEDIATE transaction
    // that re-reads the stored version first and stores the new one.
    void UpgradeSchema(CSQLiteSchemaUpdater* updater);

    // Whether the schema was brought to the current version on this handle
    // since anything in the process last replaced the database's contents
    // (a restore); each open handle is checked once, not per use.
    bool SchemaChecked() const;
    void SetSchemaChecked();
    static void SchemaMayHaveChanged();

    // The path as opened (UTF-8).
    const std::string& Path() const { return m_path; }
    void CheckDB() const;
    bool IsOpen() const { return m_db != nullptr; }
    bool CreatedNew() const { return m_createdNew; }
    // The SQLite handle, for the backup API; null while closed.
    sqlite3* Handle() const { return m_db; }
    // The codec key of the open file (null: plain).
    std::shared_ptr<Vaultrow::CCodecKey> CodecKey() const { return m_codecKey; }
    int BusyTimeoutMs() const { return m_busyTimeoutMs; }
    // For later opens (60000 ms by default).
    void SetBusyTimeoutMs(int ms) { m_busyTimeoutMs = ms; }

    // The VFS later opens use (the page codec by default); for tools and
    // tests that stack the codec over another VFS.
    void SetVfsName(const std::string& name) { m_vfs = name; }
    const std::string& VfsName() const { return m_vfs; }

    // Opens `path` with a codec key through `vfs`; the handle or an exception.
    static sqlite3* OpenHandle(const std::string& path, const Vaultrow::CCodecKey* key, const std::string& vfs,
                               int busyTimeoutMs);

    int AddRef() { return ++m_refCount; }
    int ReleaseRef() { return --m_refCount; }
    int RefCount() const { return m_refCount; }

private:
    void ExecRaw(const char* sql);
    int Probe();
    // Rekey with the raw 256-byte key (null: plain).
    void RekeyTo(const unsigned char* raw);
    // Copies a file of the codec's first format into the current one.
    void ConvertFirstFormat(const unsigned char* key);
    // The write-ahead log and synchronous=NORMAL; logged and left in the
    // rollback journal when SQLite cannot switch.
    void UseWriteAheadLog();
    // The journal mode SQLite reports for the connection ("wal", "delete"...).
    std::string JournalMode(const char* pragma = "PRAGMA journal_mode");
    void CloseHandle();
    sqlite3_file* MainFile() const;
    void BeginCopyLock();
    void LockExclusive();
    void UnlockToShared();

    sqlite3* m_db = nullptr;
    int m_busyTimeoutMs = 60000;
    std::atomic<int> m_refCount{0};
    bool m_inTransaction = false;
    bool m_createdNew = false;
    std::string m_path;
    std::shared_ptr<Vaultrow::CCodecKey> m_codecKey;
    std::string m_vfs;
    // Statements of the open handle; made on first use, closed with it.
    std::shared_ptr<Vaultrow::CStatementCache> m_statements;
    // The process's schema epoch at this handle's check (0: not checked).
    unsigned m_schemaEpoch = 0;
};

// The hooks of boost::intrusive_ptr: the last release hands the connection
// back to the pool (or deletes it when it is unusable). The connection class
// stays inside the library; the hooks are exported because a caller of
// CSQLiteDBUtil::GetSystemDatabase holds and releases the pointer it returns.
VAULTROW_API void intrusive_ptr_add_ref(CppSQLite3DB* db);
VAULTROW_API void intrusive_ptr_release(CppSQLite3DB* db);
