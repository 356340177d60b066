// The engine's message queue and thread framework, each beside the plain
// primitives it stands for, measured in the same run:
// - push to owner wake-up: a message goes to the owning thread and back
//   (two wake-ups per iteration), through CMsgQueue and through a
//   std::mutex/std::condition_variable/std::deque queue; and, for
//   reference, an owner woken through the data signal and its own event;
// - one life cycle of a manager with ten idle children (start, all run,
//   stop, all joined) beside ten boost::threads released by a boost::latch
//   and joined.
// - the settings repository beside pugixml doing the same work on the same
//   document: GetValue four levels deep with 1,000 siblings at each depth
//   and 1,000 items in the last level (the wanted one last each time); a
//   persistent SetValue in a 1,000-item document, which saves the file,
//   beside setting the attribute and saving atomically; SetPolicy of 500
//   values (one write) beside building those 500 items and saving once.
//   The repository file is encrypted, the pugixml file plain; both are
//   replaced atomically with an fsync.
// - the Lua abort hook: the same chunk on a context without and with it,
//   both timed in each iteration ("ratio" hooked over plain); a fresh
//   context per script is shown on its own (bench_scripts has the raw Lua
//   state beside it).
// Logging goes to a scratch folder at WARN, as a production configuration
// would have it, so the framework's DEBUG lines cost nothing. Warm against
// warm, the arms interleaved over 5 repetitions (--benchmark_repetitions=N
// for more); the ratios, min and median, follow the table.
#include "bench/support/SideBySide.h"
#include "engine/Repository2.h"
#include "engine/messages/MsgQueue.h"
#include "engine/threads/KeptThreads.h"
#include "engine/threads/ThreadMgr.h"
#include "logging/LoggingSystem.h"
#include "platform/text/Utf.h"
#include "portability/EventUtils.h"
#include "engine/folders/EngineFolders.h"

#include <benchmark/benchmark.h>
#include <boost/thread/latch.hpp>
#include <boost/thread/thread.hpp>
#include <pugixml.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <sstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using QVN::EventMgr::CEvent;
using QVN::EventMgr::CEventUtils;
using Message = boost::shared_ptr<CMsgBase>;

// With --benchmark_repetitions: the fastest repetition beside the median,
// the figure least disturbed by other load on the machine.
double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// The plain queue: what CMsgQueue would be without its signal, its wake event and urgency.
class CStdQueue {
public:
    void Push(Message message)
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_messages.push_back(std::move(message));
        }
        m_cond.notify_one();
    }
    Message Pop()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_cond.wait(lock, [this] { return m_stopped || !m_messages.empty(); });
        if (m_stopped)
            return Message();
        Message message = std::move(m_messages.front());
        m_messages.pop_front();
        return message;
    }
    void Stop()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stopped = true;
        m_cond.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cond;
    std::deque<Message> m_messages;
    bool m_stopped = false;
};

void BM_WakeUp_MsgQueue(benchmark::State& state)
{
    CMsgQueue ping, pong;
    std::thread owner([&] {
        while (Message message = ping.Pop())
            pong.Push(false, message);
    });
    Message message(new CMsgIPAddrChange);
    for (auto _ : state) {
        ping.Push(false, message);
        benchmark::DoNotOptimize(pong.Pop());
    }
    ping.Stop();
    owner.join();
}
BENCHMARK(BM_WakeUp_MsgQueue)->UseRealTime()->ComputeStatistics("min", Min);

