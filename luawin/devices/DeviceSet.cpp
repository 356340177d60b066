#include "luawin/devices/DeviceSet.h"

#include <libkmod.h>
#include <libudev.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <sys/utsname.h>
#include <unistd.h>

namespace Sysbind {

const char kModemClassGuid[] = "4d36e96d-e325-11ce-bfc1-08002be10318";
const char kNetworkClassGuid[] = "4d36e972-e325-11ce-bfc1-08002be10318";

namespace {

struct UdevFree {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};
template <typename T>
using UdevPtr = std::unique_ptr<T, UdevFree>;

struct KmodFree {
    void operator()(kmod_ctx* c) const { kmod_unref(c); }
};

std::string Text(const char* s)
{
    return s ? s : "";
}

// The module a bound driver lives in: the driver's "module" link, which
// built-in drivers lack.
std::string ModuleOfDriver(const std::string& syspath)
{
    char target[PATH_MAX];
    const ssize_t n = readlink((syspath + "/driver/module").c_str(), target, sizeof(target) - 1);
    if (n <= 0)
        return "";
    target[n] = '\0';
    const char* slash = std::strrchr(target, '/');
    return slash ? slash + 1 : target;
}

CDeviceRecord RecordOf(udev_device* d)
{
    CDeviceRecord r;
    r.syspath = Text(udev_device_get_syspath(d));
    r.devpath = Text(udev_device_get_devpath(d));
    r.driver = Text(udev_device_get_driver(d));
    if (!r.driver.empty())
        r.module = ModuleOfDriver(r.syspath);
    r.modalias = Text(udev_device_get_property_value(d, "MODALIAS"));
    if (r.modalias.empty())
        r.modalias = Text(udev_device_get_sysattr_value(d, "modalias"));
    return r;
}

std::string KernelRelease()
{
    utsname u{};
    return uname(&u) == 0 ? u.release : "";
}

// What modinfo says of a module: its description and version text.
void ReadModuleInfo(kmod_ctx* ctx, const std::string& module, CDriverRecord& driver, std::string& version)
{
    kmod_module* mod = nullptr;
    if (!ctx || kmod_module_new_from_name(ctx, module.c_str(), &mod) < 0)
        return;
    kmod_list* info = nullptr;
    if (kmod_module_get_info(mod, &info) >= 0) {
        std::string vermagic;
        kmod_list* it;
        kmod_list_foreach(it, info)
        {
            const std::string key = Text(kmod_module_info_get_key(it));
            const std::string value = Text(kmod_module_info_get_value(it));
            if (key == "description" && driver.name == module)
                driver.name = value;
            else if (key == "version" && version.empty())
                version = value;
            else if (key == "vermagic")
                vermagic = value.substr(0, value.find(' '));
        }
        if (version.empty())
            version = vermagic;
        kmod_module_info_free_list(info);
    }
    kmod_module_unref(mod);
}

} // namespace

bool ParseGuidText(const std::string& text, std::string& lower)
{
    if (text.size() != 36)
        return false;
    lower = text;
    for (std::size_t i = 0; i < lower.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? lower[i] != '-' : !std::isxdigit(static_cast<unsigned char>(lower[i])))
            return false;
        lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[i])));
    }
    return true;
}

bool ClassOfGuid(const std::string& lowerGuid, DeviceClass& cls)
{
    if (lowerGuid == kNetworkClassGuid)
        cls = DeviceClass::Network;
    else if (lowerGuid == kModemClassGuid)
        cls = DeviceClass::Modem;
    else
        return false;
    return true;
}

std::string ClassGuidOfName(const std::string& name)
{
    if (name == "modem")
        return kModemClassGuid;
    if (name == "network")
        return kNetworkClassGuid;
    return "";
}

uint64_t PackDriverVersion(const std::string& text)
{
    uint64_t packed = 0;
    std::size_t pos = 0;
    int parts = 0;
    auto digit = [&](std::size_t i) { return i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); };
    while (parts < 4 && digit(pos)) {
        uint32_t n = 0;
        for (; digit(pos); ++pos)
            n = std::min<uint32_t>(n * 10 + static_cast<uint32_t>(text[pos] - '0'), 0xFFFF);
        packed = packed << 16 | n;
        ++parts;
        // A dot or dash leads to the next number; anything else ("amd64")
        // ends the version.
        if (pos < text.size() && (text[pos] == '.' || text[pos] == '-'))
            ++pos;
        else
            break;
    }
    for (; parts < 4; ++parts)
        packed <<= 16;
    return packed;
}

