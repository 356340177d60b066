// Opening the agent database: which candidate key opens which file, when it
// is re-keyed, what the key file holds, and how connections are pooled.
#include "dataaccess/db/SQLite3DBPool.h"
#include "dataaccess/SQLiteDBUtil.h"
#include "dataaccess/tests/VaultrowFixture.h"
#include "platform/crypto/MachineId.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace VaultrowTest;

namespace {

// One marker for two columns of the key table: no file before the open, and no RecryptDb value. It
// must stay different from the KIND_ constants and from the switch values 0 and 1, or the loop
// would skip a setup step.
constexpr int kNoValue = -1;

class SystemDatabaseTest : public CAgentRootTest {
protected:
    // Reads the key file through a key object of its own, so the answer comes from the disk and
    // not from what an open connection remembers. A false result means the file gave no value.
    bool KeyFileValue(uint32_t& value) const
    {
        CSQLiteDBKey key;
        return key.ReadKeyFile(Wide(KeyFilePath()).c_str(), value);
    }
};

TEST_F(SystemDatabaseTest, MachineSerialComesFromTheMachineId)
{
    // The three checks share one process, so the serial has to follow the file at each call. An id
    // that cannot be parsed and a missing file both give 0.
    EXPECT_EQ(kMachineSerial, Platform::MachineSerial32());
    QvTest::WriteFileBytes(Root() + "/etc/machine-id", "not an id\n");
    EXPECT_EQ(0u, Platform::MachineSerial32());
    std::filesystem::remove(Root() + "/etc/machine-id");
    EXPECT_EQ(0u, Platform::MachineSerial32());
}

TEST_F(SystemDatabaseTest, KeySelectionAndRekeyTable)
{
    struct Case {
        const char* name;
        int existingKind;      // -1: no file
        int recrypt;           // -1: value absent
        int expectKind;        // key the file must open with afterwards
        bool expectKeyFile;
    } cases[] = {
        {"new file", kNoValue, kNoValue, CSQLiteDBKey::KIND_MACHINE, true},
        {"machine key", CSQLiteDBKey::KIND_MACHINE, kNoValue, CSQLiteDBKey::KIND_MACHINE, false},
        {"plain, switch absent", CSQLiteDBKey::KIND_PLAIN, kNoValue, CSQLiteDBKey::KIND_MACHINE, true},
        {"plain, switch 1", CSQLiteDBKey::KIND_PLAIN, 1, CSQLiteDBKey::KIND_MACHINE, true},
        {"plain, switch 0", CSQLiteDBKey::KIND_PLAIN, 0, CSQLiteDBKey::KIND_PLAIN, false},
        {"zero key, switch absent", CSQLiteDBKey::KIND_ZERO, kNoValue, CSQLiteDBKey::KIND_MACHINE, true},
        {"zero key, switch 0", CSQLiteDBKey::KIND_ZERO, 0, CSQLiteDBKey::KIND_ZERO, false},
    };
    // Each case starts from an empty base folder, an empty registry and an empty pool. Without the
    // registry reset, the 0 from "plain, switch 0" would still hold in "zero key, switch absent"
    // and stop the expected re-key.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(Root() + "/base");
        std::filesystem::create_directories(Root() + "/base");
        std::filesystem::remove_all(Root() + "/etc/quorvane/registry");
        // The previous case left its connection idle in the pool, open on the file just deleted.
        // It has to go, or this case would be handed that connection and never open its own file.
        CSQLite3DBPool::Instance().Purge(DbPath());
        // With no existing file even the Data folder is missing, since only base was created
        // above; the open has to make both.
        if (c.existingKind != kNoValue)
            MakeDatabase(DbPath(), c.existingKind, 0);
        if (c.recrypt != kNoValue)
            SetRecryptDb(static_cast<uint32_t>(c.recrypt));

        try {
            // The path argument must have no effect: the probes below look at DbPath() and find
            // the database there. Version 3 is expected whether the file is new, kept or re-keyed.
            auto db = CSQLiteDBUtil::GetSystemDatabase(L"/ignored/path.db", true);
            ASSERT_TRUE(db->IsOpen());
            EXPECT_EQ(3, db->ExecScalar("pragma user_version"));
            if (c.existingKind != kNoValue) {
                EXPECT_EQ(1, db->ExecScalar("select count(*) from t where v = 'kept'")) << "rows survive a re-key";
            }
        } catch (const CppSQLite3Exception& e) {
            // Ends this case only, because the probes mean little after a failed open. An ASSERT
            // would leave the whole test and skip the remaining cases.
            ADD_FAILURE() << e.ErrorMessage();
            continue;
        }
        // The probe opens the file with exactly one key, past the pool and the choice among
        // candidates, so it shows what is really on disk.
        EXPECT_EQ(0, Probe(DbPath(), c.expectKind, 0));
        // The counter-check needs a key that must not fit: plain for an encrypted file, the
        // machine key for a plain one. Without it, an open that accepted any key would pass.
        const int other = c.expectKind == CSQLiteDBKey::KIND_PLAIN ? CSQLiteDBKey::KIND_MACHINE : CSQLiteDBKey::KIND_PLAIN;
        EXPECT_EQ(SQLITE_NOTADB, Probe(DbPath(), other, 0));
        if (c.expectKind != CSQLiteDBKey::KIND_PLAIN) {
            // The length 16 keeps the closing NUL in the comparison, as it is part of SQLite's
            // file header.
            const std::string head = QvTest::ReadFileBytes(DbPath()).substr(0, 16);
            EXPECT_NE(std::string("SQLite format 3\0", 16), head) << "header must not be plain SQLite";
        }
        uint32_t value = 0;
        // The key file appears when a file is created or re-keyed under the machine key. A
        // database that already has that key, or that keeps its old one, gets none.
        EXPECT_EQ(c.expectKeyFile, KeyFileValue(value));
        if (c.expectKeyFile) {
            EXPECT_EQ(kMachineSerial, value);
            struct stat st {};
            ASSERT_EQ(0, ::stat(KeyFilePath().c_str(), &st));
            EXPECT_EQ(0600u, st.st_mode & 0777);
            EXPECT_EQ(256, st.st_size);
        }
        EXPECT_FALSE(std::filesystem::exists(DbPath() + ".rekey"));
    }
}

