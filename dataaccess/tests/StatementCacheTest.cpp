// The compiled statements a connection keeps for the data access objects
// that take it one after another: who gets which statement, in what state,
// and what happens to them when the connection or its file goes away.
#include "dataaccess/DAOFactory.h"
#include "dataaccess/dao/SQLiteActionDAO.h"
#include "dataaccess/db/SQLite3DBPool.h"
#include "dataaccess/db/SQLiteSchemaUpdater.h"
#include "dataaccess/db/StatementCache.h"
#include "dataaccess/tests/DAOTestSupport.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

using namespace VaultrowTest;
using namespace Vaultrow;

namespace {

const std::wstring kSelect = L"select v from t order by v";

class StatementCacheTest : public CDAOTest {
protected:
    void SetUp() override
    {
        CDAOTest::SetUp();
        Db().ExecDML("create table t (v integer)");
        Db().ExecDML("insert into t values (1), (2), (3)");
    }
    // The values a statement reads from its first row on.
    static std::vector<int> ReadAll(CppSQLite3Statement& stmt)
    {
        std::vector<int> values;
        CppSQLite3Query q = stmt.ExecQuery();
        for (; !q.Eof(); q.NextRow())
            values.push_back(q.GetIntField(0, -1));
        stmt.Reset();
        return values;
    }
    static int CountStatements(sqlite3* db)
    {
        int n = 0;
        for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s))
            ++n;
        return n;
    }
};

TEST_F(StatementCacheTest, SameTextAtOnceGivesTwoStatementsThatBothComeBack)
{
    sqlite3_stmt* firstHandle = nullptr;
    {
        CppSQLite3Statement outer = Db().CompileStatement(kSelect);
        CppSQLite3Statement inner = Db().CompileStatement(kSelect);
        ASSERT_NE(outer.Handle(), inner.Handle()) << "a statement in use is never handed out twice";
        firstHandle = outer.Handle();

        // Nested: the inner one runs to its end while the outer one is mid-way.
        CppSQLite3Query q = outer.ExecQuery();
        EXPECT_EQ(1, q.GetIntField(0));
        EXPECT_EQ((std::vector<int>{1, 2, 3}), ReadAll(inner));
        q.NextRow();
        EXPECT_EQ(2, q.GetIntField(0)) << "the outer reading goes on where it was";
        outer.Reset();
    }
    EXPECT_EQ(2u, Db().IdleStatementCount(kSelect));
    CppSQLite3Statement again = Db().CompileStatement(kSelect.c_str());
    EXPECT_EQ(firstHandle, again.Handle()) << "the one given back last";
    EXPECT_EQ(1u, Db().IdleStatementCount(kSelect)) << "taken from the kept ones, not compiled";
}

TEST_F(StatementCacheTest, StatementComesBackResetAndUnbound)
{
    const std::wstring bound = L"select v from t where v >= ? order by v";
    sqlite3_stmt* handle = nullptr;
    {
        CppSQLite3Statement stmt = Db().CompileStatement(bound);
        handle = stmt.Handle();
        stmt.Bind(1, 2);
        CppSQLite3Query q = stmt.ExecQuery();
        ASSERT_FALSE(q.Eof());
        EXPECT_EQ(2, q.GetIntField(0));
        // Dropped mid-row, as by an object destroyed while reading.
    }
    EXPECT_EQ(0, sqlite3_stmt_busy(handle)) << "a statement left stepping keeps its read lock";
    CppSQLite3Statement reused = Db().CompileStatement(bound);
    ASSERT_EQ(handle, reused.Handle());
    EXPECT_EQ(0, sqlite3_stmt_busy(reused.Handle()));
    EXPECT_TRUE(ReadAll(reused).empty()) << "nothing stays bound: NULL matches no row";
    reused.Bind(1, 3);
    EXPECT_EQ((std::vector<int>{3}), ReadAll(reused)) << "and reading starts from the first row";

    // Finalize gives it back the same way.
    reused.Finalize();
    EXPECT_FALSE(reused.IsCompiled());
    EXPECT_EQ(1u, Db().IdleStatementCount(bound));
}

TEST_F(StatementCacheTest, KeptStatementsFollowSchemaChanges)
{
    const std::wstring all = L"select * from t";
    {
        CppSQLite3Statement stmt = Db().CompileStatement(all);
        EXPECT_EQ(1, stmt.ExecQuery().NumFields());
        stmt.Reset();
    }
    Db().ExecDML("alter table t add column w text");
    {
        CppSQLite3Statement stmt = Db().CompileStatement(all);
        EXPECT_EQ(2, stmt.ExecQuery().NumFields()) << "recompiled by SQLite for the new schema";
        stmt.Reset();
    }
    Db().ExecDML("drop table t");
    CppSQLite3Statement stmt = Db().CompileStatement(all);
    try {
        stmt.ExecQuery();
        ADD_FAILURE() << "a statement over a dropped table ran";
    } catch (const CppSQLite3Exception& e) {
        EXPECT_EQ(SQLITE_ERROR, e.ErrorCode());
        EXPECT_NE(std::string::npos, std::string(e.ErrorMessage()).find("no such table")) << e.ErrorMessage();
    }
}

