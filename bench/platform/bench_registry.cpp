// Registry stores shaped to make a careless parser quadratic: many values
// each deleted again with "name"=-, and keys that arrive in reverse order
// and are deleted again with [-KEY]. The time per byte must stay flat as
// the store grows (compare the ranges); 0.9 MB of deletions once took 20 s.
#include "platform/registry/RegistryTree.h"

#include <benchmark/benchmark.h>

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

BENCHMARK_MAIN();