// The engine's threads wait on their own wake event, set by a handler on
// the queue's data signal, and then drain the queue.
void BM_WakeUp_MsgQueueSignal(benchmark::State& state)
{
    CEventUtils& events = CBedrockSingleton<CEventUtils>::Instance();
    CMsgQueue ping, pong;
    boost::shared_ptr<CEvent> wake = events.createEvent();
    std::atomic<bool> stop{false};
    boost::signals2::scoped_connection connection(ping.Connect([&] { wake->signalEvent(); }));
    std::thread owner([&] {
        for (;;) {
            events.WaitForSingleEvent(wake, 0);
            wake->resetEvent();
            if (stop)
                return;
            while (ping.Size() > 0)
                pong.Push(false, ping.Pop());
        }
    });
    Message message(new CMsgIPAddrChange);
    for (auto _ : state) {
        ping.Push(false, message);
        benchmark::DoNotOptimize(pong.Pop());
    }
    stop = true;
    wake->signalEvent();
    owner.join();
}
BENCHMARK(BM_WakeUp_MsgQueueSignal)->UseRealTime()->ComputeStatistics("min", Min);

void BM_WakeUp_StdQueue(benchmark::State& state)
{
    CStdQueue ping, pong;
    std::thread owner([&] {
        while (Message message = ping.Pop())
            pong.Push(message);
    });
    Message message(new CMsgIPAddrChange);
    for (auto _ : state) {
        ping.Push(message);
        benchmark::DoNotOptimize(pong.Pop());
    }
    ping.Stop();
    owner.join();
}
BENCHMARK(BM_WakeUp_StdQueue)->UseRealTime()->ComputeStatistics("min", Min);

// An idle child: initialises, runs until the shutdown signal, ends.
class CIdleChild : public CSubThread {
public:
    CIdleChild() : CSubThread(L"idle"), m_stop(CBedrockSingleton<CEventUtils>::Instance().createEvent()) {}
    int Init() override
    {
        KeepConnection(m_pManager->ConnectShutdown([this] { m_stop->signalEvent(); }));
        return 0;
    }
    void Run() override { m_stop->waitForTheEvent(0); }

private:
    boost::shared_ptr<CEvent> m_stop;
};

class CTenChildren : public CManagerThread {
public:
    CTenChildren() : CManagerThread(60) {}
    unsigned short Init() override
    {
        for (int i = 0; i < 10; ++i)
            AddThread(new CIdleChild);
        return 0;
    }
};

void BM_Cycle_Manager(benchmark::State& state)
{
    CEventUtils& events = CBedrockSingleton<CEventUtils>::Instance();
    for (auto _ : state) {
        auto* manager = new CTenChildren;
        manager->Start();
        if (!manager->WaitToRun())
            state.SkipWithError("children did not start");
        manager->Stop();
        events.WaitForSingleEvent(manager->GetDoneEvent(), 0);
        CKeptThreads::DeleteManager(manager);
    }
}
BENCHMARK(BM_Cycle_Manager)->UseRealTime()->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", Min);

void BM_Cycle_BoostThreads(benchmark::State& state)
{
    for (auto _ : state) {
        boost::latch release(1);
        std::vector<boost::thread> threads;
        threads.reserve(10);
        for (int i = 0; i < 10; ++i)
            threads.emplace_back([&release] { release.wait(); });
        release.count_down();
        for (auto& t : threads)
            t.join();
    }
}
BENCHMARK(BM_Cycle_BoostThreads)->UseRealTime()->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", Min);

// ---------------------------------------------------------------------------
// Settings repository beside pugixml

std::string g_scratch; // the bench's scratch folder (base data folder of the repository)

// Atomic replace as the repository's files are replaced: temporary file,
// fsync, rename, fsync of the folder.
bool SaveAtomically(const std::string& path, const std::string& bytes)
{
    const std::string tmp = path + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
    ::close(fd);
    ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
    const int dir = ::open(g_scratch.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ok = ::fsync(dir) == 0 && ok;
        ::close(dir);
    }
    return ok;
}

std::string PugiText(const pugi::xml_document& doc)
{
    std::ostringstream out;
    doc.save(out, "", pugi::format_raw);
    return out.str();
}

