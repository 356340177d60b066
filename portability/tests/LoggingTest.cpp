/*
 * Checks which messages of the thread utilities reach the log at a given level. For each level the
 * fixture writes a configuration into a temporary folder and points the process-wide logging
 * system at it; the test then creates a thread, makes a refused request and searches the written
 * files for both messages.
 */
#include "portability/ThreadUtils.h"
#include "logging/LoggingSystem.h"
#include "platform/text/Utf.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <string>
#include <sys/stat.h>

using namespace QVN::ThreadMgr;

namespace {

// Sends every logger of the application at one level to a file in a fresh log folder.
class ThreadLogging : public QvTest::CTempRootTest, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override
    {
        QvTest::CTempRootTest::SetUp();
        // The logging system outlives a single test, so the previous level's configuration is
        // dropped first.
        CLoggingSystem::ResetForTests();
        m_logs = Root() + "/logs";
        ::mkdir(m_logs.c_str(), 0755);
        // Must be on disk before SetApplicationName is given the folder. The pattern writes only
        // the message and a line end.
        QvTest::WriteFileBytes(m_logs + "/logconfig.xml",
                               std::string("<c><appender name=\"out\" type=\"File\"><fileName value=\"out\"/>"
                                           "<format type=\"PatternFormat\" pattern=\"%m%n\"/></appender>"
                                           "<l><logger name=\"App\" level=\"") +
                                   GetParam() + "\"><appender-ref value=\"out\"/></logger></l></c>");
        CLoggingSystem::Instance().SetApplicationName(L"App", Platform::Utf8ToWide(m_logs));
    }
    void TearDown() override
    {
        CLoggingSystem::ResetForTests();
        QvTest::CTempRootTest::TearDown();
    }
    // Everything written to the log files.
    std::string Logged() const
    {
        std::string text;
        if (DIR* dir = ::opendir(m_logs.c_str())) {
            while (const dirent* e = ::readdir(dir)) {
                // A starts-with test: it accepts names that continue after "out" and skips the
                // configuration file. Directory order is unspecified, so the text suits searches
                // for whole messages, not checks of their order.
                if (std::string(e->d_name).rfind("out", 0) == 0)
                    text += QvTest::ReadFileBytes(m_logs + "/" + e->d_name);
            }
            ::closedir(dir);
        }
        return text;
    }
    std::string m_logs;
};

TEST_P(ThreadLogging, CreationIsLoggedOnlyAtDebug)
{
    const bool debug = std::string(GetParam()) == "DEBUG";
    CThreadUtils& threads = CBedrockSingleton<CThreadUtils>::Instance();
    CBaseThread thread(L"logged");
    ASSERT_TRUE(threads.createThread(&thread));
    thread.join(0);
    // The invalid handle names no thread, so the refusal shows only in the result 0 and the log
    // line.
    EXPECT_EQ(threads.terminateThread(CBaseThread::INVALID_HANDLE, 3), 0);

    const std::string text = Logged();
    // Comparing with `debug` covers both levels: the message must be present at DEBUG and absent
    // at INFO.
    EXPECT_EQ(text.find("Boost thread creation succesful logged ") != std::string::npos, debug) << text;
    EXPECT_NE(text.find("[CThreadUtils::terminateThread] ending a thread from outside is not supported"),
              std::string::npos)
        << text;
}

INSTANTIATE_TEST_SUITE_P(Levels, ThreadLogging, ::testing::Values("DEBUG", "INFO"));

} // namespace
