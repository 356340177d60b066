// The memory and processor readers over any text: figures stay within
// their bounds (a load of at most 100 percent, no more memory available
// than there is) whatever the numbers.
#include "luawin/system/SystemFacts.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Sysbind::CMemInfo info = Sysbind::CMemInfo::Parse(text);
    const Sysbind::SMemoryStatus s = Sysbind::MemoryStatusFrom(info, info.Value("VmSize"), uint64_t{1} << 37);
    if (s.load > 100 || s.availPhys > s.totalPhys || s.availPageFile > s.totalPageFile || s.availVirtual > s.totalVirtual)
        std::abort();
    Sysbind::ParseCpuInfo(text, "x86_64");
    Sysbind::ParseCpuInfo(text, "aarch64");
    Sysbind::ParseKernelRelease(text);
    Sysbind::PrettyName(text);
    Sysbind::LocaleToLcid(text);
    return 0;
}
