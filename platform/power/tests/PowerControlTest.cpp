// Nothing here may reach a real logind: every real call goes to a bus
// address inside the test's own folder.
#include "platform/power/PowerControl.h"
#include "tests/support/BusService.h"
#include "tests/support/RecordingPowerControl.h"
#include "tests/support/TempRoot.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <thread>
#include <utility>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using namespace Platform;

TEST(PowerFlags, ShutdownFlagsMapToOneAction)
{
    // Traced through the mask: 0x12 is 2 with 16 and leaves 2, 0x1a leaves 10, which matches no
    // case, and 32 is no force bit and stays. -1 keeps its other bits and gives None too.
    const struct {
        int flags;
        PowerAction action;
    } cases[] = {
        {0, PowerAction::EndSession}, {1, PowerAction::PowerOff},   {8, PowerAction::PowerOff},
        {2, PowerAction::Reboot},     {4, PowerAction::EndSession}, {6, PowerAction::Reboot},
        {0x12, PowerAction::Reboot},  {0x18, PowerAction::PowerOff}, {16, PowerAction::EndSession},
        {3, PowerAction::None},       {0x1a, PowerAction::None},    {32, PowerAction::None},
        {-1, PowerAction::None},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PowerActionForShutdownFlags(c.flags), c.action) << "flags " << c.flags;
}

TEST(PowerFlags, RecordingControlTakesTheRequestedCallsInOrder)
{
    QvTest::CRecordingPowerControl control;
    for (const int flags : {2, 0, 8, 1})
        EXPECT_TRUE(PerformPowerAction(control, PowerActionForShutdownFlags(flags)).ok);
    const PowerResult none = PerformPowerAction(control, PowerActionForShutdownFlags(3));
    EXPECT_FALSE(none.ok);
    EXPECT_NE(none.error, "");

    // The set failure changes the result, not the recording: the refused Reboot still shows up in
    // the list below.
    control.FailWith(PowerAction::Reboot, "refused");
    const PowerResult refused = control.Reboot();
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "refused");
    EXPECT_TRUE(control.EndSession().ok) << "only the named action fails";

    // The first four come from flags 2, 0, 8 and 1; flags 3 adds nothing; the last two are the
    // direct Reboot and EndSession calls.
    const std::vector<PowerAction> expected = {PowerAction::Reboot, PowerAction::EndSession, PowerAction::PowerOff,
                                               PowerAction::PowerOff, PowerAction::Reboot, PowerAction::EndSession};
    EXPECT_EQ(control.Calls(), expected) << "None reaches no call";
}

// Runs the real control against bus addresses below Root(), which keeps a power-off in these tests
// away from the machine's own logind.
class LogindPowerTest : public QvTest::CTempRootTest {
protected:
    using Call = PowerResult (CLogindPowerControl::*)();

    // Each call of the real control against `control`'s bus fails with a
    // reason that contains `why`.
    void ExpectEveryCallFails(CLogindPowerControl& control, const std::string& why)
    {
        const struct {
            const char* name;
            Call call;
        } calls[] = {{"EndSession", &CLogindPowerControl::EndSession},
                     {"PowerOff", &CLogindPowerControl::PowerOff},
                     {"Reboot", &CLogindPowerControl::Reboot}};
        for (const auto& c : calls) {
            const PowerResult r = (control.*c.call)();
            EXPECT_FALSE(r.ok) << c.name;
            // Looks for a part of the text, since the errno description that may follow it is not
            // what these tests pin down.
            EXPECT_NE(r.error.find(why), std::string::npos) << c.name << ": " << r.error;
        }
    }
};

// Nothing listens at the path, so connecting fails at once and no deadline is involved.
TEST_F(LogindPowerTest, MissingBusFailsWithAReason)
{
    const std::string address = "unix:path=" + Root() + "/no-bus";
    CLogindPowerControl control(address);
    ExpectEveryCallFails(control, "cannot connect to the system bus at " + address);

    // The default address follows the environment, as the system bus does.
    const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Copied because setenv may invalidate the pointer that getenv returned.
    const std::string saved = old ? old : "";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    CLogindPowerControl byDefault;
    // Only the address is taken from byDefault. It looks at the variable on every call, so a
    // request made through it after the restore would go to the machine's real bus; the pinned
    // control below makes the calls instead.
    const std::string used = byDefault.BusAddress();
    if (old)
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
    else
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Asserted after the restore, because a failing ASSERT leaves the test and would hand the
    // changed variable to later tests.
    ASSERT_EQ(used, address);
    CLogindPowerControl pinned(used);
    ExpectEveryCallFails(pinned, "cannot connect");
}

