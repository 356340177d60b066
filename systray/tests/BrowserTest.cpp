// The host's browser windows as real web views (Qt WebEngine) on Qt's
// offscreen platform with a 1024 x 768 screen: place and size, cookies,
// closing (also under a page's own box), refused addresses, and a page
// really fetched from a local server; and one page drawn on an X server
// (Xvfb) without OpenGL.
//
// Each case runs in a child run of this program, for three reasons: the
// screen is fixed when the application starts (the offscreen platform
// reads it from a file named in QT_QPA_PLATFORM), the web engine must not
// meet another test's application, and the web engine (Chromium, not
// instrumented) needs sanitizer settings of its own, given to the child
// only:
//  - ASan: new_delete_type_mismatch=0, because Chromium frees some objects
//    through a base class with a different size (in libQt6WebEngineCore,
//    not ours); every other ASan check stays on;
//  - LSan: the blocks that Chromium, udev and fontconfig keep for the
//    process's life are suppressed by library name; leaks of our code are
//    still reported;
//  - TSan: the calls that Chromium's own threads make through the
//    interceptors are suppressed by the library they come from
//    (called_from_lib: the web engine, and the libevent, udev, fontconfig
//    and xkbcommon it runs on), and so are the threads the web engine starts
//    and leaves unjoined at its shut-down (thread:); everything our code
//    calls, libstdc++ and libc included, is still checked, and so is every
//    lock we take and every thread we start.
// The helper process QtWebEngineProcess is Qt's, not instrumented.
#include "platform/text/Utf.h"
#include "systray/browser/BrowserWindows.h"
#include "systray/dialog/SysTrayIconDlg.h"
#include "systray/menu/MenuView.h"
#include "systray/menu/Spawner.h"
#include "systray/plugins/PluginLoader.h"
#include "systray/tests/QuietPorts.h"
#include "systray/tests/TrayTestSupport.h"
#include "systray/tests/helpers/XScreen.h"
#include "tests/support/GraphicsMaps.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/RunSelf.h"
#include "tests/support/Xvfb.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QWebEngineView>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

const char kChildVar[] = "QV_BROWSER_CHILD";

// ---- The child's side ----

QApplication* g_app = nullptr;

QApplication& App()
{
    static int argc = 1;
    static char name[] = "Traylamp_browser_tests";
    static char* argv[] = {name, nullptr};
    if (!g_app) {
        // As the program's main does (its environment comes from the parent).
        CBrowserWindows::PrepareApplication();
        g_app = new QApplication(argc, argv);
        g_app->setQuitOnLastWindowClosed(false);
    }
    return *g_app;
}

// The child's one case is over: the application goes, and the web engine
// shuts down with it, as at the end of the tray's run. Left to the exit
// handlers, the engine's own threads would still run while the process is
// torn down around them (seen as a crash at exit).
void EndApp()
{
    if (!g_app)
        return;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    delete g_app;
    g_app = nullptr;
}

// Handles events until `done` holds; false after 60 s (the web engine's
// first start under a sanitizer is slow). The test runs outside any event
// loop, so the deferred deletes are sent here, as a loop would.
bool WaitFor(const std::function<bool()>& done)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > 60000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

// The window of a name ("browser<cookie>"), null when there is none.
QWebEngineView* View(unsigned window)
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->objectName() == QStringLiteral("browser%1").arg(window))
            return qobject_cast<QWebEngineView*>(widget);
    return nullptr;
}

