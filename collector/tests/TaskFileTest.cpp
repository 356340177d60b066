/*
 * Checks how an XML task list is loaded into task objects and how CTaskRunner chooses, numbers and
 * runs them. Write wraps a body in the top nodes and stores it; Load then gives a CTaskFile to
 * inspect, while RunAll runs the list and returns the printed text. Whether an agent is running is
 * decided by the callables in CAgentProbes, so the runner tests need no real one. The last test
 * covers IsNamedObjectHeld with a real named mutex.
 */
#include "collector/tasks/CommandTasks.h"
#include "collector/tasks/FileTasks.h"
#include "collector/tasks/TaskFile.h"
#include "collector/tasks/TaskRunner.h"
#include "collector/tests/TestHelpers.h"
#include "platform/ipc/NamedObjects.h"

#include <cstdlib>

using namespace Trailsift;

namespace {

class TaskFile : public TrailsiftTest::CCollectorTest {
protected:
    std::string Write(const std::string& body)
    {
        // The counter gives each list its own file, so a test can write several without
        // overwriting one.
        const std::string path = P("tasks" + std::to_string(++m_n) + ".xml");
        QvTest::WriteFileBytes(path, "<TaskExecutor><TaskList>" + body + "</TaskList></TaskExecutor>");
        return path;
    }
    CTaskFile& Load(const std::string& body)
    {
        // Replaces the file of an earlier Load, so a reference returned before is no longer valid.
        m_file = std::make_unique<CTaskFile>(m_out, m_vars);
        // EXPECT, because ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(m_file->LoadTaskList(Write(body))) << m_text;
        return *m_file;
    }
    std::string RunAll(const std::string& body, bool minLogs, bool zentro = false, const std::string& option = "")
    {
        const std::string path = Write(body);
        CTaskFile file(m_out, m_vars);
        // The first probe answers as the caller asked; the second, for Norvik, says no in every
        // run.
        CTaskRunner runner(m_out, file, CAgentProbes{[zentro] { return zentro; }, [] { return false; }});
        runner.SetMinimumLogs(minLogs);
        // Cleared so that the returned text belongs to this run alone.
        m_text.clear();
        runner.RunTasks(path, option);
        return m_text;
    }

