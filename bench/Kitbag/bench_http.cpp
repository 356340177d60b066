// Download throughput of CHttpClient against the curl command line, over
// loopback HTTP and HTTPS from the same in-process server, and the client's
// peak memory while it downloads (the body streams to a file).
//
// Run: bench_http [--benchmark_...]; QV_BENCH_BYTES overrides the 1 GiB size.
#include "utilities/HttpClient.h"

#include "tests/support/HttpTestServer.h"
#include "tests/support/TempRoot.h"
#include "utilities/CertMgr.h"
#include "utilities/DirSettingUtils.h"
#include "utilities/ProxyHelper.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

uint64_t Bytes()
{
    const char* v = std::getenv("QV_BENCH_BYTES");
    return v ? std::strtoull(v, nullptr, 10) : (1ull << 30);
}

long RssKb()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> value;
            return value;
        }
        status.ignore(1 << 10, '\n');
    }
    return 0;
}

struct CEnv {
    std::unique_ptr<QvTest::CTempDir> root;
    std::string work; // on tmpfs when there is one, so the disk does not decide
    std::string caFile;
    std::unique_ptr<QvTest::CHttpTestServer> http, https;
};

CEnv& Env()
{
    static CEnv env = [] {
        CEnv e;
        e.root = std::make_unique<QvTest::CTempDir>();
        setenv("QUORVANE_ROOT", e.root->Path().c_str(), 1);
        const QvTest::CPemPair ca = QvTest::MakeTestCa("Bench Root");
        const QvTest::CPemPair leaf = QvTest::MakeTestLeaf(ca, "127.0.0.1", "IP:127.0.0.1");
        std::filesystem::create_directories(e.root->Path() + "/etc/ssl/certs");
        e.caFile = e.root->Path() + "/etc/ssl/certs/ca-certificates.crt";
        QvTest::WriteFileBytes(e.caFile, ca.cert);
        const std::string base = e.root->Path() + "/base/";
        CDirSettingUtils::SetBaseDir(std::wstring(base.begin(), base.end()));
        for (const char* n : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"})
            unsetenv(n);
        e.work = std::filesystem::exists("/dev/shm") ? "/dev/shm/qvbench." + std::to_string(::getpid())
                                                     : e.root->Path() + "/work";
        std::filesystem::create_directories(e.work);
        const uint64_t size = Bytes();
        auto handler = [size](const QvTest::CHttpRequest&) {
            QvTest::CHttpResponse r;
            r.streamBytes = size;
            r.chunkBytes = 1 << 20;
            return r;
        };
        e.http = std::make_unique<QvTest::CHttpTestServer>(handler);
        e.https = std::make_unique<QvTest::CHttpTestServer>(handler, leaf.cert, leaf.key);
        return e;
    }();
    return env;
}

std::map<std::string, double> g_rate;   // MiB/s by benchmark
std::map<std::string, long> g_peakKb;   // client's peak RSS growth

void CheckSize(benchmark::State& state, const std::string& file)
{
    std::error_code ec;
    if (std::filesystem::file_size(file, ec) != Bytes())
        state.SkipWithError("wrong size downloaded");
    std::filesystem::remove(file, ec);
}

void Client(benchmark::State& state, bool tls)
{
    CEnv& env = Env();
    const std::string url = (tls ? env.https : env.http)->Url("/blob");
    const std::string file = env.work + "/client.bin";
    long peak = 0;
    for (auto _ : state) {
        const long base = RssKb();
        std::atomic<bool> done{false};
        std::atomic<long> high{base};
        std::thread sampler([&] {
            while (!done) {
                high = std::max(high.load(), RssKb());
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        CHttpClient client;
        const int rc = client.DownloadFile(std::wstring(url.begin(), url.end()), std::wstring(file.begin(), file.end()));
        done = true;
        sampler.join();
        peak = std::max(peak, high.load() - base);
        if (rc != CHttpClient::REQUEST_SUCCESSFUL)
            state.SkipWithError("download failed");
        state.PauseTiming();
        CheckSize(state, file);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Bytes()));
    state.counters["peak_rss_growth_KiB"] = static_cast<double>(peak);
    g_peakKb[tls ? "https" : "http"] = peak;
}

void Curl(benchmark::State& state, bool tls)
{
    CEnv& env = Env();
    const std::string url = (tls ? env.https : env.http)->Url("/blob");
    const std::string file = env.work + "/curl.bin";
    for (auto _ : state) {
        std::vector<std::string> args = {"curl", "-s", "-f", "-o", file, "--cacert", env.caFile, "--noproxy", "*", url};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        int status = 0;
        if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0 || waitpid(pid, &status, 0) != pid ||
            !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            state.SkipWithError("curl failed");
        state.PauseTiming();
        CheckSize(state, file);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Bytes()));
}

class CRateReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            const double seconds = run.GetAdjustedRealTime() / 1e9 * (run.time_unit == benchmark::kMillisecond ? 1e6 : 1);
            if (seconds > 0 && !run.error_occurred)
                g_rate[run.benchmark_name().substr(0, run.benchmark_name().find("/iterations"))] =
                    Bytes() / seconds / (1 << 20);
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

BENCHMARK_CAPTURE(Client, http, false)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(Curl, http, false)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(Client, https, true)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(Curl, https, true)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CRateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("\n%-6s %14s %14s %8s %18s\n", "proto", "client MiB/s", "curl MiB/s", "ratio", "client peak KiB");
    for (const char* proto : {"http", "https"}) {
        const double client = g_rate["Client/" + std::string(proto)];
        const double curl = g_rate["Curl/" + std::string(proto)];
        std::printf("%-6s %14.1f %14.1f %8.3f %18ld\n", proto, client, curl, curl > 0 ? client / curl : 0.0,
                    g_peakKb[proto]);
    }
    std::error_code ec;
    std::filesystem::remove_all(Env().work, ec);
    UTILS::ICertMgr::Destroy();
    return 0;
}
