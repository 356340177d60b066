// Other programs' windows on a real X server (Xvfb started here): found by
// their _NET_WM_PID, as the window manager lists them or as the root's
// children, and activated by a request the window manager receives.
#include "systray/dialog/WindowSystem.h"
#include "systray/views/X11WindowSystem.h"
#include "systray/views/ScreenInput.h"
#include "systray/tests/DialogFixture.h"
#include "tests/support/TempRoot.h"
#include "tests/support/Xvfb.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>
#include <xcb/xcb.h>

namespace {

// The test's own client: it makes windows and plays the window manager.
class CClient {
public:
    explicit CClient(const std::string& display)
    {
        m_c = xcb_connect(display.c_str(), &m_screenNumber);
        if (xcb_connection_has_error(m_c))
            return;
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(m_c));
        for (int i = 0; i < m_screenNumber; ++i)
            xcb_screen_next(&it);
        m_root = it.data->root;
    }
    ~CClient() { xcb_disconnect(m_c); }
    bool Ok() const { return !xcb_connection_has_error(m_c); }
    xcb_window_t Root() const { return m_root; }

    xcb_atom_t Atom(const char* name)
    {
        xcb_intern_atom_reply_t* r =
            xcb_intern_atom_reply(m_c, xcb_intern_atom(m_c, 0, std::strlen(name), name), nullptr);
        const xcb_atom_t atom = r ? r->atom : XCB_NONE;
        std::free(r);
        return atom;
    }
    // A window under `parent` (the root when 0), with _NET_WM_PID when
    // `pid` is not 0.
    xcb_window_t Window(uint32_t pid, xcb_window_t parent = 0)
    {
        const xcb_window_t w = xcb_generate_id(m_c);
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, w, parent ? parent : m_root, 0, 0, 10, 10, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        if (pid != 0)
            xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, w, Atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
        Sync();
        return w;
    }
    void SetClientList(const std::vector<xcb_window_t>& list)
    {
        xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, m_root, Atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 32,
                            static_cast<uint32_t>(list.size()), list.data());
        Sync();
    }
    void Listen()
    {
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(m_c, m_root, XCB_CW_EVENT_MASK, &mask);
        Sync();
    }
    // The next client message that reaches the root; none after 20 s.
    bool NextClientMessage(xcb_client_message_event_t& out)
    {
        for (int waited = 0; waited < 20000; waited += 100) {
            while (xcb_generic_event_t* e = xcb_poll_for_event(m_c)) {
                const bool message = (e->response_type & 0x7f) == XCB_CLIENT_MESSAGE;
                if (message)
                    std::memcpy(&out, e, sizeof out);
                std::free(e);
                if (message)
                    return true;
            }
            pollfd p = {xcb_get_file_descriptor(m_c), POLLIN, 0};
            ::poll(&p, 1, 100);
        }
        return false;
    }
    void Sync() { std::free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr)); }

    // A mapped window at (x, y) of `size`; override-redirect with a
    // window type when `type` is given, as toolkits make their tool tips.
    xcb_window_t Shown(int16_t x, int16_t y, uint16_t size, const char* type = nullptr, uint32_t events = 0)
    {
        const xcb_window_t w = xcb_generate_id(m_c);
        const uint32_t values[] = {type ? 1u : 0u, events};
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, w, m_root, x, y, size, size, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        if (type) {
            const xcb_atom_t atom = Atom(type);
            xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, w, Atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1,
                                &atom);
        }
        xcb_map_window(m_c, w);
        Sync();
        return w;
    }
    bool Viewable(xcb_window_t w)
    {
        xcb_get_window_attributes_reply_t* r =
            xcb_get_window_attributes_reply(m_c, xcb_get_window_attributes(m_c, w), nullptr);
        const bool viewable = r && r->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(r);
        return viewable;
    }
    // The button events that reached this client's windows within 20 s,
    // until a release: "press 1 at 20,30 root 120,130".
    std::vector<std::string> Buttons()
    {
        std::vector<std::string> seen;
        for (int waited = 0; waited < 20000; waited += 100) {
            while (xcb_generic_event_t* e = xcb_poll_for_event(m_c)) {
                const uint8_t kind = e->response_type & 0x7f;
                if (kind == XCB_BUTTON_PRESS || kind == XCB_BUTTON_RELEASE) {
                    const auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
                    seen.push_back(std::string(kind == XCB_BUTTON_PRESS ? "press " : "release ") +
                                   std::to_string(b->detail) + " at " + std::to_string(b->event_x) + "," +
                                   std::to_string(b->event_y) + " root " + std::to_string(b->root_x) + "," +
                                   std::to_string(b->root_y));
                }
                std::free(e);
                if (kind == XCB_BUTTON_RELEASE)
                    return seen;
            }
            pollfd p = {xcb_get_file_descriptor(m_c), POLLIN, 0};
            ::poll(&p, 1, 100);
        }
        return seen;
    }

