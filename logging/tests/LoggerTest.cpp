#include "platform/registry/Registry.h"
#include "tests/support/LogCapture.h"

#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

using QvTest::CLoggingTest;

class LoggerTest : public CLoggingTest {
protected:
    // Every logger of the application writes `pattern` lines at `level` to the stem "out".
    void Configure(const char* level, const char* pattern)
    {
        WriteConfig(std::string("<c><appender name=\"out\" type=\"File\"><fileName value=\"out\"/>"
                                "<format type=\"PatternFormat\" pattern=\"") +
                    pattern + "\"/></appender><l><logger name=\"App\" level=\"" + level +
                    "\"><appender-ref value=\"out\"/></logger></l></c>");
    }
    std::string Out()
    {
        const std::string name = OnlyFile("out_");
        return name.empty() ? std::string() : Read(name);
    }
};

int g_composed = 0;
int Composed()
{
    ++g_composed;
    return g_composed;
}

TEST_F(LoggerTest, CallSiteComposesOnlyAdmittedRecords)
{
    Configure("INFO", "%t|%m|%f%n");
    CLogger logger("CFoo");
    QVN_LOG(logger, DEBUG, L"first " << Composed()); // composed: unresolved loggers admit everything
    EXPECT_EQ(g_composed, 1);
    EXPECT_EQ(logger.m_logLevel.load(), INFO);
    QVN_LOG(logger, DEBUG, L"second " << Composed());
    EXPECT_EQ(g_composed, 1);
    QVN_LOG(logger, WARN, L"[CFoo::Run] n=" << 42);
    EXPECT_EQ(Out(), "WARN |[CFoo::Run] n=42|" __FILE__ "\r\n");
}

TEST_F(LoggerTest, TracerWritesEnteringAndExitingOnlyAtTrace)
{
    Configure("TRACE", "%m|%l|%f%n");
    CLogger logger("CFoo");
    {
        CTracer tracer(logger, "Start", "x", 12);
    }
    EXPECT_EQ(Out(), "Entering 'App.CFoo::Start'|12|x\r\nExiting 'App.CFoo::Start'|-1|x\r\n");

}

TEST_F(LoggerTest, TracersOfALoggerBelowTraceWriteNothing)
{
    Configure("DEBUG", "%m%n");
    CLogger quiet("CBar");
    quiet.LogMessage(INFO, CStringW(L"resolved"), CStringW(L"f"), 1);
    {
        QVN_TRACER(quiet, "Stop");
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
    logger.LogMessage(INFO, "caf\xC3\xA9", "f.cpp", 1);
    CLogger copy(logger);
    EXPECT_EQ(copy.m_logLevel.load(), INFO);
    copy.LogMessage(INFO, CStringW(L"from copy"), CStringW(L"f"), 2);
    CLogger assigned("Other");
    assigned = logger;
    assigned.LogMessage(INFO, nullptr, nullptr, 3);
    EXPECT_EQ(Out(), "App.CFoo|caf\xC3\xA9\r\nApp.CFoo|from copy\r\nApp.CFoo|\r\n");
}

TEST_F(LoggerTest, SixteenThreadsLoggingFirstThroughOneLogger)
{
    Configure("INFO", "%m%n");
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
    EXPECT_EQ(Count(text, "\r\n"), static_cast<std::size_t>(kThreads * kRecords));
    EXPECT_EQ(Count(text, "suppressed"), 0u);
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kRecords; ++i)
            ASSERT_EQ(Count(text, "<" + std::to_string(t) + ":" + std::to_string(i) + ">\r\n"), 1u);
    }
}

TEST_F(LoggerTest, DebugAppenderWritesOneRecordToStderr)
{
    WriteConfig("<c><appender name=\"d\" type=\"Debug\" level=\"ERROR\">"
                "<format type=\"PatternFormat\" pattern=\"%t|%m%n\"/></appender>"
                "<l><logger name=\"root\" level=\"TRACE\"><appender-ref value=\"d\"/></logger></l></c>");
    const std::string capture = Logs("stderr.txt");
    const int fd = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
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
        for (const auto& name : Files(""))
            ::unlink(Logs(name).c_str());
        CLoggingSystem::Instance().SetApplicationName(L"App", Platform::Utf8ToWide(m_logs));
        if (c.config)
            WriteConfig(c.config);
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
        EXPECT_EQ(Count(err, "INFO  [App.CFoo] shown\r\n"), 1u) << err;
        EXPECT_EQ(Count(err, "filed only"), 0u) << err;
        std::string filed;
        for (const auto& name : Files(c.fileStem))
            filed += Read(name);
        EXPECT_EQ(Count(filed, "shown"), 1u) << c.fileStem;
        EXPECT_EQ(Count(filed, "filed only"), 1u) << c.fileStem;
        EXPECT_EQ(Files("logconfig").size(), c.config ? 1u : 0u) << "nothing written to the log folder";
    }
}

TEST(LoggerErrorTextTest, FormatsCodeAndSystemText)
{
    EXPECT_EQ(CLogger::FormatErrorMessageW(2),
              L" Error code:2. Error description: The system cannot find the file specified.\r\n");
    EXPECT_EQ(CLogger::FormatErrorMessageW(987654), L" Error code:987654. Error description: (null)");
    EXPECT_EQ(CLogger::FormatErrorMessageA(5), " Error code:5. Error description: Access is denied.\r\n");
}

TEST_F(CLoggingTest, LogFolderSeparatorRules)
{
    auto& system = CLoggingSystem::Instance();
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"C:\\Logs", L"C:\\Logs/"}, {L"C:\\Logs\\", L"C:\\Logs\\"}, {L"/var/log/x/", L"/var/log/x/"}, {L"", L""}};
    for (const auto& c : cases) {
        system.SetApplicationName(L"App", c.first);
        EXPECT_EQ(system.GetLogFolder(), c.second);
    }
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
    system.SetApplicationName(L"App"); // ProductName missing
    EXPECT_EQ(system.GetLogFolder(), L"");

    ASSERT_EQ(key.SetString(L"ProductName", L"Agent"), 0u);
    system.SetApplicationName(L"App");
    EXPECT_EQ(system.GetLogFolder(), Platform::Utf8ToWide(Root()) + L"/var/lib/Quorvane/Agent/Logs/");
}

} // namespace
