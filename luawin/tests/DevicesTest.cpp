// Devices and drivers (the identifier and version rules as tables, the walk
// over this machine's network adapters checked against /sys) and dial-up,
// which this system does not have.
#include "luawin/devices/DeviceSet.h"
#include "luawin/tests/LuaHarness.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <set>
#include <sys/utsname.h>
#include <unistd.h>

using namespace SysbindTest;
using namespace Sysbind;

namespace {

// Checks the device functions twice over: the C++ rules directly with fixed tables, and the Lua
// functions through chunks whose comma-joined answers are compared as text. The expected network
// hardware is read from /sys by the helpers here, so the results follow the machine the tests run
// on. This prelude defines the globals S and E in a state and must run before the cases that use
// them. E passes its arguments on and adds the last error; it counts with select('#') so that nil
// results are kept, giving answers such as "nil,1168".
const char* const kDevicesPrelude = "require 'sysbind' S = sysbind function E(...) local n = select('#', ...) local t = {...} "
                             "t[n + 1] = sysbind.GetLastError() return unpack(t, 1, n + 1) end ";
// Lower case on purpose: it is also the expected answer when a script passes the identifier in
// capitals.
const char* const kNet = "4d36e972-e325-11ce-bfc1-08002be10318";

// Holds bare pointers. Text built on the spot with c_str() lasts only to the end of the full
// expression, which is enough for a list written inside the RunCases call but not for one kept in
// a variable.
struct Case {
    const char* chunk;
    const char* expected;
};

// Runs the cases in order in one Lua state, so a case may rely on globals and objects left by
// those before it. A failure prints its chunk.
void RunCases(CLua& lua, const std::vector<Case>& cases)
{
    for (const Case& c : cases)
        EXPECT_EQ(lua.Run(c.chunk), c.expected) << c.chunk;
}

// The hardware under each network interface that has some, as /sys shows it.
std::set<std::string> NetworkHardware()
{
    // A set, because several interfaces can sit on one device and the walk is expected to list
    // that device once.
    std::set<std::string> out;
    if (DIR* dir = opendir("/sys/class/net")) {
        while (const dirent* e = readdir(dir)) {
            char real[PATH_MAX];
            if (e->d_name[0] != '.' &&
                realpath(("/sys/class/net/" + std::string(e->d_name) + "/device").c_str(), real))
                out.insert(real);
        }
        closedir(dir);
    }
    return out;
}

// Takes the last part of the "driver" link's target as the name, or returns an empty string when
// no driver is bound.
std::string DriverOf(const std::string& device)
{
    char target[PATH_MAX];
    // readlink writes no terminator, so one byte is kept free for the zero added below.
    const ssize_t n = readlink((device + "/driver").c_str(), target, sizeof(target) - 1);
    if (n <= 0)
        return "";
    target[n] = '\0';
    const std::string t = target;
    return t.substr(t.rfind('/') + 1);
}

} // namespace

