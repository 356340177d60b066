// The DHCP lease readers (networkd/NetworkManager KEY=value, dhclient
// blocks) on any text: a lease they accept holds two dotted IPv4 addresses.
#include "luawin/network/NetParsers.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {
bool Dotted(const std::string& s)
{
    in_addr a;
    return inet_pton(AF_INET, s.c_str(), &a) == 1;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    Sysbind::Net::CLease lease;
    if (Sysbind::Net::ParseKeyValueLease(text, lease) && !(Dotted(lease.address) && Dotted(lease.server)))
        std::abort();
    if (Sysbind::Net::ParseDhclientLease(text, lease) && !(Dotted(lease.address) && Dotted(lease.server)))
        std::abort();
    return 0;
}
