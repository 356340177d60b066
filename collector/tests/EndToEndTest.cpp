// The built program against a fixture machine root.
#include "collector/tests/TestHelpers.h"
#include "platform/product/ProductFolders.h"
#include "platform/registry/Registry.h"

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

namespace {

class EndToEnd : public TrailsiftTest::CCollectorTest {
protected:
    // `closedPipe`: its output goes into a pipe nobody reads.
    int RunProgram(std::vector<std::string> args, std::string& output, bool closedPipe = false)
    {
        args.insert(args.begin(), QV_TRAILSIFT_PROGRAM);
        std::vector<std::string> vars = ProgramEnvironment();
        std::vector<char*> argv, envp;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& v : vars)
            envp.push_back(v.data());
        envp.push_back(nullptr);
        const std::string out = P("stdout.txt");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int pipeFds[2] = {-1, -1};
        if (closedPipe && ::pipe2(pipeFds, O_CLOEXEC) == 0) {
            ::close(pipeFds[0]);
            posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        } else {
            posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
        // What the commands of a task say on stderr stays out of the test's output.
        posix_spawn_file_actions_addopen(&actions, 2, P("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (pipeFds[1] >= 0)
            ::close(pipeFds[1]);
        if (rc != 0)
            return -1;
        // A hang fails the test instead of stalling the suite.
        int status = 0;
        pid_t done = 0;
        for (int waited = 0; (done = ::waitpid(pid, &status, WNOHANG)) == 0 && waited < 3000; ++waited)
            ::usleep(10000);
        if (done == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -2;
        }
        output = closedPipe ? std::string() : QvTest::ReadFileBytes(out);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(EndToEnd, CollectsFromAFixtureRoot)
{
    Platform::CRegKey key;
    ASSERT_EQ(Platform::CRegKey::Create(Platform::HKEY_LOCAL_MACHINE, Platform::kCorrivonKey, key), 0u);
    ASSERT_EQ(key.SetString(L"CompanyName", L"Quorvane"), 0u);
    ASSERT_EQ(key.SetString(L"ProductName", L"Talvo"), 0u);
    MakeFile("var/lib/Quorvane/Talvo/Logs/agent.log", 10, 1000);
    MakeFile("var/lib/Quorvane/Talvo/Logs/old/agent.1.log", 10, 500);
    MakeFile("var/lib/Quorvane/Talvo/Logs/tlv_ms_log", 10, 2000);
    QvTest::WriteFileBytes(P("tasks.xml"), R"(<TaskExecutor><TaskList>
  <TaskEcho ID="hi"><Msg>Collecting at $Zentro_PRODUCTNAME</Msg></TaskEcho>
  <TaskCopyFiles ID="logs" DESC="Agent logs"><SourceDir>$Zentro_DATA_DIR\Logs</SourceDir>
    <DestinationDir>$ALLUSERS_APPDATA_DIR/collect/logs</DestinationDir><FilePattern>*</FilePattern></TaskCopyFiles>
  <TaskExportRegistry ID="reg" DESC="Registry" OutFile="$ALLUSERS_APPDATA_DIR/collect/reg.txt">
    <RootKey>HKLM</RootKey><SubKey>Software\Quorvane</SubKey></TaskExportRegistry>
  <TaskExecuteCmd ID="cmd" DESC="Command" OutFile="$ALLUSERS_APPDATA_DIR/collect/cmd.txt"><Cmd>/bin/echo "two words"</Cmd></TaskExecuteCmd>
  <TaskEcho ID="opt" DESC="Optional" Default="FALSE"><Msg>optional</Msg></TaskEcho>
</TaskList></TaskExecutor>)");
    std::string output;
    ASSERT_EQ(RunProgram({"-configfile", P("tasks.xml")}, output), 0) << output;
    const std::string dest = P("var/lib/collect/logs/");
    EXPECT_EQ(output, "Using tasks list from file: " + P("tasks.xml") + "\r\n"
                      "\r\nCollecting at Talvo\r\n"
                      "\r\nExecuting task: Agent logs [Task 1 of 3]\r\n"
                      "\r\n2 files copied to '" + dest + "'\r\n"
                      "\r\nExecuting task: Registry [Task 2 of 3]\r\n"
                      "\r\nExecuting task: Command [Task 3 of 3]\r\n");
    EXPECT_TRUE(Exists(dest + "agent.log"));
    EXPECT_TRUE(Exists(dest + "old/agent.1.log"));
    EXPECT_FALSE(Exists(dest + "tlv_ms_log"));
    EXPECT_EQ(QvTest::ReadFileBytes(P("var/lib/collect/cmd.txt")), "two words\n");
    EXPECT_NE(QvTest::ReadFileBytes(P("var/lib/collect/reg.txt")).find("\"ProductName\" = \"Talvo\"\r\n"), std::string::npos);
    EXPECT_FALSE(Exists(P("TrailsiftTool.log")));

    ASSERT_EQ(RunProgram({"-configfile", P("tasks.xml"), "-opt"}, output), 0);
    EXPECT_EQ(output, "Using tasks list from file: " + P("tasks.xml") + "\r\n"
                      "\r\nExecuting task: Optional [Task 1 of 1]\r\noptional\r\n");
    EXPECT_EQ(RunProgram({"-configfile"}, output), 2);
    // Errors on stderr, the usage on stdout.
    EXPECT_EQ(QvTest::ReadFileBytes(P("stderr.txt")), "\r\nPlease enter a valid configuration file name.\r\n");
    EXPECT_EQ(output.rfind("\r\nUsage: ", 0), 0u) << output;
    EXPECT_EQ(RunProgram({"-configfile", P("none.xml")}, output), 3);
    EXPECT_EQ(output, "");
    EXPECT_EQ(QvTest::ReadFileBytes(P("stderr.txt")),
              "\r\nThe provided configuration file " + P("none.xml") + " does not exits.\r\n");
}

// The default task file beside the program, over a machine whose agent
// Logs folder holds what the logging library writes there: the open log,
// a closed one compressed, another program's log and an archive still
// being written (hidden). The minimum collection leaves the machine's own
// /var/log and journal out of the test; the agent's logs belong to both.
TEST_F(EndToEnd, TheDefaultCollectionHoldsTheAgentsLiveAndArchivedLogs)
{
    Platform::CRegKey key;
    ASSERT_EQ(Platform::CRegKey::Create(Platform::HKEY_LOCAL_MACHINE, Platform::kCorrivonKey, key), 0u);
    ASSERT_EQ(key.SetString(L"CompanyName", L"Quorvane"), 0u);
    ASSERT_EQ(key.SetString(L"ProductName", L"Talvo"), 0u);
    const std::string logs = "var/lib/Quorvane/Talvo/Logs/";
    const char* const kept[] = {"prlog_2026_03_02_10_00_00.xml", "prlog_2026_03_01_09_00_00.xml.gz",
                                "prlog_2026_03_01_09_00_00.xml_1.gz", "SysTrayApp.log_2026_03_01_08_00_00.xml"};
    for (const char* name : kept)
        MakeFile(logs + name, 100);
    MakeFile(logs + ".prlog_2026_03_02_09_00_00.xml.4242.part", 100);

    std::string output;
    ASSERT_EQ(RunProgram({"-collectMinLogs"}, output), 0) << output;
    const std::string dest = P("var/lib/Quorvane/Trailsift/Collection/AgentLogs/");
    EXPECT_NE(output.find("\r\n4 files copied to '" + dest + "'\r\n"), std::string::npos) << output;
    for (const char* name : kept)
        EXPECT_EQ(QvTest::ReadFileBytes(dest + name), std::string(100, 'x')) << name;
    EXPECT_FALSE(Exists(dest + ".prlog_2026_03_02_09_00_00.xml.4242.part"));
}

// --help is -help: the usage, with the optional tasks of the default task
// file, and status 0.
TEST_F(EndToEnd, HelpListsTheDefaultTaskFilesOptions)
{
    for (const char* help : {"--help", "-help"}) {
        SCOPED_TRACE(help);
        std::string output;
        EXPECT_EQ(RunProgram({help}, output), 0) << output;
        EXPECT_EQ(output.rfind("\r\nUsage: ", 0), 0u) << output;
        EXPECT_NE(output.find("\t-processes\t\tRecording the running processes\r\n"), std::string::npos) << output;
    }
}

// Output piped into a program that has ended (`| head`) fails the write;
// it does not end the run.
TEST_F(EndToEnd, OutputIntoAClosedPipeDoesNotEndTheRun)
{
    std::string output;
    EXPECT_EQ(RunProgram({"-help"}, output, true), 0);
}

TEST_F(EndToEnd, AFifoInPlaceOfTheLogDoesNotHangTheRun)
{
    ASSERT_EQ(::mkfifo((Root() + "/TrailsiftTool.log").c_str(), 0600), 0);
    std::string output;
    EXPECT_EQ(RunProgram({"-help"}, output), 0);
    EXPECT_NE(output.find("\r\nOptions:\r\n"), std::string::npos) << output;
}

} // namespace
