// The host's interface of the tray over a real peer-to-peer D-Bus server:
// each method's answer and its effect on the controller, optional inputs
// left out, the calls without a controller, boxes answered later and out of
// order, the controller going while boxes are open, the socket's folder
// rules, live and dead sockets, trays starting together, who may connect,
// and the introspection the program installs.
#include "systray/comm/TrayCommServer.h"
#include "platform/fs/Fd.h"
#include "systray/icons/IconCache.h"
#include "systray/skins/SkinPaths.h"
#include "systray/tests/CommClient.h"
#include "systray/tests/DialogFixture.h"
#include "systray/tests/helpers/TrayProgram.h"
#include "systray/views/BoxViews.h"
#include "tests/support/QtTestApp.h"

#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <poll.h>
#include <pugixml.hpp>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>

namespace {

using namespace TrayTest;
using TrayTest::CTrayProgramTest;

// Box windows are widgets, which Qt allows only once an application object exists, so the
// fixture's SetUp calls this before a test can open a box or process events.
QApplication& App() { return QvTest::QtTestApp("Traylamp_tests"); }

// How long a test waits for what the tray is to do before it gives up.
constexpr std::chrono::seconds kPatience(60);

// The end of the tray's log, for a failure's message.
std::string LogTail()
{
    // Keeps the last 6000 bytes: a log of 6500 loses its first 500, so the text shown may begin in
    // the middle of a line.
    const std::string log = LogText();
    return log.size() > 6000 ? log.substr(log.size() - 6000) : log;
}

// Serves events until `done` holds; a failure naming `what`, with the
// tray's log, when it has not after kPatience.
bool ServeUntil(const std::function<bool()>& done, const std::string& what)
{
    // The steady clock keeps the limit at 60 seconds even if the system's time of day is changed
    // during the run.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    // The condition is tested before the deadline and before any event is processed. One that
    // already holds returns true without serving anything, and one that becomes true in the last
    // round still counts as success.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "gave up waiting for " << what << "; the tray logged:\n" << LogTail();
            return false;
        }
        // The server under test lives on this thread, so host calls make progress only while
        // events are processed here. The call returns when nothing is pending or after about 10
        // ms, so the loop polls and `done` is asked again soon.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// A host call on a thread of its own, the GUI thread serving meanwhile.
class CHostCall {
public:
    // The thread starts while the object is being built and keeps `this`, so the object must stay
    // where it is until the thread has been joined. References captured by `work` must stay valid
    // just as long.
    explicit CHostCall(std::function<std::string()> work)
        : m_thread([this, work] {
              // The reply is stored before the flag. A reader that sees `m_done` as true therefore
              // also sees the finished string; the other order would let Reply return it half
              // written.
              m_reply = work();
              m_done = true;
          })
    {
    }
    // Destroying a std::thread that is still joinable ends the process, so the destructor goes
    // through Reply, which serves events until the call is over and then joins. A test that stops
    // early on a failed assertion is covered by this too.
    ~CHostCall() { Reply(); }
    bool Done() const { return m_done; }
    // Runs on the GUI thread. After 60 seconds it records a failure but goes on serving, because
    // the client gives its call up after 90 seconds and the thread can then be joined. The
    // reference points into this object, so a caller using a temporary has to copy the text in the
    // same expression.
    const std::string& Reply()
    {
        // Given up on, the call still ends (the client's own time-out);
        // until then the tray goes on being served.
        if (!ServeUntil([this] { return Done(); }, "the host's reply"))
            while (!Done())
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // Reply may run twice, once from the test and once from the destructor. The second time
        // the thread is already joined, and another join would throw.
        if (m_thread.joinable())
            m_thread.join();
        return m_reply;
    }

private:
    // The flag and the reply are declared before the thread because members are built in that
    // order: the new thread may write both at once, so they must exist before it starts.
    std::atomic<bool> m_done{false};
    std::string m_reply;
    std::thread m_thread;
};

std::string IconData(const std::string& name) { return std::string(QV_TRAY_ICON_DATA) + "/" + name; }

// The same text serves as ID and TextID. The ID is what SetDefaultMenu is given in the tests: with
// items One and Two configured, "Two" is answered 0 and "Nobody" 1.
std::string Item(const std::string& id)
{
    return "<MenuItem ID=\"" + id + "\" TextID=\"" + id +
           "\" Implementor=\"DLL\"><DLL>a.so</DLL><StatusFunction>Status0</StatusFunction>"
           "<ActionFunction>Action</ActionFunction></MenuItem>";
}

// With the default time-out "0" the box stays open until the test clicks a button; the tests that
// want it to run out pass "1". The title goes into the XML as it is, so it must not contain
// markup, and BoxTitled finds the window by it.
std::string DialogRequest(const std::string& title, const std::string& timeout = "0")
{
    return "<WardkeepMessage><DialogClass>DIALOG_BOX</DialogClass><Title>" + title +
           "</Title><Message>Text</Message><Button1>A</Button1><Button2>B</Button2><Timeout>" + timeout +
           "</Timeout></WardkeepMessage>";
}

// The open box windows.
std::vector<QDialog*> Boxes()
{
    // Windows are picked by their object names, so other top-level windows do not count. A closed
    // box that is not yet deleted is left out as well because it is no longer visible, which lets
    // a test wait for a box to close by asking this list again.
    std::vector<QDialog*> boxes;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(widget);
        if (dialog && dialog->isVisible() &&
            (dialog->objectName() == kTimedDialogName || dialog->objectName() == kTimedMessageBoxName))
            boxes.push_back(dialog);
    }
    return boxes;
}

// Null means that no visible box has this title. Tests first wait with ServeUntil for a non-null
// answer and then use the pointer directly, so titles must differ among boxes open at the same
// time.
QDialog* BoxTitled(const std::string& title)
{
    for (QDialog* box : Boxes())
        if (box->windowTitle().toStdString() == title)
            return box;
    return nullptr;
}

// Takes the place of the desktop's balloons: it keeps each title and reports success, so a test
// can compare the whole list with what it asked for.
class CRecordingNotifier : public INotifier {
public:
    bool ShowBalloon(const CNotifyIconRecord& record) override
    {
        balloons.push_back(Platform::WideToUtf8(record.infoTitle));
        return true;
    }
    unsigned LastError() const override { return 0; }
    std::vector<std::string> balloons;
};

