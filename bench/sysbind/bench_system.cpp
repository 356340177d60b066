// sysbind's system facts from Lua beside the commands that show the same,
// in one run:
//
// - BM_GetLogicalDrives_Sysbind / BM_Findmnt: the drive list with every
//   root's name and type read (libudev asked once per block device),
//   against `findmnt -rn -o TARGET,FSTYPE,SOURCE` (output read to its end).
// - BM_GlobalMemoryStatusEx_Sysbind / BM_FreeK: the memory figures against
//   `free -k`.
//
// Run with --benchmark_repetitions: each gets a min beside the median.
#include "bench/sysbind/CommandRunner.h"
#include "bench/sysbind/SysbindState.h"

#include <lua.hpp>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <vector>

namespace {

using QvBench::RunCommand;
using QvBench::CallF;
using QvBench::NewSysbindState;

const char kDrives[] = R"lua(
local S = require 'sysbind'
function f()
  local d = S.GetLogicalDrives()
  if not d then return 0 end
  local n = d:getNumEntries()
  for i = 0, n - 1 do d:getName(i) d:getType(i) end
  return n
end
)lua";

const char kMemory[] = R"lua(
local S = require 'sysbind'
function f() local load = S.GlobalMemoryStatusEx() return load end
)lua";

void BM_GetLogicalDrives_Sysbind(benchmark::State& state)
{
    lua_State* L = NewSysbindState(kDrives);
    int n = 0;
    for (auto _ : state)
        n = CallF(L);
    state.counters["drives"] = n;
    lua_close(L);
}

void BM_Findmnt(benchmark::State& state)
{
    for (auto _ : state) {
        if (!RunCommand({"findmnt", "-rn", "-o", "TARGET,FSTYPE,SOURCE"})) {
            state.SkipWithError("findmnt failed");
            return;
        }
    }
}

void BM_GlobalMemoryStatusEx_Sysbind(benchmark::State& state)
{
    lua_State* L = NewSysbindState(kMemory);
    for (auto _ : state)
        benchmark::DoNotOptimize(CallF(L));
    lua_close(L);
}

void BM_FreeK(benchmark::State& state)
{
    for (auto _ : state) {
        if (!RunCommand({"free", "-k"})) {
            state.SkipWithError("free failed");
            return;
        }
    }
}

BENCHMARK(BM_GetLogicalDrives_Sysbind)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Findmnt)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GlobalMemoryStatusEx_Sysbind)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FreeK)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
