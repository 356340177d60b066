#pragma once
// The present devices of a class and their drivers, as the Setup API's
// device-information sets give them: network adapters are the hardware
// under each "net" interface that has a parent (virtual interfaces have
// none), modems the hardware under each tty that udev marks as a modem
// candidate. A device's drivers are the module bound to it and the modules
// whose aliases match its MODALIAS (libkmod); a driver's version is the
// module's own, else the kernel release it was built for.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Sysbind {

constexpr uint32_t RPC_S_INVALID_STRING_UUID = 1705;

enum class DeviceClass { Network, Modem };

extern const char kModemClassGuid[];
extern const char kNetworkClassGuid[];

// The 36-character form of a class identifier (hex digits and four dashes,
// no braces), lower-cased; false when the text is not one.
bool ParseGuidText(const std::string& text, std::string& lower);
// The class an identifier names; false for every class this system cannot
// list.
bool ClassOfGuid(const std::string& lowerGuid, DeviceClass& cls);
// "modem" and "network" (exactly) to their identifiers; "" for others.
std::string ClassGuidOfName(const std::string& name);

// A version text ("5.1.2600.0", "6.1.0-13-amd64") in the driver record's
// 64-bit form: up to four numbers of 16 bits, read while the parts are
// numbers between dots or dashes; missing ones are 0.
uint64_t PackDriverVersion(const std::string& text);
// "%u.%u.%u.%u" of the four 16-bit parts, highest first.
std::string FormatDriverVersion(uint64_t version);
// The same text in a caller's buffer, for pushing to Lua with no C++ text live.
void FormatDriverVersion(uint64_t version, char (&out)[32]);

struct CDeviceRecord {
    std::string syspath;
    std::string devpath;
    std::string driver;   // the bound driver's name, "" when none is bound
    std::string module;   // its module ("" for a driver built in)
    std::string modalias; // "" when the device has none
};

struct CDriverRecord {
    std::string name;    // the module's description, else its name
    uint64_t version = 0;
};

// A device's instance number: stable for the device while the machine
// runs (a digest of its device path), never 0.
uint32_t DeviceInstanceOf(const std::string& devpath);

// The present devices of a class through libudev; false with errno when
// udev cannot be asked.
bool EnumerateDevices(DeviceClass cls, std::vector<CDeviceRecord>& out, int& err);
// The compatible drivers of a device, bound one first.
std::vector<CDriverRecord> DriversOf(const CDeviceRecord& device);

// One device-information set with the script's current device and driver.
class CDeviceSet {
public:
    CDeviceSet(std::string classGuid, std::vector<CDeviceRecord> devices)
        : m_classGuid(std::move(classGuid)), m_devices(std::move(devices))
    {
    }
    const std::string& ClassGuid() const { return m_classGuid; }
    bool SelectDevice(std::size_t index);
    const CDeviceRecord* Current() const;
    // Builds the current device's list; false when no device is current.
    bool BuildDriverList();
    bool SelectDriver(std::size_t index);
    // The driver record: present from a successful build until the list is
    // destroyed; it describes a driver once one was selected.
    bool HasDriverRecord() const { return m_driverRecord; }
    const CDriverRecord* Driver() const;
    bool DestroyDriverList();

private:
    std::string m_classGuid;
    std::vector<CDeviceRecord> m_devices;
    std::optional<std::size_t> m_current;
    std::map<std::size_t, std::vector<CDriverRecord>> m_lists;
    bool m_driverRecord = false;
    std::optional<CDriverRecord> m_driver;
};

} // namespace Sysbind
