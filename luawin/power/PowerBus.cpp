#include "luawin/power/PowerBus.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace Sysbind {

namespace {

constexpr uint64_t kCallTimeoutUsec = 2 * 1000 * 1000;

// The system bus, opened for one call; null with errno set.
sd_bus* OpenSystemBus()
{
    sd_bus* bus = nullptr;
    const int r = sd_bus_open_system(&bus);
    if (r < 0) {
        errno = -r;
        return nullptr;
    }
    sd_bus_set_method_call_timeout(bus, kCallTimeoutUsec);
    return bus;
}

struct SBus {
    sd_bus* bus = OpenSystemBus();
    ~SBus() { sd_bus_flush_close_unref(bus); }
};

bool StringProperty(sd_bus* bus, const char* service, const char* path, const char* iface, const char* name,
                    std::string& out)
{
    sd_bus_error error = SD_BUS_ERROR_NULL;
    char* value = nullptr;
    const int r = sd_bus_get_property_string(bus, service, path, iface, name, &error, &value);
    sd_bus_error_free(&error);
    if (r < 0) {
        errno = -r;
        return false;
    }
    out = value ? value : "";
    std::free(value);
    return true;
}

} // namespace

bool ReadIdleTimeout(uint32_t& seconds)
{
    SBus b;
    if (!b.bus)
        return false;
    static const char* const kService = "org.freedesktop.login1";
    static const char* const kPath = "/org/freedesktop/login1";
    static const char* const kIface = "org.freedesktop.login1.Manager";
    std::string action;
    if (!StringProperty(b.bus, kService, kPath, kIface, "IdleAction", action))
        return false;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    uint64_t usec = 0;
    const int r = sd_bus_get_property_trivial(b.bus, kService, kPath, kIface, "IdleActionUSec", &error, 't', &usec);
    sd_bus_error_free(&error);
    if (r < 0) {
        errno = -r;
        return false;
    }
    const uint64_t s = usec / 1000000;
    seconds = action == "ignore" ? 0 : (s > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(s));
    return true;
}

bool ReadPowerProfile(std::string& profile)
{
    SBus b;
    if (!b.bus)
        return false;
    if (StringProperty(b.bus, "org.freedesktop.UPower.PowerProfiles", "/org/freedesktop/UPower/PowerProfiles",
                       "org.freedesktop.UPower.PowerProfiles", "ActiveProfile", profile))
        return true;
    return StringProperty(b.bus, "net.hadess.PowerProfiles", "/net/hadess/PowerProfiles", "net.hadess.PowerProfiles",
                          "ActiveProfile", profile);
}

} // namespace Sysbind
