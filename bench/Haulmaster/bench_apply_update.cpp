// ApplyUpdate with 1 over 1,000 staged files (200 KiB each, 200 MB) that
// replace 1,000 production files, beside its peer in commands: `cp -r` of
// production into an archive copy, `cp -r` of the staged files over
// production, then `sync -f` (one syncfs of that file system, the cheapest
// durability the peer can have). ApplyUpdate archives every production file
// and puts each staged file in place through a temporary file and a rename,
// syncing the file system once after each of the two steps, and syncs its
// crash journal once (every file marked as changing) before the first file
// is replaced. Whole process against whole processes: ApplyUpdate in a
// fresh process of this program ("--apply-child") against the commands;
// ApplyUpdate in this process is shown on its own. One iteration a
// repetition, production put back between them (untimed); the arms
// interleaved over 5 repetitions (--benchmark_repetitions=N for more), the
// ratio, min and median, after the table. Target: at most 3 times the peer.
#include "bench/support/BenchSupport.h"
#include "transfers/HAULProperties.h"
#include "transfers/HAULUtils.h"
#include "transfers/transfer/JobNode.h"
#include "transfers/transfer/TransferReqInfo.h"
#include "transfers/client/TransferClient.h"

#include "platform/text/Utf.h"
#include "dataaccess/SQLiteDBUtil.h"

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

namespace fs = std::filesystem;

constexpr int kFiles = 1000;
constexpr std::size_t kFileSize = 200 * 1024;

std::string g_root;

bool WriteRandom(const std::string& path, std::mt19937_64& rng, std::string& crc)
{
    std::string bytes(kFileSize, '\0');
    for (std::size_t j = 0; j + 8 <= bytes.size(); j += 8) {
        const uint64_t v = rng();
        std::memcpy(&bytes[j], &v, 8);
    }
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    crc = Platform::WideToUtf8(CHAULUtils::calculateCRC(bytes.data(), bytes.size()));
    return static_cast<bool>(out);
}

// "old/bin" (the production to put back), "data/Staging" (the new files and
// the new manifest) and "prod" made from "old".
bool MakeTree(const QvBench::CScratchRoot& root)
{
    if (!root.Made())
        return false;
    g_root = root.Path();
    root.WriteMachineId();
    fs::create_directories(g_root + "/old/bin");
    fs::create_directories(g_root + "/data/Staging");
    fs::create_directories(g_root + "/base");
    ::chmod((g_root + "/data/Staging").c_str(), 0700);
    std::mt19937_64 rng(1);
    std::string oldXml = "<Manifest><Files>", newXml = "<Manifest><Files>";
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "f" + std::to_string(i) + ".bin";
        std::string oldCrc, newCrc;
        if (!WriteRandom(g_root + "/old/bin/" + name, rng, oldCrc) ||
            !WriteRandom(g_root + "/data/Staging/" + name, rng, newCrc))
            return false;
        oldXml += "<File Name='" + name + "' Type='bin' Url='http://h/1/" + name + "' Crc='" + oldCrc + "'/>";
        newXml += "<File Name='" + name + "' Type='bin' Url='http://h/2/" + name + "' Crc='" + newCrc + "'/>";
    }
    std::ofstream(g_root + "/old/Manifest.xml") << oldXml << "</Files></Manifest>";
    std::ofstream(g_root + "/data/Staging/NewManifest.xml") << newXml << "</Files></Manifest>";
    return true;
}

void ResetProduction()
{
    fs::remove_all(g_root + "/prod");
    fs::remove_all(g_root + "/data/Archive");
    fs::remove_all(g_root + "/peer-archive");
    fs::copy(g_root + "/old", g_root + "/prod", fs::copy_options::recursive);
}

void SetUpClient(CTransferClient& client)
{
    client.SetUpdateFiles(Platform::Utf8ToWide(g_root + "/data/Staging/"),
                          Platform::Utf8ToWide(g_root + "/prod/Manifest.xml"),
                          Platform::Utf8ToWide(g_root + "/data/Staging/NewManifest.xml"));
    client.SetTargetDir(L"bin", Platform::Utf8ToWide(g_root + "/prod/bin").c_str());
}

// The staged files' records handed to the client as the download that
// fetched them hands them (untimed in both arms).
bool HandOverStagedFiles(CTransferClient& client)
{
    JobNode node;
    if (!client.CreateJobNode(&node, JOB_PHASE_MANIFEST_FILES))
        return false;
    auto* request = static_cast<CTransferReqInfo*>(node.request);
    client.KeepDownloadedRecords(*request);
    request->Release();
    return true;
}

