// Who can reach the agent database on disk: its key comes from values any
// local user can read, so the folder and file permissions are what keep the
// rows private and the lock bytes out of reach.
#include "dataaccess/db/DatabaseFiles.h"
#include "platform/product/AgentFolders.h"
#include "dataaccess/db/SQLite3DBPool.h"
#include "dataaccess/SQLiteDBUtil.h"
#include "dataaccess/tests/VaultrowFixture.h"
#include "logging/LoggingSystem.h"
#include "tests/support/RunSelf.h"
#include "tests/support/Accounts.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

using namespace VaultrowTest;

namespace {

using QvTest::kNobody;
// SQLite's pending byte: a read lock on it blocks every writer.
constexpr off_t kPendingByte = 0x40000000;

mode_t ModeOf(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777;
}

uid_t OwnerOf(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// Set in the fresh run of this program that ReachAsNobody starts: a file
// of paths, one a line; the answers go to that file's name + ".out".
constexpr const char* kReachVar = "QVTEST_REACH_AS_NOBODY";

// The child's side: as nobody, one answer a line for each path.
TEST(DatabaseFilesNobodyChild, ReachesThePaths)
{
    const char* list = std::getenv(kReachVar);
    if (!list)
        GTEST_SKIP() << "run by ReachAsNobody";
    std::vector<std::string> paths;
    std::istringstream lines(QvTest::ReadFileBytes(list));
    for (std::string line; std::getline(lines, line);)
        paths.push_back(line);
    // Opened while still root: nobody may not write there.
    const int out = ::open((std::string(list) + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
        ::_exit(9);
    std::string answers;
    for (const std::string& path : paths) {
        int reach = 0;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            struct flock lock {};
            lock.l_type = F_RDLCK;
            lock.l_whence = SEEK_SET;
            lock.l_start = kPendingByte;
            lock.l_len = 1;
            reach = ::fcntl(fd, F_SETLK, &lock) == 0 ? 2 : 1;
            ::close(fd);
        }
        answers += std::to_string(reach) + "\n";
    }
    const bool written = ::write(out, answers.data(), answers.size()) == static_cast<ssize_t>(answers.size());
    // No exit handlers as nobody (a leak check could no longer trace us).
    ::_exit(written ? 0 : 8);
}

// What an unprivileged local user gets from each file: 0 cannot open it,
// 1 can open it, 2 can also hold the pending byte; empty when the child
// failed. Asked in a fresh run of this program as nobody (a fork of the
// test could hang on a lock another of its threads held).
std::vector<int> ReachAsNobody(const std::string& folder, const std::vector<std::string>& paths)
{
    static int s_count = 0;
    const std::string list = folder + "/reach" + std::to_string(++s_count);
    std::string text;
    for (const std::string& path : paths)
        text += path + "\n";
    QvTest::WriteFileBytes(list, text);
    const int status =
        QvTest::RunSelf("DatabaseFilesNobodyChild.ReachesThePaths", std::string(kReachVar) + "=" + list,
                        list + ".log", {}, 120);
    std::vector<int> answers;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "the child ended with status " << status << ":\n" << QvTest::ReadFileBytes(list + ".log");
        return answers;
    }
    std::istringstream lines(QvTest::ReadFileBytes(list + ".out"));
    for (std::string line; std::getline(lines, line);)
        answers.push_back(std::atoi(line.c_str()));
    return answers;
}

// Set while EXPECT_LOGGED runs its child: a fresh run of the test, whose
// log goes to its own folder from the first record on (the logging system
// fixes its files at a process's first record).
constexpr const char* kCaptureVar = "QVTEST_CAPTURE_LOG";

// Runs `run` in that child and prints what was logged to stderr, for
// EXPECT_EXIT to match.
[[noreturn]] void PrintLogOf(const std::string& root, const std::string& logs, const std::function<void()>& run)
{
    try {
        run();
    } catch (...) {
    }
    for (const auto& file : std::filesystem::directory_iterator(logs))
        std::fputs(QvTest::ReadFileBytes(file.path()).c_str(), stderr);
    std::fflush(stderr);
    std::error_code ec;
    std::filesystem::remove_all(root, ec); // no fixture tear-down after the exit
    std::_Exit(0);
}

// An ERROR record (the XML format's message type 2) holding `text`.
std::string ErrorRecord(const std::string& text)
{
    return "<messageType>2</messageType>[^\n]*" + text;
}

#define EXPECT_LOGGED(run, pattern)                                                                \
    do {                                                                                           \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                                            \
        ::setenv(kCaptureVar, "1", 1);                                                             \
        EXPECT_EXIT(PrintLogOf(Root(), LogFolder(), run), ::testing::ExitedWithCode(0), pattern);  \
        ::unsetenv(kCaptureVar);                                                                   \
    } while (0)

class DatabaseFilesTest : public CAgentRootTest {
protected:
    void SetUp() override
    {
        CAgentRootTest::SetUp();
        if (std::getenv(kCaptureVar)) {
            std::filesystem::create_directories(LogFolder());
            CLoggingSystem::Instance().SetApplicationName(L"VaultrowTest", Wide(LogFolder()));
        }
    }
    std::string DataFolder() const { return Root() + "/base/Data"; }
    std::string LogFolder() const { return Root() + "/testlogs"; }

    // The error of GetSystemDatabase; empty when it succeeds.
    static std::string OpenError()
    {
        try {
            CSQLiteDBUtil::GetSystemDatabase(nullptr, true);
        } catch (const CppSQLite3Exception& e) {
            return e.ErrorMessage();
        }
        return std::string();
    }
};

TEST_F(DatabaseFilesTest, OtherUsersCannotOpenOrLockTheDatabase)
{
    // Only the agent's own folders may stand in the way, as on a machine.
    ASSERT_EQ(0, ::chmod(Root().c_str(), 0755));
    ASSERT_EQ(0, ::chmod((Root() + "/base").c_str(), 0755));
    {
        auto db = CSQLiteDBUtil::GetSystemDatabase(nullptr, true);
        db->ExecDML("create table secret (v text)");
        db->BeginTransaction();
        db->ExecDML("insert into secret values ('row')");
        db->CommitTransaction();
        // The pooled connection keeps the log and its index.
        EXPECT_EQ(0600u, ModeOf(DbPath() + "-wal")) << "the log holds database pages too";
        EXPECT_EQ(0600u, ModeOf(DbPath() + "-shm"));
    }
    EXPECT_EQ(0700u, ModeOf(DataFolder()));
    EXPECT_EQ(0600u, ModeOf(DbPath()));
    EXPECT_EQ(0600u, ModeOf(KeyFilePath()));
    EXPECT_EQ((std::vector<int>{0, 0, 0, 0}),
              ReachAsNobody(Root(), {DbPath(), DbPath() + "-wal", DbPath() + "-shm", KeyFilePath()}));

    // Even through a folder someone opened up again, the file itself is closed.
    ASSERT_EQ(0, ::chmod(DataFolder().c_str(), 0755));
    EXPECT_EQ((std::vector<int>{0}), ReachAsNobody(Root(), {DbPath()}));
}

// The pool makes the folder of any database it opens as the agent's Data
// folder is: 0700 from the start (the base above it 0755), never through a
// link planted in its place.
TEST_F(DatabaseFilesTest, PoolMakesItsFolderPrivate)
{
    CSQLiteDBKey zero;
    zero.AddKey(CSQLiteDBKey::KIND_ZERO, 0);
    const std::string path = Root() + "/fresh/Data/pool.db";
    {
        auto db = CSQLite3DBPool::Instance().GetConnection(path, &zero);
        ASSERT_TRUE(db->IsOpen());
        db->ExecDML("create table t (v text)");
    }
    CSQLite3DBPool::Instance().Purge(path);
    EXPECT_EQ(0700u, ModeOf(Root() + "/fresh/Data"));
    EXPECT_EQ(0755u, ModeOf(Root() + "/fresh"));

    // A link in a folder others may write is refused; one in root's own
    // folder (the administrator moved the data) is followed.
    std::filesystem::create_directories(Root() + "/elsewhere");
    ASSERT_EQ(0, ::chmod((Root() + "/elsewhere").c_str(), 0755));
    std::filesystem::create_directories(Root() + "/shared");
    ASSERT_EQ(0, ::chmod((Root() + "/shared").c_str(), 0777));
    std::filesystem::create_directory_symlink(Root() + "/elsewhere", Root() + "/shared/Linked");
    EXPECT_FALSE(Platform::MakeAgentFolder(Root() + "/shared/Linked", 0700).Valid());
    EXPECT_EQ(ELOOP, errno);
    EXPECT_EQ(0755u, ModeOf(Root() + "/elsewhere")) << "not made private through the link";
    // Refused, not left to SQLite, which would open the database through it.
    EXPECT_THROW(Vaultrow::SecureDatabaseFiles(Root() + "/shared/Linked/x.db"), CppSQLite3Exception);
    EXPECT_THROW(CSQLite3DBPool::Instance().GetConnection(Root() + "/shared/Linked/x.db", &zero), CppSQLite3Exception);
    EXPECT_FALSE(std::filesystem::exists(Root() + "/elsewhere/x.db"));
    std::filesystem::create_directory_symlink(Root() + "/elsewhere", Root() + "/fresh/Linked");
    EXPECT_TRUE(Platform::MakeAgentFolder(Root() + "/fresh/Linked", 0700).Valid());
}

// Under the usual umask SQLite would make a database 0644 (and its journal
// likewise): a new one is the agent's alone from its first byte, so the
// agent's first start has nothing to correct.
TEST_F(DatabaseFilesTest, NewDatabaseIsPrivateFromItsFirstByte)
{
    const mode_t saved = ::umask(022);
    CSQLiteDBKey zero;
    zero.AddKey(CSQLiteDBKey::KIND_ZERO, 0);
    const std::string path = Root() + "/fresh/Data/pool.db";
    {
        auto db = CSQLite3DBPool::Instance().GetConnection(path, &zero);
        EXPECT_TRUE(db->CreatedNew());
        EXPECT_EQ(0600u, ModeOf(path));
        db->BeginTransaction();
        db->ExecDML("create table t (v text)");
        db->CommitTransaction();
        EXPECT_EQ(0600u, ModeOf(path + "-wal"));
        EXPECT_EQ(0600u, ModeOf(path + "-shm"));
    }
    CSQLite3DBPool::Instance().Purge(path);
    ::umask(saved);

    EXPECT_LOGGED(
        [this] {
            ::umask(022);
            OpenError();
            std::string corrected = "none";
            for (const auto& file : std::filesystem::directory_iterator(LogFolder()))
                if (QvTest::ReadFileBytes(file.path()).find("had mode") != std::string::npos)
                    corrected = file.path().string();
            std::fprintf(stderr, "fresh start: database %o, corrected in the log: %s\n", ModeOf(DbPath()),
                         corrected.c_str());
        },
        "fresh start: database 600, corrected in the log: none");
}

TEST_F(DatabaseFilesTest, ExistingFilesAreMadePrivateAtOpen)
{
    MakeDatabase(DbPath(), CSQLiteDBKey::KIND_MACHINE, 0);
    const std::string key(256, 'k');
    std::filesystem::create_directories(Root() + "/base/Logs");
    QvTest::WriteFileBytes(KeyFilePath(), key);
    ASSERT_EQ(0, ::chmod(DataFolder().c_str(), 0755));
    ASSERT_EQ(0, ::chmod(DbPath().c_str(), 0644));
    ASSERT_EQ(0, ::chmod(KeyFilePath().c_str(), 0644));
    ASSERT_EQ(0, ::chmod((Root() + "/base/Logs").c_str(), 0775));

    {
        auto db = CSQLiteDBUtil::GetSystemDatabase(nullptr, true);
        EXPECT_EQ(1, db->ExecScalar("select count(*) from t where v = 'kept'"));
    }
    EXPECT_EQ(0700u, ModeOf(DataFolder()));
    EXPECT_EQ(0600u, ModeOf(DbPath()));
    EXPECT_EQ(0600u, ModeOf(KeyFilePath()));
    EXPECT_EQ(key, QvTest::ReadFileBytes(KeyFilePath()));
    EXPECT_EQ(0775u, ModeOf(Root() + "/base/Logs")) << "other programs log there";
}

TEST_F(DatabaseFilesTest, FilesOfAnotherOwnerAreRefused)
{
    const struct {
        const char* what;
        std::string path;
        std::string expect;
    } cases[] = {
        {"link in place of the database", DbPath(), DbPath() + " is not a plain file"},
        {"data folder", DataFolder(), DataFolder() + " belongs to uid 65534"},
        {"journal", DbPath() + "-journal", DbPath() + "-journal belongs to uid 65534"},
        {"database", DbPath(), DbPath() + " belongs to uid 65534"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CSQLite3DBPool::Instance().Purge(DbPath());
        std::filesystem::remove_all(DataFolder());
        MakeDatabase(DbPath(), CSQLiteDBKey::KIND_MACHINE, 0);
        if (std::string(c.what) == "journal") {
            QvTest::WriteFileBytes(c.path, "");
        } else if (std::string(c.what) == "link in place of the database") {
            std::filesystem::rename(DbPath(), Root() + "/elsewhere.db");
            std::filesystem::create_symlink(Root() + "/elsewhere.db", DbPath());
        }
        if (std::string(c.what) != "link in place of the database") {
            ASSERT_EQ(0, ::lchown(c.path.c_str(), kNobody, kNobody));
        }
        const mode_t mode = ModeOf(c.path);
        const std::string bytes = QvTest::ReadFileBytes(DbPath());

        const std::string error = OpenError();
        EXPECT_EQ(0u, error.rfind("SQLITE_PERM[3]: " + c.expect, 0)) << error;
        EXPECT_EQ(0u, CSQLite3DBPool::Instance().IdleCount(DbPath()));
        EXPECT_EQ(mode, ModeOf(c.path)) << "another user's file is not changed";
        EXPECT_TRUE(bytes == QvTest::ReadFileBytes(DbPath())) << "the database is not written";
    }
    EXPECT_LOGGED([] { OpenError(); }, ErrorRecord("TalvoAgent.db belongs to uid 65534, not to this agent"));
}

TEST_F(DatabaseFilesTest, KeyFileOfAnotherOwnerIsLoggedAndLeftAlone)
{
    MakeDatabase(DbPath(), CSQLiteDBKey::KIND_MACHINE, 0);
    std::filesystem::create_directories(Root() + "/base/Logs");
    QvTest::WriteFileBytes(KeyFilePath(), "planted");
    ASSERT_EQ(0, ::chown(KeyFilePath().c_str(), kNobody, kNobody));
    ASSERT_EQ(0, ::chmod(KeyFilePath().c_str(), 0644));

    EXPECT_EQ("", OpenError()) << "the key file is not needed to open the database";
    EXPECT_EQ(kNobody, OwnerOf(KeyFilePath()));
    EXPECT_EQ(0644u, ModeOf(KeyFilePath()));
    EXPECT_EQ("planted", QvTest::ReadFileBytes(KeyFilePath()));
    EXPECT_LOGGED([] { OpenError(); }, ErrorRecord("tlv_ms_log belongs to uid 65534"));
}

// A plain database the sqlite3 shell switched to write-ahead logging opens,
// keeps its rows and is sealed under the machine key like any plain one.
TEST_F(DatabaseFilesTest, WriteAheadLogDatabaseOfAToolOpens)
{
    std::filesystem::create_directories(DataFolder());
    sqlite3* raw = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(DbPath().c_str(), &raw));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(raw, "pragma journal_mode=wal; create table t (v text);"
                                           "insert into t values ('kept');",
                                      nullptr, nullptr, nullptr));
    sqlite3_close(raw);
    const std::string bytes = QvTest::ReadFileBytes(DbPath());
    ASSERT_EQ(2, bytes.at(18));

    auto db = CSQLiteDBUtil::GetSystemDatabase(nullptr, true);
    EXPECT_EQ(1, db->ExecScalar("select count(*) from t where v = 'kept'"));
    EXPECT_EQ(std::string::npos, QvTest::ReadFileBytes(DbPath()).find("kept")) << "re-keyed from plain";
}

} // namespace
