#include "portability/WideChar.h"
#include "platform/text/Utf.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

using namespace QVN;

TEST(WideChar, CaseFunctionsWorkInPlace)
{
    wchar_t text[] = L"AbC\0XYZ";
    EXPECT_EQ(_typeWcslwr(text), text);
    EXPECT_STREQ(text, L"abc");
    EXPECT_EQ(text[4], L'X'); // stops at the first NUL
    EXPECT_EQ(_typeWcsupr(text), text);
    EXPECT_STREQ(text, L"ABC");
}

TEST(WideChar, CompareFoldsOnlyAsciiLetters)
{
    EXPECT_EQ(_typeWcsicmp(L"Abc", L"aBC"), 0);
    EXPECT_EQ(_typeWcsicmp(L"a", L"b"), -1);
    EXPECT_NE(_typeWcsicmp(L"\u00C9", L"\u00E9"), 0);
    EXPECT_GT(_typeWcsicmp(L"abc", L"ab"), 0);
    EXPECT_LT(_typeWcsicmp(L"", L"a"), 0);
}

TEST(WideChar, SplitPathTable)
{
    struct Case { const wchar_t* path; const wchar_t* drive; const wchar_t* dir; const wchar_t* fname; const wchar_t* ext; };
    const Case cases[] = {
        {L"C:\\dir\\sub\\file.tar.gz", L"C:", L"\\dir\\sub\\", L"file.tar", L".gz"},
        {L"dir.d\\file", L"", L"dir.d\\", L"file", L""},
        {L".profile", L"", L"", L"", L".profile"},
        {L"/var/lib/x.db", L"", L"/var/lib/", L"x", L".db"},
        {L"", L"", L"", L"", L""},
    };
    for (const auto& c : cases) {
        wchar_t drive[8], dir[64], fname[64], ext[64];
        EXPECT_EQ(_typeWsplitpath(c.path, drive, 8, dir, 64, fname, 64, ext, 64), 0);
        EXPECT_STREQ(drive, c.drive) << c.path;
        EXPECT_STREQ(dir, c.dir) << c.path;
        EXPECT_STREQ(fname, c.fname) << c.path;
        EXPECT_STREQ(ext, c.ext) << c.path;
        std::wstring sdir, sname;
        EXPECT_EQ(_typeWsplitpath(c.path, nullptr, &sdir, &sname, nullptr), 0);
        EXPECT_EQ(sdir, c.dir);
        EXPECT_EQ(sname, c.fname);
    }
}

TEST(WideChar, SplitPathNeverOverflowsSmallOutputs)
{
    const std::wstring longPath = L"/" + std::wstring(5000, L'a') + L"/name.ext";
    wchar_t drive[3], dir[16], fname[16], ext[16];
    std::memset(dir, 0x55, sizeof(dir));
    EXPECT_EQ(_typeWsplitpath(longPath.c_str(), drive, 3, dir, 16, fname, 16, ext, 16), ERANGE);
    EXPECT_STREQ(dir, L"");
    EXPECT_STREQ(fname, L"");
    EXPECT_EQ(_typeWsplitpath(nullptr, drive, 3, dir, 16, fname, 16, ext, 16), EINVAL);
}

TEST(WideChar, OpenByWidePath)
{
    const std::string dir = std::filesystem::temp_directory_path().string() + "/qv_wfopen_\xC3\xA9";
    std::filesystem::create_directories(dir);
    const std::wstring path = Platform::Utf8ToWide(dir) + L"/f\u00e9.txt";
    FILE* f = _typeWfopen(path.c_str(), L"wb");
    ASSERT_NE(f, nullptr);
    std::fputs("x", f);
    std::fclose(f);
    EXPECT_TRUE(std::filesystem::exists(dir + "/f\xC3\xA9.txt"));
    EXPECT_EQ(_typeWfopen(L"/nonexistent/x", L"rb"), nullptr);
    std::filesystem::remove_all(dir);
}