int Count(const std::string& text, const std::string& needle)
{
    int n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

int Views()
{
    int n = 0;
    for (QWidget* widget : QApplication::topLevelWidgets())
        n += qobject_cast<QWebEngineView*>(widget) != nullptr;
    return n;
}

// The controller on quiet ports and the real web views.
class BrowserChild : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv(kChildVar))
            GTEST_SKIP() << "runs in a child run of TrayBrowser.Windows";
        App();
        m_logMark = TrayTest::LogText().size();
        m_port = IBrowserPort::Create();
        ASSERT_NE(nullptr, m_port);
        m_menu = IMenuView::Create();
        m_loader = IPluginLoader::Create(std::getenv(kChildVar));
        m_spawner = ISpawner::Create();
        m_timers = ITimerPort::Create();
        CTrayPorts ports{m_shell, *m_menu, m_boxes, *m_loader, *m_spawner, *m_timers};
        ports.browser = m_port.get();
        m_dialog = std::make_unique<CSysTrayIconDlg>(L"", ports);
    }
    void TearDown() override
    {
        m_dialog.reset();
        m_port.reset();
        if (g_app) {
            EXPECT_EQ(0, Views()) << "every window goes with the port";
        }
        m_timers.reset();
        m_spawner.reset();
        m_loader.reset();
        m_menu.reset();
        EndApp();
    }
    std::string Logged() const { return TrayTest::LogText().substr(m_logMark); }

    std::size_t m_logMark = 0;
    CQuietShell m_shell;
    CQuietBoxes m_boxes;
    std::unique_ptr<IBrowserPort> m_port;
    std::unique_ptr<IMenuView> m_menu;
    std::unique_ptr<IPluginLoader> m_loader;
    std::unique_ptr<ISpawner> m_spawner;
    std::unique_ptr<ITimerPort> m_timers;
    std::unique_ptr<CSysTrayIconDlg> m_dialog;
};

// 85 % of each side, centred; cookies only grow, so a close never makes a
// later window share a cookie with an open one; a close of a cookie that
// names no window touches nothing.
TEST_F(BrowserChild, CentredWindowsAndGrowingCookies)
{
    QvTest::CHttpTestServer server([](const QvTest::CHttpRequest&) {
        QvTest::CHttpResponse response;
        response.headers = {{"Content-Type", "text/html"}};
        response.body = "<html><body>agent</body></html>";
        return response;
    });
    const std::wstring url = Platform::Utf8ToWide(server.Url("/status"));
    EXPECT_EQ(1u, m_dialog->ShowBrowserWnd(5, url, 0));
    EXPECT_EQ(2u, m_dialog->ShowBrowserWnd(5, url, 0));
    QPointer<QWebEngineView> first = View(1), second = View(2);
    ASSERT_TRUE(first && second);
    for (QWebEngineView* view : {first.data(), second.data()}) {
        ASSERT_TRUE(WaitFor([view] { return view->isVisible(); }));
        EXPECT_EQ(QPoint(78, 61), view->pos());
        EXPECT_EQ(QSize(867, 646), view->size());
    }

    EXPECT_EQ(0u, m_dialog->ShowBrowserWnd(0, L"", 1));
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->isVisible()) << "hidden at once, deleted from the event loop";
    EXPECT_TRUE(WaitFor([&] { return first.isNull(); }));
    EXPECT_EQ(3u, m_dialog->ShowBrowserWnd(5, url, 0));
    QPointer<QWebEngineView> third = View(3);
    EXPECT_TRUE(third);

    for (unsigned unknown : {1u, 0u, 7u})
        EXPECT_EQ(0u, m_dialog->ShowBrowserWnd(0, L"", unknown));
    EXPECT_TRUE(second && third) << "a close of an unknown cookie closes nothing";
    EXPECT_EQ(0u, m_dialog->ShowBrowserWnd(0, L"", 2));
    EXPECT_TRUE(WaitFor([&] { return second.isNull(); }));
    EXPECT_TRUE(third);
    EXPECT_EQ(3, Count(Logged(), "Launching iexplore.exe from ShowBrowserWnd"));
}

