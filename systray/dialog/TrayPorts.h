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

// The notification-area icons (1 the primary, 2 and 3).
class ITrayShell {
public:
    virtual ~ITrayShell() = default;
    // Adds the icon with its image and tool tip; false when the shell
    // refused it (or it is still there).
    virtual bool DrawTrayIcon(int icon, const std::wstring& imagePath, const std::wstring& toolTip) = 0;
    // Adds the icon again with the image and tool tip it had.
    virtual bool RestoreTrayIcon(int icon, const std::wstring& action) = 0;
    virtual bool HideTrayIcon(int icon) = 0;
    virtual bool RemoveTrayIcon(int icon) = 0;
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
