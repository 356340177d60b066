// Command-line runs: the list split, the run-once action made of a script
// list, listed action documents loaded through the "test" stage, and a
// whole run on real script threads under a running scheduler that ends it.
#include "engine/tests/RouterTestSupport.h"

#include "engine/ScriptThreadPool.h"
#include "engine/scheduler/Scheduler.h"
#include "engine/script/ScriptThread.h"
#include "engine/tests/ScriptTestManager.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace RouterTest {
namespace {

using namespace std::chrono_literals;

// Pieces are trimmed of blanks, and a blank piece after the last ";" is dropped, but just that
// one. So "a.lua;;;" splits into four pieces and keeps three, while a blank piece at the start or
// in the middle stays as an empty entry. A list of blanks alone gives no entries.
TEST(RouterCmdlineList, SplitTrimsEachEntryAndKeepsEmptyOnes)
{
    struct Case {
        std::wstring list;
        std::vector<std::wstring> entries;
    } cases[] = {
        {L"a.lua;b.lua", {L"a.lua", L"b.lua"}},
        {L"  a.lua ;\tb.lua ; ", {L"a.lua", L"b.lua"}},
        {L"a.lua;;;", {L"a.lua", L"", L""}},
        // Two ";" in a row make an empty entry, which then fails to read.
        {L"a.lua;;b.lua", {L"a.lua", L"", L"b.lua"}},
        {L"a.lua; ;b.lua", {L"a.lua", L"", L"b.lua"}},
        {L";a.lua", {L"", L"a.lua"}},
        {L"/dir with space/a.lua", {L"/dir with space/a.lua"}},
        {L"", {}},
        {L" \t ", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CRouter::SplitCmdlineList(c.list), c.entries) << U8(c.list);
}

// The name comes from the last entry that has text: "/p/one.lua;/q/two.lua;;" still gives two.lua,
// although the split of that list ends with an empty entry. Both "/" and "\" count as folder
// separators.
TEST(RouterCmdlineList, TheActionNameIsTheFileNameOfTheLastEntry)
{
    struct Case {
        std::wstring list, name;
    } cases[] = {
        {L"/p/one.lua;/q/two.lua", L"two.lua"},
        {L"/p/one.lua;/q/two.lua;;", L"two.lua"},
        {L"C:\\probe\\one.lua;C:\\probe\\two.lua", L"two.lua"},
        {L"single.lua", L"single.lua"},
        {L"/p/one.lua; two.lua ", L"two.lua"},
        {L"one.lua; ", L"one.lua"},
        // A separator only at the start is part of the name.
        {L"/one.lua", L"/one.lua"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(U8(CRouter::CmdlineActionName(c.list)), U8(c.name)) << U8(c.list);
}

class RouterCmdlineTest : public CRouterTest {
protected:
    std::string Dir() const { return Root() + "/probe"; }
    void SetUp() override
    {
        CRouterTest::SetUp();
        std::filesystem::create_directories(Dir());
    }
    // Writes a file into the probe folder, replacing one of the same name, and returns its full
    // path ready to be joined into a list.
    std::wstring Put(const std::string& name, const std::string& bytes) const
    {
        QvTest::WriteFileBytes(Dir() + "/" + name, bytes);
        return W(Dir() + "/" + name);
    }
    // "seq|script id|code" of an action's scripts.
    static std::vector<std::string> ScriptsOf(const std::string& actionId)
    {
        std::vector<std::string> rows;
        for (const auto& s : Factory().GetScriptDAO()->GetScripts()) {
            if (U8(s->GetActionID()) != actionId)
                continue;
            // The action name stands between script id and code, as in "1|one.lua|two.lua|return
            // 1". A negative code length is raised to 0, since the cast to size_t would turn it
            // into a huge one.
            rows.push_back(std::to_string(s->GetActionSeq()) + "|" + U8(s->GetScriptID()) + "|" + U8(s->GetActionName()) +
                           "|" +
                           std::string(reinterpret_cast<const char*>(s->GetScriptCode()),
                                       static_cast<std::size_t>(std::max(0, s->GetScriptCodeLen()))));
        }
        // Sorting makes the comparison independent of the order in which the DAO returns rows. It
        // sorts as text, so a sequence 10 would come before 2.
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    bool Logged(const std::string& text) const { return LogText().find(text) != std::string::npos; }
    // Counts over the whole log so far, so a test that needs one new message has to compare with
    // the count taken before.
    int Count(const std::string& text) const
    {
        const std::string log = LogText();
        int n = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    }
};

TEST_F(RouterCmdlineTest, AScriptListBecomesOneRunOnceActionDueNow)
{
    const std::wstring one = Put("one.lua", "return 1");
    const std::wstring two = Put("two.lua", "return 2");
    ASSERT_EQ(Router().CreateCmdlineAction(one + L";" + two + L";"), 0);

    EXPECT_EQ(ScriptsOf("two.lua"), (std::vector<std::string>{"1|one.lua|two.lua|return 1", "2|two.lua|two.lua|return 2"}));
    // The row has no last run, is due at the fixed test time and starts at sequence 1. The 2 after
    // it is the last sequence, one for each loaded script.
    EXPECT_EQ(ActionRows(),
              std::vector<std::string>{"two.lua|two.lua|+* * * * *|5||0|0|2025-06-01 12:00:00|1|2|1|0|1|Y"});
    EXPECT_TRUE(Logged("[CRouter::CreateRunOnceAction] Creating action two.lua"));
    EXPECT_TRUE(Logged("[CRouter::CreateRunOnceAction] Adding action two.lua"));
}

TEST_F(RouterCmdlineTest, UnreadableEntriesAreLoggedAndTheLoadedScriptsKeepSequencesWithoutGaps)
{
    const std::wstring missing = W(Dir() + "/missing.lua");
    const std::wstring two = Put("two.lua", "return 2");
    const std::wstring three = Put("three.lua", "return 3");
    ASSERT_EQ(Router().CreateCmdlineAction(missing + L";;" + two + L";" + three), 0);

    // Sequences count loaded scripts, not list positions: the third and fourth entries become 1
    // and 2, and the action's last sequence is 2.
    EXPECT_EQ(ScriptsOf("three.lua"),
              (std::vector<std::string>{"1|two.lua|three.lua|return 2", "2|three.lua|three.lua|return 3"}));
    ASSERT_TRUE(Action("three.lua"));
    EXPECT_EQ(Action("three.lua")->GetLastSeq(), 2);
    EXPECT_TRUE(Logged("[CRouter::CreateCmdlineAction] Failed processing script file " + U8(missing)));
    EXPECT_EQ(Count("[CRouter::CreateCmdlineAction] Failed processing script file"), 2) << "the empty entry too";
}

TEST_F(RouterCmdlineTest, AListOfNothingReadableCreatesNoAction)
{
    // The call returns 0 even when it creates nothing, so the log and the empty tables are the
    // only signs of the failure.
    ASSERT_EQ(Router().CreateCmdlineAction(W(Dir() + "/a.lua;" + Dir() + "/b.lua")), 0);
    EXPECT_TRUE(ActionRows().empty());
    EXPECT_TRUE(ScriptRows().empty());
    EXPECT_TRUE(Logged("[CRouter::CreateCmdlineAction] No script of the list could be loaded"));
}

TEST_F(RouterCmdlineTest, RunningAListAgainOverwritesTheActionAndKeepsLongerSequences)
{
    const std::wstring a = Put("a.lua", "return 'a'");
    const std::wstring b = Put("b.lua", "return 'b'");
    const std::wstring c = Put("c.lua", "return 'c'");
    ASSERT_EQ(Router().CreateCmdlineAction(a + L";" + b + L";" + c), 0);
    // As a run leaves it, switched off by hand.
    auto row = Action("c.lua");
    ASSERT_TRUE(row);
    // Each field changed here differs from what a fresh action has, so the row compared below
    // shows which of them the second run resets.
    row->SetActive(L"N");
    row->SetLastRun(FixedNow().GetTM());
    row->SetNextRun(QVN::_QvnTM{});
    row->SetNextSeq(3);
    row->SetActionStatus(7);
    ASSERT_TRUE(Factory().GetActionDAO()->Save(row));

    Put("a.lua", "return 'A'");
    ASSERT_EQ(Router().CreateCmdlineAction(a + L";" + c), 0);
    // Last run, next run, next sequence and status are back at their starting values and the last
    // sequence fits the shorter list, but the N set by hand stays.
    EXPECT_EQ(ActionRows(),
              std::vector<std::string>{"c.lua|c.lua|+* * * * *|5||0|0|2025-06-01 12:00:00|1|2|1|0|1|N"});
    // Sequences 1 and 2 carry the new list. The row with sequence 3 is left from the first run and
    // lies beyond the action's last sequence of 2.
    EXPECT_EQ(ScriptsOf("c.lua"), (std::vector<std::string>{"1|a.lua|c.lua|return 'A'", "2|c.lua|c.lua|return 'c'",
                                                             "3|c.lua|c.lua|return 'c'"}));
}

TEST_F(RouterCmdlineTest, AFailedActionWriteIsReported)
{
    const std::wstring one = Put("one.lua", "return 1");
    // The trigger refuses inserts while the table can still be read, so this is a failure of the
    // write alone.
    Sql("CREATE TRIGGER no_actions BEFORE INSERT ON action BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    EXPECT_EQ(Router().CreateRunOnceAction(L"one.lua", 1), -1003);
    // The list call still returns 0 when the action cannot be written; the direct call above
    // returns -1003.
    ASSERT_EQ(Router().CreateCmdlineAction(one), 0);
    EXPECT_TRUE(ActionRows().empty());
    EXPECT_TRUE(Logged("[CRouter::CreateCmdlineAction] Failed adding cmdline action one.lua"));

    // The first failure logged one of these already: this one must add its own.
    const auto failures = [this] {
        // Either wording is accepted, so the two counts are added and the sum must grow by exactly
        // one.
        return Count("[CRouter::CreateRunOnceAction] Failed Creating action one.lua") +
               Count("[CRouter::CreateRunOnceAction] Failed saving action one.lua");
    };
    const int before = failures();
    // With the table renamed away, reads of it fail as well as writes, unlike with the trigger.
    Sql("ALTER TABLE action RENAME TO away");
    EXPECT_EQ(Router().CreateRunOnceAction(L"one.lua", 1), -1003);
    Sql("ALTER TABLE away RENAME TO action");
    EXPECT_EQ(failures(), before + 1) << LogText();
}

TEST_F(RouterCmdlineTest, ListedActionDocumentsLoadThroughTheTestStage)
{
    const std::wstring first = Put("first.xml", SimpleAction("A1", {"s1.lua"}));
    // The list names documents only. The script is named inside A1 and lies in the same folder as
    // its document.
    Put("s1.lua", "return 1");
    const std::wstring second = Put("second.xml", SimpleAction("A2", {"s2.lua"}, "+* * * * *"));
    Put("s2.lua", "return 2");
    const std::wstring missing = W(Dir() + "/missing.xml");
    // The missing document stands between two good ones, so the second loads only if a failed
    // entry does not end the walk. Blanks around the first path must be trimmed for it to be
    // found.
    ASSERT_EQ(Router().LoadCmdlineActions(L" " + first + L" ;" + missing + L";" + second), 0);

    // The stored file is looked up under the id "unknown", not under the action id A1 that the
    // document carries.
    EXPECT_EQ(StageOf("first.xml", "unknown"), "test");
    EXPECT_EQ(StageOf("second.xml", "unknown"), "test");
    ASSERT_TRUE(Action("A1"));
    ASSERT_TRUE(Action("A2"));
    EXPECT_EQ(U8(Action("A2")->GetFrequency()), "+* * * * *");
    ASSERT_TRUE(Script("A1", 1));
    ASSERT_TRUE(Script("A2", 1));
    EXPECT_TRUE(Logged("[CRouter::LoadActionFromFile] Failed to read action " + U8(missing)));
}

// A whole script-list run: the scheduler runs the run-once action's two
// scripts in order, and the pass after the last one ends the run.
class RouterCmdlineRunTest : public RouterCmdlineTest {
protected:
    // The pool is one per process, so it is reset before and after each test to keep script
    // threads of one test out of the next.
    static CScriptThreadPool& Pool() { return CBedrockSingleton<CScriptThreadPool>::Instance(); }
    void SetUp() override
    {
        RouterCmdlineTest::SetUp();
        Pool().ResetAll();
    }
    void TearDown() override
    {
        // The manager is still null when a test fails before Start. Otherwise it is stopped first,
        // so that the hook no longer runs while the rest is taken down.
        if (m_manager) {
            EXPECT_TRUE(QvTest::CScriptTestManager::StopAndDelete(m_manager));
        }
        m_manager = nullptr;
        Pool().ResetAll();
        RouterCmdlineTest::TearDown();
    }
    // The callback holds its own copy of the hook, so the caller's function object need not
    // outlive this call.
    void Start(const std::function<void()>& endOfRun)
    {
        m_manager = new QvTest::CScriptTestManager(2, [endOfRun](QvTest::CScriptTestManager& m) {
            auto* scheduler = new CScheduler(&m);
            // The real clock: the script runtime writes real times into the
            // action; the action itself was made due at FixedNow, long past.
            scheduler->SetEndOfRunHook(endOfRun);
            m.SetScheduler(scheduler);
            // The scheduler has to be added first and get 1 back, or the callback reports failure
            // with 1. Both returns are cast alike because the lambda's return type is deduced and
            // must be the same for each.
            if (m.AddThread(scheduler) != 1)
                return static_cast<unsigned short>(1);
            auto* thread = new CScriptThread(QVN::basic_stringex<wchar_t>(L"ST0"), &m);
            m.AddThread(thread);
            // The empty deleter keeps the pool from deleting a thread that was also handed to the
            // manager as a raw pointer.
            Pool().Add(boost::shared_ptr<CScriptThread>(thread, [](CScriptThread*) {}));
            return static_cast<unsigned short>(0);
        });
        // A failed assertion leaves only this helper, not the test that called it. The scheduler
        // is resumed only once the start has succeeded.
        ASSERT_TRUE(m_manager->StartAndWait());
        m_manager->FireSchedulerResume();
    }
    QvTest::CScriptTestManager* m_manager = nullptr;
    // Written by the end-of-run hook, which runs on the scheduler's thread
    // for every idle pass until TearDown stops it: members, not locals.
    std::atomic<int> m_shutDowns{0};
    std::atomic<bool> m_bothRanFirst{false};
};

TEST_F(RouterCmdlineRunTest, TheRunEndsAfterTheLastScriptWithTheReportAndAShutDown)
{
    const std::string report = Root() + "/out/report.xml";
    std::filesystem::create_directories(Root() + "/out");
    CRepository2::Text path(W(report).c_str());
    ASSERT_TRUE(Repo().SetCmdlineOption(L"CMDLINE_RUN_SCRIPTS", 1));
    ASSERT_TRUE(Repo().SetCmdlineOption(L"CMDLINE_SAVE_OUTPUT", 1));
    ASSERT_TRUE(Repo().SetCmdlineOption(L"CMDLINE_OUTPUT_PATH", path));
    ASSERT_TRUE(Repo().SetPolicy(L"ACTION_PLC", L"SCRIPT_DELAY", 0));
    const std::wstring one = Put("one.lua", "return 'first'");
    const std::wstring two = Put("two.lua", "return 'second'");
    // The action is written before the threads start, so it is already due when the scheduler is
    // resumed.
    ASSERT_EQ(Router().CreateCmdlineAction(one + L";" + two), 0);

    Start([this] {
        // Checked when the run ends: both scripts have their results by then.
        const auto s1 = Script("two.lua", 1);
        const auto s2 = Script("two.lua", 2);
        // The value is written only until the first shutdown is counted, so a later idle pass
        // cannot turn an early end of the run into a success. It is set before the counter grows,
        // so the test thread reads a settled value once it sees a count of 1.
        if (m_shutDowns.load() == 0)
            m_bothRanFirst = s1 && s2 && U8(s1->GetResult()) == "first" && U8(s2->GetResult()) == "second";
        CRouter::EndCmdlineRun([this] { ++m_shutDowns; });
    });
    // The wait ends at the first shutdown or after 20 seconds, on the steady clock so that a step
    // of the wall clock cannot shorten or stretch it.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (m_shutDowns.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    // More than one shutdown is allowed, because further idle passes may call the hook again
    // before TearDown.
    ASSERT_GE(m_shutDowns.load(), 1) << LogText();
    EXPECT_TRUE(m_bothRanFirst.load());
    const auto action = Action("two.lua");
    ASSERT_TRUE(action);
    EXPECT_EQ(TimeText(action->GetNextRun()), "0") << "the run-once action keeps no next run";
    // The report is read as soon as a shutdown is counted, so it has to be written before the
    // shutdown is requested.
    const std::string text = QvTest::ReadFileBytes(report);
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // test of how the report begins.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?><report ", 0), 0u) << text;
}

} // namespace
} // namespace RouterTest