TEST_F(StatementCacheTest, CloseFinalizesKeptStatementsAndLateReturnsAreFinalized)
{
    // The cache alone, over a handle of the test's own: after Close nothing
    // of it is left, so the strict close succeeds.
    sqlite3* raw = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(":memory:", &raw));
    auto cache = std::make_shared<CStatementCache>(raw);
    CStatementCache::CSlot* slot = nullptr;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(nullptr, cache->Take(L"select 1", slot));
        ASSERT_NE(nullptr, slot);
    }
    sqlite3_stmt* a = nullptr;
    sqlite3_stmt* b = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(raw, "select 1", -1, &a, nullptr));
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(raw, "select 1", -1, &b, nullptr));
    EXPECT_EQ(SQLITE_OK, cache->Give(slot, a));
    EXPECT_EQ(1u, cache->IdleCount());
    cache->Close();
    EXPECT_EQ(0u, cache->IdleCount());
    EXPECT_EQ(1, CountStatements(raw)) << "only the one still out";
    EXPECT_EQ(SQLITE_OK, cache->Give(slot, b)) << "given back after the close: finalized";
    EXPECT_EQ(0, CountStatements(raw));
    EXPECT_EQ(SQLITE_OK, sqlite3_close(raw));

    // The connection: closing it finalizes what it keeps; a statement that
    // outlives the close is finalized at its end (ASan sees any leak).
    CppSQLite3Statement late = Db().CompileStatement(kSelect);
    { CppSQLite3Statement kept = Db().CompileStatement(L"select count(*) from t"); }
    EXPECT_EQ(1u, Db().IdleStatementCount());
    Db().Close();
    EXPECT_EQ(0u, Db().IdleStatementCount());
    late.Finalize();
    EXPECT_THROW(Db().CompileStatement(kSelect), CppSQLite3Exception) << "Database not open";
}

TEST_F(StatementCacheTest, ReopenedConnectionCompilesAfresh)
{
    CSQLiteDBKey zero;
    zero.AddKey(CSQLiteDBKey::KIND_ZERO, 0);
    { CppSQLite3Statement stmt = Db().CompileStatement(kSelect); }
    ASSERT_EQ(1u, Db().IdleStatementCount());
    Db().Rekey(&zero); // closes the handle and opens the new file
    EXPECT_EQ(0u, Db().IdleStatementCount());
    CppSQLite3Statement stmt = Db().CompileStatement(kSelect);
    EXPECT_EQ(Db().Handle(), sqlite3_db_handle(stmt.Handle()));
    EXPECT_EQ((std::vector<int>{1, 2, 3}), ReadAll(stmt));
}

// A DAO made per call gets a pooled connection whose statements the
// previous DAO left there, and takes only those it uses.
TEST_F(StatementCacheTest, NewDaoReusesTheStatementsOfTheLastOne)
{
    const std::string path = DbPath();
    CSQLite3DBPool& pool = CSQLite3DBPool::Instance();
    CppSQLite3DB* connection = nullptr;
    for (int round = 0; round < 2; ++round) {
        {
            auto dao = Factory().GetActionDAO();
            EXPECT_FALSE(dao->GetAction(L"none"));
        }
        ASSERT_EQ(1u, pool.IdleCount(path));
        auto db = pool.TakeIdle(path);
        if (!connection)
            connection = db.get();
        EXPECT_EQ(connection, db.get());
        EXPECT_EQ(1u, db->IdleStatementCount()) << "the one statement used, kept once: reused, not compiled again";
    }
    const QVN::_QvnTM t = TM(2020, 1, 1);
    {
        auto first = Factory().GetActionDAO();
        auto second = Factory().GetActionDAO(); // alive at once: a connection of its own
        ASSERT_TRUE(first->Save(
            IActionDAO::ActionPtr(new CAction(L"a", L"n", L"", 1, L"", L"", t, t, 0, 0, 0, 0, L"", L"Y"))));
        const auto read = second->GetAction(L"a");
        ASSERT_TRUE(read);
        EXPECT_EQ(L"n", read->GetActionName());
    }
    auto db = pool.TakeIdle(path);
    EXPECT_EQ(connection, db.get()) << "the first DAO's, released last";
    EXPECT_EQ(3u, db->IdleStatementCount()) << "the read kept before, and the delete and insert of the save";
}

