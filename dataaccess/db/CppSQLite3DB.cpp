#include "dataaccess/db/CppSQLite3DB.h"

#include "dataaccess/crypt/PageCodec.h"
#include "dataaccess/crypt/SQLiteDBKey.h"
#include "dataaccess/db/DatabaseFiles.h"
#include "dataaccess/crypt/LockWait.h"
#include "dataaccess/db/SQLiteSchemaUpdater.h"
#include "logging/Logger.h"
#include "platform/fs/FileIo.h"
#include "platform/text/Utf.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <thread>

namespace {

constexpr int kOpenBusyRetries = 50;

// Moves on whenever the database's contents may have been replaced in this
// process; a handle checked at an older epoch checks its schema again.
std::atomic<unsigned> g_schemaEpoch{1};

CLogger s_cppSQLite3DBLogger("Vaultrow::CppSQLite3DB");

// Closes a handle when the scope ends unless released.
struct CHandleGuard {
    sqlite3* db;
    ~CHandleGuard()
    {
        if (db)
            sqlite3_close_v2(db);
    }
};

int CollectFirst(void* out, int columns, char** values, char**)
{
    if (columns > 0 && values[0] && static_cast<std::string*>(out)->empty())
        *static_cast<std::string*>(out) = values[0];
    return 0;
}

// Whether the file's first bytes, read through the key, are not SQLite's
// header. Decided before SQLite looks at a hot journal: under a wrong key
// it would read the journal as garbage, then delete it without playing it
// back. A new, empty or short file is left to the probe.
bool HeaderRejectsKey(sqlite3* db)
{
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file || !file->pMethods)
        return false;
    static const char kHeader[16] = "SQLite format 3";
    char header[sizeof kHeader];
    if (file->pMethods->xRead(file, header, sizeof header, 0) != SQLITE_OK)
        return false;
    return std::memcmp(header, kHeader, sizeof kHeader) != 0;
}

// The reserved bytes at the end of each page, from the header of the open
// database; -1 when it cannot be read.
int ReservedBytes(sqlite3* db)
{
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file || !file->pMethods)
        return -1;
    unsigned char header[24];
    if (file->pMethods->xRead(file, header, sizeof header, 0) != SQLITE_OK)
        return -1;
    return header[20];
}

// Fills the empty file `temp` with the database of `src` (the file `path`
// under `srcKey`) under `key`, and returns a handle on the copy. The backup
// API copies pages as they are, reserved bytes included; a source with
// fewer reserved bytes than the codec keeps for nonce and tag (a plain file,
// or one of the first, untagged format) is rebuilt instead by VACUUM INTO,
// from a second connection that reads under the lock the caller holds.
sqlite3* CopyDatabase(sqlite3* src, const std::string& path, const Vaultrow::CCodecKey* srcKey,
                      const std::string& temp, const Vaultrow::CCodecKey* key, const std::string& vfs,
                      int busyTimeoutMs)
{
    if (key && ReservedBytes(src) < Vaultrow::CPageCodecVfs::kReservedBytes) {
        CHandleGuard reader{CppSQLite3DB::OpenHandle(path, srcKey, vfs, busyTimeoutMs)};
        int reserve = Vaultrow::CPageCodecVfs::kReservedBytes; // VACUUM INTO gives the copy what main asks for
        sqlite3_file_control(reader.db, "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve);
        const std::string sql = "VACUUM INTO '" + Vaultrow::CPageCodecVfs::BuildUri(temp, key) + "'";
        char* error = nullptr;
        const int rc = sqlite3_exec(reader.db, sql.c_str(), nullptr, nullptr, &error);
        if (rc != SQLITE_OK) {
            const std::string message = error ? error : sqlite3_errmsg(reader.db);
            sqlite3_free(error);
            throw CppSQLite3Exception(rc, message.c_str());
        }
        return CppSQLite3DB::OpenHandle(temp, key, vfs, busyTimeoutMs);
    }
    CHandleGuard dest{CppSQLite3DB::OpenHandle(temp, key, vfs, busyTimeoutMs)};
    sqlite3_backup* backup = sqlite3_backup_init(dest.db, "main", src, "main");
    if (!backup)
        throw CppSQLite3Exception(sqlite3_errcode(dest.db), sqlite3_errmsg(dest.db));
    const int step = sqlite3_backup_step(backup, -1);
    const int finish = sqlite3_backup_finish(backup);
    if (step != SQLITE_DONE || finish != SQLITE_OK)
        throw CppSQLite3Exception(step != SQLITE_DONE ? step : finish, sqlite3_errmsg(dest.db));
    sqlite3* copy = dest.db;
    dest.db = nullptr;
    return copy;
}

} // namespace

