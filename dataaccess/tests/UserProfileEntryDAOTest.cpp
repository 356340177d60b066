// The user-profile entry DAO on a real encrypted agent database.
#include "dataaccess/tests/DAOTestSupport.h"

#include <vector>

using namespace VaultrowTest;
using Vaultrow::CUserProfileEntry;
using Vaultrow::IUserProfileEntryDAO;

namespace {

IUserProfileEntryDAO::EntryPtr Entry(const wchar_t* key, const wchar_t* value, int ordinal)
{
    return IUserProfileEntryDAO::EntryPtr(new CUserProfileEntry(key, value, ordinal));
}

// "value@ordinal" of each entry, in order.
std::vector<std::string> EntryShown(const IUserProfileEntryDAO::EntryList& list)
{
    // The key is part of the text too: key k, value v, ordinal 2 gives "k=v@2".
    std::vector<std::string> out;
    for (const auto& e : list)
        out.push_back(Platform::WideToUtf8(e->GetKey() + L"=" + e->GetValue() + L"@") +
                      std::to_string(e->GetOrdinal()));
    return out;
}

// Takes the DAO from the factory once the base has set it up, and drops it before the base is torn
// down, so it does not outlive what it was made from.
class UserProfileEntryDAOTest : public CDAOTest {
protected:
    void SetUp() override
    {
        CDAOTest::SetUp();
        m_dao = Factory().GetUserProfileEntryDAO();
    }
    void TearDown() override
    {
        m_dao.reset();
        CDAOTest::TearDown();
    }
    boost::shared_ptr<IUserProfileEntryDAO> m_dao;
};

TEST_F(UserProfileEntryDAOTest, OrdinalsTellEntriesOfAKeyApart)
{
    ASSERT_TRUE(m_dao->Save(Entry(L"k", L"v", 2)));
    // Key and ordinal together identify an entry, so the second save replaces the first. Ordinal 1
    // is saved last below but listed first: the order is by ordinal, not by insertion.
    ASSERT_TRUE(m_dao->Save(Entry(L"k", L"v", 2)));
    EXPECT_EQ((std::vector<std::string>{"k=v@2"}), EntryShown(m_dao->GetUserProfileEntries(L"k")));
    ASSERT_TRUE(m_dao->Save(Entry(L"k", L"w", 3)));
    ASSERT_TRUE(m_dao->Save(Entry(L"k", L"u", 1)));
    EXPECT_EQ((std::vector<std::string>{"k=u@1", "k=v@2", "k=w@3"}), EntryShown(m_dao->GetUserProfileEntries(L"k")));

    // -1000 is stored as NULL and reads back as 0; a save of any ordinal of
    // that key takes the NULL entry away first.
    ASSERT_TRUE(m_dao->Save(Entry(L"n", L"null-ordinal", -1000)));
    // Looks at the column directly, because through the DAO a NULL ordinal cannot be told from a
    // stored 0.
    EXPECT_EQ("NULL", Value("select ordinal from userprofile where key = 'n'"));
    EXPECT_EQ((std::vector<std::string>{"n=null-ordinal@0"}), EntryShown(m_dao->GetUserProfileEntries(L"n")));
    ASSERT_TRUE(m_dao->Save(Entry(L"n", L"five", 5)));
    EXPECT_EQ((std::vector<std::string>{"n=five@5"}), EntryShown(m_dao->GetUserProfileEntries(L"n")));

    EXPECT_EQ((std::vector<std::string>{"k=u@1", "k=v@2", "k=w@3", "n=five@5"}),
              EntryShown(m_dao->GetUserProfileEntries()));
    // A missing key gives a null pointer, so the entry is checked before it is used.
    ASSERT_TRUE(m_dao->GetUserProfileEntry(L"n"));
    EXPECT_EQ(L"five", m_dao->GetUserProfileEntry(L"n")->GetValue());
    EXPECT_FALSE(m_dao->GetUserProfileEntry(L"missing"));

    // The empty value does not match the stored "v", yet the entry goes: removal looks at key and
    // ordinal only.
    ASSERT_TRUE(m_dao->Remove(Entry(L"k", L"", 2)));
    EXPECT_EQ((std::vector<std::string>{"k=u@1", "k=w@3"}), EntryShown(m_dao->GetUserProfileEntries(L"k")));
    // The null pointer between the two entries is passed over and does not stop the one after it.
    ASSERT_TRUE(m_dao->Remove(IUserProfileEntryDAO::EntryList{Entry(L"k", L"", 1), IUserProfileEntryDAO::EntryPtr(),
                                                              Entry(L"k", L"", 3)}));
    EXPECT_TRUE(m_dao->GetUserProfileEntries(L"k").empty());
}

// An empty key is stored as NULL, and in SQL a comparison with NULL is never true. Saves therefore
// add rows, lookups come back empty, and a remove that deletes nothing still reports success.
TEST_F(UserProfileEntryDAOTest, EmptyKeyIsStoredButNeverFound)
{
    ASSERT_TRUE(m_dao->Save(Entry(L"", L"orphan", 1)));
    ASSERT_TRUE(m_dao->Save(Entry(L"", L"orphan", 1)));
    EXPECT_EQ(2, Count("userprofile", "key is null")) << "nothing matches the NULL key, so nothing is replaced";
    EXPECT_FALSE(m_dao->GetUserProfileEntry(L""));
    EXPECT_TRUE(m_dao->GetUserProfileEntries(L"").empty());
    EXPECT_TRUE(m_dao->Remove(Entry(L"", L"", 1)));
    EXPECT_EQ(2, Count("userprofile"));
}

TEST_F(UserProfileEntryDAOTest, FailedSavesKeepTheOldEntries)
{
    ASSERT_TRUE(m_dao->Save(Entry(L"SHUTDOWN_REASON", L"0", 0)));
    // From here on, inserting the value "rejected" fails. A save that had already taken the old
    // entry away must bring it back.
    RejectInsert("userprofile", "value", "rejected");
    EXPECT_FALSE(m_dao->Save(Entry(L"SHUTDOWN_REASON", L"rejected", 0)));
    EXPECT_EQ(L"0", m_dao->GetUserProfileEntry(L"SHUTDOWN_REASON")->GetValue());
    // A list is saved as a whole: a is accepted, b fails, and a must be gone again.
    EXPECT_FALSE(m_dao->Save(IUserProfileEntryDAO::EntryList{Entry(L"a", L"1", 0), Entry(L"b", L"rejected", 0)}));
    EXPECT_FALSE(m_dao->GetUserProfileEntry(L"a"));
    // A null entry is nothing to save and counts as success, even while inserts are being
    // rejected.
    EXPECT_TRUE(m_dao->Save(IUserProfileEntryDAO::EntryPtr()));
}

} // namespace
