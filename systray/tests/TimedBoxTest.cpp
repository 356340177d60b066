// The timed boxes with their real Qt windows on the offscreen platform:
// what each request shows, what each button answers, the time-out, and
// boxes open side by side, each answering its own caller.
#include "platform/text/Utf.h"
#include "systray/boxes/TimedMessageBox.h"
#include "systray/skins/SkinPaths.h"
#include "systray/tests/TrayTestSupport.h"
#include "systray/views/BoxViews.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/RunSelf.h"
#include "tests/support/Xvfb.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QWindow>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <csignal>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Drives CTimedMessageBox through CQtBoxViews and checks it from outside. A test passes a request
// to Show, finds the window among the application's top-level widgets, presses or closes it, and
// runs the event loop until the callback has stored the answer. The application, the registry
// values and the log are shared by the tests, so boxes are removed, the product name is deleted
// and the log is read from a mark. Time-outs run either on the real clock or on one the test moves
// by hand. The pictures need a different Qt platform and are therefore taken in a child process.
extern char** environ;

namespace {

using Box = CTimedMessageBox;

// The program's application, on the platform the test asks for when it
// makes it.
QApplication& TimedApp(const char* platform = "offscreen") { return QvTest::QtTestApp("Traylamp_tests", platform); }

// Clicks, timers and window events take effect only while the event loop runs, so a test waits
// here and not with a sleep. The result has to be checked: false means the condition never came
// true.
bool WaitFor(const std::function<bool()>& done) { return QvTest::PumpUntil(done); }

// The visible box windows, newest last.
std::vector<QDialog*> TimedBoxes()
{
    std::vector<QDialog*> boxes;
    // The search covers the whole application, so a box left over from an earlier step is counted
    // too. Hidden dialogs are skipped: a box that is closed but not yet deleted is already gone
    // for the tests.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(widget);
        if (dialog && dialog->isVisible() &&
            (dialog->objectName() == kTimedDialogName || dialog->objectName() == kTimedMessageBoxName))
            boxes.push_back(dialog);
    }
    return boxes;
}

// The shown buttons as "result:label", in their order on screen.
std::vector<std::string> ShownButtons(QDialog* box)
{
    std::vector<std::pair<int, std::string>> found;
    for (QPushButton* button : box->findChildren<QPushButton*>()) {
        // Asks whether the button would show with its box, so buttons that the box has hidden for
        // this request drop out.
        if (!button->isVisibleTo(box))
            continue;
        // The names carry the result: "button10" gives 10 from its seventh character on. A name of
        // neither kind gives 0, which then shows up in the comparison.
        const QString name = button->objectName();
        int result = 0;
        if (name == "yes")
            result = Box::kYes;
        else if (name == "ok")
            result = Box::kOk;
        else if (name == "no")
            result = Box::kNo;
        else if (name.startsWith("button"))
            result = name.mid(6).toInt();
        // Measured against the box and not the direct parent, so buttons in nested layouts can be
        // compared.
        const int x = button->mapTo(box, QPoint(0, 0)).x();
        found.push_back({x, std::to_string(result) + ":" + button->text().toStdString()});
    }
    // Pairs sort by x first, which gives the order from left to right.
    std::sort(found.begin(), found.end());
    std::vector<std::string> shown;
    for (const auto& f : found)
        shown.push_back(f.second);
    return shown;
}

// Dialog 129's buttons are named by their place, the message box's by
// their result.
QPushButton* ButtonOf(QDialog* box, int result)
{
    // Any result but kYes and kNo means the OK button here. The pointer is null when the box has
    // no such button, and the callers click it unchecked, so ask only for buttons the request
    // shows.
    if (box->objectName() == kTimedDialogName)
        return box->findChild<QPushButton*>(result == Box::kYes ? "yes" : result == Box::kNo ? "no" : "ok");
    return box->findChild<QPushButton*>(QStringLiteral("button%1").arg(result));
}

int FocusedResult(QDialog* box)
{
    // For a message box the default button is asked for, and "button7" gives 7; without a default
    // button the result is 0.
    if (auto* messageBox = qobject_cast<QMessageBox*>(box))
        return messageBox->defaultButton() ? messageBox->defaultButton()->objectName().mid(6).toInt() : 0;
    // focusWidget() names the child that has the focus within this window, even while the window
    // itself is not the active one.
    QWidget* focus = box->focusWidget();
    const QString name = focus ? focus->objectName() : QString();
    return name == "yes" ? Box::kYes : name == "ok" ? Box::kOk : name == "no" ? Box::kNo : 0;
}

