#pragma once
// Faults put into the real agent database for tests that must see a
// database call fail while the others still work. Header only: the test
// program holds the data access library's objects.
#include "dataaccess/SQLiteDBUtil.h"
#include "dataaccess/db/CppSQLite3DB.h"

#include <string>

namespace QvTest {

// From now on every DELETE from the table fails (SQLite aborts it through
// a trigger); inserts and reads go on as before.
inline void RefuseDeletesFrom(const std::string& table)
{
    auto db = CSQLiteDBUtil::GetSystemDatabase(nullptr, true);
    const std::string sql = "CREATE TRIGGER qvtest_refuse_delete_" + table + " BEFORE DELETE ON " + table +
                            " BEGIN SELECT RAISE(ABORT, 'deletes refused by the test'); END;";
    db->ExecDML(sql.c_str());
}

// From now on every INSERT into the table fails, until AllowInsertsInto.
inline void RefuseInsertsInto(const std::string& table)
{
    auto db = CSQLiteDBUtil::GetSystemDatabase(nullptr, true);
    const std::string sql = "CREATE TRIGGER qvtest_refuse_insert_" + table + " BEFORE INSERT ON " + table +
                            " BEGIN SELECT RAISE(ABORT, 'inserts refused by the test'); END;";
    db->ExecDML(sql.c_str());
}

inline void AllowInsertsInto(const std::string& table)
{
    auto db = CSQLiteDBUtil::GetSystemDatabase(nullptr, true);
    const std::string sql = "DROP TRIGGER qvtest_refuse_insert_" + table + ";";
    db->ExecDML(sql.c_str());
}

// Runs statements on a connection of the agent database's own: a trigger or
// a renamed table makes the product's reads and writes fail for real.
inline void ExecuteSql(const std::string& sql)
{
    CSQLiteDBUtil::GetSystemDatabase(nullptr, true)->ExecDML(sql.c_str());
}

} // namespace QvTest
