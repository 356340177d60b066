// The cost of watching processes, with the process table first filled to
// about QV_BENCH_PROCS processes (default 2000) with idle children.
//
// BM_ProcScan is one scan of the fallback (walk, read, compare, name the
// new), BM_ProcWalkStat the reading that any scan of /proc must do in
// process (walk and read each stat); their ratio is what the comparison
// and the table add.
//
// BM_IdleWatchCpu is the CPU time of the notification thread's loop over a
// window of QV_BENCH_IDLE_SECONDS (default 10) while nothing is asked of it:
// arg 1 listens to the kernel's process-events connector (root only),
// arg 0 scans once a second. The time reported is that thread's own CPU
// time (CLOCK_THREAD_CPUTIME_ID), the initial scan left out. On a shared
// machine processes of others start meanwhile: "names" counts what the
// thread reported.
//
// All in one process, warm against warm, the arms interleaved over 5
// repetitions (--benchmark_repetitions=N for more); the ratios, min and
// median, follow the table.
#include "bench/support/SideBySide.h"
#include "platform/process/ProcScanner.h"
#include "platform/process/ProcWatcher.h"
#include "platform/process/WakeFd.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::vector<pid_t> g_children;

std::size_t CountProcesses()
{
    std::size_t n = 0;
    if (DIR* d = opendir("/proc")) {
        while (const dirent* e = readdir(d))
            n += e->d_name[0] >= '1' && e->d_name[0] <= '9';
        closedir(d);
    }
    return n;
}

void FillProcessTable(std::size_t target)
{
    for (std::size_t have = CountProcesses(); have < target; ++have) {
        const pid_t pid = fork();
        if (pid == 0) {
            for (;;)
                pause();
        }
        if (pid < 0)
            break;
        g_children.push_back(pid);
    }
}

void EmptyProcessTable()
{
    for (pid_t p : g_children)
        kill(p, SIGKILL);
    for (pid_t p : g_children)
        waitpid(p, nullptr, 0);
}

double ThreadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

void BM_ProcScan(benchmark::State& state)
{
    Platform::CProcScanner scanner;
    scanner.Scan(nullptr, nullptr);
    std::vector<std::wstring> started, ended;
    for (auto _ : state) {
        started.clear();
        ended.clear();
        scanner.Scan(&started, &ended);
        benchmark::DoNotOptimize(started.data());
    }
    state.counters["processes"] = static_cast<double>(scanner.Count());
}

void BM_ProcWalkStat(benchmark::State& state)
{
    std::size_t seen = 0;
    for (auto _ : state) {
        seen = 0;
        Platform::ProcStat stat;
        Platform::ForEachProcess("/proc", [&](int procFd, const char* pidText, pid_t) {
            seen += Platform::ReadProcStat(procFd, pidText, stat);
            return true;
        });
        benchmark::DoNotOptimize(seen);
    }
    state.counters["processes"] = static_cast<double>(seen);
}

void BM_IdleWatchCpu(benchmark::State& state)
{
    const char* secondsText = std::getenv("QV_BENCH_IDLE_SECONDS");
    const auto window = std::chrono::seconds(secondsText ? std::strtoul(secondsText, nullptr, 10) : 10);
    const bool connector = state.range(0) != 0;
    double cpu = 0;
    std::size_t names = 0;
    bool opened = true;
    for (auto _ : state) {
        Platform::CWakeFd wake;
        std::thread watcher([&] {
            Platform::CProcWatcher::Options options;
            options.useConnector = connector;
            Platform::CProcWatcher w(options);
            w.Open();
            if (connector && !w.UsesConnector()) {
                opened = false;
                return;
            }
            const double start = ThreadCpuSeconds();
            std::vector<std::wstring> started, ended;
            for (;;) {
                started.clear();
                ended.clear();
                const auto r = w.Wait(wake.Fd(), &started, &ended);
                names += started.size() + ended.size();
                if (r.wake != Platform::CProcWatcher::Result::Changes)
                    break;
            }
            cpu = ThreadCpuSeconds() - start;
        });
        std::this_thread::sleep_for(window);
        wake.Signal();
        watcher.join();
        if (!opened) {
            state.SkipWithError("the process-events connector cannot be opened (root only)");
            break;
        }
        state.SetIterationTime(cpu);
    }
    state.counters["cpu_ms_per_s"] = cpu * 1000.0 / static_cast<double>(window.count());
    state.counters["names"] = static_cast<double>(names);
    state.counters["processes"] = static_cast<double>(CountProcesses());
}

} // namespace

BENCHMARK(BM_ProcScan)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_ProcWalkStat)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_IdleWatchCpu)->ArgName("connector")->Arg(1)->Arg(0)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);

int main(int argc, char** argv)
{
    const char* target = std::getenv("QV_BENCH_PROCS");
    FillProcessTable(target ? std::strtoul(target, nullptr, 10) : 2000);
    QvBench::CRunCollector runs;
    const bool ran = QvBench::RunInterleaved(argc, argv, runs);
    EmptyProcessTable();
    if (!ran)
        return 1;
    std::printf("\n");
    QvBench::PrintSideBySide(runs, "one scan / bare walk and stat read", "BM_ProcScan", "BM_ProcWalkStat");
    QvBench::PrintSideBySide(runs, "idle watch CPU, connector / one-second scan", "BM_IdleWatchCpu/connector:1",
                             "BM_IdleWatchCpu/connector:0", "(thread CPU over the window)");
    return 0;
}
