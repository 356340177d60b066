// Markup from outside shaped to make a careless parser quadratic: one start
// tag with many attributes, and text made of bare "&". The time per
// character must stay flat as the input grows. No outside peer: the peer
// is the same parse of an input 16 times smaller, and the ratio printed is
// the time at the largest size over that at the smallest (16 when
// linear). The sizes interleaved over 5 repetitions
// (--benchmark_repetitions=N for more).
#include "bench/support/SideBySide.h"
#include "platform/xml/Markup.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

void BM_ParseManyAttributes(benchmark::State& state)
{
    std::wstring doc = L"<a";
    for (int64_t i = 0; i < state.range(0); ++i)
        doc += L" a" + std::to_wstring(i) + L"=\"v\"";
    doc += L"/>";
    for (auto _ : state) {
        CMarkup m;
        benchmark::DoNotOptimize(m.SetDoc(doc));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_ParseManyAttributes)->Arg(10000)->Arg(40000)->Arg(160000)->Unit(benchmark::kMillisecond);

void BM_UnescapeBareAmpersands(benchmark::State& state)
{
    const std::wstring text(static_cast<std::size_t>(state.range(0)), L'&');
    for (auto _ : state)
        benchmark::DoNotOptimize(CMarkup::UnescapeText(text));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UnescapeBareAmpersands)->Arg(100000)->Arg(400000)->Arg(1600000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QvBench::CRunCollector runs;
    if (!QvBench::RunInterleaved(argc, argv, runs))
        return 1;
    std::printf("\n");
    // 16 times the input: 16 times the time when linear.
    QvBench::PrintSideBySide(runs, "time, 160000 / 10000 attributes", "BM_ParseManyAttributes/160000",
                             "BM_ParseManyAttributes/10000", "(target 16: linear)");
    QvBench::PrintSideBySide(runs, "time, 1600000 / 100000 ampersands", "BM_UnescapeBareAmpersands/1600000",
                             "BM_UnescapeBareAmpersands/100000", "(target 16: linear)");
    return 0;
}
