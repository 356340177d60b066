/*
 * Checks what ends up in a log file, on stderr or in a capture when code logs through CLogger,
 * QVN_LOG or CTracer. A typical test writes a logconfig.xml into the fixture's log folder, logs a
 * few records and compares the text of the resulting file. A logger takes up the configuration
 * with its first record and then keeps the level found in m_logLevel, so the file has to be in
 * place before that record. ResetForTests makes loggers resolve again, which lets a test change
 * the configuration midway. The tests at the end cover error texts and the choice of the log
 * folder, and write no records.
 */
#include "platform/registry/Registry.h"
#include "tests/support/LogCapture.h"

#include <atomic>
#include <condition_variable>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <iomanip>
#include <limits>
#include <locale>
#include <sstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using QvTest::CLoggingTest;

class LoggerTest : public CLoggingTest {
protected:
    // Every logger of the application writes `pattern` lines at `level` to the stem "out".
    void Configure(const char* level, const char* pattern)
    {
        // The pattern and the level are pasted into XML attributes without escaping, so callers
        // must not pass quotes, ampersands or angle brackets. The logger element is named after
        // the application, and loggers such as App.CFoo get their level and appender from it.
        WriteConfig(std::string("<c><appender name=\"out\" type=\"File\"><fileName value=\"out\"/>"
                                "<format type=\"PatternFormat\" pattern=\"") +
                    pattern + "\"/></appender><l><logger name=\"App\" level=\"" + level +
                    "\"><appender-ref value=\"out\"/></logger></l></c>");
    }
    std::string Out()
    {
        // Without a name there is nothing to read, and the empty result then fails the caller's
        // comparison with the expected records.
        const std::string name = OnlyFile("out_");
        return name.empty() ? std::string() : Read(name);
    }
};

// Counts how often a log statement evaluated its message expression; a statement rejected by level
// must leave it unchanged.
int g_composed = 0;
int Composed()
{
    ++g_composed;
    return g_composed;
}

TEST_F(LoggerTest, CallSiteComposesOnlyAdmittedRecords)
{
    Configure("INFO", "%t|%m|%f%n");
    g_composed = 0;
    CLogger logger("CFoo");
    QVN_LOG(logger, DEBUG, L"first " << Composed()); // composed: unresolved loggers admit everything
    EXPECT_EQ(g_composed, 1);
    // The first record resolved the logger and stored INFO. The next DEBUG statement is therefore
    // turned away before its message is built, and the counter stays at 1.
    EXPECT_EQ(logger.m_logLevel.load(), INFO);
    QVN_LOG(logger, DEBUG, L"second " << Composed());
    EXPECT_EQ(g_composed, 1);
    QVN_LOG(logger, WARN, L"[CFoo::Run] n=" << 42);
    // "first" was composed but is missing here, so the level is applied again once the logger is
    // resolved. %t pads the level to five characters, hence the blank after WARN.
    EXPECT_EQ(Out(), "WARN |[CFoo::Run] n=42|" __FILE__ "\r\n");
}

// Plain decimal numbers take a short way into the record; with any flag
// set they read as a classic stream writes them, and no record's flags
// reach the next one.
TEST_F(LoggerTest, NumbersReadAsAClassicStreamWritesThem)
{
    Configure("INFO", "%m%n");
    // Each case runs twice, on a plain wide stream and on a record's stream, and both must give
    // the same text. For example, the setfill case writes -3 in width 5 as "000-3" and then 9
    // left-aligned in width 4 as "9000", together "000-39000".
    const std::function<void(std::wostream&)> cases[] = {
        [](std::wostream& s) { s << 0 << L' ' << -1 << L' ' << 1234567; },
        [](std::wostream& s) {
            s << std::numeric_limits<long>::min() << L' ' << std::numeric_limits<long long>::min();
        },
        [](std::wostream& s) { s << std::numeric_limits<unsigned long long>::max() << L' ' << 65535u; },
        [](std::wostream& s) { s << static_cast<short>(-7) << L' ' << static_cast<unsigned short>(7); },
        [](std::wostream& s) { s << std::hex << 255 << L' ' << std::showbase << -1L; },
        [](std::wostream& s) { s << std::oct << 8 << L' ' << std::dec << 8; },
        [](std::wostream& s) { s << std::setw(6) << 42 << L'|' << 42; },
        [](std::wostream& s) { s << std::setfill(L'0') << std::setw(5) << -3 << std::left << std::setw(4) << 9; },
        [](std::wostream& s) { s << std::showpos << 7 << L' ' << 0; },
        [](std::wostream& s) { s << 2.5 << L' ' << true << L' ' << std::boolalpha << false; },
    };
    CLogger logger("CFoo");
    std::string expected;
    for (const auto& write : cases) {
        std::wostringstream classic;
        classic.imbue(std::locale::classic());
        write(classic);
        // The extra number shows that flags set by the case still hold for later insertions in the
        // same record: after std::hex and std::showbase, 12 reads "0xc", and after std::showpos it
        // reads "+12".
        classic << L"|" << 12;
        expected += Platform::WideToUtf8(classic.str()) + "\r\n";
        // A new record for each case must start with default flags. If showpos leaked out of its
        // case, the following one would begin with "+2.5" instead of "2.5".
        CLogStream record; // what QVN_LOG composes in
        write(record.Stream());
        record.Stream() << L"|" << 12;
        logger.LogText(INFO, record.View(), L"x.cpp", "x.cpp", 1);
    }
    EXPECT_EQ(Out(), expected);
}

