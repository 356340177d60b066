// Name resolution and ICMP echo.
#include "luawin/network/NetQueries.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netdb.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace Sysbind {
namespace Net {

bool ResolveV4(const std::string& name, in_addr& address, int& gaiError)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* result = nullptr;
    gaiError = ::getaddrinfo(name.c_str(), nullptr, &hints, &result);
    if (gaiError != 0)
        return false;
    bool found = false;
    for (const addrinfo* a = result; a && !found; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addr) {
            address = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
            found = true;
        }
    }
    ::freeaddrinfo(result);
    if (!found)
        gaiError = EAI_NONAME;
    return found;
}

bool ReadPingTarget(const std::string& text, in_addr& address)
{
    const char* ws = " \t\r\n\v\f";
    const auto b = text.find_first_not_of(ws);
    if (b == std::string::npos)
        return false;
    const std::string host = text.substr(b, text.find_last_not_of(ws) - b + 1);
    if (host.find('\0') != std::string::npos)
        return false;
    // A numeric address first (inet_aton reads the forms inet_addr does),
    // so names that begin with a digit still resolve.
    if (::inet_aton(host.c_str(), &address) != 0)
        return true;
    int gaiError = 0;
    return ResolveV4(host, address, gaiError);
}

namespace {

constexpr std::size_t kPayload = 32;

uint16_t Checksum(const void* data, std::size_t len)
{
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < len; i += 2)
        sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (len & 1)
        sum += static_cast<uint32_t>(p[len - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return htons(static_cast<uint16_t>(~sum));
}

struct CEcho {
    icmphdr h;
    uint8_t data[kPayload];
};

// True when `reply` (an ICMP message, IP header removed) answers `sent`.
bool Answers(const uint8_t* reply, std::size_t len, const CEcho& sent, bool raw)
{
    if (len < sizeof(CEcho))
        return false;
    CEcho got;
    std::memcpy(&got, reply, sizeof got);
    // A datagram socket's kernel sets and checks the identifier itself.
    return got.h.type == ICMP_ECHOREPLY && got.h.code == 0 && got.h.un.echo.sequence == sent.h.un.echo.sequence &&
           (!raw || got.h.un.echo.id == sent.h.un.echo.id) && std::memcmp(got.data, sent.data, kPayload) == 0;
}

} // namespace

bool PingOnce(in_addr address, int timeoutMs, int& error)
{
    bool raw = false;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EPROTONOSUPPORT)) {
        fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        raw = true;
    }
    if (fd < 0) {
        error = errno;
        return false;
    }
    std::random_device rd;
    CEcho echo{};
    echo.h.type = ICMP_ECHO;
    echo.h.un.echo.id = static_cast<uint16_t>(rd());
    echo.h.un.echo.sequence = static_cast<uint16_t>(rd());
    for (std::size_t i = 0; i < kPayload; ++i)
        echo.data[i] = static_cast<uint8_t>('a' + i % 23); // the payload Windows sends
    echo.h.checksum = Checksum(&echo, sizeof echo);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = address;
    if (::sendto(fd, &echo, sizeof echo, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
        error = errno;
        ::close(fd);
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool answered = false;
    error = ETIMEDOUT;
    uint8_t buf[1024];
    while (!answered) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            error = errno; // an ICMP error for the request (unreachable)
            break;
        }
        if (from.sin_addr.s_addr != address.s_addr)
            continue;
        std::size_t skip = 0;
        if (raw) {
            // A raw socket hands over the IP header too.
            if (n < 1)
                continue;
            skip = static_cast<std::size_t>(buf[0] & 0x0F) * 4;
        }
        if (static_cast<std::size_t>(n) > skip && Answers(buf + skip, static_cast<std::size_t>(n) - skip, echo, raw))
            answered = true;
    }
    ::close(fd);
    if (answered)
        error = 0;
    return answered;
}

} // namespace Net
} // namespace Sysbind
