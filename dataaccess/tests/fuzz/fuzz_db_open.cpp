// Random bytes as a database file, opened with every key candidate: only
// clean result codes or CppSQLite3Exception, never a crash.
#include "dataaccess/db/CppSQLite3DB.h"
#include "dataaccess/crypt/SQLiteDBKey.h"
#include "platform/text/Utf.h"

#include <cstdio>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = "/tmp/vaultrow-fuzz-" + std::to_string(::getpid()) + ".db";
    ::unlink((path + "-journal").c_str());
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(data, 1, size, f);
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
            const int rc = db.OpenOne(widePath.c_str(), key.GetKey(i));
            if (rc != 0 && rc != 26 && rc != 11)
                __builtin_trap();
            if (rc == 0) {
                db.ExecScalar("select count(*) from sqlite_master");
                db.ExecQuery("pragma quick_check");
            }
        } catch (const CppSQLite3Exception&) {
        }
    }
    return 0;
}
