// Loading stored action documents into action and script rows, on the
// real encrypted database: failure codes and their result rows, stage
// moves, the values written and what an unchanged reload leaves alone.
#include "engine/tests/RouterTestSupport.h"

#include "engine/messages/Messages.h"
#include "engine/messages/MsgQueue.h"
#include "engine/script/ScriptLocalData.h"
#include "platform/xml/Markup.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace RouterTest;
using Rows = std::vector<std::string>;

// The tests store documents and scripts, run LoadActions on a stage and compare whole rows as
// text, so a change to a field shown there makes a test fail even when that field is not its
// subject.
class RouterLoadActionsTest : public CRouterTest {
protected:
    static std::string Crc(const std::string& bytes) { return Sha1Hex(bytes); }
    // A staged document and its scripts, stored as one bundle.
    static void Bundle(const std::string& doc, const std::string& id, const std::string& xml,
                       const std::vector<std::pair<std::string, std::string>>& scripts,
                       const std::string& stage = "staging")
    {
        // A failed assertion ends only this helper, so the test goes on with whatever was stored
        // until then.
        ASSERT_TRUE(StoreAction(doc, id, xml, stage));
        for (const auto& s : scripts)
            ASSERT_TRUE(StoreScript(s.first, id, s.second, stage));
    }
    static std::string NextRun(const std::string& id)
    {
        auto a = Action(id);
        return a ? TimeText(a->GetNextRun()) : "<none>";
    }
};

// Each bad document fails alone: one status-3 row naming it, parked under
// "prod_error", no action or script row.
TEST_F(RouterLoadActionsTest, BadDocumentsFailVisiblyWithTheirCode)
{
    struct Case {
        const char* what;
        std::string bytes;
        std::string storedId;
        int code;
    };
    // The codes fall into three groups: -1001 for no content, -1002 for bytes that do not parse or
    // lack an Action element, and -1007 for an ID that is absent, empty or different from the
    // stored one. In the invalid UTF-8 case, C3 opens a two-byte sequence but 28 is no
    // continuation byte.
    const std::vector<Case> cases = {
        {"empty", "", "A", -1001},
        {"not xml", "<Action><actionParameters>", "A", -1002},
        {"invalid utf-8", "<Action version=\"\xC3\x28\"/>", "A", -1002},
        {"no Action", "<Policies><parameter name=\"ID\">A</parameter></Policies>", "A", -1002},
        {"no ID", ActionXml({{"ActionName", "x"}}, {{"a.lua", "", ""}}), "A", -1007},
        {"empty ID", ActionXml({{"ID", ""}}, {}), "A", -1007},
        {"mismatched ID", SimpleAction("B", {"a.lua"}), "A", -1007},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The queue and the files are emptied in each round, so the exact comparisons below see
        // the rows of one document. Action and script rows need no clearing, as no case may write
        // them.
        ASSERT_TRUE(Factory().GetScriptResultQueueDAO()->Remove());
        ASSERT_TRUE(Factory().GetSecureFileDAO()->Remove());
        const std::string empty;
        ASSERT_TRUE(StoreFile("doc.xml", "act", "staging", c.storedId, c.bytes, "1", c.bytes.empty() ? &empty : nullptr));
        // A valid script lies beside the bad document, so the absence of script rows shows that
        // the failed document stopped its scripts from being loaded.
        ASSERT_TRUE(StoreScript("a.lua", c.storedId, "print(1)"));

        EXPECT_EQ(Router().LoadActions(L"staging"), c.code);
        // The row is filed under the stored id, even for the document whose XML says "B". Sequence
        // 0 and the empty script name mark it as the failure of a document and not of a script.
        EXPECT_EQ(ResultRows(), Rows{c.storedId + "|0||doc.xml|" + std::to_string(c.code) + "|0|0|3|0|0"});
        EXPECT_EQ(StageOf("doc.xml", c.storedId), "prod_error");
        EXPECT_EQ(ActionRows(), Rows{});
        EXPECT_EQ(ScriptRows(), Rows{});
    }
    const std::string log = LogText();
    EXPECT_NE(log.find("[CRouter::LoadActions] Empty attr XML file 'doc.xml' in SQLite."), std::string::npos);
    EXPECT_NE(log.find("[CRouter::LoadActions] Attr XML doc'doc.xml' failed to load, invalid XML format."),
              std::string::npos);
    EXPECT_NE(log.find("ActionID in XML 'B' doesn't match the ActionID on table 'A'."), std::string::npos);
    EXPECT_NE(log.find("[CRouter::LoadActions] Failed processing attr XML doc 'doc.xml'."), std::string::npos);
}

