#include "collector/tasks/BackupTask.h"
#include "collector/tasks/TaskFile.h"
#include "collector/tests/AgentFixture.h"
#include "platform/product/ProductFolders.h"
#include "platform/registry/Registry.h"
#include "platform/text/Utf.h"

#include <csignal>
#include <fcntl.h>
#include <random>
#include <stdexcept>
#include <vector>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace Trailsift;

namespace {

using TrailsiftTest::kStopOpening;
using TrailsiftTest::kStartOpening;

class BackupTask : public TrailsiftTest::CAgentTest {
protected:
    void SetUp() override
    {
        TrailsiftTest::CAgentTest::SetUp();
        m_data = P("var/lib/Quorvane/Talvo");
        m_db = Bytes(3 * 65536 + 17);
        m_journal = Bytes(4096);
        Put("Data/TalvoAgent.db", m_db, 1500000000);
        Put("Data/TalvoAgent.db-journal", m_journal, 1500000001);
        Put("Policies/default.xml", "<Policies/>", 1500000002);
        Put("Policies/staged/p.xml", "<Policies>p</Policies>", 1500000003);
        Put("Logs/tlv_ms_log", "key", 1500000004);
    }
    void TearDown() override
    {
        BackupTestHooks() = CBackupTestHooks();
        TrailsiftTest::CAgentTest::TearDown();
    }
    void Put(const std::string& rel, const std::string& bytes, time_t mtime)
    {
        const std::string path = m_data + "/" + rel;
        MakeDirsFor(path);
        QvTest::WriteFileBytes(path, bytes);
        ::chmod(path.c_str(), 0600);
        const struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
        ::utimes(path.c_str(), tv);
    }
    static std::string Bytes(std::size_t n)
    {
        std::mt19937 gen(static_cast<unsigned>(n));
        std::string bytes(n, '\0');
        for (char& c : bytes)
            c = static_cast<char>(gen());
        return bytes;
    }
    bool Run(const std::string& dataFolder)
    {
        CTaskBackupDatabase task(CTaskCommon{}, P("out"), dataFolder);
        task.SetHostName(m_hostName);
        return task.Execute(m_out);
    }
    std::string CopyLine(const std::string& folder, int n)
    {
        return "\r\n" + std::to_string(n) + " files copied to '" + P("out/" + folder + "/") + "'\r\n";
    }
    void ExpectPoliciesCopied()
    {
        EXPECT_EQ(QvTest::ReadFileBytes(P("out/policies/default.xml")), "<Policies/>");
        EXPECT_EQ(QvTest::ReadFileBytes(P("out/policies/staged/p.xml")), "<Policies>p</Policies>");
    }