// Only web pages: the host's text never opens the user's files or runs
// script in a window on the user's desktop.
TEST_F(BrowserChild, OnlyHttpAndHttpsAddressesOpen)
{
    for (const wchar_t* url : {L"file:///etc/passwd", L"FILE:///etc/passwd", L"javascript:alert(1)",
                               L"data:text/html,<b>hi</b>", L"ftp://127.0.0.1/", L"/etc/passwd",
                               L"127.0.0.1/status", L"http:///no-host", L"", L"http://exa mple/"}) {
        SCOPED_TRACE(Platform::WideToUtf8(url));
        const std::size_t mark = TrayTest::LogText().size();
        EXPECT_EQ(0u, m_dialog->ShowBrowserWnd(5, url, 0));
        const std::string logged = TrayTest::LogText().substr(mark);
        EXPECT_NE(std::string::npos, logged.find("Address refused")) << logged;
        EXPECT_NE(std::string::npos,
                  logged.find("CoCreateInstance for CLSID_InternetExplorer failed with hr = 87 , error msg = The "
                              "parameter is incorrect. ,Method: ShowBrowserWnd"))
            << logged;
    }
    EXPECT_EQ(0, Views());
}

// The view really fetches the page and shows its title; what is logged of
// the address leaves out its query (a session's token travels there).
TEST_F(BrowserChild, ThePageIsFetchedAndShown)
{
    QvTest::CHttpTestServer server([](const QvTest::CHttpRequest& request) {
        QvTest::CHttpResponse response;
        response.status = request.target.compare(0, 11, "/agent/page") == 0 ? 200 : 404;
        response.headers = {{"Content-Type", "text/html"}};
        response.body = "<html><head><title>Agent page</title></head><body>hello</body></html>";
        return response;
    });
    const unsigned cookie =
        m_dialog->ShowBrowserWnd(5, Platform::Utf8ToWide(server.Url("/agent/page?token=s3cr3t")), 0);
    ASSERT_EQ(1u, cookie);
    QWebEngineView* view = View(cookie);
    ASSERT_NE(nullptr, view);
    ASSERT_TRUE(WaitFor([view] { return view->windowTitle() == QLatin1String("Agent page"); }))
        << view->windowTitle().toStdString();
    bool fetched = false;
    for (const QvTest::CHttpRequest& request : server.Requests())
        fetched = fetched || (request.method == "GET" && request.target == "/agent/page?token=s3cr3t");
    EXPECT_TRUE(fetched);
    EXPECT_EQ(std::string::npos, Logged().find("s3cr3t"));
    EXPECT_NE(std::string::npos, Logged().find(server.Url("/agent/page")));
}

// On a real X server the page reaches the screen, drawn in software: the
// process maps no OpenGL integration or graphics driver, whatever the
// machine has installed.
TEST_F(BrowserChild, DrawnOnAnXServerWithoutOpenGL)
{
    constexpr QRgb kPage = 0xFF14C83C;
    QvTest::CHttpTestServer server([](const QvTest::CHttpRequest&) {
        QvTest::CHttpResponse response;
        response.headers = {{"Content-Type", "text/html"}};
        response.body = "<html><body style=\"margin:0;background:#14c83c\"></body></html>";
        return response;
    });
    const char* display = std::getenv("DISPLAY");
    ASSERT_TRUE(display && *display) << "the parent gives this case an X server";
    TrayTest::CXScreen x(display);
    ASSERT_TRUE(x.Ok());
    ASSERT_EQ(1u, m_dialog->ShowBrowserWnd(5, Platform::Utf8ToWide(server.Url("/")), 0));
    // The window covers 85 % of each side: more than half the screen.
    QImage shot;
    const auto shown = [&] {
        shot = x.Grab();
        return TrayTest::CountColour(shot, kPage, 1 << 30) > shot.width() * shot.height() / 2;
    };
    EXPECT_TRUE(WaitFor(shown)) << TrayTest::CountColour(shot, kPage, 1 << 30) << " pixels of the page's colour";
    EXPECT_EQ("", QvTest::JoinedPaths(QvTest::GraphicsStackMaps(::getpid())));
}

