// The tray program on a real X server (Xvfb) with a real system tray
// (trayer): its primary icon, a picture of one known colour, is not on the
// screen until the host shows it, and then it is, in the tray's strip; the
// mouse reaches the menu entries through it; a new tray gets it again.
#include "systray/SysTrayComm.h"
#include "systray/tests/CommClient.h"
#include "systray/tests/helpers/TrayProgram.h"
#include "systray/tests/helpers/XScreen.h"
#include "tests/support/GraphicsMaps.h"
#include "tests/support/Xvfb.h"

#include <QImage>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>
#include <xcb/xcb.h>

namespace {

using TrayTest::CountColour;
using TrayTest::CTrayRun;
using TrayTest::CXScreen;

// The icon's colour, and trayer's strip along the top of the screen.
constexpr QRgb kIconColour = 0xFF14C83C;
constexpr int kTrayHeight = 32;

// A 16 x 16 icon file of one opaque colour (32-bit frame, empty mask).
std::string SolidIcon(QRgb colour)
{
    std::string out;
    auto u16 = [&out](unsigned v) { out += char(v & 0xFF), out += char((v >> 8) & 0xFF); };
    auto u32 = [&](unsigned v) { u16(v & 0xFFFF), u16(v >> 16); };
    const unsigned pixels = 16 * 16 * 4, mask = 16 * 4, size = 40 + pixels + mask;
    u16(0), u16(1), u16(1);
    out += char(16), out += char(16), out += char(0), out += char(0);
    u16(1), u16(32), u32(size), u32(22);
    u32(40), u32(16), u32(32), u16(1), u16(32), u32(0), u32(pixels + mask), u32(0), u32(0), u32(0), u32(0);
    for (int i = 0; i < 256; ++i)
        out += char(qBlue(colour)), out += char(qGreen(colour)), out += char(qRed(colour)), out += char(0xFF);
    out += std::string(mask, '\0');
    return out;
}

class AppScreen : public TrayTest::CTrayProgramTest {
protected:
    bool StartTrayer(CTrayRun& run, const std::string& display, const std::string& output)
    {
        return run.Start({"/usr/bin/trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel", "--width",
                          "200", "--height", std::to_string(kTrayHeight), "--transparent", "false", "--tint",
                          "0x000000", "--SetDockType", "false", "--SetPartialStrut", "false"},
                         {"DISPLAY=" + display, "PATH=/usr/bin:/bin", "HOME=" + Root()}, Output(output));
    }
    std::string TouchEntry(const std::string& id, bool isDefault) const
    {
        return "<MenuItem ID=\"" + id + "\" TextID=\"" + id + "\" Implementor=\"EXE\" Default=\"" +
               (isDefault ? "TRUE" : "FALSE") + "\"><EXE>touch</EXE><Folder>/usr/bin</Folder><Parameters>" +
               Root() + "/touched-" + id + "</Parameters></MenuItem>";
    }
    bool Xdotool(const std::string& display, const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {"/usr/bin/xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        CTrayRun run;
        return run.Start(argv, {"DISPLAY=" + display, "PATH=/usr/bin:/bin"}, Output("xdotool")) &&
               TrayTest::ExitedWith(run.Wait(), 0);
    }
    static bool WaitFile(const std::string& path, int rounds = 3000)
    {
        for (int i = 0; i < rounds && ::access(path.c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return ::access(path.c_str(), F_OK) == 0;
    }
    // Until the popup menu's window is on the screen.
    static bool WaitMenu(CXScreen& x)
    {
        for (int i = 0; i < 3000; ++i) {
            if (x.PopupMapped())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // The middle of the colour's pixels in the rows above `bottom`.
    static QPoint Centre(const QImage& image, QRgb colour, int bottom)
    {
        long sx = 0, sy = 0, n = 0;
        for (int y = 0; y < std::min(bottom, image.height()); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixel(x, y) == colour)
                    sx += x, sy += y, ++n;
        return n ? QPoint(int(sx / n), int(sy / n)) : QPoint();
    }
};

TEST_F(AppScreen, PrimaryIconShowsOnceShownTakesClicksAndComesBackInANewTray)
{
    if (::access("/usr/bin/Xvfb", X_OK) != 0 || ::access("/usr/bin/trayer", X_OK) != 0)
        GTEST_SKIP() << "Xvfb or trayer is not installed";
    const uid_t me = ::geteuid();
    MakeFolder(Prog() + "/PlexaraClient/Skins/Default", 0755);
    QvTest::WriteFileBytes(Prog() + "/PlexaraClient/Skins/Default/solid.ico", SolidIcon(kIconColour));
    // The default entry and a second one each leave a file of their own.
    WriteConfig("<SysTrayConfig><SkinFileName>tray.skn</SkinFileName><FirstIconFileName>solid.ico"
                "</FirstIconFileName><Initialization></Initialization><SysTrayMenu>" +
                TouchEntry("Open", true) + TouchEntry("Other", false) + "</SysTrayMenu></SysTrayConfig>");

    QvTest::CXvfb xvfb;
    const std::string number = xvfb.Start(Root());
    ASSERT_FALSE(number.empty());
    const std::string display = ":" + number;
    CXScreen x(display);
    ASSERT_TRUE(x.Ok());

    CTrayRun trayer;
    ASSERT_TRUE(StartTrayer(trayer, display, "trayer"));
    for (int i = 0; i < 3000 && !x.TrayOwned(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(x.TrayOwned()) << QvTest::ReadFileBytes(Output("trayer"));

    std::vector<std::string> env = {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + display};
    // Qt's X event thread may still hold libxcb's lock when Qt closes the
    // connection at the program's end (inside Qt and libxcb, neither
    // instrumented): that one report is left out of the program's run.
    if (const char* tsan = std::getenv("TSAN_OPTIONS"))
        env.push_back(std::string("TSAN_OPTIONS=") + tsan + ":report_destroy_locked=0");
    CTrayRun tray;
    ASSERT_TRUE(Run(tray, {}, "tray", me, ::getegid(), env));
    ASSERT_TRUE(WaitHeld(me, tray)) << QvTest::ReadFileBytes(Output("tray"));

    // The host's call, once the tray serves its interface.
    const std::string socket = Runtime(me) + "/traylamp/comm";
    // Hidden until shown: once the tray has put its primary icon in place,
    // hidden, and serves the host, the colour is nowhere on the screen.
    ASSERT_TRUE(WaitLogged(me, "Action: Hide Primary Icon")) << QvTest::ReadFileBytes(Output("tray"));
    ASSERT_TRUE(WaitFile(socket)) << QvTest::ReadFileBytes(Output("tray"));
    EXPECT_EQ(0, CountColour(x.Grab(), kIconColour, 1 << 30));
    const std::string answer = TrayTest::ShowIconWhenServed(socket);
    ASSERT_EQ("0", answer) << QvTest::ReadFileBytes(Output("tray"));

    // Docking happens on the tray's own time: look until the icon is there.
    QImage shot;
    for (int i = 0; i < 1500; ++i) {
        shot = x.Grab();
        if (CountColour(shot, kIconColour, kTrayHeight) >= 16 * 16 / 2)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // In the test's own folder, and kept in QV_SCREENSHOT_DIR when that
    // names a folder.
    ASSERT_FALSE(shot.isNull());
    std::string png = Root() + "/AppScreen.PrimaryIcon.png";
    ASSERT_TRUE(shot.save(QString::fromStdString(png), "PNG"));
    const char* keep = std::getenv("QV_SCREENSHOT_DIR");
    struct stat keepStat = {};
    if (keep && *keep && ::stat(keep, &keepStat) == 0 && S_ISDIR(keepStat.st_mode)) {
        const std::string kept = std::string(keep) + "/AppScreen.PrimaryIcon.png";
        QvTest::WriteFileBytes(kept, QvTest::ReadFileBytes(png));
        png = kept;
    }
    std::printf("SCREENSHOT: %s\n", png.c_str());
    EXPECT_GE(CountColour(shot, kIconColour, kTrayHeight), 16 * 16 / 2) << "the icon is not in the tray's strip";
    EXPECT_EQ(CountColour(shot, kIconColour, kTrayHeight), CountColour(shot, kIconColour, 1 << 30))
        << "the icon's colour lies outside the tray";
    // Drawn without OpenGL: no graphics driver in the tray.
    EXPECT_EQ("", QvTest::JoinedPaths(QvTest::GraphicsStackMaps(tray.Pid())));

    // A double click runs the default entry; a right click opens the menu,
    // whose second entry the keyboard then chooses.
    const QPoint centre = Centre(shot, kIconColour, kTrayHeight);
    ASSERT_TRUE(Xdotool(display, {"mousemove", std::to_string(centre.x()), std::to_string(centre.y())}));
    ASSERT_TRUE(Xdotool(display, {"click", "--repeat", "2", "--delay", "80", "1"}));
    EXPECT_TRUE(WaitFile(Root() + "/touched-Open")) << Logged(me);
    EXPECT_NE(0, ::access((Root() + "/touched-Other").c_str(), F_OK));
    // A mapped menu may not hold the keyboard yet: keys that came too early
    // are tried again on a menu opened anew.
    const std::string other = Root() + "/touched-Other";
    for (int attempt = 0; attempt < 5 && ::access(other.c_str(), F_OK) != 0; ++attempt) {
        ASSERT_TRUE(Xdotool(display, {"key", "Escape"}));
        ASSERT_TRUE(Xdotool(display, {"click", "3"}));
        ASSERT_TRUE(WaitLogged(me, "User right clicked on the tray icon, process the menu and popup."));
        ASSERT_TRUE(WaitMenu(x));
        ASSERT_TRUE(Xdotool(display, {"key", "Down", "Down", "Return"}));
        WaitFile(other, 150);
    }
    EXPECT_EQ(0, ::access(other.c_str(), F_OK)) << Logged(me);


    // The tray goes and another one comes: the primary icon is drawn again
    // in the new one.
    trayer.Signal(SIGTERM);
    trayer.Wait();
    ASSERT_TRUE(WaitLogged(me, "The system tray has gone"));
    CTrayRun second;
    ASSERT_TRUE(StartTrayer(second, display, "trayer2"));
    ASSERT_TRUE(WaitLogged(me, "A system tray appeared again"));
    ASSERT_TRUE(WaitLogged(me, "Action: Draw Primary Icon on Taskbar recreation"));
    for (int i = 0; i < 1500; ++i) {
        shot = x.Grab();
        if (CountColour(shot, kIconColour, kTrayHeight) >= 16 * 16 / 2)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(CountColour(shot, kIconColour, kTrayHeight), 16 * 16 / 2) << "the icon is not in the new tray";

    tray.Signal(SIGTERM);
    EXPECT_TRUE(TrayTest::ExitedWith(tray.Wait(), 0)) << QvTest::ReadFileBytes(Output("tray"));
    second.Signal(SIGTERM);
    second.Wait();
}

} // namespace
