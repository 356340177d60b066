#pragma once
// Other programs' top-level windows, as the host's window requests need
// them. The tray program's is the X server's (EWMH through xcb); a desktop
// without one (Wayland, no display) has none, and the requests then fail
// with error 120.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class IWindowSystem {
public:
    // The X server of $DISPLAY; null when there is no X display.
    static std::unique_ptr<IWindowSystem> Create();
    virtual ~IWindowSystem() = default;
    // Opens a connection of its own to the same display (null when it
    // cannot). Getting one opens nothing: calling it does, on the caller's
    // thread, and it needs nothing of this object, which may be gone by then.
    using CConnector = std::function<std::unique_ptr<IWindowSystem>()>;
    virtual CConnector Connector() const = 0;
    // The first top-level window whose _NET_WM_PID is `pid`; 0 when none.
    virtual uint64_t FindWindowOfProcess(int64_t pid) = 0;
    // Asks the window manager to activate the window (_NET_ACTIVE_WINDOW,
    // source "pager"); no input is injected. False when it cannot be asked.
    virtual bool Activate(uint64_t window) = 0;
};

namespace SysTray {

constexpr int kForegroundLooks = 41;
constexpr int kForegroundWaitMs = 500;

// One look: activates the first window of `pid`; false when it has none.
bool EnumWindowsSetForeground(IWindowSystem& windows, int64_t pid);

// The foreground thread's work: looks for a window of `pid` up to
// kForegroundLooks times, calling `wait` (kForegroundWaitMs) between looks,
// and activates the first found. True when one was found.
bool ForegroundRetryThread(IWindowSystem& windows, int64_t pid, const std::function<void(int)>& wait);

} // namespace SysTray