// The windows still open close with the dialog, and a port's own windows
// with the port.
TEST_F(BrowserChild, WindowsCloseWithTheDialogAndThePort)
{
    const std::wstring url = L"http://127.0.0.1:9/";
    ASSERT_EQ(1u, m_dialog->ShowBrowserWnd(5, url, 0));
    ASSERT_EQ(2u, m_dialog->ShowBrowserWnd(5, url, 0));
    m_dialog.reset();
    for (QWidget* widget : QApplication::topLevelWidgets())
        EXPECT_FALSE(qobject_cast<QWebEngineView*>(widget) && widget->isVisible());
    EXPECT_TRUE(WaitFor([] { return Views() == 0; }));

    ASSERT_EQ(0u, m_port->Open(url, 0, 0, 200, 100, 9));
    EXPECT_EQ(183u, m_port->Open(url, 0, 0, 200, 100, 9)) << "one window per name";
    // A window the user closed is gone from the port too.
    QPointer<QWebEngineView> view = View(9);
    ASSERT_TRUE(view);
    view->close();
    ASSERT_TRUE(WaitFor([&] { return view.isNull(); }));
    EXPECT_FALSE(m_port->Close(9));
    ASSERT_EQ(0u, m_port->Open(url, 0, 0, 200, 100, 10));
    m_port.reset();
    EXPECT_EQ(0, Views());
}

// A screen away from the desktop's top left (a second monitor's place):
// the window is centred on the screen, not on the desktop's origin.
TEST_F(BrowserChild, CentredOnAScreenAwayFromTheOrigin)
{
    ASSERT_EQ(1u, m_dialog->ShowBrowserWnd(5, L"http://127.0.0.1:9/", 0));
    QWebEngineView* view = View(1);
    ASSERT_NE(nullptr, view);
    EXPECT_EQ(QPoint(1920 + 78, 300 + 61), view->pos());
    EXPECT_EQ(QSize(867, 646), view->size());
}

// The host closes a window while its page shows an alert: the close comes
// inside the box's nested loop, with the page's code below it on the
// stack. The window and its box go; the page's code returns to a live view.
TEST_F(BrowserChild, HostClosesAWindowWhileItsPageShowsABox)
{
    QvTest::CHttpTestServer server([](const QvTest::CHttpRequest&) {
        QvTest::CHttpResponse response;
        response.headers = {{"Content-Type", "text/html"}};
        response.body = "<html><body><script>alert('agent'); document.title = 'after';</script></body></html>";
        return response;
    });
    ASSERT_EQ(1u, m_dialog->ShowBrowserWnd(5, Platform::Utf8ToWide(server.Url("/box")), 0));
    QPointer<QWebEngineView> view = View(1);
    ASSERT_TRUE(view);
    QPointer<QWidget> box;
    bool closedInBox = false;
    int loopLevel = 0;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (closedInBox || !QApplication::activeModalWidget())
            return;
        box = QApplication::activeModalWidget();
        loopLevel = QThread::currentThread()->loopLevel();
        closedInBox = true;
        EXPECT_EQ(0u, m_dialog->ShowBrowserWnd(0, L"", 1));
    });
    poll.start(10);
    ASSERT_TRUE(WaitFor([&] { return closedInBox; })) << "the page's alert never showed";
    EXPECT_GE(loopLevel, 1) << "the close came inside the box's own loop";
    EXPECT_TRUE(WaitFor([&] { return view.isNull() && box.isNull(); }));
    poll.stop();
    // The program goes on: the next window opens.
    EXPECT_EQ(2u, m_dialog->ShowBrowserWnd(5, L"http://127.0.0.1:9/", 0));
}

