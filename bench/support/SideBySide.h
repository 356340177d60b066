#pragma once
// What the benchmarks that run a peer beside our code share: a
// server in a child process, running curl and the like, this process's
// peak RSS, and the figures of each repetition for the summary.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace QvBench {

inline double Min(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
inline double Max(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

inline double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Paired ratios a[i] / b[i] of the repetitions run side by side.
inline std::vector<double> Ratios(const std::vector<double>& a, const std::vector<double>& b)
{
    std::vector<double> r;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        r.push_back(b[i] > 0 ? a[i] / b[i] : 0);
    return r;
}

// QV_BENCH_BYTES, else `fallback`: the size of the large files measured.
inline uint64_t BenchBytes(uint64_t fallback)
{
    const char* v = std::getenv("QV_BENCH_BYTES");
    return v ? std::strtoull(v, nullptr, 10) : fallback;
}

// A "Key:" line of /proc/self/status in KiB (VmRSS:, VmHWM:).
inline long StatusKb(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(key);
    while (std::getline(status, line))
        if (line.compare(0, n, key) == 0)
            return std::strtol(line.c_str() + n, nullptr, 10);
    return 0;
}

// Starts the kernel's peak-RSS mark (VmHWM) afresh from the current RSS.
inline void ResetPeakRss()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

// The build folder (the parent of bin/ holding this program): scratch
// files there lie on disk, not on tmpfs.
inline std::filesystem::path BuildFolder()
{
    char exe[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    return n > 0 ? std::filesystem::path(exe).parent_path().parent_path()
                 : std::filesystem::current_path().parent_path();
}

struct CChildRun {
    bool ok = false; // started and exited with 0
    rusage usage {};
};

// Runs `args` (args[0] looked up in PATH) to its end; `quietErrors` sends
// its standard error to /dev/null (curl's parallel mode prints its progress
// despite -s).
inline CChildRun RunCommand(const std::vector<std::string>& args, bool quietErrors = false)
{
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    CChildRun child;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quietErrors)
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (rc != 0 || ::wait4(pid, &status, 0, &child.usage) != pid)
        return child;
    child.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return child;
}

// A server in a child process, so that this process's time and memory are
// the measured code's alone. The child ends when Stop closes the pipe.
class CServerChild {
public:
    using Ready = std::function<void(const std::vector<uint16_t>&)>;

    // Forks before any thread exists: `serve` runs in the child, starts its
    // servers and hands their `portCount` ports to the Ready it gets, which
    // returns only by ending the child (the servers' threads end with it).
    bool Start(std::size_t portCount, const std::function<void(const Ready&)>& serve)
    {
        int ports[2], keep[2];
        if (::pipe2(ports, O_CLOEXEC) != 0)
            return false;
        if (::pipe2(keep, O_CLOEXEC) != 0) {
            ::close(ports[0]);
            ::close(ports[1]);
            return false;
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ports[0]);
            ::close(keep[1]);
            serve([&](const std::vector<uint16_t>& p) {
                const ssize_t bytes = static_cast<ssize_t>(p.size() * sizeof(uint16_t));
                if (::write(ports[1], p.data(), p.size() * sizeof(uint16_t)) != bytes)
                    ::_exit(1);
                char c;
                while (::read(keep[0], &c, 1) > 0) {
                }
                ::_exit(0);
            });
            ::_exit(1);
        }
        ::close(ports[1]);
        ::close(keep[0]);
        m_pid = pid;
        m_keepAlive = keep[1];
        std::vector<uint16_t> p(portCount);
        const ssize_t bytes = static_cast<ssize_t>(portCount * sizeof(uint16_t));
        const bool started = pid > 0 && ::read(ports[0], p.data(), portCount * sizeof(uint16_t)) == bytes;
        ::close(ports[0]);
        if (!started) {
            Stop();
            return false;
        }
        m_ports = p;
        return true;
    }

    void Stop()
    {
        if (m_keepAlive >= 0)
            ::close(m_keepAlive);
        m_keepAlive = -1;
        int status = 0;
        if (m_pid > 0)
            ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

    uint16_t Port(std::size_t i = 0) const { return i < m_ports.size() ? m_ports[i] : 0; }

private:
    pid_t m_pid = -1;
    int m_keepAlive = -1;
    std::vector<uint16_t> m_ports;
};

// The console report, keeping every repetition's figures by
// "function/args" (never the aggregates, which come with the same name):
// "seconds" of real time per iteration and each counter.
class CRunCollector : public benchmark::ConsoleReporter {
public:
    using Metrics = std::map<std::string, std::vector<double>>;

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0)
                continue;
            std::string name = run.run_name.function_name;
            if (!run.run_name.args.empty())
                name += "/" + run.run_name.args;
            Metrics& m = m_values[name];
            const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
            m["seconds"].push_back(seconds);
            AddDerived(name, seconds, m);
            for (const auto& c : run.counters)
                m[c.first].push_back(c.second.value);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    const std::vector<double>& Get(const std::string& name, const std::string& metric) const
    {
        static const std::vector<double> none;
        const auto a = m_values.find(name);
        if (a == m_values.end())
            return none;
        const auto b = a->second.find(metric);
        return b == a->second.end() ? none : b->second;
    }

protected:
    // Figures a benchmark derives from a run's time (a rate, say).
    virtual void AddDerived(const std::string& /*name*/, double /*seconds*/, Metrics& /*m*/) {}

private:
    std::map<std::string, Metrics> m_values;
};

// Runs the registered benchmarks into `collector` with their arms
// interleaved: unless the command line sets them, `repetitions` repetitions
// of each, run in random order across the benchmarks, so that both arms of a
// comparison see the same machine load. False when the command line holds
// words Google Benchmark does not know.
inline bool RunInterleaved(int argc, char** argv, benchmark::BenchmarkReporter& collector, int repetitions = 5)
{
    static std::vector<std::string> words;
    words.assign(argv, argv + argc);
    const auto given = [&](const std::string& flag) {
        return std::any_of(words.begin(), words.end(),
                           [&](const std::string& w) { return w.compare(0, flag.size(), flag) == 0; });
    };
    if (!given("--benchmark_repetitions"))
        words.push_back("--benchmark_repetitions=" + std::to_string(repetitions));
    if (!given("--benchmark_enable_random_interleaving"))
        words.push_back("--benchmark_enable_random_interleaving=true");
    static std::vector<char*> args;
    args.clear();
    for (std::string& w : words)
        args.push_back(w.data());
    args.push_back(nullptr);
    int count = static_cast<int>(words.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return false;
    benchmark::RunSpecifiedBenchmarks(&collector);
    return true;
}

// A figure with three or four significant digits, never in exponent form.
inline std::string Figure(double v)
{
    const double a = v < 0 ? -v : v;
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", a >= 100 ? 0 : a >= 10 ? 1 : a >= 1 ? 2 : 3, v);
    return text;
}

// "ratio <what>: min x / y = r, median x / y = r (n runs) <note>" for
// `metric` of benchmark `a` against `b` (names as CRunCollector keeps them),
// the figures multiplied by `scale` into `unit`: the ratio of the minima and
// the ratio of the medians. Nothing when either did not run.
inline void PrintSideBySide(const CRunCollector& runs, const char* what, const std::string& a, const std::string& b,
                            const char* note = "", const char* metric = "seconds", double scale = 1e3,
                            const char* unit = "ms")
{
    const std::vector<double>& x = runs.Get(a, metric);
    const std::vector<double>& y = runs.Get(b, metric);
    if (x.empty() || y.empty() || Min(y) <= 0 || Median(y) <= 0) {
        std::printf("ratio %s: not measured (%s or %s did not run)\n", what, a.c_str(), b.c_str());
        return;
    }
    std::printf("ratio %s: min %s / %s %s = %.3f, median %s / %s %s = %.3f (%zu/%zu runs) %s\n", what,
                Figure(Min(x) * scale).c_str(), Figure(Min(y) * scale).c_str(), unit, Min(x) / Min(y),
                Figure(Median(x) * scale).c_str(), Figure(Median(y) * scale).c_str(), unit, Median(x) / Median(y),
                x.size(), y.size(), note);
}

// "ratio <what>: min r, median r (n runs) <note>" of a ratio a benchmark
// computes itself from both arms timed in the same iteration (a counter
// such as "ratio").
inline void PrintPairedRatio(const CRunCollector& runs, const char* what, const std::string& name,
                             const char* counter = "ratio", const char* note = "")
{
    const std::vector<double>& r = runs.Get(name, counter);
    if (r.empty()) {
        std::printf("ratio %s: not measured (%s did not run)\n", what, name.c_str());
        return;
    }
    std::printf("ratio %s: min %.3f, median %.3f (%zu runs) %s\n", what, Min(r), Median(r), r.size(), note);
}

// "<what>: min x, median y <unit> (n runs) <note>" for a benchmark measured
// without a peer.
inline void PrintOwn(const CRunCollector& runs, const char* what, const std::string& name, const char* note = "",
                     const char* metric = "seconds", double scale = 1e3, const char* unit = "ms")
{
    const std::vector<double>& x = runs.Get(name, metric);
    if (x.empty()) {
        std::printf("%s: not measured (%s did not run)\n", what, name.c_str());
        return;
    }
    std::printf("%s: min %s %s, median %s %s (%zu runs) %s\n", what, Figure(Min(x) * scale).c_str(), unit,
                Figure(Median(x) * scale).c_str(), unit, x.size(), note);
}

// Runs `args` (args[0] an absolute path or looked up in PATH) with its
// standard output into a pipe read to the end, as a caller of a command
// reads it; its real time in seconds, or a negative figure when it did not
// exit with `exitCode`.
inline double TimeWholeProcess(const std::vector<std::string>& args, int exitCode = 0)
{
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char buf[16384];
    while (rc == 0 && ::read(out[0], buf, sizeof buf) > 0) {
    }
    ::close(out[0]);
    int status = 0;
    if (rc != 0 || ::waitpid(pid, &status, 0) != pid)
        return -1;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == exitCode ? seconds : -1;
}

// This program's own path, for a measured side run as a fresh process.
inline std::string SelfExe()
{
    char exe[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    return n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : std::string();
}

} // namespace QvBench
