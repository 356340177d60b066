/*
 * Walks the extra field records, each a little-endian 16-bit id and length followed by its data,
 * up to the first zip64 one, and fills the sizes from that.
 */
#include "platform/zip/Zip64Extra.h"

namespace Platform {

namespace {

constexpr std::uint64_t kNotHere = 0xffffffffu;
constexpr unsigned kZip64Id = 0x0001;

} // namespace

void ApplyZip64Sizes(const unsigned char* extra, std::size_t size, std::uint64_t& uncompressed,
                     std::uint64_t& compressed)
{
    if (!extra)
        return;
    for (std::size_t at = 0; at + 4 <= size;) {
        const unsigned id = extra[at] | (extra[at + 1] << 8);
        const std::size_t len = extra[at + 2] | (extra[at + 3] << 8);
        if (at + 4 + len > size)
            return; // a field running past the end: nothing in it is trusted
        if (id == kZip64Id) {
            const unsigned char* p = extra + at + 4;
            std::size_t left = len;
            // A size that is already known consumes nothing, so the next is read from the same
            // place: with only the compressed size at 0xFFFFFFFF, it comes from the first eight
            // bytes.
            const auto take = [&p, &left](std::uint64_t& value) {
                if (value != kNotHere || left < 8)
                    return;
                std::uint64_t v = 0;
                for (int i = 7; i >= 0; --i)
                    v = (v << 8) | p[i];
                value = v;
                p += 8;
                left -= 8;
            };
            take(uncompressed);
            take(compressed);
            return;
        }
        at += 4 + len;
    }
}

} // namespace Platform
