#include "systray/dialog/SysTrayIconDlg.h"

#include "platform/fs/Paths.h"
#include "platform/process/WorkingSet.h"
#include "platform/text/TextUtil.h"
#include "platform/text/Utf.h"
#include "systray/SkinHelper.h"
#include "systray/boxes/BubbleMessageMonitor.h"
#include "systray/TraylampPlugin.h"
#include "systray/config/ConfigStore.h"
#include "systray/dialog/TrayPorts.h"
#include "systray/folders/AgentFolders.h"
#include "systray/menu/MenuView.h"
#include "systray/menu/Spawner.h"
#include "systray/plugins/PluginLoader.h"
#include "systray/plugins/PluginState.h"
#include "systray/skins/SkinPaths.h"
#include "utilities/ReplaceAll.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

CLogger CSysTrayIconDlg::logger("CSysTrayIconDlg");

namespace {

bool IsRegularFile(const std::string& path)
{
    struct stat st = {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool NameExists(const std::string& path)
{
    struct stat st = {};
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// A configuration the host may name: a regular file (plain or sealed, no
// link) directly in the cfg folder. The tray reads it in every session.
bool AcceptableConfigFile(const std::wstring& file, std::wstring& why)
{
    const std::string path = Platform::WideToUtf8(file);
    const std::size_t slash = path.rfind('/');
    if (path.empty() || path[0] != '/' || slash == std::string::npos || slash + 1 == path.size()) {
        why = L"not an absolute file name";
        return false;
    }
    std::string cfg = Platform::WideToUtf8(SysTray::GetAgentCfgFolder());
    while (cfg.size() > 1 && cfg.back() == '/')
        cfg.pop_back();
    const std::string folder = path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    // The name has no "/" and the folder is the cfg folder as written: the
    // file is directly in it.
    if (cfg.empty() || folder != cfg || !Platform::IsPlainName(name)) {
        why = L"not in the configuration folder " + Platform::Utf8ToWide(cfg);
        return false;
    }
    // The sealed form counts only when there is no plain one: a link or
    // folder under the plain name is refused, whatever sits beside it.
    const bool plain = NameExists(path);
    if (plain ? !IsRegularFile(path) : !IsRegularFile(Platform::WideToUtf8(SysTray::EncryptedConfigPath(file)))) {
        why = L"not a regular file";
        return false;
    }
    return true;
}

} // namespace

CSysTrayIconDlg::CSysTrayIconDlg(std::wstring configFile, CTrayPorts ports)
    : m_ports(std::move(ports)), m_configFile(std::move(configFile))
{
    static const unsigned kCallback[] = {1124, 1125, 1126};
    for (int i = 0; i < 3; ++i)
        m_icon[i].callbackMessage = kCallback[i];
    m_icon[0].id = 1;
    CleanUpCachedIcons();
}

CSysTrayIconDlg::~CSysTrayIconDlg()
{
    UninitializeDialog();
    // Only icons that are there: the shell refuses deleting an absent one.
    if (IsTrayIconPresent(1))
        RemoveTrayIcon();
    for (int id : {2, 3})
        if (IsTrayIconPresent(id))
            RemoveAdditionalTrayIcon(id);
    CleanUpCachedIcons();
}

std::wstring CSysTrayIconDlg::TranslateStatusText(const std::wstring& text)
{
    std::wstring out = CSkinHelper::Instance().TranslateStatusMsg(text);
    ReplaceAll(out, L"%p", SysTray::ProductText().c_str());
    return out;
}

const std::wstring& CSysTrayIconDlg::MenuText(CSysTrayMenuItem& item)
{
    const std::wstring* text = item.CachedText(m_textGeneration);
    return text ? *text : item.CacheText(m_textGeneration, TranslateStatusText(item.GetTextID()));
}

int CSysTrayIconDlg::InitializeDialog()
{
    QVN_TRACER(logger, "CSysTrayIconDlg::InitializeDialog");
    const std::wstring path = m_configFile.empty() ? SysTray::DefaultConfigPath() : m_configFile;
    if (StartUp(path)) {
        // Start-up's memory (configuration, skin, pictures) is not needed
        // again: give the freed part back while the tray idles.
        Platform::TrimWorkingSet();
        m_ports.timers.SetTimer(kTickTimer, kTickMs);
        m_initialized = true;
    } else {
        EndDialog();
    }
    return 1;
}

bool CSysTrayIconDlg::StartUp(const std::wstring& path)
{
    const std::wstring caption = SysTray::ProductText() + L" Alert";
    // The configuration is read in memory (its sealed form decrypted there):
    // no decrypted copy is ever written.
    std::wstring text, why;
    QVN_LOG(logger, DEBUG, L"Parsing the configuration. in " << path);
    CConfigFileParser parser;
    if (!SysTray::ReadConfigText(path, text, why) ||
        !parser.ParseConfigurationText(path, text, m_skinFile, m_iconFile[0], m_iconFile[1], m_iconFile[2],
                                       m_langFunctions)) {
        m_ports.boxes.ShowBox(L"Error reading the configuration file", caption);
        QVN_LOG(logger, FATAL, L"Error reading the configuration file " << path << L" - exiting.");
        return false;
    }
    if (!parser.ParseInitConfigurationText(path, text, m_initFunctions, m_uninitFunctions)) {
        m_ports.boxes.ShowBox(L"Error reading the configuration file for initialization", caption);
        QVN_LOG(logger, FATAL, L"Error reading the configuration file " << path << L" - exiting.");
        return false;
    }
    if (!InitializeDlls()) {
        QVN_LOG(logger, FATAL, L"Error initializing Dlls - exiting");
        return false;
    }
    m_currentLanguage = GetCurrentLanguage();
    QVN_LOG(logger, DEBUG, L"The current language is " << m_currentLanguage);
    QVN_LOG(logger, DEBUG, L"Parsing skin file(s).");
    try {
        if (m_ports.loadSkin)
            m_ports.loadSkin(m_skinFile);
        else
            CSkinHelper::Instance().LoadSkinFile(m_skinFile);
        CSkinHelper::Instance().SetLanguage(m_currentLanguage);
    } catch (const std::wstring& error) {
        m_ports.boxes.ShowBox(error + L": " + m_skinFile, SysTray::ProductText() + L" Alert");
        return false;
    }
    static const wchar_t* const kIconNames[] = {L"First", L"Second", L"Third"};
    for (int i = 0; i < 3; ++i) {
        SysTray::ResolveIconPath(SkinFolders(), m_iconFile[i], m_baseIcon[i]);
        QVN_LOG(logger, DEBUG, L"Using path [" << m_baseIcon[i] << L"] for " << kIconNames[i] << L" Icon");
    }
    // UninitializeDialog has deleted the entries before any re-initialisation.
    m_menuItems.clear();
    // The text read and parsed above, parsed again: only running out of
    // memory can fail here, which the parser logs; the menu then holds the
    // entries read so far.
    parser.ParseMenuConfigurationText(path, text, m_menuItems);
    // New skin, language and product text.
    ++m_textGeneration;
    QVN_LOG(logger, DEBUG, L"Calling InitializeMenu from InitializeDialog method");
    InitializeMenu();
    // A re-initialisation keeps the icon as the host left it: shown stays
    // shown (the host does not show it again), with the new picture.
    const bool shown = m_primaryRedrawn && IsTrayIconPresent(1) && !(m_icon[0].state & CNotifyIconRecord::kHidden);
    QVN_LOG(logger, DEBUG, L"Now drawing primary tray icon. Method:InitializeDialog");
    m_primaryRedrawn = DrawTrayIcon();
    if (!m_primaryRedrawn)
        QVN_LOG(logger, DEBUG, L"Failed to draw primary tray icon");
    // Hidden until the host shows it.
    if (!shown)
        HideTrayIcon(1);
    return true;
}

SysTray::CSkinFolders& CSysTrayIconDlg::SkinFolders()
{
    return m_ports.skinFolders ? *m_ports.skinFolders : SysTray::CSkinFolders::Process();
}

void CSysTrayIconDlg::UninitializeDialog()
{
    QVN_TRACER(logger, "CSysTrayIconDlg::UninitializeDialog");
    m_menuItems.clear();
    m_initFunctions.clear();
    m_uninitFunctions.clear();
    m_langFunctions.clear();
}

bool CSysTrayIconDlg::Reinitialize(const std::wstring& configFile)
{
    QVN_TRACER(logger, "CSysTrayIconDlg::Reinitialize");
    std::wstring why;
    if (!configFile.empty() && !AcceptableConfigFile(configFile, why)) {
        QVN_LOG(logger, ERROR, L"Reinitialize refused for config file " << configFile << L": " << why);
        return false;
    }
    m_configFile = configFile;
    m_initialized = false;
    QVN_LOG(logger, DEBUG, L"Reinitialize message received with config file " << configFile);
    return m_ports.timers.SetTimer(kReinitTimer, kReinitMs);
}

bool CSysTrayIconDlg::ChangeLanguage(const std::wstring& language)
{
    QVN_TRACER(logger, "CSysTrayIconDlg::ChangeLanguage");
    const std::wstring code = Platform::Trim(language);
    if (code.empty())
        return false;
    QVN_LOG(logger, INFO, L"Language changed from " << m_currentLanguage << L" to " << code);
    m_currentLanguage = code;
    CSkinHelper::Instance().SetLanguage(code);
    ++m_textGeneration;
    for (auto& [command, item] : m_menuItems) {
        if (item.IsSeparator())
            continue;
        const std::wstring& text = MenuText(item);
        if (item.GetKind() == CSysTrayMenuItem::kSubMenu)
            m_ports.menu.SetPopupText(item.GetSubMenu(), text);
        else
            m_ports.menu.SetText(static_cast<uint32_t>(command), text);
    }
    return true;
}

void CSysTrayIconDlg::OnCloseSysTray()
{
    QVN_TRACER(logger, "CSysTrayIconDlg::OnCloseSysTray");
    UninitializeDlls();
    EndDialog();
}

void CSysTrayIconDlg::PumpTimers()
{
    // A timer that ends the dialog ends the batch: the rest would call
    // libraries already uninitialised.
    for (unsigned id : m_ports.timers.TakeDue()) {
        if (m_ended)
            return;
        OnTimer(id);
    }
}

void CSysTrayIconDlg::EndDialog()
{
    m_ended = true;
    for (unsigned id : {kTickTimer, kReinitTimer, kPrimaryTimer})
        m_ports.timers.KillTimer(id);
}

void CSysTrayIconDlg::OnTimer(unsigned id)
{
    if (id == kTickTimer) {
        CallOnTimer();
    } else if (id == kReinitTimer) {
        QVN_LOG(logger, DEBUG, L"REINIT_TIMER being executed. Method: OnTimer");
        if (!m_ports.timers.KillTimer(kReinitTimer))
            QVN_LOG(logger, ERROR, L"KillTimer could not find REINIT_TIMER. Method: OnTimer");
        UninitializeDlls();
        UninitializeDialog();
        InitializeDialog();
    } else if (id == kPrimaryTimer) {
        QVN_LOG(logger, DEBUG, L"PRIMARY_TIMER being executed. Method: OnTimer");
        if (IsTrayIconPresent(1))
            RemoveTrayIcon();
        if (DrawTrayIcon()) {
            m_ports.timers.KillTimer(kPrimaryTimer);
            m_primaryRedrawn = true;
            QVN_LOG(logger, DEBUG, L"PRIMARY_TIMER killed. Method: OnTimer");
        }
    }
}

void CSysTrayIconDlg::OnTaskBarCreated()
{
    QVN_TRACER(logger, "CSysTrayIconDlg::OnTaskBarCreated");
    if (m_primaryRedrawn) {
        QVN_LOG(logger, DEBUG, L"Calling Shell_NotifyIcon() to draw primary icon after taskbar is created.");
        m_icon[0].flags = CNotifyIconRecord::kMessage | CNotifyIconRecord::kIcon | CNotifyIconRecord::kTip;
        if (!ShellNotify(ITrayShell::kAdd, m_icon[0], L"Draw Primary Icon on Taskbar recreation"))
            QVN_LOG(logger, ERROR, L"Shell_NotifyIcon() to draw primary icon failed. Method: OnTaskBarCreated");
        return;
    }
    RemoveTrayIcon();
    if (DrawTrayIcon())
        m_primaryRedrawn = true;
    else
        m_ports.timers.SetTimer(kPrimaryTimer, kPrimaryMs);
}

void CSysTrayIconDlg::OnCmdMsg(uint32_t command)
{
    QVN_LOG(logger, DEBUG, L"Execute menu item with command " << command);
    ExecuteMenuAction(command);
}

bool CSysTrayIconDlg::OnPrimaryRightClick()
{
    if (!m_initialized)
        return false;
    ProcessMenuItemsStatus();
    return true;
}

void CSysTrayIconDlg::OnPrimaryDoubleClick()
{
    if (m_initialized)
        ExecuteMenuAction(0);
}
