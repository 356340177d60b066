#include "platform/text/Format.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

using Platform::TranslateWideFormat;
using Platform::VFormat;

namespace {

std::wstring Wide(bool* ok, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    std::wstring out;
    *ok = VFormat(out, 999, format, args);
    va_end(args);
    return out;
}

std::string Narrow(bool* ok, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string out;
    *ok = VFormat(out, 999, format, args);
    va_end(args);
    return out;
}

TEST(WideFormat, PositionalConversionsAreTranslatedToo)
{
    const struct {
        const wchar_t* format;
        const wchar_t* translated;
    } cases[] = {
        {L"%2$s, %1$s", L"%2$ls, %1$ls"},
        {L"%1$-10S|%2$c", L"%1$-10s|%2$lc"},
        {L"%1$hs %2$*3$d", L"%1$s %2$*3$d"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TranslateWideFormat(c.format), c.translated);

    bool ok = false;
    EXPECT_EQ(Wide(&ok, L"%2$s, %1$s", L"first", L"second"), L"second, first");
    EXPECT_TRUE(ok);
    EXPECT_EQ(Wide(&ok, L"%1$-6s|%3$*2$d", L"ab", 5, 42), L"ab    |   42");
    EXPECT_TRUE(ok);
}

// Narrow text is UTF-8 here, whatever locale the process runs in.
TEST(Format, NarrowArgumentsAreUtf8InEitherWidth)
{
    bool ok = false;
    EXPECT_EQ(Wide(&ok, L"user %S, %hs!", "J\xC3\xBCrgen", "\xE2\x82\xAC"), L"user J\u00fcrgen, \u20ac!");
    EXPECT_TRUE(ok);
    EXPECT_EQ(Narrow(&ok, "user %ls %S", L"J\u00fcrgen", L"\U0001F600"), "user J\xC3\xBCrgen \xF0\x9F\x98\x80");
    EXPECT_TRUE(ok);

    // Text that cannot be converted fails the call and keeps what came before it.
    EXPECT_EQ(Narrow(&ok, "before %ls after", L"\xD800"), "before ");
    EXPECT_FALSE(ok);
    EXPECT_EQ(Wide(&ok, L"before %S after", "\xFF"), L"before ");
    EXPECT_FALSE(ok);
}

} // namespace
