/*
 * Declares the result queue store, which offers the same rows in two ways: as result objects
 * through one interface and as light rows for a visitor through the other. The SQLite base is
 * private, so it stays out of reach of callers.
 */
#pragma once
#include "dataaccess/IQueuedResultReader.h"
#include "dataaccess/IScriptResultQueueDAO.h"
#include "dataaccess/dao/SQLiteDAOBase.h"

namespace Vaultrow {

class CSQLiteScriptResultQueueDAO : public IScriptResultQueueDAO, public IQueuedResultReader, private CSQLiteDAOBase {
public:
    using Text = IScriptResultQueueDAO::Text;

    CSQLiteScriptResultQueueDAO();
    // On the connection of a CDAOTransaction.
    explicit CSQLiteScriptResultQueueDAO(boost::intrusive_ptr<CppSQLite3DB> shared);
    ~CSQLiteScriptResultQueueDAO();

    ResultPtr GetScriptResultQueue(Text actionId, int actionSeq) override;
    ResultList GetScriptResultQueueList(int status, const Text& destId) override;
    bool Save(ResultList results) override;
    bool Save(ResultPtr result) override;
    bool Remove(int status, const Text& destId) override;
    bool Remove(ResultList results) override;
    bool Remove(ResultPtr result) override;
    bool Remove() override;
    // Takes the new status, not the one to look for, unlike the list, the visit and the Remove
    // with the same parameters.
    bool UpdateStatus(int status, const Text& destId) override;
    // Returns false if the read failed; uses the same statement as the list.
    bool ForEachQueuedResult(int status, const Text& destId, const Visit& visit) override;

private:
    void PrepareStatements();

    CppSQLite3Statement m_one;
    CppSQLite3Statement m_list;
    CppSQLite3Statement m_insert;
    CppSQLite3Statement m_deleteOne;
    CppSQLite3Statement m_deleteAll;
    CppSQLite3Statement m_deleteByStatus;
    CppSQLite3Statement m_setStatus;
};

} // namespace Vaultrow