IDBConnection::~IDBConnection() = default;

CppSQLite3DB::CppSQLite3DB() : m_vfs(Vaultrow::CPageCodecVfs::DefaultName()) {}

CppSQLite3DB::~CppSQLite3DB()
{
    CloseHandle();
}

void CppSQLite3DB::CloseHandle()
{
    if (m_statements) {
        // Finalized before the close: a statement left behind would keep
        // the handle alive as a zombie.
        m_statements->Close();
        m_statements.reset();
    }
    m_schemaEpoch = 0;
    if (m_db) {
        if (!sqlite3_get_autocommit(m_db))
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close_v2(m_db);
    }
    m_db = nullptr;
    m_inTransaction = false;
}

void CppSQLite3DB::Close()
{
    CloseHandle();
}

void CppSQLite3DB::CheckDB() const
{
    if (!m_db)
        throw CppSQLite3Exception(CPPSQLITE_ERROR, "Database not open");
}

sqlite3* CppSQLite3DB::OpenHandle(const std::string& path, const Vaultrow::CCodecKey* key, const std::string& vfs,
                                  int busyTimeoutMs)
{
    if (vfs == Vaultrow::CPageCodecVfs::DefaultName())
        Vaultrow::CPageCodecVfs::Register();
    const std::string uri = Vaultrow::CPageCodecVfs::BuildUri(path, key);
    // A connection serves one user (one thread) at a time, handed over
    // through the pool's lock: SQLite's own lock around every call (several
    // per column read) would guard nothing.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    sqlite3* db = nullptr;
    int rc = SQLITE_BUSY;
    for (int attempt = 0; attempt < kOpenBusyRetries; ++attempt) {
        rc = sqlite3_open_v2(uri.c_str(), &db, flags, vfs.c_str());
        if (rc != SQLITE_BUSY)
            break;
        sqlite3_close_v2(db);
        db = nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (rc != SQLITE_OK) {
        const std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        throw CppSQLite3Exception(rc, message.c_str());
    }
    // Woken when a connection of this process lets its lock go, rather
    // than SQLite's sleeps of growing length.
    Vaultrow::CLockWait::Install(db, busyTimeoutMs);
    if (key)
        Vaultrow::CPageCodecVfs::PrepareNewFile(db); // room for the page tags in a database yet to be made
    return db;
}

int CppSQLite3DB::Probe()
{
    const int rc = sqlite3_exec(m_db, "select * from faketable", nullptr, nullptr, nullptr);
    return rc == SQLITE_ERROR ? 0 : rc;
}

int CppSQLite3DB::OpenOne(const wchar_t* path, const unsigned char* key)
{
    return OpenOne(Platform::WideToUtf8(path ? path : L""), key);
}

int CppSQLite3DB::OpenOne(const std::string& path, const unsigned char* key)
{
    CloseHandle();
    std::shared_ptr<Vaultrow::CCodecKey> codecKey;
    if (key) {
        codecKey = Vaultrow::CCodecKey::Create(key, kKeyLength);
        if (!codecKey)
            throw CppSQLite3Exception(SQLITE_ERROR, "Cannot set the database key");
    }
    m_db = OpenHandle(path, codecKey.get(), m_vfs, m_busyTimeoutMs);
    m_codecKey = codecKey;
    m_path = path; // Rekey works next to this file
    if (HeaderRejectsKey(m_db))
        return SQLITE_NOTADB;
    try {
        Vaultrow::RefuseForeignLog(m_db, m_path);
    } catch (...) {
        CloseHandle(); // never pooled
        throw;
    }
    return Probe();
}

void CppSQLite3DB::Open(const wchar_t* path, CSQLiteDBKey* key) { Open(Platform::WideToUtf8(path ? path : L""), key); }

void CppSQLite3DB::Open(const std::string& path, CSQLiteDBKey* key)
{
    // A file made empty (before SQLite wrote to it) still makes a new database.
    m_createdNew = Vaultrow::CreatePrivateDatabaseFile(path);
    std::unique_ptr<CSQLiteDBKey> own;
    if (!key) {
        own = std::make_unique<CSQLiteDBKey>();
        key = own.get();
    }
    if (key->GetKeyCount() == 0)
        key->AddKey(CSQLiteDBKey::KIND_PLAIN, 0);
    m_path = path;
    for (int i = 0; i < key->GetKeyCount(); ++i) {
        const int rc = OpenOne(path, key->GetKey(i));
        if (rc == SQLITE_OK) {
            key->SetSelected(i);
            ConvertFirstFormat(key->GetKey(i));
            UseWriteAheadLog();
            return;
        }
        const std::string message = sqlite3_errmsg(m_db);
        if (rc != SQLITE_NOTADB) {
            // Busy, I/O error...: not a verdict on the key.
            CloseHandle();
            throw CppSQLite3Exception(rc, message.c_str());
        }
        const int closed = sqlite3_close(m_db);
        if (closed != SQLITE_OK) {
            const std::string closeMessage = sqlite3_errmsg(m_db);
            CloseHandle();
            throw CppSQLite3Exception(closed, closeMessage.c_str());
        }
        m_db = nullptr;
        m_codecKey.reset();
    }
}

void CppSQLite3DB::ExecRaw(const char* sql)
{
    CheckDB();
    char* error = nullptr;
    const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        const std::string message = error ? error : sqlite3_errmsg(m_db);
        sqlite3_free(error);
        throw CppSQLite3Exception(rc, message.c_str());
    }
}