// Under "test" the stored id is "unknown": the document's own ID is used.
TEST_F(RouterLoadActionsTest, TestStageTakesTheDocumentsId)
{
    Bundle("t.xml", "unknown", SimpleAction("T", {"t.lua"}), {{"t.lua", "print(2)"}}, "test");
    EXPECT_EQ(Router().LoadActions(L"test"), 0);
    ASSERT_TRUE(Action("T"));
    // Documents under "test" are not moved to production, so they are loaded again whenever that
    // stage is loaded.
    EXPECT_EQ(StageOf("t.xml", "unknown"), "test");
    ASSERT_TRUE(Script("T", 1));
    EXPECT_EQ(Script("T", 1)->GetErrorCode(), 0);
    EXPECT_EQ(LogText().find("doesn't match"), std::string::npos);
}

// A script missing after the production fallback fails alone: its row and a
// result row carry -1004, the action is written with update status 3 and
// the document still moves to production.
TEST_F(RouterLoadActionsTest, MissingScriptFailsItsRowButLoadsTheDocument)
{
    // The three scripts take three paths: one.lua is staged with its document, prod.lua is found
    // only under production, and gone.lua is in neither stage.
    Bundle("a.xml", "A", SimpleAction("A", {"one.lua", "prod.lua", "gone.lua"}), {{"one.lua", "print(1)"}});
    ASSERT_TRUE(StoreScript("prod.lua", "A", "print(2)", "production"));

    // The missing script does not show in the return value, which speaks for the document. The
    // failure must be read from the rows.
    EXPECT_EQ(Router().LoadActions(L"staging"), 0);
    // The missing script keeps its place as sequence 3 with its name and path, but without code,
    // checksum or version.
    EXPECT_EQ(ScriptRows(), (Rows{"A|1|Name A|one.lua|one.lua|print(1)|" + Crc("print(1)") + "|0|0|0|1|0|",
                                  "A|2|Name A|prod.lua|prod.lua|print(2)|" + Crc("print(2)") + "|0|0|0|1|0|",
                                  "A|3|Name A|gone.lua|gone.lua|||-1004|3|0||0|"}));
    EXPECT_EQ(ResultRows(), Rows{"A|3|gone.lua||-1004|0|3|3|0|0"});
    auto a = Action("A");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->GetUpdateStatus(), 3);
    EXPECT_EQ(a->GetActionStatus(), 1); // no status 4 for a failed action
    // The last sequence counts the missing script as well, so the numbering follows the document
    // and not the scripts that were found.
    EXPECT_EQ(a->GetLastSeq(), 3);
    EXPECT_EQ(StageOf("a.xml", "A"), "production");
    EXPECT_EQ(StageOf("one.lua", "A"), "production");
    EXPECT_EQ(StageOf("prod.lua", "A"), "production");
    EXPECT_NE(LogText().find("One of the scripts for action 'A' failed to load."), std::string::npos);
}

// A failure whose result row cannot be written stays in its stage: under
// "prod_error" it would never be loaded (nor reported) again.
TEST_F(RouterLoadActionsTest, AFailureWithoutItsResultRowStaysToBeRetried)
{
    Bundle("bad.xml", "A", "<Action>", {});
    // The trigger lets the document be read and judged, then refuses the row that would report it.
    // It is dropped before the checks so that the second load can succeed.
    Sql("CREATE TRIGGER no_result BEFORE INSERT ON script_result_queue BEGIN SELECT RAISE(ABORT, 'refused'); END");
    const int result = Router().LoadActions(L"staging");
    Sql("DROP TRIGGER no_result");

    // The code is still that of the bad document; the failed save of the result does not replace
    // it.
    EXPECT_EQ(result, -1002);
    EXPECT_TRUE(ResultRows().empty());
    EXPECT_EQ(StageOf("bad.xml", "A"), "staging");
    EXPECT_NE(LogText().find("[CRouter::LoadActions] Failed saving the result of attr XML doc 'bad.xml'; left in "
                             "'staging'."),
              std::string::npos);

    // The document was left in staging, so this load meets it again, reports it and only then
    // parks it.
    EXPECT_EQ(Router().LoadActions(L"staging"), -1002);
    EXPECT_EQ(ResultRows(), Rows{"A|0||bad.xml|-1002|0|0|3|0|0"});
    EXPECT_EQ(StageOf("bad.xml", "A"), "prod_error");
}

