/*
 * Checks CMarkup through what it gives back: a document is parsed or built, a cursor is moved, an
 * edit is made, and the resulting text is compared byte for byte. The cursor holds a main element
 * and a child element below it; FindElem and FindChildElem search on from these two, while
 * IntoElem and OutOfElem shift the pair by one level. The order of calls within a test therefore
 * matters, and ASSERT guards steps that later lines stand on. The file tests put their files under
 * a temporary root and check contents, mode and owner there, and a subclass takes over the file
 * operations to show that Load and Save go through them.
 */
#include "platform/xml/Markup.h"
#include "platform/text/Utf.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <chrono>
#include <fcntl.h>
#include <future>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using Platform::Utf8ToWide;
using Platform::WideToUtf16Le;
using Platform::WideToUtf8;

namespace {

// Other stands between the two Items so that a search by name has something to pass over, and Skip
// does the same between the two Subs. CopiesAreIndependent compares GetDoc with this text, so its
// line breaks count too.
const wchar_t* const kWalkDoc =
    L"<Root ver=\"1\">\r\n"
    L"<Item id=\"a\">one</Item>\r\n"
    L"<Other/>\r\n"
    L"<Item id=\"b\"><Sub>x</Sub><Skip/><Sub>y</Sub></Item>\r\n"
    L"</Root>\r\n";

// A search starts after the current main element, so repeating one name walks through its matches:
// Item a, then past Other to Item b, then a miss.
TEST(MarkupCursor, FindContinuesAfterTheLastHitAndSkipsOtherNames)
{
    CMarkup m(kWalkDoc);
    ASSERT_TRUE(m.IsWellFormed()) << m.GetError();
    ASSERT_TRUE(m.FindElem(L"Root"));
    EXPECT_EQ(m.GetElemLevel(), 0);
    EXPECT_FALSE(m.FindElem()); // one root only
    // No child of Root has been searched for yet, so the next FindElem begins at the first child
    // and meets Item a.
    ASSERT_TRUE(m.IntoElem());
    ASSERT_TRUE(m.FindElem(L"Item"));
    EXPECT_EQ(m.GetAttrib(L"id"), L"a");
    EXPECT_EQ(m.GetData(), L"one");
    ASSERT_TRUE(m.FindElem(L"Item")); // skips Other
    EXPECT_EQ(m.GetAttrib(L"id"), L"b");
    EXPECT_EQ(m.GetElemLevel(), 1);
    EXPECT_FALSE(m.FindElem(L"Item"));
    EXPECT_EQ(m.GetAttrib(L"id"), L"b") << "a failed search keeps the position";

    // The level stays and only the place within it is forgotten, so two searches without a name
    // count from the first child: Item a, then Other.
    m.ResetMainPos();
    ASSERT_TRUE(m.FindElem());
    ASSERT_TRUE(m.FindElem());
    EXPECT_EQ(m.GetTagName(), L"Other");
}

TEST(MarkupCursor, ChildSearchIntoAndOutOf)
{
    CMarkup m(kWalkDoc);
    // The path names each level from the root down, and the element at its end becomes main. The
    // plain search after it goes on among the siblings, from Item a to Item b.
    ASSERT_TRUE(m.FindElem(L"/Root/Item"));
    EXPECT_EQ(m.GetAttrib(L"id"), L"a");
    ASSERT_TRUE(m.FindElem(L"Item"));
    // The child position moves on its own while Item b stays main: x, then y past Skip, then a
    // miss that leaves it on y, as the IntoElem below relies on.
    ASSERT_TRUE(m.FindChildElem(L"Sub"));
    EXPECT_EQ(m.GetChildData(), L"x");
    ASSERT_TRUE(m.FindChildElem(L"Sub"));
    EXPECT_EQ(m.GetChildData(), L"y");
    EXPECT_FALSE(m.FindChildElem(L"Sub"));

    ASSERT_TRUE(m.IntoElem()); // the child y becomes main
    EXPECT_EQ(m.GetTagName(), L"Sub");
    EXPECT_EQ(m.GetData(), L"y");
    EXPECT_EQ(m.GetElemLevel(), 2);
    // The element just left becomes the child again, so its data can still be read as child data
    // and the next child search starts behind it.
    ASSERT_TRUE(m.OutOfElem());
    EXPECT_EQ(m.GetAttrib(L"id"), L"b");
    EXPECT_EQ(m.GetChildData(), L"y");
    EXPECT_FALSE(m.FindChildElem()) << "the child search goes on after y";
    ASSERT_TRUE(m.OutOfElem());
    EXPECT_EQ(m.GetTagName(), L"Root");
    // Root is at level 0, so there is no element to go out to.
    EXPECT_FALSE(m.OutOfElem());

    // FindChildElem without a main element finds the main element first.
    m.ResetPos();
    ASSERT_TRUE(m.FindChildElem(L"Other"));
    EXPECT_EQ(m.GetTagName(), L"Root");
    EXPECT_EQ(m.GetChildTagName(), L"Other");
}

TEST(MarkupCursor, ChildSearchByAttributeContinuesAfterTheLastHit)
{
    // The d element has the wanted value under another tag, and the fourth element has no n at
    // all. The two l elements with the value b differ in k, which tells the checks below which of
    // them was hit.
    CMarkup m(L"<R><l n=\"a\"/><d n=\"b\"/><l n=\"b\" k=\"1\"/><l/><l n=\"b\" k=\"2\"/><l n=\"\u00e9\"/></R>");
    ASSERT_TRUE(m.FindElem());
    ASSERT_TRUE(m.FindChildElemByAttrib(L"l", L"n", L"b")) << "another tag with the value is passed over";
    EXPECT_EQ(m.GetChildAttrib(L"k"), L"1");
    ASSERT_TRUE(m.FindChildElemByAttrib(L"l", L"n", L"b"));
    EXPECT_EQ(m.GetChildAttrib(L"k"), L"2");
    EXPECT_FALSE(m.FindChildElemByAttrib(L"l", L"n", L"b"));
    EXPECT_EQ(m.GetChildAttrib(L"k"), L"2") << "a miss leaves the child where it was";
    // The child still stands on the second match, beyond the element without n, so the search has
    // to begin again from the front. It passes the l whose n is a and the one whose n is b before
    // it stops at the bare l.
    m.ResetChildPos();
    ASSERT_TRUE(m.FindChildElemByAttrib(L"l", L"n", L"")) << "a missing attribute reads as empty";
    EXPECT_EQ(m.GetChildAttrib(L"k"), L"");
    // This search goes on from the bare l, past the second b, to the last child.
    ASSERT_TRUE(m.FindChildElemByAttrib(L"l", L"n", L"\u00e9"));
    m.ResetChildPos();
    EXPECT_FALSE(m.FindChildElemByAttrib(L"l", L"n", L"B")) << "case counts";
}

TEST(MarkupCursor, SavedPositionsByName)
{
    CMarkup m(kWalkDoc);
    ASSERT_TRUE(m.FindElem());
    ASSERT_TRUE(m.IntoElem());
    ASSERT_TRUE(m.FindElem(L"Other"));
    // One position is saved under a name here and one without a name further down; neither
    // overwrites the other.
    m.SavePos(L"other");
    ASSERT_TRUE(m.FindElem(L"Item"));
    ASSERT_TRUE(m.FindChildElem(L"Sub"));
    // This position holds both main and child, Item b and its Sub x, so restoring it brings back
    // the child data as well.
    m.SavePos();
    // Only the current position is dropped here; the saved ones outlive it.
    m.ResetPos();
    ASSERT_TRUE(m.RestorePos(L"other"));
    EXPECT_EQ(m.GetTagName(), L"Other");
    ASSERT_TRUE(m.FindElem()) << "restored positions continue from there";
    EXPECT_EQ(m.GetAttrib(L"id"), L"b");
    ASSERT_TRUE(m.RestorePos());
    EXPECT_EQ(m.GetChildData(), L"x");
    EXPECT_FALSE(m.RestorePos(L"never saved"));

    // A saved position inside a removed element is gone, not dangling.
    ASSERT_TRUE(m.RestorePos(L"other"));
    ASSERT_TRUE(m.FindElem(L"Item"));
    // Item b is the main element of the unnamed position, so that position goes with it. Other
    // lies outside the removed element and can still be restored.
    ASSERT_TRUE(m.RemoveElem());
    EXPECT_FALSE(m.RestorePos());
    EXPECT_TRUE(m.RestorePos(L"other"));
}

TEST(MarkupAttributes, ByNameAndByIndex)
{
    CMarkup m(L"<E b=\"2\" a='1' c=\"x &amp; &quot;y&quot;\"/>");
    ASSERT_TRUE(m.FindElem());
    // Indexes follow the order of the start tag. An index outside 0 to 2, negative ones included,
    // gives an empty name.
    EXPECT_EQ(m.GetAttribName(0), L"b");
    EXPECT_EQ(m.GetAttribName(1), L"a");
    EXPECT_EQ(m.GetAttribName(2), L"c");
    EXPECT_EQ(m.GetAttribName(3), L"");
    EXPECT_EQ(m.GetAttribName(-1), L"");
    EXPECT_EQ(m.GetAttrib(L"c"), L"x & \"y\"");
    EXPECT_EQ(m.GetAttrib(L"missing"), L"");

    // A new value for an existing name keeps the attribute in its place, here the second, while a
    // new name goes to the end.
    ASSERT_TRUE(m.SetAttrib(L"a", 42));
    ASSERT_TRUE(m.SetAttrib(L"d", L"<'q'>"));
    // A refused name must leave no trace; the exact text compared below would show one.
    EXPECT_FALSE(m.SetAttrib(L"bad name", L"v"));
    EXPECT_FALSE(m.SetAttrib(L"", L"v"));
    // The edited start tag is written anew, so the single quotes around a become double ones. In d
    // the apostrophes become references too, because attribute values escape both kinds of quotes.
    EXPECT_EQ(m.GetDoc(), L"<E b=\"2\" a=\"42\" c=\"x &amp; &quot;y&quot;\" d=\"&lt;&apos;q&apos;&gt;\"/>");
    CMarkup back(m.GetDoc());
    ASSERT_TRUE(back.FindElem());
    EXPECT_EQ(back.GetAttrib(L"d"), L"<'q'>");
}

TEST(MarkupViews, WalkElementsAndAttributesAsUtf8)
{
    CMarkup empty;
    // A view that stands on nothing tests false, which is also how a walk recognises its end.
    EXPECT_FALSE(empty.GetRootView());

    // The comment before a, the text before b and the line break before c are all nodes that a
    // walk over elements has to step over.
    CMarkup doc(L"<r><!--c--><a n=\"caf\u00e9\" n2=\"&lt;x&gt;\">text<b/></a>\r\n<c/></r>");
    // The views do not need the cursor; it is moved here only so that c can be edited before the
    // walk.
    doc.FindElem();
    doc.FindChildElem(L"c");
    doc.SetChildAttrib(L"\u00fcnit", L"\U0001F600"); // an edited element reads the same way
    const CMarkup::ElemView r = doc.GetRootView();
    ASSERT_TRUE(r);
    EXPECT_EQ("r", r.Name());
    const CMarkup::ElemView a = r.FirstChild();
    ASSERT_TRUE(a) << "the comment is skipped";
    EXPECT_EQ("a", a.Name());
    // Views speak UTF-8, so U+00E9 comes back as the two bytes C3 A9, whereas the cursor methods
    // take and give wide text.
    EXPECT_EQ("caf\xC3\xA9", a.Attrib("n"));
    EXPECT_EQ("", a.Attrib("missing"));
    const CMarkup::AttribView first = a.FirstAttrib();
    ASSERT_TRUE(first);
    EXPECT_EQ("n", first.Name());
    // Next leads from one attribute to the following one in start tag order, so first can be asked
    // again and again without losing its place.
    EXPECT_EQ("n2", first.Next().Name());
    EXPECT_EQ("<x>", first.Next().Value()) << "unescaped";
    EXPECT_FALSE(first.Next().Next());
    EXPECT_EQ("b", a.FirstChild().Name()) << "text before it is skipped";
    EXPECT_FALSE(a.FirstChild().FirstChild());
    const CMarkup::ElemView c = a.Next();
    ASSERT_TRUE(c);
    EXPECT_EQ("c", c.Name());
    // The name is given in UTF-8 as well, and U+1F600 comes back as four bytes.
    EXPECT_EQ("\xF0\x9F\x98\x80", c.Attrib("\xC3\xBCnit"));
    EXPECT_FALSE(c.Next());
}

TEST(MarkupAttributes, LineBreaksAndTabsAreWrittenAsReferences)
{
    // A literal CR, LF or TAB in an attribute would come back from any
    // conforming reader as a space.
    const std::wstring value = L"a\r\nb\rc\nd\te\\n";
    CMarkup m(L"<E/>");
    ASSERT_TRUE(m.FindElem());
    ASSERT_TRUE(m.SetAttrib(L"v", value.c_str()));
    // CR LF becomes two references, 13 and then 10, so neither character is lost. The value ends
    // in a backslash and the letter n, which is no line break and stays as it is.
    EXPECT_EQ(m.GetDoc(), L"<E v=\"a&#13;&#10;b&#13;c&#10;d&#9;e\\n\"/>");
    CMarkup back(m.GetDoc());
    ASSERT_TRUE(back.FindElem());
    EXPECT_EQ(back.GetAttrib(L"v"), value);
}

TEST(MarkupText, EscapeAndUnescape)
{
    // Each row is checked both ways: escaping plain with its flags gives escaped, and unescaping
    // that gives plain back. The fourth row starts from text that already looks like a reference;
    // its ampersand is escaped again, so one unescape undoes exactly one level.
    struct Case {
        const wchar_t* plain;
        const wchar_t* escaped;
        int flags;
    } cases[] = {
        {L"a<b&c>d", L"a&lt;b&amp;c&gt;d", 0},
        {L"say \"hi\" 'x'", L"say \"hi\" 'x'", 0},
        {L"say \"hi\" 'x'", L"say &quot;hi&quot; &apos;x&apos;", MNF_ESCAPEQUOTES},
        {L"&amp;", L"&amp;amp;", 0},
        {L"\u00e9\U0001F600", L"\u00e9\U0001F600", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CMarkup::EscapeText(c.plain, c.flags), c.escaped);
        EXPECT_EQ(CMarkup::UnescapeText(c.escaped), c.plain);
    }
    // Decimal 65 is A and hexadecimal 42 is B; hexadecimal 1F600 shows that one reference can name
    // a character above U+FFFF.
    EXPECT_EQ(CMarkup::UnescapeText(L"&#65;&#x42;&#x1F600;"), L"AB\U0001F600");
    // An unknown name, a bare ampersand, a surrogate number and a number without digits stay as
    // they stand. Unescaping is lenient here, whereas SetDoc refuses a document with an unknown
    // name or a bare ampersand.
    EXPECT_EQ(CMarkup::UnescapeText(L"&foo; & &#xD800; &#;"), L"&foo; & &#xD800; &#;") << "not references";
}

TEST(MarkupText, DataReadsReferencesAndCdataAndWritesEscaped)
{
    CMarkup m(L"<R><D>a &lt; b &amp; &#65;&#x42; <![CDATA[<c>&amp;]]></D><P><Q/></P></R>");
    ASSERT_TRUE(m.FindChildElem(L"D"));
    // Data joins the pieces of text: references outside the CDATA section are resolved, while the
    // section is taken literally, so the five characters of the ampersand reference inside it
    // survive.
    EXPECT_EQ(m.GetChildData(), L"a < b & AB <c>&amp;");
    ASSERT_TRUE(m.FindChildElem(L"P"));
    EXPECT_EQ(m.GetChildData(), L"") << "an element with child elements has no data";
    EXPECT_FALSE(m.SetChildData(L"x")) << "nor can it take data";

    // The child P becomes main here, and D comes before it, so the position has to be reset before
    // the search for D can succeed.
    ASSERT_TRUE(m.IntoElem());
    m.ResetMainPos();
    ASSERT_TRUE(m.FindElem(L"D"));
    ASSERT_TRUE(m.SetData(L"1 < 2 & 3 > 2"));
    EXPECT_EQ(m.GetSubDoc(), L"<D>1 &lt; 2 &amp; 3 &gt; 2</D>");
    // With this flag the text goes into a CDATA section unescaped; the call above, without it,
    // writes references instead.
    ASSERT_TRUE(m.SetData(L"<x>", MNF_WITHCDATA));
    EXPECT_EQ(m.GetSubDoc(), L"<D><![CDATA[<x>]]></D>");
    ASSERT_TRUE(m.SetData(L"a]]>b", MNF_WITHCDATA));
    EXPECT_EQ(m.GetSubDoc(), L"<D>a]]&gt;b</D>") << "text that would end the section is escaped";
    // Empty data leaves neither text nor an empty section behind, so the element is written as
    // self-closing.
    ASSERT_TRUE(m.SetData(L""));
    EXPECT_EQ(m.GetSubDoc(), L"<D/>");
}

TEST(MarkupBuild, AddedElementsGiveExactText)
{
    CMarkup m;
    // A document without a root does not count as well formed, though it can be built up from
    // here.
    EXPECT_FALSE(m.IsWellFormed());
    EXPECT_FALSE(m.AddChildElem(L"A")) << "no main element";
    // The new element becomes main, so the attribute and the children below go to Root without a
    // search.
    ASSERT_TRUE(m.AddElem(L"Root"));
    EXPECT_EQ(m.GetDoc(), L"<Root/>\r\n");
    EXPECT_FALSE(m.AddElem(L"Second")) << "one root only";
    EXPECT_FALSE(m.InsertElem(L"Second"));
    ASSERT_TRUE(m.SetAttrib(L"v", L"1"));
    ASSERT_TRUE(m.AddChildElem(L"A", L"x<y"));
    ASSERT_TRUE(m.AddChildElem(L"C"));
    // The new element goes in front of the current child and becomes the child itself. So B lands
    // before C, the attribute k lands on B, and B0 lands before B.
    ASSERT_TRUE(m.InsertChildElem(L"B")); // before C
    ASSERT_TRUE(m.SetChildAttrib(L"k", 7));
    ASSERT_TRUE(m.InsertChildElem(L"B0"));
    // A name may not begin with a digit, and the refused child must not show in the text below.
    EXPECT_FALSE(m.AddChildElem(L"1bad"));
    // The first child turned the self-closing Root into a pair of tags, with a line break after
    // the start tag and one after each child.
    EXPECT_EQ(m.GetDoc(), L"<Root v=\"1\">\r\n<A>x&lt;y</A>\r\n<B0/>\r\n<B k=\"7\"/>\r\n<C/>\r\n</Root>\r\n");

    ASSERT_TRUE(m.IntoElem()); // main = B0
    ASSERT_TRUE(m.RemoveElem());
    EXPECT_EQ(m.GetTagName(), L"A") << "removal moves to the previous sibling";
    // AddElem puts the new element behind the main one, so After comes between A and B. It becomes
    // main, and the search for C goes on from it.
    ASSERT_TRUE(m.AddElem(L"After", L"2")); // after A
    ASSERT_TRUE(m.FindElem(L"C"));
    ASSERT_TRUE(m.InsertElem(L"BeforeC"));
    ASSERT_TRUE(m.OutOfElem());
    // Leaving the level made BeforeC the child, and A lies in front of it, so the child search
    // must start again.
    m.ResetChildPos();
    ASSERT_TRUE(m.FindChildElem(L"A"));
    ASSERT_TRUE(m.RemoveChildElem());
    EXPECT_EQ(m.GetChildTagName(), L"") << "the first child has no previous sibling";
    EXPECT_EQ(m.GetDoc(), L"<Root v=\"1\">\r\n<After>2</After>\r\n<B k=\"7\"/>\r\n<BeforeC/>\r\n<C/>\r\n</Root>\r\n");
    EXPECT_TRUE(m.IsWellFormed());
}

TEST(MarkupBuild, ElementsAddedWithoutLineBreaks)
{
    CMarkup m;
    ASSERT_TRUE(m.AddElem(L"processLogMessage"));
    // The flag drops the line break after the parent's start tag as well as the one after the
    // child. The break at the end of the text belongs to the root, which was added without the
    // flag. The empty data of tid gives a self-closing element.
    ASSERT_TRUE(m.AddChildElem(L"messageType", L"2", MNF_WITHNOLINES));
    ASSERT_TRUE(m.AddChildElem(L"component", L"App.CFoo", MNF_WITHNOLINES));
    ASSERT_TRUE(m.AddChildElem(L"tid", L"", MNF_WITHNOLINES));
    ASSERT_TRUE(m.AddChildElem(L"message", L"a<b", MNF_WITHNOLINES));
    EXPECT_EQ(m.GetDoc(), L"<processLogMessage><messageType>2</messageType><component>App.CFoo</component>"
                          L"<tid/><message>a&lt;b</message></processLogMessage>\r\n");
}

TEST(MarkupBuild, EditsOfAParsedDocumentKeepItsLayout)
{
    CMarkup m(L"<R>\n  <A/>\n  <C/>\n</R>");
    ASSERT_TRUE(m.FindElem());
    ASSERT_TRUE(m.IntoElem());
    ASSERT_TRUE(m.FindElem(L"A"));
    ASSERT_TRUE(m.AddElem(L"B"));
    // B goes in behind the white space that follows A, so it takes the indent that C had, and the
    // CR LF written after B puts C at the start of its line.
    EXPECT_EQ(m.GetDoc(), L"<R>\n  <A/>\n  <B/>\r\n<C/>\n</R>");
    // Removing B takes the CR LF after it along, which gives back the starting text exactly. A,
    // the previous sibling, becomes main for the next removal.
    ASSERT_TRUE(m.RemoveElem());
    EXPECT_EQ(m.GetDoc(), L"<R>\n  <A/>\n  <C/>\n</R>");
    ASSERT_TRUE(m.RemoveElem()); // A, with the line break after it
    EXPECT_EQ(m.GetDoc(), L"<R>\n  <C/>\n</R>");
}

// Odd spacing, both quotes, references and comments must come back as
// they were, also around an element that was edited.
const wchar_t* const kOddDoc =
    L"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n"
    L"<!-- head -->\n"
    L"<Root  x = 'a\"b' >\n"
    L"\t<Item  a='1'   b=\"two &amp; three\" >text &#65; <![CDATA[<raw>]]><!-- c --></Item >\n"
    L"\t<Empty   />\n"
    L"\t<Deep><In k='v'>&lt;</In></Deep>\n"
    L"</Root >\n";

TEST(MarkupSubDoc, ParsedTextComesBackExactly)
{
    // The declaration names an encoding although the text is already wide; it comes back as it
    // stands, like the comment after it.
    CMarkup m(kOddDoc);
    ASSERT_TRUE(m.IsWellFormed()) << m.GetError();
    EXPECT_EQ(m.GetDoc(), kOddDoc);
    ASSERT_TRUE(m.FindElem(L"Root"));
    ASSERT_TRUE(m.FindChildElem(L"Item"));
    const std::wstring item =
        L"<Item  a='1'   b=\"two &amp; three\" >text &#65; <![CDATA[<raw>]]><!-- c --></Item >";
    EXPECT_EQ(m.GetChildSubDoc(), item);
    // The comment inside Item adds nothing to its data and does not count as a child element, so
    // the data can still be read.
    EXPECT_EQ(m.GetChildData(), L"text A <raw>");

    // Two start tags are edited at different depths, Empty right below Root and In below Deep, to
    // show that the bytes of Deep around the inner edit stay as well.
    ASSERT_TRUE(m.FindChildElem(L"Empty"));
    ASSERT_TRUE(m.SetChildAttrib(L"c", L"1"));
    ASSERT_TRUE(m.FindChildElem(L"Deep"));
    ASSERT_TRUE(m.IntoElem());
    ASSERT_TRUE(m.FindChildElem(L"In"));
    ASSERT_TRUE(m.SetChildAttrib(L"k", L"w"));
    ASSERT_TRUE(m.OutOfElem());
    // The expected text is the source with single tags swapped, so each byte outside the swapped
    // tags is compared too. The counts 11, 10 and 18 used below are the lengths of the source tags
    // being replaced.
    std::wstring expected = kOddDoc;
    expected.replace(expected.find(L"<Empty   />"), 11, L"<Empty c=\"1\"/>");
    expected.replace(expected.find(L"<In k='v'>"), 10, L"<In k=\"w\">");
    EXPECT_EQ(m.GetDoc(), expected);

    // The child stands on Deep, behind Item, so the search has to start over.
    m.ResetChildPos();
    ASSERT_TRUE(m.FindChildElem(L"Item"));
    EXPECT_EQ(m.GetChildSubDoc(), item) << "an untouched sibling keeps its bytes";
    ASSERT_TRUE(m.SetAttrib(L"y", L"2"));
    // The value of x held a plain double quote between single quotes. Written between double
    // quotes it needs a reference, or it would end the value early. The end tag of Root keeps its
    // extra space.
    expected.replace(expected.find(L"<Root  x = 'a\"b' >"), 18, L"<Root x=\"a&quot;b\" y=\"2\">");
    EXPECT_EQ(m.GetDoc(), expected) << "only the edited start tag is written anew";
}

TEST(MarkupSubDoc, AddSubDocAndSetElemContent)
{
    CMarkup m(L"<HAUL>\r\n<Manifest Name=\"a\"/>\r\n</HAUL>\r\n");
    ASSERT_TRUE(m.FindElem());
    ASSERT_TRUE(m.IntoElem());
    ASSERT_TRUE(m.FindElem(L"Manifest"));
    const wchar_t* entry = L"<Manifest  Name='b'><Job Status = \"1\"/></Manifest>";
    // The markup goes in behind the main element, and its own root becomes main, which is why
    // GetSubDoc and GetAttrib answer for the new entry. Its double space and single quotes are
    // kept as given.
    ASSERT_TRUE(m.AddSubDoc(entry));
    EXPECT_EQ(m.GetSubDoc(), entry);
    EXPECT_EQ(m.GetAttrib(L"Name"), L"b");
    EXPECT_EQ(m.GetDoc(), std::wstring(L"<HAUL>\r\n<Manifest Name=\"a\"/>\r\n") + entry + L"\r\n</HAUL>\r\n");
    // These failures must leave the document and the position alone, since the lines below go on
    // with the entry just added.
    EXPECT_FALSE(m.AddSubDoc(L"<x>")) << "markup that does not parse";
    EXPECT_FALSE(m.GetError().empty());
    // Two elements side by side are refused although each is well formed: a sub-document has one
    // root.
    EXPECT_FALSE(m.AddSubDoc(L"<a/><b/>"));

    // Finding Job first gives the child position something to lose when the content is replaced.
    ASSERT_TRUE(m.FindChildElem(L"Job"));
    // Content is a fragment, so text may stand beside elements at its top level, unlike in a whole
    // document.
    ASSERT_TRUE(m.SetElemContent(L"x &lt; <b  q='1'>y</b>tail"));
    EXPECT_EQ(m.GetChildTagName(), L"") << "the old children are gone";
    EXPECT_EQ(m.GetSubDoc(), L"<Manifest  Name='b'>x &lt; <b  q='1'>y</b>tail</Manifest>");
    ASSERT_TRUE(m.FindChildElem(L"b"));
    EXPECT_EQ(m.GetChildData(), L"y");
    EXPECT_FALSE(m.SetElemContent(L"<open>")) << "a fragment that does not parse";
    // The argument is markup, not plain text, so a bare ampersand is an error here, while SetData
    // would have escaped it.
    EXPECT_FALSE(m.SetElemContent(L"a & b"));
    EXPECT_EQ(m.GetSubDoc(), L"<Manifest  Name='b'>x &lt; <b  q='1'>y</b>tail</Manifest>") << "unchanged";
    ASSERT_TRUE(m.SetElemContent(L"a&lt;b"));
    EXPECT_EQ(m.GetData(), L"a<b");
    // Empty content makes the element self-closing again, yet the rest of its start tag keeps its
    // spacing and quotes.
    ASSERT_TRUE(m.SetElemContent(L""));
    EXPECT_EQ(m.GetSubDoc(), L"<Manifest  Name='b'/>");

    CMarkup empty;
    // In an empty document the sub-document becomes the root. Its XML declaration is dropped, and
    // a line break is added after the element.
    ASSERT_TRUE(empty.AddSubDoc(L"<?xml version='1.0'?><R a='1'/>"));
    EXPECT_EQ(empty.GetDoc(), L"<R a='1'/>\r\n");
}

TEST(MarkupDocument, MalformedDocumentsFailWithAReason)
{
    // The last row passes its length, 8, because a string built from the literal alone would stop
    // at the NUL and test a mere unclosed start tag instead.
    const std::wstring cases[] = {
        L"<a>",                                       // unclosed
        L"<a><b></a>",                                // mismatched
        L"<a>&foo;</a>",                              // unknown entity
        L"<a>x & y</a>",                              // bare ampersand
        L"<a>&#0;</a>",                               // reference to no character
        L"<a/><b/>",                                  // two roots
        L"text<a/>",                                  // text outside the root
        L"<a/>tail",                                  //
        L"<a x='1",                                   // truncated
        L"",                                          // empty
        L"   \r\n",                                   // blank
        L"\x01\x02\x7f\xfffd garbage",                // binary garbage
        L"<a b='1' b='2'/>",                          // repeated attribute
        L"<a b='<'/>",                                // '<' in a value
        L"<!DOCTYPE a [<!ENTITY x 'boom'>]><a>&x;</a>", // declared entity: never expanded
        std::wstring(L"<a>\0</a>", 8),                // NUL
    };
    for (const std::wstring& text : cases) {
        CMarkup m;
        EXPECT_FALSE(m.SetDoc(text)) << WideToUtf8(text);
        EXPECT_FALSE(m.GetError().empty()) << WideToUtf8(text);
        EXPECT_FALSE(m.IsWellFormed());
        EXPECT_EQ(m.GetDoc(), L"") << "nothing of a bad document is kept";
        EXPECT_FALSE(m.FindElem());
        // The UTF-8 parse refuses it by the same rules, for the same reason.
        pugi::xml_document tree;
        std::wstring error;
        EXPECT_FALSE(CMarkup::ParseUtf8(WideToUtf8(text), tree, error)) << WideToUtf8(text);
        // The message can name a line, so both parsers have to agree on the position as well as on
        // the wording.
        EXPECT_EQ(error, m.GetError()) << WideToUtf8(text);
        EXPECT_FALSE(tree.first_child()) << WideToUtf8(text);
    }
    pugi::xml_document tree;
    // The old text shows that a successful parse clears the error, so a caller can reuse one
    // string.
    std::wstring error = L"stale";
    ASSERT_TRUE(CMarkup::ParseUtf8(WideToUtf8(kWalkDoc), tree, error));
    EXPECT_EQ(error, L"");
    EXPECT_STREQ(tree.document_element().name(), "Root");
    EXPECT_STREQ(tree.document_element().child("Item").child_value(), "one");
    CMarkup m;
    EXPECT_FALSE(m.SetDoc(L"<a>\n <b></a>"));
    EXPECT_NE(m.GetError().find(L"line 2"), std::wstring::npos) << WideToUtf8(m.GetError());
    EXPECT_TRUE(m.SetDoc(L"<a/>"));
    EXPECT_TRUE(m.GetError().empty());
    // A null pointer is a failed parse like the others, and it also discards the document set two
    // lines above.
    EXPECT_FALSE(m.SetDoc(nullptr));
    EXPECT_FALSE(m.IsWellFormed()) << "a failed parse replaces the previous document";
}

// Parsing, walking, changing and copying a deep document recurse nowhere:
// on a thread with a small stack, a nesting that a call per level would
// need many times that stack for works.
TEST(MarkupDocument, DeepNestingNeedsNoStack)
{
    // Each level takes 7 characters, 3 for the start tag and 4 for the end tag, so the text is
    // 280000 characters long.
    constexpr int kDepth = 40000;
    constexpr std::size_t kStack = 256 * 1024; // a call of even 16 bytes per level needs 640 KB
    std::wstring text;
    for (int i = 0; i < kDepth; ++i)
        text += L"<a>";
    for (int i = 0; i < kDepth; ++i)
        text += L"</a>";
    // The thread receives one pointer, so its input and results share a struct. It only records;
    // the checks follow after the join, because a failing ASSERT returns from its function without
    // a value, which the thread function cannot do.
    struct {
        const std::wstring* text;
        bool parsed = false, found = false, set = false, reparsed = false;
        int level = 0, copyLevel = 0;
        std::size_t docSize = 0;
        std::wstring error;
    } run;
    run.text = &text;
    // The stack size is the point of the test, and std::thread has no way to set it, hence the
    // pthread calls.
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, kStack), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* arg) -> void* {
                      auto& r = *static_cast<decltype(run)*>(arg);
                      CMarkup m;
                      r.parsed = m.SetDoc(*r.text);
                      r.error = m.GetError();
                      r.found = r.parsed && m.FindElem();
                      // Each turn makes the child just found the main element, one level further
                      // down. The outermost element is at level 0, so 40000 elements end at level
                      // 39999.
                      while (m.FindChildElem())
                          m.IntoElem();
                      r.level = m.GetElemLevel();
                      r.set = m.SetAttrib(L"deepest", L"1");
                      // The cursor stands on the innermost element at this moment, so the copy has
                      // to carry over a position at full depth, not just the tree.
                      CMarkup copy(m);
                      r.copyLevel = copy.GetElemLevel();
                      const std::wstring doc = copy.GetDoc();
                      r.docSize = doc.size();
                      CMarkup again;
                      r.reparsed = again.SetDoc(doc);
                      // Leaving the function destroys the three deep documents on this same small
                      // stack, so their destructors are covered too.
                      return nullptr;
                  },
                  &run),
              0);
    // The thread works on run and text, which are locals of this test, so it must have ended
    // before the checks below can leave the function.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    ASSERT_TRUE(run.parsed) << WideToUtf8(run.error);
    ASSERT_TRUE(run.found);
    EXPECT_EQ(run.level, kDepth - 1);
    EXPECT_TRUE(run.set);
    EXPECT_EQ(run.copyLevel, kDepth - 1);
    // The attribute adds 12 characters: a space, the 7 letters of the name, the equals sign, two
    // quotes and the digit. No other byte may change, so the innermost element also keeps its
    // separate end tag.
    EXPECT_EQ(run.docSize, text.size() + 12);
    EXPECT_TRUE(run.reparsed);
}

