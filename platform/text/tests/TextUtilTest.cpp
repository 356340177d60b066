#include "platform/text/TextUtil.h"

#include <gtest/gtest.h>

#include <string>

using namespace Platform;

TEST(TextUtil, TrimTakesTheSixAsciiBlanksFromBothEndsOnly)
{
    const struct {
        std::wstring in, out;
    } cases[] = {
        {L"", L""},
        {L" \t\r\n\v\f", L""},
        {L" \t\r\n\v\fa b\f\v\n\r\t ", L"a b"}, // blanks inside stay
        {L"value\r", L"value"},                 // a line of a CR LF file
        {L"\x00a0x\x3000", L"\x00a0x\x3000"},   // no-break and ideographic spaces are text
        {L"\x1f" L"x\x0e", L"\x1f" L"x\x0e"},   // the controls beside the blanks
        {L"\x85x", L"\x85x"},                   // next line (NEL) is not ASCII
    };
    for (const auto& c : cases) {
        const std::string narrowIn(c.in.begin(), c.in.end()), narrowOut(c.out.begin(), c.out.end());
        EXPECT_EQ(Trim(c.in), c.out);
        EXPECT_EQ(Trim(std::wstring_view(c.in)), c.out);
        EXPECT_EQ(Trim(narrowIn), narrowOut);
        EXPECT_EQ(Trim(std::string_view(narrowIn)), narrowOut);
    }
}

TEST(TextUtil, AsciiLowerChangesOnlyAToZ)
{
    EXPECT_EQ(AsciiLower(std::string("@AZ[`az{ 09")), "@az[`az{ 09");
    EXPECT_EQ(AsciiLower(std::wstring(L"HTTPS://Q\x00dc\x0130")), L"https://q\x00dc\x0130");
    EXPECT_EQ(AsciiLower(std::string("\xc3\x9c")), "\xc3\x9c"); // UTF-8 bytes pass untouched
}

TEST(TextUtil, HexDigitValueOfEveryCharacterAroundTheDigits)
{
    const std::wstring lower = L"0123456789abcdef", upper = L"0123456789ABCDEF";
    for (wchar_t c = 0; c < 0x180; ++c) {
        int expected = -1;
        if (lower.find(c) != std::wstring::npos)
            expected = static_cast<int>(lower.find(c));
        else if (upper.find(c) != std::wstring::npos)
            expected = static_cast<int>(upper.find(c));
        EXPECT_EQ(HexDigitValue(c), expected) << static_cast<int>(c);
    }
    EXPECT_EQ(HexDigitValue(L'\xff21'), -1); // fullwidth A
    EXPECT_EQ(HexDigitValue('F'), 15);
    EXPECT_EQ(HexDigitValue('\xc6'), -1); // a negative char
}