TEST(SysbindDeviceRules, ClassIdentifiersAndDriverVersions)
{
    // Capitals are accepted and lowered. Braces, a missing digit, a wrong separator, a letter
    // beyond f and an empty text are each refused.
    const struct {
        const char* text;
        bool valid;
        const char* lower;
    } guids[] = {
        {"4D36E972-E325-11CE-BFC1-08002BE10318", true, kNet},
        {kNet, true, kNet},
        {"{4d36e972-e325-11ce-bfc1-08002be10318}", false, ""},
        {"4d36e972-e325-11ce-bfc1-08002be1031", false, ""},
        {"4d36e972xe325-11ce-bfc1-08002be10318", false, ""},
        {"4d36e972-e325-11ce-bfc1-08002be1031g", false, ""},
        {"", false, ""},
    };
    for (const auto& g : guids) {
        std::string lower;
        EXPECT_EQ(ParseGuidText(g.text, lower), g.valid) << g.text;
        // The output is looked at only after success; nothing is asked of it when the text is
        // refused.
        if (g.valid) {
            EXPECT_EQ(lower, g.lower);
        }
    }
    DeviceClass cls;
    EXPECT_TRUE(ClassOfGuid(kModemClassGuid, cls));
    EXPECT_EQ(cls, DeviceClass::Modem);
    EXPECT_TRUE(ClassOfGuid(kNetworkClassGuid, cls));
    EXPECT_EQ(cls, DeviceClass::Network);
    EXPECT_FALSE(ClassOfGuid("36fc9e60-c465-11cf-8056-444553540000", cls)) << "USB: not listed here";

    // At most four numbers are taken, split at dots or hyphens, and reading stops at the first
    // part that is no number. So "6.18.44-fc-v1478" ends in 0, a fifth number is dropped, and
    // 70000 is held to 65535, the most 16 bits can carry.
    const std::pair<const char*, const char*> versions[] = {
        {"5.1.2600.0", "5.1.2600.0"},     {"6.1.0-13-amd64", "6.1.0.13"}, {"6.18.44-fc-v1478", "6.18.44.0"},
        {"1.2.3-k", "1.2.3.0"},           {"2.0", "2.0.0.0"},             {"1.2.3.4.5", "1.2.3.4"},
        {"70000.1", "65535.1.0.0"},       {"v1.2", "0.0.0.0"},            {"", "0.0.0.0"},
        {"65535.65535.65535.65535", "65535.65535.65535.65535"},
    };
    for (const auto& v : versions)
        EXPECT_EQ(FormatDriverVersion(PackDriverVersion(v.first)), v.second) << v.first;
    // Sixteen bits per part, the first part highest: 5, 1, 2600 (0x0A28) and 0.
    EXPECT_EQ(PackDriverVersion("5.1.2600.0"), 0x000500010A280000ull);
    // Even an empty path must not map to 0; beyond that, equal paths give equal numbers and these
    // two different paths differ.
    EXPECT_NE(DeviceInstanceOf(""), 0u);
    EXPECT_EQ(DeviceInstanceOf("/devices/a"), DeviceInstanceOf("/devices/a"));
    EXPECT_NE(DeviceInstanceOf("/devices/a"), DeviceInstanceOf("/devices/b"));
}

TEST(SysbindDeviceRules, DriverRecordLivesFromBuildToDestroy)
{
    // A made-up driver name, so that the record's name can come only from this field and not from
    // a real module.
    CDeviceRecord a;
    a.devpath = "/devices/a";
    a.driver = "no_such_driver_here";
    CDeviceRecord b;
    b.devpath = "/devices/b";
    CDeviceSet set(kNet, {a, b});
    EXPECT_FALSE(set.BuildDriverList()) << "no current device";
    // With two devices, index 2 is the first one past the end.
    EXPECT_FALSE(set.SelectDevice(2));
    ASSERT_TRUE(set.SelectDevice(0));
    // Selecting a device does not build its driver list; that takes a call of its own.
    EXPECT_FALSE(set.HasDriverRecord());
    ASSERT_TRUE(set.BuildDriverList());
    EXPECT_TRUE(set.HasDriverRecord());
    EXPECT_EQ(set.Driver(), nullptr) << "none selected yet";
    ASSERT_TRUE(set.SelectDriver(0));
    EXPECT_EQ(set.Driver()->name, "no_such_driver_here");
    // A device offers at most its one bound driver, so index 1 is already past the end.
    EXPECT_FALSE(set.SelectDriver(1));
    // The other device has no list of its own.
    ASSERT_TRUE(set.SelectDevice(1));
    EXPECT_FALSE(set.SelectDriver(0));
    // Building succeeds even for a device with no driver; the list is then empty, as the next
    // check shows.
    ASSERT_TRUE(set.BuildDriverList());
    EXPECT_FALSE(set.SelectDriver(0)) << "no driver bound, no alias";
    EXPECT_TRUE(set.DestroyDriverList());
    // The first destroy removed the list, so a second has nothing to do and says so.
    EXPECT_FALSE(set.DestroyDriverList());
    EXPECT_EQ(set.Driver(), nullptr);
}

