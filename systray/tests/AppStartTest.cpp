// The tray program's start-up: its command line, the runs that end before
// the tray (-Embedding, the server switches, no log folder, a second
// instance), one tray per user, and SIGTERM as the close message.
#include "systray/app/TrayCommandLine.h"
#include "systray/comm/TrayCommServer.h"
#include "systray/tests/helpers/TrayProgram.h"

#include <pwd.h>

namespace {

using SysTray::TrayLockState;
using TrayTest::CTrayRun;
using TrayTest::ExitedWith;

std::vector<std::wstring> Tokens(const std::vector<std::string>& args)
{
    std::vector<std::wstring> out;
    for (const std::string& a : args)
        out.push_back(Platform::Utf8ToWide(a));
    return out;
}

// A case's words, for the failure message.
std::string Joined(const std::vector<std::string>& args)
{
    std::string joined;
    for (const std::string& a : args)
        joined += a + " ";
    return joined;
}

TEST(AppCommandLine, ProductAndConfigurationAsTheFlagsSay)
{
    const struct {
        std::vector<std::string> args;
        const char* product; // null: none given
        const char* file;
        bool restart;
    } cases[] = {
        {{"-p", "Corp", "-c", "/etc/tray.xml"}, "Corp", "/etc/tray.xml", false},
        {{"-P", "Corp", "-C", "/etc/tray.xml"}, "Corp", "/etc/tray.xml", false},
        // The value goes to the first flag still waiting for one.
        {{"-p", "-c", "A", "B"}, "A", "B", false},
        {{"-c", "-p", "A", "B"}, "A", "B", false},
        {{"-c"}, nullptr, nullptr, false},
        {{"-c", "/a.xml", "/b.xml", "extra"}, nullptr, "/a.xml", false},
        // "/" begins a switch it names, or a path: always the path a flag waits for.
        {{"/p", "X", "/C", "/c"}, "X", "/c", false},
        {{"-c", "/restart"}, nullptr, "/restart", false},
        {{"-p", "-c", "/p", "/c"}, "/p", "/c", false},
        {{"/etc/tray.xml", "/Restart", "-c", "/etc/tray.xml"}, nullptr, "/etc/tray.xml", true},
        {{"stray", "-p", "Corp"}, "Corp", nullptr, false},
        {{"-RESTART", "-p", "Corp"}, "Corp", nullptr, true},
        {{"-restartx"}, nullptr, nullptr, false},
        {{}, nullptr, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Joined(c.args));
        CTrayCommandLine line;
        line.Parse(Tokens(c.args));
        EXPECT_EQ(c.product != nullptr, line.HasProduct());
        EXPECT_EQ(Platform::Utf8ToWide(c.product ? c.product : ""), line.Product());
        EXPECT_EQ(c.file != nullptr, line.HasConfigFile());
        EXPECT_EQ(Platform::Utf8ToWide(c.file ? c.file : ""), line.ConfigFile());
        EXPECT_EQ(c.restart, line.RestartRequested());
    }
}

// The switches the program reads after parsing: "-" or "/", any case; a
// token a flag waits for is its value, whatever it looks like.
TEST(AppCommandLine, SwitchesTakeDashOrSlashInAnyCase)
{
    const struct {
        std::vector<std::string> args;
        bool reg, unreg, inspect, embedding;
    } cases[] = {
        {{"/RegServer"}, true, false, false, false},
        {{"-regserver"}, true, false, false, false},
        {{"-rEgSeRvEr"}, true, false, false, false},
        {{"/UNREGSERVER"}, false, true, false, false},
        {{"-UnregServer"}, false, true, false, false},
        {{"/Inspect"}, false, false, true, false},
        {{"/inspect"}, false, false, true, false},
        {{"/Embedding"}, false, false, false, true},
        // "-Inspect" and "-Embedding" count anywhere, as written.
        {{"-c", "/x/-Inspect.xml"}, false, false, true, false},
        {{"-inspect"}, false, false, false, false},
        {{"-p", "Corp", "-c", "/x/-Embedding"}, false, false, false, true},
        // Values and stray words are no switches.
        {{"-c", "RegServer"}, false, false, false, false},
        {{"-c", "/RegServer"}, false, false, false, false},
        {{"-p", "/Inspect"}, false, false, false, false},
        {{"/RegServerX", "/reg"}, false, false, false, false},
        {{"RegServer", "\\RegServer"}, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Joined(c.args));
        CTrayCommandLine line;
        line.Parse(Tokens(c.args));
        EXPECT_EQ(c.reg, line.HasSwitch(L"RegServer"));
        EXPECT_EQ(c.unreg, line.HasSwitch(L"UnregServer"));
        EXPECT_EQ(c.inspect, line.InspectRequested());
        EXPECT_EQ(c.embedding, line.EmbeddingRequested());
        EXPECT_EQ(L"", line.UnknownFlag());
    }
    // The sealing job's switch, as the program's first word.
    for (const char* word : {"-sealconfig", "/SealConfig", "-SEALCONFIG"})
        EXPECT_TRUE(CTrayCommandLine::IsSwitch(Platform::Utf8ToWide(word), L"sealconfig")) << word;
    for (const char* word : {"sealconfig", "/sealconfigs", "/", "-"})
        EXPECT_FALSE(CTrayCommandLine::IsSwitch(Platform::Utf8ToWide(word), L"sealconfig")) << word;
}

TEST(AppCommandLine, HelpAndUnknownFlagsAreNoted)
{
    const struct {
        std::vector<std::string> args;
        bool help;
        const char* unknown;
    } cases[] = {
        {{"--help"}, true, ""},
        {{"-p", "Corp", "-HELP"}, true, ""},
        {{"-?"}, true, ""},
        {{"-x"}, false, "-x"},
        {{"-p", "Corp", "--verbose", "-y"}, false, "--verbose"},
        {{"-restartx"}, false, "-restartx"},
        // Every flag the program reads, and the relaunch's marker.
        {{"-p", "P", "-c", "/c", "-restart", "-Inspect", "-TLV", "-Embedding", "-regserver", "-UnregServer"},
         false,
         ""},
        // Tokens that are no flags are left alone, as before.
        {{"stray", "/x"}, false, ""},
        {{"/?"}, true, ""},
        {{"/HELP"}, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        CTrayCommandLine line;
        line.Parse(Tokens(c.args));
        EXPECT_EQ(c.help, line.HelpRequested());
        EXPECT_EQ(Platform::Utf8ToWide(c.unknown), line.UnknownFlag());
    }
}

class AppStart : public TrayTest::CTrayProgramTest {};

TEST_F(AppStart, SigtermClosesTheTrayWithZero)
{
    const uid_t me = ::geteuid();
    CTrayRun tray;
    ASSERT_TRUE(Run(tray, {"-restart"}, "tray"));
    ASSERT_TRUE(WaitHeld(me, tray)) << QvTest::ReadFileBytes(Output("tray"));
    tray.Signal(SIGTERM);
    const int status = tray.Wait();
    EXPECT_TRUE(ExitedWith(status, 0)) << status << QvTest::ReadFileBytes(Output("tray"));
    EXPECT_EQ(TrayLockState::Free, LockState(me));

    const std::string log = Logged(me);
    for (const char* line : {"Product Name not found, defaulting to TalvoAgent",
                             "Creating the main application dialog.", "Action: Hide Primary Icon",
                             "Asked to stop; closing the tray.", "Action: Remove Primary Icon"})
        EXPECT_NE(std::string::npos, log.find(line)) << line;
    // In this order: the close came after the start-up.
    EXPECT_LT(log.find("Action: Hide Primary Icon"), log.find("Asked to stop"));
    // -restart relaunches only an administrator without root's rights: a
    // tray with them (or of a plain user) runs on as it is.
    EXPECT_EQ(std::string::npos, log.find("in an elevated mode"));
}

TEST_F(AppStart, SecondTrayOfTheUserWarnsAndLeavesTheFirstRunning)
{
    const uid_t me = ::geteuid();
    CTrayRun first, second;
    ASSERT_TRUE(Run(first, {"-p", "Corp"}, "first"));
    ASSERT_TRUE(WaitHeld(me, first));
    ASSERT_TRUE(Run(second, {}, "second"));
    EXPECT_TRUE(ExitedWith(second.Wait(), 0));
    EXPECT_TRUE(WaitLogged(me, "Another instance of the application is already running, quitting."))
        << "log:\n" << Logged(me) << "\nsecond run's output:\n" << QvTest::ReadFileBytes(Output("second"));
    EXPECT_EQ(TrayLockState::Held, LockState(me));
    first.Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(first.Wait(), 0));
}

TEST_F(AppStart, TwoUsersEachRunTheirOwnTray)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the program as two users";
    const passwd* a = ::getpwnam("nobody");
    ASSERT_TRUE(a);
    const uid_t uidA = a->pw_uid;
    const gid_t gidA = a->pw_gid;
    const passwd* b = ::getpwnam("daemon");
    ASSERT_TRUE(b);
    const uid_t uidB = b->pw_uid;
    const gid_t gidB = b->pw_gid;