// A move that replaces an older copy is one transaction: when it fails both
// copies stay. A move onto its own stage touches nothing.
TEST_F(RouterLoadActionsTest, AFailedStageMoveKeepsBothCopies)
{
    const std::string older = SimpleAction("A", {});
    const std::string newer = SimpleAction("A", {}, "*/5 * * * *");
    // The same name and id now exist in both stages, so the move to production has to replace the
    // older row. bad.xml already lies in its target stage and has nowhere to move.
    ASSERT_TRUE(StoreAction("a.xml", "A", older, "production"));
    ASSERT_TRUE(StoreAction("a.xml", "A", newer, "staging"));
    ASSERT_TRUE(StoreAction("bad.xml", "B", "<Action>", "prod_error"));
    const Rows before = FileRows();
    // The trigger refuses updates of files, so the move fails after the point where the older copy
    // may have been deleted. Both rows survive only when the two steps are rolled back together.
    Sql("CREATE TRIGGER no_move BEFORE UPDATE ON files BEGIN SELECT RAISE(ABORT, 'refused'); END");
    Router().LoadActions(L"staging");
    const int again = Router().LoadActions(L"prod_error");
    Sql("DROP TRIGGER no_move");

    EXPECT_EQ(again, -1002);
    EXPECT_EQ(FileRows(), before);

    // Without the failure the newer copy takes the older one's place.
    ASSERT_EQ(Router().LoadActions(L"staging"), 0);
    EXPECT_EQ(FileRows(), (Rows{"a.xml|act|production|A|1|" + Crc(newer), "bad.xml|act|prod_error|B|1|" + Crc("<Action>")}));
}

// Without an evaluator of its own the router's cron still runs on the
// router's clock, the clock its horizon uses.
TEST_F(RouterLoadActionsTest, WithoutACronEvaluatorTheNextRunFollowsTheRoutersClock)
{
    // This router gets a clock but no cron evaluator. Had it used the machine's own clock, the
    // next run would change with the day of the test.
    CRouter fresh;
    fresh.SetLocalClock([] { return FixedNow(); });
    Bundle("a.xml", "A", SimpleAction("A", {}), {});
    ASSERT_EQ(fresh.LoadActions(L"staging"), 0);
    // The fixed clock stands at noon on 2025-06-01, so the next 03:00 falls on the following day.
    EXPECT_EQ(NextRun("A"), "2025-06-02 03:00:00");
}

TEST_F(RouterLoadActionsTest, ReturnsTheLastDocumentsResult)
{
    // The prefixes a_ and b_ set the order of loading, which decides whose code is returned.
    Bundle("a_bad.xml", "A", "", {});
    Bundle("b_good.xml", "B", SimpleAction("B", {}), {});
    // The good document comes last, so the result is 0 although the first one failed. A caller
    // that needs to know of earlier failures must look at the result rows.
    EXPECT_EQ(Router().LoadActions(L"staging"), 0);

    // Only the files are removed. The result queue keeps the row of the first bad document, which
    // is why two rows are expected below.
    ASSERT_TRUE(Factory().GetSecureFileDAO()->Remove());
    Bundle("a_good.xml", "C", SimpleAction("C", {}), {});
    Bundle("b_bad.xml", "D", "<Action>", {});
    EXPECT_EQ(Router().LoadActions(L"staging"), -1002);
    EXPECT_EQ(ResultRows(), (Rows{"A|0||a_bad.xml|-1001|0|0|3|0|0", "D|0||b_bad.xml|-1002|0|0|3|0|0"}));

    EXPECT_EQ(Router().LoadActions(L"production"), 0) << "nothing fails under production";
    EXPECT_EQ(Router().LoadActions(L"test"), 0) << "no documents";
}

