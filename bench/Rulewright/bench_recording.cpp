// Script runs recorded under write contention, on the encrypted agent
// database on the disk: 20 runs finishing together on 8 threads, each run
// queueing one device attribute and changing its result (a result queue
// row), per iteration. Each arm beside its raw peer:
// - ChangeRecord (the headline, the shipped path of a value change, as
//   _OnChangeDest makes it): inside the run's queue batch, the attribute
//   row is written at once in a transaction of its own (it is told once),
//   then the recording: two commits per run.
//   RawChangeRows: the same rows through SQLite's C API in the same two
//   transactions (BEGIN IMMEDIATE ... COMMIT) per run.
// - QueuedRecord (rows a rerun queues again, as _Put queues them): the
//   attribute row waits in the run's batch and goes into the recording's
//   transaction: one commit per run.
//   RawRows: the same rows in one transaction per run.
// Raw arms use a connection of the agent database per thread, statements
// prepared once: the floor of this design. Repetitions interleaved in
// random order; min and median of each and the paired ratios are printed
// at the end.
#include "bench/support/BenchSupport.h"
#include "bench/support/SideBySide.h"
#include "dataaccess/Action.h"
#include "dataaccess/DAOFactory.h"
#include "dataaccess/DAOTransaction.h"
#include "dataaccess/DeviceAttrQueue.h"
#include "dataaccess/SQLiteDBUtil.h"
#include "dataaccess/Script.h"
#include "engine/script/ScriptResultRecorder.h"
#include "platform/text/Utf.h"
#include "utilities/Cron.h"
#include "engine/folders/EngineFolders.h"

#include <benchmark/benchmark.h>
#include <boost/intrusive_ptr.hpp>
#include <boost/make_shared.hpp>
#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kRuns = 20;
constexpr int kThreads = 8;

Vaultrow::CDAOFactory& Factory() { return CBedrockSingleton<Vaultrow::CDAOFactory>::Instance(); }

std::wstring Id(int i) { return L"record-" + std::to_wstring(i); }

// The machine id the database key is made from, and the base folder.
void PrepareMachine(const QvBench::CScratchRoot& root)
{
    std::FILE* id = std::fopen((root.Folder("etc") + "/machine-id").c_str(), "w");
    if (id) {
        std::fputs("5f1e2d3c4b5a69788796a5b4c3d2e1f1\n", id);
        std::fclose(id);
    }
    SetEngineAgentFolders(Platform::CAgentFolders::FromBase(root.Folder("base") + "/"));
}

bool Seed()
{
    const unsigned char code[] = "return 1";
    for (int i = 0; i < kRuns; ++i) {
        const QVN::_QvnTM past{0, 0, 0, 1, 1, 2025, 3};
        if (!Factory().GetActionDAO()->Save(boost::make_shared<Vaultrow::CAction>(
                Id(i), L"name", L"0 * * * *", 1, L"file.lua", L"crc", past, past, 1, 1, 0, 0, L"1.0", L"Y")) ||
            !Factory().GetScriptDAO()->Save(boost::make_shared<Vaultrow::CScript>(
                Id(i), 1, L"name", Id(i) + L"-s1", L"script.lua", code, 8, L"crc", L"attr", L"old", 0, 0, 0, L"",
                L"0", L"1.0", past, 0.0, 0, 0)))
            return false;
    }
    return true;
}

// The runs of one iteration on kThreads threads taking them in turn.
void OnThreads(const std::function<void(int)>& run)
{
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = next++; i < kRuns; i = next++)
                run(i);
        });
    for (std::thread& t : threads)
        t.join();
}

ScriptRunOutcome Outcome(int i, int iteration)
{
    ScriptRunOutcome run;
    run.threadName = L"ST" + std::to_wstring(i % kThreads);
    run.actionId = Id(i);
    run.sequence = 1;
    run.result = "ran " + std::to_string(iteration); // a changed result: a queue row each time
    run.elapsedMs = 5;
    return run;
}

// Overwrite: the unsent row of the level and name goes first.
Vaultrow::CQueueBatch::Write AttrWrite(int i, int iteration)
{
    const std::wstring level = L"Level" + std::to_wstring(i);
    const std::wstring value = std::to_wstring(iteration);
    return [level, value](Vaultrow::IDeviceAttrQueueDAO& dao) {
        if (dao.Remove(0, L"0", level, L"Seen", 0))
            dao.Save(boost::make_shared<Vaultrow::CDeviceAttrQueue>(level, L"Seen", value, 0, L"0", 0));
    };
}

CScriptResultRecorder Recorder()
{
    return CScriptResultRecorder([] { return static_cast<std::int64_t>(std::time(nullptr)); }, nullptr, nullptr);
}

