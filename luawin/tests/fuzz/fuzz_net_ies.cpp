// The RSN/WPA element reader on any element bytes: it stays inside them and
// answers with a defined authentication mode and encryption status.
#include "luawin/network/NetParsers.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace Sysbind::Net;
    std::vector<uint8_t> raw(data, data + size);
    for (bool privacy : {false, true}) {
        const CWifiSecurity s = SecurityOf(raw.data(), raw.size(), privacy);
        if (s.authMode > kAuthWpa3Ent ||
            (s.encryption != kEncWep && s.encryption != kEncDisabled && s.encryption != kEncTkip && s.encryption != kEncAes))
            std::abort();
    }
    std::string ssid;
    if (SsidOf(raw.data(), raw.size(), ssid) && ssid.size() > 32)
        std::abort();
    return 0;
}
