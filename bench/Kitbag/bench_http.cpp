// CHttpClient against the curl command line, both talking to the same
// HTTP/HTTPS test server, which runs in a child process so that this
// process's CPU time and peak memory are the client's alone.
//
// - Small/*: 100 small HTTPS requests (a fresh client each) with a trust
//   bundle as large as the system's (its CA bundle plus the test CA), CPU
//   time per request from getrusage (ours) and wait4 (one curl process
//   fetching the same 100 URLs with the same bundle). "warm" is the steady
//   state, beside its peer "LibcurlSmall/kept": libcurl in this process
//   with one handle kept across runs (getrusage too). "cold" makes the
//   client read the bundle again first (a new version of the file), as the
//   curl process does once per run; "closing" has the server close every
//   connection after its answer, so each request shakes hands: the server
//   counts the handshakes that resumed a session.
// - Blob/*: a 1 GiB download to a file in the build folder (not tmpfs),
//   rate and memory: ru_maxrss before/after and the growth of the peak RSS
//   (VmHWM, reset before each download) over the RSS at its start. The
//   peer is libcurl with a kept handle, flushing as DownloadFile does: a
//   temporary file synced, renamed into place, its folder synced; the time
//   its transfer alone took is reported beside it.
//
// Run: bench_http (5 repetitions unless --benchmark_repetitions says; the
// arms interleaved at random unless --benchmark_enable_random_interleaving
// says otherwise)
// QV_BENCH_BYTES overrides the 1 GiB size. A summary with min and median
// over the repetitions follows the table.
#include "utilities/HttpClient.h"

#include "bench/support/LibcurlPeer.h"
#include "bench/support/SideBySide.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/TempRoot.h"
#include "utilities/CertMgr.h"
#include "platform/product/AgentFolders.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kSmallRequests = 100;
constexpr size_t kSmallBody = 512;

uint64_t Bytes() { return QvBench::BenchBytes(1ull << 30); }

double Seconds(const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; }
double CpuSeconds(const rusage& u) { return Seconds(u.ru_utime) + Seconds(u.ru_stime); }

double ProcessCpu()
{
    rusage u {};
    ::getrusage(RUSAGE_SELF, &u);
    return CpuSeconds(u);
}

long MaxRssKb()
{
    rusage u {};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

struct CEnv {
    std::string base;   // in the build folder
    std::string work;   // downloads
    std::string bundle; // the agent's cert.pem, also given to curl
    std::string httpsSmall, httpsBlob, httpBlob;
    std::string httpsClosing; // each answer closes its connection
    std::string handshakes;   // over plain HTTP: "<TLS connections> <resumed>"

    QvBench::CServerChild server;
    size_t bundleCerts = 0;
};

CEnv g_env;

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The HTTP and HTTPS servers in a child process.
void StartServer(const QvTest::CPemPair& leaf)
{
    const bool started = g_env.server.Start(2, [&](const QvBench::CServerChild::Ready& ready) {
        const uint64_t size = Bytes();
        std::atomic<QvTest::CHttpTestServer*> tls{nullptr};
        auto handler = [size, &tls](const QvTest::CHttpRequest& q) {
            QvTest::CHttpResponse r;
            if (q.target.compare(0, 6, "/small") == 0) {
                r.body.assign(kSmallBody, 'x');
            } else if (q.target == "/closing") {
                r.body.assign(kSmallBody, 'x');
                r.headers.push_back({"Connection", "close"});
            } else if (q.target == "/handshakes") {
                const QvTest::CHttpTestServer* server = tls.load();
                r.body = server ? std::to_string(server->ConnectionCount()) + " " +
                                      std::to_string(server->ResumedHandshakeCount())
                                : std::string("0 0");
            } else {
                r.streamBytes = size;
                r.chunkBytes = 1 << 20;
            }
            return r;
        };
        QvTest::CHttpTestServer http(handler);
        QvTest::CHttpTestServer https(handler, leaf.cert, leaf.key);
        tls.store(&https);
        ready({http.Port(), https.Port()});
    });
    if (!started) {
        std::fprintf(stderr, "bench_http: the server did not start\n");
        std::exit(1);
    }
    const std::string http = std::to_string(g_env.server.Port(0));
    const std::string https = std::to_string(g_env.server.Port(1));
    g_env.httpBlob = "http://127.0.0.1:" + http + "/blob";
    g_env.httpsBlob = "https://127.0.0.1:" + https + "/blob";
    g_env.httpsSmall = "https://127.0.0.1:" + https + "/small";
    g_env.httpsClosing = "https://127.0.0.1:" + https + "/closing";
    g_env.handshakes = "http://127.0.0.1:" + http + "/handshakes";
}

void Setup()
{
    g_env.base = (QvBench::BuildFolder() / ("bench-http." + std::to_string(::getpid()))).string();
    g_env.work = g_env.base + "/work";
    const std::string root = g_env.base + "/root";
    std::filesystem::create_directories(g_env.work);
    std::filesystem::create_directories(root + "/etc/ssl/certs");
    ::chmod(g_env.base.c_str(), 0755);
    setenv("QUORVANE_ROOT", root.c_str(), 1);
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "no_proxy", "NO_PROXY"})
        unsetenv(name);

    const QvTest::CPemPair ca = QvTest::MakeTestCa("Bench Root");
    const QvTest::CPemPair leaf = QvTest::MakeTestLeaf(ca, "127.0.0.1", "IP:127.0.0.1");
    // As large as the machine's own trust store: the system bundle, then ours.
    const std::string system = ReadAll("/etc/ssl/certs/ca-certificates.crt");
    QvTest::WriteFileBytes(root + "/etc/ssl/certs/ca-certificates.crt", system + ca.cert);
    const std::string baseDir = root + "/base/";
    UTILS::ICertMgr::SetLogsFolder(Platform::CAgentFolders::FromBase(baseDir).Logs());
    const std::wstring bundle = UTILS::ICertMgr::Create()->GetCertPath(); // writes it
    g_env.bundle.assign(bundle.begin(), bundle.end());
    const std::string text = ReadAll(g_env.bundle);
    for (size_t at = text.find("BEGIN CERTIFICATE"); at != std::string::npos; at = text.find("BEGIN CERTIFICATE", at + 1))
        ++g_env.bundleCerts;
    StartServer(leaf);
}

