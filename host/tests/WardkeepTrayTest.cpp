// The engine's balloons, boxes and dialogs on their way to the tray of the
// user at seat0: a stand-in tray (a real sd-bus peer server on the socket
// in the user's runtime folder below a temporary root), the user found
// through a utmp record of a live process of "nobody", and the tray's lock
// held as that user.
#include "host/core/EngineCallbacks.h"
#include "host/core/TrayProbe.h"
#include "host/core/TrayForward.h"
#include "host/core/TrayIcon.h"
#include "host/tests/WardkeepTestSupport.h"
#include "host/tests/WireBytes.h"
#include "logging/LoggingSystem.h"
#include "platform/process/ImpersonateThread.h"
#include "platform/registry/AgentKeys.h"
#include "platform/registry/Registry.h"
#include "platform/session/InteractiveUser.h"
#include "platform/text/Utf.h"
#include "systray/SysTrayComm.h"
#include "systray/utils/TrayLock.h"
#include "tests/support/GraphicsMaps.h"
#include "tests/support/Xvfb.h"
#include "tools/refserver/RefServer.h"

#ifdef QV_TRAYLAMP
#include <xcb/xcb.h>
#endif

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace Wardkeep;

namespace {

// Everything the test program logs at DEBUG, into the files "out*" of a
// folder of its own (the configuration is read once per process).
class CLogEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        m_dir = std::make_unique<QvTest::CTempDir>();
        QvTest::WriteFileBytes(m_dir->Path() + "/logconfig.xml",
                               "<c><appender name=\"out\" type=\"File\"><fileName value=\"out\"/>"
                               "<format type=\"PatternFormat\" pattern=\"%t %m%n\"/></appender>"
                               "<l><logger name=\"Wardkeep\" level=\"DEBUG\"><appender-ref value=\"out\"/>"
                               "</logger></l></c>");
        CLoggingSystem::Instance().SetApplicationName(L"Wardkeep", Platform::Utf8ToWide(m_dir->Path() + "/"));
        s_folder = m_dir->Path();
    }
    static std::string s_folder;

private:
    std::unique_ptr<QvTest::CTempDir> m_dir;
};
std::string CLogEnvironment::s_folder;
const bool s_registered = (::testing::AddGlobalTestEnvironment(new CLogEnvironment), true);

std::string LogText()
{
    std::string text;
    if (DIR* dir = ::opendir(CLogEnvironment::s_folder.c_str())) {
        while (const dirent* e = ::readdir(dir))
            if (std::string(e->d_name).rfind("out", 0) == 0)
                text += QvTest::ReadFileBytes(CLogEnvironment::s_folder + "/" + e->d_name);
        ::closedir(dir);
    }
    return text;
}

// What the stand-in answers.
struct CReplyPlan {
    int result = SysTray::kCommOk;
    std::string answer = "1";
    bool silent = false;     // keeps the call and never answers
    bool errorReply = false; // answers with a D-Bus error
    bool hangUp = false;     // closes the connection instead of answering
    std::string errorMessage = "the box could not be shown";
    // Set: the connection is served by hand (authentication, the call read
    // whole), then this writes what it likes; a send that fails (the host
    // went) or `wake` (the test ends) stops it.
    std::function<void(int fd, int wake)> raw = nullptr;
};

// Sends all of `bytes`; false once the host has gone or the test ends.
bool SendAll(int fd, int wake, const std::string& bytes)
{
    for (std::size_t sent = 0; sent < bytes.size();) {
        pollfd p[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 || p[1].revents)
            return false;
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN)
            return false;
        sent += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    return true;
}

struct CRecordedCall {
    std::string method, request;
};

// The tray's server: one connection at a time, as the host makes them.
class CTrayStandIn {
public:
    ~CTrayStandIn() { Stop(); }

    // Listens on <runtime>/traylamp/comm. As the user, the folder and the
    // socket are the user's and so is the listener; otherwise root made
    // them all and gave only the files to the user.
    bool Start(const std::string& runtime, uid_t uid, gid_t gid, bool asUser)
    {
        const std::string folder = runtime + "/" + SysTray::kTrayCommFolder;
        Platform::CThreadIdentity identity;
        if (asUser && identity.SwitchTo(uid, gid, {}) != 0)
            return false;
        m_path = SysTray::TrayCommSocketPath(runtime);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        m_path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool listening = ::mkdir(folder.c_str(), 0700) == 0 && m_listen >= 0 &&
                               ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                               ::listen(m_listen, 8) == 0;
        identity.Restore();
        if (!listening)
            return false;
        if (!asUser && (::chown(folder.c_str(), uid, gid) != 0 || ::chown(m_path.c_str(), uid, gid) != 0))
            return false;
        m_wake = ::eventfd(0, EFD_CLOEXEC);
        m_thread = std::thread([this] { Serve(); });
        return true;
    }
    void Stop()
    {
        if (m_thread.joinable()) {
            const uint64_t one = 1;
            EXPECT_EQ(ssize_t(sizeof one), ::write(m_wake, &one, sizeof one));
            m_thread.join();
        }
        for (int* fd : {&m_listen, &m_wake})
            if (*fd >= 0)
                ::close(*fd), *fd = -1;
    }
    void Plan(const CReplyPlan& plan)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_plan = plan;
    }
    std::vector<CRecordedCall> Calls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    std::string Path() const { return m_path; }

