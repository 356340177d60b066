// Skin files, the skin folders and the resolution of icon names.
#include "systray/skins/SkinDef.h"
#include "systray/skins/SkinPaths.h"
#include "systray/tests/TrayTestSupport.h"

#include "platform/text/Utf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using namespace SysTray;

// Both forms define the id "both" for 1033, so a lookup that strays into the wrong form shows up
// as "other form". The string is raw: the \n in it is a backslash and an n until the reader turns
// it into a line break. The height is no number, one language name holds a quote, and 2052 is
// empty. Several tests below rely on these details, so a change here has to be followed through
// all of them.
const char kSkinXml[] = R"(<skin name="Tray">
  <languages><language name="1033" id="en" default="yes"/></languages>
  <form name="other"><language name="1033"><string id="both" value="other form"/></language></form>
  <form name="main" default="yes" width="200" height="x" clipping="no" position="10,20" movable="no"
        frameType="thin" resizeMode="none">
    <language name="1033">
      <string id="both" value="lower" Value="upper"/>
      <string id="upperOnly" Value="Upper only"/>
      <string id="emptyLower" value="" Value="fallback"/>
      <string id="lines" value="one\ntwo"/>
      <string id="dup" value="first"/>
      <unknown id="dup" value="ignored"/>
      <string id="dup" value="second"/>
      <font id="f" innerText="a\nb"/>
      <img name="i" src="pic.png"/>
    </language>
    <language name="q&quot;uote"><string id="both" value="quoted"/></language>
    <language name="2052"/>
  </form>
</skin>)";

// The tests build their skin files and folders below Root(), so that each path they expect can be
// spelled out from there.
class TraySkin : public QvTest::CTempRootTest {
protected:
    // Returns the path in wide form because CSkinDef takes it so, while the file helpers work with
    // UTF-8.
    std::wstring Write(const std::string& name, const std::string& bytes)
    {
        QvTest::WriteFileBytes(Root() + "/" + name, bytes);
        return Platform::Utf8ToWide(Root() + "/" + name);
    }
    // With -p, parents are made as needed and a folder that is already there is no error. The
    // single quotes keep spaces in the path together, but a path with a single quote in it would
    // break the command. A failed ASSERT leaves only this helper; the calling test runs on.
    void MakeFolder(const std::string& rel) { ASSERT_EQ(0, ::system(("mkdir -p '" + Root() + "/" + rel + "'").c_str())); }
};

