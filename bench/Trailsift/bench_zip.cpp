// The collector's zip task against Info-ZIP `zip -r -6 -q` on one tree of
// logs and binaries, at two tree sizes (argument: MiB of input). Each run
// is a fresh process (the task through this program started again with
// "--zip-child"), so the wall time covers the same work on both sides and
// the peak resident size (counter peak_rss_kib, its VmHWM) is the run's
// own (polled from /proc while it runs). Counters: archive_bytes,
// input_bytes. The arms interleaved over 5 repetitions
// (--benchmark_repetitions=N for more); the ratios of time and peak
// resident size, min and median, follow the table.
// The tree lies in QV_BENCH_DIR (default /var/tmp) and is removed at exit.
#include "bench/support/SideBySide.h"
#include "bench/support/TreeMaker.h"
#include "collector/core/Output.h"
#include "collector/tasks/ZipTask.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr std::size_t kMiB = 1u << 20;
constexpr std::size_t kLogFileSize = 4 * kMiB;

struct CRunResult {
    bool ok = false;
    double seconds = 0;
    long peakKib = 0;
};

// The high-water mark of a live process's resident size (0 when gone).
long PeakKib(pid_t pid)
{
    std::unique_ptr<FILE, int (*)(FILE*)> status(std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r"),
                                                 std::fclose);
    char line[256];
    long kib = 0;
    while (status && std::fgets(line, sizeof line, status.get()))
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1)
            break;
    return kib;
}

// Runs a program (argv[0] an absolute path) in `cwd`, timed, with its peak
// resident size.
CRunResult Spawn(const std::vector<std::string>& args, const std::string& cwd)
{
    std::vector<std::string> words(args);
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    CRunResult result;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return result;
    // The child's peak is read from its VmHWM while it runs: wait4's
    // ru_maxrss would also count this process's size, which a spawned
    // child inherits as its starting mark.
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (done < 0)
            return result;
        result.peakKib = std::max(result.peakKib, PeakKib(pid));
        ::usleep(2000);
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result;
}

