// One command-line run of the whole engine as the inspection program makes
// it (mode 1, no server): two listed scripts run as one run-once action,
// the report is written, the engine asks to be stopped through
// "STOP_IA_SERVICE_EVENT", and the stop stores its reason.
#include "engine/tests/EngineTestSupport.h"

#include "engine/RulewrightExports.h"
#include "platform/ipc/NamedObjects.h"

#include <filesystem>
#include <mutex>
#include <regex>
#include <vector>

namespace {

using QvTest::WaitUntil;

using QvTest::StubHost::Initialize;
using QvTest::StubHost::States;

const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
const std::string kStyleSheet = "<?xml-stylesheet type=\"text/xsl\" href=\"xsl/Inspection_Report.xsl\"?>";

class EngineRunTest : public QvTest::CEngineTest {
protected:
    // A failed ASSERT leaves the test body with the engine still started, so it is stopped here
    // first. The base TearDown then resets the thread pool and clears the repository, which a
    // running engine would still be using.
    void TearDown() override
    {
        StopRulewright(0);
        QvTest::CEngineTest::TearDown();
    }
    // Writes the code under the test's root folder and returns the full wide path, ready to be put
    // in the script list.
    std::wstring Script(const std::string& name, const std::string& code)
    {
        const std::string path = Root() + "/" + name;
        QvTest::WriteFileBytes(path, code);
        return Platform::Utf8ToWide(path);
    }
    // A failed ASSERT in this helper returns from the helper only: the test is marked as failed
    // but its body goes on.
    static void Option(const wchar_t* name, int value) { ASSERT_TRUE(Repo().SetCmdlineOption(name, value)); }
    static void Option(const wchar_t* name, const std::string& value)
    {
        CRepository2::Text text(Platform::Utf8ToWide(value).c_str());
        ASSERT_TRUE(Repo().SetCmdlineOption(name, text));
    }
};

TEST_F(EngineRunTest, AScriptListRunsOnceWritesTheReportAndAsksToBeStopped)
{
    // Each case is a complete start, run and stop. The last one keeps the style sheet switched on,
    // yet must write no report because its path is empty.
    struct Case {
        const char* what;
        bool showStyleSheet;
        bool emptyPath;
    } cases[] = {{"report with style sheet", true, false},
                 {"report without style sheet", false, false},
                 {"empty output path", true, true}};
    // The text mixes two-byte and three-byte UTF-8 characters, so the search in the report below
    // also shows that these bytes arrive unchanged.
    const std::wstring one =
        Script("one.lua", "_Put('Probe', 'City', 'Z\xc3\xbcrich \xe2\x9c\x93'); "
                          "_PutAttr('Probe', 'type', 'SingleInstance'); return 'first'");
    // The scripts of the started engine read the host's folders.
    const std::wstring two =
        Script("two.lua", "_Put('Probe', 'Seen', 'zw\xc3\xb6lf'); return 'second|' .. _GetBaseDataFolder()");
    Platform::CNamedObject stop;
    ASSERT_EQ(Platform::ERROR_SUCCESS, Platform::CreateNamedEvent(L"STOP_IA_SERVICE_EVENT", true, false, stop));

    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The counter gives every round its own folder (out1, out2, out3), so a report from an
        // earlier round cannot satisfy or upset the checks of a later one.
        const std::string report = Root() + "/out" + std::to_string(++run) + "/report.xml";
        std::filesystem::create_directories(std::filesystem::path(report).parent_path());
        // A signal left over from the previous round would end the wait below before this round's
        // scripts had run.
        ASSERT_EQ(Platform::ERROR_SUCCESS, Platform::ResetNamedEvent(stop));
        QvTest::StubHost::ClearStates();
        Option(L"CMDLINE_RUN_SCRIPTS", 1);
        // The order in the list decides the script numbers checked below: one.lua becomes script 1
        // and two.lua script 2.
        Option(L"CMDLINE_SCRIPT_LIST", Platform::WideToUtf8(one + L";" + two));
        Option(L"CMDLINE_NO_DOWNLOAD", 1);
        Option(L"CMDLINE_NO_CERT_POLL", 1);
        Option(L"CMDLINE_SAVE_OUTPUT", 1);
        Option(L"CMDLINE_SHOW_REPORT", c.showStyleSheet ? 1 : 0);
        Option(L"CMDLINE_OUTPUT_PATH", c.emptyPath ? std::string() : report);

        ASSERT_EQ(1, Initialize(1));
        // The results and the report are read after this without further waiting, so the engine
        // has to finish both before it sets the event.
        ASSERT_EQ(Platform::WAIT_OBJECT_0, Platform::WaitForOne(stop, 60000)) << Logged();

        // One run-once action named after the last script, holding both, with no next run.
        const auto action = Factory().GetActionDAO()->GetAction(L"two.lua");
        ASSERT_TRUE(action);
        const QVN::_QvnTM next = action->GetNextRun();
        EXPECT_TRUE(next.year == 0 && next.month == 0 && next.day == 0 && next.hour == 0 && next.minute == 0 &&
                    next.second == 0);
        const auto s1 = Factory().GetScriptDAO()->GetScript(L"two.lua", 1);
        const auto s2 = Factory().GetScriptDAO()->GetScript(L"two.lua", 2);
        ASSERT_TRUE(s1 && s2);
        EXPECT_EQ(L"first", std::wstring(s1->GetResult().c_str()));
        // The second script appends the host's base data folder, which is expected with its
        // closing slash: "second|", then the root, then "/base/".
        EXPECT_EQ(L"second|" + Platform::Utf8ToWide(Root() + "/base/"), std::wstring(s2->GetResult().c_str()));

        if (c.emptyPath) {
            // The log spans all rounds, but only this case has an empty path, so one match is
            // enough.
            EXPECT_TRUE(WaitLog("Not saving probe results due to empty output filename"));
            EXPECT_FALSE(std::filesystem::exists(report));
        } else {
            const std::string text = QvTest::ReadFileBytes(report);
            // The identity the engine recorded for this computer at its start.
            const std::string hardwareId = Platform::WideToUtf8(Profile(L"HardwareID"));
            // An empty ID would let the pattern below match an empty attribute and prove nothing.
            EXPECT_FALSE(hardwareId.empty());
            const std::string head = kDeclaration + (c.showStyleSheet ? kStyleSheet : std::string()) + "<report ";
            // Searching backwards from position 0 can only match at the very start. The
            // declaration, the optional style sheet line and the report element must follow each
            // other without a line break.
            EXPECT_EQ(0u, text.rfind(head, 0)) << text;
            EXPECT_TRUE(std::regex_search(text, std::regex("<report date=\"[0-3][0-9] [A-Z][a-z]{2}, [0-9]{4}\" "
                                                           "time=\"[0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT\" "
                                                           "version=\"[^\"]*\" host=\"[^\"]+\" "
                                                           "zentrohardwareid=\"" +
                                                           hardwareId + "\"")))
                << text;
            // Both scripts' values lie inside the typed level's category element.
            for (const std::string value : {"Z\xc3\xbcrich \xe2\x9c\x93", "zw\xc3\xb6lf"})
                EXPECT_TRUE(std::regex_search(
                    text, std::regex("<category[^>]*name=\"Probe\"[^>]*>(?:(?!</category>)[\\s\\S])*" + value)))
                    << value << "\n"
                    << text;
        }

        // Stopping ends the round: a start on a running engine would keep that engine instead of
        // making a new one. The reason passed here is the one expected in the profile, and the
        // list cleared before the start must hold exactly one state.
        EXPECT_EQ(1, StopRulewright(2));
        EXPECT_EQ(L"2", Profile(L"SHUTDOWN_REASON"));
        EXPECT_EQ(std::vector<std::wstring>{L"STOPPED"}, States());
    }
}

} // namespace
