// The same inserts and point reads through (a) the raw SQLite C API on a
// plain file and (b) the data access layer with the page codec on; the run
// ends with the ratio b / a, in wall and in CPU time, min and median over
// the repetitions, and the machine's load average around the run. The
// repetitions of all the program's benchmarks run interleaved, so that
// each pair sees the same machine load.
#include "bench/support/SideBySide.h"
#include "bench/Vaultrow/DAOBench.h"
#include "dataaccess/db/CppSQLite3DB.h"
#include "dataaccess/crypt/SQLiteDBKey.h"
#include "platform/text/Utf.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

// Times two pairs of workloads, each pair doing similar work once through bare SQLite calls and
// once through the CppSQLite3DB classes. Measure sets how each one is repeated, and CRatioReporter
// gathers the time of each repetition as the runs finish. main then reduces those times to minimum
// and median, prints the table and the ratios, and runs the fresh-process rounds last. The order
// in main matters: benchmarks must be registered before the interleaved run, times read after it,
// and the kept databases removed once nothing more will use them.
constexpr int kRows = 2000;
// kRows must stay a multiple of this, because the COMMIT falls on the last row of a full batch.
// With 2000 and 100, rows 0, 100 and so on begin a transaction and rows 99, 199 up to 1999 commit
// it, 20 in all; a partial last batch would stay open.
constexpr int kBatch = 100;
// The inserts use one constant action_id, so action_seq alone keeps the primary key unique. The
// point reads name both key columns and can therefore use the key's index.
const char* kSchema = "create table script_result_queue (action_id varchar, action_seq integer, script_id varchar, "
                      "result varchar, error_code integer, status integer, end_seq integer, action_status integer, "
                      "run_count integer, mod_date date, dest_id varchar, primary key (action_id, action_seq))";
// The three parameters are action_id, action_seq and result, in that order; the other eight
// columns are constants, so both arms bind the same three values per row.
const char* kInsert = "insert into script_result_queue values (?, ?, 'script', ?, 0, 1, 2, 3, 4, '2024-01-01', 'dest')";
const char* kSelect = "select result from script_result_queue where action_id = ? and action_seq = ?";

// The process id keeps simultaneous runs apart, and the unlink drops a leftover file, so the
// schema can be created without a name clash. Calling this again with the same name in one process
// gives the same path and deletes the file there, which main uses for its clean-up.
std::string FreshPath(const char* name)
{
    const std::string p = "/tmp/vaultrow-bench-" + std::to_string(::getpid()) + "-" + name + ".db";
    ::unlink(p.c_str());
    return p;
}

void RawSqlite(benchmark::State& state)
{
    // Creating the file, the schema, the statements, closing and unlinking all lie inside the
    // timed loop, so one iteration covers a database's whole life, not just its rows.
    for (auto _ : state) {
        const std::string path = FreshPath("raw");
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
        sqlite3_stmt* ins = nullptr;
        sqlite3_stmt* sel = nullptr;
        sqlite3_prepare_v2(db, kInsert, -1, &ins, nullptr);
        sqlite3_prepare_v2(db, kSelect, -1, &sel, nullptr);
        const std::string result(200, 'r');
        for (int i = 0; i < kRows; ++i) {
            // Without an explicit transaction each insert would commit by itself, and the commits
            // would swamp the cost of the inserts.
            if (i % kBatch == 0)
                sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
            sqlite3_bind_text(ins, 1, "action", -1, SQLITE_STATIC);
            sqlite3_bind_int(ins, 2, i);
            // SQLITE_STATIC makes SQLite keep the pointer instead of copying the text, so result
            // must stay alive and unchanged while the statement uses it.
            sqlite3_bind_text(ins, 3, result.c_str(), -1, SQLITE_STATIC);
            sqlite3_step(ins);
            // A stepped statement must be reset before it can be bound again; otherwise the next
            // row's binds fail with SQLITE_MISUSE.
            sqlite3_reset(ins);
            if (i % kBatch == kBatch - 1)
                sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        }
        for (int i = 0; i < kRows; ++i) {
            sqlite3_bind_text(sel, 1, "action", -1, SQLITE_STATIC);
            // 7919 shares no factor with 2000, so the reads touch each row once in a scattered
            // order: i = 0, 1, 2 gives 0, 1919, 1838. The largest product, 1999 * 7919 = 15830081,
            // still fits an int. A new kRows needs both checked again.
            sqlite3_bind_int(sel, 2, (i * 7919) % kRows);
            // The text pointer belongs to the statement and is valid only until the next step,
            // reset or finalize, so it is consumed before the reset.
            if (sqlite3_step(sel) == SQLITE_ROW)
                benchmark::DoNotOptimize(sqlite3_column_text(sel, 0));
            sqlite3_reset(sel);
        }
        // Both statements go first, since sqlite3_close refuses with SQLITE_BUSY while a statement
        // is still open.
        sqlite3_finalize(ins);
        sqlite3_finalize(sel);
        sqlite3_close(db);
        ::unlink(path.c_str());
    }
}

