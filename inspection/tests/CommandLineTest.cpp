// The inspection's command line, "config.xml" and the options it writes
// into the engine's repository.
#include "inspection/cmdline/ConfigInit.h"
#include "inspection/cmdline/InspectCommandLine.h"
#include "inspection/tests/LookglassTestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using Lookglass::CInspectCommandLine;
using Lookglass::ParamMap;
using Options = std::map<std::wstring, std::wstring>;

// Each row compares the whole option map, so a surplus option fails as surely as a missing one. A
// word starting with "-" opens an option and the next word becomes its value unless it starts with
// "-" too: "-o -z" gives two options with empty values. Once "-s" has its value, the word "more"
// belongs to nothing and is dropped.
TEST(InspectCommandLineTest, WordsBecomeOptionsAndValues)
{
    struct Case {
        const char* what;
        std::vector<std::wstring> words;
        Options expected;
    } cases[] = {
        {"flags and values", {L"-silent", L"-r", L"-z", L"-o", L"/tmp/r.xml"},
         {{L"silent", L""}, {L"r", L""}, {L"z", L""}, {L"o", L"/tmp/r.xml"}}},
        {"case is kept: R is not r", {L"-R"}, {{L"R", L""}}},
        {"last repeat wins", {L"-o", L"/a.xml", L"-o", L"/b.xml"}, {{L"o", L"/b.xml"}}},
        {"quotes and blanks go", {L"-o", L" \"/my dir/r.xml\" "}, {{L"o", L"/my dir/r.xml"}}},
        {"paths with - and / survive", {L"-a", L"/opt/x-y/a-b.act;/tmp/c/d.act;"},
         {{L"a", L"/opt/x-y/a-b.act;/tmp/c/d.act;"}}},
        {"a value never starts with -", {L"-o", L"-z"}, {{L"o", L""}, {L"z", L""}}},
        {"stray words and a bare - are passed over", {L"word", L"-", L"-s", L"/s.lua;", L"more"},
         {{L"s", L"/s.lua;"}}},
        {"a flag before a value takes that value", {L"-r", L"yes"}, {{L"r", L"yes"}}},
        {"nothing", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CInspectCommandLine commandLine;
        // An option from an earlier Parse on the same object. The exact comparison below fails if
        // it is still there, so each Parse must start from an empty map.
        commandLine.Parse({L"-stale", L"1"});
        commandLine.Parse(c.words);
        EXPECT_EQ(c.expected, commandLine.Options());
    }
    CInspectCommandLine commandLine;
    commandLine.Parse({L"-o", L"/r.xml", L"-z"});
    // GetOption must leave its output alone when the option is absent, so that callers can preset
    // a default.
    std::wstring value = L"untouched";
    EXPECT_TRUE(commandLine.HasOption(L"z"));
    EXPECT_FALSE(commandLine.HasOption(L"Z"));
    EXPECT_FALSE(commandLine.GetOption(L"a", value));
    EXPECT_EQ(L"untouched", value);
    EXPECT_TRUE(commandLine.GetOption(L"o", value));
    EXPECT_EQ(L"/r.xml", value);
}

class ConfigXmlTest : public QvTest::CLookglassTest {
protected:
    // Writes the text into the engine folder and returns its path. With the default name each call
    // replaces the file of the call before, so an earlier path then reads the new content.
    std::wstring Config(const std::string& xml, const std::string& name = "config.xml")
    {
        QvTest::WriteFileBytes(EngineFolder() + name, xml);
        return Platform::Utf8ToWide(EngineFolder() + name);
    }
};

// Reads one file per row and checks the result, the action list and the params. ".." is refused as
// a step of a path, not as part of a name, so "ok..act" stays while "a/../../z.act" goes. A name
// holding ";" is refused because the list is separated by ";": "x.act;/etc/y" would turn into two
// entries, the second outside the folder.
TEST_F(ConfigXmlTest, ParamsAndActionsAsTheFileHoldsThem)
{
    struct Case {
        const char* what;
        std::string xml;
        bool read;
        std::wstring actions; // below the engine folder
        ParamMap params;
    } cases[] = {
        {"params then actions",
         "<config><params><param name=\"TimeOut\">30</param><param name=\"B\">b</param></params>"
         "<actions><action fileName=\"one.act\"/><action fileName=\"sub/two.act\"/></actions></config>",
         true, L"one.act;sub/two.act;", {{L"TimeOut", L"30"}, {L"B", L"b"}}},
        {"the first of a name counts; no name is ignored",
         "<config><params><param name=\"A\">1</param><param name=\"A\">2</param><param>x</param>"
         "<param name=\"\">y</param></params></config>",
         true, L"", {{L"A", L"1"}}},
        {"actions before params are not found",
         "<config><actions><action fileName=\"one.act\"/></actions><params><param name=\"A\">1</param></params>"
         "</config>",
         true, L"", {{L"A", L"1"}}},
        {"an empty fileName is ignored; backslashes read as /",
         "<config><actions><action fileName=\"\"/><action/><action fileName=\"d\\e.act\"/></actions></config>", true,
         L"d/e.act;", {}},
        {"names leaving the folder are refused",
         "<config><actions><action fileName=\"../x.act\"/><action fileName=\"/etc/y.act\"/>"
         "<action fileName=\"a/../../z.act\"/><action fileName=\"ok..act\"/><action fileName=\"x.act;/etc/y\"/>"
         "</actions></config>",
         true, L"ok..act;", {}},
        {"another root", "<other><params><param name=\"A\">1</param></params></other>", true, L"", {}},
        {"malformed", "<config><params>", false, L"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring path = Config(c.xml);
        // A preset that no row expects: it must be replaced even by the malformed file, whose list
        // comes out empty. The missing file further down behaves differently and leaves the list
        // as it was.
        std::wstring actions = L"keep";
        ParamMap params;
        EXPECT_EQ(c.read, Lookglass::ReadConfigXml(path, actions, params));
        std::wstring expected;
        // Puts the engine folder before each entry. For "one.act;sub/two.act;" the first ";" is at
        // 7, so "one.act;" is taken and the next search starts at 8; the second is at 19, and 20
        // is the size, which ends the loop. A non-empty list in the table must end with ";":
        // otherwise find returns npos, `at` wraps to 0 and the loop never ends.
        for (std::size_t at = 0; at < c.actions.size();) {
            const std::size_t end = c.actions.find(L';', at);
            expected += WEngine() + c.actions.substr(at, end - at + 1);
            at = end + 1;
        }
        EXPECT_EQ(expected, actions);
        EXPECT_EQ(c.params, params);
    }
    // The log is searched once after the table, so these lines may come from whichever row caused
    // them; only the last text names its file.
    EXPECT_NE(std::string::npos, Logged().find("not read")) << "malformed: WARN";
    EXPECT_NE(std::string::npos, Logged().find("outside the configuration's folder"));
    EXPECT_NE(std::string::npos, Logged().find("action file name with \";\" ignored: x.act;/etc/y"));

    std::wstring actions = L"keep";
    ParamMap params{{L"A", L"first"}};
    EXPECT_FALSE(Lookglass::ReadConfigXml(WEngine() + L"missing.xml", actions, params));
    EXPECT_EQ(L"keep", actions);
    // A name already in the map keeps its value.
    EXPECT_TRUE(Lookglass::ReadConfigXml(Config("<config><params><param name=\"A\">2</param></params></config>"),
                                         actions, params));
    // The same rule as for a name repeated within one file: the first value stays. The command
    // line works the other way round, where the last repeat wins.
    EXPECT_EQ(L"first", params[L"A"]);
}

// Leading blanks and trailing letters are tolerated, so " 12x" gives 12. Text without a leading
// number, a number too large for an int (99999999999) and an absent name all count as not found.
TEST(GetIntParamTest, DecimalNumbersOnly)
{
    const ParamMap params{{L"T", L"30"}, {L"N", L"-4"}, {L"Lead", L" 12x"}, {L"Bad", L"x"}, {L"Huge", L"99999999999"}};
    struct Case {
        const wchar_t* name;
        bool found;
        int value;
    } cases[] = {{L"T", true, 30}, {L"N", true, -4}, {L"Lead", true, 12},
                 {L"Bad", false, 7}, {L"Huge", false, 7}, {L"None", false, 7}};
    for (const Case& c : cases) {
        // Set anew for each row, so that a row which is not found shows the value 7 left
        // unchanged.
        int value = 7;
        EXPECT_EQ(c.found, Lookglass::GetIntParam(params, c.name, value)) << c.name;
        EXPECT_EQ(c.value, value) << c.name;
    }
}

// Takes option words through the same two steps for each test: Parse, then ReadInspectionConfig
// with the test's engine and base folders. The files those words lead to must be put in place
// first.
class ConfigInitTest : public QvTest::CLookglassTest {
protected:
    Lookglass::InspectionConfig Config(const std::vector<std::wstring>& words)
    {
        CInspectCommandLine commandLine;
        commandLine.Parse(words);
        return Lookglass::ReadInspectionConfig(commandLine, WEngine(), WBase());
    }
    // The default content serves files whose presence alone matters to the test.
    void Put(const std::string& name, const std::string& bytes = "x")
    {
        QvTest::WriteFileBytes(EngineFolder() + name, bytes);
    }
};

TEST_F(ConfigInitTest, ListsComeFromOptionsThenConfigThenTheEngineFolder)
{
    Put("config.xml", "<config><params><param name=\"TimeOut\">30</param><param name=\"Zeta\">z</param></params>"
                      "<actions><action fileName=\"cfg.act\"/></actions></config>");
    // Written before a.act, yet the list below is expected with a.act first: the folder's files
    // come in name order.
    Put("b.act");
    Put("a.act");
    Put(".hidden.act");
    Put("s.lua");
    // A directory and a link with the right ending, neither of which may be listed. The link is
    // left out although it leads to a regular file.
    std::filesystem::create_directories(EngineFolder() + "folder.act");
    std::filesystem::create_symlink(EngineFolder() + "a.act", EngineFolder() + "link.act");

    // -a: config.xml is not read, so its TimeOut does not apply.
    auto config = Config({L"-a", L"/x/one.act;", L"-s", L"/x/s.lua;"});
    EXPECT_EQ(L"/x/one.act;", config.actions);
    EXPECT_EQ(L"/x/s.lua;", config.scripts);
    EXPECT_TRUE(config.params.empty());
    // The 30 in config.xml must not leak in: with the file unread, the timeout stays 0.
    EXPECT_EQ(0, config.timeoutSeconds);
    EXPECT_EQ(WBase() + L"Inspection_Report.xml", config.reportPath);
    EXPECT_EQ(WEngine() + L"config.xml", config.configPath);
    EXPECT_FALSE(config.silent || config.reportMode || config.zip);

    // Without -a: config.xml's actions and TimeOut.
    config = Config({L"-silent", L"-r", L"-z", L"-o", L"/out/r.xml"});
    EXPECT_EQ(WEngine() + L"cfg.act;", config.actions);
    EXPECT_EQ(30, config.timeoutSeconds);
    EXPECT_EQ(L"/out/r.xml", config.reportPath);
    EXPECT_TRUE(config.silent && config.reportMode && config.zip);

    // -x names another configuration; a missing one gives the engine folder's
    // *.act files (regular ones, no dot files), as absolute paths.
    config = Config({L"-x", Platform::Utf8ToWide(Root()) + L"/none.xml"});
    EXPECT_EQ(WEngine() + L"a.act;" + WEngine() + L"b.act;", config.actions);
    EXPECT_EQ(L"", config.scripts);

    // No *.act at all: the *.lua files.
    std::filesystem::remove(EngineFolder() + "a.act");
    std::filesystem::remove(EngineFolder() + "b.act");
    std::filesystem::remove(EngineFolder() + "link.act");
    // ".hidden.act" and the directory folder.act are still in place; entries that do not count as
    // action files must not hold back the step to the *.lua files.
    config = Config({L"-x", L"/none.xml"});
    EXPECT_EQ(L"", config.actions);
    EXPECT_EQ(WEngine() + L"s.lua;", config.scripts);

    // A script list alone keeps the folder's files out.
    config = Config({L"-x", L"/none.xml", L"-s", L"/only.lua;"});
    EXPECT_EQ(L"", config.actions);
    EXPECT_EQ(L"/only.lua;", config.scripts);
}

// Two bases are in play: a relative -x, -a or -s is taken from the engine folder, since those
// files are read, and a relative -o from the base folder, where the inspection writes.
TEST_F(ConfigInitTest, RelativePathsMeanTheEngineFolderAndTheReportTheBaseFolder)
{
    Put("myconfig.xml", "<config><params><param name=\"TimeOut\">7</param></params>"
                        "<actions><action fileName=\"cfg.act\"/></actions></config>");
    auto config = Config({L"-x", L"myconfig.xml", L"-o", L"sub/r.xml"});
    EXPECT_EQ(WEngine() + L"myconfig.xml", config.configPath);
    EXPECT_EQ(7, config.timeoutSeconds);
    EXPECT_EQ(WEngine() + L"cfg.act;", config.actions);
    EXPECT_EQ(WBase() + L"sub/r.xml", config.reportPath);

    // Each list entry on its own; absolute ones and empty ones stay.
    config = Config({L"-a", L"one.act;/abs/two.act;;x/three.act", L"-s", L"/abs/s.lua;s.lua;"});
    // Separators are kept as given: the double ";" stays double, and a last entry without ";" gets
    // none.
    EXPECT_EQ(WEngine() + L"one.act;/abs/two.act;;" + WEngine() + L"x/three.act", config.actions);
    EXPECT_EQ(L"/abs/s.lua;" + WEngine() + L"s.lua;", config.scripts);
}

// What a run without a window refuses before it starts, with the reason
// ("" where it is taken), and the list entries it leaves out of a run.
TEST_F(ConfigInitTest, AHeadlessCommandLineIsCheckedBeforeTheRun)
{
    Put("probe.lua");
    Put("a.act");
    Put("config.xml", "<config/>");
    std::filesystem::create_directories(EngineFolder() + "folder.act");
    const std::wstring root = Platform::Utf8ToWide(Root());
    // An empty `error` means the line is accepted. A list with at least one readable file is
    // accepted and its other entries land in `skipped`: "none.lua;probe.lua" runs with probe.lua.
    // When none is readable the line is refused and the error names them all, as for
    // "folder.act;;missing.act", where the empty entry is passed over.
    struct Case {
        std::vector<std::wstring> words;
        std::wstring error;
        std::vector<std::wstring> skipped = {};
    } cases[] = {
        {{}, L""},
        {{L"-s", L"probe.lua;", L"-z", L"-r", L"-silent", L"-o", root + L"/r.xml", L"-b", root + L"/b"}, L""},
        {{L"-a", L"a.act;;" + WEngine() + L"a.act", L"-x", L"config.xml", L"-o", L"sub/r.xml"}, L""},
        {{L"-foo"}, L"unknown option: -foo"},
        {{L"-S", L"probe.lua"}, L"unknown option: -S"},
        {{L"stray"}, L"unexpected word: stray"},
        {{L"-s"}, L"the option -s needs a value"},
        {{L"-s", L"-z"}, L"the option -s needs a value"},
        {{L"-b", L"\"\""}, L"the option -b needs a value"},
        {{L"-z", L"x"}, L"the option -z takes no value: x"},
        {{L"-s", L"none.lua"}, L"no readable file: " + WEngine() + L"none.lua (option -s)"},
        {{L"-s", L"none.lua;probe.lua"}, L"", {L"no readable file: " + WEngine() + L"none.lua (option -s)"}},
        {{L"-a", L"a.act;missing.act;folder.act"},
         L"",
         {L"no readable file: " + WEngine() + L"missing.act (option -a)",
          L"no readable file: " + WEngine() + L"folder.act (option -a)"}},
        {{L"-a", L"folder.act;;missing.act"},
         L"no readable file: " + WEngine() + L"folder.act; " + WEngine() + L"missing.act (option -a)"},
        {{L"-s", L";"}, L"the option -s names no file"},
        {{L"-x", root + L"/none.xml"}, L"no readable file: " + root + L"/none.xml (option -x)"},
        {{L"-s", L"probe.lua", L"-o", root + L"/none/r.xml"},
         L"the report's folder does not exist: " + root + L"/none/r.xml (option -o)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Platform::WideToUtf8(c.error));
        CInspectCommandLine commandLine;
        commandLine.Parse(c.words);
        std::wstring error;
        std::vector<std::wstring> skipped;
        // The raw words are checked first because Parse drops stray words without a trace, so the
        // parsed options could not show them. The files are looked at only when the words pass, so
        // `error` holds the first check's reason.
        const bool ok = Lookglass::CheckHeadlessWords(c.words, error) &&
                        Lookglass::CheckNamedFiles(commandLine, WEngine(), error, skipped);
        EXPECT_EQ(c.error.empty(), ok);
        EXPECT_EQ(c.error, error);
        // What `skipped` holds after a refusal is left open.
        if (ok) {
            EXPECT_EQ(c.skipped, skipped);
        }
    }
    // The help word counts at any position, even behind a complete option, but only as a whole
    // word: "--help.lua" is a file name.
    EXPECT_TRUE(Lookglass::AsksForHelp({L"-s", L"x.lua", L"--help"}));
    EXPECT_TRUE(Lookglass::AsksForHelp({L"-help"}));
    EXPECT_FALSE(Lookglass::AsksForHelp({L"-s", L"--help.lua"}));
}

TEST_F(ConfigInitTest, TheRepositoryHoldsOnlyTheNewOptionsInOrder)
{
    // A setting of an earlier inspection, in the file and in memory.
    Repo().SetPolicy(L"OLD_PLC", L"Key", 5, true, false);
    // Puts the old policy into the file as well; without this the last check would have nothing to
    // find gone.
    Repo().Serialize();
    Put("config.xml", "<config><params><param name=\"Zeta\">z</param><param name=\"Alpha\">a &amp; b</param>"
                      "<param name=\"TimeOut\">0</param></params></config>");

    const auto config = Config({L"-s", L"/x/one.lua;/x/two-2.lua;", L"-o", L"/out/report.xml", L"-r"});
    Lookglass::WriteCmdlineOptions(Repo(), config);

    // Read before the optional rewrite below, so a run that renews the file still compares with
    // the old content and fails if it differed; the next run compares with the new one.
    const std::string golden = QvTest::ReadFileBytes(QV_LOOKGLASS_DATA "/ConfigInitRepository.xml");
    std::string actual = Platform::WideToUtf8(RepoXml());
    // The variable only has to exist; its value is not looked at.
    if (std::getenv("QV_WRITE_GOLDEN"))
        QvTest::WriteFileBytes(QV_LOOKGLASS_DATA "/ConfigInitRepository.xml", actual);
    EXPECT_EQ(golden, actual);

    // The emptied repository was written before the options: the earlier
    // inspection's policy is gone from the file too.
    Repo().Clear();
    // Memory was emptied just before, so what RepoXml shows after Restore can only have come from
    // the file.
    CRepository2::Text path(Platform::Utf8ToWide(BaseFolder() + "Policies/Repository.xml").c_str());
    Repo().Restore(path);
    EXPECT_EQ(std::wstring::npos, RepoXml().find(L"OLD_PLC"));
}

} // namespace