    CTrayRun trayA, trayB, secondA;
    ASSERT_TRUE(Run(trayA, {}, "a", uidA, gidA));
    ASSERT_TRUE(Run(trayB, {}, "b", uidB, gidB));
    ASSERT_TRUE(WaitHeld(uidA, trayA)) << QvTest::ReadFileBytes(Output("a"));
    ASSERT_TRUE(WaitHeld(uidB, trayB)) << QvTest::ReadFileBytes(Output("b"));
    ASSERT_TRUE(Run(secondA, {}, "a2", uidA, gidA));
    EXPECT_TRUE(ExitedWith(secondA.Wait(), 0));
    EXPECT_TRUE(WaitLogged(uidA, "Another instance of the application is already running"));
    EXPECT_EQ(std::string::npos, Logged(uidB).find("Another instance"));
    trayA.Signal(SIGTERM);
    trayB.Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(trayA.Wait(), 0)) << QvTest::ReadFileBytes(Output("a"));
    EXPECT_TRUE(ExitedWith(trayB.Wait(), 0)) << QvTest::ReadFileBytes(Output("b"));
}

TEST_F(AppStart, EmbeddingEndsTheRunBeforeTheTray)
{
    const uid_t me = ::geteuid();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-Embedding"}, std::vector<std::string>{"/embedding"},
          std::vector<std::string>{"-p", "Corp", "-c", "/x/-Embedding"}}) {
        SCOPED_TRACE(args.back());
        CTrayRun run;
        ASSERT_TRUE(Run(run, args, "embedding"));
        EXPECT_TRUE(ExitedWith(run.Wait(), 0));
        EXPECT_EQ(TrayLockState::Missing, LockState(me)) << "no instance test, no tray";
    }
    EXPECT_EQ(std::string::npos, Logged(me).find("Creating the main application dialog."));
}

