// Any tool-tip request (UTF-8 text, XML or not) sets a tool tip that starts
// with the product's display name and never exceeds 127 characters; the
// shell is called once, the icon stays present.
#include "platform/text/Utf.h"
#include "systray/SkinHelper.h"
#include "systray/dialog/SysTrayIconDlg.h"
#include "systray/dialog/TrayPorts.h"
#include "systray/menu/MenuView.h"
#include "systray/menu/Spawner.h"
#include "systray/plugins/PluginLoader.h"
#include "systray/tests/QuietPorts.h"
#include "tests/support/FuzzSupport.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

class CCountingShell : public CQuietShell {
public:
    bool Notify(Action, const CNotifyIconRecord&) override
    {
        ++calls;
        return true;
    }
    int calls = 0;
};

struct CHarness {
    CCountingShell shell;
    CQuietBoxes boxes;
    std::unique_ptr<IPluginLoader> loader = IPluginLoader::Create("/nonexistent");
    std::unique_ptr<ITimerPort> timers = ITimerPort::Create([] { return int64_t(0); });
    std::unique_ptr<IMenuView> menu = IMenuView::Create();
    std::unique_ptr<ISpawner> spawner = ISpawner::Create();
    CSysTrayIconDlg dialog{L"", CTrayPorts{shell, *menu, boxes, *loader, *spawner, *timers, {}}};
};

// The dialog cleans its icon cache: a runtime folder of the fuzzer's own,
// never the one it inherited.
CHarness& Harness()
{
    static const bool privateRuntime =
        ::setenv("XDG_RUNTIME_DIR", QvFuzz::ScratchFolder("fuzz_tooltip").c_str(), 1) == 0;
    if (!privateRuntime)
        std::abort();
    static CHarness harness;
    return harness;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CHarness& harness = Harness();
    static const std::wstring display = CSkinHelper::GetProductDisplayName();
    const std::wstring xml = Platform::Utf8ToWide(std::string(reinterpret_cast<const char*>(data), size));
    harness.shell.calls = 0;
    if (!harness.dialog.SetTrayIconToolTip(xml, 1) || harness.shell.calls != 1)
        std::abort();
    const std::wstring& tip = harness.dialog.IconRecord(1).tip;
    if (tip.size() > CSysTrayIconDlg::kTrayLimit || tip.compare(0, display.size(), display.substr(0, CSysTrayIconDlg::kTrayLimit)) != 0 ||
        !harness.dialog.IsTrayIconPresent(1))
        std::abort();
    return 0;
}
