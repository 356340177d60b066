// sysbind's network lists from Lua beside the iproute2 commands that show
// the same, in one run:
//
// - BM_GetIfTable_Sysbind / BM_IpSLink: the interface table with every
//   row's fields read, against `ip -s -o link` (output read to its end).
// - BM_GetAdaptersInfo_Sysbind / BM_IpAddr: the adapter list with every
//   record's fields read, against `ip -o addr`.
//
// Run with --benchmark_repetitions: each gets a min beside the median.
#include "bench/sysbind/CommandRunner.h"
#include "bench/sysbind/SysbindState.h"

#include <lua.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using QvBench::RunCommand;
using QvBench::CallF;
using QvBench::NewSysbindState;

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

void BM_GetIfTable_Sysbind(benchmark::State& state)
{
    lua_State* L = NewSysbindState(kIfTable);
    for (auto _ : state)
        benchmark::DoNotOptimize(CallF(L));
    lua_close(L);
}

void BM_GetAdaptersInfo_Sysbind(benchmark::State& state)
{
    lua_State* L = NewSysbindState(kAdapters);
    for (auto _ : state)
        benchmark::DoNotOptimize(CallF(L));
    lua_close(L);
}

void BM_IpSLink(benchmark::State& state)
{
    for (auto _ : state)
        if (!RunCommand({"ip", "-s", "-o", "link"}))
            state.SkipWithError("ip did not run");
}

void BM_IpAddr(benchmark::State& state)
{
    for (auto _ : state)
        if (!RunCommand({"ip", "-o", "addr"}))
            state.SkipWithError("ip did not run");
}

double Min(const std::vector<double>& v)
{
    return *std::min_element(v.begin(), v.end());
}

} // namespace

BENCHMARK(BM_GetIfTable_Sysbind)->UseRealTime()->ComputeStatistics("min", Min);
BENCHMARK(BM_IpSLink)->UseRealTime()->ComputeStatistics("min", Min);
BENCHMARK(BM_GetAdaptersInfo_Sysbind)->UseRealTime()->ComputeStatistics("min", Min);
BENCHMARK(BM_IpAddr)->UseRealTime()->ComputeStatistics("min", Min);

BENCHMARK_MAIN();
