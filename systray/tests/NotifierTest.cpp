// The balloons over org.freedesktop.Notifications: a notification server of
// the test's own on a private bus receives the controller's balloon, and its
// click runs the balloon's pending action.
#include "systray/tests/DialogFixture.h"
#include "systray/tests/helpers/FakeNotifications.h"
#include "tests/support/QtTestApp.h"
#include "systray/views/DBusNotifier.h"

#include <QDBusConnection>
#include <QTimer>
#include <unistd.h>

namespace {

using TrayTest::CFakeNotifications;

class TrayNotifier : public TrayTest::TrayDialogTest {
protected:
    void SetUp() override
    {
        TrayDialogTest::SetUp();
        QvTest::QtTestApp("Traylamp_tests");
        if (::access("/usr/bin/dbus-daemon", X_OK) != 0)
            GTEST_SKIP() << "dbus-daemon is not installed";
    }
    void TearDown() override
    {
        m_notifier.reset();
        if (m_connected)
            QDBusConnection::disconnectFromBus(m_connectionName);
        TrayDialogTest::TearDown();
    }
    // A dialog whose default entry is a.so's Action, with balloons through
    // a notifier on `address`.
    CSysTrayIconDlg& StartWithBalloons(const std::string& address, int callTimeoutMs = CDBusNotifier::kCallTimeoutMs)
    {
        m_connectionName = QStringLiteral("notifier-test");
        QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(address), m_connectionName);
        m_connected = true;
        m_notifier = std::make_unique<CDBusNotifier>(
            bus,
            [this] {
                if (m_dialog)
                    m_dialog->OnTrayNotificationForFirstIcon(1, CSysTrayIconDlg::kBalloonClicked);
            },
            callTimeoutMs);
        WriteConfig(Config(TrayTest::kInitA,
                           R"(<MenuItem ID="Run" TextID="Run" Implementor="DLL" Default="TRUE">)"
                           R"(<DLL>a.so</DLL><ActionFunction>Action</ActionFunction></MenuItem>)"));
        m_dialog = std::make_unique<CSysTrayIconDlg>(L"", WithNotifier());
        m_dialog->InitializeDialog();
        EXPECT_TRUE(m_dialog->IsInitialized());
        return *m_dialog;
    }
    CTrayPorts WithNotifier()
    {
        CTrayPorts ports = Ports();
        ports.notifier = m_notifier.get();
        return ports;
    }
    int Actions() const { return TrayTest::Count(Calls(), "Action a"); }

    QString m_connectionName;
    bool m_connected = false;
    std::unique_ptr<CDBusNotifier> m_notifier;
};