// A window the user has closed: the host's close of its cookie does nothing
// else (the other window stays), a second close neither; a later window
// still gets a new cookie.
TEST_F(BrowserChild, HostCloseOfAWindowTheUserClosed)
{
    const std::wstring url = L"http://127.0.0.1:9/";
    ASSERT_EQ(1u, m_dialog->ShowBrowserWnd(5, url, 0));
    ASSERT_EQ(2u, m_dialog->ShowBrowserWnd(5, url, 0));
    QPointer<QWebEngineView> first = View(1), second = View(2);
    ASSERT_TRUE(first && second);
    first->close();
    ASSERT_TRUE(WaitFor([&] { return first.isNull(); }));
    EXPECT_FALSE(m_port->IsOpen(1));
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(0u, m_dialog->ShowBrowserWnd(0, L"", 1));
    EXPECT_TRUE(second);
    EXPECT_TRUE(second->isVisible());
    EXPECT_EQ(3u, m_dialog->ShowBrowserWnd(5, url, 0));
    EXPECT_TRUE(m_port->IsOpen(2) && m_port->IsOpen(3));
}

// The windows are the GUI thread's: another thread's calls are refused
// and change nothing.
TEST_F(BrowserChild, RefusedOffTheGuiThread)
{
    ASSERT_EQ(0u, m_port->Open(L"http://127.0.0.1:9/", 0, 0, 200, 100, 4));
    uint32_t opened = 0;
    bool closed = true, area = true, open = true;
    std::thread other([&] {
        opened = m_port->Open(L"http://127.0.0.1:9/", 0, 0, 200, 100, 5);
        closed = m_port->Close(4);
        open = m_port->IsOpen(4);
        int left, top, width, height;
        area = m_port->ScreenArea(left, top, width, height);
    });
    other.join();
    EXPECT_EQ(120u, opened);
    EXPECT_FALSE(closed);
    EXPECT_FALSE(open) << "refused, not looked at";
    EXPECT_FALSE(area);
    EXPECT_TRUE(m_port->IsOpen(4));
    EXPECT_FALSE(m_port->IsOpen(5));
    EXPECT_EQ(1, Views());
}

// ---- The parent's side ----

