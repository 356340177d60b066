#pragma once
// What the tray controller needs of the display, kept behind small ports so
// that the controller runs without one: the display part implements the
// shell and the boxes with Qt; the timers are a table that the event loop
// polls.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QImage;

// One notification-area icon as the shell sees it: what the controller
// fills before each call. `flags` says which fields the call carries.
struct CNotifyIconRecord {
    enum : unsigned { kMessage = 1, kIcon = 2, kTip = 4, kState = 8, kInfo = 16 };
    enum : unsigned { kHidden = 1 };
    // The icon's number while it is present, 0 once removed.
    int id = 0;
    unsigned callbackMessage = 0;
    unsigned flags = 0;
    // The 16 x 16 picture; none for an icon drawn without an image.
    std::shared_ptr<const QImage> image;
    // Where the picture came from (a file, or "default"), for the logs.
    std::wstring imageSource;
    std::wstring tip;
    unsigned state = 0;
    unsigned stateMask = 0;
    std::wstring infoText;
    unsigned infoTimeoutMs = 0;
    std::wstring infoTitle;
    unsigned infoFlags = 0;
};

// The notification-area icons (1 the primary, 2 and 3), one call at a time.
class ITrayShell {
public:
    enum Action : int { kAdd = 0, kModify = 1, kDelete = 2 };
    virtual ~ITrayShell() = default;
    // Adds, changes or deletes the record's icon; false when the shell
    // refused (a change or delete of an icon that is not there). An add of
    // an icon still there changes it.
    virtual bool Notify(Action action, const CNotifyIconRecord& record) = 0;
    // The error of the last refused call.
    virtual unsigned LastError() const = 0;
    // Brings the tray's window to the foreground.
    virtual void SetForeground() = 0;
    // Opens the popup menu at the cursor.
    virtual void PopupMenu() = 0;
};

// The balloons, shown at the primary icon (org.freedesktop.Notifications in
// the display part).
class INotifier {
public:
    virtual ~INotifier() = default;
    // Shows the record's balloon (title, text, time-out, icon flags); false
    // when refused.
    virtual bool ShowBalloon(const CNotifyIconRecord& record) = 0;
    virtual unsigned LastError() const = 0;
};

// A message box with an OK button and no owner.
class IBoxService {
public:
    virtual ~IBoxService() = default;
    virtual void ShowBox(const std::wstring& text, const std::wstring& caption) = 0;
};

// The controller's timers, by id, on one clock (milliseconds).
class ITimerPort {
public:
    using Clock = std::function<int64_t()>;
    // `clock` "none" means the steady clock.
    static std::unique_ptr<ITimerPort> Create(Clock clock = Clock());
    virtual ~ITimerPort() = default;
    // Starts or restarts a periodic timer.
    virtual bool SetTimer(unsigned id, unsigned periodMs) = 0;
    // False when the timer was not running.
    virtual bool KillTimer(unsigned id) = 0;
    virtual bool IsSet(unsigned id) const = 0;
    // The timers due now, each once, in the order they fell due; each is
    // then due again one period later.
    virtual std::vector<unsigned> TakeDue() = 0;
    // Milliseconds until the next timer falls due; -1 with none running.
    virtual int64_t NextDueIn() const = 0;
};
