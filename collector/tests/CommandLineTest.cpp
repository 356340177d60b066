/*
 * Runs the collector from command line to exit code and compares what it prints byte for byte.
 * Most cases hand an argument array to the collector's Main, with the task file in a temporary
 * folder and a sink that gathers the console text in m_text; log path and sink must be set before
 * Main, which writes to both. A table of word lists exercises the option parser by itself. The
 * last cases drive the output object without a collector, to pin down when its log file is opened,
 * kept, replaced and removed.
 */
#include "collector/app/Collector.h"
#include "collector/tests/TestHelpers.h"

#include <vector>

using namespace Trailsift;

namespace {

// The part of the usage text that does not depend on a task file. Usage puts the lines of the
// optional tasks in front of it.
const char kUsageTail[] =
    "\t-configfile\t\tCustom defined trailsift configuration file.\r\n"
    "\t-ui\t\t\tOpens the Trailsift Tool UI.\r\n"
    "\t-hideconsole\t\tHides the console window while running the tool, only applicable when ui option is provided.\r\n"
    "\t-collectMinLogs\t\tCollects minimum trailsifts logs.\r\n"
    "\r\nNote: Param '-configfile' is optional, if it is not specified the default config file(if exists) will be used.\r\n";

// Builds the whole expected usage text. Each line in `options` has to bring its own "\r\n"; with
// none, the "Options:" heading is followed directly by the -configfile line.
std::string Usage(const std::string& options = "")
{
    return "\r\nUsage: Trailsift [-configfile configurationfile] [-ui [-hideconsole]] [-collectMinLogs]"
           "\r\n\r\nOptions:\r\n" + options + kUsageTail;
}

// Hello has no Default attribute and so runs by default, while Extra and More run on request. The
// usage therefore lists -extra and -more, in lower case, and refuses -hello as an option.
const char kTasks[] = R"(<TaskExecutor><TaskList>
  <TaskEcho ID="Hello"><Msg>hello</Msg></TaskEcho>
  <TaskEcho ID="Extra" DESC="Extra things" Default="FALSE"><Msg>extra ran</Msg></TaskEcho>
  <TaskEcho ID="More" DESC="More things" Default="FALSE"><Msg>more ran</Msg></TaskEcho>
</TaskList></TaskExecutor>)";

class CollectorMain : public TrailsiftTest::CCollectorTest {
protected:
    // Puts the program name in front, as Main expects it in word 0. The words are passed as bare
    // pointers, so a caller keeps the string behind each of them alive until Run returns.
    int Run(std::vector<const char*> args)
    {
        args.insert(args.begin(), "Trailsift");
        m_collector.Output().SetLogPath(Root() + "/TrailsiftTool.log");
        m_collector.Output().SetSink([this](const std::string& t) { m_text += t; });
        return m_collector.Main(static_cast<int>(args.size()), args.data());
    }
    std::string Tasks()
    {
        QvTest::WriteFileBytes(P("tasks.xml"), kTasks);
        return P("tasks.xml");
    }
    // Both probes answer false, so the result does not depend on what runs on the machine. A test
    // that needs several runs builds further collectors instead of using this one again.
    CCollector m_collector{CAgentProbes{[] { return false; }, [] { return false; }}};
};

TEST(CommandLine, FlagsValuesAndCase)
{
    // Options match without regard to case, a word that starts no option is dropped, and of a
    // repeated option the last value counts: "-a 1 -a 2" gives "2".
    struct Case {
        std::vector<const char*> words;
        const char* name;
        bool present;
        const char* value;
    } cases[] = {
        {{"-HELP"}, "help", true, ""},
        {{"-Help"}, "HELP", true, ""},
        {{"/help"}, "help", false, ""},                       // "/" begins a path, not a flag
        {{"--help"}, "help", true, ""},
        {{"--configfile", "/x/t.xml"}, "configfile", true, "/x/t.xml"},
        {{"-configfile", "/x/t.xml"}, "configfile", true, "/x/t.xml"},
        {{"-configfile", "-ui"}, "configfile", true, ""},    // a "-" word opens the next option
        {{"-configfile"}, "CONFIGFILE", true, ""},
        {{"stray", "-ui"}, "stray", false, ""},
        {{"-a", "1", "-a", "2"}, "A", true, "2"},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv{"prog"};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        CCommandLineInfoEx cmd;
        cmd.Parse(static_cast<int>(argv.size()), argv.data());
        // Starting from "unset" shows that GetOption writes an empty string for an option without
        // a value: had it left the variable alone, the comparison with "" would fail.
        std::string value = "unset";
        EXPECT_EQ(cmd.GetOption(c.name, value), c.present) << c.name;
        if (c.present) {
            EXPECT_EQ(value, c.value) << c.name;
        }
    }
}

