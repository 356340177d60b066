// The same records through Scribbler and through spdlog: one file each, the
// pattern "[date time] LEVEL message" with CR LF, written to disk (flushed)
// after every record, from 1 and 8 threads. Prints both rates and their
// ratio, and the cost of a record whose level is off.
#include "logging/LoggingSystem.h"

#include <benchmark/benchmark.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace {

std::string g_folder;
CLogger* g_logger = nullptr;
std::shared_ptr<spdlog::logger> g_spdlog;

void SetUpLoggers()
{
    char tmpl[] = "/tmp/bench_logging.XXXXXX";
    g_folder = mkdtemp(tmpl);
    std::ofstream(g_folder + "/logconfig.xml")
        << "<loggingConfiguration><appender name=\"file\" type=\"File\"><fileName value=\"scribbler\"/>"
           "<compress value=\"false\"/><format type=\"PatternFormat\" pattern=\"[%d] %t %m%n\"/></appender>"
           "<loggers><logger name=\"root\" level=\"INFO\"><appender-ref value=\"file\"/></logger></loggers>"
           "</loggingConfiguration>";
    CLoggingSystem::Instance().SetApplicationName("Bench", g_folder.c_str());
    g_logger = new CLogger("CRouter");
    g_logger->IsLoggingAllowed(INFO); // resolved before timing

    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(g_folder + "/spdlog.log", true);
    g_spdlog = std::make_shared<spdlog::logger>("bench", sink);
    g_spdlog->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "[%Y-%m-%d %H:%M:%S] %-5!l %v", spdlog::pattern_time_type::local, "\r\n"));
    g_spdlog->set_level(spdlog::level::info);
    g_spdlog->flush_on(spdlog::level::trace); // flush every record
}

void BM_Scribbler(benchmark::State& state)
{
    int i = 0;
    for (auto _ : state) {
        QVN_LOG(*g_logger, INFO, L"[CRouter::Init] started iteration " << i);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Spdlog(benchmark::State& state)
{
    int i = 0;
    for (auto _ : state) {
        g_spdlog->info("[CRouter::Init] started iteration {}", i);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ScribblerSuppressed(benchmark::State& state)
{
    int i = 0;
    for (auto _ : state) {
        QVN_LOG(*g_logger, DEBUG, L"[CRouter::Init] never composed " << i);
        ++i;
        benchmark::ClobberMemory();
    }
}

void BM_SpdlogSuppressed(benchmark::State& state)
{
    int i = 0;
    for (auto _ : state) {
        g_spdlog->debug("[CRouter::Init] never composed {}", i);
        ++i;
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_Scribbler)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Spdlog)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ScribblerSuppressed);
BENCHMARK(BM_SpdlogSuppressed);

// Keeps what the summary needs: records per second and ns per iteration.
class CSummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
                continue;
            const auto items = run.counters.find("items_per_second");
            if (items != run.counters.end())
                rates[run.benchmark_name()] = items->second.value;
            nanos[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
    }
    std::map<std::string, double> rates;
    std::map<std::string, double> nanos;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    SetUpLoggers();
    CSummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nSummary (records per second, flushed per record, one file):\n");
    for (const char* threads : {"1", "8"}) {
        const double ours = reporter.rates["BM_Scribbler/real_time/threads:" + std::string(threads)];
        const double theirs = reporter.rates["BM_Spdlog/real_time/threads:" + std::string(threads)];
        if (ours > 0 && theirs > 0)
            std::printf("  %s thread(s): Scribbler %.0f/s, spdlog %.0f/s, ratio %.2f\n", threads, ours, theirs,
                        ours / theirs);
    }
    std::printf("Suppressed record: Scribbler %.2f ns, spdlog %.2f ns\n", reporter.nanos["BM_ScribblerSuppressed"],
                reporter.nanos["BM_SpdlogSuppressed"]);

    g_spdlog.reset();
    delete g_logger;
    CLoggingSystem::ResetForTests();
    std::error_code ec;
    std::filesystem::remove_all(g_folder, ec);
    return 0;
}
