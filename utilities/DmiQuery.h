#pragma once
// The small management-query layer that the hardware identity needs, over
// the firmware's DMI tables as the kernel shows them (/sys/class/dmi/id under
// the machine root). It answers "Select <properties> from <class>" for the
// classes that name the machine's board, BIOS, product and chassis; there is
// one instance of each class, or none where the machine has no DMI tables.
//
// Failures log one record through the "CWMI" logger and throw
// CQvnComException, as the query layer of the Windows agent did.
#include "utilities/KitbagApi.h"

#include <map>
#include <string>
#include <vector>

namespace UTILS {

// One instance of a class: the selected properties by lower-case name. An
// empty value stands for a property without a value (null).
struct KITBAG_API CDmiObject {
    std::wstring m_className;
    std::map<std::wstring, std::wstring> m_properties;
};

class KITBAG_API CDmiQuery {
public:
    CDmiQuery();
    // Reads the DMI attributes from `folder` in place of /sys/class/dmi/id.
    explicit CDmiQuery(std::string folder);

    // Accepts the namespace "root\cimv2" (any case); throws for any other.
    bool InitializeServices(const std::wstring& nameSpace);
    // Runs "Select a, b from class" (or "Select * from class"); throws for a
    // query it cannot parse, an unknown class or property, an attribute that
    // exists but cannot be read, or when not initialised.
    std::vector<CDmiObject> RunQuery(const std::wstring& query);
    std::vector<CDmiObject> GetQueryResultVec() const { return m_queryResultVec; }

    // The value of a selected property ("" for null); throws for a property
    // the object does not carry.
    static std::wstring GetPropertySingleString(const CDmiObject& object, const std::wstring& name);

    // Vendor fill-in texts that stand for "no value" ("To be filled by
    // O.E.M.", "Default string", "Not Specified", "None"), any case.
    static bool IsPlaceholder(const std::wstring& value);

private:
    std::string m_folder;
    bool m_initialised = false;
    std::vector<CDmiObject> m_queryResultVec;
};

} // namespace UTILS
