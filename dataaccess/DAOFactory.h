/*
 * Hands out the data access objects as shared pointers to their interfaces; the factory holds no
 * state of its own, so its getters share nothing through it.
 */
#pragma once
// The one entry point of the data access library: each getter makes a new
// data access object with its own connection.
#include "dataaccess/IActionDAO.h"
#include "dataaccess/IBackupUtil.h"
#include "dataaccess/IDeviceAttrQueueDAO.h"
#include "dataaccess/IEventActionMappingDAO.h"
#include "dataaccess/IScriptDAO.h"
#include "dataaccess/IScriptResultQueueDAO.h"
#include "dataaccess/ISecureFileDAO.h"
#include "dataaccess/IUserProfileEntryDAO.h"
#include "dataaccess/VaultrowApi.h"
#include "portability/BedrockSingleton.h"

#include <boost/shared_ptr.hpp>

namespace Vaultrow {

class VAULTROW_API CDAOFactory {
    // The constructor is private, so the singleton template needs this friendship to create the
    // instance.
    friend class CBedrockSingleton<CDAOFactory>;

public:
    ~CDAOFactory() {}
    CDAOFactory& operator=(const CDAOFactory&) { return *this; }

    // IActionDAO's destructor is protected and not virtual, so the shared pointer must be built
    // from the implementation's own type, whose deleter it then keeps.
    boost::shared_ptr<IActionDAO> GetActionDAO();
    boost::shared_ptr<IEventActionMappingDAO> GetEventActionMappingDAO();
    boost::shared_ptr<IScriptDAO> GetScriptDAO();
    boost::shared_ptr<IScriptResultQueueDAO> GetScriptResultQueueDAO();
    boost::shared_ptr<IDeviceAttrQueueDAO> GetDeviceAttrQueueDAO();
    boost::shared_ptr<ISecureFileDAO> GetSecureFileDAO();
    boost::shared_ptr<IUserProfileEntryDAO> GetUserProfileEntryDAO();
    boost::shared_ptr<IBackupUtil> GetBackupUtility();

private:
    CDAOFactory() {}
};

} // namespace Vaultrow
