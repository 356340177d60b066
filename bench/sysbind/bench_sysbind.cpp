// sysbind from Lua beside the plain mechanism it stands on, in one run:
//
// - BM_WakeCrossProcess_Sysbind / _EventfdPair: a round trip between this
//   process and a forked child, each waking the other (two wakes): Lua's
//   SetEvent and WaitForSingleObject on named auto-reset events, against a
//   raw eventfd pair written and read in C. Per-trip p50 and p99 in
//   counters (microseconds).
// - BM_ThreadMessage_Sysbind / _CondvarQueue: a round trip between two
//   threads, each with its Lua state, by PostThreadMessage and GetMessage,
//   against two mutex-and-condition-variable queues in C++.
// - BM_GetTickCount_Lua / BM_OsClock_Lua: 1000 calls from a Lua loop.
// - BM_IsProcessRunning_Sysbind / _RawProcStat: a name nobody runs looked
//   for among 1000 more processes from a kept Lua state, against the raw
//   peer reading each /proc/<pid>/stat in this process as pgrep does; and
//   whole process against whole process, this program started afresh for
//   the call (_Process) against `pgrep -x` (_PgrepX).
// - BM_DeleteDirectory_Process / _RmRf: a tree of 100k empty files (1000
//   folders of 100) removed by DeleteDirectory in a fresh process of this
//   program against `rm -rf`; the tree is built outside the timing.
// - BM_SearchForFiles_Process / _FindName: one name looked for in such a
//   tree, SearchForFiles in a fresh process against `find <tree> -name`.
// - BM_ReadFile_Sysbind / _LuaIo, BM_WriteFile_Sysbind / _LuaIo: 4 KiB to
//   1 MiB read or written at the start of a file, ReadFile and WriteFile
//   against Lua's io (seek, read; seek, write, flush).
//
// A fresh process's time is its start, its work and its exit, read from
// its output pipe's end; the commands' too, so that no arm pays a process
// start the other does not.
//
// Run: bench_sysbind [--benchmark_repetitions=N] (5 by default), the arms
// interleaved; the ratios, min and median, follow the table.
#include "bench/sysbind/RawPeers.h"
#include "bench/sysbind/SysbindState.h"
#include "luawin/core/HandleTable.h"

#include <lua.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern "C" int luaopen_sysbind(lua_State* L);

