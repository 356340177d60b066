#pragma once
// The balloons of the primary icon as desktop notifications
// (org.freedesktop.Notifications on the session bus). A new balloon takes
// the place of the one still showing, which is closed (never replaced under
// its id: a late click on it must not count for the new one); a click on it (the action "default" of our latest
// notification, signalled by the server that owns the name) runs `clicked`.
#include "systray/dialog/TrayPorts.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>

class CDBusNotifier : public QObject, public INotifier {
    Q_OBJECT
public:
    // The server's time for one call, and the calls made for one balloon:
    // the reply handler tries a refused or unanswered call again.
    enum : int { kCallTimeoutMs = 2000, kAttempts = 4 };

    // `bus` is the session bus in the program; a test passes its own (and
    // may give a server more time).
    CDBusNotifier(const QDBusConnection& bus, std::function<void()> clicked, int callTimeoutMs = kCallTimeoutMs);
    ~CDBusNotifier() override;

    // Sends the balloon and returns at once: true when it was sent. The
    // server's answer arrives on this thread's event loop; a failure there
    // is logged and left in LastError.
    bool ShowBalloon(const CNotifyIconRecord& record) override;
    unsigned LastError() const override { return m_lastError; }

    // The id the server gave the latest balloon; 0 when none shows.
    uint32_t PendingId() const { return m_pendingId; }
    // Text that the server shows as markup, with its special characters
    // escaped.
    static QString EscapeBody(const std::wstring& text);
    // The freedesktop icon name and urgency for the record's icon flags.
    static QString IconName(unsigned infoFlags);
    static unsigned char Urgency(unsigned infoFlags);

private Q_SLOTS:
    void OnActionInvoked(uint id, const QString& action);
    void OnNotificationClosed(uint id, uint reason);

private:
    bool Fail(unsigned error, const QString& why);
    void Send(const QDBusMessage& call, uint64_t balloon, int attempt);
    void OnNotifyReply(const QDBusMessage& call, const QDBusMessage& reply, uint64_t balloon, int attempt);
    void Close(uint32_t id);

    QDBusConnection m_bus;
    std::function<void()> m_clicked;
    int m_callTimeoutMs;
    uint32_t m_pendingId = 0;
    // The number of the latest balloon asked for; older answers are stale.
    uint64_t m_balloon = 0;
    unsigned m_lastError = 0;
    bool m_subscribed = false;
};