    int m_n = 0;
    CPathVariables m_vars;
    // Declared after m_vars and so destroyed before it; m_out, in the base class, outlives both.
    std::unique_ptr<CTaskFile> m_file;
};

TEST_F(TaskFile, ElementsAttributesAndChildOrder)
{
    CTaskFile& file = Load(R"(
      <taskecho ID="e"><Msg>m</Msg></taskecho>
      <TaskCopyFiles ID="c1" RunWhen="zentro_on" Default="false" MinimumLogMode="FALSE"
                     MinFileSize=" -5x" MaxFileSize="99999999999" MaxFileCount="+7">
        <SourceDir>/s</SourceDir><DestinationDir>/d</DestinationDir><FilePattern>*.log</FilePattern>
      </TaskCopyFiles>
      <TaskCopyFiles ID="c2" RunWhen="Zentro_OFF" Default="FALSE">
        <FilePattern>*.log</FilePattern><SourceDir>\s\x</SourceDir>
      </TaskCopyFiles>
      <Unknown ID="u"/>
      <TaskExecuteCmd ID="x" NoWait="true" OutFile="  /o  "><Cmd>a "b c"</Cmd><Other/><Cmd>d</Cmd></TaskExecuteCmd>
      <TaskZip ID="z"><SourceDir>/s</SourceDir></TaskZip>)");
    // Six elements give five tasks: Unknown is passed over, while the lower-case taskecho is
    // recognised. TaskZip loads even without a destination.
    ASSERT_EQ(file.Tasks().size(), 5u);
    EXPECT_TRUE(file.Tasks()[0]->IsEcho());
    auto* c1 = dynamic_cast<CTaskCopyFiles*>(file.Tasks()[1].get());
    ASSERT_NE(c1, nullptr);
    EXPECT_EQ(c1->GetRunWhen(), kRunAlways); // exact case only
    EXPECT_EQ(c1->GetDefault(), 1);          // only "FALSE" makes it optional
    EXPECT_FALSE(c1->IsMinimumLogMode());
    // Numbers are read leniently: the space is skipped and reading stops at "x", so " -5x" gives
    // -5, and "+7" gives 7. The maximum of 99999999999 does not fit in 32 bits.
    EXPECT_EQ(c1->MinFileSize(), -5);
    EXPECT_EQ(c1->MaxFileSize(), 99999999999);
    EXPECT_EQ(c1->MaxFileCount(), 7);
    auto* c2 = dynamic_cast<CTaskCopyFiles*>(file.Tasks()[2].get());
    ASSERT_NE(c2, nullptr);
    EXPECT_EQ(c2->GetRunWhen(), kRunZentroOff);
    EXPECT_EQ(c2->GetDefault(), 0);
    EXPECT_EQ(c2->SourceDir(), "/s/x");
    EXPECT_EQ(c2->FilePattern(), ""); // read forward: it stood before SourceDir
    auto* x = dynamic_cast<CTaskExecuteCmd*>(file.Tasks()[3].get());
    ASSERT_NE(x, nullptr);
    EXPECT_FALSE(x->NoWait()); // only "TRUE"
    ASSERT_EQ(x->Commands().size(), 2u);
    // Quotes group words and are then removed, so "b c" is one argument. The unknown element
    // between the two Cmd elements does not end the list of commands.
    EXPECT_EQ(x->Commands()[0].argv, (std::vector<std::string>{"a", "b c"}));
    EXPECT_EQ(x->Commands()[1].argv, (std::vector<std::string>{"d"}));
}

TEST_F(TaskFile, LoadFailures)
{
    // The first document is not closed and fails as XML. The others are well formed, and a missing
    // TaskList gets the same message as a wrong top element.
    const struct {
        const char* doc;
        const char* message;
    } cases[] = {
        {"<TaskExecutor><TaskList>", "Loading of XML file failed. Please check the validity of XML file.\r\n"},
        {"<TaskExecutor><Other/></TaskExecutor>", "Couldn't find the top node\r\n"},
        {"<Other><TaskList/></Other>", "Couldn't find the top node\r\n"},
    };
    for (const auto& c : cases) {
        QvTest::WriteFileBytes(P("bad.xml"), c.doc);
        // The rows share one file name, and a CTaskFile does not load a path twice, so each row
        // takes a new object.
        CTaskFile file(m_out, m_vars);
        m_text.clear();
        EXPECT_FALSE(file.LoadTaskList(P("bad.xml")));
        EXPECT_EQ(m_text, c.message) << c.doc;
        EXPECT_TRUE(file.Tasks().empty());
    }
}

TEST_F(TaskFile, LoadedOncePerPath)
{
    const std::string path = Write(R"(<TaskEcho ID="a"><Msg>m</Msg></TaskEcho>)");
    CTaskFile file(m_out, m_vars);
    ASSERT_TRUE(file.LoadTaskList(path));
    ASSERT_TRUE(file.LoadTaskList(path));
    // The second load succeeds without reading the tasks again, or there would be 2.
    EXPECT_EQ(file.Tasks().size(), 1u);
}

// As root, the folder of a task file is walked through descriptors: a link
// that another user planted on the way is refused, one of root's followed.
TEST_F(TaskFile, AsRootALinkOthersMayChangeOnTheWayIsRefused)
{
    const std::string path = Write(R"(<TaskEcho ID="a"><Msg>m</Msg></TaskEcho>)");
    const std::string name = path.substr(path.rfind('/') + 1);
    ASSERT_EQ(::mkdir(P("users").c_str(), 0755), 0);
    // The link leads back to the test root, so the task file can be reached through users/in.
    ASSERT_EQ(::symlink(P("").c_str(), P("users/in").c_str()), 0);
    const std::string through = P("users/in/" + name);
    // An empty text means that there is no objection.
    EXPECT_EQ(CTaskFile::CheckOwnership(through), "");
    EXPECT_TRUE(CTaskFile(m_out, m_vars).LoadTaskList(through));

    // lchown changes the link itself, where chown would change the folder it leads to. The link
    // and its folder both pass to a user other than root, while the task file stays as it was.
    ASSERT_EQ(::lchown(P("users/in").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(P("users").c_str(), 65534, 65534), 0);
    EXPECT_EQ(CTaskFile::CheckOwnership(through), "it is reached through a symbolic link others may change");
    CTaskFile file(m_out, m_vars);
    m_text.clear();
    EXPECT_FALSE(file.LoadTaskList(through));
    // The output has only the general message; the reason comes from CheckOwnership.
    EXPECT_EQ(m_text, "Loading of XML file failed. Please check the validity of XML file.\r\n");
    EXPECT_TRUE(file.Tasks().empty());
}

// The source folders do not exist, so each delete that runs prints a total of 0 and leaves a trace
// without removing anything. Echo tasks, even with a DESC, and tasks without a DESC get no banner
// and no number.
const char kBanners[] = R"(
  <TaskEcho ID="e"><Msg>echo</Msg></TaskEcho>
  <TaskEcho ID="e2" DESC="echo with desc"><Msg>echo2</Msg></TaskEcho>
  <TaskDeleteFiles ID="one" DESC="First"><SourceDir>/nonexistent-qv</SourceDir></TaskDeleteFiles>
  <TaskDeleteFiles ID="two" DESC="Second" MinimumLogMode="FALSE"><SourceDir>/nonexistent-qv</SourceDir></TaskDeleteFiles>
  <TaskDeleteFiles ID="three" DESC="Third"><SourceDir>/nonexistent-qv</SourceDir></TaskDeleteFiles>
  <TaskDeleteFiles ID="on" DESC="Only when running" RunWhen="Zentro_ON"><SourceDir>/nonexistent-qv</SourceDir></TaskDeleteFiles>
  <TaskDeleteFiles ID="nodesc"><SourceDir>/nonexistent-qv</SourceDir></TaskDeleteFiles>)";

TEST_F(TaskFile, BannersAndCounts)
{
    const std::string total = "\r\nTotal no.of files deleted: 0\r\n";
    // Zentro is off here, so "on" is left out and three numbered tasks remain. The last total is
    // from "nodesc", which runs without a banner.
    EXPECT_EQ(RunAll(kBanners, false),
              "\r\necho\r\n\r\necho2\r\n"
              "\r\nExecuting task: First [Task 1 of 3]\r\n" + total +
              "\r\nExecuting task: Second [Task 2 of 3]\r\n" + total +
              "\r\nExecuting task: Third [Task 3 of 3]\r\n" + total + total);
    // Minimum logs: "Second" is neither run nor counted.
    EXPECT_EQ(RunAll(kBanners, true, true),
              "\r\necho\r\n\r\necho2\r\n"
              "\r\nExecuting task: First [Task 1 of 3]\r\n" + total +
              "\r\nExecuting task: Third [Task 2 of 3]\r\n" + total +
              "\r\nExecuting task: Only when running [Task 3 of 3]\r\n" + total + total);
}

TEST_F(TaskFile, DuplicateIdsRunTheFirstThatMayRun)
{
    const char body[] = R"(
      <TaskEcho ID="Dup" DESC="first" Default="FALSE" RunWhen="Zentro_ON"><Msg>a</Msg></TaskEcho>
      <TaskEcho ID="dup" DESC="second" Default="FALSE"><Msg>b</Msg></TaskEcho>
      <TaskEcho ID="DUP" DESC="third" Default="FALSE"><Msg>c</Msg></TaskEcho>)";
    // IDs match whatever their case, and naming one runs a task whose Default is FALSE. With
    // Zentro off the first may not run, so the second does. The total counts each match that may
    // run, 2 here and 3 below, though only one is run.
    EXPECT_EQ(RunAll(body, false, false, "dup"), "\r\nExecuting task: second [Task 1 of 2]\r\nb\r\n");
    EXPECT_EQ(RunAll(body, false, true, "dup"), "\r\nExecuting task: first [Task 1 of 3]\r\na\r\n");
}

