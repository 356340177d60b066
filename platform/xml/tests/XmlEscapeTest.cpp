/*
 * Pins what EscapeXml and AppendXmlEscaped produce for wide and UTF-8 text under the flag sets in
 * the tables, then sends one escaped value through CMarkup and back. The expected strings show <,
 * > and & becoming references under each set tried on them, while quotes, TAB, LF, CR and invalid
 * characters change only when a flag asks for it.
 */
#include "platform/xml/XmlEscape.h"
#include "platform/xml/Markup.h"

#include <gtest/gtest.h>

#include <string>

using namespace Platform;

namespace {

// The writers' flag sets: what each turns into references, and what into U+FFFD.
TEST(XmlEscape, EachFlagSetEscapesItsOwnCharacters)
{
    // The NUL is appended as a character, since a wide literal converted to std::wstring would
    // stop there and drop the z.
    const std::wstring sample = std::wstring(L"a<b>&\"'\t\n\r") + L'\x01' + L'\x1F' + L'\0' + L"z";
    struct Case {
        const char* what;
        unsigned flags;
        std::wstring escaped;
    };
    const Case cases[] = {
        {"text", kXmlText, std::wstring(L"a&lt;b&gt;&amp;\"'\t\n\r\x01\x1F") + L'\0' + L"z"},
        {"quotes", kXmlQuotes, std::wstring(L"a&lt;b&gt;&amp;&quot;&apos;\t\n\r\x01\x1F") + L'\0' + L"z"},
        {"attribute", kXmlAttribute,
         std::wstring(L"a&lt;b&gt;&amp;&quot;&apos;&#9;&#10;&#13;\x01\x1F") + L'\0' + L"z"},
        {"upload text", kXmlCr | kXmlLf | kXmlReplaceInvalid,
         L"a&lt;b&gt;&amp;\"'\t&#10;&#13;\uFFFD\uFFFD\uFFFDz"},
        {"upload attribute", kXmlAttribute | kXmlReplaceInvalid,
         L"a&lt;b&gt;&amp;&quot;&apos;&#9;&#10;&#13;\uFFFD\uFFFD\uFFFDz"},
        {"request context", kXmlQuotes | kXmlCr | kXmlReplaceInvalid,
         L"a&lt;b&gt;&amp;&quot;&apos;\t\n&#13;\uFFFD\uFFFD\uFFFDz"},
        {"job log", kXmlQuot | kXmlControls, L"a&lt;b&gt;&amp;&quot;'&#9;&#10;&#13;&#1;&#31;\uFFFDz"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EscapeXml(sample, c.flags), c.escaped) << c.what;
}

TEST(XmlEscape, InvalidCharactersBeyondControlsAreReplacedOnlyWhenAsked)
{
    std::wstring text = L"x";
    // Built by casts because a literal cannot name a surrogate; 0x110000, one past the last code
    // point, needs a 32-bit wchar_t.
    for (const wchar_t c : {wchar_t(0xD800), wchar_t(0xDFFF), wchar_t(0xFFFE), wchar_t(0xFFFF), wchar_t(0x110000)})
        text += c;
    text += L"\uFFFD\U0001F600\U0010FFFF\uE000";
    EXPECT_EQ(EscapeXml(text, kXmlText), text);
    EXPECT_EQ(EscapeXml(text, kXmlQuot | kXmlControls), text) << "the job log keeps them";
    // Five invalid values plus the genuine U+FFFD give six in a row; U+10FFFF and U+E000 sit at
    // the edges of the valid ranges and stay.
    EXPECT_EQ(EscapeXml(text, kXmlReplaceInvalid), L"x\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\U0001F600\U0010FFFF\uE000");
}

TEST(XmlEscape, Utf8IsEscapedByteByByte)
{
    struct Case {
        std::string text;
        unsigned flags;
        std::string escaped;
    };
    // The explicit length 3 keeps the NUL in its string. XML has no legal reference for NUL, so
    // kXmlControls gives U+FFFD for it but a numeric reference for 0x1F.
    const Case cases[] = {
        {"\xC3\xA9<\"\t\r\n", kXmlAttribute, "\xC3\xA9&lt;&quot;&#9;&#13;&#10;"},
        {"\xC3\xA9<\"\t\r\n", kXmlText, "\xC3\xA9&lt;\"\t\r\n"},
        // U+FFFE, U+FFFF, U+FFFD, U+FFFF again at the end, and a cut-off sequence.
        {"\xEF\xBF\xBE\xEF\xBF\xBF\xEF\xBF\xBD\x01\xEF\xBF\xBF\xEF\xBF", kXmlReplaceInvalid,
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF"},
        {"\xEF\xBF\xBE\x01", kXmlText, "\xEF\xBF\xBE\x01"},
        {std::string("a\0\x1F", 3), kXmlControls, "a\xEF\xBF\xBD&#31;"},
        {"", kXmlAttribute, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EscapeXml(std::string_view(c.text), c.flags), c.escaped) << c.text;
    std::string out = "kept ";
    AppendXmlEscaped(out, "&", kXmlText);
    EXPECT_EQ(out, "kept &amp;");
}

// What a writer escapes, a reader gives back whole: in an attribute (where a
// raw TAB, LF or CR would come back as a space) and in element text.
TEST(XmlEscape, ParsedBackUnchanged)
{
    const std::wstring value = L"<a> & \"q\" 'a' \t line\r\nnext\r \u00e9\U0001F600 ]]> &amp;";
    std::wstring doc = L"<r v=\"";
    AppendXmlEscaped(doc, value, kXmlAttribute);
    doc += L"\" w='" + EscapeXml(value, kXmlAttribute) + L"'>";
    // A raw LF survives in element text, but XML line-end handling turns CR LF or a lone CR into
    // LF, so here only CR needs a reference.
    AppendXmlEscaped(doc, value, kXmlCr);
    doc += L"</r>";
    CMarkup xml;
    ASSERT_TRUE(xml.SetDoc(doc)) << doc;
    ASSERT_TRUE(xml.FindElem(L"r"));
    EXPECT_EQ(xml.GetAttrib(L"v"), value);
    EXPECT_EQ(xml.GetAttrib(L"w"), value);
    EXPECT_EQ(xml.GetData(), value);
}

} // namespace
