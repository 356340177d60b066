#pragma once
// The X server of a test's display as the screen tests look at it: who owns
// the system tray, whether a popup is mapped, and the screen's picture.
#include <QImage>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <xcb/xcb.h>

namespace TrayTest {

// The X server of a display, for the screen's picture and the tray's owner.
class CXScreen {
public:
    explicit CXScreen(const std::string& display) : m_conn(xcb_connect(display.c_str(), nullptr)) {}
    ~CXScreen() { xcb_disconnect(m_conn); }
    CXScreen(const CXScreen&) = delete;
    CXScreen& operator=(const CXScreen&) = delete;

    bool Ok() const { return !xcb_connection_has_error(m_conn); }
    xcb_screen_t* Screen() const { return xcb_setup_roots_iterator(xcb_get_setup(m_conn)).data; }

    // Whether a system tray owns the screen's tray selection.
    bool TrayOwned()
    {
        xcb_intern_atom_reply_t* atom =
            xcb_intern_atom_reply(m_conn, xcb_intern_atom(m_conn, 0, 19, "_NET_SYSTEM_TRAY_S0"), nullptr);
        if (!atom)
            return false;
        xcb_get_selection_owner_reply_t* owner =
            xcb_get_selection_owner_reply(m_conn, xcb_get_selection_owner(m_conn, atom->atom), nullptr);
        const bool owned = owner && owner->owner != XCB_NONE;
        free(owner);
        free(atom);
        return owned;
    }

    // Whether a mapped top-level window that bypasses the window manager
    // (a popup menu) is there.
    bool PopupMapped()
    {
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(m_conn, xcb_query_tree(m_conn, Screen()->root), nullptr);
        if (!tree)
            return false;
        bool found = false;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
            xcb_get_window_attributes_reply_t* a = xcb_get_window_attributes_reply(
                m_conn, xcb_get_window_attributes(m_conn, children[i]), nullptr);
            found = a && a->override_redirect && a->map_state == XCB_MAP_STATE_VIEWABLE;
            free(a);
        }
        free(tree);
        return found;
    }

    // The root window's picture; null when it cannot be read.
    QImage Grab()
    {
        xcb_screen_t* screen = Screen();
        const uint16_t w = screen->width_in_pixels, h = screen->height_in_pixels;
        xcb_get_image_reply_t* reply = xcb_get_image_reply(
            m_conn, xcb_get_image(m_conn, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0, w, h, ~0u), nullptr);
        if (!reply)
            return QImage();
        QImage image;
        if (reply->depth == 24 && xcb_get_image_data_length(reply) >= int(w) * h * 4)
            image = QImage(xcb_get_image_data(reply), w, h, w * 4, QImage::Format_RGB32).copy();
        free(reply);
        return image;
    }

private:
    xcb_connection_t* m_conn;
};

// The pixels of `colour` (each channel within 3) in the rows above `bottom`.
inline int CountColour(const QImage& image, QRgb colour, int bottom)
{
    int n = 0;
    for (int y = 0; y < std::min(bottom, image.height()); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            n += std::abs(qRed(p) - qRed(colour)) <= 3 && std::abs(qGreen(p) - qGreen(colour)) <= 3 &&
                 std::abs(qBlue(p) - qBlue(colour)) <= 3;
        }
    return n;
}

} // namespace TrayTest
