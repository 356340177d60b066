/*
 * Checks how a logconfig.xml file, or the lack of a usable one, turns into logger levels, appender
 * lists and files on disk. Most cases write a config into the fixture's log folder, log through
 * CLogger and then count lines in the resulting files. Loggers read the configuration at their
 * first record, so WriteConfig has to come before any logging. Cases that need a second
 * configuration call ResetForTests and set the application name and folder again, since the reset
 * clears both. The last test calls the parser directly and needs no files.
 */
#include "logging/impl/LogConfig.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

namespace {

using QvTest::CLoggingTest;

// An appender "name" writing "%c|%t|%m" lines to the file stem "name".
std::string PatternAppender(const std::string& name, const std::string& extra = std::string())
{
    return "<appender name=\"" + name + "\" type=\"File\"" + extra + "><fileName value=\"" + name +
           "\"/><format type=\"PatternFormat\" pattern=\"%c|%t|%m%n\"/></appender>";
}


class ConfigTest : public CLoggingTest {
protected:
    // What the file of stem `stem` holds (all its files), or "" when none.
    std::string Written(const std::string& stem)
    {
        std::string all;
        // The underscore keeps stems apart that begin alike, such as "dup" and "dup2".
        for (const auto& name : Files(stem + "_"))
            all += Read(name);
        return all;
    }
    // Logs one record per level, so a count of lines tells which levels passed: a logger at INFO
    // lets through FATAL, ERROR, WARN and INFO, which makes four.
    void LogAll(CLogger& logger)
    {
        for (LogLevel level : {FATAL, ERROR, WARN, INFO, DEBUG, TRACE})
            logger.LogMessage(level, CStringW(L"m"), CStringW(L"f"), 1);
    }
};

TEST_F(ConfigTest, WithoutAFileEveryLoggerWritesDebugAsXmlToTheDefaultAppender)
{
    CLogger logger("CFoo");
    // An unresolved logger stands at TRACE, so its first record is not dropped before the
    // configuration has been read. That record then brings the level to DEBUG.
    EXPECT_EQ(logger.m_logLevel.load(), TRACE); // before its first record
    logger.LogMessage(DEBUG, CStringW(L"debug record"), CStringW(L"f"), 1);
    logger.LogMessage(TRACE, CStringW(L"trace record"), CStringW(L"f"), 1);
    EXPECT_EQ(logger.m_logLevel.load(), DEBUG);
    const std::string file = OnlyFile("App.log_");
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file.substr(file.size() - 4), ".xml");
    const std::string text = Read(file);
    // The logger name is prefixed with the application name, and DEBUG is written as message type
    // 5; INFO is 4 in a later test.
    EXPECT_EQ(text.rfind("<processLog><processLogMessage><messageType>5</messageType><component>App.CFoo</component>", 0), 0u);
    EXPECT_EQ(Count(text, "debug record"), 1u);
    EXPECT_EQ(Count(text, "trace record"), 0u);
    EXPECT_EQ(CLoggingSystem::Instance().GetFileAppendersMaxFiles(L"defaultAppender"), 20);
}

TEST_F(ConfigTest, DefaultStemOfWardkeepIsPrlog)
{
    // Replaces the fixture's application name while keeping its folder; the file stem follows from
    // the name.
    CLoggingSystem::Instance().SetApplicationName(L"Wardkeep", Platform::Utf8ToWide(m_logs));
    CLogger logger("CRouter");
    logger.LogMessage(INFO, CStringW(L"x"), CStringW(L"f"), 1);
    EXPECT_FALSE(OnlyFile("prlog_").empty());
}

