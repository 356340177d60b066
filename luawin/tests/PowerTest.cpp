// Batteries and processor figures over fixture sysfs trees, and the power
// functions as scripts see them on this machine.
#include "luawin/power/BatteryList.h"
#include "luawin/power/PowerBus.h"
#include "luawin/power/PowerSupply.h"
#include "luawin/tests/LuaHarness.h"
#include "tests/support/BusService.h"

#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Sysbind;
using namespace SysbindTest;
using namespace std::string_literals;

namespace {

// Checks the battery, processor and idle-timeout readers at two levels: directly in C++, and
// through the Lua functions built on them. Most input is made up: small sysfs trees written below
// a temporary root that is passed to the readers, and a private D-Bus daemon whose properties are
// answered by a fake service. One test instead uses the real machine and takes the C++ readers'
// answers as the expected Lua results, so it holds on differing hardware. The bus test changes the
// process environment, so it insists on an unset address first and clears it at the end.
void WritePowerFile(const std::string& path, const std::string& bytes)
{
    // Starts at 1 to pass over the leading slash: "/a/b/c" makes "/a" and "/a/b", and leaves "c"
    // for the file. Folders that already exist make mkdir fail, which is harmless here.
    for (std::size_t i = 1; (i = path.find('/', i)) != std::string::npos; ++i)
        ::mkdir(path.substr(0, i).c_str(), 0755);
    QvTest::WriteFileBytes(path, bytes);
}

// One supply's attribute files, each with sysfs's line end.
void Supply(const std::string& root, const std::string& name, const std::vector<std::pair<std::string, std::string>>& attrs)
{
    for (const auto& [file, value] : attrs)
        WritePowerFile(root + "/sys/class/power_supply/" + name + "/" + file, value + "\n");
}

// Two batteries (one in µWh, one in µAh), a mouse's battery, a UPS and the
// mains adapter.
void TwoBatteries(const std::string& root)
{
    Supply(root, "AC", {{"type", "Mains"}, {"online", "1"}});
    // Energy values are in µWh, so the designed 57000000 is expected as 57000 mWh.
    Supply(root, "BAT0", {{"type", "Battery"}, {"present", "1"}, {"model_name", "5B10W13930"},
                          {"manufacturer", "SMP"}, {"serial_number", "1234"},
                          {"energy_full_design", "57000000"}, {"energy_full", "51300000"}, {"energy_now", "40123456"}});
    // Has neither a "present" nor a "serial_number" file and must still be listed. The name ends
    // in a byte that is not valid UTF-8, and the manufacturer is longer than the 255 bytes that
    // are kept.
    Supply(root, "BAT1", {{"type", "Battery"}, {"model_name", "Akku \xc3\xa9t\xff"},
                          {"manufacturer", std::string(300, 'm')},
                          {"charge_full_design", "5000000"}, {"charge_full", "4500000"}, {"charge_now", "2250000"},
                          {"voltage_min_design", "11400000"}});
    // Its type is Battery as well; the scope "Device" is what tells it from a battery that powers
    // the machine.
    Supply(root, "hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}, {"model_name", "MX Master"}});
    Supply(root, "ups", {{"type", "UPS"}, {"model_name", "Back-UPS"}});
}

// A private system bus (dbus-daemon in the test's folder) with stand-ins for
// logind's idle settings and, when asked, power-profiles-daemon under its
// old name. The bus address is set before the serving thread starts.
class CFakePowerBus {
public:
    CFakePowerBus(const std::string& folder, std::string idleAction, uint64_t idleUsec, std::string profile)
        : m_service(folder, "bus", true), m_idleAction(std::move(idleAction)), m_idleUsec(idleUsec),
          m_profile(std::move(profile))
    {
        // Serving starts in the body, once the members are initialised, because Publish and the
        // property getters read them through this pointer. The object must therefore stay at its
        // address while it serves.
        m_service.Serve([this](sd_bus* bus) { return Publish(bus); });
    }
    // Stops serving before any member is destroyed; the strings go before m_service and a late
    // property request would read them.
    ~CFakePowerBus() { m_service.Stop(); }
    bool Ready() { return m_service.Ready(); }
    std::string Address() const { return m_service.Address(); }

private:
    // The userdata is the pointer given to sd_bus_add_object_vtable, unshifted because the
    // properties are declared with offset 0.
    static CFakePowerBus* Self(void* userdata) { return static_cast<CFakePowerBus*>(userdata); }
    static int GetIdleAction(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                             sd_bus_error*)
    {
        return sd_bus_message_append(reply, "s", Self(userdata)->m_idleAction.c_str());
    }
    static int GetIdleUsec(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                           sd_bus_error*)
    {
        // "t" makes sd-bus take a 64-bit unsigned value from the variable arguments, so the
        // member's type must stay uint64_t.
        return sd_bus_message_append(reply, "t", Self(userdata)->m_idleUsec);
    }
    static int GetProfile(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                          sd_bus_error*)
    {
        return sd_bus_message_append(reply, "s", Self(userdata)->m_profile.c_str());
    }

    // Adds each object before requesting its name, so a client that sees the name finds the
    // properties in place. The first negative result skips the remaining steps and is returned.
    int Publish(sd_bus* bus)
    {
        // Static because sd-bus keeps a pointer to the table instead of copying it; a local array
        // would be gone once this method returns.
        static const sd_bus_vtable manager[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_PROPERTY("IdleAction", "s", GetIdleAction, 0, 0),
            SD_BUS_PROPERTY("IdleActionUSec", "t", GetIdleUsec, 0, 0),
            SD_BUS_VTABLE_END,
        };
        static const sd_bus_vtable profiles[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_PROPERTY("ActiveProfile", "s", GetProfile, 0, 0),
            SD_BUS_VTABLE_END,
        };
        int r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                         manager, this);
        if (r >= 0)
            r = sd_bus_request_name(bus, "org.freedesktop.login1", 0);
        // An empty profile publishes neither object nor name, which to a client looks like a
        // machine without the service.
        if (r >= 0 && !m_profile.empty())
            r = sd_bus_add_object_vtable(bus, nullptr, "/net/hadess/PowerProfiles", "net.hadess.PowerProfiles",
                                         profiles, this);
        if (r >= 0 && !m_profile.empty())
            r = sd_bus_request_name(bus, "net.hadess.PowerProfiles", 0);
        return r;
    }

    // First member: the daemon (and the bus address) outlive the serving
    // thread.
    QvTest::CBusService m_service;
    // These stay constant from construction on, so the serving thread can read them without a
    // lock.
    const std::string m_idleAction;
    const uint64_t m_idleUsec;
    const std::string m_profile;
};

} // namespace

