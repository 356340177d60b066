/*
 * Exercises a store of named strings kept as an XML document, a ScriptLocalData root with Data
 * elements that carry Name and Value attributes. The tests fill or load a store, write its
 * document out and check that text by other means: a walk with CMarkup, a strict read with
 * pugixml, or a second store loaded from it. Later tests hold Size and the bound on puts to the
 * bytes written, with tables of steps that run in order on one store, so a step depends on those
 * before it.
 */
#include "engine/script/ScriptLocalData.h"
#include "platform/text/Utf.h"
#include "platform/xml/Markup.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <climits>
#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::wstring, std::wstring>>;

// The (Name, Value) pairs of the document as an independent reader sees
// them, in document order.
Pairs Elements(const std::wstring& xml)
{
    // The checks here are EXPECT because ASSERT needs a function that returns void. A wrong root
    // is recorded as a failure and the caller still gets a list.
    CMarkup m(xml);
    Pairs out;
    EXPECT_TRUE(m.FindElem(L"ScriptLocalData")) << Platform::WideToUtf8(xml);
    while (m.FindChildElem()) {
        // A child other than Data is a failure here, so the test that mixes in an Other element
        // searches the text instead.
        EXPECT_EQ(m.GetChildTagName(), L"Data");
        out.emplace_back(m.GetChildAttrib(L"Name"), m.GetChildAttrib(L"Value"));
    }
    return out;
}

TEST(ScriptLocalData, PutAddsOnceAndThenChangesTheValue)
{
    CScriptLocalData data;
    EXPECT_TRUE(data.IsUsable());
    // Even an empty store has to write its root, or FindElem inside Elements would fail.
    EXPECT_EQ(Elements(data.GetXml()), Pairs{});

    EXPECT_TRUE(data.Put(L"Event", L"Logon"));
    EXPECT_EQ(Elements(data.GetXml()), (Pairs{{L"Event", L"Logon"}}));
    EXPECT_TRUE(data.PutInt(L"Count", -42));
    // Event is put again after Count was added, yet has to stay in front of it: a put on a known
    // name changes the element where it stands.
    EXPECT_TRUE(data.Put(L"Event", L""));
    EXPECT_EQ(Elements(data.GetXml()), (Pairs{{L"Event", L""}, {L"Count", L"-42"}}));

    std::wstring v = L"untouched";
    EXPECT_TRUE(data.Get(L"Event", v));
    EXPECT_EQ(v, L"");
    EXPECT_FALSE(data.Get(L"event", v)) << "names compare exactly";
    EXPECT_EQ(v, L"") << "a miss leaves the output as it was";

    // A control character would leave a document that no longer parses.
    const std::wstring before = data.GetXml();
    // One put has a bad value under a known name, the other a bad name for a new element.
    // Comparing the whole document shows that neither blanked the old value nor left an empty
    // element behind.
    EXPECT_FALSE(data.Put(L"Event", std::wstring(L"a\x01b")));
    EXPECT_FALSE(data.Put(std::wstring(L"bad\x1f"), L"v"));
    EXPECT_EQ(data.GetXml(), before);

    // An empty text is an empty store too.
    CScriptLocalData fromEmpty(L"");
    EXPECT_TRUE(fromEmpty.Put(L"a", L"1"));
    EXPECT_EQ(Elements(fromEmpty.GetXml()), (Pairs{{L"a", L"1"}}));
}

