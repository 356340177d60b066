#pragma once
// A bounds-checked reader of icon files (".ico"): the directory and the
// frame of a chosen size and colour depth, so that the image decoder sees
// one well-formed frame and nothing past the file's end.
#include <cstdint>
#include <string>
#include <vector>

namespace SysTray {

struct CIconFrame {
    int width = 0;
    int height = 0;
    // Bits per pixel as the frame's own header says (8, 24, 32 ...).
    int bits = 0;
    bool png = false;
    uint32_t offset = 0;
    uint32_t size = 0;
};

class CIconDir {
public:
    // Icon files are small: anything larger is refused unread.
    enum : std::size_t { kMaxFileSize = 1 << 20 };

    // False, with the reason, unless every frame lies inside the file and
    // has a readable bitmap or PNG header.
    static bool Parse(const std::string& bytes, std::vector<CIconFrame>& frames, std::string& why);
    // The frame of that size and depth as an icon file of its own; "" when
    // the file is not valid or has none.
    static std::string ExtractFrame(const std::string& bytes, int width, int height, int bits);
    // One frame that Parse gave, as an icon file of its own.
    static std::string FrameFile(const std::string& bytes, const CIconFrame& frame);
};

} // namespace SysTray
