// What the bounded wait of a box costs a script, in one run: _MsgBox (the
// host's call on a helper thread, the script waiting on it with a time-out
// and cancel checks) beside _Notify (the host called directly on the
// script's thread), both against a host that answers at once; and
// _ProfileGet of a stored name beside _LocalGet, the profile's database
// read against the thread's in-memory local data. Then small local data,
// the common case, for a side-by-side run of this file built against
// another tree (the figures are this program's; compare two builds):
// BM_LocalPut, one script of 100 small _LocalPut calls over 20 names; and
// BM_LocalDataRun, the local data of one run as the script thread handles
// it: a store of 20 small values made from the row's text as the row keeps
// it, a script of 10 small puts and gets, and the document the run hands
// to its recording, set on a row as the recording sets it.
// Logging goes to a scratch folder at WARN, as a production configuration
// would have it. Warm against warm, the arms interleaved over 5
// repetitions (--benchmark_repetitions=N for more); the ratios, min and
// median, follow the table.
#include "bench/support/BenchSupport.h"
#include "dataaccess/DAOFactory.h"
#include "dataaccess/Script.h"
#include "engine/hostlink/HostCallbacks.h"
#include "engine/script/LuaScriptContext.h"
#include "engine/script/ScriptLocalData.h"
#include "engine/script/ScriptThread.h"
#include "engine/script/functions/ScriptFunctions.h"
#include "platform/text/Utf.h"
#include "engine/folders/EngineFolders.h"

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

long Notified(unsigned int, const wchar_t*, const wchar_t*) { return 0; }
long Answered(unsigned int, const wchar_t*, const wchar_t*, unsigned int, unsigned int* answer)
{
    *answer = 1;
    return 0;
}

// One script thread (never started) whose functions are registered into a
// context, as the thread registers them.
struct CHost {
    CHost() : thread(new CScriptThread(L"ST0", nullptr))
    {
        thread->SetLocalData(boost::make_shared<CScriptLocalData>());
        context.reset(new LuaScriptContext());
        for (const ScriptFunctionRow& row : ScriptFunctionTable()) {
            if (!row.fn)
                continue;
            auto entry = std::make_unique<ScriptFunctionEntry>();
            entry->name = row.global;
            entry->fn = row.fn;
            context->RegisterFunction(thread.get(), entry.get());
            entries.push_back(std::move(entry));
        }
    }
    ~CHost() { context.reset(); }

    void Run(const std::string& code, benchmark::State& state)
    {
        std::string results, error;
        if (!context->Execute(code.data(), code.size(), "=b", results, error))
            state.SkipWithError(error.c_str());
    }

    std::unique_ptr<CScriptThread> thread;
    std::vector<std::unique_ptr<ScriptFunctionEntry>> entries;
    std::unique_ptr<LuaScriptContext> context;
};

CHost& Host()
{
    static CHost host;
    return host;
}

// Each iteration is one script of 100 calls.
void RunCalls(benchmark::State& state, const std::string& call)
{
    HostCallbacks callbacks;
    callbacks.notification = &Notified;
    callbacks.messageBox = &Answered;
    SetHostCallbacks(callbacks);
    const std::string code = "for i = 1, 100 do " + call + " end";
    for (auto _ : state)
        Host().Run(code, state);
    state.SetItemsProcessed(state.iterations() * 100);
}

void BM_Notify_Direct(benchmark::State& state) { RunCalls(state, "_Notify('hi')"); }
void BM_MsgBox_HelperThread(benchmark::State& state) { RunCalls(state, "_MsgBox('hi')"); }
void BM_LocalGet(benchmark::State& state)
{
    Host().Run("_LocalPut('k', 'v')", state);
    RunCalls(state, "_LocalGet('k')");
}
void BM_ProfileGet(benchmark::State& state)
{
    Host().Run("_ProfilePut('k', 'v')", state);
    RunCalls(state, "_ProfileGet('k')");
}

void BM_LocalPut(benchmark::State& state) { RunCalls(state, "_LocalPut('k' .. (i % 20), 'value ' .. i)"); }

