// Any configuration starts the tray controller or ends it cleanly; a built
// menu never begins with a separator or holds two in a row, holds only
// configured commands, and a right click rebuilds it at most once. Libraries
// and programs are looked up in an empty install folder, and no entry is
// ever run, so nothing outside is loaded or started.
#include "platform/text/Utf.h"
#include "systray/dialog/SysTrayIconDlg.h"
#include "systray/dialog/TrayPorts.h"
#include "systray/folders/AgentFolders.h"
#include "systray/menu/MenuView.h"
#include "systray/menu/Spawner.h"
#include "systray/plugins/PluginLoader.h"
#include "systray/tests/QuietPorts.h"
#include "tests/support/FuzzSupport.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A scratch base folder with Cfg/ and an empty install folder, made once.
const std::string& Scratch()
{
    static const std::string folder = [] {
        const std::string base = QvFuzz::ScratchFolder("fuzz_traymenu");
        ::mkdir((base + "/Cfg").c_str(), 0755);
        ::mkdir((base + "/opt").c_str(), 0755);
        SysTray::SetAgentBaseFolder(Platform::Utf8ToWide(base + "/"));
        return base;
    }();
    return folder;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& base = Scratch();
    std::ofstream(base + "/Cfg/SysTrayConfig.xml", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    CQuietShell shell;
    CQuietBoxes boxes;
    auto loader = IPluginLoader::Create(base + "/opt");
    auto timers = ITimerPort::Create([] { return int64_t(0); });
    auto menu = IMenuView::Create();
    auto spawner = ISpawner::Create();
    CSysTrayIconDlg dialog(L"", CTrayPorts{shell, *menu, boxes, *loader, *spawner, *timers,
                                           [](const std::wstring&) {}});
    dialog.InitializeDialog();
    if (dialog.IsInitialized() == dialog.HasEnded())
        std::abort();
    if (!dialog.IsInitialized())
        return 0;
    bool lastWasSeparator = true;
    for (const IMenuView::Entry& e : menu->Entries()) {
        const bool separator = e.type == IMenuView::Entry::kSeparator;
        if ((separator && lastWasSeparator) || (!separator && dialog.MenuItems().count(static_cast<int>(e.command)) == 0))
            std::abort();
        lastWasSeparator = separator;
    }
    for (const auto& entry : dialog.MenuItems()) {
        const uint32_t command = dialog.GetCommandIDForMenuItem(entry.second.GetID());
        if (!entry.second.GetID().empty() && dialog.MenuItems().count(static_cast<int>(command)) == 0)
            std::abort();
        dialog.SetDefaultMenu(entry.second.GetID());
    }
    const int builds = menu->Builds();
    dialog.OnPrimaryRightClick();
    if (menu->Builds() > builds + 1)
        std::abort();
    dialog.ChangeLanguage(L"1036");
    return 0;
}
