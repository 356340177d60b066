// The page codec on real files: what lands on disk, what each key sees,
// damage, recovery from a crash in the middle of a transaction, and files
// of the codec's first format.
#include "dataaccess/db/CppSQLite3DB.h"
#include "dataaccess/crypt/PageCodec.h"
#include "dataaccess/crypt/SQLiteDBKey.h"
#include "dataaccess/crypt/SQLiteKeyTable.h"
#include "dataaccess/tests/FaultVfs.h"
#include "logging/LoggingSystem.h"
#include "platform/text/Utf.h"
#include "tests/support/RunSelf.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Key = std::array<unsigned char, 256>;

Key MakeKey(unsigned char seed)
{
    Key k;
    for (std::size_t i = 0; i < k.size(); ++i)
        k[i] = static_cast<unsigned char>(seed + i * 7);
    return k;
}

std::wstring CodecW(const std::string& s) { return std::wstring(s.begin(), s.end()); }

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

constexpr std::size_t kPage = 4096;

// The longest run of equal bytes at equal offsets: the trace a reused
// keystream leaves in two ciphertexts of the same text.
std::size_t LongestCommonRun(const std::string& a, const std::string& b)
{
    std::size_t best = 0, run = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        run = a[i] == b[i] ? run + 1 : 0;
        best = std::max(best, run);
    }
    return best;
}

void FlipByte(const std::string& path, std::size_t offset)
{
    std::string bytes = QvTest::ReadFileBytes(path);
    ASSERT_LT(offset, bytes.size());
    bytes[offset] = static_cast<char>(bytes[offset] ^ 0x5a);
    QvTest::WriteFileBytes(path, bytes);
}

// What a connection gets from the file: 0 when every row reads, else the
// SQLite code it fails with (from the open, the probe or the read).
int ReadEverything(const std::string& path, const unsigned char* key, int expectedRows)
{
    try {
        CppSQLite3DB db;
        const int rc = db.OpenOne(CodecW(path).c_str(), key);
        if (rc != 0)
            return rc;
        const int rows = db.ExecScalar("select count(*) from t where v like 'plaintext-marker-%'");
        return rows == expectedRows ? 0 : -1;
    } catch (const CppSQLite3Exception& e) {
        return e.ErrorCode();
    }
}

// The codec's first format, as earlier versions of the agent wrote it:
// AES-256-CTR over the byte offset, keys from SHA-256 of a label and the key,
// one counter space per kind of file (1 database, 2 journal).
std::string FirstFormat(const std::string& plain, const unsigned char* key, unsigned char kind)
{
    auto digest = [&](const char* label, unsigned char out[32]) {
        unsigned int len = 0;
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
        EVP_DigestUpdate(md, label, std::strlen(label));
        EVP_DigestUpdate(md, key, CppSQLite3DB::kKeyLength);
        EVP_DigestFinal_ex(md, out, &len);
        EVP_MD_CTX_free(md);
    };
    unsigned char aes[32], nonce[32], iv[16] = {0};
    digest("Quorvane page codec v1 key", aes);
    digest("Quorvane page codec v1 nonce", nonce);
    iv[0] = kind;
    std::memcpy(iv + 1, nonce, 7);
    std::string out(plain.size(), '\0');
    int len = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, aes, iv);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &len,
                      reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

class PageCodecTest : public ::testing::Test {
protected:
    QvTest::CTempDir m_dir;
    std::string Path(const std::string& name) const { return m_dir / name; }

    // `name` and `name`-journal as a crash leaves them: 400 rows committed,
    // an update of all of them half written to the database file.
    void MakeCrash(const std::string& name, const unsigned char* key)
    {
        const std::string live = Path(name + "-live");
        CppSQLite3DB db;
        ASSERT_EQ(0, db.OpenOne(CodecW(live).c_str(), key));
        Fill(db, 400);
        // A tiny cache makes SQLite write changed pages into the database
        // file before COMMIT: the file is then inconsistent without its journal.
        db.ExecDML("pragma cache_size=2");
        db.BeginTransaction();
        db.ExecDML("update t set v = 'changed-but-never-committed'");
        ASSERT_TRUE(std::filesystem::exists(live + "-journal"));
        std::filesystem::copy_file(live, Path(name));
        std::filesystem::copy_file(live + "-journal", Path(name + "-journal"));
        db.RollbackTransaction();
    }
};