TEST_F(TaskFile, EchoOnlyListRunsWithoutBanners)
{
    EXPECT_EQ(RunAll(R"(<TaskEcho ID="a" DESC="A"><Msg>one</Msg></TaskEcho><TaskEcho ID="b"><Msg>two</Msg></TaskEcho>)", false),
              "\r\none\r\n\r\ntwo\r\n");
}

TEST_F(TaskFile, TaskWithAnEmptyVariableIsSkipped)
{
    MakeFile("keep/a.log", 1);
    // The variable stands at the end, so dropping it would leave exactly the "keep" folder, and
    // a.log would be deleted.
    const std::string body = "<TaskDeleteFiles ID=\"del\" DESC=\"Delete\"><SourceDir>" + P("keep") +
                             "$Norvik_DATA_DIR</SourceDir></TaskDeleteFiles>";
    // A skipped task still gets its banner and its number.
    EXPECT_EQ(RunAll(body, false),
              "\r\nExecuting task: Delete [Task 1 of 1]\r\n"
              "\r\nTask del skipped: a path variable it uses has no value on this computer.\r\n");
    EXPECT_TRUE(Exists(P("keep/a.log")));

    // An environment variable that is set but empty leaves no folder either.
    ::setenv("QV_TRAILSIFT_EMPTY", "", 1);
    // Here the variable stands in front, and without it the path would again be the real "keep"
    // folder.
    const std::string envBody = "<TaskDeleteFiles ID=\"del\" DESC=\"Delete\"><SourceDir>%QV_TRAILSIFT_EMPTY%" +
                                P("keep") + "</SourceDir></TaskDeleteFiles>";
    EXPECT_EQ(RunAll(envBody, false),
              "\r\nExecuting task: Delete [Task 1 of 1]\r\n"
              "\r\nTask del skipped: a path variable it uses has no value on this computer.\r\n");
    ::unsetenv("QV_TRAILSIFT_EMPTY");
    EXPECT_TRUE(Exists(P("keep/a.log")));
}