TEST(MarkupDocument, CopiesAreIndependent)
{
    CMarkup a(kWalkDoc);
    ASSERT_TRUE(a.FindElem());
    ASSERT_TRUE(a.FindChildElem(L"Other"));
    a.SavePos(L"s");
    // The copy takes the current position along, with the child on Other, so the removal below
    // needs no search of its own.
    CMarkup b(a);
    EXPECT_EQ(b.GetChildTagName(), L"Other");
    ASSERT_TRUE(b.RemoveChildElem());
    ASSERT_TRUE(b.SetAttrib(L"ver", L"2"));
    EXPECT_EQ(a.GetDoc(), kWalkDoc);
    EXPECT_TRUE(a.RestorePos(L"s"));
    EXPECT_EQ(a.GetChildTagName(), L"Other");
    // Other was removed from b alone, so the position saved on it is gone there, while a could
    // still restore it.
    EXPECT_FALSE(b.RestorePos(L"s"));

    CMarkup moved(std::move(b));
    EXPECT_EQ(moved.GetAttrib(L"ver"), L"2");
    EXPECT_FALSE(b.IsWellFormed()); // NOLINT(bugprone-use-after-move): left empty and usable
    // Adding a root fails where one exists, so success here shows that the moved-from object holds
    // an empty document again.
    EXPECT_TRUE(b.AddElem(L"New"));
}

