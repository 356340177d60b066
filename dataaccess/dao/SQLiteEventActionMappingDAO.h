/*
 * Declares a mapping store on SQLite behind the plain mapping interface; the SQLite base is
 * inherited privately, so callers can't reach it through this class. Lookups and deletes come in
 * several widths of match, and their statements are members that live as long as the object.
 */
#pragma once
#include "dataaccess/IEventActionMappingDAO.h"
#include "dataaccess/dao/SQLiteDAOBase.h"

namespace Vaultrow {

class CSQLiteEventActionMappingDAO : public IEventActionMappingDAO, private CSQLiteDAOBase {
public:
    CSQLiteEventActionMappingDAO();
    ~CSQLiteEventActionMappingDAO();

    MappingList GetAllMappings() override;
    MappingList GetEventActionMappingList(MappingPtr filter) override;
    MappingList GetEventActionMappingList(Text eventName) override;
    bool Save(MappingPtr mapping) override;
    bool Remove(MappingList mappings) override;
    bool Remove(Text actionId) override;
    bool Remove(MappingPtr mapping) override;

private:
    void PrepareStatements();

    CppSQLite3Statement m_all;
    CppSQLite3Statement m_byName;
    CppSQLite3Statement m_byNameAction;
    CppSQLite3Statement m_byNameActionValue;
    CppSQLite3Statement m_insert;
    CppSQLite3Statement m_deleteByNameAction;
    CppSQLite3Statement m_deleteByAction;
    CppSQLite3Statement m_deleteByNameActionValue;
};

} // namespace Vaultrow
