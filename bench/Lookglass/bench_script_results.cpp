// The inspection program's peak memory against the size of a script's
// results. Per result size S MiB, `Lookglass --headless -s script -b base`
// runs in a child over a script returning "done" and S references to one
// 1 MiB string (S = 0: "done" alone), which the engine joins and records;
// wait4 gives the child's peak RSS (ru_maxrss), the wall time is taken
// around it. Beside each size its peer, the result's own bytes (S MiB):
// the multiple is the peak above the 0 MiB run's peak over S, the ratio
// of the minima and of the medians. Each run's outcome (recorded, refused,
// script error, timed out) is read from the engine's log in its base
// folder, with the exit code and the status line the program printed.
// One run per repetition, the sizes interleaved; a summary table follows.
//   bench_script_results [--benchmark_repetitions=N] (5 by default)
// QV_BENCH_SIZES: the sizes in MiB, "0,1,50,400" by default (0 is added
// when missing, as the baseline of the multiple). QV_BENCH_TIMEOUT: seconds
// before a child is killed and reported "timed out" (180 by default); a
// size that timed out is not run again (a recorded 400 MiB result has
// taken over 2 minutes and 10 GB). QV_LOOKGLASS: the program, else the
// Lookglass beside this one (a build target of its own). Memory is not
// limited. Scratch (the machine root the children share, a base folder
// per run, removed after it) lies in QV_BENCH_DIR (default /var/tmp) and
// is removed at exit.
#include "bench/Lookglass/LookglassChild.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using QvBench::CLookglassRun;

std::map<int, std::vector<CLookglassRun>> g_runs; // by size in MiB
QvBench::CLookglassSetup g_setup;

const std::string& Scratch() { return g_setup.scratch; }

std::string ScriptText(int mib)
{
    if (mib == 0)
        return "return \"done\"\n";
    // Lua 5.1: no "<<".
    return "local s = string.rep(\"x\", 1024 * 1024); local t = {}; for i = 1, " + std::to_string(mib) +
           " do t[i] = s end; return \"done\", unpack(t)\n";
}

std::string ScriptPath(int mib)
{
    const std::string path = Scratch() + "/results-" + std::to_string(mib) + ".lua";
    if (::access(path.c_str(), F_OK) != 0)
        QvBench::WriteFile(path, ScriptText(mib));
    return path;
}

// How a run ended, from what it left: the engine's log in `base` and the
// program's stdout and stderr. A refused result logs "RESULT ERROR: "
// with its size; a recorded run logs its "Execution time" (a
// refused or failed one too, so the refusal and errors are looked for
// first).
std::string Outcome(const QvBench::CLookglassChild& child, const CLookglassRun& run)
{
    bool refused = false, scriptError = false, executed = false;
    const auto look = [&](const std::string& line) {
        refused = refused || line.find("RESULT ERROR: ") != std::string::npos;
        scriptError = scriptError || QvBench::Has(line, "SYNTAX ERROR: ") || QvBench::Has(line, "EXECUTION ERROR: ") ||
                      QvBench::Has(line, "MEMORY ERROR: ") || QvBench::Has(line, "ERROR in ERROR HANDLER: ");
        executed = executed || line.find("] Execution time: ") != std::string::npos;
    };
    QvBench::ForEachLogLine(child.Base(), look);
    for (const auto& l : child.OutLines())
        look(l);
    for (const auto& l : child.ErrLines())
        look(l);
    return run.timedOut  ? "timed out"
           : refused     ? "refused"
           : scriptError ? "script error"
           : executed    ? "recorded"
                         : "not recorded";
}

// Runs Lookglass over the script of `mib` MiB in a fresh base folder,
// killed (with anything it started) after the timeout.
CLookglassRun RunOnce(int mib, int index)
{
    QvBench::CLookglassChild child(g_setup.program, Scratch(), std::to_string(mib) + "-" + std::to_string(index),
                                   {"-s", ScriptPath(mib)});
    CLookglassRun run = child.Run(g_setup.timeoutSeconds);
    if (run.outcome.empty())
        run.outcome = Outcome(child, run);
    return run;
}