// Scripts left in staging move to production with one repair message, also
// when every document failed; without a queue or a moved script, none.
TEST_F(RouterLoadActionsTest, OrphanScriptsMoveWithOneRepairMessage)
{
    // The router gets a plain pointer to this local queue, so the queue has to outlive the loads
    // that use it; the test sets the pointer back to null further down.
    CMsgQueue queue;
    Router().SetMessageQueue(&queue);
    Bundle("bad.xml", "A", "not xml", {{"a.lua", "print(1)"}});
    // This script belongs to id "Z", which has no document at all, while a.lua is left over
    // because its own document failed. Both kinds count as orphans.
    ASSERT_TRUE(StoreScript("other.lua", "Z", "print(9)"));

    EXPECT_EQ(Router().LoadActions(L"staging"), -1002);
    EXPECT_EQ(StageOf("a.lua", "A"), "production");
    EXPECT_EQ(StageOf("other.lua", "Z"), "production");
    // Two scripts were moved but there is a single message, so the repair is asked for once per
    // load and not once per script.
    ASSERT_EQ(queue.Size(), 1);
    auto message = queue.Pop();
    EXPECT_TRUE(boost::dynamic_pointer_cast<CMsgFixProdActions>(message));
    EXPECT_EQ(message->GetOrigin(), 4);
    EXPECT_NE(LogText().find("Found orphaned script file 'other.lua' with actionID 'Z' in staging."),
              std::string::npos);

    Bundle("good.xml", "B", SimpleAction("B", {"b.lua"}), {{"b.lua", "print(2)"}});
    EXPECT_EQ(Router().LoadActions(L"staging"), 0);
    EXPECT_EQ(queue.Size(), 0) << "the action's own script moved with it";

    ASSERT_TRUE(StoreScript("late.lua", "Z", "print(3)"));
    Router().SetMessageQueue(nullptr);
    EXPECT_EQ(Router().LoadActions(L"staging"), 0);
    // Without a queue there is nobody to tell, but the orphan still moves.
    EXPECT_EQ(StageOf("late.lua", "Z"), "production");
}

// A newer copy moving into a stage replaces the copy kept there.
TEST_F(RouterLoadActionsTest, NewerCopySupersedesTheProductionOne)
{
    Bundle("a.xml", "A", SimpleAction("A", {"a.lua"}), {{"a.lua", "print(1)"}});
    ASSERT_EQ(Router().LoadActions(L"staging"), 0);
    const std::string v2 = ActionXml({{"ID", "A"}, {"Priority", "7"}}, {{"a.lua", "", ""}});
    Bundle("a.xml", "A", v2, {{"a.lua", "print(2)"}});
    ASSERT_EQ(Router().LoadActions(L"staging"), 0);
    // Exactly two rows remain, so the newer copies took the place of the older ones in production
    // instead of lying beside them.
    EXPECT_EQ(FileRows(), (Rows{"a.lua|script|production|A|1|" + Crc("print(2)"),
                                "a.xml|act|production|A|1|" + Crc(v2)}));
    ASSERT_TRUE(Action("A"));
    ASSERT_TRUE(Script("A", 1));
    EXPECT_EQ(Action("A")->GetPriority(), 7);
    // While the second load ran, a.lua existed in staging and in production. The staged copy must
    // win, or the action would keep running the old code.
    EXPECT_EQ(Script("A", 1)->GetScriptCRC(), W(Crc("print(2)")));
}

