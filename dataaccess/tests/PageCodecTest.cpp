// The page codec on real files: what lands on disk, what each key sees, and
// recovery from a crash in the middle of a transaction.
#include "dataaccess/db/CppSQLite3DB.h"
#include "dataaccess/crypt/PageCodec.h"
#include "dataaccess/crypt/SQLiteDBKey.h"
#include "dataaccess/crypt/SQLiteKeyTable.h"
#include "platform/text/Utf.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <filesystem>
#include <string>

namespace {

using Key = std::array<unsigned char, 256>;

Key MakeKey(unsigned char seed)
{
    Key k;
    for (std::size_t i = 0; i < k.size(); ++i)
        k[i] = static_cast<unsigned char>(seed + i * 7);
    return k;
}

std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

const char* kMarker = "plaintext-marker-0123456789";

void Fill(CppSQLite3DB& db, int rows)
{
    db.ExecDML("create table t (id integer primary key, v text)");
    db.BeginTransaction();
    for (int i = 0; i < rows; ++i)
        db.ExecDML(("insert into t (v) values ('" + std::string(kMarker) + std::to_string(i) + "')").c_str());
    db.CommitTransaction();
}

bool Contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

class PageCodecTest : public ::testing::Test {
protected:
    QvTest::CTempDir m_dir;
    std::string Path(const std::string& name) const { return m_dir / name; }
};

TEST_F(PageCodecTest, KeyedFileRoundTripsAndHidesEveryByte)
{
    const Key key = MakeKey(1);
    {
        CppSQLite3DB db;
        ASSERT_EQ(0, db.OpenOne(W(Path("a.db")).c_str(), key.data()));
        Fill(db, 200);
    }
    const std::string raw = QvTest::ReadFileBytes(Path("a.db"));
    ASSERT_GT(raw.size(), 4096u);
    EXPECT_EQ(0u, raw.size() % 4096) << "the codec must preserve lengths";
    EXPECT_FALSE(Contains(raw, "SQLite format 3"));
    EXPECT_FALSE(Contains(raw, kMarker));

    CppSQLite3DB db;
    ASSERT_EQ(0, db.OpenOne(W(Path("a.db")).c_str(), key.data()));
    EXPECT_EQ(200, db.ExecScalar("select count(*) from t"));
    EXPECT_EQ(200, db.ExecScalar("select count(*) from t where v like 'plaintext-marker-%'"));
    EXPECT_EQ(0, db.ExecScalar("select count(*) from pragma_quick_check where quick_check <> 'ok'"));
}

TEST_F(PageCodecTest, ProbeTellsWhichKeyFits)
{
    const Key right = MakeKey(1), wrong = MakeKey(2);
    {
        CppSQLite3DB db;
        ASSERT_EQ(0, db.OpenOne(W(Path("keyed.db")).c_str(), right.data()));
        Fill(db, 3);
        CppSQLite3DB plain;
        ASSERT_EQ(0, plain.OpenOne(W(Path("plain.db")).c_str(), nullptr));
        Fill(plain, 3);
    }
    struct Case {
        const char* file;
        const unsigned char* key;
        int expected;
    } cases[] = {
        {"new.db", right.data(), 0},
        {"keyed.db", right.data(), 0},
        {"plain.db", nullptr, 0},
        {"keyed.db", wrong.data(), SQLITE_NOTADB},
        {"keyed.db", nullptr, SQLITE_NOTADB},
        {"plain.db", right.data(), SQLITE_NOTADB},
    };
    for (const Case& c : cases) {
        CppSQLite3DB db;
        EXPECT_EQ(c.expected, db.OpenOne(W(Path(c.file)).c_str(), c.key))
            << c.file << (c.key == right.data() ? " right key" : c.key ? " wrong key" : " no key");
    }
    // A plain file stays readable by stock SQLite.
    sqlite3* raw = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(Path("plain.db").c_str(), &raw));
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(raw, "select * from t", nullptr, nullptr, nullptr));
    sqlite3_close(raw);
}

