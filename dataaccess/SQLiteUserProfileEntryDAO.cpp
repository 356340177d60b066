/*
 * Keeps key/value entries in the UserProfile table through five statements that the constructor
 * compiles and each call reuses. Lookups bind their key first and then share Read, which runs the
 * statement and builds the list. Saving deletes the matching rows and then inserts. SQLite
 * exceptions caught here are logged and turned into an empty list, a null entry or false, so a
 * reader's caller cannot tell a failure from a missing key by the result alone.
 */
#include "dataaccess/SQLiteUserProfileEntryDAO.h"

#include "dataaccess/DAOHelpers.h"

namespace Vaultrow {
namespace {

CLogger s_logger("Vaultrow::CSQLiteUserProfileEntryDAO");

// Without an ORDER BY, SQLite decides which of a key's several rows comes first.
const std::wstring kByKey = L"SELECT * FROM UserProfile WHERE key = ?";
const std::wstring kByKeyOrdered = L"SELECT * FROM UserProfile WHERE key = ? ORDER BY ordinal ASC";
const std::wstring kAll = L"SELECT * FROM UserProfile ORDER BY key ASC, ordinal ASC";
const std::wstring kInsert = L"INSERT INTO UserProfile (key, value, ordinal) VALUES (?, ?, ?)";
// A comparison with NULL is not true in SQL, hence the separate test. It matches whatever ordinal
// is bound: removing key k with ordinal 2 deletes k's rows with ordinal 2 and also those with
// none.
const std::wstring kDelete = L"DELETE FROM UserProfile WHERE key = ? AND (ordinal = ? OR ordinal is NULL)";

} // namespace

CSQLiteUserProfileEntryDAO::CSQLiteUserProfileEntryDAO() : CSQLiteDAOBase(s_logger, "CSQLiteUserProfileEntryDAO")
{
    PrepareStatements();
}

CSQLiteUserProfileEntryDAO::~CSQLiteUserProfileEntryDAO()
{
    // An exception leaving a destructor would end the program.
    try {
        for (CppSQLite3Statement* s : {&m_byKey, &m_byKeyOrdered, &m_all, &m_insert, &m_delete})
            s->Finalize();
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, "~CSQLiteUserProfileEntryDAO", e);
    }
}

void CSQLiteUserProfileEntryDAO::PrepareStatements()
{
    try {
        m_byKey = m_db->CompileStatement(kByKey.c_str());
        m_byKeyOrdered = m_db->CompileStatement(kByKeyOrdered.c_str());
        m_all = m_db->CompileStatement(kAll.c_str());
        m_insert = m_db->CompileStatement(kInsert.c_str());
        m_delete = m_db->CompileStatement(kDelete.c_str());
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, "PrepareStatements", e);
    }
}

// Expects the parameters to be bound already; `method` only names the caller in the log. If
// stepping fails midway, the rows read before the error are still returned.
IUserProfileEntryDAO::EntryList CSQLiteUserProfileEntryDAO::Read(CppSQLite3Statement& stmt, const char* method,
                                                                 bool firstOnly)
{
    EntryList list;
    try {
        CppSQLite3Query q = stmt.ExecQuery();
        if (!q.Eof()) {
            // Looked up by name once per result, so the column order behind SELECT * does not
            // matter.
            const int key = q.FieldIndex(L"key"), value = q.FieldIndex(L"value"), ordinal = q.FieldIndex(L"ordinal");
            while (!q.Eof()) {
                int n = q.GetIntField(ordinal, 0);
                // A row without an ordinal is reported as 0, the value CUserProfileEntry's
                // two-argument constructor uses.
                if (n == kNullInt)
                    n = 0;
                list.push_back(EntryPtr(new CUserProfileEntry(q.GetStringField(key), q.GetStringField(value), n)));
                if (firstOnly)
                    break;
                q.NextRow();
            }
        }
        // With firstOnly the statement may have stopped at a row; SQLite refuses new bindings
        // until it is reset.
        stmt.Reset();
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, method, e);
        ResetQuietly(stmt);
    }
    return list;
}

IUserProfileEntryDAO::EntryPtr CSQLiteUserProfileEntryDAO::GetUserProfileEntry(Text key)
{
    try {
        BindText(m_byKey, 1, key);
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, "GetUserProfileEntry", e);
        // Returning here keeps the query from running with the key of an earlier call.
        return EntryPtr();
    }
    EntryList list = Read(m_byKey, "GetUserProfileEntry", true);
    return list.empty() ? EntryPtr() : list.front();
}

IUserProfileEntryDAO::EntryList CSQLiteUserProfileEntryDAO::GetUserProfileEntries()
{
    return Read(m_all, "GetUserProfileEntries", false);
}

IUserProfileEntryDAO::EntryList CSQLiteUserProfileEntryDAO::GetUserProfileEntries(Text key)
{
    try {
        BindText(m_byKeyOrdered, 1, key);
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, "GetUserProfileEntries", e);
        return EntryList();
    }
    return Read(m_byKeyOrdered, "GetUserProfileEntries", false);
}

bool CSQLiteUserProfileEntryDAO::Save(EntryList entries)
{
    return ForEachInTransaction(s_logger, "Save", entries, [this](EntryPtr e) { return Save(e); }, __FILE__,
                                __LINE__);
}

// Saving the same key and ordinal twice leaves one row, as the first is deleted before the second
// goes in. A null entry is logged and counts as success.
bool CSQLiteUserProfileEntryDAO::Save(EntryPtr entry)
{
    if (!entry) {
        VAULTROW_LOG_NULL(s_logger, "Save", "userProfileEntry");
        return true;
    }
    try {
        // A list operation rolls back a failed replace itself; alone, the
        // savepoint keeps the old row when the insert fails.
        const auto replace = [&] {
            Remove(entry);
            BindText(m_insert, 1, entry->GetKey());
            BindText(m_insert, 2, entry->GetValue());
            BindInt(m_insert, 3, entry->GetOrdinal());
            m_insert.ExecDML();
        };
        if (m_db->IsInTransaction())
            replace();
        else
            InSavepoint(replace);
        return true;
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, "Save", e);
        ResetQuietly(m_insert);
        return false;
    }
}

bool CSQLiteUserProfileEntryDAO::Remove(EntryList entries)
{
    return ForEachInTransaction(s_logger, "Remove", entries, [this](EntryPtr e) { return Remove(e); }, __FILE__,
                                __LINE__);
}

// True means that the statement ran, even if it matched no row.
bool CSQLiteUserProfileEntryDAO::Remove(EntryPtr entry)
{
    if (!entry) {
        VAULTROW_LOG_NULL(s_logger, "Remove", "userProfileEntry");
        return true;
    }
    try {
        BindText(m_delete, 1, entry->GetKey());
        BindInt(m_delete, 2, entry->GetOrdinal());
        m_delete.ExecDML();
        return true;
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, "Remove", e);
        ResetQuietly(m_delete);
        return false;
    }
}

} // namespace Vaultrow
