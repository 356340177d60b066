#pragma once
// The browser windows that the host opens on the user's desktop. The tray
// program's are web views (Qt WebEngine) without address or tool bars.
#include <cstdint>
#include <memory>
#include <string>

class IBrowserPort {
public:
    // The tray program's web views; they live on the GUI thread. None (the
    // reason logged) without a widget application.
    static std::unique_ptr<IBrowserPort> Create();
    // Closes every window still open. Only after the event loop has ended
    // (no box of a page can be open then); any window whose box still is
    // goes once the box returns.
    virtual ~IBrowserPort() = default;
    // Opens a window on `url` with its top-left corner at (x, y) and a page
    // area of width x height, and brings it to the front. `window` names it
    // for Close. Only http and https addresses are opened. 0, or the
    // Windows error code of the refusal (reason logged): 87 for an address
    // refused, 183 for a name in use, 120 off the GUI thread.
    virtual uint32_t Open(const std::wstring& url, int x, int y, int width, int height, unsigned window) = 0;
    // Closes the window and any box of its page (alert, file picker); the
    // window is deleted once no box of its page is on the stack. False when
    // there is none of that name (also when the user has closed it
    // already), and off the GUI thread.
    virtual bool Close(unsigned window) = 0;
    // Whether the window is still there (not closed by the host or the
    // user); false off the GUI thread.
    virtual bool IsOpen(unsigned window) const = 0;
    // The primary screen's place and size in pixels, in the desktop's
    // coordinates (the whole screen, not its available area: the layout
    // rule says so). False without a screen, and off the GUI thread.
    virtual bool ScreenArea(int& left, int& top, int& width, int& height) const = 0;
};