// Four levels "L0/L1/L2/L3", each the last of 1,000 sibling levels, and
// 1,000 items in the last level, the wanted one last.
void FillDeep(CRepository2& repo)
{
    std::wstring parent;
    for (int depth = 0; depth < 4; ++depth) {
        const std::wstring prefix = parent.empty() ? std::wstring() : parent + L"/";
        for (int i = 0; i < 999; ++i)
            repo.SetValue((prefix + L"s" + std::to_wstring(i)).c_str(), L"x", L"1");
        parent = prefix + L"L" + std::to_wstring(depth);
    }
    for (int i = 0; i < 1000; ++i)
        repo.SetValue(parent.c_str(), (L"item" + std::to_wstring(i)).c_str(), std::to_wstring(i).c_str());
}
const wchar_t kDeepPath[] = L"L0/L1/L2/L3";
const wchar_t kDeepItem[] = L"item999";

void BM_Lookup_Repository(benchmark::State& state)
{
    CRepository2 repo;
    repo.SetAgentFolders(EngineAgentFolders);
    repo.SetSerializePath(L"");
    FillDeep(repo);
    if (state.range(0)) { // the same tree read back from its file, as after a restart
        repo.SetPersistAll(true);
        CRepository2::Text file = L"deep.xml";
        repo.Serialize(file);
        repo.Restore(file);
    }
    for (auto _ : state) {
        const wchar_t* value = repo.GetValue(kDeepPath, kDeepItem);
        benchmark::DoNotOptimize(value);
        delete[] value;
    }
}
BENCHMARK(BM_Lookup_Repository)->ArgName("restored")->Arg(0)->Arg(1)->ComputeStatistics("min", Min);

void BM_Lookup_Pugixml(benchmark::State& state)
{
    CRepository2 repo;
    repo.SetAgentFolders(EngineAgentFolders);
    repo.SetSerializePath(L"");
    FillDeep(repo);
    CRepository2::Text text;
    repo.SerializeToString(text);
    pugi::xml_document doc;
    const std::string utf8 = Platform::WideToUtf8(text);
    doc.load_buffer(utf8.data(), utf8.size());
    for (auto _ : state) {
        pugi::xml_node n = doc.document_element();
        for (const char* part : {"L0", "L1", "L2", "L3"})
            n = n.find_child_by_attribute("level", "name", part);
        // The caller wants wide text, as the repository gives it.
        const std::wstring value = Platform::Utf8ToWide(n.find_child_by_attribute("data", "name", "item999").attribute("value").value());
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_Lookup_Pugixml)->ComputeStatistics("min", Min);

void BM_PersistentSet_Repository(benchmark::State& state)
{
    CRepository2 repo;
    repo.SetAgentFolders(EngineAgentFolders);
    repo.SetSerializePath(L"Repository.xml");
    for (int i = 0; i < 1000; ++i)
        repo.SetValue(L"Settings/Group", (L"item" + std::to_wstring(i)).c_str(), L"0", 1, 0);
    int n = 0;
    for (auto _ : state)
        repo.SetValue(L"Settings/Group", L"item500", std::to_wstring(++n).c_str());
}
BENCHMARK(BM_PersistentSet_Repository)->UseRealTime()->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", Min);

void BM_PersistentSet_Pugixml(benchmark::State& state)
{
    pugi::xml_document doc;
    pugi::xml_node group = doc.append_child("Repository").append_child("level");
    group.append_attribute("name") = "Settings";
    group = group.append_child("level");
    group.append_attribute("name") = "Group";
    for (int i = 0; i < 1000; ++i) {
        pugi::xml_node d = group.append_child("data");
        d.append_attribute("name") = ("item" + std::to_string(i)).c_str();
        d.append_attribute("value") = "0";
        d.append_attribute("persist") = "1";
        d.append_attribute("readonly") = "0";
    }
    const std::string file = g_scratch + "/pugi.xml";
    int n = 0;
    for (auto _ : state) {
        group.find_child_by_attribute("data", "name", "item500").attribute("value") = std::to_string(++n).c_str();
        SaveAtomically(file, PugiText(doc));
    }
}
BENCHMARK(BM_PersistentSet_Pugixml)->UseRealTime()->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", Min);

void BM_SetPolicy500_Repository(benchmark::State& state)
{
    CRepository2 repo;
    repo.SetAgentFolders(EngineAgentFolders);
    repo.SetSerializePath(L"Repository.xml");
    std::vector<std::unique_ptr<PolicyEntry>> owned;
    std::vector<PolicyEntry*> entries;
    for (int i = 0; i < 500; ++i) {
        owned.push_back(std::make_unique<PolicyEntry>(L"Policy" + std::to_wstring(i % 10), L"key" + std::to_wstring(i),
                                                       std::to_wstring(i)));
        entries.push_back(owned.back().get());
    }
    for (auto _ : state)
        repo.SetPolicy(entries);
}
BENCHMARK(BM_SetPolicy500_Repository)->UseRealTime()->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", Min);

void BM_SetPolicy500_Pugixml(benchmark::State& state)
{
    const std::string file = g_scratch + "/pugi-policy.xml";
    for (auto _ : state) {
        pugi::xml_document doc;
        pugi::xml_node policy = doc.append_child("Repository").append_child("level");
        policy.append_attribute("name") = "Policy";
        pugi::xml_node levels[10];
        for (int p = 0; p < 10; ++p) {
            levels[p] = policy.append_child("level");
            levels[p].append_attribute("name") = ("Policy" + std::to_string(p)).c_str();
        }
        for (int i = 0; i < 500; ++i) {
            pugi::xml_node d = levels[i % 10].append_child("data");
            d.append_attribute("name") = ("key" + std::to_string(i)).c_str();
            d.append_attribute("value") = std::to_string(i).c_str();
            d.append_attribute("persist") = "1";
            d.append_attribute("readonly") = "0";
        }
        SaveAtomically(file, PugiText(doc));
    }
}
BENCHMARK(BM_SetPolicy500_Pugixml)->UseRealTime()->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", Min);

} // namespace

