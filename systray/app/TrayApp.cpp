#include "systray/app/TrayApp.h"

#include "logging/LoggingSystem.h"
#include "platform/fs/FileIo.h"
#include "platform/fs/Paths.h"
#include "platform/session/DisplayProbe.h"
#include "platform/text/Utf.h"
#include "systray/boxes/TimedMessageBox.h"
#include "systray/comm/TrayCommServer.h"
#include "systray/dialog/BrowserPort.h"
#include "systray/dialog/SysTrayIconDlg.h"
#include "systray/dialog/WindowSystem.h"
#include "systray/folders/AgentFolders.h"
#include "systray/menu/MenuView.h"
#include "systray/menu/Spawner.h"
#include "systray/plugins/PluginLoader.h"
#include "systray/system/Elevation.h"
#include "systray/utils/TrayLock.h"
#include "systray/views/DBusNotifier.h"
#include "systray/views/QtBoxService.h"
#include "systray/views/QtMenuPopup.h"
#include "systray/views/QtTimers.h"
#include "systray/views/QtTrayShell.h"
#include "systray/views/ScreenInput.h"
#include "utilities/QvnException.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QSocketNotifier>
#include <QWidget>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

CLogger CSysTrayApp::logger("CSysTrayApp");

const char CSysTrayApp::kInterfaceFile[] = "/usr/share/dbus-1/interfaces/Wardline.SysTrayAppComm.xml";

namespace {

// The product word of the lock's name, whatever -p says.
constexpr char kLockProduct[] = "TalvoAgent";
constexpr wchar_t kDefaultProduct[] = L"TalvoAgent";

sigset_t StopSignals()
{
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    return stopSignals;
}

// The X server the tray will show itself on; "" when it shows itself on
// none (another Qt platform, or no display that answers).
std::string TrayXDisplay()
{
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const std::string name = platform ? std::string(platform).substr(0, std::string(platform).find_first_of(";:")) : "";
    const char* display = std::getenv("DISPLAY");
    if ((!name.empty() && name != "xcb") || !display || !*display || !Platform::WhyNoDisplay().empty())
        return std::string();
    return display;
}

// This program's own file; "" when the system does not tell.
std::string OwnProgram()
{
    char path[PATH_MAX] = {};
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// The start-up error boxes still open: the program waits for them before
// it ends, as a modal box would have held it.
bool AlertsOpen()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->objectName() == QLatin1String("trayAlert") && widget->isVisible())
            return true;
    return false;
}

void CloseAlerts()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->objectName() == QLatin1String("trayAlert"))
            widget->close();
}

} // namespace

int CSysTrayApp::Run(int argc, char** argv)
{
    const sigset_t stopSignals = StopSignals();
    if (::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0) {
        std::fprintf(stderr, "Traylamp: cannot block SIGTERM\n");
        return kExitFailed;
    }
    return InitInstance(argc, argv);
}

