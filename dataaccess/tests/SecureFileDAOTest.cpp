// The stored files DAO on a real encrypted agent database.
#include "dataaccess/tests/DAOTestSupport.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <vector>

using namespace VaultrowTest;
using Vaultrow::CSecureFile;
using Vaultrow::ISecureFileDAO;

namespace {

ISecureFileDAO::FilePtr File(const wchar_t* name, const wchar_t* stage, const wchar_t* action,
                             const std::string& content = std::string("bin\0ary", 7), const wchar_t* type = L"policy")
{
    ISecureFileDAO::FilePtr f(new CSecureFile(std::wstring(name)));
    QVN::_QvnTM t = TM(2023, 11, 12, 13, 14, 15);
    f->Write(reinterpret_cast<const unsigned char*>(content.data()), static_cast<unsigned>(content.size()), &t);
    f->SetStage(std::wstring(stage));
    f->SetActionID(std::wstring(action));
    f->SetType(std::wstring(type));
    f->SetCrc(std::wstring(L"crc"));
    f->SetVersion(std::wstring(L"2.0"));
    return f;
}

std::string Content(const ISecureFileDAO::FilePtr& f)
{
    const unsigned char* bytes = nullptr;
    int size = 0;
    QVN::_QvnTM t{};
    f->Read(&bytes, size, t);
    return bytes ? std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size)) : std::string();
}

// "name@stage@action" of each record (empty pointers as "-"), sorted.
std::vector<std::string> SecureKeys(const ISecureFileDAO::FileList& list)
{
    std::vector<std::string> out;
    for (const auto& f : list)
        out.push_back(f ? Platform::WideToUtf8(f->Name() + L"@" + f->StageW() + L"@" + f->ActionIDW()) : "-");
    std::sort(out.begin(), out.end());
    return out;
}

class SecureFileDAOTest : public CDAOTest {
protected:
    void SetUp() override
    {
        CDAOTest::SetUp();
        m_dao = Factory().GetSecureFileDAO();
    }
    void TearDown() override
    {
        m_dao.reset();
        CDAOTest::TearDown();
    }
    boost::shared_ptr<ISecureFileDAO> m_dao;
};

TEST_F(SecureFileDAOTest, FilesByStageAndAction)
{
    ASSERT_TRUE(m_dao->Save(ISecureFileDAO::FileList{
        File(L"a.xml", L"Staging", L"act1", "one"), File(L"a.xml", L"Production", L"act1", "two"),
        File(L"a.xml", L"Staging", L"act2", "three"), File(L"b.lua", L"Staging", L"act1", "four", L"script"),
        File(L"c.xml", L"Staging", L"", "no action")}));

    ISecureFileDAO::FilePtr f = m_dao->GetSecureFile(L"a.xml", L"Production", L"act1");
    ASSERT_TRUE(f);
    EXPECT_EQ("two", Content(f));
    EXPECT_EQ(L"policy", f->TypeW());
    EXPECT_EQ(L"2.0", f->VersionW());
    EXPECT_TRUE(SameTime(TM(2023, 11, 12, 13, 14, 15), f->GetUTCTimeStamp()));
    EXPECT_EQ(L"Production", f->StageW());

    struct Case {
        const wchar_t *name, *stage, *action;
        bool exists;
    } cases[] = {
        {L"a.xml", L"staging", L"act2", true}, // LIKE ignores ASCII case
        {L"a.xml", L"%", L"act2", true},
        {L"a.xml", L"Prod%", L"act2", false},
        {L"a.xml", L"", L"act1", false},        // the empty stage binds NULL
        {L"c.xml", L"Staging", L"", false},     // so does the empty action id
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.exists, m_dao->SecureFileExists(c.name, c.stage, c.action)) << Platform::WideToUtf8(c.stage);
        EXPECT_EQ(c.exists, static_cast<bool>(m_dao->GetSecureFile(c.name, c.stage, c.action)));
    }

    EXPECT_EQ((std::vector<std::string>{"a.xml@Production@act1", "a.xml@Staging@act1"}),
              SecureKeys(m_dao->GetSecureFiles(L"policy", L"%", L"act1")));
    EXPECT_EQ((std::vector<std::string>{"a.xml@Staging@act1", "a.xml@Staging@act2"}),
              SecureKeys(m_dao->GetSecureFiles(L"policy", L"Staging"))) << "rows without an action id are left out";
    EXPECT_EQ((std::vector<std::string>{"a.xml@Staging@act1", "a.xml@Staging@act2", "b.lua@Staging@act1",
                                        "c.xml@Staging@"}),
              SecureKeys(m_dao->GetSecureFilesByStage(L"Stag_ng")));
    EXPECT_EQ(5u, m_dao->GetSecureFilesByStage(L"%").size());

    ASSERT_TRUE(m_dao->Remove(File(L"a.xml", L"%", L"act1"))) << "Remove takes the stage as a pattern";
    EXPECT_EQ(3, Count("files"));
    ASSERT_TRUE(m_dao->Remove(std::wstring()));
    EXPECT_EQ(3, Count("files"));
    ASSERT_TRUE(m_dao->RemoveFilesByName(L"a.xml"));
    EXPECT_EQ(2, Count("files"));
    ASSERT_TRUE(m_dao->Remove(std::wstring(L"Staging")));
    EXPECT_EQ(0, Count("files"));
}

