#pragma once
// The agent database: where it lives, which key opens it, and the one entry
// point that hands out connections to it.
#include "dataaccess/VaultrowApi.h"
#include "platform/product/AgentFolders.h"

#include <boost/intrusive_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <cstdint>
#include <string>

class CppSQLite3DB;
struct sqlite3;

// The reference count of the connections GetSystemDatabase hands out.
VAULTROW_API void intrusive_ptr_add_ref(CppSQLite3DB* db);
VAULTROW_API void intrusive_ptr_release(CppSQLite3DB* db);

class VAULTROW_API CSQLiteDBUtil {
public:
    CSQLiteDBUtil() {}
    ~CSQLiteDBUtil() {}
    CSQLiteDBUtil& operator=(const CSQLiteDBUtil&) { return *this; }

    // Serialises every GetSystemDatabase of the process.
    static boost::recursive_mutex m_csDBUtil;

    // Where the database and its key file live: the agent's folders as the
    // engine or the file request manager were given them at their start.
    // Until then the folders are relative to the current folder.
    static void SetAgentFolders(const Platform::CAgentFolders& folders);

    // A connection to the agent database, open, keyed and on the current
    // schema. The path argument is not used: the database is always
    // GetDatabasePath(). manageKey false skips re-key and key file.
    // Throws CppSQLite3Exception.
    static boost::intrusive_ptr<CppSQLite3DB> GetSystemDatabase(const wchar_t* path, bool manageKey);
    // The SQLite handle of such a connection, for tools and benchmarks that
    // run statements of their own on it; null while it is closed.
    static sqlite3* Handle(const boost::intrusive_ptr<CppSQLite3DB>& db);

    // The helpers below serve the library itself.
    // UTF-8, as SQLite and the system take them.
    VAULTROW_LOCAL static std::string GetDatabasePath(); // data folder + "TalvoAgent.db"
    VAULTROW_LOCAL static std::string GetKeyFilePath();  // logs folder + "tlv_ms_log"

    // The re-key switch: true unless HKLM "Software\Quorvane\Corrivon"
    // value "RecryptDb" exists and is 0.
    // Exported: the engine's registry helpers read the same switch and values.
    VAULTROW_API static bool IsRecryptDbSet();
    // The DWORD under HKLM "Software\Quorvane\Corrivon" (\ subKey); 0 when
    // the key or the value cannot be read.
    VAULTROW_API static uint32_t ReadCorrivonRegDword(const wchar_t* valueName, const wchar_t* subKey);
};
