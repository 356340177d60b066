// The inspection program's peak memory against the local data a script
// puts. Per count N, `Lookglass --headless -s script -b base` runs in a
// child over a script that makes one 12 MiB string and puts it N times
// under new names with _LocalPut, each in a pcall (N = 0: the string
// alone, the baseline); the engine keeps what it takes and writes it to
// the script's row. wait4 gives the child's peak RSS (ru_maxrss), the wall
// time is taken around it. The script returns how many puts were stored
// and the first refusal's message; the engine logs it. Beside the peak:
// the bound (the script's 64 MiB memory cap), the peak above the N = 0
// run over the bytes stored, and over the bound.
// With QV_LOOKGLASS_BEFORE naming another build's Lookglass (the last
// head's, say), both programs run, the rows interleaved, and the summary
// sets them side by side with the ratio of their peaks, min and median.
// One run per repetition; a summary table follows.
//   bench_local_data [--benchmark_repetitions=N] (5 by default)
// QV_BENCH_COUNTS: the counts, "0,1,4,8,16" by default (0 is added when
// missing). QV_BENCH_TIMEOUT: seconds before a child is killed (180 by
// default). QV_LOOKGLASS: the program, else the Lookglass beside this one.
// Scratch (the machine root the children share, a base folder per run,
// removed after it) lies in QV_BENCH_DIR (default /var/tmp) and is removed
// at exit.
#include "bench/Lookglass/LookglassChild.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using QvBench::CLookglassRun;

constexpr double kValueMiB = 12;
constexpr double kBoundMiB = 64; // the script's memory cap

struct CArm {
    std::string name; // "before" or "after"
    std::string program;
};
std::vector<CArm> g_arms;
// By arm and count.
std::map<std::pair<std::string, int>, std::vector<CLookglassRun>> g_runs;
std::map<std::pair<std::string, int>, std::string> g_said;    // the script's result, as logged
std::map<std::pair<std::string, int>, std::string> g_refusal; // the first refusal logged
QvBench::CLookglassSetup g_setup;

std::string ScriptText(int count)
{
    return "local s = string.rep('x', 12 * 1024 * 1024)\n"
           "local stored, refused = 0, nil\n"
           "for i = 1, " +
           std::to_string(count) +
           " do\n"
           "  local ok, err = pcall(_LocalPut, 'v' .. i, s)\n"
           "  if ok then stored = stored + 1 elseif not refused then refused = err end\n"
           "end\n"
           "return 'local data: ' .. stored .. ' of " +
           std::to_string(count) + " puts stored' .. (refused and ('; refused: ' .. refused) or '')\n";
}

std::string ScriptPath(int count)
{
    const std::string path = g_setup.scratch + "/local-data-" + std::to_string(count) + ".lua";
    if (::access(path.c_str(), F_OK) != 0)
        QvBench::WriteFile(path, ScriptText(count));
    return path;
}

// A log record's message: the text between <message> and </message>
// (the line as it is when it has none).
std::string Message(const std::string& line)
{
    const std::size_t open = line.find("<message>");
    const std::size_t from = open == std::string::npos ? 0 : open + std::strlen("<message>");
    return line.substr(from, line.find("</message>", from) - from);
}

// How the run ended, from the engine's log: the script's result (it
// begins "local data: "), its refusal, and script errors.
std::string Outcome(const QvBench::CLookglassChild& child, const CLookglassRun& run, std::string& said,
                    std::string& refusal)
{
    bool scriptError = false;
    QvBench::ForEachLogLine(child.Base(), [&](const std::string& line) {
        const std::string message = Message(line);
        const std::size_t at = message.find("local data: ");
        if (at != std::string::npos && said.empty())
            said = message.substr(at);
        if (message.find(" not stored: ") != std::string::npos && refusal.empty())
            refusal = message;
        scriptError = scriptError || QvBench::Has(line, "EXECUTION ERROR: ") || QvBench::Has(line, "MEMORY ERROR: ");
    });
    return run.timedOut ? "timed out" : scriptError ? "script error" : said.empty() ? "no result" : "ran";
}