class MarkupFileTest : public QvTest::CTempRootTest {};

TEST_F(MarkupFileTest, LoadsEachEncodingAndSavesUtf16AsUtf16)
{
    // The three characters in v take two, three and four bytes in UTF-8, and the last one takes
    // two units in UTF-16, so a mistake in decoding shows in the text.
    const std::wstring text = L"<R v=\"\u00e9\u20ac\U0001F600\">x</R>";
    // bytes is what the file holds and format what GetDocFormat must report; UTF-8 gives 0 with or
    // without a mark.
    struct Case {
        const char* name;
        std::string bytes;
        int format;
    } cases[] = {
        {"plain.xml", WideToUtf8(text), 0},
        {"bom8.xml", "\xEF\xBB\xBF" + WideToUtf8(text), 0},
        {"le.xml", "\xFF\xFE" + WideToUtf16Le(text), MDF_UTF16LEFILE},
    };
    for (const Case& c : cases) {
        const std::string path = Root() + "/" + c.name;
        QvTest::WriteFileBytes(path, c.bytes);
        CMarkup m;
        ASSERT_TRUE(m.Load(Utf8ToWide(path))) << c.name << ": " << WideToUtf8(m.GetError());
        EXPECT_EQ(m.GetDoc(), text) << c.name;
        EXPECT_EQ(m.GetDocFormat(), c.format) << c.name;
        ASSERT_TRUE(m.Save(Utf8ToWide(path)));
        // The UTF-16 file has to come back byte for byte with its mark, while bom8.xml comes back
        // three bytes shorter.
        const std::string expected = c.format ? c.bytes : WideToUtf8(text); // UTF-8 without a mark
        EXPECT_EQ(QvTest::ReadFileBytes(path), expected) << c.name;
    }
    // The big-endian file is put together by hand, high byte first: U+20AC gives 20 and then AC.
    std::string be = "\xFE\xFF";
    for (char16_t u : Platform::WideToUtf16(text)) {
        be += static_cast<char>(u >> 8);
        be += static_cast<char>(u & 0xFF);
    }
    QvTest::WriteFileBytes(Root() + "/be.xml", be);
    CMarkup m;
    ASSERT_TRUE(m.Load(Utf8ToWide(Root() + "/be.xml")));
    EXPECT_EQ(m.GetDoc(), text);
    // Nothing sets a format between Load and Save, so the byte order has to be remembered from the
    // file that was read.
    ASSERT_TRUE(m.Save(Utf8ToWide(Root() + "/be.xml")));
    EXPECT_EQ(QvTest::ReadFileBytes(Root() + "/be.xml"), be);
}

