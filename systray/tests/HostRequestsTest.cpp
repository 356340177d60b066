// The host's XML requests on the tray controller: the boxes and balloons
// they show, what an unreadable request gives, window messages refused with
// error 120, and the search for another program's window to bring forward.
#include "systray/boxes/TimedMessageBox.h"
#include "systray/dialog/WindowSystem.h"
#include "systray/tests/DialogFixture.h"

#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace TrayTest;
using Box = CTimedMessageBox;

// Boxes are kept, not shown: the test reads their layout and ends them.
class CRecordingViews : public IBoxViews {
public:
    // Holding the shared pointer keeps the box alive after the request has returned, so a test can
    // read its layout and later call Finish to deliver the answer.
    bool Show(const std::shared_ptr<CTimedMessageBox>& box) override
    {
        boxes.push_back(box);
        return true;
    }
    std::vector<std::shared_ptr<CTimedMessageBox>> boxes;
};

// Keeps a copy of each balloon record and reports success, so the tests can compare texts, flags
// and time-outs after the call.
class CHostRecordingNotifier : public INotifier {
public:
    bool ShowBalloon(const CNotifyIconRecord& record) override
    {
        balloons.push_back(record);
        return true;
    }
    unsigned LastError() const override { return 0; }
    std::vector<CNotifyIconRecord> balloons;
};

// Requests name texts by id and the dialog shows the value: "Head" comes out as "About us", and
// "Greet" with the params a and b as "Hello a and b".
constexpr char kRequestSkin[] = R"SKIN(<skin name="Tray"><form name="main" default="yes">
<language name="1033"><string id="Greet" value="Hello %1 and %2"/><string id="Head" value="About us"/>
<string id="Go" value="Go on"/><string id="Stop" value="Stop now"/></language>
</form></skin>)SKIN";

class HostRequestsTest : public TrayDialogTest {
protected:
    // A started dialog whose texts come from kRequestSkin.
    CSysTrayIconDlg& StartWith(bool views = true, IWindowSystem* windows = nullptr)
    {
        // Ends an earlier dialog before its skin and configuration files are rewritten, as a test
        // may call StartWith more than once.
        m_dialog.reset();
        QvTest::WriteFileBytes(Root() + "/tray.skn", kRequestSkin);
        WriteConfig(Config(kInitA));
        CTrayPorts ports = Ports();
        ports.notifier = &m_notifier;
        // A null port stands for a desktop that cannot show boxes. The windows port is null by
        // default, which means no display to search.
        ports.boxViews = views ? &m_views : nullptr;
        ports.windows = windows;
        m_dialog = std::make_unique<CSysTrayIconDlg>(L"", ports);
        m_dialog->InitializeDialog();
        EXPECT_TRUE(m_dialog->IsInitialized());
        return *m_dialog;
    }
    // Adds the root element the box and balloon requests must have. Tests of unreadable requests
    // pass their text without this helper.
    static std::wstring Request(const std::string& fields)
    {
        return Platform::Utf8ToWide("<WardkeepMessage>" + fields + "</WardkeepMessage>");
    }

    CRecordingViews m_views;
    CHostRecordingNotifier m_notifier;
};

// Flattens the buttons to "label=result", for instance "Go on=6", so that one vector comparison
// checks labels, results and order together.
std::vector<std::string> Labels(const CBoxLayout& layout)
{
    std::vector<std::string> out;
    for (const CBoxLayout::CButton& b : layout.buttons)
        out.push_back(Platform::WideToUtf8(b.label) + "=" + std::to_string(b.result));
    return out;
}

struct DialogCase {
    const char* name;
    std::string fields;
    CBoxLayout::Kind kind;
    std::string title, message;
    std::vector<std::string> buttons;
    // The result code of the button that has the focus, not its position: the second of two
    // buttons is 7 here, not 2.
    int focus;
    bool topmost;
    std::string warned; // "" when no field was refused
};

