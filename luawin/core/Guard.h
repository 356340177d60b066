#pragma once
// A C++ exception must not unwind through Lua's frames (built as C): each
// function runs the part that may throw (allocations, thread creation)
// through Guarded, which turns an escaping exception into last error 8 (no
// memory) or 1450 (a thread or other system resource could not be had) and
// the function's failure result. Lua's own errors (argument checks) longjmp
// and stay outside: no live C++ object may be jumped over.
#include "luawin/core/LastError.h"

#include "platform/text/WinError.h"

#include <lua.hpp>

#include <new>
#include <system_error>

namespace Sysbind {

constexpr uint32_t ERROR_NO_SYSTEM_RESOURCES = 1450;

// `body` returns its count of results; on an exception what it pushed goes
// and `fail` pushes the failure result (and returns its count).
template <typename Body, typename Fail>
int Guarded(lua_State* L, Body&& body, Fail&& fail)
{
    const int top = lua_gettop(L);
    uint32_t code = Platform::ERROR_NOT_ENOUGH_MEMORY;
    try {
        return body();
    } catch (const std::bad_alloc&) {
    } catch (const std::system_error&) {
        code = ERROR_NO_SYSTEM_RESOURCES;
    } catch (...) {
    }
    lua_settop(L, top);
    SetLastError(code);
    return fail();
}

} // namespace Sysbind