namespace {

lua_State* NewState()
{
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    lua_getglobal(L, "package");
    lua_getfield(L, -1, "preload");
    lua_pushcfunction(L, luaopen_sysbind);
    lua_setfield(L, -2, "sysbind");
    lua_pop(L, 2);
    return L;
}

void Run(lua_State* L, const std::string& code)
{
    if (luaL_loadstring(L, code.c_str()) != 0 || lua_pcall(L, 0, 0, 0) != 0) {
        std::fprintf(stderr, "lua: %s\n", lua_tostring(L, -1));
        std::abort();
    }
}

// Calls the global function `name` with no arguments and no results.
inline void Call(lua_State* L, const char* name)
{
    lua_getglobal(L, name);
    lua_call(L, 0, 0);
}

using Clock = std::chrono::steady_clock;

void Percentiles(benchmark::State& state, std::vector<double>& us)
{
    if (us.empty())
        return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

pid_t ForkChild()
{
    const pid_t pid = fork();
    if (pid == 0)
        prctl(PR_SET_PDEATHSIG, SIGKILL);
    return pid;
}

void EndChild(pid_t pid)
{
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// ---- a wake across processes

void BM_WakeCrossProcess_Sysbind(benchmark::State& state)
{
    static int run = 0;
    const std::string tag = std::to_string(getpid()) + "-" + std::to_string(++run);
    const std::string open = "require 'sysbind' ping = sysbind.CreateEvent(nil, 0, 0, 'bench-ping-" + tag +
                             "') pong = sysbind.CreateEvent(nil, 0, 0, 'bench-pong-" + tag + "') ";
    lua_State* L = NewState();
    Run(L, open + "local set, wait, INF = sysbind.SetEvent, sysbind.WaitForSingleObject, sysbind.INFINITE "
                  "function trip() set(ping) wait(pong, INF) end");
    const pid_t child = ForkChild();
    if (child == 0) {
        lua_State* C = NewState();
        Run(C, open + "local set, wait, INF = sysbind.SetEvent, sysbind.WaitForSingleObject, sysbind.INFINITE "
                      "while true do wait(ping, INF) set(pong) end");
        _exit(0);
    }
    for (int i = 0; i < 100; ++i)
        Call(L, "trip");
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        Call(L, "trip");
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    EndChild(child);
    lua_close(L);
    Sysbind::CHandleTable::Instance().CloseAll();
    Percentiles(state, us);
}

void BM_WakeCrossProcess_EventfdPair(benchmark::State& state)
{
    const int ping = eventfd(0, EFD_CLOEXEC), pong = eventfd(0, EFD_CLOEXEC);
    const pid_t child = ForkChild();
    uint64_t v = 1;
    if (child == 0) {
        for (;;) {
            if (read(ping, &v, sizeof v) != sizeof v || write(pong, &v, sizeof v) != sizeof v)
                _exit(1);
        }
    }
    auto trip = [&] {
        v = 1;
        if (write(ping, &v, sizeof v) != sizeof v || read(pong, &v, sizeof v) != sizeof v)
            std::abort();
    };
    for (int i = 0; i < 100; ++i)
        trip();
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        trip();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    EndChild(child);
    close(ping);
    close(pong);
    Percentiles(state, us);
}

// ---- a thread-message round trip

void BM_ThreadMessage_Sysbind(benchmark::State& state)
{
    lua_State* L = NewState();
    Run(L, "require 'sysbind' sysbind.PeekMessage() me = sysbind.GetCurrentThreadId()");
    lua_getglobal(L, "me");
    const long me = static_cast<long>(lua_tonumber(L, -1));
    lua_pop(L, 1);
    std::atomic<long> other{0};
    std::thread echo([&] {
        lua_State* E = NewState();
        Run(E, "require 'sysbind' sysbind.PeekMessage()");
        other = static_cast<long>(gettid());
        // Answers each message; WM_QUIT ends it.
        Run(E, "local get, post = sysbind.GetMessage, sysbind.PostThreadMessage "
               "while true do local r, h, m, w = get() if r == 0 then break end post(" +
                   std::to_string(me) + ", m, w, 0) end");
        lua_close(E);
    });
    while (other == 0)
        std::this_thread::yield();
    Run(L, "local get, post = sysbind.GetMessage, sysbind.PostThreadMessage local other = " +
               std::to_string(other.load()) + " function trip() post(other, 1024, 1, 0) get() end "
               "function quit() post(other, 18, 0, 0) end");
    for (auto _ : state)
        Call(L, "trip");
    Call(L, "quit");
    echo.join();
    lua_close(L);
}

class CQueue {
public:
    void Post(uint32_t m)
    {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_items.push_back(m);
        }
        m_cv.notify_one();
    }
    uint32_t Get()
    {
        std::unique_lock<std::mutex> g(m_lock);
        m_cv.wait(g, [&] { return !m_items.empty(); });
        const uint32_t m = m_items.front();
        m_items.pop_front();
        return m;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::deque<uint32_t> m_items;
};

void BM_ThreadMessage_CondvarQueue(benchmark::State& state)
{
    CQueue toEcho, toMain;
    std::thread echo([&] {
        for (;;) {
            const uint32_t m = toEcho.Get();
            if (m == 18)
                break;
            toMain.Post(m);
        }
    });
    for (auto _ : state) {
        toEcho.Post(1024);
        benchmark::DoNotOptimize(toMain.Get());
    }
    toEcho.Post(18);
    echo.join();
}

// ---- the tick count from Lua

void LuaLoop(benchmark::State& state, const char* setup)
{
    lua_State* L = NewState();
    Run(L, std::string("require 'sysbind' ") + setup);
    for (auto _ : state)
        Call(L, "loop");
    state.SetItemsProcessed(state.iterations() * 1000);
    lua_close(L);
}

void BM_GetTickCount_Lua(benchmark::State& state)
{
    LuaLoop(state, "local f = sysbind.GetTickCount function loop() for i = 1, 1000 do f() end end");
}

void BM_OsClock_Lua(benchmark::State& state)
{
    LuaLoop(state, "local f = os.clock function loop() for i = 1, 1000 do f() end end");
}

BENCHMARK(BM_WakeCrossProcess_Sysbind)->UseRealTime();
BENCHMARK(BM_WakeCrossProcess_EventfdPair)->UseRealTime();
BENCHMARK(BM_ThreadMessage_Sysbind)->UseRealTime();
BENCHMARK(BM_ThreadMessage_CondvarQueue)->UseRealTime();
BENCHMARK(BM_GetTickCount_Lua);
BENCHMARK(BM_OsClock_Lua);

// IsProcessRunning over at least 1000 processes (this one's forked
// children added to what runs) against pgrep's way for the same name,
// which no process has: both read every process.
class CProcessCrowd {
public:
    explicit CProcessCrowd(int count)
    {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                for (;;)
                    ::pause();
            }
            if (pid > 0)
                m_pids.push_back(pid);
        }
    }
    ~CProcessCrowd()
    {
        for (pid_t pid : m_pids)
            ::kill(pid, SIGKILL);
        for (pid_t pid : m_pids)
            ::waitpid(pid, nullptr, 0);
    }

private:
    std::vector<pid_t> m_pids;
};

const char kAbsentName[] = "qv-absent-proc";

const std::string& IsRunningChunk()
{
    static const std::string chunk =
        std::string("sb = require 'sysbind' function f() assert(not sb.IsProcessRunning('") + kAbsentName +
        "')) return 0 end";
    return chunk;
}

void BM_IsProcessRunning_Sysbind(benchmark::State& state)
{
    CProcessCrowd crowd(1000);
    lua_State* L = NewState();
    Run(L, IsRunningChunk());
    for (auto _ : state)
        Call(L, "f");
    lua_close(L);
}

void BM_IsProcessRunning_RawProcStat(benchmark::State& state)
{
    CProcessCrowd crowd(1000);
    for (auto _ : state)
        if (QvBench::RawProcStatMatches(kAbsentName) != 0)
            state.SkipWithError("/proc cannot be read");
}

void BM_IsProcessRunning_Process(benchmark::State& state)
{
    CProcessCrowd crowd(1000);
    QvBench::TimeSysbindProcesses(state, IsRunningChunk());
}

void BM_IsProcessRunning_PgrepX(benchmark::State& state)
{
    CProcessCrowd crowd(1000);
    QvBench::TimeProcesses(state, {"pgrep", "-x", kAbsentName}, 1); // 1: no process matched
}

} // namespace