    std::string m_data, m_db, m_journal;
};

TEST_F(BackupTask, FailedStopCopiesNoDatabaseButPoliciesAndStartsAgain)
{
    StartHost();
    Fake("keep"); // the service manager reports a stop, the host lives on
    m_text.clear();
    EXPECT_FALSE(Run(m_data));
    EXPECT_EQ(m_text, kStopOpening + std::string("\r\nStopping the Agent failed\r\n") + CopyLine("policies", 2) +
                          CopyLine("phonebook", 0) +
                          "\r\nThe agent database was not copied: the Agent could not be stopped.\r\n" + kStartOpening +
                          "\r\nRestarting the Agent failed\r\n");
    EXPECT_EQ(Calls(), "stop wardkeep.service\nstart wardkeep.service\n");
    ExpectPoliciesCopied();
    EXPECT_FALSE(Exists(P("out/data/TalvoAgent.db")));
    EXPECT_FALSE(Exists(P("out/data/TalvoAgent.db-journal")));
}

TEST_F(BackupTask, StopEndingWithAnErrorCodeCopiesNoDatabaseAndStartsAgain)
{
    StartHost();
    Fake("exit", "4");
    m_text.clear();
    EXPECT_FALSE(Run(m_data));
    EXPECT_EQ(m_text, kStopOpening + std::string("An error occured while stopping the Agent. Exit code: 4\n") +
                          CopyLine("policies", 2) + CopyLine("phonebook", 0) +
                          "\r\nThe agent database was not copied: the Agent could not be stopped.\r\n" + kStartOpening +
                          "An error occured while starting the Agent. Exit code: 4\n");
    EXPECT_EQ(Calls(), "stop wardkeep.service\nstart wardkeep.service\n");
    EXPECT_FALSE(Exists(P("out/data/TalvoAgent.db")));
}

// Whatever ends the backup between the stop and the start, the agent runs
// again: an exception, or a signal that would end us (held until then).
TEST_F(BackupTask, ExceptionAfterTheStopStillStartsTheAgent)
{
    StartHost();
    BackupTestHooks().beforeCopyFolder = [](const char* id) {
        if (std::string(id) == "backuppbk")
            throw std::runtime_error("copy failed");
    };
    EXPECT_THROW(Run(m_data), std::runtime_error);
    EXPECT_EQ(Calls(), "stop wardkeep.service\nstart wardkeep.service\n");
    EXPECT_NE(FindProcessIdByName(m_hostName), 0);
}

TEST_F(BackupTask, SignalAfterTheStopEndsUsOnlyOnceTheAgentRuns)
{
    StartHost();
    for (const int sig : {SIGINT, SIGHUP, SIGTERM, SIGQUIT}) {
        ::unlink(P("ctl/calls").c_str());
        struct sigaction before {};
        ::sigaction(sig, nullptr, &before);
        const auto backUpSignalled = [this, sig] {
            struct rlimit noCore {};
            ::setrlimit(RLIMIT_CORE, &noCore);
            // As the collector starts from a terminal: a shell that ran this
            // test program in the background had SIGINT and SIGQUIT ignored.
            ::signal(sig, SIG_DFL);
            BackupTestHooks().beforeCopyFolder = [sig](const char*) { ::kill(::getpid(), sig); };
            Run(m_data);
            std::_Exit(0);
        };
        EXPECT_EXIT(backUpSignalled(), ::testing::KilledBySignal(sig), "");
        EXPECT_EQ(Calls(), "stop wardkeep.service\nstart wardkeep.service\n") << sig;
        EXPECT_NE(FindProcessIdByName(m_hostName), 0) << sig;
        struct sigaction now {};
        ::sigaction(sig, nullptr, &now);
        EXPECT_EQ(now.sa_handler, before.sa_handler) << sig;
    }
}

TEST_F(BackupTask, StoppedAgentDatabaseAndJournalByteForByte)
{
    const pid_t before = StartHost();
    m_text.clear();
    EXPECT_TRUE(Run(m_data));
    EXPECT_EQ(m_text, kStopOpening + std::string("\r\nAgent stopped successfully\r\n") + CopyLine("policies", 2) +
                          CopyLine("phonebook", 0) + CopyLine("data", 2) + kStartOpening +
                          "\r\nAgent restarted successfully\r\n");
    EXPECT_EQ(Calls(), "stop wardkeep.service\nstart wardkeep.service\n");
    EXPECT_NE(HostPid(), before);
    EXPECT_EQ(QvTest::ReadFileBytes(P("out/data/TalvoAgent.db")), m_db);
    EXPECT_EQ(QvTest::ReadFileBytes(P("out/data/TalvoAgent.db-journal")), m_journal);
    for (const char* name : {"TalvoAgent.db", "TalvoAgent.db-journal"}) {
        struct stat src, dst;
        ASSERT_EQ(::stat((m_data + "/Data/" + name).c_str(), &src), 0);
        ASSERT_EQ(::stat(P(std::string("out/data/") + name).c_str(), &dst), 0);
        EXPECT_EQ(dst.st_mode & 0777, 0600u);
        EXPECT_EQ(dst.st_mtime, src.st_mtime);
    }
    ExpectPoliciesCopied();
    EXPECT_FALSE(Exists(P("out/data/TalvoAgent.db.part")));
}

TEST_F(BackupTask, UnknownDataFolderCopiesNothingAndStillStartsTheAgent)
{
    StartHost();
    m_text.clear();
    errno = EBUSY; // left over from before: no reason for anything
    EXPECT_TRUE(Run(""));
    EXPECT_EQ(m_text, kStopOpening + std::string("\r\nAgent stopped successfully\r\n") + CopyLine("policies", 0) +
                          CopyLine("phonebook", 0) + CopyLine("data", 0) + kStartOpening +
                          "\r\nAgent restarted successfully\r\n");
    EXPECT_EQ(Calls(), "stop wardkeep.service\nstart wardkeep.service\n");
}

// A writer of any process holding (or waiting for) SQLite's exclusive lock
// keeps the copy away; once it lets go the copy goes through.
TEST_F(BackupTask, DatabaseIsNotCopiedUnderAWriter)
{
    const std::string db = m_data + "/Data/TalvoAgent.db";
    const int fd = ::open(db.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const struct {
        off_t start;
        off_t length;
    } writerLocks[] = {{0x40000000 + 2, 510}, {0x40000000, 1}}; // exclusive, pending
    for (const auto& w : writerLocks) {
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = w.start;
        fl.l_len = w.length;
        ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);
        errno = 0;
        EXPECT_EQ(CopyDatabaseFiles(m_data + "/Data", P("out/data")), -1);
        EXPECT_EQ(errno, EBUSY);
        EXPECT_FALSE(Exists(P("out/data/TalvoAgent.db")));
        fl.l_type = F_UNLCK;
        ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);
    }
    // A writer coming while the copy runs is kept out until it is done.
    bool writerKeptOut = false;
    BackupTestHooks().beforeDatabaseCopy = [&] {
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0x40000000 + 2;
        fl.l_len = 510;
        writerKeptOut = ::fcntl(fd, F_OFD_SETLK, &fl) != 0;
    };
    EXPECT_EQ(CopyDatabaseFiles(m_data + "/Data", P("out/data")), 2);
    EXPECT_TRUE(writerKeptOut);
    EXPECT_EQ(QvTest::ReadFileBytes(P("out/data/TalvoAgent.db")), m_db);
    BackupTestHooks() = CBackupTestHooks();
    ::close(fd);
    EXPECT_EQ(CopyDatabaseFiles(m_data + "/Data", P("out/data")), 2);
    ::unlink((m_data + "/Data/TalvoAgent.db-journal").c_str());
    EXPECT_EQ(CopyDatabaseFiles(m_data + "/Data", P("out2")), 1);
    EXPECT_EQ(CopyDatabaseFiles(P("nowhere"), P("out3")), 0);
}