TEST_F(HostRequestsTest, DialogRequestsBuildTheBoxTheyDescribe)
{
    const std::string dlg = "<DialogClass>DIALOG_BOX</DialogClass>";
    const std::string twoButtons = "<Button1>Go</Button1><Button2>Stop</Button2>";
    // A single button answers 1, and a pair answers 6 and 7. With no button named, the box still
    // gets one, with an empty label and result 1. A field that is refused costs only that field:
    // the box is shown with the default in its place and a line is logged.
    const DialogCase cases[] = {
        {"two params, default button absent", dlg + "<Title>Head</Title><Message>Greet</Message><Param>a</Param>"
                                                    "<Param>b</Param>" + twoButtons,
         CBoxLayout::kDialog, "About us", "Hello a and b", {"Go on=6", "Stop now=7"}, Box::kYes, false, ""},
        {"one empty param", dlg + "<Message>Head</Message><Param></Param><Button1>Go</Button1>", CBoxLayout::kDialog,
         "", "About us", {"Go on=1"}, Box::kOk, false, ""},
        {"default 2, on top TRUE", dlg + twoButtons + "<DefaultButton>2</DefaultButton><WindowOnTop>TRUE</WindowOnTop>",
         CBoxLayout::kDialog, "", "", {"Go on=6", "Stop now=7"}, Box::kNo, true, ""},
        {"on top true", dlg + "<WindowOnTop> true </WindowOnTop>", CBoxLayout::kDialog, "", "", {"=1"}, Box::kOk,
         true, ""},
        {"on top FALSE", dlg + "<WindowOnTop>FALSE</WindowOnTop>", CBoxLayout::kDialog, "", "", {"=1"}, Box::kOk,
         false, ""},
        // Each field is looked for after the one found before: the Message
        // before the Title is lost, and so is Button2 before Button1.
        {"out of order", dlg + "<Message>Greet</Message><Title>Head</Title><Button2>Stop</Button2><Button1>Go</Button1>",
         CBoxLayout::kDialog, "About us", "", {"Go on=1"}, Box::kOk, false, ""},
        {"message box from flags", "<Title>Head</Title><Message>Greet</Message><Param>x</Param><Param>y</Param>"
                                   "<Flags>36</Flags>",
         CBoxLayout::kMessageBox, "About us", "Hello x and y", {"&Yes=6", "&No=7"}, Box::kYes, false, ""},
        {"bad default button", dlg + twoButtons + "<DefaultButton>two</DefaultButton>", CBoxLayout::kDialog, "", "",
         {"Go on=6", "Stop now=7"}, Box::kYes, false, "ShowDialogBox : DefaultButton is not a decimal number"},
        {"bad flags", "<Flags>0x24</Flags>", CBoxLayout::kMessageBox, "", "", {"OK=1"}, Box::kOk, false,
         "ShowDialogBox : Flags is not a decimal number"},
    };
    StartWith();
    for (const DialogCase& c : cases) {
        SCOPED_TRACE(c.name);
        // One dialog serves all the rows, so the earlier boxes are dropped to make index 0 this
        // row's box.
        m_views.boxes.clear();
        // The log keeps growing through the test. Searching from the mark stops a row from passing
        // on a line written by an earlier one.
        const std::size_t mark = LogText().size();
        // Starts at 0, which none of the rows uses as a button result, so an answer given too
        // early shows up before Finish is called. The callback holds a reference to this local, so
        // the box has to be finished within the same pass.
        int answered = 0;
        ASSERT_TRUE(m_dialog->ShowDialogBox(Request(c.fields), [&](int result) { answered = result; }));
        ASSERT_EQ(1u, m_views.boxes.size());
        const CBoxLayout& layout = m_views.boxes[0]->Layout();
        EXPECT_EQ(c.kind, layout.kind);
        EXPECT_EQ(c.title, Platform::WideToUtf8(layout.title));
        EXPECT_EQ(c.message, Platform::WideToUtf8(layout.message));
        EXPECT_EQ(c.buttons, Labels(layout));
        EXPECT_EQ(c.focus, layout.focusResult);
        EXPECT_EQ(c.topmost, layout.topmost);
        // No row has a Timeout field, and -1 is what a box without a countdown reports.
        EXPECT_EQ(-1, m_views.boxes[0]->RemainingMs());
        if (!c.warned.empty()) {
            EXPECT_NE(std::string::npos, LogText().find(c.warned, mark));
        }
        // The box's end is the caller's answer.
        EXPECT_EQ(0, answered);
        m_views.boxes[0]->Finish(c.focus);
        EXPECT_EQ(c.focus, answered);
    }
}