TEST_F(PageCodecTest, HotJournalRollsBackThroughTheCodecAfterACrash)
{
    const Key key = MakeKey(9);
    CppSQLite3DB db;
    ASSERT_EQ(0, db.OpenOne(W(Path("live.db")).c_str(), key.data()));
    Fill(db, 400);
    // A tiny cache makes SQLite write changed pages into the database file
    // before COMMIT: the file is then inconsistent without its journal.
    db.ExecDML("pragma cache_size=2");
    db.BeginTransaction();
    db.ExecDML("update t set v = 'changed-but-never-committed'");
    db.ExecDML("delete from t where id > 300");
    ASSERT_TRUE(std::filesystem::exists(Path("live.db-journal")));

    // The crash: the files as they are at this moment.
    std::filesystem::copy_file(Path("live.db"), Path("crash.db"));
    std::filesystem::copy_file(Path("live.db-journal"), Path("crash.db-journal"));
    const std::string journal = QvTest::ReadFileBytes(Path("crash.db-journal"));
    EXPECT_FALSE(Contains(journal, kMarker)) << "journal page images must be encrypted";
    db.RollbackTransaction();

    CppSQLite3DB recovered;
    ASSERT_EQ(0, recovered.OpenOne(W(Path("crash.db")).c_str(), key.data()));
    EXPECT_EQ(400, recovered.ExecScalar("select count(*) from t"));
    EXPECT_EQ(0, recovered.ExecScalar("select count(*) from t where v = 'changed-but-never-committed'"));
    EXPECT_EQ(0, recovered.ExecScalar("select count(*) from pragma_integrity_check where integrity_check <> 'ok'"));
    EXPECT_FALSE(std::filesystem::exists(Path("crash.db-journal")));
}

// The key loop probes with candidates that do not fit before the one that
// does; such a probe must never play back (and so delete) the hot journal
// of a crashed transaction it cannot read.
TEST_F(PageCodecTest, WrongKeyProbeLeavesAnotherKeysHotJournalAlone)
{
    struct Case {
        const char* name;
        bool plain; // the database under no key, else under candidate 1
    };
    for (const Case c : {Case{"keyed", false}, Case{"plain", true}}) {
        SCOPED_TRACE(c.name);
        CSQLiteDBKey key{Vaultrow::CSQLiteKeyTable()};
        key.AddKey(7, 111);
        if (c.plain)
            key.AddKey(CSQLiteDBKey::KIND_PLAIN, 0);
        else
            key.AddKey(7, 222);
        const std::string live = Path(std::string(c.name) + "-live.db");
        const std::string crash = Path(std::string(c.name) + "-crash.db");
        {
            CppSQLite3DB db;
            ASSERT_EQ(0, db.OpenOne(W(live).c_str(), key.GetKey(1)));
            Fill(db, 400);
            db.ExecDML("pragma cache_size=2");
            db.BeginTransaction();
            db.ExecDML("update t set v = 'changed-but-never-committed'");
            ASSERT_TRUE(std::filesystem::exists(live + "-journal"));
            std::filesystem::copy_file(live, crash);
            std::filesystem::copy_file(live + "-journal", crash + "-journal");
            db.RollbackTransaction();
        }
        CppSQLite3DB recovered;
        recovered.Open(W(crash).c_str(), &key);
        ASSERT_TRUE(recovered.IsOpen());
        EXPECT_EQ(1, key.GetSelected());
        EXPECT_EQ(0, recovered.ExecScalar("select count(*) from t where v = 'changed-but-never-committed'"));
        EXPECT_EQ(0, recovered.ExecScalar("select count(*) from pragma_integrity_check where integrity_check <> 'ok'"));
    }
}

TEST_F(PageCodecTest, TemporaryFilesAndLargeSortsWork)
{
    const Key key = MakeKey(4);
    CppSQLite3DB db;
    ASSERT_EQ(0, db.OpenOne(W(Path("tmp.db")).c_str(), key.data()));
    Fill(db, 300);
    db.ExecDML("pragma temp_store=file");
    db.ExecDML("pragma cache_size=2");
    db.ExecDML("create temp table scratch as select * from t");
    EXPECT_EQ(300, db.ExecScalar("select count(*) from (select v from scratch order by v desc)"));
}

TEST_F(PageCodecTest, WalAndMemoryMappingAreRefused)
{
    const Key key = MakeKey(5);
    CppSQLite3DB db;
    ASSERT_EQ(0, db.OpenOne(W(Path("wal.db")).c_str(), key.data()));
    Fill(db, 2);
    CppSQLite3Query mode = db.ExecQuery("pragma journal_mode=wal");
    EXPECT_STREQ(L"delete", mode.GetStringField(0));
    mode.Finalize();
    db.ExecDML("pragma mmap_size=1048576");
    EXPECT_FALSE(Contains(QvTest::ReadFileBytes(Path("wal.db")), kMarker));
    EXPECT_EQ(2, db.ExecScalar("select count(*) from t"));
}

TEST_F(PageCodecTest, UriKeepsOddFileNamesIntact)
{
    const std::string odd = Path("we?ird#na&me%41 é.db");
    {
        CppSQLite3DB db;
        ASSERT_EQ(0, db.OpenOne(Platform::Utf8ToWide(odd).c_str(), nullptr));
    }
    EXPECT_TRUE(std::filesystem::exists(odd));
}

} // namespace