TEST_F(PageCodecTest, KeyedFileRoundTripsAndHidesEveryByte)
{
    const Key key = MakeKey(1);
    {
        CppSQLite3DB db;
        ASSERT_EQ(0, db.OpenOne(CodecW(Path("a.db")).c_str(), key.data()));
        Fill(db, 200);
    }
    const std::string raw = QvTest::ReadFileBytes(Path("a.db"));
    ASSERT_GT(raw.size(), 4096u);
    EXPECT_EQ(0u, raw.size() % 4096) << "the codec must preserve lengths";
    EXPECT_FALSE(Contains(raw, "SQLite format 3"));
    EXPECT_FALSE(Contains(raw, kMarker));

    CppSQLite3DB db;
    ASSERT_EQ(0, db.OpenOne(CodecW(Path("a.db")).c_str(), key.data()));
    EXPECT_EQ(200, db.ExecScalar("select count(*) from t"));
    EXPECT_EQ(200, db.ExecScalar("select count(*) from t where v like 'plaintext-marker-%'"));
    EXPECT_EQ(0, db.ExecScalar("select count(*) from pragma_quick_check where quick_check <> 'ok'"));
}

TEST_F(PageCodecTest, ProbeTellsWhichKeyFits)
{
    const Key right = MakeKey(1), wrong = MakeKey(2);
    {
        CppSQLite3DB db;
        ASSERT_EQ(0, db.OpenOne(CodecW(Path("keyed.db")).c_str(), right.data()));
        Fill(db, 3);
        CppSQLite3DB plain;
        ASSERT_EQ(0, plain.OpenOne(CodecW(Path("plain.db")).c_str(), nullptr));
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
        EXPECT_EQ(c.expected, db.OpenOne(CodecW(Path(c.file)).c_str(), c.key))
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
    ASSERT_EQ(0, db.OpenOne(CodecW(Path("live.db")).c_str(), key.data()));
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
    ASSERT_EQ(0, recovered.OpenOne(CodecW(Path("crash.db")).c_str(), key.data()));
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
            ASSERT_EQ(0, db.OpenOne(CodecW(live).c_str(), key.GetKey(1)));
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
        recovered.Open(CodecW(crash).c_str(), &key);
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
    ASSERT_EQ(0, db.OpenOne(CodecW(Path("tmp.db")).c_str(), key.data()));
    Fill(db, 300);
    db.ExecDML("pragma temp_store=file");
    db.ExecDML("pragma cache_size=2");
    db.ExecDML("create temp table scratch as select * from t");
    EXPECT_EQ(300, db.ExecScalar("select count(*) from (select v from scratch order by v desc)"));
}

// Memory mapping would hand SQLite the ciphertext, in either journal mode.
TEST_F(PageCodecTest, MemoryMappingIsRefused)
{
    const Key key = MakeKey(5);
    CppSQLite3DB db;
    ASSERT_EQ(0, db.OpenOne(CodecW(Path("wal.db")).c_str(), key.data()));
    Fill(db, 2);
    CppSQLite3Query mode = db.ExecQuery("pragma journal_mode=wal");
    EXPECT_STREQ(L"wal", mode.GetStringField(0));
    mode.Finalize();
    db.ExecDML("pragma mmap_size=1048576");
    db.ExecDML("insert into t (v) values ('plaintext-marker-x')");
    EXPECT_FALSE(Contains(QvTest::ReadFileBytes(Path("wal.db-wal")), kMarker));
    EXPECT_FALSE(Contains(QvTest::ReadFileBytes(Path("wal.db")), kMarker));
    EXPECT_EQ(3, db.ExecScalar("select count(*) from t"));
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

namespace {

// The same plaintext written twice to the same page must not give the same
// ciphertext: with a keystream tied to the offset, the two would tell an
// observer what changed between them.
TEST_F(PageCodecTest, RewrittenPageNeverRepeatsItsCiphertext)
{
    const Key key = MakeKey(1);
    CppSQLite3DB db;
    ASSERT_EQ(0, db.OpenOne(CodecW(Path("a.db")).c_str(), key.data()));
    Fill(db, 200);
    const std::string before = QvTest::ReadFileBytes(Path("a.db"));
    // Same-size edits are made in place: the second one restores each
    // data page's plaintext exactly.
    db.ExecDML("update t set v = replace(v, 'plaintext', 'PLAINTEXT')");
    const std::string between = QvTest::ReadFileBytes(Path("a.db"));
    db.ExecDML("update t set v = replace(v, 'PLAINTEXT', 'plaintext')");
    const std::string after = QvTest::ReadFileBytes(Path("a.db"));
    ASSERT_EQ(before.size(), after.size());
    int rewritten = 0;
    for (std::size_t page = 1; page < before.size() / kPage; ++page) {
        const std::string first = before.substr(page * kPage, kPage);
        if (first == between.substr(page * kPage, kPage))
            continue; // a page the edits did not touch
        ++rewritten;
        EXPECT_LT(LongestCommonRun(first, after.substr(page * kPage, kPage)), 32u) << "page " << page + 1;
    }
    EXPECT_GE(rewritten, 2);
    EXPECT_EQ(200, db.ExecScalar("select count(*) from t where v like 'plaintext-marker-%'"));
}

// Two journals of the same change on two copies of one database: the page
// images in them are the same plaintext and must not share a keystream.
TEST_F(PageCodecTest, JournalsOfTheSameChangeDiffer)
{
    const Key key = MakeKey(2);
    {
        CppSQLite3DB db;
        ASSERT_EQ(0, db.OpenOne(CodecW(Path("seed.db")).c_str(), key.data()));
        Fill(db, 400);
    }
    std::vector<std::string> journals;
    for (const char* name : {"one.db", "two.db"}) {
        std::filesystem::copy_file(Path("seed.db"), Path(name));
        CppSQLite3DB db;
        ASSERT_EQ(0, db.OpenOne(CodecW(Path(name)).c_str(), key.data()));
        db.BeginTransaction();
        db.ExecDML("update t set v = 'x' where id % 7 = 0");
        db.ExecDML("pragma cache_size=2");
        db.ExecDML("delete from t where id % 5 = 0"); // spills: the journal now holds page images
        journals.push_back(QvTest::ReadFileBytes(Path(name) + "-journal"));
        db.RollbackTransaction();
    }
    ASSERT_GT(journals[0].size(), 2 * kPage);
    // (Short runs are the codec's magic and padding; a shared keystream
    // would leave page-long ones.)
    EXPECT_LT(LongestCommonRun(journals[0], journals[1]), 32u);
}

// A page that fails its tag is an error, never data: each byte of the file
// counts, page 1's readable header bytes included.
TEST_F(PageCodecTest, DamagedPageReadsAsCorruptNeverAsData)
{
    const Key key = MakeKey(3);
    {
        CppSQLite3DB db;
        ASSERT_EQ(0, db.OpenOne(CodecW(Path("good.db")).c_str(), key.data()));
        Fill(db, 300);
    }
    ASSERT_GE(QvTest::ReadFileBytes(Path("good.db")).size(), 4 * kPage);
    struct Case {
        const char* where;
        std::size_t offset;
        int expected;
    } cases[] = {
        {"nothing", 0, 0},
        {"a data page", 2 * kPage + 700, SQLITE_CORRUPT},
        {"a data page's nonce", 3 * kPage - 30, SQLITE_CORRUPT},
        {"a data page's tag", 2 * kPage - 10, SQLITE_CORRUPT},
        {"page 1's body", 300, SQLITE_CORRUPT},
        {"page 1's page size", 16, SQLITE_CORRUPT},
        {"page 1's reserved-bytes field", 20, SQLITE_CORRUPT},
        {"page 1's key check", 9, SQLITE_NOTADB}, // reads as a foreign key's file
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        std::filesystem::remove(Path("bad.db"));
        std::filesystem::copy_file(Path("good.db"), Path("bad.db"));
        if (c.expected != 0)
            FlipByte(Path("bad.db"), c.offset);
        const std::string before = QvTest::ReadFileBytes(Path("bad.db"));
        EXPECT_EQ(c.expected, ReadEverything(Path("bad.db"), key.data(), 300));
        EXPECT_EQ(before, QvTest::ReadFileBytes(Path("bad.db"))) << "a failed read must not write";
    }
}

// The child of DamagedPageIsLoggedAsAnError: its logs go to the folder given.
TEST(PageCodecLogChild, ReadsADamagedPage)
{
    const char* folder = std::getenv("QV_CODEC_LOG_CHILD");
    if (!folder)
        GTEST_SKIP() << "runs only as the child of DamagedPageIsLoggedAsAnError";
    CLoggingSystem::Instance().SetApplicationName(L"CodecTest", Platform::Utf8ToWide(folder));
    const Key key = MakeKey(3);
    EXPECT_EQ(SQLITE_CORRUPT, ReadEverything(std::string(folder) + "/bad.db", key.data(), 300));
}

TEST_F(PageCodecTest, DamagedPageIsLoggedAsAnError)
{
    const Key key = MakeKey(3);
    const std::string logs = Path("logs");
    std::filesystem::create_directories(logs);
    {
        CppSQLite3DB db;
        ASSERT_EQ(0, db.OpenOne(CodecW(logs + "/bad.db").c_str(), key.data()));
        Fill(db, 300);
    }
    FlipByte(logs + "/bad.db", 2 * kPage + 700);
    const int status = QvTest::RunSelf("PageCodecLogChild.*", "QV_CODEC_LOG_CHILD=" + logs, Path("output"));
    const std::string output = QvTest::ReadFileBytes(Path("output"));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    std::string logged;
    for (const auto& file : std::filesystem::directory_iterator(logs))
        if (file.path().filename() != "bad.db")
            logged += QvTest::ReadFileBytes(file.path());
    const std::size_t at = logged.find("bad.db: page 3 fails its authentication tag");
    ASSERT_NE(std::string::npos, at) << logged;
    const std::size_t type = logged.rfind("<messageType>", at);
    ASSERT_NE(std::string::npos, type) << logged;
    EXPECT_EQ("<messageType>2<", logged.substr(type, 15)) << "logged as an ERROR: " << logged;
}

// A hot journal whose bytes were changed must not be played back: the
// database stays as the crash left it, the journal stays for a later look,
// and once the journal is whole again the rollback works.
TEST_F(PageCodecTest, DamagedHotJournalIsNeverPlayedBack)
{
    const Key key = MakeKey(9);
    MakeCrash("crash.db", key.data());
    const std::string db = QvTest::ReadFileBytes(Path("crash.db"));
    const std::string journal = QvTest::ReadFileBytes(Path("crash.db-journal"));
    ASSERT_GT(journal.size(), 4 * kPage);
    struct Case {
        const char* where;
        std::size_t offset;
    } cases[] = {
        {"the codec's journal header (salt)", 12},
        {"SQLite's journal header", 128 + 40},
        {"a page record", 128 + 3 * 540 + 100},
        {"a block's tag", 128 + 5 * 540 + 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        QvTest::WriteFileBytes(Path("crash.db"), db);
        QvTest::WriteFileBytes(Path("crash.db-journal"), journal);
        FlipByte(Path("crash.db-journal"), c.offset);
        const int rc = ReadEverything(Path("crash.db"), key.data(), 400);
        EXPECT_EQ(SQLITE_CORRUPT, rc);
        EXPECT_EQ(db, QvTest::ReadFileBytes(Path("crash.db"))) << "nothing may be played back";
        EXPECT_TRUE(std::filesystem::exists(Path("crash.db-journal")));
    }
    QvTest::WriteFileBytes(Path("crash.db-journal"), journal);
    EXPECT_EQ(0, ReadEverything(Path("crash.db"), key.data(), 400));
    EXPECT_FALSE(std::filesystem::exists(Path("crash.db-journal")));
}

// A database of the first format (and its hot journal) as an earlier agent
// left it: read, rolled back, copied once into the current format, with
// every row, the schema version and the key it had.
TEST_F(PageCodecTest, FirstFormatDatabaseIsConvertedOnceAtOpen)
{
    CSQLiteDBKey keys{Vaultrow::CSQLiteKeyTable()};
    keys.AddKey(7, 222); // does not fit
    keys.AddKey(7, 111);
    Key key;
    std::memcpy(key.data(), keys.GetKey(1), key.size());
    const Key wrong = MakeKey(5);
    struct Case {
        const char* name;
        bool hotJournal;
    };
    for (const Case c : {Case{"calm", false}, Case{"crashed", true}}) {
        SCOPED_TRACE(c.name);
        const std::string path = Path(std::string(c.name) + ".db");
        const std::string plain = Path(std::string(c.name) + "-plain.db");
        if (c.hotJournal) {
            MakeCrash(std::string(c.name) + "-plain.db", nullptr);
            QvTest::WriteFileBytes(path + "-journal",
                                   FirstFormat(QvTest::ReadFileBytes(plain + "-journal"), key.data(), 2));
        } else {
            CppSQLite3DB db;
            ASSERT_EQ(0, db.OpenOne(CodecW(plain).c_str(), nullptr));
            Fill(db, 400);
            db.ExecDML("pragma user_version = 3");
        }
        QvTest::WriteFileBytes(path, FirstFormat(QvTest::ReadFileBytes(plain), key.data(), 1));

        EXPECT_EQ(SQLITE_NOTADB, ReadEverything(path, wrong.data(), 400));
        ASSERT_EQ(c.hotJournal, std::filesystem::exists(path + "-journal")) << "a wrong key leaves the journal";
        {
            CppSQLite3DB db;
            db.Open(CodecW(path).c_str(), &keys);
            ASSERT_TRUE(db.IsOpen());
            EXPECT_EQ(1, keys.GetSelected());
            EXPECT_EQ(Vaultrow::CPageCodecVfs::FORMAT_SEALED, Vaultrow::CPageCodecVfs::FileFormat(db.Handle()));
            EXPECT_EQ(400, db.ExecScalar("select count(*) from t where v like 'plaintext-marker-%'"));
            EXPECT_EQ(c.hotJournal ? 0 : 3, db.ExecScalar("pragma user_version"));
            EXPECT_EQ(0, db.ExecScalar("select count(*) from pragma_integrity_check where integrity_check <> 'ok'"));
            db.ExecDML("insert into t (v) values ('plaintext-marker-new')");
        }
        const std::string converted = QvTest::ReadFileBytes(path);
        EXPECT_EQ(32, converted.at(20)) << "room for nonce and tag on every page";
        EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
        EXPECT_FALSE(std::filesystem::exists(path + ".rekey"));
        {
            CppSQLite3DB again;
            again.Open(CodecW(path).c_str(), &keys);
            EXPECT_EQ(401, again.ExecScalar("select count(*) from t"));
        }
        EXPECT_EQ(converted, QvTest::ReadFileBytes(path)) << "converted once: a second open copies nothing";
        EXPECT_EQ(SQLITE_NOTADB, ReadEverything(path, wrong.data(), 401));
    }
}

// Row `id`'s text, about 2 KB, also as SQL over the column `id`: rows are
// checked against it after a copy without keeping a second copy in memory.
const char* kRowSql = "substr(replace(hex(zeroblob(1000)), '00', printf('%08d', id)), 1, 2000)";

// `rows` rows of kRowSql with an index, in one transaction.
void FillLarge(CppSQLite3DB& db, int rows)
{
    db.ExecDML("create table big (id integer primary key, v text)");
    db.ExecDML("create index big_head on big (substr(v, 1, 16))");
    db.BeginTransaction();
    db.ExecDML(("with recursive n(id) as (select 1 union all select id + 1 from n where id < " +
                std::to_string(rows) + ") insert into big select id, " + kRowSql + " from n")
                   .c_str());
    db.CommitTransaction();
}

// Rows of FillLarge that are missing or differ; -1 when the count is off.
int LargeRowsAmiss(CppSQLite3DB& db, int rows)
{
    if (db.ExecScalar("select count(*) from big") != rows)
        return -1;
    return db.ExecScalar((std::string("select count(*) from big where v is not ") + kRowSql).c_str());
}

// A new keyed file whose first transaction outgrows the page cache: SQLite
// writes pages of it before page 1, which holds the header the codec reads
// its page size from. Rolled back, the file is new again; tried again, the
// transaction commits and reads back, a crash in its middle rolls back to
// an empty database, and the file keeps its format.
TEST_F(PageCodecTest, FirstTransactionLargerThanTheCacheCommits)
{
    const Key key = MakeKey(3);
    const std::string path = Path("first.db");
    {
        CppSQLite3DB db;
        ASSERT_EQ(0, db.OpenOne(CodecW(path).c_str(), key.data()));
        db.ExecDML("pragma cache_size=10");
        for (const bool commit : {false, true}) {
            SCOPED_TRACE(commit ? "committed" : "rolled back");
            db.BeginTransaction();
            db.ExecDML("create table t (id integer primary key, v text)");
            db.ExecDML("create index t_v on t (v)");
            for (int i = 0; i < 10000; ++i) {
                const std::string v = std::string(kMarker) + std::to_string(i);
                db.ExecDML(("insert into t (v) values ('" + v + "')").c_str());
            }
            ASSERT_TRUE(std::filesystem::exists(path + "-journal"));
            ASSERT_GT(std::filesystem::file_size(path), 10 * kPage) << "pages spilled before the commit";
            if (!commit) {
                db.RollbackTransaction();
                ASSERT_EQ(0u, std::filesystem::file_size(path));
                continue;
            }
            std::filesystem::copy_file(path, Path("crash.db"));
            std::filesystem::copy_file(path + "-journal", Path("crash.db-journal"));
            std::filesystem::copy_file(path, Path("no-journal.db"));
            db.CommitTransaction();
            EXPECT_EQ(10000, db.ExecScalar("select count(*) from t"));
        }
    }
    const std::string raw = QvTest::ReadFileBytes(path);
    EXPECT_EQ(32, raw.at(20)) << "room for nonce and tag on every page";
    EXPECT_FALSE(Contains(raw, kMarker));
    EXPECT_EQ(0, ReadEverything(path, key.data(), 10000));
    {
        CppSQLite3DB db;
        ASSERT_EQ(0, db.OpenOne(CodecW(path).c_str(), key.data()));
        EXPECT_EQ(Vaultrow::CPageCodecVfs::FORMAT_SEALED, Vaultrow::CPageCodecVfs::FileFormat(db.Handle()));
        EXPECT_EQ(0, db.ExecScalar("select count(*) from pragma_integrity_check where integrity_check <> 'ok'"));
    }
    EXPECT_EQ(SQLITE_NOTADB, ReadEverything(path, MakeKey(4).data(), 10000));

    // The crash left pages but not SQLite's page 1: its journal empties the
    // file again; without the journal it is an empty database.
    for (const char* name : {"crash.db", "no-journal.db"}) {
        SCOPED_TRACE(name);
        CppSQLite3DB crashed;
        ASSERT_EQ(0, crashed.OpenOne(CodecW(Path(name)).c_str(), key.data()));
        EXPECT_EQ(0, crashed.ExecScalar("select count(*) from sqlite_master"));
        EXPECT_EQ(0, crashed.ExecScalar("select count(*) from pragma_quick_check where quick_check <> 'ok'"));
        Fill(crashed, 10);
        EXPECT_EQ(0, ReadEverything(Path(name), key.data(), 10));
    }
    EXPECT_FALSE(std::filesystem::exists(Path("crash.db-journal")));
}

// A file without the codec's reserved bytes (plain, or of the first format)
// is rebuilt by VACUUM INTO a new keyed file: one first transaction of the
// whole database, far beyond the cache.
TEST_F(PageCodecTest, LargeDatabaseIsConvertedWithEveryRow)
{
    constexpr int kRows = 10000; // about 20 MB
    CSQLiteDBKey keys{Vaultrow::CSQLiteKeyTable()};
    keys.AddKey(7, 111);
    Key key;
    std::memcpy(key.data(), keys.GetKey(0), key.size());
    const std::string plain = Path("source-plain.db");
    {
        CppSQLite3DB db;
        ASSERT_EQ(0, db.OpenOne(CodecW(plain).c_str(), nullptr));
        FillLarge(db, kRows);
    }
    ASSERT_GT(std::filesystem::file_size(plain), 20000000u);
    for (const bool firstFormat : {false, true}) {
        SCOPED_TRACE(firstFormat ? "first format" : "plain");
        const std::string path = Path(firstFormat ? "first-format.db" : "plain.db");
        CppSQLite3DB db;
        if (firstFormat) {
            QvTest::WriteFileBytes(path, FirstFormat(QvTest::ReadFileBytes(plain), key.data(), 1));
            db.Open(CodecW(path).c_str(), &keys); // converts
            ASSERT_TRUE(db.IsOpen());
        } else {
            std::filesystem::copy_file(plain, path);
            ASSERT_EQ(0, db.OpenOne(CodecW(path).c_str(), nullptr));
            EXPECT_NO_THROW(db.Rekey(&keys));
        }
        EXPECT_EQ(Vaultrow::CPageCodecVfs::FORMAT_SEALED, Vaultrow::CPageCodecVfs::FileFormat(db.Handle()));
        EXPECT_EQ(0, LargeRowsAmiss(db, kRows));
        db.Close();
        EXPECT_FALSE(std::filesystem::exists(path + ".rekey"));
        CppSQLite3DB again;
        if (again.OpenOne(CodecW(path).c_str(), key.data()) != 0) {
            ADD_FAILURE() << "the converted file does not open under its key";
            continue;
        }
        EXPECT_EQ(0, LargeRowsAmiss(again, kRows));
        EXPECT_EQ(0, again.ExecScalar("select count(*) from pragma_quick_check where quick_check <> 'ok'"));
    }
}

// Temporary files get a throw-away key; a rewrite still takes a new nonce,
// and the file reads back what was written, gaps as zeros.
TEST_F(PageCodecTest, TemporaryFileRewritesNeverRepeatCiphertext)
{
    VaultrowTest::RegisterFaultVfs();
    sqlite3_vfs* vfs = sqlite3_vfs_find(VaultrowTest::kCodecOverFault);
    ASSERT_NE(nullptr, vfs);
    std::vector<char> memory(static_cast<std::size_t>(vfs->szOsFile));
    auto* file = reinterpret_cast<sqlite3_file*>(memory.data());
    int outFlags = 0;
    ASSERT_EQ(SQLITE_OK, vfs->xOpen(vfs, nullptr, file,
                                    SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                        SQLITE_OPEN_EXCLUSIVE | SQLITE_OPEN_DELETEONCLOSE,
                                    &outFlags));
    const sqlite3_io_methods* io = file->pMethods;
    const std::string page(kPage, 'p');
    std::vector<std::string> disk;
    for (int round = 0; round < 2; ++round) {
        VaultrowTest::RecordWrites(true);
        ASSERT_EQ(SQLITE_OK, io->xWrite(file, page.data(), kPage, 2 * kPage));
        VaultrowTest::RecordWrites(false);
        std::string written;
        for (const auto& w : VaultrowTest::RecordedWrites())
            written += w.second;
        disk.push_back(written.substr(written.size() - (kPage + kPage / 512 * 28)));
    }
    EXPECT_FALSE(Contains(disk[0], std::string(64, 'p')));
    EXPECT_LT(LongestCommonRun(disk[0], disk[1]), 32u);

    ASSERT_EQ(SQLITE_OK, io->xWrite(file, "edit", 4, 2 * kPage + 510)); // across two blocks
    sqlite3_int64 size = 0;
    ASSERT_EQ(SQLITE_OK, io->xFileSize(file, &size));
    EXPECT_EQ(static_cast<sqlite3_int64>(3 * kPage), size);
    std::string back(3 * kPage + 10, 'x');
    EXPECT_EQ(SQLITE_IOERR_SHORT_READ, io->xRead(file, &back[0], static_cast<int>(back.size()), 0));
    std::string expected = std::string(2 * kPage, '\0') + page + std::string(10, '\0');
    expected.replace(2 * kPage + 510, 4, "edit");
    EXPECT_EQ(expected, back);
    io->xClose(file);
}

} // namespace
