// Downloads through background jobs (the flat interface's DownloadFiles and
// RunSync with job type 1, synchronous) beside libcurl in this process with
// a kept handle fetching the same files one after another and one syncfs at
// the end, both from the same management-server fixture over local HTTPS. The server runs in a child process, so this
// process's peak memory is the client's and its transfer service's alone.
//
// - Large/*: 40 files of 32 MiB (sparse, QV_BENCH_BYTES overrides the size)
//   in one job; rate, and the growth of the peak RSS (VmHWM, reset before
//   the run) over the RSS at its start. Target: at least 0.9x the peer's
//   rate.
// - Small/*: 200 files of 50 KiB (random bytes) in one job. Target: at most
//   1.5x the peer's time.
//
// The files are made at start in a folder beside the build's bin folder
// (not tmpfs) and removed at the end.
//
// Run: bench_bits_transfer --benchmark_repetitions=5 (the default; fewer
// are raised to 5). The arms alternate, one run each per round, and a
// summary with min and median ratios follows the table.
#include "bench/support/TransferBench.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace QvBench;

constexpr int kLargeFiles = 40;

uint64_t BlobBytes() { return BenchBytes(32ull << 20); }

CJob Large(const char* who)
{
    const CTransferEnv& env = TransferEnv();
    CJob job;
    job.size = BlobBytes();
    for (int i = 0; i < kLargeFiles; ++i) {
        job.urls.push_back(env.url + "/large/" + std::to_string(i));
        job.files.push_back(env.work + "/" + who + "-large-" + std::to_string(i));
    }
    return job;
}

} // namespace

BENCHMARK_CAPTURE(Haul, Large, &Large)->Apply(OneRunEach);
BENCHMARK_CAPTURE(Curl, Large, &Large)->Apply(OneRunEach);
BENCHMARK_CAPTURE(Haul, Small, &Many)->Apply(OneRunEach);
BENCHMARK_CAPTURE(Curl, Small, &Many)->Apply(OneRunEach);

int main(int argc, char** argv)
{
    SetupTransfers("bench_bits_transfer", "bench-bits", 1, [](const std::string& root) {
        // The background jobs keep their state under the data folder's Cfg.
        std::filesystem::create_directories(root + "/base/Cfg");
        const std::string large = TransferEnv().served + "/large";
        std::filesystem::create_directories(large);
        for (int i = 0; i < kLargeFiles; ++i) {
            MakeSparseFile(large + "/" + std::to_string(i), BlobBytes());
            ReadThrough(large + "/" + std::to_string(i));
        }
    });
    CRunCollector collector;
    RunTransferBenchmarks(argc, argv, collector);

    // Rate ratio = curl's time / ours; the small-files ratio = our time / curl's.
    const CTransferFigures f(collector, "Large", "Small");
    std::printf("\nsummary over %zu repetition(s): min / median\n", std::max(f.largeRate.size(), f.smallTime.size()));
    std::printf("  %d files of %llu MiB: rate vs libcurl + syncfs  %.2fx / %.2fx (target >= 0.90x)\n", kLargeFiles,
                static_cast<unsigned long long>(BlobBytes() >> 20), Min(f.largeRate), Median(f.largeRate));
    std::printf("  %d files of 50 KiB: time vs libcurl + syncfs  %.2fx / %.2fx (target <= 1.5x)\n", kManyFiles,
                Min(f.smallTime), Median(f.smallTime));
    std::printf("  peak RSS growth: large %.1f / %.1f MiB, small %.1f / %.1f MiB\n", Min(f.largeGrowth) / 1024,
                Median(f.largeGrowth) / 1024, Min(f.smallGrowth) / 1024, Median(f.smallGrowth) / 1024);
    std::printf("  the same against libcurl without its syncfs: rate %.2fx / %.2fx, %d files %.2fx / %.2fx\n",
                Min(f.largeRateBare), Median(f.largeRateBare), kManyFiles, Min(f.smallTimeBare),
                Median(f.smallTimeBare));

    TeardownTransfers();
    return 0;
}
