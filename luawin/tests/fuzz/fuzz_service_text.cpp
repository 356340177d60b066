// The text rules of services and drivers on any bytes: a script's service
// name, unit names and descriptions from the bus, version texts and class
// identifiers. Each result keeps its promise (a valid unit name ends in
// ".service" and fits systemd's limit, a cut never exceeds its bound nor
// splits a character, a listed entry is never a template).
#include "luawin/devices/DeviceSet.h"
#include "luawin/services/ServiceMapping.h"
#include "tests/support/FuzzSupport.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using QvFuzz::Check;

// The input's parts between NUL bytes.
std::vector<std::string> Split(const uint8_t* data, size_t size)
{
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            parts.emplace_back();
        else
            parts.back() += static_cast<char>(data[i]);
    }
    return parts;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace Sysbind;
    const std::vector<std::string> parts = Split(data, size);
    std::vector<CLoadedUnit> loaded;
    for (const std::string& p : parts) {
        std::string unit;
        if (ServiceUnitName(p, unit)) {
            Check(unit.size() <= 255 && IsListedServiceUnit(unit));
            Check(ServiceNameOfUnit(unit) + ".service" == unit);
        }
        for (std::size_t max : {std::size_t(0), std::size_t(1), std::size_t(3), p.size() / 2}) {
            const std::string cut = CutUtf8(p, max);
            Check(cut.size() <= max && p.compare(0, cut.size(), cut) == 0);
            Check(cut.empty() || cut.size() == p.size() || (static_cast<unsigned char>(p[cut.size()]) & 0xC0) != 0x80);
        }
        const std::string version = FormatDriverVersion(PackDriverVersion(p));
        Check(PackDriverVersion(version) == PackDriverVersion(p));
        std::string lower;
        if (ParseGuidText(p, lower))
            Check(lower.size() == 36);
        ServiceStateOf(p);
        StartTypeOf(p);
        loaded.push_back(CLoadedUnit{p, p, parts.size() > 1 ? parts[1] : "", p});
    }
    CommandLineOf(parts[0], parts);
    for (const CServiceEntry& e : MergeServiceLists(loaded, parts)) {
        Check(IsListedServiceUnit(e.name + ".service"));
        Check(!e.display.empty());
    }
    return 0;
}
