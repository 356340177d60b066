// A workload of the shape of SQLite's speedtest1 (it follows speedtest1's
// first tests: unordered and ordered INSERTs in one transaction each,
// INSERTs into an indexed table, SELECTs over ranges without and with an
// index, UPDATEs of ranges, of single rows and of the whole table, DELETEs,
// and a refill in one transaction far larger than the page cache), scaled
// by a size as speedtest1's --size is (size 100: 50,000 rows per table).
// Each size runs on a new file through the page codec under a key, beside
// the same on a plain file through SQLite's own VFS. Warm against warm, the
// arms interleaved over 5 repetitions (--benchmark_repetitions=N for more);
// the ratios, min and median, follow the table.
#include "bench/support/SideBySide.h"
#include "dataaccess/crypt/PageCodec.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

// Row counts per size unit, as in speedtest1.
constexpr int kRowsPerSize = 500;

// speedtest1's text column: a number spelled out in English words.
std::string NumberName(uint64_t n)
{
    static const char* ones[] = {"zero",    "one",     "two",       "three",    "four",     "five",    "six",
                                 "seven",   "eight",   "nine",      "ten",      "eleven",   "twelve",  "thirteen",
                                 "fourteen", "fifteen", "sixteen",  "seventeen", "eighteen", "nineteen"};
    static const char* tens[] = {"", "ten", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty",
                                 "ninety"};
    std::string out;
    auto add = [&out](const std::string& word) { out += (out.empty() ? "" : " ") + word; };
    if (n >= 1000000000) {
        add(NumberName(n / 1000000000) + " billion");
        n %= 1000000000;
    }
    if (n >= 1000000) {
        add(NumberName(n / 1000000) + " million");
        n %= 1000000;
    }
    if (n >= 1000) {
        add(NumberName(n / 1000) + " thousand");
        n %= 1000;
    }
    if (n >= 100) {
        add(std::string(ones[n / 100]) + " hundred");
        n %= 100;
    }
    if (n >= 20) {
        add(tens[n / 10]);
        n %= 10;
    }
    if (n > 0 || out.empty())
        add(ones[n]);
    return out;
}

// A fixed pseudo-random sequence, so both sides do the same work.
class CRandom {
public:
    uint32_t Next()
    {
        m_state = m_state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(m_state >> 33);
    }

private:
    uint64_t m_state = 0x5EED;
};

// One connection running the workload; the first failure is kept and ends it.
class CSpeedtest {
public:
    CSpeedtest(sqlite3* db, int size) : m_db(db), m_rows(size * kRowsPerSize) {}

    bool Run()
    {
        const int n = m_rows;
        // 100: the table and n unordered INSERTs into it, the file's first
        // transaction (beyond the default cache from size 100 on).
        FillTable("create table t1 (a integer not null, b integer not null, c text not null)",
                  "insert into t1 values (?1, ?2, ?3)", n, true);
        // 110: n ordered INSERTs into an integer primary key.
        FillTable("create table t2 (a integer primary key, b integer not null, c text not null)",
                  "insert into t2 values (?2, ?1, ?3)", n, false);
        // 120: n unordered INSERTs into an indexed table.
        FillTable("create table t3 (a integer not null, b integer not null, c text not null);"
                  "create index t3c on t3 (c)",
                  "insert into t3 values (?1, ?2, ?3)", n, true);
        // 130: SELECTs over numeric ranges, no index.
        RangeSelects("select count(*), avg(b), sum(length(c)) from t1 where b between ?1 and ?2", 25, 10);
        // 140: SELECTs with LIKE, no index.
        PatternSelects(10);
        // 150: CREATE INDEX.
        Exec("begin");
        Exec("create unique index t1b on t1 (b)");
        Exec("create index t1c on t1 (c)");
        Exec("create index t2c on t2 (c, a)");
        Exec("commit");
        // 160: SELECTs over numeric ranges, indexed.
        RangeSelects("select count(*), avg(b), sum(length(c)) from t1 where b between ?1 and ?2", n / 5, 10);
        // 230: UPDATEs of ranges through an index.
        RangeChanges("update t2 set b = b * 2 where a between ?1 and ?2", n / 5, 10);
        // 240: UPDATEs of single rows.
        RangeChanges("update t2 set c = ?3 where a = ?1", n / 5, 0);
        // 250: one UPDATE of the whole table.
        Exec("update t2 set b = b + 1");
        // 270: DELETEs of ranges through an index, then of single rows.
        RangeChanges("delete from t2 where a between ?1 and ?2", n / 50, 10);
        RangeChanges("delete from t3 where rowid = ?1", n / 5, 0);
        // A refill of every table in one transaction, far beyond a small cache.
        Exec("pragma cache_size = 100");
        Exec("begin");
        Exec("delete from t1");
        Exec("insert into t1 select a, b, c || c from t3");
        Exec("replace into t2 (a, b, c) select b, a, c from t3");
        Exec("commit");
        return m_error.empty();
    }

