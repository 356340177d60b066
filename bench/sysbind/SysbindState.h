#pragma once
// The Lua half of a sysbind benchmark: a state with the module preloaded and
// the benchmark's script run, and one call of its global `f`; and the same
// in a fresh process of this program, to stand beside a command.
#include "bench/support/SideBySide.h"

#include <lua.hpp>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

constexpr char kChildFlag[] = "--sysbind-child";

// The measured side of a whole-process arm, when this program was started
// as "<program> --sysbind-child <chunk>": a fresh state runs the chunk and
// one call of its `f`, whose row count goes to standard output (the command
// beside it prints its rows too). -1 when started otherwise.
inline int RunSysbindChild(int argc, char** argv)
{
    if (argc != 3 || std::strcmp(argv[1], kChildFlag) != 0)
        return -1;
    lua_State* L = NewSysbindState(argv[2]);
    std::printf("%d\n", CallF(L));
    lua_close(L);
    return 0;
}

// Times whole processes, one an iteration (manual time): `args` started,
// its output read to the end, its exit (with `exitCode`) awaited.
inline void TimeProcesses(benchmark::State& state, const std::vector<std::string>& args, int exitCode = 0)
{
    for (auto _ : state) {
        const double seconds = TimeWholeProcess(args, exitCode);
        if (seconds < 0) {
            state.SkipWithError((args[0] + " failed").c_str());
            return;
        }
        state.SetIterationTime(seconds);
    }
}

// Our side of a whole-process arm: this program started afresh for `chunk`.
inline void TimeSysbindProcesses(benchmark::State& state, const std::string& chunk)
{
    TimeProcesses(state, {SelfExe(), kChildFlag, chunk});
}

} // namespace QvBench
