// Markup from outside shaped to make a careless parser quadratic: one start
// tag with many attributes, and text made of bare "&". The time per
// character must stay flat as the input grows (compare the ranges).
#include "platform/xml/Markup.h"

#include <benchmark/benchmark.h>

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

BENCHMARK_MAIN();
