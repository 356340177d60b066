// GetServiceList from Lua beside `systemctl list-units --all
// --type=service`: both ask the machine's systemd for its services over
// D-Bus (the module also asks for the installed unit files, as the list
// holds services not loaded too). The comparison is whole process against
// whole process: this program started afresh for one call against the
// command, output read to its end, the arms interleaved. The warm call from
// a kept Lua state is shown on its own: a raw in-process peer would be a
// D-Bus client of its own, not a tool's way. Skipped where systemd does not
// run.
//
// Run: bench_services [--benchmark_repetitions=N] (5 by default); the
// ratio, min and median, follows the table.
#include "bench/sysbind/SysbindState.h"

#include <lua.hpp>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <unistd.h>

namespace {

using namespace QvBench;

const char kServices[] = "local S = require 'sysbind' function f() local l, n = S.GetServiceList() "
                         "for i = 0, n - 1 do local x = l:getServiceName(i) end return n end";

bool SystemdRuns() { return ::access("/run/systemd/system", F_OK) == 0; }

void Services_Sysbind(benchmark::State& state)
{
    if (!SystemdRuns()) {
        state.SkipWithError("systemd is not running here");
        return;
    }
    lua_State* L = NewSysbindState(kServices);
    int count = 0;
    for (auto _ : state)
        count = CallF(L);
    state.counters["services"] = count;
    lua_close(L);
}

void Services_Process(benchmark::State& state)
{
    if (!SystemdRuns()) {
        state.SkipWithError("systemd is not running here");
        return;
    }
    TimeSysbindProcesses(state, kServices);
}

void Services_Systemctl(benchmark::State& state)
{
    if (!SystemdRuns()) {
        state.SkipWithError("systemd is not running here");
        return;
    }
    TimeProcesses(state, {"systemctl", "list-units", "--all", "--type=service", "--no-pager"});
}

} // namespace

BENCHMARK(Services_Sysbind)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Services_Process)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(Services_Systemctl)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

int main(int argc, char** argv)
{
    const int child = RunSysbindChild(argc, argv);
    if (child >= 0)
        return child;
    CRunCollector runs;
    if (!RunInterleaved(argc, argv, runs))
        return 1;
    std::printf("\n");
    PrintOwn(runs, "services, warm call", "Services_Sysbind", "(no in-process peer)");
    PrintSideBySide(runs, "services, whole process: sysbind / systemctl list-units", "Services_Process",
                    "Services_Systemctl");
    return 0;
}
