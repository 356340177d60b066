#pragma once
// Downloads through the file request manager's flat interface beside
// libcurl with a kept handle (CKeptCurl), both from one management-server
// fixture over local HTTPS in a child process. The benchmark program names its jobs (CJob
// makers), the job type, and what it serves beyond the many small files.
#include "bench/support/LibcurlPeer.h"
#include "bench/support/SideBySide.h"
#include "transfers/HaulmasterExports.h"

#include "tests/support/HttpTestFixture.h"
#include "tests/support/ManagementServer.h"
#include "tests/support/TempRoot.h"
#include "logging/LoggingSystem.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace QvBench {

constexpr int kManyFiles = 200;
constexpr std::size_t kManyBytes = 50 * 1024;

inline std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

struct CTransferEnv {
    std::string base, served, work, caFile;
    std::string url; // https://127.0.0.1:<port>
    int jobType = 3;
    CServerChild server;
};

inline CTransferEnv& TransferEnv()
{
    static CTransferEnv env;
    return env;
}

// A sparse file of `bytes` at `path`; ends the program when it cannot.
inline void MakeSparseFile(const std::string& path, uint64_t bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    ::close(fd);
}

// Reads `path` once: the server's first read of a large sparse file fills
// the page cache, which would fall on whichever arm runs first.
inline void ReadThrough(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    std::vector<char> buffer(1 << 20);
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
}

// "<served>/many/<i>": kManyFiles files of kManyBytes random bytes.
inline void MakeManyFiles()
{
    const std::string many = TransferEnv().served + "/many";
    std::filesystem::create_directories(many);
    std::mt19937_64 random(42);
    std::string bytes(kManyBytes, '\0');
    for (int i = 0; i < kManyFiles; ++i) {
        for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
            const uint64_t v = random();
            std::memcpy(&bytes[at], &v, 8);
        }
        QvTest::WriteFileBytes(many + "/" + std::to_string(i), bytes);
    }
}

// The scratch folder "<build>/<name>.<pid>" with the agent's root, a trust
// bundle, the served files (the many small ones and what `serveMore` adds
// under the served folder), and the server started; `program` names the
// failure.
inline void SetupTransfers(const char* program, const std::string& name, int jobType,
                           const std::function<void(const std::string& root)>& serveMore)
{
    CTransferEnv& env = TransferEnv();
    env.jobType = jobType;
    env.base = (BuildFolder() / (name + "." + std::to_string(::getpid()))).string();
    env.served = env.base + "/served";
    env.work = env.base + "/work";
    const std::string root = env.base + "/root";
    std::filesystem::create_directories(env.work);
    std::filesystem::create_directories(env.served);
    ::chmod(env.base.c_str(), 0755);
    // The level the agent ships with (INFO, one file): the records a managed
    // machine writes, not every DEBUG and TRACE line.
    QvTest::WriteFileBytes(env.base + "/logconfig.xml",
                           "<c><appender name=\"out\" type=\"File\"><format type=\"XMLFormat\" value=\"XMLFormat\"/>"
                           "</appender><l><logger name=\"root\" level=\"INFO\"><appender-ref value=\"out\"/></logger>"
                           "</l></c>");
    CLoggingSystem::Instance().SetApplicationName("bench", env.base.c_str());
    setenv("QUORVANE_ROOT", root.c_str(), 1);
    QvTest::UnsetProxyVariables();
    const QvTest::CPemPair ca = QvTest::WriteTestCaBundle(root, "Bench Root");
    const QvTest::CPemPair leaf = QvTest::MakeTestLeaf(ca, "127.0.0.1", "IP:127.0.0.1");
    env.caFile = root + "/etc/ssl/certs/ca-certificates.crt";
    SetAgentBaseFolder((root + "/base/").c_str());
    serveMore(root);
    MakeManyFiles();
    const bool started = env.server.Start(1, [&](const CServerChild::Ready& ready) {
        QvTest::CManagementServer server(env.served, leaf);
        ready({server.Port()});
    });
    if (!started) {
        std::fprintf(stderr, "%s: the server did not start\n", program);
        std::exit(1);
    }
    env.url = "https://127.0.0.1:" + std::to_string(env.server.Port());
}

inline void TeardownTransfers()
{
    CTransferEnv& env = TransferEnv();
    env.server.Stop();
    std::error_code ec;
    std::filesystem::remove_all(env.base, ec);
}

// One synchronous job of the program's job type through the flat interface.
inline bool HaulDownload(const std::vector<std::string>& urls, const std::vector<std::string>& files)
{
    int id = 0;
    if (!InitClient(&id))
        return false;
    std::vector<std::wstring> src, dst;
    for (std::size_t i = 0; i < urls.size(); ++i) {
        src.push_back(W(urls[i]));
        dst.push_back(W(files[i]));
    }
    std::vector<const wchar_t*> s, d;
    for (std::size_t i = 0; i < src.size(); ++i) {
        s.push_back(src[i].c_str());
        d.push_back(dst[i].c_str());
    }
    const bool ok = SetSyncFlag(id, 1) && SetJobType(id, TransferEnv().jobType) &&
                    DownloadFiles(id, s.data(), d.data(), static_cast<int>(s.size())) && RunSync(id);
    UninitClient(id);
    return ok;
}

// True when every file has `size` bytes; the files are removed.
inline bool AllThere(const std::vector<std::string>& files, uint64_t size)
{
    std::error_code ec;
    bool ok = true;
    for (const auto& f : files) {
        ok = ok && std::filesystem::file_size(f, ec) == size;
        std::filesystem::remove(f, ec);
    }
    return ok;
}

