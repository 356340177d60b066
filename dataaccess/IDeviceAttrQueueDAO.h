#pragma once
// Device attributes waiting to be sent to a destination (table
// device_attr_queue): level, name, value, status, mod date, mode.
#include "dataaccess/DeviceAttrQueue.h"
#include "dataaccess/VaultrowApi.h"
#include "logging/StringEx.h"

#include <boost/shared_ptr.hpp>

#include <vector>

namespace Vaultrow {

// The DAO gives no meaning to a status or a mode. Failures are logged and
// reported as false, an empty pointer or the rows read so far. -1000 and
// the empty text are written as NULL; a NULL status or mode reads back as
// 0, a NULL mod date as -1000 in every part.
class VAULTROW_API IDeviceAttrQueueDAO {
public:
    using Text = QVN::basic_stringex<wchar_t>;
    using AttrPtr = boost::shared_ptr<CDeviceAttrQueue>;
    using AttrList = std::vector<AttrPtr>;

    IDeviceAttrQueueDAO() = default;
    IDeviceAttrQueueDAO(const IDeviceAttrQueueDAO&) = default;
    IDeviceAttrQueueDAO& operator=(const IDeviceAttrQueueDAO&) = default;

    // The first row of the level and name.
    virtual AttrPtr GetDeviceAttrQueue(Text level, Text name) = 0;
    virtual AttrList GetDeviceAttrQueueList(int status, Text destId, int mode) = 0;
    // Sorted by level; within a level in the order queued.
    virtual AttrList GetDeviceAttrQueueList(int status, Text destId) = 0;
    virtual bool Save(AttrList attrs) = 0;
    // Appends a row; a mod date of year 0 is stored as the local time now.
    virtual bool Save(AttrPtr attr) = 0;
    virtual bool Remove(int status, Text destId, Text level, int mode) = 0;
    virtual bool Remove(int status, Text destId, Text level, Text name, int mode) = 0;
    virtual bool Remove(int status, Text destId) = 0;
    virtual bool Remove(AttrList attrs) = 0;
    // Every row of the attribute's level and name.
    virtual bool Remove(AttrPtr attr) = 0;
    virtual bool Remove() = 0;
    // Sets the status of every row of the destination.
    virtual bool UpdateStatus(int status, Text destId) = 0;

protected:
    ~IDeviceAttrQueueDAO() = default;
};

} // namespace Vaultrow