TEST(ScriptLocalData, GetAndGetIntReadTheLastOfSeveralElements)
{
    // Written by another writer: "Dup" twice.
    CScriptLocalData data(L"<ScriptLocalData>"
                          L"<Data Name=\"Dup\" Value=\"first\"/><Other Name=\"Dup\" Value=\"other\"/>"
                          L"<Data Name=\"Dup\" Value=\"7 last\"/>"
                          L"<Data Name=\"Num\" Value=\"12abc\"/><Data Name=\"Word\" Value=\"abc\"/>"
                          L"<Data Name=\"Neg\" Value=\"  -8\"/><Data Name=\"Big\" Value=\"99999999999\"/>"
                          L"<Data Name=\"Small\" Value=\"-99999999999\"/><Data Name=\"NoValue\"/>"
                          L"</ScriptLocalData>");
    // GetInt reads the leading part of a value: blanks are skipped and reading stops at the first
    // character that does not fit, so "7 last" gives 7. Without digits the result is 0, and a
    // number outside int is held at INT_MAX or INT_MIN.
    const struct {
        const wchar_t* name;
        bool found;
        const wchar_t* text;
        int number;
    } cases[] = {
        {L"Dup", true, L"7 last", 7},     {L"Num", true, L"12abc", 12},
        {L"Word", true, L"abc", 0},        {L"Neg", true, L"  -8", -8},
        {L"Big", true, L"99999999999", INT_MAX}, {L"Small", true, L"-99999999999", INT_MIN},
        {L"NoValue", true, L"", 0},        {L"Missing", false, L"keep", 0},
    };
    for (const auto& c : cases) {
        // Both outputs start from values the store does not hold, to show the difference on a
        // miss: Get leaves "keep" alone, GetInt overwrites 12345 with 0.
        std::wstring text = L"keep";
        int number = 12345;
        EXPECT_EQ(data.Get(c.name, text), c.found) << c.name;
        EXPECT_EQ(text, c.text) << c.name;
        EXPECT_EQ(data.GetInt(c.name, number), c.found) << c.name;
        EXPECT_EQ(number, c.number) << c.name;
    }

    // Setting changes the element reading takes, the last; the first stays.
    EXPECT_TRUE(data.Put(L"Dup", L"set"));
    std::wstring v;
    EXPECT_TRUE(data.Get(L"Dup", v));
    EXPECT_EQ(v, L"set");
    const std::wstring xml = data.GetXml();
    EXPECT_LT(xml.find(L"<Data Name=\"Dup\" Value=\"first\"/>"), xml.find(L"<Data Name=\"Dup\" Value=\"set\"/>"))
        << Platform::WideToUtf8(xml);
    EXPECT_EQ(xml.find(L"7 last"), std::wstring::npos);
    // Deleting removes both, and only "Data".
    EXPECT_TRUE(data.Delete(L"Dup"));
    EXPECT_FALSE(data.Get(L"Dup", v));
    EXPECT_FALSE(data.Delete(L"Dup"));
    EXPECT_NE(data.GetXml().find(L"<Other Name=\"Dup\" Value=\"other\"/>"), std::wstring::npos);
    EXPECT_TRUE(data.Get(L"Num", v)) << "the neighbours stay";
}

TEST(ScriptLocalData, ValuesSurviveASaveAndReloadExactly)
{
    // These are the texts that attributes tend to lose: tabs and line breaks, quotes and brackets,
    // and text that already looks like an escape. "&amp;" must be written with its own ampersand
    // escaped, or the reload would give back a bare "&".
    const std::wstring values[] = {
        L"line\r\nbreak\rand\nmore",
        L"\ttab and trailing spaces  ",
        L"C:\\new\\rules\\n.txt",        // backslash + n stays two characters
        L"a & b < c > d \"q\" 'a'",
        L"\U0001F600 beyond the BMP \u00e9",
        L"&amp; &#10; stays text",
        L"",
    };
    CScriptLocalData data;
    // The names run from v0 to v6 and new names are appended, so the elements stand in array
    // order. The sibling walk below depends on that.
    for (std::size_t i = 0; i < std::size(values); ++i)
        ASSERT_TRUE(data.Put(L"v" + std::to_wstring(i), values[i]));
    const std::wstring xml = data.GetXml();

    CScriptLocalData reloaded(xml);
    ASSERT_TRUE(reloaded.IsUsable()) << Platform::WideToUtf8(reloaded.GetError());
    EXPECT_EQ(reloaded.GetXml(), xml);

    // A reader that normalises attribute white space, as XML readers must.
    const std::string utf8 = Platform::WideToUtf8(xml);
    pugi::xml_document strict;
    // parse_default includes the conversion that makes a space of a raw tab or line break in an
    // attribute. The values match below only if the store wrote those characters as character
    // references.
    ASSERT_TRUE(strict.load_string(utf8.c_str(), pugi::parse_default));
    pugi::xml_node node = strict.child("ScriptLocalData").first_child();
    for (std::size_t i = 0; i < std::size(values); ++i) {
        // The last value is empty, so v starts as "missing" to tell an empty value from a Get that
        // wrote nothing.
        std::wstring v = L"missing";
        EXPECT_TRUE(reloaded.Get(L"v" + std::to_wstring(i), v));
        EXPECT_EQ(v, values[i]) << i;
        ASSERT_TRUE(node) << i;
        EXPECT_EQ(std::string(node.attribute("Value").value()), Platform::WideToUtf8(values[i])) << i;
        node = node.next_sibling();
    }
}

