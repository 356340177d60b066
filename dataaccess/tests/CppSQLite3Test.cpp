// The SQLite layer: exception texts, misuse detection, NULLs, names, text
// encoding on disk and the transaction flag.
#include "dataaccess/db/CppSQLite3DB.h"
#include "dataaccess/crypt/SQLiteDBKey.h"
#include "dataaccess/crypt/SQLiteKeyTable.h"
#include "dataaccess/crypt/LockWait.h"
#include "tests/support/RunSelf.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace {

std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

TEST(CppSQLite3Exception, MessagesNameTheCode)
{
    struct Case {
        int code;
        const char* detail;
        const char* expected;
    } cases[] = {
        {19, "UNIQUE constraint failed: t.id", "SQLITE_CONSTRAINT[19]: UNIQUE constraint failed: t.id"},
        {26, "file is not a database", "UNKNOWN_ERROR[26]: file is not a database"},
        {27, "x", "UNKNOWN_ERROR[27]: x"},
        {100, "", "SQLITE_ROW[100]: "},
        {101, "d", "SQLITE_DONE[101]: d"},
        {1000, "Database not open", "CPPSQLITE_ERROR[1000]: Database not open"},
        {0, nullptr, "SQLITE_OK[0]: "},
        {25, "r", "SQLITE_RANGE[25]: r"},
        {-1, "n", "UNKNOWN_ERROR[-1]: n"},
    };
    for (const Case& c : cases) {
        const CppSQLite3Exception e(c.code, c.detail);
        EXPECT_STREQ(c.expected, e.ErrorMessage());
        EXPECT_EQ(W(c.expected), e.ErrorMessageW());
        EXPECT_EQ(c.code, e.ErrorCode());
        const CppSQLite3Exception copy(e);
        EXPECT_STREQ(c.expected, copy.ErrorMessage());
    }
}

void ExpectNotOpen(const std::function<void()>& call)
{
    try {
        call();
        ADD_FAILURE() << "no exception";
    } catch (const CppSQLite3Exception& e) {
        EXPECT_EQ(1000, e.ErrorCode());
        EXPECT_STREQ("CPPSQLITE_ERROR[1000]: Database not open", e.ErrorMessage());
    }
}

TEST(CppSQLite3DB, EverythingOnAClosedConnectionThrowsNotOpen)
{
    CppSQLite3DB db;
    ExpectNotOpen([&] { db.ExecDML("select 1"); });
    ExpectNotOpen([&] { db.ExecScalar(L"select 1"); });
    ExpectNotOpen([&] { db.ExecQuery("select 1"); });
    ExpectNotOpen([&] { db.CompileStatement(L"select 1"); });
    ExpectNotOpen([&] { db.BeginTransaction(); });
    EXPECT_FALSE(db.IsInTransaction());
    db.RollbackTransaction(); // nothing open: runs nothing, throws nothing

    CppSQLite3Statement empty;
    try {
        empty.Bind(1, 5);
        ADD_FAILURE();
    } catch (const CppSQLite3Exception& e) {
        EXPECT_STREQ("CPPSQLITE_ERROR[1000]: Null Virtual Machine pointer", e.ErrorMessage());
    }
}

class CppSQLite3DBFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, m_db.OpenOne(W(m_dir / "w.db").c_str(), nullptr));
        m_db.ExecDML("create table t (id integer primary key, Min integer, r real, s text, b blob)");
    }
    QvTest::CTempDir m_dir;
    CppSQLite3DB m_db;
};