TEST_F(LoggerTest, TracerWritesEnteringAndExitingOnlyAtTrace)
{
    Configure("TRACE", "%m|%l|%f%n");
    CLogger logger("CFoo");
    {
        // The inner block ends the tracer's life before Out() reads the file; the Exiting record
        // is written by its destructor.
        CTracer tracer(logger, "Start", "x", 12);
    }
    // The exit record has no source line of its own and carries -1, while the file name is
    // repeated from the entry.
    EXPECT_EQ(Out(), "Entering 'App.CFoo::Start'|12|x\r\nExiting 'App.CFoo::Start'|-1|x\r\n");

}

TEST_F(LoggerTest, TracersOfALoggerBelowTraceWriteNothing)
{
    Configure("DEBUG", "%m%n");
    CLogger quiet("CBar");
    // This record resolves the logger to DEBUG first. An unresolved logger stands at TRACE and
    // would let the tracers below get past the first level check.
    quiet.LogMessage(INFO, CStringW(L"resolved"), CStringW(L"f"), 1);
    {
        QVN_TRACER(quiet, "Stop");
        // Initialises one tracer from another, with a wide method name this time; neither
        // construction nor destruction may add a line.
        CTracer copy(CTracer(quiet, L"Copy", "x", 1));
    }
    EXPECT_EQ(Out(), "resolved\r\n");
}

TEST_F(LoggerTest, CopiesShareStateAndNarrowTextIsUtf8)
{
    Configure("INFO", "%c|%m%n");
    CLogger logger("CFoo");
    EXPECT_EQ(logger.GetName(), L"App.CFoo");
    EXPECT_TRUE(logger.IsApplicationNameDefined());
    // The two bytes C3 A9 are one UTF-8 character, and they must come out of the file unchanged,
    // neither doubled nor replaced.
    logger.LogMessage(INFO, "caf\xC3\xA9", "f.cpp", 1);
    CLogger copy(logger);
    // The copy is made after the original was resolved and starts with its level, without a record
    // of its own.
    EXPECT_EQ(copy.m_logLevel.load(), INFO);
    copy.LogMessage(INFO, CStringW(L"from copy"), CStringW(L"f"), 2);
    CLogger assigned("Other");
    // Assignment replaces the name too: the last expected line reads App.CFoo, not Other. A null
    // message is written as empty text, leaving just the prefix and the line end.
    assigned = logger;
    assigned.LogMessage(INFO, nullptr, nullptr, 3);
    EXPECT_EQ(Out(), "App.CFoo|caf\xC3\xA9\r\nApp.CFoo|from copy\r\nApp.CFoo|\r\n");
}

