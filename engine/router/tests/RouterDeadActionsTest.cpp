// Removal of dead actions on the agent's real encrypted database and the
// settings repository: which rows go, which repository data stay, what the
// server is told, and what survives a restart.
#include "engine/tests/RouterTestSupport.h"

#include "dataaccess/Action.h"
#include "dataaccess/EventActionMapping.h"
#include "dataaccess/Script.h"

namespace RouterTest {
namespace {

const std::string kDoc = "<Action/>";

struct RowSpec {
    std::string id;
    std::string crc = Sha1Hex(kDoc);
    std::string version = "1";
    int updateStatus = 0;
};

class RouterDeadActionsTest : public CRouterTest {
protected:
    // An action row loaded from "<id>.xml", with one script, one event
    // mapping and a repository level tagged with its id.
    static void AddAction(const RowSpec& row)
    {
        const std::wstring id = W(row.id);
        auto action = boost::make_shared<Vaultrow::CAction>(
            id, L"Name " + id, L"0 3 * * *", 5, W(row.id + ".xml"), W(row.crc), QVN::_QvnTM{},
            FixedNow().GetTM(), 1, 1, 1, row.updateStatus, W(row.version), L"Y");
        ASSERT_TRUE(Factory().GetActionDAO()->Save(action));
        AddScript(row.id);
        AddMapping(row.id);
        const std::wstring level = L"Cfg/" + id;
        Repo().SetValue(level.c_str(), L"v", L"1", 1, 0);
        Repo().SetAttribute(level.c_str(), L"ActionID", id.c_str());
    }
    static void AddScript(const std::string& actionId)
    {
        const unsigned char code[] = "return 1";
        auto script = boost::make_shared<Vaultrow::CScript>(W(actionId), 1, L"n", L"s.lua", L"s.lua", code, 8,
                                                            L"c", L"", 0, 0, L"", L"0", L"1", 0.0, 0, 0);
        ASSERT_TRUE(Factory().GetScriptDAO()->Save(script));
    }
    static void AddMapping(const std::string& actionId)
    {
        ASSERT_TRUE(Factory().GetEventActionMappingDAO()->Save(
            boost::make_shared<Vaultrow::CEventActionMapping>(L"IP_ADDR_CHANGE", W(actionId), L"")));
    }

