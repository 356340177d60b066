/*
 * Turns shutdown flags into a power action and carries it out as logind calls over sd-bus. A
 * request builds a BusSession on the stack, whose Open must succeed before Call is used; one
 * deadline, fixed at construction, covers both, so a slow connect leaves less time for the calls.
 * Power-off and reboot are a single Manager call, while ending a session first reads seat0's
 * active session, checks that it is a user's log-on and then terminates it over the same
 * connection. Failures travel back as text in PowerResult, with ok left false.
 */
#include "platform/power/PowerControl.h"

#include "platform/text/Utf.h"
#include "platform/text/WinError.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <systemd/sd-bus.h>
#include <utility>

namespace Platform {

namespace {

const char kLogind[] = "org.freedesktop.login1";
const char kManagerPath[] = "/org/freedesktop/login1";
const char kManager[] = "org.freedesktop.login1.Manager";
const char kDefaultSystemBus[] = "unix:path=/run/dbus/system_bus_socket";

// Takes a positive errno, so callers negate sd-bus's return values. Trailing line ends and blanks
// are trimmed to keep the number on the same line as the text.
std::string ErrnoText(int err)
{
    std::string text = WideToUtf8(Win32ErrorText(ErrnoToWin32(err)));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text + " (errno " + std::to_string(err) + ")";
}

// One connection to the bus with a deadline for everything done on it.
class BusSession {
public:
    BusSession(const std::string& address, std::chrono::milliseconds timeout)
        : m_address(address), m_deadline(std::chrono::steady_clock::now() + timeout)
    {
    }
    ~BusSession()
    {
        // No flush: on a silent bus it would wait out sd-bus's own 90 s.
        if (m_bus)
            sd_bus_close_unref(m_bus);
    }
    BusSession(const BusSession&) = delete;
    BusSession& operator=(const BusSession&) = delete;

    // Connects and waits (within the deadline) until the bus says hello;
    // sd-bus's own wait for that is 90 seconds and cannot be shortened.
    bool Open(std::string& error)
    {
        // r carries the first negative errno down the chain, and later steps are skipped once it
        // is set. The destructor releases m_bus however far this got.
        int r = sd_bus_new(&m_bus);
        if (r >= 0)
            r = sd_bus_set_address(m_bus, m_address.c_str());
        if (r >= 0)
            r = sd_bus_set_bus_client(m_bus, 1);
        if (r >= 0)
            r = sd_bus_start(m_bus);
        // Zero means the hello is still outstanding, a positive value ends the loop as ready, and
        // a negative one ends it as an error.
        while (r >= 0 && (r = sd_bus_is_ready(m_bus)) == 0) {
            // A positive result means work was done and more may be queued, so the loop goes round
            // without sleeping. A negative one also takes the continue and stops at the loop's r
            // >= 0 test.
            r = sd_bus_process(m_bus, nullptr);
            if (r != 0)
                continue;
            const uint64_t left = LeftUsec();
            if (left == 0) {
                error = "no answer from the system bus at " + m_address + " in time";
                return false;
            }
            // A wait that runs out returns 0, not an error; the next round then finds no time left
            // and reports the timeout.
            r = sd_bus_wait(m_bus, left);
        }
        if (r < 0) {
            error = "cannot connect to the system bus at " + m_address + ": " + ErrnoText(-r);
            return false;
        }
        return true;
    }

    // A method call with its arguments appended by `append`; the reply is
    // handed to `read` when given.
    template <typename Append, typename Read>
    bool Call(const char* path, const char* iface, const char* member, Append append, Read read,
              std::string& error)
    {
        sd_bus_message* m = nullptr;
        sd_bus_message* reply = nullptr;
        sd_bus_error err = SD_BUS_ERROR_NULL;
        int r = sd_bus_message_new_method_call(m_bus, &m, kLogind, path, iface, member);
        if (r >= 0)
            r = append(m);
        // sd_bus_call reads a timeout of 0 as its own default, so an expired deadline must become
        // ETIMEDOUT here instead of being passed on.
        const uint64_t left = r >= 0 ? LeftUsec() : 0;
        if (r >= 0 && left == 0)
            r = -ETIMEDOUT;
        if (r >= 0)
            r = sd_bus_call(m_bus, m, left, &err, &reply);
        if (r >= 0)
            r = read(reply);
        if (r < 0) {
            // An error reply from the bus gives its name and message; a local failure, such as the
            // timeout above or a failed read, has only the errno. The text is built before err is
            // freed, since it copies from it.
            error = std::string("logind ") + member + " failed: ";
            error += sd_bus_error_is_set(&err) ? std::string(err.name) + (err.message ? std::string(": ") + err.message : "")
                                               : ErrnoText(-r);
        }
        sd_bus_error_free(&err);
        sd_bus_message_unref(reply);
        sd_bus_message_unref(m);
        return r >= 0;
    }

private:
    uint64_t LeftUsec() const
    {
        // Truncation to whole microseconds makes a remainder below 1 us count as expired.
        const auto left = m_deadline - std::chrono::steady_clock::now();
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
        return us > 0 ? static_cast<uint64_t>(us) : 0;
    }

