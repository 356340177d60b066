// The tray controller: start-up, plug-in calls, timers and re-initialisation.
#include "systray/tests/DialogFixture.h"

#include <unistd.h>

namespace {

using namespace TrayTest;

struct StartCase {
    const char* name;
    std::string config;  // "" writes no file
    std::string box;     // "" expects none
    // Searched for as a part of the log. An empty text is found at any position, so "" makes no
    // claim about the log.
    std::string logged;
    bool started;
};

TEST_F(TrayDialogTest, StartUpEndsOrSucceedsAsTheConfigurationSays)
{
    const std::string initNoFunction = R"(<DLL Name="a.so" InitFunction="Nope"/>)";
    // Boxes are recorded as "text | caption", and the caption starts with the product text. In the
    // first two cases no Init has run and the product is empty, which leaves two blanks before
    // "Alert"; in the skin case a.so has already given "Prod-a".
    const StartCase cases[] = {
        {"no configuration", "", "Error reading the configuration file |  Alert",
         "Error reading the configuration file " + Cfg() + " - exiting.", false},
        {"unreadable", "<SysTrayConfig><broken", "Error reading the configuration file |  Alert",
         "XML not valid in config file", false},
        {"init library missing", Config(R"(<DLL Name="missing.so" InitFunction="Init"/>)"), "",
         "Error initializing Dlls - exiting", false},
        {"InitFunction missing", Config(initNoFunction), "",
         "Could not get address for status function Nope in DLL a.so", false},
        {"skin missing", Config(kInitA, "", "", "none.skn"), ": none.skn | Prod-a Alert", "", false},
        {"success", Config(kInitA, "", kLangA), "", "The current language is 1036", true},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset before the records are cleared, so that nothing an old dialog does at its end
        // counts for this case. The file is removed as well, or the case without a configuration
        // would find its predecessor's.
        m_dialog.reset();
        ::unlink(Cfg().c_str());
        if (!c.config.empty())
            WriteConfig(c.config);
        m_boxes.boxes.clear();
        m_shell.calls.clear();
        const std::size_t mark = LogText().size();
        CSysTrayIconDlg& dialog = Start();
        EXPECT_EQ(c.started, dialog.IsInitialized());
        EXPECT_EQ(!c.started, dialog.HasEnded());
        if (c.box.empty()) {
            EXPECT_TRUE(m_boxes.boxes.empty());
        } else {
            ASSERT_EQ(1u, m_boxes.boxes.size());
            EXPECT_NE(std::string::npos, m_boxes.boxes[0].find(c.box)) << m_boxes.boxes[0];
        }
        EXPECT_NE(std::string::npos, LogText().find(c.logged, mark));
        EXPECT_EQ(c.started, m_timers->IsSet(CSysTrayIconDlg::kTickTimer));
        if (c.started) {
            // Drawn, then hidden until the host shows it.
            EXPECT_EQ((std::vector<std::string>{"draw 1 Prod-a", "hide 1"}), m_shell.calls);
            EXPECT_TRUE(dialog.PrimaryIconRedrawn());
            EXPECT_EQ(L"1036", dialog.CurrentLanguage());
        } else {
            EXPECT_TRUE(m_shell.calls.empty());
        }
    }
    m_dialog.reset();
    // Icons 2 and 3 were never drawn: only icon 1 is removed.
    EXPECT_EQ((std::vector<std::string>{"draw 1 Prod-a", "hide 1", "remove 1"}), m_shell.calls);
}

// The tick comes every 5000 ms and a re-initialisation runs 500 ms after it is asked for. The
// first 10000 ms therefore give two "OnTimer a" lines, and the 5000 ms after the restart give one
// more. That last one is still a.so's, although b.so is by then the configured library.
TEST_F(TrayDialogTest, PluginsAreCalledInOrderAndTheFirstTickLibraryStays)
{
    WriteConfig(Config(kInitA, "", kLangA));
    WriteConfig(Config(R"(<DLL Name="b.so" InitFunction="Init" UninitFunction="Uninit"/>)"), "other.xml");
    CSysTrayIconDlg& dialog = Start();
    ASSERT_TRUE(dialog.IsInitialized());
    Advance(10000);
    ASSERT_TRUE(dialog.Reinitialize(Platform::Utf8ToWide(Cfg("other.xml"))));
    // The icon's clicks are ignored until the new start-up has run.
    EXPECT_FALSE(dialog.IsInitialized());
    EXPECT_FALSE(dialog.OnPrimaryRightClick());
    Advance(400);
    EXPECT_FALSE(dialog.OnPrimaryRightClick());
    Advance(100);
    EXPECT_TRUE(dialog.IsInitialized());
    EXPECT_FALSE(m_timers->IsSet(CSysTrayIconDlg::kReinitTimer));
    EXPECT_TRUE(dialog.OnPrimaryRightClick());
    Advance(5000);
    EXPECT_EQ("Init a\nLang a\nOnTimer a\nOnTimer a\nUninit a\nInit b\nOnTimer a\n", Calls());
    EXPECT_EQ(L"a.so", dialog.TimerLibrary());
    // No Language: the timer library without a function name.
    EXPECT_EQ(L"1033", dialog.CurrentLanguage());
    EXPECT_EQ(L"Prod-b", SysTray::ProductText());
    // Closing runs the new configuration's Uninit at once, while the dialog object itself lives on
    // until TearDown.
    dialog.OnCloseSysTray();
    EXPECT_TRUE(dialog.HasEnded());
    EXPECT_EQ(1, Count(Calls(), "Uninit b"));
}

// Three numbers tell the sources apart: 1031 is the user's locale, 1036 what a.so is told to
// answer, and 1033 what comes out when a library was loaded but gave no usable answer. With "no
// LangFunction", a.so is set to 1036 but not asked, so 1033 is expected; with a missing library it
// is 1031.
TEST_F(TrayDialogTest, LanguageAndTickFailuresAreLoggedAndStartUpGoesOn)
{
    // The user's locale says German (1031) wherever no plug-in gives a
    // language; a plug-in that answers, even with blanks, is taken.
    struct Case {
        const char* name;
        std::string init, extra;
        const wchar_t* pluginLanguage;
        const wchar_t* language;
        std::string logged;
        const wchar_t* product;
    } cases[] = {
        {"no Initialization", "", "", L"1036", L"1031", "The current language is 1031", L""},
        // Loaded, nothing called: "%p" stays empty.
        {"no InitFunction", R"(<DLL Name="a.so"/>)", "", L"1036", L"1033", "", L""},
        {"blank language", kInitA, kLangA, L"  \t", L"1033", "", L"Prod-a"},
        {"language library fails", kInitA, R"(<Language DLL="missing.so" LangFunction="Lang"/>)", L"1036", L"1031",
         "Could not load DLL missing.so", L"Prod-a"},
        {"no LangFunction", kInitA, R"(<Language DLL="a.so"/>)", L"1036", L"1033", "", L"Prod-a"},
        {"LangFunction missing", kInitA, R"(<Language DLL="a.so" LangFunction="Nope"/>)", L"1036", L"1033",
         "Could not get address for status function Nope in DLL a.so", L"Prod-a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before Start, because the plug-in is asked during start-up. The value stays in the
        // loaded library, so each case sets its own.
        Control<void (*)(const wchar_t*)>(L"a.so", L"TestSetLanguage")(c.pluginLanguage);
        WriteConfig(Config(c.init, "", c.extra));
        const std::size_t mark = LogText().size();
        CSysTrayIconDlg& dialog = Start();
        EXPECT_TRUE(dialog.IsInitialized());
        EXPECT_EQ(c.language, dialog.CurrentLanguage());
        // The dialog and the skin helper each hold a language, and the two must agree.
        EXPECT_EQ(c.language, CSkinHelper::Instance().GetCurrentLanguage());
        EXPECT_EQ(c.product, SysTray::ProductText());
        EXPECT_NE(std::string::npos, LogText().find(c.logged, mark));
        // A library that is there is loaded once: no loader complaint.
        EXPECT_EQ(std::string::npos, LogText().find("Could not load DLL \r", mark)) << "nothing to load";
    }
}

// The first half uses no library and the second one that lacks OnTimer. Neither may stop start-up.
TEST_F(TrayDialogTest, NoPluginTicksSilentlyAndAFailingTickIsToldOnce)
{
    // No library at all: nothing is loaded, at the start or at any tick.
    WriteConfig(Config(""));
    std::size_t mark = LogText().size();
    CSysTrayIconDlg& none = Start();
    ASSERT_TRUE(none.IsInitialized());
    // Long enough for three ticks, so the quiet log covers the ticks as well as the start.
    Advance(15000);
    EXPECT_EQ(L"", none.TimerLibrary());
    const std::string quiet = LogText().substr(mark);
    for (const char* word : {"Could not load DLL", "Refused library", "dlopen", "OnTimer"})
        EXPECT_EQ(std::string::npos, quiet.find(word)) << word << "\n" << quiet;

    // A library without the tick's export: told at the first tick, not at
    // the ones after it while nothing changes.
    CopyFile("/usr/lib/x86_64-linux-gnu/libz.so.1", Opt("z.so"));
    WriteConfig(Config(R"(<DLL Name="z.so"/>)"));
    // A new mark keeps the first dialog's log out of the count. `none` must not be used after the
    // next Start, which destroys its dialog.
    mark = LogText().size();
    CSysTrayIconDlg& dialog = Start();
    ASSERT_TRUE(dialog.IsInitialized());
    EXPECT_EQ(L"z.so", dialog.TimerLibrary());
    // Four ticks fall due in this time, but the message may appear once.
    Advance(20000);
    EXPECT_EQ(1, Count(LogText().substr(mark), "Could not get address for status function OnTimer in DLL z.so"))
        << LogText().substr(mark);
}

// Without a plug-in the language comes from the userLanguage port. Where the skin has no text for
// it, the item shows its TextID, "One", which differs from the English "One (en)" so that a
// fall-back to 1033 would be noticed.
TEST_F(TrayDialogTest, WithoutALanguagePluginTheMenuSpeaksTheUsersLanguage)
{
    const std::string menu = R"(<MenuItem ID="M" TextID="One" Implementor="EXE"><EXE>true</EXE><Folder>/bin</Folder></MenuItem>)";
    const struct {
        uint32_t locale;
        const char* text;
    } cases[] = {
        {1036, "Un"},
        {1033, "One (en)"},
        // A language the skin lacks, or none known: the skin's words are not
        // there to choose.
        {1031, "One"},
        {0, "One"},
    };
    WriteConfig(Config("", menu));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        m_userLanguage = c.locale;
        m_dialog.reset();
        // The skin helper is shared by successive dialogs; without this, the skin and language of
        // the previous case could carry over.
        CSkinHelper::cleanup();
        CSysTrayIconDlg& dialog = Start();
        ASSERT_TRUE(dialog.IsInitialized());
        // The right click is what fills the menu model that MenuTexts reads.
        dialog.OnPrimaryRightClick();
        EXPECT_EQ(std::vector<std::string>{c.text}, MenuTexts());
    }
}

TEST_F(TrayDialogTest, AFailedReinitializationStopsEveryTimer)
{
    WriteConfig(Config(kInitA));
    WriteConfig(Config(R"(<DLL Name="missing.so" InitFunction="Init"/>)"), "bad.xml");
    CSysTrayIconDlg& dialog = Start();
    ASSERT_TRUE(dialog.IsInitialized());
    // At 4000 ms no tick has come yet. The re-initialisation is then due at 4500 and the tick at
    // 5000, so one jump of 1000 ms makes both due in a single pump; Advance, with its steps of 100
    // ms, would pump them apart. The failure has to cancel a tick that is already due, which is
    // why no "OnTimer a" is expected at the end.
    Advance(4000);
    ASSERT_TRUE(dialog.Reinitialize(Platform::Utf8ToWide(Cfg("bad.xml"))));
    // One batch: the re-initialisation (due first) fails, the tick is due too.
    m_now += 1000;
    dialog.PumpTimers();
    EXPECT_TRUE(dialog.HasEnded());
    for (unsigned id : {CSysTrayIconDlg::kTickTimer, CSysTrayIconDlg::kReinitTimer, CSysTrayIconDlg::kPrimaryTimer})
        EXPECT_FALSE(m_timers->IsSet(id)) << id;
    Advance(10000);
    EXPECT_EQ("Init a\nUninit a\n", Calls());
}

TEST_F(TrayDialogTest, PrimaryIconIsRetriedUntilTheShellTakesIt)
{
    WriteConfig(Config(kInitA));
    // Refused from the very first draw: start-up still succeeds, and only PrimaryIconRedrawn tells
    // that the icon is not there.
    m_shell.accept = false;
    CSysTrayIconDlg& dialog = Start();
    ASSERT_TRUE(dialog.IsInitialized());
    EXPECT_FALSE(dialog.PrimaryIconRedrawn());
    m_shell.calls.clear();
    dialog.OnTaskBarCreated();
    EXPECT_TRUE(m_timers->IsSet(CSysTrayIconDlg::kPrimaryTimer));
    Advance(15000);
    EXPECT_TRUE(m_timers->IsSet(CSysTrayIconDlg::kPrimaryTimer));
    m_shell.accept = true;
    Advance(15000);
    EXPECT_FALSE(m_timers->IsSet(CSysTrayIconDlg::kPrimaryTimer));
    EXPECT_TRUE(dialog.PrimaryIconRedrawn());
    // Each refused draw is tried 4 times.
    std::vector<std::string> expected;
    // Two refused passes fit in before the shell gives way, each a removal and four draws. With
    // the final removal and the one accepted draw that makes 12 calls.
    for (int pass = 0; pass < 2; ++pass) {
        expected.push_back("remove 1");
        expected.insert(expected.end(), 4, "draw 1 Prod-a");
    }
    expected.insert(expected.end(), {"remove 1", "draw 1 Prod-a"});
    EXPECT_EQ(expected, m_shell.calls);
    // Once drawn, a new taskbar gets the icon back as it was.
    m_shell.calls.clear();
    // Nothing is removed first this time and no retry is needed, so a single draw is the whole
    // record.
    dialog.OnTaskBarCreated();
    EXPECT_EQ(std::vector<std::string>{"draw 1 Prod-a"}, m_shell.calls);
}

TEST_F(TrayDialogTest, ReinitializeTakesOnlyARegularFileOfTheCfgFolder)
{
    WriteConfig(Config(kInitA));
    // A valid configuration in the wrong place, so that its refusal is due to the path and not to
    // the contents.
    QvTest::WriteFileBytes(Root() + "/elsewhere/SysTrayConfig.xml", Config(kInitA));
    ASSERT_EQ(0, ::symlink((Root() + "/elsewhere/SysTrayConfig.xml").c_str(), Cfg("link.xml").c_str()));
    // A sealed file beside a link or a folder does not make them acceptable.
    QvTest::WriteFileBytes(Cfg("link.ecs"), "sealed");
    ASSERT_EQ(0, ::mkdir(Cfg("folder.xml").c_str(), 0755));
    QvTest::WriteFileBytes(Cfg("folder.ecs"), "sealed");
    QvTest::WriteFileBytes(Cfg("only.ecs"), "sealed");
    CSysTrayIconDlg& dialog = Start();
    ASSERT_TRUE(dialog.IsInitialized());
    // The path is judged as written: "Cfg/../Cfg/SysTrayConfig.xml" and
    // "base//Cfg/SysTrayConfig.xml" both lead to the good file and are still refused. A bare file
    // name is refused too, and so is the folder without a name.
    const std::string refused[] = {"SysTrayConfig.xml", Root() + "/base/Cfg/../x.xml",
                                   Root() + "/base/Cfg/../Cfg/SysTrayConfig.xml", Root() + "/elsewhere/SysTrayConfig.xml",
                                   Cfg("link.xml"), Cfg("folder.xml"), Cfg("absent.xml"), Root() + "/base/Cfg/",
                                   Root() + "/base//Cfg/SysTrayConfig.xml"};
    for (const std::string& name : refused) {
        SCOPED_TRACE(name);
        const std::size_t mark = LogText().size();
        EXPECT_FALSE(dialog.Reinitialize(Platform::Utf8ToWide(name)));
        EXPECT_NE(std::string::npos, LogText().find("Reinitialize refused for config file " + name, mark));
        // A refusal leaves the running dialog as it was: no timer is set and the configuration
        // file stays the default one, shown as an empty name.
        EXPECT_TRUE(dialog.IsInitialized());
        EXPECT_FALSE(m_timers->IsSet(CSysTrayIconDlg::kReinitTimer));
        EXPECT_EQ(L"", dialog.ConfigFile());
    }
    // Only the sealed form there: taken.
    EXPECT_TRUE(dialog.Reinitialize(Platform::Utf8ToWide(Cfg("only.xml"))));
    // Taken although the request before it is still pending. The clock does not move after either,
    // so only the acceptance is tested and "sealed" is not read as a configuration.
    EXPECT_TRUE(dialog.Reinitialize(Platform::Utf8ToWide(Cfg())));
    EXPECT_TRUE(m_timers->IsSet(CSysTrayIconDlg::kReinitTimer));
}

} // namespace

