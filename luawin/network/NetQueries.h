#pragma once
// Live queries of the network functions: the associated BSS of a Wi-Fi link
// (nl80211), name resolution and ICMP echo.
#include "luawin/network/NetParsers.h"

#include <netinet/in.h>
#include <string>

namespace Sysbind {
namespace Net {

// The BSS the link is associated with (or has joined). False with errno
// in `error`: ENOTCONN when the link is associated with nothing, ENODEV
// or EOPNOTSUPP when it is no Wi-Fi link.
bool QueryAssociatedBss(int ifindex, CBssInfo& bss, int& error);

// The first IPv4 address getaddrinfo gives (stream sockets over TCP).
// False with the getaddrinfo code in `gaiError`.
bool ResolveV4(const std::string& name, in_addr& address, int& gaiError);

// Ping's target: white space trimmed, a numeric address read first, else
// the name resolved. False for an empty text or a name that does not resolve.
bool ReadPingTarget(const std::string& text, in_addr& address);

// One ICMP echo request of 32 bytes; true when its reply comes within
// `timeoutMs`. Datagram ICMP socket, a raw one where that is refused (root).
bool PingOnce(in_addr address, int timeoutMs, int& error);

} // namespace Net
} // namespace Sysbind