TEST_F(TraySkin, EntriesOfTheDefaultFormPerLanguage)
{
    // The empty second argument names no form, so the one marked default="yes" is taken.
    CSkinDef skin(Write("tray.skn", kSkinXml), L"");
    EXPECT_EQ(L"Tray", skin.m_name);
    EXPECT_EQ(L"main", skin.m_currentForm);
    EXPECT_EQ(1u, skin.m_forms.size()) << "only the default form is read";
    // The list comes from the languages element, not from the language blocks of the form: the
    // form has three, the list one.
    EXPECT_EQ(std::vector<std::wstring>{L"1033"}, skin.m_languages);
    const CFormDef* form = skin.CurrentForm();
    ASSERT_NE(nullptr, form);
    EXPECT_EQ(200, form->m_width);
    // height="x" is no number and reads as 0, without spoiling the width beside it.
    EXPECT_EQ(0, form->m_height);
    // The form gives no alpha, so 100 is the value of a form that says nothing.
    EXPECT_EQ(100, form->m_alpha);
    EXPECT_FALSE(form->m_clipping);
    EXPECT_TRUE(form->m_positionGiven);
    EXPECT_EQ(10, form->m_x);
    EXPECT_EQ(20, form->m_y);
    EXPECT_FALSE(form->m_movable);
    EXPECT_EQ(L"thin", form->m_frameType);
    EXPECT_EQ(L"none", form->m_resizeMode);

    EXPECT_EQ(L"", form->GetText(L"both")) << "no language selected yet";
    // Texts are looked up in the selected language, so the table below means nothing unless this
    // returns 1.
    ASSERT_EQ(1, skin.SelectLanguage(L"1033"));
    // A lower-case value wins over Value, but an empty one gives way to it, hence "fallback". Of
    // two strings with the same id the later counts, and the unknown element between them adds
    // nothing. An id that is not there gives an empty text, not an error.
    const struct {
        const wchar_t* id;
        const wchar_t* text;
    } texts[] = {
        {L"both", L"lower"},       {L"upperOnly", L"Upper only"}, {L"emptyLower", L"fallback"},
        {L"lines", L"one\ntwo"},   {L"dup", L"second"},           {L"missing", L""},
    };
    for (const auto& t : texts)
        EXPECT_EQ(t.text, form->GetText(t.id)) << Platform::WideToUtf8(t.id);
    // Fonts and images are kept by language first, then by id. A font takes its text from
    // innerText, with \n turned into a line break as for strings. at() throws when an entry is
    // absent, which fails the test.
    EXPECT_EQ(L"a\nb", form->m_fonts.at(L"1033").at(L"f").m_text);
    EXPECT_EQ(L"pic.png", form->m_images.at(L"1033").at(L"i").m_src);

    // A language the form does not define: every lookup is empty.
    EXPECT_EQ(1, skin.SelectLanguage(L"9999"));
    EXPECT_EQ(L"", form->GetText(L"both"));
    // A quote in the code is a character like any other.
    EXPECT_EQ(1, skin.SelectLanguage(L"q\"uote"));
    EXPECT_EQ(L"quoted", form->GetText(L"both"));
    // The name is taken whole. It starts with 1033 and ends with the quoted name, joined by XPath
    // syntax, yet it equals neither, so the result is the same as for 9999: selected, but without
    // texts.
    EXPECT_EQ(1, skin.SelectLanguage(L"1033\"]|//language[@name=\"q\"uote"));
    EXPECT_EQ(L"", form->GetText(L"both"));
    // Back to a language loaded before.
    EXPECT_EQ(1, skin.SelectLanguage(L"1033"));
    EXPECT_EQ(L"lower", form->GetText(L"both"));
}

TEST_F(TraySkin, FormsByNameOrDefault)
{
    // Two forms are marked "yes" and a third "Yes". The mark is compared with its case, so a and b
    // are read and c is not, which makes the count 2.
    const std::wstring twoDefaults = Write("two.skn", R"(<skin>
      <form name="a" default="yes" position="7"/>
      <form name="b" default="yes"><language name="1"><string id="x" value="from b"/></language></form>
      <form name="c" default="Yes"/>
    </skin>)");
    CSkinDef skin(twoDefaults, L"");
    EXPECT_EQ(2u, skin.m_forms.size());
    EXPECT_EQ(L"b", skin.m_currentForm) << "the later default form is current";
    EXPECT_TRUE(skin.m_forms.at(L"a")->m_positionGiven);
    // A position with a single number sets y and leaves x at 0: "7" gives 0 and 7, where "10,20"
    // gives 10 and 20.
    EXPECT_EQ(0, skin.m_forms.at(L"a")->m_x);
    EXPECT_EQ(7, skin.m_forms.at(L"a")->m_y);
    EXPECT_EQ(1, skin.SelectLanguage(L"1"));
    EXPECT_EQ(L"from b", skin.CurrentForm()->GetText(L"x"));

    // A form asked for by name is read although it has no default mark, and the default form is
    // not current then.
    CSkinDef named(Write("tray.skn", kSkinXml), L"other");
    EXPECT_EQ(L"other", named.m_currentForm);
    EXPECT_EQ(1, named.SelectLanguage(L"1033"));
    EXPECT_EQ(L"other form", named.CurrentForm()->GetText(L"both"));

    // An unknown form name does not fall back to the default form. There is no current form, so
    // CurrentForm() is null and must be checked, and selecting a language answers 0.
    CSkinDef none(Write("tray.skn", kSkinXml), L"absent");
    EXPECT_EQ(nullptr, none.CurrentForm());
    EXPECT_EQ(0, none.SelectLanguage(L"1033"));
}

