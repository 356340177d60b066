// The scheduler's event handling under a storm of PROCESS_CREATED messages,
// in one run:
// - ProcessMsg of one message against ten PROCESS_CREATED mappings on the
//   encrypted agent database: for each mapping the running test (the pool),
//   the pending test (the action's scripts read, their local data parsed),
//   then scheduling (the first message), queueing, or dropping with the two
//   WARN lines once the event queue is full, which is where a storm stays
//   and where the figure is taken (the messages that fill it come first,
//   untimed).
// - Beside it, one bare SQLite select per message: the pending test's
//   script read, raw sqlite3 on a plain (unencrypted) copy of the rows.
// The ratio of the two rates is printed at the end. Logging goes to a
// scratch folder at WARN, as a production configuration would have it
// (BENCH_LOG_LEVEL=ERROR: without the drop warnings).
#include "bench/support/BenchSupport.h"
#include "dataaccess/Action.h"
#include "dataaccess/DAOFactory.h"
#include "dataaccess/EventActionMapping.h"
#include "dataaccess/IActionDAO.h"
#include "dataaccess/IEventActionMappingDAO.h"
#include "dataaccess/IScriptDAO.h"
#include "dataaccess/Script.h"
#include "engine/messages/Messages.h"
#include "engine/scheduler/Scheduler.h"
#include "platform/text/Utf.h"
#include "utilities/DirSettingUtils.h"

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace {

constexpr int kMappings = 10;
const char kCode[] = "local p = _LocalGet('PARAM_ProcessName') if p == 'bad.exe' then return 'stop' end return 'ok'";
const wchar_t kLocalData[] = L"<ScriptLocalData><Data Name=\"Counter\" Value=\"12\"/></ScriptLocalData>";

std::string g_scratch;
double g_stormRate = 0;
double g_bareRate = 0;

Vaultrow::CDAOFactory& Factory() { return CBedrockSingleton<Vaultrow::CDAOFactory>::Instance(); }

std::wstring Id(int i) { return L"proc-watch-" + std::to_wstring(i); }

bool FillAgentDatabase()
{
    Factory().GetActionDAO()->Remove();
    Factory().GetScriptDAO()->Remove();
    for (int i = 0; i < kMappings; ++i) {
        const std::wstring id = Id(i);
        if (!Factory().GetActionDAO()->Save(boost::make_shared<Vaultrow::CAction>(
                id, L"name", L"+* * * * *", 1, L"file.lua", L"crc", QVN::_QvnTM{}, QVN::_QvnTM{}, 1, 0, 0, 0,
                L"1.0", L"Y")))
            return false;
        if (!Factory().GetScriptDAO()->Save(boost::make_shared<Vaultrow::CScript>(
                id, 1, L"name", id + L"-s1", id + L".lua", reinterpret_cast<const unsigned char*>(kCode),
                static_cast<int>(sizeof kCode - 1), L"crc", L"attr", L"", 0, 0, 0, kLocalData, id, L"1.0",
                QVN::_QvnTM{}, 0.0, 0, 0)))
            return false;
        if (!Factory().GetEventActionMappingDAO()->Save(
                boost::make_shared<Vaultrow::CEventActionMapping>(L"PROCESS_CREATED", id, L"")))
            return false;
    }
    return true;
}

void BM_ProcessMsg_Storm(benchmark::State& state)
{
    if (!FillAgentDatabase()) {
        state.SkipWithError("agent database not filled");
        return;
    }
    auto* scheduler = new CScheduler(nullptr);
    scheduler->LoadEventMappings();
    const boost::shared_ptr<CMsgBase> message =
        boost::make_shared<CMsgProcessChange>(CMsgProcessChange::PROCESS_CREATED, L"/usr/bin/storm-child");
    // The storm's steady state: every mapped action pending, the queue full.
    for (int i = 0; i < 100 && scheduler->GetEventQueue().size() < 51; ++i)
        scheduler->ProcessMsg(message);
    for (auto _ : state)
        scheduler->ProcessMsg(message);
    state.SetItemsProcessed(state.iterations());
    state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["queued"] = static_cast<double>(scheduler->GetEventQueue().size());
    delete scheduler;
}

void BM_BareSelect(benchmark::State& state)
{
    const std::string path = g_scratch + "/plain.db";
    std::remove(path.c_str());
    sqlite3* db = nullptr;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db,
                     "create table script (action_id varchar, action_seq integer, code varchar, local_data varchar, "
                     "PRIMARY KEY (action_id, action_seq))",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
        state.SkipWithError("plain database not made");
        sqlite3_close(db);
        return;
    }
    const std::string local = Platform::WideToUtf8(kLocalData);
    for (int i = 0; i < kMappings; ++i) {
        const std::string sql = "insert into script values ('" + Platform::WideToUtf8(Id(i)) + "', 1, '" +
                                std::string(kCode).replace(std::string(kCode).find("'bad.exe'"), 9, "\"bad.exe\"") +
                                "', '" + local + "')";
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_prepare_v2(db, "SELECT action_id, action_seq, code, local_data FROM script WHERE action_id=? order by action_seq",
                       -1, &stmt, nullptr);
    const std::string id = Platform::WideToUtf8(Id(3));
    std::size_t bytes = 0;
    for (auto _ : state) {
        sqlite3_bind_text(stmt, 1, id.c_str(), static_cast<int>(id.size()), SQLITE_STATIC);
        while (sqlite3_step(stmt) == SQLITE_ROW)
            bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, 3));
        sqlite3_reset(stmt);
    }
    benchmark::DoNotOptimize(bytes);
    state.SetItemsProcessed(state.iterations());
    state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

// Keeps the last rate of each, for the ratio printed at the end.
class CRateReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.real_accumulated_time <= 0)
                continue;
            const double rate = static_cast<double>(run.iterations) / run.real_accumulated_time;
            if (run.benchmark_name().find("BM_ProcessMsg_Storm") == 0)
                g_stormRate = rate;
            else if (run.benchmark_name().find("BM_BareSelect") == 0)
                g_bareRate = rate;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

BENCHMARK(BM_ProcessMsg_Storm)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BareSelect)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    // BENCH_LOG_LEVEL=ERROR shows the share of the drop warnings.
    const char* level = std::getenv("BENCH_LOG_LEVEL");
    const std::string logLevel = level && *level ? level : "WARN";
    QvBench::CScratchRoot root("bench_scheduler", logLevel);
    if (!root.Made())
        return 1;
    g_scratch = root.Path();
    root.WriteMachineId();
    CDirSettingUtils::SetBaseDir(Platform::Utf8ToWide(root.Folder("base", 0700) + "/"));

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    CRateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (g_stormRate > 0 && g_bareRate > 0)
        std::printf("storm/bare messages per second (log level %s): %.0f / %.0f = %.3f\n", logLevel.c_str(),
                    g_stormRate, g_bareRate, g_stormRate / g_bareRate);
    return 0;
}
