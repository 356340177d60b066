// The agent database on SQLite's write-ahead log, through the page codec:
// what the log holds on disk, what survives a killed writer, and what a
// damaged or foreign log gives.
#include "dataaccess/crypt/PageCodec.h"
#include "dataaccess/crypt/SQLiteDBKey.h"
#include "dataaccess/db/CppSQLite3DB.h"
#include "platform/text/Utf.h"
#include "tests/support/SpawnSelf.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char* kMarker = "wal-plaintext-marker-";
constexpr std::size_t kPage = 4096;
constexpr std::size_t kWalHeader = 32;
constexpr std::size_t kFrame = 24 + kPage;

std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

bool Contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// The agent's way in: the zero key candidate, then the log and NORMAL syncs.
void OpenAgentWay(CppSQLite3DB& db, const std::string& path)
{
    CSQLiteDBKey key;
    key.AddKey(CSQLiteDBKey::KIND_ZERO, 0);
    db.Open(W(path).c_str(), &key);
}

std::string Scalar(CppSQLite3DB& db, const char* sql)
{
    CppSQLite3Query q = db.ExecQuery(sql);
    return q.Eof() ? std::string() : Platform::WideToUtf8(q.GetStringField(0, L""));
}

// `commits` transactions of one row each: id n, value marker + n.
void Commit(CppSQLite3DB& db, int from, int commits)
{
    for (int n = from; n < from + commits; ++n) {
        db.BeginTransaction();
        db.ExecDML(("insert into t (id, v) values (" + std::to_string(n) + ", '" + kMarker + std::to_string(n) + "')")
                       .c_str());
        db.CommitTransaction();
    }
}

// How a connection of its own sees the file: the rows (-1 when they cannot
// be read), whether every one holds what was written, and the check's verdict.
struct View {
    int rows = -1;
    bool exact = false;
    std::string integrity;
    int error = 0;
};

View Look(const std::string& path)
{
    View view;
    try {
        CppSQLite3DB db;
        OpenAgentWay(db, path);
        view.rows = db.ExecScalar("select count(*) from t");
        view.exact = view.rows == db.ExecScalar(("select count(*) from t where v = '" + std::string(kMarker) +
                                                 "' || id and id between 0 and " + std::to_string(view.rows - 1))
                                                    .c_str());
        view.integrity = Scalar(db, "pragma integrity_check");
    } catch (const CppSQLite3Exception& e) {
        view.error = e.ErrorCode();
    }
    return view;
}

class WalCodecTest : public ::testing::Test {
protected:
    QvTest::CTempDir m_dir;
    std::string Path(const std::string& name) const { return m_dir / name; }

    // A database whose log holds `commits` one-row commits that were never
    // checkpointed, as a killed agent leaves it: the database and the log
    // copied while the writer still had them open.
    void MakeUncheckpointed(const std::string& name, int commits)
    {
        CppSQLite3DB db;
        OpenAgentWay(db, Path(name + "-live"));
        db.ExecDML("pragma wal_autocheckpoint=0");
        db.ExecDML("create table t (id integer primary key, v text)");
        Commit(db, 0, commits);
        std::filesystem::copy_file(Path(name + "-live"), Path(name));
        std::filesystem::copy_file(Path(name + "-live-wal"), Path(name + "-wal"));
    }
};

TEST_F(WalCodecTest, AgentDatabaseWritesThroughTheLogAndReadsBack)
{
    const std::string path = Path("a.db");
    {
        CppSQLite3DB db;
        OpenAgentWay(db, path);
        EXPECT_EQ("wal", Scalar(db, "pragma journal_mode"));
        EXPECT_EQ("1", Scalar(db, "pragma synchronous")) << "NORMAL: no sync per commit";
        db.ExecDML("pragma wal_autocheckpoint=0");
        db.ExecDML("create table t (id integer primary key, v text)");
        Commit(db, 0, 50);
        const std::string log = QvTest::ReadFileBytes(path + "-wal");
        ASSERT_GT(log.size(), kWalHeader + 50 * kFrame);
        EXPECT_FALSE(Contains(log, kMarker)) << "the log holds row data in the clear";
        EXPECT_FALSE(Contains(QvTest::ReadFileBytes(path), kMarker));

        // Another connection reads the rows from the log through the shared index.
        EXPECT_EQ(50, Look(path).rows);

        EXPECT_EQ("0", Scalar(db, "pragma wal_checkpoint(truncate)"));
        EXPECT_EQ(0u, QvTest::ReadFileBytes(path + "-wal").size());
        Commit(db, 50, 10);
    }
    EXPECT_FALSE(std::filesystem::exists(path + "-wal")) << "the last connection checkpoints and removes the log";
    EXPECT_FALSE(Contains(QvTest::ReadFileBytes(path), kMarker));
    const View view = Look(path);
    EXPECT_EQ(60, view.rows);
    EXPECT_TRUE(view.exact);
    EXPECT_EQ("ok", view.integrity);
}

