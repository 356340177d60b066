// Schema creation and upgrades on real files, including an upgrade whose
// writes fail part-way.
#include "dataaccess/db/CppSQLite3DB.h"
#include "dataaccess/db/SQLiteSchemaUpdater.h"
#include "dataaccess/tests/FaultVfs.h"
#include "tests/support/TempRoot.h"
#include "platform/text/Utf.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

// Each call refills the same static buffer with the same bytes, so the returned pointer stays
// valid and a file created with this key can be opened again later. The cast keeps the low eight
// bits: index 20 gives 20 * 13 + 1 = 261, stored as 5.
const unsigned char* TestKey()
{
    static unsigned char key[256];
    for (int i = 0; i < 256; ++i)
        key[i] = static_cast<unsigned char>(i * 13 + 1);
    return key;
}

std::wstring SchemaW(const std::string& s) { return Platform::Utf8ToWide(s); }

// The condition is pasted into the SQL as it stands, so it must be a complete expression with its
// own quotes; the callers here pass literals.
int Count(CppSQLite3DB& db, const std::string& where)
{
    return db.ExecScalar(("select count(*) from sqlite_master where " + where).c_str());
}

bool HasColumn(CppSQLite3DB& db, const char* table, const char* column)
{
    return db.ExecScalar((std::string("select count(*) from pragma_table_info('") + table + "') where name = '" +
                          column + "'").c_str()) == 1;
}

// A database at the version given, built by the statements of the versions
// up to it.
void BuildVersion(CppSQLite3DB& db, int version)
{
    // This updater holds the full statement list; upTo receives only the part the wanted version
    // needs, so the upgrade stops there. For version 2, the statements of versions 1 and 2 are
    // copied in their original order and those of version 3 are left out.
    CSQLiteSchemaUpdater all;
    CSQLiteSchemaUpdater::AddAgentSchema(all, 0);
    CSQLiteSchemaUpdater upTo;
    for (int v = 1; v <= version; ++v) {
        for (const std::wstring& s : all.GetStatements(v))
            upTo.Add(s.c_str(), v);
    }
    db.UpgradeSchema(&upTo);
}

class SchemaTest : public ::testing::Test {
protected:
    QvTest::CTempDir m_dir;
    std::string Path(const char* name) const { return m_dir / name; }
};

TEST_F(SchemaTest, NewDatabaseGetsTheWholeCurrentSchema)
{
    CppSQLite3DB db;
    ASSERT_EQ(0, db.OpenOne(SchemaW(Path("new.db")).c_str(), TestKey()));
    CSQLiteSchemaUpdater::BringToCurrent(db);
    EXPECT_EQ(3, db.ExecScalar("pragma user_version"));
    EXPECT_EQ(7, Count(db, "type = 'table'"));
    // SQLite makes its own sqlite_autoindex entries for primary keys and unique constraints;
    // leaving them out counts just the indexes created by explicit statements.
    EXPECT_EQ(7, Count(db, "type = 'index' and name not like 'sqlite_autoindex%'"));
    EXPECT_TRUE(HasColumn(db, "event_action_mapping", "event_value"));
    EXPECT_TRUE(HasColumn(db, "action", "active"));
    EXPECT_TRUE(HasColumn(db, "script", "max_duration"));
    // One column alone may repeat, so the whole triple is inserted twice: the first insert must
    // pass for the second one's failure to prove the key.
    db.ExecDML("insert into event_action_mapping values ('e', 'a', 'v')");
    EXPECT_THROW(db.ExecDML("insert into event_action_mapping values ('e', 'a', 'v')"), CppSQLite3Exception)
        << "the three-column primary key is in place";
}

TEST_F(SchemaTest, VersionTwoKeepsItsRowsButLosesTheOldMappings)
{
    CppSQLite3DB db;
    ASSERT_EQ(0, db.OpenOne(SchemaW(Path("v2.db")).c_str(), TestKey()));
    BuildVersion(db, 2);
    ASSERT_EQ(2, db.ExecScalar("pragma user_version"));
    db.ExecDML("insert into action (action_id, action_name, action_status) values ('a1', 'n', 4)");
    db.ExecDML("insert into script (action_id, action_seq, script_id) values ('a1', 1, 's1')");
    // Two values fit only the older shape of this table; the current one takes three, as the
    // new-database test shows.
    db.ExecDML("insert into event_action_mapping values ('boot', 'a1')");

    CSQLiteSchemaUpdater::BringToCurrent(db);
    EXPECT_EQ(3, db.ExecScalar("pragma user_version"));
    EXPECT_EQ(4, db.ExecScalar("select action_status from action where action_id = 'a1'"));
    // The row predates the added column, so it must read as null after the upgrade instead of some
    // invented value.
    EXPECT_EQ(1, db.ExecScalar("select count(*) from action where active is null"));
    EXPECT_EQ(1, db.ExecScalar("select count(*) from script where total_duration is null"));
    EXPECT_EQ(0, db.ExecScalar("select count(*) from event_action_mapping"));

    // Current: nothing runs, the stored number stays as it is.
    db.ExecDML("pragma user_version = 5");
    CSQLiteSchemaUpdater::BringToCurrent(db);
    EXPECT_EQ(5, db.ExecScalar("pragma user_version"));
}

