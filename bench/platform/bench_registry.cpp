// Registry stores shaped to make a careless parser quadratic: many values
// each deleted again with "name"=-, and keys that arrive in reverse order
// and are deleted again with [-KEY]. The time per byte must stay flat as
// the store grows; 0.9 MB of deletions once took 20 s. No outside peer:
// the peer is the same parse of a store 16 times smaller, and the ratio
// printed is the time at the largest size over that at the smallest (16
// when linear). The sizes interleaved over 5 repetitions
// (--benchmark_repetitions=N for more).
#include "bench/support/SideBySide.h"
#include "platform/registry/RegistryTree.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

const std::string kBanner = "Windows Registry Editor Version 5.00\n";

std::string Name(int64_t i)
{
    return "v" + std::to_string(i);
}

void Parse(benchmark::State& state, const std::string& store)
{
    for (auto _ : state) {
        Platform::CRegTree tree(Platform::HKEY_LOCAL_MACHINE);
        benchmark::DoNotOptimize(tree.Parse(store));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(store.size()));
}

// Values set, then deleted from the first on: each deletion used to shift
// every later value.
void BM_ParseValueDeletions(benchmark::State& state)
{
    std::string store = kBanner + "[HKEY_LOCAL_MACHINE\\K]\n";
    for (int64_t i = 0; i < state.range(0); ++i)
        store += "\"" + Name(i) + "\"=dword:00000001\n";
    for (int64_t i = 0; i < state.range(0); ++i)
        store += "\"" + Name(i) + "\"=-\n";
    Parse(state, store);
}
BENCHMARK(BM_ParseValueDeletions)->Arg(10000)->Arg(40000)->Arg(160000)->Unit(benchmark::kMillisecond);

// Sibling keys in descending order, then each deleted.
void BM_ParseKeysOutOfOrder(benchmark::State& state)
{
    std::string store = kBanner;
    for (int64_t i = state.range(0); i > 0; --i)
        store += "[HKEY_LOCAL_MACHINE\\" + Name(i) + "]\n";
    for (int64_t i = state.range(0); i > 0; --i)
        store += "[-HKEY_LOCAL_MACHINE\\" + Name(i) + "]\n";
    Parse(state, store);
}
BENCHMARK(BM_ParseKeysOutOfOrder)->Arg(10000)->Arg(40000)->Arg(160000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QvBench::CRunCollector runs;
    if (!QvBench::RunInterleaved(argc, argv, runs))
        return 1;
    std::printf("\n");
    // 16 times the store: 16 times the time when linear.
    QvBench::PrintSideBySide(runs, "time, 160000 / 10000 value deletions", "BM_ParseValueDeletions/160000",
                             "BM_ParseValueDeletions/10000", "(target 16: linear)");
    QvBench::PrintSideBySide(runs, "time, 160000 / 10000 keys out of order", "BM_ParseKeysOutOfOrder/160000",
                             "BM_ParseKeysOutOfOrder/10000", "(target 16: linear)");
    return 0;
}
