/*
 * Acts on an X display through a connection opened for one call and closed on return.
 * HideStaleToolTips blocks its thread until its time is up. The click by point alone rules out
 * Wayland and passes $DISPLAY to the overload that connects; failures go through ClickFailed,
 * which logs the line and hands the error back.
 */
#include "systray/views/ScreenInput.h"

#include "logging/Logger.h"
#include "platform/text/Utf.h"
#include "platform/text/WinError.h"
#include "systray/views/X11WindowSystem.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

CLogger s_logger("CSysTrayUtils");

// An unset variable reads as an empty one, so callers need a single test for both.
std::string Env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

uint32_t ClickFailed(uint32_t error, const std::wstring& why)
{
    QVN_LOG(s_logger, ERROR, L"ClickAtScreenPoint: " << why << L" (error " << error << L")");
    return error;
}

} // namespace

namespace SysTray {

int HideStaleToolTips(const std::string& display, int durationMs)
{
    const std::unique_ptr<CX11WindowSystem> windows = CX11WindowSystem::Open(display);
    if (!windows)
        return 0;
    int hidden = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(durationMs);
    // The design looked without pausing; a short pause spares the CPU and
    // still catches a tip before anyone could read it.
    for (;;) {
        hidden += windows->HideToolTips();
        // Tested after the look, so a duration of 0 still looks once; 2000 ms with pauses of 50 ms
        // gives at most 41 looks.
        if (std::chrono::steady_clock::now() >= end)
            return hidden;
        std::this_thread::sleep_for(std::chrono::milliseconds(kToolTipLookMs));
    }
}

uint32_t ClickAtScreenPoint(int x, int y)
{
    // Either sign of Wayland is enough. It comes before $DISPLAY, which can be set there as well,
    // for XWayland.
    if (!Env("WAYLAND_DISPLAY").empty() || Env("XDG_SESSION_TYPE") == "wayland")
        return ClickFailed(Platform::ERROR_CALL_NOT_IMPLEMENTED,
                           L"a Wayland desktop lets no program move the pointer of others");
    return ClickAtScreenPoint(Env("DISPLAY"), x, y);
}

uint32_t ClickAtScreenPoint(const std::string& display, int x, int y)
{
    if (display.empty())
        return ClickFailed(Platform::ERROR_CALL_NOT_IMPLEMENTED, L"no X display is named");
    const std::unique_ptr<CX11WindowSystem> windows = CX11WindowSystem::Open(display);
    if (!windows)
        return ClickFailed(Platform::ERROR_CALL_NOT_IMPLEMENTED,
                           L"the X display " + Platform::Utf8ToWide(display) + L" cannot be reached");
    const uint32_t error = windows->ClickAt(x, y);
    // ClickAt returns this code only when XTEST is absent, so it gets its own words; other errors
    // name the point.
    if (error == Platform::ERROR_CALL_NOT_IMPLEMENTED)
        return ClickFailed(error, L"the X display " + Platform::Utf8ToWide(display) + L" has no XTEST extension");
    if (error != Platform::ERROR_SUCCESS)
        return ClickFailed(error, L"the click at " + std::to_wstring(x) + L", " + std::to_wstring(y) +
                                      L" was not taken");
    return error;
}

} // namespace SysTray