// Help lists the optional tasks of the task file a run would use, and
// nothing runs.
TEST_F(CollectorMain, HelpPrintsUsageWithTheTaskOptionsAndKeepsTheLog)
{
    const std::string tasks = Tasks();
    for (const char* help : {"-HeLp", "--help", "-?"}) {
        SCOPED_TRACE(help);
        m_text.clear();
        ::unlink((Root() + "/TrailsiftTool.log").c_str());
        // Each spelling gets a new collector, an emptied m_text and no old log, so the comparisons
        // below see the output of one run.
        CCollector collector{CAgentProbes{[] { return false; }, [] { return false; }}};
        collector.Output().SetLogPath(Root() + "/TrailsiftTool.log");
        collector.Output().SetSink([this](const std::string& t) { m_text += t; });
        const char* argv[] = {"Trailsift", help, "-configfile", tasks.c_str()};
        EXPECT_EQ(collector.Main(4, argv), kExitOk);
        const std::string usage = Usage("\t-extra\t\tExtra things\r\n\t-more\t\tMore things\r\n");
        EXPECT_EQ(m_text, usage);
        // The log still exists and holds the same text as the console: a help run leaves it in
        // place, unlike the task run further down.
        EXPECT_EQ(QvTest::ReadFileBytes(Root() + "/TrailsiftTool.log"), usage);
    }
}

TEST_F(CollectorMain, EmptyConfigFileIsACommandLineError)
{
    // "-ui" starts with a dash, so it opens the next option and leaves -configfile empty. No task
    // file is known at this point, hence the usage without task lines.
    EXPECT_EQ(Run({"-configfile", "-ui"}), kExitCommandLine);
    EXPECT_EQ(m_text, "\r\nPlease enter a valid configuration file name.\r\n" + Usage());
}

TEST_F(CollectorMain, MissingConfigFilePrintsOneLine)
{
    // The "%s" in the path must come out unchanged, which it would not if the message were passed
    // on as a format string.
    EXPECT_EQ(Run({"-configfile", "/nowhere/50%s.xml"}), kExitTaskFile);
    EXPECT_EQ(m_text, "\r\nThe provided configuration file /nowhere/50%s.xml does not exits.\r\n");
}

TEST_F(CollectorMain, UnknownAndDefaultTaskOptionsAreRejected)
{
    const std::string tasks = Tasks();
    // "-Bogus" names no task and "-hello" names one that runs by default; both get the same
    // message.
    for (const char* option : {"-Bogus", "-hello"}) {
        m_text.clear();
        CCollector collector{CAgentProbes{[] { return false; }, [] { return false; }}};
        collector.Output().SetLogPath("");
        collector.Output().SetSink([this](const std::string& t) { m_text += t; });
        const char* argv[] = {"Trailsift", "-configfile", tasks.c_str(), option};
        EXPECT_EQ(collector.Main(4, argv), kExitCommandLine);
        // Skips the dash and lowers the rest, as the message does: "-Bogus" is reported as
        // 'bogus'.
        const std::string name = Lower(option + 1);
        EXPECT_EQ(m_text, "\r\nInvalid option. The non-default option '" + name + "' is not a part of the " + tasks +
                              " configuration file.\r\n"
                              "\r\nTo provide the configuration file containing this non-default option, refer to the usage below.\r\n" +
                              Usage("\t-extra\t\tExtra things\r\n\t-more\t\tMore things\r\n"));
    }
}

TEST_F(CollectorMain, OptionalTasksRunOnePerOptionAndTheLogGoes)
{
    const std::string tasks = Tasks();
    // The options are typed as More, Extra but run as Extra, More. Each is a run of its own, so
    // both say "Task 1 of 1", and the default task Hello is left out.
    EXPECT_EQ(Run({"-configfile", tasks.c_str(), "-MORE", "-extra"}), kExitOk);
    EXPECT_EQ(m_text, "Using tasks list from file: " + tasks + "\r\n"
                      "\r\nExecuting task: Extra things [Task 1 of 1]\r\nextra ran\r\n"
                      "\r\nExecuting task: More things [Task 1 of 1]\r\nmore ran\r\n");
    EXPECT_FALSE(Exists(Root() + "/TrailsiftTool.log"));
}

