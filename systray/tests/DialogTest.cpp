// The tray controller: start-up, plug-in calls, timers and re-initialisation.
#include "systray/tests/DialogFixture.h"

#include <unistd.h>

namespace {

using namespace TrayTest;

struct StartCase {
    const char* name;
    std::string config;  // "" writes no file
    std::string box;     // "" expects none
    std::string logged;
    bool started;
};

TEST_F(TrayDialogTest, StartUpEndsOrSucceedsAsTheConfigurationSays)
{
    const std::string initNoFunction = R"(<DLL Name="a.so" InitFunction="Nope"/>)";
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
    dialog.OnCloseSysTray();
    EXPECT_TRUE(dialog.HasEnded());
    EXPECT_EQ(1, Count(Calls(), "Uninit b"));
}

TEST_F(TrayDialogTest, LanguageAndTickFailuresAreLoggedAndStartUpGoesOn)
{
    struct Case {
        const char* name;
        std::string init, extra;
        const wchar_t* pluginLanguage;
        const wchar_t* language;
        std::string logged;
        const wchar_t* product;
        std::string tickLogged; // once per tick as well as at start-up
    } cases[] = {
        {"no Initialization", "", "", L"1036", L"", "Could not load DLL \r\n", L"", "Could not load DLL \r\n"},
        // Loaded, nothing called: "%p" stays empty.
        {"no InitFunction", R"(<DLL Name="a.so"/>)", "", L"1036", L"1033", "", L"", ""},
        {"blank language", kInitA, kLangA, L"  \t", L"1033", "", L"Prod-a", ""},
        {"language library fails", kInitA, R"(<Language DLL="missing.so" LangFunction="Lang"/>)", L"1036", L"",
         "Could not load DLL missing.so", L"Prod-a", ""},
        {"no LangFunction", kInitA, R"(<Language DLL="a.so"/>)", L"1036", L"1033", "", L"Prod-a", ""},
        {"LangFunction missing", kInitA, R"(<Language DLL="a.so" LangFunction="Nope"/>)", L"1036", L"1033",
         "Could not get address for status function Nope in DLL a.so", L"Prod-a", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Control<void (*)(const wchar_t*)>(L"a.so", L"TestSetLanguage")(c.pluginLanguage);
        WriteConfig(Config(c.init, "", c.extra));
        const std::size_t mark = LogText().size();
        CSysTrayIconDlg& dialog = Start();
        EXPECT_TRUE(dialog.IsInitialized());
        EXPECT_EQ(c.language, dialog.CurrentLanguage());
        EXPECT_EQ(c.product, SysTray::ProductText());
        EXPECT_NE(std::string::npos, LogText().find(c.logged, mark));
        const std::size_t tickMark = LogText().size();
        Advance(5000);
        if (!c.tickLogged.empty()) {
            EXPECT_EQ(1, Count(LogText().substr(tickMark), c.tickLogged));
        }
    }
}

TEST_F(TrayDialogTest, AFailedReinitializationStopsEveryTimer)
{
    WriteConfig(Config(kInitA));
    WriteConfig(Config(R"(<DLL Name="missing.so" InitFunction="Init"/>)"), "bad.xml");
    CSysTrayIconDlg& dialog = Start();
    ASSERT_TRUE(dialog.IsInitialized());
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
    for (int pass = 0; pass < 2; ++pass) {
        expected.push_back("remove 1");
        expected.insert(expected.end(), 4, "draw 1 Prod-a");
    }
    expected.insert(expected.end(), {"remove 1", "draw 1 Prod-a"});
    EXPECT_EQ(expected, m_shell.calls);
    // Once drawn, a new taskbar gets the icon back as it was.
    m_shell.calls.clear();
    dialog.OnTaskBarCreated();
    EXPECT_EQ(std::vector<std::string>{"draw 1 Prod-a"}, m_shell.calls);
}

TEST_F(TrayDialogTest, ReinitializeTakesOnlyARegularFileOfTheCfgFolder)
{
    WriteConfig(Config(kInitA));
    QvTest::WriteFileBytes(Root() + "/elsewhere/SysTrayConfig.xml", Config(kInitA));
    ASSERT_EQ(0, ::symlink((Root() + "/elsewhere/SysTrayConfig.xml").c_str(), Cfg("link.xml").c_str()));
    // A sealed file beside a link or a folder does not make them acceptable.
    QvTest::WriteFileBytes(Cfg("link.ecs"), "sealed");
    ASSERT_EQ(0, ::mkdir(Cfg("folder.xml").c_str(), 0755));
    QvTest::WriteFileBytes(Cfg("folder.ecs"), "sealed");
    QvTest::WriteFileBytes(Cfg("only.ecs"), "sealed");
    CSysTrayIconDlg& dialog = Start();
    ASSERT_TRUE(dialog.IsInitialized());
    const std::string refused[] = {"SysTrayConfig.xml", Root() + "/base/cfg/../x.xml",
                                   Root() + "/base/cfg/../cfg/SysTrayConfig.xml", Root() + "/elsewhere/SysTrayConfig.xml",
                                   Cfg("link.xml"), Cfg("folder.xml"), Cfg("absent.xml"), Root() + "/base/cfg/",
                                   Root() + "/base//cfg/SysTrayConfig.xml"};
    for (const std::string& name : refused) {
        SCOPED_TRACE(name);
        const std::size_t mark = LogText().size();
        EXPECT_FALSE(dialog.Reinitialize(Platform::Utf8ToWide(name)));
        EXPECT_NE(std::string::npos, LogText().find("Reinitialize refused for config file " + name, mark));
        EXPECT_TRUE(dialog.IsInitialized());
        EXPECT_FALSE(m_timers->IsSet(CSysTrayIconDlg::kReinitTimer));
        EXPECT_EQ(L"", dialog.ConfigFile());
    }
    // Only the sealed form there: taken.
    EXPECT_TRUE(dialog.Reinitialize(Platform::Utf8ToWide(Cfg("only.xml"))));
    EXPECT_TRUE(dialog.Reinitialize(Platform::Utf8ToWide(Cfg())));
    EXPECT_TRUE(m_timers->IsSet(CSysTrayIconDlg::kReinitTimer));
}

} // namespace
