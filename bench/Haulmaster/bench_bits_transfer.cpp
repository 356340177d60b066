// Downloads through background jobs (the flat interface's DownloadFiles and
// RunSync with job type 1, synchronous) beside `curl --parallel
// --parallel-max 40`, both from the same management-server fixture over
// local HTTPS. The server runs in a child process, so this process's peak
// memory is the client's and its transfer service's alone.
//
// - Large/*: 40 files of 32 MiB (sparse, QV_BENCH_BYTES overrides the size)
//   in one job; rate, and the growth of the peak RSS (VmHWM, reset before
//   the run) over the RSS at its start. Target: at least 0.9x curl's rate.
// - Small/*: 200 files of 50 KiB (random bytes) in one job. Target: at most
//   1.5x curl's time.
//
// The files are made at start in a folder beside the build's bin folder
// (not tmpfs) and removed at the end.
//
// Run: bench_bits_transfer --benchmark_repetitions=3. A summary with min
// and median ratios follows the table.
#include "transfers/HaulmasterExports.h"

#include "tests/support/HttpTestFixture.h"
#include "tests/support/ManagementServer.h"
#include "tests/support/TempRoot.h"
#include "utilities/DirSettingUtils.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr int kManyFiles = 200;
constexpr size_t kManyBytes = 50 * 1024;
constexpr int kLargeFiles = 40;

uint64_t BlobBytes()
{
    const char* v = std::getenv("QV_BENCH_BYTES");
    return v ? std::strtoull(v, nullptr, 10) : (32ull << 20);
}

long StatusKb(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(key);
    while (std::getline(status, line)) {
        if (line.compare(0, n, key) == 0)
            return std::strtol(line.c_str() + n, nullptr, 10);
    }
    return 0;
}

void ResetPeakRss()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

struct CEnv {
    std::string base, served, work, caFile;
    std::string url; // https://127.0.0.1:<port>
    pid_t server = -1;
    int keepAlive = -1;
};
CEnv g_env;

void StartServer(const QvTest::CPemPair& leaf)
{
    int ports[2], keep[2];
    if (::pipe2(ports, O_CLOEXEC) != 0 || ::pipe2(keep, O_CLOEXEC) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ports[0]);
        ::close(keep[1]);
        QvTest::CManagementServer server(g_env.served, leaf);
        const uint16_t port = server.Port();
        if (::write(ports[1], &port, sizeof port) != sizeof port)
            ::_exit(1);
        char c;
        while (::read(keep[0], &c, 1) > 0) {
        }
        ::_exit(0);
    }
    ::close(ports[1]);
    ::close(keep[0]);
    uint16_t port = 0;
    if (pid < 0 || ::read(ports[0], &port, sizeof port) != sizeof port) {
        std::fprintf(stderr, "bench_bits_transfer: the server did not start\n");
        std::exit(1);
    }
    ::close(ports[0]);
    g_env.server = pid;
    g_env.keepAlive = keep[1];
    g_env.url = "https://127.0.0.1:" + std::to_string(port);
}

void MakeFiles()
{
    std::filesystem::create_directories(g_env.served + "/many");
    std::filesystem::create_directories(g_env.served + "/large");
    for (int i = 0; i < kLargeFiles; ++i) {
        const std::string blob = g_env.served + "/large/" + std::to_string(i);
        const int fd = ::open(blob.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(BlobBytes())) != 0) {
            std::perror("blob");
            std::exit(1);
        }
        ::close(fd);
    }
    std::mt19937_64 random(42);
    std::string bytes(kManyBytes, '\0');
    for (int i = 0; i < kManyFiles; ++i) {
        for (size_t at = 0; at + 8 <= bytes.size(); at += 8) {
            const uint64_t v = random();
            std::memcpy(&bytes[at], &v, 8);
        }
        QvTest::WriteFileBytes(g_env.served + "/many/" + std::to_string(i), bytes);
    }
}

