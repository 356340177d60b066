/*
 * Checks the conversions between UTF-8, UTF-16LE and wide text at the edges of each encoding.
 * Invalid input is run through the converter, the length function, the validator and the in-place
 * repair, which must agree on how many replacement characters a bad sequence becomes. A table of
 * boundary code points then checks that the strict rules do not reject valid text.
 */
#include "platform/text/Utf.h"

#include <gtest/gtest.h>

#include <string>

TEST(Utf, SupplementaryCharactersAreFourBytes)
{
    // One wchar_t holds the whole code point here, so wchar_t must be wider than 16 bits.
    const std::wstring emoji(1, static_cast<wchar_t>(0x1F600));
    EXPECT_EQ(Platform::WideToUtf8(emoji), "\xF0\x9F\x98\x80");
    // U+1F600 becomes the pair D83D DE00: 0x1F600 - 0x10000 = 0xF600, whose high ten bits are 0x3D
    // and low ten bits 0x200. The explicit length keeps the zero byte.
    EXPECT_EQ(Platform::WideToUtf16Le(emoji), std::string("\x3D\xD8\x00\xDE", 4));
    const std::string le("\x3D\xD8\x00\xDE", 4);
    EXPECT_EQ(Platform::Utf16LeToWide(le.data(), le.size()), emoji);
}

TEST(Utf, InvalidInputBecomesReplacementCharacters)
{
    struct Case { std::string in; std::wstring out; };
    const wchar_t R = Platform::kReplacementChar;
    // The count of replacements matters: C0 and C1 can never start a sequence, so they and the
    // byte after them are replaced separately, while a complete but forbidden sequence gives one.
    const Case cases[] = {
        {"\xC0\xAF", std::wstring(2, R)},                  // invalid lead, stray continuation
        {"\xE0\x80\xAF", std::wstring(1, R)},              // overlong
        {"\xC1\xBF", std::wstring(2, R)},                  // lead of an overlong two-byte form
        {"\xE0\x9F\xBF", std::wstring(1, R)},              // U+07FF in three bytes
        {"\xF0\x8F\xBF\xBF", std::wstring(1, R)},          // U+FFFF in four bytes
        {"\xED\xA0\x80", std::wstring(1, R)},              // surrogate
        {"\xF4\x90\x80\x80", std::wstring(1, R)},          // above U+10FFFF
        {"a\x80" "b", std::wstring(L"a") + R + L"b"},      // stray continuation
        {"\xE2\x82", std::wstring(1, R)},                  // truncated
        {"\xE2\x82" "a", std::wstring(1, R) + L"a"},       // cut by ASCII
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Platform::Utf8ToWide(c.in), c.out) << c.in;
        EXPECT_EQ(Platform::Utf8ToWideLength(c.in), c.out.size()) << c.in;
        EXPECT_FALSE(Platform::IsValidUtf8(c.in));
        // The same replacement made in UTF-8, after a valid head.
        std::string fixed = "caf\xC3\xA9 " + c.in;
        Platform::MakeValidUtf8(fixed);
        EXPECT_EQ(fixed, "caf\xC3\xA9 " + Platform::WideToUtf8(c.out)) << c.in;
    }
    EXPECT_TRUE(Platform::IsValidUtf8("\xEF\xBF\xBD ok \xF0\x9F\x98\x80"));
    // The length of 27 takes the text past its embedded NUL, so the repair has to go by size and
    // not stop there.
    std::string valid("\xEF\xBF\xBD ok \xF0\x9F\x98\x80 and a NUL \0 too", 27);
    const std::string before = valid;
    Platform::MakeValidUtf8(valid);
    EXPECT_EQ(valid, before);
    // Lone surrogates in UTF-16 input and in wide text.
    const std::string lone("\x00\xD8\x41\x00", 4);
    // D800 has no low surrogate after it; the unit that follows must survive as "A".
    EXPECT_EQ(Platform::Utf16LeToWide(lone.data(), lone.size()), std::wstring(1, R) + L"A");
    EXPECT_EQ(Platform::WideToUtf8(std::wstring(1, static_cast<wchar_t>(0xDC00))), "\xEF\xBF\xBD");
    const std::string odd("A\0B", 3);
    // Three bytes are one full unit and half of another, and the leftover byte is replaced too.
    EXPECT_EQ(Platform::Utf16LeToWide(odd.data(), odd.size()), std::wstring(L"A") + R);
}

TEST(Utf, ShortestFormsAtEachLengthBoundaryAreValid)
{
    // These are the neighbours of the overlong cases above: E0 9F BF is refused, and E0 A0 80, the
    // next sequence up, must pass.
    const struct {
        const char* utf8;
        wchar_t wide;
    } cases[] = {
        {"\x7F", 0x7F},
        {"\xC2\x80", 0x80},
        {"\xDF\xBF", 0x7FF},
        {"\xE0\xA0\x80", 0x800},
        {"\xEF\xBF\xBF", 0xFFFF},
        {"\xF0\x90\x80\x80", 0x10000},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Platform::Utf8ToWide(c.utf8), std::wstring(1, c.wide)) << c.utf8;
        EXPECT_TRUE(Platform::IsValidUtf8(c.utf8)) << c.utf8;
        EXPECT_EQ(Platform::WideToUtf8(std::wstring(1, c.wide)), c.utf8);
    }
}
