// The script DAO on a real encrypted agent database.
#include "dataaccess/tests/DAOTestSupport.h"

#include <string>
#include <vector>

using namespace VaultrowTest;
using Vaultrow::CScript;
using Vaultrow::IScriptDAO;

namespace {

// Only the key and the code vary; the other fields are fixed so that tests can compare against
// them, such as total duration 1.5 and update status 0. The code's length is passed separately, so
// zero bytes inside it count as content.
IScriptDAO::ScriptPtr Script(const wchar_t* action, int seq, const std::string& code = "print('x')")
{
    return IScriptDAO::ScriptPtr(new CScript(action, seq, L"name", L"sid", L"s.lua",
                                             reinterpret_cast<const unsigned char*>(code.data()),
                                             static_cast<int>(code.size()), L"crc", L"attr", L"ok", 0, 1, 0,
                                             L"<Data/>", L"0", L"1.0", TM(2024, 2, 29, 12, 0, 1), 1.5, 1, 2));
}

// Building the string from pointer and length keeps embedded zero bytes, where reading up to a
// terminator would cut "a\0b" down to "a".
std::string Code(const IScriptDAO::ScriptPtr& s)
{
    return std::string(reinterpret_cast<const char*>(s->GetScriptCode()), static_cast<size_t>(s->GetScriptCodeLen()));
}

class ScriptDAOTest : public CDAOTest {
protected:
    void SetUp() override
    {
        // The base fixture has to be set up before the factory is asked for the DAO.
        CDAOTest::SetUp();
        m_dao = Factory().GetScriptDAO();
    }
    void TearDown() override
    {
        // The DAO is released first, so that it doesn't outlive what the base fixture tears down.
        m_dao.reset();
        CDAOTest::TearDown();
    }
    boost::shared_ptr<IScriptDAO> m_dao;
};

TEST_F(ScriptDAOTest, CodeBlobsKeepEveryByte)
{
    // Explicit lengths are needed because a string built from a bare literal ends at its first
    // zero byte. The third literal has 14 characters, so a length of 15 takes in its terminator as
    // a final zero byte. The last case is 100004 bytes long, with its only non-zero bytes at the
    // end.
    const std::string cases[] = {
        std::string("a\0b\0\0c", 6),
        std::string("\0", 1),
        std::string("\xff\xfe\x00\xd8 not UTF-8", 15),
        std::string(),
        std::string(100000, '\0') + "tail",
    };
    int seq = 0;
    for (const std::string& code : cases) {
        ASSERT_TRUE(m_dao->Save(Script(L"act", ++seq, code)));
        IScriptDAO::ScriptPtr back = m_dao->GetScript(L"act", seq);
        ASSERT_TRUE(back) << seq;
        EXPECT_EQ(code, Code(back)) << seq;
        // This reads one byte past the reported length, so it relies on the terminator being there
        // for the empty code too.
        EXPECT_EQ(0, back->GetScriptCode()[back->GetScriptCodeLen()]) << "a terminator follows the bytes";
    }
    // The list query is a second way of reading the blob, so the first and last cases are compared
    // again; sequence numbers 1 to 5 land at indexes 0 to 4.
    const IScriptDAO::ScriptList listed = m_dao->GetScripts(L"act");
    ASSERT_EQ(5u, listed.size());
    EXPECT_EQ(cases[0], Code(listed[0]));
    EXPECT_EQ(cases[4], Code(listed[4]));
}

TEST_F(ScriptDAOTest, RowRoundTripsWithItsNullRules)
{
    // In these fields -1000 stands for "no value". Saving turns it, an empty text and an all-zero
    // time into NULL, and reading turns NULL back into the same -1000, empty text or zero time.
    IScriptDAO::ScriptPtr s(new CScript(L"act", 1, L"", L"sid", L"", nullptr, 0, L"", L"", L"", -1000, -1000, 0, L"",
                                        L"", L"", QVN::_QvnTM{}, -1000.0, -1000, -1000));
    ASSERT_TRUE(m_dao->Save(s));
    EXPECT_EQ("NULL", Value("select total_duration from script"));
    EXPECT_EQ("NULL", Value("select last_run from script"));
    EXPECT_EQ("NULL", Value("select action_name from script"));

    for (const IScriptDAO::ScriptPtr& back : {m_dao->GetScript(L"act", 1), m_dao->GetScripts(L"act").at(0)}) {
        ASSERT_TRUE(back);
        EXPECT_EQ(-1000.0, back->GetTotalDuration());
        EXPECT_EQ(-1000, back->GetMinDuration());
        EXPECT_EQ(-1000, back->GetMaxDuration());
        EXPECT_EQ(-1000, back->GetErrorCode());
        EXPECT_EQ(L"", back->GetActionName());
        EXPECT_EQ(L"sid", back->GetScriptID());
        EXPECT_EQ(0, back->GetScriptCodeLen());
        EXPECT_TRUE(SameTime(QVN::_QvnTM{}, back->GetLastRun()));
    }

    // Action and sequence number form the key, so saving the same pair again overwrites the NULL
    // row with a filled one.
    ASSERT_TRUE(m_dao->Save(Script(L"act", 1)));
    EXPECT_EQ(1, Count("script")) << "the key's row is replaced";
    // Every reader hands out the last run, also the ones that read the stored text.
    for (const IScriptDAO::ScriptPtr& back :
         {m_dao->GetScript(L"act", 1), m_dao->GetScripts(L"act").at(0), m_dao->GetScripts().at(0)}) {
        EXPECT_TRUE(SameTime(TM(2024, 2, 29, 12, 0, 1), back->GetLastRun())) << Show(back->GetLastRun());
        EXPECT_EQ(1.5, back->GetTotalDuration());
        EXPECT_EQ(L"<Data/>", back->GetLocalData());
    }

    // A key without a row gives an empty pointer, not an error; callers must test it before use.
    EXPECT_FALSE(m_dao->GetScript(L"act", 2));
    EXPECT_FALSE(m_dao->GetScript(L"", 1));
    EXPECT_FALSE(m_dao->GetScript(L"act", -1000));
}

TEST_F(ScriptDAOTest, SetScriptResultWritesTheRunRecordOnly)
{
    ASSERT_TRUE(m_dao->Save(Script(L"act", 1)));
    IScriptDAO::ScriptPtr s = m_dao->GetScript(L"act", 1);
    s->SetRunCount(7);
    s->SetLocalData(L"<Data><Event>LOGON</Event></Data>");
    s->SetLastRun(TM(2025, 1, 2, 3, 4, 5));
    s->SetResult(L"done");
    s->SetErrorCode(-1005);
    s->SetTotalDuration(12.25);
    s->SetMinDuration(3);
    s->SetMaxDuration(9);
    s->SetScriptAttr(L"changed"); // not written
    s->SetUpdateStatus(4);        // not written
    ASSERT_TRUE(m_dao->SetScriptResult(s));

    // The row is read afresh, since s itself still carries the changed attribute and status that
    // must not show up in the table.
    IScriptDAO::ScriptPtr back = m_dao->GetScripts(L"act").at(0);
    EXPECT_EQ(7, back->GetRunCount());
    EXPECT_EQ(L"done", back->GetResult());
    EXPECT_EQ(-1005, back->GetErrorCode());
    EXPECT_EQ(12.25, back->GetTotalDuration());
    EXPECT_EQ(9, back->GetMaxDuration());
    EXPECT_TRUE(SameTime(TM(2025, 1, 2, 3, 4, 5), back->GetLastRun()));
    EXPECT_EQ(L"attr", back->GetScriptAttr());
    EXPECT_EQ(0, back->GetUpdateStatus());
    EXPECT_EQ("print('x')", Code(back));

    // The two writers differ for an all-zero time: Save stores NULL, while this call stores a text
    // of zeros. Both read back as the same empty time.
    s->SetLastRun(QVN::_QvnTM{});
    ASSERT_TRUE(m_dao->SetScriptResult(s));
    EXPECT_EQ("00-00-00T00:00:00", Value("select last_run from script"));
    EXPECT_TRUE(SameTime(QVN::_QvnTM{}, m_dao->GetScripts(L"act").at(0)->GetLastRun()));

    // Changing the sequence number points the object at a key that isn't stored. The call updates
    // without inserting, so it reports success and the count stays at 1.
    s->SetActionSeq(2);
    EXPECT_TRUE(m_dao->SetScriptResult(s)) << "no row of that key: nothing written";
    EXPECT_EQ(1, Count("script"));
    // An empty pointer is accepted as nothing to do and also reports success.
    EXPECT_TRUE(m_dao->SetScriptResult(IScriptDAO::ScriptPtr()));
}

TEST_F(ScriptDAOTest, SelectionAndRemoval)
{
    // Rows are saved in the order 3, 1, 2, so the sorted result below can't come from insertion
    // order.
    ASSERT_TRUE(m_dao->Save(IScriptDAO::ScriptList{Script(L"a", 3), Script(L"a", 1), Script(L"b", 1), Script(L"a", 2)}));
    std::vector<int> seqs;
    for (const auto& s : m_dao->GetScripts(L"a"))
        seqs.push_back(s->GetActionSeq());
    EXPECT_EQ((std::vector<int>{1, 2, 3}), seqs);
    EXPECT_TRUE(m_dao->GetScripts(L"none").empty());

    // The status is written to all rows at once, here as NULL, which reads back as -1000. An SQL
    // comparison with NULL is not true even for NULL, so the removal below succeeds without
    // deleting anything.
    ASSERT_TRUE(m_dao->SetStatus(-1000));
    EXPECT_EQ(-1000, m_dao->GetScript(L"b", 1)->GetUpdateStatus());
    ASSERT_TRUE(m_dao->Remove(-1000));
    EXPECT_EQ(4, Count("script")) << "NULL matches no row";
    // A text argument removes by action: the three "a" rows go and "b" stays. A number, as in the
    // last removal, selects by update status.
    ASSERT_TRUE(m_dao->Remove(std::wstring(L"a")));
    EXPECT_EQ(1, Count("script"));
    ASSERT_TRUE(m_dao->SetStatus(2));
    ASSERT_TRUE(m_dao->Remove(2));
    EXPECT_EQ(0, Count("script"));
}

TEST_F(ScriptDAOTest, FailedSavesLeaveTheTableAsItWas)
{
    // The old row must be in place before inserts of this action are made to fail.
    ASSERT_TRUE(m_dao->Save(Script(L"bad", 1, "old")));
    RejectInsert("script", "action_id", "bad");
    EXPECT_FALSE(m_dao->Save(Script(L"bad", 1, "new")));
    EXPECT_EQ("old", Code(m_dao->GetScript(L"bad", 1)));

    // The third element fails after two good ones, and the count of 1 shows that "x" and "y" were
    // undone too: a list is saved whole or not at all.
    EXPECT_FALSE(m_dao->Save(IScriptDAO::ScriptList{Script(L"x", 1), Script(L"y", 1), Script(L"bad", 2),
                                                    Script(L"z", 1)}));
    EXPECT_EQ(1, Count("script"));
    // Empty pointers in a list are skipped, and the rest is still saved or removed. "x" goes in
    // and out again, leaving the one "bad" row.
    EXPECT_TRUE(m_dao->Save(IScriptDAO::ScriptList{Script(L"x", 1), IScriptDAO::ScriptPtr()}));
    EXPECT_TRUE(m_dao->Remove(IScriptDAO::ScriptList{Script(L"x", 1), IScriptDAO::ScriptPtr()}));
    EXPECT_EQ(1, Count("script"));
}

} // namespace