TEST_F(SystemDatabaseTest, NoFittingKeyGivesAClosedConnectionThatIsNotPooled)
{
    // A key outside the candidates, so none of them can open the file.
    MakeDatabase(DbPath(), 7, 0xDEADBEEF);
    try {
        // The result is not used, so the exception has to come from the call itself. It carries
        // the wrapper's own code 1000, not SQLite's answer for a wrong key.
        CSQLiteDBUtil::GetSystemDatabase(nullptr, true);
        ADD_FAILURE() << "no exception";
    } catch (const CppSQLite3Exception& e) {
        EXPECT_EQ(1000, e.ErrorCode());
        EXPECT_STREQ("CPPSQLITE_ERROR[1000]: Database not open", e.ErrorMessage());
    }
    EXPECT_EQ(0u, CSQLite3DBPool::Instance().IdleCount(DbPath()));
    EXPECT_EQ(0, Probe(DbPath(), 7, 0xDEADBEEF)) << "the file is left as it was";
}

TEST_F(SystemDatabaseTest, ManageKeyFalseNeitherRekeysNorWritesTheKeyFile)
{
    // The same start as "plain, switch absent" in the key table, where managing the key turns the
    // file into a machine-key one. Here only the flag differs, and the file must stay plain.
    MakeDatabase(DbPath(), CSQLiteDBKey::KIND_PLAIN, 0);
    {
        auto db = CSQLiteDBUtil::GetSystemDatabase(nullptr, false);
        EXPECT_EQ(3, db->ExecScalar("pragma user_version"));
    }
    EXPECT_EQ(0, Probe(DbPath(), CSQLiteDBKey::KIND_PLAIN, 0));
    EXPECT_FALSE(std::filesystem::exists(KeyFilePath()));
}

TEST_F(SystemDatabaseTest, PoolHandsOutDistinctConnectionsAndReusesTheLastReleased)
{
    CSQLite3DBPool& pool = CSQLite3DBPool::Instance();
    const std::string path = DbPath();
    CppSQLite3DB* first = nullptr;
    CppSQLite3DB* second = nullptr;
    {
        auto a = CSQLiteDBUtil::GetSystemDatabase(nullptr, true);
        auto b = CSQLiteDBUtil::GetSystemDatabase(nullptr, true);
        EXPECT_NE(a.get(), b.get());
        // The addresses are kept for comparison only; once released, the connections belong to the
        // pool.
        first = a.get();
        second = b.get();
        // Fixes the order of release: a goes back first, b at the end of the block. The idle count
        // goes from 1 to 2 and b is the one handed out next.
        a.reset();
        EXPECT_EQ(1u, pool.IdleCount(path));
    }
    EXPECT_EQ(2u, pool.IdleCount(path));
    auto again = CSQLiteDBUtil::GetSystemDatabase(nullptr, true);
    EXPECT_EQ(second, again.get()) << "the one released last comes back first";
    EXPECT_NE(first, again.get());
}