TEST(ScriptLocalData, MergeTakesEachChildOfTheRoot)
{
    // The attribute "name" gives the name and the element's text the value; the tag does not
    // matter. In the first case Old exists and changes in place while Path and Esc are appended,
    // so the order differs from the markup. "Name" with a capital is not found and gives an empty
    // name; a child element instead of text gives an empty value. A root without children, or
    // markup that does not parse, returns false and leaves Old at 1.
    const struct {
        const wchar_t* markup;
        bool merged;
        Pairs after;
    } cases[] = {
        {L"<script file=\"a.lua\"><param name=\"Path\">C:\\new\\x</param><p2 name=\"Old\">2</p2>"
         L"<p3 name=\"Esc\">a&amp;b&#10;c</p3></script>",
         true, {{L"Old", L"2"}, {L"Path", L"C:\\new\\x"}, {L"Esc", L"a&b\nc"}}},
        {L"<script><p Name=\"Capital\">v</p></script>", true, {{L"Old", L"1"}, {L"", L"v"}}},
        {L"<script><p name=\"Old\"><inner/></p></script>", true, {{L"Old", L""}}},
        {L"<script/>", false, {{L"Old", L"1"}}},
        {L"<script><p name=\"x\">", false, {{L"Old", L"1"}}},
        {L"", false, {{L"Old", L"1"}}},
        {L"plain text", false, {{L"Old", L"1"}}},
    };
    for (const auto& c : cases) {
        CScriptLocalData data;
        ASSERT_TRUE(data.Put(L"Old", L"1"));
        EXPECT_EQ(data.Merge(c.markup), c.merged) << Platform::WideToUtf8(c.markup);
        EXPECT_EQ(Elements(data.GetXml()), c.after) << Platform::WideToUtf8(c.markup);
    }
}

class ScriptLocalDataDamaged : public QvTest::CLoggingTest {
protected:
    void SetUp() override
    {
        CLoggingTest::SetUp();
        WriteLevelConfig("DEBUG");
    }
};

TEST_F(ScriptLocalDataDamaged, TextIsKeptAndNothingIsStored)
{
    // The first three do not parse: a missing end tag, an undefined entity, plain text. The fourth
    // is well formed and is refused for its root, which has a log message of its own.
    const std::wstring texts[] = {
        L"<ScriptLocalData><Data Name=\"a\" Value=\"1\"/>",          // cut short
        L"<ScriptLocalData><Data Name=\"a\" Value=\"1&bogus;\"/></ScriptLocalData>",
        L"not xml at all \u00e9",
        L"<Other><Data Name=\"a\" Value=\"1\"/></Other>",            // another root
    };
    for (const auto& text : texts) {
        const std::string what = Platform::WideToUtf8(text);
        CScriptLocalData data(text);
        EXPECT_FALSE(data.IsUsable()) << what;
        EXPECT_NE(data.GetError(), L"") << what;
        EXPECT_FALSE(data.Put(L"a", L"2")) << what;
        EXPECT_FALSE(data.PutInt(L"b", 3)) << what;
        EXPECT_FALSE(data.Merge(L"<s><p name=\"c\">4</p></s>")) << what;
        EXPECT_FALSE(data.Delete(L"a")) << what;
        // Reads answer as they do for a missing name: Get leaves v alone and GetInt sets n to 0.
        std::wstring v = L"keep";
        int n = 9;
        EXPECT_FALSE(data.Get(L"a", v)) << what;
        EXPECT_FALSE(data.GetInt(L"a", n)) << what;
        EXPECT_EQ(v, L"keep");
        EXPECT_EQ(n, 0);
        EXPECT_EQ(data.GetXml(), text) << "given back unchanged";
    }
    // The log is read once after all the texts, so a message has to appear at least once in the
    // whole run, not once per text.
    std::string log;
    for (const std::string& name : Files("out"))
        log += Read(name);
    EXPECT_NE(log.find("does not parse"), std::string::npos) << log;
    EXPECT_NE(log.find("root element \"Other\""), std::string::npos) << log;
    EXPECT_NE(log.find("Value \"a\" not stored"), std::string::npos) << log;
}

} // namespace

