// Events, mutexes and semaphores over the platform's named-object layer
// (shared with other programs by name), process handles, and the waits on
// them. Every handle lives in the process's handle table.
#include "luawin/core/Convert.h"
#include "luawin/core/Guard.h"
#include "luawin/core/HandleTable.h"
#include "luawin/core/LastError.h"
#include "luawin/core/Module.h"
#include "luawin/process/ProcessHandles.h"

#include "platform/ipc/NamedObjects.h"
#include "platform/text/WinError.h"

#include <unistd.h>

namespace Sysbind {

using Platform::CNamedObject;

namespace {

HandleKind KindOf(Platform::NamedObjectKind k)
{
    switch (k) {
    case Platform::NamedObjectKind::Mutex: return HandleKind::Mutex;
    case Platform::NamedObjectKind::Semaphore: return HandleKind::Semaphore;
    default: return HandleKind::Event;
    }
}

// A created or opened object into the table: pushes its number (or nil)
// and sets the last error (ERROR_ALREADY_EXISTS stays for the script to
// see, as Windows leaves it).
int PushNewObject(lua_State* L, uint32_t rc, CNamedObject& object)
{
    if (rc != Platform::ERROR_SUCCESS && rc != Platform::ERROR_ALREADY_EXISTS) {
        SetLastError(rc);
        lua_pushnil(L);
        return 1;
    }
    const HandleKind kind = KindOf(object.Kind());
    const uint32_t h = CHandleTable::Instance().Add(std::make_shared<CSyncHandle>(kind, std::move(object)));
    if (h == 0) {
        SetLastError(Platform::ERROR_TOO_MANY_OPEN_FILES);
        lua_pushnil(L);
        return 1;
    }
    SetLastError(rc);
    PushHandle(L, h);
    return 1;
}

// The object of a handle of one kind; null with last error 6 when none.
std::shared_ptr<CSyncHandle> FindSync(uint32_t handle, HandleKind kind)
{
    std::shared_ptr<CHandleObject> o = CHandleTable::Instance().Find(handle, MaskOf(kind));
    if (!o) {
        SetLastError(Platform::ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return std::static_pointer_cast<CSyncHandle>(o);
}

// Success flags as the numbers 1 and 0.
int PushFlag(lua_State* L, uint32_t rc)
{
    if (rc != Platform::ERROR_SUCCESS)
        SetLastError(rc);
    PushU32(L, rc == Platform::ERROR_SUCCESS ? 1 : 0);
    return 1;
}

// The failure results: nil, the number 0, false.
int PushSyncNil(lua_State* L)
{
    lua_pushnil(L);
    return 1;
}

int PushZero(lua_State* L)
{
    PushU32(L, 0);
    return 1;
}

template <typename F>
int Signal(lua_State* L, HandleKind kind, F f)
{
    const uint32_t handle = CheckU32(L, 1);
    return Guarded(
        L,
        [&] {
            uint32_t rc = Platform::ERROR_INVALID_HANDLE;
            if (std::shared_ptr<CSyncHandle> h = FindSync(handle, kind))
                rc = f(h->Object());
            return PushFlag(L, rc);
        },
        [&] { return PushZero(L); });
}

// The name argument of a creating function: absent, nil or anything but a
// string or number creates an unnamed object. Read before the guarded
// part (as bytes: a number becomes its text there).
struct NameBytes {
    const char* bytes = nullptr;
    std::size_t len = 0;
};
NameBytes OptName(lua_State* L, int arg)
{
    NameBytes name;
    name.bytes = OptText(L, arg, &name.len);
    return name;
}

int L_CloseHandle(lua_State* L)
{
    const uint32_t handle = CheckU32(L, 1);
    return Guarded(
        L,
        [&] {
            const bool ok = CHandleTable::Instance().Close(handle, kClosable);
            if (!ok)
                SetLastError(Platform::ERROR_INVALID_HANDLE);
            lua_pushboolean(L, ok);
            return 1;
        },
        [&] {
            lua_pushboolean(L, 0);
            return 1;
        });
}

int L_CreateEvent(lua_State* L)
{
    ReadInheritFlag(L, 1); // handles are not inherited here
    const bool manual = CheckU32(L, 2) != 0;
    const bool initial = CheckU32(L, 3) != 0;
    const NameBytes name = OptName(L, 4);
    return Guarded(
        L,
        [&] {
            CNamedObject object;
            const uint32_t rc =
                Platform::CreateNamedEvent(NameFromBytes(name.bytes, name.len), manual, initial, object);
            return PushNewObject(L, rc, object);
        },
        [&] { return PushSyncNil(L); });
}

// The opening functions: access and inherit are read and have no effect
// (every holder may signal and wait).
template <uint32_t (*Open)(const std::wstring&, CNamedObject&)>
int OpenObject(lua_State* L)
{
    CheckU32(L, 1);
    CheckU32(L, 2);
    std::size_t len = 0;
    const char* bytes = CheckBytes(L, 3, &len);
    return Guarded(
        L,
        [&] {
            CNamedObject object;
            const uint32_t rc = Open(NameFromBytes(bytes, len), object);
            return PushNewObject(L, rc, object);
        },
        [&] { return PushSyncNil(L); });
}

int L_PulseEvent(lua_State* L)
{
    return Signal(L, HandleKind::Event, Platform::PulseNamedEvent);
}

int L_ResetEvent(lua_State* L)
{
    return Signal(L, HandleKind::Event, Platform::ResetNamedEvent);
}

int L_SetEvent(lua_State* L)
{
    return Signal(L, HandleKind::Event, Platform::SetNamedEvent);
}

int L_CreateMutex(lua_State* L)
{
    ReadInheritFlag(L, 1);
    const bool owner = CheckU32(L, 2) != 0;
    const NameBytes name = OptName(L, 3);
    return Guarded(
        L,
        [&] {
            CNamedObject object;
            const uint32_t rc = Platform::CreateNamedMutex(NameFromBytes(name.bytes, name.len), owner, object);
            return PushNewObject(L, rc, object);
        },
        [&] { return PushSyncNil(L); });
}

int L_ReleaseMutex(lua_State* L)
{
    return Signal(L, HandleKind::Mutex, Platform::ReleaseNamedMutex);
}

int L_CreateSemaphore(lua_State* L)
{
    ReadInheritFlag(L, 1);
    // LONG counts: the 32-bit pattern read as signed.
    const long initial = AsSigned(CheckU32(L, 2));
    const long maximum = AsSigned(CheckU32(L, 3));
    const NameBytes name = OptName(L, 4);
    return Guarded(
        L,
        [&] {
            CNamedObject object;
            const uint32_t rc =
                Platform::CreateNamedSemaphore(NameFromBytes(name.bytes, name.len), initial, maximum, object);
            return PushNewObject(L, rc, object);
        },
        [&] { return PushSyncNil(L); });
}

int L_ReleaseSemaphore(lua_State* L)
{
    const uint32_t handle = CheckU32(L, 1);
    const long count = AsSigned(CheckU32(L, 2));
    auto failed = [&] {
        PushU32(L, 0);
        lua_pushnil(L);
        return 2;
    };
    return Guarded(
        L,
        [&] {
            uint32_t rc = Platform::ERROR_INVALID_HANDLE;
            long previous = 0;
            if (std::shared_ptr<CSyncHandle> h = FindSync(handle, HandleKind::Semaphore))
                rc = Platform::ReleaseNamedSemaphore(h->Object(), count, &previous);
            if (rc != Platform::ERROR_SUCCESS) {
                SetLastError(rc);
                return failed();
            }
            PushU32(L, 1);
            PushI32(L, static_cast<int32_t>(previous));
            return 2;
        },
        failed);
}

// A wait on handles already read: holds each object for the wait, so a
// close on another thread does not pull it away underneath.
uint32_t WaitOn(const uint32_t* handles, uint32_t count, bool waitAll, uint32_t timeoutMs)
{
    std::shared_ptr<CHandleObject> held[Platform::MAXIMUM_WAIT_OBJECTS];
    Platform::WaitTarget targets[Platform::MAXIMUM_WAIT_OBJECTS];
    for (uint32_t i = 0; i < count; ++i) {
        held[i] = CHandleTable::Instance().Find(handles[i], kWaitable);
        if (!held[i]) {
            SetLastError(Platform::ERROR_INVALID_HANDLE);
            return Platform::WAIT_FAILED;
        }
        if (held[i]->Kind() == HandleKind::Process)
            targets[i].pidfd = static_cast<CFdHandle*>(held[i].get())->Fd();
        else
            targets[i].object = &static_cast<CSyncHandle*>(held[i].get())->Object();
    }
    uint32_t error = Platform::ERROR_SUCCESS;
    const uint32_t result = Platform::WaitForTargets(targets, count, waitAll, timeoutMs, &error);
    if (result == Platform::WAIT_FAILED)
        SetLastError(error);
    return result;
}

int PushWaitResult(lua_State* L, uint32_t result)
{
    PushU32(L, result);
    return 1;
}

int L_WaitForSingleObject(lua_State* L)
{
    const uint32_t handle = CheckU32(L, 1);
    const uint32_t timeout = CheckU32(L, 2);
    return Guarded(L, [&] { return PushWaitResult(L, WaitOn(&handle, 1, false, timeout)); },
                   [&] { return PushWaitResult(L, Platform::WAIT_FAILED); });
}

int L_WaitForMultipleObjects(lua_State* L)
{
    uint32_t handles[Platform::MAXIMUM_WAIT_OBJECTS];
    uint32_t count = 0;
    if (lua_type(L, 1) == LUA_TTABLE) {
        // Keys 1, 2, 3... up to the first nil, at most 64.
        for (int key = 1; count < Platform::MAXIMUM_WAIT_OBJECTS; ++key) {
            lua_pushinteger(L, key);
            lua_gettable(L, 1);
            if (lua_isnil(L, -1)) {
                lua_pop(L, 1);
                break;
            }
            if (lua_type(L, -1) != LUA_TNUMBER)
                luaL_argerror(L, 1, lua_pushfstring(L, "handle %d is not a number", key));
            handles[count++] = ToU32(lua_tonumber(L, -1));
            lua_pop(L, 1);
        }
    }
    const bool waitAll = CheckU32(L, 2) != 0;
    const uint32_t timeout = CheckU32(L, 3);
    if (count == 0) {
        SetLastError(Platform::ERROR_INVALID_PARAMETER);
        PushU32(L, Platform::WAIT_FAILED);
        return 1;
    }
    return Guarded(L, [&] { return PushWaitResult(L, WaitOn(handles, count, waitAll, timeout)); },
                   [&] { return PushWaitResult(L, Platform::WAIT_FAILED); });
}

// A process by its id, as a handle that can be waited on: a pidfd.
int L_OpenProcess(lua_State* L)
{
    CheckU32(L, 1);
    CheckU32(L, 2);
    const uint32_t pid = CheckU32(L, 3);
    if (pid == 0 || pid > 0x7FFFFFFFu) {
        SetLastError(Platform::ERROR_INVALID_PARAMETER);
        lua_pushnil(L);
        return 1;
    }
    return Guarded(
        L,
        [&] {
            // A child the module started shares its record (its exit code, its reaping).
            const uint32_t h = OpenProcessHandle(static_cast<pid_t>(pid));
            if (h == 0) {
                lua_pushnil(L);
                return 1;
            }
            PushHandle(L, h);
            return 1;
        },
        [&] { return PushSyncNil(L); });
}

} // namespace

const luaL_Reg kSyncFunctions[] = {
    {"CloseHandle", L_CloseHandle},
    {"CreateEvent", L_CreateEvent},
    {"OpenEvent", OpenObject<Platform::OpenNamedEvent>},
    {"PulseEvent", L_PulseEvent},
    {"ResetEvent", L_ResetEvent},
    {"SetEvent", L_SetEvent},
    {"CreateMutex", L_CreateMutex},
    {"OpenMutex", OpenObject<Platform::OpenNamedMutex>},
    {"ReleaseMutex", L_ReleaseMutex},
    {"CreateSemaphore", L_CreateSemaphore},
    {"OpenSemaphore", OpenObject<Platform::OpenNamedSemaphore>},
    {"ReleaseSemaphore", L_ReleaseSemaphore},
    {"WaitForSingleObject", L_WaitForSingleObject},
    {"WaitForMultipleObjects", L_WaitForMultipleObjects},
    {"OpenProcess", L_OpenProcess},
    {nullptr, nullptr},
};

} // namespace Sysbind