void FormatDriverVersion(uint64_t v, char (&out)[32])
{
    std::snprintf(out, sizeof(out), "%u.%u.%u.%u", static_cast<unsigned>(v >> 48 & 0xFFFF),
                  static_cast<unsigned>(v >> 32 & 0xFFFF), static_cast<unsigned>(v >> 16 & 0xFFFF),
                  static_cast<unsigned>(v & 0xFFFF));
}

std::string FormatDriverVersion(uint64_t v)
{
    char text[32];
    FormatDriverVersion(v, text);
    return text;
}

uint32_t DeviceInstanceOf(const std::string& devpath)
{
    uint32_t h = 2166136261u; // FNV-1a
    for (unsigned char c : devpath) {
        h ^= c;
        h *= 16777619u;
    }
    return h ? h : 1;
}

bool EnumerateDevices(DeviceClass cls, std::vector<CDeviceRecord>& out, int& err)
{
    UdevPtr<udev> u(udev_new());
    UdevPtr<udev_enumerate> e(u ? udev_enumerate_new(u.get()) : nullptr);
    if (!e) {
        err = errno ? errno : ENOMEM;
        return false;
    }
    const bool network = cls == DeviceClass::Network;
    udev_enumerate_add_match_subsystem(e.get(), network ? "net" : "tty");
    if (!network)
        udev_enumerate_add_match_property(e.get(), "ID_MM_CANDIDATE", "1");
    int r = udev_enumerate_scan_devices(e.get());
    if (r < 0) {
        err = -r;
        return false;
    }
    std::set<std::string> seen;
    udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e.get()))
    {
        UdevPtr<udev_device> d(udev_device_new_from_syspath(u.get(), udev_list_entry_get_name(entry)));
        if (!d)
            continue;
        // The parent is the hardware (borrowed from the child); a virtual
        // interface has none and is no adapter.
        udev_device* hardware = udev_device_get_parent(d.get());
        if (!hardware && network)
            continue;
        CDeviceRecord record = RecordOf(hardware ? hardware : d.get());
        if (seen.insert(record.syspath).second)
            out.push_back(std::move(record));
    }
    return true;
}

std::vector<CDriverRecord> DriversOf(const CDeviceRecord& device)
{
    std::unique_ptr<kmod_ctx, KmodFree> ctx(kmod_new(nullptr, nullptr));
    std::vector<std::string> modules;
    if (!device.driver.empty())
        modules.push_back(device.module.empty() ? device.driver : device.module);
    if (ctx && !device.modalias.empty()) {
        kmod_list* list = nullptr;
        if (kmod_module_new_from_lookup(ctx.get(), device.modalias.c_str(), &list) >= 0) {
            kmod_list* it;
            kmod_list_foreach(it, list)
            {
                kmod_module* mod = kmod_module_get_module(it);
                modules.push_back(Text(kmod_module_get_name(mod)));
                kmod_module_unref(mod);
            }
            kmod_module_unref_list(list);
        }
    }
    std::vector<CDriverRecord> out;
    std::set<std::string> seen;
    const std::string release = KernelRelease();
    for (const std::string& module : modules) {
        if (module.empty() || !seen.insert(module).second)
            continue;
        CDriverRecord driver;
        driver.name = module;
        std::string version;
        ReadModuleInfo(ctx.get(), module, driver, version);
        // A built-in driver, or one whose module file is gone, is the
        // running kernel's own.
        driver.version = PackDriverVersion(version.empty() ? release : version);
        out.push_back(std::move(driver));
    }
    return out;
}

bool CDeviceSet::SelectDevice(std::size_t index)
{
    if (index >= m_devices.size())
        return false;
    m_current = index;
    return true;
}

const CDeviceRecord* CDeviceSet::Current() const
{
    return m_current ? &m_devices[*m_current] : nullptr;
}

bool CDeviceSet::BuildDriverList()
{
    if (!m_current)
        return false;
    m_lists[*m_current] = DriversOf(m_devices[*m_current]);
    m_driverRecord = true;
    m_driver.reset();
    return true;
}

bool CDeviceSet::SelectDriver(std::size_t index)
{
    if (!m_current || !m_driverRecord)
        return false;
    const auto it = m_lists.find(*m_current);
    if (it == m_lists.end() || index >= it->second.size())
        return false;
    m_driver = it->second[index];
    return true;
}

const CDriverRecord* CDeviceSet::Driver() const
{
    return m_driverRecord && m_driver ? &*m_driver : nullptr;
}

bool CDeviceSet::DestroyDriverList()
{
    if (!m_driverRecord)
        return false;
    if (m_current)
        m_lists.erase(*m_current);
    m_driverRecord = false;
    m_driver.reset();
    return true;
}

} // namespace Sysbind
