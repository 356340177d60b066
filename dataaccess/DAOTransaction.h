#pragma once
// One connection and one write transaction shared by the data access objects
// it makes: their work is kept whole or not at all.
#include "dataaccess/IActionDAO.h"
#include "dataaccess/IScriptDAO.h"
#include "dataaccess/IScriptResultQueueDAO.h"
#include "dataaccess/VaultrowApi.h"

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

class CppSQLite3DB;

namespace Vaultrow {

class VAULTROW_API CDAOTransaction {
public:
    // Takes a connection to the agent database and its write lock at once
    // (BEGIN IMMEDIATE, waiting up to the busy time-out for another writer),
    // so a read-then-write inside cannot lose to one. Throws
    // CppSQLite3Exception when the database cannot be opened or locked.
    CDAOTransaction();
    // Rolls back unless committed.
    ~CDAOTransaction();
    CDAOTransaction(const CDAOTransaction&) = delete;
    CDAOTransaction& operator=(const CDAOTransaction&) = delete;

    // Objects on this transaction's connection; valid after it ends, but
    // then each works on its own again.
    boost::shared_ptr<IActionDAO> GetActionDAO();
    boost::shared_ptr<IScriptDAO> GetScriptDAO();
    boost::shared_ptr<IScriptResultQueueDAO> GetScriptResultQueueDAO();

    // Keeps everything done; throws CppSQLite3Exception when COMMIT fails,
    // everything then rolled back.
    void Commit();
    // Undoes everything done; quiet.
    void Rollback();

private:
    boost::intrusive_ptr<CppSQLite3DB> m_db;
};

} // namespace Vaultrow