TEST(SysbindPowerSupply, SystemBatteriesOnly)
{
    QvTest::CTempDir root;
    EXPECT_TRUE(ReadBatteries(root.Path()).empty()); // a desktop: no power_supply at all

    TwoBatteries(root.Path());
    std::string report;
    std::vector<SBattery> b = ReadBatteries(root.Path(), &report);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].name, "5B10W13930");
    EXPECT_EQ(b[0].manufacturer, "SMP");
    EXPECT_EQ(b[0].serial, "1234");
    // 57000000 µWh divided by 1000.
    EXPECT_EQ(b[0].designedCapacity, 57000u);
    EXPECT_EQ(b[0].fullChargedCapacity, 51300u);
    // The fraction is dropped: 40123456 µWh is 40123.456 mWh.
    EXPECT_EQ(b[0].currentCapacity, 40123u);
    // µAh at 11.4 V; an invalid byte becomes U+FFFD; a long text keeps 255 bytes.
    EXPECT_EQ(b[1].name, "Akku \xc3\xa9t\xef\xbf\xbd");
    EXPECT_EQ(b[1].manufacturer, std::string(255, 'm'));
    EXPECT_EQ(b[1].serial, "");
    // 5000000 µAh is 5 Ah, and 5 Ah × 11.4 V = 57 Wh, or 57000 mWh. In the same way 4.5 Ah gives
    // 51300 and 2.25 Ah gives 25650.
    EXPECT_EQ(b[1].designedCapacity, 57000u);
    EXPECT_EQ(b[1].fullChargedCapacity, 51300u);
    EXPECT_EQ(b[1].currentCapacity, 25650u);
    // For each battery the serial comes first, then manufacturer and name. BAT1's missing serial
    // gives an error line in its place, and the adapter, mouse and UPS leave no trace.
    EXPECT_EQ(report, "battery serial: 1234\nbattery manufacturer: SMP\nbattery device name: 5B10W13930\n"
                      "query serial number returned error=2\nbattery manufacturer: " +
                          std::string(255, 'm') + "\nbattery device name: Akku \xc3\xa9t\xef\xbf\xbd\n");

    // A third and a fourth battery, and an empty bay: three are kept.
    Supply(root.Path(), "BAT2", {{"type", "Battery"}, {"model_name", "third"}, {"energy_full_design", "1000"}});
    // Sorts between BAT2 and BAT3, so an empty bay that took a slot would show up as a wrong or
    // extra entry.
    Supply(root.Path(), "BAT2a", {{"type", "Battery"}, {"present", "0"}, {"model_name", "empty bay"}});
    Supply(root.Path(), "BAT3", {{"type", "Battery"}, {"model_name", "fourth"}});
    b = ReadBatteries(root.Path());
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b[2].name, "third");
    EXPECT_EQ(b[2].designedCapacity, 1u);

    // Charge without a designed voltage cannot be given in mWh.
    QvTest::CTempDir other;
    Supply(other.Path(), "BAT0", {{"type", "Battery"}, {"charge_full_design", "5000000"}});
    b = ReadBatteries(other.Path());
    // The battery is still listed; just its capacity falls back to 0.
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].designedCapacity, 0u);
}

