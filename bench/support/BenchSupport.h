#pragma once
// What the benchmark programs share: a scratch machine root and running a
// command to its end; with SideBySide.h, the min and median of repetitions
// and the ratio of two benchmarks side by side.
#include "bench/support/SideBySide.h"
#include "logging/LoggingSystem.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace QvBench {

// A fresh folder "<parent>/<name>.XXXXXX"; empty when it cannot be made.
inline std::string MakeScratchFolder(const std::string& name, const std::string& parent = "/tmp")
{
    std::string pattern = parent + "/" + name + ".XXXXXX";
    return ::mkdtemp(pattern.data()) ? pattern : std::string();
}

// A scratch machine root, removed with the object: QUORVANE_ROOT names it,
// and the program logs there through its "bench" logger at `level`, as a
// production configuration would have it (no per-record DEBUG lines).
class CScratchRoot {
public:
    explicit CScratchRoot(const std::string& name, const std::string& level = "WARN")
        : m_path(MakeScratchFolder(name))
    {
        if (m_path.empty())
            return;
        ::setenv("QUORVANE_ROOT", m_path.c_str(), 1);
        WriteFile("logconfig.xml", "<c><appender name=\"out\" type=\"File\"><fileName value=\"out\"/></appender>"
                                   "<l><logger name=\"bench\" level=\"" + level +
                                   "\"><appender-ref value=\"out\"/></logger></l></c>");
        CLoggingSystem::Instance().SetApplicationName("bench", m_path.c_str());
    }
    ~CScratchRoot()
    {
        std::error_code ec;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ec);
    }
    CScratchRoot(const CScratchRoot&) = delete;
    CScratchRoot& operator=(const CScratchRoot&) = delete;

    bool Made() const { return !m_path.empty(); }
    const std::string& Path() const { return m_path; }

    // "<root>/<rel>", made with `mode`.
    std::string Folder(const std::string& rel, mode_t mode = 0755) const
    {
        const std::string path = m_path + "/" + rel;
        ::mkdir(path.c_str(), mode);
        return path;
    }
    // A fixed "etc/machine-id": the agent database's key derives from it.
    void WriteMachineId() const
    {
        Folder("etc");
        WriteFile("etc/machine-id", "5f1e2d3c4b5a69788796a5b4c3d2e1f1\n");
    }

private:
    void WriteFile(const std::string& rel, const std::string& text) const
    {
        if (FILE* f = std::fopen((m_path + "/" + rel).c_str(), "w")) {
            std::fputs(text.c_str(), f);
            std::fclose(f);
        }
    }

    std::string m_path;
};

// Runs `argv` (null-terminated, argv[0] looked up in PATH) with its
// standard output on /dev/null and waits for it: true when it exits with 0.
inline bool RunQuietly(char* const* argv)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv, ::environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return rc == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The peer of a benchmark that reads files: `program` run over `paths` once
// per iteration, `bytes` counted as processed.
inline void RunOverFiles(benchmark::State& state, const char* program, std::vector<std::string>& paths,
                         int64_t bytes)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program));
    for (std::string& p : paths)
        argv.push_back(p.data());
    argv.push_back(nullptr);
    for (auto _ : state)
        if (!RunQuietly(argv.data()))
            state.SkipWithError("the peer command failed");
    state.SetBytesProcessed(state.iterations() * bytes);
}

// The console report, keeping the real time per iteration of every
// repetition by function name, for min and median ratios at the end.
class CTimesReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !run.error_occurred)
                m_seconds[run.run_name.function_name].push_back(run.real_accumulated_time /
                                                                static_cast<double>(run.iterations));
        ConsoleReporter::ReportRuns(runs);
    }

    // "what: min x / y ms = r, median x / y ms = r (target)" for benchmark
    // `a` against `b`; nothing when either has no time.
    void PrintRatio(const char* what, const char* a, const char* b, const char* target)
    {
        const std::vector<double>& x = m_seconds[a];
        const std::vector<double>& y = m_seconds[b];
        if (x.empty() || y.empty() || Min(y) <= 0 || Median(y) <= 0)
            return;
        std::printf("%s: min %.1f / %.1f ms = %.3f, median %.1f / %.1f ms = %.3f (%s)\n", what, Min(x) * 1e3,
                    Min(y) * 1e3, Min(x) / Min(y), Median(x) * 1e3, Median(y) * 1e3, Median(x) / Median(y), target);
    }

private:
    std::map<std::string, std::vector<double>> m_seconds;
};

} // namespace QvBench