TEST_F(HostRequestsTest, DialogTimeoutIsPassedAndABadOneIsNone)
{
    StartWith();
    ASSERT_TRUE(m_dialog->ShowDialogBox(Request("<Timeout>600000</Timeout>"), nullptr));
    ASSERT_TRUE(m_dialog->ShowDialogBox(Request("<Timeout>-5</Timeout>"), nullptr));
    ASSERT_EQ(2u, m_views.boxes.size());
    // Counting down from 600000: a box with no time-out would say -1.
    EXPECT_GT(m_views.boxes[0]->RemainingMs(), 0);
    // A range, because time passes between the request and the check. Ten minutes is long enough
    // for the count not to reach 0 on a slow machine.
    EXPECT_LE(m_views.boxes[0]->RemainingMs(), 600000);
    EXPECT_EQ(-1, m_views.boxes[1]->RemainingMs());
    EXPECT_NE(std::string::npos, Logged().find("ShowDialogBox : Timeout is not a decimal number"));
}

TEST_F(HostRequestsTest, UnreadableDialogRequestsShowNothing)
{
    StartWith();
    // In order: nothing at all, a root element left open, a wrong root element, and a field
    // without the root around it.
    for (const char* request : {"", "<WardkeepMessage><Title>x</Title>", "<Other><Title>x</Title></Other>",
                                "<Title>x</Title>"}) {
        SCOPED_TRACE(request);
        const std::size_t mark = LogText().size();
        bool answered = false;
        // An unreadable request returns false and never calls back, so a caller must not wait for
        // an answer after false.
        EXPECT_FALSE(m_dialog->ShowDialogBox(Platform::Utf8ToWide(request), [&](int) { answered = true; }));
        EXPECT_FALSE(answered);
        EXPECT_EQ(1, Count(LogText().substr(mark), "ShowDialogBox : Invalid XML DOM."));
    }
    EXPECT_TRUE(m_views.boxes.empty());
}

// With no box port the request still counts as accepted. The callback runs before ShowDialogBox
// returns, which is why the answer can be checked on the very next line.
TEST_F(HostRequestsTest, WithoutBoxWindowsTheAnswerIsMinusOneAtOnce)
{
    StartWith(false);
    int answered = 0;
    EXPECT_TRUE(m_dialog->ShowDialogBox(Request("<Message>Head</Message>"), [&](int result) { answered = result; }));
    EXPECT_EQ(-1, answered);
}

TEST_F(HostRequestsTest, BalloonRequestsShowTheirTextsAndKeepThePreviousAction)
{
    CSysTrayIconDlg& dialog = StartWith();
    ASSERT_TRUE(dialog.ShowBubbleNotification(
        Request("<Title>Head</Title><Message>Greet</Message><Param>a</Param><Param>b</Param>"
                "<Timeout>5000</Timeout><InfoFlags>2</InfoFlags><Action>Open</Action>")));
    ASSERT_EQ(1u, m_notifier.balloons.size());
    EXPECT_EQ(L"About us", m_notifier.balloons[0].infoTitle);
    EXPECT_EQ(L"Hello a and b", m_notifier.balloons[0].infoText);
    EXPECT_EQ(5000u, m_notifier.balloons[0].infoTimeoutMs);
    EXPECT_EQ(2u, m_notifier.balloons[0].infoFlags);
    EXPECT_EQ(L"Open", dialog.PendingBalloonAction());

    // Defaults, and the action of the balloon before stays.
    ASSERT_TRUE(dialog.ShowBubbleNotification(Request("<Message>Head</Message><Timeout>soon</Timeout>")));
    ASSERT_EQ(2u, m_notifier.balloons.size());
    EXPECT_EQ(L"", m_notifier.balloons[1].infoTitle);
    EXPECT_EQ(L"About us", m_notifier.balloons[1].infoText);
    // A time-out that is not a number is logged and replaced by 10000 ms. The balloon itself is
    // still shown.
    EXPECT_EQ(10000u, m_notifier.balloons[1].infoTimeoutMs);
    EXPECT_EQ(0u, m_notifier.balloons[1].infoFlags);
    EXPECT_EQ(L"Open", dialog.PendingBalloonAction());
    EXPECT_NE(std::string::npos, Logged().find("ShowBubbleNotification : Timeout is not a decimal number"));

    // No message, or no readable request: no balloon.
    const std::size_t mark = LogText().size();
    EXPECT_FALSE(dialog.ShowBubbleNotification(Request("<Title>Head</Title><Action>ExecuteDefaultMenu</Action>")));
    // The action is taken over although the missing message means no balloon appears. The pending
    // action can therefore belong to a request that showed nothing.
    EXPECT_EQ(L"ExecuteDefaultMenu", dialog.PendingBalloonAction());
    for (const wchar_t* bad : {L"", L"<Message>Head</Message>", L"<WardkeepMessage><Message>Head"})
        EXPECT_FALSE(dialog.ShowBubbleNotification(bad));
    EXPECT_EQ(2u, m_notifier.balloons.size());
    // Three lines for the three unreadable requests. The mark was taken before the request without
    // a message, so this also shows that its refusal is not logged as bad XML.
    EXPECT_EQ(3, Count(LogText().substr(mark), "ShowBubbleNotification : Invalid XML DOM."));
}

