// calculateCRC over 2,000 files (500 MB in all) beside `sha1sum` over the
// same files, in one run: the files are made once in a temporary folder,
// read once to warm the page cache, and removed at the end. Whole process
// against whole process: calculateCRC over the files in a fresh process of
// this program ("--crc-child", digests printed as sha1sum prints them)
// against sha1sum; the same in this process is shown on its own. The arms
// interleaved over 5 repetitions (--benchmark_repetitions=N for more); the
// ratio, min and median, follows the table (target: at most 1.2).
#include "bench/support/BenchSupport.h"
#include "transfers/HAULUtils.h"

#include "platform/text/Utf.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kFiles = 2000;
constexpr std::size_t kFileSize = 250000; // 2,000 x 250,000 bytes = 500 MB

std::string g_folder;
std::vector<std::string> g_paths;
std::vector<std::wstring> g_widePaths;

bool MakeFiles()
{
    g_folder = QvBench::MakeScratchFolder("bench_haul");
    if (g_folder.empty())
        return false;
    std::mt19937_64 rng(1);
    std::string bytes(kFileSize, '\0');
    for (int i = 0; i < kFiles; ++i) {
        for (std::size_t j = 0; j + 8 <= bytes.size(); j += 8) {
            const uint64_t v = rng();
            std::memcpy(&bytes[j], &v, 8);
        }
        const std::string path = g_folder + "/f" + std::to_string(i) + ".bin";
        std::ofstream out(path, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out)
            return false;
        g_paths.push_back(path);
        g_widePaths.push_back(Platform::Utf8ToWide(path));
    }
    return true;
}

void BM_CalculateCRC(benchmark::State& state)
{
    for (auto _ : state) {
        for (const std::wstring& p : g_widePaths) {
            std::wstring crc = CHAULUtils::calculateCRC(p);
            if (crc.size() != 40)
                state.SkipWithError("no digest");
            benchmark::DoNotOptimize(crc);
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFiles * kFileSize));
}

void BM_Sha1sum(benchmark::State& state)
{
    QvBench::RunOverFiles(state, "sha1sum", g_paths, static_cast<int64_t>(kFiles * kFileSize));
}

void BM_CalculateCRCProcess(benchmark::State& state)
{
    const std::string self = QvBench::SelfExe(), flag = "--crc-child";
    std::vector<std::string> args = {self, flag, g_folder};
    char* argv[] = {args[0].data(), args[1].data(), args[2].data(), nullptr};
    for (auto _ : state)
        if (!QvBench::RunQuietly(argv))
            state.SkipWithError("the digest process failed");
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFiles * kFileSize));
}

// The measured side of BM_CalculateCRCProcess: the digests of the files of
// `folder`, printed.
int CrcChild(const std::string& folder)
{
    for (int i = 0; i < kFiles; ++i) {
        const std::string path = folder + "/f" + std::to_string(i) + ".bin";
        const std::wstring crc = CHAULUtils::calculateCRC(Platform::Utf8ToWide(path));
        if (crc.size() != 40)
            return 1;
        std::printf("%s  %s\n", Platform::WideToUtf8(crc).c_str(), path.c_str());
    }
    return 0;
}

BENCHMARK(BM_CalculateCRC)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CalculateCRCProcess)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha1sum)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--crc-child") == 0)
        return CrcChild(argv[2]);
    const bool made = MakeFiles();
    if (made) {
        // Warm the page cache so neither side pays for the disk.
        for (const std::wstring& p : g_widePaths)
            (void)CHAULUtils::calculateCRC(p);
        QvBench::CRunCollector runs;
        if (QvBench::RunInterleaved(argc, argv, runs)) {
            std::printf("\n");
            QvBench::PrintSideBySide(runs, "whole process: calculateCRC / sha1sum", "BM_CalculateCRCProcess",
                                     "BM_Sha1sum", "(target <= 1.2)");
            QvBench::PrintOwn(runs, "calculateCRC in this process", "BM_CalculateCRC");
        }
    } else {
        std::fprintf(stderr, "cannot make the files in /tmp\n");
    }
    std::error_code ec;
    if (!g_folder.empty())
        std::filesystem::remove_all(g_folder, ec);
    benchmark::Shutdown();
    return made ? 0 : 1;
}
