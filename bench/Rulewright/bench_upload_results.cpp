// The router's upload of queued script results against the curl command
// line posting the same body, both to one HTTP test server that runs in a
// child process (so this process's time and memory are the upload's own):
// - BM_Upload_10k, BM_Upload_100k: N results queued (untimed, one commit)
//   in the encrypted agent database, then CRouter::UploadActionResult: the rows read and
//   marked, the ActionResult document built, its SHA-1, the request
//   context, the post through the real file request manager library and
//   the removal of the rows. Peak memory: the growth of the peak RSS
//   (VmHWM, reset before the upload) over the RSS at its start, after the
//   pages freed by the untimed queueing went back to the system (else the
//   upload reuses them unseen and the growth under-states its peak).
// - BM_Curl_<size>: `curl --data-binary @body` of the body that BM_Upload
//   delivered (the server keeps the last one per N), run through
//   /usr/bin/time for curl's own peak RSS.
// - BM_ReadBuildHash_<size>: the router's own share of BM_Upload (rows marked
//   and read, document built, SHA-1), without the post; counters give each
//   step's time (mark, list, build, free_rows, hash).
// Ratios at the end: time against curl's (target: within 2x) and the
// upload's peak growth against the body (target: under 3x).
//
// Run: bench_upload_results --benchmark_repetitions=3
#include "bench/support/BenchSupport.h"
#include "Common/HAULProxy.h"
#include "Common/RequestContext.h"
#include "dataaccess/DAOFactory.h"
#include "dataaccess/IScriptResultQueueDAO.h"
#include "dataaccess/IUserProfileEntryDAO.h"
#include "dataaccess/ScriptResultQueue.h"
#include "dataaccess/UserProfileEntry.h"
#include "engine/Repository2.h"
#include "engine/router/Router.h"
#include "platform/text/Utf.h"
#include "tests/support/HttpTestServer.h"
#include "utilities/DirSettingUtils.h"
#include "utilities/ProxyHelper.h"
#include "utilities/SHA1.h"

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <map>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Text = QVN::basic_stringex<wchar_t>;

std::string g_scratch;
std::string g_bodies; // made before the server's fork, removed at the end
std::string g_url; // "http://127.0.0.1:<port>"
std::map<std::string, double> g_peakRatio;

Vaultrow::CDAOFactory& Factory() { return CBedrockSingleton<Vaultrow::CDAOFactory>::Instance(); }

using QvBench::StatusKb;

// Freed heap pages go back first: the upload's allocations must show in the
// peak, not land unseen in pages the queueing left resident.
void ResetPeakRss()
{
    ::malloc_trim(0);
    QvBench::ResetPeakRss();
}

std::string BodyPath(long n) { return g_bodies + "/body-" + std::to_string(n) + ".bin"; }

// The server keeps the last body posted to "/upload/<n>" as body-<n>.bin.
bool StartServer(QvBench::CServerChild& server)
{
    const bool started = server.Start(1, [](const QvBench::CServerChild::Ready& ready) {
        QvTest::CHttpTestServer http([](const QvTest::CHttpRequest& q) {
            if (q.target.compare(0, 8, "/upload/") == 0)
                std::ofstream(BodyPath(std::atol(q.target.c_str() + 8)), std::ios::binary) << q.body;
            QvTest::CHttpResponse r;
            r.body = "<Response Status=\"true\"/>";
            return r;
        });
        ready({http.Port()});
    });
    if (started)
        g_url = "http://127.0.0.1:" + std::to_string(server.Port());
    return started;
}

// N results as script threads queue them: ids, a result text of ~120
// characters with markup to escape.
void QueueResults(long n)
{
    Vaultrow::IScriptResultQueueDAO::ResultList rows;
    rows.reserve(static_cast<std::size_t>(n));
    QVN::_QvnTM modified{};
    modified.year = 2025;
    modified.month = 6;
    modified.day = 1;
    modified.hour = 10;
    for (long i = 0; i < n; ++i) {
        const std::wstring id = L"9b2f6c1e-4d3a-4f8e-a1b2-" + std::to_wstring(100000000000 + i);
        rows.push_back(boost::make_shared<Vaultrow::CScriptResultQueue>(
            Text(id), static_cast<int>(i % 7 + 1), Text(L"check_" + std::to_wstring(i % 50) + L".lua"),
            Text(L"disk C: free 42% <ok> & service 'wardkeep' running; last run 2025-06-01 10:00:00, " +
                 std::to_wstring(i)),
            i % 13 ? 0 : -1005, 0, 1, 1, 1, modified, Text(L"0")));
    }
    if (!Factory().GetScriptResultQueueDAO()->Save(rows))
        std::fprintf(stderr, "bench_upload_results: queueing failed\n");
}

