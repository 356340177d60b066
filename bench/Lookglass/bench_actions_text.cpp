// The inspection program's peak memory when a script reads the actions'
// results as text. Per stored size S MiB and call (_GetActionResults, the
// XML document, and _GetActionResultsTab, a line per action),
// `Lookglass --headless -s "a.lua;b.lua;" -b base` runs in a child: one
// action whose a.lua returns S MiB of "<" (stored as its result, each "<"
// becomes "&lt;" in the text) and whose b.lua then calls the function in
// pcall and returns what came of it: the text's size, or the error that
// refused it. wait4 gives the child's peak RSS (ru_maxrss, shown in MB of
// 10^6 bytes), the wall time is taken around it. Beside each row its peer,
// the text's own size; the ratio lines take the peak above the 0 MiB
// run's over the text's bytes (over the stored bytes where no text came).
// Each run's outcome is read from the engine's log in its base folder:
// "text" (returned), "refused" (an error pcall caught), "no text" (pcall
// returned no string), "script failed" (an error pcall did not catch, such
// as MEMORY ERROR), "not recorded", "timed out". The engine runs a failed
// script again every few seconds without end, so the log is watched while
// the child runs: a failure kills it at once ("stopped" in the table, its
// wall time the time to the failure), and a returned or refused text
// leaves it 60 s to end by itself. One run per repetition, the rows
// interleaved; a summary table follows.
//   bench_actions_text [--benchmark_repetitions=N] (5 by default)
// QV_BENCH_TEXT_SIZES: the stored sizes in MiB, "0,8,16" by default (0 is
// added when missing, as the baseline). QV_BENCH_TEXT_CALLS: "xml", "tab"
// or "xml,tab" (the default). QV_BENCH_TIMEOUT: seconds before a child is
// killed and reported "timed out" (180 by default); a row that timed out
// is not run again. QV_LOOKGLASS: the program, else the Lookglass beside
// this one. Memory is not limited. Scratch (the machine root the children
// share, a base folder per run, removed after it) lies in QV_BENCH_DIR
// (default /var/tmp) and is removed at exit.
#include "bench/Lookglass/LookglassChild.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using QvBench::CLookglassRun;

constexpr double kMB = 1e6;
constexpr double kGraceSeconds = 60; // for the program to end after the text's outcome

struct Call {
    const char* key;      // as QV_BENCH_TEXT_CALLS names it
    const char* function; // the script function
    const char* bench;    // the benchmark's name
};
constexpr Call kCalls[] = {{"xml", "_GetActionResults", "BM_ActionResults"},
                           {"tab", "_GetActionResultsTab", "BM_ActionResultsTab"}};

struct TextRun : CLookglassRun {
    double textBytes = -1; // when the text was returned
    std::string said;      // the refusal or failure, else the program's status line
};

// What the reading script's result starts with.
constexpr char kReturned[] = "actions text: returned ";
constexpr char kRefused[] = "actions text: refused: ";
constexpr char kNoText[] = "actions text: no text (";

std::map<std::pair<int, int>, std::vector<TextRun>> g_runs; // by call index and size in MiB
QvBench::CLookglassSetup g_setup;

const std::string& Scratch() { return g_setup.scratch; }

std::string MadeOnce(const std::string& name, const std::string& text)
{
    const std::string path = Scratch() + "/" + name;
    if (::access(path.c_str(), F_OK) != 0)
        QvBench::WriteFile(path, text);
    return path;
}

std::string StoringScript(int mib)
{
    return MadeOnce("store-" + std::to_string(mib) + ".lua",
                    "return string.rep(\"<\", " + std::to_string(mib) + " * 1024 * 1024)\n");
}

// Small whatever happens, so that its own result never weighs.
std::string ReadingScript(const Call& call)
{
    return MadeOnce(std::string("read-") + call.key + ".lua",
                    std::string("local ok, x = pcall(") + call.function + ")\n" + "if not ok then return '" + kRefused +
                        "' .. tostring(x) end\n" + "if type(x) ~= 'string' then return '" + kNoText +
                        "' .. type(x) .. ')' end\n" + "return '" + kReturned + "' .. #x .. ' bytes'\n");
}