TEST_F(LoggerTest, SixteenThreadsLoggingFirstThroughOneLogger)
{
    Configure("INFO", "%m%n");
    // Still unresolved when the threads start, so that they compete to resolve it with their first
    // records.
    static CLogger shared("CShared");
    constexpr int kThreads = 16;
    constexpr int kRecords = 50;
    std::mutex lock;
    std::condition_variable go;
    bool start = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            {
                std::unique_lock<std::mutex> guard(lock);
                // The predicate covers a thread that gets here after notify_all: it finds start
                // already true and does not wait for a signal that has passed.
                go.wait(guard, [&] { return start; });
            }
            for (int i = 0; i < kRecords; ++i) {
                QVN_LOG(shared, INFO, L"<" << t << L":" << i << L">");
                QVN_LOG(shared, DEBUG, L"suppressed");
            }
        });
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        start = true;
    }
    go.notify_all();
    for (auto& thread : threads)
        thread.join();
    const std::string text = Out();
    // 16 threads times 50 records make 800 lines. A higher count would mean duplicates or admitted
    // DEBUG records, a lower one lost records.
    EXPECT_EQ(Count(text, "\r\n"), static_cast<std::size_t>(kThreads * kRecords));
    EXPECT_EQ(Count(text, "suppressed"), 0u);
    for (int t = 0; t < kThreads; ++t) {
        // The angle brackets keep the markers distinct: "<1:2>" is found neither in "<11:2>" nor
        // in "<1:20>".
        for (int i = 0; i < kRecords; ++i)
            ASSERT_EQ(Count(text, "<" + std::to_string(t) + ":" + std::to_string(i) + ">\r\n"), 1u);
    }
}

TEST_F(LoggerTest, DebugAppenderWritesOneRecordToStderr)
{
    // The logger admits everything from TRACE up, so it is the appender's own level, ERROR, that
    // holds back the WARN record.
    WriteConfig("<c><appender name=\"d\" type=\"Debug\" level=\"ERROR\">"
                "<format type=\"PatternFormat\" pattern=\"%t|%m%n\"/></appender>"
                "<l><logger name=\"root\" level=\"TRACE\"><appender-ref value=\"d\"/></logger></l></c>");
    const std::string capture = Logs("stderr.txt");
    const int fd = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Keeps the real stderr so it can be put back before the capture is checked. The redirection
    // works on the descriptor and so catches output however it is written to stderr.
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    {
        CLogger logger("CFoo");
        logger.LogMessage(ERROR, CStringW(L"boom"), CStringW(L"f"), 1);
        logger.LogMessage(WARN, CStringW(L"quiet"), CStringW(L"f"), 1);
    }
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(fd);
    EXPECT_EQ(QvTest::ReadFileBytes(capture), "ERROR|boom\r\n");
}

TEST_F(LoggerTest, StderrAppenderJoinsWhateverTheConfigurationSays)
{
    // No file (the default XML appender), and an administrator's file that
    // names only its own appender: stderr gets INFO and more severe in both,
    // the configured outputs keep theirs, and the folder gains no file.
    const struct {
        // Null means that no configuration file is written and the built-in default applies.
        const char* config;
        const char* fileStem;
    } cases[] = {
        {nullptr, "App.log_"},
        {"<c><appender name=\"f\" type=\"File\"><fileName value=\"f\"/>"
         "<format type=\"PatternFormat\" pattern=\"%t|%m%n\"/></appender>"
         "<l><logger name=\"root\" level=\"DEBUG\"><appender-ref value=\"f\"/></logger></l></c>",
         "f_"},
    };
    for (const auto& c : cases) {
        CLoggingSystem::ResetForTests();
        // Removes the previous case's logs and its logconfig.xml, which would otherwise distort
        // the counts below or configure a case meant to run without a file.
        for (const auto& name : Files(""))
            ::unlink(Logs(name).c_str());
        CLoggingSystem::Instance().SetApplicationName(L"App", Platform::Utf8ToWide(m_logs));
        if (c.config)
            WriteConfig(c.config);
        // Placed beside the log folder, not in it, so that the capture is not among the folder's
        // files; O_TRUNC empties it for the next case.
        const std::string capture = m_logs + "/../stderr.txt";
        const int fd = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        const int saved = ::dup(STDERR_FILENO);
        ::dup2(fd, STDERR_FILENO);
        CLoggingSystem::Instance().AddStderrAppender(INFO);
        CLoggingSystem::Instance().AddStderrAppender(INFO); // once is enough
        {
            CLogger logger("CFoo");
            logger.LogMessage(INFO, CStringW(L"shown"), CStringW(L"f"), 1);
            logger.LogMessage(DEBUG, CStringW(L"filed only"), CStringW(L"f"), 1);
        }
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        ::close(fd);
        const std::string err = QvTest::ReadFileBytes(capture);
        // Exactly one line, although the appender was added twice: the second call must not double
        // the output.
        EXPECT_EQ(Count(err, "INFO  [App.CFoo] shown\r\n"), 1u) << err;
        EXPECT_EQ(Count(err, "filed only"), 0u) << err;
        std::string filed;
        for (const auto& name : Files(c.fileStem))
            filed += Read(name);
        EXPECT_EQ(Count(filed, "shown"), 1u) << c.fileStem;
        EXPECT_EQ(Count(filed, "filed only"), 1u) << c.fileStem;
        // Without a configuration file the default is used from memory and not saved, so the count
        // stays 0.
        EXPECT_EQ(Files("logconfig").size(), c.config ? 1u : 0u) << "nothing written to the log folder";
    }
}

