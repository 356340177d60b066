// The skin helper: translated texts, status messages and display names.
#include "systray/SkinHelper.h"
#include "systray/skins/SkinText.h"
#include "systray/tests/TrayTestSupport.h"

#include "platform/text/Utf.h"

#include <gtest/gtest.h>

namespace {

// Checks how CSkinHelper turns identifiers and status messages into display text, then the SysTray
// text functions on their own. A message is split at '|': an identifier such as MSG7 is followed
// by its default text and the arguments, while other first fields serve as both identifier and
// text. The skin's string for the selected language replaces that text, %1, %2 and so on take the
// arguments, and %c and %p become the company and product names. The helper is one shared
// instance, so the fixture resets it around each test.
const char kSkin[] = R"(<skin name="Tray">
  <form name="main" default="yes">
    <language name="1033">
      <string id="Disk %1 is full" value="Volume %1 full"/>
      <string id="MSG7" value="Seven %1 %p"/>
      <string id="greet" value="Hello %c"/>
      <string id="arg" value="translated-arg"/>
      <string id="MSGa\nb" value="two-line id"/>
      <string id="empty" value=""/>
    </language>
    <language name="1036"><string id="greet" value="Bonjour"/></language>
  </form>
</skin>)";

class TraySkinHelper : public QvTest::CTempRootTest {
protected:
    void SetUp() override
    {
        CTempRootTest::SetUp();
        // Drops an instance left by an earlier test, whose skin and language would otherwise carry
        // over into this one.
        CSkinHelper::cleanup();
        TrayTest::SetHklmString(TrayTest::kCorrivon, L"CompanyName", L"Quorvane");
        TrayTest::SetHklmString(TrayTest::kCorrivon, L"ProductName", L"Plexara");
        QvTest::WriteFileBytes(Root() + "/tray.skn", kSkin);
        m_skin = Platform::Utf8ToWide(Root() + "/tray.skn");
    }
    void TearDown() override
    {
        CSkinHelper::cleanup();
        CTempRootTest::TearDown();
    }
    std::wstring m_skin;
};

// A message as received and the text it must give. With the single argument 3, "Step %1 of %2"
// gives "Step 3 of ": the number just past the last argument is blanked, while higher ones stay as
// written. With the single argument a, %10 is read as %1 followed by a 0, giving "a0".
struct HelperMessageCase {
    const wchar_t* message;
    const wchar_t* text;
};

// Without a skin every identifier is its own text.
const HelperMessageCase kWithoutSkin[] = {
    {L"", L""},
    {L"MSG0042|Backup finished|", L"Backup finished"},
    {L"Disk %1 is full|C:", L"Disk C: is full"},
    {L"MSG1|Step %1 of %2|3", L"Step 3 of "},
    {L"A %1||B", L"A B"},
    {L"||A %1|B", L"A B"},
    {L"MSG9|%1 %2 %3 %4 %5 %6 %7 %8 %9 %10 %11|a|b|c|d|e|f|g|h|i|j|k", L"a b c d e f g h i j k"},
    {L"MSG9|%10 %1|a", L"a0 a"},
    {L"MSG9|[%1] [%2]|%2|x", L"[%2] [x]"},
    {L"MSG9|%1%1|%1", L"%1%1"},
    {L"MSG9|%3 stays, %0 too|a", L"%3 stays, %0 too"},
    {L"MSG9|100%|a", L"100%"},
    {L"MSG9|%01 and %02 stay, %1 not|a", L"%01 and %02 stay, a not"},
    {L"plain text", L"plain text"},
    {L"MSG5", L""},
    {L"%p in a default", L"%p in a default"},
};

TEST_F(TraySkinHelper, StatusMessagesWithoutSkin)
{
    CSkinHelper& helper = CSkinHelper::Instance();
    for (const HelperMessageCase& c : kWithoutSkin)
        EXPECT_EQ(c.text, helper.TranslateStatusMsg(c.message)) << Platform::WideToUtf8(c.message);
    // With no skin loaded %p stays as it is; once one is loaded, even an unknown identifier gets
    // its names filled in.
    EXPECT_EQ(L"zzz %p", helper.GetTranslatedText(L"zzz %p"));
}