// A database and an unplayed log that an earlier build wrote (tests/data):
// pages and frames on machines must open after every change. Rows 0-19 sit
// in the database, 20-29 only in the log.
TEST_F(WalCodecTest, OpensDatabaseAndLogWrittenByEarlierBuilds)
{
    const std::string data = QV_TEST_DATAACCESS_DATA "/";
    for (const char* suffix : {"", "-wal"}) {
        const std::string copy = Path(std::string("g.db") + suffix);
        std::filesystem::copy_file(data + "golden.db" + suffix, copy);
        // Replaying the log writes: a read-only checkout must not make the copy read-only.
        std::filesystem::permissions(copy, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    CppSQLite3DB db;
    OpenAgentWay(db, Path("g.db"));
    EXPECT_EQ(30, db.ExecScalar("select count(*) from t"));
    EXPECT_EQ(30, db.ExecScalar("select count(*) from t where id between 0 and 29 and "
                                "v = 'golden-' || id || '-' || hex(zeroblob(100 + id * 10))"));
    EXPECT_EQ("ok", Scalar(db, "pragma integrity_check"));
}

// A log left by a crash is played back on the next open: every commit in it
// is there.
TEST_F(WalCodecTest, LogLeftByACrashIsRecovered)
{
    MakeUncheckpointed("c.db", 40);
    const View view = Look(Path("c.db"));
    EXPECT_EQ(40, view.rows);
    EXPECT_TRUE(view.exact);
    EXPECT_EQ("ok", view.integrity);
}

// A frame's page image that fails its tag ends the log before it, as a
// torn write does: the commits before it stay, nothing after it and no
// altered row is ever read. Header bytes bound to the page count as much.
TEST_F(WalCodecTest, DamagedFrameEndsTheLogAndNeverYieldsForgedRows)
{
    MakeUncheckpointed("good.db", 40);
    const std::string log = QvTest::ReadFileBytes(Path("good.db-wal"));
    const std::size_t frames = (log.size() - kWalHeader) / kFrame;
    ASSERT_GT(frames, 40u);
    const std::size_t middle = frames / 2;
    struct Case {
        const char* where;
        std::size_t offset;
    } cases[] = {
        {"the last frame's page", kWalHeader + (frames - 1) * kFrame + 24 + 100},
        {"a middle frame's page", kWalHeader + middle * kFrame + 24 + 2000},
        {"a middle frame's tag", kWalHeader + middle * kFrame + 24 + kPage - 10},
        {"a middle frame's page number", kWalHeader + middle * kFrame + 3},
        {"the first frame's nonce", kWalHeader + 24 + kPage - 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        for (const char* suffix : {"", "-wal", "-shm"})
            std::filesystem::remove(Path("bad.db") + suffix);
        std::filesystem::copy_file(Path("good.db"), Path("bad.db"));
        std::string bad = log;
        bad[c.offset] = static_cast<char>(bad[c.offset] ^ 0x5a);
        QvTest::WriteFileBytes(Path("bad.db-wal"), bad);
        const View view = Look(Path("bad.db"));
        // The first commits made the table; without them it is not there.
        if (view.error == 0) {
            EXPECT_LT(view.rows, 40);
            EXPECT_TRUE(view.exact) << "only rows as written, a prefix of the commits";
            EXPECT_EQ("ok", view.integrity);
        } else {
            EXPECT_EQ(SQLITE_ERROR, view.error) << "no such table: the log ended before it";
        }
    }
}

// A frame SQLite has accepted (the index holds it) that is altered later
// reads as an error, never as data.
TEST_F(WalCodecTest, AcceptedFrameAlteredLaterReadsAsCorrupt)
{
    const std::string path = Path("live.db");
    CppSQLite3DB writer;
    OpenAgentWay(writer, path);
    writer.ExecDML("pragma wal_autocheckpoint=0");
    writer.ExecDML("create table t (id integer primary key, v text)");
    Commit(writer, 0, 20);
    std::string log = QvTest::ReadFileBytes(path + "-wal");
    const std::size_t last = (log.size() - kWalHeader) / kFrame - 1;
    log[kWalHeader + last * kFrame + 24 + 500] ^= 0x5a;
    QvTest::WriteFileBytes(path + "-wal", log);
    EXPECT_EQ(SQLITE_CORRUPT, Look(path).error);
}

// A key that does not open the database never touches its log: the right
// key still finds every commit in it afterwards.
TEST_F(WalCodecTest, WrongKeyNeitherReadsNorDropsTheLog)
{
    MakeUncheckpointed("k.db", 30);
    const std::string log = QvTest::ReadFileBytes(Path("k.db-wal"));
    unsigned char wrong[CppSQLite3DB::kKeyLength];
    std::memset(wrong, 0x42, sizeof wrong);
    {
        CppSQLite3DB db;
        EXPECT_EQ(SQLITE_NOTADB, db.OpenOne(W(Path("k.db")).c_str(), wrong));
    }
    // Through SQLite directly, past the agent's own key check.
    const std::shared_ptr<Vaultrow::CCodecKey> key = Vaultrow::CCodecKey::Create(wrong, sizeof wrong);
    sqlite3* raw = CppSQLite3DB::OpenHandle(Path("k.db"), key.get(), Vaultrow::CPageCodecVfs::DefaultName(), 1000);
    EXPECT_NE(SQLITE_OK, sqlite3_exec(raw, "select count(*) from t", nullptr, nullptr, nullptr));
    sqlite3_close(raw);
    EXPECT_EQ(log, QvTest::ReadFileBytes(Path("k.db-wal")));
    const View view = Look(Path("k.db"));
    EXPECT_EQ(30, view.rows);
    EXPECT_TRUE(view.exact);
}

// The child of CommitsSurviveAKilledWriter: commits one row at a time and
// reports each commit on descriptor 3 once COMMIT returned.
TEST(WalCrashChild, CommitsUntilKilled)
{
    const char* path = std::getenv("QV_WAL_CRASH_CHILD");
    if (!path)
        GTEST_SKIP() << "runs only as the child of CommitsSurviveAKilledWriter";
    CppSQLite3DB db;
    OpenAgentWay(db, path);
    db.ExecDML("pragma wal_autocheckpoint=20"); // checkpoints come and go under the kill too
    const std::string pad(300, 'p');
    for (int n = 0; n < 1000000; ++n) {
        db.BeginTransaction();
        db.ExecDML(("insert into t (id, v) values (" + std::to_string(n) + ", '" + kMarker + std::to_string(n) +
                    "'); insert into pad values ('" + pad + "')")
                       .c_str());
        db.CommitTransaction();
        if (::write(3, &n, sizeof n) != static_cast<ssize_t>(sizeof n))
            return;
    }
}

TEST_F(WalCodecTest, CommitsSurviveAKilledWriter)
{
    const std::string path = Path("crash.db");
    {
        CppSQLite3DB db;
        OpenAgentWay(db, path);
        db.ExecDML("create table t (id integer primary key, v text); create table pad (v text)");
    }
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        int fds[2];
        ASSERT_EQ(0, ::pipe2(fds, O_CLOEXEC));
        const pid_t child = QvTest::SpawnSelf("WalCrashChild.*", "QV_WAL_CRASH_CHILD=" + path,
                                              Path("child" + std::to_string(round)), {fds[1]});
        ::close(fds[1]);
        ASSERT_GT(child, 0);
        int reported = -1, n = 0;
        bool killed = false;
        while (::read(fds[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n)) {
            reported = n;
            if (!killed && n >= 150 + 37 * round) {
                ::kill(child, SIGKILL);
                killed = true;
            }
        }
        ::close(fds[0]);
        int status = 0;
        ASSERT_EQ(child, ::waitpid(child, &status, 0));
        ASSERT_TRUE(WIFSIGNALED(status)) << QvTest::ReadFileBytes(Path("child" + std::to_string(round)));
        ASSERT_GE(reported, 150);
        EXPECT_TRUE(std::filesystem::exists(path + "-wal"));
        CppSQLite3DB db;
        OpenAgentWay(db, path);
        EXPECT_EQ("ok", Scalar(db, "pragma integrity_check"));
        // Every reported commit is there, as written.
        const std::string range = " and id between 0 and " + std::to_string(reported);
        EXPECT_EQ(
            reported + 1,
            db.ExecScalar(("select count(*) from t where v = '" + std::string(kMarker) + "' || id" + range).c_str()));
        // The next round's ids start at 0 again.
        db.ExecDML("delete from t");
    }
}

} // namespace
