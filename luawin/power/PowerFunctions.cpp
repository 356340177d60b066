// Power and batteries: batteries and processor figures from sysfs, idle
// time-outs from logind, the power scheme's name from power-profiles-daemon
// (else the CPU governor). Linux has one idle setting for mains and battery
// power alike, and no numbered power schemes.
#include "luawin/core/Convert.h"
#include "luawin/core/Guard.h"
#include "luawin/core/LastError.h"
#include "luawin/core/ListUserdata.h"
#include "luawin/core/Module.h"
#include "luawin/core/ParkedList.h"
#include "luawin/power/BatteryList.h"
#include "luawin/power/PowerBus.h"
#include "luawin/power/PowerSupply.h"

#include "platform/text/WinError.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace Sysbind {

namespace {

using namespace Platform;

constexpr const char* kPowerRoot = "/";
constexpr const char* kBatteryType = "BATTERY_INFO";

struct SBatteryRecord {
    char name[kBatteryTextSize];
    char manufacturer[kBatteryTextSize];
    char serial[kBatteryTextSize];
    uint32_t designed, fullCharged, current;
};

int Battery_GetNumEntries(lua_State* L)
{
    lua_pushnumber(L, CheckList(L, kBatteryType)->count);
    return 1;
}

template <char (SBatteryRecord::*Field)[kBatteryTextSize]>
int Battery_Text(lua_State* L)
{
    const SBatteryRecord* r = ListEntry<SBatteryRecord>(L, kBatteryType);
    if (!r)
        lua_pushnil(L);
    else
        lua_pushlstring(L, r->*Field, strnlen(r->*Field, kBatteryTextSize));
    return 1;
}

template <uint32_t SBatteryRecord::*Field>
int Battery_Number(lua_State* L)
{
    const SBatteryRecord* r = ListEntry<SBatteryRecord>(L, kBatteryType);
    if (!r)
        lua_pushnil(L);
    else
        PushU32(L, r->*Field);
    return 1;
}

const luaL_Reg kBatteryMethods[] = {
    {"getNumEntries", Battery_GetNumEntries},
    {"getName", Battery_Text<&SBatteryRecord::name>},
    {"getManufacturer", Battery_Text<&SBatteryRecord::manufacturer>},
    {"getSerialNo", Battery_Text<&SBatteryRecord::serial>},
    {"getDesignedCapacity", Battery_Number<&SBatteryRecord::designed>},
    {"getFullChargedCapacity", Battery_Number<&SBatteryRecord::fullCharged>},
    {"getCurrentCapacity", Battery_Number<&SBatteryRecord::current>},
    {nullptr, nullptr},
};

void PowerCopyText(const std::string& text, char (&out)[kBatteryTextSize])
{
    const std::size_t n = text.size() < kBatteryTextSize - 1 ? text.size() : kBatteryTextSize - 1;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// The batteries as plain records, parked for PushParked (ParkedList.h).
void ParkBatteries(const std::vector<SBattery>& batteries)
{
    std::vector<SBatteryRecord>& records = StartParked<SBatteryRecord>();
    for (const SBattery& b : batteries) {
        SBatteryRecord r{};
        PowerCopyText(b.name, r.name);
        PowerCopyText(b.manufacturer, r.manufacturer);
        PowerCopyText(b.serial, r.serial);
        r.designed = b.designedCapacity;
        r.fullCharged = b.fullChargedCapacity;
        r.current = b.currentCapacity;
        records.push_back(r);
    }
}

int L_GetBatteryInfo(lua_State* L)
{
    return Guarded(
        L,
        [&] {
            {
                std::string report;
                const std::vector<SBattery> batteries = ReadBatteries(kPowerRoot, &report);
                // Scripts' logs have always shown these lines.
                std::fputs(report.c_str(), stdout);
                std::fflush(stdout);
                ParkBatteries(batteries);
            }
            if (ParkedRecords<SBatteryRecord>().empty()) {
                SetLastError(ERROR_NOT_FOUND);
                lua_pushnil(L);
                return 1;
            }
            PushParked<SBatteryRecord>(L, kBatteryType, kBatteryMethods);
            return 1;
        },
        [&] {
            lua_pushnil(L);
            return 1;
        });
}

int L_GetProcessorPowerInfo(lua_State* L)
{
    const auto fail = [&] {
        PushNils(L, 5);
        return 5;
    };
    return Guarded(
        L,
        [&] {
            SProcessorPower p;
            if (!ReadProcessorPower(kPowerRoot, p)) {
                SetLastErrorFromErrno(errno);
                return fail();
            }
            for (uint32_t v : {p.maxMhz, p.currentMhz, p.mhzLimit, p.maxIdleState, p.currentIdleState})
                PushU32(L, v);
            return 5;
        },
        fail);
}

int L_GetPowerIdleTimeouts(lua_State* L)
{
    const auto fail = [&] {
        lua_pushboolean(L, 0);
        PushNils(L, 2);
        return 3;
    };
    return Guarded(
        L,
        [&] {
            uint32_t seconds = 0;
            if (!ReadIdleTimeout(seconds)) {
                SetLastErrorFromErrno(errno);
                return fail();
            }
            lua_pushboolean(L, 1);
            PushU32(L, seconds); // on mains power
            PushU32(L, seconds); // on battery power: the same setting
            return 3;
        },
        fail);
}

int L_GetPowerSchemeIndex(lua_State* L)
{
    NotSupportedHere("GetPowerSchemeIndex"); // power profiles have names, not numbers
    lua_pushnil(L);
    return 1;
}

// The profile's name (else the governor's) parked as text; false with errno set.
bool ParkSchemeName()
{
    std::string name;
    if (!ReadPowerProfile(name) && !ReadGovernor(kPowerRoot, name))
        return false;
    StartParked<char>().assign(name.begin(), name.end());
    return true;
}

int L_GetPowerSchemeName(lua_State* L)
{
    return Guarded(
        L,
        [&] {
            if (!ParkSchemeName()) {
                SetLastErrorFromErrno(errno);
                lua_pushnil(L);
                return 1;
            }
            PushParkedText(L);
            return 1;
        },
        [&] {
            lua_pushnil(L);
            return 1;
        });
}

} // namespace

void PushBatteryList(lua_State* L, const std::vector<SBattery>& batteries)
{
    ParkBatteries(batteries);
    PushParked<SBatteryRecord>(L, kBatteryType, kBatteryMethods);
}

const luaL_Reg kPowerFunctions[] = {
    {"GetBatteryInfo", L_GetBatteryInfo},
    {"GetProcessorPowerInfo", L_GetProcessorPowerInfo},
    {"GetPowerIdleTimeouts", L_GetPowerIdleTimeouts},
    {"GetPowerSchemeIndex", L_GetPowerSchemeIndex},
    {"GetPowerSchemeName", L_GetPowerSchemeName},
    {nullptr, nullptr},
};

} // namespace Sysbind
