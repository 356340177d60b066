// The common shape of the data access objects and the backup utility, on
// the real agent database.
#include "dataaccess/DAOFactory.h"
#include "dataaccess/dao/SQLiteDAOBase.h"
#include "dataaccess/SQLiteDBUtil.h"
#include "dataaccess/tests/VaultrowFixture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <sys/stat.h>

using namespace VaultrowTest;

namespace {

CLogger s_testLogger("Vaultrow::CTestDAO");

struct CRow {
    std::wstring key;
    int value;
};

// Row mapper for ReadRecords and ReadRecord. The constructor looks up the positions of k and v by
// name once per query and Read then uses the numbers for each row, so a query read through it must
// name its columns k and v.
struct CRowColumns {
    using Record = boost::shared_ptr<CRow>;
    int k, v;

    explicit CRowColumns(const CppSQLite3Query& q) : k(q.FieldIndex(L"k")), v(q.FieldIndex(L"v")) {}
    Record Read(const CppSQLite3Query& q) const { return Record(new CRow{q.GetStringField(k), q.GetIntField(v)}); }
};

// The smallest DAO: one table, replace = delete then insert.
class CTestDAO : public Vaultrow::CSQLiteDAOBase {
public:
    // A failure to create the table or compile a statement is logged and goes no further, so the
    // object also exists over a database that did not open. Save then fails when it runs and
    // returns false.
    CTestDAO() : CSQLiteDAOBase(s_testLogger, "CTestDAO")
    {
        try {
            // The table has to exist before the next two lines, because SQLite resolves table
            // names when it compiles a statement.
            m_db->ExecDML("create table if not exists kv (k varchar, v integer not null)");
            m_delete = m_db->CompileStatement(L"DELETE FROM kv WHERE k = ?");
            m_insert = m_db->CompileStatement(L"INSERT INTO kv (k, v) VALUES (?, ?)");
        } catch (const CppSQLite3Exception& e) {
            VAULTROW_LOG_DESC(s_testLogger, "PrepareStatements", e);
        }
    }
    // Replaces the row of this key. A null row is logged and counts as success, so one null
    // element does not make a list save fail.
    bool Save(boost::shared_ptr<CRow> row)
    {
        if (!row) {
            VAULTROW_LOG_NULL(s_testLogger, "Save", "row");
            return true;
        }
        try {
            // Delete and insert succeed or fail together: when the insert throws, the savepoint
            // brings the deleted row back before the exception reaches the catch below.
            InSavepoint([&] {
                BindText(m_delete, 1, row->key);
                m_delete.ExecDML();
                BindText(m_insert, 1, row->key);
                BindInt(m_insert, 2, row->value);
                m_insert.ExecDML();
            });
            return true;
        } catch (const CppSQLite3Exception& e) {
            VAULTROW_LOG_DESC(s_testLogger, "Save", e);
            return false;
        }
    }
    // Runs the single-row Save for each element inside one transaction. That Save turns its
    // exceptions into false, and a false from an element undoes the elements saved before it.
    bool Save(std::vector<boost::shared_ptr<CRow>> rows)
    {
        return ForEachInTransaction(s_testLogger, "Save", rows,
                                    [this](boost::shared_ptr<CRow> r) { return Save(r); }, __FILE__, __LINE__);
    }
    // Adds row->value to the stored value of row->key: a write that reads
    // first, in its own savepoint.
    bool Add(boost::shared_ptr<CRow> row)
    {
        try {
            InSavepoint([&] {
                // Read inside the savepoint, so that no other connection can change the value
                // between this read and the insert. The key should already be stored: Value
                // answers -1 for an absent one, and that would enter the sum.
                const int old = Value(row->key);
                BindText(m_delete, 1, row->key);
                m_delete.ExecDML();
                BindText(m_insert, 1, row->key);
                BindInt(m_insert, 2, old + row->value);
                m_insert.ExecDML();
            });
            return true;
        } catch (const CppSQLite3Exception& e) {
            VAULTROW_LOG_DESC(s_testLogger, "Add", e);
            return false;
        }
    }
    bool Add(std::vector<boost::shared_ptr<CRow>> rows)
    {
        return ForEachInTransaction(s_testLogger, "Add", rows,
                                    [this](boost::shared_ptr<CRow> r) { return Add(r); }, __FILE__, __LINE__);
    }
    // Every row in insertion order; abs() of the smallest integer fails the
    // step that reaches its row.
    std::vector<boost::shared_ptr<CRow>> ReadAll()
    {
        // Compiled on the first call and kept for later ones. The alias in "abs(v) AS v" is what
        // lets CRowColumns find the computed column by name.
        if (!m_readAll.IsCompiled())
            m_readAll = m_db->CompileStatement(L"SELECT k, abs(v) AS v FROM kv ORDER BY rowid");
        return ReadRecords<CRowColumns>(VAULTROW_CALL(s_testLogger, "ReadAll"), m_readAll, [] {});
    }
    // Uses the statement that ReadAll compiles and does not compile it itself, so ReadAll must
    // have been called once before.
    boost::shared_ptr<CRow> ReadFirst()
    {
        return ReadRecord<CRowColumns>(VAULTROW_CALL(s_testLogger, "ReadFirst"), m_readAll, [] {});
    }
    // Walks every prepared statement of the connection, not just the members here. SQLite calls a
    // statement busy when it has been stepped but has neither run to its end nor been reset.
    bool AnyStatementBusy()
    {
        for (sqlite3_stmt* s = sqlite3_next_stmt(m_db->Handle(), nullptr); s; s = sqlite3_next_stmt(m_db->Handle(), s))
            if (sqlite3_stmt_busy(s))
                return true;
        return false;
    }
    // Gives -1 when the key has no row, so the tests do not store -1 themselves. It compiles its
    // own statement on each call and leaves the members' bindings alone.
    int Value(const std::wstring& key)
    {
        CppSQLite3Statement s = m_db->CompileStatement(L"select v from kv where k = ?");
        s.Bind(1, key.c_str());
        CppSQLite3Query q = s.ExecQuery();
        const int value = q.Eof() ? -1 : q.GetIntField(0);
        // Only one row was stepped, so the query may not have reached its end; without the reset
        // it could keep its read lock.
        s.Reset();
        return value;
    }
    CppSQLite3DB& Db() { return *m_db; }

private:
    CppSQLite3Statement m_delete, m_insert, m_readAll;
};

boost::shared_ptr<CRow> Row(const wchar_t* k, int v) { return boost::shared_ptr<CRow>(new CRow{k, v}); }

class DAOCommonTest : public CAgentRootTest {};

TEST_F(DAOCommonTest, FailingReplaceKeepsTheOldRow)
{
    CTestDAO dao;
    ASSERT_TRUE(dao.Save(Row(L"a", 1)));
    // -1000 binds NULL, which the NOT NULL column refuses after the delete ran.
    EXPECT_FALSE(dao.Save(Row(L"a", -1000)));
    EXPECT_EQ(1, dao.Value(L"a"));
    EXPECT_TRUE(dao.Save(boost::shared_ptr<CRow>())) << "a null record is skipped with a warning";
}

TEST_F(DAOCommonTest, ListSaveIsAllOrNothing)
{
    CTestDAO dao;
    EXPECT_FALSE(dao.Save(std::vector<boost::shared_ptr<CRow>>{Row(L"x", 1), Row(L"y", -1000), Row(L"z", 3)}));
    EXPECT_EQ(-1, dao.Value(L"x")) << "the first element's change is rolled back";
    EXPECT_EQ(-1, dao.Value(L"z"));
    EXPECT_FALSE(dao.Db().IsInTransaction());
    // The null in the middle counts as saved, so x and z are both committed.
    EXPECT_TRUE(dao.Save(std::vector<boost::shared_ptr<CRow>>{Row(L"x", 1), boost::shared_ptr<CRow>(), Row(L"z", 3)}));
    EXPECT_EQ(3, dao.Value(L"z"));
    EXPECT_TRUE(dao.Save(std::vector<boost::shared_ptr<CRow>>()));
}

TEST_F(DAOCommonTest, FailedCommitOfAListIsRolledBack)
{
    CTestDAO dao;
    dao.Db().ExecDML("create table if not exists parent (id integer primary key)");
    // A deferred key is checked at COMMIT and not at the insert. Each statement of the save
    // therefore succeeds and only the commit fails.
    dao.Db().ExecDML("create table if not exists child (pid integer references parent(id) deferrable initially deferred)");
    // Saving the key 'orphan' also inserts a child pointing to parent 99, which does not exist.
    // Other keys do not fire the trigger.
    dao.Db().ExecDML("create trigger if not exists orphan after insert on kv when new.k = 'orphan' "
                     "begin insert into child values (99); end");
    dao.Db().ExecDML("pragma foreign_keys = on");
    // COMMIT fails on the deferred key: for a list, and for one record whose
    // savepoint is the transaction.
    EXPECT_FALSE(dao.Save(std::vector<boost::shared_ptr<CRow>>{Row(L"fine", 1), Row(L"orphan", 1)}));
    EXPECT_FALSE(dao.Db().IsInTransaction());
    // IsInTransaction is the wrapper's flag, while this asks SQLite itself; nonzero means no
    // transaction is open. Both matter, since a COMMIT refused by a deferred key leaves the
    // transaction open until it is rolled back.
    EXPECT_NE(0, sqlite3_get_autocommit(dao.Db().Handle()));
    EXPECT_EQ(-1, dao.Value(L"fine"));
    EXPECT_FALSE(dao.Save(Row(L"orphan", 1)));
    EXPECT_NE(0, sqlite3_get_autocommit(dao.Db().Handle()));
    EXPECT_EQ(-1, dao.Value(L"orphan"));
    EXPECT_TRUE(dao.Save(Row(L"fine", 2)));
}

// Another connection in the middle of its write transaction: a writer
// waits for it rather than fail, also one that reads before it writes
// (SQLite would not wait for the write lock inside a read transaction, so
// whatever will write takes that lock at its start).
TEST_F(DAOCommonTest, WritersWaitForAnotherConnectionsTransaction)
{
    CTestDAO dao;
    ASSERT_TRUE(dao.Save(Row(L"n", 1)));
    auto holder = CSQLiteDBUtil::GetSystemDatabase(nullptr, true);
    // The lock only stands in the way if it is held by a different connection from the DAO's.
    ASSERT_NE(holder.get(), &dao.Db());
    // The cases run in order on the same row, each starting from the value the last one left: 1 is
    // replaced by 5, then by 6, then 6 + 1 = 7, then 7 + 1 + 2 = 10.
    const struct {
        const char* what;
        std::function<bool()> write;
        int expected;
    } cases[] = {
        {"one record", [&] { return dao.Save(Row(L"n", 5)); }, 5},
        {"a list", [&] { return dao.Save(std::vector<boost::shared_ptr<CRow>>{Row(L"n", 6)}); }, 6},
        {"one record read first", [&] { return dao.Add(Row(L"n", 1)); }, 7},
        {"a list read first", [&] { return dao.Add(std::vector<boost::shared_ptr<CRow>>{Row(L"n", 1), Row(L"n", 2)}); },
         10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            CWriterInTheWay writer(*holder, dao.Db());
            EXPECT_TRUE(c.write()) << "lost to a busy database";
            // Without a wait counted here, a successful write would prove nothing, as it might
            // never have met the other transaction.
            EXPECT_GT(writer.Waits(), 0) << "the write lock was taken while the other writer held it";
        }
        EXPECT_EQ(c.expected, dao.Value(L"n"));
        EXPECT_NE(0, sqlite3_get_autocommit(dao.Db().Handle()));
    }
}

TEST_F(DAOCommonTest, ReaderFailingMidwayKeepsTheRowsBeforeAndFreesItsStatement)
{
    CTestDAO dao;
    ASSERT_TRUE(dao.Save(std::vector<boost::shared_ptr<CRow>>{Row(L"a", 1), Row(L"b", -2)}));
    // The smallest 64-bit integer, whose abs() overflows and raises an SQLite error. It is written
    // as a subtraction because 9223372036854775808 alone does not fit an integer, and as raw SQL
    // because CRow holds only an int.
    dao.Db().ExecDML("insert into kv (k, v) values ('bad', -9223372036854775807 - 1)");
    ASSERT_TRUE(dao.Save(Row(L"c", 3)));

    const std::vector<boost::shared_ptr<CRow>> rows = dao.ReadAll();
    ASSERT_EQ(2u, rows.size()) << "the rows before the failing one, not those after";
    EXPECT_EQ(L"a", rows[0]->key);
    // Stored as -2 and read through abs().
    EXPECT_EQ(2, rows[1]->value);
    EXPECT_FALSE(dao.AnyStatementBusy()) << "a statement left stepping would keep its read lock";

    dao.Db().ExecDML("delete from kv where k = 'bad'");
    EXPECT_EQ(3u, dao.ReadAll().size()) << "the statement serves the next call";
    ASSERT_TRUE(dao.ReadFirst());
    EXPECT_FALSE(dao.AnyStatementBusy()) << "reading the first row only also ends the query";
}

TEST_F(DAOCommonTest, UnopenableDatabaseGivesAPlaceholderThatFailsCleanly)
{
    // The file must be there before the DAO is constructed, since the constructor is where the DAO
    // tries its database.
    MakeDatabase(DbPath(), 7, 0xDEADBEEF); // no candidate fits
    CTestDAO dao;
    EXPECT_FALSE(dao.Db().IsOpen());
    EXPECT_FALSE(dao.Save(Row(L"a", 1)));
    EXPECT_FALSE(dao.Save(std::vector<boost::shared_ptr<CRow>>{Row(L"a", 1)}));
    auto backup = CBedrockSingleton<Vaultrow::CDAOFactory>::Instance().GetBackupUtility();
    // Unlike the DAO's Save, which returns false, the backup utility lets the exception out.
    EXPECT_THROW(backup->Backup(Wide(DbPath()), Wide(DbPath() + ".bak")), CppSQLite3Exception);
}

TEST_F(DAOCommonTest, BackupAndRestoreThroughTheOnlineBackup)
{
    Vaultrow::CDAOFactory& factory = CBedrockSingleton<Vaultrow::CDAOFactory>::Instance();
    const std::wstring db = Wide(DbPath()), bak = Wide(Root() + "/agent.bak");
    CTestDAO dao;
    ASSERT_TRUE(dao.Save(Row(L"k", 1)));
    auto util = factory.GetBackupUtility();
    auto other = factory.GetBackupUtility();
    EXPECT_NE(util.get(), other.get());

    EXPECT_TRUE(util->Restore(db, bak)) << "no backup: nothing to do";
    ASSERT_TRUE(util->Backup(db, bak));
    EXPECT_EQ(0, Probe(Root() + "/agent.bak", CSQLiteDBKey::KIND_MACHINE, 0)) << "the backup keeps the key";
    // Read without a key the file does not look like a database, so the copy is encrypted and not
    // plain.
    EXPECT_EQ(SQLITE_NOTADB, Probe(Root() + "/agent.bak", CSQLiteDBKey::KIND_PLAIN, 0));
    struct stat st {};
    ASSERT_EQ(0, ::stat((Root() + "/agent.bak").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777) << "a backup is as private as the database";
    ASSERT_TRUE(dao.Save(Row(L"k", 2)));
    ASSERT_TRUE(util->Backup(db, bak)) << "an existing backup is replaced";
    ASSERT_TRUE(dao.Save(Row(L"k", 3)));

    ASSERT_TRUE(util->Restore(db, bak));
    // The value tells the outcomes apart: 1 would be the first backup, 3 would mean nothing was
    // restored, and 2 is the second backup.
    EXPECT_EQ(2, dao.Value(L"k")) << "live connections see the restored rows";
    EXPECT_FALSE(std::filesystem::exists(Root() + "/agent.bak"));

    // Bytes that are no database at all. The restore has to return false and leave both this file
    // and the live rows as they were.
    QvTest::WriteFileBytes(Root() + "/agent.bak", std::string(8192, 'x'));
    EXPECT_FALSE(util->Restore(db, bak));
    EXPECT_TRUE(std::filesystem::exists(Root() + "/agent.bak")) << "a failed restore keeps the backup";
    EXPECT_EQ(2, dao.Value(L"k"));
}

} // namespace
