#pragma once
// Which action runs on a system event of a name (and, where it matters, a
// value): table event_action_mapping.
#include "dataaccess/EventActionMapping.h"
#include "dataaccess/VaultrowApi.h"
#include "logging/StringEx.h"

#include <boost/shared_ptr.hpp>

#include <vector>

namespace Vaultrow {

// Failures are logged and reported as false or the rows read so far. An
// empty text binds NULL, which no equality matches.
class VAULTROW_API IEventActionMappingDAO {
public:
    using Text = QVN::basic_stringex<wchar_t>;
    using MappingPtr = boost::shared_ptr<CEventActionMapping>;
    using MappingList = std::vector<MappingPtr>;

    IEventActionMappingDAO() = default;
    IEventActionMappingDAO(const IEventActionMappingDAO&) = default;
    IEventActionMappingDAO& operator=(const IEventActionMappingDAO&) = default;

    virtual MappingList GetAllMappings() = 0;
    // The mappings of the filter's event name and action id, and of its
    // event value when that is not empty; a null filter: every mapping.
    virtual MappingList GetEventActionMappingList(MappingPtr filter) = 0;
    virtual MappingList GetEventActionMappingList(Text eventName) = 0;
    // Inserts; a mapping already stored (same three values) gives false.
    virtual bool Save(MappingPtr mapping) = 0;
    virtual bool Remove(MappingList mappings) = 0;
    // Every mapping of the action.
    virtual bool Remove(Text actionId) = 0;
    // The mappings of its event name and action id; only the one of its
    // event value when that is not empty.
    virtual bool Remove(MappingPtr mapping) = 0;

protected:
    ~IEventActionMappingDAO() = default;
};

} // namespace Vaultrow
