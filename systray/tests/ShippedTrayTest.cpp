// The tray as an install leaves it: the shipped configuration sealed by the
// installer's command, the shipped skin and icon beside the program, no
// plug-in library. A user's tray reads it; under a real X server with a
// panel it shows its icon once the host asks and logs no ERROR while its
// 5-second tick runs.
#include "systray/tests/CommClient.h"
#include "systray/tests/TrayTestSupport.h"
#include "systray/tests/helpers/TrayProgram.h"
#include "systray/tests/helpers/XScreen.h"
#include "tests/support/GraphicsMaps.h"
#include "tests/support/Xvfb.h"

#include <cstdlib>
#include <filesystem>
#include <pwd.h>

namespace {

using TrayTest::CTrayRun;
using TrayTest::ExitedWith;

// The shipped icon's blue (its ring around the white lamp).
constexpr QRgb kShippedBlue = 0xFF1E6EC8;
constexpr int kTrayHeight = 32;

class ShippedTray : public TrayTest::CTrayProgramTest {
protected:
    // What the installer puts in place, and its seal of the configuration.
    void Install()
    {
        const std::string shipped = QV_TRAY_PACKAGING;
        CopyFile(shipped + "/Traylamp.skn", Prog() + "/Traylamp.skn", 0644);
        MakeFolder(Prog() + "/SystemTrayIcons", 0755);
        CopyFile(shipped + "/SystemTrayIcons/Traylamp.ico", Prog() + "/SystemTrayIcons/Traylamp.ico", 0644);
        // The menu's program (the inspection program, installed beside the tray).
        CopyFile("/bin/true", Prog() + "/Lookglass", 0755);
        CopyFile(shipped + "/SysTrayConfig.xml", CfgFile(), 0644);
        CTrayRun seal;
        ASSERT_TRUE(Run(seal, {"-sealconfig", CfgFile()}, "seal"));
        ASSERT_TRUE(ExitedWith(seal.Wait(), 0)) << QvTest::ReadFileBytes(Output("seal"));
        ASSERT_NE(0, ::access(CfgFile().c_str(), F_OK)) << "the plain file goes";
        // The machine's product name, as the installer writes it.
        TrayTest::SetHklmString(TrayTest::kCorrivon, L"ProductName", L"Talvo Agent");
    }
    // The ticks a log tells: its tracer's entries into the tick.
    static int Ticks(const std::string& log)
    {
        const std::string tick = "::CallOnTimer'";
        int n = 0;
        for (std::size_t at = log.find("Entering '"); at != std::string::npos; at = log.find("Entering '", at + 1)) {
            const std::size_t end = log.find('\'', at + 10);
            n += end != std::string::npos && end + 1 >= tick.size() && log.compare(end + 1 - tick.size(), tick.size(), tick) == 0;
        }
        return n;
    }
    std::string SealedFile() const { return CfgFile().substr(0, CfgFile().size() - 4) + ".ecs"; }
    // A panel (trayer) on `display`, started and owning the tray selection.
    void StartPanel(CTrayRun& trayer, const std::string& display, TrayTest::CXScreen& x)
    {
        ASSERT_TRUE(trayer.Start({"/usr/bin/trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel",
                                  "--width", "200", "--height", std::to_string(kTrayHeight), "--transparent", "false",
                                  "--tint", "0x000000", "--SetDockType", "false", "--SetPartialStrut", "false"},
                                 {"DISPLAY=" + display, "PATH=/usr/bin:/bin", "HOME=" + Root()}, Output("trayer")));
        for (int i = 0; i < 3000 && !x.TrayOwned(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(x.TrayOwned()) << QvTest::ReadFileBytes(Output("trayer"));
    }
    // The tray of `uid` on `display`, started, with its icon shown at the
    // host's call once its loop serves it.
    void StartShownTray(CTrayRun& tray, const std::string& display, uid_t uid, gid_t gid)
    {
        std::vector<std::string> env = {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + display, "LANG=C.UTF-8"};
        // As in the other screen test: Qt's X thread at the program's end.
        if (const char* tsan = std::getenv("TSAN_OPTIONS"))
            env.push_back(std::string("TSAN_OPTIONS=") + tsan + ":report_destroy_locked=0");
        ASSERT_TRUE(Run(tray, {}, "tray", uid, gid, env));
        ASSERT_TRUE(WaitLogged(uid, "Action: Hide Primary Icon")) << QvTest::ReadFileBytes(Output("tray"));
        ASSERT_EQ("0", TrayTest::ShowIconWhenServed(Runtime(uid) + "/traylamp/comm"))
            << QvTest::ReadFileBytes(Output("tray"));
    }
    // The screen once the shipped icon is in the panel (the last picture
    // after 30 s without it).
    static QImage GrabWithIcon(TrayTest::CXScreen& x)
    {
        QImage shot;
        for (int i = 0; i < 1500; ++i) {
            shot = x.Grab();
            if (TrayTest::CountColour(shot, kShippedBlue, kTrayHeight) >= 16 * 16 / 4)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return shot;
    }
    // The lines of `uid`'s log at ERROR or FATAL.
    std::string Errors(uid_t uid) const
    {
        std::string errors;
        const std::string log = Logged(uid);
        for (const char* type : {"<messageType>1<", "<messageType>2<"})
            for (std::size_t at = log.find(type); at != std::string::npos; at = log.find(type, at + 1))
                errors += log.substr(at, log.find("</processLogMessage>", at) - at) + "\n";
        return errors;
    }
};

TEST_F(ShippedTray, SealedByTheInstallersCommandAndReadByAUsersTray)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "sealing needs root";
    Install();
    if (HasFatalFailure())
        return;
    struct stat st = {};
    ASSERT_EQ(0, ::stat(SealedFile().c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 0777u);
    EXPECT_NE(QvTest::ReadFileBytes(QV_TRAY_PACKAGING "/SysTrayConfig.xml"), QvTest::ReadFileBytes(SealedFile()));

    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_TRUE(nobody);
    CTrayRun tray;
    ASSERT_TRUE(Run(tray, {}, "tray", nobody->pw_uid, nobody->pw_gid));
    ASSERT_TRUE(WaitLogged(nobody->pw_uid, "Action: Hide Primary Icon")) << QvTest::ReadFileBytes(Output("tray"));
    const std::string log = Logged(nobody->pw_uid);
    EXPECT_NE(std::string::npos, log.find("Using path [" + Prog() + "/SystemTrayIcons/Traylamp.ico] for First Icon"))
        << log;
    EXPECT_NE(std::string::npos, log.find("Adding new menu item for Inspect")) << log;
    EXPECT_EQ("", Errors(nobody->pw_uid));
    tray.Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(tray.Wait(), 0)) << QvTest::ReadFileBytes(Output("tray"));
}

TEST_F(ShippedTray, UnderAPanelItShowsItsIconAtTheHostsCallAndLogsNoError)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "sealing needs root";
    if (::access("/usr/bin/Xvfb", X_OK) != 0 || ::access("/usr/bin/trayer", X_OK) != 0)
        GTEST_SKIP() << "Xvfb or trayer is not installed";
    Install();
    if (HasFatalFailure())
        return;
    const uid_t me = ::geteuid();
    // The tray's log at TRACE, so that each tick leaves its line.
    const std::string logs = UserFolder(me) + "/state/Veltrix/Lucenta/Logs";
    Env(me, ::getegid());
    MakeFolder(logs, 0700, me, ::getegid());
    QvTest::WriteFileBytes(logs + "/logconfig.xml",
                           "<loggingConfiguration><appender name=\"tray\" type=\"File\"><fileName value=\"SysTrayApp\"/>"
                           "<format type=\"XMLFormat\"/></appender><loggers><logger name=\"SysTrayApp\" level=\"TRACE\">"
                           "<appender-ref value=\"tray\"/></logger></loggers></loggingConfiguration>");

    QvTest::CXvfb xvfb;
    const std::string number = xvfb.Start(Root());
    ASSERT_FALSE(number.empty());
    const std::string display = ":" + number;
    TrayTest::CXScreen x(display);
    ASSERT_TRUE(x.Ok());
    CTrayRun trayer;
    StartPanel(trayer, display, x);
    if (HasFatalFailure())
        return;
    CTrayRun tray;
    StartShownTray(tray, display, me, ::getegid());
    if (HasFatalFailure())
        return;
    const QImage shot = GrabWithIcon(x);
    EXPECT_GE(TrayTest::CountColour(shot, kShippedBlue, kTrayHeight), 16 * 16 / 4) << "the icon is not in the tray";
    // Drawn without OpenGL: no graphics driver (and its leaks at exit) in
    // the user's tray, whatever the machine has installed.
    EXPECT_EQ("", QvTest::JoinedPaths(QvTest::GraphicsStackMaps(tray.Pid())));

    // Two of the tray's 5-second ticks, told by their lines.
    bool twoTicks = false;
    for (int i = 0; i < 1200 && !twoTicks; ++i) {
        twoTicks = Ticks(Logged(me)) >= 2;
        if (!twoTicks)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(twoTicks) << Logged(me);
    EXPECT_EQ("", Errors(me));
    tray.Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(tray.Wait(), 0)) << QvTest::ReadFileBytes(Output("tray"));
    EXPECT_EQ("", Errors(me)) << "nor at the end";
}

#ifdef QV_LOOKGLASS
// The shipped menu's one entry, "Inspect this computer", chosen by a user
// (nobody) with a double click on the icon: the inspection program starts
// from the entry's own command line as that user, whose machine key is
// root's, in an install that brings nothing to run. Its window says so
// within a minute, and its "Close" ends it.
TEST_F(ShippedTray, TheInspectEntryEndsWithAClearMessageForAUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "sealing and acting as a user need root";
    if (::access("/usr/bin/Xvfb", X_OK) != 0 || ::access("/usr/bin/trayer", X_OK) != 0 ||
        ::access("/usr/bin/xdotool", X_OK) != 0)
        GTEST_SKIP() << "Xvfb, trayer or xdotool is not installed";
    Install();
    if (HasFatalFailure())
        return;
    CopyFile(QV_LOOKGLASS, Prog() + "/Lookglass", 0755);
    // What an install leaves: root's machine key and the inspection's lock.
    MakeFolder(Root() + "/etc/quorvane", 0755);
    QvTest::WriteFileBytes(Root() + "/etc/quorvane/machine.key", std::string(32, 'k'));
    ASSERT_EQ(0, ::chmod((Root() + "/etc/quorvane/machine.key").c_str(), 0600));
    MakeFolder(Root() + "/run/quorvane", 0755);
    const std::string lock = Root() + "/run/quorvane/Lookglass-E8E08FF4-F4BF-C04E-58F9-DA4260C856D1.lock";
    QvTest::WriteFileBytes(lock, "");
    ASSERT_EQ(0, ::chmod(lock.c_str(), 0644));

    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_TRUE(nobody);
    const uid_t uid = nobody->pw_uid;
    QvTest::CXvfb xvfb;
    const std::string number = xvfb.Start(Root());
    ASSERT_FALSE(number.empty());
    const std::string display = ":" + number;
    TrayTest::CXScreen x(display);
    ASSERT_TRUE(x.Ok());
    const auto xdotool = [&](const std::vector<std::string>& args, const std::string& output = "xdotool") {
        std::vector<std::string> argv = {"/usr/bin/xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        CTrayRun run;
        return run.Start(argv, {"DISPLAY=" + display, "PATH=/usr/bin:/bin"}, Output(output)) &&
               ExitedWith(run.Wait(), 0);
    };
    CTrayRun trayer;
    StartPanel(trayer, display, x);
    if (HasFatalFailure())
        return;
    CTrayRun tray;
    StartShownTray(tray, display, uid, nobody->pw_gid);
    if (HasFatalFailure())
        return;
    const QImage shot = GrabWithIcon(x);
    // The icon's middle, double-clicked: the default entry.
    long sx = 0, sy = 0, n = 0;
    for (int y = 0; y < std::min(kTrayHeight, shot.height()); ++y)
        for (int x0 = 0; x0 < shot.width(); ++x0)
            if (shot.pixel(x0, y) == kShippedBlue)
                sx += x0, sy += y, ++n;
    ASSERT_GT(n, 16 * 16 / 4) << "the icon is not in the tray";
    ASSERT_TRUE(xdotool({"mousemove", std::to_string(sx / n), std::to_string(sy / n)}));
    ASSERT_TRUE(xdotool({"click", "--repeat", "2", "--delay", "80", "1"}));
    ASSERT_TRUE(WaitLogged(uid, "Executing command " + Prog() + "/Lookglass")) << Logged(uid);

    // The inspection's own log, in the user's state folder.
    const std::string logs = UserFolder(uid) + "/state/Veltrix/Lucenta/SystemProbe/Logs";
    const auto inspectionLog = [&] {
        std::string text;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(logs, ec))
            if (e.path().filename().string().rfind("Lucenta", 0) == 0)
                text += QvTest::ReadFileBytes(e.path().string());
        return text;
    };
    const auto waitInspectionLog = [&](const std::string& text) {
        for (int i = 0; i < 3000; ++i) { // a minute
            if (inspectionLog().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };
    EXPECT_TRUE(waitInspectionLog("Nothing to inspect: no action or script is named")) << inspectionLog();
    // The window, as the user sees it (kept for a look beside the test's files).
    const std::string png = Root() + "/ShippedTray.Inspect.png";
    EXPECT_TRUE(x.Grab().save(QString::fromStdString(png), "PNG"));
    std::printf("SCREENSHOT: %s\n", png.c_str());
    // Its "Close" has the focus: Return ends the program.
    ASSERT_TRUE(xdotool({"search", "--sync", "--name", "Peekwell", "windowfocus", "--sync", "%1"}, "focus"))
        << QvTest::ReadFileBytes(Output("focus"));
    ASSERT_TRUE(xdotool({"key", "Return"}));
    EXPECT_TRUE(waitInspectionLog("[CLookglassApp::InitInstance] Inspection Complete.")) << inspectionLog();
    EXPECT_EQ(std::string::npos, inspectionLog().find("not saved")) << "no error per repository save";

    tray.Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(tray.Wait(), 0)) << QvTest::ReadFileBytes(Output("tray"));
}
#endif

} // namespace