// A log line's message: the text of its <message> element without the
// thread's tag, its markup's escapes undone.
std::string Message(const std::string& line)
{
    const std::size_t open = line.find("<message>");
    std::string text = open == std::string::npos ? line : line.substr(open + 9);
    text = text.substr(0, text.find("</message>"));
    if (text.rfind("[Thread:", 0) == 0 && text.find("] ") != std::string::npos)
        text = text.substr(text.find("] ") + 2);
    static const std::pair<const char*, char> escapes[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
    for (const auto& e : escapes)
        for (std::size_t at = 0; (at = text.find(e.first, at)) != std::string::npos; ++at)
            text.replace(at, std::strlen(e.first), 1, e.second);
    return text;
}

// What the log in `base` tells of the text so far: the outcome ("" while
// none), the text's size and the message.
struct Seen {
    std::string outcome;
    double textBytes = -1;
    std::string message;
};

Seen Look(const std::string& base)
{
    static const char* const failures[] = {
        "MEMORY ERROR: ", "EXECUTION ERROR: ", "SYNTAX ERROR: ", "ERROR in ERROR HANDLER: ", "RESULT ERROR: "};
    Seen seen;
    QvBench::ForEachLogLine(base, [&](const std::string& line) {
        if (!seen.outcome.empty())
            return;
        if (const std::size_t at = line.find(kReturned); at != std::string::npos) {
            seen.outcome = "text";
            seen.textBytes = std::atof(line.c_str() + at + std::strlen(kReturned));
        } else if (line.find(kRefused) != std::string::npos) {
            seen.outcome = "refused";
            const std::string message = Message(line);
            seen.message = message.substr(std::min(message.size(), message.find(kRefused) + std::strlen(kRefused)));
        } else if (line.find(kNoText) != std::string::npos) {
            seen.outcome = "no text";
            seen.message = Message(line);
        } else if (std::any_of(std::begin(failures), std::end(failures),
                               [&](const char* f) { return line.find(f) != std::string::npos; })) {
            seen.outcome = "script failed";
            seen.message = Message(line);
        }
    });
    return seen;
}

TextRun RunOnce(int call, int mib, int index)
{
    const std::string tag = std::string(kCalls[call].key) + "-" + std::to_string(mib) + "-" + std::to_string(index);
    QvBench::CLookglassChild child(g_setup.program, Scratch(), tag,
                                   {"-s", StoringScript(mib) + ";" + ReadingScript(kCalls[call]) + ";"});
    // A failed script is run again until the inspection's end: its first
    // failure is the figure. A text returned or refused ends the script.
    TextRun text;
    static_cast<CLookglassRun&>(text) = child.Run(g_setup.timeoutSeconds, [&] {
        const Seen seen = Look(child.Base());
        return seen.outcome.empty()              ? QvBench::CLookglassChild::kNoLimit
               : seen.outcome == "script failed" ? 0.0
                                                 : kGraceSeconds;
    });
    if (!text.outcome.empty()) // not started
        return text;
    const Seen seen = Look(child.Base());
    text.textBytes = seen.textBytes;
    text.outcome = text.timedOut ? "timed out" : seen.outcome.empty() ? "not recorded" : seen.outcome;
    if (text.stopped)
        text.outcome += ", stopped";
    text.said = seen.message.empty() ? text.status : seen.message;
    if (text.said.size() > 160)
        text.said = text.said.substr(0, 157) + "...";
    return text;
}

void BM_ActionsText(benchmark::State& state, int call)
{
    const int mib = static_cast<int>(state.range(0));
    std::vector<TextRun>& runs = g_runs[{call, mib}];
    for (auto _ : state) {
        if (QvBench::TimedOutBefore(state, runs))
            break;
        const TextRun text = RunOnce(call, mib, static_cast<int>(runs.size()));
        runs.push_back(text);
        state.counters["peak_MB"] = text.peakMiB * 1024 * 1024 / kMB;
        state.counters["stored_MiB"] = mib;
        if (text.textBytes >= 0)
            state.counters["text_MB"] = text.textBytes / kMB;
        QvBench::ReportRun(state, text);
    }
}

double PeakMB(const TextRun& r) { return r.peakMiB * 1024 * 1024 / kMB; }
double Wall(const TextRun& r) { return r.seconds; }
double TextBytes(const TextRun& r) { return r.textBytes; }

// The text's size in bytes ("-" where none came), with counts where the
// runs differ.
std::string TextColumn(const std::vector<TextRun>& runs)
{
    return QvBench::Joined(runs, [](const TextRun& r) {
        return r.textBytes < 0 ? std::string("-") : std::to_string(static_cast<long long>(r.textBytes));
    });
}

void PrintRatio(const Call& call, int mib, const std::vector<TextRun>& runs, const std::vector<TextRun>& base)
{
    const std::vector<double> peak = QvBench::Values(runs, PeakMB), basePeak = QvBench::Values(base, PeakMB);
    const std::vector<double> text = QvBench::Values(runs, TextBytes);
    const bool allText = QvBench::Min(text) > 0;
    const double bytes = allText ? QvBench::Median(text) : mib * 1048576.0;
    const double minAbove = QvBench::Min(peak) - QvBench::Min(basePeak);
    const double medAbove = QvBench::Median(peak) - QvBench::Median(basePeak);
    std::printf("ratio peak above the 0 MiB run / %s, %s %d MiB: min %s / %s MB = %.3f, median %s / %s MB = %.3f "
                "(%zu runs) %s\n",
                allText ? "text bytes" : "stored bytes (no text)", call.function, mib,
                QvBench::Figure(minAbove).c_str(), QvBench::Figure(bytes / kMB).c_str(), minAbove * kMB / bytes,
                QvBench::Figure(medAbove).c_str(), QvBench::Figure(bytes / kMB).c_str(), medAbove * kMB / bytes,
                runs.size(), QvBench::Joined(runs, [](const TextRun& r) { return r.outcome; }).c_str());
}

void PrintSummary(const std::vector<int>& calls, const std::vector<int>& sizes)
{
    std::printf("\nLookglass --headless over a.lua storing S MiB of \"<\" and b.lua reading the actions' text in "
                "pcall (%s); peak RSS of the whole process (ru_maxrss) in MB of 10^6 bytes, wall in s; a stopped "
                "run was killed at its first failure, a timed-out one's figures are lower bounds\n",
                g_setup.program.c_str());
    std::printf("%-21s %6s %10s %9s %9s %8s %8s  %-9s %-22s %s\n", "call", "S MiB", "text bytes", "peak min",
                "peak med", "wall min", "wall med", "exit", "outcome", "message or status line");
    for (int call : calls)
        for (int mib : sizes) {
            const std::vector<TextRun>& runs = g_runs[{call, mib}];
            if (runs.empty()) {
                std::printf("%-21s %6d  not run\n", kCalls[call].function, mib);
                continue;
            }
            const std::vector<double> peak = QvBench::Values(runs, PeakMB), wall = QvBench::Values(runs, Wall);
            std::printf("%-21s %6d %10s %9s %9s %8s %8s  %-9s %-22s %s\n", kCalls[call].function, mib,
                        TextColumn(runs).c_str(), QvBench::Figure(QvBench::Min(peak)).c_str(),
                        QvBench::Figure(QvBench::Median(peak)).c_str(), QvBench::Figure(QvBench::Min(wall)).c_str(),
                        QvBench::Figure(QvBench::Median(wall)).c_str(),
                        QvBench::Joined(runs, [](const TextRun& r) { return std::to_string(r.exitCode); }).c_str(),
                        QvBench::Joined(runs, [](const TextRun& r) { return r.outcome; }).c_str(),
                        QvBench::Joined(runs, [](const TextRun& r) { return r.said; }).c_str());
        }
    std::printf("\n");
    for (int call : calls)
        for (int mib : sizes) {
            const std::vector<TextRun>& runs = g_runs[{call, mib}];
            const std::vector<TextRun>& base = g_runs[{call, 0}];
            if (mib > 0 && !runs.empty() && !base.empty())
                PrintRatio(kCalls[call], mib, runs, base);
        }
}

// The calls QV_BENCH_TEXT_CALLS names, by index in kCalls; both when it
// names none.
std::vector<int> Calls()
{
    const char* text = std::getenv("QV_BENCH_TEXT_CALLS");
    const std::string list = text ? text : "";
    std::vector<int> calls;
    for (int i = 0; i < static_cast<int>(std::size(kCalls)); ++i)
        if (list.empty() || list.find(kCalls[i].key) != std::string::npos)
            calls.push_back(i);
    if (calls.empty())
        calls = {0, 1};
    return calls;
}

} // namespace

int main(int argc, char** argv)
{
    if (!QvBench::SetUpLookglassBench("bench_actions_text", g_setup))
        return 1;
    const std::vector<int> calls = Calls();
    const std::vector<int> sizes = QvBench::SizesFromEnv("QV_BENCH_TEXT_SIZES", "0,8,16");
    for (int call : calls)
        QvBench::AddSizes(benchmark::RegisterBenchmark(kCalls[call].bench, BM_ActionsText, call), sizes);
    QvBench::CRunCollector collector;
    if (!QvBench::RunInterleaved(argc, argv, collector))
        return 1;
    PrintSummary(calls, sizes);
    return 0;
}
