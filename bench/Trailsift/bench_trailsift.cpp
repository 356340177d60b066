// The collector's file tasks on a tree of 100,000 small files (100 folders
// of 1,000), side by side with the system tools doing the same work:
// copying against `cp -a`, deleting against `rm -rf`. Whole process
// against whole process: each task runs in a fresh process of this program
// ("--copy-child", "--delete-child"), as the tools do. Run from a release
// build; the arms interleaved over 5 repetitions
// (--benchmark_repetitions=N for more), the ratios, min and median, after
// the table. The tree lies in QV_BENCH_DIR (default /var/tmp) and is
// removed at exit.
#include "bench/support/SideBySide.h"
#include "collector/core/Output.h"
#include "collector/tasks/FileTasks.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;

int Run(std::initializer_list<std::string> args)
{
    std::vector<std::string> words(args);
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The source tree, made once per process.
const std::string& Source()
{
    // Never destroyed: the exit handler below still reads it.
    static const std::string& root = *new std::string([] {
        const char* where = std::getenv("QV_BENCH_DIR"); // e.g. /dev/shm: no disk write-back in the figures
        std::string templ = std::string(where && *where ? where : "/var/tmp") + "/bench_trailsift.XXXXXX";
        std::string base = ::mkdtemp(templ.data());
        const std::string src = base + "/src";
        ::mkdir(src.c_str(), 0755);
        const std::string body(200, 'x');
        for (int d = 0; d < kFolders; ++d) {
            const std::string dir = src + "/d" + std::to_string(d);
            ::mkdir(dir.c_str(), 0755);
            for (int f = 0; f < kFilesPerFolder; ++f) {
                const std::string file = dir + "/f" + std::to_string(f) + ".log";
                const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (fd >= 0) {
                    (void)!::write(fd, body.data(), body.size());
                    ::close(fd);
                }
            }
        }
        return src;
    }());
    static const bool cleanup = std::atexit([] { Run({"/bin/rm", "-rf", Source().substr(0, Source().rfind('/'))}); }) == 0;
    (void)cleanup;
    return root;
}

std::string Scratch() { return Source().substr(0, Source().rfind('/')) + "/out"; }

// The measured side of BM_CopyTask: the copy task from `from` to `to`;
// fails unless every file was copied.
int CopyChild(const char* from, const char* to)
{
    Trailsift::COutput out;
    out.SetLogPath("");
    std::string report;
    out.SetSink([&report](const std::string& text) { report = text; });
    Trailsift::CTaskCopyFiles task(Trailsift::CTaskCommon{}, from, to, "*", 0, 0, 0);
    const bool ran = task.Execute(out);
    const int copied = std::atoi(report.c_str() + 2); // "\r\n<count> files copied..."
    return ran && copied == kFolders * kFilesPerFolder ? 0 : 1;
}

// The measured side of BM_DeleteFolderTask: the folder deleted; fails when
// the task fails or leaves it.
int DeleteChild(const char* folder)
{
    Trailsift::COutput out;
    out.SetLogPath("");
    out.SetSink(nullptr);
    struct stat st;
    return Trailsift::DeleteFolderTree(out, folder) && ::lstat(folder, &st) != 0 ? 0 : 1;
}

void BM_CopyTask(benchmark::State& state)
{
    Source(); // made before the clock runs
    for (auto _ : state) {
        const int rc = Run({QvBench::SelfExe(), "--copy-child", Source(), Scratch()});
        state.PauseTiming();
        Run({"/bin/rm", "-rf", Scratch()});
        if (rc != 0) {
            state.SkipWithError("the copy task did not copy every file");
            break;
        }
        state.ResumeTiming();
    }
}

void BM_CpA(benchmark::State& state)
{
    Source(); // made before the clock runs
    for (auto _ : state) {
        Run({"/bin/cp", "-a", Source(), Scratch()});
        state.PauseTiming();
        Run({"/bin/rm", "-rf", Scratch()});
        state.ResumeTiming();
    }
}

void BM_DeleteFolderTask(benchmark::State& state)
{
    Source(); // made before the clock runs
    for (auto _ : state) {
        state.PauseTiming();
        Run({"/bin/cp", "-a", Source(), Scratch()});
        state.ResumeTiming();
        if (Run({QvBench::SelfExe(), "--delete-child", Scratch()}) != 0) {
            state.SkipWithError("delete folder task failed or left the folder");
            Run({"/bin/rm", "-rf", Scratch()});
            break;
        }
    }
}

void BM_RmRf(benchmark::State& state)
{
    Source(); // made before the clock runs
    for (auto _ : state) {
        state.PauseTiming();
        Run({"/bin/cp", "-a", Source(), Scratch()});
        state.ResumeTiming();
        Run({"/bin/rm", "-rf", Scratch()});
    }
}

BENCHMARK(BM_CopyTask)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CpA)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeleteFolderTask)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RmRf)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--copy-child") == 0)
        return CopyChild(argv[2], argv[3]);
    if (argc == 3 && std::strcmp(argv[1], "--delete-child") == 0)
        return DeleteChild(argv[2]);
    QvBench::CRunCollector runs;
    if (!QvBench::RunInterleaved(argc, argv, runs))
        return 1;
    std::printf("\n");
    QvBench::PrintSideBySide(runs, "whole process: copy task / cp -a", "BM_CopyTask", "BM_CpA");
    QvBench::PrintSideBySide(runs, "whole process: delete folder task / rm -rf", "BM_DeleteFolderTask", "BM_RmRf");
    return 0;
}