TEST_F(AppStart, ServerSwitchesInstallAndRemoveTheInterfaceAsRootOnly)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const std::string file = Root() + "/usr/share/dbus-1/interfaces/Wardline.SysTrayAppComm.xml";
    const std::string xml = CTrayCommServer::InterfaceXml();
    ASSERT_FALSE(xml.empty());
    CTrayRun reg;
    ASSERT_TRUE(Run(reg, {"/RegServer"}, "reg"));
    EXPECT_TRUE(ExitedWith(reg.Wait(), 0)) << QvTest::ReadFileBytes(Output("reg"));
    EXPECT_EQ(xml, QvTest::ReadFileBytes(file));
    struct stat st = {};
    ASSERT_EQ(0, ::stat(file.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 0777u);
    EXPECT_EQ(TrayLockState::Missing, LockState(0)) << "no tray after a switch";

    // Another user is refused with a line and changes nothing.
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_TRUE(nobody);
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    for (const char* sw : {"-UnregServer", "/RegServer"}) {
        CTrayRun refused;
        ASSERT_TRUE(Run(refused, {sw}, "refused", uid, gid));
        EXPECT_TRUE(ExitedWith(refused.Wait(), 1));
        EXPECT_NE(std::string::npos, QvTest::ReadFileBytes(Output("refused")).find("needs root")) << sw;
        EXPECT_EQ(xml, QvTest::ReadFileBytes(file)) << sw;
    }

    CTrayRun unreg;
    ASSERT_TRUE(Run(unreg, {"-uNREGserver"}, "unreg"));
    EXPECT_TRUE(ExitedWith(unreg.Wait(), 0));
    EXPECT_NE(0, ::access(file.c_str(), F_OK));
    // Removing what is not there is no failure.
    CTrayRun again;
    ASSERT_TRUE(Run(again, {"/UNREGSERVER"}, "again"));
    EXPECT_TRUE(ExitedWith(again.Wait(), 0));
}

TEST_F(AppStart, NoLogFolderEndsWithOneLineAndCodeOne)
{
    // The state folder lies below a plain file: no log folder can be made.
    QvTest::WriteFileBytes(Root() + "/plain", "x");
    CTrayRun run;
    ASSERT_TRUE(Run(run, {}, "nologs", ::geteuid(), ::getegid(), {"XDG_STATE_HOME=" + Root() + "/plain"}));
    EXPECT_TRUE(ExitedWith(run.Wait(), 1));
    const std::string output = QvTest::ReadFileBytes(Output("nologs"));
    EXPECT_EQ(0u, output.rfind("Traylamp: no log folder", 0)) << output;
    EXPECT_EQ(1, std::count(output.begin(), output.end(), '\n')) << output;
    EXPECT_EQ(TrayLockState::Missing, LockState(::geteuid()));
}

TEST_F(AppStart, NoDisplayEndsWithALineInPlaceOfQtsAbort)
{
    CTrayRun run;
    ASSERT_TRUE(Run(run, {}, "nodisplay", ::geteuid(), ::getegid(),
                    {"QT_QPA_PLATFORM=xcb", "DISPLAY=", "WAYLAND_DISPLAY="}));
    EXPECT_TRUE(ExitedWith(run.Wait(), 1));
    EXPECT_EQ(0u, QvTest::ReadFileBytes(Output("nodisplay")).rfind("Traylamp: ", 0))
        << QvTest::ReadFileBytes(Output("nodisplay"));
    EXPECT_NE(std::string::npos, Logged(::geteuid()).find("No desktop to show the tray on"));
    EXPECT_EQ(TrayLockState::Free, LockState(::geteuid())) << "the lock goes with the program";
}