void BM_LocalData(benchmark::State& state, const CArm& arm)
{
    const int count = static_cast<int>(state.range(0));
    const auto key = std::make_pair(arm.name, count);
    std::vector<CLookglassRun>& runs = g_runs[key];
    for (auto _ : state) {
        if (QvBench::TimedOutBefore(state, runs))
            break;
        QvBench::CLookglassChild child(arm.program, g_setup.scratch,
                                       arm.name + "-" + std::to_string(count) + "-" + std::to_string(runs.size()),
                                       {"-s", ScriptPath(count)});
        CLookglassRun run = child.Run(g_setup.timeoutSeconds);
        std::string said, refusal;
        if (run.outcome.empty())
            run.outcome = Outcome(child, run, said, refusal);
        if (g_said[key].empty())
            g_said[key] = said;
        if (g_refusal[key].empty())
            g_refusal[key] = refusal;
        runs.push_back(run);
        state.counters["peak_MiB"] = run.peakMiB;
        state.counters["exit"] = run.exitCode;
        QvBench::ReportRun(state, run);
    }
}

double Peak(const CLookglassRun& r) { return r.peakMiB; }

void PrintSummary(const std::vector<int>& counts)
{
    std::printf("\nLookglass --headless over a script putting N values of 12 MiB with _LocalPut; peak RSS of the "
                "whole process (ru_maxrss) in MiB; bound %.0f MiB\n",
                kBoundMiB);
    for (const CArm& arm : g_arms) {
        std::printf("\n%s: %s\n", arm.name.c_str(), arm.program.c_str());
        std::printf("%4s %9s %9s %9s %10s %10s  %-6s %-10s %s\n", "N", "put MiB", "peak min", "peak med", "above/put",
                    "above/bnd", "exit", "outcome", "result");
        const std::vector<double> base = QvBench::Values(g_runs[{arm.name, 0}], Peak);
        for (int count : counts) {
            const std::vector<CLookglassRun>& runs = g_runs[{arm.name, count}];
            if (runs.empty())
                continue;
            const std::vector<double> peak = QvBench::Values(runs, Peak);
            std::string perPut = "-", perBound = "-";
            if (count > 0 && !base.empty()) {
                const double above = QvBench::Median(peak) - QvBench::Median(base);
                perPut = QvBench::Figure(above / (count * kValueMiB));
                perBound = QvBench::Figure(above / kBoundMiB);
            }
            std::printf(
                "%4d %9.0f %9s %9s %10s %10s  %-6s %-10s %s\n", count, count * kValueMiB,
                QvBench::Figure(QvBench::Min(peak)).c_str(), QvBench::Figure(QvBench::Median(peak)).c_str(),
                perPut.c_str(), perBound.c_str(),
                QvBench::Joined(runs, [](const CLookglassRun& r) { return std::to_string(r.exitCode); }).c_str(),
                QvBench::Joined(runs, [](const CLookglassRun& r) { return r.outcome; }).c_str(),
                g_said[{arm.name, count}].substr(0, 300).c_str());
        }
        for (int count : counts)
            if (!g_refusal[{arm.name, count}].empty()) {
                std::printf("first refusal logged, N = %d: %s\n", count, g_refusal[{arm.name, count}].c_str());
                break;
            }
    }
    if (g_arms.size() < 2)
        return;
    std::printf("\n");
    for (int count : counts) {
        const std::vector<double> before = QvBench::Values(g_runs[{"before", count}], Peak);
        const std::vector<double> after = QvBench::Values(g_runs[{"after", count}], Peak);
        if (before.empty() || after.empty())
            continue;
        std::printf("ratio peak after / before, N = %d: min %s / %s = %.3f, median %s / %s = %.3f\n", count,
                    QvBench::Figure(QvBench::Min(after)).c_str(), QvBench::Figure(QvBench::Min(before)).c_str(),
                    QvBench::Min(after) / QvBench::Min(before), QvBench::Figure(QvBench::Median(after)).c_str(),
                    QvBench::Figure(QvBench::Median(before)).c_str(), QvBench::Median(after) / QvBench::Median(before));
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (!QvBench::SetUpLookglassBench("bench_local_data", g_setup))
        return 1;
    if (const char* before = std::getenv("QV_LOOKGLASS_BEFORE"); before && *before) {
        if (::access(before, X_OK) != 0) {
            std::fprintf(stderr, "bench_local_data: no program %s (QV_LOOKGLASS_BEFORE)\n", before);
            return 1;
        }
        g_arms.push_back({"before", before});
    }
    g_arms.push_back({"after", g_setup.program});
    const std::vector<int> counts = QvBench::SizesFromEnv("QV_BENCH_COUNTS", "0,1,4,8,16");
    for (int count : counts)
        for (const CArm& arm : g_arms)
            QvBench::AddSizes(benchmark::RegisterBenchmark(("BM_LocalData/" + arm.name).c_str(), BM_LocalData, arm),
                              {count});
    QvBench::CRunCollector collector;
    if (!QvBench::RunInterleaved(argc, argv, collector))
        return 1;
    PrintSummary(counts);
    return 0;
}