// A new version of the bundle with the same content: the client reads and
// parses it again, as a curl process does once.
void TouchBundle()
{
    const timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    ::utimensat(AT_FDCWD, g_env.bundle.c_str(), now, 0);
}

std::vector<std::string> CurlBase()
{
    return {"curl", "-s", "-f", "--cacert", g_env.bundle, "--noproxy", "*"};
}

// TLS handshakes the server has seen so far, and how many resumed a session.
std::pair<double, double> Handshakes()
{
    CHttpClient client;
    unsigned char* data = nullptr;
    unsigned long length = 0;
    long status = 0;
    const std::wstring url(g_env.handshakes.begin(), g_env.handshakes.end());
    std::pair<double, double> n{0, 0};
    if (client.Download(url, &data, length, nullptr, 0, nullptr, nullptr, status) == CHttpClient::REQUEST_SUCCESSFUL) {
        const std::string text(reinterpret_cast<char*>(data), length);
        std::sscanf(text.c_str(), "%lf %lf", &n.first, &n.second);
    }
    std::free(data);
    return n;
}

void CountHandshakes(benchmark::State& state, const std::pair<double, double>& before, int iterations)
{
    const std::pair<double, double> after = Handshakes();
    state.counters["handshakes"] = (after.first - before.first) / iterations;
    state.counters["resumed"] = (after.second - before.second) / iterations;
}

// closing: every answer closes its connection, so every request shakes
// hands, resuming the session of an earlier one where it may.
void ClientSmall(benchmark::State& state, bool cold, bool closing)
{
    const std::string& url8 = closing ? g_env.httpsClosing : g_env.httpsSmall;
    const std::wstring url(url8.begin(), url8.end());
    double cpu = 0;
    const std::pair<double, double> handshakes = Handshakes();
    for (auto _ : state) {
        if (cold)
            TouchBundle();
        const double before = ProcessCpu();
        for (int i = 0; i < kSmallRequests; ++i) {
            CHttpClient client;
            unsigned char* data = nullptr;
            unsigned long length = 0;
            long status = 0;
            const int rc = client.Download(url, &data, length, nullptr, 0, nullptr, nullptr, status);
            std::free(data);
            if (rc != CHttpClient::REQUEST_SUCCESSFUL || length != kSmallBody) {
                state.SkipWithError("request failed");
                break;
            }
        }
        cpu += ProcessCpu() - before;
    }
    state.counters["cpu_ms_per_req"] = cpu * 1e3 / kSmallRequests / static_cast<double>(state.iterations());
    CountHandshakes(state, handshakes, static_cast<int>(state.iterations()));
}

