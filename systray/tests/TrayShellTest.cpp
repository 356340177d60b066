// The notification-area icons and the popup menu on Qt (offscreen): what
// the shell accepts and refuses, how its icons carry the records, and the
// menu built from the model when it opens.
#include "platform/text/WinError.h"
#include "systray/menu/MenuView.h"
#include "tests/support/QtTestApp.h"
#include "systray/views/QtMenuPopup.h"
#include "systray/views/QtTimers.h"
#include "systray/views/QtTrayShell.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/TempRoot.h"

#include <QAction>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QImage>
#include <QMenu>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

CNotifyIconRecord Record(int id, unsigned flags, const std::wstring& tip = L"", unsigned state = 0)
{
    CNotifyIconRecord record;
    record.id = id;
    record.flags = flags;
    record.tip = tip;
    record.state = state;
    record.stateMask = CNotifyIconRecord::kHidden;
    auto image = std::make_shared<QImage>(16, 16, QImage::Format_ARGB32);
    image->fill(Qt::red);
    record.image = image;
    return record;
}

class TrayShell : public ::testing::Test {
protected:
    void SetUp() override
    {
        QvTest::QtTestApp("Traylamp_tests");
        m_shellObject = std::make_unique<CQtTrayShell>(
            [this](int icon, unsigned message) { clicks.push_back({icon, message}); }, [this] { ++taskbars; });
    }
    CQtTrayShell& Shell() { return *m_shellObject; }
    std::unique_ptr<CQtTrayShell> m_shellObject;
    std::vector<std::pair<int, unsigned>> clicks;
    int taskbars = 0;
};

TEST_F(TrayShell, AddModifyDeleteAsTheShellDoes)
{
    using R = CNotifyIconRecord;
    ASSERT_TRUE(Shell().Notify(ITrayShell::kAdd, Record(1, R::kMessage | R::kIcon | R::kTip, L"Tip one")));
    QSystemTrayIcon* one = Shell().Icon(1);
    ASSERT_NE(nullptr, one);
    EXPECT_TRUE(one->isVisible());
    EXPECT_EQ(QStringLiteral("Tip one"), one->toolTip());
    EXPECT_FALSE(one->icon().isNull());

    // An absent icon is neither changed nor deleted, and only icons 1 to 3
    // exist.
    const struct {
        ITrayShell::Action action;
        int id;
        unsigned error;
    } refused[] = {
        {ITrayShell::kModify, 2, Platform::ERROR_NOT_FOUND},
        {ITrayShell::kDelete, 3, Platform::ERROR_NOT_FOUND},
        {ITrayShell::kAdd, 0, Platform::ERROR_INVALID_PARAMETER},
        {ITrayShell::kAdd, 4, Platform::ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.id);
        EXPECT_FALSE(Shell().Notify(c.action, Record(c.id, R::kIcon)));
        EXPECT_EQ(c.error, Shell().LastError());
    }
    EXPECT_EQ(QStringLiteral("Tip one"), one->toolTip()) << "a refused call changes nothing";

    // Hidden and shown again through the state; a tip change leaves the rest.
    ASSERT_TRUE(Shell().Notify(ITrayShell::kModify, Record(1, R::kState, L"", R::kHidden)));
    EXPECT_FALSE(one->isVisible());
    ASSERT_TRUE(Shell().Notify(ITrayShell::kModify, Record(1, R::kTip, L"Tip two")));
    EXPECT_FALSE(one->isVisible());
    EXPECT_EQ(QStringLiteral("Tip two"), one->toolTip());
    ASSERT_TRUE(Shell().Notify(ITrayShell::kModify, Record(1, R::kState, L"", 0)));
    EXPECT_TRUE(one->isVisible());

    // Drawn again while there (a re-initialisation): the same icon takes
    // the new tip and picture and stays shown, or hidden, as it was.
    for (const bool hidden : {false, true}) {
        SCOPED_TRACE(hidden ? "hidden" : "shown");
        ASSERT_TRUE(Shell().Notify(ITrayShell::kModify, Record(1, R::kState, L"", hidden ? unsigned{R::kHidden} : 0u)));
        CNotifyIconRecord again = Record(1, R::kMessage | R::kIcon | R::kTip, L"Tip again");
        auto blue = std::make_shared<QImage>(16, 16, QImage::Format_ARGB32);
        blue->fill(Qt::blue);
        again.image = blue;
        ASSERT_TRUE(Shell().Notify(ITrayShell::kAdd, again)) << Shell().LastError();
        EXPECT_EQ(one, Shell().Icon(1));
        EXPECT_EQ(QStringLiteral("Tip again"), one->toolTip());
        EXPECT_EQ(qRgb(0, 0, 255), one->icon().pixmap(16, 16).toImage().pixel(8, 8));
        EXPECT_EQ(!hidden, one->isVisible());
    }
    ASSERT_TRUE(Shell().Notify(ITrayShell::kModify, Record(1, R::kState, L"", 0)));

    // Added hidden, as the controller's icons start.
    ASSERT_TRUE(Shell().Notify(ITrayShell::kAdd, Record(2, R::kIcon | R::kState, L"", R::kHidden)));
    EXPECT_FALSE(Shell().Icon(2)->isVisible());
    // Drawn without an image: it still takes its place.
    CNotifyIconRecord blank = Record(3, R::kIcon);
    blank.image.reset();
    ASSERT_TRUE(Shell().Notify(ITrayShell::kAdd, blank));
    EXPECT_FALSE(Shell().Icon(3)->icon().isNull());

    ASSERT_TRUE(Shell().Notify(ITrayShell::kDelete, Record(1, 0)));
    EXPECT_EQ(nullptr, Shell().Icon(1));
    EXPECT_FALSE(Shell().Notify(ITrayShell::kDelete, Record(1, 0)));
    ASSERT_TRUE(Shell().Notify(ITrayShell::kAdd, Record(1, R::kIcon)));
}

