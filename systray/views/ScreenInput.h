#pragma once
// The tray's input on the desktop's X server: hiding the tool tips shown
// when it starts, and the tray utilities' simulated click. Neither exists
// under Wayland, which lets no program reach other programs' windows or
// pointer.
#include <cstdint>
#include <string>

namespace SysTray {

// How long the start looks for tool tips, and the pause between looks.
constexpr int kStaleToolTipMs = 2000;
constexpr int kToolTipLookMs = 50;

// For `durationMs`, looks again and again for tool-tip windows shown on
// the X server `display` and unmaps them, so that no tip from before the
// start sits over the new tray. Logs nothing (it runs before logging is
// set up); nothing when the display cannot be reached. How many it hid.
int HideStaleToolTips(const std::string& display, int durationMs);

// A left click at the screen point (x, y) of the desktop's X server
// ($DISPLAY). 0; otherwise the error, with one ERROR line: 120 under
// Wayland, without a display or without XTEST there.
uint32_t ClickAtScreenPoint(int x, int y);
// The same on the X server `display` ("" is none).
uint32_t ClickAtScreenPoint(const std::string& display, int x, int y);

} // namespace SysTray
