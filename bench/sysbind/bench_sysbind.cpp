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
// - BM_IsProcessRunning_Sysbind / _PgrepX: a name nobody runs looked for
//   among 1000 more processes, from Lua against `pgrep -x`.
// - BM_DeleteDirectory_Sysbind / _RmRf: a tree of 100k empty files (1000
//   folders of 100) removed by DeleteDirectory from Lua against `rm -rf`;
//   the tree is built outside the timing.
// - BM_SearchForFiles_Sysbind / _FindName: one name looked for in such a
//   tree, SearchForFiles from Lua against `find <tree> -name`.
// - BM_ReadFile_Sysbind / _LuaIo, BM_WriteFile_Sysbind / _LuaIo: 4 KiB to
//   1 MiB read or written at the start of a file, ReadFile and WriteFile
//   against Lua's io (seek, read; seek, write, flush).
//
// Run with --benchmark_repetitions: each gets a min beside the median.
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

} // namespace

double Min(const std::vector<double>& v)
{
    return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

BENCHMARK(BM_WakeCrossProcess_Sysbind)->UseRealTime()->ComputeStatistics("min", Min);
BENCHMARK(BM_WakeCrossProcess_EventfdPair)->UseRealTime()->ComputeStatistics("min", Min);
BENCHMARK(BM_ThreadMessage_Sysbind)->UseRealTime()->ComputeStatistics("min", Min);
BENCHMARK(BM_ThreadMessage_CondvarQueue)->UseRealTime()->ComputeStatistics("min", Min);
BENCHMARK(BM_GetTickCount_Lua)->ComputeStatistics("min", Min);
BENCHMARK(BM_OsClock_Lua)->ComputeStatistics("min", Min);

// IsProcessRunning over at least 1000 processes (this one's forked
// children added to what runs) against `pgrep -x` started for the same
// name, which no process has: both read every process.
namespace {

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

void BM_IsProcessRunning_Sysbind(benchmark::State& state)
{
    CProcessCrowd crowd(1000);
    lua_State* L = NewState();
    Run(L, std::string("sb = require 'sysbind' function f() assert(not sb.IsProcessRunning('") + kAbsentName +
               "')) end");
    for (auto _ : state)
        Call(L, "f");
    lua_close(L);
}

void BM_IsProcessRunning_PgrepX(benchmark::State& state)
{
    CProcessCrowd crowd(1000);
    for (auto _ : state) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::execl("/usr/bin/pgrep", "pgrep", "-x", kAbsentName, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 1)
            state.SkipWithError("pgrep did not run");
    }
}

} // namespace

BENCHMARK(BM_IsProcessRunning_Sysbind)->UseRealTime()->ComputeStatistics("min", Min);
BENCHMARK(BM_IsProcessRunning_PgrepX)->UseRealTime()->ComputeStatistics("min", Min);

// Folder trees and file handles against the tools and Lua's io.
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

// Runs a tool with its output thrown away; its exit status.
int RunTool(const std::vector<const char*>& argv)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        std::vector<char*> args;
        for (const char* a : argv)
            args.push_back(const_cast<char*>(a));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// SearchForFiles reports on standard output: away with it while it runs.
class CQuietStdout {
public:
    CQuietStdout() : m_saved(::dup(1))
    {
        std::fflush(stdout);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::close(null);
    }
    ~CQuietStdout()
    {
        std::fflush(stdout);
        ::dup2(m_saved, 1);
        ::close(m_saved);
    }

private:
    int m_saved;
};

void BM_DeleteDirectory_Sysbind(benchmark::State& state)
{
    const std::string base = BenchFolder();
    lua_State* L = NewState();
    Run(L, "sb = require 'sysbind' function f() assert(sb.DeleteDirectory('" + base + "/tree')) end");
    for (auto _ : state) {
        state.PauseTiming();
        MakeTree(base + "/tree");
        state.ResumeTiming();
        Call(L, "f");
    }
    lua_close(L);
    ::rmdir(base.c_str());
}

void BM_DeleteDirectory_RmRf(benchmark::State& state)
{
    const std::string base = BenchFolder();
    const std::string tree = base + "/tree";
    for (auto _ : state) {
        state.PauseTiming();
        MakeTree(tree);
        state.ResumeTiming();
        if (RunTool({"rm", "-rf", tree.c_str()}) != 0)
            state.SkipWithError("rm failed");
    }
    ::rmdir(base.c_str());
}

void BM_SearchForFiles_Sysbind(benchmark::State& state)
{
    const std::string base = BenchFolder();
    MakeTree(base + "/tree");
    lua_State* L = NewState();
    Run(L, "sb = require 'sysbind' function f() local ok, found = sb.SearchForFiles('" + base +
               "/tree', '', 'file42.dat') assert(ok and found == 'file42.dat') end");
    for (auto _ : state) {
        CQuietStdout quiet;
        Call(L, "f");
    }
    lua_close(L);
    RunTool({"rm", "-rf", base.c_str()});
}

void BM_SearchForFiles_FindName(benchmark::State& state)
{
    const std::string base = BenchFolder();
    MakeTree(base + "/tree");
    const std::string tree = base + "/tree";
    for (auto _ : state) {
        if (RunTool({"find", tree.c_str(), "-name", "file42.dat"}) != 0)
            state.SkipWithError("find failed");
    }
    RunTool({"rm", "-rf", base.c_str()});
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
    RunTool({"rm", "-rf", base.c_str()});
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

BENCHMARK(BM_DeleteDirectory_Sysbind)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime()->ComputeStatistics("min", Min);
BENCHMARK(BM_DeleteDirectory_RmRf)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime()->ComputeStatistics("min", Min);
BENCHMARK(BM_SearchForFiles_Sysbind)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", Min);
BENCHMARK(BM_SearchForFiles_FindName)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", Min);
BENCHMARK(BM_ReadFile_Sysbind)->RangeMultiplier(16)->Range(4096, 1 << 20)->ComputeStatistics("min", Min);
BENCHMARK(BM_ReadFile_LuaIo)->RangeMultiplier(16)->Range(4096, 1 << 20)->ComputeStatistics("min", Min);
BENCHMARK(BM_WriteFile_Sysbind)->RangeMultiplier(16)->Range(4096, 1 << 20)->ComputeStatistics("min", Min);
BENCHMARK(BM_WriteFile_LuaIo)->RangeMultiplier(16)->Range(4096, 1 << 20)->ComputeStatistics("min", Min);

BENCHMARK_MAIN();
