// Exceptions, path splitting, string replacement and SHA-1.
#include "utilities/QvnException.h"
#include "utilities/ReplaceAll.h"
#include "utilities/SHA1.h"
#include "utilities/SplitPath.h"

#include "platform/text/WinError.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// A code given as unsigned long is appended to the text as "M: 7", or stands alone when the text
// is empty. The constructor that takes the text first leaves it unchanged and only stores the
// code.
TEST(QvnExceptionTest, MessagesFromCodes)
{
    EXPECT_EQ(CQvnException(7ul, L"M").GetMessageW(), L"M: 7");
    EXPECT_EQ(CQvnException(7ul, L"").GetMessageW(), L"7");
    const CQvnException plain(L"as is \u00e9", -1);
    EXPECT_EQ(plain.GetMessageA(), L"as is \u00e9");
    EXPECT_EQ(plain.GetErrorCode(), -1);
    // what() gives UTF-8, so the single character U+00E9 becomes the two bytes C3 A9.
    EXPECT_STREQ(plain.what(), "as is \xc3\xa9");

    // Built from a plain code, the exception takes the system's text for it in place of the number
    // and carries no COM error object, so GetCOMError gives null.
    const CQvnComException com(5ul, L"");
    EXPECT_EQ(com.GetMessageW(), Platform::Win32ErrorText(5));
    EXPECT_FALSE(com.GetMessageW().empty());
    EXPECT_EQ(com.GetCOMError(), nullptr);
    EXPECT_EQ(CQvnComException(5ul, L"Query").GetMessageW(), L"Query: " + Platform::Win32ErrorText(5));
}

// Each source is destroyed before its copy is read, so a copy that merely pointed into the source
// would fail here. Clone returns an object the caller owns.
TEST(QvnExceptionTest, ClonesAreIndependent)
{
    auto source = std::make_unique<CQvnException>(L"one", 1);
    std::unique_ptr<CQvnException> clone(source->Clone());
    source.reset();
    EXPECT_EQ(clone->GetMessageW(), L"one");

    auto com = std::make_unique<CQvnComException>(L"wmi", CComError(-2147217392, L"bad class"), 9);
    std::unique_ptr<CQvnComException> comClone(com->Clone());
    // Starts without a COM error, so the assignment has to create one as well as replace the text.
    CQvnComException assigned(L"other", 0);
    assigned = *com;
    com.reset();
    ASSERT_NE(comClone->GetCOMError(), nullptr);
    EXPECT_EQ(comClone->GetCOMError()->Error(), -2147217392);
    EXPECT_EQ(comClone->GetCOMError()->ErrorMessage(), L"bad class");
    EXPECT_EQ(comClone->GetErrorCode(), 9);
    ASSERT_NE(assigned.GetCOMError(), nullptr);
    EXPECT_EQ(assigned.GetMessageA(), L"wmi");
}

// GetMessageA has to go through the virtual GetMessageW. m_text is initialised only after the base
// constructor has run, so a message stored during construction would still be "base".
TEST(QvnExceptionTest, GetMessageAFollowsAnOverride)
{
    struct Derived : CQvnException {
        Derived() : CQvnException(L"base", 0) {}
        const std::wstring& GetMessageW() const override { return m_text; }
        std::wstring m_text = L"derived";
    } derived;
    const CQvnException& base = derived;
    EXPECT_EQ(base.GetMessageA(), L"derived");
}

TEST(SplitPathTest, SplitsAndKeepsAtMost259Characters)
{
    const CSplitPath split(L"/dir/sub/name.ext");
    EXPECT_STREQ(split.GetFullPath(), L"/dir/sub/name.ext");
    EXPECT_STREQ(split.GetDrive(), L"");
    EXPECT_STREQ(split.GetDirectory(), L"/dir/sub/");
    EXPECT_STREQ(split.GetFileName(), L"name");
    EXPECT_STREQ(split.GetExtension(), L".ext");
    EXPECT_STREQ(split.GetPath(), L"/dir/sub/");
    EXPECT_STREQ(split.GetFullFileName(), L"name.ext");

    // A null path is accepted and gives empty strings, not null pointers, from every getter.
    const CSplitPath none(nullptr);
    for (const wchar_t* part : {none.GetFullPath(), none.GetDrive(), none.GetDirectory(), none.GetFileName(),
                                none.GetExtension(), none.GetPath(), none.GetFullFileName()})
        EXPECT_STREQ(part, L"");

    // 3 + 297 = 300 characters, so the last 41 are cut.
    const std::wstring longPath = L"/d/" + std::wstring(297, L'n');
    const CSplitPath cut(longPath.c_str());
    EXPECT_EQ(std::wstring(cut.GetFullPath()), longPath.substr(0, 259));
    // 256 + 2 = 258 characters fit the full path, so only the name part is over its limit.
    const std::wstring longName(256, L'x');
    const CSplitPath name((longName + L".e").c_str());
    // A part too long for its buffer empties the parts rather than overrun them.
    EXPECT_EQ(std::wstring(name.GetFullPath()), longName + L".e");
    EXPECT_STREQ(name.GetFullFileName(), L"");
}

