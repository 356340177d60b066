#include "dataaccess/dao/SQLiteBackupUtil.h"

#include "dataaccess/crypt/PageCodec.h"
#include "dataaccess/db/DatabaseFiles.h"
#include "platform/text/Utf.h"

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace Vaultrow {
namespace {

CLogger s_backupUtilLogger("Vaultrow::CSQLiteBackupUtil");

struct CHandle {
    sqlite3* db = nullptr;
    ~CHandle() { sqlite3_close_v2(db); }
};

int CollectFirst(void* out, int columns, char** values, char**)
{
    if (columns > 0 && values[0] && static_cast<std::string*>(out)->empty())
        *static_cast<std::string*>(out) = values[0];
    return 0;
}

void Verify(sqlite3* db)
{
    std::string check;
    const int rc = sqlite3_exec(db, "PRAGMA quick_check", CollectFirst, &check, nullptr);
    if (rc != SQLITE_OK)
        throw CppSQLite3Exception(rc, sqlite3_errmsg(db));
    if (check != "ok")
        throw CppSQLite3Exception(SQLITE_CORRUPT, ("the copy does not verify: " + check).c_str());
}

} // namespace

CSQLiteBackupUtil::CSQLiteBackupUtil() : CSQLiteDAOBase(s_backupUtilLogger, "CSQLiteBackupUtil") {}

CSQLiteBackupUtil::~CSQLiteBackupUtil() = default;

void CSQLiteBackupUtil::Copy(const std::string& from, const std::string& to)
{
    const std::shared_ptr<CCodecKey> key = m_db->CodecKey();
    CHandle src, dst;
    src.db = CppSQLite3DB::OpenHandle(from, key.get(), m_db->VfsName(), m_db->BusyTimeoutMs());
    Verify(src.db); // also the key check: a foreign file fails here
    dst.db = CppSQLite3DB::OpenHandle(to, key.get(), m_db->VfsName(), m_db->BusyTimeoutMs());
    sqlite3_backup* backup = sqlite3_backup_init(dst.db, "main", src.db, "main");
    if (!backup)
        throw CppSQLite3Exception(sqlite3_errcode(dst.db), sqlite3_errmsg(dst.db));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_db->BusyTimeoutMs());
    int rc;
    while ((rc = sqlite3_backup_step(backup, -1)) == SQLITE_BUSY || rc == SQLITE_LOCKED) {
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const int finish = sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE || finish != SQLITE_OK)
        throw CppSQLite3Exception(rc != SQLITE_DONE ? rc : finish, sqlite3_errmsg(dst.db));
}

bool CSQLiteBackupUtil::Backup(QVN::basic_stringex<wchar_t> database, QVN::basic_stringex<wchar_t> backup)
{
    // Reads only (and refuses a connection that is not open); the copies go
    // through connections of their own.
    m_db->BeginReadTransaction();
    bool ok = false;
    const std::string target = Platform::WideToUtf8(backup);
    const std::string temp = target + ".partial";
    try {
        RemoveDatabaseFile(temp);
        // The copy holds what the database holds: root-only like it. SQLite
        // keeps the mode of a file that exists, and its journal follows.
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            throw CppSQLite3Exception(SQLITE_CANTOPEN, "cannot create the backup file");
        ::fchmod(fd, 0600); // whatever the umask
        ::close(fd);
        Copy(Platform::WideToUtf8(database), temp);
        // The copy holds every commit, those still in the database's log
        // too. A log or index left from an earlier backup of that name
        // would be played into this one.
        for (const char* suffix : kDatabaseSideFiles)
            ::unlink((target + suffix).c_str());
        ok = std::rename(temp.c_str(), target.c_str()) == 0;
        if (!ok)
            QVN_LOG(s_backupUtilLogger, ERROR, L"Backup() cannot replace " << backup.c_str());
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_backupUtilLogger, "Backup", e);
    }
    if (!ok)
        RemoveDatabaseFile(temp);
    m_db->RollbackTransaction();
    return ok;
}

bool CSQLiteBackupUtil::Restore(QVN::basic_stringex<wchar_t> database, QVN::basic_stringex<wchar_t> backup)
{
    // No write lock of this connection: the copy writes the database
    // through a connection of its own.
    m_db->BeginReadTransaction();
    bool ok = true;
    const std::string source = Platform::WideToUtf8(backup);
    if (::access(source.c_str(), F_OK) == 0) {
        try {
            Copy(source, Platform::WideToUtf8(database));
            // The backup may come from an older schema: every connection
            // checks its version again before its next user.
            CppSQLite3DB::SchemaMayHaveChanged();
            if (!RemoveDatabaseFile(source))
                QVN_LOG(s_backupUtilLogger, WARN, L"Restore() cannot delete " << backup.c_str());
        } catch (const CppSQLite3Exception& e) {
            VAULTROW_LOG_DESC(s_backupUtilLogger, "Restore", e);
            ok = false; // the backup stays for another attempt
        }
    }
    m_db->RollbackTransaction();
    return ok;
}

} // namespace Vaultrow
