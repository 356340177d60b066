#pragma once
// The zip64 extended information extra field (id 0x0001) of a zip entry.
// minizip's reader compares the 32-bit size fields with (unsigned long)-1,
// which on LP64 never matches 0xFFFFFFFF, so it leaves a zip64 entry's
// sizes at 0xFFFFFFFF: readers take them from the extra field here.
#include <cstddef>
#include <cstdint>

namespace Platform {

// Replaces each size that is 0xFFFFFFFF with its 64-bit value from the
// zip64 field of `extra` (the entry's extra fields, `size` bytes). The
// field holds only the values whose 32-bit fields are 0xFFFFFFFF, the
// uncompressed size first. A size the field does not hold stays as it was.
void ApplyZip64Sizes(const unsigned char* extra, std::size_t size, std::uint64_t& uncompressed,
                     std::uint64_t& compressed);

} // namespace Platform
