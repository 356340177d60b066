#include "collector/app/Collector.h"
#include "collector/core/AgentControl.h"
#include "collector/tests/AgentFixture.h"
#include "tests/support/SpawnProcess.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Trailsift;

namespace {

using TrailsiftTest::kStopOpening;
using TrailsiftTest::kStartOpening;

class AgentControl : public TrailsiftTest::CAgentTest {};

TEST(AgentControlSettings, ParsedOrRefusedWithTheLine)
{
    const struct {
        const char* text;
        bool ok;
        const char* control;
        const char* unit;
        const char* reason;
    } cases[] = {
        {"", true, "/usr/bin/systemctl", "wardkeep.service", ""},
        {"# the agent\n\n  control = /opt/x/ctl  \r\nunit=agent@1.service\n", true, "/opt/x/ctl", "agent@1.service", ""},
        {"unit=a\\x2db.service", true, "/usr/bin/systemctl", "a\\x2db.service", ""},
        {"control=", false, "", "", "line 1: the control program must be an absolute path"},
        {"control=bin/systemctl", false, "", "", "line 1: the control program must be an absolute path"},
        {"control=/a\x01" "b", false, "", "", "line 1: the control program must be an absolute path"},
        {"\ncontrol=/a\ncontrol=/b", false, "", "", "line 3 repeats control"},
        {"unit=-H", false, "", "", "line 1: '-H' is not a unit name"},
        {"unit=a b", false, "", "", "line 1: 'a b' is not a unit name"},
        {"unit=", false, "", "", "line 1: '' is not a unit name"},
        {"unit=x\nunit=y", false, "", "", "line 2 repeats unit"},
        {"controls=/x", false, "", "", "line 1: unknown setting 'controls'"},
        {"control /x", false, "", "", "line 1 is not name=value"},
    };
    for (const auto& c : cases) {
        CAgentControlSettings settings;
        std::string reason;
        EXPECT_EQ(ParseAgentControlSettings(c.text, settings, reason), c.ok) << c.text;
        EXPECT_EQ(reason, c.reason) << c.text;
        if (c.ok) {
            EXPECT_EQ(settings.control, c.control);
            EXPECT_EQ(settings.unit, c.unit);
        }
    }
    CAgentControlSettings settings;
    std::string reason;
    EXPECT_FALSE(ParseAgentControlSettings(std::string("unit=x\0y", 8), settings, reason));
    EXPECT_EQ(reason, "line 1 holds a NUL byte");
}

TEST_F(AgentControl, StopEndsTheHost)
{
    const pid_t host = StartHost();
    EXPECT_TRUE(MakeControl().StopAgent());
    EXPECT_EQ(m_text, std::string(kStopOpening) + "\r\nAgent stopped successfully\r\n");
    EXPECT_EQ(Calls(), "stop wardkeep.service\n");
    EXPECT_EQ(FindProcessIdByName(m_hostName), 0);
    EXPECT_NE(host, 0);
}

TEST_F(AgentControl, StopFailsWhileTheHostSurvives)
{
    const pid_t host = StartHost();
    Fake("keep");
    EXPECT_FALSE(MakeControl().StopAgent());
    EXPECT_EQ(m_text, std::string(kStopOpening) + "\r\nStopping the Agent failed\r\n");
    EXPECT_EQ(FindProcessIdByName(m_hostName), host);
}

TEST_F(AgentControl, NonZeroExitCodeIsReportedPerOperation)
{
    StartHost();
    Fake("exit", "4");
    Fake("keep");
    Fake("samepid");
    m_text.clear();
    EXPECT_FALSE(MakeControl().StopAgent());
    EXPECT_EQ(m_text, std::string(kStopOpening) + "An error occured while stopping the Agent. Exit code: 4\n");
    m_text.clear();
    EXPECT_FALSE(MakeControl().StartAgent());
    EXPECT_EQ(m_text, std::string(kStartOpening) + "An error occured while starting the Agent. Exit code: 4\n");
    m_text.clear();
    EXPECT_FALSE(MakeControl().RestartAgent());
    EXPECT_EQ(m_text, std::string(kStartOpening) + "Error restarting the Agent. Exit code: 4\n");
    EXPECT_EQ(Calls(), "stop wardkeep.service\nstart wardkeep.service\nrestart wardkeep.service\n");
}

// Ctrl+C at the terminal reaches its foreground group: the control
// program runs in a group of its own, not the collector's.
TEST_F(AgentControl, ControlProgramRunsInAProcessGroupOfItsOwn)
{
    Fake("nostart");
    EXPECT_FALSE(MakeControl().StartAgent());
    std::istringstream groups(QvTest::ReadFileBytes(P("ctl/groups")));
    long pid = 0, group = 0, parentGroup = 0;
    ASSERT_TRUE(groups >> pid >> group >> parentGroup) << groups.str();
    EXPECT_EQ(group, pid);
    EXPECT_EQ(parentGroup, static_cast<long>(::getpgrp()));
    EXPECT_NE(group, parentGroup);
}

TEST_F(AgentControl, StartWithNoHostBeforeSucceedsWhenOneComesUp)
{
    ASSERT_EQ(FindProcessIdByName(m_hostName), 0);
    EXPECT_TRUE(MakeControl().StartAgent());
    EXPECT_EQ(m_text, std::string(kStartOpening) + "\r\nAgent restarted successfully\r\n");
    EXPECT_NE(HostPid(), 0);
    EXPECT_EQ(FindProcessIdByName(m_hostName), HostPid());

    // A start that brings no host up (or leaves the old one) fails.
    m_text.clear();
    EXPECT_FALSE(MakeControl().StartAgent());
    EXPECT_EQ(m_text, std::string(kStartOpening) + "\r\nRestarting the Agent failed\r\n");
}

TEST_F(AgentControl, RestartNeedsANewHostAndAlwaysTellsTheDialog)
{
    const pid_t first = StartHost();
    std::vector<bool> told;
    CAgentControl control = MakeControl();
    control.SetRestartNotification([&](bool restarted) { told.push_back(restarted); });
    EXPECT_TRUE(control.RestartAgent());
    EXPECT_EQ(m_text, std::string(kStartOpening) + "\r\nAgent restarted successfully\r\n");
    EXPECT_NE(HostPid(), first);
    EXPECT_EQ(FindProcessIdByName(m_hostName), HostPid());

    Fake("samepid");
    m_text.clear();
    EXPECT_FALSE(control.RestartAgent());
    EXPECT_EQ(m_text, std::string(kStartOpening) + "\r\nAgent restart failed\r\n");

    WriteSettings("control=relative/systemctl\n");
    m_text.clear();
    EXPECT_FALSE(control.RestartAgent());
    EXPECT_EQ(told, (std::vector<bool>{true, false, false}));
    EXPECT_EQ(Calls(), "restart wardkeep.service\nrestart wardkeep.service\n");
}

TEST_F(AgentControl, UnsafeOrUnusableControlIsNeverRun)
{
    const std::string refused = "\r\nThe agent control settings " + SettingsPath() + " are not used: ";
    const std::string notRun = "\r\nThe agent control program ";
    const struct {
        std::string settings;
        mode_t mode;
        std::string message;
    } cases[] = {
        {"control=\n", 0600, refused + "line 1: the control program must be an absolute path.\r\n"},
        {"control=ctl/systemctl\n", 0600, refused + "line 1: the control program must be an absolute path.\r\n"},
        {"control=" + Control() + "\n", 0602, refused + "group or others may write it.\r\n"},
        {"control=" + Control() + "\n", 0620, refused + "group or others may write it.\r\n"},
        {"control=" + P("ctl/absent") + "\n", 0600, notRun + P("ctl/absent") + " is not run: it cannot be found.\r\n"},
        {"control=" + P("ctl") + "\n", 0600, notRun + P("ctl") + " is not run: it is not an executable file.\r\n"},
    };
    for (const auto& c : cases) {
        WriteSettings(c.settings, c.mode);
        m_text.clear();
        EXPECT_FALSE(MakeControl().StopAgent());
        EXPECT_EQ(m_text, kStopOpening + c.message + "\r\nAn error occured while stopping the Agent\r\n") << c.settings;
    }
    // A program others may change is not run as root either.
    const std::string loose = P("bin/loose");
    QvTest::WriteFileBytes(loose, "#!/bin/sh\nexit 0\n");
    ::chmod(loose.c_str(), 0777);
    WriteSettings("control=" + loose + "\n");
    m_text.clear();
    EXPECT_FALSE(MakeControl().StartAgent());
    EXPECT_EQ(m_text, kStartOpening + notRun + loose + " is not run: group or others may change it.\r\n" +
                          "\r\nAn error occured while restarting the Agent\r\n");
    // Files of another user are refused: the setting file and the program.
    WriteSettings("control=" + Control() + "\n");
    ASSERT_EQ(::chown(SettingsPath().c_str(), 65534, 65534), 0);
    m_text.clear();
    EXPECT_FALSE(MakeControl().StopAgent());
    EXPECT_EQ(m_text, kStopOpening + refused + "it does not belong to root.\r\n\r\nAn error occured while stopping the Agent\r\n");
    const std::string foreign = P("bin/foreign");
    QvTest::WriteFileBytes(foreign, "#!/bin/sh\nexit 0\n");
    ::chmod(foreign.c_str(), 0755);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    WriteSettings("control=" + foreign + "\n");
    ASSERT_EQ(::chown(SettingsPath().c_str(), 0, 0), 0);
    m_text.clear();
    EXPECT_FALSE(MakeControl().StopAgent());
    EXPECT_EQ(m_text, kStopOpening + notRun + foreign + " is not run: it belongs to another user.\r\n" +
                          "\r\nAn error occured while stopping the Agent\r\n");
    // A link on the way that another user could have planted is not
    // followed, even to a good program.
    ASSERT_EQ(::mkdir(P("users").c_str(), 0755), 0);
    ASSERT_EQ(::chown(P("users").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::symlink(P("ctl").c_str(), P("users/ctl").c_str()), 0);
    WriteSettings("control=" + P("users/ctl/systemctl") + "\n");
    m_text.clear();
    EXPECT_FALSE(MakeControl().StopAgent());
    EXPECT_EQ(m_text, kStopOpening + notRun + P("users/ctl/systemctl") +
                          " is not run: it is reached through a link others may change.\r\n" +
                          "\r\nAn error occured while stopping the Agent\r\n");
    // A link in the setting file's place is refused, even to a good file.
    const std::string good = P("etc/quorvane/good.conf");
    QvTest::WriteFileBytes(good, "control=" + Control() + "\nunit=wardkeep.service\n");
    ::chmod(good.c_str(), 0600);
    ::unlink(SettingsPath().c_str());
    ASSERT_EQ(::symlink(good.c_str(), SettingsPath().c_str()), 0);
    m_text.clear();
    EXPECT_FALSE(MakeControl().StopAgent());
    EXPECT_EQ(m_text, kStopOpening + refused + "it is a symbolic link.\r\n\r\nAn error occured while stopping the Agent\r\n");
    EXPECT_EQ(Calls(), "");
}

TEST_F(AgentControl, AbsentSettingsGiveSystemctlAndTheAgentUnit)
{
    ::unlink(SettingsPath().c_str());
    CAgentControlSettings settings;
    settings.control = "x";
    std::string reason;
    EXPECT_TRUE(LoadAgentControlSettings(SettingsPath(), settings, reason));
    EXPECT_EQ(settings.control, "/usr/bin/systemctl");
    EXPECT_EQ(settings.unit, "wardkeep.service");
    EXPECT_EQ(AgentControlSettingsPath(), SettingsPath());
}

TEST_F(AgentControl, FindProcessIdByNameIgnoresCase)
{
    const pid_t host = StartHost();
    std::string upper = m_hostName;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(FindProcessIdByName(upper), host);
    EXPECT_EQ(FindProcessIdByName(""), 0);
    EXPECT_EQ(FindProcessIdByName(m_hostName + "x"), 0);
}

TEST_F(AgentControl, RestartAgentOptionOfTheProgram)
{
    Fake("exit", "3");
    CCollector collector;
    collector.Output().SetLogPath(Root() + "/TrailsiftTool.log");
    collector.Output().SetSink([this](const std::string& t) { m_text += t; });
    const char* argv[] = {"Trailsift", "-restartagent"};
    EXPECT_EQ(collector.Main(2, argv), kExitAgent);
    EXPECT_EQ(m_text, std::string(kStartOpening) + "Error restarting the Agent. Exit code: 3\n");
    EXPECT_EQ(Calls(), "restart wardkeep.service\n");
}

// With a simple service, systemctl returns before the host's program runs:
// a start or restart waits for it a while.
TEST_F(AgentControl, StartWaitsForAHostThatComesUpLate)
{
    CAgentControl::SetHostWait(std::chrono::milliseconds(5000), std::chrono::milliseconds(5));
    Fake("late", "100");
    EXPECT_TRUE(MakeControl().StartAgent());
    EXPECT_EQ(m_text, std::string(kStartOpening) + "\r\nAgent restarted successfully\r\n");
    const pid_t first = HostPid();
    EXPECT_EQ(FindProcessIdByName(m_hostName), first);
    m_text.clear();
    EXPECT_TRUE(MakeControl().RestartAgent());
    EXPECT_EQ(m_text, std::string(kStartOpening) + "\r\nAgent restarted successfully\r\n");
    EXPECT_NE(HostPid(), first);
}

// Run as root, a program of the host's name run by another user is not the
// host, even one whose /proc files read as root's (not dumpable).
TEST_F(AgentControl, OtherUsersProgramOfTheHostsNameIsNotTheHost)
{
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root";
    char dir[] = "/tmp/qv-ts-fakehost-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    ::chmod(dir, 0755);
    const std::string program = std::string(dir) + "/" + m_hostName;
    {
        std::ifstream in(QV_TRAILSIFT_FAKECTL, std::ios::binary);
        std::ofstream out(program, std::ios::binary);
        out << in.rdbuf();
    }
    ::chmod(program.c_str(), 0755);
    for (const char* mode : {"", "nodump"}) {
        // Returns once the child runs the program as "nobody".
        const pid_t pid = QvTest::SpawnProcess({program, "--host", mode}, {}, -1, -1, -1, 65534, 65534);
        ASSERT_GT(pid, 0) << mode;
        if (std::string(mode) == "nodump") {
            // Until it made itself non-dumpable: its /proc files then read as root's.
            const std::string proc = "/proc/" + std::to_string(pid) + "/status";
            struct stat st{};
            for (int i = 0; i < 6000 && (::stat(proc.c_str(), &st) != 0 || st.st_uid != 0); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_EQ(0u, st.st_uid) << "the program did not make itself non-dumpable";
        }
        EXPECT_EQ(FindProcessIdByName(m_hostName), 0) << mode;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ::unlink(program.c_str());
    ::rmdir(dir);
}

// The real service manager: a unit that does not exist cannot be started.
TEST_F(AgentControl, LiveSystemctl)
{
    struct stat st;
    if (::stat("/run/systemd/system", &st) != 0 || ::access("/usr/bin/systemctl", X_OK) != 0)
        GTEST_SKIP() << "no systemd on this machine";
    WriteSettings("unit=qv-trailsift-absent-" + std::to_string(::getpid()) + ".service\n");
    EXPECT_FALSE(MakeControl().StartAgent());
    EXPECT_EQ(m_text.rfind(std::string(kStartOpening) + "An error occured while starting the Agent. Exit code: ", 0), 0u)
        << m_text;
}

} // namespace