struct MessageCase {
    const char* request;
    std::string result; // "unset" when untouched
    std::string logged;
};

// A request ends in one of two ways: one that cannot be read leaves the result untouched, and one
// that can be read sets it to FALSE with error 120.
TEST_F(HostRequestsTest, WindowMessagesAreNeverReportedSent)
{
    const std::string refused = "not sent: other programs' windows take no messages on this desktop. Error Code: 120";
    // LPARAM may be any text unless its type is int, in either case, and then it has to be a
    // number. A missing Message reads as 0. Numbers run up to 9223372036854775807 on both sides of
    // zero, so -9223372036854775808 is refused even though a signed 64-bit integer could hold it.
    const MessageCase cases[] = {
        {"", "unset", "SendWindowsMessage : Invalid XML DOM."},
        {"<Msg Message=\"16\"", "unset", "SendWindowsMessage : Invalid XML DOM."},
        {"<Msg Message=\"16\" ProcessID=\"12ab\"/>", "unset", "SendWindowsMessage : XML Exception."},
        {"<Msg Message=\"16\" LPARAM=\"text\" LPARAM_type=\"INT\"/>", "unset", "SendWindowsMessage : XML Exception."},
        {"<Msg Message=\"16\" ClassName=\"C\" WndName=\"A | B\" LPARAM=\"text\"/>", "FALSE",
         "window message 16 " + refused},
        // A process with no window at all was once reported as sent to.
        {"<Msg Message=\"274\" ProcessID=\"4321\"/>", "FALSE", "window message 274 " + refused},
        {"<Msg LPARAM=\"-7\" LPARAM_type=\"int\" ChildID=\"3\"/>", "FALSE", "window message 0 " + refused},
        // The largest numbers were once refused as too large.
        {"<Msg Message=\"9223372036854775807\" WPARAM=\"9223372036854775800\" LPARAM=\"-9223372036854775807\" "
         "LPARAM_type=\"int\"/>",
         "FALSE", "window message 9223372036854775807 " + refused},
        {"<Msg Message=\"16\" WPARAM=\"9223372036854775808\"/>", "unset", "SendWindowsMessage : XML Exception."},
        {"<Msg Message=\"16\" LPARAM=\"-9223372036854775808\" LPARAM_type=\"int\"/>", "unset",
         "SendWindowsMessage : XML Exception."},
    };
    StartWith();
    for (const MessageCase& c : cases) {
        SCOPED_TRACE(c.request);
        const std::size_t mark = LogText().size();
        // Set anew for each row, so that "unset" afterwards proves the call did not write to it.
        std::wstring result = L"unset";
        m_dialog->SendWindowsMessage(Platform::Utf8ToWide(c.request), result);
        EXPECT_EQ(c.result, Platform::WideToUtf8(result));
        const std::string logged = LogText().substr(mark);
        EXPECT_EQ(1, Count(logged, c.logged)) << logged;
        EXPECT_EQ(c.result == "FALSE" ? 1 : 0, Count(logged, "Returning FALSE from SendWindows Message."));
        EXPECT_EQ(0, Count(logged, "TRUE"));
    }
}