    const std::string& Error() const { return m_error; }

private:
    bool Exec(const char* sql)
    {
        if (!m_error.empty())
            return false;
        char* message = nullptr;
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) != SQLITE_OK)
            m_error = std::string(sql) + ": " + (message ? message : sqlite3_errmsg(m_db));
        sqlite3_free(message);
        return m_error.empty();
    }

    sqlite3_stmt* Prepare(const char* sql)
    {
        sqlite3_stmt* stmt = nullptr;
        if (m_error.empty() && sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr) != SQLITE_OK)
            m_error = std::string(sql) + ": " + sqlite3_errmsg(m_db);
        return stmt;
    }

    // Runs `stmt` to its end and resets it.
    void Step(sqlite3_stmt* stmt)
    {
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
            benchmark::DoNotOptimize(sqlite3_column_int64(stmt, 0));
        if (rc != SQLITE_DONE && m_error.empty())
            m_error = std::string(sqlite3_sql(stmt)) + ": " + sqlite3_errmsg(m_db);
        sqlite3_reset(stmt);
    }

    // `schema`, then `sql` n times (?1 a number, random or the row; ?2 the
    // row; ?3 the number's name), in one transaction.
    void FillTable(const char* schema, const char* sql, int n, bool unordered)
    {
        Exec("begin");
        Exec(schema);
        sqlite3_stmt* stmt = Prepare(sql);
        for (int i = 1; i <= n && m_error.empty(); ++i) {
            const uint32_t x = unordered ? m_random.Next() % (n * 2u) : static_cast<uint32_t>(i);
            const std::string name = NumberName(x);
            sqlite3_bind_int64(stmt, 1, x);
            sqlite3_bind_int(stmt, 2, i);
            sqlite3_bind_text(stmt, 3, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
            Step(stmt);
        }
        sqlite3_finalize(stmt);
        Exec("commit");
    }

    // `count` statements over [x, x + width] of random x, one transaction.
    void RangeSelects(const char* sql, int count, int width)
    {
        Exec("begin");
        sqlite3_stmt* stmt = Prepare(sql);
        for (int i = 0; i < count && m_error.empty(); ++i) {
            const int x = static_cast<int>(m_random.Next() % static_cast<uint32_t>(m_rows));
            sqlite3_bind_int(stmt, 1, x);
            sqlite3_bind_int(stmt, 2, x + width);
            Step(stmt);
        }
        sqlite3_finalize(stmt);
        Exec("commit");
    }

    void PatternSelects(int count)
    {
        Exec("begin");
        sqlite3_stmt* stmt = Prepare("select count(*), avg(b), sum(length(c)) from t1 where c like ?1");
        for (int i = 0; i < count && m_error.empty(); ++i) {
            const std::string pattern = "%" + NumberName(m_random.Next() % 100) + "%";
            sqlite3_bind_text(stmt, 1, pattern.c_str(), -1, SQLITE_TRANSIENT);
            Step(stmt);
        }
        sqlite3_finalize(stmt);
        Exec("commit");
    }

    // As RangeSelects for changes; ?3 a new name.
    void RangeChanges(const char* sql, int count, int width)
    {
        Exec("begin");
        sqlite3_stmt* stmt = Prepare(sql);
        for (int i = 0; i < count && m_error.empty(); ++i) {
            const int x = static_cast<int>(m_random.Next() % static_cast<uint32_t>(m_rows)) + 1;
            sqlite3_bind_int(stmt, 1, x);
            if (sqlite3_bind_parameter_count(stmt) >= 2)
                sqlite3_bind_int(stmt, 2, x + width);
            if (sqlite3_bind_parameter_count(stmt) >= 3) {
                const std::string name = NumberName(static_cast<uint64_t>(x) * 7);
                sqlite3_bind_text(stmt, 3, name.c_str(), -1, SQLITE_TRANSIENT);
            }
            Step(stmt);
        }
        sqlite3_finalize(stmt);
        Exec("commit");
    }

    sqlite3* m_db;
    int m_rows;
    CRandom m_random;
    std::string m_error;
};