// A restore may bring back an older schema under connections that checked
// theirs already: the next one handed out upgrades it.
TEST_F(StatementCacheTest, RestoreOfAnOlderSchemaIsUpgradedOnTheNextUse)
{
    const std::string backup = Root() + "/old.bak";
    {
        CSQLiteDBKey key;
        key.AddKey(CSQLiteDBKey::KIND_MACHINE, 0);
        CppSQLite3DB old;
        ASSERT_EQ(0, old.OpenOne(Wide(backup).c_str(), key.GetKey(0)));
        CSQLiteSchemaUpdater all, upTo2;
        CSQLiteSchemaUpdater::AddAgentSchema(all, 0);
        for (int v = 1; v <= 2; ++v)
            for (const std::wstring& s : all.GetStatements(v))
                upTo2.Add(s.c_str(), v);
        old.UpgradeSchema(&upTo2);
        old.ExecDML("insert into action (action_id, action_name) values ('old', 'kept')");
    }
    {
        auto dao = Factory().GetActionDAO(); // its connection checked the schema
        ASSERT_TRUE(Factory().GetBackupUtility()->Restore(Wide(DbPath()), Wide(backup)));
    }
    auto dao = Factory().GetActionDAO();
    const auto action = dao->GetAction(L"old");
    ASSERT_TRUE(action) << "read through the upgraded schema";
    EXPECT_EQ(L"kept", action->GetActionName());
    EXPECT_EQ("3", Value("pragma user_version"));
    EXPECT_EQ("1", Value("select count(*) from pragma_table_info('action') where name = 'active'"));
}

// DAOs made and dropped on several threads at once: each keeps to its own
// connection and statements, and every row arrives.
TEST_F(StatementCacheTest, DaosOnManyThreadsKeepTheirStatementsApart)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 30;
    std::atomic<int> failedSaves{0}, wrongReads{0};
    std::vector<std::thread> threads;
    const QVN::_QvnTM t = TM(2021, 2, 3);
    for (int n = 0; n < kThreads; ++n) {
        threads.emplace_back([&, n] {
            for (int r = 0; r < kRounds; ++r) {
                const std::wstring id = L"t" + std::to_wstring(n) + L"-" + std::to_wstring(r);
                if (!Factory().GetActionDAO()->Save(IActionDAO::ActionPtr(
                        new CAction(id, id, L"", r, L"", L"", t, t, 0, 0, 0, 0, L"", L""))))
                    ++failedSaves;
                const auto read = Factory().GetActionDAO()->GetAction(id);
                if (!read || read->GetActionName() != id || read->GetPriority() != r)
                    ++wrongReads;
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(0, failedSaves.load()) << "a writer must wait for the others, never give up as busy";
    EXPECT_EQ(0, wrongReads.load());
    EXPECT_EQ(kThreads * kRounds, Count("action"));
}

// The key file is there for recovery: the connection that created the
// database puts it back whenever it is missing or not the one written, and
// leaves the one it wrote alone.
class KeyFileRewriteTest : public CAgentRootTest {};

TEST_F(KeyFileRewriteTest, IsRestoredButNotRewrittenNeedlessly)
{
    {
        auto db = CSQLiteDBUtil::GetSystemDatabase(nullptr, true);
        ASSERT_TRUE(db->CreatedNew());
    }
    ASSERT_EQ(256u, QvTest::ReadFileBytes(KeyFilePath()).size());
    struct {
        const char* what;
        std::function<void()> change;
        bool rewritten;
    } cases[] = {
        {"unchanged", [] {}, false},
        {"removed", [this] { std::filesystem::remove(KeyFilePath()); }, true},
        {"replaced", [this] { QvTest::WriteFileBytes(KeyFilePath(), std::string(256, 'x')); }, true},
        {"unchanged again", [] {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = QvTest::ReadFileBytes(KeyFilePath());
        c.change();
        {
            auto db = CSQLiteDBUtil::GetSystemDatabase(nullptr, true);
            EXPECT_TRUE(db->CreatedNew()) << "the pooled connection that created the file";
        }
        const std::string after = QvTest::ReadFileBytes(KeyFilePath());
        ASSERT_EQ(256u, after.size());
        EXPECT_EQ(!c.rewritten, after == before) << "a rewrite draws new filler bytes";
        uint32_t value = 0;
        CSQLiteDBKey key;
        ASSERT_TRUE(key.ReadKeyFile(Wide(KeyFilePath()).c_str(), value));
        EXPECT_EQ(kMachineSerial, value);
    }
}

} // namespace