template <bool change>
void Record(benchmark::State& state)
{
    QvBench::CScratchRoot root("bench_recording");
    PrepareMachine(root);
    if (!Seed()) {
        state.SkipWithError("seeding failed");
        return;
    }
    const CScriptResultRecorder recorder = Recorder();
    std::atomic<int> failed{0};
    int iteration = 0;
    for (auto _ : state) {
        ++iteration;
        OnThreads([&](int i) {
            // The script thread's batch around the run.
            const Vaultrow::CQueueBatch batch;
            if (change)
                Vaultrow::CQueueBatch::WriteNow(AttrWrite(i, iteration));
            else
                Vaultrow::CQueueBatch::Queue(AttrWrite(i, iteration));
            failed += recorder.Record(Outcome(i, iteration)).recorded ? 0 : 1;
        });
    }
    if (failed.load())
        state.SkipWithError("a recording failed");
    state.counters["ms_per_run"] = benchmark::Counter(static_cast<double>(state.iterations() * kRuns),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    SetEngineAgentFolders(Platform::CAgentFolders());
}

void ChangeRecord(benchmark::State& state) { Record<true>(state); }
void QueuedRecord(benchmark::State& state) { Record<false>(state); }

const char* const kRawSql[] = {
    "DELETE FROM device_attr_queue where status = ? and dest_id = ? and level = ? and name = ? and mode = ?",
    "INSERT INTO device_attr_queue (level, name, value,status, mod_date, dest_id, mode) VALUES (?, ?, ?,?, "
    "strftime(\"%Y-%m-%dT%H:%M:%S\",?), ?, ?)",
    "SELECT * FROM script WHERE action_id=? AND action_seq=?",
    "UPDATE script SET run_count=?, local_data=?, last_run=?, result=?, error_code=?, total_duration=?, "
    "min_duration=?, max_duration=? WHERE action_id=? AND action_seq=?",
    "INSERT INTO script_result_queue (action_id, action_seq, script_id, result, error_code, status, end_seq, "
    "action_status, run_count, mod_date, dest_id ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "strftime(\"%Y-%m-%dT%H:%M:%S\",?), ?)",
    "SELECT action_id, next_seq, last_seq, frequency FROM action WHERE action_id=?",
    "UPDATE action SET last_run=?, next_run=?, next_seq=?, action_status=? WHERE action_id=?",
};
constexpr int kRawStatements = sizeof kRawSql / sizeof kRawSql[0];

void Text(sqlite3_stmt* s, int i, const std::string& v) { sqlite3_bind_text(s, i, v.c_str(), -1, SQLITE_TRANSIENT); }
bool Step(sqlite3_stmt* s)
{
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    }
    sqlite3_reset(s);
    return rc == SQLITE_DONE;
}

// One connection of the agent database and its statements, per thread.
struct CRawThread {
    boost::intrusive_ptr<CppSQLite3DB> db = CSQLiteDBUtil::GetSystemDatabase(nullptr, true);
    sqlite3_stmt* st[kRawStatements] = {};
    CRawThread()
    {
        for (int k = 0; k < kRawStatements; ++k)
            sqlite3_prepare_v2(CSQLiteDBUtil::Handle(db), kRawSql[k], -1, &st[k], nullptr);
    }
    ~CRawThread()
    {
        for (sqlite3_stmt* s : st)
            sqlite3_finalize(s);
    }
    bool Exec(const char* sql)
    {
        return sqlite3_exec(CSQLiteDBUtil::Handle(db), sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    // `separate`: the attribute row in a transaction of its own first.
    bool Run(int i, int iteration, bool separate)
    {
        const std::string id = Platform::WideToUtf8(Id(i)), level = "Level" + std::to_string(i);
        const std::string when = "2026-01-14T10:20:30", result = "ran " + std::to_string(iteration);
        bool ok = Exec("BEGIN IMMEDIATE");
        sqlite3_bind_int(st[0], 1, 0), Text(st[0], 2, "0"), Text(st[0], 3, level), Text(st[0], 4, "Seen");
        sqlite3_bind_int(st[0], 5, 0);
        ok = Step(st[0]) && ok;
        Text(st[1], 1, level), Text(st[1], 2, "Seen"), Text(st[1], 3, std::to_string(iteration));
        sqlite3_bind_int(st[1], 4, 0), Text(st[1], 5, when), Text(st[1], 6, "0"), sqlite3_bind_int(st[1], 7, 0);
        ok = Step(st[1]) && ok;
        if (separate)
            ok = Exec("COMMIT") && Exec("BEGIN IMMEDIATE") && ok;
        Text(st[2], 1, id), sqlite3_bind_int(st[2], 2, 1);
        ok = Step(st[2]) && ok;
        sqlite3_bind_int(st[3], 1, iteration), Text(st[3], 2, ""), Text(st[3], 3, when), Text(st[3], 4, result);
        sqlite3_bind_int(st[3], 5, 0), sqlite3_bind_double(st[3], 6, 0.05), sqlite3_bind_int(st[3], 7, 5);
        sqlite3_bind_int(st[3], 8, 5), Text(st[3], 9, id), sqlite3_bind_int(st[3], 10, 1);
        ok = Step(st[3]) && ok;
        Text(st[4], 1, id), sqlite3_bind_int(st[4], 2, 1), Text(st[4], 3, id + "-s1"), Text(st[4], 4, result);
        sqlite3_bind_int(st[4], 5, 0), sqlite3_bind_int(st[4], 6, 0), sqlite3_bind_int(st[4], 7, 1);
        sqlite3_bind_int(st[4], 8, 2), sqlite3_bind_int(st[4], 9, iteration), Text(st[4], 10, when);
        Text(st[4], 11, "0");
        ok = Step(st[4]) && ok;
        Text(st[5], 1, id);
        ok = Step(st[5]) && ok;
        Text(st[6], 1, when), Text(st[6], 2, when), sqlite3_bind_int(st[6], 3, 1), sqlite3_bind_int(st[6], 4, 2);
        Text(st[6], 5, id);
        ok = Step(st[6]) && ok;
        return Exec("COMMIT") && ok;
    }
};

template <bool separate>
void Raw(benchmark::State& state)
{
    QvBench::CScratchRoot root("bench_recording");
    PrepareMachine(root);
    if (!Seed()) {
        state.SkipWithError("seeding failed");
        return;
    }
    std::vector<std::unique_ptr<CRawThread>> connections;
    for (int t = 0; t < kThreads; ++t)
        connections.push_back(std::make_unique<CRawThread>());
    std::atomic<int> failed{0};
    int iteration = 0;
    for (auto _ : state) {
        ++iteration;
        std::atomic<int> next{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = next++; i < kRuns; i = next++)
                    failed += connections[t]->Run(i, iteration, separate) ? 0 : 1;
            });
        for (std::thread& t : threads)
            t.join();
    }
    if (failed.load())
        state.SkipWithError("a raw run failed");
    state.counters["ms_per_run"] = benchmark::Counter(static_cast<double>(state.iterations() * kRuns),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    connections.clear();
    SetEngineAgentFolders(Platform::CAgentFolders());
}

void RawChangeRows(benchmark::State& state) { Raw<true>(state); }
void RawRows(benchmark::State& state) { Raw<false>(state); }

int Repetitions()
{
    const char* v = std::getenv("QV_BENCH_REPETITIONS");
    const int n = v ? std::atoi(v) : 5;
    return n >= 5 ? n : 5;
}

void Measure(benchmark::internal::Benchmark* b)
{
    b->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Repetitions(Repetitions());
}

BENCHMARK(ChangeRecord)->Apply(Measure);
BENCHMARK(RawChangeRows)->Apply(Measure);
BENCHMARK(QueuedRecord)->Apply(Measure);
BENCHMARK(RawRows)->Apply(Measure);

// Min and median of both arms and of their paired ratio (the repetitions
// of one round side by side).
void PrintRatio(const QvBench::CRunCollector& runs, const char* a, const char* b, const char* note)
{
    const std::vector<double>& x = runs.Get(a, "seconds");
    const std::vector<double>& y = runs.Get(b, "seconds");
    if (x.empty() || y.empty())
        return;
    const std::vector<double> r = QvBench::Ratios(x, y);
    std::printf("%s %.1f ms median (min %.1f), %s %.1f ms median (min %.1f) per %d runs; paired ratio median "
                "%.2f (min %.2f)%s\n",
                a, QvBench::Median(x) * 1e3, QvBench::Min(x) * 1e3, b, QvBench::Median(y) * 1e3, QvBench::Min(y) * 1e3,
                kRuns, QvBench::Median(r), QvBench::Min(r), note);
}

} // namespace

int main(int argc, char** argv)
{
    double before[3] = {0, 0, 0}, after[3] = {0, 0, 0};
    ::getloadavg(before, 3);
    QvBench::CRunCollector runs;
    if (!QvBench::RunInterleaved(argc, argv, runs, Repetitions()))
        return 1;
    std::printf("\n");
    PrintRatio(runs, "ChangeRecord", "RawChangeRows", " (the shipped path of a value change)");
    PrintRatio(runs, "QueuedRecord", "RawRows", "");
    PrintRatio(runs, "ChangeRecord", "QueuedRecord", " (what writing the change at once costs)");
    ::getloadavg(after, 3);
    std::printf("load average (1, 5, 15 min): %.2f %.2f %.2f before, %.2f %.2f %.2f after\n", before[0], before[1],
                before[2], after[0], after[1], after[2]);
    benchmark::Shutdown();
    return 0;
}
