// CPU time of one /proc scan of the process notifications beside `ps -e`
// over the same process table, measured in the same run. The table is first
// filled to about QV_BENCH_PROCS processes (default 2000) with idle children.
#include "platform/process/ProcScanner.h"

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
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

// The time reported is the CPU time (user + system) of the ps child.
void BM_PsE(benchmark::State& state)
{
    for (auto _ : state) {
        const pid_t pid = fork();
        if (pid == 0) {
            const int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            execlp("ps", "ps", "-e", static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        rusage ru{};
        wait4(pid, &status, 0, &ru);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("ps -e failed");
            break;
        }
        state.SetIterationTime(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
                               (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6);
    }
    state.counters["processes"] = static_cast<double>(CountProcesses());
}

} // namespace

BENCHMARK(BM_ProcScan)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_PsE)->Unit(benchmark::kMillisecond)->UseManualTime();

int main(int argc, char** argv)
{
    const char* target = std::getenv("QV_BENCH_PROCS");
    FillProcessTable(target ? std::strtoul(target, nullptr, 10) : 2000);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    EmptyProcessTable();
    return 0;
}
