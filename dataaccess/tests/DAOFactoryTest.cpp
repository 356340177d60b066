// Every data access object of the factory when the database cannot be
// opened: its operations fail cleanly instead of reporting success.
#include "dataaccess/tests/DAOTestSupport.h"

#include <functional>
#include <utility>
#include <vector>

using namespace VaultrowTest;
using namespace Vaultrow;

namespace {

class DAOFactoryTest : public CDAOTest {};

TEST_F(DAOFactoryTest, EachGetterGivesItsOwnObject)
{
    auto a = Factory().GetScriptDAO();
    auto b = Factory().GetScriptDAO();
    // Two calls of one getter must not share an object; the save through one and the read through
    // the other below depend on that.
    EXPECT_NE(a.get(), b.get());
    ASSERT_TRUE(a->Save(IScriptDAO::ScriptPtr(new CScript(L"x", 1, L"", L"", L"", nullptr, 0, L"", L"", 0, 0, L"",
                                                          L"", L"", 0.0, 0, 0))));
    EXPECT_TRUE(b->GetScript(L"x", 1)) << "a second connection sees the committed row";
}

TEST_F(DAOFactoryTest, UnopenableDatabaseFailsEveryOperation)
{
    // Put in place before any getter is called, so that none of the objects meets a database it
    // could open.
    MakeDatabase(DbPath(), 7, 0xDEADBEEF); // no key candidate fits
    auto action = Factory().GetActionDAO();
    auto script = Factory().GetScriptDAO();
    auto results = Factory().GetScriptResultQueueDAO();
    auto attrs = Factory().GetDeviceAttrQueueDAO();
    auto mappings = Factory().GetEventActionMappingDAO();
    auto profile = Factory().GetUserProfileEntryDAO();
    auto files = Factory().GetSecureFileDAO();
    const QVN::_QvnTM t = TM(2020, 1, 1);
    IActionDAO::ActionPtr a(new CAction(L"a", L"", L"", 0, L"", L"", t, t, 0, 0, 0, 0, L"", L""));

    // Operations that answer with a bool, each with a label for the failure message. The lambdas
    // hold the objects above by reference. "file exists" is a query and not a write, but it
    // belongs here because it too must answer false.
    const std::vector<std::pair<const char*, std::function<bool()>>> writes{
        {"action save", [&] { return action->Save(a); }},
        {"action list", [&] { return action->Save(IActionDAO::ActionList{a}); }},
        {"action next run", [&] { return action->SetNextRun(L"a", t); }},
        {"action result", [&] { return action->SetActionResult(a); }},
        {"script status", [&] { return script->SetStatus(1); }},
        {"result save",
         [&] {
             return results->Save(IScriptResultQueueDAO::ResultPtr(
                 new CScriptResultQueue(L"a", 1, L"", L"", 0, 0, 0, 0, 0, L"0")));
         }},
        {"result mark", [&] { return results->UpdateStatus(1, L"0"); }},
        {"attr remove", [&] { return attrs->Remove(1, L"0"); }},
        {"mapping save",
         [&] { return mappings->Save(IEventActionMappingDAO::MappingPtr(new CEventActionMapping(L"e", L"a", L""))); }},
        {"profile save",
         [&] { return profile->Save(IUserProfileEntryDAO::EntryPtr(new CUserProfileEntry(L"k", L"v"))); }},
        {"file move", [&] { return files->UpdateStage(L"f", L"a", L"s", L"t"); }},
        {"file exists", [&] { return files->SecureFileExists(L"f", L"%", L"a"); }},
    };
    // Each call must return false and not throw: an exception leaving one would end the test
    // before the remaining entries ran.
    for (const auto& w : writes)
        EXPECT_FALSE(w.second()) << w.first;

    // The readers have no success flag, so a failure shows as an empty list, a null pointer or,
    // for the last run, an all-zero time. A caller cannot tell an empty list given here from one
    // that means no rows were found.
    EXPECT_TRUE(action->GetRunActions(0, -1).empty());
    EXPECT_FALSE(action->GetAction(L"a"));
    EXPECT_TRUE(SameTime(QVN::_QvnTM{}, action->GetMaxLastRun()));
    EXPECT_TRUE(script->GetScripts().empty());
    EXPECT_TRUE(results->GetScriptResultQueueList(1, L"0").empty());
    EXPECT_FALSE(attrs->GetDeviceAttrQueue(L"l", L"n"));
    EXPECT_TRUE(mappings->GetAllMappings().empty());
    EXPECT_TRUE(profile->GetUserProfileEntries().empty());
    EXPECT_TRUE(files->GetSecureFilesByStage(L"%").empty());
}

} // namespace