TEST_F(TaskFile, AgentProbesAreAskedOncePerRun)
{
    const std::string path = Write(R"(
      <taskecho ID="e" RunWhen="zentro_on"><Msg>m</Msg></taskecho>
      <taskecho ID="f" RunWhen="norvik_off"><Msg>n</Msg></taskecho>
      <taskecho ID="g"><Msg>o</Msg></taskecho>)");
    // The probes capture these by reference, so they are declared before the runner.
    int zentroAsked = 0, norvikAsked = 0;
    CTaskFile file(m_out, m_vars);
    // The comma expression counts the call and then gives the answer.
    CTaskRunner runner(m_out, file,
                       CAgentProbes{[&zentroAsked] { return ++zentroAsked, true; },
                                    [&norvikAsked] { return ++norvikAsked, false; }});
    EXPECT_TRUE(runner.RunTasks(path, ""));
    // In the loading test a lower-case zentro_on counts as kRunAlways; even so the probe is asked,
    // and just once.
    EXPECT_EQ(zentroAsked, 1);
    EXPECT_EQ(norvikAsked, 1);
}

class AgentProbe : public QvTest::CTempRootTest {};

// The name's segment lies under the test's root, never the machine's.
TEST_F(AgentProbe, RunningWhileALiveProcessHoldsTheName)
{
    // The process id keeps test programs running at the same time from sharing a name.
    const std::wstring name = L"Global\\qv-trailsift-probe-" + std::to_wstring(::getpid());
    EXPECT_FALSE(IsNamedObjectHeld(name));
    {
        // The inner block ends the mutex's life, so the last check sees the name free again. A
        // holder in the same process counts as well.
        Platform::CNamedObject mutex;
        ASSERT_EQ(Platform::CreateNamedMutex(name, false, mutex), Platform::ERROR_SUCCESS);
        EXPECT_TRUE(IsNamedObjectHeld(name));
    }
    EXPECT_FALSE(IsNamedObjectHeld(name));
}

} // namespace
