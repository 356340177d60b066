// Devices and drivers: the Setup API's walk over the present devices of a
// class, over libudev and libkmod (devices/DeviceSet.h). A DEVICES value
// owns its set; collecting it releases the set (and its driver record)
// unless a destroy method did so first.
#include "luawin/core/Convert.h"
#include "luawin/core/Guard.h"
#include "luawin/core/LastError.h"
#include "luawin/core/ListUserdata.h"
#include "luawin/core/Module.h"
#include "luawin/devices/DeviceSet.h"

#include "platform/text/WinError.h"

#include <cmath>
#include <string>

namespace Sysbind {

namespace {

using Platform::ERROR_INVALID_HANDLE;
using Platform::ERROR_NO_MORE_ITEMS;

constexpr const char* kDevicesType = "DEVICES";

struct DevicesBlock {
    CDeviceSet* set;
};

DevicesBlock* CheckDevices(lua_State* L)
{
    return static_cast<DevicesBlock*>(luaL_checkudata(L, 1, kDevicesType));
}

// The set a method works on; null (last error 6) once it was destroyed.
CDeviceSet* SetOf(lua_State* L)
{
    CDeviceSet* set = CheckDevices(L)->set;
    if (!set)
        SetLastError(ERROR_INVALID_HANDLE);
    return set;
}

// An index argument from 0; false for what names no entry (negative, NaN).
bool IndexArg(lua_State* L, int arg, std::size_t& index)
{
    const double n = std::trunc(static_cast<double>(luaL_checknumber(L, arg)));
    if (!(n >= 0 && n < 4294967296.0))
        return false;
    index = static_cast<std::size_t>(n);
    return true;
}

int PushBool(lua_State* L, bool ok, uint32_t failure)
{
    if (!ok)
        SetLastError(failure);
    lua_pushboolean(L, ok);
    return 1;
}

int PushNil(lua_State* L, uint32_t code)
{
    SetLastError(code);
    lua_pushnil(L);
    return 1;
}

int M_EnumDeviceInfo(lua_State* L)
{
    CDeviceSet* set = SetOf(L);
    std::size_t index = 0;
    const bool named = IndexArg(L, 2, index);
    if (!set)
        return PushBool(L, false, ERROR_INVALID_HANDLE);
    return PushBool(L, named && set->SelectDevice(index), ERROR_NO_MORE_ITEMS);
}

int M_GetClassGUID(lua_State* L)
{
    CDeviceSet* set = SetOf(L);
    if (!set || !set->Current())
        return PushNil(L, set ? Platform::ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    lua_pushstring(L, set->ClassGuid().c_str());
    return 1;
}

int M_GetInstanceID(lua_State* L)
{
    CDeviceSet* set = SetOf(L);
    if (!set || !set->Current())
        return PushNil(L, set ? Platform::ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    PushU32(L, DeviceInstanceOf(set->Current()->devpath));
    return 1;
}

int M_BuildDriverInfoList(lua_State* L)
{
    CDeviceSet* set = SetOf(L);
    if (!set)
        return PushBool(L, false, ERROR_INVALID_HANDLE);
    return Guarded(
        L, [&] { return PushBool(L, set->BuildDriverList(), Platform::ERROR_INVALID_PARAMETER); },
        [&] { return PushBool(L, false, LastError()); });
}

int M_EnumDriverInfo(lua_State* L)
{
    CDeviceSet* set = SetOf(L);
    std::size_t index = 0;
    const bool named = IndexArg(L, 2, index);
    if (!set)
        return PushBool(L, false, ERROR_INVALID_HANDLE);
    return Guarded(
        L, [&] { return PushBool(L, named && set->SelectDriver(index), ERROR_NO_MORE_ITEMS); },
        [&] { return PushBool(L, false, LastError()); });
}

// The selected driver, or null with the last error set.
const CDriverRecord* DriverOf(lua_State* L)
{
    CDeviceSet* set = SetOf(L);
    const CDriverRecord* driver = set ? set->Driver() : nullptr;
    if (set && !driver)
        SetLastError(ERROR_NO_MORE_ITEMS);
    return driver;
}

int M_GetDriverName(lua_State* L)
{
    const CDriverRecord* driver = DriverOf(L);
    if (!driver)
        return PushNil(L, LastError());
    lua_pushlstring(L, driver->name.data(), driver->name.size());
    return 1;
}

int M_GetDriverVer(lua_State* L)
{
    const CDriverRecord* driver = DriverOf(L);
    if (!driver)
        return PushNil(L, LastError());
    char text[32]; // a buffer of this frame: a Lua memory error jumps over no C++ text
    FormatDriverVersion(driver->version, text);
    lua_pushstring(L, text);
    return 1;
}

// Modules carry no date.
int M_GetDriverDate(lua_State* L)
{
    const CDriverRecord* driver = DriverOf(L);
    if (driver)
        NotSupportedHere("GetDriverDate");
    lua_pushnil(L);
    return 1;
}

int M_DestroyDriverInfoList(lua_State* L)
{
    CDeviceSet* set = SetOf(L);
    if (!set)
        return PushBool(L, false, ERROR_INVALID_HANDLE);
    return PushBool(L, set->DestroyDriverList(), Platform::ERROR_INVALID_PARAMETER);
}

// Frees the set and its driver record; a second time finds nothing.
bool Release(DevicesBlock* block)
{
    CDeviceSet* set = block->set;
    block->set = nullptr;
    delete set;
    return set != nullptr;
}

int M_DestroyDeviceInfoList(lua_State* L)
{
    return PushBool(L, Release(CheckDevices(L)), ERROR_INVALID_HANDLE);
}

int M_Gc(lua_State* L)
{
    Release(CheckDevices(L));
    return 0;
}

const luaL_Reg kDevicesMethods[] = {
    {"SetupDiEnumDeviceInfo", M_EnumDeviceInfo},
    {"GetClassGUID", M_GetClassGUID},
    {"GetInstanceID", M_GetInstanceID},
    {"SetupDiBuildDriverInfoList", M_BuildDriverInfoList},
    {"SetupDiEnumDriverInfo", M_EnumDriverInfo},
    {"GetDriverName", M_GetDriverName},
    {"GetDriverVer", M_GetDriverVer},
    {"GetDriverDate", M_GetDriverDate},
    {"SetupDiDestroyDriverInfoList", M_DestroyDriverInfoList},
    {"SetupDiDestroyDeviceInfoList", M_DestroyDeviceInfoList},
    {"__gc", M_Gc},
    {nullptr, nullptr},
};

int L_SetupDiGetClassDevs(lua_State* L)
{
    std::size_t len = 0;
    const char* text = CheckBytes(L, 1, &len);
    // The block exists (and is collectable) before anything is allocated.
    auto* block = static_cast<DevicesBlock*>(lua_newuserdata(L, sizeof(DevicesBlock)));
    block->set = nullptr;
    PushListMetatable(L, kDevicesType, kDevicesMethods);
    lua_setmetatable(L, -2);
    return Guarded(
        L,
        [&] {
            std::string guid;
            DeviceClass cls;
            if (!ParseGuidText(std::string(text, len), guid))
                return PushNil(L, RPC_S_INVALID_STRING_UUID);
            if (!ClassOfGuid(guid, cls)) {
                NotSupportedHere("SetupDiGetClassDevs", "for a class other than modem and network");
                lua_pushnil(L);
                return 1;
            }
            std::vector<CDeviceRecord> devices;
            int err = 0;
            if (!EnumerateDevices(cls, devices, err)) {
                SetLastErrorFromErrno(err);
                lua_pushnil(L);
                return 1;
            }
            block->set = new CDeviceSet(guid, std::move(devices));
            SetLastError(0);
            return 1; // the block on the stack
        },
        [&] {
            lua_pushnil(L);
            return 1;
        });
}

int L_GetDeviceClassGUID(lua_State* L)
{
    std::size_t len = 0;
    const char* name = CheckBytes(L, 1, &len);
    const std::string guid = ClassGuidOfName(std::string(name, len));
    if (guid.empty())
        return PushNil(L, Platform::ERROR_NOT_FOUND);
    lua_pushlstring(L, guid.data(), guid.size());
    return 1;
}

} // namespace

const luaL_Reg kDeviceFunctions[] = {
    {"SetupDiGetClassDevs", L_SetupDiGetClassDevs},
    {"GetDeviceClassGUID", L_GetDeviceClassGUID},
    {nullptr, nullptr},
};

} // namespace Sysbind