TEST_F(TrayShell, ActivationsBecomeTheIconsMessages)
{
    const struct {
        QSystemTrayIcon::ActivationReason reason;
        bool notifierItem;
        unsigned message;
    } cases[] = {
        {QSystemTrayIcon::Context, false, 517},   {QSystemTrayIcon::Context, true, 517},
        {QSystemTrayIcon::DoubleClick, false, 515}, {QSystemTrayIcon::DoubleClick, true, 515},
        // A notifier-item host sends a plain activation where XEmbed sends
        // a double click as well.
        {QSystemTrayIcon::Trigger, true, 515},    {QSystemTrayIcon::Trigger, false, 514},
        {QSystemTrayIcon::MiddleClick, false, 0}, {QSystemTrayIcon::Unknown, true, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.message, CQtTrayShell::MessageFor(c.reason, c.notifierItem))
            << c.reason << " " << c.notifierItem;

    // The signal of icon 2 reaches the sink with that icon's number.
    ASSERT_TRUE(Shell().Notify(ITrayShell::kAdd, Record(2, CNotifyIconRecord::kIcon)));
    emit Shell().Icon(2)->activated(QSystemTrayIcon::Context);
    ASSERT_EQ(1u, clicks.size());
    EXPECT_EQ(2, clicks[0].first);
    EXPECT_EQ(517u, clicks[0].second);
}

// Whether a notifier-item host is there is learnt from the bus without
// a wait, and a plain activation follows the host of the moment it comes,
// not the one of the icon's add.
TEST(TrayShellHost, TriggerFollowsTheNotifierItemHostAsItComesAndGoes)
{
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0)
        GTEST_SKIP() << "dbus-daemon is not installed";
    QvTest::QtTestApp("Traylamp_tests");
    QvTest::CTempDir dir;
    QvTest::CPrivateBus daemon(dir.Path(), "bus", false);
    ASSERT_TRUE(daemon.Up());
    const QString address = QString::fromStdString(daemon.Address());
    {
        QDBusConnection shellBus = QDBusConnection::connectToBus(address, QStringLiteral("shell-host"));
        QDBusConnection hostBus = QDBusConnection::connectToBus(address, QStringLiteral("shell-watcher"));
        ASSERT_TRUE(shellBus.isConnected());
        ASSERT_TRUE(hostBus.isConnected());
        // A host already there before the shell: the first answer says so.
        ASSERT_TRUE(hostBus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));
        std::vector<unsigned> messages;
        CQtTrayShell shell([&](int, unsigned message) { messages.push_back(message); }, [] {}, shellBus);
        ASSERT_TRUE(shell.Notify(ITrayShell::kAdd, Record(1, CNotifyIconRecord::kIcon)));
        // Bounded by time, not by turns: a turn without events returns at once.
        auto until = [&](bool wanted) { return QvTest::PumpUntil([&] { return shell.NotifierItemHost() == wanted; }); };
        ASSERT_TRUE(until(true));
        emit shell.Icon(1)->activated(QSystemTrayIcon::Trigger);
        // The host goes after the add: the same icon's click is now XEmbed's.
        ASSERT_TRUE(hostBus.unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher")));
        ASSERT_TRUE(until(false));
        emit shell.Icon(1)->activated(QSystemTrayIcon::Trigger);
        ASSERT_TRUE(hostBus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));
        ASSERT_TRUE(until(true));
        emit shell.Icon(1)->activated(QSystemTrayIcon::Trigger);
        EXPECT_EQ((std::vector<unsigned>{515, CQtTrayShell::kLeftButtonUp, 515}), messages);
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("shell-host"));
    QDBusConnection::disconnectFromBus(QStringLiteral("shell-watcher"));
}

