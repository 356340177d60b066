#include "engine/script/ScriptLocalData.h"
#include "platform/text/Utf.h"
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
    CMarkup m(xml);
    Pairs out;
    EXPECT_TRUE(m.FindElem(L"ScriptLocalData")) << Platform::WideToUtf8(xml);
    while (m.FindChildElem()) {
        EXPECT_EQ(m.GetChildTagName(), L"Data");
        out.emplace_back(m.GetChildAttrib(L"Name"), m.GetChildAttrib(L"Value"));
    }
    return out;
}

TEST(ScriptLocalData, PutAddsOnceAndThenChangesTheValue)
{
    CScriptLocalData data;
    EXPECT_TRUE(data.IsUsable());
    EXPECT_EQ(Elements(data.GetXml()), Pairs{});

    EXPECT_TRUE(data.Put(L"Event", L"Logon"));
    EXPECT_EQ(Elements(data.GetXml()), (Pairs{{L"Event", L"Logon"}}));
    EXPECT_TRUE(data.PutInt(L"Count", -42));
    EXPECT_TRUE(data.Put(L"Event", L""));
    EXPECT_EQ(Elements(data.GetXml()), (Pairs{{L"Event", L""}, {L"Count", L"-42"}}));

    std::wstring v = L"untouched";
    EXPECT_TRUE(data.Get(L"Event", v));
    EXPECT_EQ(v, L"");
    EXPECT_FALSE(data.Get(L"event", v)) << "names compare exactly";
    EXPECT_EQ(v, L"") << "a miss leaves the output as it was";

    // A control character would leave a document that no longer parses.
    const std::wstring before = data.GetXml();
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
    for (std::size_t i = 0; i < std::size(values); ++i)
        ASSERT_TRUE(data.Put(L"v" + std::to_wstring(i), values[i]));
    const std::wstring xml = data.GetXml();

    CScriptLocalData reloaded(xml);
    ASSERT_TRUE(reloaded.IsUsable()) << Platform::WideToUtf8(reloaded.GetError());
    EXPECT_EQ(reloaded.GetXml(), xml);

    // A reader that normalises attribute white space, as XML readers must.
    const std::string utf8 = Platform::WideToUtf8(xml);
    pugi::xml_document strict;
    ASSERT_TRUE(strict.load_string(utf8.c_str(), pugi::parse_default));
    pugi::xml_node node = strict.child("ScriptLocalData").first_child();
    for (std::size_t i = 0; i < std::size(values); ++i) {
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
        std::wstring v = L"keep";
        int n = 9;
        EXPECT_FALSE(data.Get(L"a", v)) << what;
        EXPECT_FALSE(data.GetInt(L"a", n)) << what;
        EXPECT_EQ(v, L"keep");
        EXPECT_EQ(n, 0);
        EXPECT_EQ(data.GetXml(), text) << "given back unchanged";
    }
    std::string log;
    for (const std::string& name : Files("out"))
        log += Read(name);
    EXPECT_NE(log.find("does not parse"), std::string::npos) << log;
    EXPECT_NE(log.find("root element \"Other\""), std::string::npos) << log;
    EXPECT_NE(log.find("Value \"a\" not stored"), std::string::npos) << log;
}

} // namespace
