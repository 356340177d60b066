#include "logging/StrConv.h"
#include "platform/text/Utf.h"

#include <gtest/gtest.h>

using namespace QVN::STRCONV;

TEST(StrConv, NullEmptyAndAscii)
{
    EXPECT_EQ(static_cast<const wchar_t*>(CUtf8ToWide(nullptr)), nullptr);
    EXPECT_EQ(static_cast<const char*>(CWideToUtf8(nullptr)), nullptr);
    EXPECT_STREQ(CUtf8ToWide(""), L"");
    EXPECT_STREQ(CUtf8ToWide("abc"), L"abc");
    EXPECT_STREQ(CWideToUtf8(L"abc"), "abc");
}

TEST(StrConv, ThreeByteCharactersConvertCompletely)
{
    // The old converter gave nothing here; every text must convert.
    const std::wstring cjk(20, static_cast<wchar_t>(0x4E2D));
    std::string out;
    ToUtf8(out, cjk);
    EXPECT_EQ(out.size(), 60u);
    std::wstring back;
    ToWide(back, out);
    EXPECT_EQ(back, cjk);
    const std::wstring mixed = std::wstring(20, L'a') + cjk;
    EXPECT_EQ(ToWide(ToUtf8(mixed)), mixed);
}

TEST(StrConv, LongTextUsesHeapAndRoundTrips)
{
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

TEST(Utf, SupplementaryCharactersAreFourBytes)
{
    const std::wstring emoji(1, static_cast<wchar_t>(0x1F600));
    EXPECT_EQ(Platform::WideToUtf8(emoji), "\xF0\x9F\x98\x80");
    EXPECT_EQ(Platform::WideToUtf16Le(emoji), std::string("\x3D\xD8\x00\xDE", 4));
    const std::string le("\x3D\xD8\x00\xDE", 4);
    EXPECT_EQ(Platform::Utf16LeToWide(le.data(), le.size()), emoji);
}

TEST(Utf, InvalidInputBecomesReplacementCharacters)
{
    struct Case { std::string in; std::wstring out; };
    const wchar_t R = Platform::kReplacementChar;
    const Case cases[] = {
        {"\xC0\xAF", std::wstring(2, R)},                  // invalid lead, stray continuation
        {"\xE0\x80\xAF", std::wstring(1, R)},              // overlong
        {"\xED\xA0\x80", std::wstring(1, R)},              // surrogate
        {"\xF4\x90\x80\x80", std::wstring(1, R)},          // above U+10FFFF
        {"a\x80" "b", std::wstring(L"a") + R + L"b"},      // stray continuation
        {"\xE2\x82", std::wstring(1, R)},                  // truncated
        {"\xE2\x82" "a", std::wstring(1, R) + L"a"},       // cut by ASCII
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Platform::Utf8ToWide(c.in), c.out) << c.in;
        EXPECT_FALSE(Platform::IsValidUtf8(c.in));
    }
    EXPECT_TRUE(Platform::IsValidUtf8("\xEF\xBF\xBD ok \xF0\x9F\x98\x80"));
    // Lone surrogates in UTF-16 input and in wide text.
    const std::string lone("\x00\xD8\x41\x00", 4);
    EXPECT_EQ(Platform::Utf16LeToWide(lone.data(), lone.size()), std::wstring(1, R) + L"A");
    EXPECT_EQ(Platform::WideToUtf8(std::wstring(1, static_cast<wchar_t>(0xDC00))), "\xEF\xBF\xBD");
    const std::string odd("A\0B", 3);
    EXPECT_EQ(Platform::Utf16LeToWide(odd.data(), odd.size()), std::wstring(L"A") + R);
}