private:
    xcb_connection_t* m_c = nullptr;
    int m_screenNumber = 0;
    xcb_window_t m_root = 0;
};

// A TCP display on the loopback that refuses every connection: its port
// is held (bound, never listening) for the object's life, so no server can
// take it meanwhile. "" when no port of displays 100 to 999 is free.
class CRefusingDisplay {
public:
    CRefusingDisplay()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        for (int number = 100; m_fd >= 0 && number < 1000; ++number) {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(6000 + number));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                m_name = "127.0.0.1:" + std::to_string(number);
                return;
            }
        }
    }
    ~CRefusingDisplay()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    const std::string& Name() const { return m_name; }

private:
    int m_fd = -1;
    std::string m_name;
};

// Nothing here changes $DISPLAY: the tests share one program with threads
// that may read the environment.
class X11WindowsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::access("/usr/bin/Xvfb", X_OK) != 0)
            GTEST_SKIP() << "Xvfb is not installed";
        const std::string number = m_server.Start(m_dir.Path());
        ASSERT_FALSE(number.empty());
        m_display = ":" + number;
        m_client = std::make_unique<CClient>(m_display);
        ASSERT_TRUE(m_client->Ok());
    }

    QvTest::CTempDir m_dir;
    QvTest::CXvfb m_server;
    std::string m_display;
    std::unique_ptr<CClient> m_client;
};

TEST_F(X11WindowsTest, FindsTheFirstWindowOfAProcess)
{
    m_client->Window(0);
    const xcb_window_t first = m_client->Window(222);
    m_client->Window(111);
    m_client->Window(222);
    auto windows = CX11WindowSystem::Open(m_display);
    ASSERT_TRUE(windows);
    // No window manager: the root's children.
    EXPECT_EQ(first, windows->FindWindowOfProcess(222));
    for (int64_t pid : {int64_t(333), int64_t(0), int64_t(-222), int64_t(222) + (int64_t(1) << 32)})
        EXPECT_EQ(0u, windows->FindWindowOfProcess(pid)) << pid;

    // A window manager's list wins: its client sits inside a frame.
    const xcb_window_t frame = m_client->Window(0);
    const xcb_window_t client = m_client->Window(444, frame);
    EXPECT_EQ(0u, windows->FindWindowOfProcess(444));
    m_client->SetClientList({client});
    EXPECT_EQ(client, windows->FindWindowOfProcess(444));
    EXPECT_EQ(0u, windows->FindWindowOfProcess(222));
}

TEST_F(X11WindowsTest, ActivationIsARequestToTheWindowManager)
{
    const xcb_window_t target = m_client->Window(555);
    m_client->Listen();
    auto windows = CX11WindowSystem::Open(m_display);
    ASSERT_TRUE(windows);
    ASSERT_TRUE(windows->Activate(target));
    xcb_client_message_event_t message;
    ASSERT_TRUE(m_client->NextClientMessage(message));
    EXPECT_EQ(target, message.window);
    EXPECT_EQ(m_client->Atom("_NET_ACTIVE_WINDOW"), message.type);
    EXPECT_EQ(32, message.format);
    // From a pager (a user's own choice), at no particular time.
    EXPECT_EQ(2u, message.data.data32[0]);
    EXPECT_EQ(0u, message.data.data32[1]);
    EXPECT_FALSE(windows->Activate(0));
}

