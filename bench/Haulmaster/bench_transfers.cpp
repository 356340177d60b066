// Downloads through the flat interface (DownloadFiles and RunSync, job
// type 3, synchronous) beside libcurl in this process with a kept handle
// fetching the same files one after another and one syncfs at the end (the
// agent's guarantee: the job's files on disk before it reports), both from
// the same management-server fixture over local HTTPS. The server runs in
// a child process, so this process's peak memory is the client's alone.
//
// - Blob/*: one 1 GiB file (sparse, QV_BENCH_BYTES overrides the size);
//   rate, and the growth of the peak RSS (VmHWM, reset before the run) over
//   the RSS at its start. Targets: at least 0.95x the peer's rate, growth
//   under 64 MiB.
// - Many/*: 200 files of 50 KiB (random bytes) in one job. Target: within
//   1.5x the peer's time.
//
// The files are made at start in a folder beside the build's bin folder
// (not tmpfs) and removed at the end.
//
// Run: bench_transfers --benchmark_repetitions=5 (the default; fewer are
// raised to 5). The arms alternate, one run each per round, and a summary
// with min and median ratios follows the table.
#include "bench/support/TransferBench.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace QvBench;

uint64_t BlobBytes() { return BenchBytes(1ull << 30); }

CJob Blob(const char* who)
{
    const CTransferEnv& env = TransferEnv();
    return {{env.url + "/blob.bin"}, {env.work + "/" + who + "-blob.bin"}, BlobBytes()};
}

} // namespace

BENCHMARK_CAPTURE(Haul, Blob, &Blob)->Apply(OneRunEach);
BENCHMARK_CAPTURE(Curl, Blob, &Blob)->Apply(OneRunEach);
BENCHMARK_CAPTURE(Haul, Many, &Many)->Apply(OneRunEach);
BENCHMARK_CAPTURE(Curl, Many, &Many)->Apply(OneRunEach);

int main(int argc, char** argv)
{
    SetupTransfers("bench_transfers", "bench-transfers", 3, [](const std::string&) {
        MakeSparseFile(TransferEnv().served + "/blob.bin", BlobBytes());
        ReadThrough(TransferEnv().served + "/blob.bin");
    });
    CRunCollector collector;
    RunTransferBenchmarks(argc, argv, collector);

    // Rate ratio = curl's time / ours; the many-files ratio = our time / curl's.
    const CTransferFigures f(collector, "Blob", "Many");
    std::printf("\nsummary over %zu repetition(s): min / median\n", std::max(f.largeRate.size(), f.smallTime.size()));
    std::printf("  1 file of %llu MiB: rate vs libcurl + syncfs     %.2fx / %.2fx (target >= 0.95x)\n",
                static_cast<unsigned long long>(BlobBytes() >> 20), Min(f.largeRate), Median(f.largeRate));
    std::printf("  1 file: peak RSS growth                       %.1f / %.1f MiB (target < 64 MiB)\n",
                Min(f.largeGrowth) / 1024, Median(f.largeGrowth) / 1024);
    std::printf("  %d files of 50 KiB: time vs libcurl + syncfs  %.2fx / %.2fx (target <= 1.5x)\n", kManyFiles,
                Min(f.smallTime), Median(f.smallTime));
    std::printf("  the same against libcurl without its syncfs: rate %.2fx / %.2fx, %d files %.2fx / %.2fx\n",
                Min(f.largeRateBare), Median(f.largeRateBare), kManyFiles, Min(f.smallTimeBare),
                Median(f.smallTimeBare));

    TeardownTransfers();
    return 0;
}