TEST_F(MarkupFileTest, FileFailuresAreReported)
{
    CMarkup m(L"<R/>");
    // The directory none does not exist, so the same path serves for a failed read and a failed
    // write.
    const std::wstring missing = Utf8ToWide(Root() + "/none/x.xml");
    EXPECT_FALSE(m.Load(missing));
    EXPECT_NE(m.GetError().find(missing), std::wstring::npos);
    EXPECT_FALSE(m.IsWellFormed());
    // The failed Load emptied the document. A fresh one makes sure that the path is the reason why
    // Save fails.
    ASSERT_TRUE(m.SetDoc(L"<R/>"));
    EXPECT_FALSE(m.Save(missing));
    EXPECT_FALSE(m.GetError().empty());

    QvTest::WriteFileBytes(Root() + "/bad.xml", "<R><unclosed></R>");
    EXPECT_FALSE(m.Load(Utf8ToWide(Root() + "/bad.xml")));
    EXPECT_NE(m.GetError().find(L"line 1"), std::wstring::npos);
}

// Load reads regular files only, of bounded size, and never waits: a
// symbolic link (not followed), a FIFO without a writer, a device and a
// (sparse) file past the limit each fail at once with their reason and
// leave an empty document.
TEST_F(MarkupFileTest, LoadReadsOnlyRegularFilesOfBoundedSize)
{
    const std::string good = Root() + "/good.xml";
    QvTest::WriteFileBytes(good, "<R/>");
    const std::string link = Root() + "/link.xml", fifo = Root() + "/fifo.xml", big = Root() + "/big.xml";
    ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    QvTest::WriteFileBytes(big, "<R/>");
    // Growing the file this way leaves a hole instead of written data, so a file one byte past the
    // limit takes hardly any disk space.
    ASSERT_EQ(truncate(big.c_str(), static_cast<off_t>(CMarkup::kMaxFileSize) + 1), 0);
    const struct {
        std::string path;
        const wchar_t* reason;
    } cases[] = {
        {link, L"symbolic link"},
        {fifo, L"not a regular file"},
        {"/dev/zero", L"not a regular file"},
        {big, L"larger than 67108864 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Starting from a loaded document shows that a failed Load empties it, not merely that it
        // adds nothing.
        CMarkup m(L"<Old/>");
        // Load runs on a thread of its own so that a blocked open is reported after 20 seconds
        // instead of hanging the whole run.
        auto load = std::async(std::launch::async, [&] { return m.Load(Utf8ToWide(c.path)); });
        if (load.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // A writer that comes and goes lets the open through to an end of file.
            const int fd = open(c.path.c_str(), O_WRONLY | O_NONBLOCK);
            // The open does not wait either: on a FIFO that nobody is reading it fails at once, so
            // there may be no descriptor to close.
            if (fd >= 0)
                close(fd);
            ADD_FAILURE() << "Load blocked";
            // The task holds a reference to m, which lives in this turn of the loop, so the turn
            // must not end before the task does.
            load.wait();
            continue;
        }
        EXPECT_FALSE(load.get());
        EXPECT_FALSE(m.IsWellFormed());
        EXPECT_NE(m.GetError().find(Utf8ToWide(c.path)), std::wstring::npos) << WideToUtf8(m.GetError());
        EXPECT_NE(m.GetError().find(c.reason), std::wstring::npos) << WideToUtf8(m.GetError());
    }
    CMarkup m;
    EXPECT_TRUE(m.Load(Utf8ToWide(good))) << "the file itself loads";
}

// Save rewrites the file as an editor would: through a symbolic link (of
// its own) to the file it names, with the old file's mode and owner.
TEST_F(MarkupFileTest, SaveWritesTheFileALinkNamesAndKeepsModeAndOwner)
{
    const std::string target = Root() + "/target.xml";
    const std::string link = Root() + "/link.xml";
    QvTest::WriteFileBytes(target, "<old/>");
    // 0640 differs both from the 0644 a new file commonly gets and from the 0600 of a temporary
    // one, so a lost mode would show.
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    // Only root may give a file to another user, so the owner is checked just in that case. The
    // numbers need not belong to an account.
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(target.c_str(), 4321, 4322), 0);
    }
    // The link holds a relative name, which counts from the directory of the link and not from the
    // working directory.
    ASSERT_EQ(symlink("target.xml", link.c_str()), 0);

    CMarkup m(L"<new/>");
    ASSERT_TRUE(m.Save(Utf8ToWide(link))) << WideToUtf8(m.GetError());
    struct stat st {};
    // lstat describes the link itself and stat the file behind it, so the two calls check separate
    // things.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is kept";
    EXPECT_EQ(QvTest::ReadFileBytes(target), "<new/>");
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    // The mask leaves the permission, set-id and sticky bits and drops the file type, which
    // st_mode carries as well.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 4321u);
        EXPECT_EQ(st.st_gid, 4322u);
    }

    // Another user's link is replaced, not written through.
    if (root) {
        // lchown changes the link itself, whereas chown would follow it and change the target.
        ASSERT_EQ(lchown(link.c_str(), 4321, 4321), 0);
        ASSERT_TRUE(m.SetDoc(L"<planted/>"));
        ASSERT_TRUE(m.Save(Utf8ToWide(link)));
        ASSERT_EQ(lstat(link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u) << "nor takes the owner of what it points to";
        // The target still holds what the first Save wrote through the link.
        EXPECT_EQ(QvTest::ReadFileBytes(target), "<new/>");
    }

    // A link to nothing is refused rather than replaced by a file.
    const std::string dangling = Root() + "/dangling.xml";
    ASSERT_EQ(symlink("missing/none.xml", dangling.c_str()), 0);
    EXPECT_FALSE(m.Save(Utf8ToWide(dangling)));
    EXPECT_FALSE(m.GetError().empty());
    // The failed Save must not have touched the link, which lstat can see even though it leads
    // nowhere.
    ASSERT_EQ(lstat(dangling.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// Keeps files behind a marker with every byte inverted, as a subclass
// that encrypts would.
class CInvertingMarkup : public CMarkup {
public:
    // Sets text only on success. A file without the marker is refused with a reason, given through
    // result when that is not null.
    bool ReadTextFile(const std::wstring& path, std::wstring& text, std::wstring* result) override
    {
        const std::string bytes = QvTest::ReadFileBytes(WideToUtf8(path));
        // The comparison covers at most the first four bytes, so a file shorter than the marker
        // simply does not match.
        if (bytes.compare(0, 4, "INV:") != 0) {
            if (result)
                *result = L"not inverted";
            return false;
        }
        std::string plain = bytes.substr(4);
        // Inverting a byte twice gives it back: 3C is stored as C3 and becomes 3C again here.
        for (char& c : plain)
            c = static_cast<char>(~c);
        text = Utf8ToWide(plain);
        return true;
    }
    // The marker goes in front without being inverted, so that ReadTextFile can test for it before
    // it undoes anything.
    bool WriteTextFile(const std::wstring& path, const std::wstring& text, std::wstring*) override
    {
        std::string bytes = WideToUtf8(text);
        for (char& c : bytes)
            c = static_cast<char>(~c);
        QvTest::WriteFileBytes(WideToUtf8(path), "INV:" + bytes);
        return true;
    }
};

TEST_F(MarkupFileTest, SubclassFileOperationsCarryLoadAndSave)
{
    const std::wstring path = Utf8ToWide(Root() + "/Repository.xml");
    CInvertingMarkup out;
    ASSERT_TRUE(out.AddElem(L"Repository"));
    ASSERT_TRUE(out.AddChildElem(L"level"));
    ASSERT_TRUE(out.SetChildAttrib(L"name", L"A"));
    ASSERT_TRUE(out.Save(path));
    // Reading the bytes directly shows that Save went through the override: the marker is in
    // front, and the element name appears nowhere in plain form.
    const std::string raw = QvTest::ReadFileBytes(WideToUtf8(path));
    ASSERT_EQ(raw.compare(0, 4, "INV:"), 0);
    EXPECT_EQ(raw.find("Repository"), std::string::npos);

    // A second object does the loading, so an equal text has to come from the file and not from
    // state left in the first.
    CInvertingMarkup in;
    ASSERT_TRUE(in.Load(path)) << WideToUtf8(in.GetError());
    EXPECT_EQ(in.GetDoc(), out.GetDoc());
    CMarkup plain;
    EXPECT_FALSE(plain.Load(path)) << "the inverted bytes are no XML";

    // The file now holds plain XML, and it is the override that refuses it; the reason it gives
    // arrives in GetError unchanged.
    QvTest::WriteFileBytes(WideToUtf8(path), "<Repository/>");
    EXPECT_FALSE(in.Load(path));
    EXPECT_EQ(in.GetError(), L"not inverted");
}

} // namespace
