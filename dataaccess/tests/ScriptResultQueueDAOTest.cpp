// The script result queue DAO on a real encrypted agent database.
#include "dataaccess/IQueuedResultReader.h"
#include "dataaccess/tests/DAOTestSupport.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

using namespace VaultrowTest;
using Vaultrow::CScriptResultQueue;
using Vaultrow::IScriptResultQueueDAO;

namespace {

// Runs the queue DAO against a real database and checks what it did by three routes: its own list
// reads, SQL counts and values, and the row by row reader. The fixture takes a new DAO for each
// test, Result builds the records and Keys turns a list into strings that can be compared. The
// order the tests follow is the upload's: UpdateStatus marks the rows of one destination, a read
// picks up the marked rows, and Remove deletes by the same mark.
IScriptResultQueueDAO::ResultPtr Result(const wchar_t* action, int seq, const wchar_t* dest, int status = 0)
{
    return IScriptResultQueueDAO::ResultPtr(
        new CScriptResultQueue(action, seq, L"sid", L"result", 0, status, 2, 1, 3, TM(2024, 3, 4, 5, 6, 7), dest));
}

// Sorting makes the comparison independent of row order. Duplicates stay in, so a row returned
// twice shows up as a difference.
std::vector<std::string> Keys(const IScriptResultQueueDAO::ResultList& list)
{
    std::vector<std::string> out;
    for (const auto& r : list)
        out.push_back(Platform::WideToUtf8(r->GetActionID()) + "#" + std::to_string(r->GetActionSeq()));
    std::sort(out.begin(), out.end());
    return out;
}

class ScriptResultQueueDAOTest : public CDAOTest {
protected:
    void SetUp() override
    {
        CDAOTest::SetUp();
        m_dao = Factory().GetScriptResultQueueDAO();
    }
    void TearDown() override
    {
        // Released before the base fixture is torn down, the reverse of the order in SetUp.
        m_dao.reset();
        CDAOTest::TearDown();
    }
    boost::shared_ptr<IScriptResultQueueDAO> m_dao;
};

TEST_F(ScriptResultQueueDAOTest, UploadCycleDeletesOnlyTheMarkedRows)
{
    ASSERT_TRUE(m_dao->Save(IScriptResultQueueDAO::ResultList{Result(L"a", 1, L"0"), Result(L"b", 1, L"0", 1),
                                                              Result(L"c", 1, L"1")}));
    // Moves a from status 0 to 1. Row b was saved with 1 already, and c belongs to destination 1,
    // so it keeps 0.
    ASSERT_TRUE(m_dao->UpdateStatus(1, L"0"));
    // A script thread queues a result while the upload runs, through its own DAO.
    ASSERT_TRUE(Factory().GetScriptResultQueueDAO()->Save(Result(L"late", 1, L"0")));

    // The late row still has status 0, so neither this read nor the Remove after it touches it. A
    // delete by destination alone would lose a result that was never sent.
    EXPECT_EQ((std::vector<std::string>{"a#1", "b#1"}), Keys(m_dao->GetScriptResultQueueList(1, L"0")));
    ASSERT_TRUE(m_dao->Remove(1, L"0"));
    EXPECT_EQ((std::vector<std::string>{"late#1"}), Keys(m_dao->GetScriptResultQueueList(0, L"0")));
    EXPECT_EQ((std::vector<std::string>{"c#1"}), Keys(m_dao->GetScriptResultQueueList(0, L"1")))
        << "other destinations keep their rows and status";

    // The next cycle sends the late row.
    ASSERT_TRUE(m_dao->UpdateStatus(1, L"0"));
    EXPECT_EQ((std::vector<std::string>{"late#1"}), Keys(m_dao->GetScriptResultQueueList(1, L"0")));

    EXPECT_TRUE(m_dao->UpdateStatus(5, L"")) << "the empty destination binds NULL and matches no row";
    EXPECT_TRUE(m_dao->Remove(1, L""));
    // The late row has status 1 here, so it would be gone if an empty destination meant all
    // destinations.
    EXPECT_EQ(2, Count("script_result_queue"));
    ASSERT_TRUE(m_dao->UpdateStatus(-1000, L"1"));
    // Read by SQL because the DAO's getter gives 0 for NULL and could not tell the two apart.
    EXPECT_EQ("NULL", Value("select status from script_result_queue where action_id = 'c'"));
    EXPECT_EQ(0, m_dao->GetScriptResultQueue(L"c", 1)->GetStatus()) << "a NULL integer reads back as 0";
    ASSERT_TRUE(m_dao->Remove());
    EXPECT_EQ(0, Count("script_result_queue"));
}

TEST_F(ScriptResultQueueDAOTest, RowsAreAppendedWithTheirNullAndDateRules)
{
    // An integer of -1000 means no value and is stored as NULL. The zeroed date has year 0, which
    // makes Save store the current time.
    IScriptResultQueueDAO::ResultPtr r(
        new CScriptResultQueue(L"a", -1000, L"", L"", -1000, 0, -1000, -1000, -1000, QVN::_QvnTM{}, L"0"));
    const QVN::_QvnTM before = LocalNowPlus(-1);
    ASSERT_TRUE(m_dao->Save(r));
    ASSERT_TRUE(m_dao->Save(r));
    EXPECT_EQ(2, Count("script_result_queue")) << "nothing is replaced";
    EXPECT_EQ(2, Count("script_result_queue", "action_seq is null and error_code is null and run_count is null"));

    IScriptResultQueueDAO::ResultPtr back = m_dao->GetScriptResultQueueList(0, L"0").at(0);
    // The marker does not survive the round trip: -1000 goes in, NULL is stored and 0 comes back.
    EXPECT_EQ(0, back->GetActionSeq());
    EXPECT_EQ(0, back->GetErrorCode());
    EXPECT_EQ(0, back->GetEndSeq());
    EXPECT_EQ(L"", back->GetScriptID());
    const QVN::_QvnTM stored = back->GetModDate();
    EXPECT_GE(QVN::CQvnTime(stored).GetTime_t(), QVN::CQvnTime(before).GetTime_t()) << Show(stored);
    EXPECT_LE(QVN::CQvnTime(stored).GetTime_t(), QVN::CQvnTime(LocalNowPlus(1)).GetTime_t()) << Show(stored);
    EXPECT_TRUE(SameTime(QVN::_QvnTM{}, r->GetModDate())) << "the record itself is not changed";

    IScriptResultQueueDAO::ResultPtr odd = Result(L"odd", 1, L"0");
    // Month 13 is no valid date. Unlike year 0 it is not replaced by the current time, and each
    // part reads back as -1000.
    odd->SetModDate(TM(2024, 13, 1));
    ASSERT_TRUE(m_dao->Save(odd));
    const QVN::_QvnTM none = m_dao->GetScriptResultQueue(L"odd", 1)->GetModDate();
    EXPECT_TRUE(SameTime(TM(-1000, -1000, -1000, -1000, -1000, -1000), none)) << Show(none);
    ASSERT_TRUE(m_dao->Save(Result(L"dated", 1, L"0")));
    EXPECT_TRUE(SameTime(TM(2024, 3, 4, 5, 6, 7), m_dao->GetScriptResultQueue(L"dated", 1)->GetModDate()));

    // Remove of one record takes every row of its action id and sequence.
    ASSERT_TRUE(m_dao->Remove(IScriptResultQueueDAO::ResultPtr(
        new CScriptResultQueue(L"odd", 1, L"", L"", 0, 9, 0, 0, 0, L"other"))));
    // The record passed to Remove had status 9 and destination "other", while the row had 0 and
    // "0", so those fields play no part in the match.
    EXPECT_FALSE(m_dao->GetScriptResultQueue(L"odd", 1));
    EXPECT_FALSE(m_dao->GetScriptResultQueue(L"missing", 1));
    // A null record is nothing to do, which counts as success.
    EXPECT_TRUE(m_dao->Save(IScriptResultQueueDAO::ResultPtr()));
    EXPECT_TRUE(m_dao->Remove(IScriptResultQueueDAO::ResultPtr()));
}

TEST_F(ScriptResultQueueDAOTest, FailedListSaveAddsNothing)
{
    RejectInsert("script_result_queue", "action_id", "bad");
    EXPECT_FALSE(m_dao->Save(IScriptResultQueueDAO::ResultList{Result(L"a", 1, L"0"), Result(L"b", 1, L"0"),
                                                               Result(L"bad", 1, L"0"), Result(L"c", 1, L"0")}));
    // The rejected record is third of four, so zero rows means that the inserts before it were
    // undone too.
    EXPECT_EQ(0, Count("script_result_queue"));
    // A null entry inside a list is skipped and does not fail the records beside it.
    EXPECT_TRUE(m_dao->Save(IScriptResultQueueDAO::ResultList{Result(L"a", 1, L"0"),
                                                              IScriptResultQueueDAO::ResultPtr()}));
    EXPECT_TRUE(m_dao->Remove(IScriptResultQueueDAO::ResultList{Result(L"a", 1, L"0")}));
    EXPECT_EQ(0, Count("script_result_queue"));
}

// The upload's row by row read gives the list's rows, in its order, with
// the same values: texts as stored, the list's rules for NULL.
TEST_F(ScriptResultQueueDAOTest, RowByRowReadGivesTheListsRowsAsStored)
{
    IScriptResultQueueDAO::ResultPtr nulls(
        new CScriptResultQueue(L"n", -1000, L"", L"", -1000, 1, -1000, -1000, -1000, TM(2024, 13, 1), L"0"));
    // Only the first two match status 1 and destination 0. With the raw row added below, the reads
    // should give three.
    ASSERT_TRUE(m_dao->Save(IScriptResultQueueDAO::ResultList{
        Result(L"a\u00e9\u4e2d", 1, L"0", 1), nulls, Result(L"other", 1, L"1", 1), Result(L"waiting", 2, L"0")}));
    // Stored text that is not UTF-8 comes as it is; widening it is the reader's business.
    Db().ExecDML("insert into script_result_queue (action_id, action_seq, result, status, dest_id) "
                 "values ('raw', 3, cast(x'61ff62' as text), 1, '0')");
    // The same DAO object seen through its second interface. The pointer owns nothing and is good
    // only while m_dao lives.
    auto* reader = dynamic_cast<Vaultrow::IQueuedResultReader*>(m_dao.get());
    ASSERT_NE(reader, nullptr);

    std::vector<std::string> rows;
    // Builds a string of its own during the visit, so nothing refers to the row after the visitor
    // returns.
    const auto show = [](const Vaultrow::CQueuedResultRow& r) {
        const QVN::_QvnTM& t = r.modDate;
        return std::string(r.actionId) + "|" + std::to_string(r.actionSeq) + "|" + std::string(r.scriptId) + "|" +
               std::string(r.result) + "|" + std::to_string(r.errorCode) + "|" + std::to_string(r.endSeq) + "|" +
               std::to_string(r.actionStatus) + "|" + std::to_string(t.year) + "-" + std::to_string(t.month) + "-" +
               std::to_string(t.day) + " " + std::to_string(t.hour) + ":" + std::to_string(t.minute) + ":" +
               std::to_string(t.second);
    };
    EXPECT_TRUE(reader->ForEachQueuedResult(1, L"0", [&](const Vaultrow::CQueuedResultRow& r) { rows.push_back(show(r)); }));
    std::vector<std::string> listed;
    for (const auto& r : m_dao->GetScriptResultQueueList(1, L"0")) {
        Vaultrow::CQueuedResultRow v;
        // Named locals, so the texts are still alive when show reads v.
        const std::string action = Platform::WideToUtf8(r->GetActionID()), script = Platform::WideToUtf8(r->GetScriptID()),
                          result = Platform::WideToUtf8(r->GetResult());
        v.actionId = action;
        v.scriptId = script;
        v.result = result;
        v.actionSeq = r->GetActionSeq();
        v.errorCode = r->GetErrorCode();
        v.endSeq = r->GetEndSeq();
        v.actionStatus = r->GetActionStatus();
        v.modDate = r->GetModDate();
        listed.push_back(show(v));
    }
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], listed[0]);
    EXPECT_EQ(rows[1], listed[1]);
    // The byte ff is not valid UTF-8 and arrives here untouched. The list's text went through wide
    // characters and back, which turned it into ef bf bd, the replacement character. The literal
    // is split because b would otherwise be read as part of the hex escape.
    EXPECT_EQ(rows[2], "raw|3||a\xff" "b|0|0|0|-1000--1000--1000 -1000:-1000:-1000");
    EXPECT_EQ(listed[2], "raw|3||a\xef\xbf\xbd" "b|0|0|0|-1000--1000--1000 -1000:-1000:-1000");

    // A visit that throws ends the read without holding the database: the
    // upload's next write goes through.
    EXPECT_THROW(reader->ForEachQueuedResult(1, L"0", [](const Vaultrow::CQueuedResultRow&) {
        throw std::runtime_error("no memory");
    }),
                 std::runtime_error);
    // Goes through another DAO, so a read left open by the first one could block it.
    EXPECT_TRUE(Factory().GetScriptResultQueueDAO()->Remove(1, L"0"));
    // Left are "other", which has destination 1, and "waiting", which has status 0.
    EXPECT_EQ(2, Count("script_result_queue"));
}

} // namespace