// Runs a real server and real box windows in the test's own process. The controller comes from the
// base fixture's ports, with the notifier, skin folders and box views replaced by members of this
// class; hosts connect from other threads while the GUI thread serves.
class TrayCommTest : public TrayDialogTest {
protected:
    void SetUp() override
    {
        TrayDialogTest::SetUp();
        App();
        // mkdir makes one level at a time, so the parent has to stand first in this list.
        for (const char* folder : {"/prog", "/prog/SystemTrayIcons"})
            ASSERT_EQ(0, ::mkdir((Root() + folder).c_str(), 0700));
        // These folders are rooted in the test's own directory, where the pictures copied below
        // are found under SystemTrayIcons.
        m_folders = std::make_unique<SysTray::CSkinFolders>(Root() + "/prog", false, "Skins");
        // The copies get names of their own, so that an expected shell call such as "modify 1"
        // with the path of two.ico shows which picture was chosen.
        for (const auto& [to, from] : {std::pair<const char*, const char*>{"one.ico", "base.ico"},
                                       {"two.ico", "base2.ico"},
                                       {"overlay.ico", "overlay.ico"}})
            CopyFile(IconData(from), Icons(to), 0644);
    }
    void TearDown() override
    {
        // The server holds a plain pointer to the controller, so it is told to let go before
        // either is destroyed. Tests that build their own server leave `m_server` null.
        if (m_server)
            m_server->SetDialog(nullptr);
        m_server.reset();
        // Boxes returns a copy of the window list, so deleting windows does not disturb the loop.
        // A box left open by a test that failed halfway would otherwise be found by the next one.
        for (QDialog* box : Boxes())
            delete box;
        // The base class holds the controller while the ports point to members of this class.
        // Those members are destroyed before the base's, so the controller has to go here, while
        // the notifier, views and skin folders still exist.
        m_dialog.reset();
        TrayDialogTest::TearDown();
    }

    std::string Icons(const std::string& name) const { return Root() + "/prog/SystemTrayIcons/" + name; }
    std::string Runtime() const { return Root() + "/run"; }
    // The composed pictures of the icon cache.
    std::string Cached(const std::string& base, const std::string& overlay) const
    {
        // The expected path is worked out with the cache's own naming function from the full paths
        // of both pictures. The row thus checks which two pictures were combined without fixing
        // the form of the file name.
        return Runtime() + "/traylamp/" +
               Platform::WideToUtf8(SysTray::CIconCache::OverlayFileName(Platform::Utf8ToWide(Icons(base)),
                                                                         Platform::Utf8ToWide(Icons(overlay))));
    }
    std::string Grey(const std::string& base) const
    {
        // As for Cached, but the name depends on the base picture alone.
        return Runtime() + "/traylamp/" +
               Platform::WideToUtf8(SysTray::CIconCache::GreyFileName(Platform::Utf8ToWide(Icons(base))));
    }

    // The controller on recording ports with real box windows, served.
    void StartTray(bool withController = true)
    {
        // Without a controller `m_dialog` stays null, and SetDialog below then gets a null
        // pointer. This is the state a host meets when the server runs and no tray window exists.
        if (withController) {
            WriteConfig(Config(kInitA, Item("One") + Item("Two"), "<SecondIconFileName>two.ico</SecondIconFileName>"));
            // The ports take addresses of the fixture's members, not copies, so what the
            // controller does can be read back from `m_notifier` afterwards.
            CTrayPorts ports = Ports();
            ports.notifier = &m_notifier;
            ports.skinFolders = m_folders.get();
            ports.boxViews = &m_views;
            m_dialog = std::make_unique<CSysTrayIconDlg>(L"", ports);
            m_dialog->InitializeDialog();
            ASSERT_TRUE(m_dialog->IsInitialized());
        }
        m_server = std::make_unique<CTrayCommServer>();
        std::string error;
        // ASSERT returns from this helper only; the calling test carries on. If listening fails,
        // later calls in that test fail as well, and this first message names the cause.
        ASSERT_TRUE(m_server->Listen(Runtime(), error)) << error;
        m_server->SetDialog(m_dialog.get());
        // Drawing the icons at the start has already recorded shell calls. Clearing them leaves
        // the tests with just the calls their own requests cause.
        m_shell.calls.clear();
    }

    // One call of the test's host connection.
    std::string Call(const std::string& member, const std::vector<CWire>& args = {})
    {
        // The client's calls block, and the server answers from this thread's event loop, so the
        // client must run on another thread or it would wait for itself. Every call gets a new
        // thread but shares one connection; this is within sd-bus's rules because Reply joins each
        // thread before the next one starts.
        return CHostCall([&] {
                   if (!m_host) {
                       m_host = std::make_unique<CCommClient>();
                       const int r = m_host->Connect(m_server->SocketPath());
                       if (r < 0)
                           return "connect " + std::to_string(r);
                   }
                   return m_host->Call(member, args);
               })
            .Reply();
    }
    // A call on a connection of its own, answered whenever it is.
    std::unique_ptr<CHostCall> CallLater(const std::string& member, const std::vector<CWire>& args)
    {
        // Path, member and arguments are copied into the thread's function. A test may destroy the
        // server while the call is still pending, so the thread must not reach for `m_server`.
        const std::string path = m_server->SocketPath();
        return std::make_unique<CHostCall>([path, member, args] {
            CCommClient client;
            const int r = client.Connect(path);
            return r < 0 ? "connect " + std::to_string(r) : client.Call(member, args);
        });
    }

    CRecordingNotifier m_notifier;
    CQtBoxViews m_views;
    std::unique_ptr<SysTray::CSkinFolders> m_folders;
    std::unique_ptr<CTrayCommServer> m_server;
    // The test's host connection, made by the first call.
    std::unique_ptr<CCommClient> m_host;
};

// Texts come back from CCommClient::Call in quotes, so an expected reply is put together in the
// same form: result 0 with the text -1 reads 0 "-1".
std::string Quote(const std::string& s) { return "\"" + s + "\""; }

// What a box logs when its time ran out (a box that failed does not).
constexpr char kBoxTimedOut[] = "The box timed out";

// Counts matches that do not overlap, since the search goes on behind each one: "aa" is found
// twice in "aaaa". `part` must not be empty, or the position would never move on.
std::size_t CountOf(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}
// The line may be the name of a configured text or plain text. "One" comes out as "One (en)", or
// as "Un" once the language is 1036, while "Second" has no entry and is shown as it is.
std::string Tips(const std::string& line) { return "<Tooltips><Tip>" + line + "</Tip></Tooltips>"; }