TEST_F(TraySkin, MissingOrBrokenFilesThrowTheirTexts)
{
    const std::wstring missing = Platform::Utf8ToWide(Root() + "/none.skn");
    try {
        CSkinDef skin(missing, L"");
        // Reached only when the constructor did not throw. The handler takes std::wstring alone,
        // so an exception of another type would fail the test as well.
        ADD_FAILURE();
    } catch (const std::wstring& text) {
        EXPECT_EQ(L"CSkinDef::ParseSkinDef() -- Language file not found:\n" + missing, text);
    }
    // The form is never closed before the closing skin tag, so the file exists but is not
    // well-formed XML.
    const std::wstring broken = Write("broken.skn", "<skin><form name=\"a\"></skin>");
    try {
        CSkinDef skin(broken, L"");
        ADD_FAILURE();
    } catch (const std::wstring& text) {
        EXPECT_EQ(L"CSkinDef::ParseSkinDef() -- Cannot parse Language file.\n" + broken +
                      L"\nIt may be corrupt or contain syntax errors.",
                  text);
    }
    // A skin file gone before a new language is loaded: 0, nothing changes.
    const std::wstring path = Write("tray.skn", kSkinXml);
    CSkinDef skin(path, L"");
    ASSERT_EQ(1, skin.SelectLanguage(L"1033"));
    ASSERT_EQ(0, ::unlink(Platform::WideToUtf8(path).c_str()));
    // 2052 was not selected before, so its texts would have to come from the file that is now
    // gone. The failed call must leave 1033 selected, which the lookup after it proves.
    EXPECT_EQ(0, skin.SelectLanguage(L"2052"));
    EXPECT_EQ(L"lower", skin.CurrentForm()->GetText(L"both"));
}

TEST_F(TraySkin, FoldersOfBothLayouts)
{
    const std::string program = Root() + "/a/b/c";
    MakeFolder("a/b/c");
    // false asks for the plain layout, with the folders below the program folder. The developer
    // layout looks two levels higher: from a/b/c it goes to a/Zentro.
    CSkinFolders plain(program, false, "Skins");
    EXPECT_EQ("", plain.SkinsRoot()) << "not there yet";
    EXPECT_EQ("", plain.DefaultSkinFolder());
    MakeFolder("a/b/c/PlexaraClient/Skins");
    MakeFolder("a/b/c/SystemTrayIcons");
    // The same object found nothing a moment ago, so a missing folder must not be remembered as
    // missing.
    EXPECT_EQ(program + "/PlexaraClient/Skins", plain.SkinsRoot()) << "looked for again";
    // Default was never created: the path is put together from the skins root without looking for
    // the folder itself. It is empty only while there is no root.
    EXPECT_EQ(program + "/PlexaraClient/Skins/Default", plain.DefaultSkinFolder());
    EXPECT_EQ(program + "/SystemTrayIcons", plain.TrayIconsFolder());
    EXPECT_EQ("", plain.DevSkinsFolder());

    TrayTest::SetHklmDword(TrayTest::kCorrivon, L"DevFolders", 1);
    TrayTest::SetHklmString(TrayTest::kCorrivon, L"SkinsFolderName", L"MySkins");
    MakeFolder("a/Zentro/MySkins");
    MakeFolder("a/Zentro/Customers/_Zentro_Official/CustomSkins");
    CSkinFolders dev = CSkinFolders::FromRegistry(program);
    EXPECT_TRUE(dev.DevMode());
    EXPECT_EQ(Root() + "/a/Zentro/MySkins", dev.SkinsRoot());
    EXPECT_EQ(Root() + "/a/Zentro/Customers/_Zentro_Official/CustomSkins", dev.DevSkinsFolder());
    // In the developer layout the tray icons come from the custom skins, even though
    // a/b/c/SystemTrayIcons exists.
    EXPECT_EQ(dev.DevSkinsFolder(), dev.TrayIconsFolder());

    // DevFolders counts only as a DWORD equal to 1; no name means "Skins".
    TrayTest::SetHklmString(TrayTest::kCorrivon, L"DevFolders", L"1");
    Platform::CRegKey key;
    ASSERT_EQ(0u, Platform::CRegKey::Open(Platform::HKEY_LOCAL_MACHINE, TrayTest::kCorrivon, key));
    // With the name gone, the check further down must find a/Zentro/Skins although
    // a/Zentro/MySkins is still there.
    ASSERT_EQ(0u, key.DeleteValue(L"SkinsFolderName"));
    EXPECT_FALSE(CSkinFolders::FromRegistry(program).DevMode());
    TrayTest::SetHklmDword(TrayTest::kCorrivon, L"DevFolders", 1);
    MakeFolder("a/Zentro/Skins");
    EXPECT_EQ(Root() + "/a/Zentro/Skins", CSkinFolders::FromRegistry(program).SkinsRoot());
}

