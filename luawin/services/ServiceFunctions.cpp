// Services: the Windows service manager's functions over systemd (sd-bus).
// A script's service "x" is the unit "x.service". Handles from OpenService
// may only be queried; the name-level functions open their own connection
// and ask for what they need.
#include "luawin/core/Convert.h"
#include "luawin/core/Guard.h"
#include "luawin/core/HandleTable.h"
#include "luawin/core/LastError.h"
#include "luawin/core/ListUserdata.h"
#include "luawin/core/Module.h"
#include "luawin/core/ParkedList.h"
#include "luawin/services/SystemdBus.h"

#include "platform/text/WinError.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace Sysbind {

namespace {

using Platform::ERROR_ACCESS_DENIED;
using Platform::ERROR_CALL_NOT_IMPLEMENTED;
using Platform::ERROR_INVALID_HANDLE;

// Gives Lua scripts service functions by talking to systemd over the bus. On the handle path,
// OpenSCManager stores a connection in the handle table, and OpenService looks it up, loads the
// unit and stores the object path that later queries use. The name-level functions go through
// OpenByName instead and keep nothing open in the table. Outcomes travel as a code put in the last
// error, next to a false, nil or zero result. Where Guarded is used, its second function pushes
// the same results as the body's own failure path. Lists and texts are first parked on the C++
// side, then pushed to Lua.
constexpr const char* kEnumType = "ENUM_SERVICE_STATUS";
// GetServiceInformation's texts are cut as the Windows buffers cut them.
constexpr std::size_t kInfoTextMax = 1023;
// A display name of the list as Windows bounds one (256 characters).
constexpr std::size_t kListNameMax = 256 * 4;

class CServiceManagerHandle : public CHandleObject {
public:
    explicit CServiceManagerHandle(std::shared_ptr<CSystemdBus> bus)
        : CHandleObject(HandleKind::ServiceManager), m_bus(std::move(bus))
    {
    }
    const std::shared_ptr<CSystemdBus>& Bus() const { return m_bus; }

private:
    // Service handles copy this pointer, so closing the manager's handle does not end the
    // connection for services opened through it.
    std::shared_ptr<CSystemdBus> m_bus;
};

// Keeps the object path found when the service was opened, so a query needs no second lookup by
// name.
class CServiceHandle : public CHandleObject {
public:
    CServiceHandle(std::shared_ptr<CSystemdBus> bus, std::string unit, std::string path)
        : CHandleObject(HandleKind::Service), m_bus(std::move(bus)), m_unit(std::move(unit)), m_path(std::move(path))
    {
    }
    CSystemdBus& Bus() const { return *m_bus; }
    const std::string& Path() const { return m_path; }

private:
    std::shared_ptr<CSystemdBus> m_bus;
    std::string m_unit;
    std::string m_path;
};

// The cast is unchecked. The kind mask is what makes it right: a manager's handle passed here must
// come back empty, not be read as a service. The returned pointer also keeps the object alive
// while the caller works with it.
std::shared_ptr<CServiceHandle> FindService(uint32_t handle)
{
    return std::static_pointer_cast<CServiceHandle>(
        CHandleTable::Instance().Find(handle, MaskOf(HandleKind::Service)));
}

// A fresh connection and the unit's object path, for the name-level
// functions; false with the last error set.
bool OpenByName(const std::string& name, std::shared_ptr<CSystemdBus>& bus, std::string& unit, std::string& path)
{
    // The name is checked before a connection is opened, so a bad one fails without touching the
    // bus.
    if (!ServiceUnitName(name, unit)) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    // Zero is the only sign of success, so Open has to set a code whenever it returns no bus;
    // callers use `bus` unchecked after true. On success the same code resets the last error to 0.
    uint32_t code = 0;
    bus = CSystemdBus::Open(code);
    if (bus)
        code = bus->LoadService(unit, path);
    SetLastError(code);
    return code == 0;
}

std::string ServiceNameArg(lua_State* L, int arg)
{
    // The length bounds the scan, so a text without a NUL is taken whole. The three bytes "a",
    // NUL, "b" give "a".
    std::size_t len = 0;
    const char* s = CheckBytes(L, arg, &len);
    // Windows reads the name up to its first NUL.
    return std::string(s, strnlen(s, len));
}

int PushFalse(lua_State* L)
{
    lua_pushboolean(L, 0);
    return 1;
}

int L_OpenSCManager(lua_State* L)
{
    return Guarded(
        L,
        [&] {
            uint32_t code = 0;
            std::shared_ptr<CSystemdBus> bus = CSystemdBus::Open(code);
            uint32_t h = 0;
            if (bus) {
                h = CHandleTable::Instance().Add(std::make_shared<CServiceManagerHandle>(std::move(bus)));
                // A zero handle means the table did not take the object, and that becomes the
                // reported code. If Open failed, its own code stands.
                code = h ? 0 : Platform::ERROR_TOO_MANY_OPEN_FILES;
            }
            SetLastError(code);
            PushHandle(L, h);
            return 1;
        },
        [&] {
            PushHandle(L, 0);
            return 1;
        });
}

int L_OpenService(lua_State* L)
{
    const uint32_t manager = CheckU32(L, 1);
    // Checked here, before any C++ object exists, because an argument error jumps over
    // destructors. ServiceNameArg repeats the check inside the guarded body, where it then has
    // nothing left to raise.
    CheckBytes(L, 2);
    return Guarded(
        L,
        [&] {
            uint32_t h = 0;
            const auto m = std::static_pointer_cast<CServiceManagerHandle>(
                CHandleTable::Instance().Find(manager, MaskOf(HandleKind::ServiceManager)));
            std::string unit, path;
            // Each step needs the one before it: a live manager, a valid name, a loaded unit. The
            // first that fails sets the last error and leaves `h` at 0, which is what the script
            // receives.
            if (!m) {
                SetLastError(ERROR_INVALID_HANDLE);
            } else if (!ServiceUnitName(ServiceNameArg(L, 2), unit)) {
                SetLastError(ERROR_INVALID_NAME);
            } else if (const uint32_t code = m->Bus()->LoadService(unit, path); code != 0) {
                SetLastError(code);
            } else {
                h = CHandleTable::Instance().Add(std::make_shared<CServiceHandle>(m->Bus(), unit, path));
                SetLastError(h ? 0 : Platform::ERROR_TOO_MANY_OPEN_FILES);
            }
            PushHandle(L, h);
            return 1;
        },
        [&] {
            PushHandle(L, 0);
            return 1;
        });
}

int L_CloseServiceHandle(lua_State* L)
{
    const uint32_t h = CheckU32(L, 1);
    // Either kind may be closed here, but no other handle of the table. Success leaves the last
    // error as it was.
    const bool ok = CHandleTable::Instance().Close(h, MaskOf(HandleKind::ServiceManager, HandleKind::Service));
    if (!ok)
        SetLastError(ERROR_INVALID_HANDLE);
    lua_pushboolean(L, ok);
    return 1;
}

int L_QueryServiceStatus(lua_State* L)
{
    const uint32_t h = CheckU32(L, 1);
    return Guarded(
        L,
        [&] {
            const auto service = FindService(h);
            CServiceStatus status;
            // A dead handle takes the same way out as a failed bus call, so both end in one false
            // with the code in the last error.
            const uint32_t code = service ? service->Bus().ReadStatus(service->Path(), status) : ERROR_INVALID_HANDLE;
            SetLastError(code);
            if (code != 0)
                return PushFalse(L);
            lua_pushboolean(L, 1);
            // After the flag come the seven values in the order of Windows' SERVICE_STATUS, eight
            // results in all. A failure returns the flag alone. The service type is a constant,
            // not read from the unit.
            PushI32(L, static_cast<int32_t>(SERVICE_WIN32_OWN_PROCESS));
            PushI32(L, static_cast<int32_t>(status.state));
            PushI32(L, static_cast<int32_t>(status.controlsAccepted));
            PushI32(L, static_cast<int32_t>(status.win32ExitCode));
            PushI32(L, static_cast<int32_t>(status.specificExitCode));
            PushI32(L, 0); // check point
            PushI32(L, 0); // wait hint
            return 8;
        },
        [&] { return PushFalse(L); });
}

int L_QueryServiceConfig(lua_State* L)
{
    const uint32_t h = CheckU32(L, 1);
    return Guarded(
        L,
        [&] {
            const auto service = FindService(h);
            CServiceConfig config;
            const uint32_t code = service ? service->Bus().ReadConfig(service->Path(), config) : ERROR_INVALID_HANDLE;
            SetLastError(code);
            if (code != 0) {
                // Unlike the status query, a failure here also returns the code as a second
                // result.
                lua_pushboolean(L, 0);
                PushU32(L, code);
                return 2;
            }
            lua_pushboolean(L, 1);
            PushU32(L, SERVICE_WIN32_OWN_PROCESS);
            PushU32(L, config.startType);
            PushU32(L, SERVICE_ERROR_NORMAL);
            lua_pushlstring(L, config.binaryPath.data(), config.binaryPath.size());
            lua_pushlstring(L, config.startName.data(), config.startName.size());
            lua_pushlstring(L, config.displayName.data(), config.displayName.size());
            return 7;
        },
        [&] {
            lua_pushboolean(L, 0);
            // The body's `code` is out of reach here, so the last error stands in for it.
            PushU32(L, LastError());
            return 2;
        });
}

// systemd has no delayed automatic start of its own.
int L_QueryServiceConfigAutoStartDelay(lua_State* L)
{
    const uint32_t h = CheckU32(L, 1);
    const uint32_t code = FindService(h) ? ERROR_CALL_NOT_IMPLEMENTED : ERROR_INVALID_HANDLE;
    if (code == ERROR_CALL_NOT_IMPLEMENTED)
        NotSupportedHere("QueryServiceConfigAutoStartDelay");
    else
        SetLastError(code);
    // The code comes before the flag, and the flag is false either way. Only the code tells a live
    // handle from a dead one.
    PushU32(L, code);
    lua_pushboolean(L, 0);
    return 2;
}

// Control, delete and start need rights that OpenService's handles lack.
int QueryOnly(lua_State* L)
{
    // The handle is looked up only to choose the error. This function is registered directly as
    // DeleteService and StartService, and ControlService ends in it too.
    SetLastError(FindService(CheckU32(L, 1)) ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE);
    return PushFalse(L);
}

int L_ControlService(lua_State* L)
{
    CheckU32(L, 1);
    // The control code must be a valid number but is not used otherwise.
    CheckU32(L, 2);
    return QueryOnly(L);
}

int L_IsServiceStarted(lua_State* L)
{
    CheckBytes(L, 1);
    return Guarded(
        L,
        [&] {
            std::shared_ptr<CSystemdBus> bus;
            std::string unit, path;
            CServiceStatus status;
            bool running = false;
            if (OpenByName(ServiceNameArg(L, 1), bus, unit, path)) {
                const uint32_t code = bus->ReadStatus(path, status);
                SetLastError(code);
                // State 4 alone counts as running. A service in state 1 gives false with last
                // error 0, while a failed lookup or query gives false with its own code.
                running = code == 0 && status.state == 4;
            }
            lua_pushboolean(L, running);
            return 1;
        },
        [&] { return PushFalse(L); });
}

// Already running is success; otherwise the start job is queued. systemd
// services cannot be paused, so there is nothing to continue.
int L_StartServiceByName(lua_State* L)
{
    CheckBytes(L, 1);
    return Guarded(
        L,
        [&] {
            std::shared_ptr<CSystemdBus> bus;
            std::string unit, path;
            bool ok = false;
            if (OpenByName(ServiceNameArg(L, 1), bus, unit, path)) {
                CServiceStatus status;
                uint32_t code = bus->ReadStatus(path, status);
                // In state 4 no job is sent and `code` stays 0, so the result is true. In another
                // state StartUnit's code decides, and true then means only that the job was
                // accepted, not that the service is up.
                if (code == 0 && status.state != 4)
                    code = bus->StartUnit(unit);
                SetLastError(code);
                ok = code == 0;
            }
            lua_pushboolean(L, ok);
            return 1;
        },
        [&] { return PushFalse(L); });
}

// The binary path and the display name parked as texts (ParkedList.h);
// false with the last error set.
bool ParkServiceInformation(const std::string& name)
{
    std::shared_ptr<CSystemdBus> bus;
    std::string unit, path;
    CServiceConfig config;
    if (!OpenByName(name, bus, unit, path))
        return false;
    const uint32_t code = bus->ReadConfig(path, config);
    SetLastError(code);
    if (code != 0)
        return false;
    // Every double quote goes, not just an outer pair: "/opt/x" -a becomes /opt/x -a. This happens
    // before the cut, so quotes do not use up the length limit.
    std::string binary = config.binaryPath;
    binary.erase(std::remove(binary.begin(), binary.end(), '"'), binary.end());
    // Parking starts only once the configuration has been read. The path goes before the display
    // name, and L_GetServiceInformation counts on exactly two texts.
    StartParkedTexts();
    ParkText(CutUtf8(binary, kInfoTextMax));
    ParkText(CutUtf8(config.displayName, kInfoTextMax));
    return true;
}

int L_GetServiceInformation(lua_State* L)
{
    CheckBytes(L, 1);
    // Three nils and the code match the four results of success, so a script can always read the
    // error from the fourth.
    auto fail = [&] {
        PushNils(L, 3);
        PushU32(L, LastError());
        return 4;
    };
    return Guarded(
        L,
        [&] {
            // The C++ objects are gone before anything reaches Lua: a memory
            // error there jumps over none of them.
            if (!ParkServiceInformation(ServiceNameArg(L, 1)))
                return fail();
            PushParkedTexts(L);
            lua_pushliteral(L, ""); // systemd's Description is the display name
            PushU32(L, 0);
            return 4;
        },
        fail);
}

// One record of ENUM_SERVICE_STATUS: the two names (UTF-8, NUL-ended) and
// the state.
struct ServiceRecord {
    // Room for 255 bytes and the NUL.
    char serviceName[256];
    // 256 characters at UTF-8's four bytes each make 1024 bytes, plus the NUL.
    char displayName[kListNameMax + 1];
    uint32_t state;
};

// Straight into the field: no text of its own that could throw.
void ServiceCopyText(char* to, std::size_t size, const std::string& text)
{
    // One byte is kept for the NUL, so `size` must be at least 1, or the subtraction wraps. With a
    // field of 1025 bytes, a longer name is cut to at most 1024.
    const std::size_t n = CutUtf8Length(text, size - 1);
    std::memcpy(to, text.data(), n);
    to[n] = '\0';
}

int RecordText(lua_State* L, bool display)
{
    const ServiceRecord* r = ListEntry<ServiceRecord>(L, kEnumType);
    if (!r) {
        SetLastError(Platform::ERROR_INVALID_PARAMETER);
        lua_pushnil(L);
    } else {
        // Lua copies the text up to the NUL that ServiceCopyText wrote, so the string does not
        // depend on the record afterwards.
        lua_pushstring(L, display ? r->displayName : r->serviceName);
    }
    return 1;
}

int M_GetServiceName(lua_State* L)
{
    return RecordText(L, false);
}

int M_GetDisplayName(lua_State* L)
{
    return RecordText(L, true);
}

// Handed to PushParked together with kEnumType, the same type name RecordText asks ListEntry for;
// the two must agree.
const luaL_Reg kEnumMethods[] = {
    {"getServiceName", M_GetServiceName},
    {"getDisplayName", M_GetDisplayName},
    {nullptr, nullptr},
};

// The services parked as records (ParkedList.h); false with the last
// error set.
bool ParkServices()
{
    std::vector<ServiceRecord>& records = StartParked<ServiceRecord>();
    std::vector<CServiceEntry> entries;
    uint32_t code = 0;
    const std::shared_ptr<CSystemdBus> bus = CSystemdBus::Open(code);
    if (bus)
        code = bus->ListServices(entries);
    SetLastError(code);
    if (code != 0)
        return false;
    // The names fit fixed records (unit names are at most 255 bytes).
    records.reserve(entries.size());
    for (const CServiceEntry& e : entries) {
        // Zeroed first, so the bytes behind a short name are defined when the record is copied.
        ServiceRecord r{};
        ServiceCopyText(r.serviceName, sizeof r.serviceName, e.name);
        ServiceCopyText(r.displayName, sizeof r.displayName, e.display);
        r.state = e.state;
        records.push_back(r);
    }
    return true;
}

int L_GetServiceList(lua_State* L)
{
    // The second value is a count of 0, not an error code; the reason for the nil is in the last
    // error.
    auto fail = [&] {
        lua_pushnil(L);
        PushU32(L, 0);
        return 2;
    };
    return Guarded(
        L,
        [&] {
            if (!ParkServices())
                return fail();
            // Counted before the push, so the number does not depend on what PushParked leaves
            // parked. No services at all is still success, with a count of 0.
            const auto count = static_cast<uint32_t>(ParkedRecords<ServiceRecord>().size());
            PushParked<ServiceRecord>(L, kEnumType, kEnumMethods);
            PushU32(L, count);
            return 2;
        },
        fail);
}

} // namespace

// StartService takes a handle and is refused through QueryOnly; StartServiceByName is the entry
// that can start something. The null pair ends the table.
const luaL_Reg kServiceFunctions[] = {
    {"OpenSCManager", L_OpenSCManager},
    {"OpenService", L_OpenService},
    {"CloseServiceHandle", L_CloseServiceHandle},
    {"QueryServiceStatus", L_QueryServiceStatus},
    {"QueryServiceConfig", L_QueryServiceConfig},
    {"QueryServiceConfigAutoStartDelay", L_QueryServiceConfigAutoStartDelay},
    {"ControlService", L_ControlService},
    {"DeleteService", QueryOnly},
    {"StartService", QueryOnly},
    {"IsServiceStarted", L_IsServiceStarted},
    {"StartServiceByName", L_StartServiceByName},
    {"GetServiceInformation", L_GetServiceInformation},
    {"GetServiceList", L_GetServiceList},
    {nullptr, nullptr},
};

} // namespace Sysbind
