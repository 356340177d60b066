// sysbind's system facts from Lua beside what shows the same, in one run,
// the arms interleaved:
//
// - warm against warm: our call from a kept Lua state against the raw peer
//   reading the same /proc source in this process as the tool does
//   (Drives_Sysbind / Drives_RawMountinfo: the drive list with every root's
//   name and type read, libudev asked once per block device, against
//   /proc/self/mountinfo split into target, type and source;
//   Memory_Sysbind / Memory_RawMeminfo: the memory figures against
//   /proc/meminfo parsed).
// - whole process against whole process: this program started afresh for
//   one call (…_Process) against the command, output read to its end
//   (`findmnt -rn -o TARGET,FSTYPE,SOURCE`, `free -k`).
//
// Run: bench_system [--benchmark_repetitions=N] (5 by default); the ratios,
// min and median, follow the table.
#include "bench/sysbind/RawPeers.h"
#include "bench/sysbind/SysbindState.h"

#include <lua.hpp>

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

using namespace QvBench;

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

void Warm(benchmark::State& state, const char* code)
{
    lua_State* L = NewSysbindState(code);
    int n = 0;
    for (auto _ : state)
        n = CallF(L);
    state.counters["rows"] = n;
    lua_close(L);
}

void Raw(benchmark::State& state, int (*read)())
{
    int n = 0;
    for (auto _ : state)
        if ((n = read()) < 0) {
            state.SkipWithError("the /proc source cannot be read");
            return;
        }
    state.counters["rows"] = n;
}

void Drives_Sysbind(benchmark::State& state) { Warm(state, kDrives); }
void Drives_RawMountinfo(benchmark::State& state) { Raw(state, RawMountRows); }
void Drives_Process(benchmark::State& state) { TimeSysbindProcesses(state, kDrives); }
void Drives_Findmnt(benchmark::State& state) { TimeProcesses(state, {"findmnt", "-rn", "-o", "TARGET,FSTYPE,SOURCE"}); }
void Memory_Sysbind(benchmark::State& state) { Warm(state, kMemory); }
void Memory_RawMeminfo(benchmark::State& state) { Raw(state, RawMeminfoFields); }
void Memory_Process(benchmark::State& state) { TimeSysbindProcesses(state, kMemory); }
void Memory_FreeK(benchmark::State& state) { TimeProcesses(state, {"free", "-k"}); }

} // namespace

BENCHMARK(Drives_Sysbind)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Drives_RawMountinfo)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Drives_Process)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);
BENCHMARK(Drives_Findmnt)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);
BENCHMARK(Memory_Sysbind)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Memory_RawMeminfo)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Memory_Process)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);
BENCHMARK(Memory_FreeK)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

int main(int argc, char** argv)
{
    const int child = RunSysbindChild(argc, argv);
    if (child >= 0)
        return child;
    CRunCollector runs;
    if (!RunInterleaved(argc, argv, runs))
        return 1;
    std::printf("\n");
    PrintSideBySide(runs, "drives, warm: sysbind / raw mountinfo", "Drives_Sysbind", "Drives_RawMountinfo", "",
                    "seconds", 1e6, "us");
    PrintSideBySide(runs, "drives, whole process: sysbind / findmnt", "Drives_Process", "Drives_Findmnt");
    PrintSideBySide(runs, "memory, warm: sysbind / raw meminfo", "Memory_Sysbind", "Memory_RawMeminfo", "", "seconds",
                    1e6, "us");
    PrintSideBySide(runs, "memory, whole process: sysbind / free -k", "Memory_Process", "Memory_FreeK");
    return 0;
}