TEST(TraySkinPath, SkinRelativePaths)
{
    // The test creates no such folder: the paths are compared as text, without a look at the disk.
    const std::string root = "/opt/x/Skins";
    // A file URL is decoded before it is compared, so %20 becomes a space, while a cut-off escape
    // or bytes that are not UTF-8 leave the input as it was. The root must end at a separator,
    // which keeps SkinsMore out. "%2F%2Fo" decodes to "//o" after the root and loses its leading
    // separators, giving "o".
    const struct {
        const wchar_t* path;
        const wchar_t* relative; // null: unchanged
    } cases[] = {
        {L"file:///opt/x/Skins/Default/a%20b.ico", L"Default/a b.ico"},
        {L"file:///opt/x/Skins/Default/%C3%A9.ico", L"Default/\u00e9.ico"},
        {L"/opt/x/Skins/Default/a.ico", L"Default/a.ico"},
        {L"zentrozip://skin.traylamp/Default/a.ico", L"Default/a.ico"},
        {L"zentrozip://other.host/Default/a.ico", nullptr},
        {L"http://example.invalid/a.ico", nullptr},
        {L"Default/a.ico", nullptr},
        {L"/opt/other/a.ico", nullptr},
        {L"/opt/x/SkinsMore/a.ico", nullptr},
        {L"/opt/x/Skins/../secret.ico", nullptr},
        {L"/opt/x/Skins/", nullptr},
        {L"file:///opt/x/Skins/a%2.ico", nullptr},
        {L"file:///opt/x/Skins/a%", nullptr},
        {L"file:///opt/x/Skins/%FF.ico", nullptr},
        {L"file://host/opt/x/Skins/a.ico", nullptr},
        {L"file:///opt/elsewhere/a.ico", nullptr},
        {L"", nullptr},
        // A plain relative name or nothing: stray separators after the
        // root name the same file; nothing left, or "..", is no name.
        {L"/opt/x/Skins///o", L"o"},
        {L"zentrozip://skin.traylamp//Default/a.ico", L"Default/a.ico"},
        {L"/opt/x/Skins//", nullptr},
        {L"/opt/x/Skins/Default\\..\\..\\x", nullptr},
        {L"zentrozip://skin.traylamp/", nullptr},
        {L"zentrozip://skin.traylamp//", nullptr},
        {L"zentrozip://skin.traylamp//../x", nullptr},
        {L"zentrozip://skin.traylamp/../x", nullptr},
        {L"zentrozip://skin.traylamp/a\\..\\..\\x", nullptr},
        {L"file:///opt/x/Skins/%2F%2Fo", L"o"},
    };
    // A null in the table stands for the input itself: a path that cannot be made relative comes
    // back unchanged, not empty.
    for (const auto& c : cases)
        EXPECT_EQ(c.relative ? c.relative : c.path, MakeSkinRelativePath(c.path, root)) << Platform::WideToUtf8(c.path);
    EXPECT_EQ(L"Default/a.ico", MakeSkinRelativePath(L"/opt/x/Skins/Default/a.ico", root + "/"));
    // An empty root must not count as the start of every path, or this one would lose its leading
    // slash.
    EXPECT_EQ(L"/opt/x/Skins/a.ico", MakeSkinRelativePath(L"/opt/x/Skins/a.ico", "")) << "no skins root";
}

