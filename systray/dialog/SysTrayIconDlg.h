#pragma once
// The tray's controller: start-up from the configuration, the plug-in
// libraries, the popup menu, the timers and the host's requests. It owns no
// widgets: the display part hands it the ports below and forwards its
// events (timers due, icon clicks, menu choices, taskbar re-creation);
// everything runs on that one user-interface thread.
#include "logging/Logger.h"
#include "platform/session/InteractiveUser.h"
#include "platform/session/SessionEnvironment.h"
#include "systray/config/ConfigFileParser.h"
#include "systray/dialog/TrayPorts.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class CBubbleMessageMonitor;
class IBoxService;
class IBoxViews;
class IBrowserPort;
class IMenuView;
class IWindowSystem;
class IPluginLoader;
class ISpawner;
class ITimerPort;
namespace SysTray {
class CSkinFolders;
}

struct CTrayPorts {
    ITrayShell& shell;
    IMenuView& menu;
    IBoxService& boxes;
    IPluginLoader& loader;
    ISpawner& spawner;
    ITimerPort& timers;
    // Loads the configured skin file (CSkinHelper's own lookup when empty);
    // throws the skin's text on failure.
    std::function<void(const std::wstring&)> loadSkin = {};
    // The balloons; without one `ShowBubble` fails.
    INotifier* notifier = nullptr;
    // Where icon names resolve; the running program's folders when none.
    SysTray::CSkinFolders* skinFolders = nullptr;
    // The timed boxes' windows (dialog requests); without them a dialog
    // request is answered -1 at once.
    IBoxViews* boxViews = nullptr;
    // Other programs' windows (window-message and foreground requests);
    // without one those requests fail with error 120.
    IWindowSystem* windows = nullptr;
    // The browser windows; without one a window cannot be opened. The port
    // must outlive the dialog, whose windows close with it.
    IBrowserPort* browser = nullptr;
    // The user signed in at the desktop and that session's environment,
    // asked only by a tray that runs as root; logind's seat0 user when
    // none is given. False when nobody is signed in.
    std::function<bool(Platform::InteractiveUser&, Platform::Environment&)> desktopUser = {};
    // The language id of the user's locale (0 for none known); the
    // environment's (Platform::UserLanguageId) when empty.
    std::function<uint32_t()> userLanguage = {};
};

class CSysTrayIconDlg {
public:
    enum : unsigned { kTickTimer = 1000, kReinitTimer = 2000, kPrimaryTimer = 2001 };
    enum : unsigned { kTickMs = 5000, kReinitMs = 500, kPrimaryMs = 15000 };

    // Mouse messages of the icons.
    enum : unsigned { kRightButtonUp = 517, kLeftDoubleClick = 515, kBalloonClicked = 1029 };
    enum : unsigned { kTrayLimit = 127, kBalloonTitleLimit = 63, kBalloonTextLimit = 255 };

    // `configFile` "" means the default file (SysTray::DefaultConfigPath).
    // Deletes cached icons left by an earlier run.
    CSysTrayIconDlg(std::wstring configFile, CTrayPorts ports);
    // Empties the menu entries, removes the three icons and the cached ones.
    ~CSysTrayIconDlg();
    CSysTrayIconDlg(const CSysTrayIconDlg&) = delete;
    CSysTrayIconDlg& operator=(const CSysTrayIconDlg&) = delete;

    // The start-up; always 1. A failure ends the dialog (HasEnded).
    int InitializeDialog();
    void UninitializeDialog();
    // Only a regular file in the cfg folder (or "" for the default file);
    // the work happens on the REINIT timer 500 ms later.
    bool Reinitialize(const std::wstring& configFile);
    bool ChangeLanguage(const std::wstring& language);
    // Message 20001, and SIGTERM in the display part.
    void OnCloseSysTray();
    void OnTimer(unsigned id);
    // Runs OnTimer for every timer due now.
    void PumpTimers();
    void OnTaskBarCreated();
    // A menu choice.
    void OnCmdMsg(uint32_t command);
    // A right click on the primary icon: true when the menu should pop up
    // (refreshed first); ignored until the dialog is initialised.
    bool OnPrimaryRightClick();
    // A double click on the primary icon: runs the default entry.
    void OnPrimaryDoubleClick();

    // The menu.
    void InitializeMenu();
    void ProcessMenuItemsStatus();
    void ExecuteMenuAction(uint32_t command);
    bool SetDefaultMenu(const std::wstring& id);
    uint32_t GetCommandIDForMenuItem(const std::wstring& id) const;

    // The plug-ins.
    bool InitializeDlls();
    void UninitializeDlls();
    // The plug-ins' language; when no plug-in library gives one (none named,
    // or it cannot be loaded), the user's locale's.
    std::wstring GetCurrentLanguage();

