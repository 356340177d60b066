// MergeStagedManifest of a 10,000-file full manifest over a production tree
// that matches it, beside `sha1sum` over the same 10,000 files, in one run.
// The merge reads and decrypts both manifests, substitutes and validates
// them, and digests the local files; sha1sum only digests. The files are
// made once in a temporary machine root (logging at INFO), read once to
// warm the page cache, and removed at the end. Whole process against whole
// process: the merge in a fresh process of this program ("--merge-child")
// against sha1sum; the merge in this process is shown on its own. The arms
// interleaved over 5 repetitions (--benchmark_repetitions=N for more); the
// ratio, min and median, follows the table (target: at most 1.5).
#include "bench/support/BenchSupport.h"
#include "transfers/HAULProperties.h"
#include "transfers/HAULUtils.h"
#include "transfers/client/TransferClient.h"

#include "platform/text/Utf.h"
#include "utilities/CryptMarkup.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr int kFiles = 10000;
constexpr std::size_t kFileSize = 8192; // 10,000 x 8 KiB = 80 MB

std::string g_root;
std::vector<std::string> g_paths;

std::string ManifestXml(const std::vector<std::string>& crcs, const char* version)
{
    std::string xml = std::string("<Manifest Version='") + version + "'><Files>";
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "f" + std::to_string(i) + ".bin";
        xml += "<File Name='" + name + "' Type='bin' Url='http://h/1/" + name + "' Crc='" + crcs[i] + "'/>";
    }
    return xml + "</Files></Manifest>";
}

bool MakeTree(const QvBench::CScratchRoot& root)
{
    if (!root.Made())
        return false;
    g_root = root.Path();
    std::filesystem::create_directories(g_root + "/prod/bin");
    std::filesystem::create_directories(g_root + "/data/Staging");
    ::chmod((g_root + "/data/Staging").c_str(), 0700);
    std::mt19937_64 rng(1);
    std::string bytes(kFileSize, '\0');
    std::vector<std::string> crcs;
    for (int i = 0; i < kFiles; ++i) {
        for (std::size_t j = 0; j + 8 <= bytes.size(); j += 8) {
            const uint64_t v = rng();
            std::memcpy(&bytes[j], &v, 8);
        }
        const std::string path = g_root + "/prod/bin/f" + std::to_string(i) + ".bin";
        std::ofstream out(path, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out)
            return false;
        g_paths.push_back(path);
        crcs.push_back(Platform::WideToUtf8(CHAULUtils::calculateCRC(bytes.data(), bytes.size())));
    }
    // The new manifest differs only in its version: nothing to transfer.
    return CCryptMarkup::WriteUtf8File(Platform::Utf8ToWide(g_root + "/prod/Manifest.xml"), ManifestXml(crcs, "1"),
                                       nullptr) &&
           CCryptMarkup::WriteUtf8File(Platform::Utf8ToWide(g_root + "/data/Staging/NewManifest.xml"),
                                       ManifestXml(crcs, "2"), nullptr);
}

void SetUpClient(CTransferClient& client)
{
    client.SetUpdateFiles(Platform::Utf8ToWide(g_root + "/data/Staging/"),
                          Platform::Utf8ToWide(g_root + "/prod/Manifest.xml"),
                          Platform::Utf8ToWide(g_root + "/data/Staging/NewManifest.xml"));
    client.SetTargetDir(L"bin", Platform::Utf8ToWide(g_root + "/prod/bin").c_str());
}

void SetUpProperties()
{
    CHAULProperties::Instance().SetGlobalDataDir(Platform::Utf8ToWide(g_root + "/data/"));
    CHAULProperties::Instance().SetFileMediaType(0);
}

void BM_MergeStagedManifest(benchmark::State& state)
{
    CTransferClient client(0);
    SetUpClient(client);
    for (auto _ : state) {
        if (!client.Manifests().MergeStagedManifest())
            state.SkipWithError("the merge found no change");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFiles * kFileSize));
}

void BM_Sha1sum(benchmark::State& state)
{
    QvBench::RunOverFiles(state, "sha1sum", g_paths, static_cast<int64_t>(kFiles * kFileSize));
}

void BM_MergeProcess(benchmark::State& state)
{
    std::vector<std::string> args = {QvBench::SelfExe(), "--merge-child", g_root};
    char* argv[] = {args[0].data(), args[1].data(), args[2].data(), nullptr};
    for (auto _ : state)
        if (!QvBench::RunQuietly(argv))
            state.SkipWithError("the merge process failed");
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFiles * kFileSize));
}

// The measured side of BM_MergeProcess: one merge over the machine root the
// parent made (QUORVANE_ROOT names it), logged there at INFO as the parent.
int MergeChild(const char* root)
{
    g_root = root;
    CLoggingSystem::Instance().SetApplicationName("bench", root);
    SetUpProperties();
    CTransferClient client(0);
    SetUpClient(client);
    return client.Manifests().MergeStagedManifest() ? 0 : 1;
}

BENCHMARK(BM_MergeStagedManifest)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MergeProcess)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha1sum)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--merge-child") == 0)
        return MergeChild(argv[2]);
    // Logged at INFO, as the agent runs: the per-record DEBUG lines are off.
    QvBench::CScratchRoot root("bench_merge", "INFO");
    const bool made = MakeTree(root);
    if (made) {
        SetUpProperties();
        // Warm the page cache so neither side pays for the disk.
        for (const std::string& p : g_paths)
            (void)CHAULUtils::calculateCRC(Platform::Utf8ToWide(p));
        QvBench::CRunCollector runs;
        if (QvBench::RunInterleaved(argc, argv, runs)) {
            std::printf("\n");
            QvBench::PrintSideBySide(runs, "whole process: merge / sha1sum", "BM_MergeProcess", "BM_Sha1sum",
                                     "(target <= 1.5)");
            QvBench::PrintOwn(runs, "merge in this process", "BM_MergeStagedManifest");
        }
    } else {
        std::fprintf(stderr, "cannot make the files in /tmp\n");
    }
    benchmark::Shutdown();
    return made ? 0 : 1;
}
