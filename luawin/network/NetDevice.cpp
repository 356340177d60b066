#include "luawin/network/NetDevice.h"

#include "luawin/core/Convert.h"
#include "luawin/core/Guard.h"
#include "luawin/core/LastError.h"
#include "luawin/network/NetParsers.h"

#include "platform/text/WinError.h"

#include <cstring>
#include <memory>
#include <net/if.h>

namespace Sysbind {

namespace {
constexpr char kDevicePrefix[] = "\\\\.\\";
constexpr std::size_t kPrefixLen = sizeof kDevicePrefix - 1;
} // namespace

bool IsNetDeviceName(const char* raw, std::size_t len)
{
    return len >= kPrefixLen && std::memcmp(raw, kDevicePrefix, kPrefixLen) == 0;
}

int OpenNetDevice(lua_State* L, const char* raw, std::size_t len)
{
    return Guarded(
        L,
        [&] {
            const std::string name(raw + kPrefixLen, len - kPrefixLen);
            // Only a link's name: no path, no NUL, nothing if_nametoindex
            // would read shorter.
            const unsigned index = Net::IsInterfaceName(name) && name.find('\0') == std::string::npos
                                       ? if_nametoindex(name.c_str())
                                       : 0;
            if (index == 0) {
                SetLastError(Platform::ERROR_FILE_NOT_FOUND);
                PushHandle(L, 0xFFFFFFFFu);
                return 1;
            }
            const uint32_t h = CHandleTable::Instance().Add(std::make_shared<CNetDeviceHandle>(name, static_cast<int>(index)));
            if (h == 0)
                SetLastError(Platform::ERROR_TOO_MANY_OPEN_FILES);
            else
                SetLastError(Platform::ERROR_SUCCESS);
            PushHandle(L, h == 0 ? 0xFFFFFFFFu : h);
            return 1;
        },
        [&] {
            PushHandle(L, 0xFFFFFFFFu);
            return 1;
        });
}

} // namespace Sysbind