// The rows are one continuous session, not separate cases: each starts from the state the row
// before it left. ShowBaseIcon makes two.ico the base, so the later overlay and grey rows expect
// pictures made from two.ico. A row that is moved or added can change what the following rows must
// expect.
TEST_F(TrayCommTest, EachMethodAnswersByTheRulesAndReachesTheController)
{
    StartTray();
    const std::string box = std::to_string(CTimedMessageBox::kTimedOut);
    const std::string one = Icons("one.ico"), two = Icons("two.ico");
    struct Case {
        const char* method;
        std::vector<CWire> args;
        std::string reply;
        std::vector<std::string> shell; // the shell's calls it makes
    };
    // The result code is a number on the wire and becomes text in the reply, so the constant is
    // turned into text for comparison.
    const std::string invalid = std::to_string(SysTray::kCommInvalidArg);
    // A reply lists the result first and then the other outputs: "0 true" is result 0 with the
    // icon present, and "0 3" is result 0 with cookie 3. The shell list is compared whole, so an
    // empty one also states that the call must not touch the icons.
    const Case cases[] = {
        {"SendWindowsMessage", {S("<M Message=\"16\" WndName=\"nowhere\"/>")}, "0 \"FALSE\"", {}},
        {"AlertUser", {S("hello")}, "1", {}},
        // Box methods: an unreadable request at once, a box when it ends.
        {"ShowMessageBox", {S("<nope")}, "1 \"\"", {}},
        {"ShowDialogBox", {S(DialogRequest("Short", "1"))}, "0 " + Quote(box), {}},
        {"ShowMessageBox", {S(DialogRequest("Short", "1"))}, "0 " + Quote(box), {}},
        {"OverlayIcon", {S("overlay.ico")}, "0", {"modify 1 " + Cached("one.ico", "overlay.ico")}},
        {"ResetIcon", {}, "0", {"modify 1 " + one}},
        {"InactivateIcon", {}, "0", {"modify 1 " + Grey("one.ico")}},
        {"SetToolTip", {S(Tips("One"))}, "0", {"tip 1 \nOne (en)"}},
        {"SetDefaultMenu", {S("Two")}, "0", {}},
        {"SetDefaultMenu", {S("Nobody")}, "1", {}},
        // The second icon's picture is the configured one, not the one named.
        {"DrawSecondaryTrayIcon", {S("one.ico"), S(Tips("Second"))}, "0", {"draw 2 ", "tip 2 \nSecond"}},
        {"IsTrayIconPresent", {I(2)}, "0 true", {}},
        {"SetToolTipForSecondaryIcon", {S(Tips("Tip2")), S("50")}, "0", {"tip 2 \nTip2"}},
        {"RemoveSecondaryTrayIcon", {}, "0", {"remove 2"}},
        {"IsTrayIconPresent", {I(2)}, "0 false", {}},
        {"ChangeLanguage", {S("1036")}, "0", {}},
        {"SetTrayIconToolTip", {S(Tips("One")), I(1)}, "0", {"tip 1 \nUn"}},
        {"ShowBrowserWnd", {U(5), S("https://example.invalid/"), U(0)}, "0 0", {}},
        {"ShowBrowserWnd", {U(0), S(""), U(3)}, "0 3", {}},
        {"ShowBrowserWnd", {U(1), S("https://example.invalid/"), U(7)}, invalid + " 0", {}},
        {"SetWindowToForeground", {S("<W ProcessID=\"1\"/>")}, "0", {}},
        {"StartUI", {S(" -x")}, "1", {}},
        {"ShowBubbleNotification",
         {S("<WardkeepMessage><Title>Hi</Title><Message>M</Message></WardkeepMessage>")},
         "0",
         {}},
        {"ShowBubbleNotification", {S("<broken")}, "1", {}},
        {"ShowBaseIcon", {S("two.ico")}, "0", {"modify 1 " + two}},
        {"StartBubbleMessageMonitor", {U(60000)}, "0", {}},
        {"StopBubbleMessageMonitor", {}, "0", {}},
        {"AddOverlayToTrayIcon", {S("overlay.ico"), I(1)}, "0", {"modify 1 " + Cached("two.ico", "overlay.ico")}},
        {"AddOverlayToTrayIcon", {S("overlay.ico"), I(4)}, "1", {}},
        {"RemoveOverlayFromTrayIcon", {I(1)}, "0", {"modify 1 " + two}},
        {"InactivateTrayIcon", {I(1)}, "0", {"modify 1 " + Grey("two.ico")}},
        // The record keeps its last tip until the new (empty) one is set.
        {"DrawAdditionalTrayIcon", {I(2), S("")}, "0", {"draw 2 \nTip2", "tip 2 "}},
        {"IsTrayIconPresent", {I(2)}, "0 true", {}},
        {"RemoveAdditionalTrayIcon", {I(2)}, "0", {"remove 2"}},
        {"HideTrayIcon", {I(1)}, "0", {"hide 1"}},
        {"ShowTrayIcon", {I(1)}, "0", {"show 1"}},
        {"ChangeTrayIcon", {S("one.ico"), I(1)}, "0", {"modify 1 " + one}},
        {"ChangeTrayIcon", {S("missing.ico"), I(1)}, "1", {}},
        {"IsTrayIconPresent", {I(1)}, "0 true", {}},
        {"IsTrayIconPresent", {I(9)}, "0 false", {}},
        {"Reinitialize", {S(Root() + "/tray.skn")}, "1", {}},
        {"Reinitialize", {S(Cfg())}, "0", {}},
    };
    for (const Case& c : cases) {
        m_shell.calls.clear();
        // The log grows over the whole table, so the count is taken before the call and the row is
        // judged by the difference.
        const std::size_t timedOut = CountOf(Logged(), kBoxTimedOut);
        EXPECT_EQ(c.reply, Call(c.method, c.args)) << c.method;
        EXPECT_EQ(c.shell, m_shell.calls) << c.method;
        // A time-out's answer is also a failure's: the box must have run out.
        if (c.reply == "0 " + Quote(box)) {
            EXPECT_EQ(timedOut + 1, CountOf(Logged(), kBoxTimedOut)) << c.method;
        }
    }
    // Compared after the whole table: the one readable notification gave one balloon, and neither
    // the broken one nor any other row added another.
    EXPECT_EQ(std::vector<std::string>{"Hi"}, m_notifier.balloons);
    EXPECT_EQ(Platform::Utf8ToWide(two), m_dialog->IconRecord(2).imageSource);
}

