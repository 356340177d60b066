// calculateCRC over 2,000 files (500 MB in all) beside `sha1sum` over the
// same files, in one run: the files are made once in a temporary folder,
// read once to warm the page cache, and removed at the end. Compare the
// two medians (the target is calculateCRC at most 1.2 times sha1sum).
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

BENCHMARK(BM_CalculateCRC)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha1sum)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    const bool made = MakeFiles();
    if (made) {
        // Warm the page cache so neither side pays for the disk.
        for (const std::wstring& p : g_widePaths)
            (void)CHAULUtils::calculateCRC(p);
        benchmark::RunSpecifiedBenchmarks();
    } else {
        std::fprintf(stderr, "cannot make the files in /tmp\n");
    }
    std::error_code ec;
    if (!g_folder.empty())
        std::filesystem::remove_all(g_folder, ec);
    benchmark::Shutdown();
    return made ? 0 : 1;
}
