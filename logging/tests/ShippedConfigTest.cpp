// The logging configuration the installer puts on every managed machine
// (packaging/logconfig.xml), read by the library as it reads it there.
#include "logging/impl/LogFile.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

namespace {

class ShippedConfigTest : public QvTest::CLoggingTest {
protected:
    void SetUp() override
    {
        CLoggingTest::SetUp();
        const std::string shipped = QvTest::ReadFileBytes(QV_SHIPPED_LOGCONFIG);
        ASSERT_FALSE(shipped.empty()) << QV_SHIPPED_LOGCONFIG;
        WriteConfig(shipped);
        CLoggingSystem::Instance().SetApplicationName(L"Wardkeep", Platform::Utf8ToWide(m_logs));
    }
};

TEST_F(ShippedConfigTest, EveryLoggerWritesInfoToOneBoundedCompressedXmlFile)
{
    CLogger router("CRouter");
    CLogger host("CServiceHost");
    router.LogMessage(INFO, CStringW(L"info record"), CStringW(L"f"), 1);
    host.LogMessage(DEBUG, CStringW(L"debug record"), CStringW(L"f"), 1);
    router.LogMessage(DEBUG, CStringW(L"whole server reply"), CStringW(L"f"), 1);
    EXPECT_EQ(router.m_logLevel.load(), INFO);
    EXPECT_EQ(host.m_logLevel.load(), INFO);

    auto& system = CLoggingSystem::Instance();
    const int maxFiles = system.GetFileAppendersMaxFiles(L"agentFile");
    const int maxSize = system.GetFileAppendersMaxSize(L"agentFile");
    bool compress = false;
    EXPECT_EQ(maxFiles, 10);
    EXPECT_EQ(maxSize, 4000000);
    EXPECT_TRUE(system.GetFileAppendersCompress(L"agentFile", compress));
    EXPECT_TRUE(compress);
    // The bound the README gives for Logs/ (50 MB), with room for the
    // record that overruns a file and the other programs' small logs.
    EXPECT_LE(static_cast<long long>(maxFiles) * maxSize, 40000000LL);

    // The agent's own stem and XML records, as the collector and the
    // README expect them.
    const std::string file = OnlyFile("prlog_");
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file.substr(file.size() - 4), ".xml");
    const std::string text = Read(file);
    EXPECT_EQ(Count(text, "info record"), 1u);
    EXPECT_EQ(Count(text, "debug record"), 0u);
    EXPECT_EQ(Count(text, "whole server reply"), 0u);
    EXPECT_EQ(Count(text, "<processLogMessage>"), 1u);
}

TEST_F(ShippedConfigTest, AFullFileIsClosedCompressedAndANewOneBegun)
{
    CLogger router("CRouter");
    const std::wstring line(1000, L'x');
    // A little over one file's 4,000,000 characters.
    for (int i = 0; i < 4100; ++i)
        router.LogMessage(INFO, CStringW(line.c_str()), CStringW(L"f"), 1);
    CLogFile::WaitForCompression();
    const auto all = Files("prlog_");
    std::size_t open = 0, archived = 0;
    for (const std::string& name : all) {
        if (name.size() > 7 && name.compare(name.size() - 7, 7, ".xml.gz") == 0)
            ++archived;
        else if (name.size() > 4 && name.compare(name.size() - 4, 4, ".xml") == 0)
            ++open;
    }
    EXPECT_EQ(open, 1u) << ::testing::PrintToString(all);
    EXPECT_EQ(archived, 1u) << ::testing::PrintToString(all);
}

} // namespace
