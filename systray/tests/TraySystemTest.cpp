// The tray's facts about the system: the operating-system name and version
// code, its rights and the relaunch with administrator rights through
// polkit (a real program stands in for pkexec and records how it ran).
#include "systray/system/Elevation.h"
#include "systray/system/OperatingSystem.h"
#include "systray/tests/DialogFixture.h"

#include <chrono>
#include <climits>
#include <cstdint>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

TEST(TrayOperatingSystem, FactsFromOsReleaseAndKernel)
{
    const char debian[] = "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n";
    const struct {
        const char* osRelease;
        const char* kernel;
        const wchar_t* name;
        unsigned long major, minor, build;
        int code;
    } cases[] = {
        {debian, "6.1.0-18-amd64", L"Debian GNU/Linux 12 (bookworm)", 6, 1, 0, 0x06010000},
        {"NAME=Fedora Linux\n", "6.8.9-300.fc40.x86_64", L"Fedora Linux", 6, 8, 9, 0x06080000},
        {"NAME='Alpine'\nPRETTY_NAME=\"\"\n", "5.15.0", L"Alpine", 5, 15, 0, 0x050F0000},
        // No distribution name: the numbers stay, the name is unknown.
        {"VERSION_ID=1\n", "4.19.3", L"Unknown OS", 4, 19, 3, 0x04130000},
        {"", "3.10", L"Unknown OS", 3, 10, 0, 0x030A0000},
        // No readable kernel release: nothing is known.
        {debian, "", L"Unknown OS", 0, 0, 0, 0},
        {debian, "linux", L"Unknown OS", 0, 0, 0, 0},
        // A number that does not fit its byte gives no code.
        {debian, "6.300.1", L"Debian GNU/Linux 12 (bookworm)", 6, 300, 1, 0},
        {debian, "200.1", L"Debian GNU/Linux 12 (bookworm)", 200, 1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kernel) + " / " + c.osRelease);
        const COperatingSystem::CFacts facts = COperatingSystem::FromTexts(c.osRelease, c.kernel);
        EXPECT_EQ(c.name, facts.name);
        EXPECT_EQ(c.major, facts.major);
        EXPECT_EQ(c.minor, facts.minor);
        EXPECT_EQ(c.build, facts.build);
        EXPECT_EQ(0, facts.servicePack);
        EXPECT_EQ(c.code, facts.versionCode);
    }
}

class TrayOperatingSystemLog : public TrayTest::TrayDialogTest {};

// This machine: the kernel's numbers, a name, and "Current OS=" logged
// once, on first use.
TEST_F(TrayOperatingSystemLog, OneInstanceLoggedOnFirstUse)
{
    const COperatingSystem& os = COperatingSystem::Instance();
    EXPECT_EQ(&os, &COperatingSystem::Instance());
    EXPECT_GT(os.GetMajorVersion(), 2u);
    EXPECT_FALSE(os.GetName().empty());
    EXPECT_EQ(static_cast<int>(os.GetMajorVersion() << 24 | os.GetMinorVersion() << 16), os.GetVersionCode());
    const std::string line = "Current OS=" + Platform::WideToUtf8(os.GetName());
    // Logged by whichever test used it first: at most once in the log.
    EXPECT_LE(TrayTest::Count(TrayTest::LogText(), line), 1);
}

TEST(TrayElevation, RightsFromUidAndGroups)
{
    using V = CVistaUtils;
    const struct {
        uid_t euid;
        std::vector<std::string> groups;
        int type;
        bool admin;
    } cases[] = {
        {0, {}, V::kElevationFull, true},
        {0, {"root"}, V::kElevationFull, true},
        {1000, {"users", "sudo"}, V::kElevationLimited, true},
        {1000, {"wheel"}, V::kElevationLimited, true},
        {1000, {"admin"}, V::kElevationLimited, true},
        {1000, {"users", "audio"}, V::kElevationDefault, false},
        // Names, whole and exact: no near miss counts.
        {1000, {"sudoers", "Sudo", "wheel2", ""}, V::kElevationDefault, false},
        {65534, {}, V::kElevationDefault, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.euid);
        EXPECT_EQ(c.type, V::ElevationOf(c.euid, c.groups));
        EXPECT_EQ(c.admin, V::IsAdministrator(c.euid, c.groups));
    }
    // This process, as the tests run it, asked directly and through /proc.
    int type = 0;
    V::GetElevationType(type);
    if (::geteuid() == 0) {
        EXPECT_EQ(V::kElevationFull, type);
        EXPECT_TRUE(V::IsAdminUser(-1));
    }
    EXPECT_EQ(V::IsAdminUser(-1), V::IsAdminUser(::getpid()));
    // A process that is not there has no rights to tell.
    EXPECT_FALSE(V::IsAdminUser(0));
    EXPECT_FALSE(V::IsAdminUser(INT32_MAX));
}