TEST_F(TraySkin, IconNamesResolveThroughTheFolders)
{
    const std::string program = Root() + "/prog";
    MakeFolder("prog/PlexaraClient/Skins/Default");
    MakeFolder("prog/SystemTrayIcons");
    QvTest::WriteFileBytes(program + "/PlexaraClient/Skins/Default/tray.ico", "i");
    QvTest::WriteFileBytes(program + "/pic.png", "p");
    CSkinFolders folders(program, false, "Skins");
    const std::string skins = program + "/PlexaraClient/Skins";
    // An .ico, in any case, is looked for in the default skin by its file name alone, so
    // Other\tray.ico finds Default/tray.ico. Failing that, it gets a path in SystemTrayIcons even
    // if no such file exists. A .png needs a real file: pic.png is there, nope.png is not. A web
    // address passes through as it is, and names with ".." are refused.
    const struct {
        std::wstring name;
        std::string expected; // "=" : unchanged
    } cases[] = {
        {L"tray.ico", skins + "/Default/tray.ico"},
        {Platform::Utf8ToWide("file://" + skins + "/Default/tray.ico"), skins + "/Default/tray.ico"},
        {L"Other\\tray.ico", skins + "/Default/tray.ico"},
        {L"other.ico", program + "/SystemTrayIcons/other.ico"},
        {L"Sub\\other.ICO", program + "/SystemTrayIcons/Sub/other.ICO"},
        {L"pic.png", program + "/pic.png"},
        {L"nope.png", "="},
        {L"http://example.invalid/y.ico", "http://example.invalid/y.ico"},
        {L"../escape.png", "="},
        {L"../escape.ico", "="},
        {L"", "="},
    };
    for (const auto& c : cases) {
        // Set anew for each case: if "=" is still there afterwards, ResolveIconPath did not write
        // to the path at all.
        std::wstring path = L"=";
        ResolveIconPath(folders, c.name, path);
        EXPECT_EQ(c.expected, Platform::WideToUtf8(path)) << Platform::WideToUtf8(c.name);
    }

    // The developer layout falls back to its custom skins.
    MakeFolder("a/b/c");
    MakeFolder("a/Zentro/Customers/_Zentro_Official/CustomSkins");
    const std::string custom = Root() + "/a/Zentro/Customers/_Zentro_Official/CustomSkins";
    QvTest::WriteFileBytes(custom + "/dev.ico", "d");
    QvTest::WriteFileBytes(custom + "/x.png", "x");
    // No a/Zentro/Skins is made here, so the custom skins are the only place where these files can
    // be found.
    CSkinFolders dev(Root() + "/a/b/c", true, "Skins");
    std::wstring path;
    ResolveIconPath(dev, L"dev.ico", path);
    EXPECT_EQ(custom + "/dev.ico", Platform::WideToUtf8(path));
    // Emptied so that the result of the call before cannot pass for this one.
    path.clear();
    // There is no folder sub in the custom skins; the picture is found by its file name alone.
    ResolveIconPath(dev, L"sub/x.png", path);
    EXPECT_EQ(custom + "/x.png", Platform::WideToUtf8(path));
    path = L"=";
    ResolveIconPath(dev, L"none.png", path);
    EXPECT_EQ(L"=", path);
}

} // namespace
