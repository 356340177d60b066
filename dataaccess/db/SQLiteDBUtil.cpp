#include "dataaccess/SQLiteDBUtil.h"

#include "dataaccess/db/SQLite3DBPool.h"
#include "dataaccess/crypt/SQLiteDBKey.h"
#include "dataaccess/db/DatabaseFiles.h"
#include "dataaccess/db/SQLiteSchemaUpdater.h"
#include "logging/Logger.h"
#include "platform/registry/Registry.h"
#include "platform/text/WinError.h"
#include "platform/text/Utf.h"
#include "utilities/DirSettingUtils.h"

#include <sys/stat.h>

namespace {
CLogger s_logger("Vaultrow::CSQLiteDBUtil");
const wchar_t* const kCorrivonKey = L"Software\\Quorvane\\Corrivon";

void EnsureFolderOf(const std::wstring& path)
{
    const auto slash = path.rfind(L'/');
    if (slash == std::wstring::npos || slash == 0)
        return;
    ::mkdir(Platform::WideToUtf8(path.substr(0, slash)).c_str(), 0755);
}
} // namespace

boost::recursive_mutex CSQLiteDBUtil::m_csDBUtil;

std::wstring CSQLiteDBUtil::GetBaseDataFolder() { return CDirSettingUtils::GetBaseDir(); }
std::wstring CSQLiteDBUtil::GetLogsFolder() { return CDirSettingUtils::GetLogsDir(); }
std::wstring CSQLiteDBUtil::GetDataFolder() { return CDirSettingUtils::GetDataDir(); }
std::wstring CSQLiteDBUtil::GetDatabasePath() { return GetDataFolder() + L"TalvoAgent.db"; }
std::wstring CSQLiteDBUtil::GetKeyFilePath() { return GetLogsFolder() + L"tlv_ms_log"; }

uint32_t CSQLiteDBUtil::ReadCorrivonRegDword(const wchar_t* valueName, const wchar_t* subKey)
{
    std::wstring keyPath = kCorrivonKey;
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
    if (Platform::CRegKey::Open(Platform::HKEY_LOCAL_MACHINE, kCorrivonKey, key) != Platform::ERROR_SUCCESS)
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
    const std::wstring dbPath = GetDatabasePath();
    // Root-only before SQLite opens anything: the key protects nothing
    // against a local user who can read the file.
    const std::string dbFile = Platform::WideToUtf8(dbPath);
    Vaultrow::SecureDatabaseFiles(dbFile);
    CSQLiteDBKey key;
    if (!key.TableError().empty())
        QVN_LOG(s_logger, WARN, L"GetSystemDatabase() " << Platform::Utf8ToWide(key.TableError()));
    key.AddKey(CSQLiteDBKey::KIND_MACHINE, 0);
    key.AddKey(CSQLiteDBKey::KIND_ZERO, 0);
    key.AddKey(CSQLiteDBKey::KIND_PLAIN, 0);

    CSQLite3DBPool& pool = CSQLite3DBPool::Instance();
    boost::intrusive_ptr<CppSQLite3DB> db = pool.GetConnection(dbPath.c_str(), &key);
    if (manageKey) {
        Vaultrow::SecureKeyFile(Platform::WideToUtf8(GetKeyFilePath()));
        bool writeKeyFile = false;
        if (key.GetSelected() != 0 && IsRecryptDbSet()) {
            db->Rekey(&key);
            pool.Purge(dbPath); // idle connections still read the replaced file
            writeKeyFile = true;
        } else if (db->CreatedNew()) {
            writeKeyFile = true;
        }
        if (writeKeyFile) {
            const std::wstring keyFile = GetKeyFilePath();
            EnsureFolderOf(keyFile);
            if (!key.WriteKeyFile(keyFile.c_str(), 0))
                QVN_LOG(s_logger, ERROR, L"GetSystemDatabase() cannot write the key file " << keyFile);
        }
    }
    // A file just created or re-keyed is made private before the schema
    // update writes its journal (which takes the database's mode).
    Vaultrow::SecureDatabaseFiles(dbFile);
    CSQLiteSchemaUpdater::BringToCurrent(*db);
    return db;
}
