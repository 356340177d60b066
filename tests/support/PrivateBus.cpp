#include "tests/support/PrivateBus.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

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
    // posix_spawn, not fork: the test program may run threads.
    std::string program = "/usr/bin/dbus-daemon", name = "dbus-daemon", noFork = "--nofork",
                noPid = "--nopidfile", configArg = "--config-file=" + config;
    char* argv[] = {name.data(), noFork.data(), noPid.data(), configArg.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0)
        return;
    m_daemon = pid;
    // The socket file appears before the daemon listens on it: wait until a
    // connection is taken (bounded generously for a loaded machine; a
    // daemon that ended is not waited for).
    for (int i = 0; i < 6000 && !Up(); ++i) {
        if (::waitpid(m_daemon, nullptr, WNOHANG) == m_daemon) {
            m_daemon = -1;
            return;
        }
        ::usleep(10000);
    }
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
