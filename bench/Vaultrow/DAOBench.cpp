// The statements of the hot data access objects, run (a) through the raw
// SQLite C API on a plain file and (b) through the factory's DAOs on the
// encrypted agent database: 10,000 action saves, 10,000 queued script
// results, and the due-action read over 10,000 actions (also in a fresh
// process per run, whole process against whole process); and one action
// read through a new DAO beside the same read through a kept one.
#include "bench/Vaultrow/DAOBench.h"
#include "bench/support/SideBySide.h"

#include "dataaccess/DAOFactory.h"
#include "dataaccess/db/SQLite3DBPool.h"
#include "dataaccess/SQLiteDBUtil.h"
#include "platform/text/Utf.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr int kCount = 10000;

const char* kRawSchema[] = {
    "create table action (action_id varchar, action_name varchar, frequency varchar, priority integer, "
    "filename varchar, crc varchar, last_run date, next_run date, next_seq integer, last_seq integer, "
    "update_status integer, version varchar, action_status integer, active char(1), PRIMARY KEY (action_id))",
    "create index action_status_index on action (update_status)",
    "create index action_nextrun_index on action (next_run)",
    "create table script_result_queue (action_id varchar, action_seq integer, script_id varchar, result varchar, "
    "error_code integer, status integer, end_seq integer, action_status integer, run_count integer, mod_date date, "
    "dest_id varchar)",
    "create index script_result_queue_status_index on script_result_queue (status)",
};

// The agent database under a temporary root and base folder.
class CAgentDatabase {
public:
    CAgentDatabase()
    {
        char tmpl[] = "/tmp/vaultrow-daobench-XXXXXX";
        m_root = ::mkdtemp(tmpl);
        ::setenv("QUORVANE_ROOT", m_root.c_str(), 1);
        std::filesystem::create_directories(m_root + "/base");
        CSQLiteDBUtil::SetAgentFolders(Platform::CAgentFolders::FromBase(m_root + "/base/"));
    }
    ~CAgentDatabase()
    {
        CSQLite3DBPool::Instance().Purge(CSQLiteDBUtil::GetDatabasePath());
        CSQLiteDBUtil::SetAgentFolders(Platform::CAgentFolders());
        std::error_code ec;
        std::filesystem::remove_all(m_root, ec);
    }

private:
    std::string m_root;
};

Vaultrow::CDAOFactory& Factory() { return CBedrockSingleton<Vaultrow::CDAOFactory>::Instance(); }

std::wstring Id(int i) { return L"action-" + std::to_wstring(i); }

QVN::_QvnTM Past(int i)
{
    QVN::_QvnTM t{};
    t.year = 2020;
    t.month = 1 + i % 12;
    t.day = 1 + i % 28;
    t.hour = i % 24;
    t.minute = i % 60;
    t.second = (i * 7) % 60;
    return t;
}

std::string TimeText(const QVN::_QvnTM& t)
{
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return text;
}

Vaultrow::IActionDAO::ActionList Actions()
{
    Vaultrow::IActionDAO::ActionList list;
    for (int i = 0; i < kCount; ++i)
        list.emplace_back(new Vaultrow::CAction(Id(i), L"Inventory", L"0 */4 * * *", i % 10, L"inventory.lua",
                                                L"3f2a9c", Past(i), Past(i + 1), 2, 1, 0, 0, L"1.0.3", L"Y"));
    return list;
}

Vaultrow::IScriptResultQueueDAO::ResultList Results()
{
    const std::wstring result(200, L'r');
    Vaultrow::IScriptResultQueueDAO::ResultList list;
    for (int i = 0; i < kCount; ++i)
        list.emplace_back(new Vaultrow::CScriptResultQueue(Id(i % 100), i, L"script-1", result, 0, 0, 2, 1, 3,
                                                           Past(i), L"0"));
    return list;
}

// ---- raw SQLite ----

