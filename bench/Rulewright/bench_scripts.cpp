// The script runtime, each figure beside what it stands for, in one run:
// - Run to the script's first Lua line: the pool hands a script to a
//   sleeping script thread, which wakes, makes its local data and loads the
//   chunk; the first line opens a FIFO whose writer the benchmark blocks
//   on. p50/p99 over the iterations.
// - 10,000 scripts on the eight script threads through the pool (handed
//   out as the scheduler does: the next one when a thread is free, never
//   two runs of one action at once), recording swapped out, beside the
//   peer: eight threads of our own, each with one lua_State kept across
//   scripts, running its share of the chunk as a script thread does
//   (luaL_loadbuffer, lua_pcall, a full collection); and for reference the
//   same eight threads with a fresh state per script (luaL_newstate,
//   luaL_openlibs, ..., lua_close). Two chunks: a trivial one, and one of
//   policy size (about 2 KB), which the pool compiles once per thread and
//   the peer compiles every time, as a plain host would. All arms in every
//   repetition, their order rotating; wall time and the process's CPU per
//   script for each; "ratio" is the pool over the peer, and main prints
//   its min and median over the repetitions. Then, through the pool, 250
//   scripts with the real recording into the encrypted agent database:
//   its share is the difference per script.
// - The abort hook (a line hook) on against off on the same chunk: a tight
//   loop and a script busy in the string and table libraries.
// - Native calls (BM_NativeCalls): a chunk calling a registered function
//   200,000 times (it pushes an integer, or a new 64-byte string), beside
//   a bare lua_State calling a C function that pushes the same (the host's
//   argument stack and its guards of the cap and the collector against
//   nothing).
// Logging goes to a scratch folder at WARN, as a production configuration
// would have it.
#include "bench/support/BenchSupport.h"
#include "bench/support/SideBySide.h"
#include "dataaccess/Action.h"
#include "dataaccess/DAOFactory.h"
#include "dataaccess/Script.h"
#include "engine/ScriptThreadPool.h"
#include "engine/script/LuaScriptContext.h"
#include "engine/script/ScriptThread.h"
#include "engine/tests/ScriptTestManager.h"
#include "platform/text/Utf.h"
#include "engine/folders/EngineFolders.h"

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>
#include <lua.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using QvTest::CScriptTestManager;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 8;
// Distinct actions the trivial scripts belong to.
constexpr int kActions = 64;
const char kTrivial[] = "return 1";
const char* const kArmNames[] = {"pool", "kept_lua", "fresh_lua"};

// About 2 KB: what a small policy script compiles to.
const std::string& PolicySized()
{
    static const std::string code = [] {
        std::string text = "local t = {}\n";
        for (int i = 0; i < 40; ++i)
            text += "if #t < " + std::to_string(i) + " then t[#t + 1] = string.format('%d', " + std::to_string(i) +
                    ") end\n";
        return text + "return #t\n";
    }();
    return code;
}

const std::string& ChunkOf(int kind)
{
    static const std::string trivial = kTrivial;
    return kind == 0 ? trivial : PolicySized();
}

std::string g_scratch;

CScriptThreadPool& Pool() { return CBedrockSingleton<CScriptThreadPool>::Instance(); }

boost::shared_ptr<Vaultrow::CScript> MakeScript(const std::wstring& actionId, const std::string& code)
{
    return boost::make_shared<Vaultrow::CScript>(
        actionId, 1, L"name", actionId + L"-s1", actionId + L".lua", reinterpret_cast<const unsigned char*>(code.data()),
        static_cast<int>(code.size()), L"crc", L"attr", 0, 0, L"", actionId, L"1.0", 0.0, 0, 0);
}