TEST_F(SchemaTest, VersionOneDoesNotRerunItsStatements)
{
    CppSQLite3DB db;
    ASSERT_EQ(0, db.OpenOne(SchemaW(Path("v1.db")).c_str(), TestKey()));
    // Stored version 1 means that only the statements of versions 2 and 3 may still run.
    BuildVersion(db, 1);
    CSQLiteSchemaUpdater::BringToCurrent(db); // "create table userprofile" again would throw
    EXPECT_EQ(3, db.ExecScalar("pragma user_version"));
}

TEST_F(SchemaTest, UpgradeFailingAtAnyWriteKeepsTheOldVersionAndSucceedsOnRetry)
{
    VaultrowTest::RegisterFaultVfs();
    {
        // The inner block ends this connection's life before the file is copied, so every run
        // starts from a finished version 2 database.
        CppSQLite3DB seed;
        ASSERT_EQ(0, seed.OpenOne(SchemaW(Path("seed.db")).c_str(), TestKey()));
        BuildVersion(seed, 2);
        seed.ExecDML("insert into action (action_id) values ('kept')");
    }
    bool completedArmed = false;
    int failedRuns = 0;
    // Each round lets the upgrade fail one write later than the round before, until one gets
    // through. If the upgrade made 9 writes and each failure surfaced, rounds 1 to 9 would fail
    // and round 10 would complete. The limit of 60 keeps the loop finite if none completes.
    for (int n = 1; n <= 60 && !completedArmed; ++n) {
        SCOPED_TRACE("failing write " + std::to_string(n));
        const std::string path = Path("run.db");
        std::filesystem::remove(path);
        // A journal left under the same name could be taken by SQLite for an interrupted
        // transaction and rolled back into the fresh copy. Removing a file that doesn't exist is
        // no error here.
        std::filesystem::remove(path + "-journal");
        std::filesystem::copy_file(Path("seed.db"), path);

        CppSQLite3DB db;
        db.SetVfsName(VaultrowTest::kCodecOverFault);
        ASSERT_EQ(0, db.OpenOne(SchemaW(path).c_str(), TestKey()));
        // Arming comes after the open, so the count starts with the upgrade and not with the work
        // of opening the file.
        VaultrowTest::FailNthWrite(n);
        try {
            CSQLiteSchemaUpdater::BringToCurrent(db);
            completedArmed = true;
        } catch (const CppSQLite3Exception&) {
        }
        // The failure is switched off before the checks and the retry, which need working writes.
        VaultrowTest::FailNthWrite(0);
        if (completedArmed)
            break;
        ++failedRuns;
        {
            // Another connection sees the old schema, whole.
            CppSQLite3DB check;
            ASSERT_EQ(0, check.OpenOne(SchemaW(path).c_str(), TestKey()));
            EXPECT_EQ(2, check.ExecScalar("pragma user_version"));
            EXPECT_FALSE(HasColumn(check, "action", "active"));
            EXPECT_TRUE(HasColumn(check, "action", "action_status"));
            EXPECT_EQ(1, check.ExecScalar("select count(*) from action where action_id = 'kept'"));
            // A sound database yields the single row 'ok', so counting the other rows gives 0.
            EXPECT_EQ(0, check.ExecScalar("select count(*) from pragma_integrity_check where integrity_check <> 'ok'"));
        }
        // The retry uses the connection that just failed, which also shows that the failure left
        // it usable and not stuck in a half-done transaction.
        CSQLiteSchemaUpdater::BringToCurrent(db);
        EXPECT_EQ(3, db.ExecScalar("pragma user_version"));
        EXPECT_TRUE(HasColumn(db, "action", "active"));
        EXPECT_EQ(1, db.ExecScalar("select count(*) from action where action_id = 'kept'"));
    }
    EXPECT_TRUE(completedArmed) << "the upgrade should finish once the failure lies beyond its writes";
    EXPECT_GE(failedRuns, 3) << "the upgrade writes journal and database pages: several points to fail at";
}

TEST(SchemaUpdater, StatementsKeepTheirOrderPerVersion)
{
    CSQLiteSchemaUpdater u;
    // Version 2 is added on both sides of version 1, so the result shows grouping by version with
    // the order of adding kept inside each group. A version without statements gives an empty
    // list.
    u.Add(L"b", 2);
    u.Add(L"a", 1);
    u.Add(L"c", 2);
    EXPECT_EQ(2, u.GetMax());
    EXPECT_EQ((std::vector<std::wstring>{L"b", L"c"}), u.GetStatements(2));
    EXPECT_TRUE(u.GetStatements(3).empty());
}

} // namespace