namespace {

using namespace TrayTest;

TEST_F(TrayDialogTest, AnEarlierInstallsLowerCaseFolderIsReadOnlyWhileCfgHasNone)
{
    // Another product in each folder, so the log tells which was read.
    ASSERT_EQ(0, ::mkdir((Root() + "/base/cfg").c_str(), 0755));
    // Needs a file system that tells "cfg" from "Cfg"; elsewhere the mkdir above fails and ends
    // the test.
    const std::string legacy = Root() + "/base/cfg/SysTrayConfig.xml";
    QvTest::WriteFileBytes(legacy, Config(R"(<DLL Name="b.so" InitFunction="Init"/>)"));
    ASSERT_EQ(0, ::chmod(legacy.c_str(), 0644));
    std::size_t mark = LogText().size();
    EXPECT_TRUE(Start().IsInitialized());
    EXPECT_EQ(L"Prod-b", SysTray::ProductText());
    EXPECT_NE(std::string::npos, LogText().find("the one of an earlier install is read: " + legacy, mark));

    // A configuration in Cfg/, plain or sealed, wins; the old one is not read.
    for (const char* name : {"SysTrayConfig.xml", "SysTrayConfig.ecs"}) {
        // Both forms are removed so that each round has just the one it names. In the first round
        // neither exists, and unlink's failure does not matter.
        SCOPED_TRACE(name);
        ::unlink(Cfg("SysTrayConfig.xml").c_str());
        ::unlink(Cfg("SysTrayConfig.ecs").c_str());
        // The sealed one need not be readable to count: it is the one meant.
        WriteConfig(Config(kInitA), name);
        m_dialog.reset();
        mark = LogText().size();
        CSysTrayIconDlg& dialog = Start();
        EXPECT_EQ(std::string::npos, LogText().find("earlier install", mark));
        // The .ecs file holds plain XML, so start-up fails with it. That failure is expected: a
        // sealed file that cannot be read must not lead back to the old folder, which still has a
        // working configuration.
        EXPECT_EQ(std::string(name) == "SysTrayConfig.xml", dialog.IsInitialized());
    }
}

TEST_F(TrayDialogTest, ReinitializeKeepsTheIconAsTheHostLeftIt)
{
    WriteConfig(Config(kInitA));
    WriteConfig(Config(R"(<DLL Name="b.so" InitFunction="Init"/>)"), "other.xml");
    CSysTrayIconDlg& dialog = Start();
    ASSERT_TRUE(dialog.IsInitialized());
    // The rows build on each other in one dialog. The last asks for an empty name after other.xml
    // was in use and expects "Prod-a": empty means the default configuration, not the latest one.
    const struct {
        bool shown;
        std::wstring file;
        std::vector<std::string> calls;
    } cases[] = {
        // Shown by the host: drawn again (the new product's tip), still shown.
        {true, L"", {"draw 1 Prod-a"}},
        {true, Platform::Utf8ToWide(Cfg("other.xml")), {"draw 1 Prod-b"}},
        // Never shown: hidden again, as after the first start.
        {false, L"", {"draw 1 Prod-a", "hide 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Platform::WideToUtf8(c.file) + (c.shown ? " shown" : " hidden"));
        // Brings the icon into the row's state before the record is cleared, so that this call is
        // not taken for one of the re-initialisation's.
        ASSERT_TRUE(c.shown ? dialog.ShowTrayIcon(1) : dialog.HideTrayIcon(1));
        m_shell.calls.clear();
        const std::size_t mark = LogText().size();
        ASSERT_TRUE(dialog.Reinitialize(c.file));
        // Exactly the delay of the re-initialisation, and well short of a retry or a long wait for
        // the icon.
        Advance(500);
        ASSERT_TRUE(dialog.IsInitialized());
        // Compares the whole record, so an extra "hide 1" or "remove 1" for a shown icon would
        // fail here even if the icon ended up right.
        EXPECT_EQ(c.calls, m_shell.calls);
        EXPECT_TRUE(dialog.PrimaryIconRedrawn());
        EXPECT_EQ(std::string::npos, LogText().find("Shell_NotifyIcon() failed", mark)) << LogText().substr(mark);
        EXPECT_EQ(std::string::npos, LogText().find("draw primary icon failed", mark)) << LogText().substr(mark);
    }
}

} // namespace
