#pragma once
// Strict text codecs between the wide text held in memory (UTF-32 in a
// 32-bit wchar_t) and the encodings used on disk and on the wire.
// Invalid input never fails silently: each bad sequence, lone surrogate or
// out-of-range code point becomes U+FFFD, so every conversion has a result.
#include <cstddef>
#include <string>
#include <string_view>

namespace Platform {

constexpr wchar_t kReplacementChar = 0xFFFD;

std::wstring Utf8ToWide(std::string_view utf8);
// Utf8ToWide(utf8) written to out, which holds utf8.size() characters
// (never more are written): the number written.
std::size_t Utf8ToWideInto(std::string_view utf8, wchar_t* out);
// The number of characters Utf8ToWideInto writes for utf8.
std::size_t Utf8ToWideLength(std::string_view utf8);
std::string WideToUtf8(std::wstring_view wide);

// UTF-16 in code units (host order) and as little-endian bytes.
std::wstring Utf16ToWide(std::u16string_view utf16);
std::u16string WideToUtf16(std::wstring_view wide);
std::wstring Utf16LeToWide(const void* bytes, std::size_t byteCount);
std::string WideToUtf16Le(std::wstring_view wide);

// The offset at or before `at` (at most utf8.size()) where a cut splits no
// character: back over continuation bytes.
std::size_t Utf8CutAt(std::string_view utf8, std::size_t at);

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
bool IsValidUtf8(std::string_view utf8);

// Makes the bytes well-formed UTF-8 where they are not, with the replacement
// Utf8ToWide makes (each bad sequence becomes U+FFFD): the same text as
// WideToUtf8(Utf8ToWide(text)), without widening it. Valid text is left
// as it is, not copied.
void MakeValidUtf8(std::string& text);

} // namespace Platform
