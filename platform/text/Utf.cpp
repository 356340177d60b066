#include "platform/text/Utf.h"

#include <algorithm>
#include <cstdint>

namespace Platform {
namespace {

bool IsSurrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDFFF; }
bool IsScalar(uint32_t c) { return c <= 0x10FFFF && !IsSurrogate(c); }

// Decodes one UTF-8 sequence at s[i]; advances i past it (past a single
// byte for a bad sequence) and returns the code point or U+FFFD.
uint32_t DecodeOne(std::string_view s, std::size_t& i)
{
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len;
    uint32_t cp;
    uint32_t min;
    if (b0 >= 0xC2 && b0 <= 0xDF) { len = 2; cp = b0 & 0x1F; min = 0x80; }
    else if (b0 >= 0xE0 && b0 <= 0xEF) { len = 3; cp = b0 & 0x0F; min = 0x800; }
    else if (b0 >= 0xF0 && b0 <= 0xF4) { len = 4; cp = b0 & 0x07; min = 0x10000; }
    else { ++i; return kReplacementChar; }
    if (i + len > s.size()) {
        // Truncated: consume the continuation bytes that are there as one error.
        std::size_t j = i + 1;
        while (j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80)
            ++j;
        i = j;
        return kReplacementChar;
    }
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            i += k;
            return kReplacementChar;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    i += len;
    if (cp < min || !IsScalar(cp))
        return kReplacementChar;
    return cp;
}

void EncodeOne(uint32_t cp, std::string& out)
{
    if (!IsScalar(cp))
        cp = kReplacementChar;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

template <typename GetUnit>
std::wstring DecodeUtf16(std::size_t count, GetUnit unit)
{
    std::wstring out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const uint32_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count) {
            const uint32_t lo = unit(i + 1);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                out += static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                ++i;
                continue;
            }
        }
        out += IsSurrogate(u) ? kReplacementChar : static_cast<wchar_t>(u);
    }
    return out;
}

template <typename PutUnit>
void EncodeUtf16(std::wstring_view wide, PutUnit put)
{
    for (wchar_t wc : wide) {
        auto cp = static_cast<uint32_t>(wc);
        if (!IsScalar(cp))
            cp = kReplacementChar;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put(static_cast<char16_t>(0xD800 + (cp >> 10)));
            put(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            put(static_cast<char16_t>(cp));
        }
    }
}

} // namespace

std::size_t Utf8ToWideInto(std::string_view utf8, wchar_t* out)
{
    // ASCII (most text) is taken a byte at a time without the decoder.
    std::size_t n = 0;
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        if (b < 0x80) {
            out[n++] = static_cast<wchar_t>(b);
            ++i;
        } else {
            out[n++] = static_cast<wchar_t>(DecodeOne(utf8, i));
        }
    }
    return n;
}

std::size_t Utf8ToWideLength(std::string_view utf8)
{
    std::size_t n = 0;
    std::size_t i = 0;
    while (i < utf8.size()) {
        if (static_cast<unsigned char>(utf8[i]) < 0x80)
            ++i;
        else
            DecodeOne(utf8, i);
        ++n;
    }
    return n;
}

std::size_t Utf8CutAt(std::string_view utf8, std::size_t at)
{
    at = std::min(at, utf8.size());
    while (at > 0 && at < utf8.size() && (static_cast<unsigned char>(utf8[at]) & 0xC0) == 0x80)
        --at;
    return at;
}

std::wstring Utf8ToWide(std::string_view utf8)
{
    // Never more characters than bytes: written in place.
    std::wstring out(utf8.size(), L'\0');
    out.resize(Utf8ToWideInto(utf8, out.data()));
    return out;
}

std::string WideToUtf8(std::wstring_view wide)
{
    // The exact size first: one allocation, no growth, for any text.
    std::size_t bytes = 0;
    for (wchar_t wc : wide) {
        const auto cp = static_cast<uint32_t>(wc);
        bytes += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 || !IsScalar(cp) ? 3 : 4;
    }
    std::string out;
    if (bytes == wide.size()) {
        out.resize(bytes);
        char* o = out.data();
        for (wchar_t wc : wide)
            *o++ = static_cast<char>(wc);
        return out;
    }
    out.reserve(bytes);
    for (wchar_t wc : wide)
        EncodeOne(static_cast<uint32_t>(wc), out);
    return out;
}

std::wstring Utf16ToWide(std::u16string_view utf16)
{
    return DecodeUtf16(utf16.size(), [&](std::size_t i) { return static_cast<uint32_t>(utf16[i]); });
}

std::u16string WideToUtf16(std::wstring_view wide)
{
    std::u16string out;
    out.reserve(wide.size());
    EncodeUtf16(wide, [&](char16_t u) { out += u; });
    return out;
}

std::wstring Utf16LeToWide(const void* bytes, std::size_t byteCount)
{
    const auto* p = static_cast<const unsigned char*>(bytes);
    std::wstring out = DecodeUtf16(byteCount / 2, [&](std::size_t i) {
        return static_cast<uint32_t>(p[2 * i] | (p[2 * i + 1] << 8));
    });
    if (byteCount % 2)
        out += kReplacementChar;
    return out;
}

std::string WideToUtf16Le(std::wstring_view wide)
{
    std::string out;
    out.reserve(wide.size() * 2);
    EncodeUtf16(wide, [&](char16_t u) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
    });
    return out;
}

namespace {

// Where the first byte of a bad sequence lies, or npos.
std::size_t FirstBadSequence(std::string_view utf8)
{
    std::size_t i = 0;
    while (i < utf8.size()) {
        if (static_cast<unsigned char>(utf8[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        const uint32_t cp = DecodeOne(utf8, i);
        // A literal U+FFFD (EF BF BD) is valid; anything else decoded to it is not.
        if (cp == kReplacementChar &&
            !(i - start == 3 && static_cast<unsigned char>(utf8[start]) == 0xEF &&
              static_cast<unsigned char>(utf8[start + 1]) == 0xBF &&
              static_cast<unsigned char>(utf8[start + 2]) == 0xBD))
            return start;
    }
    return std::string_view::npos;
}

} // namespace

void MakeValidUtf8(std::string& text)
{
    const std::size_t bad = FirstBadSequence(text);
    if (bad == std::string::npos)
        return;
    const std::string_view rest = std::string_view(text).substr(bad);
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    out.append(text, 0, bad);
    std::size_t i = 0;
    while (i < rest.size())
        EncodeOne(DecodeOne(rest, i), out);
    text.swap(out);
}

bool IsValidUtf8(std::string_view utf8)
{
    return FirstBadSequence(utf8) == std::string_view::npos;
}

} // namespace Platform