TEST(SysbindPowerSupply, BatteryListMethods)
{
    QvTest::CTempDir root;
    TwoBatteries(root.Path());
    // Static so that the lambda below can use it without a capture: a lambda with captures does
    // not convert to the plain function pointer Lua takes.
    static std::vector<SBattery> s_batteries;
    s_batteries = ReadBatteries(root.Path());
    CLua lua;
    lua_pushcfunction(lua.State(), [](lua_State* L) {
        PushBatteryList(L, s_batteries);
        return 1;
    });
    lua_setglobal(lua.State(), "MakeBatteries");
    // The order matters: the first chunk stores the list in the global b, which the later ones
    // use. Past the end, a negative index and NaN (0/0) each give nil, while a missing serial at a
    // valid index is an empty string.
    const struct {
        const char* chunk;
        const char* expected;
    } cases[] = {
        {"b = MakeBatteries() return b:getNumEntries(), b:getName(0), b:getManufacturer(0), b:getSerialNo(0)",
         "2,5B10W13930,SMP,1234"},
        {"return b:getDesignedCapacity(1), b:getFullChargedCapacity(1), b:getCurrentCapacity(1), b:getSerialNo(1)",
         "57000,51300,25650,"},
        {"return b:getName(2), b:getDesignedCapacity(2), b:getSerialNo(-1), b:getCurrentCapacity(0/0)", "nil,nil,nil,nil"},
        {"return b.getName({}, 0)", "error: chunk:1: bad argument #1 to 'getName' (BATTERY_INFO expected, got table)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lua.Run(c.chunk), c.expected) << c.chunk;
}

// Four CPUs report CPU 0's figures: the query once failed on every machine
// with more than one processor.
TEST(SysbindPowerSupply, ProcessorPowerOfCpuZero)
{
    QvTest::CTempDir root;
    SProcessorPower p;
    // Cleared so that the ENOENT below must come from this call.
    errno = 0;
    EXPECT_FALSE(ReadProcessorPower(root.Path(), p));
    EXPECT_EQ(errno, ENOENT);

    const std::string cpu = root / "sys/devices/system/cpu/cpu";
    // The figures differ from CPU to CPU, so an answer taken from another one shows: CPU 3 would
    // give 3700 MHz at most and 1203 at present.
    for (int i = 0; i < 4; ++i) {
        const std::string c = cpu + std::to_string(i);
        WritePowerFile(c + "/cpufreq/cpuinfo_max_freq", std::to_string(3400000 + i * 100000) + "\n");
        WritePowerFile(c + "/cpufreq/scaling_cur_freq", std::to_string(1200000 + i * 1000) + "\n");
        WritePowerFile(c + "/cpufreq/scaling_max_freq", "3000000\n");
        WritePowerFile(c + "/cpufreq/scaling_governor", "powersave\n");
        // CPU i gets 4 + i idle states. CPU 0 thus has state0 to state3 and a deepest state of 3,
        // where CPU 3 would give 6.
        for (int s = 0; s < 4 + i; ++s)
            WritePowerFile(c + "/cpuidle/state" + std::to_string(s) + "/name", "C" + std::to_string(s) + "\n");
    }
    WritePowerFile(root / "sys/devices/system/cpu/online", "0-3\n");
    ASSERT_TRUE(ReadProcessorPower(root.Path(), p));
    // The files hold kHz: 3400000 becomes 3400 MHz.
    EXPECT_EQ(p.maxMhz, 3400u);
    EXPECT_EQ(p.currentMhz, 1200u);
    EXPECT_EQ(p.mhzLimit, 3000u);
    EXPECT_EQ(p.maxIdleState, 3u);
    EXPECT_EQ(p.currentIdleState, 0u);
    std::string governor;
    ASSERT_TRUE(ReadGovernor(root.Path(), governor));
    EXPECT_EQ(governor, "powersave");

    // A CPU without frequency scaling (a virtual machine) gives nothing.
    QvTest::CTempDir vm;
    // The folder cpu0 exists here, but without cpufreq, so the presence of a CPU alone must not
    // count as success.
    WritePowerFile(vm / "sys/devices/system/cpu/cpu0/topology/core_id", "0\n");
    EXPECT_FALSE(ReadProcessorPower(vm.Path(), p));
    EXPECT_FALSE(ReadGovernor(vm.Path(), governor));

    // A figure that is no number is an error of its own, not a stale errno
    // (the last error once said success).
    for (const char* text : {"unknown\n", "\n", "12345678901234567890\n"}) {
        // A new tree for each text, holding one malformed file. The 20-digit text is all digits
        // but too large for a 32-bit figure, and must give EINVAL like the others.
        QvTest::CTempDir bad;
        WritePowerFile(bad / "sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", text);
        errno = 0;
        EXPECT_FALSE(ReadProcessorPower(bad.Path(), p)) << text;
        EXPECT_EQ(errno, EINVAL) << text;
    }
}

class SysbindPower : public CSysbindTest {};

TEST_F(SysbindPower, FunctionsAsScriptsSeeThem)
{
    CLua lua;
    // Each chunk starts with this, so each can be read on its own; defining E again does no harm.
    const std::string prelude = "require 'sysbind' function E(...) local n = select('#', ...) local t = {...} "
                                "t[n + 1] = sysbind.GetLastError() return unpack(t, 1, n + 1) end ";
    EXPECT_EQ(lua.Run(prelude + "return E(sysbind.GetPowerSchemeIndex())"), "nil,120");

    // This machine as it is: its batteries, its processor, its bus.
    const std::vector<SBattery> batteries = ReadBatteries("/");
    // A machine without batteries may give nil instead of a list, which counts as 0 here. A count
    // of 0 from a list also passes through, since 0 is true in Lua.
    EXPECT_EQ(lua.Run(prelude + "local b = sysbind.GetBatteryInfo() return b and b:getNumEntries() or 0"),
              std::to_string(batteries.size()));
    SProcessorPower p;
    if (ReadProcessorPower("/", p))
        EXPECT_EQ(lua.Run(prelude + "return sysbind.GetProcessorPowerInfo()"),
                  std::to_string(p.maxMhz) + "," + std::to_string(p.currentMhz) + "," + std::to_string(p.mhzLimit) +
                      "," + std::to_string(p.maxIdleState) + ",0");
    else
        EXPECT_EQ(lua.Run(prelude + "return E(sysbind.GetProcessorPowerInfo())"), "nil,nil,nil,nil,nil,2");

    // One timeout is expected for both mains and battery. On failure the exact error depends on
    // the machine's bus, so the check asks just for a non-zero one.
    uint32_t seconds = 0;
    if (ReadIdleTimeout(seconds))
        EXPECT_EQ(lua.Run(prelude + "return sysbind.GetPowerIdleTimeouts()"),
                  "true," + std::to_string(seconds) + "," + std::to_string(seconds));
    else
        EXPECT_EQ(lua.Run(prelude + "local ok, ac, dc = sysbind.GetPowerIdleTimeouts() "
                                    "return ok, ac, dc, sysbind.GetLastError() ~= 0"),
                  "false,nil,nil,true");
    std::string name;
    // The same order as the scheme name: the bus profile first, and the CPU governor when there is
    // none.
    if (ReadPowerProfile(name) || ReadGovernor("/", name))
        EXPECT_EQ(lua.Run(prelude + "return sysbind.GetPowerSchemeName()"), name);
    else
        EXPECT_EQ(lua.Run(prelude + "local n = sysbind.GetPowerSchemeName() return n, sysbind.GetLastError() ~= 0"),
                  "nil,true");
}

TEST_F(SysbindPower, IdleTimeoutsAndSchemeNameFromTheBus)
{
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0)
        GTEST_SKIP() << "dbus-daemon is not installed";
    // The unsetenv at the end restores the earlier state just because the variable was unset to
    // begin with.
    const char* saved = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    ASSERT_EQ(saved, nullptr) << "the test sets its own system bus";
    // One Lua state lives through every case while the bus changes beneath it, so the functions
    // have to reach the current bus on each call.
    CLua lua;
    // "ignore" must give 0 although a delay of 1800 s is set, since no action follows it. Part
    // seconds are dropped: 90500000 µs is 90.
    const struct {
        const char* action;
        uint64_t usec;
        const char* profile;
        const char* expected;
    } cases[] = {
        {"suspend", 1800000000ull, "performance", "true,1800,1800,performance"},
        {"ignore", 1800000000ull, "", "true,0,0,"},
        {"lock", 90500000ull, "power-saver", "true,90,90,power-saver"},
    };
    for (const auto& c : cases) {
        // Named after the action, so two cases with the same action would share a folder.
        const std::string folder = Root() + "/" + c.action;
        ::mkdir(folder.c_str(), 0700);
        // Lives for one pass of the loop: its destructor stops the service before the next case
        // starts its own.
        CFakePowerBus bus(folder, c.action, c.usec, c.profile);
        ASSERT_TRUE(bus.Ready());
        // Without power-profiles-daemon the name is the CPU governor's, or none.
        std::string governor;
        const std::string name = *c.profile ? c.profile : (ReadGovernor("/", governor) ? governor : "nil");
        // The name after the last comma of the expected text is replaced by the one worked out
        // above: "true,0,0," keeps its commas and gets the governor, or "nil", appended.
        EXPECT_EQ(lua.Run("require 'sysbind' local ok, ac, dc = sysbind.GetPowerIdleTimeouts() "
                          "return ok, ac, dc, sysbind.GetPowerSchemeName()"),
                  std::string(c.expected).substr(0, std::string(c.expected).rfind(',') + 1) + name)
            << c.action;
    }
    // No bus at all: the honest failure.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + Root() + "/nobus").c_str(), 1);
    // The address names a socket that does not exist, hence last error 2. The same Lua state is
    // used again, so an answer remembered from an earlier case would show here.
    EXPECT_EQ(lua.Run("require 'sysbind' local ok, ac, dc = sysbind.GetPowerIdleTimeouts() "
                      "return ok, ac, dc, sysbind.GetLastError()"),
              "false,nil,nil,2");
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}