class TrayPopup : public ::testing::Test {
protected:
    void SetUp() override
    {
        QvTest::QtTestApp("Traylamp_tests");
        m_popupObject = std::make_unique<CQtMenuPopup>(
            *m_model,
            [this] {
                ++m_asked;
                return m_allow;
            },
            [this](uint32_t command) { m_commands.push_back(command); });
        ASSERT_TRUE(m_model->CreatePopup());
        m_model->AppendItem(100, L"Open");
        m_model->AppendSeparator();
        m_model->AppendItem(102, L"Status");
        m_model->AppendPopup(103, L"More");
        m_model->Enable(102, false);
        m_model->SetDefaultItem(100);
    }
    // The menu as "text", "-" per separator, "[text]" greyed, "*text" bold.
    std::vector<std::string> Shown()
    {
        std::vector<std::string> out;
        for (QAction* a : m_popupObject->Menu().actions()) {
            const std::string text = a->text().toStdString();
            out.push_back(a->isSeparator() ? "-"
                          : !a->isEnabled() ? "[" + text + "]"
                          : a->font().bold() ? "*" + text
                                             : text);
        }
        return out;
    }

    std::unique_ptr<IMenuView> m_model = IMenuView::Create();
    bool m_allow = false;
    int m_asked = 0;
    std::vector<uint32_t> m_commands;
    std::unique_ptr<CQtMenuPopup> m_popupObject;
};

TEST_F(TrayPopup, OpenedByTheControllerItShowsTheModelAndRunsTheChoice)
{
    m_popupObject->Popup(QPoint(10, 10));
    EXPECT_EQ(0, m_asked) << "the controller has decided already";
    EXPECT_EQ((std::vector<std::string>{"*Open", "-", "[Status]", "More"}), Shown());
    m_popupObject->Menu().actions().at(0)->trigger();
    EXPECT_EQ(std::vector<uint32_t>{100}, m_commands);
    m_popupObject->Menu().hide();

    // The model changed: the next opening shows the change.
    m_model->Remove(102);
    m_model->Enable(100, false);
    m_popupObject->Popup(QPoint(10, 10));
    EXPECT_EQ((std::vector<std::string>{"[Open]", "-", "More"}), Shown());
    m_popupObject->Menu().hide();
}

TEST_F(TrayPopup, OpenedByTheDesktopItAsksTheControllerFirst)
{
    m_popupObject->Menu().popup(QPoint(5, 5));
    EXPECT_EQ(1, m_asked);
    EXPECT_TRUE(Shown().empty()) << "not initialised: nothing to choose";
    m_popupObject->Menu().hide();
    m_allow = true;
    m_popupObject->Menu().popup(QPoint(5, 5));
    EXPECT_EQ(2, m_asked);
    EXPECT_EQ(4u, Shown().size());
    m_popupObject->Menu().hide();
}

} // namespace

namespace {

TEST(TrayQtTimers, TimerSetWhileTheLoopSleepsForALongerOneIsNotMissed)
{
    QvTest::QtTestApp("Traylamp_tests");
    CQtTimers timers;
    std::vector<unsigned> fired;
    timers.SetPump([&] {
        for (unsigned id : timers.TakeDue())
            fired.push_back(id);
    });
    ASSERT_TRUE(timers.SetTimer(1, 3600 * 1000));
    ASSERT_TRUE(timers.SetTimer(2, 20));
    ASSERT_TRUE(QvTest::PumpUntil([&] { return fired.size() >= 2; }));
    EXPECT_EQ((std::vector<unsigned>{2, 2}), std::vector<unsigned>(fired.begin(), fired.begin() + 2))
        << "periodic, and the long one is not due";
    EXPECT_TRUE(timers.KillTimer(2));
    EXPECT_FALSE(timers.KillTimer(2));
    EXPECT_TRUE(timers.IsSet(1));
    EXPECT_GT(timers.NextDueIn(), 20);
}

} // namespace