TEST_F(X11WindowsTest, OpenNeedsAReachableDisplayAndEachConnectionIsItsOwn)
{
    const CRefusingDisplay refusing;
    ASSERT_FALSE(refusing.Name().empty());
    // No name, no display name at all, a server that refuses, and a
    // screen the server has not.
    for (const std::string& name : {std::string(), std::string("no display"), refusing.Name(), m_display + ".7"})
        EXPECT_FALSE(CX11WindowSystem::Open(name)) << name;

    // $DISPLAY is only read here.
    const char* display = std::getenv("DISPLAY");
    EXPECT_EQ(CX11WindowSystem::Open(display ? display : "") != nullptr, IWindowSystem::Create() != nullptr);

    const xcb_window_t w = m_client->Window(666);
    std::unique_ptr<CX11WindowSystem> windows = CX11WindowSystem::Open(m_display + ".0");
    ASSERT_TRUE(windows);
    // The connector opens another connection to the same display, also
    // once its maker is gone.
    const IWindowSystem::CConnector connect = windows->Connector();
    windows.reset();
    std::unique_ptr<IWindowSystem> other = connect();
    ASSERT_TRUE(other);
    EXPECT_EQ(w, other->FindWindowOfProcess(666));
}

TEST_F(X11WindowsTest, ForegroundSearchFindsAWindowThatShowsLater)
{
    m_client->Listen();
    auto windows = CX11WindowSystem::Open(m_display);
    ASSERT_TRUE(windows);
    xcb_window_t late = 0;
    int waits = 0;
    // The program's window appears during the second wait.
    EXPECT_TRUE(SysTray::ForegroundRetryThread(*windows, 777, [&](int) {
        if (++waits == 2)
            late = m_client->Window(777);
    }));
    EXPECT_EQ(2, waits);
    xcb_client_message_event_t message;
    ASSERT_TRUE(m_client->NextClientMessage(message));
    EXPECT_EQ(late, message.window);
}

} // namespace

namespace {

// The start hides the tool tips shown on the display, whoever made them,
// and nothing else: not a normal window, not a menu, not a tip already
// hidden.
TEST_F(X11WindowsTest, StartHidesToolTipsOnly)
{
    const xcb_window_t tip = m_client->Shown(10, 10, 20, "_NET_WM_WINDOW_TYPE_TOOLTIP");
    const xcb_window_t tip2 = m_client->Shown(40, 10, 20, "_NET_WM_WINDOW_TYPE_TOOLTIP");
    const xcb_window_t menu = m_client->Shown(70, 10, 20, "_NET_WM_WINDOW_TYPE_POPUP_MENU");
    const xcb_window_t normal = m_client->Shown(100, 10, 20);
    ASSERT_TRUE(m_client->Viewable(tip));
    EXPECT_EQ(2, SysTray::HideStaleToolTips(m_display, 200));
    m_client->Sync();
    EXPECT_FALSE(m_client->Viewable(tip));
    EXPECT_FALSE(m_client->Viewable(tip2));
    EXPECT_TRUE(m_client->Viewable(menu));
    EXPECT_TRUE(m_client->Viewable(normal));
    // Without a display there is nothing to look at, and no wait.
    EXPECT_EQ(0, SysTray::HideStaleToolTips("", 60000));
}

// A click lands where it is aimed: the window under the point gets button
// 1 pressed and released there.
TEST_F(X11WindowsTest, ClickLandsOnTheWindowUnderThePoint)
{
    m_client->Shown(0, 0, 50, nullptr, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE);
    m_client->Shown(100, 100, 50, nullptr, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE);
    ASSERT_EQ(0u, SysTray::ClickAtScreenPoint(m_display, 120, 130));
    EXPECT_EQ((std::vector<std::string>{"press 1 at 20,30 root 120,130", "release 1 at 20,30 root 120,130"}),
              m_client->Buttons());
}

// Without an X server to click on: error 120 and one line saying why.
TEST_F(X11WindowsTest, ClickWithoutDisplayFails)
{
    const CRefusingDisplay refusing;
    ASSERT_FALSE(refusing.Name().empty());
    const struct {
        std::string display;
        const char* why;
    } cases[] = {
        {"", "ClickAtScreenPoint: no X display is named (error 120)"},
        {refusing.Name(), "cannot be reached (error 120)"},
    };
    for (const auto& c : cases) {
        const std::size_t mark = TrayTest::LogText().size();
        EXPECT_EQ(120u, SysTray::ClickAtScreenPoint(c.display, 5, 5)) << c.display;
        const std::string logged = TrayTest::LogText().substr(mark);
        EXPECT_EQ(1, TrayTest::Count(logged, "ClickAtScreenPoint")) << logged;
        EXPECT_NE(std::string::npos, logged.find(c.why)) << logged;
    }
    // A point X cannot address.
    EXPECT_EQ(87u, SysTray::ClickAtScreenPoint(m_display, 40000, 5));
}

} // namespace
