#include "utilities/ProcessUtils.h"

#include "platform/session/InteractiveUser.h"
#include "tests/support/TempRoot.h"
#include "utilities/tests/FakeSession.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace UTILS;

namespace {

std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

bool Running(pid_t pid)
{
    // A zombie waiting for a reaper that never comes still answers kill(0).
    std::string stat = QvTest::ReadFileBytes("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A copy of sleep under a name no other process carries.
class ProcessUtilsTest : public QvTest::CTempRootTest {
protected:
    void SetUp() override
    {
        CTempRootTest::SetUp();
        m_name = "qvsleeper-" + std::to_string(getpid()) + "-with-a-long-name";
        m_program = Root() + "/" + m_name;
        std::filesystem::copy_file("/bin/sleep", m_program);
        chmod(m_program.c_str(), 0755);
    }
    std::string m_name, m_program;
};

} // namespace

TEST_F(ProcessUtilsTest, StartFindAndStopARealProcess)
{
    auto utils = IProcessUtils::Create();
    ASSERT_TRUE(utils->StartProcess(W(m_program + " 30").c_str(), IProcessUtils::DESKTOP_DEFAULT,
                                    IProcessUtils::WINDOW_HIDDEN, IProcessUtils::IMP_FORCE_FALSE, true, 0, false));
    const pid_t started = static_cast<pid_t>(utils->GetProcessID());
    ASSERT_GT(started, 0);
    EXPECT_TRUE(Running(started));

    // Blanks around names and case do not matter; the first running name wins.
    auto finder = IProcessUtils::Create();
    std::wstring upper = W(m_name);
    for (wchar_t& c : upper)
        c = static_cast<wchar_t>(towupper(c));
    EXPECT_TRUE(finder->AttachToProcess((L"no-such-program-qv | " + upper + L" |sleep").c_str()));
    EXPECT_EQ(static_cast<pid_t>(finder->GetProcessID()), started);

    EXPECT_TRUE(finder->StopProcess(0));
    EXPECT_EQ(finder->GetProcessID(), 0u);
    EXPECT_FALSE(Running(started));
    EXPECT_EQ(FindProcessByName(W(m_name)), 0);
    EXPECT_FALSE(finder->AttachToProcess(W(m_name).c_str()));
}

TEST_F(ProcessUtilsTest, StopWithoutOrWithAGoneProcess)
{
    auto utils = IProcessUtils::Create();
    EXPECT_TRUE(utils->StopProcess(0)); // nothing remembered
    EXPECT_FALSE(utils->StopProcessByID(0x3ffffff0, 0));
    EXPECT_EQ(utils->GetProcessID(), 0u);

    ASSERT_TRUE(utils->StartProcess(W(m_program + " 30").c_str(), IProcessUtils::DESKTOP_INHERIT,
                                    IProcessUtils::WINDOW_NORMAL, IProcessUtils::IMP_FORCE_FALSE, false, 0, false));
    EXPECT_FALSE(utils->AttachToProcess(L""));
    EXPECT_NE(utils->GetProcessID(), 0u); // an empty list leaves the remembered id alone
    EXPECT_TRUE(utils->StopProcessByID(utils->GetProcessID(), 0));
    EXPECT_EQ(utils->GetProcessID(), 0u);
}

TEST_F(ProcessUtilsTest, StartWaitsWhenAskedAndNeverUsesAShell)
{
    auto utils = IProcessUtils::Create();
    const std::string marker = Root() + "/done";
    ASSERT_TRUE(utils->StartProcess(W("/bin/sh -c \"sleep 0.3; touch '" + marker + "'\"").c_str(),
                                    IProcessUtils::DESKTOP_INHERIT, IProcessUtils::WINDOW_NORMAL,
                                    IProcessUtils::IMP_FORCE_FALSE, false, 0, true));
    EXPECT_TRUE(std::filesystem::exists(marker));

    // Shell syntax in the command line is handed over as plain arguments.
    const std::string injected = Root() + "/injected";
    ASSERT_TRUE(utils->StartProcess(W("/bin/echo hi; touch " + injected).c_str(), IProcessUtils::DESKTOP_INHERIT,
                                    IProcessUtils::WINDOW_NORMAL, IProcessUtils::IMP_FORCE_FALSE, false, 0, true));
    EXPECT_FALSE(std::filesystem::exists(injected));

    utils = IProcessUtils::Create();
    EXPECT_FALSE(utils->StartProcess(L"", IProcessUtils::DESKTOP_INHERIT, IProcessUtils::WINDOW_NORMAL,
                                     IProcessUtils::IMP_FORCE_FALSE, false, 0, false));
    EXPECT_FALSE(utils->StartProcess(W(Root() + "/no-such-program").c_str(), IProcessUtils::DESKTOP_INHERIT,
                                     IProcessUtils::WINDOW_NORMAL, IProcessUtils::IMP_FORCE_FALSE, false, 0, false));
    EXPECT_EQ(utils->GetProcessID(), 0u);
}

TEST_F(ProcessUtilsTest, NobodySignedIn)
{
    Platform::InteractiveUser user;
    if (Platform::GetInteractiveUser(user))
        GTEST_SKIP() << "a user is signed in here";
    auto utils = IProcessUtils::Create();
    EXPECT_FALSE(utils->StartProcess(W(m_program + " 30").c_str(), IProcessUtils::DESKTOP_DEFAULT,
                                     IProcessUtils::WINDOW_NORMAL, IProcessUtils::IMP_FORCE_TRUE, false, 0, false));
    EXPECT_EQ(utils->GetProcessID(), 0u);
    EXPECT_EQ(FindProcessByName(W(m_name)), 0);
    // The default falls back to the caller.
    ASSERT_TRUE(utils->StartProcess(W(m_program + " 30").c_str(), IProcessUtils::DESKTOP_DEFAULT,
                                    IProcessUtils::WINDOW_NORMAL, IProcessUtils::IMP_DEFAULT, false, 0, false));
    EXPECT_EQ(FindProcessByName(W(m_name)), static_cast<pid_t>(utils->GetProcessID()));
    EXPECT_TRUE(utils->StopProcess(0));
}

TEST_F(ProcessUtilsTest, ForcedStartRunsAsTheSignedInUser)
{
    const std::string why = QvTest::CFakeSession::Unusable();
    if (!why.empty())
        GTEST_SKIP() << why;
    QvTest::CFakeSession session(Root(), {"DISPLAY=:9", "QV_SESSION_MARK=yes"});
    ASSERT_TRUE(session.Started());
    const std::string out = Root() + "/out";
    std::filesystem::create_directories(out);
    chmod(Root().c_str(), 0755);
    chmod(out.c_str(), 0777);
    auto utils = IProcessUtils::Create();
    ASSERT_TRUE(utils->StartProcess(W("/bin/sh -c \"id -u > " + out + "/uid; env > " + out + "/env\"").c_str(),
                                    IProcessUtils::DESKTOP_DEFAULT, IProcessUtils::WINDOW_NORMAL,
                                    IProcessUtils::IMP_FORCE_TRUE, false, 0, true));
    EXPECT_EQ(QvTest::ReadFileBytes(out + "/uid"), "65534\n");
    const std::string env = QvTest::ReadFileBytes(out + "/env");
    EXPECT_NE(env.find("QV_SESSION_MARK=yes\n"), std::string::npos) << env;
    EXPECT_NE(env.find("DISPLAY=:9\n"), std::string::npos) << env;
}