namespace {

using Put = CScriptLocalData::PutResult;

// One step on a store: a put (bounded) or a delete, and what it must give.
struct Step {
    const char* what;
    bool put; // else a delete
    std::string name;
    std::string value;
    Put expected; // for a put; a delete expects kStored when it removed something
};

// Size() is what GetXmlUtf8 writes, at every step, and a reload of that
// text reads the same document back.
void ExpectSizeTrue(const CScriptLocalData& data, const char* what)
{
    const std::string xml = data.GetXmlUtf8();
    EXPECT_EQ(data.Size(), xml.size()) << what << ": " << xml.substr(0, 300);
    // The reload has to write the same bytes and count the same size, so Size is checked both on a
    // document that was changed and on one just loaded.
    const CScriptLocalData reloaded(xml);
    EXPECT_TRUE(reloaded.IsUsable()) << what;
    EXPECT_EQ(reloaded.GetXmlUtf8(), xml) << what;
    EXPECT_EQ(reloaded.Size(), xml.size()) << what;
}

} // namespace

TEST(ScriptLocalData, SizeIsTheBytesTheDocumentWritesAfterEveryChange)
{
    // The first three are spellings of an empty store. The last has nodes besides Data, such as a
    // comment and CDATA, whose bytes count towards Size too.
    const char* const starts[] = {
        "",
        "<ScriptLocalData/>",
        "<ScriptLocalData></ScriptLocalData>",
        // As older writers left it: line breaks, other nodes, odd quoting.
        "<?xml version=\"1.0\"?>\r\n<!-- kept -->\r\n<ScriptLocalData a='1'>\r\n"
        "<Data Name=\"Dup\" Value='one &amp; &#65;'/>\r\n<Other>t&lt;<![CDATA[<raw>]]><?pi x?></Other>\r\n"
        "<Data Name=\"NoValue\"/>\r\n<Data Name=\"Dup\" Value=\"two\"></Data>\r\n</ScriptLocalData>\r\n",
    };
    // The same steps run on each start, so a name can be new or known: NoValue and Dup are added
    // to the first three documents and changed in the last, where Dup stands twice and one delete
    // has to remove both.
    const Step steps[] = {
        {"new name", true, "k", "v", Put::kStored},
        {"escapes", true, "q", "a&b<c>d\"e'f\r\n\tg", Put::kStored},
        {"the same name again, longer", true, "k", std::string(300, 'x'), Put::kStored},
        {"a value where the element had none", true, "NoValue", "now", Put::kStored},
        {"the last of two", true, "Dup", "three", Put::kStored},
        {"beyond the BMP", true, "\xF0\x9F\x98\x80", "\xC3\xA9", Put::kStored},
        {"delete one", false, "k", "", Put::kStored},
        {"delete both of a name", false, "Dup", "", Put::kStored},
        {"delete a missing name", false, "none", "", Put::kRefused},
        {"delete the rest", false, "q", "", Put::kStored},
        {"", false, "NoValue", "", Put::kStored},
        {"", false, "\xF0\x9F\x98\x80", "", Put::kStored},
        {"after the root emptied", true, "again", "1", Put::kStored},
    };
    for (const char* start : starts) {
        SCOPED_TRACE(start);
        // The braces matter: with parentheses this line would declare a function with a
        // string_view parameter named start.
        CScriptLocalData data{std::string_view(start)};
        ASSERT_TRUE(data.IsUsable()) << Platform::WideToUtf8(data.GetError());
        ExpectSizeTrue(data, "loaded");
        for (const Step& s : steps) {
            if (s.put) {
                // SIZE_MAX takes the bound out of play. What remains to check is that a stored put
                // reports the new Size through wouldBe.
                std::size_t wouldBe = 0;
                EXPECT_EQ(data.PutUtf8(s.name, s.value, SIZE_MAX, &wouldBe), s.expected) << s.what;
                EXPECT_EQ(wouldBe, data.Size()) << s.what;
                std::string_view got;
                EXPECT_TRUE(data.GetUtf8(s.name, got)) << s.what;
                EXPECT_EQ(got, s.value) << s.what;
            } else {
                EXPECT_EQ(data.DeleteUtf8(s.name), s.expected == Put::kStored) << s.what;
            }
            ExpectSizeTrue(data, s.what);
        }
    }
}