// Only root turns the web engine's sandbox off, and never against a
// setting already in the environment.
TEST(TrayBrowserSandbox, OffOnlyForRoot)
{
    const struct {
        uid_t euid;
        const char* current;
        bool off;
    } cases[] = {
        {0, nullptr, true}, {0, "1", false}, {0, "", false}, {1000, nullptr, false}, {1000, "1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.euid) + " " + (c.current ? c.current : "(unset)"));
        EXPECT_EQ(c.off, CBrowserWindows::TurnsSandboxOff(c.euid, c.current));
    }
}

struct CChildCase {
    const char* name;
    int screenX, screenY;
    // On an X server of its own (Xvfb) in place of the offscreen platform.
    bool onX = false;
};

void PrintTo(const CChildCase& c, std::ostream* out) { *out << c.name; }

class TrayBrowser : public ::testing::TestWithParam<CChildCase> {
protected:
    // Runs the child case with its own screen, folders and sanitizer
    // settings; its wait status. A child that hangs is killed.
    int RunChild(const CChildCase& c)
    {
        const std::string dir = m_dir.Path();
        for (const char* sub : {"/root", "/home", "/run", "/plugins"})
            ::mkdir((dir + sub).c_str(), 0700);
        QvTest::WriteFileBytes(dir + "/screens.json", R"({"screens":[{"name":"main","x":)" + std::to_string(c.screenX) +
                                                          R"(,"y":)" + std::to_string(c.screenY) +
                                                          R"(,"width":1024,"height":768,"logicalDpi":96}]})");
        QvTest::WriteFileBytes(dir + "/lsan.supp", "leak:libQt6WebEngineCore.so\nleak:libudev.so\n"
                                                   "leak:libfontconfig.so\nleak:libdbus-1.so\n");
        // Chromium's own threads: its code and the system's libevent, udev,
        // fontconfig and (on an X server) xkbcommon that it runs on, whose
        // keymap text one of its threads makes for its GUI thread; and the
        // threads it starts and leaves unjoined when the engine shuts down.
        QvTest::WriteFileBytes(dir + "/tsan.supp", "called_from_lib:libQt6WebEngineCore.so.6\n"
                                                   "called_from_lib:libQt6WebEngineWidgets.so.6\n"
                                                   "called_from_lib:libevent-2.1.so.7\n"
                                                   "called_from_lib:libudev.so.1\n"
                                                   "called_from_lib:libfontconfig.so.1\n"
                                                   "called_from_lib:libxkbcommon.so.0\n"
                                                   "thread:libQt6WebEngineCore.so.6\n");
        std::vector<std::string> overrides = {
            "QT_QPA_PLATFORM=offscreen:configfile=" + dir + "/screens.json",
            "QUORVANE_ROOT=" + dir + "/root",
            "HOME=" + dir + "/home",
            "XDG_RUNTIME_DIR=" + dir + "/run",
            "XDG_DATA_HOME=" + dir + "/home/data",
            "XDG_CACHE_HOME=" + dir + "/home/cache",
            "XDG_CONFIG_HOME=" + dir + "/home/config",
            Appended("ASAN_OPTIONS", "new_delete_type_mismatch=0"),
            Appended("LSAN_OPTIONS", "suppressions=" + dir + "/lsan.supp"),
            // Qt's X event thread may still hold libxcb's lock when the
            // application closes the connection (inside Qt and libxcb).
            Appended("TSAN_OPTIONS", "suppressions=" + dir + "/tsan.supp" + (c.onX ? ":report_destroy_locked=0" : "")),
        };
        if (c.onX) {
            const std::string number = m_xvfb.Start(dir);
            if (number.empty())
                return -1;
            overrides[0] = "QT_QPA_PLATFORM=xcb";
            overrides.push_back("DISPLAY=:" + number);
        }
        // What the program's PrepareProcess does, before the child has a
        // thread.
        for (const std::string& setting : CBrowserWindows::ProcessEnvironment(::geteuid()))
            overrides.push_back(setting);
        return QvTest::RunSelf(std::string("BrowserChild.") + c.name, std::string(kChildVar) + "=" + dir + "/plugins",
                               Output(), overrides, 180);
    }
    std::string Output() const { return m_dir.Path() + "/child.txt"; }
    // "NAME=" the variable's value with `extra` added (':' between).
    static std::string Appended(const std::string& name, const std::string& extra)
    {
        const char* value = std::getenv(name.c_str());
        return name + "=" + (value && *value ? std::string(value) + ":" : std::string()) + extra;
    }

    QvTest::CTempDir m_dir;
    QvTest::CXvfb m_xvfb;
};

TEST_P(TrayBrowser, Windows)
{
    if (GetParam().onX && ::access("/usr/bin/Xvfb", X_OK) != 0)
        GTEST_SKIP() << "Xvfb is not installed";
    const int status = RunChild(GetParam());
    const std::string output = QvTest::ReadFileBytes(Output());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    // The child really ran the case: a skip or an empty filter is a failure.
    EXPECT_NE(std::string::npos, output.find("[  PASSED  ] 1 test")) << output;
}

INSTANTIATE_TEST_SUITE_P(InChild, TrayBrowser,
                         ::testing::Values(CChildCase{"CentredWindowsAndGrowingCookies", 0, 0},
                                           CChildCase{"OnlyHttpAndHttpsAddressesOpen", 0, 0},
                                           CChildCase{"ThePageIsFetchedAndShown", 0, 0},
                                           CChildCase{"WindowsCloseWithTheDialogAndThePort", 0, 0},
                                           CChildCase{"CentredOnAScreenAwayFromTheOrigin", 1920, 300},
                                           CChildCase{"HostClosesAWindowWhileItsPageShowsABox", 0, 0},
                                           CChildCase{"HostCloseOfAWindowTheUserClosed", 0, 0},
                                           CChildCase{"RefusedOffTheGuiThread", 0, 0},
                                           CChildCase{"DrawnOnAnXServerWithoutOpenGL", 0, 0, true}),
                         [](const ::testing::TestParamInfo<CChildCase>& info) { return std::string(info.param.name); });

} // namespace
