/*
 * Checks conversion between wide text and UTF-8, through the free functions and the converter
 * objects, for null input, multi-byte characters and long text.
 */
#include "logging/StrConv.h"

#include <gtest/gtest.h>

using namespace QVN::STRCONV;

TEST(StrConv, NullEmptyAndAscii)
{
    // Null in gives null out, while "" gives an empty string.
    EXPECT_EQ(static_cast<const wchar_t*>(CUtf8ToWide(nullptr)), nullptr);
    EXPECT_EQ(static_cast<const char*>(CWideToUtf8(nullptr)), nullptr);
    EXPECT_STREQ(CUtf8ToWide(""), L"");
    EXPECT_STREQ(CUtf8ToWide("abc"), L"abc");
    EXPECT_STREQ(CWideToUtf8(L"abc"), "abc");
}

TEST(StrConv, ThreeByteCharactersConvertCompletely)
{
    const std::wstring cjk(20, static_cast<wchar_t>(0x4E2D));
    std::string out;
    ToUtf8(out, cjk);
    // U+4E2D takes three bytes in UTF-8, so 20 characters give 60.
    EXPECT_EQ(out.size(), 60u);
    std::wstring back;
    ToWide(back, out);
    EXPECT_EQ(back, cjk);
    const std::wstring mixed = std::wstring(20, L'a') + cjk;
    EXPECT_EQ(ToWide(ToUtf8(mixed)), mixed);
}

TEST(StrConv, LongTextUsesHeapAndRoundTrips)
{
    // With i = 7 the sum is 0x20 + 259 + 0x10000 = 0x10123, a four-byte character. No unit is
    // zero, which would end the text at c_str().
    std::wstring text;
    for (int i = 0; i < 500; ++i)
        text += static_cast<wchar_t>(0x20 + (i * 37) % 0x10000 + (i % 7 == 0 ? 0x10000 : 0));
    for (auto& c : text)
        if (c >= 0xD800 && c <= 0xDFFF)
            c = L'?';
    CWideToUtf8 utf8(text.c_str());
    ASSERT_NE(utf8.c_str(), nullptr);
    CUtf8ToWide wide(utf8.c_str());
    EXPECT_EQ(std::wstring(wide.c_str()), text);
}