BENCHMARK(BM_IsProcessRunning_Sysbind)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IsProcessRunning_RawProcStat)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IsProcessRunning_Process)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_IsProcessRunning_PgrepX)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Folder trees against the tools, whole process against whole process, and
// file handles against Lua's io.
namespace {

constexpr int kTreeFolders = 1000, kTreeFilesPerFolder = 100;

std::string BenchFolder()
{
    char templ[] = "/tmp/bench_sysbind.XXXXXX";
    if (!::mkdtemp(templ))
        std::abort();
    return templ;
}

void MakeTree(const std::string& root)
{
    if (::mkdir(root.c_str(), 0755) != 0)
        std::abort();
    for (int d = 0; d < kTreeFolders; ++d) {
        const std::string folder = root + "/d" + std::to_string(d / 100) + "/e" + std::to_string(d);
        ::mkdir((root + "/d" + std::to_string(d / 100)).c_str(), 0755);
        if (::mkdir(folder.c_str(), 0755) != 0)
            std::abort();
        for (int f = 0; f < kTreeFilesPerFolder; ++f) {
            const int fd = ::open((folder + "/file" + std::to_string(f) + ".dat").c_str(),
                                  O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd < 0)
                std::abort();
            ::close(fd);
        }
    }
}

// Removes a scratch folder outside the timing.
void RemoveAll(const std::string& path) { QvBench::TimeWholeProcess({"rm", "-rf", path}); }

// Each iteration builds the tree untimed, then times `args` removing it.
void TimeTreeRemoval(benchmark::State& state, const std::string& base, const std::vector<std::string>& args)
{
    for (auto _ : state) {
        MakeTree(base + "/tree");
        const double seconds = QvBench::TimeWholeProcess(args);
        struct stat st;
        if (seconds < 0 || ::lstat((base + "/tree").c_str(), &st) == 0) {
            state.SkipWithError((args[0] + " did not remove the tree").c_str());
            break;
        }
        state.SetIterationTime(seconds);
    }
    RemoveAll(base);
}

void BM_DeleteDirectory_Process(benchmark::State& state)
{
    const std::string base = BenchFolder();
    TimeTreeRemoval(
        state, base,
        {QvBench::SelfExe(), QvBench::kChildFlag,
         "sb = require 'sysbind' function f() assert(sb.DeleteDirectory('" + base + "/tree')) return 1 end"});
}

void BM_DeleteDirectory_RmRf(benchmark::State& state)
{
    const std::string base = BenchFolder();
    TimeTreeRemoval(state, base, {"rm", "-rf", base + "/tree"});
}

void BM_SearchForFiles_Process(benchmark::State& state)
{
    const std::string base = BenchFolder();
    MakeTree(base + "/tree");
    QvBench::TimeSysbindProcesses(state, "sb = require 'sysbind' function f() local ok, found = sb.SearchForFiles('" +
                                             base +
                                             "/tree', '', 'file42.dat') "
                                             "assert(ok and found == 'file42.dat') return 1 end");
    RemoveAll(base);
}

void BM_SearchForFiles_FindName(benchmark::State& state)
{
    const std::string base = BenchFolder();
    MakeTree(base + "/tree");
    QvBench::TimeProcesses(state, {"find", base + "/tree", "-name", "file42.dat"});
    RemoveAll(base);
}

// A file of 1 MiB and a Lua state with the data and a handle (H) or an io
// file (F) on it.
lua_State* FileState(const std::string& path, int64_t size)
{
    lua_State* L = NewState();
    Run(L, "sb = require 'sysbind' PATH = '" + path + "' DATA = string.rep('q', " + std::to_string(size) +
               ") local f = io.open(PATH, 'wb') f:write(string.rep('z', 1048576)) f:close() "
               "H = sb.CreateFile(PATH, sb.GENERIC_READ + sb.GENERIC_WRITE, 3, nil, sb.OPEN_EXISTING, 0, nil) "
               "assert(H > 0) F = io.open(PATH, 'r+b')");
    return L;
}

void FileLoop(benchmark::State& state, const char* body)
{
    const std::string base = BenchFolder();
    lua_State* L = FileState(base + "/data", state.range(0));
    Run(L, std::string("N = ") + std::to_string(state.range(0)) + " function f() " + body + " end");
    for (auto _ : state)
        Call(L, "f");
    state.SetBytesProcessed(state.iterations() * state.range(0));
    Run(L, "sb.CloseHandle(H) F:close()");
    lua_close(L);
    RemoveAll(base);
}

void BM_ReadFile_Sysbind(benchmark::State& state)
{
    FileLoop(state, "sb.SetFilePointer(H, 0, 0) local ok, s = sb.ReadFile(H, N) assert(#s == N)");
}

void BM_ReadFile_LuaIo(benchmark::State& state)
{
    FileLoop(state, "F:seek('set', 0) local s = F:read(N) assert(#s == N)");
}

void BM_WriteFile_Sysbind(benchmark::State& state)
{
    FileLoop(state, "sb.SetFilePointer(H, 0, 0) assert(sb.WriteFile(H, DATA))");
}

void BM_WriteFile_LuaIo(benchmark::State& state)
{
    FileLoop(state, "F:seek('set', 0) assert(F:write(DATA)) F:flush()");
}

} // namespace

