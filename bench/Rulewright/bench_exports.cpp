// The exports and the change callback, each beside the work it cannot do
// without, timed in the same iteration so that both see the same load
// ("ratio" is the first over the second):
// - a repository change with the engine's change callback installed (the
//   DATA_CHANGE notice to a host callback that does nothing, the
//   subscription lookups, the tray option read) beside the same change in
//   a repository without a callback;
// - the same with one "@script" subscriber and a process manager stand-in
//   that drops the message;
// - GetActions and GetActionsTabbed over 50 actions of 4 scripts each in
//   the real encrypted database, beside the DAO reads they are built from;
// - GetActive over a level of 200 sublevels, the active one last, beside
//   pugixml parsing and walking the same text, both ending with the
//   repository lookup;
// - the peak memory of GetActions (BM_ActionTextPeak) over one action whose
//   script stored 8 MiB: "a" or "<" (written "&lt;"), its last 500
//   characters "b", U+0416 (2 bytes) or U+4E2D (3 bytes): the peak RSS above
//   the moment before the call (/proc/self/clear_refs resets the peak),
//   beside the text's size in UTF-8, the ASCII row beside the others, and
//   the size of the buffer handed over (4 bytes a character).
// Logging goes to a scratch folder at WARN. Warm against warm, 5
// repetitions (--benchmark_repetitions=N for more), the benchmarks
// interleaved; the min and median of each ratio follow the table.
#include "bench/support/SideBySide.h"
#include "dataaccess/DAOFactory.h"
#include "engine/Repository2.h"
#include "engine/hostlink/HostCallbacks.h"
#include "logging/LoggingSystem.h"
#include "platform/text/Utf.h"
#include "engine/folders/EngineFolders.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <boost/make_shared.hpp>
#include <pugixml.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <strings.h>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

long NoDataChange(unsigned int, const wchar_t*) { return 0; }

class CDroppingEngine : public IEngineRequests {
public:
    void PublishMsg(const boost::shared_ptr<CMsgBase>&) override {}
    void ProcessPowerEvent(const boost::shared_ptr<CMsgPowerEvent>&) override {}
};

// A tree of some size, as an engine has: 20 levels of 50 items.
void Fill(CRepository2& repo)
{
    for (int l = 0; l < 20; ++l)
        for (int i = 0; i < 50; ++i)
            repo.SetValue((L"Level" + std::to_wstring(l)).c_str(), (L"item" + std::to_wstring(i)).c_str(), L"0");
}

