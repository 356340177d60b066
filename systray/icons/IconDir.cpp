/*
 * Reads the directory of an icon file held in memory and hands out single frames as one-frame icon
 * files. Parse checks that a frame lies inside the file before its header is read, and takes size
 * and depth from that PNG or bitmap header, not from the directory entry. ExtractFrame parses the
 * bytes anew and passes the first match to FrameFile, which copies the image data unchanged behind
 * a new directory. The byte readers check no bounds themselves, so a size check must come before
 * each use.
 */
#include "systray/icons/IconDir.h"

#include <cstring>

namespace SysTray {

namespace {

constexpr std::size_t kHeaderSize = 6;
constexpr std::size_t kEntrySize = 16;
constexpr std::size_t kBitmapHeaderSize = 40;
// Signature, IHDR length and tag, width, height, depth, colour type.
constexpr std::size_t kPngHeaderSize = 8 + 8 + 4 + 4 + 1 + 1;
constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// Little-endian, for n up to 4: the bytes 0x10 0x01 with n = 2 give 0x0110, which is 272.
uint32_t Le(const std::string& b, std::size_t at, int n)
{
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

uint32_t Be32(const std::string& b, std::size_t at)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

bool ReadPngHeader(const std::string& b, CIconFrame& f)
{
    // The minimum of 26 bytes reaches just to the colour type, the last byte read below, at frame
    // offset 25.
    if (f.size < kPngHeaderSize || std::memcmp(b.data() + f.offset, kPngSignature, 8) != 0)
        return false;
    const std::size_t at = f.offset + 8;
    if (b.compare(at + 4, 4, "IHDR") != 0)
        return false;
    const uint32_t w = Be32(b, at + 8), h = Be32(b, at + 12);
    const int depth = static_cast<unsigned char>(b[at + 16]);
    const int type = static_cast<unsigned char>(b[at + 17]);
    // Channels by PNG colour type; 0 marks the undefined types 1 and 5. Type 6 at depth 8 gives 4
    // * 8 = 32 bits.
    static const int kChannels[] = {1, 0, 3, 1, 2, 0, 4};
    // `type > 6` must be tested before the lookup, as the table ends there. The sides are compared
    // unsigned, so huge values fail before the casts to int.
    if (w == 0 || h == 0 || w > 256 || h > 256 || type > 6 || kChannels[type] == 0 || depth == 0 || depth > 16)
        return false;
    f.png = true;
    f.width = static_cast<int>(w);
    f.height = static_cast<int>(h);
    f.bits = depth * kChannels[type];
    return true;
}

bool ReadBitmapHeader(const std::string& b, CIconFrame& f)
{
    // A longer declared header is accepted too; the fields read here all lie in its first 16
    // bytes.
    if (f.size < kBitmapHeaderSize || Le(b, f.offset, 4) < kBitmapHeaderSize)
        return false;
    const int32_t w = static_cast<int32_t>(Le(b, f.offset + 4, 4));
    const int32_t h = static_cast<int32_t>(Le(b, f.offset + 8, 4));
    // The height counts the colour rows and the mask rows.
    if (w <= 0 || w > 256 || h <= 0 || h > 512 || h % 2 != 0)
        return false;
    f.width = w;
    // A 16 x 16 frame stores 32 here.
    f.height = h / 2;
    f.bits = static_cast<int>(Le(b, f.offset + 14, 2));
    return f.bits != 0;
}

} // namespace

// After a failure part way through, `frames` still holds the entries read so far; use it only when
// the result is true.
bool CIconDir::Parse(const std::string& bytes, std::vector<CIconFrame>& frames, std::string& why)
{
    frames.clear();
    if (bytes.size() > kMaxFileSize) {
        why = "larger than an icon file can be";
        return false;
    }
    // Type 1 is an icon; a cursor file carries 2 and is refused.
    if (bytes.size() < kHeaderSize || Le(bytes, 0, 2) != 0 || Le(bytes, 2, 2) != 1) {
        why = "no icon file header";
        return false;
    }
    const std::size_t count = Le(bytes, 4, 2);
    // Two frames, for example, need at least 6 + 2 * 16 = 38 bytes.
    if (count == 0 || kHeaderSize + count * kEntrySize > bytes.size()) {
        why = "the directory does not fit the file";
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = kHeaderSize + i * kEntrySize;
        CIconFrame f;
        f.size = Le(bytes, at + 8, 4);
        f.offset = Le(bytes, at + 12, 4);
        // Sizes are 64-bit here: no sum wraps.
        if (f.offset < kHeaderSize + count * kEntrySize || uint64_t(f.offset) + f.size > bytes.size()) {
            why = "frame " + std::to_string(i) + " lies outside the file";
            return false;
        }
        // ReadPngHeader changes the frame only after all its checks, so a refusal leaves it as it
        // was for the bitmap attempt. A PNG refused for its size fails there as well: its
        // signature bytes, read as a width, are far above 256.
        if (!ReadPngHeader(bytes, f) && !ReadBitmapHeader(bytes, f)) {
            why = "frame " + std::to_string(i) + " has no readable image header";
            return false;
        }
        frames.push_back(f);
    }
    return true;
}

std::string CIconDir::ExtractFrame(const std::string& bytes, int width, int height, int bits)
{
    std::vector<CIconFrame> frames;
    std::string why;
    if (!Parse(bytes, frames, why))
        return std::string();
    for (const CIconFrame& f : frames) {
        if (f.width != width || f.height != height || f.bits != bits)
            continue;
        return FrameFile(bytes, f);
    }
    return std::string();
}

// Checks nothing itself: the frame must come from a successful Parse of these same bytes.
std::string CIconDir::FrameFile(const std::string& bytes, const CIconFrame& frame)
{
    std::string out(kHeaderSize + kEntrySize, '\0');
    auto put = [&out](std::size_t at, uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    };
    put(2, 1, 2);
    put(4, 1, 2);
    // The directory has one byte per side, in which 0 means 256; the mask turns 256 into that 0.
    put(6, static_cast<uint32_t>(frame.width & 0xff), 1);
    put(7, static_cast<uint32_t>(frame.height & 0xff), 1);
    put(10, 1, 2);
    put(12, static_cast<uint32_t>(frame.bits), 2);
    put(14, frame.size, 4);
    // The image data follows the header and the single entry directly, at 6 + 16 = 22.
    put(18, kHeaderSize + kEntrySize, 4);
    out.append(bytes, frame.offset, frame.size);
    return out;
}

} // namespace SysTray
