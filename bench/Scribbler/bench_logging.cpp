// The same records through Scribbler and through spdlog's rotating file
// sink: the pattern "[date time] LEVEL message" with CR LF, files rotated at
// the same size, each record written to the file (flushed) before the call
// returns, from 1 and 8 threads (ours also from 2 and 4, to show how it
// scales). Besides the rates it reports the slowest record of a run that
// rotates 10 MB files (ours compressing them), the heap allocations per
// record once warm, and the cost of a record whose level is off.
//
// All in one process, warm against warm, the arms interleaved over 5
// repetitions (--benchmark_repetitions=N for more): the summary gives min
// and median, and the ratio of the time per record to spdlog's.
#include "bench/support/SideBySide.h"
#include "logging/impl/Appender.h"
#include "logging/LoggingSystem.h"

#include <benchmark/benchmark.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <string>
#include <sys/stat.h>
#include <vector>

// Every allocation of the program is counted per thread, so that a
// benchmark can tell what its own records cost.
namespace {
thread_local unsigned long long t_allocations = 0;
}

// The replacements below pair malloc with free; GCC cannot see that the
// replaced operator new is malloc.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size)
{
    ++t_allocations;
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    ++t_allocations;
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr int kMaxSize = 10000000; // characters (ours) and bytes (spdlog): the records are ASCII
constexpr int kMaxFiles = 5;       // ours counts the open file, spdlog does not

std::string g_folder;
CLogger* g_logger = nullptr;  // plain records, no compression
CLogger* g_rotator = nullptr; // 10 MB files compressed when closed
std::shared_ptr<spdlog::logger> g_spdlog;
std::shared_ptr<spdlog::logger> g_spdlogRotator;

std::shared_ptr<spdlog::logger> MakeSpdlog(const char* name, const std::string& file)
{
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(g_folder + "/" + file, kMaxSize, kMaxFiles - 1);
    auto logger = std::make_shared<spdlog::logger>(name, sink);
    logger->set_formatter(std::make_unique<spdlog::pattern_formatter>("[%Y-%m-%d %H:%M:%S] %-5!l %v",
                                                                      spdlog::pattern_time_type::local, "\r\n"));
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::trace); // flush every record
    return logger;
}

void SetUpLoggers()
{
    char tmpl[] = "/tmp/bench_logging.XXXXXX";
    g_folder = mkdtemp(tmpl);
    // The file settings in the order they are read: fileName, format,
    // maxFiles, maxSize, compress.
    const std::string limits = "<maxFiles value=\"" + std::to_string(kMaxFiles) + "\"/><maxSize value=\"" +
                               std::to_string(kMaxSize) + "\"/>";
    const std::string format = "<format type=\"PatternFormat\" pattern=\"[%d] %t %m%n\"/>";
    std::ofstream(g_folder + "/logconfig.xml")
        << "<loggingConfiguration>"
           "<appender name=\"plain\" type=\"File\"><fileName value=\"scribbler\"/>" + format + limits +
               "<compress value=\"false\"/></appender>"
               "<appender name=\"zipped\" type=\"File\"><fileName value=\"rotating\"/>" + format + limits +
               "</appender>"
               "<loggers><logger name=\"root\" level=\"INFO\"/>"
               "<logger name=\"Bench.CRouter\" level=\"INFO\"><appender-ref value=\"plain\"/></logger>"
               "<logger name=\"Bench.CRotate\" level=\"INFO\"><appender-ref value=\"zipped\"/></logger>"
               "</loggers></loggingConfiguration>";
    CLoggingSystem::Instance().SetApplicationName("Bench", g_folder.c_str());
    g_logger = new CLogger("CRouter");
    g_rotator = new CLogger("CRotate");
    g_logger->IsLoggingAllowed(INFO); // resolved before timing
    g_rotator->IsLoggingAllowed(INFO);
    bool compress = false;
    if (CLoggingSystem::Instance().GetFileAppendersMaxSize(L"plain") != kMaxSize ||
        !CLoggingSystem::Instance().GetFileAppendersCompress(L"plain", compress) || compress) {
        std::fprintf(stderr, "the benchmark's configuration was not read as written\n");
        std::exit(1);
    }
    g_spdlog = MakeSpdlog("plain", "spdlog.log");
    g_spdlogRotator = MakeSpdlog("rotating", "spdlog_rotating.log");
}

// Allocations per record of the calling thread, over the timed loop.
void CountAllocations(benchmark::State& state, unsigned long long before)
{
    state.counters["allocs_per_record"] = benchmark::Counter(
        static_cast<double>(t_allocations - before) / static_cast<double>(state.iterations()),
        benchmark::Counter::kAvgThreads);
}

