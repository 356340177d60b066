// The same inserts and point reads through (a) the raw SQLite C API on a
// plain file and (b) the data access layer with the page codec on; the run
// ends with the ratio b / a.
#include "bench/Vaultrow/DAOBench.h"
#include "dataaccess/db/CppSQLite3DB.h"
#include "dataaccess/crypt/SQLiteDBKey.h"
#include "platform/text/Utf.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

constexpr int kRows = 2000;
constexpr int kBatch = 100;
const char* kSchema = "create table script_result_queue (action_id varchar, action_seq integer, script_id varchar, "
                      "result varchar, error_code integer, status integer, end_seq integer, action_status integer, "
                      "run_count integer, mod_date date, dest_id varchar, primary key (action_id, action_seq))";
const char* kInsert = "insert into script_result_queue values (?, ?, 'script', ?, 0, 1, 2, 3, 4, '2024-01-01', 'dest')";
const char* kSelect = "select result from script_result_queue where action_id = ? and action_seq = ?";

std::string FreshPath(const char* name)
{
    const std::string p = "/tmp/vaultrow-bench-" + std::to_string(::getpid()) + "-" + name + ".db";
    ::unlink(p.c_str());
    return p;
}

void RawSqlite(benchmark::State& state)
{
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
            if (i % kBatch == 0)
                sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
            sqlite3_bind_text(ins, 1, "action", -1, SQLITE_STATIC);
            sqlite3_bind_int(ins, 2, i);
            sqlite3_bind_text(ins, 3, result.c_str(), -1, SQLITE_STATIC);
            sqlite3_step(ins);
            sqlite3_reset(ins);
            if (i % kBatch == kBatch - 1)
                sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        }
        for (int i = 0; i < kRows; ++i) {
            sqlite3_bind_text(sel, 1, "action", -1, SQLITE_STATIC);
            sqlite3_bind_int(sel, 2, (i * 7919) % kRows);
            if (sqlite3_step(sel) == SQLITE_ROW)
                benchmark::DoNotOptimize(sqlite3_column_text(sel, 0));
            sqlite3_reset(sel);
        }
        sqlite3_finalize(ins);
        sqlite3_finalize(sel);
        sqlite3_close(db);
        ::unlink(path.c_str());
    }
}

void EncryptedLibrary(benchmark::State& state)
{
    CSQLiteDBKey key;
    key.AddKey(7, 0x5EED);
    const std::wstring insertW = Platform::Utf8ToWide(kInsert), selectW = Platform::Utf8ToWide(kSelect);
    for (auto _ : state) {
        const std::string path = FreshPath("codec");
        {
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

BENCHMARK(RawSqlite)->Unit(benchmark::kMillisecond);
BENCHMARK(EncryptedLibrary)->Unit(benchmark::kMillisecond);

class CRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs)
            m_times[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> m_times;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double raw = reporter.m_times["RawSqlite"], codec = reporter.m_times["EncryptedLibrary"];
    if (raw > 0 && codec > 0)
        std::printf("ratio encrypted library / raw sqlite: %.3f (target <= 1.3)\n", codec / raw);
    PrintDaoRatios(reporter.m_times);
    return 0;
}
