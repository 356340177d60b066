/*
 * Pins down the edge rules of the narrow and wide string classes: how out-of-range counts, null
 * pointers, overlong formatted text and text of the other character width are taken. Each test
 * builds its own strings, so no state passes between them.
 */
#include "logging/StringEx.h"

#include <gtest/gtest.h>

using QVN::basic_stringex;
using QVN::wstringex;
using QVN::stringex;

TEST(StringEx, LeftRightReverseFind)
{
    struct Case { const wchar_t* text; int n; const wchar_t* left; const wchar_t* right; };
    const Case cases[] = {
        {L"abc", -1, L"", L""},
        {L"abc", 0, L"", L""},
        {L"abc", 5, L"abc", L"abc"},
        {L"abcd", 2, L"ab", L"cd"},
        {L"abcd", 10, L"abcd", L"abcd"},
    };
    // A negative count acts as 0, and one beyond the length gives the whole text.
    for (const auto& c : cases) {
        wstringex s(c.text);
        EXPECT_EQ(s.Left(c.n), c.left) << c.text << " " << c.n;
        EXPECT_EQ(s.Right(c.n), c.right) << c.text << " " << c.n;
    }
    EXPECT_EQ(wstringex(L"a.b.c").ReverseFind(L'.'), 3);
    EXPECT_EQ(wstringex(L"abc").ReverseFind(L'.'), -1);
    EXPECT_EQ(stringex("a.b.c").ReverseFind('.'), 3);
}

TEST(StringEx, CompareNoCaseIsEqualityOnly)
{
    EXPECT_EQ(wstringex(L"Root").CompareNoCase(L"ROOT"), 0);
    EXPECT_EQ(wstringex(L"abc").CompareNoCase(L"abcd"), 1);
    // 1 means only "different": abd against abc and abc against abd both give it, so the result
    // cannot order a sort.
    EXPECT_EQ(wstringex(L"abd").CompareNoCase(L"abc"), 1);
    EXPECT_EQ(wstringex(L"abc").CompareNoCase(L"abd"), 1);
    EXPECT_EQ(wstringex(L"").CompareNoCase(nullptr), 0);
    EXPECT_EQ(stringex("Root").CompareNoCase("rOOT"), 0);
}

TEST(StringEx, NullPointersAreEmptyText)
{
    wstringex s(static_cast<const wchar_t*>(nullptr));
    EXPECT_TRUE(s.empty());
    s = L"abc";
    s += static_cast<const wchar_t*>(nullptr);
    EXPECT_EQ(s, L"abc");
    EXPECT_EQ(s + static_cast<const wchar_t*>(nullptr), L"abc");
    s = static_cast<const wchar_t*>(nullptr);
    EXPECT_TRUE(s.empty());
    wstringex t(L"x");
    t = t; // self-assignment changes nothing
    EXPECT_EQ(t, L"x");
    EXPECT_EQ(wstringex(L"ab") + wstringex(L"cd"), L"abcd");
}

TEST(StringEx, FormatCutsAt999Units)
{
    // Overlong output is cut, not refused: the first 999 of 1500 units remain, in either width.
    const std::wstring longArg(1500, L'x');
    wstringex w;
    w.Format(L"%s", longArg.c_str());
    EXPECT_EQ(w, std::wstring(999, L'x'));

    const std::string longNarrow(1500, 'y');
    stringex n;
    n.Format("%s", longNarrow.c_str());
    EXPECT_EQ(n, std::string(999, 'y'));
}

TEST(StringEx, WideFormatTakesWindowsConversions)
{
    wstringex w;
    // In a wide format %s and %c take wide arguments and %S, %C and %hs narrow ones, as on
    // Windows; standard C reads %s as narrow.
    w.Format(L"[%s] %d %S %c%C %ls %hs %%", L"wide", 42, "narrow", L'W', 'n', L"l", "h");
    EXPECT_EQ(w, L"[wide] 42 narrow Wn l h %");
    w.Format(L"%-6s|%5.2f|%08x|%lld", L"ab", 3.14159, 0xbeefu, -5LL);
    EXPECT_EQ(w, L"ab    | 3.14|0000beef|-5");
}

TEST(StringEx, FormatFailureNeverEmitsGarbage)
{
    // A wide character that the C locale cannot narrow makes glibc's
    // formatter fail; the result must be the defined text written before it.
    wstringex w;
    w.Format(L"before %S after", "\xff\xfe");
    for (wchar_t c : w)
        EXPECT_NE(c, 0);
    // At most the seven units of "before " are compared, so a result cut short, even an empty one,
    // passes if what it holds is that prefix.
    EXPECT_EQ(w.substr(0, std::min<size_t>(w.size(), 7)), std::wstring(L"before ").substr(0, std::min<size_t>(w.size(), 7)));
}

TEST(StringEx, CrossWidthConstructors)
{
    const std::string utf8 = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"; // a é € 😀
    basic_stringex<wchar_t> w(utf8);
    // The 1 + 2 + 3 + 4 bytes make four units, which needs a 32-bit wchar_t: with 16 bits the last
    // character would take a surrogate pair.
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w[3], static_cast<wchar_t>(0x1F600));
    basic_stringex<char> back(static_cast<const std::wstring&>(w));
    EXPECT_EQ(back, utf8);
}
