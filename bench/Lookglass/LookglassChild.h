#pragma once
// What the benchmarks running `Lookglass --headless` in a child share: the
// machine root the children share, a child run in a fresh base folder with
// its peak RSS (wait4) and wall time, the engine's log read line by line,
// the status line the program printed, the sizes from an environment
// variable, and the figures of the summary tables.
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
#include <functional>
#include <limits>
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

namespace QvBench {

struct CLookglassRun {
    double peakMiB = 0;
    double seconds = 0;
    int exitCode = -1; // 128 + the signal when killed
    bool timedOut = false;
    bool stopped = false; // killed once the watcher had seen enough
    std::string outcome;
    std::string status; // the program's status line
};

// The machine root the children share, in `scratch` (the program's one
// scratch folder: the first asked for): their key, lock and named objects
// stay out of the real machine's.
inline const std::string& LookglassMachineRoot(const std::string& scratch)
{
    static const std::string root = [&] {
        const std::string r = scratch + "/root";
        ::mkdir(r.c_str(), 0755);
        ::mkdir((r + "/etc").c_str(), 0755);
        WriteFile(r + "/etc/machine-id", "5f1e2d3c4b5a69788796a5b4c3d2e1f1\n");
        return r;
    }();
    return root;
}

inline std::vector<std::string> Lines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

// `word` in `text`, case aside.
inline bool Has(const std::string& text, const char* word)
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
    for (const auto& e : std::filesystem::directory_iterator(base + "/Logs", ec))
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

// The first stdout line after "Performing inspection", else the last on
// stderr, with the base folder as "<base>": the same line for every run.
inline std::string StatusLine(const std::string& base, const std::vector<std::string>& outLines,
                              const std::vector<std::string>& errLines)
{
    std::string status;
    const auto performing = std::find(outLines.begin(), outLines.end(), "Performing inspection");
    if (performing != outLines.end() && performing + 1 != outLines.end())
        status = *(performing + 1);
    else if (!errLines.empty())
        status = errLines.back();
    else
        status = outLines.empty() ? "(none)" : outLines.back();
    for (std::size_t at = 0; (at = status.find(base, at)) != std::string::npos;)
        status.replace(at, base.size(), "<base>");
    return status;
}

// One `Lookglass --headless <args> -b <base>` in a fresh base folder in
// `scratch`, in its own process group, with QUORVANE_ROOT the shared machine
// root; its base folder and output are removed with the object (a recorded
// 400 MiB result fills a database as large).
class CLookglassChild {
public:
    // Seconds the child may still run from now; +infinity: no change.
    using Watch = std::function<double()>;
    static constexpr double kNoLimit = std::numeric_limits<double>::infinity();

    CLookglassChild(const std::string& program, const std::string& scratch, const std::string& tag,
                    std::vector<std::string> args)
        : m_program(program), m_scratch(scratch), m_base(scratch + "/base-" + tag), // made by Lookglass, 0700
          m_out(scratch + "/run-" + tag + ".out"), m_err(scratch + "/run-" + tag + ".err"), m_args(std::move(args))
    {
    }
    ~CLookglassChild()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_base, ec);
        ::unlink(m_out.c_str());
        ::unlink(m_err.c_str());
    }
    CLookglassChild(const CLookglassChild&) = delete;
    CLookglassChild& operator=(const CLookglassChild&) = delete;

    const std::string& Base() const { return m_base; }
    std::vector<std::string> OutLines() const { return Lines(m_out); }
    std::vector<std::string> ErrLines() const { return Lines(m_err); }

    // Runs the child to its end, or kills it (with anything it started) at
    // `timeoutSeconds` (timed out) or when `watch`, asked every quarter of
    // a second, gave it less time (stopped); without a pidfd (Linux before
    // 5.3) it waits for the end alone. "not started" as the outcome when
    // it could not start.
    CLookglassRun Run(double timeoutSeconds, const Watch& watch = nullptr)
    {
        CLookglassRun run;
        pid_t pid = -1;
        const auto start = Clock::now();
        if (const int rc = Spawn(pid); rc != 0) {
            run.outcome = "not started";
            run.status = std::strerror(rc);
            return run;
        }
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        const bool killed = pidfd >= 0 && !WaitForEnd(pidfd, start, timeoutSeconds, watch, run);
        if (pidfd >= 0)
            ::close(pidfd);
        // The group, before the leader is reaped: its id is not yet free.
        if (killed)
            ::kill(-pid, SIGKILL);
        int status = 0;
        rusage usage{};
        while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
        }
        run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        run.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0; // KiB
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        run.status = StatusLine(m_base, OutLines(), ErrLines());
        return run;
    }