TEST_F(AppStart, RuntimeFolderOthersMayWriteIsRefusedBeforeTheLock)
{
    // A folder others may write to, one of another user's, and a link to a
    // good folder: in none may the lock be taken (anyone could plant it).
    const std::string good = Root() + "/good";
    MakeFolder(good, 0700);
    ASSERT_EQ(0, ::symlink(good.c_str(), (Root() + "/link").c_str()));
    const struct {
        const char* name;
        mode_t mode;
        uid_t owner;
        const char* why;
    } cases[] = {
        {"shared", 01777, ::geteuid(), "may be written by other users"},
        {"group", 0770, ::geteuid(), "may be written by other users"},
        {"foreign", 0700, 65534, "not to this user"},
        {"link", 0, 0, "is not a folder (or is a link)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.owner != ::geteuid() && ::geteuid() != 0)
            continue;
        const std::string folder = Root() + "/" + c.name;
        if (c.mode != 0)
            MakeFolder(folder, c.mode, c.owner, c.owner);
        CTrayRun run;
        ASSERT_TRUE(Run(run, {}, "unsafe", ::geteuid(), ::getegid(), {"XDG_RUNTIME_DIR=" + folder}));
        EXPECT_TRUE(ExitedWith(run.Wait(), 1));
        const std::string output = QvTest::ReadFileBytes(Output("unsafe"));
        EXPECT_EQ(0u, output.rfind("Traylamp: " + folder, 0)) << output;
        EXPECT_NE(std::string::npos, output.find(c.why)) << output;
        int error = 0;
        EXPECT_EQ(TrayLockState::Missing,
                  SysTray::ProbeTrayLock(folder + "/" + SysTray::TrayLockFileName("TalvoAgent"), error));
    }
    EXPECT_NE(std::string::npos, Logged(::geteuid()).find("The runtime folder cannot hold the single-instance lock"));
    EXPECT_EQ(std::string::npos, Logged(::geteuid()).find("Creating the main application dialog."));
}

TEST_F(AppStart, HelpAndBadOptionsPrintTheUsageAndStartNoTray)
{
    const struct {
        std::vector<std::string> args;
        int code;
        const char* said;
    } cases[] = {
        {{"--help"}, 0, "usage: Traylamp"},
        {{"-p", "Corp", "--bogus"}, 2, "Traylamp: unknown option --bogus\nusage: Traylamp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        CTrayRun run;
        ASSERT_TRUE(Run(run, c.args, "usage"));
        const int status = run.Wait();
        EXPECT_TRUE(ExitedWith(status, c.code)) << status << QvTest::ReadFileBytes(Output("usage"));
        EXPECT_EQ(0u, QvTest::ReadFileBytes(Output("usage")).find(c.said)) << QvTest::ReadFileBytes(Output("usage"));
        EXPECT_EQ(TrayLockState::Missing, LockState(::geteuid())) << "no tray";
    }
}

TEST_F(AppStart, FreshInstallWithoutConfigurationEndsByItself)
{
    // No configuration at all: the box tells it, and nobody answers it.
    ASSERT_EQ(0, ::unlink(CfgFile().c_str()));
    CTrayRun run;
    ASSERT_TRUE(Run(run, {}, "fresh"));
    const int status = run.Wait();
    EXPECT_TRUE(ExitedWith(status, 1)) << status << QvTest::ReadFileBytes(Output("fresh"));
    const std::string log = Logged(::geteuid());
    EXPECT_NE(std::string::npos, log.find("Error reading the configuration file " + CfgFile() + " - exiting."))
        << log;
    EXPECT_NE(std::string::npos, log.find("was not answered in")) << log;
    EXPECT_EQ(TrayLockState::Free, LockState(::geteuid()));
}

TEST_F(AppStart, ConfigurationThatCannotBeReadEndsWithOne)
{
    WriteConfig("<NotATrayConfig/>");
    CTrayRun run;
    ASSERT_TRUE(Run(run, {}, "badconfig"));
    // The error box holds the program as a modal box would, until it is
    // answered or the tray is told to stop.
    ASSERT_TRUE(WaitHeld(::geteuid(), run));
    run.Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(run.Wait(), 1)) << QvTest::ReadFileBytes(Output("badconfig"));
    EXPECT_NE(std::string::npos, Logged(::geteuid()).find("Error reading the configuration file"));
    EXPECT_NE(std::string::npos, Logged(::geteuid()).find("The tray could not start"));
}

} // namespace
