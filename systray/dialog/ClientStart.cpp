// The host's browser windows and the start of the client's own program.
#include "platform/text/Utf.h"
#include "platform/text/WinError.h"
#include "systray/dialog/BrowserPort.h"
#include "systray/dialog/SysTrayIconDlg.h"
#include "platform/fs/Paths.h"
#include "systray/folders/AgentFolders.h"
#include "systray/menu/Spawner.h"

#include <cstdint>
#include <unistd.h>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

enum : unsigned { kHide = 0, kShowNormal = 5 };

// The window's share of the screen: 17/20 of each side, after the division.
int Share(int side) { return side / 20 * 17; }

// The system's text of an error code, without its line break.
std::wstring ErrorText(uint32_t code)
{
    std::wstring text = Platform::Win32ErrorText(code);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r'))
        text.pop_back();
    return text;
}

// The next cookie: above every one given before (0 is no window).
unsigned NextCookie(unsigned last, const std::map<unsigned, IBrowserPort*>& open)
{
    unsigned cookie = last + 1;
    while (cookie == 0 || open.count(cookie))
        ++cookie;
    return cookie;
}

std::wstring Joined(const std::wstring& folder, const std::wstring& name)
{
    if (folder.empty() || folder.back() == L'/')
        return folder + name;
    return folder + L"/" + name;
}

std::wstring ParentFolder(const std::wstring& path)
{
    const std::size_t slash = path.rfind(L'/');
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

// The parameter text as words split at blanks (spaces and tabs); nothing
// else is interpreted: no quotes, no escapes, no shell.
std::vector<std::string> Words(const std::wstring& text)
{
    std::vector<std::string> words;
    std::wstring word;
    for (wchar_t c : text + L" ") {
        if (c != L' ' && c != L'\t') {
            word += c;
        } else if (!word.empty()) {
            words.push_back(Platform::WideToUtf8(word));
            word.clear();
        }
    }
    return words;
}

} // namespace

CSysTrayIconDlg::CBrowserCookies::~CBrowserCookies()
{
    for (const auto& [cookie, port] : open)
        port->Close(cookie);
}

void CSysTrayIconDlg::CBrowserCookies::Prune()
{
    for (auto it = open.begin(); it != open.end();)
        it = it->second->IsOpen(it->first) ? std::next(it) : open.erase(it);
}

unsigned CSysTrayIconDlg::ShowBrowserWnd(unsigned show, const std::wstring& url, unsigned cookie)
{
    if (show == kHide) {
        QVN_LOG(logger, DEBUG, L"Closing browser window");
        auto found = m_browserWindows.open.find(cookie);
        if (found != m_browserWindows.open.end()) {
            found->second->Close(cookie);
            m_browserWindows.open.erase(found);
        }
        return 0;
    }
    if (show != kShowNormal)
        return 0;

    QVN_LOG(logger, DEBUG, L"Launching iexplore.exe from ShowBrowserWnd");
    m_browserWindows.Prune();
    IBrowserPort* port = m_ports.browser;
    uint32_t error = port ? Platform::ERROR_SUCCESS : Platform::ERROR_CALL_NOT_IMPLEMENTED;
    int screenLeft = 0, screenTop = 0, screenWidth = 0, screenHeight = 0;
    if (!error && !port->ScreenArea(screenLeft, screenTop, screenWidth, screenHeight))
        error = Platform::ERROR_NOT_SUPPORTED;
    const unsigned next = NextCookie(m_browserWindows.last, m_browserWindows.open);
    if (!error) {
        // Centred on the screen, which need not be the desktop's top left.
        const int width = Share(screenWidth), height = Share(screenHeight);
        error = port->Open(url, screenLeft + (screenWidth - width) / 2, screenTop + (screenHeight - height) / 2, width,
                           height, next);
    }
    if (error) {
        QVN_LOG(logger, ERROR, L"CoCreateInstance for CLSID_InternetExplorer failed with hr = "
                                   << error << L" , error msg = " << ErrorText(error) << L" ,Method: ShowBrowserWnd");
        return 0;
    }
    m_browserWindows.last = next;
    m_browserWindows.open[next] = port;
    return next;
}

bool CSysTrayIconDlg::StartUI(const std::wstring& parameter)
{
    QVN_TRACER(logger, "CSysTrayIconDlg::StartUI");
    const std::wstring installDir = Platform::ForwardSlashes(SysTray::ReadCorrivonValue(L"InstallDir"));
    std::wstring program = Platform::ForwardSlashes(SysTray::ReadCorrivonValue(L"ClientExePath"));
    if (program.empty() && !installDir.empty())
        program = Joined(installDir, L"PlexaraClient/Zentro");
    // A relative name would be looked for wherever the tray happens to run.
    if (program.empty() || program[0] != L'/') {
        QVN_LOG(logger, ERROR, L"StartUI: no absolute client program path (ClientExePath \""
                                   << program << L"\", InstallDir \"" << installDir << L"\")");
        return false;
    }
    const std::wstring folder = installDir.empty() ? ParentFolder(program) : installDir;
    if (folder[0] != L'/') {
        QVN_LOG(logger, ERROR, L"StartUI: the install folder \"" << folder << L"\" is not absolute");
        return false;
    }
    const std::vector<std::string> args = Words(parameter);
    // The parameters are the host's and may carry secrets: only their count.
    QVN_LOG(logger, DEBUG, L"StartUI: starting " << program << L" with " << args.size() << L" argument(s) in "
                                                  << folder);
    const std::string path = Platform::WideToUtf8(program);
    // The client belongs on the signed-in user's desktop, as that user. A
    // tray of the user's own is that already; a tray run as root (elevated
    // with -restart, or started by root) starts it as the desktop's user
    // with that session's environment, never as root. With nobody signed
    // in, the tray's own rights are all there are.
    Platform::InteractiveUser user;
    Platform::Environment session;
    if (::geteuid() == 0 && DesktopUser(user, session) && user.uid != 0) {
        QVN_LOG(logger, DEBUG, L"StartUI: starting the client as the desktop's user "
                                   << Platform::Utf8ToWide(user.name));
        if (!m_ports.spawner.SpawnAsUser(user, session, path, args, Platform::WideToUtf8(folder))) {
            QVN_LOG(logger, ERROR, L"StartUI: the client program " << program << L" could not be started");
            return false;
        }
        return true;
    }
    if (!m_ports.spawner.Spawn(path, path, args, Platform::WideToUtf8(folder))) {
        QVN_LOG(logger, ERROR, L"StartUI: the client program " << program << L" could not be started");
        return false;
    }
    return true;
}

bool CSysTrayIconDlg::DesktopUser(Platform::InteractiveUser& user, Platform::Environment& session)
{
    if (m_ports.desktopUser)
        return m_ports.desktopUser(user, session);
    if (!Platform::GetInteractiveUser(user))
        return false;
    Platform::GetSessionEnvironment(user, session);
    return true;
}