// The store made from the row's text as the thread makes it: from UTF-8
// where the row keeps it so, else from the wide text.
template <class Row>
auto LoadFrom(const Row& row, int) -> decltype(row.GetLocalDataUtf8(), boost::shared_ptr<CScriptLocalData>())
{
    return boost::make_shared<CScriptLocalData>(row.GetLocalDataUtf8());
}
template <class Row>
boost::shared_ptr<CScriptLocalData> LoadFrom(const Row& row, long)
{
    return boost::make_shared<CScriptLocalData>(row.GetLocalData());
}
// The document set on the row as the recording sets it, and the text the
// database binds.
template <class Row>
void Keep(Row& row, std::string&& xml)
{
    row.SetLocalDataUtf8(std::move(xml));
    benchmark::DoNotOptimize(row.GetLocalDataUtf8().data());
}
template <class Row>
void Keep(Row& row, std::wstring&& xml)
{
    row.SetLocalData(xml);
    const std::string bound = Platform::WideToUtf8(row.GetLocalData());
    benchmark::DoNotOptimize(bound.data());
}

void BM_LocalDataRun(benchmark::State& state)
{
    std::wstring text = L"<ScriptLocalData>";
    for (int i = 0; i < 20; ++i)
        text += L"<Data Name=\"Name" + std::to_wstring(i) + L"\" Value=\"C:\\Program Files\\Agent\\value " +
                std::to_wstring(i) + L"\"/>";
    text += L"</ScriptLocalData>";
    const unsigned char code[] = "x";
    Vaultrow::CScript row(L"act", 1, L"name", L"id", L"file.lua", code, 1, L"crc", L"attr", 0, 0, text, L"0", L"1.0",
                          0.0, 0, 0);
    CHost& host = Host();
    const std::string script = "for i = 1, 10 do _LocalPut('Name' .. i, _LocalGet('Name' .. (i + 5)) .. i) end "
                               "_LocalPut('Counter', _LocalGetInt('Counter', 0) + 1)";
    host.thread->SetRecorder([&](ScriptRunOutcome&& outcome) { Keep(row, std::move(outcome.localDataXml)); });
    for (auto _ : state) {
        host.thread->SetLocalData(LoadFrom(row, 0));
        host.Run(script, state);
        host.thread->UpdateScriptResults(L"act", std::string("0"), 1);
    }
    host.thread->SetRecorder(nullptr);
    host.thread->SetLocalData(boost::make_shared<CScriptLocalData>());
}

BENCHMARK(BM_Notify_Direct)->UseRealTime()->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", QvBench::Min);
BENCHMARK(BM_MsgBox_HelperThread)->UseRealTime()->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", QvBench::Min);
BENCHMARK(BM_LocalGet)->UseRealTime()->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", QvBench::Min);
BENCHMARK(BM_ProfileGet)->UseRealTime()->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", QvBench::Min);
BENCHMARK(BM_LocalPut)->UseRealTime()->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", QvBench::Min);
BENCHMARK(BM_LocalDataRun)->UseRealTime()->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", QvBench::Min);

} // namespace

int main(int argc, char** argv)
{
    QvBench::CScratchRoot root("bench_interaction");
    if (!root.Made())
        return 1;
    // The database, its key and the registry stay in the scratch folder.
    root.WriteMachineId();
    SetEngineAgentFolders(Platform::CAgentFolders::FromBase(root.Folder("base", 0700) + "/"));

    QvBench::CRunCollector runs;
    if (!QvBench::RunInterleaved(argc, argv, runs))
        return 1;
    std::printf("\n");
    QvBench::PrintSideBySide(runs, "100 calls: _MsgBox on a helper thread / _Notify direct", "BM_MsgBox_HelperThread",
                             "BM_Notify_Direct", "", "seconds", 1e6, "us");
    QvBench::PrintSideBySide(runs, "100 calls: _ProfileGet / _LocalGet", "BM_ProfileGet", "BM_LocalGet", "", "seconds",
                             1e6, "us");
    benchmark::Shutdown();
    return 0;
}