// Same rows, batches and read order as RawSqlite, so the two can be divided. The key and the wide
// SQL text are prepared before the loop and stay out of the time.
void EncryptedLibrary(benchmark::State& state)
{
    CSQLiteDBKey key;
    key.AddKey(7, 0x5EED);
    const std::wstring insertW = Platform::Utf8ToWide(kInsert), selectW = Platform::Utf8ToWide(kSelect);
    for (auto _ : state) {
        const std::string path = FreshPath("codec");
        {
            // The inner scope destroys sel, ins and then db, in that order, before the file is
            // unlinked, and keeps their destruction inside the timed iteration.
            CppSQLite3DB db;
            db.OpenOne(Platform::Utf8ToWide(path).c_str(), key.GetKey(0));
            db.ExecDML(kSchema);
            CppSQLite3Statement ins = db.CompileStatement(insertW.c_str());
            CppSQLite3Statement sel = db.CompileStatement(selectW.c_str());
            const std::wstring result(200, L'r');
            for (int i = 0; i < kRows; ++i) {
                if (i % kBatch == 0)
                    db.BeginTransaction();
                ins.Bind(1, L"action");
                ins.Bind(2, i);
                ins.Bind(3, result.c_str());
                ins.ExecDML();
                if (i % kBatch == kBatch - 1)
                    db.CommitTransaction();
            }
            for (int i = 0; i < kRows; ++i) {
                sel.Bind(1, L"action");
                sel.Bind(2, (i * 7919) % kRows);
                CppSQLite3Query q = sel.ExecQuery();
                if (!q.Eof())
                    benchmark::DoNotOptimize(q.GetStringField(0));
                sel.Reset();
            }
        }
        ::unlink(path.c_str());
    }
}

// Committed one-row transactions on a kept database in write-ahead-log
// mode with synchronous=NORMAL (the agent's settings): SQLite alone on a
// plain file against the data access layer with the codec. Both keep
// their connection across repetitions and sync only at checkpoints.
constexpr int kCommits = 500;
// id is an alias of SQLite's rowid and the insert leaves it out, so SQLite assigns it and new rows
// go to the end of the table.
const char* kCommitSchema = "create table if not exists q (id integer primary key, result text)";
const char* kCommitInsert = "insert into q (result) values (?)";

// The library may call this function many times, so the path and connection are static and set up
// once. The table is never emptied and grows over the repetitions.
void RawSqliteWalCommits(benchmark::State& state)
{
    static const std::string path = FreshPath("raw-wal");
    static sqlite3* db = [] {
        sqlite3* h = nullptr;
        sqlite3_open(path.c_str(), &h);
        // The journal mode is stored in the database file, but synchronous belongs to the
        // connection and would have to be set again on a new one.
        sqlite3_exec(h, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
        sqlite3_exec(h, kCommitSchema, nullptr, nullptr, nullptr);
        return h;
    }();
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, kCommitInsert, -1, &ins, nullptr);
    const std::string result(200, 'r');
    for (auto _ : state) {
        for (int i = 0; i < kCommits; ++i) {
            // IMMEDIATE takes the write lock at the start instead of at the first write.
            sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            sqlite3_bind_text(ins, 1, result.c_str(), -1, SQLITE_STATIC);
            sqlite3_step(ins);
            sqlite3_reset(ins);
            // A run marked this way carries error_occurred, and CRatioReporter leaves it out of
            // the ratios.
            if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
                state.SkipWithError("commit failed");
        }
    }
    sqlite3_finalize(ins);
    // The counter is multiplied by the iterations and divided by the elapsed time: 4 iterations in
    // 0.2 s give 500 * 4 / 0.2 = 10000 commits per second.
    state.counters["commits_per_s"] = benchmark::Counter(kCommits, benchmark::Counter::kIsIterationInvariantRate);
}

