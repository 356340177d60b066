// The resolv.conf reader on any text: at most three servers, each an IPv4
// or IPv6 address (a scope after "%" allowed).
#include "luawin/network/NetParsers.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const Sysbind::Net::CResolvConf conf = Sysbind::Net::ParseResolvConf(text);
    if (conf.servers.size() > 3)
        std::abort();
    for (const std::string& s : conf.servers) {
        const std::string bare = s.substr(0, s.find('%'));
        in_addr a4;
        in6_addr a6;
        if (inet_pton(AF_INET, bare.c_str(), &a4) != 1 && inet_pton(AF_INET6, bare.c_str(), &a6) != 1)
            std::abort();
    }
    return 0;
}