// Eight script threads "ST0".."ST7" in the pool under a test manager; with
// `swapRecording` the runs go nowhere, else into the agent database.
class CScriptThreads {
public:
    explicit CScriptThreads(bool swapRecording)
    {
        m_manager = new CScriptTestManager(kThreads, [swapRecording](CScriptTestManager& m) {
            for (int i = 0; i < kThreads; ++i) {
                auto* thread = new CScriptThread(QVN::basic_stringex<wchar_t>(L"ST" + std::to_wstring(i)), &m);
                if (swapRecording)
                    thread->SetRecorder([](ScriptRunOutcome&&) {});
                m.AddThread(thread);
                Pool().Add(boost::shared_ptr<CScriptThread>(thread, [](CScriptThread*) {}));
            }
            return static_cast<unsigned short>(0);
        });
        m_ok = m_manager->StartAndWait();
    }
    ~CScriptThreads()
    {
        CScriptTestManager::StopAndDelete(m_manager);
        Pool().ResetAll();
    }
    bool Ok() const { return m_ok; }
    CScriptTestManager& Manager() { return *m_manager; }

    // Hands out the scripts as the scheduler would and waits for all of them.
    void RunAll(const std::vector<boost::shared_ptr<Vaultrow::CScript>>& scripts, int count)
    {
        const int base = m_manager->m_completes.load();
        for (int k = 0; k < count; ++k) {
            const auto& script = scripts[k % scripts.size()];
            for (;;) {
                const int seen = m_manager->m_completes.load();
                if (!Pool().isActionRunning(script->GetActionID()) && Pool().Run(script) == 0)
                    break;
                m_manager->WaitForCompletes(seen + 1);
            }
        }
        m_manager->WaitForCompletes(base + count, std::chrono::minutes(10));
    }

private:
    CScriptTestManager* m_manager;
    bool m_ok = false;
};

std::vector<boost::shared_ptr<Vaultrow::CScript>> ScriptsOf(const std::string& code)
{
    std::vector<boost::shared_ptr<Vaultrow::CScript>> scripts;
    for (int a = 0; a < kActions; ++a)
        scripts.push_back(MakeScript(L"act" + std::to_wstring(a), code));
    return scripts;
}

