/*
 * Hands out a new SQLite implementation behind each data access interface, so that callers depend
 * on the interfaces alone. Nothing is cached here: two calls give two separate objects, each
 * living until its last shared pointer goes.
 */
#include "dataaccess/DAOFactory.h"

#include "dataaccess/dao/SQLiteActionDAO.h"
#include "dataaccess/dao/SQLiteBackupUtil.h"
#include "dataaccess/dao/SQLiteDeviceAttrQueueDAO.h"
#include "dataaccess/dao/SQLiteEventActionMappingDAO.h"
#include "dataaccess/dao/SQLiteScriptDAO.h"
#include "dataaccess/dao/SQLiteScriptResultQueueDAO.h"
#include "dataaccess/dao/SQLiteSecureFileDAO.h"
#include "dataaccess/dao/SQLiteUserProfileEntryDAO.h"

namespace Vaultrow {

// The shared pointer is built from the implementation type, so the last copy
// deletes it as that type, inside this library.
boost::shared_ptr<IActionDAO> CDAOFactory::GetActionDAO()
{
    // No connection is passed, unlike in CDAOTransaction::GetActionDAO, which builds the same
    // class on the connection of its transaction.
    return boost::shared_ptr<CSQLiteActionDAO>(new CSQLiteActionDAO);
}

boost::shared_ptr<IEventActionMappingDAO> CDAOFactory::GetEventActionMappingDAO()
{
    return boost::shared_ptr<CSQLiteEventActionMappingDAO>(new CSQLiteEventActionMappingDAO);
}

boost::shared_ptr<IScriptDAO> CDAOFactory::GetScriptDAO()
{
    return boost::shared_ptr<CSQLiteScriptDAO>(new CSQLiteScriptDAO);
}

boost::shared_ptr<IScriptResultQueueDAO> CDAOFactory::GetScriptResultQueueDAO()
{
    return boost::shared_ptr<CSQLiteScriptResultQueueDAO>(new CSQLiteScriptResultQueueDAO);
}

boost::shared_ptr<IDeviceAttrQueueDAO> CDAOFactory::GetDeviceAttrQueueDAO()
{
    // CQueueBatch falls back on this object when its writes cannot all be done in one transaction;
    // a single one then serves them in turn.
    return boost::shared_ptr<CSQLiteDeviceAttrQueueDAO>(new CSQLiteDeviceAttrQueueDAO);
}

boost::shared_ptr<ISecureFileDAO> CDAOFactory::GetSecureFileDAO()
{
    return boost::shared_ptr<CSQLiteSecureFileDAO>(new CSQLiteSecureFileDAO);
}

boost::shared_ptr<IUserProfileEntryDAO> CDAOFactory::GetUserProfileEntryDAO()
{
    return boost::shared_ptr<CSQLiteUserProfileEntryDAO>(new CSQLiteUserProfileEntryDAO);
}

boost::shared_ptr<IBackupUtil> CDAOFactory::GetBackupUtility()
{
    return boost::shared_ptr<CSQLiteBackupUtil>(new CSQLiteBackupUtil);
}

} // namespace Vaultrow
