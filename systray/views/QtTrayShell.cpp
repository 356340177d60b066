#include "systray/views/QtTrayShell.h"

#include "logging/Logger.h"
#include "platform/text/WinError.h"
#include "systray/views/QtMenuPopup.h"

#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QTimer>

namespace {

CLogger s_qtTrayShellLogger("CQtTrayShell");

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");

QIcon IconOf(const CNotifyIconRecord& record)
{
    if (record.image && !record.image->isNull())
        return QIcon(QPixmap::fromImage(*record.image));
    // An icon drawn without an image still takes its place (Qt shows none
    // that has no picture at all).
    QPixmap blank(16, 16);
    blank.fill(Qt::transparent);
    return QIcon(blank);
}

} // namespace

CQtTrayShell::CQtTrayShell(Click click, std::function<void()> taskbarCreated, QDBusConnection bus)
    : m_click(std::move(click)), m_taskbarCreated(std::move(taskbarCreated)), m_watch(std::make_unique<QTimer>())
{
    m_trayAvailable = QSystemTrayIcon::isSystemTrayAvailable();
    QObject::connect(m_watch.get(), &QTimer::timeout, [this] { CheckTrayHost(); });
    m_watch->start(kTrayWatchMs);
    WatchNotifierItemHost(bus);
}

// Qt serves the icons as StatusNotifierItems when a watcher is on the
// session bus; otherwise it docks them by XEmbed. Never asked with a wait:
// a stalled bus must not stall the loop.
void CQtTrayShell::WatchNotifierItemHost(QDBusConnection& bus)
{
    // The unique name, not isConnected: no call into libdbus from this thread.
    if (bus.baseService().isEmpty() || !bus.interface())
        return;
    m_hostWatch = std::make_unique<QDBusServiceWatcher>(
        kWatcherService, bus, QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration);
    QDBusServiceWatcher* watch = m_hostWatch.get();
    QObject::connect(watch, &QDBusServiceWatcher::serviceRegistered, watch, [this] {
        m_hostSeen = true;
        m_notifierItem = true;
    });
    QObject::connect(watch, &QDBusServiceWatcher::serviceUnregistered, watch, [this] {
        m_hostSeen = true;
        m_notifierItem = false;
    });
    auto* answer = new QDBusPendingCallWatcher(
        bus.interface()->asyncCall(QStringLiteral("NameHasOwner"), kWatcherService), watch);
    QObject::connect(answer, &QDBusPendingCallWatcher::finished, watch, [this](QDBusPendingCallWatcher* call) {
        const QDBusPendingReply<bool> reply = *call;
        if (!m_hostSeen && reply.isValid())
            m_notifierItem = reply.value();
        call->deleteLater();
    });
}

CQtTrayShell::~CQtTrayShell() = default;

unsigned CQtTrayShell::MessageFor(QSystemTrayIcon::ActivationReason reason, bool notifierItem)
{
    switch (reason) {
    case QSystemTrayIcon::Context:
        return 517;
    case QSystemTrayIcon::DoubleClick:
        return 515;
    case QSystemTrayIcon::Trigger:
        return notifierItem ? 515 : kLeftButtonUp;
    default:
        return 0;
    }
}

void CQtTrayShell::CheckTrayHost()
{
    const bool available = QSystemTrayIcon::isSystemTrayAvailable();
    if (available == m_trayAvailable)
        return;
    m_trayAvailable = available;
    if (!available) {
        m_trayLost = true;
        QVN_LOG(s_qtTrayShellLogger, INFO, L"The system tray has gone; the icons come back when one appears.");
        return;
    }
    // A tray that appears for the first time docks the icons by itself.
    if (!m_trayLost) {
        QVN_LOG(s_qtTrayShellLogger, INFO, L"A system tray appeared.");
        return;
    }
    QVN_LOG(s_qtTrayShellLogger, INFO, L"A system tray appeared again; the icons are drawn anew.");
    for (auto& icon : m_icons)
        icon.reset();
    if (m_taskbarCreated)
        m_taskbarCreated();
}

QSystemTrayIcon* CQtTrayShell::Icon(int id) const
{
    return id >= 1 && id <= 3 ? m_icons[id - 1].get() : nullptr;
}

bool CQtTrayShell::Fail(unsigned error)
{
    m_lastError = error;
    return false;
}

bool CQtTrayShell::Notify(Action action, const CNotifyIconRecord& record)
{
    if (record.id < 1 || record.id > 3)
        return Fail(Platform::ERROR_INVALID_PARAMETER);
    switch (action) {
    case kAdd:
        return Add(record);
    case kModify:
        return Modify(record);
    case kDelete:
        return Delete(record);
    }
    return Fail(Platform::ERROR_INVALID_PARAMETER);
}

bool CQtTrayShell::Add(const CNotifyIconRecord& record)
{
    std::unique_ptr<QSystemTrayIcon>& slot = m_icons[record.id - 1];
    // An icon drawn again (a re-initialisation draws the primary icon anew)
    // takes the new picture and tip and stays as shown or hidden as it was:
    // refusing it would leave the old picture and fail the start-up's draw.
    if (slot)
        return Modify(record);
    slot = std::make_unique<QSystemTrayIcon>();
    slot->setIcon(IconOf(record));
    const int id = record.id;
    // The host of the moment of the click, not of the add.
    QObject::connect(slot.get(), &QSystemTrayIcon::activated,
                     [this, id](QSystemTrayIcon::ActivationReason reason) {
                         const unsigned message = MessageFor(reason, m_notifierItem);
                         if (message && m_click)
                             m_click(id, message);
                     });
    Apply(*slot, record);
    if (!((record.flags & CNotifyIconRecord::kState) && (record.state & CNotifyIconRecord::kHidden)))
        slot->show();
    return true;
}

bool CQtTrayShell::Modify(const CNotifyIconRecord& record)
{
    QSystemTrayIcon* icon = Icon(record.id);
    if (!icon)
        return Fail(Platform::ERROR_NOT_FOUND);
    Apply(*icon, record);
    if (record.flags & CNotifyIconRecord::kState && record.stateMask & CNotifyIconRecord::kHidden)
        icon->setVisible(!(record.state & CNotifyIconRecord::kHidden));
    return true;
}

bool CQtTrayShell::Delete(const CNotifyIconRecord& record)
{
    std::unique_ptr<QSystemTrayIcon>& slot = m_icons[record.id - 1];
    if (!slot)
        return Fail(Platform::ERROR_NOT_FOUND);
    slot->hide();
    slot.reset();
    return true;
}

void CQtTrayShell::Apply(QSystemTrayIcon& icon, const CNotifyIconRecord& record)
{
    if (record.flags & CNotifyIconRecord::kIcon)
        icon.setIcon(IconOf(record));
    if (record.flags & CNotifyIconRecord::kTip)
        icon.setToolTip(QString::fromStdWString(record.tip));
}

void CQtTrayShell::SetForeground()
{
    // The tray has no window of its own to raise: the popup menu takes the
    // focus when it opens.
}

void CQtTrayShell::PopupMenu()
{
    if (m_popup)
        m_popup->Popup(QCursor::pos());
}
