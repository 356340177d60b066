// The rtnetlink route dump and nl80211 BSS attribute readers on any bytes:
// they never read outside them, every route they keep has a link, and an
// SSID read is never longer than an element can hold.
#include "luawin/network/NetParsers.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A copy of exactly the input, so a read past it is caught.
    std::vector<uint8_t> raw(data, data + size);
    std::vector<Sysbind::Net::CDefaultRoute> routes;
    int error = 0;
    Sysbind::Net::ParseRouteDump(raw.data(), raw.size(), routes, error);
    for (const auto& r : routes)
        if (r.ifindex <= 0)
            std::abort();
    const Sysbind::Net::CBssInfo bss = Sysbind::Net::ParseBssAttributes(raw.data(), raw.size());
    if (bss.ssid.size() > 32 || bss.mode > Sysbind::Net::kModeAutoUnknown)
        std::abort();
    return 0;
}