TEST_F(TrayNotifier, BalloonReachesTheServerAndItsClickRunsThePendingAction)
{
    CFakeNotifications server(Root());
    ASSERT_TRUE(server.Ready());
    CSysTrayIconDlg& dialog = StartWithBalloons(server.Address());
    dialog.SetPendingBalloonAction(L"ExecuteDefaultMenu");

    ASSERT_TRUE(dialog.ShowBubble(L"Update <ready>", L"Fish & <b>chips</b>", 7000, 3));
    ASSERT_TRUE(QvTest::PumpUntil([&] { return m_notifier->PendingId() == 1; }));
    std::vector<CFakeNotifications::Call> calls = server.Calls();
    ASSERT_EQ(1u, calls.size());
    const CFakeNotifications::Call& call = calls[0];
    EXPECT_EQ("Traylamp", call.app);
    EXPECT_EQ(0u, call.replaces);
    EXPECT_EQ("dialog-error", call.icon);
    // The summary is plain text; the body is markup, so its text is escaped.
    EXPECT_EQ("Update <ready>", call.summary);
    EXPECT_EQ("Fish &amp; &lt;b&gt;chips&lt;/b&gt;", call.body);
    EXPECT_EQ((std::vector<std::string>{"default", "Open"}), call.actions);
    EXPECT_EQ(2, call.urgency);
    EXPECT_EQ(7000, call.timeout);

    // Only the default action of our balloon, from the server, is a click:
    // a signal from anyone else on the bus, another id or another action
    // runs nothing. The forged one has been routed before the server's are
    // sent, and the bus keeps the server's own order: once its close has
    // been seen, every signal before it has been handled.
    ASSERT_TRUE(server.ForgeAction(1, "default"));
    server.InvokeAction(2, "default");
    server.InvokeAction(1, "other");
    server.CloseNotification(1);
    ASSERT_TRUE(QvTest::PumpUntil([&] { return m_notifier->PendingId() == 0; }));
    EXPECT_EQ(0, Actions());
    EXPECT_EQ(L"ExecuteDefaultMenu", dialog.PendingBalloonAction());

    ASSERT_TRUE(dialog.ShowBubble(L"Update", L"ready", 7000, 1));
    ASSERT_TRUE(QvTest::PumpUntil([&] { return m_notifier->PendingId() == 2; }));
    server.InvokeAction(2, "default");
    ASSERT_TRUE(QvTest::PumpUntil([&] { return m_notifier->PendingId() == 0; }));
    EXPECT_EQ(1, Actions());
    EXPECT_EQ(L"", dialog.PendingBalloonAction());

    // The next balloon replaces nothing (the clicked one has gone) and its
    // click runs the entry named by its action.
    dialog.SetPendingBalloonAction(L"run");
    ASSERT_TRUE(dialog.ShowBubble(L"", L"again", 0, 0));
    ASSERT_TRUE(QvTest::PumpUntil([&] { return m_notifier->PendingId() == 3; }));
    calls = server.Calls();
    ASSERT_EQ(3u, calls.size());
    EXPECT_EQ(0u, calls[2].replaces);
    EXPECT_EQ(-1, calls[2].timeout) << "0 is the desktop's default time";
    EXPECT_EQ("", calls[2].icon);
    EXPECT_EQ(1, calls[2].urgency);
    server.InvokeAction(3, "default");
    ASSERT_TRUE(QvTest::PumpUntil([&] { return Actions() == 2; }));
    EXPECT_EQ(L"", dialog.PendingBalloonAction());
}

TEST_F(TrayNotifier, BalloonShownAgainClosesTheOneStillShowingWhoseLateClickRunsNothing)
{
    CFakeNotifications server(Root());
    ASSERT_TRUE(server.Ready());
    CSysTrayIconDlg& dialog = StartWithBalloons(server.Address());
    ASSERT_TRUE(dialog.ShowBubble(L"one", L"first", 5000, 1));
    ASSERT_TRUE(QvTest::PumpUntil([&] { return m_notifier->PendingId() == 1; }));
    dialog.SetPendingBalloonAction(L"ExecuteDefaultMenu");
    ASSERT_TRUE(dialog.ShowBubble(L"two", L"second", 5000, 2));
    ASSERT_TRUE(QvTest::PumpUntil([&] { return m_notifier->PendingId() == 2; }));
    const auto calls = server.Calls();
    ASSERT_EQ(2u, calls.size());
    // Not replaced under its id (the server would keep it for the new one).
    EXPECT_EQ(0u, calls[1].replaces);
    EXPECT_EQ("dialog-warning", calls[1].icon);
    ASSERT_TRUE(QvTest::PumpUntil([&] { return server.Closed() == std::vector<uint32_t>{1}; }));

    // A click on the first one that comes late runs nothing; the new one's does.
    server.InvokeAction(1, "default");
    server.InvokeAction(2, "other");
    server.CloseNotification(2);
    ASSERT_TRUE(QvTest::PumpUntil([&] { return m_notifier->PendingId() == 0; }));
    EXPECT_EQ(0, Actions());
    EXPECT_EQ(L"ExecuteDefaultMenu", dialog.PendingBalloonAction());
}

