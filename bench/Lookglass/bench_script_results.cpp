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
#include "bench/support/SideBySide.h"
#include "bench/support/TreeMaker.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Run {
    double peakMiB = 0;
    double seconds = 0;
    int exitCode = -1; // 128 + the signal when killed
    bool timedOut = false;
    std::string outcome; // recorded, refused, script error, not recorded, timed out
    std::string status;  // the program's status line
};

std::map<int, std::vector<Run>> g_runs; // by size in MiB
std::string g_lookglass;
double g_timeoutSeconds = 180;

const std::string& Scratch() { return QvBench::ScratchOnDisk("bench_script_results"); }

// The machine root the children share: their key, lock and named objects
// stay out of the real machine's.
const std::string& MachineRoot()
{
    static const std::string root = [] {
        const std::string r = Scratch() + "/root";
        ::mkdir(r.c_str(), 0755);
        ::mkdir((r + "/etc").c_str(), 0755);
        QvBench::WriteFile(r + "/etc/machine-id", "5f1e2d3c4b5a69788796a5b4c3d2e1f1\n");
        return r;
    }();
    return root;
}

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

std::vector<std::string> Lines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

bool Has(const std::string& text, const char* word)
{
    const auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    return std::search(text.begin(), text.end(), word, word + std::strlen(word),
                       [&](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

// Calls `line` with the first `keep` bytes of each line of the engine's
// logs in `base` (Lucenta*, plain or gzip: a large result rolls the log
// over), read as a stream: a result's line is as long as the result.
template <typename Fn>
void ForEachLogLine(const std::string& base, Fn line, std::size_t keep = 4096)
{
    std::error_code ec;
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(base + "/Logs", ec))
        if (e.path().filename().string().rfind("Lucenta", 0) == 0)
            files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    std::vector<char> buffer(1 << 20);
    for (const std::string& file : files) {
        gzFile in = gzopen(file.c_str(), "rb"); // reads a plain file as it is
        if (!in)
            continue;
        std::string head;
        int n = 0;
        while ((n = gzread(in, buffer.data(), static_cast<unsigned>(buffer.size()))) > 0) {
            for (const char *p = buffer.data(), *end = p + n; p < end;) {
                const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
                const char* stop = nl ? nl : end;
                head.append(p, std::min(static_cast<std::size_t>(stop - p), keep - std::min(keep, head.size())));
                if (nl) {
                    line(head);
                    head.clear();
                }
                p = nl ? nl + 1 : end;
            }
        }
        if (!head.empty())
            line(head);
        gzclose(in);
    }
}

// How a run ended, from what it left: the engine's log in `base` and the
// program's stdout and stderr. A refused result logs "RESULT ERROR: "
// with its size; a recorded run logs its "Execution time" (a
// refused or failed one too, so the refusal and errors are looked for
// first). The status line is the first stdout line after "Performing
// inspection", else the last on stderr.
void ReadOutcome(const std::string& base, const std::string& out, const std::string& err, Run& run)
{
    bool refused = false, scriptError = false, executed = false;
    const auto look = [&](const std::string& line) {
        refused = refused || line.find("RESULT ERROR: ") != std::string::npos;
        scriptError = scriptError || Has(line, "SYNTAX ERROR: ") || Has(line, "EXECUTION ERROR: ") ||
                      Has(line, "MEMORY ERROR: ") || Has(line, "ERROR in ERROR HANDLER: ");
        executed = executed || line.find("] Execution time: ") != std::string::npos;
    };
    ForEachLogLine(base, look);
    const std::vector<std::string> outLines = Lines(out), errLines = Lines(err);
    for (const auto& l : outLines)
        look(l);
    for (const auto& l : errLines)
        look(l);
    run.outcome = run.timedOut  ? "timed out"
                  : refused     ? "refused"
                  : scriptError ? "script error"
                  : executed    ? "recorded"
                                : "not recorded";
    const auto performing = std::find(outLines.begin(), outLines.end(), "Performing inspection");
    if (performing != outLines.end() && performing + 1 != outLines.end())
        run.status = *(performing + 1);
    else if (!errLines.empty())
        run.status = errLines.back();
    else
        run.status = outLines.empty() ? "(none)" : outLines.back();
    // The same line for every run: the base folder differs.
    for (std::size_t at = 0; (at = run.status.find(base, at)) != std::string::npos;)
        run.status.replace(at, base.size(), "<base>");
}

// Runs Lookglass over the script of `mib` MiB in a fresh base folder, in
// its own process group, killed (with anything it started) after the
// timeout. Without a pidfd (Linux before 5.3) it waits without one.
Run RunOnce(int mib, int index)
{
    Run run;
    const std::string tag = std::to_string(mib) + "-" + std::to_string(index);
    const std::string base = Scratch() + "/base-" + tag; // made by Lookglass, 0700
    const std::string out = Scratch() + "/run-" + tag + ".out", err = Scratch() + "/run-" + tag + ".err";
    std::vector<std::string> words{g_lookglass, "--headless", "-s", ScriptPath(mib), "-b", base};
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> env{"QUORVANE_ROOT=" + MachineRoot()};
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "QUORVANE_ROOT=", 14) != 0)
            env.push_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const auto start = Clock::now();
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        run.outcome = "not started";
        run.status = std::strerror(rc);
        return run;
    }
    // The child's end, or the timeout, through its pidfd.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    const auto deadline = start + std::chrono::duration<double>(g_timeoutSeconds);
    while (pidfd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            run.timedOut = true;
            break;
        }
        pollfd p{pidfd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
        if (ready > 0 || (ready < 0 && errno != EINTR))
            break;
    }
    if (pidfd >= 0)
        ::close(pidfd);
    // The group, before the leader is reaped: its id is not yet free.
    if (run.timedOut)
        ::kill(-pid, SIGKILL);
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0; // KiB
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ReadOutcome(base, out, err, run);
    std::error_code ec;
    fs::remove_all(base, ec); // a recorded 400 MiB result fills a database as large
    ::unlink(out.c_str());
    ::unlink(err.c_str());
    return run;
}