TEST_F(CppSQLite3DBFile, StatementsBindReadAndReportNulls)
{
    CppSQLite3Statement ins = m_db.CompileStatement(L"insert into t (id, Min, r, s, b) values (?, ?, ?, ?, ?)");
    const std::wstring text = L"caf\u00e9 \U0001F600";
    const unsigned char blob[] = {0, 1, 2, 255};
    ins.Bind(1, 1);
    ins.Bind(2, 7);
    ins.Bind(3, 2.5);
    ins.Bind(4, text.c_str());
    ins.Bind(5, blob, 4);
    EXPECT_EQ(1, ins.ExecDML());
    ins.Reset();
    ins.Bind(1, 2);
    for (int p = 2; p <= 5; ++p)
        ins.BindNull(p);
    EXPECT_EQ(1, ins.ExecDML());

    CppSQLite3Statement sel = m_db.CompileStatement(L"select * from t order by id");
    CppSQLite3Query q = sel.ExecQuery();
    ASSERT_FALSE(q.Eof());
    EXPECT_EQ(7, q.GetIntField(L"min", -1000)) << "names match without regard to case";
    EXPECT_DOUBLE_EQ(2.5, q.GetFloatField(L"R", -1.0));
    EXPECT_EQ(text, q.GetStringField(L"s"));
    int len = 0;
    const unsigned char* got = q.GetBlobField(L"b", len);
    ASSERT_EQ(4, len);
    EXPECT_EQ(0, memcmp(blob, got, 4));
    q.NextRow();
    ASSERT_FALSE(q.Eof());
    EXPECT_EQ(-1000, q.GetIntField(L"Min", -1000)) << "NULL gives the caller's null value, not 0";
    EXPECT_DOUBLE_EQ(-1000.0, q.GetFloatField(L"r", -1000.0));
    EXPECT_STREQ(L"", q.GetStringField(L"s", L""));
    EXPECT_EQ(nullptr, q.GetBlobField(L"b", len));
    EXPECT_EQ(0, len);
    EXPECT_THROW(q.GetIntField(L"nope"), CppSQLite3Exception);
    EXPECT_THROW(q.GetIntField(99), CppSQLite3Exception);
    q.NextRow();
    EXPECT_TRUE(q.Eof());
    sel.Reset();

    // Text is UTF-8 on disk, 4 bytes for the emoji.
    CppSQLite3Query hex = m_db.ExecQuery("select hex(s) from t where id = 1");
    EXPECT_STREQ(L"636166C3A920F09F9880", hex.GetStringField(0));
}

TEST_F(CppSQLite3DBFile, FailuresCarrySQLiteCodeAndText)
{
    m_db.ExecDML("insert into t (id) values (1)");
    try {
        m_db.ExecDML(L"insert into t (id) values (1)");
        ADD_FAILURE();
    } catch (const CppSQLite3Exception& e) {
        EXPECT_EQ(19, e.ErrorCode());
        EXPECT_STREQ("SQLITE_CONSTRAINT[19]: UNIQUE constraint failed: t.id", e.ErrorMessage());
    }
    CppSQLite3Statement ins = m_db.CompileStatement(L"insert into t (id) values (?)");
    ins.Bind(1, 1);
    EXPECT_THROW(ins.ExecDML(), CppSQLite3Exception);
    ins.Bind(1, 2);
    EXPECT_EQ(1, ins.ExecDML()) << "a failed step leaves the statement reset and reusable";
    EXPECT_THROW(m_db.CompileStatement(L"select * from missing"), CppSQLite3Exception);
    EXPECT_THROW(m_db.ExecScalar("select 1 where 0"), CppSQLite3Exception);
}

TEST_F(CppSQLite3DBFile, TransactionFlagFollowsBeginCommitRollback)
{
    m_db.BeginTransaction();
    EXPECT_TRUE(m_db.IsInTransaction());
    m_db.ExecDML("insert into t (id) values (5)");
    m_db.RollbackTransaction();
    EXPECT_FALSE(m_db.IsInTransaction());
    EXPECT_EQ(0, m_db.ExecScalar("select count(*) from t"));
    m_db.RollbackTransaction(); // nothing open: no "no transaction is active"
    m_db.BeginTransaction();
    EXPECT_THROW(m_db.BeginTransaction(), CppSQLite3Exception);
    EXPECT_TRUE(m_db.IsInTransaction()) << "a failed BEGIN leaves the open transaction's flag alone";
    m_db.ExecDML("insert into t (id) values (6)");
    m_db.CommitTransaction();
    EXPECT_FALSE(m_db.IsInTransaction());
    EXPECT_EQ(1, m_db.ExecScalar("select count(*) from t"));
}