    // The icons ("id" 1, 2 or 3), their tool tips and the balloon.
    bool ShellNotify(ITrayShell::Action action, CNotifyIconRecord& record, const std::wstring& actionText);
    bool DrawTrayIcon();
    bool RemoveTrayIcon();
    bool DrawAdditionalTrayIcon(int id, const std::wstring& toolTip);
    bool RemoveAdditionalTrayIcon(int id);
    bool HideTrayIcon(int id);
    bool ShowTrayIcon(int id);
    bool ModifyIcon(std::shared_ptr<const QImage> image, const std::wstring& source, int id);
    bool ChangeTrayIcon(const std::wstring& fileName, int id);
    bool SetTrayIconToolTip(const std::wstring& toolTipXml, int id);
    bool ShowBubble(const std::wstring& title, const std::wstring& text, unsigned timeoutMs, unsigned iconFlags);
    bool AddOverlayToTrayIcon(const std::wstring& overlayName, int id);
    bool RemoveOverlayFromTrayIcon(int id);
    bool InactivateTrayIcon(int id);
    bool IsTrayIconPresent(int id) const;
    // The user's private folder of composed icons (ends with "/").
    std::wstring GetTempLocationForCachedIcons();
    void CleanUpCachedIcons();
    // The action a click on the balloon runs ("ExecuteDefaultMenu" or an
    // entry's ID); cleared by the click.
    void SetPendingBalloonAction(const std::wstring& action) { m_pendingBalloonAction = action; }
    const std::wstring& PendingBalloonAction() const { return m_pendingBalloonAction; }
    // True when the message was handled.
    bool OnTrayNotificationForFirstIcon(int iconId, unsigned message);
    bool OnTrayNotificationForSecondIcon(int iconId, unsigned message);
    bool OnTrayNotificationForThirdIcon(int iconId, unsigned message);
    // `id` 1 to 3; an empty record or text for any other id.
    const CNotifyIconRecord& IconRecord(int id) const;
    const std::wstring& OverlayName(int id) const;

    // `text` through the skin, every "%p" the product text.
    static std::wstring TranslateStatusText(const std::wstring& text);

    // The host's requests (XML documents in one text).
    // A box from a dialog request: false (nothing shown, `answer` never
    // called) when the request cannot be read; otherwise true, and `answer`
    // gets the box's result once the box ends (-1 after its time-out).
    bool ShowDialogBox(const std::wstring& request, std::function<void(int)> answer);
    // The balloon of a balloon request on icon 1; false when none shows.
    bool ShowBubbleNotification(const std::wstring& request);
    // `result` becomes "TRUE" or "FALSE"; it is left untouched when the
    // request cannot be read.
    void SendWindowsMessage(const std::wstring& request, std::wstring& result);
    // Always 0: the window is looked for on a thread of its own.
    int SetWindowToForeground(const std::wstring& request);
    // show 5 opens a window on `url` (its cookie; 0 on failure), show 0
    // closes the window of `cookie` (0); any other show gives 0.
    unsigned ShowBrowserWnd(unsigned show, const std::wstring& url, unsigned cookie);
    // Starts the client's own program; whether it started.
    bool StartUI(const std::wstring& parameter);
    // The balloon monitor, for `ms` milliseconds; whether it started.
    bool StartBubbleMessageMonitor(unsigned ms);
    void StopBubbleMessageMonitor();

    bool IsInitialized() const { return m_initialized; }
    bool HasEnded() const { return m_ended; }
    bool PrimaryIconRedrawn() const { return m_primaryRedrawn; }
    const std::wstring& CurrentLanguage() const { return m_currentLanguage; }
    const std::wstring& ConfigFile() const { return m_configFile; }
    const std::wstring& TimerLibrary() const { return m_timerLibrary; }
    const std::wstring& BaseIconPath(int icon) const;
    const CConfigFileParser::MenuMap& MenuItems() const { return m_menuItems; }

    static CLogger logger;

private:
    // The user to start the client for when the tray runs as root.
    bool DesktopUser(Platform::InteractiveUser& user, Platform::Environment& session);
    bool StartUp(const std::wstring& path);
    // Ends the dialog and its timers.
    void EndDialog();
    SysTray::CSkinFolders& SkinFolders();
    static bool ValidId(int id) { return id >= 1 && id <= 3; }
    // False, with the DEBUG line, when the icon is absent.
    bool Present(int id, const wchar_t* operation, bool blank = false) const;
    bool OnSecondaryNotification(int id, int iconId, unsigned message);
    // Composes the overlay into the cache; false (the base image back) when
    // a picture cannot be had.
    bool ComposeOverlay(int id, const std::wstring& overlay, const std::string& cached);
    // An entry's text, translated once per start-up and language.
    const std::wstring& MenuText(CSysTrayMenuItem& item);
    void CallOnTimer();
    // The ERROR line a missing export gives.
    void LogMissing(const std::wstring& function, const std::wstring& library);
    std::wstring UserLocaleLanguage();
    // Logs a failure of the tick unless it is the one told last.
    void TickFailed(const std::wstring& failure);

    CTrayPorts m_ports;
    std::wstring m_timerLibrary;
    CConfigFileParser::MenuMap m_menuItems;
    CConfigFileParser::StringMap m_initFunctions;
    CConfigFileParser::StringMap m_uninitFunctions;
    CConfigFileParser::StringMap m_langFunctions;
    std::wstring m_currentLanguage = L"1033";
    std::wstring m_configFile;
    std::wstring m_skinFile;
    std::wstring m_iconFile[3];
    std::wstring m_baseIcon[3];
    CNotifyIconRecord m_icon[3];
    std::wstring m_overlay[3];
    std::wstring m_pendingBalloonAction;
    // The tick's failure told last; "" while the tick works.
    std::wstring m_tickFailure;
    std::unique_ptr<CBubbleMessageMonitor> m_monitor;
    bool m_primaryRedrawn = false;
    bool m_initialized = false;
    bool m_ended = false;
    std::mutex m_menuLock;
    // Changes whenever the skin, the language or the product text may have.
    unsigned m_textGeneration = 1;
    // The host's browser windows by cookie. Cookies only grow, so a cookie
    // never names two windows; the windows still open close with the dialog.
    struct CBrowserCookies {
        CBrowserCookies() = default;
        CBrowserCookies(const CBrowserCookies&) = delete;
        CBrowserCookies& operator=(const CBrowserCookies&) = delete;
        ~CBrowserCookies();
        // Drops the cookies of windows the user has closed.
        void Prune();
        // Each window with the port that opened it.
        std::map<unsigned, IBrowserPort*> open;
        unsigned last = 0;
    };
    // The last member: its windows close before anything else goes.
    CBrowserCookies m_browserWindows;
};