// A display whose windows the test scripts: the window of the process
// shows at look `foundAt` (0: never); every connection shares the record.
class CScriptedWindows : public IWindowSystem {
public:
    // Shared through a shared_ptr by the test, its port and the connections made for searches, so
    // it stays valid after the dialog and port are gone. The lock guards the fields once searches
    // run, and the one condition variable serves both directions: the test waits for progress, and
    // the searches wait to be let go.
    struct CState {
        std::mutex lock;
        std::condition_variable changed;
        int foundAt = 0;
        bool activateFails = false;
        bool noConnection = false;
        // Looks wait while this holds.
        bool held = false;
        // Opening a connection waits while this holds, as on a stalled
        // X server (at most 20 s, so a wrong caller cannot hang the test).
        bool connectHeld = false;
        bool connecting = false;
        std::thread::id connectedFrom;
        // Counts attempts, so it rises even when noConnection makes the connector return null. The
        // count of open connections does not.
        int connections = 0;
        // Connections made by the connector and not yet gone.
        int open = 0;
        // Raised before a look waits on held, while calls is filled after the wait. A test can
        // thus see that searches have reached their first look and are standing still there.
        int looks = 0;
        std::vector<std::string> calls;
    };
    // The port a test builds itself is not counted. Otherwise its destruction would lower open
    // below the number of live connections.
    explicit CScriptedWindows(std::shared_ptr<CState> state, bool counted = false)
        : m_state(std::move(state)), m_counted(counted)
    {
    }
    ~CScriptedWindows() override
    {
        // The lock is released at the end of this body, before the member m_state lets go of the
        // state, so the mutex cannot be destroyed while it is held.
        std::lock_guard<std::mutex> hold(m_state->lock);
        m_state->open -= m_counted ? 1 : 0;
        m_state->changed.notify_all();
    }

    CConnector Connector() const override
    {
        // Captures the state and not this, so a search can still connect after the port that
        // handed out the connector has been destroyed.
        return [state = m_state]() -> std::unique_ptr<IWindowSystem> {
            std::unique_lock<std::mutex> hold(state->lock);
            ++state->connections;
            state->connectedFrom = std::this_thread::get_id();
            state->connecting = true;
            state->changed.notify_all();
            // Waiting releases the lock, which lets the test read the state while the connection
            // is stalled. When connectHeld is false, this passes straight through.
            state->changed.wait_for(hold, std::chrono::seconds(60), [&] { return !state->connectHeld; });
            state->connecting = false;
            if (state->noConnection)
                return nullptr;
            ++state->open;
            return std::make_unique<CScriptedWindows>(state, true);
        };
    }
    uint64_t FindWindowOfProcess(int64_t pid) override
    {
        std::unique_lock<std::mutex> hold(m_state->lock);
        ++m_state->looks;
        m_state->changed.notify_all();
        // This wait has no time limit: a test that sets held has to clear it and notify, or the
        // search stays here.
        m_state->changed.wait(hold, [&] { return !m_state->held; });
        m_state->calls.push_back("find " + std::to_string(pid));
        // With foundAt 3, the first two looks give 0, meaning no window, and the third and later
        // ones give the window's id. Looks are counted over all connections that share the state.
        return m_state->foundAt > 0 && m_state->looks >= m_state->foundAt ? 0x400007 : 0;
    }
    bool Activate(uint64_t window) override
    {
        std::lock_guard<std::mutex> hold(m_state->lock);
        // Recorded before the outcome is decided, so a refused activation appears in the calls
        // too.
        m_state->calls.push_back("activate " + std::to_string(window));
        m_state->changed.notify_all();
        return !m_state->activateFails;
    }

private:
    std::shared_ptr<CState> m_state;
    const bool m_counted;
};

struct SearchCase {
    const char* name;
    int foundAt;
    bool activateFails;
    bool found;
    int looks;
    std::string logged;
};

// Runs the search loop directly, without a dialog or a thread. The waits go into a vector instead
// of being slept, so the full course of 41 looks, with 40 waits of 500 ms or 20 seconds in all,
// takes no real time.
TEST(ForegroundSearch, LooksEveryHalfSecondUntilTheWindowShowsOrFortyOneLooks)
{
    // In the "refused" row the search still returns true: the result tells whether a window was
    // found, and a failed activation appears only in the log.
    const SearchCase cases[] = {
        {"at once", 1, false, true, 1, "Found Process to bring to Foreground"},
        {"third look", 3, false, true, 3, "Found Process to bring to Foreground"},
        {"last look", 41, false, true, 41, "Found Process to bring to Foreground"},
        {"never", 0, false, false, 41, "No window of Pid 77 to bring to foreground"},
        {"refused", 2, true, true, 2, "could not be asked to activate the window of Pid 77"},
    };
    for (const SearchCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = std::make_shared<CScriptedWindows::CState>();
        state->foundAt = c.foundAt;
        state->activateFails = c.activateFails;
        CScriptedWindows windows(state);
        std::vector<int> waits;
        const std::size_t mark = LogText().size();
        EXPECT_EQ(c.found, SysTray::ForegroundRetryThread(windows, 77, [&](int ms) { waits.push_back(ms); }));
        EXPECT_EQ(c.looks, state->looks);
        // One wait fewer than looks, as waiting happens between them: a window found at the third
        // look took two waits, and one found at once took none. Giving up after look 41 does not
        // wait again either.
        EXPECT_EQ(std::vector<int>(c.looks - 1, 500), waits);
        std::vector<std::string> expected(c.looks, "find 77");
        // Activation is asked for once, after the look that found the window. The id is logged in
        // decimal, so 0x400007 appears as 4194311.
        if (c.found)
            expected.push_back("activate " + std::to_string(0x400007));
        EXPECT_EQ(expected, state->calls);
        EXPECT_EQ(1, Count(LogText().substr(mark), c.logged));
    }
}