void Pair(benchmark::State& state, bool scriptSubscriber)
{
    CRepository2 plain;
    Fill(plain);
    CRepository2& engine = CBedrockSingleton<CRepository2>::Instance();
    Fill(engine);
    HostCallbacks callbacks;
    callbacks.dataChange = &NoDataChange;
    SetHostCallbacks(callbacks);
    InstallChangeCallback();
    CDroppingEngine manager;
    if (scriptSubscriber) {
        engine.SetOnChangeNotifyInternal(L"Level19", L"item49", L"@script");
        SetEngineRequests(&manager);
    }
    double plainSeconds = 0, noticeSeconds = 0;
    int n = 0;
    for (auto _ : state) {
        const std::wstring value = std::to_wstring(++n);
        auto start = Clock::now();
        plain.SetValue(L"Level19", L"item49", value.c_str());
        plainSeconds += Seconds(start);
        start = Clock::now();
        engine.SetValue(L"Level19", L"item49", value.c_str());
        noticeSeconds += Seconds(start);
    }
    SetEngineRequests(nullptr);
    engine.SetOnChangeCallback(nullptr);
    engine.CleanupCollection();
    engine.Clear();
    state.counters["plain_us"] = benchmark::Counter(plainSeconds * 1e6, benchmark::Counter::kAvgIterations);
    state.counters["notice_us"] = benchmark::Counter(noticeSeconds * 1e6, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = plainSeconds > 0 ? noticeSeconds / plainSeconds : 0;
}

void BM_Change_Notice(benchmark::State& state) { Pair(state, false); }
BENCHMARK(BM_Change_Notice)->ComputeStatistics("min", Min);

void BM_Change_ScriptSubscriber(benchmark::State& state) { Pair(state, true); }
BENCHMARK(BM_Change_ScriptSubscriber)->ComputeStatistics("min", Min);

void SeedActions()
{
    static bool seeded = false;
    if (seeded)
        return;
    seeded = true;
    auto& factory = CBedrockSingleton<Vaultrow::CDAOFactory>::Instance();
    Vaultrow::IActionDAO::ActionList actions;
    Vaultrow::IScriptDAO::ScriptList scripts;
    const unsigned char code[] = "return 1";
    const QVN::_QvnTM when{30, 20, 10, 14, 1, 2026, 3};
    for (int a = 0; a < 50; ++a) {
        const std::wstring id = L"action" + std::to_wstring(a);
        actions.push_back(boost::make_shared<Vaultrow::CAction>(id, L"Action " + std::to_wstring(a), L"0 * * * *", 1,
                                                                id + L".lua", L"crc", when, when, 1, 4, 1, 0, L"1.0",
                                                                L"Y"));
        for (int s = 1; s <= 4; ++s)
            scripts.push_back(boost::make_shared<Vaultrow::CScript>(
                id, s, L"name", id + L"-" + std::to_wstring(s), L"script.lua", code, 8, L"crc", L"",
                L"result line\r\nwith\ttabs", 0, 10, 0, L"", L"dest", L"1.0", when, 123.5, 1, 50));
    }
    if (!factory.GetActionDAO()->Save(actions) || !factory.GetScriptDAO()->Save(scripts))
        std::abort();
}

void BM_ActionLists(benchmark::State& state)
{
    SeedActions();
    auto& factory = CBedrockSingleton<Vaultrow::CDAOFactory>::Instance();
    double daoSeconds = 0, xmlSeconds = 0, tabbedSeconds = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        std::size_t rows = 0;
        for (const auto& action : factory.GetActionDAO()->GetActions())
            rows += factory.GetScriptDAO()->GetScripts(action->GetActionID()).size();
        benchmark::DoNotOptimize(rows);
        daoSeconds += Seconds(start);
        start = Clock::now();
        std::unique_ptr<const wchar_t[]> xml(NewActionsText(ActionsTextForm::kXml));
        benchmark::DoNotOptimize(xml);
        xmlSeconds += Seconds(start);
        start = Clock::now();
        std::unique_ptr<const wchar_t[]> tabbed(NewActionsText(ActionsTextForm::kTabbed));
        benchmark::DoNotOptimize(tabbed);
        tabbedSeconds += Seconds(start);
    }
    state.counters["dao_ms"] = benchmark::Counter(daoSeconds * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["xml_ms"] = benchmark::Counter(xmlSeconds * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["tabbed_ms"] = benchmark::Counter(tabbedSeconds * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["xml_ratio"] = daoSeconds > 0 ? xmlSeconds / daoSeconds : 0;
    state.counters["tabbed_ratio"] = daoSeconds > 0 ? tabbedSeconds / daoSeconds : 0;
}
BENCHMARK(BM_ActionLists)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Min);

struct PeakCase {
    const char* name;
    char fill;
    const char* tail; // one character, UTF-8
};
constexpr PeakCase kPeakCases[] = {{"a, tail b", 'a', "b"},
                                   {"a, tail U+0416", 'a', "\xD0\x96"},
                                   {"a, tail U+4E2D", 'a', "\xE4\xB8\xAD"},
                                   {"<, tail b", '<', "b"},
                                   {"<, tail U+4E2D", '<', "\xE4\xB8\xAD"}};
constexpr std::size_t kPeakStored = 8u << 20;
constexpr std::size_t kPeakTail = 500;

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"); -1 when unread.
double StatusBytes(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.compare(0, key.size(), key) == 0)
            return std::strtod(line.c_str() + key.size(), nullptr) * 1024;
    return -1;
}

bool ResetPeak()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

std::size_t Utf8Bytes(const wchar_t* text)
{
    std::size_t bytes = 0;
    for (; *text; ++text) {
        const auto cp = static_cast<unsigned long>(*text);
        bytes += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    }
    return bytes;
}

const std::wstring kPeakAction = L"peak";

void SeedPeak(const PeakCase& c)
{
    auto& factory = CBedrockSingleton<Vaultrow::CDAOFactory>::Instance();
    const unsigned char code[] = "return 1";
    const QVN::_QvnTM when{30, 20, 10, 14, 1, 2026, 3};
    std::string result(kPeakStored - kPeakTail, c.fill);
    for (std::size_t i = 0; i < kPeakTail; ++i)
        result += c.tail;
    auto script =
        boost::make_shared<Vaultrow::CScript>(kPeakAction, 1, L"name", L"peak-1", L"script.lua", code, 8, L"crc", L"",
                                              L"", 0, 10, 0, L"", L"dest", L"1.0", when, 123.5, 1, 50);
    script->SetResultUtf8(std::move(result));
    if (!factory.GetActionDAO()->Save(boost::make_shared<Vaultrow::CAction>(
            kPeakAction, L"Peak", L"0 * * * *", 1, L"peak.lua", L"crc", when, when, 1, 1, 1, 0, L"1.0", L"Y")) ||
        !factory.GetScriptDAO()->Save(script))
        std::abort();
}

void DropPeak()
{
    auto& factory = CBedrockSingleton<Vaultrow::CDAOFactory>::Instance();
    factory.GetScriptDAO()->Remove(kPeakAction);
    if (const auto action = factory.GetActionDAO()->GetAction(kPeakAction))
        factory.GetActionDAO()->Remove(action);
}

void BM_ActionTextPeak(benchmark::State& state)
{
    const PeakCase& c = kPeakCases[state.range(0)];
    state.SetLabel(c.name);
    SeedPeak(c);
    double peak = 0, text = 0, buffer = 0;
    for (auto _ : state) {
        ::malloc_trim(0);
        if (!ResetPeak()) {
            state.SkipWithError("/proc/self/clear_refs cannot be written: no peak to read");
            break;
        }
        const double before = StatusBytes("VmRSS");
        const wchar_t* xml = NewActionsText(ActionsTextForm::kXml);
        peak = StatusBytes("VmHWM") - before;
        text = xml ? static_cast<double>(Utf8Bytes(xml)) : 0;
        buffer = xml ? static_cast<double>(::malloc_usable_size(const_cast<wchar_t*>(xml))) : 0;
        delete[] xml;
    }
    DropPeak();
    state.counters["peak_MB"] = peak / 1e6;
    state.counters["text_MB"] = text / 1e6;
    state.counters["peak_per_text"] = text > 0 ? peak / text : 0;
    // The buffer handed to the host (touched or not) over the text's bytes.
    state.counters["buffer_MB"] = buffer / 1e6;
}
BENCHMARK(BM_ActionTextPeak)
    ->DenseRange(0, 4)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", Min);

void BM_GetActive(benchmark::State& state)
{
    CRepository2& repo = CBedrockSingleton<CRepository2>::Instance();
    std::wstring xml = L"<level name=\"Sites\">";
    for (int l = 0; l < 200; ++l)
        xml += L"<level name=\"S" + std::to_wstring(l) + L"\"><data name=\"url\" value=\"u\"/><data name=\"Active\" value=\"" +
               (l == 199 ? L"1" : L"0") + L"\"/></level>";
    xml += L"</level>";
    repo.SetValue(L"Sites\\S199", L"url", L"found");
    const std::string utf8 = Platform::WideToUtf8(xml);
    double exportSeconds = 0, pugiSeconds = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        const wchar_t* value = GetActive(xml.c_str(), L"url");
        if (!value)
            state.SkipWithError("no active level");
        ReleaseRulewrightText(value);
        exportSeconds += Seconds(start);

        start = Clock::now();
        pugi::xml_document doc;
        doc.load_buffer(utf8.data(), utf8.size());
        const pugi::xml_node root = doc.document_element();
        for (pugi::xml_node level : root.children("level")) {
            const pugi::xml_node active = level.find_child([](const pugi::xml_node& n) {
                return std::string(n.name()) == "data" && strcasecmp(n.attribute("name").value(), "Active") == 0;
            });
            if (active && std::string(active.attribute("value").value()) == "1") {
                const std::wstring path = Platform::Utf8ToWide(root.attribute("name").value()) + L"\\" +
                                          Platform::Utf8ToWide(level.attribute("name").value());
                delete[] repo.GetValue(path.c_str(), L"url");
                break;
            }
        }
        pugiSeconds += Seconds(start);
    }
    repo.Clear();
    state.counters["export_us"] = benchmark::Counter(exportSeconds * 1e6, benchmark::Counter::kAvgIterations);
    state.counters["pugixml_us"] = benchmark::Counter(pugiSeconds * 1e6, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = pugiSeconds > 0 ? exportSeconds / pugiSeconds : 0;
}
BENCHMARK(BM_GetActive)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", Min);

} // namespace

