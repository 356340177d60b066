/*
 * Declares the SQLite implementation of the user profile entry interface, which keeps one compiled
 * statement for each kind of query.
 */
#pragma once
#include "dataaccess/IUserProfileEntryDAO.h"
#include "dataaccess/dao/SQLiteDAOBase.h"

namespace Vaultrow {

// The SQLite base is inherited privately, so its helpers stay out of reach for users of this
// class.
class CSQLiteUserProfileEntryDAO : public IUserProfileEntryDAO, private CSQLiteDAOBase {
public:
    CSQLiteUserProfileEntryDAO();
    ~CSQLiteUserProfileEntryDAO();

    EntryPtr GetUserProfileEntry(Text key) override;
    EntryList GetUserProfileEntries() override;
    EntryList GetUserProfileEntries(Text key) override;
    bool Save(EntryList entries) override;
    bool Save(EntryPtr entry) override;
    bool Remove(EntryList entries) override;
    bool Remove(EntryPtr entry) override;

private:
    void PrepareStatements();

    // A statement holds its bindings, so one object cannot serve two overlapping calls on the same
    // statement.
    CppSQLite3Statement m_byKey;
    CppSQLite3Statement m_byKeyOrdered;
    CppSQLite3Statement m_all;
    CppSQLite3Statement m_insert;
    CppSQLite3Statement m_delete;
};

} // namespace Vaultrow