    // "id:action,scripts,mappings,repository" for what is left of an action.
    static std::string Left(const std::string& id)
    {
        std::string out = id + ":";
        out += Action(id) ? "A" : "-";
        out += Factory().GetScriptDAO()->GetScripts(W(id)).empty() ? "-" : "S";
        bool mapped = false;
        for (const auto& m : Factory().GetEventActionMappingDAO()->GetAllMappings())
            mapped = mapped || U8(m->GetActionID()) == id;
        out += mapped ? "M" : "-";
        const wchar_t* level = Repo().GetLevel((L"Cfg/" + W(id)).c_str());
        out += level ? "R" : "-";
        delete[] level;
        return out;
    }
    static std::string Removed(const std::string& id) { return id + "|0|||0|0|0|5|0|0"; }
};

// Each case: what the store holds for the row, what is left after the walk.
TEST_F(RouterDeadActionsTest, TheStoreDecidesWhichActionsGoAndWhetherTheirRepositoryDataStay)
{
    const std::string newDoc = "<Action version=\"2\"/>";
    struct Case {
        RowSpec row;
        std::function<void()> store;
        std::string left;
    } cases[] = {
        {{"Prod"}, [] { StoreAction("Prod.xml", "Prod", kDoc, "production"); }, "Prod:ASMR"},
        {{"Local"}, [] { StoreAction("Local.xml", "unknown", kDoc, "test"); }, "Local:ASMR"},
        // Gone, a copy of the same version waiting: its repository data stay.
        {{"StagedSame"}, [] { StoreAction("StagedSame.xml", "StagedSame", kDoc, "staging", "1"); }, "StagedSame:---R"},
        {{"StagedOther"}, [] { StoreAction("StagedOther.xml", "StagedOther", kDoc, "staging", "2"); },
         "StagedOther:----"},
        // The staged copy must be this action's own.
        {{"StagedElse"}, [] { StoreAction("StagedElse.xml", "Someone", kDoc, "staging", "1"); }, "StagedElse:----"},
        {{"Gone"}, [] {}, "Gone:----"},
        // A production copy under another id does not keep it.
        {{"ProdElse"}, [] { StoreAction("ProdElse.xml", "Someone", kDoc, "production"); }, "ProdElse:----"},
        {{"NewCrcSame"}, [&] { StoreAction("NewCrcSame.xml", "NewCrcSame", newDoc, "production", "1"); },
         "NewCrcSame:---R"},
        {{"NewCrcOther"}, [&] { StoreAction("NewCrcOther.xml", "NewCrcOther", newDoc, "production", "2"); },
         "NewCrcOther:----"},
        // Checksums compare exactly.
        {{"UpperCrc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
         [] {
             const std::string crc = "a9993e364706816aba3e25717850c26c9cd0d89d";
             StoreFile("UpperCrc.xml", "act", "production", "UpperCrc", kDoc, "1", &crc);
         },
         "UpperCrc:---R"},
        // A stored checksum that is empty (a row read in part) tells no change.
        {{"EmptyCrc"},
         [] {
             const std::string crc;
             StoreFile("EmptyCrc.xml", "act", "production", "EmptyCrc", kDoc, "1", &crc);
         },
         "EmptyCrc:ASMR"},
        // A row marked 3 after a failed script load waits for its next load.
        {{"Failed", Sha1Hex(kDoc), "1", 3}, [] {}, "Failed:ASMR"},
    };
    std::vector<std::string> expectedResults;
    for (const Case& c : cases) {
        AddAction(c.row);
        c.store();
        if (c.left[c.row.id.size() + 1] == '-')
            expectedResults.push_back(Removed(c.row.id));
    }
    std::sort(expectedResults.begin(), expectedResults.end());

    EXPECT_EQ(Router().RemoveDeadActions(), 0);
    for (const Case& c : cases)
        EXPECT_EQ(Left(c.row.id), c.left);
    EXPECT_EQ(ResultRows(), expectedResults) << "one status-5 row per removed action";

    const std::string log = LogText();
    EXPECT_NE(log.find("[CRouter::RemoveDeadActions] Looking for actions to remove"), std::string::npos);
    EXPECT_NE(log.find("[CRouter::RemoveDeadActions] Adding dead action 'Gone' file 'Gone.xml' to remove list. File "
                       "no longer a SecureFile."),
              std::string::npos);
    EXPECT_NE(log.find("[CRouter::RemoveDeadActions] Adding dead action 'NewCrcSame' file 'NewCrcSame.xml' to remove "
                       "list. CRC mismatch '" +
                       Sha1Hex(kDoc) + "' vs. '" + Sha1Hex(newDoc) + "'."),
              std::string::npos);
    EXPECT_NE(log.find("[CRouter::RemoveDeadActions] Done looking for actions to remove"), std::string::npos);
    EXPECT_EQ(log.find("dead action 'Failed'"), std::string::npos);

    // A second walk finds nothing more to remove and tells nobody again.
    Factory().GetScriptResultQueueDAO()->Remove();
    EXPECT_EQ(Router().RemoveDeadActions(), 0);
    EXPECT_TRUE(ResultRows().empty());
}

// A read that fails is no answer: the walk removes nothing and tells
// nobody, and the next walk (the table back) finds the action alive.
TEST_F(RouterDeadActionsTest, AFailedReadRemovesNothing)
{
    for (const std::string table : {"files", "action"}) {
        SCOPED_TRACE(table);
        AddAction({"A1"});
        ASSERT_TRUE(StoreAction("A1.xml", "A1", kDoc, "production"));
        Sql("ALTER TABLE " + table + " RENAME TO away");
        const int result = Router().RemoveDeadActions();
        Sql("ALTER TABLE away RENAME TO " + table);

        EXPECT_EQ(result, -1003);
        EXPECT_EQ(Left("A1"), "A1:ASMR");
        EXPECT_TRUE(ResultRows().empty());
        EXPECT_EQ(Router().RemoveDeadActions(), 0);
        EXPECT_EQ(Left("A1"), "A1:ASMR");
    }
    EXPECT_NE(LogText().find("[CRouter::RemoveDeadActions] Failed reading the actions; nothing removed."),
              std::string::npos);
    EXPECT_NE(LogText().find("[CRouter::RemoveDeadActions] Failed reading the stored file of action 'A1'; nothing "
                             "removed."),
              std::string::npos);
}

TEST_F(RouterDeadActionsTest, ScriptsAndMappingsOfNoActionGoEvenWhenNoActionDied)
{
    AddAction({"Live"});
    StoreAction("Live.xml", "Live", kDoc, "production");
    AddScript("Orphan");
    AddMapping("Orphan");

    EXPECT_EQ(Router().RemoveDeadActions(), 0);
    EXPECT_EQ(Left("Live"), "Live:ASMR");
    EXPECT_TRUE(Factory().GetScriptDAO()->GetScripts(L"Orphan").empty());
    EXPECT_EQ(Factory().GetEventActionMappingDAO()->GetAllMappings().size(), 1u);
    EXPECT_TRUE(ResultRows().empty());
    const std::string log = LogText();
    EXPECT_NE(log.find("[CRouter::RemoveDeadActions] Adding dead Script 'n' ID 'Orphan' Seq '1' to remove list. No "
                       "cooresponding action."),
              std::string::npos);
    EXPECT_NE(log.find("[CRouter::RemoveDeadActions] Adding dead Event Action Mapping ID 'Orphan' Event "
                       "'IP_ADDR_CHANGE' to remove list. No cooresponding action."),
              std::string::npos);
}

// The walk and the loads agree: a loaded action stays, a changed document of
// the same version is removed with its rows but not its data, and the next
// load of its stage writes it again.
TEST_F(RouterDeadActionsTest, ANewChecksumRemovesTheActionAndTheNextLoadRecreatesIt)
{
    const std::string first = SimpleAction("A1", {"one.lua"});
    ASSERT_TRUE(StoreAction("a1.xml", "A1", first));
    ASSERT_TRUE(StoreScript("one.lua", "A1", "return 1"));
    ASSERT_EQ(Router().LoadActions(L"staging"), 0);
    ASSERT_TRUE(Action("A1"));
    // The load's own notice of a first run beyond the next synchronisation.
    Factory().GetScriptResultQueueDAO()->Remove();
    Repo().SetValue(L"Cfg/A1", L"v", L"1", 1, 0);
    Repo().SetAttribute(L"Cfg/A1", L"ActionID", L"A1");

    EXPECT_EQ(Router().RemoveDeadActions(), 0);
    EXPECT_TRUE(Action("A1")) << "loaded from production and unchanged";
    EXPECT_TRUE(ResultRows().empty());

    const std::string second = SimpleAction("A1", {"one.lua"}, "*/5 * * * *");
    ASSERT_TRUE(StoreAction("a1.xml", "A1", second, "production", "1"));
    EXPECT_EQ(Router().RemoveDeadActions(), 0);
    EXPECT_EQ(Left("A1"), "A1:---R");
    EXPECT_EQ(ResultRows(), (std::vector<std::string>{Removed("A1")}));

    ASSERT_EQ(Router().LoadActions(L"production"), 0);
    ASSERT_TRUE(Action("A1"));
    EXPECT_EQ(U8(Action("A1")->GetActionCRC()), Sha1Hex(second));
    EXPECT_EQ(U8(Action("A1")->GetFrequency()), "*/5 * * * *");
    EXPECT_EQ(Factory().GetScriptDAO()->GetScripts(L"A1").size(), 1u);
    EXPECT_EQ(Router().RemoveDeadActions(), 0);
    EXPECT_TRUE(Action("A1"));
}

TEST_F(RouterDeadActionsTest, ANestedTaggedLevelStaysGoneAfterARestart)
{
    AddAction({"Gone"});
    Repo().SetValue(L"Policies/Deep/Inner", L"w", L"1", 1, 0);
    Repo().SetAttribute(L"Policies/Deep/Inner", L"ActionID", L"Gone");
    Repo().SetValue(L"Policies/Deep", L"keep", L"1", 1, 0);
    Repo().Serialize();

    EXPECT_EQ(Router().RemoveDeadActions(), 0);

    CRepository2 restarted;
    restarted.SetAgentFolders(EngineAgentFolders);
    CRepository2::Text path = L"Repository.xml";
    ASSERT_TRUE(restarted.Restore(path));
    const wchar_t* inner = restarted.GetLevel(L"Policies/Deep/Inner");
    EXPECT_EQ(inner, nullptr);
    delete[] inner;
    const wchar_t* top = restarted.GetLevel(L"Cfg/Gone");
    EXPECT_EQ(top, nullptr);
    delete[] top;
    const wchar_t* keep = restarted.GetValue(L"Policies/Deep", L"keep");
    ASSERT_NE(keep, nullptr);
    EXPECT_EQ(U8(keep), "1");
    delete[] keep;
}

} // namespace
} // namespace RouterTest