// The statement is compiled and finalized within each transaction, so that work is part of the
// time per commit, while the raw arm prepares its statement once before the loop.
void LibraryWalCommits(benchmark::State& state)
{
    static const std::string path = FreshPath("codec-wal");
    static CppSQLite3DB* db = [] {
        CSQLiteDBKey key;
        key.AddKey(7, 0x5EED);
        auto* h = new CppSQLite3DB; // kept for the program's life, as the pool keeps it
        h->Open(Platform::Utf8ToWide(path).c_str(), &key);
        h->ExecDML(kCommitSchema);
        return h;
    }();
    const std::wstring insertW = Platform::Utf8ToWide(kCommitInsert);
    const std::wstring result(200, L'r');
    for (auto _ : state) {
        for (int i = 0; i < kCommits; ++i) {
            db->BeginTransaction();
            CppSQLite3Statement ins = db->CompileStatement(insertW);
            ins.Bind(1, result.c_str());
            ins.ExecDML();
            ins.Finalize();
            db->CommitTransaction();
        }
    }
    state.counters["commits_per_s"] = benchmark::Counter(kCommits, benchmark::Counter::kIsIterationInvariantRate);
}

// The function names registered here are the strings main looks up. If one is renamed without the
// other, the ratio is silently not printed.
BENCHMARK(RawSqlite)->Apply(Measure);
BENCHMARK(EncryptedLibrary)->Apply(Measure);
BENCHMARK(RawSqliteWalCommits)->Apply(Measure);
BENCHMARK(LibraryWalCommits)->Apply(Measure);

// QV_BENCH_REPETITIONS raises the count on a busy machine, where the
// median of a few runs says little.
int Repetitions()
{
    // Read once, so the registration that runs before main and the later calls agree on the count.
    // "20" gives 20; an unset variable, "abc" or "250" gives 5.
    static const int n = [] {
        const char* text = std::getenv("QV_BENCH_REPETITIONS");
        const int v = text ? std::atoi(text) : 0;
        return v >= 1 && v <= 100 ? v : 5;
    }();
    return n;
}

double Min(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

// Takes a copy because it sorts, leaving the caller's run order intact. {4, 1, 3} gives 3 and {4,
// 1, 3, 2} gives (2 + 3) / 2 = 2.5.
double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Keeps every repetition's wall and CPU time per benchmark.
class CRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            // Aggregate rows such as mean or min also arrive here and would otherwise be counted
            // as further repetitions.
            if (r.run_type != Run::RT_Iteration || r.error_occurred)
                continue;
            m_wall[r.run_name.function_name].push_back(r.GetAdjustedRealTime());
            m_walls[r.run_name.function_name].push_back(r.GetAdjustedRealTime());
            // A fresh-process arm's CPU time is its child's.
            const auto child = r.counters.find("child_cpu_ms");
            // The counter's value is stored unconverted, so it matches the other figures only for
            // a benchmark that reports in milliseconds.
            m_cpu[r.run_name.function_name].push_back(child != r.counters.end() ? child->second.value
                                                                                 : r.GetAdjustedCPUTime());
            m_unit[r.run_name.function_name] = benchmark::GetTimeUnitString(r.time_unit);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Each repetition's wall time, in the order run (paired across arms).
    const std::vector<double>& Walls(const std::string& name) const
    {
        // A static empty vector gives the returned reference something lasting to refer to when
        // the name is unknown.
        static const std::vector<double> none;
        const auto it = m_walls.find(name);
        return it == m_walls.end() ? none : it->second;
    }
    std::map<std::string, CBenchTimes> Times() const
    {
        std::map<std::string, CBenchTimes> times;
        for (const auto& w : m_wall) {
            // ReportRuns fills the wall, CPU and unit maps together, so a name found in m_wall is
            // present in the others and at() does not throw.
            const std::vector<double>& cpu = m_cpu.at(w.first);
            times[w.first] = CBenchTimes{Min(w.second), Median(w.second), Min(cpu), Median(cpu),
                                         m_unit.at(w.first)};
        }
        return times;
    }

private:
    // Keyed by function name without arguments, so runs of one function with different arguments
    // would be pooled.
    std::map<std::string, std::vector<double>> m_wall, m_cpu, m_walls;
    std::map<std::string, const char*> m_unit;
};

