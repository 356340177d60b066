// One right-click refresh of a 50-entry plug-in menu (every status asked,
// one rebuild) beside the bare work it cannot avoid: the 50 status
// functions looked up with dlsym and called. Warm against warm, the arms
// interleaved over 5 repetitions (--benchmark_repetitions=N for more); the
// ratio, min and median, follows the table.
#include "bench/support/BenchSupport.h"
#include "platform/registry/Registry.h"
#include "platform/text/Utf.h"
#include "systray/SkinHelper.h"
#include "systray/dialog/SysTrayIconDlg.h"
#include "systray/dialog/TrayPorts.h"
#include "systray/folders/AgentFolders.h"
#include "systray/menu/MenuView.h"
#include "systray/menu/Spawner.h"
#include "systray/plugins/PluginLoader.h"
#include "systray/tests/QuietPorts.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace {

constexpr int kEntries = 50;

void Copy(const std::string& from, const std::string& to)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    out.close();
    ::chmod(to.c_str(), 0755);
}

// A machine root with the plug-in and a configuration of 50 entries.
struct CSetup {
    CSetup()
    {
        for (const char* folder : {"base", "base/Cfg", "opt"})
            scratch.Folder(folder);
        std::string skin = "<skin name=\"Tray\"><form name=\"main\" default=\"yes\"><language name=\"1033\">";
        Copy(QV_TRAY_BENCH_PLUGIN, root + "/opt/p.so");
        std::string menu;
        for (int i = 0; i < kEntries; ++i)
            skin += "<string id=\"Entry " + std::to_string(i) + "\" value=\"Item %p " + std::to_string(i) + "\"/>";
        std::ofstream(root + "/tray.skn") << skin << "</language></form></skin>";
        for (int i = 0; i < kEntries; ++i)
            menu += "<MenuItem ID=\"e" + std::to_string(i) + "\" TextID=\"Entry " + std::to_string(i) +
                    "\" Implementor=\"DLL\"><DLL>p.so</DLL><StatusFunction>Status" + (i == 0 ? "0" : "1") +
                    "</StatusFunction><ActionFunction>Action</ActionFunction></MenuItem>";
        std::ofstream(root + "/base/Cfg/SysTrayConfig.xml")
            << "<SysTrayConfig><Initialization><DLL Name=\"p.so\"/></Initialization><SysTrayMenu>" << menu
            << "</SysTrayMenu></SysTrayConfig>";
        SysTray::SetAgentBaseFolder(Platform::Utf8ToWide(root + "/base/"));
        // The names an installed agent has (the skin fills them into texts).
        Platform::CRegKey key;
        if (Platform::CRegKey::Create(Platform::HKEY_LOCAL_MACHINE, L"Software\\Quorvane\\Corrivon", key) == 0) {
            key.SetString(L"CompanyName", L"Quorvane", Platform::REG_SZ);
            key.SetString(L"ProductName", L"Plexara", Platform::REG_SZ);
        }
    }
    // Logged as a tray logs by default: warnings and errors to a file.
    QvBench::CScratchRoot scratch{"bench_traylamp"};
    std::string root = scratch.Path();
};

// Refresh with one rebuild: the first entry is taken out of the menu as a
// status 0 does, and the right click finds it enabled again and rebuilds.
void BM_RightClickRefresh(benchmark::State& state)
{
    CSetup setup;
    CQuietShell shell;
    CQuietBoxes boxes;
    auto loader = IPluginLoader::Create(setup.root + "/opt");
    auto timers = ITimerPort::Create();
    auto menu = IMenuView::Create();
    auto spawner = ISpawner::Create();
    const std::wstring skin = Platform::Utf8ToWide(setup.root + "/tray.skn");
    CSysTrayIconDlg dialog(L"", CTrayPorts{shell, *menu, boxes, *loader, *spawner, *timers,
                                           [&skin](const std::wstring&) { CSkinHelper::Instance().LoadSkinPath(skin); }});
    dialog.InitializeDialog();
    if (!dialog.IsInitialized()) {
        state.SkipWithError("the tray did not start");
        return;
    }
    const int before = menu->Builds();
    for (auto _ : state) {
        menu->Remove(100);
        dialog.OnPrimaryRightClick();
    }
    state.counters["rebuilds_per_click"] =
        static_cast<double>(menu->Builds() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RightClickRefresh)->ComputeStatistics("min", QvBench::Min);

// The 50 status functions, each looked up and called.
void BM_DlsymStatusCalls(benchmark::State& state)
{
    CSetup setup;
    void* library = ::dlopen((setup.root + "/opt/p.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    const std::string names[] = {"Status0", "Status1"};
    for (auto _ : state) {
        int sum = 0;
        for (int i = 0; i < kEntries; ++i)
            sum += reinterpret_cast<int (*)()>(::dlsym(library, names[i == 0 ? 0 : 1].c_str()))();
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_DlsymStatusCalls)->ComputeStatistics("min", QvBench::Min);

} // namespace

int main(int argc, char** argv)
{
    QvBench::CRunCollector runs;
    if (!QvBench::RunInterleaved(argc, argv, runs))
        return 1;
    std::printf("\n");
    QvBench::PrintSideBySide(runs, "right-click refresh / bare dlsym status calls", "BM_RightClickRefresh",
                             "BM_DlsymStatusCalls", "", "seconds", 1e6, "us");
    return 0;
}
