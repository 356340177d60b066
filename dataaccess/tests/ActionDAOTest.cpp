// The action DAO on a real encrypted agent database.
#include "dataaccess/dao/SQLiteActionDAO.h"
#include "dataaccess/tests/DAOTestSupport.h"

#include <climits>
#include <set>
#include <vector>

using namespace VaultrowTest;
using Vaultrow::CAction;
using Vaultrow::IActionDAO;

namespace {

// Builds a record that differs from its siblings just in what a test cares about. The fixed values
// are last run 2020-01-01, next sequence 1, last sequence 0 and action status 0; several tests
// below check against them.
IActionDAO::ActionPtr Action(const wchar_t* id, QVN::_QvnTM nextRun, int priority = 0, int updateStatus = 0)
{
    return IActionDAO::ActionPtr(new CAction(id, L"name", L"0 * * * *", priority, L"file.lua", L"crc",
                                             TM(2020, 1, 1), nextRun, 1, 0, 0, updateStatus, L"1.0", L"Y"));
}

// Keeps the list's order, so comparing the result also checks the sorting. UTF-8 strings are
// readable in a failure message.
std::vector<std::string> Ids(const IActionDAO::ActionList& list)
{
    std::vector<std::string> ids;
    for (const auto& a : list)
        ids.push_back(Platform::WideToUtf8(a->GetActionID()));
    return ids;
}

// The DAO is made after the base fixture is set up and released before it is torn down, so it
// doesn't outlive the database the base provides.
class ActionDAOTest : public CDAOTest {
protected:
    void SetUp() override
    {
        CDAOTest::SetUp();
        m_dao = Factory().GetActionDAO();
    }
    void TearDown() override
    {
        m_dao.reset();
        CDAOTest::TearDown();
    }
    boost::shared_ptr<IActionDAO> m_dao;
};

TEST_F(ActionDAOTest, DueActionsComeByNextRunThenPriorityWithinTheLimit)
{
    // Three rows share this time so that priority alone orders them. The others test one exclusion
    // each: a time one day ahead, another status, and an all-zero time, which is stored as NULL
    // and so never compares as due.
    const QVN::_QvnTM tie = TM(2020, 5, 1, 10, 0, 0);
    ASSERT_TRUE(m_dao->Save(IActionDAO::ActionList{
        Action(L"tie-prio5", tie, 5), Action(L"tie-prio-null", tie, -1000), Action(L"tie-prio1", tie, 1),
        Action(L"earliest", TM(2019, 6, 1, 8, 30, 0), 9), Action(L"future", LocalNowPlus(86400), 0),
        Action(L"other-status", TM(2018, 1, 1), 0, 1), Action(L"no-next-run", QVN::_QvnTM{}, 0)}));

    // Time outranks priority: "earliest" comes first in spite of its priority 9. In the tie, -1000
    // is stored as NULL, which SQLite sorts before 1 and 5.
    const std::vector<std::string> all{"earliest", "tie-prio-null", "tie-prio1", "tie-prio5"};
    // A limit of -1 means no limit, while 0 and other negative values such as -5 give an empty
    // list. A limit above the number of due rows gives them all.
    struct Case {
        int status, maxCount;
        std::vector<std::string> expected;
    } cases[] = {
        {0, -1, all},
        {0, 2, {"earliest", "tie-prio-null"}},
        {0, 10, all},
        {0, 0, {}},
        {0, -5, {}},
        {1, -1, {"other-status"}},
        {-1000, -1, {}}, // NULL status matches no row
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, Ids(m_dao->GetRunActions(c.status, c.maxCount)))
            << "status " << c.status << " max " << c.maxCount;

    // The four due rows are passed over: the next action is the first one still ahead of the
    // clock.
    IActionDAO::ActionPtr next = m_dao->GetNextActionToRun(0);
    ASSERT_TRUE(next);
    EXPECT_EQ(L"future", next->GetActionID());
    EXPECT_FALSE(m_dao->GetNextActionToRun(-1000));
}

// A caller's own clock decides what is due: the database's clock is not
// read, so rows decades away from the real time come and go with it.
TEST_F(ActionDAOTest, DueAndNextActionsAtAGivenLocalTime)
{
    // The rows sit one second or more around 10:00:00 on 1 March 2031, so that the comparisons are
    // tested at the exact boundary.
    ASSERT_TRUE(m_dao->Save(IActionDAO::ActionList{
        Action(L"past", TM(2031, 3, 1, 9, 0, 0)), Action(L"at-now", TM(2031, 3, 1, 10, 0, 0), 2),
        Action(L"next", TM(2031, 3, 1, 10, 0, 1)), Action(L"later", TM(2031, 3, 2)),
        Action(L"other-status", TM(2031, 3, 1), 0, 1), Action(L"no-next-run", QVN::_QvnTM{})}));

    const QVN::_QvnTM now = TM(2031, 3, 1, 10, 0, 0);
    // A next run equal to the given time counts as due, while "next", one second later, does not.
    EXPECT_EQ((std::vector<std::string>{"past", "at-now"}), Ids(m_dao->GetRunActions(0, -1, now)));
    EXPECT_EQ((std::vector<std::string>{"past"}), Ids(m_dao->GetRunActions(0, 1, now)));
    EXPECT_TRUE(m_dao->GetRunActions(0, 0, now).empty());
    // The real clock (years before these rows) finds nothing due.
    EXPECT_TRUE(m_dao->GetRunActions(0, -1).empty());

    // Equality counts here as well: at 10:00:01 the row due at 10:00:01 is still the next one. A
    // row at exactly the given time is therefore both due and next.
    IActionDAO::ActionPtr next = m_dao->GetNextActionToRun(0, TM(2031, 3, 1, 10, 0, 1));
    ASSERT_TRUE(next);
    EXPECT_EQ(L"next", next->GetActionID());
    // An hour on, "next" has passed, which leaves "later" at midnight on 2 March. By 3 March no
    // row is ahead.
    next = m_dao->GetNextActionToRun(0, TM(2031, 3, 1, 11, 0, 0));
    ASSERT_TRUE(next);
    EXPECT_EQ(L"later", next->GetActionID());
    EXPECT_FALSE(m_dao->GetNextActionToRun(0, TM(2031, 3, 3)));

    // An all-zero time is no time: nothing is due or next.
    EXPECT_TRUE(m_dao->GetRunActions(0, -1, QVN::_QvnTM{}).empty());
    EXPECT_FALSE(m_dao->GetNextActionToRun(0, QVN::_QvnTM{}));
}

TEST_F(ActionDAOTest, RowRoundTripsWithItsNullRules)
{
    // Uses -1000 for priority and next sequence, empty texts and an all-zero last run, so that one
    // row covers each kind of value that turns into NULL.
    IActionDAO::ActionPtr a(new CAction(L"id-1", L"", L"*/5 * * * *", -1000, L"", L"c1", QVN::_QvnTM{},
                                        TM(2031, 12, 31, 23, 59, 58), -1000, 4, 2, 0, L"", L""));
    ASSERT_TRUE(m_dao->Save(a));
    EXPECT_EQ("NULL", Value("select priority from action"));
    EXPECT_EQ("NULL", Value("select action_name from action"));
    EXPECT_EQ("NULL", Value("select last_run from action")) << "an all-zero time is stored as NULL";
    EXPECT_EQ("2031-12-31T23:59:58", Value("select next_run from action"));

    // Reading reverses the mapping: NULL comes back as -1000 for a number, as empty for a text and
    // as the all-zero value for a time.
    IActionDAO::ActionPtr b = m_dao->GetAction(L"id-1");
    ASSERT_TRUE(b);
    EXPECT_EQ(-1000, b->GetPriority());
    EXPECT_EQ(L"", b->GetActionName());
    EXPECT_EQ(L"*/5 * * * *", b->GetFrequency());
    EXPECT_TRUE(SameTime(QVN::_QvnTM{}, b->GetLastRun())) << Show(b->GetLastRun());
    EXPECT_TRUE(SameTime(TM(2031, 12, 31, 23, 59, 58), b->GetNextRun())) << Show(b->GetNextRun());
    EXPECT_EQ(-1000, b->GetNextSeq());
    EXPECT_EQ(4, b->GetLastSeq());
    EXPECT_EQ(2, b->GetActionStatus());
    EXPECT_EQ(0, b->GetUpdateStatus());
    EXPECT_EQ(L"c1", b->GetActionCRC());

    // Saving the id again replaces the row; a month of 13 is no date.
    a->SetNextRun(TM(2024, 13, 1));
    a->SetActionName(L"renamed");
    ASSERT_TRUE(m_dao->Save(a));
    EXPECT_EQ(1, Count("action"));
    // Save checks the time and stores NULL for an impossible one, unlike SetNextRun, which writes
    // it as given (tested further down).
    EXPECT_EQ("NULL", Value("select next_run from action"));
    EXPECT_EQ(L"renamed", m_dao->GetAction(L"id-1")->GetActionName());

    EXPECT_FALSE(m_dao->GetAction(L"")) << "the empty id binds NULL";
    EXPECT_FALSE(m_dao->GetAction(L"missing"));
    EXPECT_EQ(1u, m_dao->GetActions().size());
}

// The seven texts share one buffer in the record: a setter that makes one
// longer, shorter or empty leaves the others as they were, and a row read
// back (non-ASCII texts decoded into that buffer) gives each text whole.
// A read of many rows makes its records side by side: each must live on
// alone after the list and the DAO are gone, and change alone. Long texts
// (past what a record holds in itself) and setters that cross that size
// keep every text whole.
TEST_F(ActionDAOTest, RecordsOfALargeReadLiveAndChangeAlone)
{
    // Every seventh row, starting with row 0, gets this long name and the rest a short non-ASCII
    // one, so both sizes lie next to each other in one read.
    const std::wstring longName(150, L'n');
    IActionDAO::ActionList rows;
    for (int i = 0; i < 300; ++i) {
        const std::wstring id = L"id-" + std::to_wstring(i);
        rows.push_back(
            IActionDAO::ActionPtr(new CAction(id, i % 7 == 0 ? longName : L"caf\u00e9", L"0 * * * *", i, L"file.lua",
                                              L"crc", TM(2020, 1, 1), TM(2020, 1, 2), 1, 0, 0, 0, L"1.0", L"Y")));
    }
    ASSERT_TRUE(m_dao->Save(rows));

    // Declared outside the inner block so that the records outlive the list and the DAO that made
    // them.
    IActionDAO::ActionPtr first, last;
    CAction copy(*rows.front());
    // Both ways of reading many rows are tried. Each row's next run is 2 January 2020, so the due
    // query returns all 300 as well.
    for (const bool due : {false, true}) {
        SCOPED_TRACE(due ? "due actions" : "all actions");
        {
            const auto dao = Factory().GetActionDAO();
            const IActionDAO::ActionList list = due ? dao->GetRunActions(0, -1) : dao->GetActions();
            ASSERT_EQ(list.size(), 300u);
            first = list.front();
            last = list.back();
            // Assigned while the source record is still alive; it is read again after the list,
            // the DAO and the first record have gone.
            copy = *list[1];
        }
        // The fixture's DAO goes too, so neither DAO of this test is alive while the records are
        // used.
        m_dao.reset();
        const std::wstring firstName = first->GetActionName();
        // Either name will do, as the check shouldn't depend on which row GetActions puts first.
        EXPECT_TRUE(firstName == longName || firstName == L"caf\u00e9");
        // Goes to 100 characters and then down to 5, so the text crosses the size limit in both
        // directions if it started long. The frequency and active flag are then read to show that
        // the neighbouring texts survived.
        first->SetActionName(std::wstring(100, L'x'));
        EXPECT_EQ(first->GetActionName(), std::wstring(100, L'x'));
        first->SetActionName(L"short");
        EXPECT_EQ(first->GetActionName(), L"short");
        EXPECT_EQ(first->GetFrequency(), L"0 * * * *");
        EXPECT_EQ(first->GetActive(), L"Y");
        EXPECT_NE(last->GetActionName(), L"short") << "records change alone";
        EXPECT_EQ(last->GetFilename(), L"file.lua");
        first.reset();
        EXPECT_EQ(copy.GetFilename(), L"file.lua") << "a copy outlives the block";
        // Gives the next pass a DAO to drop again.
        m_dao = Factory().GetActionDAO();
    }
}

TEST_F(ActionDAOTest, TheSevenTextsStayApartThroughSettersAndReads)
{
    using Texts = std::vector<std::wstring>;
    // The order here fixes the indexes used below: 0 id, 1 name, 2 frequency, 3 file name, 4 CRC,
    // 5 version, 6 active.
    const auto texts = [](const CAction& a) {
        return Texts{a.GetActionID(), a.GetActionName(), a.GetFrequency(), a.GetFilename(),
                     a.GetActionCRC(), a.GetVersion(), a.GetActive()};
    };
    CAction a(L"id-\u00e9", L"name", L"0 * * * *", 1, L"file.lua", L"crc", TM(2020, 1, 1), TM(2031, 1, 1), 1, 0, 0,
              0, L"1.0", L"Y");
    Texts expected{L"id-\u00e9", L"name", L"0 * * * *", L"file.lua", L"crc", L"1.0", L"Y"};
    ASSERT_EQ(expected, texts(a));

    // Mixes characters that take two, three and four bytes in UTF-8, so a mix-up of byte and
    // character counts would cut or shift a text.
    const std::wstring wide = L"\u540d\u524d \U0001F600 caf\u00e9";
    // The setters grow, empty and shrink texts at the start, middle and end of the record. CRC and
    // version are never set, so they show whether a neighbour's change moved them.
    a.SetActionName(wide);
    expected[1] = wide;
    a.SetFrequency(L"");
    expected[2] = L"";
    a.SetActive(L"N-longer");
    expected[6] = L"N-longer";
    a.SetActionId(L"x");
    expected[0] = L"x";
    a.SetFilename(L"a/much/longer/file/name.lua");
    expected[3] = L"a/much/longer/file/name.lua";
    EXPECT_EQ(expected, texts(a));

    CAction copy = a;
    copy.SetActionCRC(L"other");
    EXPECT_EQ(L"crc", a.GetActionCRC()) << "a copy has its own texts";

    // Saves a copy on the heap, because the list and pointer types share ownership and the
    // original is a local variable.
    ASSERT_TRUE(m_dao->Save(IActionDAO::ActionPtr(new CAction(a))));
    const IActionDAO::ActionPtr read = m_dao->GetAction(L"x");
    ASSERT_TRUE(read);
    EXPECT_EQ(expected, texts(*read));
    // The given time equals the row's next run, so it is due. This checks the decoding of the list
    // query as well as that of the single read.
    const IActionDAO::ActionList due = m_dao->GetRunActions(0, -1, TM(2031, 1, 1));
    ASSERT_EQ(1u, due.size());
    EXPECT_EQ(expected, texts(*due.front()));
}

TEST_F(ActionDAOTest, SetNextRunMatchesAnExistingIdExactlyAndOtherwiseAsAPattern)
{
    // The rows start at the first time, so any row showing the second one was moved by the call
    // under test.
    const QVN::_QvnTM old = TM(2030, 1, 1), moved = TM(2021, 2, 3, 4, 5, 6);
    // Chosen so that an id is also a pattern for its neighbours: "a_1" as a pattern would match
    // the first three ids, and "b%" would match "bx" too.
    const std::vector<const wchar_t*> ids{L"a_1", L"ab1", L"A_1", L"b%", L"bx"};
    struct Case {
        const wchar_t* arg;
        std::set<std::string> moved;
    } cases[] = {
        {L"a_1", {"a_1"}},                 // "_" inside a real id is no wildcard
        {L"b%", {"b%"}},                   // nor "%"
        {L"a%", {"a_1", "ab1", "A_1"}},    // no such id: a LIKE pattern (ASCII case ignored)
        {L"%", {"a_1", "ab1", "A_1", "b%", "bx"}},
        {L"", {}},                         // binds NULL
        {L"zz", {}},
    };
    for (const Case& c : cases) {
        // Each case starts from fresh rows, since a move made by an earlier case would otherwise
        // be counted again.
        ASSERT_TRUE(m_dao->Remove());
        for (const wchar_t* id : ids)
            ASSERT_TRUE(m_dao->Save(Action(id, old)));
        // The call succeeds even when no row matches, as for the empty id and "zz"; the result
        // can't be used to tell whether an action exists.
        EXPECT_TRUE(m_dao->SetNextRun(c.arg, moved));
        std::set<std::string> got;
        for (const auto& a : m_dao->GetActions())
            if (SameTime(a->GetNextRun(), moved))
                got.insert(Platform::WideToUtf8(a->GetActionID()));
        EXPECT_EQ(c.moved, got) << Platform::WideToUtf8(c.arg);
    }

    // Stored as formatted text, unchecked: month 13 reads as no time and is never due.
    ASSERT_TRUE(m_dao->SetNextRun(L"bx", TM(2020, 13, 1)));
    EXPECT_EQ("2020-13-01T00:00:00", Value("select next_run from action where action_id = 'bx'"));
    EXPECT_TRUE(SameTime(QVN::_QvnTM{}, m_dao->GetAction(L"bx")->GetNextRun()));
    for (const auto& a : m_dao->GetRunActions(0, -1))
        EXPECT_NE(L"bx", a->GetActionID());

    // Parts of any size are written whole.
    ASSERT_TRUE(m_dao->SetNextRun(L"bx", TM(INT_MIN, INT_MAX, -1, 1234567890, 0, 99)));
    // Reads as year -2147483648, month 2147483647, day -1, hour 1234567890, minute 00 and second
    // 99. The double hyphen is the separator followed by the minus sign of the day. Small values
    // are padded to two digits and large ones are not cut.
    EXPECT_EQ("-2147483648-2147483647--1T1234567890:00:99",
              Value("select next_run from action where action_id = 'bx'"));
    EXPECT_TRUE(SameTime(QVN::_QvnTM{}, m_dao->GetAction(L"bx")->GetNextRun()));
}

// An id read earlier whose action has gone since: the exact form moves
// nothing, where the pattern form would move its look-alikes.
TEST_F(ActionDAOTest, SetNextRunExactNeverReadsTheIdAsAPattern)
{
    const QVN::_QvnTM old = TM(2030, 1, 1), moved = TM(2021, 2, 3, 4, 5, 6);
    // As a pattern, "a_b" also matches "axb", so the second row reveals any use of LIKE.
    for (const wchar_t* id : {L"a_b", L"axb"})
        ASSERT_TRUE(m_dao->Save(Action(id, old)));

    ASSERT_TRUE(m_dao->SetNextRunExact(L"a_b", moved));
    EXPECT_TRUE(SameTime(moved, m_dao->GetAction(L"a_b")->GetNextRun()));
    EXPECT_TRUE(SameTime(old, m_dao->GetAction(L"axb")->GetNextRun()));

    ASSERT_TRUE(m_dao->Remove(IActionDAO::ActionList{m_dao->GetAction(L"a_b")}));
    // With "a_b" gone, SetNextRun would fall back to the pattern and move "axb". The exact form
    // reports success for all three ids and changes no row.
    for (const wchar_t* id : {L"a_b", L"%", L""})
        EXPECT_TRUE(m_dao->SetNextRunExact(id, moved)) << Platform::WideToUtf8(id);
    EXPECT_TRUE(SameTime(old, m_dao->GetAction(L"axb")->GetNextRun()));
}

TEST_F(ActionDAOTest, UpdatesTouchOnlyTheirColumns)
{
    ASSERT_TRUE(m_dao->Save(IActionDAO::ActionList{Action(L"x", TM(2020, 1, 1)), Action(L"y", TM(2020, 1, 1))}));
    // Both rows carry the helper's last run, so this is the starting maximum that the update below
    // must raise.
    EXPECT_TRUE(SameTime(TM(2020, 1, 1), m_dao->GetMaxLastRun()));

    IActionDAO::ActionPtr x = m_dao->GetAction(L"x");
    // These four setters cover the columns SetActionResult writes: last run, next run, next
    // sequence and action status. The three after them change the record in memory only, and the
    // row must keep its old values.
    x->SetLastRun(TM(2025, 7, 8, 9, 10, 11));
    x->SetNextRun(TM(2025, 7, 8, 10, 0, 0));
    x->SetNextSeq(3);
    x->SetActionStatus(-1000);
    x->SetLastSeq(99);      // not written
    x->SetUpdateStatus(7);  // not written
    x->SetActionName(L"n"); // not written
    ASSERT_TRUE(m_dao->SetActionResult(x));
    IActionDAO::ActionPtr back = m_dao->GetAction(L"x");
    EXPECT_TRUE(SameTime(TM(2025, 7, 8, 9, 10, 11), back->GetLastRun()));
    EXPECT_EQ(3, back->GetNextSeq());
    // Stored as NULL and read back as -1000, the same rule as on a full save.
    EXPECT_EQ(-1000, back->GetActionStatus());
    EXPECT_EQ(0, back->GetLastSeq());
    EXPECT_EQ(0, back->GetUpdateStatus());
    EXPECT_EQ(L"name", back->GetActionName());
    // The maximum is taken over all rows, so x's new time now wins over y's 2020-01-01.
    EXPECT_TRUE(SameTime(TM(2025, 7, 8, 9, 10, 11), m_dao->GetMaxLastRun()));
    // A null record is accepted as nothing to do and counts as success.
    EXPECT_TRUE(m_dao->SetActionResult(IActionDAO::ActionPtr()));

    // A second DAO on the concrete class, used while m_dao is still alive; its changes are seen by
    // the queries that follow.
    boost::shared_ptr<Vaultrow::CSQLiteActionDAO> impl(new Vaultrow::CSQLiteActionDAO);
    // There is no filter: both rows change. An empty text is then stored as NULL, in line with the
    // other texts.
    ASSERT_TRUE(impl->SetActive(L"N"));
    EXPECT_EQ("2", Value("select count(*) from action where active = 'N'"));
    ASSERT_TRUE(impl->SetActive(L""));
    EXPECT_EQ("2", Value("select count(*) from action where active is null"));

    // Sets the update status of every row, not the action status. With -1000 it becomes NULL,
    // which is why the Remove below finds nothing to delete.
    ASSERT_TRUE(m_dao->SetStatus(-1000));
    EXPECT_EQ(-1000, m_dao->GetAction(L"y")->GetUpdateStatus());
    EXPECT_TRUE(m_dao->Remove(-1000)) << "NULL matches no row";
    EXPECT_EQ(2, Count("action"));
    ASSERT_TRUE(m_dao->SetStatus(3));
    ASSERT_TRUE(m_dao->Remove(m_dao->GetAction(L"x")));
    // The integer overload selects by update status and returns a list, unlike the text overload,
    // which looks up one id. Remove has the same pair of meanings: a record goes by itself, a
    // number takes all rows of that status.
    EXPECT_EQ((std::vector<std::string>{"y"}), Ids(m_dao->GetAction(3)));
    ASSERT_TRUE(m_dao->Remove(3));
    EXPECT_EQ(0, Count("action"));
    EXPECT_TRUE(SameTime(QVN::_QvnTM{}, m_dao->GetMaxLastRun())) << "an empty table";
}

TEST_F(ActionDAOTest, FailedSavesLeaveTheTableAsItWas)
{
    // Saved before the rejection is set up, so a row with this id exists and a later save has
    // something to delete before its insert fails.
    ASSERT_TRUE(m_dao->Save(Action(L"bad", TM(2020, 1, 1), 1)));
    ASSERT_TRUE(m_dao->Save(Action(L"keep", TM(2020, 1, 1), 1)));
    RejectInsert("action", "action_id", "bad");

    // One record: the delete before the failed insert is undone.
    EXPECT_FALSE(m_dao->Save(Action(L"bad", TM(2020, 1, 1), 2)));
    ASSERT_TRUE(m_dao->GetAction(L"bad"));
    // The old priority 1, not the 2 of the failed save, proves that the earlier row came back.
    EXPECT_EQ(1, m_dao->GetAction(L"bad")->GetPriority());

    // A list: everything before the failing element is rolled back, the rest never tried.
    EXPECT_FALSE(m_dao->Save(IActionDAO::ActionList{Action(L"keep", TM(2020, 1, 1), 5), Action(L"new", TM(2020, 1, 1)),
                                                    Action(L"bad", TM(2020, 1, 1)), Action(L"later", TM(2020, 1, 1))}));
    // "keep" had already been replaced with priority 5 when "bad" failed, so finding 1 shows that
    // the whole list shares one transaction.
    EXPECT_EQ(1, m_dao->GetAction(L"keep")->GetPriority());
    EXPECT_FALSE(m_dao->GetAction(L"new"));
    EXPECT_FALSE(m_dao->GetAction(L"later"));
    // A transaction left open after the failure would hold its locks and take in whatever is
    // written next on this connection.
    EXPECT_TRUE(Db().IsInTransaction() == false);

    // Null elements are skipped.
    EXPECT_TRUE(m_dao->Save(IActionDAO::ActionList{Action(L"n1", TM(2020, 1, 1)), IActionDAO::ActionPtr(),
                                                   Action(L"n2", TM(2020, 1, 1))}));
    // "bad" and "keep" from the start, plus "n1" and "n2". Removing the last two as a list brings
    // the count back to 2.
    EXPECT_EQ(4, Count("action"));
    EXPECT_TRUE(m_dao->Remove(IActionDAO::ActionList{m_dao->GetAction(L"n1"), m_dao->GetAction(L"n2")}));
    EXPECT_EQ(2, Count("action"));
}

} // namespace