int CSysTrayApp::InitInstance(int argc, char** argv)
{
    const std::string xDisplay = TrayXDisplay();
    if (!xDisplay.empty())
        SysTray::HideStaleToolTips(xDisplay, SysTray::kStaleToolTipMs);
    for (int i = 1; i < argc; ++i)
        m_tokens.push_back(Platform::Utf8ToWide(argv[i]));
    m_commandLine.Parse(m_tokens);
    // Before anything is made or logged: a wrong option starts no tray.
    if (m_commandLine.HelpRequested()) {
        std::fputs(CTrayCommandLine::UsageText(), stdout);
        return kExitOk;
    }
    if (!m_commandLine.UnknownFlag().empty()) {
        std::fprintf(stderr, "Traylamp: unknown option %s\n%s", Platform::WideToUtf8(m_commandLine.UnknownFlag()).c_str(),
                     CTrayCommandLine::UsageText());
        return kExitUsage;
    }
    m_mode = m_commandLine.InspectRequested() ? SysTray::kModeInspect : SysTray::kModeNormal;
    SysTray::SelectAgentBaseFolder(m_mode);
    // Nothing logs before the log folder is known.
    std::wstring logs;
    try {
        logs = SysTray::GetAgentLogsFolder();
    } catch (const CQvnException& e) {
        std::fprintf(stderr, "Traylamp: no log folder (%s)\n", e.what());
        return kExitFailed;
    }
    if (logs.empty()) {
        std::fprintf(stderr, "Traylamp: no log folder\n");
        return kExitFailed;
    }
    CLoggingSystem::Instance().SetApplicationName(L"SysTrayApp", logs);
    // The user's log folder holds no configuration of the install's.
    CLoggingSystem::Instance().UseUserProgramConfiguration();
    QVN_TRACER(logger, "InitInstance");
    if (m_commandLine.RestartRequested()) {
        int elevation = CVistaUtils::kElevationDefault;
        CVistaUtils::GetElevationType(elevation);
        if (CVistaUtils::IsVistaOrLater() && elevation == CVistaUtils::kElevationLimited &&
            CVistaUtils::IsAdminUser(-1)) {
            // This process ends whatever happens: the elevated one takes over.
            const std::unique_ptr<ISpawner> spawner = ISpawner::Create();
            const int error = SysTray::RelaunchElevated(
                *spawner, SysTray::kPkexec, OwnProgram(),
                SysTray::ElevatedArguments(m_commandLine.CSeen(), m_commandLine.ConfigFile(), m_commandLine.PSeen(),
                                           m_commandLine.Product(), m_mode == SysTray::kModeInspect));
            return error == 0 ? kExitOk : kExitFailed;
        }
    }
    // The tray is only ever started as a program.
    if (m_commandLine.EmbeddingRequested())
        return kExitOk;
    if (m_commandLine.HasSwitch(L"RegServer"))
        return RegisterServer(true);
    if (m_commandLine.HasSwitch(L"UnregServer"))
        return RegisterServer(false);
    if (!m_commandLine.HasProduct()) {
        m_commandLine.SetProduct(kDefaultProduct);
        QVN_LOG(logger, DEBUG, L"Product Name not found, defaulting to TalvoAgent");
    }

    // The lock's folder must be this user's alone, and the lock is taken in
    // the very folder checked (OpenLockFolder).
    const std::string runtime = SysTray::OwnRuntimeFolder();
    std::string unsafe;
    const Platform::CFd runtimeFd = SysTray::OpenLockFolder(runtime, unsafe);
    if (!runtimeFd.Valid()) {
        QVN_LOG(logger, FATAL, L"The runtime folder cannot hold the single-instance lock: "
                                   << Platform::Utf8ToWide(unsafe) << L" - exiting.");
        std::fprintf(stderr, "Traylamp: %s\n", unsafe.c_str());
        return kExitFailed;
    }
    SysTray::CTrayInstanceLock lock;
    int error = 0;
    const std::string lockFile = runtime + "/" + SysTray::TrayLockFileName(kLockProduct);
    switch (lock.AcquireIn(runtimeFd.Get(), SysTray::TrayLockFileName(kLockProduct), error)) {
    case SysTray::CTrayInstanceLock::Acquired:
        break;
    case SysTray::CTrayInstanceLock::HeldElsewhere:
        QVN_LOG(logger, WARN, L"Another instance of the application is already running, quitting.");
        return kExitOk;
    case SysTray::CTrayInstanceLock::Failed:
        QVN_LOG(logger, FATAL, L"Cannot take the single-instance lock " << Platform::Utf8ToWide(lockFile) << L": "
                                                                      << Platform::Utf8ToWide(std::strerror(error))
                                                                      << L" - exiting.");
        std::fprintf(stderr, "Traylamp: cannot take the lock %s: %s\n", lockFile.c_str(), std::strerror(error));
        return kExitFailed;
    }
    const std::string noDisplay = Platform::WhyNoDisplay();
    if (!noDisplay.empty()) {
        QVN_LOG(logger, FATAL, L"No desktop to show the tray on: " << Platform::Utf8ToWide(noDisplay)
                                                                   << L" - exiting.");
        std::fprintf(stderr, "Traylamp: %s\n", noDisplay.c_str());
        return kExitFailed;
    }
    return RunDialog(argc > 0 ? argv[0] : nullptr);
}