struct CRaw {
    sqlite3* db = nullptr;
    std::string path;
    CRaw()
    {
        path = "/tmp/vaultrow-daobench-raw-" + std::to_string(::getpid()) + ".db";
        ::unlink(path.c_str());
        sqlite3_open(path.c_str(), &db);
        for (const char* sql : kRawSchema)
            sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    }
    ~CRaw()
    {
        sqlite3_close(db);
        ::unlink(path.c_str());
    }
    sqlite3_stmt* Prepare(const char* sql)
    {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
        return s;
    }
};

// The same statements on the agent database, through a connection of the
// pool (page codec and all): what is left between it and the DAOs is the
// data access layer itself.
struct CRawAgent {
    CAgentDatabase agent;
    boost::intrusive_ptr<CppSQLite3DB> connection = CSQLiteDBUtil::GetSystemDatabase(nullptr, true);
    sqlite3* db = connection->Handle();
    sqlite3_stmt* Prepare(const char* sql)
    {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
        return s;
    }
};

void BindText(sqlite3_stmt* s, int i, const std::string& v) { sqlite3_bind_text(s, i, v.c_str(), -1, SQLITE_TRANSIENT); }

template <typename Target>
void RawActionSaveOn(benchmark::State& state)
{
    Target raw;
    sqlite3_stmt* del = raw.Prepare("DELETE FROM action WHERE action_id=?");
    sqlite3_stmt* ins = raw.Prepare(
        "INSERT INTO action (action_id, action_name, frequency, priority, filename, crc, last_run, next_run, "
        "next_seq, last_seq, update_status, version, action_status, active) VALUES (?, ?, ?, ?, ?, ?, "
        "strftime(\"%Y-%m-%dT%H:%M:%S\",?), strftime(\"%Y-%m-%dT%H:%M:%S\",?), ?, ?, ?, ?, ?, ?)");
    for (auto _ : state) {
        sqlite3_exec(raw.db, "BEGIN", nullptr, nullptr, nullptr);
        for (int i = 0; i < kCount; ++i) {
            const std::string id = "action-" + std::to_string(i);
            BindText(del, 1, id);
            sqlite3_step(del);
            sqlite3_reset(del);
            BindText(ins, 1, id);
            BindText(ins, 2, "Inventory");
            BindText(ins, 3, "0 */4 * * *");
            sqlite3_bind_int(ins, 4, i % 10);
            BindText(ins, 5, "inventory.lua");
            BindText(ins, 6, "3f2a9c");
            BindText(ins, 7, TimeText(Past(i)));
            BindText(ins, 8, TimeText(Past(i + 1)));
            sqlite3_bind_int(ins, 9, 2);
            sqlite3_bind_int(ins, 10, 1);
            sqlite3_bind_int(ins, 11, 0);
            BindText(ins, 12, "1.0.3");
            sqlite3_bind_int(ins, 13, 0);
            BindText(ins, 14, "Y");
            sqlite3_step(ins);
            sqlite3_reset(ins);
        }
        sqlite3_exec(raw.db, "COMMIT", nullptr, nullptr, nullptr);
    }
    sqlite3_finalize(del);
    sqlite3_finalize(ins);
}

