// sysbind's network lists from Lua beside what shows the same, in one run,
// the arms interleaved:
//
// - warm against warm: our call from a kept Lua state against the raw peer,
//   the rtnetlink dump iproute2 asks for, made in this process with every
//   message's attributes walked (IfTable_Sysbind / IfTable_RawNetlink: the
//   interface table with every row's fields read against an RTM_GETLINK
//   dump; Adapters_Sysbind / Adapters_RawNetlink: the adapter list with
//   every record's fields read against an RTM_GETADDR dump).
// - whole process against whole process: this program started afresh for
//   one call (…_Process) against `ip -s -o link` and `ip -o addr`, output
//   read to its end.
//
// Run: bench_network [--benchmark_repetitions=N] (5 by default); the
// ratios, min and median, follow the table.
#include "bench/sysbind/RawPeers.h"
#include "bench/sysbind/SysbindState.h"

#include <lua.hpp>

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

using namespace QvBench;

const char kIfTable[] = R"lua(
local S = require 'sysbind'
function f()
  local t = S.GetIfTable()
  local n = t:getNumEntries()
  for i = 0, n - 1 do
    t:getName(i) t:getType(i) t:getSpeed(i) t:getMAC(i) t:getOperStatus(i) t:getBytesSent(i) t:getBytesRcvd(i)
  end
  return n
end
)lua";

const char kAdapters[] = R"lua(
local S = require 'sysbind'
function f()
  local a = S.GetAdaptersInfo()
  if not a then return 0 end
  local n = a:getNumEntries()
  for i = 0, n - 1 do
    a:getName(i) a:getDescription(i) a:getMAC(i) a:getType(i) a:getIPAddr(i) a:getIPMask(i)
    a:getDhcpEnabled(i) a:getDhcpServer(i) a:getGateway(i)
  end
  return n
end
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

void Raw(benchmark::State& state, uint16_t type)
{
    int n = 0;
    for (auto _ : state)
        if ((n = RawNetlinkDump(type)) < 0) {
            state.SkipWithError("no rtnetlink here");
            return;
        }
    state.counters["rows"] = n;
}

void IfTable_Sysbind(benchmark::State& state) { Warm(state, kIfTable); }
void IfTable_RawNetlink(benchmark::State& state) { Raw(state, RTM_GETLINK); }
void IfTable_Process(benchmark::State& state) { TimeSysbindProcesses(state, kIfTable); }
void IfTable_IpSLink(benchmark::State& state) { TimeProcesses(state, {"ip", "-s", "-o", "link"}); }
void Adapters_Sysbind(benchmark::State& state) { Warm(state, kAdapters); }
void Adapters_RawNetlink(benchmark::State& state) { Raw(state, RTM_GETADDR); }
void Adapters_Process(benchmark::State& state) { TimeSysbindProcesses(state, kAdapters); }
void Adapters_IpAddr(benchmark::State& state) { TimeProcesses(state, {"ip", "-o", "addr"}); }

} // namespace

BENCHMARK(IfTable_Sysbind)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(IfTable_RawNetlink)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(IfTable_Process)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);
BENCHMARK(IfTable_IpSLink)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);
BENCHMARK(Adapters_Sysbind)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Adapters_RawNetlink)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Adapters_Process)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);
BENCHMARK(Adapters_IpAddr)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

int main(int argc, char** argv)
{
    const int child = RunSysbindChild(argc, argv);
    if (child >= 0)
        return child;
    CRunCollector runs;
    if (!RunInterleaved(argc, argv, runs))
        return 1;
    std::printf("\n");
    PrintSideBySide(runs, "interface table, warm: sysbind / raw RTM_GETLINK dump", "IfTable_Sysbind",
                    "IfTable_RawNetlink", "", "seconds", 1e6, "us");
    PrintSideBySide(runs, "interface table, whole process: sysbind / ip -s -o link", "IfTable_Process",
                    "IfTable_IpSLink");
    PrintSideBySide(runs, "adapters, warm: sysbind / raw RTM_GETADDR dump", "Adapters_Sysbind", "Adapters_RawNetlink",
                    "", "seconds", 1e6, "us");
    PrintSideBySide(runs, "adapters, whole process: sysbind / ip -o addr", "Adapters_Process", "Adapters_IpAddr");
    return 0;
}