int main(int argc, char** argv)
{
    char folder[] = "/tmp/bench_rulewright.XXXXXX";
    if (!::mkdtemp(folder))
        return 1;
    const std::string config = std::string(folder) + "/logconfig.xml";
    if (FILE* f = std::fopen(config.c_str(), "w")) {
        std::fputs("<c><appender name=\"out\" type=\"File\"><fileName value=\"out\"/></appender>"
                   "<l><logger name=\"bench\" level=\"WARN\"><appender-ref value=\"out\"/></logger></l></c>",
                   f);
        std::fclose(f);
    }
    CLoggingSystem::Instance().SetApplicationName("bench", folder);
    // The repository's file (and its key) stay in the scratch folder.
    g_scratch = folder;
    ::setenv("QUORVANE_ROOT", folder, 1);
    SetEngineAgentFolders(Platform::CAgentFolders::FromBase(g_scratch + "/"));

    QvBench::CRunCollector runs;
    const bool ran = QvBench::RunInterleaved(argc, argv, runs);
    if (ran) {
        using QvBench::PrintSideBySide;
        std::printf("\n");
        PrintSideBySide(runs, "wake-up round trip: CMsgQueue / std queue", "BM_WakeUp_MsgQueue", "BM_WakeUp_StdQueue",
                        "", "seconds", 1e6, "us");
        PrintSideBySide(runs, "wake-up round trip: CMsgQueue signal / std queue", "BM_WakeUp_MsgQueueSignal",
                        "BM_WakeUp_StdQueue", "(for reference)", "seconds", 1e6, "us");
        PrintSideBySide(runs, "manager life cycle / boost threads and latch", "BM_Cycle_Manager",
                        "BM_Cycle_BoostThreads", "", "seconds", 1e6, "us");
        PrintSideBySide(runs, "deep lookup: repository / pugixml", "BM_Lookup_Repository/restored:0",
                        "BM_Lookup_Pugixml", "", "seconds", 1e6, "us");
        PrintSideBySide(runs, "deep lookup: restored repository / pugixml", "BM_Lookup_Repository/restored:1",
                        "BM_Lookup_Pugixml", "", "seconds", 1e6, "us");
        PrintSideBySide(runs, "persistent set: repository / pugixml", "BM_PersistentSet_Repository",
                        "BM_PersistentSet_Pugixml", "", "seconds", 1e6, "us");
        PrintSideBySide(runs, "500-value policy: repository / pugixml", "BM_SetPolicy500_Repository",
                        "BM_SetPolicy500_Pugixml", "", "seconds", 1e6, "us");
        QvBench::PrintPairedRatio(runs, "tight loop: abort hook / none", "BM_LuaHook_TightLoop");
        QvBench::PrintPairedRatio(runs, "library loop: abort hook / none", "BM_LuaHook_LibraryLoop");
        QvBench::PrintOwn(runs, "fresh context and one chunk, p50", "BM_LuaExecute_FreshContext", "(no peer here)",
                          "p50_us", 1, "us");
    }
    benchmark::Shutdown();
    std::system((std::string("rm -rf ") + folder).c_str());
    return ran ? 0 : 1;
}