void Percentiles(benchmark::State& state, std::vector<double> micros)
{
    std::sort(micros.begin(), micros.end());
    if (micros.empty())
        return;
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void BM_Run_ToFirstLuaLine(benchmark::State& state)
{
    CScriptThreads threads(true);
    if (!threads.Ok()) {
        state.SkipWithError("script threads did not start");
        return;
    }
    const std::string fifo = g_scratch + "/first-line.fifo";
    ::unlink(fifo.c_str());
    ::mkfifo(fifo.c_str(), 0600);
    const auto script = MakeScript(L"first", "local f = io.open('" + fifo + "', 'r') f:close() return 1");
    std::vector<double> micros;
    for (auto _ : state) {
        const int seen = threads.Manager().m_completes.load();
        const auto start = Clock::now();
        if (Pool().Run(script) != 0) {
            state.SkipWithError("no free thread");
            break;
        }
        // Returns when the script's first line opens the other end.
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        const std::chrono::duration<double, std::micro> took = Clock::now() - start;
        micros.push_back(took.count());
        if (fd >= 0)
            ::close(fd);
        threads.Manager().WaitForCompletes(seen + 1);
    }
    Percentiles(state, std::move(micros));
}
BENCHMARK(BM_Run_ToFirstLuaLine)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(2000)
    ->ComputeStatistics("min", QvBench::Min);

// Eight threads of our own, started before the timing, each taking the
// next script's number from one counter; the last to finish wakes the
// caller. Kept (the peer): one state per thread, made at its start, and
// the full collection a script thread makes after each run: what our
// hand-over and our context add to the same work. Fresh (a reference): the
// chunk in a new state per script.
class CRawLuaThreads {
public:
    explicit CRawLuaThreads(bool fresh) : m_fresh(fresh)
    {
        for (int i = 0; i < kThreads; ++i)
            m_threads.emplace_back([this] { Work(); });
    }
    ~CRawLuaThreads()
    {
        {
            std::lock_guard<std::mutex> l(m_lock);
            m_stop = true;
        }
        m_start.notify_all();
        for (auto& t : m_threads)
            t.join();
    }
    void RunAll(int count, const std::string& code)
    {
        std::unique_lock<std::mutex> l(m_lock);
        m_code = &code;
        m_count = count;
        m_next.store(0);
        m_done = 0;
        ++m_round;
        m_start.notify_all();
        m_finished.wait(l, [&] { return m_done == kThreads; });
    }

private:
    static lua_State* NewState()
    {
        lua_State* L = luaL_newstate();
        luaL_openlibs(L);
        return L;
    }
    static void RunChunk(lua_State* L, const std::string& code)
    {
        if (luaL_loadbuffer(L, code.data(), code.size(), "=bench") == 0)
            lua_pcall(L, 0, LUA_MULTRET, 0);
        lua_settop(L, 0);
    }
    void Work()
    {
        lua_State* kept = m_fresh ? nullptr : NewState();
        long seen = 0;
        for (;;) {
            int count;
            const std::string* code;
            {
                std::unique_lock<std::mutex> l(m_lock);
                m_start.wait(l, [&] { return m_stop || m_round != seen; });
                if (m_stop)
                    break;
                seen = m_round;
                count = m_count;
                code = m_code;
            }
            while (m_next.fetch_add(1) < count) {
                if (m_fresh) {
                    lua_State* L = NewState();
                    RunChunk(L, *code);
                    lua_close(L);
                } else {
                    RunChunk(kept, *code);
                    lua_gc(kept, LUA_GCCOLLECT, 0);
                }
            }
            std::lock_guard<std::mutex> l(m_lock);
            if (++m_done == kThreads)
                m_finished.notify_one();
        }
        if (kept)
            lua_close(kept);
    }

    const bool m_fresh;
    std::mutex m_lock;
    std::condition_variable m_start, m_finished;
    std::atomic<int> m_next{0};
    const std::string* m_code = nullptr;
    int m_count = 0;
    int m_done = 0;
    long m_round = 0;
    bool m_stop = false;
    std::vector<std::thread> m_threads;
};

// CPU seconds of the whole process (every thread), user and system.
double ProcessCpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The three arms in every iteration, each iteration starting with the next
// arm, so all see the same machine; "ratio" is the pool over the kept
// states, "ratio_fresh" the pool over a fresh state per script.
void BM_PoolVsRawLua(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    const std::string& code = ChunkOf(static_cast<int>(state.range(1)));
    CScriptThreads threads(true);
    if (!threads.Ok()) {
        state.SkipWithError("script threads did not start");
        return;
    }
    CRawLuaThreads kept(false), fresh(true);
    const auto scripts = ScriptsOf(code);
    constexpr int kArms = 3; // pool, kept, fresh
    double wall[kArms] = {}, cpu[kArms] = {};
    int first = 0;
    for (auto _ : state) {
        for (int k = 0; k < kArms; ++k) {
            const int arm = (first + k) % kArms;
            const double cpuStart = ProcessCpuSeconds();
            const auto start = Clock::now();
            if (arm == 0)
                threads.RunAll(scripts, count);
            else
                (arm == 1 ? kept : fresh).RunAll(count, code);
            const std::chrono::duration<double> took = Clock::now() - start;
            wall[arm] += took.count();
            cpu[arm] += ProcessCpuSeconds() - cpuStart;
        }
        first = (first + 1) % kArms;
    }
    for (int arm = 0; arm < kArms; ++arm) {
        state.counters[std::string(kArmNames[arm]) + "_ms"] =
            benchmark::Counter(wall[arm] * 1e3, benchmark::Counter::kAvgIterations);
        state.counters[std::string(kArmNames[arm]) + "_cpu_us"] =
            benchmark::Counter(cpu[arm] * 1e6 / count, benchmark::Counter::kAvgIterations);
    }
    state.counters["ratio"] = wall[1] > 0 ? wall[0] / wall[1] : 0;
    state.counters["ratio_fresh"] = wall[2] > 0 ? wall[0] / wall[2] : 0;
    state.counters["ratio_cpu"] = cpu[1] > 0 ? cpu[0] / cpu[1] : 0;
}
// Second argument: 0 the trivial chunk, 1 the policy-sized one.
BENCHMARK(BM_PoolVsRawLua)
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", QvBench::Min);

// The real recording: each action and its script have rows, as the
// scheduler's actions do.
bool SeedDatabase()
{
    auto& factory = CBedrockSingleton<Vaultrow::CDAOFactory>::Instance();
    const QVN::_QvnTM past{0, 0, 0, 1, 1, 2025, 3};
    for (int a = 0; a < kActions; ++a) {
        const std::wstring id = L"act" + std::to_wstring(a);
        const unsigned char* code = reinterpret_cast<const unsigned char*>(kTrivial);
        if (!factory.GetActionDAO()->Save(boost::make_shared<Vaultrow::CAction>(
                id, L"name", L"0 * * * *", 1, id + L".lua", L"crc", past, past, 1, 1, 0, 0, L"1.0", L"Y")))
            return false;
        if (!factory.GetScriptDAO()->Save(boost::make_shared<Vaultrow::CScript>(
                id, 1, L"name", id + L"-s1", id + L".lua", code, static_cast<int>(sizeof kTrivial - 1), L"crc",
                L"attr", L"", 0, 0, 0, L"", id, L"1.0", past, 0.0, 0, 0)))
            return false;
    }
    return true;
}

void BM_Trivial_PoolRecorded(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    static const bool seeded = SeedDatabase();
    if (!seeded) {
        state.SkipWithError("could not seed the agent database");
        return;
    }
    CScriptThreads threads(false);
    if (!threads.Ok()) {
        state.SkipWithError("script threads did not start");
        return;
    }
    const auto scripts = ScriptsOf(kTrivial);
    for (auto _ : state)
        threads.RunAll(scripts, count);
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_Trivial_PoolRecorded)->Arg(250)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", QvBench::Min);

// The chunk on two contexts, without and with the abort hook, one after the
// other in every iteration so both see the same load; "ratio" is hooked
// over plain.
void HookPair(benchmark::State& state, const char* code)
{
    LuaScriptContext plain, hooked;
    hooked.InstallAbortHook();
    const std::size_t length = std::strlen(code);
    double plainSeconds = 0, hookedSeconds = 0;
    for (auto _ : state) {
        for (int which = 0; which < 2; ++which) {
            LuaScriptContext& context = which == 0 ? plain : hooked;
            std::string results, error;
            const auto start = Clock::now();
            if (!context.Execute(code, length, "=bench", results, error))
                state.SkipWithError(error.c_str());
            const std::chrono::duration<double> took = Clock::now() - start;
            (which == 0 ? plainSeconds : hookedSeconds) += took.count();
        }
    }
    state.counters["plain_ms"] = benchmark::Counter(plainSeconds * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["hooked_ms"] = benchmark::Counter(hookedSeconds * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = plainSeconds > 0 ? hookedSeconds / plainSeconds : 0;
}

void BM_Hook_TightLoop(benchmark::State& state)
{
    HookPair(state, "local n = 0\n"
                    "for i = 1, 300000 do\n"
                    "  n = n + i % 7\n"
                    "end\n"
                    "return n\n");
}
BENCHMARK(BM_Hook_TightLoop)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", QvBench::Min);

void BM_Hook_LibraryHeavy(benchmark::State& state)
{
    HookPair(state, "local rows = {}\n"
                    "for i = 1, 4000 do\n"
                    "  local s = string.format('%05d;%s;%8.3f', i, string.rep('ab', 8), i / 7)\n"
                    "  s = string.gsub(s, 'ab', 'x')\n"
                    "  table.insert(rows, string.upper(string.sub(s, 1, 12)))\n"
                    "end\n"
                    "table.sort(rows, function(a, b) return a > b end)\n"
                    "local text = table.concat(rows, ',')\n"
                    "local n = 0\n"
                    "for w in string.gmatch(text, '[^,]+') do n = n + #w end\n"
                    "return n\n");
}
BENCHMARK(BM_Hook_LibraryHeavy)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", QvBench::Min);

int g_pushed = 0;

// A string no earlier call made (Lua keeps one copy of each string).
const char* NextText(char* buffer, std::size_t size)
{
    std::snprintf(buffer, size, "%064d", ++g_pushed);
    return buffer;
}

int RawPush(lua_State* L)
{
    if (lua_toboolean(L, lua_upvalueindex(1))) {
        char text[72];
        lua_pushstring(L, NextText(text, sizeof text));
    } else {
        lua_pushinteger(L, ++g_pushed);
    }
    return 1;
}

bool HostPushInt(void*, ScriptStack* stack) { return stack->PushInt(++g_pushed); }
bool HostPushText(void*, ScriptStack* stack)
{
    char text[72];
    return stack->PushString(NextText(text, sizeof text), -1);
}

void BM_NativeCalls(benchmark::State& state)
{
    const bool text = state.range(0) != 0;
    state.SetLabel(text ? "64-byte strings" : "integers");
    const char code[] = "local n = 0 for i = 1, 200000 do if push() then n = n + 1 end end return n";
    LuaScriptContext host;
    ScriptFunctionEntry entry;
    entry.name = "push";
    entry.fn = text ? HostPushText : HostPushInt;
    host.RegisterFunction(nullptr, &entry);
    lua_State* raw = luaL_newstate();
    luaL_openlibs(raw);
    lua_pushboolean(raw, text);
    lua_pushcclosure(raw, RawPush, 1);
    lua_setglobal(raw, "push");
    double hostSeconds = 0, rawSeconds = 0;
    for (auto _ : state) {
        std::string results, error;
        auto start = Clock::now();
        if (!host.Execute(code, sizeof code - 1, "=bench", results, error))
            state.SkipWithError(error.c_str());
        host.CollectGarbage(true);
        hostSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        start = Clock::now();
        if (luaL_loadbuffer(raw, code, sizeof code - 1, "=bench") != 0 || lua_pcall(raw, 0, 1, 0) != 0)
            state.SkipWithError(lua_tostring(raw, -1));
        lua_settop(raw, 0);
        lua_gc(raw, LUA_GCCOLLECT, 0);
        rawSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    lua_close(raw);
    state.counters["host_ms"] = benchmark::Counter(hostSeconds * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["raw_ms"] = benchmark::Counter(rawSeconds * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = rawSeconds > 0 ? hostSeconds / rawSeconds : 0;
}
BENCHMARK(BM_NativeCalls)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", QvBench::Min);

} // namespace

int main(int argc, char** argv)
{
    QvBench::CScratchRoot root("bench_scripts");
    if (!root.Made())
        return 1;
    g_scratch = root.Path();
    // The database, its key and the registry stay in the scratch folder.
    root.WriteMachineId();
    SetEngineAgentFolders(Platform::CAgentFolders::FromBase(root.Folder("base", 0700) + "/"));

    // Seven repetitions unless the command line says otherwise (a later
    // flag wins).
    std::vector<char*> args(argv, argv + argc);
    char repetitions[] = "--benchmark_repetitions=7";
    args.insert(args.begin() + 1, repetitions);
    argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    QvBench::CRunCollector runs;
    benchmark::RunSpecifiedBenchmarks(&runs);
    for (const char* chunk : {"0", "1"}) {
        const std::string arms = std::string("BM_PoolVsRawLua/10000/") + chunk;
        const std::vector<double>& ratio = runs.Get(arms, "ratio");
        if (ratio.empty())
            continue;
        std::printf("\n10,000 %s scripts on 8 threads, %zu repetitions, min / median:\n",
                    chunk[0] == '0' ? "trivial" : "policy-sized", ratio.size());
        for (const char* arm : kArmNames) {
            const std::vector<double>& ms = runs.Get(arms, std::string(arm) + "_ms");
            const std::vector<double>& cpu = runs.Get(arms, std::string(arm) + "_cpu_us");
            std::printf("  %-10s %7.1f / %7.1f ms, CPU %6.2f / %6.2f us per script\n", arm, QvBench::Min(ms),
                        QvBench::Median(ms), QvBench::Min(cpu), QvBench::Median(cpu));
        }
        const std::vector<double>& cpuRatio = runs.Get(arms, "ratio_cpu");
        const std::vector<double>& fresh = runs.Get(arms, "ratio_fresh");
        std::printf(
            "ratio pool / kept lua_States (load, pcall, full collection): min %.3f, median %.3f (target <= 2)\n",
            QvBench::Min(ratio), QvBench::Median(ratio));
        std::printf("  CPU per script, pool / kept: min %.3f, median %.3f\n", QvBench::Min(cpuRatio),
                    QvBench::Median(cpuRatio));
        std::printf("ratio pool / fresh lua_State per script (reference): min %.3f, median %.3f\n", QvBench::Min(fresh),
                    QvBench::Median(fresh));
    }
    benchmark::Shutdown();
    return 0;
}