std::string SelfPath()
{
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

const std::string& Base() { return QvBench::ScratchOnDisk("bench_zip"); }

using QvBench::WriteFile;

// Agent-like log text: timestamps, levels, classes and numbers that vary.
std::string LogText(std::size_t size, unsigned seed)
{
    static const char* const kWhere[] = {"CRouter::Run", "CScheduler::OnTimer", "CScriptThread::Execute",
                                         "CHaulClient::Download", "CRepository2::Save"};
    return QvBench::LogLines(size, seed, [](char* line, std::size_t capacity, unsigned n, unsigned x) {
        std::snprintf(line, capacity,
                      "[2026-12-%02u %02u:%02u:%02u.%03u] %s [%s] action %u script %u returned %d in %u ms (%08x)\r\n",
                      1 + n / 100000 % 28, n / 3600 % 24, n / 60 % 60, n % 60, x % 1000,
                      QvBench::kLogLevels[(x >> 8) % 4], kWhere[(x >> 12) % 5], (x >> 4) % 5000, (x >> 9) % 40,
                      static_cast<int>(x % 7) - 3, (x >> 3) % 90000, x);
    });
}

// The program files of /usr/bin and /usr/lib from 256 KiB to 16 MiB,
// largest first.
std::vector<std::string> Binaries()
{
    std::multimap<off_t, std::string, std::greater<off_t>> bySize;
    for (const char* dir : {"/usr/bin", "/usr/lib/x86_64-linux-gnu"}) {
        std::unique_ptr<FILE, int (*)(FILE*)> list(::popen((std::string("/usr/bin/find ") + dir +
                                                             " -maxdepth 1 -type f -size +256k -size -16M").c_str(), "r"),
                                                  ::pclose);
        char path[4096];
        while (list && std::fgets(path, sizeof path, list.get())) {
            std::string p(path);
            p.pop_back();
            struct stat st;
            if (::stat(p.c_str(), &st) == 0)
                bySize.emplace(st.st_size, p);
        }
    }
    std::vector<std::string> out;
    for (const auto& [size, path] : bySize)
        out.push_back(path);
    return out;
}

// A tree of `mib` MiB, half logs in dated folders, half program files.
const std::string& Tree(int mib)
{
    static std::map<int, std::string> trees;
    auto it = trees.find(mib);
    if (it != trees.end())
        return it->second;
    const std::string root = Base() + "/tree" + std::to_string(mib);
    ::mkdir(root.c_str(), 0755);
    const std::size_t half = static_cast<std::size_t>(mib) * kMiB / 2;
    for (std::size_t done = 0, n = 0; done < half; done += kLogFileSize, ++n) {
        const std::string folder = root + "/Logs" + std::to_string(n / 8);
        ::mkdir(folder.c_str(), 0755);
        WriteFile(folder + "/agent" + std::to_string(n) + ".log", LogText(kLogFileSize, static_cast<unsigned>(n)));
    }
    const std::string bin = root + "/bin";
    ::mkdir(bin.c_str(), 0755);
    std::size_t done = 0;
    int n = 0;
    static const std::vector<std::string> binaries = Binaries();
    for (std::size_t i = 0; done < half && !binaries.empty(); ++i, ++n) {
        const std::string& from = binaries[i % binaries.size()];
        Spawn({"/bin/cp", from, bin + "/" + std::to_string(n) + "_" + from.substr(from.rfind('/') + 1)}, "/");
        struct stat st;
        if (::stat(from.c_str(), &st) == 0)
            done += static_cast<std::size_t>(st.st_size);
    }
    return trees[mib] = root;
}

uint64_t TreeBytes(const std::string& root)
{
    uint64_t total = 0;
    std::unique_ptr<FILE, int (*)(FILE*)> du(::popen(("/usr/bin/du -sb " + root).c_str(), "r"), ::pclose);
    if (du && std::fscanf(du.get(), "%llu", reinterpret_cast<unsigned long long*>(&total)) != 1)
        total = 0;
    return total;
}

void Report(benchmark::State& state, const CRunResult& run, const std::string& zip, const std::string& tree)
{
    struct stat st;
    if (!run.ok || ::stat(zip.c_str(), &st) != 0) {
        state.SkipWithError("the zip run failed");
        return;
    }
    state.SetIterationTime(run.seconds);
    state.counters["archive_bytes"] = static_cast<double>(st.st_size);
    state.counters["input_bytes"] = static_cast<double>(TreeBytes(tree));
    state.counters["peak_rss_kib"] = static_cast<double>(run.peakKib);
    ::unlink(zip.c_str());
}

void BM_ZipTask(benchmark::State& state)
{
    const std::string& tree = Tree(static_cast<int>(state.range(0)));
    const std::string zip = Base() + "/task.zip";
    for (auto _ : state)
        Report(state, Spawn({SelfPath(), "--zip-child", tree, zip}, "/"), zip, tree);
}

void BM_InfoZip(benchmark::State& state)
{
    const std::string& tree = Tree(static_cast<int>(state.range(0)));
    const std::string zip = Base() + "/infozip.zip";
    for (auto _ : state)
        Report(state, Spawn({"/usr/bin/zip", "-r", "-6", "-q", zip, "."}, tree), zip, tree);
}

// Side by side per size: task, Info-ZIP.
BENCHMARK(BM_ZipTask)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_InfoZip)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_ZipTask)->Arg(256)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_InfoZip)->Arg(256)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

// The measured side of BM_ZipTask: one zip task, nothing else.
int ZipChild(const char* source, const char* zip)
{
    Trailsift::COutput out;
    out.SetLogPath("");
    bool failed = false;
    out.SetSink([&failed](const std::string& text) {
        std::fputs(text.c_str(), stderr);
        failed = true;
    });
    Trailsift::CTaskZip(Trailsift::CTaskCommon{}, source, zip).Execute(out);
    return failed ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--zip-child") == 0)
        return ZipChild(argv[2], argv[3]);
    QvBench::CRunCollector runs;
    if (!QvBench::RunInterleaved(argc, argv, runs))
        return 1;
    std::printf("\n");
    for (const char* mib : {"64", "256"}) {
        const std::string task = std::string("BM_ZipTask/") + mib, infoZip = std::string("BM_InfoZip/") + mib;
        const std::string time = std::string(mib) + " MiB, whole process: zip task / zip -r -6";
        const std::string rss = std::string(mib) + " MiB, peak resident size: zip task / zip -r -6";
        QvBench::PrintSideBySide(runs, time.c_str(), task, infoZip);
        QvBench::PrintSideBySide(runs, rss.c_str(), task, infoZip, "", "peak_rss_kib", 1.0 / 1024, "MiB");
    }
    benchmark::Shutdown();
    return 0;
}
