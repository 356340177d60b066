#include "dataaccess/SQLiteDBUtil.h"

#include "dataaccess/db/SQLite3DBPool.h"
#include "dataaccess/crypt/SQLiteDBKey.h"
#include "dataaccess/db/DatabaseFiles.h"
#include "dataaccess/db/SQLiteSchemaUpdater.h"
#include "logging/Logger.h"
#include "platform/registry/Registry.h"
#include "platform/text/WinError.h"
#include "platform/registry/AgentKeys.h"
#include "platform/text/Utf.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <memory>

namespace {
CLogger s_dbUtilLogger("Vaultrow::CSQLiteDBUtil");

// The logs folder the key file goes in, made as the host makes it.
void EnsureFolderOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return;
    Platform::MakeAgentFolder(path.substr(0, slash), Platform::kAgentSharedFolderMode);
}

// The folders as the library was last given them (guarded by m_csDBUtil).
Platform::CAgentFolders& AgentFolders()
{
    static Platform::CAgentFolders* folders = new Platform::CAgentFolders; // DAOs may run during exit
    return *folders;
}

// The key candidates of the agent database, in the order they are tried.
std::unique_ptr<CSQLiteDBKey> MakeCandidates()
{
    auto key = std::make_unique<CSQLiteDBKey>();
    if (!key->TableError().empty())
        QVN_LOG(s_dbUtilLogger, WARN, L"GetSystemDatabase() " << Platform::Utf8ToWide(key->TableError()));
    key->AddKey(CSQLiteDBKey::KIND_MACHINE, 0);
    key->AddKey(CSQLiteDBKey::KIND_ZERO, 0);
    key->AddKey(CSQLiteDBKey::KIND_PLAIN, 0);
    return key;
}

// The key file as this process last wrote it (guarded by m_csDBUtil).
struct CKeyFileState {
    std::string path;
    struct stat st {};
    bool valid = false;
};

CKeyFileState& KeyFileState()
{
    static CKeyFileState* state = new CKeyFileState; // never destroyed: DAOs may run during exit
    return *state;
}

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mode == b.st_mode &&
           a.st_uid == b.st_uid && a.st_nlink == b.st_nlink && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

void NoteKeyFileWritten(const std::string& path)
{
    CKeyFileState& state = KeyFileState();
    state.path = path;
    state.valid = ::lstat(state.path.c_str(), &state.st) == 0;
}

// Whether the key file is the one this process wrote last: same file, same
// size, times, mode and owner. Anything else (gone, replaced, touched) is
// written again.
bool KeyFileAsWritten(const std::string& path)
{
    const CKeyFileState& state = KeyFileState();
    if (!state.valid || state.path != path)
        return false;
    struct stat st {};
    return ::lstat(state.path.c_str(), &st) == 0 && SameFile(st, state.st);
}

// A re-key needs the database to itself (its log is emptied first). While
// another connection holds it, the connection is handed out under its old
// key and the re-key is tried at a later open.
bool RekeyAlone(CppSQLite3DB& db, CSQLiteDBKey* key)
{
    try {
        db.Rekey(key);
        return true;
    } catch (const CppSQLite3Exception& e) {
        if (e.ErrorCode() != SQLITE_BUSY)
            throw;
        QVN_LOG(s_dbUtilLogger, WARN,
                L"GetSystemDatabase() the re-key waits for a later open: " << Platform::Utf8ToWide(e.ErrorMessage()));
        return false;
    }
}
} // namespace

boost::recursive_mutex CSQLiteDBUtil::m_csDBUtil;

void CSQLiteDBUtil::SetAgentFolders(const Platform::CAgentFolders& folders)
{
    boost::recursive_mutex::scoped_lock lock(m_csDBUtil);
    AgentFolders() = folders;
}

std::string CSQLiteDBUtil::GetDatabasePath()
{
    boost::recursive_mutex::scoped_lock lock(m_csDBUtil);
    return AgentFolders().Data() + "TalvoAgent.db";
}

std::string CSQLiteDBUtil::GetKeyFilePath()
{
    boost::recursive_mutex::scoped_lock lock(m_csDBUtil);
    return AgentFolders().Logs() + "tlv_ms_log";
}

