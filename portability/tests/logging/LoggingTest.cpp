#include "portability/ThreadUtils.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <string>

using namespace QVN::ThreadMgr;

namespace {

// Sends every logger of the application at one level to a file in a fresh log folder.
class ThreadLogging : public QvTest::CLoggingTest, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override
    {
        QvTest::CLoggingTest::SetUp();
        WriteConfig(std::string("<c><appender name=\"out\" type=\"File\"><fileName value=\"out\"/>"
                                "<format type=\"PatternFormat\" pattern=\"%m%n\"/></appender>"
                                "<l><logger name=\"App\" level=\"") +
                    GetParam() + "\"><appender-ref value=\"out\"/></logger></l></c>");
    }
    // Everything written to the log files.
    std::string Logged() const
    {
        std::string text;
        for (const std::string& name : Files("out"))
            text += Read(name);
        return text;
    }
};

TEST_P(ThreadLogging, CreationIsLoggedOnlyAtDebug)
{
    const bool debug = std::string(GetParam()) == "DEBUG";
    CThreadUtils& threads = CBedrockSingleton<CThreadUtils>::Instance();
    CBaseThread thread(L"logged");
    ASSERT_TRUE(threads.createThread(&thread));
    thread.join(0);
    EXPECT_EQ(threads.terminateThread(CBaseThread::INVALID_HANDLE, 3), 0);

    const std::string text = Logged();
    EXPECT_EQ(text.find("Boost thread creation succesful logged ") != std::string::npos, debug) << text;
    EXPECT_NE(text.find("[CThreadUtils::terminateThread] ending a thread from outside is not supported"),
              std::string::npos)
        << text;
}

INSTANTIATE_TEST_SUITE_P(Levels, ThreadLogging, ::testing::Values("DEBUG", "INFO"));

} // namespace