private:
    using Clock = std::chrono::steady_clock;

    int Spawn(pid_t& pid)
    {
        std::vector<std::string> words{m_program, "--headless"};
        words.insert(words.end(), m_args.begin(), m_args.end());
        words.push_back("-b");
        words.push_back(m_base);
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        std::vector<std::string> env{"QUORVANE_ROOT=" + LookglassMachineRoot(m_scratch)};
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
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        return rc;
    }

    // True when the child ended by itself; false when its time ran out.
    static bool WaitForEnd(int pidfd, Clock::time_point start, double timeoutSeconds, const Watch& watch,
                           CLookglassRun& run)
    {
        auto deadline =
            start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutSeconds));
        bool watching = static_cast<bool>(watch);
        for (;;) {
            const auto now = Clock::now();
            if (watching) {
                const double left = watch();
                if (left != kNoLimit) {
                    watching = false; // what it saw stays seen
                    const auto stop = now + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(std::max(0.0, left)));
                    if (stop < deadline) {
                        deadline = stop;
                        run.stopped = true;
                    }
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
            if (left <= 0) {
                run.timedOut = !run.stopped;
                return false;
            }
            pollfd p{pidfd, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, watching ? 250 : 60000)));
            if (ready > 0 || (ready < 0 && errno != EINTR)) {
                run.stopped = false; // it ended before it was stopped
                return true;
            }
        }
    }

    std::string m_program, m_scratch, m_base, m_out, m_err;
    std::vector<std::string> m_args;
};

// What both programs read at their start: the program to run
// (QV_LOOKGLASS, else the Lookglass beside this one), the seconds before a
// child is killed (QV_BENCH_TIMEOUT, else 180) and a scratch folder on disk
// holding the machine root.
struct CLookglassSetup {
    std::string program;
    std::string scratch;
    double timeoutSeconds = 180;
};

// False, said on stderr, when the program or the scratch folder is missing.
inline bool SetUpLookglassBench(const char* name, CLookglassSetup& setup)
{
    const char* given = std::getenv("QV_LOOKGLASS");
    setup.program = given && *given ? given : (std::filesystem::path(SelfExe()).parent_path() / "Lookglass").string();
    if (::access(setup.program.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "%s: no program %s (QV_LOOKGLASS names another)\n", name, setup.program.c_str());
        return false;
    }
    if (const char* t = std::getenv("QV_BENCH_TIMEOUT"); t && std::atof(t) > 0)
        setup.timeoutSeconds = std::atof(t);
    setup.scratch = ScratchOnDisk(name);
    if (setup.scratch.empty() || LookglassMachineRoot(setup.scratch).empty()) {
        std::fprintf(stderr, "%s: no scratch folder in QV_BENCH_DIR or /var/tmp\n", name);
        return false;
    }
    return true;
}

// Whether a row timed out in an earlier repetition: it is not run again
// (the iteration is skipped with the reason).
template <typename Run>
bool TimedOutBefore(benchmark::State& state, const std::vector<Run>& runs)
{
    if (std::none_of(runs.begin(), runs.end(), [](const CLookglassRun& r) { return r.timedOut; }))
        return false;
    state.SkipWithError("timed out in an earlier repetition");
    return true;
}

// The iteration's time, and a child that did not start or timed out as
// the iteration's error.
inline void ReportRun(benchmark::State& state, const CLookglassRun& run)
{
    state.SetIterationTime(run.seconds);
    if (run.outcome == "not started")
        state.SkipWithError(("Lookglass did not start: " + run.status).c_str());
    else if (run.timedOut)
        state.SkipWithError("timed out");
}

// A row per size in MiB, a child's run per repetition timed by its wall
// time.
inline void AddSizes(benchmark::internal::Benchmark* bench, const std::vector<int>& sizes)
{
    for (int mib : sizes)
        bench->Arg(mib);
    bench->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

// The sizes in MiB named in the environment variable `name` ("0,8,16"),
// else in `fallback`, in order; 0 always among them, as the baseline.
inline std::vector<int> SizesFromEnv(const char* name, const std::string& fallback)
{
    const char* text = std::getenv(name);
    std::set<int> sizes{0};
    const std::string list = text && *text ? text : fallback;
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
template <typename Run, typename Field>
std::string Joined(const std::vector<Run>& runs, Field field)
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

template <typename Run, typename Field>
std::vector<double> Values(const std::vector<Run>& runs, Field field)
{
    std::vector<double> v;
    for (const Run& r : runs)
        v.push_back(field(r));
    return v;
}

} // namespace QvBench
