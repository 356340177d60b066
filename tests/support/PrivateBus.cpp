#include "tests/support/PrivateBus.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace QvTest {

namespace {
const char* const kAddressVariable = "DBUS_SYSTEM_BUS_ADDRESS";
}

CPrivateBus::CPrivateBus(const std::string& folder, const std::string& socketName, bool exportAddress)
    : m_socket(folder + "/" + socketName), m_exported(exportAddress)
{
    if (m_exported) {
        const char* old = std::getenv(kAddressVariable);
        m_hadAddress = old != nullptr;
        if (old)
            m_oldAddress = old;
        ::setenv(kAddressVariable, Address().c_str(), 1);
    }
    Start(folder);
}

CPrivateBus::~CPrivateBus()
{
    if (m_daemon > 0) {
        ::kill(m_daemon, SIGTERM);
        ::waitpid(m_daemon, nullptr, 0);
    }
    if (!m_exported)
        return;
    if (m_hadAddress)
        ::setenv(kAddressVariable, m_oldAddress.c_str(), 1);
    else
        ::unsetenv(kAddressVariable);
}

void CPrivateBus::Start(const std::string& folder)
{
    const std::string config = folder + "/bus.conf";
    FILE* f = std::fopen(config.c_str(), "w");
    if (!f)
        return;
    std::fprintf(f,
                 "<busconfig><type>custom</type><listen>unix:path=%s</listen><auth>EXTERNAL</auth>"
                 "<policy context=\"default\"><allow send_destination=\"*\"/><allow own=\"*\"/>"
                 "<allow receive_sender=\"*\"/></policy></busconfig>",
                 m_socket.c_str());
    std::fclose(f);
    // Nothing is allocated between fork and exec.
    const std::string configArg = "--config-file=" + config;
    m_daemon = ::fork();
    if (m_daemon == 0) {
        ::execl("/usr/bin/dbus-daemon", "dbus-daemon", "--nofork", "--nopidfile", configArg.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (m_daemon < 0)
        return;
    // The socket file appears before the daemon listens on it: wait until a
    // connection is taken.
    for (int i = 0; i < 500 && !Up(); ++i)
        ::usleep(10000);
}

bool CPrivateBus::Up() const
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", m_socket.c_str());
    const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

} // namespace QvTest