TEST_F(ConfigTest, LevelsComeFromTheNearestAncestorAndAppendersFromAllOfThem)
{
    // The root, App and App.CBar entries each have a level and a list, so one config shows both
    // rules: the nearest level replaces the others, while the lists add up.
    WriteConfig("<loggingConfiguration>" + PatternAppender("a") + PatternAppender("b") + PatternAppender("c") +
                "<loggers>"
                "<logger name=\"root\" level=\"ERROR\"><appender-ref value=\"a\"/></logger>"
                "<logger name=\"App\" level=\"INFO\"><appender-ref value=\"b\"/><appender-ref value=\"missing\"/></logger>"
                "<logger name=\"App.CBar\" level=\"TRACE\"><appender-ref value=\"a\"/></logger>"
                "</loggers></loggingConfiguration>");
    CLogger foo("CFoo");
    CLogger bar("CBar");
    CLogger other(L"Sub.CBaz");
    LogAll(foo);
    LogAll(bar);
    LogAll(other);
    EXPECT_EQ(foo.m_logLevel.load(), INFO);
    EXPECT_EQ(bar.m_logLevel.load(), TRACE);
    EXPECT_EQ(other.m_logLevel.load(), INFO); // App.Sub.CBaz inherits from App
    const std::string a = Written("a"), b = Written("b");
    // App.CFoo: INFO and lower, to a (root) and b (App).
    for (const std::string* text : {&a, &b}) {
        // CFoo has no entry of its own and takes INFO from App. The root's ERROR does not filter
        // the copy in "a", so both files hold the same four lines.
        EXPECT_EQ(Count(*text, "App.CFoo|"), 4u) << *text;
        EXPECT_EQ(Count(*text, "App.CFoo|DEBUG"), 0u);
        EXPECT_EQ(Count(*text, "App.CBar|"), 6u) << *text; // listed twice, written once
    }
    // The pattern's %t pads the level to five characters, hence the space after INFO.
    EXPECT_EQ(Count(a, "App.CFoo|INFO |m\r\n"), 1u);
    EXPECT_TRUE(Written("c").empty());
    auto& system = CLoggingSystem::Instance();
    // Neither "Other.X" nor "Other" is configured, so the walk ends at root.
    EXPECT_EQ(system.GetLogLevel(L"Other.X"), ERROR);
    // A reference to an appender that does not exist stays in the list and does no harm to its
    // neighbours.
    EXPECT_EQ(system.GetAppenderNames(L"App"), (std::vector<std::wstring>{L"b", L"missing"}));
    EXPECT_TRUE(system.GetAppenderNames(L"App.CFoo").empty());
}

TEST_F(ConfigTest, BadLevelsDuplicatesAndBadRefsKeepWhatCouldBeRead)
{
    // Two appenders and two loggers share a name here, beside entries with no name, an unknown
    // level and an appender type in the wrong case.
    WriteConfig("<cfg>" + PatternAppender("dup") + PatternAppender("dup2") +
                "<appender name=\"dup\" type=\"File\"><fileName value=\"second\"/>"
                "<format type=\"PatternFormat\" pattern=\"%m%n\"/></appender>"
                "<appender type=\"File\"/><appender name=\"lower\" type=\"file\"/>"
                "<list>"
                "<logger name=\"App\" level=\"WARN\"><appender-ref value=\"dup2\"/></logger>"
                "<logger name=\"App\" level=\"Info\"><appender-ref value=\"\"/><appender-ref value=\"dup\"/></logger>"
                "<logger level=\"FATAL\"/>"
                "<logger name=\"App.CBad\" level=\"verbose\"/>"
                "</list></cfg>");
    auto& system = CLoggingSystem::Instance();
    CLogger logger("CFoo");
    CLogger bad("CBad");
    LogAll(logger);
    LogAll(bad);
    EXPECT_EQ(logger.m_logLevel.load(), WARN); // "Info" is no level name: the earlier level stays
    EXPECT_EQ(bad.m_logLevel.load(), WARN);
    // The second App entry replaces the list of the first, and its empty reference is left out.
    EXPECT_EQ(system.GetAppenderNames(L"App"), std::vector<std::wstring>{L"dup"}); // the last list wins
    // The second "dup" replaced the first; CBad writes through App's list too.
    EXPECT_EQ(Count(Written("second"), "m\r\n"), 6u);
    EXPECT_TRUE(Written("dup").empty());
    EXPECT_TRUE(Written("dup2").empty());
    EXPECT_EQ(system.GetFileAppendersMaxFiles(L"lower"), -1); // type "file" creates nothing
}

