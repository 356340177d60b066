#pragma once
// GetVersionInfo's FILEINFO_DATA block, filled from a file's version note
// (platform/version/ElfVersionNote.h). The note holds only the string table
// of a version resource, so the eight numbers come from its FileVersion and
// ProductVersion texts ("5.1.2600.0" is 5, 1, 2600, 0).
#include "platform/version/ElfVersionNote.h"

#include <cstdint>
#include <string_view>

namespace Sysbind {

constexpr int kFileInfoTextCount = 13;
constexpr std::size_t kFileInfoTextSize = 261;

struct SFileInfoData {
    uint16_t fileVersion[4];    // major, minor, build, revision
    uint16_t productVersion[4];
    char texts[kFileInfoTextCount][kFileInfoTextSize];
};

// The version numbers of a text "a.b.c.d" (or "a, b, c, d"), read up to the
// first other character; missing parts are 0. False (and all four 0) when
// it starts with no number or a part does not fit in 16 bits.
bool ParseVersionText(std::string_view text, uint16_t (&out)[4]);

// Fills a zeroed block from the note's strings: the first string table
// (by its language and code page, 040904b0 when there is none), each of
// the thirteen names in field order, at most 260 bytes each.
void FillFileInfo(const Platform::ElfVersionStrings& strings, SFileInfoData& data);

} // namespace Sysbind
