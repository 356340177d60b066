/*
 * Stores user profile entries, each a key, a value and an ordinal, in the UserProfile table
 * through five prepared statements. A public method passes its statement to a base class helper
 * along with a lambda that binds the arguments, and the read helpers are given CEntryColumns to
 * turn rows into records. Saving one entry deletes the row with its key and ordinal, then inserts
 * the new one. The list forms of Save and Remove hand each entry to the single-entry form. The
 * statements are compiled in the constructor and finalized in the destructor.
 */
#include "dataaccess/dao/SQLiteUserProfileEntryDAO.h"

#include "dataaccess/dao/DAOHelpers.h"

namespace Vaultrow {
namespace {

CLogger s_userProfileEntryLogger("Vaultrow::CSQLiteUserProfileEntryDAO");

const std::wstring kUserProfileEntryByKey = L"SELECT * FROM UserProfile WHERE key = ?";
const std::wstring kUserProfileEntryByKeyOrdered = L"SELECT * FROM UserProfile WHERE key = ? ORDER BY ordinal ASC";
const std::wstring kUserProfileEntryAll = L"SELECT * FROM UserProfile ORDER BY key ASC, ordinal ASC";
const std::wstring kUserProfileEntryInsert = L"INSERT INTO UserProfile (key, value, ordinal) VALUES (?, ?, ?)";
// A NULL ordinal never equals a bound number, so it needs its own test. Rows without an ordinal go
// whatever ordinal is bound: with rows (k, 1), (k, 2) and (k, NULL), deleting k with ordinal 2
// leaves only (k, 1).
const std::wstring kUserProfileEntryDelete = L"DELETE FROM UserProfile WHERE key = ? AND (ordinal = ? OR ordinal is NULL)";

// Column indexes of one query, found once before its rows are read.
struct CEntryColumns {
    using Record = IUserProfileEntryDAO::EntryPtr;
    int key, value, ordinal;

    // The queries use SELECT *, which leaves the column order to the table, so the indexes are
    // looked up by name.
    explicit CEntryColumns(const CppSQLite3Query& q)
        : key(q.FieldIndex(L"key")), value(q.FieldIndex(L"value")), ordinal(q.FieldIndex(L"ordinal"))
    {
    }

    Record Read(const CppSQLite3Query& q) const
    {
        // A missing ordinal and the marker kNullInt both become 0, so no record made here carries
        // the marker. The delete also matches NULL ordinals, which lets an entry read from such a
        // row be removed or replaced.
        int n = q.GetIntField(ordinal, 0);
        if (n == CSQLiteDAOBase::kNullInt)
            n = 0;
        return Record(new CUserProfileEntry(q.GetStringField(key), q.GetStringField(value), n));
    }
};

} // namespace

CSQLiteUserProfileEntryDAO::CSQLiteUserProfileEntryDAO() : CSQLiteDAOBase(s_userProfileEntryLogger, "CSQLiteUserProfileEntryDAO")
{
    PrepareStatements();
}

CSQLiteUserProfileEntryDAO::~CSQLiteUserProfileEntryDAO()
{
    // A statement added to the class belongs both in this list and in the one of
    // PrepareStatements.
    FinalizeStatements(VAULTROW_CALL(s_userProfileEntryLogger, "~CSQLiteUserProfileEntryDAO"),
                       {&m_byKey, &m_byKeyOrdered, &m_all, &m_insert, &m_delete});
}

void CSQLiteUserProfileEntryDAO::PrepareStatements()
{
    CompileStatements(VAULTROW_CALL(s_userProfileEntryLogger, "PrepareStatements"), {{m_byKey, kUserProfileEntryByKey},
                                                                     {m_byKeyOrdered, kUserProfileEntryByKeyOrdered},
                                                                     {m_all, kUserProfileEntryAll},
                                                                     {m_insert, kUserProfileEntryInsert},
                                                                     {m_delete, kUserProfileEntryDelete}});
}

IUserProfileEntryDAO::EntryPtr CSQLiteUserProfileEntryDAO::GetUserProfileEntry(Text key)
{
    // The lambda runs inside the helper, so the key is bound there and not while the arguments are
    // built.
    return ReadRecord<CEntryColumns>(VAULTROW_CALL(s_userProfileEntryLogger, "GetUserProfileEntry"), m_byKey,
                                     [&] { BindText(m_byKey, 1, key); });
}

IUserProfileEntryDAO::EntryList CSQLiteUserProfileEntryDAO::GetUserProfileEntries()
{
    return ReadRecords<CEntryColumns>(VAULTROW_CALL(s_userProfileEntryLogger, "GetUserProfileEntries"), m_all, [] {});
}

IUserProfileEntryDAO::EntryList CSQLiteUserProfileEntryDAO::GetUserProfileEntries(Text key)
{
    return ReadRecords<CEntryColumns>(VAULTROW_CALL(s_userProfileEntryLogger, "GetUserProfileEntries"), m_byKeyOrdered,
                                      [&] { BindText(m_byKeyOrdered, 1, key); });
}

bool CSQLiteUserProfileEntryDAO::Save(EntryList entries)
{
    return ForEachInTransaction(VAULTROW_CALL(s_userProfileEntryLogger, "Save"), entries, [this](EntryPtr e) { return Save(e); });
}

bool CSQLiteUserProfileEntryDAO::Save(EntryPtr entry)
{
    // A null entry is logged and counts as done, so it does not report a failure to the list form.
    if (!entry) {
        VAULTROW_LOG_NULL(s_userProfileEntryLogger, "Save", "userProfileEntry");
        return true;
    }
    return Replace(VAULTROW_CALL(s_userProfileEntryLogger, "Save"), {&m_insert}, [&] {
        // The delete has to come before the insert: run afterwards, it would match the new row by
        // key and ordinal and take it away again.
        Remove(entry);
        BindText(m_insert, 1, entry->GetKey());
        BindText(m_insert, 2, entry->GetValue());
        BindInt(m_insert, 3, entry->GetOrdinal());
        m_insert.ExecDML();
    });
}

bool CSQLiteUserProfileEntryDAO::Remove(EntryList entries)
{
    return ForEachInTransaction(VAULTROW_CALL(s_userProfileEntryLogger, "Remove"), entries,
                                [this](EntryPtr e) { return Remove(e); });
}

bool CSQLiteUserProfileEntryDAO::Remove(EntryPtr entry)
{
    if (!entry) {
        VAULTROW_LOG_NULL(s_userProfileEntryLogger, "Remove", "userProfileEntry");
        return true;
    }
    return Exec(VAULTROW_CALL(s_userProfileEntryLogger, "Remove"), m_delete, [&] {
        BindText(m_delete, 1, entry->GetKey());
        // The ordinal is half of the row's identity, so other ordinals of the same key stay.
        BindInt(m_delete, 2, entry->GetOrdinal());
    });
}

} // namespace Vaultrow