void BM_Scribbler(benchmark::State& state)
{
    int i = 0;
    for (; i < 100; ++i) // warm: the thread's buffers exist
        QVN_LOG(*g_logger, INFO, L"[CRouter::Init] started iteration " << i);
    const unsigned long long before = t_allocations;
    for (auto _ : state) {
        QVN_LOG(*g_logger, INFO, L"[CRouter::Init] started iteration " << i);
        ++i;
    }
    CountAllocations(state, before);
    state.SetItemsProcessed(state.iterations());
}

void BM_Spdlog(benchmark::State& state)
{
    int i = 0;
    for (; i < 100; ++i)
        g_spdlog->info("[CRouter::Init] started iteration {}", i);
    const unsigned long long before = t_allocations;
    for (auto _ : state) {
        g_spdlog->info("[CRouter::Init] started iteration {}", i);
        ++i;
    }
    CountAllocations(state, before);
    state.SetItemsProcessed(state.iterations());
}

// One thread writes enough records to rotate 10 MB files a few times. The
// slowest record of all (on a busy machine often one whose thread lost the
// processor) and the slowest of those that rotated the file (ours hands
// the closed file to the compression worker) are reported apart.
template <typename Log, typename Rotated>
void MaxLatency(benchmark::State& state, Log log, Rotated rotated)
{
    int i = 0;
    for (auto _ : state) {
        double slowest = 0;
        double slowestRotation = 0;
        int rotations = 0;
        int over1ms = 0;
        int over2ms = 0;
        for (int n = 0; n < 400000; ++n, ++i) {
            const auto start = std::chrono::steady_clock::now();
            log(i);
            const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
            slowest = std::max(slowest, took.count());
            over1ms += took.count() > 1000;
            over2ms += took.count() > 2000;
            if (rotated()) {
                ++rotations;
                slowestRotation = std::max(slowestRotation, took.count());
            }
        }
        state.counters["max_us"] = slowest;
        state.counters["rotation_max_us"] = slowestRotation;
        state.counters["rotations"] = rotations;
        state.counters["over_1ms"] = over1ms;
        state.counters["over_2ms"] = over2ms;
    }
    state.SetItemsProcessed(state.iterations() * 400000);
}

void BM_ScribblerRotation(benchmark::State& state)
{
    auto appender = std::dynamic_pointer_cast<CFileAppender>(CAppenderFactory::Instance().FindAppender(L"zipped"));
    std::string path = appender->CurrentPath();
    MaxLatency(
        state, [](int i) { QVN_LOG(*g_rotator, INFO, L"[CRouter::Init] started iteration " << i); },
        [&] {
            std::string now = appender->CurrentPath();
            const bool changed = now != path && !path.empty();
            path.swap(now);
            return changed;
        });
}

void BM_SpdlogRotation(benchmark::State& state)
{
    const std::string file = g_folder + "/spdlog_rotating.log";
    off_t size = 0;
    MaxLatency(
        state, [](int i) { g_spdlogRotator->info("[CRouter::Init] started iteration {}", i); },
        [&] {
            struct stat st;
            const off_t now = ::stat(file.c_str(), &st) == 0 ? st.st_size : 0;
            const bool shrank = now < size; // renamed aside, a new file begun
            size = now;
            return shrank;
        });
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

BENCHMARK(BM_Scribbler)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_Spdlog)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ScribblerRotation)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SpdlogRotation)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ScribblerSuppressed);
BENCHMARK(BM_SpdlogSuppressed);

// Keeps every repetition's figures for the summary.
class CSummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
                continue;
            const std::string name = run.benchmark_name();
            for (const char* counter : {"items_per_second", "allocs_per_record", "max_us", "rotation_max_us", "rotations", "over_1ms", "over_2ms"}) {
                const auto it = run.counters.find(counter);
                if (it != run.counters.end())
                    figures[name][counter].push_back(it->second.value);
            }
            figures[name]["ns"].push_back(run.GetAdjustedRealTime());
        }
    }
    // min and median of a figure over the repetitions (0 when missing).
    std::pair<double, double> MinMedian(const std::string& name, const std::string& counter)
    {
        std::vector<double> values = figures[name][counter];
        if (values.empty())
            return {0, 0};
        std::sort(values.begin(), values.end());
        return {values.front(), values[values.size() / 2]};
    }
    std::pair<double, double> MaxMedian(const std::string& name, const std::string& counter)
    {
        std::vector<double> values = figures[name][counter];
        if (values.empty())
            return {0, 0};
        std::sort(values.begin(), values.end());
        return {values.back(), values[values.size() / 2]};
    }
    std::map<std::string, std::map<std::string, std::vector<double>>> figures;
};

} // namespace