// Gives each test its own program folder, an empty SystemTrayIcons in it, and a mark in the log.
// Boxes still open at the end are deleted, because TimedBoxes would find them in the next test.
class TimedBox : public QvTest::CTempRootTest {
protected:
    void SetUp() override
    {
        CTempRootTest::SetUp();
        // Qt needs its application object before the first widget is made.
        TimedApp();
        m_program = Root() + "/prog";
        ASSERT_EQ(0, ::mkdir(m_program.c_str(), 0755));
        // The folder starts empty, so the boxes have no icon unless a test writes trayicon.ico
        // into it.
        ASSERT_EQ(0, ::mkdir((m_program + "/SystemTrayIcons").c_str(), 0755));
        m_folders = std::make_unique<SysTray::CSkinFolders>(m_program, false, "Skins");
        // The log may already hold lines of earlier tests. Logged() returns only what follows this
        // point.
        m_logMark = TrayTest::LogText().size();
    }
    void TearDown() override
    {
        // TimedBoxes returns a list of its own, so deleting the windows does not disturb the loop.
        // It runs before the fixture's views and folders are destroyed.
        for (QDialog* box : TimedBoxes())
            delete box;
        CTempRootTest::TearDown();
    }

    // Holding the box lets a test ask for its remaining time after the window has changed or gone.
    struct CShown {
        std::shared_ptr<Box> box;
        // kNoAnswer until the box answers; outlives the test's windows.
        std::shared_ptr<int> answer;
    };
    CShown Show(const Box::CRequest& request, Box::Clock clock = Box::Clock())
    {
        // The callback shares ownership of the number. A box deleted as late as TearDown may still
        // answer, when the test's own variables no longer exist.
        auto answer = std::make_shared<int>(kNoAnswer);
        // The folders are passed as a plain pointer and stay owned by the fixture.
        auto box = Box::TimedMessageBox(m_views, request, [answer](int result) { *answer = result; },
                                        m_folders.get(), std::move(clock));
        return {box, answer};
    }
    std::string Logged() const { return TrayTest::LogText().substr(m_logMark); }

    // Must differ from every result a box can give, or an unanswered box would look like an
    // answered one.
    static constexpr int kNoAnswer = -1000;
    CQtBoxViews m_views;
    std::string m_program;
    std::unique_ptr<SysTray::CSkinFolders> m_folders;
    std::size_t m_logMark = 0;
};

using B = std::vector<std::string>;
const uint32_t kNoFlags = 0;

