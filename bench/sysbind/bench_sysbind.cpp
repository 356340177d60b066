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
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <sys/eventfd.h>
#include <sys/prctl.h>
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

BENCHMARK_MAIN();