uint32_t CSQLiteDBUtil::ReadCorrivonRegDword(const wchar_t* valueName, const wchar_t* subKey)
{
    std::wstring keyPath = Platform::kCorrivonKey;
    if (subKey && *subKey)
        keyPath += std::wstring(L"\\") + subKey;
    Platform::CRegKey key;
    if (Platform::CRegKey::Open(Platform::HKEY_LOCAL_MACHINE, keyPath, key) != Platform::ERROR_SUCCESS)
        return 0;
    unsigned char data[4] = {0, 0, 0, 0};
    uint32_t type = 0, size = sizeof data;
    if (key.QueryValue(valueName ? valueName : L"", &type, data, &size) != Platform::ERROR_SUCCESS)
        return 0;
    return static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8) |
           (static_cast<uint32_t>(data[2]) << 16) | (static_cast<uint32_t>(data[3]) << 24);
}

bool CSQLiteDBUtil::IsRecryptDbSet()
{
    Platform::CRegKey key;
    if (Platform::CRegKey::Open(Platform::HKEY_LOCAL_MACHINE, Platform::kCorrivonKey, key) != Platform::ERROR_SUCCESS)
        return true;
    unsigned char data[4];
    uint32_t type = 0, size = sizeof data;
    if (key.QueryValue(L"RecryptDb", &type, data, &size) != Platform::ERROR_SUCCESS)
        return true;
    return ReadCorrivonRegDword(L"RecryptDB", L"") != 0;
}

boost::intrusive_ptr<CppSQLite3DB> CSQLiteDBUtil::GetSystemDatabase(const wchar_t* /*path*/, bool manageKey)
{
    boost::recursive_mutex::scoped_lock lock(m_csDBUtil);
    const std::string dbPath = GetDatabasePath();
    CSQLite3DBPool& pool = CSQLite3DBPool::Instance();

    // A pooled connection is open, keyed and private already: handing it out
    // must cost next to nothing, as every data access object takes one.
    boost::intrusive_ptr<CppSQLite3DB> db = pool.TakeIdle(dbPath);
    const bool opening = !db;
    std::unique_ptr<CSQLiteDBKey> key;
    if (opening) {
        // Root-only before SQLite opens anything: the key protects nothing
        // against a local user who can read the file.
        Vaultrow::SecureDatabaseFiles(dbPath);
        key = MakeCandidates();
        db = pool.GetConnection(dbPath, key.get());
    }
    if (manageKey) {
        const std::string keyFile = GetKeyFilePath();
        bool writeKeyFile = false;
        if (opening)
            Vaultrow::SecureKeyFile(keyFile);
        if (opening && key->GetSelected() != 0 && IsRecryptDbSet() && RekeyAlone(*db, key.get())) {
            pool.Purge(dbPath); // idle connections still read the replaced file
            writeKeyFile = true;
        } else if (db->CreatedNew()) {
            // Written again for every use of the connection that created the
            // database; a file just as this process left it needs no rewrite.
            writeKeyFile = opening || !KeyFileAsWritten(keyFile);
        }
        if (writeKeyFile) {
            if (!opening)
                Vaultrow::SecureKeyFile(keyFile);
            if (!key)
                key = MakeCandidates();
            EnsureFolderOf(keyFile);
            const std::wstring wideKeyFile = Platform::Utf8ToWide(keyFile);
            if (key->WriteKeyFile(wideKeyFile.c_str(), 0))
                NoteKeyFileWritten(keyFile);
            else
                QVN_LOG(s_dbUtilLogger, ERROR, L"GetSystemDatabase() cannot write the key file " << wideKeyFile);
        }
    }
    if (!db->SchemaChecked()) {
        // A file just created or re-keyed is made private before the schema
        // update writes its journal (which takes the database's mode).
        Vaultrow::SecureDatabaseFiles(dbPath);
        CSQLiteSchemaUpdater::BringToCurrent(*db);
        db->SetSchemaChecked();
    }
    return db;
}

sqlite3* CSQLiteDBUtil::Handle(const boost::intrusive_ptr<CppSQLite3DB>& db) { return db ? db->Handle() : nullptr; }