TEST_F(TraySkinHelper, StatusMessagesThroughTheSkin)
{
    CSkinHelper& helper = CSkinHelper::Instance();
    // Returns 0 while there is no skin to select from, yet the language is kept for the next load.
    EXPECT_EQ(0, helper.SetLanguage(L"1033")) << "no skin yet";
    EXPECT_EQ(L"1033", helper.GetCurrentLanguage());
    ASSERT_EQ(0, helper.LoadSkinPath(m_skin));
    // Arguments are looked up in the skin as well: "arg" arrives as "translated-arg". The skin is
    // a raw string, so its identifier MSGa\nb holds a backslash and an n, which must match the
    // real line break in the message. An empty translation counts as none and falls back to the
    // identifier.
    const HelperMessageCase cases[] = {
        {L"Disk %1 is full|C:", L"Volume C: full"},
        {L"MSG7|default|x", L"Seven x Plexara\u00AE"},
        {L"MSG7|default|arg", L"Seven translated-arg Plexara\u00AE"},
        {L"MSG7|default|%p", L"Seven Plexara\u00AE Plexara\u00AE"},
        {L"MSGa\nb|default", L"two-line id"},
        {L"MSG0042|Backup finished|", L"Backup finished"},
        {L"MSG1|Step %1 of %2|3", L"Step 3 of "},
        {L"empty|x", L"empty"},
    };
    for (const HelperMessageCase& c : cases)
        EXPECT_EQ(c.text, helper.TranslateStatusMsg(c.message)) << Platform::WideToUtf8(c.message);

    EXPECT_EQ(L"Hello Quorvane\u00AE", helper.GetTranslatedText(L"greet"));
    EXPECT_EQ(L"zzz Plexara\u00AE %x", helper.GetTranslatedText(L"zzz %p %x")) << "unknown ids get the names too";
    EXPECT_EQ(L"", helper.GetTranslatedText(L""));

    EXPECT_EQ(1, helper.SetLanguage(L"1036"));
    EXPECT_EQ(L"Bonjour", helper.GetTranslatedText(L"greet"));
}

TEST_F(TraySkinHelper, LoadingKeepsTheLanguageAndTheEarlierSkin)
{
    CSkinHelper& helper = CSkinHelper::Instance();
    helper.SetLanguage(L"1036");
    ASSERT_EQ(0, helper.LoadSkinPath(m_skin));
    EXPECT_EQ(L"Bonjour", helper.GetTranslatedText(L"greet")) << "the language set before is selected";

    EXPECT_THROW(helper.LoadSkinPath(Platform::Utf8ToWide(Root() + "/none.skn")), std::wstring);
    EXPECT_EQ(L"Bonjour", helper.GetTranslatedText(L"greet")) << "the earlier skin stays";

    // The default name lies in the program's folder.
    try {
        // An empty name selects Traylamp.skn. The catch block is needed because EXPECT_THROW could
        // not look at the path in the thrown text.
        helper.LoadSkinFile(L"");
        ADD_FAILURE() << "a Traylamp.skn beside the test program?";
    } catch (const std::wstring& text) {
        EXPECT_NE(std::wstring::npos, text.find(L"/Traylamp.skn")) << Platform::WideToUtf8(text);
    }
    EXPECT_THROW(helper.LoadSkinFile(L"../../etc/x.skn"), std::wstring);

    // The reference taken above belongs to the old instance, so the checks below call Instance()
    // again.
    CSkinHelper::cleanup();
    EXPECT_EQ(L"", CSkinHelper::Instance().GetCurrentLanguage()) << "a fresh instance";
    EXPECT_EQ(L"greet", CSkinHelper::Instance().GetTranslatedText(L"greet"));
}

TEST_F(TraySkinHelper, DisplayNamesMarkTheMakersNames)
{
    // The registry values written in SetUp have no ®; the display functions append it.
    EXPECT_EQ(L"Quorvane\u00AE", CSkinHelper::GetCompanyDisplayName());
    EXPECT_EQ(L"Plexara\u00AE", CSkinHelper::GetProductDisplayName());
}

TEST(TraySkinText, OnePassReplacement)
{
    using SysTray::ReplaceArguments;
    EXPECT_EQ(L"x", ReplaceArguments(L"%1", {L"x"}));
    EXPECT_EQ(L"", ReplaceArguments(L"%2", {L"x"})) << "the one after the last is blanked";
    EXPECT_EQ(L"%3", ReplaceArguments(L"%3", {L"x"}));
    EXPECT_EQ(L"%", ReplaceArguments(L"%", {}));
    // 12345678901 does not fit in 32 bits and 12 exceeds the two arguments, so only %1 is taken
    // and the other digits stay as text.
    EXPECT_EQ(L"x2345678901", ReplaceArguments(L"%12345678901", {L"x", L"y"})) << "%1 is the longest that names one";
    EXPECT_EQ(L"Q P %%", SysTray::ReplaceNames(L"%c %p %%", L"Q", L"P"));
    EXPECT_EQ(L"%p", SysTray::ReplaceNames(L"%c", L"%p", L"P")) << "inserted names are not read again";
    // Empty fields are dropped rather than kept as empty arguments, which is why "A %1||B" puts B
    // in %1.
    EXPECT_EQ((std::vector<std::wstring>{L"a", L"b"}), SysTray::StatusFields(L"|a||b|"));
}

} // namespace