private:
    static int OnCall(sd_bus_message* m, void* userdata, sd_bus_error*)
    {
        auto* self = static_cast<CTrayStandIn*>(userdata);
        const char* request = nullptr;
        const int r = sd_bus_message_read(m, "s", &request);
        if (r < 0)
            return r;
        const std::string method = sd_bus_message_get_member(m);
        CReplyPlan plan;
        {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            self->m_calls.push_back({method, request});
            plan = self->m_plan;
        }
        if (plan.silent || plan.hangUp) {
            self->m_held.push_back(sd_bus_message_ref(m));
            self->m_hangUp = plan.hangUp;
            return 1;
        }
        if (plan.errorReply)
            return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_FAILED, "%s", plan.errorMessage.c_str());
        if (method == "ShowBubbleNotification")
            return sd_bus_reply_method_return(m, "i", plan.result);
        return sd_bus_reply_method_return(m, "is", plan.result, plan.answer.c_str());
    }
    // ShowTrayIcon: its number recorded as the request.
    static int OnShowIcon(sd_bus_message* m, void* userdata, sd_bus_error*)
    {
        auto* self = static_cast<CTrayStandIn*>(userdata);
        int32_t icon = 0;
        const int r = sd_bus_message_read(m, "i", &icon);
        if (r < 0)
            return r;
        CReplyPlan plan;
        {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            self->m_calls.push_back({sd_bus_message_get_member(m), std::to_string(icon)});
            plan = self->m_plan;
        }
        if (plan.silent) {
            self->m_held.push_back(sd_bus_message_ref(m));
            return 1;
        }
        if (plan.errorReply)
            return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_OBJECT, "%s", plan.errorMessage.c_str());
        return sd_bus_reply_method_return(m, "i", plan.result);
    }

    void Serve()
    {
        for (;;) {
            pollfd p[2] = {{m_listen, POLLIN, 0}, {m_wake, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0 || p[1].revents)
                return;
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            std::function<void(int, int)> raw;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                raw = m_plan.raw;
            }
            if (fd >= 0 && !(raw ? ServeRaw(fd, raw) : ServeConnection(fd)))
                return;
        }
    }

    // False when told to stop.
    bool ServeRaw(int fd, const std::function<void(int, int)>& raw)
    {
        std::string in;
        char buffer[4096];
        const auto readMore = [&] {
            pollfd p[2] = {{fd, POLLIN, 0}, {m_wake, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0 || p[1].revents)
                return false;
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            in.append(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
            return n > 0;
        };
        const auto u32 = [&](std::size_t at) {
            return std::uint32_t(std::uint8_t(in[at])) | std::uint32_t(std::uint8_t(in[at + 1])) << 8 |
                   std::uint32_t(std::uint8_t(in[at + 2])) << 16 | std::uint32_t(std::uint8_t(in[at + 3])) << 24;
        };
        bool ok = true;
        for (bool begun = false; ok && !begun;) {
            const std::size_t eol = in.find("\r\n");
            if (eol == std::string::npos) {
                ok = readMore();
                continue;
            }
            std::string line = in.substr(in[0] == '\0' ? 1 : 0, eol - (in[0] == '\0' ? 1 : 0));
            in.erase(0, eol + 2);
            if (line == "AUTH EXTERNAL")
                ok = SendAll(fd, m_wake, "DATA\r\n");
            else if (line == "DATA")
                ok = SendAll(fd, m_wake, "OK 0123456789abcdef0123456789abcdef\r\n");
            else
                begun = ok = line == "BEGIN";
        }
        // The host's call (little-endian, as it writes them), read whole.
        while (ok && (in.size() < 16 || in.size() < ((16 + u32(12) + 7) / 8 * 8 + u32(4))))
            ok = readMore();
        if (ok) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_calls.push_back({"(served by hand)", ""});
            }
            raw(fd, m_wake);
        }
        ::close(fd);
        pollfd wake{m_wake, POLLIN, 0};
        return ::poll(&wake, 1, 0) == 0;
    }

    bool ServeConnection(int fd)
    {
        static const sd_bus_vtable vtable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("ShowBubbleNotification", "s", "i", &CTrayStandIn::OnCall, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("ShowMessageBox", "s", "is", &CTrayStandIn::OnCall, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("ShowDialogBox", "s", "is", &CTrayStandIn::OnCall, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("ShowTrayIcon", "i", "i", &CTrayStandIn::OnShowIcon, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_VTABLE_END,
        };
        sd_bus* bus = nullptr;
        sd_id128_t id;
        int r = sd_bus_new(&bus);
        if (r >= 0)
            r = sd_bus_set_fd(bus, fd, fd);
        else
            ::close(fd);
        if (r >= 0)
            r = sd_id128_randomize(&id);
        if (r >= 0)
            r = sd_bus_set_server(bus, 1, id);
        if (r >= 0)
            r = sd_bus_add_object_vtable(bus, nullptr, SysTray::kTrayCommObject, SysTray::kTrayCommInterface, vtable,
                                         this);
        if (r >= 0)
            r = sd_bus_start(bus);
        bool stop = false;
        m_hangUp = false;
        while (r >= 0 && !m_hangUp) {
            r = sd_bus_process(bus, nullptr);
            if (r != 0)
                continue;
            pollfd p[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                           {m_wake, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0 || p[1].revents) {
                stop = true;
                break;
            }
        }
        for (sd_bus_message* m : m_held)
            sd_bus_message_unref(m);
        m_held.clear();
        sd_bus_close_unref(bus);
        return !stop;
    }

    std::string m_path;
    int m_listen = -1;
    int m_wake = -1;
    std::thread m_thread;
    std::mutex m_mutex;
    CReplyPlan m_plan;
    std::vector<CRecordedCall> m_calls;
    std::vector<sd_bus_message*> m_held; // the serving thread's own
    bool m_hangUp = false;               // the serving thread's own
};

// The user logind has at seat0, should a real one sit at this machine: the
// callbacks would then look for that user's tray, not for the stand-in's.
std::string RealSeatUser()
{
    Platform::InteractiveUser user;
    return Platform::GetInteractiveUserFromLogind(user) ? user.name : std::string();
}

// Stand-in sd-login calls: who is at seat0 and in which class of session.
struct CSeatPlan {
    int result = 0; // of seatGetActive; negative: logind knows no seat
    uid_t uid = 0;
    const char* sessionClass = "user";
};
CSeatPlan s_seat;
int s_seatAsked = 0;

int SeatGetActive(const char*, char** session, uid_t* uid)
{
    ++s_seatAsked;
    if (s_seat.result < 0)
        return s_seat.result;
    *session = ::strdup("7");
    if (uid)
        *uid = s_seat.uid;
    return 0;
}

int SessionGetClass(const char*, char** sessionClass)
{
    *sessionClass = ::strdup(s_seat.sessionClass);
    return 0;
}

// "nobody" signed in at a console (its utmp record names a live process of
// it), with its runtime folder below the temporary root.
class WardkeepTray : public QvTest::CTempRootTest {
protected:
    void SetUp() override
    {
        CTempRootTest::SetUp();
        const passwd* pw = ::getpwnam("nobody");
        ASSERT_TRUE(pw);
        m_uid = pw->pw_uid;
        m_gid = pw->pw_gid;
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to act as a second user";
        std::filesystem::create_directories(Root() + "/run/user");
        for (const std::string& f : {Root(), Root() + "/run", Root() + "/run/user"})
            ASSERT_EQ(0, ::chmod(f.c_str(), 0755));
        m_runtime = SysTray::UserRuntimeFolder(m_uid);
        ASSERT_EQ(0, ::mkdir(m_runtime.c_str(), 0700));
        ASSERT_EQ(0, ::chown(m_runtime.c_str(), m_uid, m_gid));
        ASSERT_TRUE(m_session.Start(m_uid, m_gid));
        ASSERT_TRUE(WardkeepTest::WriteUtmpLogin(Root() + "/run/utmp", "nobody", m_session.Pid(), "tty2"));
    }

    // The tray's lock, held as the user the way the tray holds it.
    bool HoldTrayLock()
    {
        Platform::CThreadIdentity identity;
        int error = 0;
        return identity.SwitchTo(m_uid, m_gid, {}) == 0 &&
               m_lock.Acquire(m_runtime + "/" + SysTray::TrayLockFileName("TalvoAgent"), error) ==
                   SysTray::CTrayInstanceLock::Acquired;
    }

    bool StartTray(CTrayStandIn& tray, bool asUser = true) { return tray.Start(m_runtime, m_uid, m_gid, asUser); }

    // What was logged since `before` (the text LogText gave then).
    static std::string LoggedSince(const std::string& before) { return LogText().substr(before.size()); }

    static CTrayDialog Dialog(unsigned int timeout)
    {
        CTrayDialog dialog;
        dialog.title = L"Restart";
        dialog.text = L"Now?";
        dialog.button1 = L"OK";
        dialog.timeoutSeconds = timeout;
        return dialog;
    }

    uid_t m_uid = 0;
    gid_t m_gid = 0;
    std::string m_runtime;
    WardkeepTest::CUserProcess m_session;
    SysTray::CTrayInstanceLock m_lock;
};

TEST_F(WardkeepTray, TheRequestsCarryEscapedTextsAndTheirFieldsInTheTraysOrder)
{
    CTrayStandIn tray;
    ASSERT_TRUE(StartTray(tray));

    EXPECT_TRUE(ForwardNotification(m_uid, L"A <b> & \"c\" 'd'", L"line\r\nnext \u00e9\x01"));
    EXPECT_EQ(1u, ForwardMessageBox(m_uid, L"Box", L"1 < 2", 0x24, 45));
    const struct {
        CTrayDialog dialog;
        const char* fields;
    } dialogs[] = {
        {{L"T", L"x", L"Yes", L"No", 2, true, 30},
         "<Button1>Yes</Button1><Button2>No</Button2><DefaultButton>2</DefaultButton>"
         "<WindowOnTop>TRUE</WindowOnTop><Timeout>30000</Timeout>"},
        // One button; no time-out means the engine's default, not a box that never ends.
        {{L"T", L"x", L"OK", L"", 1, false, 0},
         "<Button1>OK</Button1><Button2></Button2><DefaultButton>1</DefaultButton>"
         "<WindowOnTop>FALSE</WindowOnTop><Timeout>300000</Timeout>"},
        // Cut to what the tray's 32-bit milliseconds hold.
        {{L"T", L"x", L"OK", L"", 1, false, 4294967295u},
         "<Button1>OK</Button1><Button2></Button2><DefaultButton>1</DefaultButton>"
         "<WindowOnTop>FALSE</WindowOnTop><Timeout>2147483000</Timeout>"},
    };
    for (const auto& d : dialogs)
        EXPECT_EQ(1u, ForwardDialog(m_uid, d.dialog));

    const std::vector<CRecordedCall> calls = tray.Calls();
    ASSERT_EQ(5u, calls.size());
    EXPECT_EQ("ShowBubbleNotification", calls[0].method);
    EXPECT_EQ("<WardkeepMessage><Title>A &lt;b&gt; &amp; &quot;c&quot; &apos;d&apos;</Title>"
              "<Message>line&#13;\nnext \xC3\xA9\xEF\xBF\xBD</Message></WardkeepMessage>",
              calls[0].request);
    EXPECT_EQ("ShowMessageBox", calls[1].method);
    EXPECT_EQ("<WardkeepMessage><Title>Box</Title><Message>1 &lt; 2</Message><Timeout>45000</Timeout>"
              "<Flags>36</Flags></WardkeepMessage>",
              calls[1].request);
    for (std::size_t i = 0; i < std::size(dialogs); ++i) {
        EXPECT_EQ("ShowDialogBox", calls[2 + i].method);
        EXPECT_EQ(std::string("<WardkeepMessage><DialogClass>DIALOG_BOX</DialogClass><Title>T</Title>"
                              "<Message>x</Message>") +
                      dialogs[i].fields + "</WardkeepMessage>",
                  calls[2 + i].request)
            << i;
    }
}

TEST_F(WardkeepTray, OnlyADecimalAnswerOfASuccessfulCallReachesTheScript)
{
    CTrayStandIn tray;
    ASSERT_TRUE(StartTray(tray));
    const std::string nines(100, '9');
    const struct {
        CReplyPlan plan;
        unsigned int answer;
        std::string logged; // "" when the answer is taken
    } cases[] = {
        {{0, "1"}, 1, ""},
        {{0, "7"}, 7, ""},
        // A box that timed out: the engine hands the script -1.
        {{0, "-1"}, 4294967295u, ""},
        {{0, "-2147483648"}, 0x80000000u, ""},
        {{0, "x"}, 0, "is not a number (x)"},
        {{0, ""}, 0, "is not a number ()"},
        {{0, " 1"}, 0, "is not a number ( 1)"},
        {{0, "1x"}, 0, "is not a number (1x)"},
        {{0, "+1"}, 0, "is not a number (+1)"},
        {{0, "-"}, 0, "is not a number (-)"},
        {{0, "2147483648"}, 0, "is not a number (2147483648)"},
        {{0, "99999999999"}, 0, "is not a number (99999999999)"},
        // An unreadable request: the tray's "no", whatever it wrote.
        {{SysTray::kCommFalse, "6"}, 0, "the tray refused \"Restart\" (result 1)"},
        {{0, "1", false, true}, 0, "the box could not be shown; answered 0"},
        // The tray is its user's to replace: what it sends reaches root's
        // log cut short and on one line.
        {{0, "7\nFORGED line"}, 0, "is not a number (7\\nFORGED line)"},
        {{0, "1\x1b[2J\t"}, 0, "is not a number (1\\u001B[2J\\t)"},
        {{0, nines}, 0, "is not a number (" + nines.substr(0, 64) + "... (36 more)); answered 0"},
        {{0, "1", false, true, false, "gone\r\nFORGED " + nines}, 0,
         "error reply org.freedesktop.DBus.Error.Failed: gone\\r\\nFORGED " + nines.substr(0, 51) +
             "... (49 more); answered 0"},
    };
    for (const auto& c : cases) {
        tray.Plan(c.plan);
        const std::string before = LogText();
        EXPECT_EQ(c.answer, ForwardDialog(m_uid, Dialog(30))) << c.plan.answer;
        const std::string logged = LoggedSince(before);
        if (!c.logged.empty()) {
            EXPECT_NE(std::string::npos, logged.find("ERROR [ShowDialogBox] ")) << c.plan.answer << "\n" << logged;
        }
        EXPECT_NE(std::string::npos, logged.find(c.logged.empty() ? "answered" : c.logged)) << c.plan.answer << "\n"
                                                                                           << logged;
        EXPECT_EQ(std::string::npos, logged.find("\nFORGED")) << logged;
    }
    // The message box reads its answer the same way.
    tray.Plan({0, "-1"});
    EXPECT_EQ(4294967295u, ForwardMessageBox(m_uid, L"Box", L"Text", 0, 30));
    tray.Plan({0, "yes"});
    EXPECT_EQ(0u, ForwardMessageBox(m_uid, L"Box", L"Text", 0, 30));
    tray.Plan({SysTray::kCommFalse, ""});
    const std::string before = LogText();
    EXPECT_FALSE(ForwardNotification(m_uid, L"Note", L""));
    EXPECT_NE(std::string::npos, LoggedSince(before).find("WARN  [ShowBubbleNotification] \"Note\" not shown"))
        << LoggedSince(before);
}

TEST_F(WardkeepTray, ATrayThatNeverAnswersIsLeftAtTheLimitAndOneThatGoesAtOnce)
{
    CTrayStandIn tray;
    ASSERT_TRUE(StartTray(tray));
    CReplyPlan plan;
    plan.silent = true;
    tray.Plan(plan);
    const std::string before = LogText();
    EXPECT_EQ(0u, ForwardDialog(m_uid, Dialog(1)));
    EXPECT_NE(std::string::npos,
              LoggedSince(before).find("ERROR [ShowDialogBox] \"Restart\" not shown by the tray: no answer in time; "
                                       "answered 0"))
        << LoggedSince(before);
    ASSERT_EQ(1u, tray.Calls().size()) << "it was asked";
    // The tray is still served afterwards: the next box gets through.
    tray.Plan({0, "6"});
    EXPECT_EQ(6u, ForwardDialog(m_uid, Dialog(30)));

    // A tray that goes while its box shows: 0 at once, not at the limit.
    plan.silent = false;
    plan.hangUp = true;
    tray.Plan(plan);
    const std::string beforeHangUp = LogText();
    // A minute of box: should the hang-up go unseen, the test fails at
    // the limit rather than waiting for it forever.
    EXPECT_EQ(0u, ForwardDialog(m_uid, Dialog(60)));
    const std::string logged = LoggedSince(beforeHangUp);
    EXPECT_NE(std::string::npos, logged.find("ERROR [ShowDialogBox] \"Restart\" not shown by the tray: the connection "
                                             "ended before an answer; answered 0"))
        << logged;
}

// A tray's replies are its user's to shape: a huge one is refused by its
// header, a slow one or a flood of other messages ends the call at its
// limits, and signals before the reply do not hide it.
TEST_F(WardkeepTray, WhatATrayHoldsBackOrPilesUpEndsTheCallWithinItsLimits)
{
    using namespace WardkeepTest;
    CTrayStandIn tray;
    ASSERT_TRUE(StartTray(tray));
    // 60 MB of answer, its header first and its bytes streamed after it:
    // built whole (and copied) under a sanitizer on a busy machine, such a
    // reply could take the box's whole limit before its first byte left.
    CReplyPlan huge;
    huge.raw = [](int fd, int wake) {
        const std::size_t answerBytes = 60 * 1000 * 1000;
        CWireBytes start;
        start.U32(0);                                       // the result
        start.U32(static_cast<std::uint32_t>(answerBytes)); // the answer's length
        const long long body = static_cast<long long>(start.Bytes().size() + answerBytes + 1);
        if (!SendAll(fd, wake, WireMessage(2, 100, {{5, 'u', "", 1}, {8, 'g', "is"}}, start.Bytes(), false, body)))
            return;
        const std::string block(64 * 1024, '7');
        for (std::size_t sent = 0; sent < answerBytes; sent += block.size())
            if (!SendAll(fd, wake, block.substr(0, std::min(block.size(), answerBytes - sent))))
                return;
        SendAll(fd, wake, std::string(1, '\0'));
    };
    CReplyPlan slow;
    // A proper reply, one byte every 100 ms: whole only well after the box's limit.
    slow.raw = [](int fd, int wake) {
        for (const char c : WireReturn(1, 0, std::string(1000, '1'))) {
            pollfd p{wake, POLLIN, 0};
            if (!SendAll(fd, wake, std::string(1, c)) || ::poll(&p, 1, 100) != 0)
                return;
        }
    };
    CReplyPlan flood;
    flood.raw = [](int fd, int wake) {
        for (std::uint32_t serial = 2; SendAll(fd, wake, WireSignal(serial)); ++serial) {
        }
    };
    CReplyPlan chatty;
    chatty.raw = [](int fd, int wake) {
        SendAll(fd, wake, WireSignal(2) + WireSignal(3) + WireReturn(7, 0, "9") + WireReturn(1, 0, "5"));
    };
    const struct {
        const char* what;
        const CReplyPlan& plan;
        unsigned int seconds, answer;
        std::string logged;
    } cases[] = {
        {"60 MB of answer", huge, 30, 0, "not shown by the tray: refused: a message of 600000"},
        {"a slow answer", slow, 1, 0, "not shown by the tray: no answer in time; answered 0"},
        {"a flood of signals", flood, 30, 0, "not shown by the tray: refused: more than 1048576 bytes without an "
                                             "answer; answered 0"},
        {"signals and another's reply first", chatty, 30, 5, "\"Restart\" answered 5"},
    };
    for (const auto& c : cases) {
        tray.Plan(c.plan);
        const std::size_t asked = tray.Calls().size();
        const std::string before = LogText();
        EXPECT_EQ(c.answer, ForwardDialog(m_uid, Dialog(c.seconds))) << c.what;
        const std::string logged = LoggedSince(before);
        EXPECT_NE(std::string::npos, logged.find(c.logged)) << c.what << "\n" << logged.substr(0, 2000);
        EXPECT_EQ(asked + 1, tray.Calls().size()) << c.what << ": it was asked";
    }
    // The tray is still served afterwards.
    tray.Plan({0, "6"});
    EXPECT_EQ(6u, ForwardDialog(m_uid, Dialog(30)));
}

TEST_F(WardkeepTray, WhatIsNotTheUsersOwnTrayIsRefused)
{
    const std::string folder = m_runtime + "/traylamp";
    const std::string socket = folder + "/comm";
    const std::string user = std::to_string(m_uid);
    const auto own = [&](const std::string& path, uid_t uid) { ASSERT_EQ(0, ::lchown(path.c_str(), uid, 0)); };
    const struct {
        const char* what;
        bool asUser;
        std::function<void()> change;
        std::string logged;
    } cases[] = {
        {"no socket", true, [&] { ASSERT_EQ(0, ::unlink(socket.c_str())); },
         socket + ": No such file or directory"},
        {"no folder", true, [&] { std::filesystem::remove_all(folder); }, folder + ": No such file or directory"},
        {"a socket of root's", true, [&] { own(socket, 0); }, socket + ": refused: owned by uid 0, not " + user},
        {"a folder of root's", true, [&] { own(folder, 0); }, folder + ": refused: owned by uid 0, not " + user},
        {"a folder others write to", true, [&] { ASSERT_EQ(0, ::chmod(folder.c_str(), 0777)); },
         folder + ": refused: writable by others"},
        {"a link to the socket", true,
         [&] {
             ASSERT_EQ(0, ::rename(socket.c_str(), (socket + ".real").c_str()));
             ASSERT_EQ(0, ::symlink((socket + ".real").c_str(), socket.c_str()));
             own(socket, m_uid);
         },
         socket + ": refused: a link"},
        {"a link to the folder", true,
         [&] {
             ASSERT_EQ(0, ::rename(folder.c_str(), (folder + ".real").c_str()));
             ASSERT_EQ(0, ::symlink((folder + ".real").c_str(), folder.c_str()));
             own(folder, m_uid);
         },
         folder + ": refused: a link"},
        {"a plain file", true,
         [&] {
             ASSERT_EQ(0, ::unlink(socket.c_str()));
             QvTest::WriteFileBytes(socket, "");
             own(socket, m_uid);
         },
         socket + ": refused: not a socket"},
        // Root could connect to it; the host connects as the user.
        {"a socket its user may not write to", true, [&] { ASSERT_EQ(0, ::chmod(socket.c_str(), 0)); },
         socket + ": cannot connect: Permission denied"},
        // The files are the user's, the listener is not.
        {"a listener of root's", false, [] {}, socket + ": refused: the listener runs as uid 0, not " + user},
    };
    for (const auto& c : cases) {
        CTrayStandIn tray;
        ASSERT_TRUE(StartTray(tray, c.asUser)) << c.what;
        c.change();
        const std::string before = LogText();
        EXPECT_EQ(0u, ForwardDialog(m_uid, Dialog(30))) << c.what;
        EXPECT_FALSE(ForwardNotification(m_uid, L"Note", L"Text")) << c.what;
        const std::string logged = LoggedSince(before);
        EXPECT_NE(std::string::npos, logged.find("ERROR [ShowDialogBox] \"Restart\" not shown by the tray: " +
                                                 c.logged + "; answered 0"))
            << c.what << "\n" << logged;
        EXPECT_NE(std::string::npos, logged.find("ERROR [ShowBubbleNotification] \"Note\" dropped: " + c.logged))
            << c.what << "\n" << logged;
        EXPECT_TRUE(tray.Calls().empty()) << c.what;
        tray.Stop();
        for (const std::string& p : {folder, folder + ".real"})
            std::filesystem::remove_all(p);
    }
}

TEST_F(WardkeepTray, TheTrayUserIsTheSeatsUserAskedOnceWhoseTrayLockIsHeld)
{
    const struct {
        const char* what;
        CSeatPlan seat;
        bool found; // nobody's, found with nobody's lock held
    } cases[] = {
        {"logind's user", {0, m_uid, "user"}, true},
        {"no logind: the utmp record's user", {-ENOENT, 0, "user"}, true},
        {"at the greeter: the utmp record's user", {0, 0, "greeter"}, true},
        // logind's user wins over utmp's, and it is that user's lock that counts.
        {"root at the seat, nobody's lock held", {0, 0, "user"}, false},
    };
    const Platform::LogindCalls calls = {&SeatGetActive, &SessionGetClass};
    uid_t uid = 12345;
    s_seat = cases[0].seat;
    EXPECT_FALSE(FindTrayUser(uid, calls)) << "no tray lock held";
    ASSERT_TRUE(HoldTrayLock());
    for (const auto& c : cases) {
        s_seat = c.seat;
        s_seatAsked = 0;
        uid = 12345;
        EXPECT_EQ(c.found, FindTrayUser(uid, calls)) << c.what;
        EXPECT_EQ(c.found ? m_uid : 12345u, uid) << c.what;
        EXPECT_EQ(1, s_seatAsked) << c.what << ": the seat is asked once";
    }
}

// The tray's icon: asked for once for every tray process, again while a
// starting tray does not answer (with one line), and never while the
// repository keeps it hidden.
TEST_F(WardkeepTray, TheIconIsAskedForOnceForEachTrayUntilItAnswers)
{
    const auto count = [](const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    const auto shows = [](CTrayStandIn& tray) {
        std::size_t n = 0;
        for (const CRecordedCall& call : tray.Calls())
            n += call.method == "ShowTrayIcon" && call.request == "1";
        return n;
    };
    const std::string folder = m_runtime + "/" + SysTray::kTrayCommFolder;
    const std::string user = "the tray of uid " + std::to_string(m_uid);
    const std::string before = LogText();
    CTrayIconKeeper keeper;

    // Its lock held, its socket not made yet: asked for later, said once.
    keeper.Update(true, m_uid);
    keeper.Update(true, m_uid);
    EXPECT_TRUE(keeper.Waiting());
    // Serving, but not yet its object: asked again, no new line.
    auto first = std::make_unique<CTrayStandIn>();
    ASSERT_TRUE(StartTray(*first));
    CReplyPlan starting;
    starting.errorReply = true;
    first->Plan(starting);
    keeper.Update(true, m_uid);
    EXPECT_TRUE(keeper.Waiting());
    EXPECT_EQ(1u, shows(*first));
    first->Plan({});
    keeper.Update(true, m_uid);
    EXPECT_FALSE(keeper.Waiting());
    keeper.Update(true, m_uid);
    EXPECT_EQ(2u, shows(*first)) << "shown once, then left alone";
    std::string logged = LoggedSince(before);
    EXPECT_EQ(1u, count(logged, "INFO  [ShowTrayIcon] " + user + " serves no socket yet")) << logged;
    EXPECT_EQ(0u, count(logged, user + " does not answer yet")) << logged;
    EXPECT_EQ(1u, count(logged, "INFO  [ShowTrayIcon] the icon of " + user + " is shown")) << logged;

    // A tray that restarted between two probes is another tray, even should
    // its socket get the old one's inode number (a tray takes far longer
    // than a tick of the file system's clock to start).
    first->Stop();
    std::filesystem::remove_all(folder);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    CTrayStandIn second;
    ASSERT_TRUE(StartTray(second));
    keeper.Update(true, m_uid);
    EXPECT_EQ(1u, shows(second));
    // Gone and back with the same socket: asked again.
    keeper.Update(false, 0);
    keeper.Update(true, m_uid);
    EXPECT_EQ(2u, shows(second));

    // A tray that answers "no" is not asked again; one that does not
    // answer at all is, with one line.
    const std::string beforeRefusal = LogText();
    keeper.Update(false, 0);
    second.Plan({SysTray::kCommFalse});
    keeper.Update(true, m_uid);
    keeper.Update(true, m_uid);
    EXPECT_FALSE(keeper.Waiting());
    EXPECT_EQ(3u, shows(second));
    keeper.Update(false, 0);
    CReplyPlan silent;
    silent.silent = true;
    second.Plan(silent);
    keeper.Update(true, m_uid);
    keeper.Update(true, m_uid);
    EXPECT_TRUE(keeper.Waiting());
    EXPECT_EQ(5u, shows(second));
    logged = LoggedSince(beforeRefusal);
    EXPECT_EQ(1u, count(logged, "WARN  [ShowTrayIcon] " + user + " did not show its icon (result 1)")) << logged;
    EXPECT_EQ(1u, count(logged, "INFO  [ShowTrayIcon] " + user + " does not answer yet (no answer in time)")) << logged;

    // Kept hidden by the repository: not asked, said once; shown once the
    // value is cleared.
    second.Plan({});
    keeper.Update(false, 0);
    Platform::CRegKey key;
    ASSERT_EQ(0u, Platform::CRegKey::Create(Platform::HKEY_LOCAL_MACHINE, Platform::kCorrivonKey, key));
    ASSERT_EQ(0u, key.SetDword(kHideTrayIconValue, 1));
    const std::string beforeHidden = LogText();
    keeper.Update(true, m_uid);
    keeper.Update(true, m_uid);
    EXPECT_FALSE(keeper.Waiting());
    EXPECT_EQ(5u, shows(second));
    ASSERT_EQ(0u, key.SetDword(kHideTrayIconValue, 0));
    keeper.Update(true, m_uid);
    EXPECT_EQ(6u, shows(second));
    logged = LoggedSince(beforeHidden);
    EXPECT_EQ(1u, count(logged, "INFO  [ShowTrayIcon] the icon of " + user +
                                    " stays hidden: HKLM\\Software\\Quorvane\\Corrivon HideTrayIcon is set"))
        << logged;
}

// The engine's tray status: a program of the tray's name is not the tray
// (anyone may start one); the holder of the seat user's tray lock is.
TEST_F(WardkeepTray, TheTrayStatusFollowsTheTrayLockNotAProgramName)
{
    const std::string program = Root() + "/prog/Traylamp";
    std::filesystem::create_directories(Root() + "/prog");
    ASSERT_EQ(0, ::chmod((Root() + "/prog").c_str(), 0755));
    QvTest::WriteFileBytes(program, QvTest::ReadFileBytes("/bin/sleep"));
    ASSERT_EQ(0, ::chmod(program.c_str(), 0755));
    WardkeepTest::CUserProcess impostor;
    ASSERT_TRUE(impostor.Start(m_uid, m_gid, {program, "600"}));
    const std::string exe = "/proc/" + std::to_string(impostor.Pid()) + "/exe";
    ASSERT_TRUE(WardkeepTest::WaitUntil(
        [&] {
            std::error_code ec;
            return std::filesystem::read_symlink(exe, ec).filename() == "Traylamp";
        }, WardkeepTest::kStartLimit));

    const Platform::LogindCalls calls = {&SeatGetActive, &SessionGetClass};
    s_seat = {0, m_uid, "user"};
    EXPECT_FALSE(IsTrayRunning(calls)) << "a process named Traylamp holding no lock";
    ASSERT_TRUE(HoldTrayLock());
    EXPECT_TRUE(IsTrayRunning(calls)) << "the lock's holder";
    impostor.Signal(SIGKILL);
    impostor.Wait(WardkeepTest::kStartLimit);
    EXPECT_TRUE(IsTrayRunning(calls)) << "the lock's holder, with no program of that name";
    s_seat = {0, 0, "user"};
    EXPECT_FALSE(IsTrayRunning(calls)) << "another user at the seat";
}

TEST_F(WardkeepTray, TheCallbacksReachTheTrayOfTheUserAtTheSeatWhileItRuns)
{
    if (const std::string user = RealSeatUser(); !user.empty())
        GTEST_SKIP() << "\"" << user << "\" is signed in at this machine's seat0: the callbacks would ask that "
                     << "user's tray";
    CTrayStandIn tray;
    ASSERT_TRUE(StartTray(tray));
    unsigned int answer = 99;
    const std::string before = LogText();
    // No lock held: no tray runs, whatever listens; nobody is asked.
    EXPECT_EQ(0, OnMessageBox(4294967295u, L"Box", L"Text", 0, &answer));
    EXPECT_EQ(0u, answer);
    answer = 99;
    EXPECT_EQ(0, OnDialog(4294967295u, L"Dlg", L"Text", 20, 2, 5, L"A", L"B", L"", &answer));
    EXPECT_EQ(0u, answer);
    EXPECT_EQ(0, OnNotification(4294967295u, L"Note", L"Text"));
    const std::string logged = LoggedSince(before);
    EXPECT_NE(std::string::npos,
              logged.find("WARN  [OnMessageBox] no tray program to show \"Box\" (type 0): answered 0"))
        << logged;
    EXPECT_NE(std::string::npos, logged.find("WARN  [OnDialog] no tray program to show \"Dlg\": answered 0")) << logged;
    EXPECT_NE(std::string::npos, logged.find("WARN  [OnNotification] no tray program: \"Note\" dropped")) << logged;
    EXPECT_TRUE(tray.Calls().empty());

    ASSERT_TRUE(HoldTrayLock());
    tray.Plan({0, "1"});
    EXPECT_EQ(0, OnMessageBox(4294967295u, L"Box", L"Text", 0, &answer));
    EXPECT_EQ(1u, answer);
    tray.Plan({0, "7"});
    EXPECT_EQ(0, OnDialog(4294967295u, L"Dlg", L"Text", 20, 2, 5, L"A", L"B", L"", &answer));
    EXPECT_EQ(7u, answer);
    EXPECT_EQ(0, OnNotification(4294967295u, L"Note", L"Text"));
    // A repository change is not the user's news, and may be a secret.
    EXPECT_EQ(0, OnNotification(666, L"Cfg", L"ApiToken=s3cr3t-in-the-change"));
    EXPECT_EQ(0, OnMessageBox(0, nullptr, nullptr, 0, nullptr)) << "no answer to write";

    const std::vector<CRecordedCall> calls = tray.Calls();
    ASSERT_EQ(4u, calls.size());
    // The message box waits as long as the policy's default dialog time-out.
    EXPECT_EQ("<WardkeepMessage><Title>Box</Title><Message>Text</Message><Timeout>300000</Timeout>"
              "<Flags>0</Flags></WardkeepMessage>",
              calls[0].request);
    EXPECT_EQ("<WardkeepMessage><DialogClass>DIALOG_BOX</DialogClass><Title>Dlg</Title><Message>Text</Message>"
              "<Button1>A</Button1><Button2>B</Button2><DefaultButton>2</DefaultButton>"
              "<WindowOnTop>TRUE</WindowOnTop><Timeout>20000</Timeout></WardkeepMessage>",
              calls[1].request);
    EXPECT_EQ("ShowBubbleNotification", calls[2].method);
    EXPECT_EQ("<WardkeepMessage><Title></Title><Message></Message><Timeout>300000</Timeout><Flags>0</Flags>"
              "</WardkeepMessage>",
              calls[3].request);
    EXPECT_EQ(std::string::npos, LogText().find("s3cr3t-in-the-change")) << "the secret stays out of the log";
}


// The whole way: wardkeep with the engine against the reference server,
// whose bundle's script asks a message box and prints the answer; the real
// tray program of "nobody" under Xvfb shows it and Return closes it.
class WardkeepTrayTest : public WardkeepTest::CWardkeepTest {
protected:
    void SetUp() override
    {
        CWardkeepTest::SetUp();
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to run the tray as a second user";
        if (const std::string user = RealSeatUser(); !user.empty())
            GTEST_SKIP() << "\"" << user << "\" is signed in at this machine's seat0: the host would ask that "
                         << "user's tray";
        const passwd* pw = ::getpwnam("nobody");
        ASSERT_TRUE(pw);
        m_uid = pw->pw_uid;
        m_gid = pw->pw_gid;
        // The user reaches the program, its configuration and its folders.
        ASSERT_EQ(0, ::chmod(Root().c_str(), 0755));
        for (const std::string& f : {Root() + "/run/user", Root() + "/prog", Root() + "/var/lib/Veltrix/Lucenta/cfg"})
            std::filesystem::create_directories(f);
        for (const std::string& f : {Root() + "/run", Root() + "/run/user", Root() + "/prog", Root() + "/var",
                                     Root() + "/var/lib", Root() + "/var/lib/Veltrix",
                                     Root() + "/var/lib/Veltrix/Lucenta", Root() + "/var/lib/Veltrix/Lucenta/cfg"})
            ASSERT_EQ(0, ::chmod(f.c_str(), 0755));
        m_runtime = Root() + "/run/user/" + std::to_string(m_uid);
        m_home = Root() + "/home-" + std::to_string(m_uid);
        for (const std::string& f : {m_runtime, m_home}) {
            ASSERT_EQ(0, ::mkdir(f.c_str(), 0700));
            ASSERT_EQ(0, ::chown(f.c_str(), m_uid, m_gid));
        }
    }

    // The server with the demo bundle whose script asks a message box (or
    // runs `script`).
    void StartServer(std::unique_ptr<QvRef::CRefServer>& server, const std::string& script = std::string())
    {
        WriteLogConfig();
        std::string cert, key, error;
        ASSERT_TRUE(QvRef::EnsureTlsFiles(Root() + "/tls", cert, key, error)) << error;
        std::filesystem::create_directories(Root() + "/etc/ssl/certs");
        QvTest::WriteFileBytes(Root() + "/etc/ssl/certs/ca-certificates.crt",
                               QvTest::ReadFileBytes(Root() + "/tls/ca.pem"));
        std::filesystem::copy(QV_DEMO_BUNDLE, Root() + "/bundle", std::filesystem::copy_options::recursive);
        QvTest::WriteFileBytes(Root() + "/bundle/scripts/demo-greeting.lua",
                               !script.empty() ? script
                                               : "local answer = _MsgBox('Press Return to go on', 'BoxOfTheScript')\n"
                                                 "print('msgbox answer ' .. answer)\n"
                                                 "return 'answered ' .. answer\n");
        QvRef::CRefServerOptions options;
        options.bundleFolder = Root() + "/bundle";
        options.certPem = cert;
        options.keyPem = key;
        server = std::make_unique<QvRef::CRefServer>(options);
        ASSERT_TRUE(server->BundleProblems().empty());
        std::filesystem::create_directories(Root() + "/etc/quorvane");
        const std::string seed = Root() + "/etc/quorvane/install-policy.xml";
        QvTest::WriteFileBytes(seed, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Policies>\n"
                                     "  <Policy DefName=\"UPDATE_PLC\">\n"
                                     "    <Param Name=\"SERVER\" Value=\"" + server->ServerUrl() + "\"/>\n"
                                     "  </Policy>\n</Policies>\n");
        ASSERT_EQ(0, ::chmod(seed.c_str(), 0600));
    }

#ifdef QV_TRAYLAMP
    // The tray of "nobody" on `display`, holding its lock and serving.
    void StartTray(WardkeepTest::CUserProcess& tray, const std::string& display)
    {
        const std::string program = Root() + "/prog/Traylamp";
        QvTest::WriteFileBytes(program, QvTest::ReadFileBytes(QV_TRAYLAMP));
        ASSERT_EQ(0, ::chmod(program.c_str(), 0755));
        QvTest::WriteFileBytes(Root() + "/prog/tray.skn",
                               "<skin name=\"Tray\"><form name=\"main\" default=\"yes\"><language name=\"1033\">"
                               "<string id=\"Open\" value=\"Open\"/></language></form></skin>");
        const std::string config = Root() + "/var/lib/Veltrix/Lucenta/cfg/SysTrayConfig.xml";
        QvTest::WriteFileBytes(config, "<SysTrayConfig><SkinFileName>tray.skn</SkinFileName>"
                                       "<FirstIconFileName>one.ico</FirstIconFileName><Initialization>"
                                       "</Initialization><SysTrayMenu></SysTrayMenu></SysTrayConfig>");
        ASSERT_EQ(0, ::chmod(config.c_str(), 0644));
        std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                        "QUORVANE_ROOT=" + Root(),
                                        "HOME=" + m_home,
                                        "XDG_RUNTIME_DIR=" + m_runtime,
                                        "XDG_STATE_HOME=" + m_home + "/state",
                                        "DISPLAY=:" + display,
                                        "QT_QPA_PLATFORM=xcb",
                                        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + Root() + "/no-bus"};
        for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* value = std::getenv(keep))
                env.push_back(std::string(keep) + "=" + value);
        // Qt's own threads synchronise where ThreadSanitizer cannot see it.
        if (const char* value = std::getenv("TSAN_OPTIONS"))
            env.push_back(std::string("TSAN_OPTIONS=") + value + ":ignore_noninstrumented_modules=1");
        ASSERT_TRUE(tray.Start(m_uid, m_gid, {program}, env, Root() + "/tray.out"));
        const std::string lock = m_runtime + "/" + SysTray::TrayLockFileName("TalvoAgent");
        const bool serving = WardkeepTest::WaitUntil(
            [&] {
                int error = 0;
                struct stat st = {};
                return SysTray::ProbeTrayLock(lock, error) == SysTray::TrayLockState::Held &&
                       ::lstat(SysTray::TrayCommSocketPath(m_runtime).c_str(), &st) == 0;
            },
            WardkeepTest::kStartLimit);
        ASSERT_TRUE(serving) << QvTest::ReadFileBytes(Root() + "/tray.out");
        // No graphics driver in the tray, whatever the machine has.
        EXPECT_EQ("", QvTest::JoinedPaths(QvTest::GraphicsStackMaps(tray.Pid())));
    }
#endif

    // Runs xdotool on `display`; true when it ended with 0.
    static bool XdoTool(const std::string& display, const std::vector<std::string>& args)
    {
        std::vector<std::string> words{"/usr/bin/xdotool"};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        std::string var = "DISPLAY=:" + display;
        char* envp[] = {var.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        return rc == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    uid_t m_uid = 0;
    gid_t m_gid = 0;
    std::string m_runtime, m_home;
};

TEST_F(WardkeepTrayTest, MsgBoxAnswerReachesTheScript)
{
#ifndef QV_TRAYLAMP
    FAIL() << "built without the tray program (QV_TRAYLAMP)";
#else
    QvTest::CXvfb xvfb;
    const std::string display = xvfb.Start(Root());
    ASSERT_FALSE(display.empty()) << QvTest::ReadFileBytes(Root() + "/xvfb.log");
    WardkeepTest::CUserProcess tray;
    StartTray(tray, display);
    // "nobody" signed in at a console: its tray is its login's process.
    ASSERT_TRUE(WardkeepTest::WriteUtmpLogin(Root() + "/run/utmp", "nobody", tray.Pid(), "tty2"));

    std::unique_ptr<QvRef::CRefServer> server;
    StartServer(server);
    ASSERT_TRUE(server);
    WardkeepTest::CNotifySocket notify(Root() + "/notify");
    WardkeepTest::CProgram program;
    ASSERT_TRUE(Start(program, {}, "run", &notify));
    ASSERT_TRUE(notify.WaitReady(WardkeepTest::kStartLimit)) << Out("run", "err");

    // Return on the box once it shows (again, should a key come before the
    // box had the focus). Until it shows, xdotool finds no window and fails.
    const bool answered = WardkeepTest::WaitUntil(
        [&] {
            if (!XdoTool(display, {"search", "--name", "BoxOfTheScript", "windowfocus", "%1", "sleep", "0.5", "key",
                                   "Return"})) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return WaitLogged("msgbox answer ", std::chrono::milliseconds(0));
            }
            return WaitLogged("msgbox answer ", std::chrono::seconds(2));
        },
        std::chrono::seconds(240));
    EXPECT_TRUE(answered) << Logged() << QvTest::ReadFileBytes(Root() + "/tray.out");
    EXPECT_NE(std::string::npos, Logged().find("msgbox answer 1")) << Logged();
    EXPECT_NE(std::string::npos, Logged().find("[ShowMessageBox] \"BoxOfTheScript\" answered 1")) << Logged();

    ASSERT_TRUE(program.Signal(SIGTERM));
    EXPECT_EQ(0, program.Wait(WardkeepTest::kStopLimit)) << Out("run", "err");
    tray.Signal(SIGTERM);
    EXPECT_EQ(0, tray.Wait(WardkeepTest::kStopLimit)) << QvTest::ReadFileBytes(Root() + "/tray.out");
#endif
}

#ifdef QV_TRAYLAMP
// The X server's windows as a panel user sees them.
class CXWindows {
public:
    explicit CXWindows(const std::string& display) : m_conn(xcb_connect((":" + display).c_str(), nullptr)) {}
    ~CXWindows() { xcb_disconnect(m_conn); }
    CXWindows(const CXWindows&) = delete;
    CXWindows& operator=(const CXWindows&) = delete;

    // Whether a panel owns the screen's system tray.
    bool TrayOwned()
    {
        const xcb_atom_t tray = Atom("_NET_SYSTEM_TRAY_S0");
        xcb_get_selection_owner_reply_t* owner =
            tray ? xcb_get_selection_owner_reply(m_conn, xcb_get_selection_owner(m_conn, tray), nullptr) : nullptr;
        const bool owned = owner && owner->owner != XCB_NONE;
        std::free(owner);
        return owned;
    }

    // Whether an icon sits in the panel: a viewable window with XEMBED
    // information that the panel took in (its parent is not the root).
    bool IconEmbedded()
    {
        if (xcb_connection_has_error(m_conn))
            return false;
        const xcb_atom_t xembed = Atom("_XEMBED_INFO");
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(m_conn)).data->root;
        std::vector<xcb_window_t> below{root};
        while (!below.empty() && xembed) {
            const xcb_window_t parent = below.back();
            below.pop_back();
            xcb_query_tree_reply_t* tree = xcb_query_tree_reply(m_conn, xcb_query_tree(m_conn, parent), nullptr);
            if (!tree)
                continue;
            const xcb_window_t* children = xcb_query_tree_children(tree);
            for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
                if (parent != root && Viewable(children[i]) && HasProperty(children[i], xembed)) {
                    std::free(tree);
                    return true;
                }
                below.push_back(children[i]);
            }
            std::free(tree);
        }
        return false;
    }

private:
    xcb_atom_t Atom(const char* name)
    {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            m_conn, xcb_intern_atom(m_conn, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t atom = reply ? reply->atom : XCB_NONE;
        std::free(reply);
        return atom;
    }
    bool Viewable(xcb_window_t window)
    {
        xcb_get_window_attributes_reply_t* a =
            xcb_get_window_attributes_reply(m_conn, xcb_get_window_attributes(m_conn, window), nullptr);
        const bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(a);
        return viewable;
    }
    bool HasProperty(xcb_window_t window, xcb_atom_t property)
    {
        xcb_get_property_reply_t* p = xcb_get_property_reply(
            m_conn, xcb_get_property(m_conn, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 4), nullptr);
        const bool has = p && p->type != XCB_NONE;
        std::free(p);
        return has;
    }

    xcb_connection_t* m_conn;
};
#endif

// A user signs in after the host started: the host shows the icon of that
// user's tray in the panel by itself, soon after it sees the tray.
TEST_F(WardkeepTrayTest, TheHostShowsTheIconOfATrayThatStartsAfterIt)
{
#ifndef QV_TRAYLAMP
    FAIL() << "built without the tray program (QV_TRAYLAMP)";
#else
    if (::access("/usr/bin/trayer", X_OK) != 0)
        GTEST_SKIP() << "trayer is not installed";
    std::unique_ptr<QvRef::CRefServer> server;
    StartServer(server, "return 'quiet'\n");
    ASSERT_TRUE(server);
    WardkeepTest::CNotifySocket notify(Root() + "/notify");
    WardkeepTest::CProgram program;
    ASSERT_TRUE(Start(program, {}, "run", &notify));
    ASSERT_TRUE(notify.WaitReady(WardkeepTest::kStartLimit)) << Out("run", "err");

    // The user's desktop: a screen with a panel, and the tray.
    QvTest::CXvfb xvfb;
    const std::string display = xvfb.Start(Root());
    ASSERT_FALSE(display.empty()) << QvTest::ReadFileBytes(Root() + "/xvfb.log");
    CXWindows x(display);
    WardkeepTest::CUserProcess panel;
    ASSERT_TRUE(panel.Start(m_uid, m_gid,
                            {"/usr/bin/trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel", "--width",
                             "200", "--height", "32", "--SetDockType", "false", "--SetPartialStrut", "false"},
                            {"DISPLAY=:" + display, "PATH=/usr/bin:/bin", "HOME=" + m_home}, Root() + "/trayer.out"));
    ASSERT_TRUE(WardkeepTest::WaitUntil([&] { return x.TrayOwned(); }, WardkeepTest::kStartLimit))
        << QvTest::ReadFileBytes(Root() + "/trayer.out");
    WardkeepTest::CUserProcess tray;
    StartTray(tray, display);
    ASSERT_TRUE(WardkeepTest::WriteUtmpLogin(Root() + "/run/utmp", "nobody", tray.Pid(), "tty2"));

    ASSERT_TRUE(WaitLogged("the tray program runs", WardkeepTest::kStartLimit)) << Logged();
    EXPECT_TRUE(WardkeepTest::WaitUntil([&] { return x.IconEmbedded(); }, std::chrono::seconds(10)))
        << Logged() << QvTest::ReadFileBytes(Root() + "/tray.out");
    // The host logs once the tray's answer is back, which can be after the
    // panel took the icon in.
    EXPECT_TRUE(WaitLogged("[ShowTrayIcon] the icon of the tray of uid " + std::to_string(m_uid) + " is shown",
                           WardkeepTest::kStartLimit))
        << Logged();

    ASSERT_TRUE(program.Signal(SIGTERM));
    EXPECT_EQ(0, program.Wait(WardkeepTest::kStopLimit)) << Out("run", "err");
    tray.Signal(SIGTERM);
    EXPECT_EQ(0, tray.Wait(WardkeepTest::kStopLimit)) << QvTest::ReadFileBytes(Root() + "/tray.out");
#endif
}

TEST_F(WardkeepTrayTest, MsgBoxWithoutATrayAnswersZero)
{
    std::unique_ptr<QvRef::CRefServer> server;
    StartServer(server);
    ASSERT_TRUE(server);
    WardkeepTest::CNotifySocket notify(Root() + "/notify");
    WardkeepTest::CProgram program;
    ASSERT_TRUE(Start(program, {}, "run", &notify));
    ASSERT_TRUE(notify.WaitReady(WardkeepTest::kStartLimit)) << Out("run", "err");
    // Well before the box's 300 s: nobody was asked, nobody was waited for.
    EXPECT_TRUE(WaitLogged("msgbox answer ", std::chrono::seconds(200))) << Logged();
    EXPECT_NE(std::string::npos, Logged().find("msgbox answer 0")) << Logged();
    EXPECT_NE(std::string::npos, Logged().find("[OnMessageBox] no tray program to show \"BoxOfTheScript\""))
        << Logged();
    ASSERT_TRUE(program.Signal(SIGTERM));
    EXPECT_EQ(0, program.Wait(WardkeepTest::kStopLimit)) << Out("run", "err");
}

} // namespace