void CurlSmall(benchmark::State& state, bool closing)
{
    std::vector<std::string> args = CurlBase();
    for (int i = 0; i < kSmallRequests; ++i) {
        args.push_back("-o");
        args.push_back("/dev/null");
        args.push_back(closing ? g_env.httpsClosing : g_env.httpsSmall);
    }
    double cpu = 0;
    const std::pair<double, double> handshakes = Handshakes();
    for (auto _ : state) {
        const QvBench::CChildRun child = QvBench::RunCommand(args);
        if (!child.ok) {
            state.SkipWithError("curl failed");
            break;
        }
        cpu += CpuSeconds(child.usage);
    }
    state.counters["cpu_ms_per_req"] = cpu * 1e3 / kSmallRequests / static_cast<double>(state.iterations());
    CountHandshakes(state, handshakes, static_cast<int>(state.iterations()));
}

// The warm client's peer: one kept handle, the same URLs and bundle.
void LibcurlSmall(benchmark::State& state)
{
    static QvBench::CKeptCurl curl(g_env.bundle);
    double cpu = 0;
    const std::pair<double, double> handshakes = Handshakes();
    for (auto _ : state) {
        const double before = ProcessCpu();
        for (int i = 0; i < kSmallRequests; ++i) {
            if (!curl.Get(g_env.httpsSmall)) {
                state.SkipWithError("libcurl failed");
                break;
            }
        }
        cpu += ProcessCpu() - before;
    }
    state.counters["cpu_ms_per_req"] = cpu * 1e3 / kSmallRequests / static_cast<double>(state.iterations());
    CountHandshakes(state, handshakes, static_cast<int>(state.iterations()));
}

bool CheckSize(const std::string& file)
{
    std::error_code ec;
    const bool ok = std::filesystem::file_size(file, ec) == Bytes();
    std::filesystem::remove(file, ec);
    return ok;
}

