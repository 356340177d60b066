// The event-to-action mapping DAO on a real encrypted agent database.
#include "dataaccess/tests/DAOTestSupport.h"

#include <algorithm>
#include <vector>

using namespace VaultrowTest;
using Vaultrow::CEventActionMapping;
using Vaultrow::IEventActionMappingDAO;

namespace {

// The returned pointer owns the new mapping. An empty value stands for "no value", which the table
// holds as NULL.
IEventActionMappingDAO::MappingPtr Map(const wchar_t* name, const wchar_t* action, const wchar_t* value)
{
    return IEventActionMappingDAO::MappingPtr(new CEventActionMapping(name, action, value));
}

// "name/action/value" of each mapping, sorted.
std::vector<std::string> MappingShown(const IEventActionMappingDAO::MappingList& list)
{
    std::vector<std::string> out;
    for (const auto& m : list)
        out.push_back(Platform::WideToUtf8(m->GetEventName() + L"/" + m->GetActionID() + L"/" + m->GetEventValue()));
    // The expected lists below are written in this order, so the tests do not depend on the order
    // in which the DAO returns its rows. A mapping without a value keeps its last slash:
    // "LOGON/a1/" sorts before "LOGON/a1/x".
    std::sort(out.begin(), out.end());
    return out;
}

class EventActionMappingDAOTest : public CDAOTest {
protected:
    void SetUp() override
    {
        // The base fixture comes first, because the DAO is taken from its Factory().
        CDAOTest::SetUp();
        m_dao = Factory().GetEventActionMappingDAO();
    }
    void TearDown() override
    {
        // The reverse of SetUp: the DAO is let go before the base fixture is torn down.
        m_dao.reset();
        CDAOTest::TearDown();
    }
    boost::shared_ptr<IEventActionMappingDAO> m_dao;
};

TEST_F(EventActionMappingDAOTest, DuplicatesFailWithAValueAndAreKeptWithout)
{
    ASSERT_TRUE(m_dao->Save(Map(L"REPOSITORY_CHANGE", L"a1", L"Path|Var")));
    EXPECT_FALSE(m_dao->Save(Map(L"REPOSITORY_CHANGE", L"a1", L"Path|Var"))) << "the key is already there";
    EXPECT_EQ(1, Count("event_action_mapping"));

    // Two NULL values are not equal to the database: both rows stay.
    ASSERT_TRUE(m_dao->Save(Map(L"LOGON", L"a1", L"")));
    ASSERT_TRUE(m_dao->Save(Map(L"LOGON", L"a1", L"")));
    EXPECT_EQ(2, Count("event_action_mapping", "event_value is null"));
    // A null mapping counts as success, not as an error.
    EXPECT_TRUE(m_dao->Save(IEventActionMappingDAO::MappingPtr()));
}

TEST_F(EventActionMappingDAOTest, LookupsAndRemovalsByRecordIgnoreAnEmptyValue)
{
    // LOGON with a1 appears both without and with a value, so the cases can tell an exact match
    // from one that ignores the value.
    for (auto m : {Map(L"LOGON", L"a1", L""), Map(L"LOGON", L"a1", L"x"), Map(L"LOGON", L"a2", L"x"),
                   Map(L"AGENT_STARTUP", L"a1", L""), Map(L"POWER_EVENT", L"a3", L"y")})
        ASSERT_TRUE(m_dao->Save(m));

    // An empty value in the filter matches each value of that name and action, but an empty name
    // or action matches nothing. Only a null filter lists the whole table.
    struct Case {
        IEventActionMappingDAO::MappingPtr filter;
        std::vector<std::string> expected;
    } cases[] = {
        {Map(L"LOGON", L"a1", L""), {"LOGON/a1/", "LOGON/a1/x"}},
        {Map(L"LOGON", L"a1", L"x"), {"LOGON/a1/x"}},
        {Map(L"LOGON", L"", L""), {}},
        {Map(L"", L"a1", L""), {}},
        {IEventActionMappingDAO::MappingPtr(),
         {"AGENT_STARTUP/a1/", "LOGON/a1/", "LOGON/a1/x", "LOGON/a2/x", "POWER_EVENT/a3/y"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, MappingShown(m_dao->GetEventActionMappingList(c.filter)));
    EXPECT_EQ((std::vector<std::string>{"LOGON/a1/", "LOGON/a1/x", "LOGON/a2/x"}),
              MappingShown(m_dao->GetEventActionMappingList(L"LOGON")));
    // An empty name is no wildcard here, unlike the null filter above.
    EXPECT_TRUE(m_dao->GetEventActionMappingList(L"").empty());
    EXPECT_EQ(5u, m_dao->GetAllMappings().size());

    // Remove returns true even when no row matches, so the row count has to show that nothing
    // went.
    ASSERT_TRUE(m_dao->Remove(Map(L"LOGON", L"a2", L"other"))) << "no such value: nothing to delete";
    EXPECT_EQ(5u, m_dao->GetAllMappings().size());
    // The empty value takes both "LOGON/a1/" and "LOGON/a1/x": 5 rows become 3.
    ASSERT_TRUE(m_dao->Remove(Map(L"LOGON", L"a1", L""))) << "every value of that name and action";
    EXPECT_EQ((std::vector<std::string>{"AGENT_STARTUP/a1/", "LOGON/a2/x", "POWER_EVENT/a3/y"}),
              MappingShown(m_dao->GetAllMappings()));

    // A std::wstring argument selects the overload that removes by action id, whatever the event
    // name.
    ASSERT_TRUE(m_dao->Remove(std::wstring()));
    EXPECT_EQ(3u, m_dao->GetAllMappings().size()) << "the empty action id deletes nothing";
    // Takes AGENT_STARTUP/a1, the last row with that action; LOGON/a2/x and POWER_EVENT/a3/y
    // remain.
    ASSERT_TRUE(m_dao->Remove(std::wstring(L"a1")));
    // The null entry in the list is passed over and does not fail the call or stop the other
    // removal.
    ASSERT_TRUE(m_dao->Remove(IEventActionMappingDAO::MappingList{Map(L"POWER_EVENT", L"a3", L"y"),
                                                                  IEventActionMappingDAO::MappingPtr()}));
    EXPECT_EQ((std::vector<std::string>{"LOGON/a2/x"}), MappingShown(m_dao->GetAllMappings()));
}

} // namespace