void BM_ScriptResults(benchmark::State& state)
{
    const int mib = static_cast<int>(state.range(0));
    std::vector<Run>& runs = g_runs[mib];
    for (auto _ : state) {
        if (std::any_of(runs.begin(), runs.end(), [](const Run& r) { return r.timedOut; })) {
            state.SkipWithError("timed out in an earlier repetition");
            break;
        }
        const Run run = RunOnce(mib, static_cast<int>(runs.size()));
        runs.push_back(run);
        state.SetIterationTime(run.seconds);
        state.counters["peak_MiB"] = run.peakMiB;
        state.counters["result_MiB"] = mib;
        state.counters["exit"] = run.exitCode;
        if (run.outcome == "not started")
            state.SkipWithError(("Lookglass did not start: " + run.status).c_str());
        else if (run.timedOut)
            state.SkipWithError("timed out");
    }
}

std::vector<int> Sizes()
{
    const char* text = std::getenv("QV_BENCH_SIZES");
    std::set<int> sizes{0};
    std::string list = text && *text ? text : "0,1,50,400";
    for (std::size_t at = 0; at < list.size();) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        const std::string word = list.substr(at, comma - at);
        if (!word.empty())
            sizes.insert(std::max(0, std::atoi(word.c_str())));
        at = comma + 1;
    }
    return std::vector<int>(sizes.begin(), sizes.end());
}

// The values of `field` over the runs: one when all agree, else each with
// its count ("0 (4/5), 137 (1/5)").
std::string Joined(const std::vector<Run>& runs, std::string (*field)(const Run&))
{
    std::map<std::string, int> counts;
    for (const Run& r : runs)
        ++counts[field(r)];
    if (counts.size() == 1)
        return counts.begin()->first;
    std::string text;
    for (const auto& c : counts)
        text += (text.empty() ? "" : ", ") + c.first + " (" + std::to_string(c.second) + "/" +
                std::to_string(runs.size()) + ")";
    return text;
}

std::vector<double> Field(const std::vector<Run>& runs, double Run::*field)
{
    std::vector<double> v;
    for (const Run& r : runs)
        v.push_back(r.*field);
    return v;
}