void ClientBlob(benchmark::State& state, bool tls)
{
    const std::string& url8 = tls ? g_env.httpsBlob : g_env.httpBlob;
    const std::wstring url(url8.begin(), url8.end());
    const std::string file = g_env.work + "/client.bin";
    const long before = MaxRssKb();
    double cpu = 0;
    long growth = 0;
    for (auto _ : state) {
        QvBench::ResetPeakRss();
        const long rss = QvBench::StatusKb("VmRSS:");
        const double start = ProcessCpu();
        CHttpClient client;
        const int rc = client.DownloadFile(url, std::wstring(file.begin(), file.end()));
        cpu += ProcessCpu() - start;
        growth = std::max(growth, QvBench::StatusKb("VmHWM:") - rss);
        state.PauseTiming();
        const bool whole = CheckSize(file);
        state.ResumeTiming();
        if (rc != CHttpClient::REQUEST_SUCCESSFUL || !whole) {
            state.SkipWithError("download failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Bytes()));
    state.counters["maxrss_before_KiB"] = static_cast<double>(before);
    state.counters["maxrss_after_KiB"] = static_cast<double>(MaxRssKb());
    state.counters["peak_rss_growth_KiB"] = static_cast<double>(growth);
    state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
}

void CurlBlob(benchmark::State& state, bool tls)
{
    static QvBench::CKeptCurl curl(g_env.bundle);
    const std::string file = g_env.work + "/curl.bin";
    const std::string& url = tls ? g_env.httpsBlob : g_env.httpBlob;
    double transferOnly = 0, cpu = 0;
    for (auto _ : state) {
        const double startCpu = ProcessCpu();
        const auto start = std::chrono::steady_clock::now();
        const bool ok = curl.FetchDurably(url, file);
        transferOnly += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu += ProcessCpu() - startCpu;
        state.PauseTiming();
        const bool whole = CheckSize(file);
        state.ResumeTiming();
        if (!ok || !whole) {
            state.SkipWithError("libcurl failed");
            break;
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Bytes()));
    state.counters["curl_only_MiBps"] = transferOnly > 0 ? Bytes() * n / transferOnly / (1 << 20) : 0;
    state.counters["cpu_s"] = cpu / n;
}

using QvBench::Max;
using QvBench::Median;
using QvBench::Min;

// The rate of each download, beside its time.
class CCollector : public QvBench::CRunCollector {
protected:
    void AddDerived(const std::string& name, double seconds, Metrics& m) override
    {
        if (name.find("Blob") != std::string::npos && seconds > 0)
            m["MiBps"].push_back(Bytes() / seconds / (1 << 20));
    }
};

double SafeRatio(double a, double b) { return b > 0 ? a / b : 0; }

} // namespace

BENCHMARK_CAPTURE(ClientSmall, warm, false, false)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", QvBench::Min);
BENCHMARK_CAPTURE(ClientSmall, cold, true, false)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", QvBench::Min);
BENCHMARK(LibcurlSmall)
    ->Name("LibcurlSmall/kept")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", QvBench::Min);
BENCHMARK_CAPTURE(CurlSmall, kept, false)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", QvBench::Min);
BENCHMARK_CAPTURE(ClientSmall, closing, false, true)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", QvBench::Min);
BENCHMARK_CAPTURE(CurlSmall, closing, true)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", QvBench::Min);
BENCHMARK_CAPTURE(ClientBlob, http, false)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", QvBench::Min);
BENCHMARK_CAPTURE(CurlBlob, http, false)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", QvBench::Min);
BENCHMARK_CAPTURE(ClientBlob, https, true)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", QvBench::Min);
BENCHMARK_CAPTURE(CurlBlob, https, true)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", QvBench::Min);

int main(int argc, char** argv)
{
    Setup();
    CCollector reporter;
    if (!QvBench::RunInterleaved(argc, argv, reporter)) {
        g_env.server.Stop();
        return 2;
    }
    benchmark::Shutdown();

    double load[3] = {};
    ::getloadavg(load, 3);
    std::printf("\nbundle: %zu certificates, %ju bytes; load average %.2f %.2f %.2f\n", g_env.bundleCerts,
                static_cast<uintmax_t>(std::filesystem::file_size(g_env.bundle)), load[0], load[1], load[2]);
    std::printf("\nCPU per small HTTPS request (ms), over %zu repetitions; TLS handshakes per %d requests "
                "(closing: each answer closes its connection)\n",
                reporter.Get("CurlSmall/kept", "cpu_ms_per_req").size(), kSmallRequests);
    std::printf("%-20s %10s %10s %14s %14s %11s %9s\n", "", "min", "median", "ratio(min)", "ratio(median)",
                "handshakes", "resumed");
    const struct {
        const char* name;
        const char* peer;
    } rows[] = {{"ClientSmall/warm", "LibcurlSmall/kept"},    {"LibcurlSmall/kept", "LibcurlSmall/kept"},
                {"ClientSmall/cold", "CurlSmall/kept"},       {"CurlSmall/kept", "CurlSmall/kept"},
                {"ClientSmall/closing", "CurlSmall/closing"}, {"CurlSmall/closing", "CurlSmall/closing"}};
    for (const auto& row : rows) {
        const auto& v = reporter.Get(row.name, "cpu_ms_per_req");
        const auto& peer = reporter.Get(row.peer, "cpu_ms_per_req");
        std::printf("%-20s %10.3f %10.3f %14.2f %14.2f %11.0f %9.0f\n", row.name, Min(v), Median(v),
                    SafeRatio(Min(v), Min(peer)), SafeRatio(Median(v), Median(peer)),
                    Median(reporter.Get(row.name, "handshakes")), Median(reporter.Get(row.name, "resumed")));
    }
    std::printf("\n%ju-byte download to disk (MiB/s; libcurl, kept handle, flushing as DownloadFile does)\n",
                static_cast<uintmax_t>(Bytes()));
    std::printf("%-6s %12s %12s %12s %12s %14s %16s %16s %16s %12s\n", "proto", "client min", "client med", "curl min",
                "curl med", "ratio(median)", "curl-only med", "ratio(no sync)", "ru_maxrss KiB", "RSS growth");
    for (const char* proto : {"http", "https"}) {
        const auto& client = reporter.Get(std::string("ClientBlob/") + proto, "MiBps");
        const auto& curl = reporter.Get(std::string("CurlBlob/") + proto, "MiBps");
        const auto& curlOnly = reporter.Get(std::string("CurlBlob/") + proto, "curl_only_MiBps");
        const auto& rssBefore = reporter.Get(std::string("ClientBlob/") + proto, "maxrss_before_KiB");
        const auto& rssAfter = reporter.Get(std::string("ClientBlob/") + proto, "maxrss_after_KiB");
        const auto& growth = reporter.Get(std::string("ClientBlob/") + proto, "peak_rss_growth_KiB");
        char rss[64];
        std::snprintf(rss, sizeof rss, "%.0f->%.0f", Min(rssBefore), Max(rssAfter));
        std::printf("%-6s %12.1f %12.1f %12.1f %12.1f %14.3f %16.1f %16.3f %16s %12.0f\n", proto, Min(client),
                    Median(client), Min(curl), Median(curl), SafeRatio(Median(client), Median(curl)), Median(curlOnly),
                    SafeRatio(Median(client), Median(curlOnly)), rss, Max(growth));
    }

    g_env.server.Stop();
    std::error_code ec;
    std::filesystem::remove_all(g_env.base, ec);
    return 0;
}