// A put is held to the bound: up to it the document grows, one byte past
// it nothing changes. A document stored larger than the bound (by an older
// agent) loads and keeps every value; it takes puts that do not grow it and
// deletes, and only puts within the bound again once it is back under it.
TEST(ScriptLocalData, PutsAreHeldToTheBoundAndOversizedDataStaysUsable)
{
    const std::string kib(1024, 'x');
    // The bound: the document with "a", "b" of 1 KiB each and "c" empty.
    CScriptLocalData measure;
    // The bound is measured on a store, so it holds however long the markup around a value is.
    // With c empty here, n plain bytes in c make the document bound + n bytes long.
    for (const char* name : {"a", "b"})
        ASSERT_EQ(measure.PutUtf8(name, kib), Put::kStored);
    ASSERT_EQ(measure.PutUtf8("c", ""), Put::kStored);
    const std::size_t bound = measure.Size();
    const std::size_t cRoom = 10; // "c" takes 10 bytes of value at the bound
    const std::size_t bigBound = bound + cRoom;

    // bigBound leaves 10 bytes for c, so 11 plain bytes pass it by one. Nine bytes and "&" are ten
    // characters, but the ampersand is written as a five-byte escape, which makes 14. A new empty
    // d is refused because its markup counts.
    const Step steps[] = {
        {"within the bound", true, "a", kib, Put::kStored},
        {"", true, "b", kib, Put::kStored},
        {"up to the bound exactly", true, "c", std::string(cRoom, 'c'), Put::kStored},
        {"one byte more", true, "c", std::string(cRoom + 1, 'c'), Put::kTooLarge},
        {"a new empty name passes it", true, "d", "", Put::kTooLarge},
        {"an escape passes it", true, "c", std::string(cRoom - 1, 'c') + "&", Put::kTooLarge},
        {"a shorter value", true, "c", "c", Put::kStored},
        {"back up to the bound", true, "c", std::string(cRoom, 'c'), Put::kStored},
    };
    CScriptLocalData data;
    for (const Step& s : steps) {
        const std::string before = data.GetXmlUtf8();
        std::size_t wouldBe = 0;
        EXPECT_EQ(data.PutUtf8(s.name, s.value, bigBound, &wouldBe), s.expected) << s.what;
        if (s.expected == Put::kTooLarge) {
            EXPECT_GT(wouldBe, bigBound) << s.what;
            EXPECT_EQ(data.GetXmlUtf8(), before) << s.what << ": nothing changes";
        } else {
            EXPECT_LE(data.Size(), bigBound) << s.what;
        }
        ExpectSizeTrue(data, s.what);
    }
    EXPECT_EQ(data.Size(), bigBound);

    // The same document read back under a bound it passes.
    CScriptLocalData old{std::string_view(data.GetXmlUtf8())};
    ASSERT_TRUE(old.IsUsable());
    const std::size_t smallBound = kib.size(); // far below the document
    // The document is over 2 KiB against a bound of 1024. Above the bound, the change from the
    // current size decides: 1024 bytes for 1024 pass and b may shrink to 5, but "short" to
    // "shorter" adds 2 and is refused, although b once held 1024. Deleting a brings the document
    // below the bound, and a new name is taken again.
    const Step oldSteps[] = {
        {"replaced by as much", true, "a", std::string(kib.size(), 'y'), Put::kStored},
        {"replaced by less", true, "b", "short", Put::kStored},
        {"replaced by more", true, "c", std::string(cRoom + 1, 'c'), Put::kTooLarge},
        {"a new name", true, "d", "", Put::kTooLarge},
        {"growing back is growing", true, "b", "shorter", Put::kTooLarge},
        {"deleted", false, "a", "", Put::kStored},
        {"under the bound now: a new name", true, "d", "1", Put::kStored},
    };
    for (const Step& s : oldSteps) {
        const std::string before = old.GetXmlUtf8();
        if (s.put) {
            EXPECT_EQ(old.PutUtf8(s.name, s.value, smallBound), s.expected) << s.what;
            if (s.expected == Put::kStored) {
                std::string_view got;
                EXPECT_TRUE(old.GetUtf8(s.name, got));
                EXPECT_EQ(got, s.value) << s.what;
            } else {
                EXPECT_EQ(old.GetXmlUtf8(), before) << s.what << ": nothing changes";
            }
        } else {
            EXPECT_TRUE(old.DeleteUtf8(s.name)) << s.what;
        }
        ExpectSizeTrue(old, s.what);
    }
    // Up to the bound again, and not past it.
    const std::string fill(smallBound - old.Size() + 1, 'd');
    // d holds one byte, which fill replaces; hence the + 1 in its length. With a Size of 150, fill
    // would have 1024 - 150 + 1 = 875 bytes and the document 150 - 1 + 875 = 1024.
    EXPECT_EQ(old.PutUtf8("d", fill, smallBound), Put::kStored);
    EXPECT_EQ(old.Size(), smallBound);
    EXPECT_EQ(old.PutUtf8("d", fill + "d", smallBound), Put::kTooLarge);
    EXPECT_EQ(old.PutUtf8("e", "", smallBound), Put::kTooLarge);
    ExpectSizeTrue(old, "at the bound");
    std::string_view c;
    ASSERT_TRUE(old.GetUtf8("c", c));
    EXPECT_EQ(c, std::string(cRoom, 'c')) << "kept through the refusals";
}

