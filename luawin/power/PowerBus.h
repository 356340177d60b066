#pragma once
// What the system bus knows of power: logind's idle action and time-out,
// and power-profiles-daemon's active profile (sd-bus). Each call opens the
// system bus ($DBUS_SYSTEM_BUS_ADDRESS when set) for itself, so script
// threads share nothing, and waits at most two seconds for an answer.
#include <cstdint>
#include <string>

namespace Sysbind {

// logind's IdleAction and IdleActionUSec as a time-out in seconds: 0
// (never) when the action is "ignore". False with errno set when logind
// cannot be asked.
bool ReadIdleTimeout(uint32_t& seconds);

// The active profile of power-profiles-daemon ("balanced"), under its
// current name (org.freedesktop.UPower.PowerProfiles) or its old one
// (net.hadess.PowerProfiles). False with errno set when neither answers.
bool ReadPowerProfile(std::string& profile);

} // namespace Sysbind