// ---- Lua host: the cost of the abort hook and of a fresh context ----
#include "engine/script/LuaScriptContext.h"

#include <cstring>

#include <chrono>

namespace {

// Runs the chunk on two contexts, without and with the line hook, one after
// the other in every iteration, so that both see the same machine load;
// "ratio" is hooked time over plain time.
void RunHookPair(benchmark::State& state, const char* code)
{
    LuaScriptContext plain, hooked;
    hooked.InstallAbortHook();
    const std::size_t length = std::strlen(code);
    double plainSeconds = 0, hookedSeconds = 0;
    for (auto _ : state) {
        for (int which = 0; which < 2; ++which) {
            LuaScriptContext& context = which == 0 ? plain : hooked;
            std::string results, error;
            const auto start = std::chrono::steady_clock::now();
            if (!context.Execute(code, length, "=bench", results, error))
                state.SkipWithError(error.c_str());
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            (which == 0 ? plainSeconds : hookedSeconds) += took.count();
        }
    }
    state.counters["plain_ms"] = benchmark::Counter(plainSeconds * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["hooked_ms"] = benchmark::Counter(hookedSeconds * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = plainSeconds > 0 ? hookedSeconds / plainSeconds : 0;
}

void BM_LuaHook_TightLoop(benchmark::State& state)
{
    RunHookPair(state, "local n = 0\n"
                       "for i = 1, 200000 do\n"
                       "  n = n + i % 7\n"
                       "end\n"
                       "return n\n");
}
BENCHMARK(BM_LuaHook_TightLoop)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Min);

void BM_LuaHook_LibraryLoop(benchmark::State& state)
{
    RunHookPair(state, "local parts = {}\n"
                       "for i = 1, 20000 do\n"
                       "  parts[#parts + 1] = string.format('%d:%s:%8.3f', i, 'item', i / 3)\n"
                       "end\n"
                       "return #table.concat(parts, ',')\n");
}
BENCHMARK(BM_LuaHook_LibraryLoop)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Min);

// A fresh context (state, libraries, guards, hook) and one trivial chunk,
// as a script thread does for each script; p50/p99 over the iterations.
void BM_LuaExecute_FreshContext(benchmark::State& state)
{
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        LuaScriptContext context;
        context.InstallAbortHook();
        std::string results, error;
        context.Execute("return 1", 8, "=bench", results, error);
        benchmark::DoNotOptimize(results);
        const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
        micros.push_back(took.count());
    }
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) {
        state.counters["p50_us"] = micros[micros.size() / 2];
        state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    }
}
BENCHMARK(BM_LuaExecute_FreshContext)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", Min);

} // namespace
