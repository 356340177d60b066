#pragma once
// The Lua half of a sysbind benchmark: a state with the module preloaded and
// the benchmark's script run, and one call of its global `f`.
#include <lua.hpp>

#include <cstdio>
#include <cstdlib>

extern "C" int luaopen_sysbind(lua_State* L);

namespace QvBench {

// A new state with `require "sysbind"` served by the linked module and
// `code` run in it; aborts on a script error.
inline lua_State* NewSysbindState(const char* code)
{
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    lua_getglobal(L, "package");
    lua_getfield(L, -1, "preload");
    lua_pushcfunction(L, luaopen_sysbind);
    lua_setfield(L, -2, "sysbind");
    lua_pop(L, 2);
    if (luaL_loadstring(L, code) != 0 || lua_pcall(L, 0, 0, 0) != 0) {
        std::fprintf(stderr, "lua: %s\n", lua_tostring(L, -1));
        std::abort();
    }
    return L;
}

// Calls the global `f`; it returns the row count (nil counts as 0).
inline int CallF(lua_State* L)
{
    lua_getglobal(L, "f");
    lua_call(L, 0, 1);
    const int n = static_cast<int>(lua_tonumber(L, -1));
    lua_pop(L, 1);
    return n;
}

} // namespace QvBench