TEST_F(CSysbindTest, DeviceClassesAndTheNetworkWalk)
{
    CLua lua;
    // Globals stay in the state between runs; `d`, set further down, is shared by the rest of this
    // test in the same way.
    lua.Run(kDevicesPrelude);
    RunCases(lua, {
        {"return S.GetDeviceClassGUID('modem')", "4d36e96d-e325-11ce-bfc1-08002be10318"},
        {"return S.GetDeviceClassGUID('network')", kNet},
        {"return E(S.GetDeviceClassGUID('Modem'))", "nil,1168"},
        {"return E(S.GetDeviceClassGUID(''))", "nil,1168"},
        {"return E(S.SetupDiGetClassDevs('{4d36e972-e325-11ce-bfc1-08002be10318}'))", "nil,1705"},
        {"return E(S.SetupDiGetClassDevs('36fc9e60-c465-11cf-8056-444553540000'))", "nil,120"},
        {"return pcall(S.SetupDiGetClassDevs)", "false,bad argument #1 to '?' (string expected, got no value)"},
    });

    // Read straight from /sys, apart from the code under test, to have an independent count.
    const std::set<std::string> hardware = NetworkHardware();
    ASSERT_EQ(lua.Run("d = S.SetupDiGetClassDevs('4D36E972-E325-11CE-BFC1-08002BE10318') return type(d)"), "userdata");
    // Every piece of hardware once, then no more.
    const std::string count = lua.Run("local i = 0 while d:SetupDiEnumDeviceInfo(i) do i = i + 1 end "
                                      "return i, S.GetLastError()");
    // The loop stops at the first index past the end, so its count equals the number of devices
    // and the last error is 259.
    EXPECT_EQ(count, std::to_string(hardware.size()) + ",259");
    // A negative index and NaN must both be refused, and a method called on a plain table must
    // fail its type check.
    RunCases(lua, {
        {"return d:SetupDiEnumDeviceInfo(-1), d:SetupDiEnumDeviceInfo(0 / 0)", "false,false"},
        {"return pcall(d.GetDriverName, {})", "false,bad argument #1 to '?' (DEVICES expected, got table)"},
    });
    // A machine or container may have no network hardware; then only the count above and the
    // release checks below apply.
    if (!hardware.empty()) {
        // The lowest path in the set stands for the walk's device 0, so the driver name check
        // below depends on both using the same order.
        const std::string device = *hardware.begin();
        const std::string driver = DriverOf(device);
        // The order matters: device 0 is selected first, the driver name is asked for while no
        // list exists (nil, 259), and only then is the list built for the steps below.
        RunCases(lua, {
            {"return d:SetupDiEnumDeviceInfo(0), d:GetClassGUID()", (std::string("true,") + kNet).c_str()},
            {"return d:GetInstanceID() > 0", "true"},
            {"return E(d:GetDriverName())", "nil,259"},
            {"return d:SetupDiBuildDriverInfoList()", "true"},
        });
        if (!driver.empty()) {
            // A built-in driver is its own name; a module may describe itself.
            const std::string name = lua.Run("return d:SetupDiEnumDriverInfo(0), d:GetDriverName()");
            // rfind from position 0 tests whether the text begins with "true,".
            EXPECT_EQ(name.rfind("true,", 0), 0u) << name;
            // Whatever the source of the version, it must read as four numbers joined by dots.
            EXPECT_EQ(lua.Run("return (d:GetDriverVer():match('^%d+%.%d+%.%d+%.%d+$'))") != "nil", true);
            // A loadable module has an initstate file in /sys and a built-in driver has none. With
            // no /lib/modules either, there is no module description, so the exact name and
            // version can be predicted.
            if (access(("/sys/module/" + driver + "/initstate").c_str(), F_OK) != 0 &&
                access("/lib/modules", F_OK) != 0) {
                utsname u{};
                uname(&u);
                EXPECT_EQ(name, "true," + driver);
                // In that case the version expected is the running kernel's release, packed and
                // formatted by the rules tested above.
                EXPECT_EQ(lua.Run("return d:GetDriverVer()"), FormatDriverVersion(PackDriverVersion(u.release)));
            }
            EXPECT_EQ(lua.Run("return E(d:GetDriverDate())"), "nil,120");
        }
        RunCases(lua, {
            {"return d:SetupDiDestroyDriverInfoList(), d:SetupDiDestroyDriverInfoList(), d:GetDriverVer()",
             "true,false,nil"},
            // A driver list left built: destroying the set frees it too.
            {"return d:SetupDiBuildDriverInfoList(), d:SetupDiEnumDriverInfo(0) ~= nil", "true,true"},
        });
    }
    // Two collections, because the first runs a userdata's __gc and its memory is freed by a later
    // one. The chunk then checks that a new set's metatable still carries a __gc function.
    const std::string collected = "d = nil collectgarbage() collectgarbage() return type(getmetatable("
                                  "S.SetupDiGetClassDevs('" + std::string(kNet) + "')).__gc)";
    // Twenty sets dropped with a device selected and a driver list built, so that collection alone
    // has to free both.
    const std::string abandoned = "for i = 1, 20 do local x = S.SetupDiGetClassDevs('" + std::string(kNet) +
                                  "') x:SetupDiEnumDeviceInfo(0) x:SetupDiBuildDriverInfoList() end "
                                  "collectgarbage() collectgarbage() return 'ok'";
    // The first case destroys `d`; those after it check that the methods of a destroyed set answer
    // with nil or false instead of touching freed memory.
    RunCases(lua, {
        {"return d:SetupDiDestroyDeviceInfoList(), E(d:SetupDiDestroyDeviceInfoList())", "true,false,6"},
        {"return E(d:SetupDiEnumDeviceInfo(0))", "false,6"},
        {"return d:GetClassGUID(), d:GetInstanceID(), d:SetupDiBuildDriverInfoList(), d:GetDriverName()",
         "nil,nil,false,nil"},
        // Collected after its destroy, and sets never destroyed: no double
        // free, no leak (AddressSanitizer watches both).
        {collected.c_str(), "function"},
        {abandoned.c_str(), "ok"},
    });
}