// The kernel completes a connect to a listening Unix socket before anyone accepts it, so the
// control gets connected and then waits for a hello that never comes.
TEST_F(LogindPowerTest, SilentBusTimesOut)
{
    // A socket that takes the connection and never answers.
    const std::string path = Root() + "/silent-bus";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Strictly less, so that the zeroed structure keeps a terminating NUL after the copied path.
    ASSERT_LT(path.size(), sizeof(sa.sun_path));
    std::memcpy(sa.sun_path, path.c_str(), path.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    // None of the three connections made below is accepted, so the backlog must have room for them
    // all; 8 does.
    ASSERT_EQ(::listen(fd, 8), 0);

    // The deadline is per request, so the three calls take about 0.6 s together.
    CLogindPowerControl control("unix:path=" + path, std::chrono::milliseconds(200));
    ExpectEveryCallFails(control, "in time");
    ::close(fd);
}

namespace {

// A private bus (dbus-daemon in the test's folder) with a stand-in for
// logind on it that records the calls it takes.
class FakeLogind {
public:
    explicit FakeLogind(const std::string& folder) : m_service(folder, "bus", false)
    {
        // Publish passes `this` to sd-bus as userdata, which is how the static handlers find their
        // object again through Self.
        m_service.Serve([this](sd_bus* bus) { return Publish(bus); });
    }
    // Members are destroyed in reverse order, so m_service, declared first, would outlast the
    // mutex, session and call list its handlers use. Stopping it here happens while they still
    // exist.
    ~FakeLogind() { m_service.Stop(); }

    bool Ready() { return m_service.Ready(); }
    std::string Address() const { return m_service.Address(); }
    // Takes effect at the next property read, since GetActiveSession looks the id up each time. An
    // empty id stands for a seat without an active session.
    void SetActiveSession(const std::string& id)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_session = id;
    }
    // Stays on for the object's lifetime and affects PowerOff and Reboot; TerminateSession does
    // not look at it.
    void Refuse() { m_refuse = true; }
    std::vector<std::string> Calls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }

private:
    static FakeLogind* Self(void* userdata) { return static_cast<FakeLogind*>(userdata); }

    // Serves both PowerOff and Reboot and tells them apart by the message's member name. A refusal
    // returns before Record, so refused requests do not appear in Calls().
    static int OnPower(sd_bus_message* m, void* userdata, sd_bus_error* error)
    {
        if (Self(userdata)->m_refuse)
            return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "not now");
        // sd-bus reads a D-Bus boolean into an int, so a bool here would be overrun.
        int interactive = -1;
        const int r = sd_bus_message_read(m, "b", &interactive);
        if (r < 0)
            return r;
        // The argument is recorded too, as in "PowerOff 0", so that a test can see that no prompt
        // was allowed.
        Self(userdata)->Record(std::string(sd_bus_message_get_member(m)) + " " + std::to_string(interactive));
        return sd_bus_reply_method_return(m, nullptr);
    }
    static int OnTerminate(sd_bus_message* m, void* userdata, sd_bus_error*)
    {
        const char* id = nullptr;
        const int r = sd_bus_message_read(m, "s", &id);
        if (r < 0)
            return r;
        Self(userdata)->Record(std::string("TerminateSession ") + id);
        return sd_bus_reply_method_return(m, nullptr);
    }
    // Appends just the (so) value; sd-bus adds the variant around it that EndSession's "v" read
    // expects.
    static int GetActiveSession(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                                void* userdata, sd_bus_error*)
    {
        std::lock_guard<std::mutex> lock(Self(userdata)->m_mutex);
        const std::string& id = Self(userdata)->m_session;
        // D-Bus has no empty object path, so "/" goes with the empty id.
        const std::string path = id.empty() ? "/" : "/org/freedesktop/login1/session/" + id;
        return sd_bus_message_append(reply, "(so)", id.c_str(), path.c_str());
    }

    void Record(const std::string& call)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(call);
    }

    int Publish(sd_bus* bus)
    {
        // Static because sd-bus keeps a pointer to the table instead of copying it.
        static const sd_bus_vtable manager[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("PowerOff", "b", "", OnPower, 0),
            SD_BUS_METHOD("Reboot", "b", "", OnPower, 0),
            SD_BUS_METHOD("TerminateSession", "s", "", OnTerminate, 0),
            SD_BUS_VTABLE_END,
        };
        static const sd_bus_vtable seat[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_PROPERTY("ActiveSession", "(so)", GetActiveSession, 0, 0),
            SD_BUS_VTABLE_END,
        };
        int r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                         manager, this);
        if (r >= 0)
            r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1/seat/seat0",
                                         "org.freedesktop.login1.Seat", seat, this);
        // The name is requested last, so that a client who finds it also finds the objects behind
        // it.
        if (r >= 0)
            r = sd_bus_request_name(bus, "org.freedesktop.login1", 0);
        return r;
    }

    QvTest::CBusService m_service;
    std::atomic<bool> m_refuse{false};
    std::mutex m_mutex;
    // m_session and m_calls are guarded by m_mutex, as the test sets and reads them while the
    // handlers use them.
    std::string m_session;
    std::vector<std::string> m_calls;
};

