// Cost of one next-run computation: typical entries, and an entry that no
// date satisfies (the whole bounded day search). No peer: no library at
// hand reads this crontab dialect (week of month, start dates, intervals),
// so each entry prints its own min and median.
//
// Run: bench_cron [--benchmark_repetitions=N] (5 by default, interleaved).
#include "bench/support/SideBySide.h"
#include "utilities/Cron.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

const std::int64_t kNow = 1710497742; // 2024-03-15 10:15:42 UTC

void Run(benchmark::State& state, const wchar_t* entry)
{
    setenv("TZ", "UTC0", 1);
    tzset();
    unsigned next[CRON_FIELD_COUNT];
    unsigned plus = 0;
    for (auto _ : state) {
        processCrontabEntryAt(entry, false, plus, next, kNow);
        benchmark::DoNotOptimize(next);
    }
}

} // namespace

BENCHMARK_CAPTURE(Run, every_minute, L"* * * * *");
BENCHMARK_CAPTURE(Run, every_15_minutes, L"*/15 * * * *");
BENCHMARK_CAPTURE(Run, weekdays_0900, L"0 9 * * 1-5");
BENCHMARK_CAPTURE(Run, monthly_list, L"30 2 1,15 * *");
BENCHMARK_CAPTURE(Run, week_of_month, L"0 9 * * 1:2");
BENCHMARK_CAPTURE(Run, leap_day, L"0 0 29 2 *");
BENCHMARK_CAPTURE(Run, start_date, L"0 0 * * * startdate=2030/1/1-10:00");
BENCHMARK_CAPTURE(Run, interval, L"* * * * * interval=3600");
BENCHMARK_CAPTURE(Run, worst_never_matches, L"0 0 31 2 *");

int main(int argc, char** argv)
{
    QvBench::CRunCollector runs;
    if (!QvBench::RunInterleaved(argc, argv, runs))
        return 1;
    std::printf("\n");
    for (const char* entry : {"every_minute", "every_15_minutes", "weekdays_0900", "monthly_list", "week_of_month",
                              "leap_day", "start_date", "interval", "worst_never_matches"}) {
        const std::string name = std::string("Run/") + entry;
        QvBench::PrintOwn(runs, name.c_str(), name, "(no peer)", "seconds", 1e9, "ns");
    }
    return 0;
}