// The scratch root's log lines on stderr, when a run went wrong.
void DumpLog()
{
    for (const auto& entry : std::filesystem::directory_iterator(g_scratch))
        if (entry.path().filename().string().compare(0, 3, "out") == 0) {
            std::ifstream in(entry.path());
            std::string line;
            while (std::getline(in, line))
                std::fprintf(stderr, "%s\n", line.c_str());
        }
}

void BM_Upload(benchmark::State& state)
{
    const long n = state.range(0);
    CRouter router;
    double growth = 0;
    double body = 0;
    for (auto _ : state) {
        QueueResults(n);
        std::map<std::wstring, std::wstring> vars = {
            {L"SERVER", Platform::Utf8ToWide(g_url + "/upload/" + std::to_string(n))}, {L"CRC", L""}};
        ResetPeakRss();
        const long rss = StatusKb("VmRSS:");
        const auto start = std::chrono::steady_clock::now();
        const bool sent = router.UploadActionResult(vars);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        if (!sent) {
            state.SkipWithError("the upload failed");
            break;
        }
        growth = std::max(growth, (StatusKb("VmHWM:") - rss) * 1024.0);
        std::error_code missing;
        body = static_cast<double>(std::filesystem::file_size(BodyPath(n), missing));
        if (missing) {
            DumpLog();
            state.SkipWithError("nothing reached the server (the log is on stderr)");
            break;
        }
    }
    state.counters["body_MB"] = body / 1e6;
    state.counters["peak_growth_MB"] = growth / 1e6;
    state.counters["peak_per_body"] = body > 0 ? growth / body : 0;
    g_peakRatio["BM_Upload/" + std::to_string(n)] = body > 0 ? growth / body : 0;
}

// The router's own share of BM_Upload: rows marked and read, the document
// built and hashed; no post (the rows are removed untimed).
void BM_ReadBuildHash(benchmark::State& state)
{
    const long n = state.range(0);
    double growth = 0;
    // Each step's share of the last iteration (ms): where the time goes.
    double steps[5] = {};
    for (auto _ : state) {
        QueueResults(n);
        const auto dao = Factory().GetScriptResultQueueDAO();
        ResetPeakRss();
        const long rss = StatusKb("VmRSS:");
        const auto start = std::chrono::steady_clock::now();
        auto mark = start;
        const auto lap = [&](double& step) {
            const auto now = std::chrono::steady_clock::now();
            step = std::chrono::duration<double, std::milli>(now - mark).count();
            mark = now;
        };
        dao->UpdateStatus(1, L"0");
        lap(steps[0]);
        auto rows = dao->GetScriptResultQueueList(1, L"0");
        lap(steps[1]);
        std::wstring document = CRouter::ActionResultDocument(rows, QVN::CQvnTime::GetLocalTime());
        lap(steps[2]);
        decltype(rows)().swap(rows);
        lap(steps[3]);
        std::map<std::wstring, std::wstring> crcVars;
        const bool hashed = CRouter::ComputeDataCrc(document, crcVars);
        benchmark::DoNotOptimize(crcVars);
        lap(steps[4]);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        growth = std::max(growth, (StatusKb("VmHWM:") - rss) * 1024.0);
        dao->Remove(1, L"0");
        if (!hashed) {
            state.SkipWithError("no document");
            break;
        }
    }
    state.counters["peak_growth_MB"] = growth / 1e6;
    const char* names[] = {"mark_ms", "list_ms", "build_ms", "free_rows_ms", "hash_ms"};
    for (int i = 0; i < 5; ++i)
        state.counters[names[i]] = steps[i];
}

