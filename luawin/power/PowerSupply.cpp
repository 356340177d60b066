#include "luawin/power/PowerSupply.h"

#include "luawin/system/SystemFacts.h"

#include "platform/text/Utf.h"
#include "platform/text/WinError.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <memory>

namespace Sysbind {

namespace {

std::vector<std::string> Entries(const std::string& folder)
{
    std::vector<std::string> names;
    // Closed on every way out, a throwing emplace_back included.
    const std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(folder.c_str()), &::closedir);
    if (!d)
        return names;
    while (const dirent* e = ::readdir(d.get())) {
        if (e->d_name[0] != '.')
            names.emplace_back(e->d_name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

uint32_t Clamp32(uint64_t v)
{
    return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

// UTF-8 of at most 255 bytes, cut between characters.
std::string Utf8Text(const std::string& raw)
{
    std::string text = Platform::WideToUtf8(Platform::Utf8ToWide(raw));
    if (text.size() > kBatteryTextSize - 1) {
        std::size_t n = kBatteryTextSize - 1;
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
            --n;
        text.resize(n);
    }
    return text;
}

void ReadCapacities(const std::string& dir, SBattery& b)
{
    uint64_t design = 0, full = 0, now = 0;
    if (ReadAttributeNumber(dir + "/energy_full_design", design) || ReadAttributeNumber(dir + "/energy_full", full)) {
        ReadAttributeNumber(dir + "/energy_full", full);
        ReadAttributeNumber(dir + "/energy_now", now);
        b.designedCapacity = Clamp32(design / 1000);
        b.fullChargedCapacity = Clamp32(full / 1000);
        b.currentCapacity = Clamp32(now / 1000);
        return;
    }
    // Charge-reporting batteries: µAh at the designed minimum voltage (µV).
    uint64_t volts = 0;
    if (!ReadAttributeNumber(dir + "/voltage_min_design", volts))
        return;
    const auto mwh = [&](uint64_t uah) {
        return Clamp32(static_cast<uint64_t>(static_cast<unsigned __int128>(uah) * volts / 1000000000u));
    };
    if (ReadAttributeNumber(dir + "/charge_full_design", design))
        b.designedCapacity = mwh(design);
    if (ReadAttributeNumber(dir + "/charge_full", full))
        b.fullChargedCapacity = mwh(full);
    if (ReadAttributeNumber(dir + "/charge_now", now))
        b.currentCapacity = mwh(now);
}

void ReadSupplyText(const std::string& path, const char* label, const char* failure, std::string& field,
              std::string* report)
{
    std::string raw;
    char line[400];
    if (ReadAttribute(path, raw)) {
        field = Utf8Text(raw);
        std::snprintf(line, sizeof line, "battery %s: %s\n", label, field.c_str());
    } else {
        std::snprintf(line, sizeof line, "query %s returned error=%u\n", failure,
                      Platform::ErrnoToWin32(errno));
    }
    if (report)
        *report += line;
}

} // namespace

std::vector<SBattery> ReadBatteries(const std::string& root, std::string* report)
{
    std::vector<SBattery> out;
    const std::string folder = UnderRoot(root, "/sys/class/power_supply");
    for (const std::string& name : Entries(folder)) {
        if (out.size() == kMaxBatteries)
            break;
        const std::string dir = folder + "/" + name;
        std::string type, scope, present;
        if (!ReadAttribute(dir + "/type", type) || type != "Battery")
            continue;
        if (ReadAttribute(dir + "/scope", scope) && scope == "Device")
            continue;
        if (ReadAttribute(dir + "/present", present) && present == "0")
            continue; // an empty bay
        SBattery b;
        ReadCapacities(dir, b);
        ReadSupplyText(dir + "/serial_number", "serial", "serial number", b.serial, report);
        ReadSupplyText(dir + "/manufacturer", "manufacturer", "manufacturer", b.manufacturer, report);
        ReadSupplyText(dir + "/model_name", "device name", "device name", b.name, report);
        out.push_back(std::move(b));
    }
    return out;
}

bool ReadProcessorPower(const std::string& root, SProcessorPower& out)
{
    const std::string cpus = UnderRoot(root, "/sys/devices/system/cpu");
    std::size_t count = 0;
    for (const std::string& n : Entries(cpus))
        if (n.size() > 3 && n.compare(0, 3, "cpu") == 0 && std::all_of(n.begin() + 3, n.end(), [](char c) { return c >= '0' && c <= '9'; }))
            ++count;
    if (count == 0) {
        errno = ENOENT;
        return false;
    }
    const std::string cpu0 = cpus + "/cpu0";
    uint64_t maxKhz = 0, curKhz = 0, limitKhz = 0;
    if (!ReadAttributeNumber(cpu0 + "/cpufreq/cpuinfo_max_freq", maxKhz))
        return false;
    if (!ReadAttributeNumber(cpu0 + "/cpufreq/scaling_cur_freq", curKhz))
        ReadAttributeNumber(cpu0 + "/cpufreq/cpuinfo_cur_freq", curKhz);
    if (!ReadAttributeNumber(cpu0 + "/cpufreq/scaling_max_freq", limitKhz))
        limitKhz = maxKhz;
    out.maxMhz = Clamp32(maxKhz / 1000);
    out.currentMhz = Clamp32(curKhz / 1000);
    out.mhzLimit = Clamp32(limitKhz / 1000);
    std::size_t states = 0;
    for (const std::string& n : Entries(cpu0 + "/cpuidle"))
        if (n.compare(0, 5, "state") == 0)
            ++states;
    out.maxIdleState = states ? static_cast<uint32_t>(states - 1) : 0;
    // The CPU that answers is running, not idle.
    out.currentIdleState = 0;
    return true;
}

bool ReadGovernor(const std::string& root, std::string& out)
{
    if (!ReadAttribute(UnderRoot(root, "/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor"), out))
        return false;
    if (out.empty()) {
        errno = ENODATA;
        return false;
    }
    return true;
}

} // namespace Sysbind