// A logger resolved under one configuration reads the next one after a
// reset (a static logger of a library, across the tests of one process).
TEST_F(LoggerTest, AResolvedLoggerFollowsANewConfiguration)
{
    // Static, so it outlives the reset and keeps whatever it stored under the first configuration.
    static CLogger lasting("CLasting");
    Configure("WARN", "first|%m%n");
    QVN_LOG(lasting, INFO, L"below the first level");
    QVN_LOG(lasting, WARN, L"one");
    ASSERT_EQ(Out(), "first|one\r\n");
    const std::string firstFile = OnlyFile("out_");

    CLoggingSystem::ResetForTests();
    const std::string second = Root() + "/second";
    ASSERT_EQ(0, ::mkdir(second.c_str(), 0755));
    CLoggingSystem::Instance().SetApplicationName(L"Next", Platform::Utf8ToWide(second));
    QvTest::WriteFileBytes(second + "/logconfig.xml",
                           "<c><appender name=\"out\" type=\"File\"><fileName value=\"out\"/>"
                           "<format type=\"PatternFormat\" pattern=\"second|%c|%m%n\"/></appender>"
                           "<l><logger name=\"Next\" level=\"DEBUG\"><appender-ref value=\"out\"/></logger></l></c>");
    // The reset put the level back to TRACE, which admits everything. Had WARN stayed in place,
    // the DEBUG record below would be dropped at the call site and the logger would never resolve
    // anew.
    EXPECT_EQ(lasting.m_logLevel.load(), TRACE) << "unresolved until its next record";
    QVN_LOG(lasting, DEBUG, L"two");
    EXPECT_EQ(lasting.m_logLevel.load(), DEBUG);
    EXPECT_EQ(Read(firstFile), "first|one\r\n") << "nothing more in the old folder";
    std::string text;
    // Files() and Out() look in the fixture's first folder, so the second one is listed by hand.
    if (DIR* dir = ::opendir(second.c_str())) {
        while (const dirent* e = ::readdir(dir))
            if (std::string(e->d_name).rfind("out_", 0) == 0)
                text += QvTest::ReadFileBytes(second + "/" + e->d_name);
        ::closedir(dir);
    }
    // The prefix is now Next although the logger was created under App, so the application's name
    // is not fixed at construction.
    EXPECT_EQ(text, "second|Next.CLasting|two\r\n");
}

// A capture gets what every logger writes while it is attached, loggers
// resolved before it included, after each logger's own level.
TEST_F(LoggerTest, ACaptureGetsWhatEveryLoggerWritesWhileAttached)
{
    Configure("INFO", "%m%n");
    CLogger early("CEarly");
    QVN_LOG(early, INFO, L"before any capture");
    std::string inner;
    {
        CLogCapture capture(L"%t|%c|%m%n");
        CLogger late("CLate");
        QVN_LOG(early, INFO, L"early's");
        QVN_LOG(early, DEBUG, L"below its level");
        QVN_LOG(late, WARN, L"late's");
        // A wait of zero succeeds only if the record is already in the capture when QVN_LOG
        // returns.
        EXPECT_TRUE(capture.WaitFor("late's", std::chrono::milliseconds(0)));
        EXPECT_FALSE(capture.WaitFor("never", std::chrono::milliseconds(10)));
        // Copied before Clear() empties the capture, and compared after the capture has been
        // detached.
        inner = capture.Text();
        capture.Clear();
        EXPECT_EQ(capture.Text(), "");
    }
    QVN_LOG(early, INFO, L"after the capture");
    EXPECT_EQ(inner, "INFO |App.CEarly|early's\r\nWARN |App.CLate|late's\r\n");
    // Clearing or detaching the inner capture leaves the fixture's own one untouched.
    EXPECT_EQ(Count(Captured(), "before any capture"), 1u) << "the fixture's own capture saw all";
    EXPECT_EQ(Count(Captured(), "after the capture"), 1u);
    EXPECT_EQ(Out(), "before any capture\r\nearly's\r\nlate's\r\nafter the capture\r\n")
        << "the configured appender writes as before";
}

