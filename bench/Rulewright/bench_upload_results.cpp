// The router's upload of queued script results against libcurl posting the
// same body in this process, both to one HTTP test server that runs in a
// child process (so this process's time and memory are the upload's own):
// - BM_UploadVsCurl/<N>: each repetition runs both arms, in alternating
//   order. The upload: N results queued (untimed, one commit) in the
//   encrypted agent database, then CRouter::UploadActionResult: the rows
//   marked and read, the ActionResult document built, its SHA-1, the
//   request context, the post through the real file request manager
//   library and the removal of the rows. The peer: the body the upload
//   delivered (a file written before the timed region) read and posted
//   with one libcurl handle kept across repetitions, as our client keeps
//   its connections. Peak memory of each arm: the growth of the peak RSS
//   (VmHWM, reset before the arm) over the RSS at its start, after the
//   pages freed by the untimed queueing went back to the system.
// - BM_ProxyPost/<N>: the same body posted through the upload proxy and the
//   library alone (as the UTF-8 text the router hands over, made untimed):
//   the library's share.
// - BM_ReadBuildHash/<N>: the router's share of the upload through the
//   list read (rows marked and read into records, document built, SHA-1)
//   without the post; counters give each step's time.
// The summary gives min and median of each arm, the paired ratios (target:
// within 2x) and the upload's peak growth against the body (target: at most
// 2: the body is built once in UTF-8 and the library holds one copy of it).
//
// Run: bench_upload_results [--benchmark_repetitions=N] (7 unless given);
// QV_BENCH_ROWS="1000,10000" sets the sizes.
#include "bench/support/BenchSupport.h"
#include "bench/support/SideBySide.h"
#include "Common/HAULProxy.h"
#include "Common/RequestContext.h"
#include "Common/UploadProxy.h"
#include "dataaccess/DAOFactory.h"
#include "dataaccess/IScriptResultQueueDAO.h"
#include "dataaccess/IUserProfileEntryDAO.h"
#include "dataaccess/ScriptResultQueue.h"
#include "dataaccess/UserProfileEntry.h"
#include "engine/Repository2.h"
#include "engine/router/Router.h"
#include "platform/text/Utf.h"
#include "tests/support/HttpTestServer.h"
#include "engine/folders/EngineFolders.h"
#include "utilities/ProxyHelper.h"

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Text = QVN::basic_stringex<wchar_t>;

std::string g_scratch;
std::string g_bodies; // made before the server's fork, removed at the end
std::string g_url; // "http://127.0.0.1:<port>"
CURL* g_curl = nullptr; // the peer's handle, kept across repetitions
std::map<long, int> g_round; // repetitions run so far per size, for the order

Vaultrow::CDAOFactory& Factory() { return CBedrockSingleton<Vaultrow::CDAOFactory>::Instance(); }

using QvBench::StatusKb;

// Freed heap pages go back first: an arm's allocations must show in the
// peak, not land unseen in pages left resident before it.
void ResetPeakRss()
{
    ::malloc_trim(0);
    QvBench::ResetPeakRss();
}

std::string BodyPath(long n) { return g_bodies + "/body-" + std::to_string(n) + ".bin"; }
std::string PeerPath(long n) { return g_bodies + "/peer-" + std::to_string(n) + ".bin"; }