TEST_F(SecureFileDAOTest, StageMovesAndReplaces)
{
    ASSERT_TRUE(m_dao->Save(File(L"m.xml", L"Staging", L"act", "new")));
    ASSERT_TRUE(m_dao->Save(File(L"m.xml", L"Production", L"act", "current")));

    // Onto a key that exists: a clean failure, both rows kept.
    EXPECT_FALSE(m_dao->UpdateStage(L"m.xml", L"act", L"Staging", L"Production"));
    EXPECT_EQ("new", Content(m_dao->GetSecureFile(L"m.xml", L"Staging", L"act")));
    EXPECT_EQ("current", Content(m_dao->GetSecureFile(L"m.xml", L"Production", L"act")));

    EXPECT_TRUE(m_dao->UpdateStage(L"m.xml", L"act", L"Stag%", L"Archive")) << "the old stage is exact";
    EXPECT_EQ(2, Count("files", "stage in ('Staging', 'Production')"));
    ASSERT_TRUE(m_dao->UpdateStage(L"m.xml", L"act", L"Production", L"Archive"));
    ASSERT_TRUE(m_dao->UpdateStage(L"m.xml", L"act", L"Staging", L"Production"));
    EXPECT_EQ("new", Content(m_dao->GetSecureFile(L"m.xml", L"Production", L"act")));
    EXPECT_EQ("current", Content(m_dao->GetSecureFile(L"m.xml", L"Archive", L"act")));

    // Saving a key replaces that row only, also when the stage holds LIKE wildcards.
    ASSERT_TRUE(m_dao->Save(File(L"m.xml", L"Production", L"act", "newer")));
    EXPECT_EQ("newer", Content(m_dao->GetSecureFile(L"m.xml", L"Production", L"act")));
    ASSERT_TRUE(m_dao->Save(File(L"m.xml", L"%", L"act", "literal")));
    ASSERT_TRUE(m_dao->Save(File(L"m.xml", L"Archiv_", L"act", "literal")));
    EXPECT_EQ(4, Count("files"));
    EXPECT_EQ("current", Content(m_dao->GetSecureFile(L"m.xml", L"Archive", L"act")));

    RejectInsert("files", "filename", "m.xml");
    EXPECT_FALSE(m_dao->Save(File(L"m.xml", L"Production", L"act", "rejected")));
    EXPECT_EQ("newer", Content(m_dao->GetSecureFile(L"m.xml", L"Production", L"act")));
    EXPECT_FALSE(m_dao->Save(ISecureFileDAO::FileList{File(L"x.xml", L"Staging", L"act"),
                                                      File(L"m.xml", L"Staging", L"act")}));
    EXPECT_FALSE(m_dao->SecureFileExists(L"x.xml", L"Staging", L"act"));
}

TEST_F(SecureFileDAOTest, ContentAndTimestampEdges)
{
    // Never given content: NULL, size 0. Given zero bytes: an empty blob.
    ISecureFileDAO::FilePtr none(new CSecureFile(std::wstring(L"none")));
    none->SetStage(std::wstring(L"S"));
    none->SetActionID(std::wstring(L"a"));
    ISecureFileDAO::FilePtr empty = File(L"empty", L"S", L"a", "");
    ASSERT_TRUE(m_dao->Save(ISecureFileDAO::FileList{none, empty}));
    EXPECT_EQ("NULL", Value("select content from files where filename = 'none'"));
    EXPECT_EQ("0", Value("select length(content) from files where filename = 'empty'"));
    for (const wchar_t* name : {L"none", L"empty"}) {
        ISecureFileDAO::FilePtr back = m_dao->GetSecureFile(name, L"S", L"a");
        ASSERT_TRUE(back);
        EXPECT_EQ("", Content(back));
    }

    // Year 0: the database's local time now. No valid time: NULL, -1000 parts.
    const QVN::_QvnTM now = m_dao->GetSecureFile(L"none", L"S", L"a")->GetUTCTimeStamp();
    EXPECT_LE(std::abs(QVN::CQvnTime(now).GetTime_t() - QVN::CQvnTime::GetLocalTime().GetTime_t()), 2) << Show(now);
    for (QVN::_QvnTM bad : {TM(2024, 13, 1), TM(999, 1, 1)}) {
        ISecureFileDAO::FilePtr f = File(L"odd", L"S", L"a");
        f->Write(nullptr, 0, &bad);
        ASSERT_TRUE(m_dao->Save(f));
        EXPECT_EQ("NULL", Value("select timestamp_UTC from files where filename = 'odd'"));
        EXPECT_TRUE(SameTime(TM(-1000, -1000, -1000, -1000, -1000, -1000),
                             m_dao->GetSecureFile(L"odd", L"S", L"a")->GetUTCTimeStamp()));
    }

    // The size read back is the blob's, not the stored size column.
    const std::string big(300000, '\x5a');
    ASSERT_TRUE(m_dao->Save(File(L"big", L"S", L"a", big)));
    Db().ExecDML("update files set size = 3 where filename = 'big'");
    EXPECT_EQ(big, Content(m_dao->GetSecureFile(L"big", L"S", L"a")));

    EXPECT_TRUE(m_dao->Save(ISecureFileDAO::FilePtr()));
    EXPECT_TRUE(m_dao->Remove(ISecureFileDAO::FilePtr()));
    ASSERT_TRUE(m_dao->Remove());
    EXPECT_EQ(0, Count("files"));
}

} // namespace

