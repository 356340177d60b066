// Random bytes as a database file, opened with every key candidate and, when
// it opens, read through. A damaged file may rightly give any result code
// (SQLITE_CANTOPEN for a write-ahead-log header, which the page codec does
// not serve; SQLITE_TOOBIG or SQLITE_NOMEM for absurd sizes) or a
// CppSQLite3Exception: only a crash, a leak or a sanitizer report is a fault.
#include "dataaccess/db/CppSQLite3DB.h"
#include "dataaccess/db/CppSQLite3Query.h"
#include "dataaccess/crypt/SQLiteDBKey.h"
#include "platform/text/Utf.h"
#include "tests/support/FuzzSupport.h"

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The database and every file SQLite may keep beside it, so that no input
// sees what an earlier one left.
void RemoveFiles(const std::string& path)
{
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
        ::unlink((path + suffix).c_str());
}

// Every row of a query, every field read as text (at most `limit` rows).
void ReadAll(CppSQLite3DB& db, const std::string& sql, int limit = 1000)
{
    CppSQLite3Query q = db.ExecQuery(sql.c_str());
    for (int row = 0; row < limit && !q.Eof(); ++row, q.NextRow())
        for (int c = 0; c < q.NumFields(); ++c)
            (void)q.GetStringField(c);
}

// The schema, the tables' rows (record decoding of whatever the pages hold)
// and the integrity check.
void ReadThrough(CppSQLite3DB& db)
{
    db.ExecScalar("select count(*) from sqlite_master");
    std::vector<std::string> tables;
    {
        CppSQLite3Query q = db.ExecQuery("select name from sqlite_master where type = 'table'");
        for (; !q.Eof() && tables.size() < 16; q.NextRow())
            tables.push_back(Platform::WideToUtf8(q.GetStringField(0)));
    }
    for (const std::string& table : tables) {
        std::string quoted;
        for (char c : table)
            quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        try {
            ReadAll(db, "select * from \"" + quoted + "\"");
        } catch (const CppSQLite3Exception&) {
        }
    }
    ReadAll(db, "pragma quick_check");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // In a folder of our own: a name in the shared /tmp could be a link
    // another user placed.
    static const std::string path = QvFuzz::ScratchFolder("vaultrow-fuzz") + "/fuzz.db";
    RemoveFiles(path);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    if (size)
        std::fwrite(data, 1, size, f); // data may be null when size is 0
    std::fclose(f);

    CSQLiteDBKey key(Vaultrow::CSQLiteKeyTable{});
    key.AddKey(CSQLiteDBKey::KIND_MACHINE, 0);
    key.AddKey(CSQLiteDBKey::KIND_ZERO, 0);
    key.AddKey(CSQLiteDBKey::KIND_PLAIN, 0);
    const std::wstring widePath = Platform::Utf8ToWide(path);
    for (int i = 0; i < key.GetKeyCount(); ++i) {
        try {
            CppSQLite3DB db;
            db.SetBusyTimeoutMs(10);
            if (db.OpenOne(widePath.c_str(), key.GetKey(i)) == 0)
                ReadThrough(db);
        } catch (const CppSQLite3Exception&) {
        }
    }
    RemoveFiles(path);
    return 0;
}