TEST_F(ConfigTest, UnusableFilesGiveTheDefaultConfigurationOrNoLoggers)
{
    struct Case {
        const char* xml;
        bool defaultAppender; // false: no logger configured, nothing written
    } cases[] = {
        {"<loggingConfiguration><appender name=\"a\"", true},
        {"", true},
        {"not xml at all", true},
        {"<a/><b/>", true},
        // Loggers beside the appenders are not where the reader looks.
        {"<c><appender name=\"a\" type=\"File\"/><logger name=\"root\" level=\"FATAL\">"
         "<appender-ref value=\"a\"/></logger></c>", false},
    };
    for (const auto& c : cases) {
        // The configuration is read once per process, so each case needs a reset before its own
        // file is seen.
        CLoggingSystem::ResetForTests();
        CLoggingSystem::Instance().SetApplicationName(L"App", Platform::Utf8ToWide(m_logs));
        WriteConfig(c.xml);
        {
            CLogger logger("CFoo");
            logger.LogMessage(DEBUG, CStringW(L"m"), CStringW(L"f"), 1);
            // DEBUG holds in both kinds of case: the default configuration sets no level, and in
            // the last case the root's FATAL is not read, so the fallback applies.
            EXPECT_EQ(logger.m_logLevel.load(), DEBUG) << c.xml;
        }
        EXPECT_EQ(!Files("App.log_").empty(), c.defaultAppender) << c.xml;
        // Removes this round's files, or the next case would find them and seem to have used the
        // default appender.
        for (const auto& name : Files("App.log_"))
            ::unlink(Logs(name).c_str());
    }
}

TEST_F(ConfigTest, AppenderLevelFiltersBelowTheLoggerLevel)
{
    WriteConfig("<c>" + PatternAppender("w", " level=\"WARN\"") +
                "<l><logger name=\"root\" level=\"DEBUG\"><appender-ref value=\"w\"/></logger></l></c>");
    CLogger logger("CFoo");
    LogAll(logger);
    // The logger at DEBUG lets five of the six records through; the appender's own WARN then keeps
    // three. A record has to pass both levels.
    EXPECT_EQ(Written("w"), "App.CFoo|FATAL|m\r\nApp.CFoo|ERROR|m\r\nApp.CFoo|WARN |m\r\n");
}

TEST_F(ConfigTest, FileSettingsAreClampedAndReadInTheirOrder)
{
    // "big" exceeds both limits, "zero" falls below them, and "order" has its elements swapped.
    // Values out of range become 20 files and a size of 10000000.
    WriteConfig("<c>"
                "<appender name=\"big\" type=\"File\"><maxFiles value=\"50\"/><maxSize value=\"20000000\"/>"
                "<compress value=\"FALSE\"/></appender>"
                "<appender name=\"zero\" type=\"File\"><maxFiles value=\"0\"/><maxSize value=\"-1\"/></appender>"
                "<appender name=\"order\" type=\"File\"><maxSize value=\"5\"/><maxFiles value=\"7\"/></appender>"
                "<appender name=\"dbg\" type=\"Debug\"/>"
                "<l/></c>");
    auto& system = CLoggingSystem::Instance();
    // The getters do not read the configuration themselves, and no logger is used here to trigger
    // it.
    system.Initialize();
    bool compress = true;
    EXPECT_EQ(system.GetFileAppendersMaxFiles(L"big"), 20);
    EXPECT_EQ(system.GetFileAppendersMaxSize(L"big"), 10000000);
    EXPECT_TRUE(system.GetFileAppendersCompress(L"big", compress));
    // The variable started as true, so this shows that the setting was really written and that
    // "FALSE" in capitals is understood.
    EXPECT_FALSE(compress);
    EXPECT_EQ(system.GetFileAppendersMaxFiles(L"zero"), 20);
    EXPECT_EQ(system.GetFileAppendersMaxSize(L"zero"), 10000000);
    EXPECT_TRUE(system.GetFileAppendersCompress(L"zero", compress));
    EXPECT_TRUE(compress);
    // maxSize stands before maxFiles: it is not seen.
    EXPECT_EQ(system.GetFileAppendersMaxFiles(L"order"), 7);
    EXPECT_EQ(system.GetFileAppendersMaxSize(L"order"), 10000000);
    // The appender exists but writes no file, which gives the same -1 as an unknown name.
    EXPECT_EQ(system.GetFileAppendersMaxFiles(L"dbg"), -1);
    EXPECT_FALSE(system.GetFileAppendersCompress(L"nothing", compress));
    EXPECT_FALSE(system.ArchiveFileAppender(L"dbg"));
}