// Moves that look before they write, in one transaction, while another
// connection is in the middle of its write: they wait for it, and each
// move is done (none lost to a busy database).
TEST_F(SecureFileDAOTest, OneTransactionThatReadsFirstWaitsForAnotherWriter)
{
    ASSERT_TRUE(m_dao->Save(File(L"a.lua", L"staging", L"act", "one", L"script")));
    ASSERT_TRUE(m_dao->Save(File(L"b.lua", L"staging", L"act", "two", L"script")));
    // Back in the pool, the connection goes to the next object made.
    CppSQLite3DB* watched = nullptr;
    {
        auto connection = CSQLiteDBUtil::GetSystemDatabase(nullptr, true);
        watched = connection.get();
    }
    auto files = Factory().GetSecureFileDAO();
    int moved = 0;
    {
        CWriterInTheWay writer(Db(), *watched);
        EXPECT_TRUE(files->InOneTransaction([&] {
            for (const wchar_t* name : {L"a.lua", L"b.lua"}) {
                if (files->SecureFileExists(name, L"staging", L"act") &&
                    files->UpdateStage(name, L"act", L"staging", L"production"))
                    ++moved;
            }
            return moved == 2;
        }));
        EXPECT_GT(writer.Waits(), 0) << "the write lock was taken while the other writer held it";
    }
    EXPECT_EQ(2, moved);
    EXPECT_EQ((std::vector<std::string>{"a.lua@production@act", "b.lua@production@act"}),
              SecureKeys(m_dao->GetSecureFilesByStage(L"%")));
}

// One transaction for many operations: another connection sees none of them
// before the commit, and a body that fails keeps what it did before failing
// (as one by one), whether it returns false or throws.
TEST_F(SecureFileDAOTest, OneTransactionKeepsWhatWasDoneBeforeAFailure)
{
    auto other = Factory().GetSecureFileDAO();
    bool seenInside = true;
    EXPECT_TRUE(m_dao->InOneTransaction([&] {
        EXPECT_TRUE(m_dao->Save(File(L"a.lua", L"staging", L"act", "one", L"script")));
        // Nested: runs inside the same transaction.
        EXPECT_TRUE(m_dao->InOneTransaction([&] { return m_dao->UpdateStage(L"a.lua", L"act", L"staging", L"production"); }));
        seenInside = other->SecureFileExists(L"a.lua", L"%", L"act");
        return true;
    }));
    EXPECT_FALSE(seenInside);
    EXPECT_TRUE(other->SecureFileExists(L"a.lua", L"production", L"act"));

    EXPECT_FALSE(m_dao->InOneTransaction([&] {
        EXPECT_TRUE(m_dao->Save(File(L"b.lua", L"staging", L"act", "two", L"script")));
        // A replace that fails after its delete undoes only itself: the
        // row it would have replaced stays, the save before it too.
        EXPECT_FALSE(m_dao->ReplaceStage(L"a.lua", L"act", L"nowhere", L"production"));
        return false; // the second file's save failed
    }));
    EXPECT_THROW(m_dao->InOneTransaction([&]() -> bool {
        EXPECT_TRUE(m_dao->Save(File(L"c.lua", L"staging", L"act", "three", L"script")));
        throw std::runtime_error("stopped");
    }),
                 std::runtime_error);
    EXPECT_EQ((std::vector<std::string>{"a.lua@production@act", "b.lua@staging@act", "c.lua@staging@act"}),
              SecureKeys(other->GetSecureFilesByStage(L"%")));
    // The connection is out of its transaction: a list form still works.
    EXPECT_TRUE(m_dao->Remove(ISecureFileDAO::FileList{File(L"b.lua", L"staging", L"act")}));
}