// Records written while other threads reconfigure the loggers reach the
// old targets or the new ones, whole, and none is lost to the capture that
// stays attached throughout.
TEST_F(LoggerTest, RecordsWrittenDuringReconfigurationsArriveWhole)
{
    Configure("INFO", "%m%n");
    static CLogger busy("CBusy");
    constexpr int kThreads = 4;
    constexpr int kRecords = 200;
    std::atomic<bool> stop{false};
    std::thread reconfigure([&] {
        while (!stop.load()) {
            // Each pass attaches a capture and detaches it again at the end of the loop body,
            // changing the loggers' targets twice while the writers are busy.
            CLogCapture passing;
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kRecords; ++i)
                QVN_LOG(busy, INFO, L"<" << t << L":" << i << L">");
        });
    }
    for (auto& thread : threads)
        thread.join();
    // Set only after the writers have been joined, so the reconfiguring can go on for as long as
    // records are being written.
    stop = true;
    reconfigure.join();
    const std::string captured = Captured();
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kRecords; ++i)
            ASSERT_EQ(Count(captured, "<" + std::to_string(t) + ":" + std::to_string(i) + ">\r\n"), 1u);
    }
    // The configured file is held to the same standard as the capture: 4 times 200 records, 800
    // lines.
    EXPECT_EQ(Count(Out(), "\r\n"), static_cast<std::size_t>(kThreads * kRecords));
}

TEST(LoggerErrorTextTest, FormatsCodeAndSystemText)
{
    // The system's text brings its own line end. An unknown code has no text, so "(null)" stands
    // in its place and no line end follows.
    EXPECT_EQ(CLogger::FormatErrorMessageW(2),
              L" Error code:2. Error description: The system cannot find the file specified.\r\n");
    EXPECT_EQ(CLogger::FormatErrorMessageW(987654), L" Error code:987654. Error description: (null)");
    EXPECT_EQ(CLogger::FormatErrorMessageA(5), " Error code:5. Error description: Access is denied.\r\n");
}

TEST_F(CLoggingTest, LogFolderSeparatorRules)
{
    auto& system = CLoggingSystem::Instance();
    // A slash is added only where the folder ends in neither kind of separator. The empty folder
    // stays empty; with a slash added it would name the file system's root.
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"C:\\Logs", L"C:\\Logs/"}, {L"C:\\Logs\\", L"C:\\Logs\\"}, {L"/var/log/x/", L"/var/log/x/"}, {L"", L""}};
    for (const auto& c : cases) {
        system.SetApplicationName(L"App", c.first);
        EXPECT_EQ(system.GetLogFolder(), c.second);
    }
    // The narrow overload reads its arguments as UTF-8: the bytes C3 A9 become the single
    // character U+00E9.
    system.SetApplicationName("Narrow\xC3\xA9", "/l");
    EXPECT_EQ(system.GetApplicationName(), L"Narrow\u00e9");
    EXPECT_EQ(system.GetLogFolder(), L"/l/");
}

TEST_F(CLoggingTest, DefaultLogFolderComesFromTheRegistry)
{
    auto& system = CLoggingSystem::Instance();
    system.SetApplicationName(L"App"); // no key yet
    EXPECT_EQ(system.GetLogFolder(), L"");

    Platform::CRegKey key;
    ASSERT_EQ(Platform::CRegKey::Create(Platform::HKEY_LOCAL_MACHINE, L"Software\\Quorvane\\Corrivon", key), 0u);
    ASSERT_EQ(key.SetString(L"CompanyName", L"Quorvane"), 0u);
    // Both values are needed. With CompanyName alone the folder stays empty instead of becoming a
    // path with a part left out.
    system.SetApplicationName(L"App"); // ProductName missing
    EXPECT_EQ(system.GetLogFolder(), L"");

    ASSERT_EQ(key.SetString(L"ProductName", L"Agent"), 0u);
    system.SetApplicationName(L"App");
    // The folder is built from the two values as CompanyName/ProductName/Logs below /var/lib in
    // the test's root; the application's name, App, plays no part in it.
    EXPECT_EQ(system.GetLogFolder(), Platform::Utf8ToWide(Root()) + L"/var/lib/Quorvane/Agent/Logs/");
}

} // namespace