int main(int argc, char** argv)
{
    SetUpLoggers();
    CSummaryReporter reporter;
    if (!QvBench::RunInterleaved(argc, argv, reporter))
        return 1;

    std::printf("\nSummary (records per second, each written before the call returns, files rotated at %d):\n",
                kMaxSize);
    const auto rate = [&](const char* bench, const char* threads) {
        return reporter.MinMedian(std::string(bench) + "/real_time/threads:" + threads, "items_per_second");
    };
    for (const char* threads : {"1", "8"}) {
        const auto ours = rate("BM_Scribbler", threads);
        const auto theirs = rate("BM_Spdlog", threads);
        if (ours.second > 0 && theirs.second > 0)
            std::printf("  %s thread(s): Scribbler min %.0f median %.0f/s, spdlog min %.0f median %.0f/s, "
                        "ratio of medians %.2f\n",
                        threads, ours.first, ours.second, theirs.first, theirs.second, ours.second / theirs.second);
    }
    // Time per record is 1 / rate: the fastest run is the highest rate.
    for (const char* threads : {"1", "8"}) {
        const auto ours =
            reporter.MaxMedian(std::string("BM_Scribbler/real_time/threads:") + threads, "items_per_second");
        const auto theirs =
            reporter.MaxMedian(std::string("BM_Spdlog/real_time/threads:") + threads, "items_per_second");
        if (ours.first > 0 && ours.second > 0)
            std::printf("ratio time per record Scribbler / spdlog, %s thread(s): min %.3f, median %.3f\n", threads,
                        theirs.first / ours.first, theirs.second / ours.second);
    }
    const auto offOurs = reporter.MinMedian("BM_ScribblerSuppressed", "ns");
    const auto offTheirs = reporter.MinMedian("BM_SpdlogSuppressed", "ns");
    if (offTheirs.first > 0 && offTheirs.second > 0)
        std::printf("ratio suppressed record Scribbler / spdlog: min %.2f / %.2f ns = %.3f, median %.2f / %.2f ns = "
                    "%.3f\n",
                    offOurs.first, offTheirs.first, offOurs.first / offTheirs.first, offOurs.second, offTheirs.second,
                    offOurs.second / offTheirs.second);
    const auto one = rate("BM_Scribbler", "1");
    const auto eight = rate("BM_Scribbler", "8");
    if (one.second > 0 && eight.second > 0)
        std::printf("  Scribbler 8 threads / 1 thread: %.2f (medians)\n", eight.second / one.second);
    for (const char* threads : {"1", "8"}) {
        const auto ours = reporter.MaxMedian("BM_Scribbler/real_time/threads:" + std::string(threads),
                                             "allocs_per_record");
        const auto theirs = reporter.MaxMedian("BM_Spdlog/real_time/threads:" + std::string(threads),
                                               "allocs_per_record");
        std::printf("  allocations per record, %s thread(s): Scribbler max %.6f, spdlog max %.6f\n", threads,
                    ours.first, theirs.first);
    }
    for (const char* counter : {"rotation_max_us", "max_us"}) {
        const auto ours = reporter.MaxMedian("BM_ScribblerRotation/iterations:1/real_time", counter);
        const auto theirs = reporter.MaxMedian("BM_SpdlogRotation/iterations:1/real_time", counter);
        std::printf("Slowest %s over 400000 records rotating 10 MB files: Scribbler (compressing) max %.0f "
                    "median %.0f us, spdlog max %.0f median %.0f us\n",
                    std::string(counter) == "max_us" ? "record" : "rotating record", ours.first, ours.second,
                    theirs.first, theirs.second);
    }
    std::printf("  per run (medians): rotations Scribbler %.0f, spdlog %.0f; records over 1 ms Scribbler %.0f, "
                "spdlog %.0f; over 2 ms Scribbler %.0f, spdlog %.0f\n",
                reporter.MaxMedian("BM_ScribblerRotation/iterations:1/real_time", "rotations").second,
                reporter.MaxMedian("BM_SpdlogRotation/iterations:1/real_time", "rotations").second,
                reporter.MaxMedian("BM_ScribblerRotation/iterations:1/real_time", "over_1ms").second,
                reporter.MaxMedian("BM_SpdlogRotation/iterations:1/real_time", "over_1ms").second,
                reporter.MaxMedian("BM_ScribblerRotation/iterations:1/real_time", "over_2ms").second,
                reporter.MaxMedian("BM_SpdlogRotation/iterations:1/real_time", "over_2ms").second);
    std::printf("Suppressed record: Scribbler %.2f ns, spdlog %.2f ns (medians)\n",
                reporter.MinMedian("BM_ScribblerSuppressed", "ns").second,
                reporter.MinMedian("BM_SpdlogSuppressed", "ns").second);

    g_spdlog.reset();
    g_spdlogRotator.reset();
    delete g_logger;
    delete g_rotator;
    CLoggingSystem::ResetForTests();
    std::error_code ec;
    std::filesystem::remove_all(g_folder, ec);
    return 0;
}
