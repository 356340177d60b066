#include "utilities/PasswordDecoder.h"

#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sys/stat.h>

namespace {

class PasswordDecoderTest : public QvTest::CTempRootTest {
protected:
    void WriteKey(const std::string& key, mode_t mode)
    {
        const std::string dir = Root() + "/etc/quorvane";
        std::filesystem::create_directories(dir);
        QvTest::WriteFileBytes(dir + "/pwdecoder.key", key + "\n");
        chmod((dir + "/pwdecoder.key").c_str(), mode);
    }
    static std::wstring Decode(const std::wstring& encoded)
    {
        std::wstring plain = L"stale";
        decryptPwdOuter(encoded, plain);
        return plain;
    }
    // Each character as a group of four hexadecimal digits.
    static std::wstring Encode(const std::wstring& plain, const std::wstring& key)
    {
        std::wstring out;
        for (std::size_t i = 0; i < plain.size(); ++i) {
            wchar_t group[8];
            std::swprintf(group, 8, L"4%04x", static_cast<unsigned>(plain[i] ^ key[i % key.size()]));
            out += group;
        }
        return out;
    }
};

TEST_F(PasswordDecoderTest, DecodesGroupsWithTheConfiguredKey)
{
    WriteKey("ABC", 0600);
    // 'p'^'A' = 0x31, 'w'^'B' = 0x35, '!'^'C' = 0x62; group widths 2, 4 ("0x35") and 1.
    EXPECT_EQ(Decode(L"231" L"40x35" L"262"), L"pw!");
    EXPECT_EQ(Decode(L"231" L"40X35" L"3062"), L"pw!");
    EXPECT_EQ(Decode(L""), L"");
    EXPECT_EQ(Decode(Encode(L"s\u00e9cret", L"ABC")), L"s\u00e9cret");
}

TEST_F(PasswordDecoderTest, BuiltInKeyRoundTripsAndLaxFilesAreIgnored)
{
    // Units of 0 reveal the key itself; a key file others may read is ignored.
    WriteKey("ABC", 0644);
    std::wstring zeros;
    for (int i = 0; i < 33; ++i)
        zeros += L"200";
    const std::wstring key = Decode(zeros);
    ASSERT_EQ(key.size(), 33u);
    EXPECT_NE(key.substr(0, 3), L"ABC");
    EXPECT_EQ(Decode(Encode(L"Pa55word", key)), L"Pa55word");
}

TEST_F(PasswordDecoderTest, OutsideInputStaysInBounds)
{
    WriteKey("K", 0600);
    const wchar_t k = L'K';
    EXPECT_EQ(Decode(L"3a"), std::wstring(1, static_cast<wchar_t>(k ^ 0xa))); // group cut by the end
    EXPECT_EQ(Decode(L"9"), std::wstring(1, k));                                 // no digits at all
    EXPECT_EQ(Decode(L"14x9"), std::wstring(1, static_cast<wchar_t>(k ^ 4)));   // stops at a non-digit length
    EXPECT_EQ(Decode(L"14" L"24b" L"11"), std::wstring(1, static_cast<wchar_t>(k ^ 4))); // NUL ends the text
    EXPECT_EQ(Decode(L"2zz"), std::wstring(1, k));                               // not hexadecimal: 0
    EXPECT_EQ(Decode(L"9FFFFFFFFF"), std::wstring(1, static_cast<wchar_t>(k ^ 0xFFFF)));
    std::wstring many;
    for (int i = 0; i < 200; ++i)
        many += L"11";
    EXPECT_EQ(Decode(many).size(), 50u);
    EXPECT_LE(Decode(std::wstring(1 << 20, L'1')).size(), 50u);
}

} // namespace