void BM_Curl(benchmark::State& state)
{
    const long n = state.range(0);
    const std::string data = "@" + BodyPath(n);
    const std::string url = g_url + "/curl/" + std::to_string(n);
    // Through /usr/bin/time: a child spawned from this large process would
    // report this process's RSS as its own peak.
    const std::string peakFile = g_bodies + "/curl-peak.txt";
    const std::vector<std::string> args = {"/usr/bin/time", "-f", "%M", "-o", peakFile, "curl", "-s", "-o", "/dev/null",
                                           "-H", "Expect:", "--data-binary", data, url};
    long peakKb = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const bool ok = QvBench::RunCommand(args).ok;
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        if (!ok) {
            state.SkipWithError("curl failed");
            break;
        }
        std::ifstream peak(peakFile);
        long kb = 0;
        peak >> kb;
        peakKb = std::max(peakKb, kb);
    }
    state.counters["curl_peak_rss_MB"] = peakKb * 1024.0 / 1e6;
}

void Options(benchmark::internal::Benchmark* b)
{
    b->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
}

std::string HaulmasterLibrary()
{
    return (QvBench::BuildFolder() / "lib" / "libHaulmaster.so").string();
}

void Prepare(const QvBench::CScratchRoot& root)
{
    root.WriteMachineId();
    root.Folder("base");
    CDirSettingUtils::SetBaseDir(Platform::Utf8ToWide(root.Path() + "/base/"));
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"})
        ::unsetenv(name);
    UTILS::IProxyHelper::Create()->SetUseDirect();
    CHAULProxy::UseLibraryForTests(HaulmasterLibrary());
    const auto profile = Factory().GetUserProfileEntryDAO();
    profile->Save(boost::make_shared<Vaultrow::CUserProfileEntry>(Text(L"UserID"), Text(L"user-7")));
    profile->Save(boost::make_shared<Vaultrow::CUserProfileEntry>(Text(L"DeviceID"), Text(L"dev-9")));
    std::map<std::wstring, std::wstring> contexts;
    BuildRequestContexts(contexts);
    Text context(contexts[kScriptResultRequest]);
    CBedrockSingleton<CRepository2>::Instance().SetPolicy(L"UPDATE_PLC", L"SCRIPT_RESULT_REQUEST", context);
}

} // namespace

int main(int argc, char** argv)
{
    g_bodies = QvBench::MakeScratchFolder("bench_upload_bodies");
    QvBench::CServerChild server;
    if (g_bodies.empty() || !StartServer(server)) {
        std::fprintf(stderr, "bench_upload_results: the server did not start\n");
        return 1;
    }
    QvBench::CScratchRoot root("bench_upload_results", std::getenv("QV_BENCH_DEBUG") ? "DEBUG" : "WARN");
    if (!root.Made())
        return 1;
    g_scratch = root.Path();
    Prepare(root);
    // Upload first: curl posts the body that the upload of that size
    // delivered. One name per size, for the ratios.
    for (const long n : {10000L, 100000L}) {
        const std::string size = n == 10000 ? "10k" : "100k";
        benchmark::RegisterBenchmark(("BM_Upload_" + size).c_str(), BM_Upload)->Apply(Options)->Arg(n);
        benchmark::RegisterBenchmark(("BM_ReadBuildHash_" + size).c_str(), BM_ReadBuildHash)->Apply(Options)->Arg(n);
        benchmark::RegisterBenchmark(("BM_Curl_" + size).c_str(), BM_Curl)->Apply(Options)->Arg(n);
    }
    benchmark::Initialize(&argc, argv);
    QvBench::CTimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio("upload/curl, 10k results", "BM_Upload_10k", "BM_Curl_10k", "target: within 2x");
    reporter.PrintRatio("upload/curl, 100k results", "BM_Upload_100k", "BM_Curl_100k", "target: within 2x");
    reporter.PrintRatio("read+build+hash/curl, 10k results", "BM_ReadBuildHash_10k", "BM_Curl_10k",
                        "the router's own share");
    reporter.PrintRatio("read+build+hash/curl, 100k results", "BM_ReadBuildHash_100k", "BM_Curl_100k",
                        "the router's own share");
    for (const auto& [name, ratio] : g_peakRatio)
        std::printf("%s: peak RSS growth / body = %.2f (target: under 3)\n", name.c_str(), ratio);
    benchmark::Shutdown();
    server.Stop();
    std::error_code ignored;
    std::filesystem::remove_all(g_bodies, ignored);
    return 0;
}