// Scanning goes from left to right and continues behind the inserted text. That is why "a" to "aa"
// ends with "aaXaa" instead of growing forever, and "aaa" gives "ba": the first two letters are
// used up and the third has no partner. An empty search text changes nothing.
TEST(ReplaceAllTest, ReplacesEveryOccurrenceOnce)
{
    struct Case {
        const wchar_t *text, *what, *with, *expected;
    } cases[] = {
        {L"a.b.c", L".", L"\\", L"a\\b\\c"},
        {L"aXa", L"a", L"aa", L"aaXaa"},
        {L"aaa", L"aa", L"b", L"ba"},
        {L"abc", L"", L"z", L"abc"},
        {L"abcabc", L"bc", L"", L"aa"},
    };
    for (const Case& c : cases) {
        std::wstring text = c.text;
        ReplaceAll(text, c.what, c.with);
        EXPECT_EQ(text, c.expected) << c.text;
    }
    std::wstring text = L"abc";
    // A null replacement leaves the text alone, unlike an empty one, which deletes the matches.
    ReplaceAll(text, L"b", nullptr);
    EXPECT_EQ(text, L"abc");
}

TEST(SHA1Test, DigestsAndReports)
{
    CSHA1 sha;
    sha.Update("abc", 3);
    char report[CSHA1::kReportSize];
    sha.ReportHash(report);
    EXPECT_STREQ(report, "0000000000000000000000000000000000000000"); // not final yet
    sha.Final();
    // Once final, the digest is fixed: further data and a second Final must not change it, so the
    // reports below are those of "abc".
    sha.Update("ignored", 7);
    sha.Final();
    sha.ReportHash(report, CSHA1::REPORT_HEX);
    EXPECT_STREQ(report, "a9993e364706816aba3e25717850c26c9cd0d89d");
    // The same bytes in decimal without padding: a9 is 169, 06 is 6.
    sha.ReportHash(report, CSHA1::REPORT_DIGIT);
    EXPECT_STREQ(report, "169 153 62 54 71 6 129 106 186 62 37 113 120 80 194 108 156 208 216 157");
    sha.ReportHash(report, 7);
    EXPECT_STREQ(report, "Error: Unknown report type!");
    // Ten characters hold nine digits and the terminator. The report is cut, still terminated, and
    // the false return tells the caller so.
    char small[10];
    EXPECT_FALSE(sha.ReportHash(small, sizeof small, CSHA1::REPORT_HEX));
    EXPECT_STREQ(small, "a9993e364");

    // Reset makes the object usable again; with no data added, the result is the digest of the
    // empty message.
    sha.Reset();
    sha.Final();
    EXPECT_EQ(sha.ReportHashString(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(SHA1Test, HashFileMatchesTheBufferAcrossBlocks)
{
    QvTest::CTempDir dir;
    // 20001 bytes are 312 SHA-1 blocks of 64 and 33 bytes more, so the file ends inside a block.
    // The multiplier 7 is odd, so all 256 byte values occur.
    std::string data;
    for (int i = 0; i < 20001; ++i)
        data += static_cast<char>(i * 7);
    QvTest::WriteFileBytes(dir / "f", data);
    CSHA1 file, buffer;
    ASSERT_TRUE(file.HashFile((dir / "f").c_str()));
    // HashFile only feeds the data in, so Final is still needed before a report.
    file.Final();
    buffer.Update(data.data(), data.size());
    buffer.Final();
    EXPECT_EQ(file.ReportHashString(), buffer.ReportHashString());
    CSHA1 missing;
    EXPECT_FALSE(missing.HashFile((dir / "missing").c_str()));
    EXPECT_FALSE(missing.HashFile(dir.Path().c_str())); // a folder cannot be read
}

} // namespace