void CppSQLite3DB::BeginTransaction()
{
    // The write lock now, where SQLite waits for another writer: asked for
    // later, after a read in the transaction, it fails at once (waiting
    // there could deadlock) and the write would be lost.
    ExecRaw("BEGIN IMMEDIATE");
    m_inTransaction = true;
}

void CppSQLite3DB::BeginReadTransaction()
{
    ExecRaw("BEGIN");
    m_inTransaction = true;
}

void CppSQLite3DB::CommitTransaction()
{
    ExecRaw("COMMIT");
    m_inTransaction = false;
}

void CppSQLite3DB::RollbackTransaction()
{
    if (!m_inTransaction)
        return;
    m_inTransaction = false;
    CheckDB();
    if (sqlite3_get_autocommit(m_db))
        return; // SQLite has already rolled it back (a failed COMMIT can)
    ExecRaw("ROLLBACK");
}

int CppSQLite3DB::ExecDML(const char* sql)
{
    ExecRaw(sql ? sql : "");
    return sqlite3_changes(m_db);
}

int CppSQLite3DB::ExecDML(const wchar_t* sql)
{
    return ExecDML(Platform::WideToUtf8(sql ? sql : L"").c_str());
}

int CppSQLite3DB::ExecScalar(const char* sql)
{
    CppSQLite3Query q = ExecQuery(sql);
    if (q.Eof() || q.NumFields() < 1)
        throw CppSQLite3Exception(CPPSQLITE_ERROR, "Invalid scalar query");
    return static_cast<int>(std::wcstol(q.GetStringField(0, L"0"), nullptr, 10));
}

int CppSQLite3DB::ExecScalar(const wchar_t* sql)
{
    return ExecScalar(Platform::WideToUtf8(sql ? sql : L"").c_str());
}

