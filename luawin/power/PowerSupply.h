#pragma once
// Batteries and the processor's power figures from sysfs
// (/sys/class/power_supply, /sys/devices/system/cpu), read below a root
// folder ("/" on the machine, a fixture tree in tests).
#include <cstdint>
#include <string>
#include <vector>

namespace Sysbind {

constexpr std::size_t kMaxBatteries = 3;
constexpr std::size_t kBatteryTextSize = 256;

struct SBattery {
    std::string name;         // model_name
    std::string manufacturer; // manufacturer
    std::string serial;       // serial_number
    uint32_t designedCapacity = 0; // mWh
    uint32_t fullChargedCapacity = 0;
    uint32_t currentCapacity = 0;
};

// The system's batteries in name order: supplies of type "Battery" that
// power the system (scope not "Device": a mouse's or headset's battery is
// no system battery) and are present, at most three. Texts are UTF-8
// (invalid bytes become U+FFFD), at most 255 bytes. Capacities in mWh, from
// energy_* (µWh) or charge_* (µAh) times voltage_min_design (µV).
// `report` gets the lines GetBatteryInfo writes to standard output for the
// texts of each battery kept.
std::vector<SBattery> ReadBatteries(const std::string& root, std::string* report = nullptr);

struct SProcessorPower {
    uint32_t maxMhz = 0;
    uint32_t currentMhz = 0;
    uint32_t mhzLimit = 0;
    uint32_t maxIdleState = 0;
    uint32_t currentIdleState = 0;
};

// The figures of CPU 0, whatever the number of CPUs: its cpufreq
// (cpuinfo_max_freq, scaling_cur_freq, scaling_max_freq, in kHz) and its
// cpuidle states (the deepest index). False with errno set when there are
// no CPUs or CPU 0 reports no frequency.
bool ReadProcessorPower(const std::string& root, SProcessorPower& out);

// The scaling governor of CPU 0 ("powersave"); false with errno set.
bool ReadGovernor(const std::string& root, std::string& out);

} // namespace Sysbind