void SetUpProperties()
{
    CHAULProperties::Instance().SetAgentFolders(Platform::CAgentFolders::FromBase(g_root + "/base/"));
    CSQLiteDBUtil::SetAgentFolders(Platform::CAgentFolders::FromBase(g_root + "/base/"));
    CHAULProperties::Instance().SetGlobalDataDir(Platform::Utf8ToWide(g_root + "/data/"));
    CHAULProperties::Instance().SetFileMediaType(0);
}

void BM_ApplyUpdate(benchmark::State& state)
{
    CTransferClient client(0);
    SetUpClient(client);
    for (auto _ : state) {
        state.PauseTiming();
        ResetProduction();
        const bool handed = HandOverStagedFiles(client);
        ::sync();
        state.ResumeTiming();
        if (!handed || !client.ApplyUpdate(1))
            state.SkipWithError("ApplyUpdate failed");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFiles * kFileSize));
}

void BM_ApplyUpdateProcess(benchmark::State& state)
{
    std::vector<std::string> args = {QvBench::SelfExe(), "--apply-child", g_root};
    char* argv[] = {args[0].data(), args[1].data(), args[2].data(), nullptr};
    for (auto _ : state) {
        state.PauseTiming();
        ResetProduction();
        ::sync();
        state.ResumeTiming();
        if (!QvBench::RunQuietly(argv))
            state.SkipWithError("the ApplyUpdate process failed");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFiles * kFileSize));
}

// The measured side of BM_ApplyUpdateProcess: one ApplyUpdate over the
// machine root the parent made (QUORVANE_ROOT names it), logged there at
// INFO as the parent.
int ApplyChild(const char* root)
{
    g_root = root;
    CLoggingSystem::Instance().SetApplicationName("bench", root);
    SetUpProperties();
    CTransferClient client(0);
    SetUpClient(client);
    return HandOverStagedFiles(client) && client.ApplyUpdate(1) ? 0 : 1;
}

void BM_CpArchiveAndUpdate(benchmark::State& state)
{
    const std::string prod = g_root + "/prod", archive = g_root + "/peer-archive";
    const std::string staged = g_root + "/data/Staging/.", bin = g_root + "/prod/bin/";
    char* archiveArgv[] = {const_cast<char*>("cp"), const_cast<char*>("-r"), const_cast<char*>(prod.c_str()),
                           const_cast<char*>(archive.c_str()), nullptr};
    char* updateArgv[] = {const_cast<char*>("cp"), const_cast<char*>("-r"), const_cast<char*>(staged.c_str()),
                          const_cast<char*>(bin.c_str()), nullptr};
    char* syncArgv[] = {const_cast<char*>("sync"), const_cast<char*>("-f"), const_cast<char*>(prod.c_str()), nullptr};
    for (auto _ : state) {
        state.PauseTiming();
        ResetProduction();
        ::sync();
        state.ResumeTiming();
        if (!QvBench::RunQuietly(archiveArgv) || !QvBench::RunQuietly(updateArgv) || !QvBench::RunQuietly(syncArgv))
            state.SkipWithError("the peer command failed");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFiles * kFileSize));
}

BENCHMARK(BM_ApplyUpdate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ApplyUpdateProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_CpArchiveAndUpdate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--apply-child") == 0)
        return ApplyChild(argv[2]);
    // Logged at INFO, as the agent runs: the per-file DEBUG lines are off.
    QvBench::CScratchRoot root("bench_apply_update", "INFO");
    const bool made = MakeTree(root);
    if (made) {
        SetUpProperties();
        QvBench::CRunCollector runs;
        if (QvBench::RunInterleaved(argc, argv, runs)) {
            std::printf("\n");
            QvBench::PrintSideBySide(runs, "whole process: ApplyUpdate / cp -r, cp -r, sync -f",
                                     "BM_ApplyUpdateProcess", "BM_CpArchiveAndUpdate", "(target <= 3)");
            QvBench::PrintOwn(runs, "ApplyUpdate in this process", "BM_ApplyUpdate");
        }
    } else {
        std::fprintf(stderr, "cannot make the files in /tmp\n");
    }
    benchmark::Shutdown();
    return made ? 0 : 1;
}