TEST_F(RouterLoadActionsTest, ParametersAndTheirDefaults)
{
    struct Case {
        std::vector<std::pair<std::string, std::string>> params;
        int priority;
        std::string frequency;
    };
    // A priority above 10 is cut to 10, while -3 passes unchanged. Text that is no number gives 0,
    // not the default 5. Parameter names match in either case, and the later of two spellings
    // wins, so "2" then "4" gives 4. White space around a frequency is trimmed, and an empty
    // frequency stays empty instead of taking the default.
    const std::vector<Case> cases = {
        {{}, 5, "*/15 * * * *"},
        {{{"Priority", "25"}}, 10, "*/15 * * * *"},
        {{{"Priority", "-3"}}, -3, "*/15 * * * *"},
        {{{"priority", "abc"}}, 0, "*/15 * * * *"},
        {{{"PRIORITY", "2"}, {"Priority", "4"}}, 4, "*/15 * * * *"},
        {{{"frequency", " \t0 3 * * *\r\n"}}, 5, "0 3 * * *"},
        {{{"Frequency", ""}}, 5, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets a fresh id, so no row of an earlier case can supply a value that the
        // document leaves out.
        const std::string id = "P" + std::to_string(n++);
        SCOPED_TRACE(id);
        auto params = c.params;
        // The id goes in first and in lower case, which also shows that the ID parameter is found
        // whatever its spelling.
        params.insert(params.begin(), {"id", id});
        Bundle(id + ".xml", id, ActionXml(params, {}), {});
        ASSERT_EQ(Router().LoadActions(L"staging"), 0);
        auto a = Action(id);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->GetPriority(), c.priority);
        EXPECT_EQ(U8(a->GetFrequency()), c.frequency);
    }
}

// The whole action and script rows of one document, with the script's
// markup (and the white space after it) and its local data.
TEST_F(RouterLoadActionsTest, RowsOfANewAction)
{
    const std::string xml = ActionXml(
        {{"ID", "A"}, {"ActionName", "Disk check"}, {"Frequency", "0 3 * * *"}, {"Date", "2025-01-01"}},
        {{"a.lua", " DestinationID=\"7\"", "<parameter name=\"Path\">/var/tmp</parameter>"}, {"b.lua", "", ""}});
    // The document and its first script carry different versions, "3.2" and "9", so a mix-up
    // between the action row and the script row would show.
    ASSERT_TRUE(StoreAction("a.xml", "A", xml, "staging", "3.2"));
    ASSERT_TRUE(StoreScript("a.lua", "A", "print(1)", "staging", "9"));
    ASSERT_TRUE(StoreScript("b.lua", "A", "print(2)"));

    ASSERT_EQ(Router().LoadActions(L"staging"), 0);
    // After the next run come the next sequence 1, the last sequence 2 for the two scripts, and
    // action status 4.
    EXPECT_EQ(ActionRows(),
              Rows{"A|Disk check|0 3 * * *|5|a.xml|" + Crc(xml) + "|0|2025-06-02 03:00:00|1|2|4|0|3.2|Y"});
    auto s1 = Script("A", 1);
    ASSERT_TRUE(s1);
    // The markup is kept as it stands in the document, with its attributes, its children and the
    // line break that follows, so the reload check can compare it as text.
    EXPECT_EQ(U8(s1->GetScriptAttr()),
              "<script fileName=\"a.lua\" DestinationID=\"7\"><parameter name=\"Path\">/var/tmp</parameter></script>"
              "\r\n    ");
    EXPECT_EQ(U8(s1->GetDestID()), "7");
    EXPECT_EQ(U8(s1->GetVersion()), "9");
    // The local data holds the script's own parameter and also the action's ID, so a running
    // script can read both from one place.
    CScriptLocalData local(s1->GetLocalData());
    std::wstring value;
    EXPECT_TRUE(local.Get(L"Path", value));
    EXPECT_EQ(value, L"/var/tmp");
    EXPECT_TRUE(local.Get(L"ID", value));
    EXPECT_EQ(value, L"A");
    ASSERT_TRUE(Script("A", 2));
    EXPECT_EQ(U8(Script("A", 2)->GetScriptAttr()), "<script fileName=\"b.lua\"/>\r\n  ");
    // A script without a DestinationID gets "0", while the first one keeps the "7" from its
    // attribute.
    EXPECT_EQ(U8(Script("A", 2)->GetDestID()), "0");
    // The first run lies beyond the synchronisation interval: the server hears of it.
    EXPECT_EQ(ResultRows(L"7"), Rows{"A|1|a.lua||0|0|2|4|0|7"});
    EXPECT_EQ(ResultRows(), Rows{});
}