// The server keeps the last body posted to "/upload/<n>" as body-<n>.bin
// and to "/curl/<n>" as peer-<n>.bin: the same work for both arms.
bool StartServer(QvBench::CServerChild& server)
{
    const bool started = server.Start(1, [](const QvBench::CServerChild::Ready& ready) {
        QvTest::CHttpTestServer http([](const QvTest::CHttpRequest& q) {
            if (q.target.compare(0, 8, "/upload/") == 0)
                std::ofstream(BodyPath(std::atol(q.target.c_str() + 8)), std::ios::binary) << q.body;
            else if (q.target.compare(0, 6, "/curl/") == 0)
                std::ofstream(PeerPath(std::atol(q.target.c_str() + 6)), std::ios::binary) << q.body;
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

struct CArm {
    bool ok = false;
    double seconds = 0;
    double growth = 0; // bytes
};

// One upload of N freshly queued results.
CArm UploadArm(CRouter& router, long n)
{
    CArm arm;
    QueueResults(n);
    std::map<std::wstring, std::wstring> vars = {
        {L"SERVER", Platform::Utf8ToWide(g_url + "/upload/" + std::to_string(n))}, {L"CRC", L""}};
    ResetPeakRss();
    const long rss = StatusKb("VmRSS:");
    const auto start = std::chrono::steady_clock::now();
    arm.ok = router.UploadActionResult(vars);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    arm.seconds = took.count();
    arm.growth = (StatusKb("VmHWM:") - rss) * 1024.0;
    return arm;
}

std::size_t Discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// curl --data-binary @body, in this process: the file read and posted.
CArm CurlArm(long n)
{
    CArm arm;
    ResetPeakRss();
    const long rss = StatusKb("VmRSS:");
    const auto start = std::chrono::steady_clock::now();
    // Read once into a buffer of the file's size, as curl reads "@file".
    std::string body;
    {
        std::ifstream in(BodyPath(n), std::ios::binary | std::ios::ate);
        body.resize(static_cast<std::size_t>(std::max<std::streamoff>(0, in.tellg())));
        in.seekg(0);
        in.read(body.data(), static_cast<std::streamsize>(body.size()));
    }
    const std::string url = g_url + "/curl/" + std::to_string(n);
    curl_easy_setopt(g_curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(g_curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(g_curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(g_curl, CURLOPT_WRITEFUNCTION, &Discard);
    long code = 0;
    arm.ok = curl_easy_perform(g_curl) == CURLE_OK &&
             curl_easy_getinfo(g_curl, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code == 200;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    arm.seconds = took.count();
    arm.growth = (StatusKb("VmHWM:") - rss) * 1024.0;
    return arm;
}

double FileBytes(const std::string& path)
{
    std::error_code missing;
    const auto size = std::filesystem::file_size(path, missing);
    return missing ? -1 : static_cast<double>(size);
}

void BM_UploadVsCurl(benchmark::State& state)
{
    const long n = state.range(0);
    CRouter router;
    // Curl first on every other repetition: drift in the machine's load
    // reaches both arms alike.
    const bool curlFirst = g_round[n]++ % 2 == 1;
    for (auto _ : state) {
        CArm upload, curl;
        if (curlFirst)
            curl = CurlArm(n);
        upload = UploadArm(router, n);
        if (!curlFirst)
            curl = CurlArm(n);
        state.SetIterationTime(upload.seconds);
        const double body = FileBytes(BodyPath(n));
        if (!upload.ok || body <= 0) {
            DumpLog();
            state.SkipWithError("the upload failed (the log is on stderr)");
            break;
        }
        if (!curl.ok || FileBytes(PeerPath(n)) != body) {
            state.SkipWithError("the peer's post failed");
            break;
        }
        state.counters["upload_ms"] = upload.seconds * 1e3;
        state.counters["curl_ms"] = curl.seconds * 1e3;
        state.counters["ratio"] = upload.seconds / curl.seconds;
        state.counters["body_KB"] = body / 1e3;
        state.counters["upload_peak_KB"] = upload.growth / 1e3;
        state.counters["curl_peak_KB"] = curl.growth / 1e3;
        state.counters["peak_per_body"] = upload.growth / body;
    }
}

// The router's own share of the upload: rows marked and read, the document
// built and hashed; no post (the rows are removed untimed).
void BM_ReadBuildHash(benchmark::State& state)
{
    const long n = state.range(0);
    double growth = 0;
    // Each step's share of the last iteration (ms): where the time goes.
    double steps[4] = {};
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
        const auto document = CRouter::ActionResultDocument(rows, QVN::CQvnTime::GetLocalTime());
        decltype(rows)().swap(rows);
        lap(steps[2]);
        const std::wstring crc = CRouter::ComputeDataCrc(document);
        const bool hashed = !crc.empty();
        benchmark::DoNotOptimize(crc);
        lap(steps[3]);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        growth = std::max(growth, (StatusKb("VmHWM:") - rss) * 1024.0);
        dao->Remove(1, L"0");
        if (!hashed) {
            state.SkipWithError("no document");
            break;
        }
    }
    state.counters["peak_growth_KB"] = growth / 1e3;
    const char* names[] = {"mark_ms", "read_ms", "build_ms", "hash_ms"};
    for (int i = 0; i < 4; ++i)
        state.counters[names[i]] = steps[i];
}

// The post alone through the upload proxy and the file request manager
// library: the body the upload delivered, as the UTF-8 text the router
// hands the proxy (made untimed), posted without a root tag. Beside the peer's time
// it is the cost of the library's post path; the rest of BM_UploadVsCurl
// is the router's (rows, document, queue writes).
void BM_ProxyPost(benchmark::State& state)
{
    const long n = state.range(0);
    for (auto _ : state) {
        std::string body;
        {
            std::ifstream in(BodyPath(n), std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            body = bytes.str();
        }
        // The library adds a line end after the data.
        if (body.size() >= 2 && body.compare(body.size() - 2, 2, "\r\n") == 0)
            body.resize(body.size() - 2);
        const std::wstring url = Platform::Utf8ToWide(g_url + "/curl/" + std::to_string(n));
        const auto start = std::chrono::steady_clock::now();
        bool ok = false;
        {
            CUploadProxy proxy(UPLOAD_POST);
            proxy.AddUtf8Data(std::move(body));
            ok = proxy.Upload(L"", url, 1);
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        if (!ok) {
            state.SkipWithError("the post failed");
            break;
        }
    }
}

std::string HaulmasterLibrary()
{
    return (QvBench::BuildFolder() / "lib" / "libHaulmaster.so").string();
}

void Prepare(const QvBench::CScratchRoot& root)
{
    root.WriteMachineId();
    root.Folder("base");
    SetEngineAgentFolders(Platform::CAgentFolders::FromBase(root.Path() + "/base/"));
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

std::vector<long> Sizes()
{
    std::vector<long> sizes;
    std::stringstream list(std::getenv("QV_BENCH_ROWS") ? std::getenv("QV_BENCH_ROWS") : "1000,10000");
    std::string item;
    while (std::getline(list, item, ','))
        if (std::atol(item.c_str()) > 0)
            sizes.push_back(std::atol(item.c_str()));
    return sizes;
}

// Min and median of a counter over the repetitions.
void PrintLine(const QvBench::CRunCollector& runs, const std::string& name, const char* metric, const char* label)
{
    const std::vector<double>& v = runs.Get(name, metric);
    std::printf("  %-22s min %10.3f  median %10.3f\n", label, QvBench::Min(v), QvBench::Median(v));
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
    curl_global_init(CURL_GLOBAL_DEFAULT);
    g_curl = curl_easy_init();
    const std::vector<long> sizes = Sizes();
    // An untimed upload per size first: the peer posts the body it delivered.
    {
        CRouter router;
        for (const long n : sizes)
            if (!UploadArm(router, n).ok) {
                DumpLog();
                std::fprintf(stderr, "bench_upload_results: the first upload of %ld results failed\n", n);
                return 1;
            }
    }
    for (const long n : sizes) {
        benchmark::RegisterBenchmark("BM_UploadVsCurl", BM_UploadVsCurl)
            ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond)->Arg(n);
        benchmark::RegisterBenchmark("BM_ProxyPost", BM_ProxyPost)
            ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond)->Arg(n);
        benchmark::RegisterBenchmark("BM_ReadBuildHash", BM_ReadBuildHash)
            ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond)->Arg(n);
    }
    // Seven repetitions unless the command line says otherwise.
    std::vector<char*> args(argv, argv + argc);
    std::string reps = "--benchmark_repetitions=7";
    bool given = false;
    for (char* a : args)
        given = given || std::strncmp(a, "--benchmark_repetitions", 23) == 0;
    if (!given)
        args.insert(args.begin() + 1, reps.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    QvBench::CRunCollector runs;
    benchmark::RunSpecifiedBenchmarks(&runs);
    for (const long n : sizes) {
        const std::string name = "BM_UploadVsCurl/" + std::to_string(n);
        const std::vector<double>& up = runs.Get(name, "upload_ms");
        const std::vector<double>& curl = runs.Get(name, "curl_ms");
        if (up.empty())
            continue;
        const std::vector<double> ratios = QvBench::Ratios(up, curl);
        const std::vector<double>& peak = runs.Get(name, "peak_per_body");
        std::printf("\n%ld results, %.1f KB body, %zu repetitions (arms interleaved):\n", n,
                    QvBench::Median(runs.Get(name, "body_KB")), up.size());
        PrintLine(runs, name, "upload_ms", "upload (ms)");
        PrintLine(runs, name, "curl_ms", "libcurl peer (ms)");
        PrintLine(runs, name, "upload_peak_KB", "upload peak growth (KB)");
        PrintLine(runs, name, "curl_peak_KB", "peer peak growth (KB)");
        const std::vector<double>& post = runs.Get("BM_ProxyPost/" + std::to_string(n), "seconds");
        if (!post.empty())
            std::printf("  %-22s min %10.3f  median %10.3f\n", "proxy post alone (ms)", QvBench::Min(post) * 1e3,
                        QvBench::Median(post) * 1e3);
        const std::string steps = "BM_ReadBuildHash/" + std::to_string(n);
        for (const char* step : {"mark_ms", "read_ms", "build_ms", "hash_ms"})
            if (!runs.Get(steps, step).empty())
                PrintLine(runs, steps, step, (std::string("list path ") + step).c_str());
        // Judged by the median of the paired ratios: the machine may be shared.
        std::printf("upload/curl, %ld results: ratio min %.3f, median %.3f; of the mins %.3f (target: within 2x: %s)\n",
                    n, QvBench::Min(ratios), QvBench::Median(ratios), QvBench::Min(up) / QvBench::Min(curl),
                    QvBench::Median(ratios) <= 2 ? "met" : "not met");
        std::printf("upload peak growth / body, %ld results: max %.2f, median %.2f (target: at most 2: %s)\n", n,
                    QvBench::Max(peak), QvBench::Median(peak), QvBench::Max(peak) <= 2 ? "met" : "not met");
    }
    curl_easy_cleanup(g_curl);
    benchmark::Shutdown();
    server.Stop();
    std::error_code ignored;
    std::filesystem::remove_all(g_bodies, ignored);
    return 0;
}
