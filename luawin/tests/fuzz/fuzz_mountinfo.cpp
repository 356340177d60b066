// The mount table reader and the drive choice over any text: every line
// is read or skipped, never read past its end, and each chosen drive is a
// mount the reader gave.
#include "luawin/system/MountTable.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::size_t skipped = 0;
    const std::vector<Sysbind::SMountEntry> all = Sysbind::ParseMountInfo(text, &skipped);
    const std::vector<Sysbind::SMountEntry> drives = Sysbind::SelectDrives(all);
    if (drives.size() > all.size())
        std::abort();
    for (const Sysbind::SMountEntry& d : drives) {
        if (d.mountPoint.empty() || d.mountPoint[0] != '/' || d.root != "/")
            std::abort();
        if (Sysbind::MountOf(all, d.mountPoint) == nullptr)
            std::abort();
        Sysbind::DriveTypeOf(d, Sysbind::SBlockFacts{});
    }
    Sysbind::SerialFromUuid(text.substr(0, 40));
    return 0;
}
