// The service host's requests that come as small XML documents: a timed
// box, a balloon, a window message and a window to bring forward. Other
// programs' windows take no window messages here (error 120); bringing one
// forward is asking the window manager, on a short-lived thread.
#include "platform/text/TextUtil.h"
#include "platform/text/WinError.h"
#include "platform/xml/Markup.h"
#include "systray/boxes/BubbleMessageMonitor.h"
#include "systray/boxes/TimedMessageBox.h"
#include "systray/dialog/SysTrayIconDlg.h"
#include "systray/dialog/WindowSystem.h"

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace {

CLogger& Log() { return CSysTrayIconDlg::logger; }

// A decimal number in [low, high], blanks around it allowed; false for
// anything else.
bool ParseDecimal(const std::wstring& text, int64_t low, int64_t high, int64_t& value)
{
    const std::wstring t = Platform::Trim(text);
    std::size_t i = 0;
    const bool negative = !t.empty() && t[0] == L'-';
    if (!t.empty() && (t[0] == L'-' || t[0] == L'+'))
        ++i;
    if (i == t.size())
        return false;
    int64_t v = 0;
    for (; i < t.size(); ++i) {
        if (t[i] < L'0' || t[i] > L'9')
            return false;
        const int digit = t[i] - L'0';
        if (v > (INT64_MAX - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    v = negative ? -v : v;
    if (v < low || v > high)
        return false;
    value = v;
    return true;
}

// The next element `name` after the one found before, as a decimal field:
// absent or blank keeps `value`; a text that is no number in range keeps it
// too, with a line saying so.
template <typename T>
void ReadNumber(CMarkup& xml, const wchar_t* request, const wchar_t* name, int64_t low, int64_t high, T& value)
{
    if (!xml.FindElem(name))
        return;
    const std::wstring text = xml.GetData();
    int64_t parsed = 0;
    if (Platform::Trim(text).empty())
        return;
    if (ParseDecimal(text, low, high, parsed))
        value = static_cast<T>(parsed);
    else
        QVN_LOG(Log(), WARN,
                request << L" : " << name << L" is not a decimal number in range; " << value << L" is used.");
}

// The next element `name` after the one found before; false when absent.
bool ReadText(CMarkup& xml, const wchar_t* name, std::wstring& text)
{
    if (!xml.FindElem(name))
        return false;
    text = xml.GetData();
    return true;
}

// A message text with the following Param elements, each as "|value".
std::wstring MessageWithParams(CMarkup& xml, const std::wstring& message)
{
    std::wstring params;
    while (xml.FindElem(L"Param"))
        params += L"|" + xml.GetData();
    // A lone "|" names no argument.
    return params.size() > 1 ? message + params : message;
}

// Enters the request's "WardkeepMessage" element.
bool EnterRequest(CMarkup& xml, const std::wstring& request)
{
    return xml.SetDoc(request) && xml.FindElem(L"WardkeepMessage") && xml.IntoElem();
}

// The foreground searches run detached; once the program is ending
// (exit handlers, then the loggers' destruction) none of them logs again.
struct CExitGate {
    std::mutex lock;
    bool closed = false;
    // Processes searched for: each search holds a thread and a display
    // connection for up to 20 s, so a burst of requests is bounded, and a
    // process already searched for gets no second search.
    std::set<int64_t> searching;
};

constexpr int kMaxSearches = 16;

CExitGate& Gate()
{
    // Never destroyed: a search may still look at it during the exit.
    static CExitGate* const gate = [] {
        auto* made = new CExitGate();
        std::atexit([] {
            std::lock_guard<std::mutex> hold(Gate().lock);
            Gate().closed = true;
        });
        return made;
    }();
    return *gate;
}

template <typename F>
bool WhileRunning(F&& f)
{
    CExitGate& gate = Gate();
    std::lock_guard<std::mutex> hold(gate.lock);
    if (gate.closed)
        return false;
    f();
    return true;
}

bool TakeSearchSlot(int64_t pid)
{
    CExitGate& gate = Gate();
    std::lock_guard<std::mutex> hold(gate.lock);
    if (gate.searching.count(pid) != 0) {
        QVN_LOG(Log(), DEBUG,
                L"SetWindowToForeground : the search for Pid " << pid
                                                               << L" is running already; no second one is started.");
        return false;
    }
    if (gate.searching.size() >= static_cast<std::size_t>(kMaxSearches)) {
        QVN_LOG(Log(), ERROR,
                L"SetWindowToForeground : " << kMaxSearches << L" searches are running; the one for Pid " << pid
                                            << L" is not started.");
        return false;
    }
    gate.searching.insert(pid);
    return true;
}

void EndSearch(int64_t pid, bool ran = true)
{
    CExitGate& gate = Gate();
    std::lock_guard<std::mutex> hold(gate.lock);
    gate.searching.erase(pid);
    if (ran && !gate.closed)
        QVN_LOG(Log(), DEBUG, L"Foreground search for Pid " << pid << L" ended");
}

void LogNoDisplay(int64_t pid)
{
    QVN_LOG(Log(), ERROR,
            L"SetWindowToForeground : no X display to look for the window of Pid "
                << pid << L" on. Error Code: " << Platform::ERROR_CALL_NOT_IMPLEMENTED);
}

void StartForegroundSearch(IWindowSystem* port, int64_t pid)
{
    QVN_LOG(Log(), DEBUG, L"Setting window to foreground with Pid " << pid);
    if (!port) {
        LogNoDisplay(pid);
        return;
    }
    if (!TakeSearchSlot(pid))
        return;
    // The thread opens its own connection: a stalled X server then stalls
    // only it, never the tray's thread, and it keeps nothing of the dialog
    // or its ports.
    IWindowSystem::CConnector connect = port->Connector();
    try {
        std::thread([pid, connect = std::move(connect)] {
            const std::unique_ptr<IWindowSystem> windows = connect();
            if (!windows) {
                WhileRunning([pid] { LogNoDisplay(pid); });
                EndSearch(pid, false);
                return;
            }
            SysTray::ForegroundRetryThread(*windows, pid, [](int ms) {
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            });
            // Ended before the connection closes: a closed one means an ended search.
            EndSearch(pid);
        }).detach();
    } catch (const std::system_error& e) {
        QVN_LOG(Log(), ERROR, L"SetWindowToForeground : the thread could not be started: " << e.what());
        EndSearch(pid, false);
    }
}

} // namespace

namespace SysTray {

bool EnumWindowsSetForeground(IWindowSystem& windows, int64_t pid)
{
    const uint64_t window = windows.FindWindowOfProcess(pid);
    if (window == 0)
        return false;
    WhileRunning([] { QVN_LOG(Log(), DEBUG, L"Found Process to bring to Foreground"); });
    if (!windows.Activate(window))
        WhileRunning([&] {
            QVN_LOG(Log(), ERROR,
                    L"SetWindowToForeground : the window manager could not be asked to activate the window of Pid "
                        << pid);
        });
    return true;
}

bool ForegroundRetryThread(IWindowSystem& windows, int64_t pid, const std::function<void(int)>& wait)
{
    for (int look = 1;; ++look) {
        if (!WhileRunning([] {}))
            return false;
        if (EnumWindowsSetForeground(windows, pid))
            return true;
        if (look == kForegroundLooks)
            break;
        wait(kForegroundWaitMs);
    }
    WhileRunning([&] { QVN_LOG(Log(), DEBUG, L"No window of Pid " << pid << L" to bring to foreground"); });
    return false;
}

} // namespace SysTray

bool CSysTrayIconDlg::ShowDialogBox(const std::wstring& request, std::function<void(int)> answer)
{
    QVN_TRACER(logger, "CSysTrayIconDlg::ShowDialogBox");
    CMarkup xml;
    if (!EnterRequest(xml, request)) {
        QVN_LOG(logger, ERROR, L"ShowDialogBox : Invalid XML DOM.");
        return false;
    }
    // Each field is looked for after the one found before, so a field out
    // of order is lost: a Message placed before the Title is not read.
    CTimedMessageBox::CRequest box;
    std::wstring title, message, button1, button2, onTop;
    ReadText(xml, L"DialogClass", box.dialogClass);
    ReadText(xml, L"Title", title);
    ReadText(xml, L"Message", message);
    message = MessageWithParams(xml, message);
    ReadText(xml, L"Button1", button1);
    ReadText(xml, L"Button2", button2);
    ReadNumber(xml, L"ShowDialogBox", L"DefaultButton", INT_MIN, INT_MAX, box.defaultButton);
    // Only an explicit "TRUE" keeps the box above other windows.
    if (ReadText(xml, L"WindowOnTop", onTop))
        box.topmost = Platform::AsciiLower(Platform::Trim(onTop)) == L"true" ? 1 : 0;
    ReadNumber(xml, L"ShowDialogBox", L"Timeout", 0, UINT32_MAX, box.timeoutMs);
    ReadNumber(xml, L"ShowDialogBox", L"Flags", 0, UINT32_MAX, box.flags);
    box.title = TranslateStatusText(title);
    box.message = TranslateStatusText(message);
    box.button1 = TranslateStatusText(button1);
    box.button2 = TranslateStatusText(button2);
    if (!m_ports.boxViews) {
        QVN_LOG(logger, ERROR, L"ShowDialogBox : no box windows on this desktop; the request is answered -1.");
        if (answer)
            answer(CTimedMessageBox::kFailed);
        return true;
    }
    CTimedMessageBox::TimedMessageBox(*m_ports.boxViews, box, std::move(answer), m_ports.skinFolders);
    return true;
}

bool CSysTrayIconDlg::ShowBubbleNotification(const std::wstring& request)
{
    QVN_TRACER(logger, "CSysTrayIconDlg::ShowBubbleNotification");
    CMarkup xml;
    // An unreadable request has no message: no balloon shows.
    if (!EnterRequest(xml, request)) {
        QVN_LOG(logger, ERROR, L"ShowBubbleNotification : Invalid XML DOM.");
        return false;
    }
    std::wstring title, message, action;
    ReadText(xml, L"Title", title);
    ReadText(xml, L"Message", message);
    message = MessageWithParams(xml, message);
    unsigned timeoutMs = 10000, infoFlags = 0;
    ReadNumber(xml, L"ShowBubbleNotification", L"Timeout", 0, UINT32_MAX, timeoutMs);
    ReadNumber(xml, L"ShowBubbleNotification", L"InfoFlags", 0, UINT32_MAX, infoFlags);
    if (ReadText(xml, L"Action", action))
        SetPendingBalloonAction(action);
    return ShowBubble(TranslateStatusText(title), TranslateStatusText(message), timeoutMs, infoFlags);
}

void CSysTrayIconDlg::SendWindowsMessage(const std::wstring& request, std::wstring& result)
{
    QVN_TRACER(logger, "CSysTrayIconDlg::SendWindowsMessage");
    CMarkup xml;
    if (!xml.SetDoc(request) || !xml.FindElem()) {
        QVN_LOG(logger, ERROR, L"SendWindowsMessage : Invalid XML DOM.");
        return;
    }
    int64_t message = 0;
    try {
        // Absent numbers read as 0; a text that is none is a bad request.
        const wchar_t* bad = nullptr;
        int64_t number = 0;
        for (const wchar_t* name : {L"WPARAM", L"ProcessID", L"ChildID", L"Message"}) {
            const std::wstring text = xml.GetAttrib(name);
            if (!Platform::Trim(text).empty() && !ParseDecimal(text, INT64_MIN + 1, INT64_MAX, number))
                bad = name;
        }
        const std::wstring lparam = xml.GetAttrib(L"LPARAM");
        if (Platform::AsciiLower(xml.GetAttrib(L"LPARAM_type")) == L"int" && !Platform::Trim(lparam).empty() &&
            !ParseDecimal(lparam, INT64_MIN + 1, INT64_MAX, number))
            bad = L"LPARAM";
        if (bad) {
            QVN_LOG(logger, ERROR, L"SendWindowsMessage : XML Exception.");
            QVN_LOG(logger, ERROR, L"SendWindowsMessage : " << bad << L" is not a decimal number.");
            return;
        }
        ParseDecimal(xml.GetAttrib(L"Message"), INT64_MIN + 1, INT64_MAX, message);
    } catch (const std::exception&) {
        QVN_LOG(logger, ERROR, L"SendWindowsMessage : XML Exception.");
        return;
    }
    QVN_LOG(logger, ERROR,
            L"SendWindowsMessage : window message " << message
                << L" not sent: other programs' windows take no messages on this desktop. Error Code: "
                << Platform::ERROR_CALL_NOT_IMPLEMENTED);
    result = L"FALSE";
    QVN_LOG(logger, DEBUG, L"Returning " << result << L" from SendWindows Message.");
}

int CSysTrayIconDlg::SetWindowToForeground(const std::wstring& request)
{
    QVN_TRACER(logger, "CSysTrayIconDlg::SetWindowToForeground");
    CMarkup xml;
    if (!xml.SetDoc(request) || !xml.FindElem()) {
        QVN_LOG(logger, ERROR, L"SetWindowToForeground : Invalid XML DOM.");
        return 0;
    }
    int64_t pid = 0;
    try {
        const std::wstring text = xml.GetAttrib(L"ProcessID");
        if (!Platform::Trim(text).empty() && !ParseDecimal(text, 0, INT32_MAX, pid)) {
            QVN_LOG(logger, ERROR, L"SetWindowToForeground : XML Exception.");
            QVN_LOG(logger, ERROR, L"SetWindowToForeground : ProcessID is not a process id.");
        }
    } catch (const std::exception&) {
        QVN_LOG(logger, ERROR, L"SetWindowToForeground : XML Exception.");
    }
    if (pid != 0)
        StartForegroundSearch(m_ports.windows, pid);
    return 0;
}

bool CSysTrayIconDlg::StartBubbleMessageMonitor(unsigned ms)
{
    if (!m_monitor)
        m_monitor = std::make_unique<CBubbleMessageMonitor>();
    // The monitor counts in int: longer asks watch as long as it can.
    return m_monitor->Start(ms > static_cast<unsigned>(INT_MAX) ? INT_MAX : static_cast<int>(ms));
}

void CSysTrayIconDlg::StopBubbleMessageMonitor()
{
    if (m_monitor)
        m_monitor->Stop();
}