// Scratch files in the build folder: on disk, as the agent's database is.
std::string FreshPath(const char* name)
{
    const std::string path =
        (QvBench::BuildFolder() / ("speedtest-" + std::to_string(::getpid()) + "-" + name + ".db")).string();
    ::unlink(path.c_str());
    ::unlink((path + "-journal").c_str());
    return path;
}

void RunOnce(benchmark::State& state, const std::string& path, const Vaultrow::CCodecKey* key)
{
    sqlite3* db = nullptr;
    int rc;
    if (key) {
        const std::string uri = Vaultrow::CPageCodecVfs::BuildUri(path, key);
        rc = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI,
                             Vaultrow::CPageCodecVfs::DefaultName().c_str());
        if (rc == SQLITE_OK)
            rc = Vaultrow::CPageCodecVfs::PrepareNewFile(db);
    } else {
        rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "unix");
    }
    if (rc != SQLITE_OK) {
        state.SkipWithError(("cannot open the database: " + std::string(sqlite3_errstr(rc))).c_str());
    } else {
        CSpeedtest test(db, static_cast<int>(state.range(0)));
        if (!test.Run())
            state.SkipWithError(test.Error().c_str());
    }
    sqlite3_close(db);
    ::unlink(path.c_str());
    ::unlink((path + "-journal").c_str());
}

void Plain(benchmark::State& state)
{
    const std::string path = FreshPath("plain");
    for (auto _ : state)
        RunOnce(state, path, nullptr);
}

void Codec(benchmark::State& state)
{
    Vaultrow::CPageCodecVfs::Register();
    static const unsigned char raw[32] = {7, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    const std::shared_ptr<Vaultrow::CCodecKey> key = Vaultrow::CCodecKey::Create(raw, sizeof raw);
    const std::string path = FreshPath("codec");
    for (auto _ : state)
        RunOnce(state, path, key.get());
}

void Sizes(benchmark::internal::Benchmark* b)
{
    b->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(1)
        ->ComputeStatistics("min", [](const std::vector<double>& v) { return QvBench::Min(v); });
}

BENCHMARK(Plain)->Apply(Sizes);
BENCHMARK(Codec)->Apply(Sizes);

} // namespace

int main(int argc, char** argv)
{
    QvBench::CRunCollector runs;
    if (!QvBench::RunInterleaved(argc, argv, runs))
        return 1;
    std::printf("\n");
    QvBench::PrintSideBySide(runs, "size 50: page codec / plain file", "Codec/50", "Plain/50");
    QvBench::PrintSideBySide(runs, "size 100: page codec / plain file", "Codec/100", "Plain/100");
    return 0;
}
