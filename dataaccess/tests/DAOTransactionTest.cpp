// A transaction that reaches its thread: every data access object made on
// that thread works inside it and a transaction opened inside is a
// savepoint of it. Count and Value read through a connection of their own,
// which sees only what was committed.
#include "dataaccess/DAOTransaction.h"
#include "dataaccess/EventActionMapping.h"
#include "dataaccess/IEventActionMappingDAO.h"
#include "dataaccess/tests/DAOTestSupport.h"

#include <boost/make_shared.hpp>

using namespace VaultrowTest;
using Vaultrow::CDAOTransaction;
using Vaultrow::IActionDAO;

namespace {

IActionDAO::ActionPtr Action(const wchar_t* id, const wchar_t* name = L"name")
{
    return IActionDAO::ActionPtr(new Vaultrow::CAction(id, name, L"0 * * * *", 1, L"file.lua", L"crc", TM(2020, 1, 1),
                                                       TM(2020, 1, 2), 1, 0, 0, 0, L"1.0", L"Y"));
}

class DAOTransactionTest : public CDAOTest {
protected:
    // Rows of an action and a mapping, written through objects the factory
    // makes (as code that knows nothing of the transaction does).
    void WriteThroughFactory(const wchar_t* id)
    {
        ASSERT_TRUE(Factory().GetActionDAO()->Save(Action(id)));
        ASSERT_TRUE(Factory().GetEventActionMappingDAO()->Save(
            boost::make_shared<Vaultrow::CEventActionMapping>(L"logon", id, L"")));
    }
};

TEST_F(DAOTransactionTest, ThreadReachKeepsTheFactorysWorkWhole)
{
    {
        CDAOTransaction load(CDAOTransaction::Reach::Thread);
        WriteThroughFactory(L"a");
        WriteThroughFactory(L"b");
        EXPECT_EQ(Factory().GetActionDAO()->GetActions().size(), 2u) << "its own writes are read inside";
        EXPECT_EQ(Count("action"), 0) << "nothing is seen outside before the commit";
    } // rolled back
    EXPECT_EQ(Count("action"), 0);
    EXPECT_EQ(Count("event_action_mapping"), 0);

    {
        CDAOTransaction load(CDAOTransaction::Reach::Thread);
        WriteThroughFactory(L"a");
        load.Commit();
        // Unbound now: this write commits alone.
        ASSERT_TRUE(Factory().GetActionDAO()->Save(Action(L"after")));
        EXPECT_EQ(Count("action"), 2);
    }
    EXPECT_EQ(Count("action"), 2);
    EXPECT_EQ(Count("event_action_mapping"), 1);
}

TEST_F(DAOTransactionTest, ObjectsReachLeavesTheFactoryAlone)
{
    CDAOTransaction own;
    ASSERT_TRUE(own.GetActionDAO()->Save(Action(L"inside")));
    // The factory's object has a connection of its own, which must wait for
    // the open transaction's lock: reads go on.
    EXPECT_EQ(Factory().GetActionDAO()->GetActions().size(), 0u);
    own.Rollback();
    ASSERT_TRUE(Factory().GetActionDAO()->Save(Action(L"alone")));
    EXPECT_EQ(Count("action"), 1);
}

TEST_F(DAOTransactionTest, ATransactionInsideIsASavepointOfTheOuterOne)
{
    {
        CDAOTransaction outer(CDAOTransaction::Reach::Thread);
        WriteThroughFactory(L"kept");
        {
            CDAOTransaction inner;
            ASSERT_TRUE(inner.GetActionDAO()->Save(Action(L"undone")));
            inner.Rollback();
        }
        {
            CDAOTransaction inner;
            ASSERT_TRUE(inner.GetActionDAO()->Save(Action(L"released")));
            inner.Commit();
            EXPECT_EQ(Count("action"), 0) << "a released savepoint is not a commit";
        }
        outer.Commit();
    }
    EXPECT_EQ(Value("select group_concat(action_id, ',') from (select action_id from action order by action_id)"),
              "kept,released");

    {
        CDAOTransaction outer(CDAOTransaction::Reach::Thread);
        CDAOTransaction inner;
        ASSERT_TRUE(inner.GetActionDAO()->Save(Action(L"gone")));
        inner.Commit();
    } // the outer rollback takes the released savepoint with it
    EXPECT_EQ(Count("action", "action_id = 'gone'"), 0);
}

// A failed replace inside a transaction that goes on must not leave its
// delete behind: the commit would lose the old row.
TEST_F(DAOTransactionTest, AFailedReplaceInsideKeepsTheOldRow)
{
    ASSERT_TRUE(Factory().GetActionDAO()->Save(Action(L"a", L"old")));
    RejectInsert("action", "action_name", "new");
    {
        CDAOTransaction load(CDAOTransaction::Reach::Thread);
        EXPECT_FALSE(Factory().GetActionDAO()->Save(Action(L"a", L"new")));
        ASSERT_TRUE(Factory().GetActionDAO()->Save(Action(L"b")));
        load.Commit();
    }
    EXPECT_EQ(Value("select action_name from action where action_id = 'a'"), "old");
    EXPECT_EQ(Count("action"), 2);
}

} // namespace