void BM_ScriptResults(benchmark::State& state)
{
    const int mib = static_cast<int>(state.range(0));
    std::vector<CLookglassRun>& runs = g_runs[mib];
    for (auto _ : state) {
        if (QvBench::TimedOutBefore(state, runs))
            break;
        const CLookglassRun run = RunOnce(mib, static_cast<int>(runs.size()));
        runs.push_back(run);
        state.counters["peak_MiB"] = run.peakMiB;
        state.counters["result_MiB"] = mib;
        state.counters["exit"] = run.exitCode;
        QvBench::ReportRun(state, run);
    }
}

double Peak(const CLookglassRun& r) { return r.peakMiB; }
double Wall(const CLookglassRun& r) { return r.seconds; }

void PrintSummary(const std::vector<int>& sizes)
{
    const std::vector<CLookglassRun>& empty = g_runs[0];
    const std::vector<double> basePeak = QvBench::Values(empty, Peak);
    std::printf("\nLookglass --headless over a script returning S MiB (%s), peak RSS of the whole process "
                "(ru_maxrss); timed-out runs' figures are lower bounds\n",
                g_setup.program.c_str());
    std::printf("%8s %10s %10s %10s %8s %8s %8s %8s  %-6s %-22s %s\n", "S MiB", "peer MiB", "peak min", "peak med",
                "wall min", "wall med", "mult min", "mult med", "exit", "outcome", "status line");
    for (int mib : sizes) {
        const std::vector<CLookglassRun>& runs = g_runs[mib];
        if (runs.empty()) {
            std::printf("%8d %10d  not run\n", mib, mib);
            continue;
        }
        const std::vector<double> peak = QvBench::Values(runs, Peak), wall = QvBench::Values(runs, Wall);
        std::string minMultiple = "-", medMultiple = "-";
        if (mib > 0 && !basePeak.empty()) {
            minMultiple = QvBench::Figure((QvBench::Min(peak) - QvBench::Min(basePeak)) / mib);
            medMultiple = QvBench::Figure((QvBench::Median(peak) - QvBench::Median(basePeak)) / mib);
        }
        std::printf("%8d %10d %10s %10s %8s %8s %8s %8s  %-6s %-22s %s\n", mib, mib,
                    QvBench::Figure(QvBench::Min(peak)).c_str(), QvBench::Figure(QvBench::Median(peak)).c_str(),
                    QvBench::Figure(QvBench::Min(wall)).c_str(), QvBench::Figure(QvBench::Median(wall)).c_str(),
                    minMultiple.c_str(), medMultiple.c_str(),
                    QvBench::Joined(runs, [](const CLookglassRun& r) { return std::to_string(r.exitCode); }).c_str(),
                    QvBench::Joined(runs, [](const CLookglassRun& r) { return r.outcome; }).c_str(),
                    QvBench::Joined(runs, [](const CLookglassRun& r) { return r.status; }).c_str());
    }
    std::printf("\n");
    for (int mib : sizes) {
        const std::vector<CLookglassRun>& runs = g_runs[mib];
        if (mib == 0 || runs.empty() || basePeak.empty())
            continue;
        const std::vector<double> peak = QvBench::Values(runs, Peak);
        const double minAbove = QvBench::Min(peak) - QvBench::Min(basePeak);
        const double medAbove = QvBench::Median(peak) - QvBench::Median(basePeak);
        std::printf("ratio peak above the 0 MiB run / result bytes, %d MiB: min %s / %d MiB = %.3f, median %s / %d "
                    "MiB = %.3f (%zu runs) %s\n",
                    mib, QvBench::Figure(minAbove).c_str(), mib, minAbove / mib, QvBench::Figure(medAbove).c_str(), mib,
                    medAbove / mib, runs.size(),
                    QvBench::Joined(runs, [](const CLookglassRun& r) { return r.outcome; }).c_str());
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (!QvBench::SetUpLookglassBench("bench_script_results", g_setup))
        return 1;
    const std::vector<int> sizes = QvBench::SizesFromEnv("QV_BENCH_SIZES", "0,1,50,400");
    QvBench::AddSizes(benchmark::RegisterBenchmark("BM_ScriptResults", BM_ScriptResults), sizes);
    QvBench::CRunCollector collector;
    if (!QvBench::RunInterleaved(argc, argv, collector))
        return 1;
    PrintSummary(sizes);
    return 0;
}