// logind's class of a session as a test stands in for it; any other
// session has none readable.
int SessionClassFromId(const char* session, char** sessionClass)
{
    static const std::pair<const char*, const char*> kClasses[] = {
        {"c1", "greeter"}, {"c2", "lock-screen"}, {"c3", "background"}, {"c4", "user"}, {"c7", "user"}};
    for (const auto& [id, cls] : kClasses) {
        if (std::strcmp(session, id) == 0) {
            *sessionClass = strdup(cls);
            return 0;
        }
    }
    return -ENXIO;
}

// Handed to the control so that the class of an id such as c4 comes from the table above and not
// from a session of that name on this machine.
const LogindCalls kStandInLogind = {nullptr, &SessionClassFromId};

} // namespace

TEST_F(LogindPowerTest, CallsReachLogindWithoutPrompting)
{
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0)
        GTEST_SKIP() << "dbus-daemon is not installed";
    FakeLogind logind(Root());
    ASSERT_TRUE(logind.Ready());
    CLogindPowerControl control(logind.Address(), std::chrono::seconds(10), kStandInLogind);

    EXPECT_TRUE(control.PowerOff().ok);
    EXPECT_TRUE(control.Reboot().ok);
    // No session has been set yet, so the property read succeeds with an empty id and the request
    // stops there, before any TerminateSession.
    const PowerResult noSession = control.EndSession();
    EXPECT_FALSE(noSession.ok);
    EXPECT_EQ(noSession.error, "seat0 has no active session");
    logind.SetActiveSession("c7");
    const PowerResult ended = control.EndSession();
    EXPECT_TRUE(ended.ok) << ended.error;
    // The 0 is the interactive argument. The failed EndSession left no entry, so the single
    // TerminateSession is from the second attempt.
    EXPECT_EQ(logind.Calls(), (std::vector<std::string>{"PowerOff 0", "Reboot 0", "TerminateSession c7"}));

    // logind's refusal comes back with its name and message.
    logind.Refuse();
    const PowerResult refused = control.Reboot();
    EXPECT_FALSE(refused.ok);
    // Member name first, then the error's D-Bus name, then the message given in OnPower; no errno
    // text follows when the bus sent an error.
    EXPECT_EQ(refused.error, "logind Reboot failed: org.freedesktop.DBus.Error.AccessDenied: not now");
}

// At the login screen the active session is the greeter's: ending the
// session then ends nothing, and only a user's log-on is terminated.
TEST_F(LogindPowerTest, EndSessionEndsOnlyAUsersLogon)
{
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0)
        GTEST_SKIP() << "dbus-daemon is not installed";
    FakeLogind logind(Root());
    ASSERT_TRUE(logind.Ready());
    CLogindPowerControl control(logind.Address(), std::chrono::seconds(10), kStandInLogind);
    // c1 to c3 have a class other than user and c5 has none, so c4 alone may be ended.
    const struct {
        const char* session;
        bool ended;
    } cases[] = {{"c1", false}, {"c2", false}, {"c3", false}, {"c4", true}, {"c5", false} /* class unreadable */};
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.session);
        logind.SetActiveSession(c.session);
        const PowerResult r = control.EndSession();
        EXPECT_EQ(r.ok, c.ended) << r.error;
        if (c.ended)
            expected.push_back(std::string("TerminateSession ") + c.session);
        else
            EXPECT_EQ(r.error, std::string("the active session ") + c.session + " of seat0 is no user's log-on");
    }
    // Compares the whole list, so a TerminateSession sent for a session that should be spared
    // would show up even if its result looked right. With these cases it holds the one entry for
    // c4.
    EXPECT_EQ(logind.Calls(), expected);
}
