// GetServiceList from Lua beside `systemctl list-units --all
// --type=service`, in one run: both ask the machine's systemd for its
// services (the module also asks for the installed unit files, as the list
// holds services not loaded too). Skipped where systemd does not run.
// Run with --benchmark_repetitions: each gets a min beside the median.
#include <lua.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <unistd.h>
#include <vector>

extern "C" int luaopen_sysbind(lua_State* L);

namespace {

double Min(const std::vector<double>& v)
{
    return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

bool SystemdRuns()
{
    return ::access("/run/systemd/system", F_OK) == 0;
}

lua_State* NewState()
{
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    lua_getglobal(L, "package");
    lua_getfield(L, -1, "preload");
    lua_pushcfunction(L, luaopen_sysbind);
    lua_setfield(L, -2, "sysbind");
    lua_pop(L, 2);
    return L;
}

void BM_GetServiceList_Sysbind(benchmark::State& state)
{
    if (!SystemdRuns()) {
        state.SkipWithError("systemd is not running here");
        return;
    }
    lua_State* L = NewState();
    const char chunk[] = "local S = require 'sysbind' local l, n = S.GetServiceList() "
                         "for i = 0, n - 1 do local x = l:getServiceName(i) end return n";
    double count = 0;
    for (auto _ : state) {
        if (luaL_dostring(L, chunk) != 0) {
            state.SkipWithError(lua_tostring(L, -1));
            break;
        }
        count = lua_tonumber(L, -1);
        lua_pop(L, 1);
    }
    state.counters["services"] = count;
    lua_close(L);
}

void BM_GetServiceList_SystemctlListUnits(benchmark::State& state)
{
    if (!SystemdRuns()) {
        state.SkipWithError("systemd is not running here");
        return;
    }
    for (auto _ : state) {
        FILE* p = ::popen("systemctl list-units --all --type=service --no-pager", "r");
        if (!p) {
            state.SkipWithError("systemctl did not run");
            break;
        }
        char buf[65536];
        while (std::fread(buf, 1, sizeof(buf), p) > 0) {
        }
        if (::pclose(p) != 0) {
            state.SkipWithError("systemctl failed");
            break;
        }
    }
}

} // namespace

BENCHMARK(BM_GetServiceList_Sysbind)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", Min);
BENCHMARK(BM_GetServiceList_SystemctlListUnits)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", Min);

BENCHMARK_MAIN();