TEST_F(CollectorMain, DefaultRunAndUnparsableFile)
{
    const std::string tasks = Tasks();
    EXPECT_EQ(Run({"-configfile", tasks.c_str()}), kExitOk);
    // Hello has no DESC, so no "Executing task" line comes before its text.
    EXPECT_EQ(m_text, "Using tasks list from file: " + tasks + "\r\n\r\nhello\r\n");

    // Two elements are opened and not closed, so this is not well-formed XML.
    QvTest::WriteFileBytes(P("bad.xml"), "<TaskExecutor><TaskList>");
    m_text.clear();
    CCollector other{CAgentProbes{[] { return false; }, [] { return false; }}};
    other.Output().SetLogPath("");
    other.Output().SetSink([this](const std::string& t) { m_text += t; });
    const std::string bad = P("bad.xml");
    const char* argv[] = {"Trailsift", "-configfile", bad.c_str()};
    EXPECT_EQ(other.Main(3, argv), kExitTaskFile);
    EXPECT_NE(m_text.find("Parsing failed for XML file: " + bad + ".\r\n"), std::string::npos) << m_text;
    EXPECT_NE(m_text.find("Unable to parse the configuration file."), std::string::npos);
}

TEST_F(CollectorMain, GroupWritableTaskFileIsRefusedAsRoot)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const std::string tasks = Tasks();
    ::chmod(tasks.c_str(), 0664);
    // Root owns the file here, so the group write bit of mode 0664 is what gets it refused. The
    // mode is set with chmod because the umask does not apply there.
    EXPECT_EQ(Run({"-configfile", tasks.c_str()}), kExitTaskFile);
    EXPECT_EQ(m_text, "\r\nThe configuration file " + tasks + " is not used: users other than root may change it.\r\n");
}

TEST_F(CollectorMain, PlantedLogLinkIsNotWrittenThrough)
{
    QvTest::WriteFileBytes(P("target"), "keep");
    // The link sits exactly where the log would be created, so an open that followed it would
    // change "target".
    ASSERT_EQ(::symlink(P("target").c_str(), (Root() + "/TrailsiftTool.log").c_str()), 0);
    const std::string tasks = Tasks();
    EXPECT_EQ(Run({"-help", "-configfile", tasks.c_str()}), kExitOk);
    EXPECT_EQ(QvTest::ReadFileBytes(P("target")), "keep");
    // the console still gets every line
    EXPECT_EQ(m_text, Usage("\t-extra\t\tExtra things\r\n\t-more\t\tMore things\r\n"));
}

class OutputLog : public TrailsiftTest::CCollectorTest {};

TEST_F(OutputLog, OpenedOnceKeptAndClosedOnRemove)
{
    const std::string log = Root() + "/TrailsiftTool.log";
    // The first write creates the log file; the later ones go to the file that is already open.
    m_out.Write("a");
    // The open log is kept: a rename does not redirect later lines.
    ASSERT_EQ(::rename(log.c_str(), P("moved").c_str()), 0);
    m_out.Write("b");
    EXPECT_EQ(QvTest::ReadFileBytes(P("moved")), "ab");
    EXPECT_FALSE(Exists(log));

    // Puts a new file at the old path, so that the remove has something to delete there while the
    // open log lives on as "moved".
    QvTest::WriteFileBytes(log, "");
    m_out.RemoveLog();
    EXPECT_FALSE(Exists(log));
    m_out.Write("c"); // a fresh log after a remove
    EXPECT_EQ(QvTest::ReadFileBytes(log), "c");
    // Still "ab": the remove also closed the open file, or "c" would have ended up here.
    EXPECT_EQ(QvTest::ReadFileBytes(P("moved")), "ab");

    // A new path closes the current log as well, so "d" goes to the new file and the old one stays
    // at "c".
    m_out.SetLogPath(P("other.log"));
    m_out.Write("d");
    EXPECT_EQ(QvTest::ReadFileBytes(P("other.log")), "d");
    EXPECT_EQ(QvTest::ReadFileBytes(log), "c");
}

// A link planted on the way to the log, in a folder others may write,
// leads neither a line nor the remove out.
TEST_F(OutputLog, ALinkPlantedOnTheWayIsNotFollowed)
{
    ASSERT_EQ(::mkdir(P("outside").c_str(), 0755), 0);
    QvTest::WriteFileBytes(P("outside/TrailsiftTool.log"), "keep");
    ASSERT_EQ(::mkdir(P("shared").c_str(), 0777), 0);
    // mkdir applies the umask: 0777 under a umask of 022 becomes 0755. The chmod makes the folder
    // writable for others whatever the umask is.
    ASSERT_EQ(::chmod(P("shared").c_str(), 0777), 0);
    // The link is a folder in the middle of the path, not its last name. Refusing a link at the
    // last name alone would not stop it.
    ASSERT_EQ(::symlink(P("outside").c_str(), P("shared/planted").c_str()), 0);
    m_out.SetLogPath(P("shared/planted/TrailsiftTool.log"));
    m_out.Write("x");
    EXPECT_EQ(QvTest::ReadFileBytes(P("outside/TrailsiftTool.log")), "keep");
    m_out.RemoveLog();
    EXPECT_EQ(QvTest::ReadFileBytes(P("outside/TrailsiftTool.log")), "keep");
}

} // namespace