TEST_F(TimedBox, EachRequestShowsItsBoxAndEachButtonItsResult)
{
    // One request and all that is expected of it. The first fields, with the message at the end,
    // go into the request; dialog, title, buttons and focus describe the window; press is what the
    // test does and answer what the caller gets. The message has a default, so only the two cases
    // with markup spell it out.
    struct Case {
        const wchar_t* product; // HKLM Corrivon ProductName; null: none
        const wchar_t* dialogClass;
        uint32_t flags;
        int defaultButton;
        int topmost;
        const wchar_t* button1;
        const wchar_t* button2;
        bool dialog;
        std::string title;
        B buttons;
        int focus;
        int press; // a button's result, or kClose for the close button
        int answer;
        const wchar_t* message = L"The message";
    };
    // A dialog with an empty second button shows OK alone, result 1; with a second text it shows
    // yes and no, results 6 and 7. The product name goes before the title, and exactly "Plexara"
    // gets the registered sign, while "Plexarax" does not. Closing the window answers kClose for
    // the dialog, kOk for a message box with OK alone, and kCancel where there is a Cancel button.
    const Case cases[] = {
        // Dialog 129, by its class in any case: OK alone, labelled button 1.
        {nullptr, L"DIALOG_BOX", kNoFlags, 1, 0, L"Go on", L"", true, "T", B{"1:Go on"}, Box::kOk, Box::kOk, Box::kOk},
        {L"Plexara", L"dialog_box", kNoFlags, 1, 0, L"Fine", L"Not now", true, "Plexara\xC2\xAE - T",
         B{"6:Fine", "7:Not now"}, Box::kYes, Box::kNo, Box::kNo},
        {L"Acme", L"Dialog_Box", kNoFlags, 2, 1, L"Fine", L"Not now", true, "Acme - T", B{"6:Fine", "7:Not now"},
         Box::kNo, Box::kYes, Box::kYes},
        {nullptr, L"DIALOG_BOX", kNoFlags, 1, 0, L"Go on", L"Stop", true, "T", B{"6:Go on", "7:Stop"}, Box::kYes,
         Box::kClose, Box::kClose},
        // Message boxes from the flags; anything but "DIALOG_BOX" is one.
        {nullptr, L"", Box::MB_OK, 1, 0, L"ignored", L"", false, "T", B{"1:OK"}, Box::kOk, Box::kClose, Box::kOk},
        {L"Plexarax", L"MessageBox", Box::MB_OKCANCEL | Box::MB_ICONASTERISK, 1, 0, L"", L"", false,
         "Plexarax - T", B{"1:OK", "2:Cancel"}, Box::kOk, Box::kClose, Box::kCancel},
        {nullptr, L"dialogbox", Box::MB_YESNO | Box::MB_DEFBUTTON2 | Box::MB_ICONQUESTION, 1, 0, L"", L"", false,
         "T", B{"6:&Yes", "7:&No"}, Box::kNo, Box::kYes, Box::kYes},
        {nullptr, L"x", Box::MB_YESNOCANCEL | Box::MB_ICONHAND, 1, 0, L"", L"", false, "T",
         B{"6:&Yes", "7:&No", "2:Cancel"}, Box::kYes, Box::kNo, Box::kNo},
        {nullptr, L"x", Box::MB_ABORTRETRYIGNORE | Box::MB_DEFBUTTON3, 1, 0, L"", L"", false, "T",
         B{"3:&Abort", "4:&Retry", "5:&Ignore"}, Box::kIgnore, Box::kRetry, Box::kRetry},
        {nullptr, L"x", Box::MB_RETRYCANCEL | Box::MB_TOPMOST, 1, 0, L"", L"", false, "T",
         B{"4:&Retry", "2:Cancel"}, Box::kRetry, Box::kClose, Box::kCancel},
        // A default button beyond the last is the first.
        {nullptr, L"x", Box::MB_CANCELTRYCONTINUE | Box::MB_DEFBUTTON4 | Box::MB_ICONEXCLAMATION, 1, 0, L"", L"",
         false, "T", B{"2:Cancel", "10:&Try Again", "11:&Continue"}, Box::kCancel, Box::kContinue, Box::kContinue},
        // The host's text is never markup.
        {nullptr, L"DIALOG_BOX", kNoFlags, 1, 0, L"OK", L"", true, "T", B{"1:OK"}, Box::kOk, Box::kOk, Box::kOk,
         L"<b>x</b>"},
        {nullptr, L"x", Box::MB_OK, 1, 0, L"", L"", false, "T", B{"1:OK"}, Box::kOk, Box::kOk, Box::kOk,
         L"<b>x</b>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Platform::WideToUtf8(c.dialogClass) + " " + std::to_string(c.flags) + " " +
                     Platform::WideToUtf8(c.button2));
        // Set before the box is shown, since its title is expected to carry the name.
        if (c.product)
            TrayTest::SetHklmString(TrayTest::kCorrivon, L"ProductName", c.product);
        // The time-out is 0, so no box can disappear while it is being checked.
        Box::CRequest request{c.dialogClass, L"T", c.message, 0, c.flags, c.defaultButton, c.topmost,
                              c.button1, c.button2};
        const CShown shown = Show(request);
        std::vector<QDialog*> boxes = TimedBoxes();
        ASSERT_EQ(1u, boxes.size());
        QDialog* box = boxes[0];
        // No box blocks the program's other windows.
        EXPECT_FALSE(box->isModal());
        EXPECT_EQ(nullptr, QApplication::activeModalWidget());
        // A message box is searched for by the name Qt itself gives the text label of a
        // QMessageBox.
        auto* label = box->findChild<QLabel*>(c.dialog ? "message" : "qt_msgbox_label");
        ASSERT_NE(nullptr, label);
        EXPECT_EQ(Platform::WideToUtf8(c.message), label->text().toStdString());
        // With Qt's automatic format "<b>x</b>" would be drawn as a bold x. The text check alone
        // would not notice, because text() returns the same string either way.
        EXPECT_EQ(Qt::PlainText, label->textFormat());
        EXPECT_EQ(c.dialog ? kTimedDialogName : kTimedMessageBoxName, box->objectName().toStdString());
        EXPECT_EQ(c.title, box->windowTitle().toStdString());
        EXPECT_EQ(c.buttons, ShownButtons(box));
        EXPECT_EQ(c.focus, FocusedResult(box));
        // Either the field of the request or the flag is enough: the third case uses the field,
        // the MB_RETRYCANCEL case the flag.
        const bool topmost = c.topmost == 1 || (c.flags & Box::MB_TOPMOST) != 0;
        EXPECT_EQ(topmost, box->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        // close() takes the same way as the close button of the window frame, which no push button
        // of the box stands for.
        if (c.press == Box::kClose)
            box->close();
        else
            ButtonOf(box, c.press)->click();
        // The window has to be gone before the next case, which expects to find exactly one.
        ASSERT_TRUE(WaitFor([&] { return TimedBoxes().empty(); }));
        EXPECT_EQ(c.answer, *shown.answer);
        // Removes the name so that a case with a null product starts without one. The key may not
        // exist at all, as after the first case, hence the check.
        Platform::CRegKey key;
        if (Platform::CRegKey::Open(Platform::HKEY_LOCAL_MACHINE, TrayTest::kCorrivon, key) == 0)
            key.DeleteValue(L"ProductName");
    }
    // Read once after the loop, because the lines looked for come from different cases: dialogs
    // and message boxes, closed windows and pressed buttons.
    const std::string logged = Logged();
    EXPECT_NE(std::string::npos, logged.find("Creating a dialog box"));
    EXPECT_NE(std::string::npos, logged.find("Creating a Message box"));
    EXPECT_NE(std::string::npos, logged.find("EndDialog called with Close command"));
    EXPECT_NE(std::string::npos, logged.find("EndDialog called with YES / No / OK"));
    EXPECT_NE(std::string::npos, logged.find("SetForegroundWindow method succeeded in making window foreground"));
    EXPECT_EQ(std::string::npos, logged.find("SetForegroundWindow method failed"));
}

TEST_F(TimedBox, BoxesThatCannotBeClosedStayOpenAndUnknownButtonsShowNone)
{
    // Yes and No without Cancel leave no result that closing could mean, so the close request has
    // to be ignored.
    const CShown yesNo = Show({L"x", L"T", L"M", 0, Box::MB_YESNO, 1, 0, L"", L""});
    ASSERT_EQ(1u, TimedBoxes().size());
    TimedBoxes()[0]->close();
    // Gives a close that was only queued the chance to happen before the box is counted again.
    QCoreApplication::processEvents();
    ASSERT_EQ(1u, TimedBoxes().size());
    EXPECT_EQ(kNoAnswer, *yesNo.answer);
    // Esc is no button of dialog 129 either.
    const CShown dialog = Show({L"DIALOG_BOX", L"T", L"M", 0, 0, 1, 0, L"a", L"b"});
    // The message box from above is still open, so there are two now, and the dialog is picked by
    // its name.
    std::vector<QDialog*> boxes = TimedBoxes();
    ASSERT_EQ(2u, boxes.size());
    for (QDialog* box : boxes)
        if (box->objectName() == kTimedDialogName)
            box->reject();
    QCoreApplication::processEvents();
    EXPECT_EQ(2u, TimedBoxes().size());
    EXPECT_EQ(kNoAnswer, *dialog.answer);

    // 0x7 is none of the known button sets. The caller gets kFailed before Show returns, no third
    // window appears, and the log names the flags.
    const CShown refused = Show({L"x", L"T", L"M", 0, 0x7, 1, 0, L"", L""});
    EXPECT_EQ(Box::kFailed, *refused.answer);
    EXPECT_EQ(2u, TimedBoxes().size());
    EXPECT_NE(std::string::npos, Logged().find("Unknown message box buttons in the flags 0x7"));
}

TEST_F(TimedBox, TimeOutAnswersMinusOneAndTheProgramRunsOn)
{
    // 40 milliseconds on the real clock: the box must go away by itself, as nothing is pressed.
    const CShown dialog = Show({L"DIALOG_BOX", L"T", L"M", 40, 0, 1, 0, L"OK", L""});
    ASSERT_TRUE(WaitFor([&] { return *dialog.answer != kNoAnswer; }));
    EXPECT_EQ(Box::kTimedOut, *dialog.answer);
    EXPECT_TRUE(TimedBoxes().empty());
    // The program's own loop is untouched: its events still run.
    bool ran = false;
    // The timed-out box was the only window. A timer of 0 fires on the next pass of the loop, so
    // it shows that the loop still takes events after the last window has gone.
    QTimer::singleShot(0, [&ran] { ran = true; });
    EXPECT_TRUE(WaitFor([&] { return ran; }));
    EXPECT_FALSE(QCoreApplication::closingDown());

    // A box with Yes and No cannot be closed by the user, but its time-out must still end it.
    const CShown message = Show({L"", L"T", L"M", 40, Box::MB_YESNO, 1, 0, L"", L""});
    ASSERT_TRUE(WaitFor([&] { return *message.answer != kNoAnswer; }));
    EXPECT_EQ(Box::kTimedOut, *message.answer);
    EXPECT_NE(std::string::npos, Logged().find("The box timed out"));
}

// -1 is also the answer of a window taken down before its timer fired: that
// is no time-out, even when the deadline has passed.
TEST_F(TimedBox, AWindowGoneAfterItsDeadlineIsNoTimeOut)
{
    // A clock in milliseconds that moves only when the test changes the number. The lambda holds
    // it by shared pointer, so it stays valid for as long as the box keeps the clock.
    auto now = std::make_shared<int64_t>(1000);
    const CShown shown = Show({L"DIALOG_BOX", L"T", L"M", 5000, 0, 1, 0, L"OK", L""}, [now] { return *now; });
    ASSERT_EQ(1u, TimedBoxes().size());
    *now += 6000;
    // Started at 1000 with 5000 to run, the deadline is 6000 and the clock now shows 7000. The
    // real timer has not fired, so the window is still there.
    EXPECT_TRUE(shown.box->Expired());
    // The answer is checked right after this without running the loop, so destroying the window
    // has to give it at once.
    delete TimedBoxes()[0];
    EXPECT_EQ(Box::kFailed, *shown.answer);
    // Expired() was true, yet the log must not speak of a time-out: what counts is that the timer
    // ended the box, not what the clock says.
    EXPECT_EQ(std::string::npos, Logged().find("The box timed out"));
}

TEST_F(TimedBox, ZeroNeverTimesOutOnAnyClock)
{
    auto now = std::make_shared<int64_t>(1000);
    // Both boxes read the same clock, so each step below applies to both and only their time-outs
    // differ.
    const Box::Clock clock = [now] { return *now; };
    const CShown endless = Show({L"DIALOG_BOX", L"T", L"M", 0, 0, 1, 0, L"OK", L""}, clock);
    const CShown five = Show({L"DIALOG_BOX", L"T", L"M", 5000, 0, 1, 0, L"OK", L""}, clock);
    ASSERT_EQ(2u, TimedBoxes().size());
    // -1 stands for no limit. A 0 here would look like a box whose time has run out.
    EXPECT_EQ(-1, endless.box->RemainingMs());
    EXPECT_EQ(5000, five.box->RemainingMs());
    // Only the box with a time-out has a timer of its own.
    int timers = 0;
    // The timer is a child of the window under the name "timeout"; each box that has one adds 1 to
    // the sum.
    for (QDialog* box : TimedBoxes())
        timers += box->findChild<QTimer*>("timeout") != nullptr;
    EXPECT_EQ(1, timers);

    *now += 4999;
    // 4999 of 5000 milliseconds have passed and one is left. One step later, at exactly 5000, the
    // box counts as expired.
    EXPECT_FALSE(five.box->Expired());
    *now += 1;
    EXPECT_TRUE(five.box->Expired());
    *now += int64_t(10) * 365 * 24 * 3600 * 1000;
    // Ten years are 315,360,000,000 milliseconds, far beyond 32 bits. The sum starts with an
    // int64_t for that reason, and a box that kept its time in fewer bits could wrap and expire
    // here.
    EXPECT_FALSE(endless.box->Expired());
    EXPECT_EQ(-1, endless.box->RemainingMs());
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(kNoAnswer, *endless.answer);
}

// A box opened while another shows keeps its own texts, timer and answer:
// neither box's end touches the other, in either order.
TEST_F(TimedBox, TwoBoxesAtOnceEachAnswerItsOwnCaller)
{
    // The first box has two buttons and the second one, with different texts, so a mix-up shows in
    // the labels and in the results.
    CShown outer = Show({L"DIALOG_BOX", L"Outer", L"First", 0, 0, 1, 0, L"A", L"B"});
    CShown inner = Show({L"DIALOG_BOX", L"Inner", L"Second", 0, 0, 2, 0, L"C", L""});
    std::vector<QDialog*> boxes = TimedBoxes();
    ASSERT_EQ(2u, boxes.size());
    // Told apart by title, so the test does not depend on the order in which Qt lists its windows.
    QDialog* first = boxes[0]->windowTitle() == "Outer" ? boxes[0] : boxes[1];
    QDialog* second = first == boxes[0] ? boxes[1] : boxes[0];
    EXPECT_EQ("First", first->findChild<QLabel*>("message")->text().toStdString());
    EXPECT_EQ("Second", second->findChild<QLabel*>("message")->text().toStdString());
    // The later box is answered first; the earlier one must stay unanswered until its own button
    // is pressed.
    ButtonOf(second, Box::kOk)->click();
    ASSERT_TRUE(WaitFor([&] { return *inner.answer != kNoAnswer; }));
    EXPECT_EQ(Box::kOk, *inner.answer);
    EXPECT_EQ(kNoAnswer, *outer.answer);
    ButtonOf(first, Box::kNo)->click();
    ASSERT_TRUE(WaitFor([&] { return *outer.answer != kNoAnswer; }));
    EXPECT_EQ(Box::kNo, *outer.answer);

    // The outer box times out while the inner one shows: the inner one
    // stays and answers its own caller later.
    outer = Show({L"DIALOG_BOX", L"Outer", L"First", 30, 0, 1, 0, L"A", L""});
    inner = Show({L"", L"Inner", L"Second", 0, Box::MB_OKCANCEL, 1, 0, L"", L""});
    ASSERT_TRUE(WaitFor([&] { return *outer.answer != kNoAnswer; }));
    EXPECT_EQ(Box::kTimedOut, *outer.answer);
    // Fetched again because the pointers in the old list belong to windows that are gone.
    boxes = TimedBoxes();
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ("Inner", boxes[0]->windowTitle().toStdString());
    EXPECT_EQ(kNoAnswer, *inner.answer);
    ButtonOf(boxes[0], Box::kCancel)->click();
    ASSERT_TRUE(WaitFor([&] { return *inner.answer != kNoAnswer; }));
    EXPECT_EQ(Box::kCancel, *inner.answer);
}

TEST_F(TimedBox, TrayIconAtBothSizesAndAMissingOneLeavesNone)
{
    const CShown bare = Show({L"DIALOG_BOX", L"T", L"M", 0, 0, 1, 0, L"OK", L""});
    ASSERT_EQ(1u, TimedBoxes().size());
    // windowIcon() falls back to the icon of the application when a window has none of its own, so
    // it could not tell the difference. The attribute is set only when the window was given an
    // icon.
    EXPECT_FALSE(TimedBoxes()[0]->testAttribute(Qt::WA_SetWindowIcon));
    ButtonOf(TimedBoxes()[0], Box::kOk)->click();
    ASSERT_TRUE(WaitFor([&] { return *bare.answer == Box::kOk; }));

    // A single picture of 48 x 48, so neither 16 nor 32 is in the file and both sizes have to be
    // made from it.
    QImage image(48, 48, QImage::Format_ARGB32);
    image.fill(QColor(200, 30, 30, 255));
    ASSERT_TRUE(image.save(QString::fromStdString(m_program + "/SystemTrayIcons/trayicon.ico"), "ICO"));
    // The same folders object is used as for the box without an icon, so the file must be looked
    // for anew for each box.
    const CShown withIcon = Show({L"DIALOG_BOX", L"T", L"M", 0, 0, 1, 0, L"OK", L""});
    ASSERT_EQ(1u, TimedBoxes().size());
    QDialog* box = TimedBoxes()[0];
    EXPECT_TRUE(box->testAttribute(Qt::WA_SetWindowIcon));
    const QList<QSize> sizes = box->windowIcon().availableSizes();
    EXPECT_TRUE(sizes.contains(QSize(16, 16)));
    EXPECT_TRUE(sizes.contains(QSize(32, 32)));
    EXPECT_FALSE(box->findChild<QLabel*>("icon")->pixmap().isNull());
}

// The image decoder reads these as pictures; the tray's icon reader refuses
// them, and the box shows no icon of its own, as for a missing file.
TEST_F(TimedBox, MalformedTrayIconIsNotShown)
{
    // The cases start from a good icon file and change a few bytes each, so that just one field is
    // wrong at a time.
    const std::string good = QvTest::ReadFileBytes(std::string(QV_TRAY_ICON_DATA) + "/base.ico");
    ASSERT_FALSE(good.empty());
    // Overwrites as many bytes as it is given, so the length of the file and all offsets behind
    // the change stay the same. It works on a copy; the good bytes remain for the next case.
    auto with = [&good](std::size_t at, const std::string& bytes) { return std::string(good).replace(at, bytes.size(), bytes); };
    // An icon file starts with 6 bytes, the number of entries at 4, then entries of 16 bytes. The
    // first entry has its picture's offset at 18, and the bitmap header follows at 22 with its
    // height 8 bytes in. The height counts picture and mask together and must be even, so 33 is
    // wrong; 65535 entries reach past the end; offset 2 lies inside the header. The explicit
    // lengths keep the zero bytes, which would otherwise end the strings.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"directory past the end", with(4, std::string("\xff\xff", 2))},
        {"odd bitmap height", with(22 + 8, std::string("\x21\0\0\0", 4))},
        {"frame inside the directory", with(18, std::string("\x02\0\0\0", 4))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QvTest::WriteFileBytes(m_program + "/SystemTrayIcons/trayicon.ico", c.bytes);
        const CShown shown = Show({L"DIALOG_BOX", L"T", L"M", 0, 0, 1, 0, L"OK", L""});
        ASSERT_EQ(1u, TimedBoxes().size());
        QDialog* box = TimedBoxes()[0];
        // The bad file must leave the box as if there were no icon: none set on the window and
        // none in its icon label, while the box itself still opens and answers.
        EXPECT_FALSE(box->testAttribute(Qt::WA_SetWindowIcon));
        EXPECT_TRUE(box->findChild<QLabel*>("icon")->pixmap().isNull());
        EXPECT_NE(std::string::npos, Logged().find("trayicon.ico is not shown")) << Logged();
        // Ends this box before the next file is written, as each case expects to find a single
        // window.
        ButtonOf(box, Box::kOk)->click();
        ASSERT_TRUE(WaitFor([&] { return *shown.answer == Box::kOk; }));
    }
}

TEST_F(TimedBox, NoWindowAnswersMinusOneAtOnce)
{
    // A view that refuses each box, standing in for a screen on which no window can be opened.
    class CNoWindows : public IBoxViews {
    public:
        bool Show(const std::shared_ptr<Box>&) override { return false; }
    } none;
    int answer = 0;
    // The callback may hold a local by reference because the answer is expected before this call
    // returns; no event loop runs in between.
    Box::TimedMessageBox(none, {L"DIALOG_BOX", L"T", L"M", 0, 0, 1, 0, L"OK", L""},
                         [&answer](int result) { answer = result; }, m_folders.get());
    EXPECT_EQ(Box::kFailed, answer);
    EXPECT_NE(std::string::npos, Logged().find("The box could not be shown"));
}

// One picture of each box on a real X server: Xvfb started here, the boxes
// shown by a child run of this program, each window grabbed there.
const char kXvfbChild[] = "QV_TIMEDBOX_XVFB_SHOT";

TEST(TimedBoxXvfb, ChildShowsAndGrabs)
{
    const char* folder = std::getenv(kXvfbChild);
    if (!folder)
        GTEST_SKIP() << "runs as the child of TimedBoxXvfb.Screenshots";
    // Qt settles on its platform when the application object is made, and a process has one such
    // object at a time. The offscreen tests have already used theirs in the parent.
    TimedApp("xcb");
    CQtBoxViews views;
    const Box::CRequest requests[] = {
        {L"DIALOG_BOX", L"Update", L"A new version is ready. Install it now?", 0, 0, 1, 1, L"Install", L"Later"},
        {L"", L"Update", L"The update failed.", 0, Box::MB_RETRYCANCEL | Box::MB_ICONHAND, 1, 0, L"", L""},
    };
    // One at a time: a grab takes whatever lies on top.
    for (const Box::CRequest& request : requests) {
        // The returned box is dropped and the answer ignored: the window has to stay open without
        // the caller holding on to it.
        Box::TimedMessageBox(views, request, [](int) {});
        const std::vector<QDialog*> boxes = TimedBoxes();
        ASSERT_EQ(1u, boxes.size());
        QDialog* box = boxes[0];
        // An exposed window is one the server has put on screen. Before that there is nothing to
        // grab.
        ASSERT_TRUE(WaitFor([&] { return box->windowHandle() && box->windowHandle()->isExposed(); }));
        QCoreApplication::processEvents();
        auto* message = box->findChild<QLabel*>(box->objectName() == kTimedDialogName ? "message" : "qt_msgbox_label");
        ASSERT_NE(nullptr, message);
        // The place of the message text in the box, so that dark pixels of the frame, icon or
        // buttons do not count as text.
        const QRect area(message->mapTo(box, QPoint(0, 0)), message->size());
        QImage image;
        // The first frames may still be on their way to the server.
        ASSERT_TRUE(WaitFor([&] {
            // Grabbed again on each try. An empty picture has no height, so the loops do not run,
            // the count stays 0 and the wait goes on.
            image = box->screen()->grabWindow(box->winId()).toImage();
            int dark = 0;
            for (int y = area.top(); y <= area.bottom() && y < image.height(); ++y)
                for (int x = area.left(); x <= area.right() && x < image.width(); ++x)
                    dark += qGray(image.pixel(x, y)) < 96;
            return dark > 30; // the message is drawn
        }));
        // The file is named after the window's object name. The parent opens timedDialog.png and
        // timedMessageBox.png, so renaming a box window breaks it.
        const std::string shot = std::string(folder) + "/" + box->objectName().toStdString() + ".png";
        ASSERT_TRUE(image.save(QString::fromStdString(shot), "PNG"));
        // There is no fixture here to remove the window, and the next round expects exactly one.
        delete box;
    }
}

TEST(TimedBoxXvfb, Screenshots)
{
    if (::access("/usr/bin/Xvfb", X_OK) != 0)
        GTEST_SKIP() << "Xvfb is not installed";
    // Declared before the server and so destroyed after it: the folder that the server was started
    // with outlives it on an early return too.
    QvTest::CTempDir dir;
    QvTest::CXvfb server;
    // The number of the display, which the child receives through DISPLAY; it is empty when the
    // server did not start.
    const std::string number = server.Start(dir.Path());
    ASSERT_FALSE(number.empty()) << QvTest::ReadFileBytes(dir / "xvfb.log");
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    // Runs this same program for the one test above and collects its output in child.txt. The
    // child inherits DISPLAY, so that has to be set before this call.
    const int status = QvTest::RunSelf("TimedBoxXvfb.ChildShowsAndGrabs", std::string(kXvfbChild) + "=" + dir.Path(),
                                       dir / "child.txt");
    ::unsetenv("DISPLAY");
    // The server is stopped and DISPLAY cleared before the status is checked, because a failing
    // ASSERT leaves the test at once.
    server.Stop();
    // WEXITSTATUS means something only after a normal exit, so WIFEXITED comes first. On failure
    // the child's output is the message.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << QvTest::ReadFileBytes(dir / "child.txt");
    const QImage dialog(QString::fromStdString(dir / "timedDialog.png"));
    const QImage message(QString::fromStdString(dir / "timedMessageBox.png"));
    // A picture that could not be loaded has no height, and the ratio below divides by it.
    ASSERT_FALSE(dialog.isNull());
    ASSERT_FALSE(message.isNull());
    // Dialog 129 is 382 x 94 dialog units, a unit twice as high as wide:
    // some three to four times as wide as high in any usual font.
    const double ratio = double(dialog.width()) / dialog.height();
    // The bounds are wide because the size follows the font: a dialog of 380 x 100 pixels gives
    // 3.8 and passes, a square one gives 1 and fails.
    EXPECT_GT(ratio, 2.5);
    EXPECT_LT(ratio, 5.5);
    // QV_TIMEDBOX_SHOTS=<folder> keeps the pictures for a look.
    if (const char* keep = std::getenv("QV_TIMEDBOX_SHOTS"))
        for (const char* name : {"timedDialog.png", "timedMessageBox.png"})
            QvTest::WriteFileBytes(std::string(keep) + "/" + name, QvTest::ReadFileBytes(dir / name));
}

} // namespace
