/*
 * Builds a fresh set of folders, plug-in copies and ports for a gtest case and lets the case read
 * back what the controller did. A test calls WriteConfig, then Start, which makes a dialog on
 * Ports() and initialises it, then Advance, which moves m_now and pumps the timers. Results are
 * read from m_shell, m_boxes, MenuTexts(), Calls() and the log. Advance uses m_dialog, so it needs
 * an earlier Start; dialogs started in turn by one test share the same ports.
 */
#pragma once
// The tray controller on recording ports: a shell and boxes that record,
// the real menu model, loader and spawner, timers on a clock the test
// moves, and the test plug-ins copied into an install folder of the test's.
#include "platform/text/Utf.h"
#include "systray/SkinHelper.h"
#include "systray/dialog/SysTrayIconDlg.h"
#include "systray/dialog/TrayPorts.h"
#include "systray/folders/AgentFolders.h"
#include "systray/menu/MenuView.h"
#include "systray/menu/Spawner.h"
#include "systray/plugins/PluginLoader.h"
#include "systray/plugins/PluginState.h"
#include "systray/tests/TrayTestSupport.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace TrayTest {

// Records each call as text ("draw 1 <tip>", "hide 1", "remove 2",
// "modify 1 <image source>", "tip 1 <tip>"), and the record itself. The
// adds are refused while `accept` is false; every call is refused while
// `failNext` counts down.
class CRecordingShell : public ITrayShell {
public:
    // The call is recorded before the answer is chosen, so refused attempts are in `calls` too and
    // retries can be counted. kState is looked at before kTip: a record with both flags is written
    // as "hide" or "show", without its tip.
    bool Notify(Action action, const CNotifyIconRecord& record) override
    {
        const std::string id = std::to_string(record.id);
        std::string call;
        if (action == kAdd)
            call = "draw " + id + " " + Platform::WideToUtf8(record.tip);
        else if (action == kDelete)
            call = "remove " + id;
        else if (record.flags & CNotifyIconRecord::kState)
            call = (record.state ? "hide " : "show ") + id;
        else if (record.flags & CNotifyIconRecord::kTip)
            call = "tip " + id + " " + Platform::WideToUtf8(record.tip);
        else
            call = "modify " + id + " " + Platform::WideToUtf8(record.imageSource);
        calls.push_back(call);
        records.push_back(record);
        // Comes before `accept` and applies to any action: with failNext = 2 the next two calls
        // return false, and the third is answered by `accept` if it is an add.
        if (failNext > 0) {
            --failNext;
            return false;
        }
        return action != kAdd || accept;
    }
    unsigned LastError() const override { return 1460; }
    void SetForeground() override { calls.push_back("foreground"); }
    void PopupMenu() override { calls.push_back("popup"); }
    bool accept = true;
    int failNext = 0;
    // Also holds "foreground" and "popup", which add nothing to `records`, so one index may mean
    // different calls in the two vectors.
    std::vector<std::string> calls;
    std::vector<CNotifyIconRecord> records;
};

class CRecordingBoxes : public IBoxService {
public:
    void ShowBox(const std::wstring& text, const std::wstring& caption) override
    {
        boxes.push_back(Platform::WideToUtf8(text) + " | " + Platform::WideToUtf8(caption));
    }
    std::vector<std::string> boxes;
};

constexpr char kSkinText[] = R"SKIN(<skin name="Tray"><form name="main" default="yes">
<language name="1033"><string id="One" value="One (en)"/></language>
<language name="1036"><string id="One" value="Un"/></language>
</form></skin>)SKIN";

// <Initialization> with a.so's Init and Uninit.
constexpr char kInitA[] = R"(<DLL Name="a.so" InitFunction="Init" UninitFunction="Uninit"/>)";
constexpr char kLangA[] = R"(<Language DLL="a.so" LangFunction="Lang"/>)";

