#include "systray/views/X11WindowSystem.h"

#include <cstdlib>
#include <cstring>

std::unique_ptr<IWindowSystem> IWindowSystem::Create()
{
    const char* display = std::getenv("DISPLAY");
    return CX11WindowSystem::Open(display ? display : "");
}

std::unique_ptr<CX11WindowSystem> CX11WindowSystem::Open(const std::string& display)
{
    if (display.empty())
        return nullptr;
    int screen = 0;
    xcb_connection_t* connection = xcb_connect(display.c_str(), &screen);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return nullptr;
    }
    std::unique_ptr<CX11WindowSystem> windows(new CX11WindowSystem(display, connection, screen));
    if (!windows->InitAtoms())
        return nullptr;
    return windows;
}

CX11WindowSystem::CX11WindowSystem(std::string display, xcb_connection_t* connection, int screen)
    : m_display(std::move(display)), m_connection(connection), m_screen(screen)
{
}

CX11WindowSystem::~CX11WindowSystem()
{
    if (m_atoms)
        xcb_ewmh_connection_wipe(&m_ewmh);
    xcb_disconnect(m_connection);
}

bool CX11WindowSystem::InitAtoms()
{
    xcb_intern_atom_cookie_t* cookies = xcb_ewmh_init_atoms(m_connection, &m_ewmh);
    // The replies free the cookies, and on failure what they had set up.
    m_atoms = cookies && xcb_ewmh_init_atoms_replies(&m_ewmh, cookies, nullptr) != 0;
    return m_atoms && m_screen >= 0 && m_screen < m_ewmh.nb_screens;
}

IWindowSystem::CConnector CX11WindowSystem::Connector() const
{
    return [display = m_display]() -> std::unique_ptr<IWindowSystem> { return Open(display); };
}

xcb_window_t CX11WindowSystem::Root() const { return m_ewmh.screens[m_screen]->root; }

std::vector<xcb_window_t> CX11WindowSystem::TopLevelWindows()
{
    std::vector<xcb_window_t> windows;
    xcb_ewmh_get_windows_reply_t list;
    if (xcb_ewmh_get_client_list_reply(&m_ewmh, xcb_ewmh_get_client_list(&m_ewmh, m_screen), &list, nullptr)) {
        windows.assign(list.windows, list.windows + list.windows_len);
        xcb_ewmh_get_windows_reply_wipe(&list);
        return windows;
    }
    // No window manager lists its clients: the root's children are the
    // top-level windows.
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, Root()), nullptr);
    if (tree) {
        const xcb_window_t* children = xcb_query_tree_children(tree);
        windows.assign(children, children + xcb_query_tree_children_length(tree));
        std::free(tree);
    }
    return windows;
}

uint64_t CX11WindowSystem::FindWindowOfProcess(int64_t pid)
{
    // _NET_WM_PID is a CARDINAL.
    if (pid <= 0 || pid > static_cast<int64_t>(UINT32_MAX))
        return 0;
    const std::vector<xcb_window_t> windows = TopLevelWindows();
    // All questions first, then the answers: one round trip.
    std::vector<xcb_get_property_cookie_t> cookies;
    cookies.reserve(windows.size());
    for (xcb_window_t window : windows)
        cookies.push_back(xcb_ewmh_get_wm_pid(&m_ewmh, window));
    uint64_t found = 0;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        uint32_t owner = 0;
        // A window gone meanwhile answers with an error, freed by xcb.
        if (xcb_ewmh_get_wm_pid_reply(&m_ewmh, cookies[i], &owner, nullptr) && found == 0 &&
            owner == static_cast<uint32_t>(pid))
            found = windows[i];
    }
    return found;
}

bool CX11WindowSystem::Activate(uint64_t window)
{
    if (window == 0 || window > UINT32_MAX)
        return false;
    xcb_client_message_event_t event;
    std::memset(&event, 0, sizeof event);
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = static_cast<xcb_window_t>(window);
    event.type = m_ewmh._NET_ACTIVE_WINDOW;
    event.data.data32[0] = XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER;
    event.data.data32[1] = XCB_CURRENT_TIME;
    event.data.data32[2] = XCB_NONE;
    const xcb_void_cookie_t cookie = xcb_send_event_checked(
        m_connection, 0, Root(), XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
        reinterpret_cast<const char*>(&event));
    xcb_generic_error_t* error = xcb_request_check(m_connection, cookie);
    const bool sent = error == nullptr && !xcb_connection_has_error(m_connection);
    std::free(error);
    return sent;
}