struct CJob {
    std::vector<std::string> urls, files;
    uint64_t size = 0;
};

// The many small files, saved as "<work>/<who>-many-<i>".
inline CJob Many(const char* who)
{
    const CTransferEnv& env = TransferEnv();
    CJob job;
    job.size = kManyBytes;
    for (int i = 0; i < kManyFiles; ++i) {
        job.urls.push_back(env.url + "/many/" + std::to_string(i));
        job.files.push_back(env.work + "/" + who + "-many-" + std::to_string(i));
    }
    return job;
}

// Untimed: true when the run went `ok` and every file is whole (the files
// are removed); else the benchmark ends with `error`.
inline bool Whole(benchmark::State& state, const CJob& job, bool ok, const char* error)
{
    state.PauseTiming();
    const bool whole = AllThere(job.files, job.size);
    state.ResumeTiming();
    if (ok && whole)
        return true;
    state.SkipWithError(error);
    return false;
}

// The repetitions asked for with --benchmark_repetitions (5 unless more),
// taken out of the arguments: each round runs every benchmark named on the
// command line once, in the order registered, so our arm and the peer's
// alternate and each pair shares the machine's state of the moment.
inline int TakeRounds(int& argc, char** argv)
{
    int rounds = 5;
    int kept = 1;
    const std::string flag = "--benchmark_repetitions=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], flag.c_str(), flag.size()) == 0)
            rounds = std::max(5, std::atoi(argv[i] + flag.size()));
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    return rounds;
}

// The benchmarks named on the command line, after a first download: the
// trust bundle is built on first use, not part of any measurement.
inline void RunTransferBenchmarks(int& argc, char** argv, CRunCollector& collector)
{
    const CJob warm = Many("warm");
    HaulDownload({warm.urls[0]}, {warm.files[0]});
    AllThere({warm.files[0]}, kManyBytes);
    const int rounds = TakeRounds(argc, argv);
    benchmark::Initialize(&argc, argv);
    for (int round = 0; round < rounds; ++round)
        benchmark::RunSpecifiedBenchmarks(&collector);
}

// The paired figures of Haul/<large> against Curl/<large> and of
// Haul/<small> against Curl/<small>, one per repetition.
struct CTransferFigures {
    std::vector<double> largeRate;     // curl's time / ours
    std::vector<double> smallTime;     // our time / curl's
    std::vector<double> largeGrowth;   // KiB
    std::vector<double> smallGrowth;   // KiB
    std::vector<double> largeRateBare; // the same against curl without its syncfs
    std::vector<double> smallTimeBare;

    CTransferFigures(const CRunCollector& c, const std::string& large, const std::string& small)
        : largeRate(Ratios(c.Get("Curl/" + large, "seconds"), c.Get("Haul/" + large, "seconds"))),
          smallTime(Ratios(c.Get("Haul/" + small, "seconds"), c.Get("Curl/" + small, "seconds"))),
          largeGrowth(c.Get("Haul/" + large, "peak_rss_growth_KiB")),
          smallGrowth(c.Get("Haul/" + small, "peak_rss_growth_KiB")),
          largeRateBare(Ratios(c.Get("Curl/" + large, "curl_only_s"), c.Get("Haul/" + large, "seconds"))),
          smallTimeBare(Ratios(c.Get("Haul/" + small, "seconds"), c.Get("Curl/" + small, "curl_only_s")))
    {
    }
};

// One run per repetition, in real time, with the min beside the aggregates.
inline void OneRunEach(benchmark::internal::Benchmark* b)
{
    b->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", Min);
}

// Our side: the job through the flat interface, with the growth of the peak
// RSS (VmHWM, reset before the run) over the RSS at its start.
inline void Haul(benchmark::State& state, CJob (*make)(const char*))
{
    const CJob job = make("haul");
    long growth = 0;
    for (auto _ : state) {
        ResetPeakRss();
        const long rss = StatusKb("VmRSS:");
        const bool ok = HaulDownload(job.urls, job.files);
        growth = std::max(growth, StatusKb("VmHWM:") - rss);
        if (!Whole(state, job, ok, "download failed"))
            break;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * job.size * job.files.size()));
    state.counters["peak_rss_growth_KiB"] = static_cast<double>(growth);
}

// The file system of `folder` written out (syncfs): what the peer does to
// make its files durable, once for all of them rather than file by file.
inline void SyncFolderFs(const std::string& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::syncfs(fd);
        ::close(fd);
    }
}

// curl's side: libcurl in this process with one handle kept across runs
// (the peer of the agent's kept connections), fetching the files one after
// another, then one syncfs of the file system they are on.
inline void Curl(benchmark::State& state, CJob (*make)(const char*))
{
    const CJob job = make("curl");
    static CKeptCurl curl(TransferEnv().caFile);
    double curlOnly = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        bool ok = true;
        for (std::size_t i = 0; ok && i < job.files.size(); ++i)
            ok = curl.Fetch(job.urls[i], job.files[i]);
        curlOnly += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // What the client guarantees before it reports: the files on disk.
        SyncFolderFs(TransferEnv().work);
        if (!Whole(state, job, ok, "curl failed"))
            break;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * job.size * job.files.size()));
    // curl's own time, without the syncfs that the client's guarantee adds.
    state.counters["curl_only_s"] = curlOnly / static_cast<double>(state.iterations());
}

} // namespace QvBench