class TrayDialogTest : public QvTest::CTempRootTest {
protected:
    void SetUp() override
    {
        CTempRootTest::SetUp();
        for (const char* folder : {"/base", "/base/Cfg", "/opt", "/elsewhere"})
            ASSERT_EQ(0, ::mkdir((Root() + folder).c_str(), 0755));
        // The icon cache lies in the runtime folder: the test's own.
        ASSERT_EQ(0, ::mkdir((Root() + "/run").c_str(), 0700));
        // Copied before setenv, which may make getenv's pointer invalid. The flag keeps an unset
        // variable apart from an empty one, so that TearDown can restore either.
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        m_hadRuntime = runtime != nullptr;
        m_oldRuntime = runtime ? runtime : "";
        ::setenv("XDG_RUNTIME_DIR", (Root() + "/run").c_str(), 1);
        SysTray::SetAgentBaseFolder(Platform::Utf8ToWide(Root() + "/base/"));
        CopyFile(QV_TRAY_PLUGIN_A, Opt("a.so"));
        CopyFile(QV_TRAY_PLUGIN_B, Opt("b.so"));
        QvTest::WriteFileBytes(Root() + "/tray.skn", kSkinText);
        m_logMark = LogText().size();
        SysTray::ProductText().clear();
        SysTray::InstallFolder().clear();
        m_loader = IPluginLoader::Create(Root() + "/opt");
        m_timers = ITimerPort::Create([this] { return m_now; });
        m_menu = IMenuView::Create();
        m_spawner = ISpawner::Create();
        for (const wchar_t* lib : {L"a.so", L"b.so"})
            Control<void (*)(const char*)>(lib, L"TestSetLog")(CallsPath().c_str());
    }
    void TearDown() override
    {
        // The dialog goes first, since its end still reaches the shell ("remove 1"). The skin
        // helper, the base folder and the environment outlive the fixture, so they are put back by
        // hand.
        m_dialog.reset();
        CSkinHelper::cleanup();
        SysTray::SetAgentBaseFolder(L"");
        if (m_hadRuntime)
            ::setenv("XDG_RUNTIME_DIR", m_oldRuntime.c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
        CTempRootTest::TearDown();
    }

    static void CopyFile(const std::string& from, const std::string& to, mode_t mode = 0755)
    {
        QvTest::WriteFileBytes(to, QvTest::ReadFileBytes(from));
        ASSERT_EQ(0, ::chmod(to.c_str(), mode));
    }
    std::string Opt(const std::string& name) const { return Root() + "/opt/" + name; }
    std::string Cfg(const std::string& name = "SysTrayConfig.xml") const { return Root() + "/base/Cfg/" + name; }
    // What the tray logged during this test.
    std::string Logged() const { return LogText().substr(m_logMark); }
    std::string CallsPath() const { return Root() + "/calls.log"; }
    // The plug-ins' calls, one per line ("Init a").
    std::string Calls() const { return QvTest::ReadFileBytes(CallsPath()); }

    // `F` must be the exact pointer type of the export, as the cast checks nothing. m_loader is
    // also the dialog's loader, so a value set here is seen when the dialog calls the plug-in.
    template <typename F>
    F Control(const std::wstring& library, const std::wstring& function)
    {
        void* handle = m_loader->Load(library);
        F f = reinterpret_cast<F>(m_loader->Symbol(handle, function));
        EXPECT_NE(nullptr, reinterpret_cast<void*>(f));
        return f;
    }
    void SetStatus(int which, int status) { Control<void (*)(int, int)>(L"a.so", L"TestSetStatus")(which, status); }

    // Pastes its arguments in unescaped, so each must be well-formed XML or empty. Config(kInitA,
    // "", kLangA) puts <Language> just before <Initialization> and leaves <SysTrayMenu> empty.
    static std::string Config(const std::string& init, const std::string& menu = "", const std::string& extra = "",
                              const std::string& skin = "tray.skn")
    {
        return "<SysTrayConfig><SkinFileName>" + skin + "</SkinFileName><FirstIconFileName>one.ico</FirstIconFileName>" +
               extra + "<Initialization>" + init + "</Initialization><SysTrayMenu>" + menu +
               "</SysTrayMenu></SysTrayConfig>";
    }
    void WriteConfig(const std::string& text, const std::string& name = "SysTrayConfig.xml")
    {
        QvTest::WriteFileBytes(Cfg(name), text);
        ASSERT_EQ(0, ::chmod(Cfg(name).c_str(), 0644));
    }

    // The callbacks capture `this`: m_userLanguage is read when the dialog asks, and "tray.skn"
    // becomes Root()/tray.skn.
    CTrayPorts Ports()
    {
        CTrayPorts ports{m_shell, *m_menu, m_boxes, *m_loader, *m_spawner, *m_timers,
                         [this](const std::wstring& name) {
                             CSkinHelper::Instance().LoadSkinPath(Platform::Utf8ToWide(Root() + "/") + name);
                         }};
        ports.userLanguage = [this] { return m_userLanguage; };
        return ports;
    }
    // An empty `file` means the default configuration. A dialog still there is destroyed after the
    // new one is constructed but before InitializeDialog runs, so a test that clears its records
    // first has to reset m_dialog itself. The returned reference ends with the next Start or
    // reset.
    CSysTrayIconDlg& Start(const std::wstring& file = L"")
    {
        m_dialog = std::make_unique<CSysTrayIconDlg>(file, Ports());
        m_dialog->InitializeDialog();
        return *m_dialog;
    }
    // Moves the clock in steps no timer can miss.
    void Advance(int64_t ms)
    {
        // Rounds up to whole steps: Advance(250) makes three and moves 300 ms.
        for (int64_t step = 0; step < ms; step += 100) {
            m_now += 100;
            m_dialog->PumpTimers();
        }
    }
    // The menu as "text" per item, "-" per separator, "[text]" greyed.
    std::vector<std::string> MenuTexts() const
    {
        std::vector<std::string> out;
        for (const IMenuView::Entry& e : m_menu->Entries()) {
            const std::string text = Platform::WideToUtf8(e.text);
            out.push_back(e.type == IMenuView::Entry::kSeparator ? "-" : e.enabled ? text : "[" + text + "]");
        }
        return out;
    }

    std::size_t m_logMark = 0;
    std::string m_oldRuntime;
    bool m_hadRuntime = false;
    int64_t m_now = 1000000;
    // The language of the user's locale, as the environment would give it.
    uint32_t m_userLanguage = 1031;
    CRecordingShell m_shell;
    CRecordingBoxes m_boxes;
    std::unique_ptr<IPluginLoader> m_loader;
    std::unique_ptr<ITimerPort> m_timers;
    std::unique_ptr<IMenuView> m_menu;
    std::unique_ptr<ISpawner> m_spawner;
    std::unique_ptr<CSysTrayIconDlg> m_dialog;
};

// How often `needle` occurs in `text`.
inline int Count(const std::string& text, const std::string& needle)
{
    int n = 0;
    // Steps on by one character, so overlapping finds count: "aa" occurs twice in "aaa".
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

} // namespace TrayTest
