// The device attribute queue DAO on a real encrypted agent database.
#include "dataaccess/IQueuedAttrReader.h"
#include "dataaccess/tests/DAOTestSupport.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

using namespace VaultrowTest;
using Vaultrow::CDeviceAttrQueue;
using Vaultrow::IDeviceAttrQueueDAO;

namespace {

IDeviceAttrQueueDAO::AttrPtr Attr(const wchar_t* level, const wchar_t* name, const wchar_t* value, int status,
                                  const wchar_t* dest = L"0", int mode = 0)
{
    return IDeviceAttrQueueDAO::AttrPtr(
        new CDeviceAttrQueue(level, name, value, status, TM(2024, 1, 2, 3, 4, 5), dest, mode));
}

// "level/name=value" in the order given.
std::vector<std::string> Shown(const IDeviceAttrQueueDAO::AttrList& list, bool sorted = false)
{
    std::vector<std::string> out;
    for (const auto& a : list)
        out.push_back(Platform::WideToUtf8(a->GetLevel() + L"/" + a->GetName() + L"=" + a->GetValue()));
    if (sorted)
        std::sort(out.begin(), out.end());
    return out;
}

class DeviceAttrQueueDAOTest : public CDAOTest {
protected:
    void SetUp() override
    {
        CDAOTest::SetUp();
        m_dao = Factory().GetDeviceAttrQueueDAO();
    }
    void TearDown() override
    {
        m_dao.reset();
        CDAOTest::TearDown();
    }
    boost::shared_ptr<IDeviceAttrQueueDAO> m_dao;
};

TEST_F(DeviceAttrQueueDAOTest, UploadCycleWithSuccessAndFailure)
{
    ASSERT_TRUE(m_dao->Save(IDeviceAttrQueueDAO::AttrList{Attr(L"Net", L"ip", L"10.0.0.1", 0),
                                                          Attr(L"Agent", L"ver", L"1", 0),
                                                          Attr(L"Cpu", L"n", L"4", 0, L"1")}));
    ASSERT_TRUE(m_dao->UpdateStatus(1, L"0"));
    ASSERT_TRUE(Factory().GetDeviceAttrQueueDAO()->Save(Attr(L"Net", L"ip", L"10.0.0.2", 0)));
    EXPECT_EQ((std::vector<std::string>{"Agent/ver=1", "Net/ip=10.0.0.1"}),
              Shown(m_dao->GetDeviceAttrQueueList(1, L"0"))) << "marked rows, by level";

    // Failed upload: the newer value replaces the marked one of the same
    // level, name and mode; the rest go back to status 0.
    for (const auto& fresh : m_dao->GetDeviceAttrQueueList(0, L"0", 0))
        ASSERT_TRUE(m_dao->Remove(1, L"0", fresh->GetLevel(), fresh->GetName(), fresh->GetMode()));
    ASSERT_TRUE(m_dao->UpdateStatus(0, L"0"));
    EXPECT_EQ((std::vector<std::string>{"Agent/ver=1", "Net/ip=10.0.0.2"}),
              Shown(m_dao->GetDeviceAttrQueueList(0, L"0")));

    // Successful upload of the next cycle.
    ASSERT_TRUE(m_dao->UpdateStatus(1, L"0"));
    ASSERT_TRUE(m_dao->Save(Attr(L"Late", L"x", L"y", 0)));
    ASSERT_TRUE(m_dao->Remove(1, L"0"));
    EXPECT_EQ((std::vector<std::string>{"Late/x=y"}), Shown(m_dao->GetDeviceAttrQueueList(0, L"0")));
    EXPECT_EQ((std::vector<std::string>{"Cpu/n=4"}), Shown(m_dao->GetDeviceAttrQueueList(0, L"1")));

    // By level and mode.
    ASSERT_TRUE(m_dao->Save(Attr(L"Late", L"z", L"w", 0, L"0", 2)));
    ASSERT_TRUE(m_dao->Remove(0, L"0", L"Late", 2));
    EXPECT_EQ((std::vector<std::string>{"Late/x=y"}), Shown(m_dao->GetDeviceAttrQueueList(0, L"0")));
    ASSERT_TRUE(m_dao->Remove());
    EXPECT_EQ(0, Count("device_attr_queue"));
}

TEST_F(DeviceAttrQueueDAOTest, NullRulesOfKeysNumbersAndDates)
{
    ASSERT_TRUE(m_dao->Save(Attr(L"L", L"", L"v", -1000, L"0", -1000)));
    EXPECT_EQ(1, Count("device_attr_queue", "name is null and status is null and mode is null"));
    EXPECT_FALSE(m_dao->GetDeviceAttrQueue(L"L", L"")) << "the empty name binds NULL";
    EXPECT_TRUE(m_dao->Remove(Attr(L"L", L"", L"", 0)));
    EXPECT_EQ(1, Count("device_attr_queue"));
    EXPECT_TRUE(m_dao->GetDeviceAttrQueueList(-1000, L"0").empty());
    ASSERT_TRUE(m_dao->Save(Attr(L"L", L"m", L"v", -1000, L"0", -1000)));
    IDeviceAttrQueueDAO::AttrPtr nulls = m_dao->GetDeviceAttrQueue(L"L", L"m");
    ASSERT_TRUE(nulls);
    EXPECT_EQ(0, nulls->GetStatus());
    EXPECT_EQ(0, nulls->GetMode());
    ASSERT_TRUE(m_dao->Remove());

    // A date that is no time is stored as NULL and reads back as -1000 parts;
    // saving that record again stores NULL again.
    IDeviceAttrQueueDAO::AttrPtr odd(new CDeviceAttrQueue(L"L", L"n", L"v", 0, TM(99, 1, 1), L"0", 0));
    ASSERT_TRUE(m_dao->Save(odd));
    IDeviceAttrQueueDAO::AttrPtr back = m_dao->GetDeviceAttrQueue(L"L", L"n");
    ASSERT_TRUE(back);
    EXPECT_TRUE(SameTime(TM(-1000, -1000, -1000, -1000, -1000, -1000), back->GetModDate()))
        << Show(back->GetModDate());
    ASSERT_TRUE(m_dao->Save(back));
    EXPECT_EQ(2, Count("device_attr_queue", "mod_date is null"));

    // Year 0: the local time of the call, in a new row each time.
    IDeviceAttrQueueDAO::AttrPtr now(new CDeviceAttrQueue(L"N", L"t", L"v", 0, QVN::_QvnTM{}, L"0", 0));
    ASSERT_TRUE(m_dao->Save(now));
    ASSERT_TRUE(m_dao->Save(now));
    EXPECT_EQ(2, Count("device_attr_queue", "level = 'N' and mod_date is not null"));
    const QVN::_QvnTM stored = m_dao->GetDeviceAttrQueue(L"N", L"t")->GetModDate();
    EXPECT_LE(std::abs(QVN::CQvnTime(stored).GetTime_t() - QVN::CQvnTime::GetLocalTime().GetTime_t()), 2)
        << Show(stored);

    ASSERT_TRUE(m_dao->Remove(Attr(L"N", L"t", L"", 5, L"x", 9))) << "every row of the level and name";
    EXPECT_FALSE(m_dao->GetDeviceAttrQueue(L"N", L"t"));
}

TEST_F(DeviceAttrQueueDAOTest, ListOperationsAreAllOrNothing)
{
    RejectInsert("device_attr_queue", "name", "bad");
    EXPECT_FALSE(m_dao->Save(IDeviceAttrQueueDAO::AttrList{Attr(L"a", L"1", L"", 0), Attr(L"a", L"2", L"", 0),
                                                           Attr(L"a", L"bad", L"", 0), Attr(L"a", L"3", L"", 0)}));
    EXPECT_EQ(0, Count("device_attr_queue"));
    EXPECT_TRUE(m_dao->Save(IDeviceAttrQueueDAO::AttrList()));
    EXPECT_TRUE(m_dao->Save(IDeviceAttrQueueDAO::AttrList{Attr(L"a", L"1", L"", 0), IDeviceAttrQueueDAO::AttrPtr(),
                                                          Attr(L"a", L"2", L"", 0)}));
    EXPECT_TRUE(m_dao->Remove(IDeviceAttrQueueDAO::AttrList{Attr(L"a", L"1", L"", 0), IDeviceAttrQueueDAO::AttrPtr()}));
    EXPECT_EQ((std::vector<std::string>{"a/2="}), Shown(m_dao->GetDeviceAttrQueueList(0, L"0")));
}

// The upload's reader gives the rows of the level-ordered list with their
// ids, and removes exactly the ids given that still hold the status and
// destination.
TEST_F(DeviceAttrQueueDAOTest, QueuedRowsAreReadWithTheirIdsAndRemovedByThem)
{
    ASSERT_TRUE(m_dao->Save(IDeviceAttrQueueDAO::AttrList{Attr(L"b", L"y", L"2", 1), Attr(L"a", L"x", L"1", 1),
                                                          Attr(L"a", L"x", L"1b", 1), Attr(L"a", L"z", L"3", 1, L"9"),
                                                          Attr(L"c", L"w", L"4", 0)}));
    auto* reader = dynamic_cast<Vaultrow::IQueuedAttrReader*>(m_dao.get());
    ASSERT_NE(reader, nullptr);
    std::vector<std::string> rows;
    std::vector<std::int64_t> ids;
    EXPECT_TRUE(reader->ForEachQueuedAttr(1, L"0", [&](const Vaultrow::CQueuedAttrRow& r) {
        rows.push_back(std::string(r.level) + "/" + std::string(r.name) + "=" + std::string(r.value) + "|" +
                       std::to_string(r.modDate.year));
        ids.push_back(r.id);
    }));
    EXPECT_EQ(rows, (std::vector<std::string>{"a/x=1|2024", "a/x=1b|2024", "b/y=2|2024"}));
    EXPECT_EQ(Shown(m_dao->GetDeviceAttrQueueList(1, L"0")), (std::vector<std::string>{"a/x=1", "a/x=1b", "b/y=2"}));
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_NE(ids[0], ids[1]);

    // One row of the same level and name queued again meanwhile, one set
    // waiting again: neither goes with the ids; an id of no row is no error.
    ASSERT_TRUE(m_dao->Save(Attr(L"a", L"x", L"1c", 1)));
    Db().ExecDML("UPDATE device_attr_queue SET status = 0 WHERE value = '2'");
    EXPECT_TRUE(reader->RemoveQueuedAttrs(1, L"0", {ids[0], ids[1], ids[2], 999999}));
    EXPECT_EQ(Shown(m_dao->GetDeviceAttrQueueList(1, L"0")), std::vector<std::string>{"a/x=1c"});
    EXPECT_EQ(4, Count("device_attr_queue"));
    EXPECT_TRUE(reader->RemoveQueuedAttrs(1, L"0", {}));
    EXPECT_EQ(4, Count("device_attr_queue"));

    // All or nothing: a delete that fails keeps the rows before it too.
    std::vector<std::int64_t> all;
    ASSERT_TRUE(m_dao->UpdateStatus(1, L"0"));
    ASSERT_TRUE(reader->ForEachQueuedAttr(1, L"0", [&](const Vaultrow::CQueuedAttrRow& r) { all.push_back(r.id); }));
    ASSERT_EQ(all.size(), 3u);
    Db().ExecDML("create trigger keep_2 before delete on device_attr_queue when old.value = '2' begin "
                 "select raise(abort, 'kept by test'); end");
    EXPECT_FALSE(reader->RemoveQueuedAttrs(1, L"0", all));
    EXPECT_EQ(4, Count("device_attr_queue"));
}

} // namespace