// A writer that finds another connection of the process in its write
// transaction waits for it and goes on as soon as it ends; with the other
// still in the way it gives up as busy after its time-out.
TEST_F(CppSQLite3DBFile, AWriterWaitsForAnotherConnectionsLockOrItsTimeOut)
{
    const std::wstring path = W(m_dir / "w.db");
    m_db.BeginTransaction();
    m_db.ExecDML("insert into t (id) values (1)");

    CppSQLite3DB impatient;
    impatient.SetBusyTimeoutMs(50);
    ASSERT_EQ(0, impatient.OpenOne(path.c_str(), nullptr));
    try {
        impatient.BeginTransaction();
        ADD_FAILURE() << "began while another connection writes";
    } catch (const CppSQLite3Exception& e) {
        EXPECT_EQ(SQLITE_BUSY, e.ErrorCode());
    }

    CppSQLite3DB waiter; // a minute's time-out
    ASSERT_EQ(0, waiter.OpenOne(path.c_str(), nullptr));
    std::atomic<bool> wrote{false};
    std::thread writer([&] {
        waiter.BeginTransaction();
        waiter.ExecDML("insert into t (id) values (2)");
        waiter.CommitTransaction();
        wrote = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Seen once is enough: between two looks at the lock the writer is not
    // counted as waiting.
    int waiting = 0;
    while ((waiting = Vaultrow::CLockWait::Waiting()) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_GT(waiting, 0) << "the writer never waited";
    m_db.CommitTransaction();
    writer.join();
    EXPECT_TRUE(wrote.load());
    EXPECT_EQ(2, m_db.ExecScalar("select count(*) from t"));
}

} // namespace

// A connection opened before another one re-keyed the file must not copy the
// replaced file over the new one: rows written since would be lost.
TEST_F(CppSQLite3DBFile, RekeyOnAReplacedFileKeepsNewerRows)
{
    const std::wstring path = W(m_dir / "w.db");
    CppSQLite3DB late;
    ASSERT_EQ(0, late.OpenOne(path.c_str(), nullptr));
    CSQLiteDBKey key{Vaultrow::CSQLiteKeyTable()};
    key.AddKey(7, 5);
    m_db.Rekey(&key);
    m_db.ExecDML("insert into t (id) values (1)");
    try {
        late.Rekey(&key);
    } catch (const CppSQLite3Exception&) {
        // Refusing is fine; losing the row is not.
    }
    CppSQLite3DB check;
    ASSERT_EQ(0, check.OpenOne(path.c_str(), key.GetKey(0)));
    EXPECT_EQ(1, check.ExecScalar("select count(*) from t"));
}

namespace {

// Set in the fresh run of this program that holds the lock: the database's
// path; the folder of its signals is in kLockHolderFolderVar.
constexpr const char* kLockHolderVar = "QVTEST_RESERVED_LOCK_OF";
constexpr const char* kLockHolderFolderVar = "QVTEST_RESERVED_LOCK_SIGNALS";

// The holder's side: takes the lock, says whether it has it ("ready": "1"
// or "0"), and keeps it until "release" appears (or a minute has passed).
TEST(CppSQLite3LockHolderChild, HoldsTheReservedByte)
{
    const char* path = std::getenv(kLockHolderVar);
    const char* folder = std::getenv(kLockHolderFolderVar);
    if (!path || !folder)
        GTEST_SKIP() << "run by CReservedLockHolder";
    const std::string signals = folder;
    const int fd = ::open(path, O_RDWR | O_CLOEXEC);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0x40000001; // the reserved byte
    lock.l_len = 1;
    const bool locked = fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0;
    QvTest::WriteFileBytes(signals + "/ready.tmp", locked ? "1" : "0");
    ASSERT_EQ(0, ::rename((signals + "/ready.tmp").c_str(), (signals + "/ready").c_str()));
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!std::filesystem::exists(signals + "/release") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (fd >= 0)
        ::close(fd);
}

// Another process holding SQLite's reserved lock byte of a database, as a
// re-key in another process does while it writes its copy: a fresh run of
// this program (a fork of the test could hang on a lock that another of its
// threads held), on a thread of ours until it is released.
class CReservedLockHolder {
public:
    explicit CReservedLockHolder(const std::string& path)
    {
        static int s_count = 0;
        m_signals = path + ".holder" + std::to_string(++s_count);
        if (::mkdir(m_signals.c_str(), 0700) != 0)
            return;
        m_runner = std::thread([this, path] {
            QvTest::RunSelf("CppSQLite3LockHolderChild.HoldsTheReservedByte",
                                       std::string(kLockHolderVar) + "=" + path, m_signals + "/output.txt",
                                       {std::string(kLockHolderFolderVar) + "=" + m_signals}, 120);
            m_ended = true;
        });
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!m_ended && !std::filesystem::exists(m_signals + "/ready") && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        m_locked = QvTest::ReadFileBytes(m_signals + "/ready") == "1";
    }
    ~CReservedLockHolder()
    {
        if (m_runner.joinable()) {
            QvTest::WriteFileBytes(m_signals + "/release", "");
            m_runner.join();
        }
        std::error_code ec;
        std::filesystem::remove_all(m_signals, ec);
    }
    CReservedLockHolder(const CReservedLockHolder&) = delete;
    CReservedLockHolder& operator=(const CReservedLockHolder&) = delete;

    bool Locked() const { return m_locked; }
    // What the holder printed, for a failure's message.
    std::string Output() const { return QvTest::ReadFileBytes(m_signals + "/output.txt"); }

private:
    std::string m_signals;
    std::thread m_runner;
    std::atomic<bool> m_ended{false};
    bool m_locked = false;
};

} // namespace

// A re-key that cannot take the reserved lock, or finds its file replaced,
// must leave "<db>.rekey" alone: another process may be writing its copy
// there, and would then rename nothing (or half a file) over the database.
TEST_F(CppSQLite3DBFile, RekeyLeavesTheCopyOfAnotherProcessAlone)
{
    const std::string path = m_dir / "w.db";
    const std::string copy = path + ".rekey";
    CSQLiteDBKey key{Vaultrow::CSQLiteKeyTable()};
    key.AddKey(7, 5);
    CppSQLite3DB late;
    ASSERT_EQ(0, late.OpenOne(W(path).c_str(), nullptr));
    m_db.ExecDML("insert into t (id) values (1)");
    m_db.SetBusyTimeoutMs(100);
    {
        CReservedLockHolder other(path);
        ASSERT_TRUE(other.Locked()) << other.Output();
        QvTest::WriteFileBytes(copy, "copy in progress");
        try {
            m_db.Rekey(&key);
            ADD_FAILURE() << "re-keyed under another process's reserved lock";
        } catch (const CppSQLite3Exception& e) {
            EXPECT_EQ(5, e.ErrorCode()); // SQLITE_BUSY
        }
        EXPECT_EQ("copy in progress", QvTest::ReadFileBytes(copy));
    }

    // With the lock free, the copy left behind is a dead re-key's: replaced.
    ASSERT_EQ(0, ::chmod(path.c_str(), 0600));
    m_db.Rekey(&key);
    EXPECT_FALSE(std::filesystem::exists(copy));
    struct stat st {};
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777) << "the re-keyed file keeps the database's mode";
    EXPECT_EQ(1, m_db.ExecScalar("select count(*) from t"));

    // `late` still reads the replaced file; the new one is being re-keyed elsewhere.
    CReservedLockHolder other(path);
    ASSERT_TRUE(other.Locked()) << other.Output();
    QvTest::WriteFileBytes(copy, "copy in progress");
    EXPECT_THROW(late.Rekey(&key), CppSQLite3Exception);
    EXPECT_EQ("copy in progress", QvTest::ReadFileBytes(copy));
}