// Wrong arguments and unknown methods get an error reply and a line; the
// connection goes on serving.
TEST_F(TrayCommTest, BadCallsAreRefusedWithAnErrorAndTheServerGoesOn)
{
    StartTray();
    // The rows cover a wrong type, one argument too many, and inputs missing that have no default.
    // ShowBrowserWnd without its cookie is refused too, since none of its inputs may be left out.
    const std::pair<const char*, std::vector<CWire>> refused[] = {
        {"HideTrayIcon", {S("1")}},
        {"HideTrayIcon", {I(1), I(1)}},
        // Only the optional inputs may be left out, and only from the end.
        {"AddOverlayToTrayIcon", {I(1)}},
        {"AddOverlayToTrayIcon", {}},
        {"SetTrayIconToolTip", {}},
        {"DrawAdditionalTrayIcon", {}},
        {"DrawAdditionalTrayIcon", {S("tip")}},
        {"RemoveAdditionalTrayIcon", {}},
        {"IsTrayIconPresent", {}},
        {"DrawSecondaryTrayIcon", {S("one.ico")}},
        {"ShowBrowserWnd", {U(5), S("https://example.invalid/")}},
    };
    for (const auto& [method, args] : refused)
        EXPECT_EQ("error org.freedesktop.DBus.Error.InvalidArgs", Call(method, args)) << method;
    EXPECT_EQ("error org.freedesktop.DBus.Error.UnknownMethod", Call("FormatDisk", {}));
    // This line belongs to the first row. The types that came are named first and the expected
    // ones second: HideTrayIcon got the text "1", type s, where it takes a number, type i.
    EXPECT_NE(std::string::npos, Logged().find("with the arguments (s), not (i)"));
    // The arguments are checked before the controller is reached, so none of the refused calls may
    // have changed an icon.
    EXPECT_TRUE(m_shell.calls.empty());
    // Call reuses its connection, so this answer shows that the refusals above did not close it.
    EXPECT_EQ("0", Call("HideTrayIcon", {I(1)}));
}

// A caller may leave out the optional inputs: nIconId is then icon 1 and
// DrawAdditionalTrayIcon's tip "".
TEST_F(TrayCommTest, LeftOutOptionalArgumentsTakeTheirDefaults)
{
    StartTray();
    const std::string one = Icons("one.ico"), two = Icons("two.ico");
    struct Case {
        const char* method;
        std::vector<CWire> args;
        std::vector<std::string> shell;
    };
    // These rows build on each other as well: the overlay is put on one.ico, taken off again and
    // the icon greyed, before ChangeTrayIcon moves it to two.ico.
    const Case cases[] = {
        {"HideTrayIcon", {}, {"hide 1"}},
        {"ShowTrayIcon", {}, {"show 1"}},
        {"AddOverlayToTrayIcon", {S("overlay.ico")}, {"modify 1 " + Cached("one.ico", "overlay.ico")}},
        {"RemoveOverlayFromTrayIcon", {}, {"modify 1 " + one}},
        {"InactivateTrayIcon", {}, {"modify 1 " + Grey("one.ico")}},
        {"SetTrayIconToolTip", {S(Tips("One"))}, {"tip 1 \nOne (en)"}},
        {"ChangeTrayIcon", {S("two.ico")}, {"modify 1 " + two}},
        {"DrawAdditionalTrayIcon", {I(2)}, {"draw 2 ", "tip 2 "}},
    };
    for (const Case& c : cases) {
        m_shell.calls.clear();
        EXPECT_EQ("0", Call(c.method, c.args)) << c.method;
        EXPECT_EQ(c.shell, m_shell.calls) << c.method;
    }
    EXPECT_EQ("0 true", Call("IsTrayIconPresent", {I(2)}));
    // Checks the stored record as well as the shell call, so that a left-out tip is kept as an
    // empty text.
    EXPECT_EQ(L"", m_dialog->IconRecord(2).tip);
}

