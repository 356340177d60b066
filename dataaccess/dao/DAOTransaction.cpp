#include "dataaccess/DAOTransaction.h"

#include "dataaccess/dao/SQLiteActionDAO.h"
#include "dataaccess/SQLiteDBUtil.h"
#include "dataaccess/dao/SQLiteScriptDAO.h"
#include "dataaccess/dao/SQLiteScriptResultQueueDAO.h"
#include "dataaccess/db/CppSQLite3DB.h"

#include <sqlite3.h>

namespace Vaultrow {

CDAOTransaction::CDAOTransaction() : m_db(CSQLiteDBUtil::GetSystemDatabase(nullptr, true))
{
    if (!m_db->IsOpen())
        throw CppSQLite3Exception(CPPSQLITE_ERROR, "Database not open");
    m_db->BeginTransaction();
}

CDAOTransaction::~CDAOTransaction() { Rollback(); }

boost::shared_ptr<IActionDAO> CDAOTransaction::GetActionDAO()
{
    return boost::shared_ptr<CSQLiteActionDAO>(new CSQLiteActionDAO(m_db));
}

boost::shared_ptr<IScriptDAO> CDAOTransaction::GetScriptDAO()
{
    return boost::shared_ptr<CSQLiteScriptDAO>(new CSQLiteScriptDAO(m_db));
}

boost::shared_ptr<IScriptResultQueueDAO> CDAOTransaction::GetScriptResultQueueDAO()
{
    return boost::shared_ptr<CSQLiteScriptResultQueueDAO>(new CSQLiteScriptResultQueueDAO(m_db));
}

void CDAOTransaction::Commit()
{
    if (!m_db->IsInTransaction())
        throw CppSQLite3Exception(CPPSQLITE_ERROR, "No transaction to commit");
    try {
        m_db->CommitTransaction();
    } catch (const CppSQLite3Exception&) {
        Rollback();
        throw;
    }
}

void CDAOTransaction::Rollback()
{
    try {
        m_db->RollbackTransaction();
    } catch (const CppSQLite3Exception&) {
    }
    // A failed COMMIT can leave SQLite's transaction open without the flag.
    if (m_db->Handle() && !sqlite3_get_autocommit(m_db->Handle()))
        sqlite3_exec(m_db->Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

} // namespace Vaultrow