void Setup()
{
    char exe[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    const std::filesystem::path bin = n > 0 ? std::filesystem::path(exe).parent_path() : std::filesystem::current_path();
    g_env.base = (bin.parent_path() / ("bench-bits." + std::to_string(::getpid()))).string();
    g_env.served = g_env.base + "/served";
    g_env.work = g_env.base + "/work";
    const std::string root = g_env.base + "/root";
    std::filesystem::create_directories(g_env.work);
    ::chmod(g_env.base.c_str(), 0755);
    setenv("QUORVANE_ROOT", root.c_str(), 1);
    QvTest::UnsetProxyVariables();
    const QvTest::CPemPair ca = QvTest::WriteTestCaBundle(root, "Bench Root");
    const QvTest::CPemPair leaf = QvTest::MakeTestLeaf(ca, "127.0.0.1", "IP:127.0.0.1");
    g_env.caFile = root + "/etc/ssl/certs/ca-certificates.crt";
    CDirSettingUtils::SetBaseDir(W(root + "/base/"));
    // The background jobs keep their state under the data folder's Cfg.
    std::filesystem::create_directories(root + "/base/Cfg");
    MakeFiles();
    StartServer(leaf);
}

// One synchronous job of job type 1 (background jobs) through the flat interface.
bool HaulDownload(const std::vector<std::string>& urls, const std::vector<std::string>& files)
{
    int id = 0;
    if (!InitClient(&id))
        return false;
    std::vector<std::wstring> src, dst;
    for (size_t i = 0; i < urls.size(); ++i) {
        src.push_back(W(urls[i]));
        dst.push_back(W(files[i]));
    }
    std::vector<const wchar_t*> s, d;
    for (size_t i = 0; i < src.size(); ++i) {
        s.push_back(src[i].c_str());
        d.push_back(dst[i].c_str());
    }
    const bool ok = SetSyncFlag(id, 1) && SetJobType(id, 1) &&
                    DownloadFiles(id, s.data(), d.data(), static_cast<int>(s.size())) && RunSync(id);
    UninitClient(id);
    return ok;
}

bool RunCurl(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int status = 0;
    // curl's parallel mode prints its progress despite -s.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return false;
    if (::waitpid(pid, &status, 0) != pid)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::string> CurlBase()
{
    return {"curl", "-s", "-f", "--cacert", g_env.caFile, "--noproxy", "*"};
}

bool AllThere(const std::vector<std::string>& files, uint64_t size)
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

CJob Large(const char* who)
{
    CJob job;
    job.size = BlobBytes();
    for (int i = 0; i < kLargeFiles; ++i) {
        job.urls.push_back(g_env.url + "/large/" + std::to_string(i));
        job.files.push_back(g_env.work + "/" + who + "-large-" + std::to_string(i));
    }
    return job;
}

CJob Many(const char* who)
{
    CJob job;
    job.size = kManyBytes;
    for (int i = 0; i < kManyFiles; ++i) {
        job.urls.push_back(g_env.url + "/many/" + std::to_string(i));
        job.files.push_back(g_env.work + "/" + who + "-many-" + std::to_string(i));
    }
    return job;
}

void Haul(benchmark::State& state, CJob (*make)(const char*))
{
    const CJob job = make("haul");
    long growth = 0;
    for (auto _ : state) {
        ResetPeakRss();
        const long rss = StatusKb("VmRSS:");
        const bool ok = HaulDownload(job.urls, job.files);
        growth = std::max(growth, StatusKb("VmHWM:") - rss);
        state.PauseTiming();
        const bool whole = AllThere(job.files, job.size);
        state.ResumeTiming();
        if (!ok || !whole) {
            state.SkipWithError("download failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * job.size * job.files.size()));
    state.counters["peak_rss_growth_KiB"] = static_cast<double>(growth);
}

void Curl(benchmark::State& state, CJob (*make)(const char*))
{
    const CJob job = make("curl");
    std::vector<std::string> args = CurlBase();
    if (job.files.size() > 1)
        args.insert(args.end(), {"--parallel", "--parallel-max", "40"});
    for (size_t i = 0; i < job.files.size(); ++i)
        args.insert(args.end(), {"-o", job.files[i], job.urls[i]});
    double curlOnly = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const bool ok = RunCurl(args);
        curlOnly += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // What the client guarantees before it renames: the data on disk.
        for (const auto& f : job.files) {
            const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                ::fsync(fd);
                ::close(fd);
            }
        }
        state.PauseTiming();
        const bool whole = AllThere(job.files, job.size);
        state.ResumeTiming();
        if (!ok || !whole) {
            state.SkipWithError("curl failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * job.size * job.files.size()));
    // curl's own time, without the fsync that the client's guarantee adds.
    state.counters["curl_only_s"] = curlOnly / static_cast<double>(state.iterations());
}

double Min(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

class CCollector : public benchmark::ConsoleReporter {
public:
    std::map<std::string, std::map<std::string, std::vector<double>>> values;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0)
                continue;
            std::string name = run.run_name.function_name;
            if (!run.run_name.args.empty())
                name += "/" + run.run_name.args;
            auto& m = values[name];
            m["seconds"].push_back(run.real_accumulated_time / static_cast<double>(run.iterations));
            for (const auto& c : run.counters)
                m[c.first].push_back(c.second.value);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::vector<double> Get(const std::string& name, const std::string& metric)
    {
        return values[name][metric];
    }
};

// Paired ratios a[i] / b[i] of the repetitions run side by side.
std::vector<double> Ratios(const std::vector<double>& a, const std::vector<double>& b)
{
    std::vector<double> r;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        r.push_back(b[i] > 0 ? a[i] / b[i] : 0);
    return r;
}

} // namespace

static auto* const kMin = +[](const std::vector<double>& v) { return Min(v); };

BENCHMARK_CAPTURE(Haul, Large, &Large)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", kMin);
BENCHMARK_CAPTURE(Curl, Large, &Large)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", kMin);
BENCHMARK_CAPTURE(Haul, Small, &Many)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", kMin);
BENCHMARK_CAPTURE(Curl, Small, &Many)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", kMin);

int main(int argc, char** argv)
{
    Setup();
    // The trust bundle is built on first use: not part of any measurement.
    {
        const CJob warm = Many("warm");
        HaulDownload({warm.urls[0]}, {warm.files[0]});
        AllThere({warm.files[0]}, kManyBytes);
    }
    benchmark::Initialize(&argc, argv);
    CCollector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);

    // Rate ratio = curl's time / ours; the small-files ratio = our time / curl's.
    const auto largeRate = Ratios(collector.Get("Curl/Large", "seconds"), collector.Get("Haul/Large", "seconds"));
    const auto smallTime = Ratios(collector.Get("Haul/Small", "seconds"), collector.Get("Curl/Small", "seconds"));
    const auto largeGrowth = collector.Get("Haul/Large", "peak_rss_growth_KiB");
    const auto smallGrowth = collector.Get("Haul/Small", "peak_rss_growth_KiB");
    const auto largeRateBare = Ratios(collector.Get("Curl/Large", "curl_only_s"), collector.Get("Haul/Large", "seconds"));
    const auto smallTimeBare = Ratios(collector.Get("Haul/Small", "seconds"), collector.Get("Curl/Small", "curl_only_s"));
    std::printf("\nsummary over %zu repetition(s): min / median\n", largeRate.size());
    std::printf("  %d files of %llu MiB: rate vs curl --parallel-max 40  %.2fx / %.2fx (target >= 0.90x)\n",
                kLargeFiles, static_cast<unsigned long long>(BlobBytes() >> 20), Min(largeRate), Median(largeRate));
    std::printf("  %d files of 50 KiB: time vs curl --parallel-max 40  %.2fx / %.2fx (target <= 1.5x)\n", kManyFiles,
                Min(smallTime), Median(smallTime));
    std::printf("  peak RSS growth: large %.1f / %.1f MiB, small %.1f / %.1f MiB\n", Min(largeGrowth) / 1024,
                Median(largeGrowth) / 1024, Min(smallGrowth) / 1024, Median(smallGrowth) / 1024);
    std::printf("  the same against curl without the fsync of its files: rate %.2fx / %.2fx, %d files %.2fx / %.2fx\n",
                Min(largeRateBare), Median(largeRateBare), kManyFiles, Min(smallTimeBare), Median(smallTimeBare));

    ::close(g_env.keepAlive);
    int status = 0;
    ::waitpid(g_env.server, &status, 0);
    std::error_code ec;
    std::filesystem::remove_all(g_env.base, ec);
    return 0;
}
