// The configuration of a program run by a signed-in user (the tray, the
// inspection program): its own file, else the machine's as the installer
// puts it, else a bounded INFO default; never DEBUG without bound, and never
// a file that another user could have written.
#include "logging/impl/LogConfig.h"
#include "platform/registry/Registry.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class UserProgramConfigTest : public QvTest::CLoggingTest {
protected:
    void SetUp() override
    {
        CLoggingTest::SetUp();
        Platform::CRegKey key;
        ASSERT_EQ(Platform::CRegKey::Create(Platform::HKEY_LOCAL_MACHINE, L"Software\\Quorvane\\Corrivon", key), 0u);
        ASSERT_EQ(key.SetString(L"CompanyName", L"Quorvane"), 0u);
        ASSERT_EQ(key.SetString(L"ProductName", L"Talvo Agent"), 0u);
        m_machineLogs = Root() + "/var/lib/Quorvane/Talvo Agent/Logs";
        for (const char* folder : {"/var", "/var/lib", "/var/lib/Quorvane", "/var/lib/Quorvane/Talvo Agent",
                                   "/var/lib/Quorvane/Talvo Agent/Logs"})
            ::mkdir((Root() + folder).c_str(), 0755);
        CLoggingSystem::Instance().SetApplicationName(L"SysTrayApp", Platform::Utf8ToWide(m_logs));
        CLoggingSystem::Instance().UseUserProgramConfiguration();
    }

    // The shipped configuration where the installer puts it.
    void InstallMachineConfig()
    {
        const std::string shipped = QvTest::ReadFileBytes(QV_SHIPPED_LOGCONFIG);
        ASSERT_FALSE(shipped.empty());
        QvTest::WriteFileBytes(MachineConfig(), shipped);
        ::chmod(MachineConfig().c_str(), 0644);
    }
    std::string MachineConfig() const { return m_machineLogs + "/logconfig.xml"; }

    // Logs one INFO and one DEBUG record; what the program's files hold.
    std::string LogBothLevels()
    {
        CLogger logger("CTrayMenu");
        logger.LogMessage(INFO, CStringW(L"info record"), CStringW(L"f"), 1);
        logger.LogMessage(DEBUG, CStringW(L"debug record"), CStringW(L"f"), 1);
        std::string all;
        for (const std::string& name : Files("SysTrayApp.log_"))
            all += Read(name);
        return all;
    }

    std::string m_machineLogs;
};

TEST_F(UserProgramConfigTest, WithTheInstalledTreeTheMachinesBoundedInfoConfigurationApplies)
{
    InstallMachineConfig();
    const std::string text = LogBothLevels();
    EXPECT_EQ(Count(text, "info record"), 1u);
    EXPECT_EQ(Count(text, "debug record"), 0u);
    auto& system = CLoggingSystem::Instance();
    EXPECT_EQ(system.GetFileAppendersMaxFiles(L"agentFile"), 10);
    EXPECT_EQ(system.GetFileAppendersMaxSize(L"agentFile"), 4000000);
    EXPECT_EQ(Files("SysTrayApp.log_").size(), 1u); // in the user's folder
}

TEST_F(UserProgramConfigTest, WithoutAnyConfigurationTheDefaultIsInfoBoundedAsTheShippedFile)
{
    const std::string text = LogBothLevels();
    EXPECT_EQ(Count(text, "info record"), 1u);
    EXPECT_EQ(Count(text, "debug record"), 0u);

    CLogConfig shipped;
    ASSERT_TRUE(CLogConfig::Parse(Platform::Utf8ToWide(QvTest::ReadFileBytes(QV_SHIPPED_LOGCONFIG)), shipped));
    ASSERT_EQ(shipped.appenders.size(), 1u);
    auto& system = CLoggingSystem::Instance();
    EXPECT_EQ(system.GetFileAppendersMaxFiles(L"defaultAppender"), std::stoi(*shipped.appenders[0].file.maxFiles));
    EXPECT_EQ(system.GetFileAppendersMaxSize(L"defaultAppender"), std::stoi(*shipped.appenders[0].file.maxSize));
    bool compress = false;
    EXPECT_TRUE(system.GetFileAppendersCompress(L"defaultAppender", compress));
    EXPECT_TRUE(compress);
    EXPECT_EQ(system.GetLogLevel(L"SysTrayApp.CTrayMenu"), shipped.levels.at(L"root"));
    EXPECT_EQ(system.GetAppenderNames(L"root"), std::vector<std::wstring>{L"defaultAppender"});
}

// Which file configures the program: each appender writes its own stem, so
// the stem that appears names the file that was read.
TEST_F(UserProgramConfigTest, OnlyAFileNoOtherUserCouldWriteIsRead)
{
    const std::string own = "<c><appender name=\"own\" type=\"File\"><fileName value=\"own\"/></appender>"
                            "<l><logger name=\"root\" level=\"DEBUG\"><appender-ref value=\"own\"/></logger></l></c>";
    struct Case {
        const char* what;
        mode_t ownMode;     // 0: no file of the user's
        bool ownIsLink;     // the user's name is the user's link to the file
        mode_t machineMode; // 0: none installed
        mode_t machineFolder;
        const char* expectedStem;
    };
    const Case cases[] = {
        {"the user's own file wins", 0644, false, 0644, 0755, "own_"},
        {"a group-writable own file gives way to the machine's", 0664, false, 0644, 0755, "SysTrayApp.log_"},
        {"the user's own link leads only to a file that passes as well", 0664, true, 0644, 0755, "SysTrayApp.log_"},
        {"a machine file others may write is not read", 0, false, 0646, 0755, "SysTrayApp.log_"},
        {"nor one in a folder others may write", 0, false, 0644, 0777, "SysTrayApp.log_"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CLoggingSystem::ResetForTests();
        for (const std::string& name : Files())
            ::unlink(Logs(name).c_str());
        ::unlink(MachineConfig().c_str());
        CLoggingSystem::Instance().SetApplicationName(L"SysTrayApp", Platform::Utf8ToWide(m_logs));
        CLoggingSystem::Instance().UseUserProgramConfiguration();
        if (c.ownMode) {
            const std::string target = c.ownIsLink ? Root() + "/elsewhere.xml" : Logs("logconfig.xml");
            QvTest::WriteFileBytes(target, own);
            ::chmod(target.c_str(), c.ownMode);
            if (c.ownIsLink) {
                ASSERT_EQ(::symlink(target.c_str(), Logs("logconfig.xml").c_str()), 0);
            }
        }
        if (c.machineMode) {
            InstallMachineConfig();
            ::chmod(MachineConfig().c_str(), c.machineMode);
        }
        ::chmod(m_machineLogs.c_str(), c.machineFolder);

        CLogger logger("CTrayMenu");
        logger.LogMessage(INFO, CStringW(L"info record"), CStringW(L"f"), 1);
        const bool machineRead =
            c.machineMode == 0644 && c.machineFolder == 0755 && std::string(c.expectedStem) != "own_";
        EXPECT_EQ(Files(c.expectedStem).size(), 1u) << ::testing::PrintToString(Files());
        // A refused machine file leaves the bounded default, not the agent's appender.
        if (std::string(c.expectedStem) != "own_") {
            EXPECT_EQ(CLoggingSystem::Instance().GetAppenderNames(L"root"),
                      std::vector<std::wstring>{machineRead ? L"agentFile" : L"defaultAppender"});
        }
        ::chmod(m_machineLogs.c_str(), 0755);
    }
}

} // namespace
