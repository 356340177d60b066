// Any bytes read as an icon file: every frame the reader accepts lies
// inside the file, and an extracted frame is an icon file of exactly that
// one frame.
#include "systray/icons/IconDir.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::vector<SysTray::CIconFrame> frames;
    std::string why;
    const bool valid = SysTray::CIconDir::Parse(bytes, frames, why);
    if (!valid && why.empty())
        std::abort();
    for (const SysTray::CIconFrame& f : frames)
        if (uint64_t(f.offset) + f.size > size || f.width <= 0 || f.height <= 0 || f.bits <= 0)
            std::abort();
    for (int bits : {8, 32}) {
        const std::string frame = SysTray::CIconDir::ExtractFrame(bytes, 16, 16, bits);
        if (frame.empty())
            continue;
        std::vector<SysTray::CIconFrame> one;
        if (!valid || !SysTray::CIconDir::Parse(frame, one, why) || one.size() != 1 || one[0].width != 16 ||
            one[0].height != 16 || one[0].bits != bits)
            std::abort();
    }
    return 0;
}