namespace {

// A failed upload gives its rows back in one transaction: only in-flight
// overwrite rows that a waiting overwrite row of the same level and name
// replaced are deleted, every row of the destination waits again, other
// destinations are not touched; a failure changes nothing.
TEST_F(DeviceAttrQueueDAOTest, RowsAreGivenBackWithoutTheReplacedOnes)
{
    ASSERT_TRUE(m_dao->Save(IDeviceAttrQueueDAO::AttrList{
        Attr(L"a", L"x", L"old", 1),                                           // replaced: goes
        Attr(L"a", L"x", L"new", 0), Attr(L"a", L"log", L"line", 1, L"0", 1),  // append mode: stays
        Attr(L"a", L"log", L"next", 0), Attr(L"a", L"y", L"kept", 1),          // replaced only in append mode: stays
        Attr(L"a", L"y", L"more", 0, L"0", 1), Attr(L"a", L"", L"no name", 1), // an empty name matches nothing
        Attr(L"a", L"", L"no name 2", 0), Attr(L"a", L"x", L"elsewhere", 1, L"9"), // another destination: untouched
    }));
    auto* reader = dynamic_cast<Vaultrow::IQueuedAttrReader*>(m_dao.get());
    ASSERT_NE(reader, nullptr);

    Db().ExecDML("create trigger keep_status before update on device_attr_queue begin "
                 "select raise(abort, 'kept by test'); end");
    int replaced = -1;
    EXPECT_FALSE(reader->GiveBackQueuedAttrs(1, 0, L"0", replaced));
    EXPECT_EQ(9, Count("device_attr_queue")) << "the delete went back with the failed update";
    Db().ExecDML("drop trigger keep_status");

    EXPECT_TRUE(reader->GiveBackQueuedAttrs(1, 0, L"0", replaced));
    EXPECT_EQ(replaced, 1);
    EXPECT_TRUE(m_dao->GetDeviceAttrQueueList(1, L"0").empty());
    EXPECT_EQ(Shown(m_dao->GetDeviceAttrQueueList(0, L"0"), true),
              (std::vector<std::string>{"a/=no name", "a/=no name 2", "a/log=line", "a/log=next", "a/x=new", "a/y=kept",
                                        "a/y=more"}));
    EXPECT_EQ(Shown(m_dao->GetDeviceAttrQueueList(1, L"9")), std::vector<std::string>{"a/x=elsewhere"});
}

} // namespace