int main(int argc, char** argv)
{
    char folder[] = "/tmp/bench_exports.XXXXXX";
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
    // The database, its key and the machine id stay in the scratch folder.
    const std::string root = folder;
    ::setenv("QUORVANE_ROOT", folder, 1);
    std::system(("mkdir -p " + root + "/etc && echo 5f1e2d3c4b5a69788796a5b4c3d2e1f1 > " + root + "/etc/machine-id")
                    .c_str());
    SetEngineAgentFolders(Platform::CAgentFolders::FromBase(root + "/"));

    QvBench::CRunCollector runs;
    const bool ran = QvBench::RunInterleaved(argc, argv, runs);
    if (ran) {
        std::printf("\n");
        QvBench::PrintPairedRatio(runs, "change with the callback / without", "BM_Change_Notice");
        QvBench::PrintPairedRatio(runs, "change with a script subscriber / without", "BM_Change_ScriptSubscriber");
        QvBench::PrintPairedRatio(runs, "GetActions / the DAO reads", "BM_ActionLists", "xml_ratio");
        QvBench::PrintPairedRatio(runs, "GetActionsTabbed / the DAO reads", "BM_ActionLists", "tabbed_ratio");
        QvBench::PrintPairedRatio(runs, "GetActive / pugixml", "BM_GetActive");
    }
    benchmark::Shutdown();
    std::system(("rm -rf " + root).c_str());
    return ran ? 0 : 1;
}