CppSQLite3Query CppSQLite3DB::ExecQuery(const char* sql)
{
    CheckDB();
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(m_db, sql ? sql : "", -1, &stmt, nullptr);
    if (rc != SQLITE_OK)
        throw CppSQLite3Exception(rc, sqlite3_errmsg(m_db));
    if (!stmt)
        throw CppSQLite3Exception(CPPSQLITE_ERROR, "Invalid scalar query");
    const int step = sqlite3_step(stmt);
    if (step == SQLITE_DONE || step == SQLITE_ROW)
        return CppSQLite3Query(m_db, stmt, step == SQLITE_DONE, true);
    const int fr = sqlite3_finalize(stmt);
    throw CppSQLite3Exception(fr != SQLITE_OK ? fr : step, sqlite3_errmsg(m_db));
}

CppSQLite3Query CppSQLite3DB::ExecQuery(const wchar_t* sql)
{
    return ExecQuery(Platform::WideToUtf8(sql ? sql : L"").c_str());
}

CppSQLite3Statement CppSQLite3DB::CompileStatement(const wchar_t* sql)
{
    CheckDB();
    return CompileStatement(std::wstring(sql ? sql : L""));
}

CppSQLite3Statement CppSQLite3DB::CompileStatement(const std::wstring& sql)
{
    CheckDB();
    if (!m_statements)
        m_statements = std::make_shared<Vaultrow::CStatementCache>(m_db);
    Vaultrow::CStatementCache::CSlot* slot = nullptr;
    if (sqlite3_stmt* idle = m_statements->Take(sql, slot))
        return CppSQLite3Statement(m_db, idle, m_statements, slot);
    const std::string utf8 = Platform::WideToUtf8(sql);
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(m_db, utf8.c_str(), -1, &stmt, nullptr);
    if (rc != SQLITE_OK)
        throw CppSQLite3Exception(rc, sqlite3_errmsg(m_db));
    // Empty text compiles to no statement: nothing to keep.
    return stmt ? CppSQLite3Statement(m_db, stmt, m_statements, slot) : CppSQLite3Statement(m_db, nullptr);
}

CppSQLite3Statement CppSQLite3DB::DeferStatement(const std::wstring& sql)
{
    CheckDB();
    return CppSQLite3Statement(*this, sql);
}

std::size_t CppSQLite3DB::IdleStatementCount(const std::wstring& sql) const
{
    return m_statements ? m_statements->IdleCount(sql) : 0;
}

std::size_t CppSQLite3DB::IdleStatementCount() const
{
    return m_statements ? m_statements->IdleCount() : 0;
}

bool CppSQLite3DB::SchemaChecked() const
{
    return m_db && m_schemaEpoch == g_schemaEpoch.load();
}

void CppSQLite3DB::SetSchemaChecked()
{
    m_schemaEpoch = m_db ? g_schemaEpoch.load() : 0;
}

void CppSQLite3DB::SchemaMayHaveChanged()
{
    unsigned next = g_schemaEpoch.load();
    // Never 0, the value of a handle that was not checked.
    while (!g_schemaEpoch.compare_exchange_weak(next, next + 1 == 0 ? 1 : next + 1)) {
    }
}