TEST_F(TrayCommTest, WithoutAControllerCallsDoNothingAndAnswerByTheRules)
{
    StartTray(false);
    struct Case {
        const char* method;
        std::vector<CWire> args;
        std::string reply;
    };
    // AlertUser answers 1 here just as it does with a controller, which lets other tests use it as
    // a plain sign that the server is alive. The remaining rows answer result 0 with empty, false
    // or unchanged outputs.
    const Case cases[] = {
        {"AlertUser", {S("x")}, "1"},
        {"ShowDialogBox", {S(DialogRequest("None"))}, "0 \"\""},
        {"SendWindowsMessage", {S("<M Message=\"16\"/>")}, "0 \"\""},
        // The cookie comes back as it went, even with a show that is wrong.
        {"ShowBrowserWnd", {U(5), S("u"), U(7)}, "0 7"},
        {"ShowBrowserWnd", {U(1), S("u"), U(7)}, "0 7"},
        {"IsTrayIconPresent", {I(1)}, "0 false"},
        {"HideTrayIcon", {I(1)}, "0"},
        {"HideTrayIcon", {}, "0"},
        {"Reinitialize", {S("SysTrayConfig.xml")}, "0"},
        {"StartBubbleMessageMonitor", {U(10)}, "0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.reply, Call(c.method, c.args)) << c.method;
    // ShowDialogBox was answered at once with an empty text, so no window may have been opened for
    // it.
    EXPECT_TRUE(Boxes().empty());
    EXPECT_TRUE(m_shell.calls.empty());
}

// Two hosts wait on two boxes; the later box ends first. Calls go on being
// served while both are open.
TEST_F(TrayCommTest, BoxesAnswerTheirOwnCallersInAnyOrder)
{
    StartTray();
    auto first = CallLater("ShowDialogBox", {S(DialogRequest("First"))});
    // The two calls come from separate threads and connections, so their order is not fixed by the
    // order of these lines. Waiting for each window makes sure that First is open before Second is
    // asked for.
    ASSERT_TRUE(ServeUntil([] { return BoxTitled("First") != nullptr; }, "the box First"));
    auto second = CallLater("ShowMessageBox", {S(DialogRequest("Second"))});
    ASSERT_TRUE(ServeUntil([] { return BoxTitled("Second") != nullptr; }, "the box Second"));
    // This goes over a third connection. The answer arrives while both boxes are open, so a box
    // must not hold up the event loop until it ends.
    EXPECT_EQ("0", Call("HideTrayIcon", {I(1)}));
    EXPECT_FALSE(first->Done());
    EXPECT_FALSE(second->Done());

    // Each box has to answer with its own button: Second gives No to its own caller while First is
    // still waiting, and First later gives Yes. Different buttons would show it if the two replies
    // were exchanged.
    BoxTitled("Second")->findChild<QPushButton*>("no")->click();
    EXPECT_EQ("0 " + Quote(std::to_string(CTimedMessageBox::kNo)), second->Reply());
    EXPECT_FALSE(first->Done());
    BoxTitled("First")->findChild<QPushButton*>("yes")->click();
    EXPECT_EQ("0 " + Quote(std::to_string(CTimedMessageBox::kYes)), first->Reply());
}

// Boxes open when the controller goes are answered at once as time-outs;
// their windows ending later, even after the server went, touch nothing
// that is gone, and later calls do nothing.
TEST_F(TrayCommTest, TheControllerGoingAnswersOpenBoxesAndLaterCallsDoNothing)
{
    StartTray();
    auto pending = CallLater("ShowDialogBox", {S(DialogRequest("Open"))});
    ASSERT_TRUE(ServeUntil([] { return BoxTitled("Open") != nullptr; }, "the box Open"));
    auto late = CallLater("ShowDialogBox", {S(DialogRequest("Late"))});
    ASSERT_TRUE(ServeUntil([] { return BoxTitled("Late") != nullptr; }, "the box Late"));

    // Detaching is what answers the open boxes, and it has to come before the controller is
    // destroyed, since the server would otherwise keep a pointer to a dead object.
    m_server->SetDialog(nullptr);
    m_dialog.reset();
    EXPECT_EQ("0 \"-1\"", pending->Reply());
    EXPECT_EQ("0 \"-1\"", late->Reply());
    // Taking the controller down may itself have recorded shell calls, so the list is emptied
    // before the two calls that must do nothing.
    m_shell.calls.clear();
    EXPECT_EQ("0", Call("HideTrayIcon", {I(1)}));
    EXPECT_EQ("0 false", Call("IsTrayIconPresent", {I(1)}));
    EXPECT_TRUE(m_shell.calls.empty());

    // The window has outlived the controller, and its caller has already been answered. The click
    // ends the box a second time from the server's view, and this must pass without effect.
    BoxTitled("Open")->findChild<QPushButton*>("yes")->click();
    EXPECT_TRUE(ServeUntil([] { return BoxTitled("Open") == nullptr; }, "the box Open to close"));
    // The same again with the server gone too: the box Late ends when neither the controller nor
    // the server it was opened through exists any more.
    m_server.reset();
    BoxTitled("Late")->findChild<QPushButton*>("yes")->click();
    EXPECT_TRUE(ServeUntil([] { return Boxes().empty(); }, "every box to close"));
}

// The object introspects as the document the program installs, and that
// document names the methods in their order with their arguments.
TEST_F(TrayCommTest, IntrospectionIsTheInstalledInterface)
{
    StartTray(false);
    const std::string introspected = CHostCall([&] {
                                         CCommClient client;
                                         // A failed connection needs no check of its own: the text
                                         // returned then lacks the interface, and the comparison
                                         // below fails.
                                         client.Connect(m_server->SocketPath());
                                         return client.Introspect();
                                     }).Reply();
    const std::string installed = CTrayCommServer::InterfaceXml();
    const std::size_t from = installed.find("  <interface");
    const std::size_t to = installed.find("</interface>\n");
    ASSERT_NE(std::string::npos, to);
    // Only the interface block is compared, because sd-bus puts its own standard interfaces and
    // the outer node around it. The closing tag with its line break is 13 characters long, so to +
    // 13 ends the block just behind it.
    EXPECT_NE(std::string::npos, introspected.find(installed.substr(from, to + 13 - from)));

    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(installed.c_str()));
    const pugi::xml_node iface = doc.child("node").child("interface");
    EXPECT_STREQ("Wardline.SysTrayAppComm", iface.attribute("name").value());
    std::vector<std::string> methods;
    for (pugi::xml_node m : iface.children("method")) {
        // Each method becomes one line of name and arguments, for instance "HideTrayIcon
        // in:i:nIconId out:i:result". Comparing such lines checks direction, type, name and
        // position together.
        std::string text = m.attribute("name").value();
        for (pugi::xml_node a : m.children("arg"))
            text += std::string(" ") + a.attribute("direction").value() + ":" + a.attribute("type").value() + ":" +
                    a.attribute("name").value();
        methods.push_back(text);
    }
    // Each expected method has the result code as its first output, with further outputs behind
    // it. CCommClient::Call prints the values in that order.
    const std::string r = " out:i:result";
    const std::vector<std::string> expected = {
        "SendWindowsMessage in:s:bstrMsg" + r + " out:s:pbstrResult",
        "AlertUser in:s:bstrMessage" + r,
        "ShowMessageBox in:s:bstrMessage" + r + " out:s:bstrResult",
        "ShowDialogBox in:s:bstrMessage" + r + " out:s:bstrResult",
        "OverlayIcon in:s:bstrIconName" + r,
        "InactivateIcon" + r,
        "ResetIcon" + r,
        "SetToolTip in:s:bstrTooltip" + r,
        "SetDefaultMenu in:s:bstrMenu" + r,
        "DrawSecondaryTrayIcon in:s:bstrIcon in:s:bstrTooltip" + r,
        "RemoveSecondaryTrayIcon" + r,
        "SetToolTipForSecondaryIcon in:s:bstrTooltip in:s:bstrPercent" + r,
        "Reinitialize in:s:bstrConfigFileName" + r,
        "ChangeLanguage in:s:bstrLanguage" + r,
        "ShowBrowserWnd in:u:show in:s:url in:u:cookie" + r + " out:u:cookie",
        "SetWindowToForeground in:s:bstrMessage" + r,
        "StartUI in:s:bstrParam" + r,
        "ShowBubbleNotification in:s:bstrXml" + r,
        "ShowBaseIcon in:s:bstrIcon" + r,
        "StartBubbleMessageMonitor in:u:time" + r,
        "StopBubbleMessageMonitor" + r,
        "AddOverlayToTrayIcon in:s:bstrOverlayIconFilename in:i:nIconId" + r,
        "RemoveOverlayFromTrayIcon in:i:nIconId" + r,
        "InactivateTrayIcon in:i:nIconId" + r,
        "SetTrayIconToolTip in:s:bstrTip in:i:nIconId" + r,
        "DrawAdditionalTrayIcon in:i:nIconId in:s:bstrTooltip" + r,
        "RemoveAdditionalTrayIcon in:i:nIconId" + r,
        "HideTrayIcon in:i:nIconId" + r,
        "ShowTrayIcon in:i:nIconId" + r,
        "ChangeTrayIcon in:s:bstrIconFilename in:i:nIconId" + r,
        "IsTrayIconPresent in:i:nIconId" + r + " out:b:bIconPresent",
    };
    EXPECT_EQ(expected, methods);
}

// A socket file that nothing listens on any more, as a dead tray leaves it.
void DeadSocket(const std::string& path, uid_t owner = ::geteuid())
{
    // Binding creates the socket file, and closing the descriptor does not remove it. Nothing ever
    // listens on it, so a connection attempt is refused, which is how a server can tell it from a
    // live one.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // One byte less than the field is copied into a zeroed structure, so the path stays
    // terminated. A longer path would be cut short and the file made under another name.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ::close(fd);
    // The group value -1 leaves the group as it is. Giving the file to another user needs root.
    ASSERT_EQ(0, ::lchown(path.c_str(), owner, static_cast<gid_t>(-1)));
}

mode_t ModeOf(const std::string& path)
{
    // Looks at the path itself and does not follow a link. Without the file type bits, a private
    // folder gives exactly 0700; 0 means there is nothing at the path.
    struct stat st = {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(TrayCommTest, TheSocketFolderMustBeTheUsersOwnAndOnlyADeadTraysSocketGoes)
{
    App();
    struct Case {
        const char* name;
        std::function<void(const std::string& folder)> arrange;
        std::string error; // "" when the server listens
    };
    // Nothing is ever created under this name, so the link in its row leads nowhere; it has to be
    // refused as a link, whatever it points to.
    const std::string elsewhere = Root() + "/elsewhere";
    const Case cases[] = {
        {"missing folder", [](const std::string&) {}, ""},
        {"folder others may enter", [](const std::string& f) { ASSERT_EQ(0, ::mkdir(f.c_str(), 0755)); }, ""},
        {"dead tray's socket",
         [](const std::string& f) {
             ASSERT_EQ(0, ::mkdir(f.c_str(), 0700));
             DeadSocket(f + "/comm");
         },
         ""},
        {"link to a folder",
         [&](const std::string& f) { ASSERT_EQ(0, ::symlink(elsewhere.c_str(), f.c_str())); },
         "is not a folder (or is a link)"},
        {"file in its place", [](const std::string& f) { QvTest::WriteFileBytes(f, "x"); },
         "is not a folder (or is a link)"},
        {"another user's folder",
         [](const std::string& f) {
             ASSERT_EQ(0, ::mkdir(f.c_str(), 0700));
             ASSERT_EQ(0, ::chown(f.c_str(), 65534, 65534));
         },
         "belongs to uid 65534, not to this user"},
        {"file at the socket",
         [](const std::string& f) {
             ASSERT_EQ(0, ::mkdir(f.c_str(), 0700));
             QvTest::WriteFileBytes(f + "/comm", "keep me");
         },
         "is there and is not a socket"},
        {"another user's socket",
         [](const std::string& f) {
             ASSERT_EQ(0, ::mkdir(f.c_str(), 0700));
             DeadSocket(f + "/comm", 65534);
         },
         "belongs to uid 65534"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Characters that mean something in a D-Bus address stay a path.
        const std::string runtime = Root() + "/rt" + std::to_string(++n) + ",a=b;c%";
        // Each row gets a runtime folder of its own, "rt1,a=b;c%" for the first, so nothing one
        // row leaves behind can affect the next. Only the outer folder is made here; `arrange`
        // decides what stands in the place of the traylamp folder inside it.
        ASSERT_EQ(0, ::mkdir(runtime.c_str(), 0700));
        const std::string folder = runtime + "/traylamp";
        c.arrange(folder);
        CTrayCommServer server;
        std::string error;
        const bool listening = server.Listen(runtime, error);
        if (!c.error.empty()) {
            EXPECT_FALSE(listening) << c.name;
            EXPECT_NE(std::string::npos, error.find(c.error)) << c.name << ": " << error;
            // After a refusal the server must not name a socket, since it does not own one.
            EXPECT_EQ("", server.SocketPath()) << c.name;
            continue;
        }
        ASSERT_TRUE(listening) << c.name << ": " << error;
        EXPECT_EQ(folder + "/comm", server.SocketPath());
        // Holds for a folder the server had to create and for one that was there already: the row
        // that starts with 0755 has to end with 0700.
        EXPECT_EQ(0700u, ModeOf(folder)) << c.name;
        // A real call over the path shows that both the server and the client encode the comma,
        // equals sign, semicolon and percent sign in the address. A file with the right name alone
        // would not prove that.
        EXPECT_EQ("1", CHostCall([&] {
                           CCommClient client;
                           const int r = client.Connect(server.SocketPath());
                           return r < 0 ? "connect " + std::to_string(r) : client.Call("AlertUser", {S("x")});
                       }).Reply())
            << c.name;
    }
    // The file at the socket is the seventh row, hence rt7. A row added before it changes this
    // number.
    EXPECT_EQ("keep me", QvTest::ReadFileBytes(Root() + "/rt7,a=b;c%/traylamp/comm"));
    std::string error;
    // A relative folder would depend on the directory the tray happens to run in, so it is refused
    // before anything is made.
    EXPECT_FALSE(CTrayCommServer().Listen("run", error));
    EXPECT_NE(std::string::npos, error.find("is not an absolute path"));
}

// A second server finds the first alive and leaves it; a server takes its
// own socket along and no other.
TEST_F(TrayCommTest, ALiveTraysSocketIsKeptAndEachServerRemovesOnlyItsOwn)
{
    StartTray(false);
    const std::string path = m_server->SocketPath();
    std::string error;
    {
        // The inner block ends the second server before the next call is made. The answer to that
        // call shows that neither its failed start nor its destruction took the first server's
        // socket away.
        CTrayCommServer second;
        EXPECT_FALSE(second.Listen(Runtime(), error));
        EXPECT_EQ("another tray already serves " + path, error);
    }
    EXPECT_EQ("1", Call("AlertUser", {S("x")}));
    // Dropped here because a connection belongs to one server; the next Call would otherwise go on
    // using it after that server has gone.
    m_host.reset();

    m_server.reset();
    struct stat st = {};
    EXPECT_NE(0, ::lstat(path.c_str(), &st));

    // A socket that took the place of ours is not ours to remove.
    StartTray(false);
    // The path stays the same, but another file now stands there. The server has to notice this
    // when it ends and leave the newcomer alone, so a match of the path is not enough.
    ASSERT_EQ(0, ::unlink(path.c_str()));
    DeadSocket(path);
    m_server.reset();
    EXPECT_EQ(0, ::lstat(path.c_str(), &st));
}

// A listener that accepts nothing (its backlog full) is alive: the next
// server neither waits on it nor removes its socket.
TEST_F(TrayCommTest, AListenerThatAcceptsNothingIsNotTakenForDead)
{
    App();
    const std::string folder = Runtime() + "/traylamp", path = folder + "/comm";
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
    Platform::CFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(0, ::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, ::listen(listener.Get(), 0));
    // Holds the clients until the test ends, so that their connections stay queued while the
    // server under test tries the path.
    std::vector<Platform::CFd> queued;
    // The clients do not block, so once the queue is full connect fails with EAGAIN instead of
    // hanging the test. 64 is an upper limit; with a backlog of 0 the queue fills long before
    // that.
    for (int i = 0; i < 64; ++i) {
        Platform::CFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (::connect(client.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ASSERT_EQ(EAGAIN, errno);
            break;
        }
        queued.push_back(std::move(client));
    }
    CTrayCommServer server;
    std::string error;
    // A full queue is not a refused connection. A server that took every failed connect for a dead
    // tray would delete the socket of a living one.
    EXPECT_FALSE(server.Listen(Runtime(), error));
    EXPECT_EQ("another tray already serves " + path, error);
    struct stat st = {};
    ASSERT_EQ(0, ::lstat(path.c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

// Trays starting at once on one folder: one serves, the others say why
// not, and none has replaced the socket of the one that serves.
TEST_F(TrayCommTest, OfTraysStartingTogetherOneServesAndKeepsItsSocket)
{
    // The test program starts itself again as the child. readlink does not terminate its result,
    // so the length it returns is used to build the string.
    char self[PATH_MAX] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    const std::string runtime = Root() + "/together";
    ASSERT_EQ(0, ::mkdir(runtime.c_str(), 0700));
    std::vector<std::unique_ptr<CChild>> trays;
    // All four are started before any output is read, so that they really compete for the folder.
    // Waiting for each one in turn would test nothing but a late start.
    for (int i = 0; i < 4; ++i) {
        trays.push_back(std::make_unique<CChild>());
        ASSERT_TRUE(trays.back()->Start({std::string(self, std::size_t(n)), "--gtest_filter=TrayCommPeer.Child"},
                                        {"QV_COMM_SERVE=" + runtime}));
    }
    std::vector<std::string> serving, refused;
    for (auto& tray : trays) {
        std::string line;
        // The children are test programs and print lines of their own, which are skipped until one
        // begins with "listening " or "failed ". An empty line ends the wait as well and counts as
        // refused, where the check of the messages below reports it.
        while ((line = tray->ReadLine(60000)).compare(0, 10, "listening ") != 0 &&
               line.compare(0, 7, "failed ") != 0 && !line.empty()) {
        }
        (line.compare(0, 10, "listening ") == 0 ? serving : refused).push_back(line);
    }
    ASSERT_EQ(1u, serving.size()) << ::testing::PrintToString(serving) << ::testing::PrintToString(refused);
    // Both messages are right for a loser: it may find the winner's socket already alive, or lose
    // the place while it is setting up its own.
    for (const std::string& line : refused)
        EXPECT_TRUE(line.find("another tray already serves") != std::string::npos ||
                    line.find("another tray took") != std::string::npos)
            << line;
    CCommClient host;
    // No CHostCall is needed here, because the server runs in another process and does not depend
    // on this thread's events.
    ASSERT_EQ(0, host.Connect(SysTray::TrayCommSocketPath(runtime)));
    EXPECT_EQ("1", host.Call("AlertUser", {S("x")}));
    for (auto& tray : trays) {
        // Closed input is the child's signal to stop. Its output is read to the end before waiting
        // for it, so a child still writing cannot get stuck on a full pipe.
        tray->CloseInput();
        const std::string rest = tray->ReadAll();
        const int status = tray->Wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << rest;
    }
}

// The child side of the peer tests: a host (QV_COMM_CLIENT=socket) that
// prints its AlertUser reply, or a tray's server (QV_COMM_SERVE=runtime
// folder) that serves until its input closes. Skips in a normal run.
TEST(TrayCommPeer, Child)
{
    const char* client = std::getenv("QV_COMM_CLIENT");
    const char* serve = std::getenv("QV_COMM_SERVE");
    if (!client && !serve)
        GTEST_SKIP() << "runs only as a child of the peer tests";
    if (client) {
        CCommClient host;
        const int r = host.Connect(client);
        const std::string reply = r < 0 ? "connect " + std::to_string(r) : host.Call("AlertUser", {S("x")});
        // ReplyAs looks for this "reply " at the start of a line, so that word and the line break
        // are part of what the two sides agree on.
        std::printf("reply %s\n", reply.c_str());
        std::fflush(stdout);
        return;
    }
    // Qt keeps referring to the argument count and array for as long as the application object
    // lives, so they are static.
    static int argc = 1;
    static char name[] = "Traylamp_tests";
    static char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    CTrayCommServer server;
    std::string error;
    const bool listening = server.Listen(serve, error);
    std::printf("%s\n", listening ? ("listening " + server.SocketPath()).c_str() : ("failed " + error).c_str());
    // The parent reads this line through a pipe while the child goes on running, so it must not
    // stay in the output buffer.
    std::fflush(stdout);
    for (;;) {
        // Waits for input without blocking, so events are served between the looks. When the
        // parent closes its end, poll reports that too and the loop ends; the server is then
        // destroyed and removes its socket. A server that failed to listen stays here as well, so
        // the parent can end every child in the same way.
        pollfd in = {0, POLLIN, 0};
        if (::poll(&in, 1, 0) > 0)
            break;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

class TrayCommPeerTest : public TrayCommTest {
protected:
    void SetUp() override
    {
        // Changing to another user needs root. The skip leaves SetUp at once, so the members stay
        // empty and TearDown has to cope with a server that was never made.
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to run peers as other users";
        TrayCommTest::SetUp();
        // Other users may pass through the test's folders, no further.
        ASSERT_EQ(0, ::chmod(Root().c_str(), 0711));
        char self[PATH_MAX] = {};
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        ASSERT_GT(n, 0);
        m_self = std::string(self, static_cast<std::size_t>(n));
    }
    // A host child's reply, the child running as `uid`.
    std::string ReplyAs(uid_t uid, const std::string& socket)
    {
        CChild child;
        // The same number is used for user and group, so the child does not keep a group that
        // could open the folders to it.
        if (!child.Start({m_self, "--gtest_filter=TrayCommPeer.Child"}, {"QV_COMM_CLIENT=" + socket}, uid, uid))
            return "not started";
        // The server in this process serves while the child runs.
        const std::string output = CHostCall([&] { return child.ReadAll(); }).Reply();
        child.Wait();
        const std::size_t at = output.find("\nreply ");
        if (at == std::string::npos)
            return "no reply in: " + output;
        // The marker with its leading line break is 7 characters long. If it is found at 5, the
        // reply starts at 12; with the next line break at 13 the length is 13 - 5 - 7 = 1, which
        // gives "1".
        return output.substr(at + 7, output.find('\n', at + 1) - at - 7);
    }
    std::string m_self;
};

// Refused peers fail to connect or lose the connection before any call.
bool Refused(const std::string& reply)
{
    // Both forms count, because the server may turn a peer away during the connection or when the
    // first call is sent. A reply from the controller starts with a number and matches neither.
    return reply.compare(0, 8, "connect ") == 0 || reply.compare(0, 6, "error ") == 0;
}

// Another user cannot reach the socket through the private folder, and is
// refused by the server itself when the folder is opened.
TEST_F(TrayCommPeerTest, AnotherUserIsRefused)
{
    StartTray();
    const std::string socket = m_server->SocketPath();
    // Error 13 is EACCES: with the folder at 0700 the connection fails in the file system, before
    // the server sees the peer.
    EXPECT_EQ("connect -13", ReplyAs(65534, socket));
    for (const std::string& path : {Runtime(), Runtime() + "/traylamp"})
        ASSERT_EQ(0, ::chmod(path.c_str(), 0711));
    // With the folders passable and the socket writable for everyone, file permissions no longer
    // stop the peer, so the refusal that follows has to come from the server's own check of the
    // user.
    ASSERT_EQ(0, ::chmod(socket.c_str(), 0666));
    const std::string reply = ReplyAs(65534, socket);
    EXPECT_TRUE(Refused(reply)) << reply;
    EXPECT_TRUE(m_shell.calls.empty());
    EXPECT_EQ("1", Call("AlertUser", {S("x")}));
}

// A tray of another user admits its owner and root, nobody else.
TEST_F(TrayCommPeerTest, TheOwnerAndRootAreAdmitted)
{
    const std::string runtime = Root() + "/nobody";
    ASSERT_EQ(0, ::mkdir(runtime.c_str(), 0700));
    ASSERT_EQ(0, ::chown(runtime.c_str(), 65534, 65534));
    CChild tray;
    // The runtime folder was given to uid 65534 first, since a server refuses a folder that is not
    // its own user's.
    ASSERT_TRUE(tray.Start({m_self, "--gtest_filter=TrayCommPeer.Child"}, {"QV_COMM_SERVE=" + runtime}, 65534, 65534));
    std::string line;
    while ((line = tray.ReadLine(60000)).compare(0, 10, "listening ") != 0 && line.compare(0, 7, "failed ") != 0 &&
           !line.empty()) {
    }
    ASSERT_EQ("listening " + runtime + "/traylamp/comm", line);
    const std::string socket = line.substr(10);
    // Root gets in while the folders are still private, because file permissions do not hold it
    // back.
    EXPECT_EQ("1", ReplyAs(0, socket));
    for (const std::string& path : {runtime, runtime + "/traylamp"})
        ASSERT_EQ(0, ::chmod(path.c_str(), 0711));
    ASSERT_EQ(0, ::chmod(socket.c_str(), 0666));
    EXPECT_EQ("1", ReplyAs(65534, socket));
    // User 65533 is neither the owner nor root. It comes after the permissions were opened, so the
    // difference from the owner's answer just above lies in the server's decision alone.
    const std::string stranger = ReplyAs(65533, socket);
    EXPECT_TRUE(Refused(stranger)) << stranger;
    tray.CloseInput();
    tray.ReadAll();
    const int status = tray.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The real program serves the host once its tray runs, for its own user
// and for root, and takes its socket along when it ends.
class TrayCommProgram : public CTrayProgramTest {
protected:
    // The socket of the tray of `uid` once it is there; "" if the run ended
    // or it is not there after kPatience.
    std::string SocketOf(uid_t uid, const CTrayRun& run)
    {
        const std::string path = SysTray::TrayCommSocketPath(Runtime(uid));
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            struct stat st = {};
            if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
                return path;
            int status = 0;
            // With WNOHANG, 0 means that the program is still running. Anything else means it has
            // ended, and the search stops at once instead of using up the full 60 seconds.
            if (::waitpid(run.Pid(), &status, WNOHANG) != 0)
                return std::string();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::string();
    }
};

TEST_F(TrayCommProgram, TheRunningTrayAnswersItsUserAndRoot)
{
    for (const uid_t uid : {::geteuid(), uid_t(65534)}) {
        // Only root can start the program as another user; for other testers the loop covers their
        // own account and leaves this round out.
        if (uid == 65534 && ::geteuid() != 0)
            continue;
        SCOPED_TRACE(uid);
        CTrayRun tray;
        ASSERT_TRUE(Run(tray, {}, "tray", uid, uid == 65534 ? 65534 : ::getegid()));
        const std::string socket = SocketOf(uid, tray);
        ASSERT_NE("", socket) << QvTest::ReadFileBytes(Output("tray")) << Logged(uid);
        CCommClient host;
        ASSERT_EQ(0, host.Connect(socket));
        const std::pair<std::string, std::vector<CWire>> calls[] = {
            {"AlertUser", {S("x")}},
            {"IsTrayIconPresent", {I(1)}},
            {"IsTrayIconPresent", {I(2)}},
            {"HideTrayIcon", {I(1)}},
            {"ShowTrayIcon", {I(1)}},
            {"SetDefaultMenu", {S("Open")}},
            {"SetDefaultMenu", {S("Nobody")}},
            {"ShowBrowserWnd", {U(1), S("https://example.invalid/"), U(7)}},
            {"ShowDialogBox", {S(DialogRequest("Timed", "1"))}},
        };
        std::vector<std::string> replies;
        // The method name is put in front of each reply, so a difference in the compared lists
        // shows which call it belongs to, even where a method is called twice.
        for (const auto& [method, args] : calls)
            replies.push_back(method + " " + host.Call(method, args));
        const std::vector<std::string> expected = {
            "AlertUser 1",
            "IsTrayIconPresent 0 true",
            "IsTrayIconPresent 0 false",
            "HideTrayIcon 0",
            "ShowTrayIcon 0",
            "SetDefaultMenu 0",
            "SetDefaultMenu 1",
            "ShowBrowserWnd " + std::to_string(SysTray::kCommInvalidArg) + " 0",
            "ShowDialogBox 0 \"-1\"",
        };
        EXPECT_EQ(expected, replies) << QvTest::ReadFileBytes(Output("tray")) << Logged(uid);
        // "-1" is also a failed box's answer: this one ran out.
        EXPECT_EQ(1u, CountOf(Logged(uid), kBoxTimedOut)) << Logged(uid);
        // SIGTERM has to lead to an orderly end with exit status 0. A program killed outright
        // would leave its socket file behind, which the last check would find.
        tray.Signal(SIGTERM);
        EXPECT_TRUE(ExitedWith(tray.Wait(), 0)) << QvTest::ReadFileBytes(Output("tray"));
        struct stat st = {};
        EXPECT_NE(0, ::lstat(socket.c_str(), &st));
    }
}

} // namespace