// These functions exist but report error 120, while an argument of the wrong kind still raises the
// usual Lua error first.
TEST_F(CSysbindTest, DialUpIsNotSupported)
{
    CLua lua;
    lua.Run(kDevicesPrelude);
    RunCases(lua, {
        {"return E(S.RasEnumDevices())", "nil,0,120"},
        {"return E(S.GetRasConn())", "nil,0,120"},
        {"return E(S.GetRasDialParam('Office VPN'))", "nil,120"},
        {"return pcall(S.GetRasDialParam)", "false,bad argument #1 to '?' (string expected, got no value)"},
    });
}

// The set is released once whichever comes first: the destroy method, a
// script's own call of __gc, or the collection (AddressSanitizer sees a
// double free or a leak).
TEST_F(CSysbindTest, DevicesReleasedOnceInAnyOrder)
{
    CLua lua;
    lua.Run(kDevicesPrelude);
    // Selects a device and builds its driver list, so that the release has more than an empty set
    // to free where the machine has network hardware.
    const std::string open = std::string("d = S.SetupDiGetClassDevs('") + kNet + "') d:SetupDiEnumDeviceInfo(0) "
                             "d:SetupDiBuildDriverInfoList() ";
    // Three ways in turn: destroy and then collect, a direct __gc and then collect, and collection
    // alone. After the direct __gc the set must behave as destroyed, with error 6 from the destroy
    // method and no device or driver left.
    RunCases(lua, {
        {(open + "return d:SetupDiDestroyDeviceInfoList(), E(d:SetupDiDestroyDeviceInfoList())").c_str(),
         "true,false,6"},
        {"d = nil collectgarbage() collectgarbage() return 'collected after destroy'", "collected after destroy"},
        {(open + "getmetatable(d).__gc(d) return E(d:SetupDiDestroyDeviceInfoList())").c_str(), "false,6"},
        {"return d:SetupDiEnumDeviceInfo(0), d:GetDriverName()", "false,nil"},
        {"d = nil collectgarbage() collectgarbage() return 'collected after __gc'", "collected after __gc"},
        {(open + "d = nil collectgarbage() collectgarbage() return 'collected alone'").c_str(), "collected alone"},
    });
}
