#include "systray/browser/BrowserWindows.h"

#include "logging/Logger.h"
#include "systray/browser/BrowserPage.h"

#include <QApplication>
#include <QDialog>
#include <QQuickWindow>
#include <QScreen>
#include <QThread>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <algorithm>
#include <cstdlib>
#include <unistd.h>

namespace {

CLogger s_browserWindowsLogger("CBrowserWindows");

constexpr uint32_t kInvalidParameter = 87;
constexpr uint32_t kAlreadyExists = 183;
constexpr uint32_t kNotImplemented = 120;

std::wstring W(const QString& text) { return text.toStdWString(); }

// What of an address may be logged: no user information, query or
// fragment (they may carry a session's secrets).
std::wstring Loggable(const QUrl& url)
{
    return W(url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment));
}

bool IsWebScheme(const QString& scheme)
{
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

bool OnGuiThread()
{
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

constexpr char kSandboxVar[] = "QTWEBENGINE_DISABLE_SANDBOX";

} // namespace

bool CBrowserWindows::TurnsSandboxOff(uid_t euid, const char* current)
{
    return euid == 0 && current == nullptr;
}

std::vector<std::string> CBrowserWindows::ProcessEnvironment(uid_t euid)
{
    // The tray's icons, menus and boxes are drawn without OpenGL, and its
    // web pages are small: a platform that loads its OpenGL integration
    // (X11's GLX, the offscreen platform's when a display is set) loads the
    // machine's graphics driver into every user's tray for nothing.
    std::vector<std::string> settings = {"QT_XCB_GL_INTEGRATION=none", "QT_QPA_OFFSCREEN_NO_GLX=1"};
    // Chromium refuses to run as root with its sandbox; a root session (a
    // test, a rescue desktop) would lose the whole program otherwise.
    if (TurnsSandboxOff(euid, std::getenv(kSandboxVar)))
        settings.push_back(std::string(kSandboxVar) + "=1");
    return settings;
}

void CBrowserWindows::PrepareProcess()
{
    for (const std::string& setting : ProcessEnvironment(::geteuid())) {
        const std::size_t equals = setting.find('=');
        ::setenv(setting.substr(0, equals).c_str(), setting.c_str() + equals + 1, 0);
    }
    PrepareApplication();
}

void CBrowserWindows::PrepareApplication()
{
    // The web engine asks, when it is loaded, for OpenGL views: Qt Quick's
    // software renderer draws the pages instead (Chromium then composites
    // them in software too, as it finds no OpenGL). Its attempt at a shared
    // context when the application starts fails without the platform's
    // OpenGL integration, with one line of Qt's on stderr.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

CBrowserWindows::CBrowserWindows()
{
    if (::geteuid() == 0 && qEnvironmentVariableIsSet(kSandboxVar))
        QVN_LOG(s_browserWindowsLogger, WARN, L"Running as root: the browser windows run without the web engine's sandbox");
}

CBrowserWindows::~CBrowserWindows()
{
    // The event loop has ended: no page's box is on the stack, so the views
    // go now (a view must not outlive the application). One whose box
    // still is goes when the box returns.
    Prune();
    for (auto& [name, view] : m_views)
        m_closing.push_back(view);
    for (QPointer<QWebEngineView>& view : m_closing) {
        auto* page = view ? dynamic_cast<CBrowserPage*>(view->page()) : nullptr;
        if (page && page->BoxOpen())
            Dispose(view);
        else
            delete view.data();
    }
}

QUrl CBrowserWindows::Address(const std::wstring& url, std::wstring& why)
{
    const QUrl address(QString::fromStdWString(url), QUrl::StrictMode);
    const QString scheme = address.scheme();
    if (!address.isValid() || address.isRelative()) {
        why = L"not a valid absolute address";
        return QUrl();
    }
    // The host's text must never open the user's own files (or anything
    // but a web page) in a window on the user's desktop.
    if (!IsWebScheme(scheme)) {
        why = L"only http and https addresses are opened, not " + W(scheme);
        return QUrl();
    }
    if (address.host().isEmpty()) {
        why = L"no host";
        return QUrl();
    }
    return address;
}

uint32_t CBrowserWindows::Open(const std::wstring& url, int x, int y, int width, int height, unsigned window)
{
    if (!OnGuiThread()) {
        QVN_LOG(s_browserWindowsLogger, ERROR, L"[CBrowserWindows::Open] Called off the GUI thread: window " << window << L" refused");
        return kNotImplemented;
    }
    std::wstring why;
    const QUrl address = Address(url, why);
    if (address.isEmpty()) {
        QVN_LOG(s_browserWindowsLogger, ERROR,
                L"[CBrowserWindows::Open] Address refused (" << why << L"): " << Loggable(QUrl(QString::fromStdWString(url))));
        return kInvalidParameter;
    }
    Prune();
    if (m_views.count(window)) {
        QVN_LOG(s_browserWindowsLogger, ERROR, L"[CBrowserWindows::Open] Window " << window << L" is open already");
        return kAlreadyExists;
    }
    auto* view = new QWebEngineView;
    view->setPage(new CBrowserPage(view));
    // A page's links to schemes that other programs on the desktop handle
    // (mail, remote shells, file managers) go nowhere. Chromium itself
    // keeps a web page from opening local files or data addresses.
    view->settings()->setUnknownUrlSchemePolicy(QWebEngineSettings::DisallowUnknownUrlSchemes);
    view->setObjectName(QStringLiteral("browser%1").arg(window));
    // The user may close it too: the entry's pointer then turns null.
    view->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(view, &QWebEngineView::titleChanged, view, &QWidget::setWindowTitle);
    view->setWindowTitle(address.host());
    view->move(x, y);
    view->resize(width, height);
    view->load(address);
    m_views[window] = view;
    view->show();
    view->raise();
    view->activateWindow();
    QVN_LOG(s_browserWindowsLogger, DEBUG, L"[CBrowserWindows::Open] Window " << window << L" on " << Loggable(address));
    return 0;
}

bool CBrowserWindows::Close(unsigned window)
{
    if (!OnGuiThread()) {
        QVN_LOG(s_browserWindowsLogger, ERROR, L"[CBrowserWindows::Close] Called off the GUI thread: window " << window << L" left open");
        return false;
    }
    auto found = m_views.find(window);
    if (found == m_views.end())
        return false;
    QPointer<QWebEngineView> view = found->second;
    m_views.erase(found);
    if (!view)
        return false;
    // The host's close may arrive in the nested loop of a box of this very
    // page (an alert, a file picker): the view is not deleted under it.
    Dispose(view);
    m_closing.push_back(view);
    return true;
}

bool CBrowserWindows::IsOpen(unsigned window) const
{
    if (!OnGuiThread()) {
        QVN_LOG(s_browserWindowsLogger, ERROR, L"[CBrowserWindows::IsOpen] Called off the GUI thread: window " << window);
        return false;
    }
    const auto found = m_views.find(window);
    return found != m_views.end() && found->second;
}

void CBrowserWindows::Dispose(QWebEngineView* view)
{
    view->hide();
    for (QDialog* box : view->findChildren<QDialog*>())
        if (box->isVisible())
            box->reject();
    if (auto* page = dynamic_cast<CBrowserPage*>(view->page()))
        page->DeleteViewWhenIdle(view);
    else
        view->deleteLater();
}

void CBrowserWindows::Prune()
{
    for (auto it = m_views.begin(); it != m_views.end();)
        it = it->second ? std::next(it) : m_views.erase(it);
    m_closing.erase(std::remove_if(m_closing.begin(), m_closing.end(),
                                   [](const QPointer<QWebEngineView>& view) { return view.isNull(); }),
                    m_closing.end());
}

bool CBrowserWindows::ScreenArea(int& left, int& top, int& width, int& height) const
{
    if (!OnGuiThread()) {
        QVN_LOG(s_browserWindowsLogger, ERROR, L"[CBrowserWindows::ScreenArea] Called off the GUI thread");
        return false;
    }
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return false;
    const QRect area = screen->geometry();
    left = area.x();
    top = area.y();
    width = area.width();
    height = area.height();
    return width > 0 && height > 0;
}

std::unique_ptr<IBrowserPort> IBrowserPort::Create()
{
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
        QVN_LOG(s_browserWindowsLogger, ERROR, L"[IBrowserPort::Create] No widget application: no browser windows");
        return nullptr;
    }
    return std::make_unique<CBrowserWindows>();
}
