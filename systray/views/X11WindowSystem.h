#pragma once
// Other programs' windows on the X server: the top-level windows as the
// window manager lists them (_NET_CLIENT_LIST, or the root's children when
// no window manager keeps that list), their _NET_WM_PID, and activation as
// a request to the window manager. One xcb connection per object, used by
// one thread at a time.
#include "systray/dialog/WindowSystem.h"

#include <string>
#include <vector>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

class CX11WindowSystem : public IWindowSystem {
public:
    // Connects to `display` ("" for $DISPLAY); null when it cannot.
    static std::unique_ptr<CX11WindowSystem> Open(const std::string& display);
    ~CX11WindowSystem() override;
    CX11WindowSystem(const CX11WindowSystem&) = delete;
    CX11WindowSystem& operator=(const CX11WindowSystem&) = delete;

    CConnector Connector() const override;
    uint64_t FindWindowOfProcess(int64_t pid) override;
    bool Activate(uint64_t window) override;

    // One look at the root's children (tool tips are override-redirect:
    // no window manager lists them): unmaps every viewable one whose
    // _NET_WM_WINDOW_TYPE says tool tip. How many it unmapped.
    int HideToolTips();
    // A left click at the root point (x, y): the pointer moved there, then
    // button 1 pressed and released, sent through XTEST in one batch.
    // 0; 120 when the server has no XTEST; 87 for a point outside X's
    // coordinates; 995 when the connection broke.
    uint32_t ClickAt(int x, int y);

private:
    CX11WindowSystem(std::string display, xcb_connection_t* connection, int screen);
    bool InitAtoms();
    xcb_window_t Root() const;
    std::vector<xcb_window_t> TopLevelWindows();

    const std::string m_display;
    xcb_connection_t* const m_connection;
    const int m_screen;
    xcb_ewmh_connection_t m_ewmh{};
    bool m_atoms = false;
};
