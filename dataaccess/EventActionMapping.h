#pragma once
// One row of table event_action_mapping: the action to run on an event of
// a name (and, where it matters, a value).
#include "dataaccess/VaultrowApi.h"
#include "logging/StringEx.h"

namespace Vaultrow {

class VAULTROW_API CEventActionMapping {
public:
    using Text = QVN::basic_stringex<wchar_t>;

    CEventActionMapping(Text eventName, Text actionId, Text eventValue)
        : m_eventName(eventName), m_actionId(actionId), m_eventValue(eventValue)
    {
    }
    CEventActionMapping(const CEventActionMapping&) = default;
    CEventActionMapping& operator=(const CEventActionMapping&) = default;
    ~CEventActionMapping() = default;

    Text GetEventName() const { return m_eventName; }
    Text GetActionID() const { return m_actionId; }
    Text GetEventValue() const { return m_eventValue; }

private:
    Text m_eventName;
    Text m_actionId;
    Text m_eventValue;
};

} // namespace Vaultrow
