#pragma once
// A private D-Bus daemon in a test's folder, for stand-ins of system
// services (logind, systemd's manager, ...) that the code under test reaches
// over the bus.
#include <string>
#include <sys/types.h>

namespace QvTest {

class CPrivateBus {
public:
    // Starts dbus-daemon listening on folder/socketName and waits (bounded)
    // until it takes connections. With exportAddress, DBUS_SYSTEM_BUS_ADDRESS
    // points at it until destruction, then its old value comes back.
    CPrivateBus(const std::string& folder, const std::string& socketName, bool exportAddress);
    // Stops and reaps the daemon. Anyone still serving on the bus must have
    // stopped first.
    ~CPrivateBus();
    CPrivateBus(const CPrivateBus&) = delete;
    CPrivateBus& operator=(const CPrivateBus&) = delete;

    // True while the daemon takes connections.
    bool Up() const;
    std::string Address() const { return "unix:path=" + m_socket; }

private:
    void Start(const std::string& folder);

    const std::string m_socket;
    const bool m_exported;
    std::string m_oldAddress;
    bool m_hadAddress = false;
    pid_t m_daemon = -1;
};

} // namespace QvTest