    // A copy, because EndSession passes a temporary string that is gone once the constructor
    // returns.
    std::string m_address;
    std::chrono::steady_clock::time_point m_deadline;
    sd_bus* m_bus = nullptr;
};

int NoReply(sd_bus_message*) { return 0; }

PowerResult ManagerCall(const std::string& address, std::chrono::milliseconds timeout, const char* member)
{
    PowerResult result;
    BusSession bus(address, timeout);
    if (!bus.Open(result.error))
        return result;
    // interactive = false: nobody is there to answer a password prompt.
    result.ok = bus.Call(
        kManagerPath, kManager, member, [](sd_bus_message* m) { return sd_bus_message_append(m, "b", 0); },
        NoReply, result.error);
    return result;
}

} // namespace

const char* PowerActionName(PowerAction action)
{
    switch (action) {
    case PowerAction::EndSession: return "EndSession";
    case PowerAction::PowerOff: return "PowerOff";
    case PowerAction::Reboot: return "Reboot";
    case PowerAction::None: break;
    }
    return "None";
}

PowerAction PowerActionForShutdownFlags(int flags)
{
    // The force bits (4: close programs without asking, 16: only those that
    // hang) change how a request is carried out, not what it asks for; logind
    // never waits on programs anyway.
    constexpr int kForceBits = 0x4 | 0x10;
    // 6 becomes 2 and reboots, 0x18 becomes 8 and powers off, and a bare 4 or 16 becomes 0 and
    // ends the session. The rest must match exactly: 3 is not read as 1 plus 2 but gives None.
    switch (flags & ~kForceBits) {
    case 0: return PowerAction::EndSession;
    case 1:
    case 8: return PowerAction::PowerOff;
    case 2: return PowerAction::Reboot;
    default: return PowerAction::None;
    }
}

PowerResult PerformPowerAction(IPowerControl& control, PowerAction action)
{
    switch (action) {
    case PowerAction::EndSession: return control.EndSession();
    case PowerAction::PowerOff: return control.PowerOff();
    case PowerAction::Reboot: return control.Reboot();
    case PowerAction::None: break;
    }
    PowerResult result;
    result.error = "no power action requested";
    return result;
}

// Only the address of `logind` is kept, so the table must outlive this object.
CLogindPowerControl::CLogindPowerControl(std::string busAddress, std::chrono::milliseconds timeout,
                                         const LogindCalls& logind)
    : m_address(std::move(busAddress)), m_timeout(timeout), m_logind(&logind)
{
}

// Read anew for each request, so a change of the variable after construction counts. A variable
// set to nothing is treated as unset, and secure_getenv ignores it in a setuid process.
std::string CLogindPowerControl::BusAddress() const
{
    if (!m_address.empty())
        return m_address;
    const char* env = secure_getenv("DBUS_SYSTEM_BUS_ADDRESS");
    return env && *env ? env : kDefaultSystemBus;
}

PowerResult CLogindPowerControl::PowerOff()
{
    return ManagerCall(BusAddress(), m_timeout, "PowerOff");
}

PowerResult CLogindPowerControl::Reboot()
{
    return ManagerCall(BusAddress(), m_timeout, "Reboot");
}

PowerResult CLogindPowerControl::EndSession()
{
    PowerResult result;
    BusSession bus(BusAddress(), m_timeout);
    if (!bus.Open(result.error))
        return result;
    std::string session;
    const bool found = bus.Call(
        "/org/freedesktop/login1/seat/seat0", "org.freedesktop.DBus.Properties", "Get",
        [](sd_bus_message* m) { return sd_bus_message_append(m, "ss", "org.freedesktop.login1.Seat", "ActiveSession"); },
        [&session](sd_bus_message* reply) {
            // Both strings belong to the reply, which Call releases before returning, so the id is
            // copied into `session` here.
            const char* id = nullptr;
            const char* path = nullptr;
            const int r = sd_bus_message_read(reply, "v", "(so)", &id, &path);
            if (r >= 0 && id)
                session = id;
            return r;
        },
        result.error);
    if (!found)
        return result;
    if (session.empty()) {
        result.error = "seat0 has no active session";
        return result;
    }
    // At the login screen the active session is the greeter's: ending it
    // would log nobody off and restart the login screen.
    if (!IsLogonSession(session, *m_logind)) {
        result.error = "the active session " + session + " of seat0 is no user's log-on";
        return result;
    }
    // Terminates the id that was checked above, even if seat0 has switched to another session
    // since.
    result.ok = bus.Call(
        kManagerPath, kManager, "TerminateSession",
        [&session](sd_bus_message* m) { return sd_bus_message_append(m, "s", session.c_str()); }, NoReply,
        result.error);
    return result;
}

} // namespace Platform
