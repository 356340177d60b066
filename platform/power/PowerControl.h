#pragma once
// Ending the user's session, powering off and restarting the machine: logind
// over the system bus (sd-bus). Callers hold an IPowerControl so that tests
// can record the requests instead of carrying them out
// (tests/support/RecordingPowerControl.h). Users of this header link
// libsystemd.
#include "platform/session/LogonSession.h"

#include <chrono>
#include <string>

namespace Platform {

enum class PowerAction {
    None,       // a request that asks for nothing this layer does
    EndSession, // end the active session of seat0 when it is a user's log-on
    PowerOff,
    Reboot,
};

// "EndSession", "PowerOff", "Reboot" or "None".
const char* PowerActionName(PowerAction action);

// What the script runtime's shutdown flags ask for: 0 ends the session, 1
// and 8 power off, 2 reboots, each also with the force bits 4 and 16; any
// other value is None, and the caller refuses it.
PowerAction PowerActionForShutdownFlags(int flags);

struct PowerResult {
    bool ok = false;
    std::string error; // why it failed; empty on success
};

class IPowerControl {
public:
    virtual ~IPowerControl() = default;
    virtual PowerResult EndSession() = 0;
    virtual PowerResult PowerOff() = 0;
    virtual PowerResult Reboot() = 0;
};

// The call for an action; None fails with a reason.
PowerResult PerformPowerAction(IPowerControl& control, PowerAction action);

// logind's Manager on the system bus, asked not to prompt (interactive
// false). Each call opens its own connection and gives up after `timeout`,
// connecting included, so a missing or stuck bus fails instead of hanging.
class CLogindPowerControl : public IPowerControl {
public:
    // An empty address: DBUS_SYSTEM_BUS_ADDRESS, else the standard socket.
    // `logind` tells a log-on session from the greeter's (LogonSession.h).
    explicit CLogindPowerControl(std::string busAddress = std::string(),
                                 std::chrono::milliseconds timeout = std::chrono::seconds(25),
                                 const LogindCalls& logind = SdLoginCalls());

    PowerResult EndSession() override;
    PowerResult PowerOff() override;
    PowerResult Reboot() override;

    // The address the calls connect to.
    std::string BusAddress() const;

private:
    std::string m_address;
    std::chrono::milliseconds m_timeout;
    const LogindCalls* m_logind;
};

} // namespace Platform