TEST_F(ConfigTest, FileNamesLeavingTheLogFolderFallBackToTheDefaultStem)
{
    // Three ways out of the folder: a parent step, an absolute path and a parent step with
    // backslashes.
    for (const char* name : {"../escape", "/tmp/escape", "..\\\\escape"}) {
        CLoggingSystem::ResetForTests();
        CLoggingSystem::Instance().SetApplicationName(L"App", Platform::Utf8ToWide(m_logs));
        WriteConfig(std::string("<c><appender name=\"x\" type=\"File\"><fileName value=\"") + name +
                    "\"/></appender><l><logger name=\"root\"><appender-ref value=\"x\"/></logger></l></c>");
        {
            CLogger logger("CFoo");
            logger.LogMessage(INFO, CStringW(L"m"), CStringW(L"f"), 1);
        }
        // The record is not lost: it goes to the one file under the default stem.
        EXPECT_EQ(Files("App.log_").size(), 1u) << name;
        for (const auto& file : Files("App.log_"))
            ::unlink(Logs(file).c_str());
    }
    EXPECT_TRUE(QvTest::ReadFileBytes(Root() + "/escape_").empty());
    std::vector<std::string> rootEntries;
    if (DIR* dir = ::opendir(Root().c_str())) {
        while (const dirent* e = ::readdir(dir))
            rootEntries.push_back(e->d_name);
        ::closedir(dir);
    }
    // Looks for the word anywhere in an entry, because the full name of a log file has more after
    // its stem.
    for (const auto& entry : rootEntries)
        EXPECT_EQ(entry.find("escape"), std::string::npos) << entry;
}

TEST_F(ConfigTest, ReplacedConfigFileIsReadByTheNextProcess)
{
    auto& system = CLoggingSystem::Instance();
    WriteConfig("<old/>");
    EXPECT_FALSE(system.ReplaceConfigFile("Info")); // level names are case-sensitive
    // The rejected name left the current file as it was, and the next check shows that no backup
    // was made.
    EXPECT_EQ(Read("logconfig.xml"), "<old/>");
    EXPECT_TRUE(Files("logconfig.xml.previous").empty());

    ASSERT_TRUE(system.ReplaceConfigFile("INFO"));
    EXPECT_EQ(Read("logconfig.xml.previous"), "<old/>");

    // The next process of the agent reads it.
    CLoggingSystem::ResetForTests();
    // The reset forgot the name and folder but left the new config file on disk, so giving the
    // same folder again stands in for a restart.
    CLoggingSystem::Instance().SetApplicationName(L"Wardkeep", Platform::Utf8ToWide(m_logs));
    CLogger logger("CRouter");
    logger.LogMessage(INFO, CStringW(L"kept"), CStringW(L"f"), 1);
    logger.LogMessage(DEBUG, CStringW(L"dropped"), CStringW(L"f"), 1);
    EXPECT_EQ(logger.m_logLevel.load(), INFO);
    const std::string file = OnlyFile("prlog_");
    ASSERT_FALSE(file.empty());
    const std::string text = Read(file);
    EXPECT_EQ(text.rfind("<processLog><processLogMessage><messageType>4</messageType><component>Wardkeep.CRouter<", 0), 0u);
    EXPECT_EQ(Count(text, "dropped"), 0u);
    // The replacement document lists its appender under the application's own logger name, not
    // under root.
    EXPECT_EQ(CLoggingSystem::Instance().GetAppenderNames(L"Wardkeep"), std::vector<std::wstring>{L"CmdLineAppender"});
}

TEST(LogConfigParseTest, ReadsTheSettingsOfAnAppender)
{
    CLogConfig config;
    ASSERT_TRUE(CLogConfig::Parse(L"<c><appender name=\"A\" type=\"File\" level=\"WARN\">"
                                  L"<format value=\"XMLFormat\" type=\"PatternFormat\" pattern=\"%m\"/>"
                                  L"<fileName value=\"late\"/></appender></c>",
                                  config));
    ASSERT_EQ(config.appenders.size(), 1u);
    const CAppenderSettings& a = config.appenders[0];
    EXPECT_EQ(a.level, L"WARN");
    EXPECT_TRUE(a.format.present);
    EXPECT_EQ(a.format.type, L"PatternFormat");
    EXPECT_EQ(a.format.pattern, L"%m");
    EXPECT_EQ(a.file.fileName, std::optional<std::wstring>(L"late"));
    // The same format element is read twice: its type and pattern are found wherever it stands,
    // but its value counts just after fileName.
    EXPECT_FALSE(a.file.formatValue); // stands before fileName: not seen
    EXPECT_TRUE(config.levels.empty());
}

} // namespace
