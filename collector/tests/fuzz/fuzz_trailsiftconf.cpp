// The agent-control setting file: any text is read or refused with a
// reason; what is read is an absolute program and a unit name systemctl
// cannot take for an option, and reads back the same when written out.
#include "collector/core/AgentControl.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    Trailsift::CAgentControlSettings settings;
    std::string reason;
    if (!Trailsift::ParseAgentControlSettings(text, settings, reason)) {
        if (reason.empty())
            __builtin_trap();
        return 0;
    }
    if (settings.control.empty() || settings.control[0] != '/' || settings.unit.empty() || settings.unit[0] == '-')
        __builtin_trap();
    for (char c : settings.control + settings.unit)
        if (static_cast<unsigned char>(c) < 0x20)
            __builtin_trap();
    Trailsift::CAgentControlSettings again;
    if (!Trailsift::ParseAgentControlSettings("control=" + settings.control + "\nunit=" + settings.unit + "\n", again,
                                              reason) ||
        again.control != settings.control || again.unit != settings.unit)
        __builtin_trap();
    return 0;
}