void CppSQLite3DB::UpgradeSchema(CSQLiteSchemaUpdater* updater)
{
    CheckDB();
    if (!updater)
        return;
    const int target = updater->GetMax();
    for (;;) {
        // One version per transaction; the version is read inside it, so a
        // second process that upgraded meanwhile is seen, never repeated.
        ExecRaw("BEGIN IMMEDIATE");
        m_inTransaction = true;
        try {
            // Reading the schema table checks the schema cookie: a database
            // whose contents were replaced (a restore) has its schema read
            // again, or ALTER would judge by the old one.
            ExecScalar("select count(*) from sqlite_master");
            const int version = ExecScalar("pragma user_version");
            if (version >= target) {
                CommitTransaction();
                return;
            }
            for (const std::wstring& statement : updater->GetStatements(version + 1))
                ExecDML(statement.c_str());
            ExecRaw(("pragma user_version=" + std::to_string(version + 1)).c_str());
            CommitTransaction();
        } catch (...) {
            m_inTransaction = false;
            if (m_db && !sqlite3_get_autocommit(m_db))
                sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }
}

sqlite3_file* CppSQLite3DB::MainFile() const
{
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(m_db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file || !file->pMethods)
        throw CppSQLite3Exception(SQLITE_ERROR, "Cannot lock the database file");
    return file;
}

void CppSQLite3DB::BeginCopyLock()
{
    // A read transaction plus the reserved lock: readers go on, no writer can
    // start. A writer already active keeps its lock; we step back and retry
    // rather than wait on it while holding ours.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_busyTimeoutMs);
    for (;;) {
        ExecRaw("BEGIN");
        int rc = SQLITE_OK;
        try {
            ExecRaw("SELECT count(*) FROM sqlite_master");
            sqlite3_file* file = MainFile();
            rc = file->pMethods->xLock(file, SQLITE_LOCK_RESERVED);
        } catch (...) {
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
        if (rc == SQLITE_OK)
            return;
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        if (rc != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline)
            throw CppSQLite3Exception(rc, "database is locked");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void CppSQLite3DB::LockExclusive()
{
    sqlite3_file* file = MainFile();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_busyTimeoutMs);
    int rc;
    while ((rc = file->pMethods->xLock(file, SQLITE_LOCK_EXCLUSIVE)) == SQLITE_BUSY &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (rc != SQLITE_OK)
        throw CppSQLite3Exception(rc, "database is locked");
}

void CppSQLite3DB::UnlockToShared()
{
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(m_db, "main", SQLITE_FCNTL_FILE_POINTER, &file) == SQLITE_OK && file && file->pMethods)
        file->pMethods->xUnlock(file, SQLITE_LOCK_SHARED);
}

void CppSQLite3DB::Rekey(CSQLiteDBKey* key)
{
    RekeyTo((key && key->GetKeyCount() > 0) ? key->GetKey(0) : nullptr);
}

void CppSQLite3DB::RekeyTo(const unsigned char* raw)
{
    CheckDB();
    if (m_inTransaction || !sqlite3_get_autocommit(m_db))
        throw CppSQLite3Exception(CPPSQLITE_ERROR, "Cannot re-key inside a transaction");
    std::shared_ptr<Vaultrow::CCodecKey> newKey;
    if (raw) {
        newKey = Vaultrow::CCodecKey::Create(raw, kKeyLength);
        if (!newKey)
            throw CppSQLite3Exception(SQLITE_ERROR, "Cannot set the database key");
    }
    const std::string path = m_path;
    const std::string temp = path + ".rekey";
    bool ownTemp = false;
    // The copy replaces the file by rename: a log left next to it would be
    // played into the new file. The log is emptied into the database and
    // removed first, which SQLite does only for its last connection.
    const bool wasWal = JournalMode() == "wal";
    if (wasWal && JournalMode("PRAGMA journal_mode=DELETE") != "delete")
        throw CppSQLite3Exception(SQLITE_BUSY, "Cannot re-key while another connection uses the database's log");

    // No writer can commit while the copy is made; the exclusive lock is
    // taken only for the rename.
    BeginCopyLock();
    try {
        // Another connection replaced the file since this one opened it:
        // copying ours would undo everything written to the new one.
        int moved = 0;
        const int movedRc = sqlite3_file_control(m_db, "main", SQLITE_FCNTL_HAS_MOVED, &moved);
        if ((movedRc != SQLITE_OK && movedRc != SQLITE_NOTFOUND) || moved)
            throw CppSQLite3Exception(SQLITE_ERROR, "The database file was replaced; reopen before re-keying");
        // Only the holder of the reserved lock on the current file may touch
        // the copy: before it, another process's copy may be in the making.
        // What is left now is a dead re-key's.
        Vaultrow::RemoveDatabaseFile(temp);
        // The copy takes the database's mode (its journal takes the copy's).
        struct stat st {};
        const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0600;
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            throw CppSQLite3Exception(SQLITE_CANTOPEN, "Cannot create the re-keyed copy");
        ownTemp = true;
        const bool modeSet = ::fchmod(fd, mode) == 0;
        ::close(fd);
        if (!modeSet)
            throw CppSQLite3Exception(SQLITE_IOERR, "Cannot create the re-keyed copy");
        CHandleGuard dest{CopyDatabase(m_db, path, m_codecKey.get(), temp, newKey.get(), m_vfs, m_busyTimeoutMs)};
        std::string check;
        const int rc = sqlite3_exec(dest.db, "PRAGMA quick_check", CollectFirst, &check, nullptr);
        if (rc != SQLITE_OK || check != "ok")
            throw CppSQLite3Exception(rc != SQLITE_OK ? rc : SQLITE_CORRUPT, "The re-keyed copy does not verify");
        const int closed = sqlite3_close(dest.db);
        dest.db = nullptr;
        if (closed != SQLITE_OK)
            throw CppSQLite3Exception(closed, "Cannot close the re-keyed copy");
        LockExclusive();
        if (::rename(temp.c_str(), path.c_str()) != 0)
            throw CppSQLite3Exception(SQLITE_IOERR, "Cannot replace the database file");
        Platform::SyncFolderOf(path);
    } catch (...) {
        if (ownTemp)
            ::unlink(temp.c_str());
        UnlockToShared();
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        if (wasWal)
            UseWriteAheadLog();
        throw;
    }
    UnlockToShared();
    sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    CloseHandle();
    m_db = OpenHandle(path, newKey.get(), m_vfs, m_busyTimeoutMs);
    m_codecKey = newKey;
    const int probe = Probe();
    if (probe != SQLITE_OK) {
        const std::string message = sqlite3_errmsg(m_db);
        CloseHandle();
        throw CppSQLite3Exception(probe, message.c_str());
    }
    if (wasWal)
        UseWriteAheadLog();
}

std::string CppSQLite3DB::JournalMode(const char* pragma)
{
    CheckDB();
    std::string mode;
    char* error = nullptr;
    const int rc = sqlite3_exec(m_db, pragma, CollectFirst, &mode, &error);
    if (rc != SQLITE_OK) {
        const std::string message = error ? error : sqlite3_errmsg(m_db);
        sqlite3_free(error);
        throw CppSQLite3Exception(rc, message.c_str());
    }
    return mode;
}

void CppSQLite3DB::UseWriteAheadLog()
{
    if (Vaultrow::CPageCodecVfs::FileFormat(m_db) == Vaultrow::CPageCodecVfs::FORMAT_LEGACY)
        return; // its conversion failed and was logged; the first format has no room for log tags
    try {
        const std::string mode = JournalMode("PRAGMA journal_mode=WAL");
        if (mode != "wal") {
            QVN_LOG(s_cppSQLite3DBLogger, WARN,
                    L"Open() " << Platform::Utf8ToWide(m_path) << L" keeps its " << Platform::Utf8ToWide(mode)
                               << L" journal: SQLite cannot use a write-ahead log there");
            return;
        }
        // Commits reach the log without a sync; the checkpoints sync.
        ExecRaw("PRAGMA synchronous=NORMAL");
    } catch (const CppSQLite3Exception& e) {
        QVN_LOG(s_cppSQLite3DBLogger, WARN,
                L"Open() " << Platform::Utf8ToWide(m_path) << L" keeps its rollback journal for now: "
                           << e.ErrorMessageW());
    }
}

// A database of the first page format (no tags) is copied once into the
// authenticated one under the key that opened it. A failed copy leaves the
// file as it was and in use; the next open tries again.
void CppSQLite3DB::ConvertFirstFormat(const unsigned char* key)
{
    if (!key || Vaultrow::CPageCodecVfs::FileFormat(m_db) != Vaultrow::CPageCodecVfs::FORMAT_LEGACY)
        return;
    try {
        RekeyTo(key);
        QVN_LOG(s_cppSQLite3DBLogger, INFO,
                L"Open() " << Platform::Utf8ToWide(m_path) << L" converted to the authenticated page format");
    } catch (const CppSQLite3Exception& e) {
        QVN_LOG(s_cppSQLite3DBLogger, ERROR,
                L"Open() cannot convert " << Platform::Utf8ToWide(m_path)
                                          << L" to the authenticated page format, "
                                             L"keeping the old one: "
                                          << e.ErrorMessageW());
        if (!IsOpen())
            throw;
    }
}