std::string LoadAverage()
{
    double load[3] = {0, 0, 0};
    if (::getloadavg(load, 3) != 3)
        return "unknown";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
    return text;
}

} // namespace

// Wall time governs the iteration count and rates, and CPU time covers all threads of the process,
// not just the one running the loop.
void Measure(benchmark::internal::Benchmark* b)
{
    b->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MeasureProcessCPUTime()
        ->Repetitions(Repetitions())
        ->ComputeStatistics("min", [](const std::vector<double>& v) { return Min(v); });
}

// Reports in microseconds. PrintRatio divides the plain numbers, so both benchmarks of a ratio
// must use the same unit.
void MeasureCall(benchmark::internal::Benchmark* b)
{
    b->Unit(benchmark::kMicrosecond)
        ->UseRealTime()
        ->MeasureProcessCPUTime()
        ->Repetitions(Repetitions())
        ->ComputeStatistics("min", [](const std::vector<double>& v) { return Min(v); });
}

// Prints nothing if either name has no times or a median of b is not positive. Wall medians of 26
// for a and 20 for b print 1.300; a null target leaves the line without a suffix.
void PrintRatio(const std::map<std::string, CBenchTimes>& times, const char* a, const char* b, const char* target)
{
    const auto x = times.find(a), y = times.find(b);
    if (x == times.end() || y == times.end() || y->second.wallMedian <= 0 || y->second.cpuMedian <= 0)
        return;
    std::printf("ratio %s / %s: wall median %.3f (min %.3f), cpu median %.3f (min %.3f)%s%s\n", a, b,
                x->second.wallMedian / y->second.wallMedian, x->second.wallMin / y->second.wallMin,
                x->second.cpuMedian / y->second.cpuMedian, x->second.cpuMin / y->second.cpuMin,
                target ? " " : "", target ? target : "");
}

int main(int argc, char** argv)
{
    // Checked before anything else, so a child process does its own work and never registers or
    // runs the benchmarks.
    if (IsRunActionsChild(argc, argv))
        return RunActionsChild(argv);
    // The fresh-process rounds alone, QV_BENCH_REPETITIONS of them.
    if (argc == 2 && std::string(argv[1]) == "--cold-only") {
        const std::string load = LoadAverage();
        RunColdPairs(Repetitions());
        EndRunActions();
        std::printf("load average (1, 5, 15 min): %s before, %s after\n", load.c_str(), LoadAverage().c_str());
        return 0;
    }
    RegisterRunActions(Repetitions());
    const std::string loadBefore = LoadAverage();
    CRatioReporter reporter;
    if (!QvBench::RunInterleaved(argc, argv, reporter, Repetitions()))
        return 1;
    const auto times = reporter.Times();
    std::printf("\n%-20s %12s %12s %12s %12s   (%d repetitions)\n", "benchmark", "wall min", "wall median",
                "cpu min", "cpu median", Repetitions());
    for (const auto& t : times)
        std::printf("%-20s %12.2f %12.2f %12.2f %12.2f %s\n", t.first.c_str(), t.second.wallMin,
                    t.second.wallMedian, t.second.cpuMin, t.second.cpuMedian, t.second.unit);
    PrintRatio(times, "EncryptedLibrary", "RawSqlite", "(target: wall <= 1.3)");
    // Uses the full lists because the reduced times no longer hold the run order that pairing
    // needs.
    const std::vector<double> paired =
        QvBench::Ratios(reporter.Walls("LibraryWalCommits"), reporter.Walls("RawSqliteWalCommits"));
    if (!paired.empty())
        std::printf("paired ratio LibraryWalCommits / RawSqliteWalCommits (%d commits each, WAL, "
                    "synchronous=NORMAL): wall min %.3f, median %.3f\n",
                    kCommits, QvBench::Min(paired), QvBench::Median(paired));
    PrintDaoRatios(times);
    RunColdPairs(Repetitions());
    EndRunActions();
    // FreshPath rebuilds the same path and removes the database itself. The static connections are
    // still open, but unlinking an open file only removes its name, and its space is freed when
    // the process ends.
    for (const char* kept : {"raw-wal", "codec-wal"}) {
        const std::string path = FreshPath(kept); // the database, then what SQLite keeps beside it
        ::unlink((path + "-wal").c_str());
        ::unlink((path + "-shm").c_str());
    }
    std::printf("load average (1, 5, 15 min): %s before, %s after\n", loadBefore.c_str(), LoadAverage().c_str());
    return 0;
}