int CSysTrayApp::RegisterServer(bool install)
{
    const std::string path = Platform::RootedPath(kInterfaceFile);
    const wchar_t* what = install ? L"-RegServer" : L"-UnregServer";
    if (::geteuid() != 0) {
        QVN_LOG(logger, ERROR, what << L" refused: installing the interface needs root.");
        std::fprintf(stderr, "Traylamp: %ls needs root\n", what);
        return kExitFailed;
    }
    if (!install) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            const int error = errno;
            QVN_LOG(logger, ERROR, L"Cannot remove " << Platform::Utf8ToWide(path) << L": "
                                                     << Platform::Utf8ToWide(std::strerror(error)));
            std::fprintf(stderr, "Traylamp: cannot remove %s: %s\n", path.c_str(), std::strerror(error));
            return kExitFailed;
        }
        QVN_LOG(logger, INFO, L"Removed the interface file " << Platform::Utf8ToWide(path));
        return kExitOk;
    }
    const std::string xml = CTrayCommServer::InterfaceXml();
    const std::string folder = path.substr(0, path.rfind('/'));
    if (xml.empty() || !Platform::MakeDirs(folder, 0755) || !Platform::WriteFileAtomically(path, xml)) {
        const int error = xml.empty() ? 0 : errno;
        const std::string why = xml.empty() ? std::string("no interface description") : std::strerror(error);
        QVN_LOG(logger, ERROR, L"Cannot install " << Platform::Utf8ToWide(path) << L": " << Platform::Utf8ToWide(why));
        std::fprintf(stderr, "Traylamp: cannot install %s: %s\n", path.c_str(), why.c_str());
        return kExitFailed;
    }
    QVN_LOG(logger, INFO, L"Installed the interface file " << Platform::Utf8ToWide(path));
    return kExitOk;
}

