#pragma once
// The notification-area icons on Qt: icons 1 to 3 as QSystemTrayIcon
// (StatusNotifierItem or XEmbed, whatever Qt finds on the desktop). Their
// mouse activity goes to `click` as the icons' messages: a context request
// is a right button up (517), a double click a left double click (515).
// A StatusNotifierItem host sends no double clicks: there its plain
// activation stands for one. A tray host that replaces one that went away
// has none of the icons: they are dropped and `taskbarCreated` runs, as
// after the shell's taskbar re-creation. An add of an icon that is there
// updates it.
#include "systray/dialog/TrayPorts.h"

#include <QDBusConnection>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>

class CQtMenuPopup;
class QDBusServiceWatcher;
class QTimer;

class CQtTrayShell : public ITrayShell {
public:
    using Click = std::function<void(int icon, unsigned message)>;

    static constexpr unsigned kLeftButtonUp = 514;
    // How often the tray host's presence is looked at.
    enum : int { kTrayWatchMs = 2000 };

    // `bus` is where a notifier-item host (a StatusNotifierWatcher) would be.
    CQtTrayShell(Click click, std::function<void()> taskbarCreated,
                 QDBusConnection bus = QDBusConnection::sessionBus());
    ~CQtTrayShell() override;
    CQtTrayShell(const CQtTrayShell&) = delete;
    CQtTrayShell& operator=(const CQtTrayShell&) = delete;

    // The menu that PopupMenu opens; none means no menu.
    void SetPopup(CQtMenuPopup* popup) { m_popup = popup; }

    bool Notify(Action action, const CNotifyIconRecord& record) override;
    unsigned LastError() const override { return m_lastError; }
    void SetForeground() override;
    void PopupMenu() override;

    // The Qt icon of `id` (1 to 3); null when it is not there.
    QSystemTrayIcon* Icon(int id) const;
    // The message an activation becomes; 0 for none.
    static unsigned MessageFor(QSystemTrayIcon::ActivationReason reason, bool notifierItem);
    // Looks at the tray host now (the watch does it periodically).
    void CheckTrayHost();
    // Whether a notifier-item host is on the bus, as last learnt: asked
    // without waiting at the start, then followed as it comes and goes.
    bool NotifierItemHost() const { return m_notifierItem; }

private:
    bool Add(const CNotifyIconRecord& record);
    bool Modify(const CNotifyIconRecord& record);
    bool Delete(const CNotifyIconRecord& record);
    void Apply(QSystemTrayIcon& icon, const CNotifyIconRecord& record);
    bool Fail(unsigned error);
    void WatchNotifierItemHost(QDBusConnection& bus);

    Click m_click;
    std::function<void()> m_taskbarCreated;
    CQtMenuPopup* m_popup = nullptr;
    std::unique_ptr<QSystemTrayIcon> m_icons[3];
    std::unique_ptr<QTimer> m_watch;
    std::unique_ptr<QDBusServiceWatcher> m_hostWatch;
    bool m_notifierItem = false;
    // The watch has spoken: the first answer, older, no longer counts.
    bool m_hostSeen = false;
    bool m_trayAvailable = false;
    // A tray was there and went away: its successor has none of the icons.
    bool m_trayLost = false;
    unsigned m_lastError = 0;
};
