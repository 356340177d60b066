#pragma once
// A loopback port that refuses connections for as long as the object
// lives: bound but never listening, so nothing else (a test server of a
// test running at the same time) can take it meanwhile, as it could take a
// port that a probe bound and closed again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace QvTest {

class CRefusedPort {
public:
    CRefusedPort()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
    }
    ~CRefusedPort()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    CRefusedPort(const CRefusedPort&) = delete;
    CRefusedPort& operator=(const CRefusedPort&) = delete;

    // 0 when no port could be had.
    uint16_t Port() const { return m_port; }
    // "127.0.0.1:<port>".
    std::string HostPort() const { return "127.0.0.1:" + std::to_string(m_port); }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

} // namespace QvTest