TEST_F(SystemDatabaseTest, PoolNeverHandsOutAConnectionInsideATransaction)
{
    const std::string path = DbPath();
    {
        auto db = CSQLiteDBUtil::GetSystemDatabase(nullptr, true);
        db->ExecDML("create table parent (id integer primary key)");
        db->ExecDML("create table child (pid integer references parent(id) deferrable initially deferred)");
        db->ExecDML("pragma foreign_keys = on");
        db->BeginTransaction();
        // There is no parent 42, but the deferred constraint is checked only at COMMIT. The insert
        // passes and the commit fails, which is how the connection reaches the pool with its
        // transaction still open.
        db->ExecDML("insert into child values (42)");
        EXPECT_THROW(db->CommitTransaction(), CppSQLite3Exception);
        ASSERT_TRUE(db->IsInTransaction()) << "a failed COMMIT leaves the transaction open";
    }
    {
        auto db = CSQLiteDBUtil::GetSystemDatabase(nullptr, true);
        ASSERT_NE(nullptr, db->Handle());
        EXPECT_FALSE(db->IsInTransaction());
        // Asks SQLite itself as well as the wrapper, whose own idea of the transaction could
        // differ. A nonzero autocommit flag means that none is open.
        EXPECT_NE(0, sqlite3_get_autocommit(db->Handle()));
        EXPECT_EQ(0, db->ExecScalar("select count(*) from child"));
        db->BeginTransaction();
        db->ExecDML("insert into parent values (1)");
        // Released without COMMIT: nothing of it may survive.
    }
    auto db = CSQLiteDBUtil::GetSystemDatabase(nullptr, true);
    EXPECT_FALSE(db->IsInTransaction());
    EXPECT_EQ(0, db->ExecScalar("select count(*) from parent"));
}

TEST_F(SystemDatabaseTest, BusyDatabaseFailsTheOpenInsteadOfSkippingTheKey)
{
    MakeDatabase(DbPath(), CSQLiteDBKey::KIND_MACHINE, 0);
    // Another connection's exclusive lock, taken with the right key.
    CSQLiteDBKey key;
    // The lock must be in place before the candidates are tried, so that reading the file fails
    // for a reason other than the key.
    key.AddKey(CSQLiteDBKey::KIND_MACHINE, 0);
    CppSQLite3DB locker;
    ASSERT_EQ(0, locker.OpenOne(Wide(DbPath()).c_str(), key.GetKey(0)));
    locker.ExecDML("begin exclusive");

    CSQLiteDBKey candidates;
    // The wrong key comes first on purpose. If busy counted as "does not fit", the open would run
    // through both candidates and report that no key opens the file.
    candidates.AddKey(CSQLiteDBKey::KIND_ZERO, 0);
    candidates.AddKey(CSQLiteDBKey::KIND_MACHINE, 0);
    CppSQLite3DB db;
    // Keeps the wait short, as the lock is not released until after the failed open.
    db.SetBusyTimeoutMs(50);
    try {
        db.Open(Wide(DbPath()).c_str(), &candidates);
        ADD_FAILURE() << "a locked database was judged by its key";
    } catch (const CppSQLite3Exception& e) {
        EXPECT_EQ(SQLITE_BUSY, e.ErrorCode());
    }
    EXPECT_FALSE(db.IsOpen());
    locker.ExecDML("rollback");
    // The same connection object and candidate list are used again, so the failed attempt must
    // leave both usable. The zero key at index 0 does not fit and the machine key at index 1 does.
    db.Open(Wide(DbPath()).c_str(), &candidates);
    EXPECT_TRUE(db.IsOpen());
    EXPECT_EQ(1, candidates.GetSelected());
}

} // namespace

