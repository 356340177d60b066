// The scheduler's event handling under a storm of PROCESS_CREATED messages,
// beside the same work done bare, in one run:
// - BM_ProcessMsg_Storm: ProcessMsg of one message against ten
//   PROCESS_CREATED mappings on the encrypted agent database. The storm's
//   steady state is measured: every mapped action pending (known from the
//   first messages, which are not timed) and the event queue full, so each
//   mapping costs the running test (the pool), the pending test, the queue
//   check and the two WARN lines of the drop.
// - BM_BareLoop: that same work without our layers: the mappings, the
//   running and pending sets and the queue as plain containers, and the two
//   lines per drop formatted with snprintf in the file appender's layout and
//   written with one write() each to a file in the same folder (as the
//   appender does, so that records of several threads stay whole).
// The arms alternate, one repetition of each per round (QV_BENCH_REPETITIONS,
// at least 5), and the end prints min and median of both rates and the
// paired ratio storm / bare (target: >= 0.1). Logging goes to a scratch
// folder at WARN, as a production configuration would have it
// (BENCH_LOG_LEVEL=ERROR: without the drop warnings, in both arms).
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
#include "engine/folders/EngineFolders.h"

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace {

constexpr int kMappings = 10;
const char kCode[] = "local p = _LocalGet('PARAM_ProcessName') if p == 'bad.exe' then return 'stop' end return 'ok'";
const wchar_t kLocalData[] = L"<ScriptLocalData><Data Name=\"Counter\" Value=\"12\"/></ScriptLocalData>";

std::string g_scratch;
std::string g_logLevel;

Vaultrow::CDAOFactory& Factory() { return CBedrockSingleton<Vaultrow::CDAOFactory>::Instance(); }

std::wstring Id(int i) { return L"proc-watch-" + std::to_wstring(i); }

bool FillAgentDatabase()
{
    Factory().GetActionDAO()->Remove();
    Factory().GetScriptDAO()->Remove();
    for (int i = 0; i < kMappings; ++i) {
        const std::wstring id = Id(i);
        // Each call starts from the same ten mappings: an empty event value
        // is stored as NULL, which the table's key does not make unique, so
        // a mapping saved again would be one more for every later message.
        Factory().GetEventActionMappingDAO()->Remove(QVN::basic_stringex<wchar_t>(id.c_str()));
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
    state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["queued"] = static_cast<double>(scheduler->GetEventQueue().size());
    delete scheduler;
}

// The same walk, checks and drop lines with plain containers and libc.
void BM_BareLoop(benchmark::State& state)
{
    struct Mapping {
        std::string event, action;
    };
    std::vector<Mapping> mappings;
    std::unordered_set<std::string> pending;
    for (int i = 0; i < kMappings; ++i) {
        mappings.push_back({"PROCESS_CREATED", Platform::WideToUtf8(Id(i))});
        pending.insert(mappings.back().action);
    }
    std::mutex runningLock;
    std::unordered_set<std::string> running;
    const int limit = 50;
    std::vector<std::string> queue(static_cast<std::size_t>(limit) + 1, "queued");
    const int fd = ::open((g_scratch + "/bare.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        state.SkipWithError("bare log not opened");
        return;
    }
    const bool warn = g_logLevel != "ERROR";
    const std::string process = "/usr/bin/storm-child";
    std::time_t second = -1;
    char stamp[32] = {};
    char line[1024];
    std::size_t dropped = 0;
    for (auto _ : state) {
        // What the message carries: its kind and its parameter document.
        const std::string event = "PROCESS_CREATED";
        char params[256];
        std::snprintf(params, sizeof params, "<Message><Param Name=\"ProcessName\" Value=\"%s\"/></Message>",
                      process.c_str());
        for (const Mapping& mapping : mappings) {
            if (mapping.event != event)
                continue;
            bool busy;
            {
                std::lock_guard<std::mutex> lock(runningLock);
                busy = running.count(mapping.action) != 0;
            }
            const bool waiting = pending.count(mapping.action) != 0;
            if (!busy && !waiting)
                continue; // never in the storm's steady state
            if (queue.size() <= static_cast<std::size_t>(limit)) {
                queue.push_back(mapping.action);
                continue;
            }
            ++dropped;
            if (!warn)
                continue;
            const std::time_t now = std::time(nullptr);
            if (now != second) {
                std::tm local{};
                localtime_r(&now, &local);
                std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
                second = now;
            }
            int n = std::snprintf(line, sizeof line,
                                  "[%s] WARN  [CScheduler::ProcessMsg] Scheduler event queue reaches its max size: "
                                  "%d\r\n",
                                  stamp, limit);
            if (::write(fd, line, static_cast<std::size_t>(n)) != n)
                state.SkipWithError("write failed");
            n = std::snprintf(line, sizeof line, "[%s] WARN  [CScheduler::ProcessMsg] Drops event:%s act:%s param:%s\r\n",
                              stamp, event.c_str(), mapping.action.c_str(), params);
            if (::write(fd, line, static_cast<std::size_t>(n)) != n)
                state.SkipWithError("write failed");
        }
    }
    benchmark::DoNotOptimize(dropped);
    ::close(fd);
    ::unlink((g_scratch + "/bare.log").c_str());
    state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// QV_BENCH_REPETITIONS rounds (default and least 5).
int Rounds()
{
    const char* text = std::getenv("QV_BENCH_REPETITIONS");
    const int n = text ? std::atoi(text) : 0;
    return n >= 5 && n <= 100 ? n : 5;
}

} // namespace

int main(int argc, char** argv)
{
    // BENCH_LOG_LEVEL=ERROR shows the share of the drop warnings.
    const char* level = std::getenv("BENCH_LOG_LEVEL");
    g_logLevel = level && *level ? level : "WARN";
    QvBench::CScratchRoot root("bench_scheduler", g_logLevel);
    if (!root.Made())
        return 1;
    g_scratch = root.Path();
    root.WriteMachineId();
    SetEngineAgentFolders(Platform::CAgentFolders::FromBase(root.Folder("base", 0700) + "/"));

    // One repetition of each arm per round, alternating, so that both meet
    // the same machine state; the round is the argument.
    const int rounds = Rounds();
    for (int round = 0; round < rounds; ++round) {
        benchmark::RegisterBenchmark("BM_ProcessMsg_Storm", BM_ProcessMsg_Storm)
            ->Arg(round)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(0.5);
        benchmark::RegisterBenchmark("BM_BareLoop", BM_BareLoop)
            ->Arg(round)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(0.5);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    QvBench::CRunCollector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::vector<double> storm, bare;
    for (int round = 0; round < rounds; ++round) {
        const std::string arg = "/" + std::to_string(round);
        const auto& s = reporter.Get("BM_ProcessMsg_Storm" + arg, "seconds");
        const auto& b = reporter.Get("BM_BareLoop" + arg, "seconds");
        if (s.empty() || b.empty() || s.front() <= 0 || b.front() <= 0)
            continue;
        storm.push_back(1 / s.front());
        bare.push_back(1 / b.front());
    }
    if (storm.empty())
        return 0;
    const std::vector<double> ratios = QvBench::Ratios(storm, bare);
    std::printf("messages per second (log level %s, %zu rounds): storm min %.0f median %.0f; bare loop min %.0f "
                "median %.0f\n",
                g_logLevel.c_str(), storm.size(), QvBench::Min(storm), QvBench::Median(storm), QvBench::Min(bare),
                QvBench::Median(bare));
    std::printf("ratio storm / bare loop (paired by round): min %.3f median %.3f (target: >= 0.1)\n",
                QvBench::Min(ratios), QvBench::Median(ratios));
    return 0;
}