BENCHMARK(BM_DeleteDirectory_Process)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_DeleteDirectory_RmRf)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_SearchForFiles_Process)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();
BENCHMARK(BM_SearchForFiles_FindName)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();
BENCHMARK(BM_ReadFile_Sysbind)->RangeMultiplier(16)->Range(4096, 1 << 20);
BENCHMARK(BM_ReadFile_LuaIo)->RangeMultiplier(16)->Range(4096, 1 << 20);
BENCHMARK(BM_WriteFile_Sysbind)->RangeMultiplier(16)->Range(4096, 1 << 20);
BENCHMARK(BM_WriteFile_LuaIo)->RangeMultiplier(16)->Range(4096, 1 << 20);

int main(int argc, char** argv)
{
    const int child = QvBench::RunSysbindChild(argc, argv);
    if (child >= 0)
        return child;
    QvBench::CRunCollector runs;
    if (!QvBench::RunInterleaved(argc, argv, runs))
        return 1;
    using QvBench::PrintSideBySide;
    std::printf("\n");
    PrintSideBySide(runs, "wake across processes: sysbind / eventfd pair", "BM_WakeCrossProcess_Sysbind",
                    "BM_WakeCrossProcess_EventfdPair", "(p50 per trip)", "p50_us", 1, "us");
    PrintSideBySide(runs, "thread message round trip: sysbind / condvar queue", "BM_ThreadMessage_Sysbind",
                    "BM_ThreadMessage_CondvarQueue", "", "seconds", 1e6, "us");
    PrintSideBySide(runs, "1000 tick counts: GetTickCount / os.clock", "BM_GetTickCount_Lua", "BM_OsClock_Lua", "",
                    "seconds", 1e6, "us");
    PrintSideBySide(runs, "process lookup, warm: sysbind / raw /proc/<pid>/stat walk", "BM_IsProcessRunning_Sysbind",
                    "BM_IsProcessRunning_RawProcStat");
    PrintSideBySide(runs, "process lookup, whole process: sysbind / pgrep -x", "BM_IsProcessRunning_Process",
                    "BM_IsProcessRunning_PgrepX");
    PrintSideBySide(runs, "tree removal, whole process: sysbind / rm -rf", "BM_DeleteDirectory_Process",
                    "BM_DeleteDirectory_RmRf");
    PrintSideBySide(runs, "tree search, whole process: sysbind / find -name", "BM_SearchForFiles_Process",
                    "BM_SearchForFiles_FindName");
    for (const char* size : {"4096", "65536", "1048576"}) {
        const std::string what = std::string(size) + " bytes";
        PrintSideBySide(runs, ("read " + what + ": ReadFile / Lua io").c_str(),
                        std::string("BM_ReadFile_Sysbind/") + size, std::string("BM_ReadFile_LuaIo/") + size, "",
                        "seconds", 1e6, "us");
        PrintSideBySide(runs, ("write " + what + ": WriteFile / Lua io").c_str(),
                        std::string("BM_WriteFile_Sysbind/") + size, std::string("BM_WriteFile_LuaIo/") + size, "",
                        "seconds", 1e6, "us");
    }
    return 0;
}