void PrintSummary(const std::vector<int>& sizes)
{
    const std::vector<Run>& empty = g_runs[0];
    const std::vector<double> basePeak = Field(empty, &Run::peakMiB);
    std::printf("\nLookglass --headless over a script returning S MiB (%s), peak RSS of the whole process "
                "(ru_maxrss); timed-out runs' figures are lower bounds\n",
                g_lookglass.c_str());
    std::printf("%8s %10s %10s %10s %8s %8s %8s %8s  %-6s %-22s %s\n", "S MiB", "peer MiB", "peak min", "peak med",
                "wall min", "wall med", "mult min", "mult med", "exit", "outcome", "status line");
    for (int mib : sizes) {
        const std::vector<Run>& runs = g_runs[mib];
        if (runs.empty()) {
            std::printf("%8d %10d  not run\n", mib, mib);
            continue;
        }
        const std::vector<double> peak = Field(runs, &Run::peakMiB), wall = Field(runs, &Run::seconds);
        std::string minMultiple = "-", medMultiple = "-";
        if (mib > 0 && !basePeak.empty()) {
            minMultiple = QvBench::Figure((QvBench::Min(peak) - QvBench::Min(basePeak)) / mib);
            medMultiple = QvBench::Figure((QvBench::Median(peak) - QvBench::Median(basePeak)) / mib);
        }
        std::printf("%8d %10d %10s %10s %8s %8s %8s %8s  %-6s %-22s %s\n", mib, mib,
                    QvBench::Figure(QvBench::Min(peak)).c_str(), QvBench::Figure(QvBench::Median(peak)).c_str(),
                    QvBench::Figure(QvBench::Min(wall)).c_str(), QvBench::Figure(QvBench::Median(wall)).c_str(),
                    minMultiple.c_str(), medMultiple.c_str(),
                    Joined(runs, [](const Run& r) { return std::to_string(r.exitCode); }).c_str(),
                    Joined(runs, [](const Run& r) { return r.outcome; }).c_str(),
                    Joined(runs, [](const Run& r) { return r.status; }).c_str());
    }
    std::printf("\n");
    for (int mib : sizes) {
        const std::vector<Run>& runs = g_runs[mib];
        if (mib == 0 || runs.empty() || basePeak.empty())
            continue;
        const std::vector<double> peak = Field(runs, &Run::peakMiB);
        const double minAbove = QvBench::Min(peak) - QvBench::Min(basePeak);
        const double medAbove = QvBench::Median(peak) - QvBench::Median(basePeak);
        std::printf("ratio peak above the 0 MiB run / result bytes, %d MiB: min %s / %d MiB = %.3f, median %s / %d "
                    "MiB = %.3f (%zu runs) %s\n",
                    mib, QvBench::Figure(minAbove).c_str(), mib, minAbove / mib, QvBench::Figure(medAbove).c_str(), mib,
                    medAbove / mib, runs.size(), Joined(runs, [](const Run& r) { return r.outcome; }).c_str());
    }
}

} // namespace

int main(int argc, char** argv)
{
    const char* given = std::getenv("QV_LOOKGLASS");
    g_lookglass = given && *given ? given : (fs::path(QvBench::SelfExe()).parent_path() / "Lookglass").string();
    if (::access(g_lookglass.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "bench_script_results: no program %s (QV_LOOKGLASS names another)\n", g_lookglass.c_str());
        return 1;
    }
    if (const char* t = std::getenv("QV_BENCH_TIMEOUT"); t && std::atof(t) > 0)
        g_timeoutSeconds = std::atof(t);
    if (Scratch().empty() || MachineRoot().empty()) {
        std::fprintf(stderr, "bench_script_results: no scratch folder in QV_BENCH_DIR or /var/tmp\n");
        return 1;
    }
    const std::vector<int> sizes = Sizes();
    auto* bench = benchmark::RegisterBenchmark("BM_ScriptResults", BM_ScriptResults);
    for (int mib : sizes)
        bench->Arg(mib);
    bench->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    QvBench::CRunCollector collector;
    if (!QvBench::RunInterleaved(argc, argv, collector))
        return 1;
    PrintSummary(sizes);
    return 0;
}