// In write-ahead-log mode the log goes with the database, copied while no
// writer or checkpoint (locks in the wal-index) can change either.
TEST_F(BackupTask, WriteAheadLogIsCopiedWithTheDatabase)
{
    const std::string data = m_data + "/Data/TalvoAgent.db";
    ::unlink((data + "-journal").c_str());
    QvTest::WriteFileBytes(data + "-wal", std::string(5000, 'w'));
    QvTest::WriteFileBytes(data + "-shm", std::string(32768, '\0'));
    const int fd = ::open((data + "-shm").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (const off_t lock : {120, 121}) {
        struct flock fl {};
        fl.l_type = F_RDLCK; // a reader of the index holds these shared
        fl.l_whence = SEEK_SET;
        fl.l_start = lock;
        fl.l_len = 1;
        ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);
        errno = 0;
        EXPECT_EQ(CopyDatabaseFiles(m_data + "/Data", P("out/data")), -1) << lock;
        EXPECT_EQ(errno, EBUSY);
        fl.l_type = F_UNLCK;
        ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);
    }
    ::close(fd);
    EXPECT_EQ(CopyDatabaseFiles(m_data + "/Data", P("out/data")), 2);
    EXPECT_EQ(QvTest::ReadFileBytes(P("out/data/TalvoAgent.db")), m_db);
    EXPECT_EQ(QvTest::ReadFileBytes(P("out/data/TalvoAgent.db-wal")), std::string(5000, 'w'));
    EXPECT_FALSE(Exists(P("out/data/TalvoAgent.db-shm"))) << "rebuilt from the log";
}

// A .part another user puts in the destination is never written into: it
// is removed once, and a second one fails the copy.
TEST_F(BackupTask, TemporaryCopyIsAlwaysANewFile)
{
    for (const int rivals : {1, 2}) {
        const std::string dest = P("shared" + std::to_string(rivals));
        std::vector<int> rivalFds;
        BackupTestHooks().afterPartRemoved = [&](int dirFd, const std::string& part) {
            if (static_cast<int>(rivalFds.size()) < rivals && part == "TalvoAgent.db.part")
                rivalFds.push_back(::openat(dirFd, part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        };
        EXPECT_EQ(CopyDatabaseFiles(m_data + "/Data", dest), rivals == 1 ? 2 : -1) << rivals;
        EXPECT_EQ(Exists(dest + "/TalvoAgent.db"), rivals == 1) << rivals;
        if (rivals == 1) {
            EXPECT_EQ(QvTest::ReadFileBytes(dest + "/TalvoAgent.db"), m_db);
        }
        ASSERT_EQ(static_cast<int>(rivalFds.size()), rivals);
        for (const int rival : rivalFds) {
            struct stat st;
            ASSERT_EQ(::fstat(rival, &st), 0);
            EXPECT_EQ(st.st_size, 0) << rivals;
            ::close(rival);
        }
        BackupTestHooks() = CBackupTestHooks();
    }
}

TEST_F(BackupTask, TaskFileGivesTheAgentDataFolder)
{
    const std::string xml = P("tasks.xml");
    QvTest::WriteFileBytes(xml, "<TaskExecutor><TaskList><TaskBackupDatabase ID=\"b\">"
                                "<DestinationDir>%QV_TS_OUT%\\backup\\</DestinationDir>"
                                "</TaskBackupDatabase></TaskList></TaskExecutor>");
    ::setenv("QV_TS_OUT", P("out").c_str(), 1);
    const auto load = [&](const char* product) {
        Platform::CRegKey key;
        EXPECT_EQ(Platform::CRegKey::Create(Platform::HKEY_LOCAL_MACHINE, Platform::kCorrivonKey, key), 0u);
        EXPECT_EQ(key.SetString(L"CompanyName", L"Quorvane"), 0u);
        EXPECT_EQ(key.SetString(L"ProductName", Platform::Utf8ToWide(product)), 0u);
        CPathVariables vars;
        CTaskFile file(m_out, vars);
        EXPECT_TRUE(file.LoadTaskList(xml)) << m_text;
        EXPECT_EQ(file.Tasks().size(), 1u);
        const auto* task = file.Tasks().empty() ? nullptr : dynamic_cast<const CTaskBackupDatabase*>(file.Tasks()[0].get());
        EXPECT_NE(task, nullptr);
        EXPECT_EQ(task ? task->DestinationDir() : "", P("out/backup"));
        return task ? task->DataFolder() : std::string("?");
    };
    EXPECT_EQ(load("Talvo"), m_data);
    EXPECT_EQ(load(""), "");
    ::unsetenv("QV_TS_OUT");
}

} // namespace