// A connection busy elsewhere while the file is re-keyed still reads the
// replaced file; back in the pool it would hand out stale rows and lose
// writes.
// The file is replaced by rename, which a second connection to its log
// would not survive: the re-key waits until it is the only one, and
// nothing is lost meanwhile.
TEST_F(SystemDatabaseTest, RekeyOfALoggedDatabaseNeedsTheOnlyConnection)
{
    CSQLite3DBPool& pool = CSQLite3DBPool::Instance();
    const std::string path = DbPath();
    auto held = CSQLiteDBUtil::GetSystemDatabase(nullptr, true);
    auto rekeying = CSQLiteDBUtil::GetSystemDatabase(nullptr, true);
    held->ExecDML("create table t (v integer)");
    held->ExecDML("insert into t values (1)");
    // The new file was created under the machine key, so the zero key makes this a real change of
    // key.
    CSQLiteDBKey zero;
    zero.AddKey(CSQLiteDBKey::KIND_ZERO, 0);
    try {
        rekeying->Rekey(&zero);
        ADD_FAILURE() << "re-keyed under another connection";
    } catch (const CppSQLite3Exception& e) {
        EXPECT_EQ(SQLITE_BUSY, e.ErrorCode());
    }
    // The refused re-key must leave both connections on the same file: a row written through one
    // is counted through the other.
    held->ExecDML("insert into t values (2)");
    EXPECT_EQ(2, rekeying->ExecScalar("select count(*) from t"));
    // Releasing only makes the connection idle, and it still has the file open. The purge closes
    // it, and only then is the re-keying connection alone.
    held.reset();
    pool.Purge(path);
    rekeying->Rekey(&zero);
    rekeying->ExecDML("insert into t values (3)");
    CppSQLite3Query mode = rekeying->ExecQuery("pragma journal_mode");
    EXPECT_STREQ(L"wal", mode.GetStringField(0));
    // The statement is ended before its connection goes back to the pool.
    mode.Finalize();
    rekeying.reset();
    pool.Purge(path);
    // Opens the file afresh with the zero key alone. GetSystemDatabase would not do here, as it
    // re-keys a zero-key file to the machine key when the switch is absent. The three rows are two
    // from before the re-key and one from after.
    auto next = pool.GetConnection(path.c_str(), &zero);
    ASSERT_TRUE(next->IsOpen());
    EXPECT_EQ(3, next->ExecScalar("select count(*) from t"));
}

// Threads taking and returning connections at once: no connection is shared,
// every committed row is kept.
TEST_F(SystemDatabaseTest, ThreadsNeverShareAPooledConnection)
{
    // The table is made before any thread starts, and the connection returns to the pool at the
    // end of the statement.
    CSQLiteDBUtil::GetSystemDatabase(nullptr, true)->ExecDML("create table t (thread integer, n integer)");
    constexpr int kThreads = 6;
    constexpr int kRounds = 25;
    std::atomic<int> failures{0};
    std::mutex inUseLock;
    std::set<CppSQLite3DB*> inUse;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop goes on changing it; the rest is captured by reference and
        // outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int n = 0; n < kRounds; ++n) {
                try {
                    auto db = CSQLiteDBUtil::GetSystemDatabase(nullptr, true);
                    {
                        std::lock_guard<std::mutex> guard(inUseLock);
                        // The insert fails when another thread still holds the same connection,
                        // which is the sharing this test looks for.
                        if (!inUse.insert(db.get()).second)
                            ++failures;
                    }
                    db->BeginTransaction();
                    db->ExecDML(("insert into t values (" + std::to_string(t) + ", " + std::to_string(n) + ")").c_str());
                    db->CommitTransaction();
                    std::lock_guard<std::mutex> guard(inUseLock);
                    // The address must leave the set while the connection is still held. After the
                    // release another thread could get it at once and be counted as a false
                    // failure. The guard is declared after db, so the mutex is unlocked before the
                    // connection goes back.
                    inUse.erase(db.get());
                } catch (const CppSQLite3Exception& e) {
                    ++failures;
                    ADD_FAILURE() << "thread " << t << " round " << n << ": " << e.ErrorMessage();
                }
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(0, failures.load());
    // 6 threads with 25 rounds each make 150 rows.
    EXPECT_EQ(kThreads * kRounds, CSQLiteDBUtil::GetSystemDatabase(nullptr, true)->ExecScalar("select count(*) from t"));
}
