/*
 * Checks the text that the pattern and XML formats make from a log record. Tables of cases go
 * through the string-returning Format, and a further test holds the buffer-writing FormatTo to the
 * same text and to its UTF-16 length. The factory test then checks which format a set of settings
 * yields. Values that depend on the clock are compared with their digits masked, while process and
 * thread ids are asked for at run time.
 */
#include "logging/impl/Format.h"
#include "logging/impl/Record.h"
#include "platform/text/Utf.h"

#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>

namespace {

// The text with every digit replaced by '9', so dates compare as a shape.
std::wstring Shape(std::wstring text)
{
    for (auto& ch : text) {
        if (ch >= L'0' && ch <= L'9')
            ch = L'9';
    }
    return text;
}

// One row of the table: the loop supplies the same file, line and logger for each row, so "x.cpp",
// 12 and "App.CFoo" in an expected text come from there.
struct PatternCase {
    const wchar_t* pattern;
    LogLevel level;
    const wchar_t* message;
    std::wstring expected;
};

TEST(PatternFormatTest, ExpandsTokensStepByStep)
{
    const std::wstring pid = std::to_wstring(::getpid());
    const std::wstring tid = std::to_wstring(CFormat::ThreadId());
    // A 64-bit value prints as at most 16 hex digits, so 32 wide characters leave ample room for
    // the terminator.
    wchar_t hex[32];
    std::swprintf(hex, 32, L"%lx", CFormat::ThreadId());
    // Level names are padded to five characters, hence "INFO |", and a level outside the known
    // ones gives empty text. "%%d" must come out as "%d" and not as a date, so the escape is set
    // aside before the date token is looked for. A "%n" inside a message still becomes a line
    // break because that step runs after the message went in.
    const PatternCase cases[] = {
        {L"%t|%m", WARN, L"abc", L"WARN |abc"},
        {L"%t|%t", INFO, L"", L"INFO |INFO "},
        {L"100%% %p", ERROR, L"", L"100% ProcessID:" + pid},
        {L"%c %f:%l", DEBUG, L"", L"App.CFoo x.cpp:12"},
        {L"%m", INFO, L"a%nb", L"a\r\nb"},
        // Tokens inserted by an early step are not expanded again...
        {L"%m", INFO, L"%d%c%f%%", L"%d%c%f%%"},
        // ...those of later steps are, and the escape text always becomes "%".
        {L"%m", INFO, L"%l/%t/_PERCENT_SIGN_", L"12/INFO /%"},
        {L"%q 5% %", INFO, L"", L"%q 5% %"},
        {L"%%d", INFO, L"", L"%d"},
        {L"[%t]", static_cast<LogLevel>(9), L"", L"[]"},
        {L"%i %x", INFO, L"", L"ThreadID:" + tid + L" ThreadID:" + hex + L"(hex)"},
        {L"", INFO, L"lost", L""},
    };
    for (const auto& c : cases) {
        CPatternFormat format(c.pattern);
        EXPECT_EQ(format.Format(c.message, L"x.cpp", 12, L"App.CFoo", c.level), c.expected) << c.pattern;
    }
}

TEST(PatternFormatTest, DefaultPatternHasDateLevelMessageAndCrlf)
{
    CPatternFormat format;
    const std::wstring text = format.Format(L"[CRouter::Init] started", L"f", 1, L"App.CRouter", INFO);
    // Two spaces follow INFO: one pads the level to five characters, the other belongs to the
    // pattern.
    EXPECT_EQ(Shape(text), L"[9999-99-99 99:99:99] INFO  [CRouter::Init] started\r\n");
    EXPECT_EQ(format.Header(), L"");
    EXPECT_EQ(format.Footer(), L"");
}

TEST(XMLFormatTest, RecordIsOneEscapedElementPerLine)
{
    CXMLFormat format;
    const std::wstring text = format.Format(L"a<b & c>d", L"file.cpp", 7, L"App.<CFoo>", ERROR);
    // Shape masks each digit of the record, the thread id included, so the expected id has to be
    // masked too.
    const std::wstring tid = Shape(std::to_wstring(CFormat::ThreadId()));
    EXPECT_EQ(Shape(text), L"<processLogMessage><messageType>9</messageType><component>App.&lt;CFoo&gt;</component>"
                           L"<timestamp>9999-99-99 99:99:99</timestamp><tid>" + tid +
                               L"</tid><message>a&lt;b &amp; c&gt;d</message></processLogMessage>\r\n");
    // Shape hid the level number, so it is checked on the raw text: 19 characters of the outer
    // tag, 13 of the inner one and the digit make 33.
    EXPECT_EQ(text.substr(0, 33), L"<processLogMessage><messageType>2");
    EXPECT_EQ(format.Header(), L"<processLog>");
    EXPECT_EQ(format.Footer(), L"</processLog>");
}

// What the appenders write (UTF-8 straight into a buffer, with the record's
// UTF-16 length) is Format's text, on the single pass and on the slow road.
TEST(FormatToTest, WritesFormatsTextAndItsUtf16Length)
{
    // "_PERCENT%m" joined with a message that starts with "_SIGN_" forms the escape text across
    // the border of pattern and message, which a writer handling each piece alone would miss.
    const wchar_t* patterns[] = {L"[%d] %t %m%n", L"%c|%f:%l|%m|%i %x %p", L"100%% _%m_", L"_PERCENT%m", L"%q%"};
    const struct {
        std::wstring message;
        std::wstring file;
        const char* fileUtf8;
        std::wstring logger;
    } records[] = {
        {L"plain", L"x.cpp", nullptr, L"App.CFoo"},
        {L"caf\u00e9 \u4e2d \U0001F600 <&>", L"d\u00e9j\u00e0.cpp", "d\xC3\xA9j\xC3\xA0.cpp", L"App.\u00e9"},
        {L"50% done %l", L"x.cpp", "x.cpp", L"App.CFoo"},
        {L"_SIGN_ and _PERCENT_SIGN_", L"a_b.cpp", "a_b.cpp", L"App.C_Foo"},
        {L"", L"100%.cpp", "100%.cpp", L"App.%c"},
        {std::wstring(1, wchar_t(0xD800)) + L"lone", L"f", nullptr, L"App"},
    };
    std::vector<std::unique_ptr<CFormat>> formats;
    for (const wchar_t* pattern : patterns)
        formats.push_back(std::make_unique<CPatternFormat>(pattern));
    formats.push_back(std::make_unique<CXMLFormat>());
    for (const auto& format : formats) {
        for (const auto& r : records) {
            const std::string logger = Platform::WideToUtf8(r.logger);
            // Each record runs twice, without and with ready-made UTF-8 for file and logger; both
            // ways must give the same bytes. A null file text in the cached run still needs the
            // wide name converted.
            for (bool cached : {false, true}) {
                CLogRecord record;
                record.message = r.message;
                record.sourceFile = r.file;
                record.sourceFileUtf8 = cached ? r.fileUtf8 : nullptr;
                record.line = 12;
                record.loggerName = r.logger;
                if (cached)
                    record.loggerNameUtf8 = logger;
                record.level = WARN;
                CLogText out;
                // Text already in the buffer must survive, since FormatTo appends; its five
                // characters are the 5 added to the expected units below.
                out.AppendAscii("kept ");
                format->FormatTo(out, record);
                const std::wstring expected = format->Format(r.message, r.file, 12, r.logger, WARN);
                // Digits as a shape: the second may turn between the two calls.
                EXPECT_EQ(Shape(Platform::Utf8ToWide(std::string(out.Data(), out.Size()))), Shape(Platform::Utf8ToWide(Platform::WideToUtf8(L"kept " + expected))))
                    << Platform::WideToUtf8(r.message);
                // Units are not wide characters: U+1F600 is one 32-bit wchar_t but counts as two.
                EXPECT_EQ(out.Units(), 5 + Utf16UnitsOf(expected)) << Platform::WideToUtf8(r.message);
            }
        }
    }
}

// The type name is matched with its case, so "xmlformat" gets the default pattern and its own "%m"
// is dropped. An empty pattern given with "PatternFormat" is kept as empty and not replaced by the
// default.
TEST(FormatFactoryTest, ChoosesByExactTypeAndFallsBackToDefaultPattern)
{
    struct Case {
        CFormatSettings settings;
        bool xml;
        std::wstring pattern;
    } cases[] = {
        {{false, L"XMLFormat", L""}, false, CPatternFormat::kDefaultPattern},
        {{true, L"XMLFormat", L"%m"}, true, L""},
        {{true, L"PatternFormat", L"%t %m"}, false, L"%t %m"},
        {{true, L"PatternFormat", L""}, false, L""},
        {{true, L"xmlformat", L"%m"}, false, CPatternFormat::kDefaultPattern},
        {{true, L"", L""}, false, CPatternFormat::kDefaultPattern},
    };
    for (const auto& c : cases) {
        const auto format = CreateFormat(c.settings);
        ASSERT_TRUE(format);
        // A null cast result stands for the XML format, which has no pattern to compare.
        auto* pattern = dynamic_cast<CPatternFormat*>(format.get());
        EXPECT_EQ(pattern == nullptr, c.xml) << c.settings.type;
        if (pattern) {
            EXPECT_EQ(pattern->Pattern(), c.pattern) << c.settings.type;
        }
    }
}

} // namespace
