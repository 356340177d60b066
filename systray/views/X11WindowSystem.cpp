/*
 * Talks to an X server through xcb and its EWMH helpers to find and activate windows, unmap tool
 * tips and fake a click. Open hands out an object only once the connection works and the atoms are
 * loaded, so the other methods use m_ewmh and Root without checking. The object owns the
 * connection until its destructor closes it. Where every window is asked something, the requests
 * go out before the first answer is read.
 */
#include "systray/views/X11WindowSystem.h"

#include "platform/text/WinError.h"

#include <cstdlib>
#include <cstring>
#include <xcb/xtest.h>

std::unique_ptr<IWindowSystem> IWindowSystem::Create()
{
    const char* display = std::getenv("DISPLAY");
    return CX11WindowSystem::Open(display ? display : "");
}

std::unique_ptr<CX11WindowSystem> CX11WindowSystem::Open(const std::string& display)
{
    // xcb_connect falls back to $DISPLAY on an empty name, so "no display" has to be caught here.
    if (display.empty())
        return nullptr;
    int screen = 0;
    xcb_connection_t* connection = xcb_connect(display.c_str(), &screen);
    // xcb_connect returns an object even on failure, and that one must be disconnected too.
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return nullptr;
    }
    // From here the object owns the connection: a failed InitAtoms closes it through the
    // destructor.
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
    // Root indexes the screens with this number. For ":0.1" it is 1, which passes only if the
    // server has at least two screens.
    return m_atoms && m_screen >= 0 && m_screen < m_ewmh.nb_screens;
}

IWindowSystem::CConnector CX11WindowSystem::Connector() const
{
    // The name is copied, not `this`, so the connector may outlive this object; each call opens a
    // connection of its own.
    return [display = m_display]() -> std::unique_ptr<IWindowSystem> { return Open(display); };
}

xcb_window_t CX11WindowSystem::Root() const { return m_ewmh.screens[m_screen]->root; }

std::vector<xcb_window_t> CX11WindowSystem::TopLevelWindows()
{
    std::vector<xcb_window_t> windows;
    xcb_ewmh_get_windows_reply_t list;
    if (xcb_ewmh_get_client_list_reply(&m_ewmh, xcb_ewmh_get_client_list(&m_ewmh, m_screen), &list, nullptr)) {
        // The windows lie inside the reply, so they are copied before the wipe frees it.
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

// Gives the first window, in list order, whose _NET_WM_PID is `pid`, or 0. The range check must
// precede the cast: 4294967301 would be cut to 5 and match a stranger.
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
    // The loop goes on after a match because each cookie's reply has to be collected, or it would
    // stay queued in the connection.
    for (std::size_t i = 0; i < windows.size(); ++i) {
        uint32_t owner = 0;
        // A window gone meanwhile answers with an error, freed by xcb.
        if (xcb_ewmh_get_wm_pid_reply(&m_ewmh, cookies[i], &owner, nullptr) && found == 0 &&
            owner == static_cast<uint32_t>(pid))
            found = windows[i];
    }
    return found;
}

// Asks the window manager to activate the window. True means that the server accepted the event,
// not that the window came to the front.
bool CX11WindowSystem::Activate(uint64_t window)
{
    if (window == 0 || window > UINT32_MAX)
        return false;
    xcb_client_message_event_t event;
    // Zeroed so that the unused data words do not carry stray stack bytes.
    std::memset(&event, 0, sizeof event);
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = static_cast<xcb_window_t>(window);
    event.type = m_ewmh._NET_ACTIVE_WINDOW;
    event.data.data32[0] = XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER;
    event.data.data32[1] = XCB_CURRENT_TIME;
    event.data.data32[2] = XCB_NONE;
    // Sent to the root with the substructure masks, since the window manager listens there, not on
    // the window itself.
    const xcb_void_cookie_t cookie = xcb_send_event_checked(
        m_connection, 0, Root(), XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
        reinterpret_cast<const char*>(&event));
    // Waits for the server. A broken connection can yield no error object, hence the second test
    // below.
    xcb_generic_error_t* error = xcb_request_check(m_connection, cookie);
    const bool sent = error == nullptr && !xcb_connection_has_error(m_connection);
    std::free(error);
    return sent;
}

// Walks the root's children rather than the client list: tool tips usually bypass the window
// manager, which then does not list them. Returns how many it unmapped in this look.
int CX11WindowSystem::HideToolTips()
{
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, Root()), nullptr);
    if (!tree)
        return 0;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    const std::vector<xcb_window_t> windows(children, children + xcb_query_tree_children_length(tree));
    std::free(tree);
    // All questions first, then the answers: one round trip each.
    std::vector<xcb_get_window_attributes_cookie_t> states;
    std::vector<xcb_get_property_cookie_t> types;
    states.reserve(windows.size());
    types.reserve(windows.size());
    for (xcb_window_t window : windows) {
        states.push_back(xcb_get_window_attributes(m_connection, window));
        types.push_back(xcb_ewmh_get_wm_window_type(&m_ewmh, window));
    }
    int hidden = 0;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        xcb_get_window_attributes_reply_t* state = xcb_get_window_attributes_reply(m_connection, states[i], nullptr);
        // A tip unmapped by an earlier look is still a child of the root; without this test it
        // would be counted again each time.
        const bool viewable = state && state->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(state);
        bool tip = false;
        xcb_ewmh_get_atoms_reply_t type;
        // A window gone meanwhile answers with an error, freed by xcb.
        if (xcb_ewmh_get_wm_window_type_reply(&m_ewmh, types[i], &type, nullptr)) {
            // A window may name several types; the tool-tip type counts at any place among them.
            for (uint32_t a = 0; a < type.atoms_len; ++a)
                tip = tip || type.atoms[a] == m_ewmh._NET_WM_WINDOW_TYPE_TOOLTIP;
            xcb_ewmh_get_atoms_reply_wipe(&type);
        }
        if (viewable && tip) {
            xcb_unmap_window(m_connection, windows[i]);
            ++hidden;
        }
    }
    // The unmap requests may still sit in xcb's buffer; the flush sends them before the caller
    // sleeps.
    xcb_flush(m_connection);
    return hidden;
}

uint32_t CX11WindowSystem::ClickAt(int x, int y)
{
    // The protocol carries coordinates in 16 bits: 40000 would wrap to -25536 and click elsewhere.
    if (x < INT16_MIN || x > INT16_MAX || y < INT16_MIN || y > INT16_MAX)
        return Platform::ERROR_INVALID_PARAMETER;
    // xcb caches this answer and owns it, so it is not freed here.
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(m_connection, &xcb_test_id);
    if (!xtest || !xtest->present)
        return Platform::ERROR_CALL_NOT_IMPLEMENTED;
    const int16_t px = static_cast<int16_t>(x), py = static_cast<int16_t>(y);
    // Motion with detail 0 is absolute, on the root given.
    xcb_test_fake_input(m_connection, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, Root(), px, py, 0);
    // Button 1 goes down wherever the pointer is, so the motion has to come first.
    xcb_test_fake_input(m_connection, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    const xcb_void_cookie_t last =
        xcb_test_fake_input_checked(m_connection, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    // The check flushes the three requests together and waits for the last.
    xcb_generic_error_t* error = xcb_request_check(m_connection, last);
    // xcb_request_check can return null on a lost connection, which would otherwise pass for
    // success.
    const bool broken = xcb_connection_has_error(m_connection) != 0;
    std::free(error);
    if (broken)
        return Platform::ERROR_OPERATION_ABORTED;
    return error ? Platform::ERROR_INVALID_PARAMETER : Platform::ERROR_SUCCESS;
}
