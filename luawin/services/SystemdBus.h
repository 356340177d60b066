#pragma once
// systemd's manager on the system bus (sd-bus), as the service functions
// need it. sd_bus_open_system honours DBUS_SYSTEM_BUS_ADDRESS, so a test
// can point it at a private bus. One connection per object, used under its
// own lock: a manager handle and its service handles share one, and any
// script thread may call through it. Every call returns a Win32 code (0 on
// success).
#include "luawin/services/ServiceMapping.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

typedef struct sd_bus sd_bus;

namespace Sysbind {

struct CServiceStatus {
    uint32_t state = 1;
    uint32_t controlsAccepted = 0;
    uint32_t win32ExitCode = 0;
    uint32_t specificExitCode = 0;
};

struct CServiceConfig {
    uint32_t startType = 4;
    std::string binaryPath; // the first ExecStart line
    std::string startName;  // User, root when unset
    std::string displayName; // Description
};

class CSystemdBus {
public:
    // Connects and checks that systemd answers; null and the code when not.
    static std::shared_ptr<CSystemdBus> Open(uint32_t& code);
    ~CSystemdBus();
    CSystemdBus(const CSystemdBus&) = delete;
    CSystemdBus& operator=(const CSystemdBus&) = delete;

    // The object path of a service unit that exists (loaded or installed);
    // 1060 when systemd knows no such unit.
    uint32_t LoadService(const std::string& unit, std::string& path);
    uint32_t ReadStatus(const std::string& path, CServiceStatus& status);
    uint32_t ReadConfig(const std::string& path, CServiceConfig& config);
    // StartUnit with mode "replace": the start job is queued.
    uint32_t StartUnit(const std::string& unit);
    // Every service, loaded or installed, sorted by name.
    uint32_t ListServices(std::vector<CServiceEntry>& out);

private:
    explicit CSystemdBus(sd_bus* bus) : m_bus(bus) {}
    uint32_t ReadString(const std::string& path, const char* iface, const char* name, std::string& out);

    std::mutex m_lock;
    sd_bus* m_bus;
};

} // namespace Sysbind