// A server slow to answer Notify must not stop the tray's thread: the call
// returns at once and the event loop runs (a timer fires) while the answer
// is pending. A balloon asked for meanwhile wins; the older one, once up,
// is closed.
TEST_F(TrayNotifier, SlowServerLeavesTheTrayRunningAndTheLatestBalloonWins)
{
    CFakeNotifications server(Root());
    ASSERT_TRUE(server.Ready());
    // Time enough that a loaded machine cannot make the held call time out.
    CSysTrayIconDlg& dialog = StartWithBalloons(server.Address(), 120000);
    server.Hold(true);
    ASSERT_TRUE(dialog.ShowBubble(L"one", L"first", 5000, 1));
    ASSERT_TRUE(QvTest::PumpUntil([&] { return server.Held() == 1; }));

    bool fired = false;
    QTimer::singleShot(0, [&fired] { fired = true; });
    ASSERT_TRUE(QvTest::PumpUntil([&] { return fired; }));
    EXPECT_EQ(1u, server.Held()) << "the timer ran while the answer was pending";
    EXPECT_EQ(0u, m_notifier->PendingId());

    ASSERT_TRUE(dialog.ShowBubble(L"two", L"second", 5000, 2));
    ASSERT_TRUE(QvTest::PumpUntil([&] { return server.Held() == 2; }));
    server.Answer();
    ASSERT_TRUE(QvTest::PumpUntil([&] { return m_notifier->PendingId() == 2; }));
    ASSERT_TRUE(QvTest::PumpUntil([&] { return server.Closed() == std::vector<uint32_t>{1}; }));
    EXPECT_EQ(2u, server.Calls().size()) << "nothing was tried again";
    EXPECT_EQ(0u, m_notifier->LastError());
}

TEST_F(TrayNotifier, WithoutServerOrBusTheBalloonFailsWithItsReason)
{
    // A bus without a notification server.
    {
        CFakeNotifications bus(Root(), false);
        CSysTrayIconDlg& dialog = StartWithBalloons(bus.Address());
        // Sent; the bus's refusal comes back later, and is final at once.
        EXPECT_TRUE(dialog.ShowBubble(L"t", L"text", 1000, 1));
        ASSERT_TRUE(QvTest::PumpUntil([&] {
            return Logged().find("The balloon cannot be shown: org.freedesktop.DBus.Error.ServiceUnknown") !=
                   std::string::npos;
        }));
        EXPECT_EQ(1168u, m_notifier->LastError());
        m_dialog.reset();
        m_notifier.reset();
        QDBusConnection::disconnectFromBus(m_connectionName);
        m_connected = false;
    }
    // A server that refuses.
    {
        CFakeNotifications server(Root() + "/run");
        ASSERT_TRUE(server.Ready());
        server.Refuse(true);
        CSysTrayIconDlg& dialog = StartWithBalloons(server.Address());
        const std::size_t mark = Logged().size();
        EXPECT_TRUE(dialog.ShowBubble(L"t", L"text", 1000, 1));
        ASSERT_TRUE(QvTest::PumpUntil([&] {
            return Logged().find("The balloon cannot be shown: org.freedesktop.Notifications.Error.Refused: not now",
                                 mark) != std::string::npos;
        }));
        EXPECT_EQ(std::size_t(CDBusNotifier::kAttempts), server.Calls().size()) << "tried again on each refusal";
        EXPECT_EQ(0u, m_notifier->PendingId());
        m_dialog.reset();
        m_notifier.reset();
        QDBusConnection::disconnectFromBus(m_connectionName);
        m_connected = false;
    }
    // No bus at all.
    const std::size_t mark = Logged().size();
    CDBusNotifier none(QDBusConnection(QStringLiteral("no-such-connection")), nullptr);
    CNotifyIconRecord record;
    record.infoText = L"text";
    EXPECT_FALSE(none.ShowBalloon(record));
    EXPECT_NE(0u, none.LastError());
    EXPECT_NE(std::string::npos, Logged().find("The balloon cannot be shown: no session bus", mark));
}

} // namespace