TEST(ScriptLocalData, Utf8PutsTakeWhatTheWideOnesTake)
{
    // The explicit lengths keep the NUL in the string, where a plain literal would end at it. EF
    // BF BE is U+FFFE, well-formed UTF-8 but not a character XML allows; FF does not occur in
    // UTF-8. The last case has its control character in the name.
    const struct {
        std::string name, value;
        Put expected;
    } cases[] = {
        {"ok", "caf\xC3\xA9 \xF0\x9F\x98\x80", Put::kStored},
        {"tab", "a\tb\r\nc", Put::kStored},
        {"control", std::string("a\x01", 2), Put::kRefused},
        {"nul", std::string("a\0b", 3), Put::kRefused},
        {"not a character", "\xEF\xBF\xBE", Put::kRefused},
        {"not UTF-8", "\xFF", Put::kRefused},
        {"\x1F", "v", Put::kRefused},
    };
    for (const auto& c : cases) {
        CScriptLocalData data;
        const std::string before = data.GetXmlUtf8();
        EXPECT_EQ(data.PutUtf8(c.name, c.value), c.expected) << c.name;
        EXPECT_EQ(data.Put(Platform::Utf8ToWide(c.name), Platform::Utf8ToWide(c.value)),
                  c.expected == Put::kStored || c.name == "not UTF-8")
            << c.name << " (widened, a bad byte is U+FFFD)";
        // Compared after both puts, so neither may have left a trace. "not UTF-8" is left out
        // because its wide put did store a value.
        if (c.expected != Put::kStored && c.name != "not UTF-8") {
            EXPECT_EQ(data.GetXmlUtf8(), before) << c.name;
        }
    }
    // Bytes that are not UTF-8 in a stored text read as U+FFFD, as widening read them.
    CScriptLocalData bad{std::string_view("<ScriptLocalData><Data Name=\"k\" Value=\"a\xFF"
                                          "b\"/></ScriptLocalData>")};
    std::string_view v;
    ASSERT_TRUE(bad.GetUtf8("k", v));
    // EF BF BD is U+FFFD in UTF-8. The literal is split before the b because a hex escape would
    // take it as one more digit.
    EXPECT_EQ(v, "a\xEF\xBF\xBD"
                 "b");
}