template <typename Target>
void RawResultSaveOn(benchmark::State& state)
{
    Target raw;
    sqlite3_stmt* ins = raw.Prepare(
        "INSERT INTO script_result_queue \t\t(action_id, action_seq, script_id, result, error_code, status, end_seq, "
        "action_status, run_count, mod_date, dest_id )\t\t VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "strftime(\"%Y-%m-%dT%H:%M:%S\",?), ?)");
    const std::string result(200, 'r');
    for (auto _ : state) {
        state.PauseTiming();
        sqlite3_exec(raw.db, "DELETE FROM script_result_queue", nullptr, nullptr, nullptr);
        state.ResumeTiming();
        sqlite3_exec(raw.db, "BEGIN", nullptr, nullptr, nullptr);
        for (int i = 0; i < kCount; ++i) {
            BindText(ins, 1, "action-" + std::to_string(i % 100));
            sqlite3_bind_int(ins, 2, i);
            BindText(ins, 3, "script-1");
            BindText(ins, 4, result);
            sqlite3_bind_int(ins, 5, 0);
            sqlite3_bind_int(ins, 6, 0);
            sqlite3_bind_int(ins, 7, 2);
            sqlite3_bind_int(ins, 8, 1);
            sqlite3_bind_int(ins, 9, 3);
            BindText(ins, 10, TimeText(Past(i)));
            BindText(ins, 11, "0");
            sqlite3_step(ins);
            sqlite3_reset(ins);
        }
        sqlite3_exec(raw.db, "COMMIT", nullptr, nullptr, nullptr);
    }
    sqlite3_finalize(ins);
}

void FillRawActions(sqlite3* db)
{
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < kCount; ++i) {
        const std::string sql = "INSERT INTO action VALUES ('action-" + std::to_string(i) +
                                "', 'Inventory', '0 */4 * * *', " + std::to_string(i % 10) +
                                ", 'inventory.lua', '3f2a9c', '" + TimeText(Past(i)) + "', '" +
                                TimeText(Past(i + 1)) + "', 2, 1, 0, '1.0.3', 0, 'Y')";
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

// The DAO's due-action query, as it is: "now" is bound.
std::string DueActionsSql()
{
    const char* cols[] = {"year", "day", "month", "hour", "Min", "sec"};
    std::string list = "SELECT action_id, action_name, frequency, priority, filename, crc, \t\t";
    for (const char* run : {"last_run", "next_run"}) {
        const std::string prefix = std::string(run) == "next_run" ? "n_" : "";
        const char* fmts[] = {"%Y", "%d", "%m", "%H", "%M", "%S"};
        for (int k = 0; k < 6; ++k)
            list += std::string("strftime(\"") + fmts[k] + "\", " + run + ") as " + prefix + cols[k] + ", ";
        list += "\t\t";
    }
    return list + "next_seq, last_seq, update_status, version, action_status, active FROM action WHERE "
                  "update_status=? and datetime(next_run) <= datetime(?) order by next_run, priority";
}

// Every due row read, each column as text: the rows read.
std::size_t StepDueActions(sqlite3_stmt* due)
{
    std::size_t rows = 0;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char nowText[40];
    std::strftime(nowText, sizeof nowText, "%Y-%m-%dT%H:%M:%S", &local);
    sqlite3_bind_int(due, 1, 0);
    sqlite3_bind_text(due, 2, nowText, -1, SQLITE_TRANSIENT);
    while (sqlite3_step(due) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(due); ++c)
            benchmark::DoNotOptimize(sqlite3_column_text(due, c));
        ++rows;
    }
    sqlite3_reset(due);
    return rows;
}

template <typename Target>
void RawRunActionsOn(benchmark::State& state)
{
    Target raw;
    FillRawActions(raw.db);
    sqlite3_stmt* due = raw.Prepare(DueActionsSql().c_str());
    for (auto _ : state)
        if (StepDueActions(due) != kCount)
            state.SkipWithError("not every action was due");
    sqlite3_finalize(due);
}

void RawActionSave(benchmark::State& state) { RawActionSaveOn<CRaw>(state); }
void RawResultSave(benchmark::State& state) { RawResultSaveOn<CRaw>(state); }
void RawRunActions(benchmark::State& state) { RawRunActionsOn<CRaw>(state); }
void RawCodecActionSave(benchmark::State& state) { RawActionSaveOn<CRawAgent>(state); }
void RawCodecResultSave(benchmark::State& state) { RawResultSaveOn<CRawAgent>(state); }
void RawCodecRunActions(benchmark::State& state) { RawRunActionsOn<CRawAgent>(state); }

// ---- data access objects ----
// Each iteration asks the factory for its DAO, as the engine does per task.

void DaoActionSave(benchmark::State& state)
{
    CAgentDatabase agent;
    const auto actions = Actions();
    for (auto _ : state)
        if (!Factory().GetActionDAO()->Save(actions))
            state.SkipWithError("Save failed");
}

void DaoResultSave(benchmark::State& state)
{
    CAgentDatabase agent;
    const auto results = Results();
    for (auto _ : state) {
        state.PauseTiming();
        Factory().GetScriptResultQueueDAO()->Remove();
        state.ResumeTiming();
        if (!Factory().GetScriptResultQueueDAO()->Save(results))
            state.SkipWithError("Save failed");
    }
}

void DaoRunActions(benchmark::State& state)
{
    CAgentDatabase agent;
    if (!Factory().GetActionDAO()->Save(Actions()))
        state.SkipWithError("Save failed");
    for (auto _ : state) {
        const auto due = Factory().GetActionDAO()->GetRunActions(0, -1);
        if (due.size() != static_cast<size_t>(kCount))
            state.SkipWithError("not every action was due");
        benchmark::DoNotOptimize(due.data());
    }
}

// One point read per call: through a DAO made for the call, and through a
// DAO kept across calls. The difference is what making a DAO costs. The
// database exists before the process's connections open it, as when the
// agent starts on a machine; the "Creator" case hands out the connection
// that created the file, which also checks the key file on every use.
void SeedActions(benchmark::State& state, bool reopen)
{
    if (!Factory().GetActionDAO()->Save(Actions()))
        state.SkipWithError("Save failed");
    if (reopen)
        CSQLite3DBPool::Instance().Purge(CSQLiteDBUtil::GetDatabasePath());
}

void NewGetAction(benchmark::State& state, bool reopen)
{
    CAgentDatabase agent;
    SeedActions(state, reopen);
    int i = 0;
    for (auto _ : state) {
        const auto action = Factory().GetActionDAO()->GetAction(Id(i++ % kCount));
        if (!action)
            state.SkipWithError("action missing");
    }
}

void DaoNewGetAction(benchmark::State& state) { NewGetAction(state, true); }
void DaoNewGetActionCreator(benchmark::State& state) { NewGetAction(state, false); }

void DaoKeptGetAction(benchmark::State& state)
{
    CAgentDatabase agent;
    SeedActions(state, true);
    const auto dao = Factory().GetActionDAO();
    int i = 0;
    for (auto _ : state) {
        const auto action = dao->GetAction(Id(i++ % kCount));
        if (!action)
            state.SkipWithError("action missing");
    }
}

BENCHMARK(RawActionSave)->Apply(Measure);
BENCHMARK(RawCodecActionSave)->Apply(Measure);
BENCHMARK(DaoActionSave)->Apply(Measure);
BENCHMARK(RawResultSave)->Apply(Measure);
BENCHMARK(RawCodecResultSave)->Apply(Measure);
BENCHMARK(DaoResultSave)->Apply(Measure);
BENCHMARK(DaoKeptGetAction)->Apply(MeasureCall);
BENCHMARK(DaoNewGetAction)->Apply(MeasureCall);
BENCHMARK(DaoNewGetActionCreator)->Apply(MeasureCall);

// ---- the due-action read in a fresh process ----
// A child per arm and round that opens the database untimed, then times
// its first due-action read alone (statement compiled, every row stepped;
// the DAO's rows built) with the page faults it takes, and writes both to
// a file for the parent. Each round runs every arm once, in an order that
// turns with the round, so that the arms of a round meet the same machine;
// the summary gives each arm's min and median and the paired ratios.
// What the warm arms do not show: a heap that starts empty and is faulted
// in by the call.

const char kChildFlag[] = "--run-actions-child";
std::string g_coldFolder;

std::string SelfPath()
{
    char exe[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    return n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : std::string();
}

bool RunChild(const char* mode) { return QvBench::RunCommand({SelfPath(), kChildFlag, mode, g_coldFolder}).ok; }

// The plain file and the agent database, made once by a child of their own.
bool PrepareCold()
{
    if (!g_coldFolder.empty())
        return true;
    char tmpl[] = "/tmp/vaultrow-daobench-cold-XXXXXX";
    if (!::mkdtemp(tmpl))
        return false;
    g_coldFolder = tmpl;
    return RunChild("prepare");
}

void PointAgentAt(const std::string& folder)
{
    ::setenv("QUORVANE_ROOT", (folder + "/root").c_str(), 1);
    CSQLiteDBUtil::SetAgentFolders(Platform::CAgentFolders::FromBase(folder + "/root/base/"));
}

struct CColdFigure {
    double ms = 0;
    double cpuMs = 0;
    long faults = 0;
};

double CpuMs(const rusage& u)
{
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Times `call` (which returns the rows read) and writes "<ms> <cpu ms>
// <faults>" for the parent; 1 when not every action was read.
template <typename Call>
int TimeFirstCall(const std::string& folder, const std::string& mode, Call call)
{
    rusage a{}, b{};
    ::getrusage(RUSAGE_SELF, &a);
    const auto t0 = std::chrono::steady_clock::now();
    const std::size_t rows = call();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    ::getrusage(RUSAGE_SELF, &b);
    if (rows != static_cast<std::size_t>(kCount))
        return 1;
    FILE* out = std::fopen((folder + "/" + mode + ".time").c_str(), "w");
    if (!out)
        return 1;
    std::fprintf(out, "%.4f %.4f %ld\n", ms, CpuMs(b) - CpuMs(a), b.ru_minflt - a.ru_minflt);
    return std::fclose(out) == 0 ? 0 : 1;
}

bool ReadColdFigure(const std::string& mode, CColdFigure& figure)
{
    const std::string path = g_coldFolder + "/" + mode + ".time";
    FILE* in = std::fopen(path.c_str(), "r");
    if (!in)
        return false;
    const bool ok = std::fscanf(in, "%lf %lf %ld", &figure.ms, &figure.cpuMs, &figure.faults) == 3;
    std::fclose(in);
    ::unlink(path.c_str());
    return ok;
}

std::size_t StepOnce(sqlite3* db)
{
    sqlite3_stmt* due = nullptr;
    if (sqlite3_prepare_v2(db, DueActionsSql().c_str(), -1, &due, nullptr) != SQLITE_OK)
        return 0;
    const std::size_t rows = StepDueActions(due);
    sqlite3_finalize(due);
    return rows;
}

} // namespace

void RegisterRunActions(int rounds)
{
    // One run of each arm per round, so that the arms meet the same machine state.
    const auto once = [](benchmark::internal::Benchmark* b) {
        b->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Repetitions(1);
    };
    for (int round = 0; round < rounds; ++round) {
        benchmark::RegisterBenchmark("RawRunActions", RawRunActions)->Apply(once);
        benchmark::RegisterBenchmark("RawCodecRunActions", RawCodecRunActions)->Apply(once);
        benchmark::RegisterBenchmark("DaoRunActions", DaoRunActions)->Apply(once);
    }
}

void RunColdPairs(int rounds)
{
    const char* arms[] = {"raw", "codec", "dao"};
    constexpr int kArms = 3;
    if (!PrepareCold()) {
        std::printf("cold first calls: the databases were not made\n");
        return;
    }
    std::vector<double> ms[kArms], cpu[kArms], faults[kArms];
    for (int round = 0; round < rounds; ++round) {
        CColdFigure figures[kArms];
        bool ok = true;
        for (int k = 0; k < kArms && ok; ++k) {
            const int arm = (round + k) % kArms;
            ok = RunChild(arms[arm]) && ReadColdFigure(arms[arm], figures[arm]);
        }
        if (!ok) {
            std::printf("cold first calls: a child failed in round %d\n", round);
            return;
        }
        for (int arm = 0; arm < kArms; ++arm) {
            ms[arm].push_back(figures[arm].ms);
            cpu[arm].push_back(figures[arm].cpuMs);
            faults[arm].push_back(static_cast<double>(figures[arm].faults));
        }
    }
    std::printf("\nfirst due-action read in a fresh process (%d rounds, arms in turn; open untimed)\n", rounds);
    std::printf("%-8s %10s %10s %10s %10s %12s\n", "arm", "ms min", "ms median", "cpu min", "cpu median", "faults med");
    for (int arm = 0; arm < kArms; ++arm)
        std::printf("%-8s %10.2f %10.2f %10.2f %10.2f %12.0f\n", arms[arm], QvBench::Min(ms[arm]),
                    QvBench::Median(ms[arm]), QvBench::Min(cpu[arm]), QvBench::Median(cpu[arm]),
                    QvBench::Median(faults[arm]));
    for (int peer : {1, 0}) {
        const std::vector<double> r = QvBench::Ratios(ms[2], ms[peer]);
        const std::vector<double> c = QvBench::Ratios(cpu[2], cpu[peer]);
        std::printf("paired ratio cold dao / %s: wall min %.3f median %.3f, cpu min %.3f median %.3f%s\n", arms[peer],
                    QvBench::Min(r), QvBench::Median(r), QvBench::Min(c), QvBench::Median(c),
                    peer == 1 ? " (target: <= 1.15)" : "");
    }
}

void EndRunActions()
{
    if (g_coldFolder.empty())
        return;
    std::error_code ec;
    std::filesystem::remove_all(g_coldFolder, ec);
}

bool IsRunActionsChild(int argc, char** argv) { return argc == 4 && std::string(argv[1]) == kChildFlag; }

int RunActionsChild(char** argv)
{
    const std::string mode = argv[2];
    const std::string folder = argv[3];
    const std::string plain = folder + "/plain.db";
    if (mode == "prepare") {
        sqlite3* db = nullptr;
        if (sqlite3_open(plain.c_str(), &db) != SQLITE_OK)
            return 1;
        for (const char* sql : kRawSchema)
            sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
        FillRawActions(db);
        sqlite3_close(db);
        std::filesystem::create_directories(folder + "/root/base");
        PointAgentAt(folder);
        return Factory().GetActionDAO()->Save(Actions()) ? 0 : 1;
    }
    if (mode == "raw") {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(plain.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            return 1;
        const int rc = TimeFirstCall(folder, mode, [db] { return StepOnce(db); });
        sqlite3_close(db);
        return rc;
    }
    PointAgentAt(folder);
    if (mode == "codec") {
        const boost::intrusive_ptr<CppSQLite3DB> connection = CSQLiteDBUtil::GetSystemDatabase(nullptr, true);
        sqlite3* db = connection->Handle();
        return TimeFirstCall(folder, mode, [db] { return StepOnce(db); });
    }
    if (mode == "dao") {
        // The pool's connection opened and keyed, as the codec arm's is.
        Factory().GetActionDAO();
        return TimeFirstCall(folder, mode, [] { return Factory().GetActionDAO()->GetRunActions(0, -1).size(); });
    }
    return 2;
}

void PrintDaoRatios(const std::map<std::string, CBenchTimes>& times)
{
    // Against the same statements on the agent database (codec included),
    // then against SQLite alone on a plain file.
    PrintRatio(times, "DaoActionSave", "RawCodecActionSave", nullptr);
    PrintRatio(times, "DaoResultSave", "RawCodecResultSave", "(target: <= 1.1)");
    PrintRatio(times, "DaoRunActions", "RawCodecRunActions", "(target: <= 1.15)");
    PrintRatio(times, "DaoActionSave", "RawActionSave", nullptr);
    PrintRatio(times, "DaoResultSave", "RawResultSave", nullptr);
    PrintRatio(times, "DaoRunActions", "RawRunActions", nullptr);
    PrintRatio(times, "DaoNewGetAction", "DaoKeptGetAction", "(target: <= 1.2)");
    PrintRatio(times, "DaoNewGetActionCreator", "DaoKeptGetAction", nullptr);
}
