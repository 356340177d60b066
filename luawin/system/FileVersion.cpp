#include "luawin/system/FileVersion.h"

#include <cstring>
#include <string>

namespace Sysbind {

namespace {

const char* const kNames[kFileInfoTextCount] = {
    "FileVersion", "ProductVersion", "CompanyName", "FileDescription", "InternalName",
    "LegalCopyright", "OriginalFileName", "ProductName", "Comments", "LegalTrademarks",
    "PrivateBuild", "SpecialBuild", "ProductVersionSecurityEdition",
};

constexpr std::string_view kPrefix = "\\StringFileInfo\\";

// The language and code page of the first string table ("040904b0").
std::string FirstTable(const Platform::ElfVersionStrings& strings)
{
    for (const auto& [key, value] : strings) {
        if (key.size() > kPrefix.size() + 9 && key.compare(0, kPrefix.size(), kPrefix) == 0 &&
            key[kPrefix.size() + 8] == '\\')
            return key.substr(kPrefix.size(), 8);
    }
    return "040904b0"; // language 1033, code page 1200
}

// At most size - 1 bytes, never cutting a UTF-8 sequence in two.
void CopyText(const std::string& text, char* out, std::size_t size)
{
    std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
    if (n < text.size())
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
            --n;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

} // namespace

bool ParseVersionText(std::string_view text, uint16_t (&out)[4])
{
    uint16_t parts[4] = {0, 0, 0, 0};
    std::size_t i = 0;
    auto skipSpaces = [&] {
        while (i < text.size() && text[i] == ' ')
            ++i;
    };
    for (int p = 0; p < 4; ++p) {
        skipSpaces();
        if (i >= text.size() || text[i] < '0' || text[i] > '9') {
            if (p == 0) {
                std::memset(out, 0, sizeof out);
                return false;
            }
            break;
        }
        uint32_t v = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            v = v * 10 + static_cast<uint32_t>(text[i++] - '0');
            if (v > 0xFFFF) {
                std::memset(out, 0, sizeof out);
                return false;
            }
        }
        parts[p] = static_cast<uint16_t>(v);
        skipSpaces();
        if (i >= text.size() || (text[i] != '.' && text[i] != ','))
            break;
        ++i;
    }
    std::memcpy(out, parts, sizeof parts);
    return true;
}

void FillFileInfo(const Platform::ElfVersionStrings& strings, SFileInfoData& data)
{
    const std::string table = std::string(kPrefix) + FirstTable(strings) + "\\";
    for (int i = 0; i < kFileInfoTextCount; ++i) {
        const auto it = strings.find(table + kNames[i]);
        if (it != strings.end())
            CopyText(it->second, data.texts[i], kFileInfoTextSize);
    }
    ParseVersionText(data.texts[0], data.fileVersion);
    ParseVersionText(data.texts[1], data.productVersion);
}

} // namespace Sysbind
