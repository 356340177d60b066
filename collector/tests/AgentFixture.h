#pragma once
// The agent-control tests' machine: the stand-in for systemctl (linked into
// the test's folder, its state beside it), a dummy host under a name of
// its own (so tests running side by side never see each other's host) and
// the setting file naming them.
#include "collector/core/AgentControl.h"
#include "collector/tests/TestHelpers.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace TrailsiftTest {

// How the collector's log opens a stop and a restart of the agent.
constexpr char kStopOpening[] = "\r\nAttempting to stop Agent.....\r\n";
constexpr char kStartOpening[] = "\r\nAttempting to restart Agent.....\r\n";

class CAgentTest : public CCollectorTest {
protected:
    void SetUp() override
    {
        CCollectorTest::SetUp();
        static std::atomic<int> n{0};
        m_hostName = "wk" + std::to_string(::getpid()) + "-" + std::to_string(++n);
        ::mkdir(P("ctl").c_str(), 0755);
        ::mkdir(P("bin").c_str(), 0755);
        ASSERT_EQ(::symlink(QV_TRAILSIFT_FAKECTL, Control().c_str()), 0);
        // The host runs from a copy: a process's name is its program file's.
        {
            std::ifstream in(QV_TRAILSIFT_FAKECTL, std::ios::binary);
            std::ofstream out(P("bin/" + m_hostName), std::ios::binary);
            out << in.rdbuf();
        }
        ::chmod(P("bin/" + m_hostName).c_str(), 0755);
        ASSERT_EQ(::symlink(P("bin/" + m_hostName).c_str(), P("ctl/host").c_str()), 0);
        WriteSettings("control=" + Control() + "\nunit=wardkeep.service\n");
        // The stand-in runs the host before it returns: a failed start need
        // not wait long for it.
        Trailsift::CAgentControl::SetHostWait(std::chrono::milliseconds(100), std::chrono::milliseconds(5));
    }
    void TearDown() override
    {
        Trailsift::CAgentControl::SetHostWait(std::chrono::milliseconds(5000), std::chrono::milliseconds(100));
        if (const pid_t pid = HostPid())
            ::kill(pid, SIGKILL);
        CCollectorTest::TearDown();
    }

    std::string Control() const { return P("ctl/systemctl"); }
    std::string SettingsPath() const { return P("etc/quorvane/trailsift.conf"); }
    void WriteSettings(const std::string& text, mode_t mode = 0600)
    {
        MakeDirsFor(SettingsPath());
        QvTest::WriteFileBytes(SettingsPath(), text);
        ::chmod(SettingsPath().c_str(), mode);
    }
    // A state file of the stand-in ("exit", "keep", "nostart", "samepid").
    void Fake(const std::string& name, const std::string& value = "") { QvTest::WriteFileBytes(P("ctl/" + name), value); }
    std::string Calls() const { return QvTest::ReadFileBytes(P("ctl/calls")); }
    pid_t HostPid() const { return static_cast<pid_t>(std::atoi(QvTest::ReadFileBytes(P("ctl/host.pid")).c_str())); }

    Trailsift::CAgentControl MakeControl()
    {
        Trailsift::CAgentControl control(m_out);
        control.SetHostName(m_hostName);
        return control;
    }
    // Starts the dummy host as the agent would run before a test.
    pid_t StartHost()
    {
        Trailsift::CAgentControl control([](const std::string&) {});
        control.SetHostName(m_hostName);
        EXPECT_TRUE(control.StartAgent());
        ::unlink(P("ctl/calls").c_str());
        EXPECT_EQ(Trailsift::FindProcessIdByName(m_hostName), HostPid());
        return HostPid();
    }

    std::string m_hostName;
};

} // namespace TrailsiftTest