struct ForegroundCase {
    const char* request;
    std::string logged;
};

TEST_F(HostRequestsTest, ForegroundRequestsWithoutAProcessStartNoSearch)
{
    auto state = std::make_shared<CScriptedWindows::CState>();
    CScriptedWindows port(state);
    // A ProcessID that is 0 or absent is passed over without an error line. One that is negative,
    // too large or followed by other characters is refused with one.
    const ForegroundCase cases[] = {
        {"", "SetWindowToForeground : Invalid XML DOM."},
        {"<Fg ProcessID=\"1\"", "SetWindowToForeground : Invalid XML DOM."},
        {"<Fg ProcessID=\"0\"/>", ""},
        {"<Fg/>", ""},
        {"<Fg ProcessID=\"-3\"/>", "SetWindowToForeground : XML Exception."},
        {"<Fg ProcessID=\"99999999999\"/>", "SetWindowToForeground : XML Exception."},
        {"<Fg ProcessID=\"12 ; rm\"/>", "SetWindowToForeground : XML Exception."},
    };
    StartWith(true, &port);
    for (const ForegroundCase& c : cases) {
        SCOPED_TRACE(c.request);
        const std::size_t mark = LogText().size();
        EXPECT_EQ(0, m_dialog->SetWindowToForeground(Platform::Utf8ToWide(c.request)));
        const std::string logged = LogText().substr(mark);
        if (!c.logged.empty()) {
            EXPECT_EQ(1, Count(logged, c.logged)) << logged;
        }
        EXPECT_EQ(0, Count(logged, "Setting window to foreground"));
    }
    // No connection was even attempted, so the requests were turned away before a search could
    // begin.
    EXPECT_EQ(0, state->connections);
}