TEST(TrayElevation, ArgumentsOfTheElevatedStart)
{
    const struct {
        bool cSeen;
        const wchar_t* config;
        bool pSeen;
        const wchar_t* product;
        bool inspect;
        std::vector<std::string> args;
    } cases[] = {
        {true, L"/etc/tray config.xml", true, L"Corp", false, {"-c", "/etc/tray config.xml", "-p", "Corp", "-TLV"}},
        {false, L"", false, L"TalvoAgent", false, {"-TLV"}},
        {false, L"", true, L"Corp", true, {"-p", "Corp", "-Inspect"}},
        // A flag seen without its value goes on alone.
        {true, L"", false, L"", false, {"-c", "-TLV"}},
        // A quote or blank in a value stays inside its one argument.
        {true, L"a\" -x \"b", false, L"", false, {"-c", "a\" -x \"b", "-TLV"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.args, SysTray::ElevatedArguments(c.cSeen, c.config, c.pSeen, c.product, c.inspect));
}

class TrayRelaunch : public TrayTest::TrayDialogTest {};

// The elevated start runs polkit's launcher with this program and its
// arguments, in the program's folder, and logs as the design did; without
// the launcher nothing runs and the failure is logged with error 120.
TEST_F(TrayRelaunch, StartsThroughPkexecOrSaysItCannot)
{
    const std::string pkexec = Root() + "/polkit/pkexec";
    ASSERT_EQ(0, ::mkdir((Root() + "/polkit").c_str(), 0755));
    CopyFile(QV_TRAY_ARGVRECORDER, pkexec);
    const std::string program = Root() + "/opt/Traylamp";
    const std::vector<std::string> args = {"-c", "/cfg/tray.xml", "-TLV"};

    ASSERT_EQ(0, SysTray::RelaunchElevated(*m_spawner, pkexec, program, args));
    std::string record;
    for (int i = 0; i < 600 && (record = QvTest::ReadFileBytes(pkexec + ".argv")).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    char real[PATH_MAX];
    ASSERT_NE(nullptr, ::realpath((Root() + "/opt").c_str(), real));
    EXPECT_NE(std::string::npos, record.find(std::string("cwd ") + real + "\n")) << record;
    EXPECT_NE(std::string::npos,
              record.find("arg pkexec\narg " + program + "\narg -c\narg /cfg/tray.xml\narg -TLV\nuid"))
        << record;
    EXPECT_NE(std::string::npos, Logged().find("Starting systray exe " + Root() + "/opt/ with cmd line  -c "
                                               "/cfg/tray.xml -TLV in an elevated mode \t\t\t\t\tfor an admin "
                                               "user running with limited priveleges on Vista"))
        << Logged();

    const std::size_t mark = TrayTest::LogText().size();
    ::unlink((pkexec + ".argv").c_str());
    EXPECT_EQ(120, SysTray::RelaunchElevated(*m_spawner, Root() + "/polkit/absent", program, args));
    const std::string logged = TrayTest::LogText().substr(mark);
    EXPECT_EQ(1, TrayTest::Count(logged, "/polkit/absent is not installed (error 120)")) << logged;
    // A file that is not a program is no launcher either.
    ASSERT_EQ(0, ::chmod(pkexec.c_str(), 0644));
    EXPECT_EQ(120, SysTray::RelaunchElevated(*m_spawner, pkexec, program, args));
    EXPECT_NE(0, ::access((pkexec + ".argv").c_str(), F_OK));
}

} // namespace