namespace {

// SIGTERM and SIGINT (blocked since the start) read from a signalfd in the
// loop: message 20001.
class CStopSignal {
public:
    explicit CStopSignal(std::function<void()> stop) : m_stop(std::move(stop))
    {
        const sigset_t stopSignals = StopSignals();
        m_fd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
        if (m_fd < 0) {
            QVN_LOG(CSysTrayApp::logger, ERROR, L"Cannot watch SIGTERM: " << Platform::Utf8ToWide(std::strerror(errno)));
            return;
        }
        m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { Read(); });
    }
    ~CStopSignal()
    {
        m_notifier.reset();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    CStopSignal(const CStopSignal&) = delete;
    CStopSignal& operator=(const CStopSignal&) = delete;

private:
    void Read()
    {
        signalfd_siginfo info{};
        while (::read(m_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        }
        QVN_LOG(CSysTrayApp::logger, INFO, L"Asked to stop; closing the tray.");
        m_stop();
    }

    std::function<void()> m_stop;
    int m_fd = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

// The controller's ports on the display, each forwarding what the desktop
// does to the controller once there is one.
struct CTrayDisplay {
    CSysTrayIconDlg* dialog = nullptr;
    std::unique_ptr<IMenuView> menu = IMenuView::Create();
    CQtTrayShell shell{[this](int icon, unsigned message) { Click(icon, message); },
                       [this] {
                           if (dialog)
                               dialog->OnTaskBarCreated();
                       }};
    CQtMenuPopup popup{*menu, [this] { return dialog && dialog->OnPrimaryRightClick(); },
                       [this](uint32_t command) {
                           if (dialog)
                               dialog->OnCmdMsg(command);
                       }};
    CQtBoxService boxes;
    CQtTimers timers;
    CDBusNotifier notifier{QDBusConnection::sessionBus(), [this] { Click(1, CSysTrayIconDlg::kBalloonClicked); }};
    std::unique_ptr<IPluginLoader> loader = IPluginLoader::Create();
    std::unique_ptr<ISpawner> spawner = ISpawner::Create();
    std::unique_ptr<IBoxViews> boxViews = IBoxViews::Create();
    std::unique_ptr<IWindowSystem> windows = IWindowSystem::Create();
    std::unique_ptr<IBrowserPort> browser = IBrowserPort::Create();

    CTrayDisplay()
    {
        shell.SetPopup(&popup);
        timers.SetPump([this] {
            if (dialog)
                dialog->PumpTimers();
        });
    }
    CTrayPorts Ports()
    {
        CTrayPorts ports{shell, *menu, boxes, *loader, *spawner, timers};
        ports.notifier = &notifier;
        ports.boxViews = boxViews.get();
        ports.windows = windows.get();
        ports.browser = browser.get();
        return ports;
    }
    void Click(int icon, unsigned message)
    {
        if (!dialog)
            return;
        if (icon == 1)
            dialog->OnTrayNotificationForFirstIcon(icon, message);
        else if (icon == 2)
            dialog->OnTrayNotificationForSecondIcon(icon, message);
        else if (icon == 3)
            dialog->OnTrayNotificationForThirdIcon(icon, message);
    }
};

} // namespace

int CSysTrayApp::RunDialog(char* programName)
{
    // Qt sees none of our arguments: they never choose its plug-ins or
    // platform.
    static char fallbackName[] = "Traylamp";
    int qtArgc = 1;
    char* qtArgv[] = {programName ? programName : fallbackName, nullptr};
    QApplication app(qtArgc, qtArgv);
    app.setQuitOnLastWindowClosed(false);

    CTrayCommServer server;
    std::string error;
    if (!server.Listen(SysTray::OwnRuntimeFolder(), error))
        QVN_LOG(logger, ERROR, L"The host's interface cannot be served: " << Platform::Utf8ToWide(error)
                                                                          << L"; the tray runs without it.");
    CTrayDisplay display;
    QVN_LOG(logger, DEBUG, L"Creating the main application dialog.");
    auto dialog = std::make_unique<CSysTrayIconDlg>(m_commandLine.ConfigFile(), display.Ports());
    display.dialog = dialog.get();
    server.SetDialog(dialog.get());

    bool closedBySignal = false;
    CStopSignal stop([&] {
        closedBySignal = true;
        if (dialog && !dialog->HasEnded())
            dialog->OnCloseSysTray();
        CloseAlerts();
    });
    // Whatever ended the controller (a signal, a host call, a failed
    // re-initialisation), the loop ends once it is idle again.
    // It reads `dialog` by reference: it is cut before `dialog` goes, not
    // left until `app` does.
    const QMetaObject::Connection idle = QObject::connect(
        QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, &app, [&] {
            if (dialog && dialog->HasEnded() && !AlertsOpen())
                QCoreApplication::exit(0);
        });

    dialog->InitializeDialog();
    const bool started = dialog->IsInitialized();
    if (!dialog->HasEnded() || AlertsOpen())
        app.exec();
    QObject::disconnect(idle);
    // A normal end: the tray had started and was closed (a stop during a
    // re-initialisation included); a start that failed is no normal end.
    const bool ended = dialog->IsInitialized() || (started && closedBySignal);

    server.SetDialog(nullptr);
    display.dialog = nullptr;
    dialog.reset();
    if (!ended)
        QVN_LOG(logger, ERROR, (started ? L"The tray could not start again" : L"The tray could not start")
                                   << L"; see the lines above.");
    return ended ? kExitOk : kExitFailed;
}