// Waits (60 s at most) until the log after `mark` holds `line`.
bool LogShows(std::size_t mark, const std::string& line)
{
    for (int i = 0; i < 6000; ++i) {
        if (Count(LogText().substr(mark), line) > 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST_F(HostRequestsTest, ForegroundWithoutADisplayFailsWithError120)
{
    auto state = std::make_shared<CScriptedWindows::CState>();
    state->noConnection = true;
    CScriptedWindows port(state);
    const std::string refused =
        "SetWindowToForeground : no X display to look for the window of Pid 4322 on. Error Code: 120";
    StartWith();
    // Without a windows port the refusal is logged during the call, so the log can be read at
    // once. With a port, the call returns 0 first and the same line comes later from the search,
    // hence LogShows below.
    EXPECT_EQ(0, m_dialog->SetWindowToForeground(L"<Fg ProcessID=\"4322\"/>"));
    EXPECT_EQ(1, Count(Logged(), refused));
    // A display that cannot be reached again is the same, told by the search.
    StartWith(true, &port);
    // Taken after the second start because the first half of the test has already logged the very
    // same line.
    const std::size_t mark = LogText().size();
    EXPECT_EQ(0, m_dialog->SetWindowToForeground(L"<Fg ProcessID=\"4322\"/>"));
    ASSERT_TRUE(LogShows(mark, refused));
    EXPECT_EQ(1, Count(LogText().substr(mark), refused));
    std::lock_guard<std::mutex> hold(state->lock);
    // One attempt to connect and no look: a failed connection ends the search without a retry.
    EXPECT_EQ(1, state->connections);
    EXPECT_EQ(0, state->looks);
}

TEST_F(HostRequestsTest, AStalledDisplayStallsOnlyTheSearch)
{
    auto state = std::make_shared<CScriptedWindows::CState>();
    state->foundAt = 1;
    state->connectHeld = true;
    CScriptedWindows port(state);
    StartWith(true, &port);
    EXPECT_EQ(0, m_dialog->SetWindowToForeground(L"<Fg ProcessID=\"4323\"/>"));
    std::unique_lock<std::mutex> hold(state->lock);
    // The count rises as the connector is entered, and connectHeld then keeps it there. While the
    // test holds the lock, the connector cannot move on, so the checks below see a steady state.
    ASSERT_TRUE(state->changed.wait_for(hold, std::chrono::seconds(60), [&] { return state->connections == 1; }));
    // The request came back while the connection was still being opened,
    // and it is opened elsewhere than on the tray's thread.
    EXPECT_TRUE(state->connecting);
    EXPECT_NE(std::this_thread::get_id(), state->connectedFrom);
    state->connectHeld = false;
    state->changed.notify_all();
    // open is 0 before the connection is made as well as after it has gone. The two recorded calls
    // rule out the earlier moment.
    ASSERT_TRUE(state->changed.wait_for(hold, std::chrono::seconds(60),
                                        [&] { return state->calls.size() == 2 && state->open == 0; }));
    // The extra parentheses keep the macro from splitting the braced list at its comma.
    EXPECT_EQ((std::vector<std::string>{"find 4323", "activate " + std::to_string(0x400007)}), state->calls);
}

TEST_F(HostRequestsTest, RepeatedRequestsForOneProcessRunOneSearch)
{
    auto state = std::make_shared<CScriptedWindows::CState>();
    state->foundAt = 1;
    // Keeps the first search at its first look, so it is certain to be still running when the
    // repeats arrive.
    state->held = true;
    CScriptedWindows port(state);
    StartWith(true, &port);
    const std::string repeated =
        "SetWindowToForeground : the search for Pid 2001 is running already; no second one is started.";
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(0, m_dialog->SetWindowToForeground(L"<Fg ProcessID=\"2001\"/>"));
    // The repeats took no slot: fifteen other processes still get theirs.
    for (int pid = 2002; pid <= 2016; ++pid)
        EXPECT_EQ(0, m_dialog->SetWindowToForeground(L"<Fg ProcessID=\"" + std::to_wstring(pid) + L"\"/>"));
    const std::string logged = Logged();
    // Twenty requests for one process start one search and log nineteen refusals. With the fifteen
    // others, that makes sixteen searches, which just fills the limit.
    EXPECT_EQ(19, Count(logged, repeated));
    EXPECT_EQ(0, Count(logged, "searches are running"));
    std::unique_lock<std::mutex> hold(state->lock);
    // Once sixteen looks have begun, all the connections are open. Only then does waiting for open
    // to fall to 0 show that the searches have ended.
    ASSERT_TRUE(state->changed.wait_for(hold, std::chrono::seconds(60), [&] { return state->looks == 16; }));
    EXPECT_EQ(16, state->connections);
    state->held = false;
    state->changed.notify_all();
    ASSERT_TRUE(state->changed.wait_for(hold, std::chrono::seconds(60), [&] { return state->open == 0; }));
    // The new search needs this lock to connect, so it is given up before the request and taken
    // again to wait for the result.
    hold.unlock();
    // Once its search ended, the process can be searched for again.
    const std::size_t mark = LogText().size();
    EXPECT_EQ(0, m_dialog->SetWindowToForeground(L"<Fg ProcessID=\"2001\"/>"));
    hold.lock();
    ASSERT_TRUE(state->changed.wait_for(hold, std::chrono::seconds(60),
                                        [&] { return state->open == 0 && state->looks == 17; }));
    EXPECT_EQ(17, state->connections);
    EXPECT_EQ(0, Count(LogText().substr(mark), "is running already"));
}

TEST_F(HostRequestsTest, ForegroundSearchRunsOnItsOwnConnectionBeyondTheDialog)
{
    auto state = std::make_shared<CScriptedWindows::CState>();
    state->foundAt = 1;
    {
        CScriptedWindows port(state);
        StartWith(true, &port);
        // The blanks around the number are accepted: the search runs for 4321.
        EXPECT_EQ(0, m_dialog->SetWindowToForeground(L"<Fg ProcessID=\" 4321 \"/>"));
        // The dialog and its port may go at once: the search holds neither.
        m_dialog.reset();
    }
    std::unique_lock<std::mutex> hold(state->lock);
    ASSERT_TRUE(state->changed.wait_for(hold, std::chrono::seconds(60), [&] { return state->calls.size() == 2 && state->open == 0; }));
    EXPECT_EQ((std::vector<std::string>{"find 4321", "activate " + std::to_string(0x400007)}), state->calls);
    EXPECT_EQ(1, state->connections);
    const std::string logged = Logged();
    EXPECT_NE(std::string::npos, logged.find("Setting window to foreground with Pid 4321"));
    EXPECT_NE(std::string::npos, logged.find("Found Process to bring to Foreground"));
}

TEST_F(HostRequestsTest, ABurstOfForegroundRequestsIsBounded)
{
    auto state = std::make_shared<CScriptedWindows::CState>();
    state->foundAt = 1;
    // With the looks held, no search can finish and free its slot during the loop, so the
    // seventeenth request is sure to meet a full house.
    state->held = true;
    CScriptedWindows port(state);
    StartWith(true, &port);
    for (int pid = 1001; pid <= 1017; ++pid)
        EXPECT_EQ(0, m_dialog->SetWindowToForeground(L"<Fg ProcessID=\"" + std::to_wstring(pid) + L"\"/>"));
    EXPECT_EQ(1, Count(Logged(), "SetWindowToForeground : 16 searches are running; the one for Pid 1017 is not started."));
    std::unique_lock<std::mutex> hold(state->lock);
    ASSERT_TRUE(state->changed.wait_for(hold, std::chrono::seconds(60), [&] { return state->looks == 16; }));
    state->held = false;
    state->changed.notify_all();
    // Every search ends and lets its connection go.
    ASSERT_TRUE(state->changed.wait_for(hold, std::chrono::seconds(60), [&] { return state->open == 0; }));
    // Sixteen connections for seventeen requests: the refused one never opened any.
    EXPECT_EQ(16, state->connections);
    EXPECT_EQ(16, Count(Logged(), "Found Process to bring to Foreground"));
    // "Pid 10" is a common prefix that matches 1001 to 1016, so one count covers the lines of all
    // sixteen searches.
    EXPECT_EQ(16, Count(Logged(), "Foreground search for Pid 10"));
    hold.unlock();
    // The slots are free again.
    const std::size_t mark = LogText().size();
    EXPECT_EQ(0, m_dialog->SetWindowToForeground(L"<Fg ProcessID=\"1018\"/>"));
    hold.lock();
    // Seventeen looks prove that the new search really ran. open alone would already be 0 before
    // it had started.
    ASSERT_TRUE(state->changed.wait_for(hold, std::chrono::seconds(60), [&] { return state->open == 0 && state->looks == 17; }));
    EXPECT_EQ(0, Count(LogText().substr(mark), "searches are running"));
}

TEST_F(HostRequestsTest, BalloonMonitorStartsStopsAndClampsItsTime)
{
    // Made without InitializeDialog, as the monitor can be started and stopped on a dialog that
    // has not been initialized.
    m_dialog = std::make_unique<CSysTrayIconDlg>(L"", Ports());
    // Nothing to stop yet.
    m_dialog->StopBubbleMessageMonitor();
    // The next start comes while this watch is still set and succeeds as well, so a caller need
    // not stop the monitor first.
    EXPECT_TRUE(m_dialog->StartBubbleMessageMonitor(3000));
    // The longest ask watches as long as the monitor can count.
    EXPECT_TRUE(m_dialog->StartBubbleMessageMonitor(UINT_MAX));
    // UINT_MAX, 4294967295, is cut down to 2147483647, the largest signed 32-bit number, as the
    // log shows. The second stop checks that stopping twice does no harm.
    m_dialog->StopBubbleMessageMonitor();
    m_dialog->StopBubbleMessageMonitor();
    const std::string logged = Logged();
    EXPECT_EQ(1, Count(logged, "Watching for 3000 ms"));
    EXPECT_EQ(1, Count(logged, "Watching for 2147483647 ms"));
    // Started again, the dialog's end stops it.
    EXPECT_TRUE(m_dialog->StartBubbleMessageMonitor(60000));
    // The watch is set for a minute, so the dialog is destroyed while its monitor is still
    // running.
    m_dialog.reset();
}

} // namespace
