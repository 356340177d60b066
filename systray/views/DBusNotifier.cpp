#include "systray/views/DBusNotifier.h"

#include "logging/Logger.h"
#include "platform/text/WinError.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QStringList>
#include <QVariantMap>
#include <climits>

namespace {

CLogger s_dbusNotifierLogger("CDBusNotifier");

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
const QString kAppName = QStringLiteral("Traylamp");
const QString kDefaultAction = QStringLiteral("default");

// The balloon's icon kinds (the low bits of its flags).
enum : unsigned { kInfoIcon = 1, kWarningIcon = 2, kErrorIcon = 3, kIconMask = 0x0F };

// Whether the connection came up: its unique name is Qt's own record, so
// asking costs no call into libdbus from this thread (its state belongs to
// Qt's bus thread).
bool Connected(const QDBusConnection& bus)
{
    return !bus.baseService().isEmpty();
}

} // namespace

CDBusNotifier::CDBusNotifier(const QDBusConnection& bus, std::function<void()> clicked, int callTimeoutMs)
    : m_bus(bus), m_clicked(std::move(clicked)), m_callTimeoutMs(callTimeoutMs)
{
    if (!Connected(m_bus))
        return;
    // Only the server that owns the name is heard: anyone else on the bus
    // could send the same signal.
    m_subscribed = m_bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                                 SLOT(OnActionInvoked(uint, QString))) &&
                   m_bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                                 SLOT(OnNotificationClosed(uint, uint)));
    if (!m_subscribed)
        QVN_LOG(s_dbusNotifierLogger, ERROR, L"Cannot listen to the notification server's signals: "
                                   << m_bus.lastError().message().toStdWString());
}

CDBusNotifier::~CDBusNotifier() = default;

QString CDBusNotifier::EscapeBody(const std::wstring& text)
{
    return QString::fromStdWString(text).toHtmlEscaped();
}

QString CDBusNotifier::IconName(unsigned infoFlags)
{
    switch (infoFlags & kIconMask) {
    case kInfoIcon:
        return QStringLiteral("dialog-information");
    case kWarningIcon:
        return QStringLiteral("dialog-warning");
    case kErrorIcon:
        return QStringLiteral("dialog-error");
    default:
        return QString();
    }
}

unsigned char CDBusNotifier::Urgency(unsigned infoFlags)
{
    return (infoFlags & kIconMask) == kErrorIcon ? 2 : 1;
}

bool CDBusNotifier::Fail(unsigned error, const QString& why)
{
    m_lastError = error;
    QVN_LOG(s_dbusNotifierLogger, ERROR, L"The balloon cannot be shown: " << why.toStdWString());
    return false;
}

bool CDBusNotifier::ShowBalloon(const CNotifyIconRecord& record)
{
    if (!Connected(m_bus))
        return Fail(Platform::ERROR_NOT_SUPPORTED, QStringLiteral("no session bus"));
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(Urgency(record.infoFlags)));
    // A time-out of 0 is the desktop's own default here, not "never".
    const int32_t timeout = record.infoTimeoutMs == 0        ? -1
                            : record.infoTimeoutMs > INT_MAX ? INT_MAX
                                                             : static_cast<int32_t>(record.infoTimeoutMs);
    // Never the replaced one's id: a server keeps it, and a late click on
    // the old balloon would then run the new one's action. The old one is
    // closed instead once the new one is up.
    call << kAppName << static_cast<uint>(0) << IconName(record.infoFlags)
         << QString::fromStdWString(record.infoTitle) << EscapeBody(record.infoText)
         << QStringList{kDefaultAction, QStringLiteral("Open")} << hints << timeout;
    m_lastError = 0;
    Send(call, ++m_balloon, 1);
    return true;
}

void CDBusNotifier::Send(const QDBusMessage& call, uint64_t balloon, int attempt)
{
    // Asynchronous: a slow server must not stop the tray's own thread.
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, m_callTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, call, balloon, attempt](QDBusPendingCallWatcher* done) {
                done->deleteLater();
                OnNotifyReply(call, done->reply(), balloon, attempt);
            });
}

void CDBusNotifier::OnNotifyReply(const QDBusMessage& call, const QDBusMessage& reply, uint64_t balloon, int attempt)
{
    const bool latest = balloon == m_balloon;
    const QList<QVariant> args = reply.arguments();
    const bool answered = reply.type() == QDBusMessage::ReplyMessage;
    if (!answered || args.size() != 1 || args[0].metaType().id() != QMetaType::UInt) {
        // A newer balloon has taken this one's place: nothing to try again.
        if (!latest)
            return;
        const unsigned error = !answered ? (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply")
                                                ? Platform::ERROR_TIMEOUT
                                                : Platform::ERROR_NOT_FOUND)
                                         : Platform::ERROR_INVALID_DATA;
        const QString why = !answered ? reply.errorName() + QStringLiteral(": ") + reply.errorMessage()
                                      : QStringLiteral("the server's answer is not a notification id");
        if (attempt < kAttempts) {
            QVN_LOG(s_dbusNotifierLogger, DEBUG,
                    L"Notify failed (attempt " << attempt << L"): " << why.toStdWString() << L" - trying again.");
            Send(call, balloon, attempt + 1);
        } else {
            Fail(error, why);
        }
        return;
    }
    const uint32_t id = args[0].toUInt();
    if (!latest) {
        // Up after its successor was asked for: it goes at once.
        if (id != 0 && id != m_pendingId)
            Close(id);
        return;
    }
    const uint32_t replaced = m_pendingId;
    m_pendingId = id;
    m_lastError = 0;
    if (replaced != 0 && replaced != m_pendingId)
        Close(replaced);
}

void CDBusNotifier::Close(uint32_t id)
{
    // No wait for the answer: the old balloon going late is harmless.
    QDBusMessage close = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CloseNotification"));
    close << static_cast<uint>(id);
    m_bus.send(close);
}

void CDBusNotifier::OnActionInvoked(uint id, const QString& action)
{
    if (id == 0 || id != m_pendingId || action != kDefaultAction)
        return;
    m_pendingId = 0;
    QVN_LOG(s_dbusNotifierLogger, DEBUG, L"The balloon was clicked.");
    if (m_clicked)
        m_clicked();
}

void CDBusNotifier::OnNotificationClosed(uint id, uint)
{
    // A balloon that has gone can no longer be clicked.
    if (id != 0 && id == m_pendingId)
        m_pendingId = 0;
}
