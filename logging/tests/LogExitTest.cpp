#include "logging/impl/Appender.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RunSelf.h"

#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace {

using QvTest::CLoggingTest;

const char kChildVar[] = "QV_LOG_EXIT_CHILD";

bool EndsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string Tail(const std::string& text)
{
    return text.substr(text.size() > 120 ? text.size() - 120 : 0);
}

// What a child process of this program left: how it ended, what it printed
// and its XML logs (a file closed by rotation is archived, so normally one).
struct CChildRun {
    int status = -1;
    std::string output;
    std::vector<std::string> logs;
};

CChildRun RunChild(const std::string& test)
{
    QvTest::CTempDir dir;
    const std::string folder = dir / "logs";
    CChildRun run;
    if (::mkdir(folder.c_str(), 0755) != 0)
        return run;
    run.status = QvTest::RunSelf("LogExitChild." + test, std::string(kChildVar) + "=" + folder, dir / "output");
    run.output = QvTest::ReadFileBytes(dir / "output");
    if (DIR* d = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            if (EndsWith(e->d_name, ".xml"))
                run.logs.push_back(QvTest::ReadFileBytes(folder + "/" + e->d_name));
        }
        ::closedir(d);
    }
    return run;
}

// The child ended on its own, with status 0 and no sanitizer report.
void ExpectCleanExit(const CChildRun& run)
{
    ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.output;
    EXPECT_EQ(run.output.find("Sanitizer"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("runtime error"), std::string::npos) << run.output;
}

// Main returns while a detached thread logs on, through a logger it keeps
// and through loggers it makes on the way, which resolve against the logging
// system and the appender registry while the process exits.
TEST(LogExitChild, DetachedThreadLogs)
{
    const char* folder = std::getenv(kChildVar);
    if (!folder)
        GTEST_SKIP() << "runs only as the child of a LogExitTest";
    CLoggingSystem::Instance().SetApplicationName("App", folder);
    static std::atomic<unsigned> written{0};
    std::thread([] {
        CLogger kept("CKept");
        for (unsigned i = 0;; ++i) {
            QVN_LOG(kept, INFO, L"kept " << i);
            CLogger fresh("CFresh");
            QVN_LOG(fresh, INFO, L"fresh " << i);
            written.store(i + 1, std::memory_order_relaxed);
        }
    }).detach();
    while (written.load(std::memory_order_relaxed) < 200)
        std::this_thread::yield();
}

// An exit handler registered once a logger exists, before anything has
// logged or named the application (as the notification singletons do).
TEST(LogExitChild, LaterExitHandlerLogs)
{
    const char* folder = std::getenv(kChildVar);
    if (!folder)
        GTEST_SKIP() << "runs only as the child of a LogExitTest";
    static CLogger late("CLate");
    std::atexit([] { QVN_LOG(late, INFO, L"from a later exit handler"); });
    CLoggingSystem::Instance().SetApplicationName("App", folder);
    QVN_LOG(late, INFO, L"from main");
}

TEST(LogExitTest, DetachedThreadLoggingThroughExitLeavesClosedFiles)
{
    const CChildRun run = RunChild("DetachedThreadLogs");
    ExpectCleanExit(run);
    ASSERT_EQ(run.logs.size(), 1u);
    const std::string& text = run.logs[0];
    EXPECT_EQ(text.compare(0, 12, "<processLog>"), 0);
    EXPECT_NE(text.find("<message>kept "), std::string::npos);
    EXPECT_NE(text.find("<message>fresh "), std::string::npos);
    EXPECT_TRUE(EndsWith(text, "</processLogMessage>\r\n</processLog>")) << Tail(text);
}

TEST(LogExitTest, ExitHandlersRegisteredAfterALoggerExistsLogBeforeTheFooter)
{
    const CChildRun run = RunChild("LaterExitHandlerLogs");
    ExpectCleanExit(run);
    ASSERT_EQ(run.logs.size(), 1u);
    EXPECT_TRUE(EndsWith(run.logs[0], "<message>from a later exit handler</message></processLogMessage>\r\n"
                                      "</processLog>"))
        << Tail(run.logs[0]);
}

// After the exit handler's work a record is dropped: no file is opened that
// would end without its footer.
TEST_F(CLoggingTest, RecordsAfterTheExitHandlerAreDropped)
{
    CLogger logger("CFoo");
    QVN_LOG(logger, INFO, L"before");
    const std::string name = OnlyFile("App.log_");
    ASSERT_FALSE(name.empty());
    CAppenderFactory::Instance().CloseAllForExit();
    QVN_LOG(logger, INFO, L"after");
    CLogger fresh("CBar");
    QVN_LOG(fresh, INFO, L"after");

    EXPECT_EQ(Files(), std::vector<std::string>{name});
    const std::string text = Read(name);
    EXPECT_EQ(Count(text, "before"), 1u);
    EXPECT_EQ(Count(text, "after"), 0u);
    EXPECT_TRUE(EndsWith(text, "</processLog>"));
}

} // namespace