TEST_F(RouterLoadActionsTest, AttrTakesTrailingWhiteSpaceOnlyBeforeATag)
{
    // The parameter element is called p here and its ID is still read, so the name attribute
    // matters and not the element's name. The first script is followed by text and so keeps no
    // white space; the second is followed by a tab and a line feed directly before the closing
    // tag.
    const std::string xml = "<Action><actionParameters><p name=\"ID\">A</p></actionParameters>"
                            "<scripts><script fileName=\"a.lua\"/> tail <script fileName=\"b.lua\"/>\t\n</scripts>"
                            "</Action>";
    Bundle("a.xml", "A", xml, {{"a.lua", "1"}, {"b.lua", "2"}});
    ASSERT_EQ(Router().LoadActions(L"staging"), 0);
    ASSERT_TRUE(Script("A", 1));
    ASSERT_TRUE(Script("A", 2));
    EXPECT_EQ(U8(Script("A", 1)->GetScriptAttr()), "<script fileName=\"a.lua\"/>");
    EXPECT_EQ(U8(Script("A", 2)->GetScriptAttr()), "<script fileName=\"b.lua\"/>\t\n");
}

TEST_F(RouterLoadActionsTest, NextRunAndTheStatusFourRow)
{
    struct Case {
        std::string frequency;
        int syncInterval;
        std::string nextRun;
        int actionStatus;
        bool status4Row;
    };
    // The fixed clock stands at 12:00:00, so "* * * * *" next runs at 12:01:00, 60 seconds later.
    // That lies within an interval of 120 and leaves status 1, but beyond one of 30, which gives
    // status 4 and a row for the server. With "immediate" the next run is the current time itself.
    const std::vector<Case> cases = {
        {"", 120, "0", 1, false},                           // no schedule, no run
        {"* * * * *", 120, "2025-06-01 12:01:00", 1, false}, // within the interval
        {"* * * * *", 30, "2025-06-01 12:01:00", 4, true},   // beyond a short one
        {"0 3 * * *", 120, "2025-06-02 03:00:00", 4, true},
        {"* * * * * immediate", 120, "2025-06-01 12:00:00", 1, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "N" + std::to_string(n++);
        SCOPED_TRACE(id + " '" + c.frequency + "'");
        ASSERT_TRUE(Repo().SetPolicy(L"UPDATE_PLC", L"SYNC_INTERVAL", c.syncInterval));
        // Without this, the row of an earlier case would still be in the queue and break the exact
        // comparison.
        ASSERT_TRUE(Factory().GetScriptResultQueueDAO()->Remove());
        // The action needs a script of sequence 1, because the status 4 row names that script.
        Bundle(id + ".xml", id, ActionXml({{"ID", id}, {"Frequency", c.frequency}}, {{"s.lua", "", ""}}),
               {{"s.lua", "x=1"}});
        ASSERT_EQ(Router().LoadActions(L"staging"), 0);
        EXPECT_EQ(NextRun(id), c.nextRun);
        EXPECT_EQ(Action(id)->GetActionStatus(), c.actionStatus);
        EXPECT_EQ(ResultRows(), c.status4Row ? Rows{id + "|1|s.lua||0|0|1|4|0|0"} : Rows{});
    }
}

TEST_F(RouterLoadActionsTest, TemporalDelayWithASeededGenerator)
{
    // The reference has the seed that the router gets below. The standard fixes the output of
    // std::mt19937 for a seed, so its first draw is also the router's first.
    std::mt19937 reference(777);
    const unsigned draw = static_cast<unsigned>(reference());
    struct Case {
        std::string delay;
        int minutes;
    };
    // A delay of N adds the draw modulo N in minutes, so 100 gives 0 to 99. A delay of 1 can only
    // give 0, and 0 or a negative value adds nothing, which also avoids a division by zero.
    const std::vector<Case> cases = {{"0", 0}, {"-5", 0}, {"1", 0}, {"100", static_cast<int>(draw % 100)}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "D" + std::to_string(n++);
        SCOPED_TRACE(id + " delay " + c.delay);
        // Seeding again for each case makes the draw in that load the first one, whether or not an
        // earlier case used the generator.
        Router().SetDelayGenerator(std::mt19937(777));
        Bundle(id + ".xml", id, ActionXml({{"ID", id}, {"Frequency", "0 3 * * *"}, {"TemporalDelay", c.delay}}, {}),
               {});
        ASSERT_EQ(Router().LoadActions(L"staging"), 0);
        const auto expected = QVN::CQvnTime(2025, 6, 2, 3, 0, 0) + QVN::CQvnTimeDuration(0, c.minutes, 0);
        EXPECT_EQ(NextRun(id), TimeText(expected.GetTM()));
    }
}

// One generator seeded once: actions loaded in the same second spread out.
TEST_F(RouterLoadActionsTest, ActionsLoadedInOneSecondGetDifferentDelays)
{
    CRouter fresh; // seeded from std::random_device
    fresh.SetLocalClock([] { return FixedNow(); });
    // The evaluator hands the router's time on to processCrontabEntryAt, so the schedule is worked
    // out from the fixed clock and the runs differ by their delays alone.
    fresh.SetCronEval([](const std::wstring& e, bool i, unsigned& p, unsigned* next, std::int64_t now) {
        processCrontabEntryAt(e, i, p, next, now);
    });
    Vaultrow::ISecureFileDAO::FileList documents;
    for (int i = 0; i < 100; ++i) {
        const std::string id = "R" + std::to_string(i);
        const std::string xml = ActionXml({{"ID", id}, {"Frequency", "0 3 * * *"}, {"TemporalDelay", "100"}}, {});
        auto file = boost::make_shared<Vaultrow::CSecureFile>(W(id + ".xml"));
        file->Write(reinterpret_cast<const unsigned char*>(xml.data()), static_cast<unsigned>(xml.size()), nullptr);
        file->SetType(std::wstring(L"act"));
        file->SetStage(std::wstring(L"production")); // no stage moves: one commit per action
        // These files are built by hand, so the checksum that describes their bytes has to be set
        // here too.
        file->SetCrc(W(Sha1Hex(xml)));
        file->SetActionID(W(id));
        documents.push_back(file);
    }
    ASSERT_TRUE(Factory().GetSecureFileDAO()->Save(documents)); // one commit
    ASSERT_EQ(fresh.LoadActions(L"production"), 0);
    // A set drops equal times, so its size is the number of distinct delays.
    std::set<std::string> runs;
    for (int i = 0; i < 100; ++i)
        runs.insert(NextRun("R" + std::to_string(i)));
    // 100 draws over 0..99 give about 63 distinct delays; a generator
    // seeded from the clock per action would give one or two.
    EXPECT_GE(runs.size(), 40u);
    // The times are written from year to second with leading zeros, so comparing them as text
    // orders them as dates. The latest possible run is 03:00 plus 99 minutes, which is 04:39.
    for (const auto& r : runs)
        EXPECT_TRUE(r >= "2025-06-02 03:00:00" && r <= "2025-06-02 04:39:00") << r;
}

// Reloading what is already loaded writes nothing: the database file stays
// byte for byte the same.
TEST_F(RouterLoadActionsTest, UnchangedReloadWritesNothing)
{
    Bundle("a.xml", "A", SimpleAction("A", {"a.lua", "b.lua"}), {{"a.lua", "print(1)"}, {"b.lua", "print(2)"}});
    ASSERT_EQ(Router().LoadActions(L"staging"), 0);
    // The bytes are taken after the first load, when the files have already moved to production.
    // The second load reads that stage, so no move can change the database.
    const std::string before = DbBytes();
    ASSERT_FALSE(before.empty());

    EXPECT_EQ(Router().LoadActions(L"production"), 0);
    EXPECT_EQ(DbBytes(), before);
    const std::string log = LogText();
    // One message for each of the two scripts and one for the action show that both comparisons
    // ran, and that the file was not left alone merely because the stage was skipped.
    EXPECT_EQ(Count(log, "No change to Script"), 2u);
    EXPECT_EQ(Count(log, "No change to ActionID 'A' or any of its scripts. NOT updating Action repository."), 1u);
}

// A changed document with the same scripts rewrites only the action row;
// a script dropped from it keeps its row.
TEST_F(RouterLoadActionsTest, ChangedDocumentRewritesTheActionOnly)
{
    Bundle("a.xml", "A", SimpleAction("A", {"a.lua", "b.lua"}), {{"a.lua", "print(1)"}, {"b.lua", "print(2)"}});
    ASSERT_EQ(Router().LoadActions(L"staging"), 0);
    // A run happened since.
    auto script = Script("A", 1);
    script->SetRunCount(4);
    script->SetResult(L"ok");
    ASSERT_TRUE(Factory().GetScriptDAO()->SetScriptResult(script));
    auto action = Action("A");
    action->SetLastRun(QVN::CQvnTime(2025, 5, 31, 8, 0, 0).GetTM());
    // The action stands in the middle of a run at sequence 2. Rewriting its row must set it back
    // to sequence 1, as the new document has one script and sequence 2 no longer belongs to it.
    action->SetNextSeq(2);
    action->SetActionStatus(2);
    ASSERT_TRUE(Factory().GetActionDAO()->SetActionResult(action));
    // Taken after the run's result was saved, so an equal text later means that the load did not
    // write the script rows afresh.
    const Rows scriptsBefore = ScriptRows();

    const std::string v2 = ActionXml({{"ID", "A"}, {"ActionName", "Renamed"}, {"Frequency", "0 3 * * *"}},
                                     {{"a.lua", "", ""}});
    // No script is staged with the new document. a.lua is taken from production, where the first
    // load moved it, and its unchanged code keeps its row as it was.
    Bundle("a.xml", "A", v2, {});
    ASSERT_EQ(Router().LoadActions(L"staging"), 0);
    EXPECT_EQ(ActionRows(), Rows{"A|Renamed|0 3 * * *|5|a.xml|" + Crc(v2) + "|0|2025-06-02 03:00:00|1|1|4|0|1|Y"});
    EXPECT_EQ(ScriptRows(), scriptsBefore) << "unchanged scripts and the dropped one keep their rows";
}

// The document itself does not change in this test. The new checksum of the script alone must be
// enough to have the row written again.
TEST_F(RouterLoadActionsTest, ChangedScriptIsRewrittenKeepingItsDurations)
{
    Bundle("a.xml", "A", SimpleAction("A", {"a.lua"}), {{"a.lua", "print(1)"}});
    ASSERT_EQ(Router().LoadActions(L"staging"), 0);
    auto script = Script("A", 1);
    script->SetRunCount(4);
    script->SetResult(L"ok");
    script->SetTotalDuration(12.5);
    script->SetMaxDuration(9);
    ASSERT_TRUE(Factory().GetScriptDAO()->SetScriptResult(script));

    // A changed script moved into production by the orphan walk.
    ASSERT_TRUE(StoreScript("a.lua", "A", "print(10)", "production"));
    ASSERT_EQ(Router().LoadActions(L"production"), 0);
    auto again = Script("A", 1);
    EXPECT_EQ(ScriptRow(*again), "A|1|Name A|a.lua|a.lua|print(10)|" + Crc("print(10)") + "|0|0|0|1|0|");
    // The durations are history worth keeping over a change of code, and the row text does not
    // show them, so they are read one by one.
    EXPECT_EQ(again->GetTotalDuration(), 12.5);
    EXPECT_EQ(again->GetMaxDuration(), 9);
}

TEST_F(RouterLoadActionsTest, ActionWithoutScripts)
{
    Bundle("a.xml", "A", ActionXml({{"ID", "A"}}, {}, false), {});
    ASSERT_EQ(Router().LoadActions(L"staging"), 0);
    auto a = Action("A");
    ASSERT_TRUE(a);
    // An action without scripts still starts and ends at sequence 1, the same numbers as an action
    // with one script. The sequences alone do not tell whether there is a script to run.
    EXPECT_EQ(a->GetNextSeq(), 1);
    EXPECT_EQ(a->GetLastSeq(), 1);
    EXPECT_EQ(ScriptRows(), Rows{});
    EXPECT_EQ(ResultRows(), Rows{}) << "no script of sequence 1: no status-4 row";
}

} // namespace
