// Random policy files: parsing never fails hard, and every entry it gives
// has a policy name, a name and a value, none empty.
#include "engine/Repository2.h"
#include "engine/router/Router.h"
#include "platform/text/Utf.h"
#include "platform/xml/Markup.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CMarkup doc;
    doc.SetDoc(Platform::Utf8ToWide(std::string(reinterpret_cast<const char*>(data), size)));
    std::vector<std::unique_ptr<PolicyEntry>> entries;
    CRouter::ParsePolicies(doc, entries);
    for (const auto& e : entries)
        if (!e || e->m_policy.empty() || e->m_name.empty() || e->m_value.empty())
            std::abort();
    // A second parse of the same document gives as many entries.
    std::vector<std::unique_ptr<PolicyEntry>> again;
    CRouter::ParsePolicies(doc, again);
    if (again.size() != entries.size())
        std::abort();
    return 0;
}
