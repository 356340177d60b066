#include "host/core/TrayForward.h"

#include "logging/Logger.h"
#include "platform/process/ImpersonateThread.h"
#include "platform/session/Account.h"
#include "platform/text/Utf.h"
#include "platform/xml/Markup.h"
#include "systray/SysTrayComm.h"
#include "systray/SysTrayUtils.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace Wardkeep {

namespace {

CLogger s_trayForwardLogger("CTrayForward");

constexpr int kBubbleSeconds = 10;
// How much of what the tray sends back reaches the log.
constexpr std::size_t kLoggedPeerChars = 64;

std::wstring W(const std::string& text) { return Platform::Utf8ToWide(text); }

// Characters XML 1.0 cannot carry at all become U+FFFD, so a stray control
// character costs one character and not the whole request.
bool XmlChar(wchar_t c)
{
    const auto u = static_cast<std::uint32_t>(c);
    return u == 0x9 || u == 0xA || u == 0xD || (u >= 0x20 && u <= 0xD7FF) || (u >= 0xE000 && u <= 0xFFFD) ||
           (u >= 0x10000 && u <= 0x10FFFF);
}

std::wstring Escape(const std::wstring& text)
{
    std::wstring out;
    const std::wstring escaped = CMarkup::EscapeText(text, MNF_ESCAPEQUOTES);
    out.reserve(escaped.size());
    for (const wchar_t c : escaped) {
        // A parser turns a raw CR into LF: kept as a reference.
        if (c == L'\r')
            out += L"&#13;";
        else
            out += XmlChar(c) ? c : Platform::kReplacementChar;
    }
    return out;
}

// What the tray (a program its user may replace) sends back, fit for root's
// log: at most kLoggedPeerChars characters, control characters as escapes,
// so it can neither start a line of its own nor flood the log.
std::string LogSafe(const std::string& text)
{
    const std::wstring wide = W(text);
    std::wstring out;
    std::size_t kept = 0;
    for (; kept < wide.size() && kept < kLoggedPeerChars; ++kept) {
        const auto u = static_cast<std::uint32_t>(wide[kept]);
        if (u == L'\n')
            out += L"\\n";
        else if (u == L'\r')
            out += L"\\r";
        else if (u == L'\t')
            out += L"\\t";
        else if (u < 0x20 || (u >= 0x7F && u <= 0x9F) || u == 0x2028 || u == 0x2029) {
            wchar_t hex[16];
            std::swprintf(hex, std::size(hex), L"\\u%04X", static_cast<unsigned>(u));
            out += hex;
        } else
            out += wide[kept];
    }
    if (kept < wide.size())
        out += L"... (" + std::to_wstring(wide.size() - kept) + L" more)";
    return Platform::WideToUtf8(out);
}

std::wstring Element(const wchar_t* name, const std::wstring& value)
{
    return std::wstring(L"<") + name + L">" + Escape(value) + L"</" + name + L">";
}

std::wstring Element(const wchar_t* name, unsigned long long value)
{
    return Element(name, std::to_wstring(value));
}

std::string Document(const std::wstring& fields)
{
    return Platform::WideToUtf8(L"<WardkeepMessage>" + fields + L"</WardkeepMessage>");
}

unsigned long long Milliseconds(unsigned int seconds) { return 1000ULL * seconds; }

std::chrono::steady_clock::time_point BoxDeadline(unsigned int seconds)
{
    return std::chrono::steady_clock::now() + std::chrono::seconds(seconds + kTrayGraceSeconds);
}

// The reply of one call, filled by the reply handler.
struct CReply {
    bool done = false;
    bool withAnswer = false;
    std::chrono::steady_clock::time_point deadline;
    int result = 0;
    std::string answer;
    std::string error;
};

int OnReply(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    auto* reply = static_cast<CReply*>(userdata);
    reply->done = true;
    if (const sd_bus_error* e = sd_bus_message_get_error(m)) {
        // sd-bus answers NoReply itself both for a call whose time ran out
        // and for one pending when the peer went; its timer is set after
        // our deadline, so the clock tells the two apart.
        if (sd_bus_error_has_name(e, SD_BUS_ERROR_NO_REPLY))
            reply->error = std::chrono::steady_clock::now() >= reply->deadline
                               ? "no answer in time"
                               : "the connection ended before an answer";
        else
            reply->error = "error reply " + LogSafe(e->name ? e->name : "") + ": " +
                           LogSafe(e->message ? e->message : "");
        return 0;
    }
    int result = 0;
    const char* answer = nullptr;
    const int r = reply->withAnswer ? sd_bus_message_read(m, "is", &result, &answer)
                                    : sd_bus_message_read(m, "i", &result);
    if (r <= 0) {
        reply->error = std::string("unreadable reply: ") + std::strerror(r < 0 ? -r : EBADMSG);
        return 0;
    }
    reply->result = result;
    reply->answer = answer ? answer : "";
    return 0;
}

// One box through the tray: its answer, or 0 with a line saying why.
unsigned int AskTray(uid_t uid, const char* method, const std::string& request, unsigned int seconds,
                     const std::wstring& title)
{
    CTrayLink link(uid);
    std::string error;
    int result = 0;
    std::string answer;
    if (!link.Open(error) ||
        !link.Call(method, request, true, BoxDeadline(seconds), result, answer, error)) {
        QVN_LOG(s_trayForwardLogger, ERROR, L"[" << method << L"] \"" << title << L"\" not shown by the tray: " << W(error)
                                      << L"; answered 0");
        return 0;
    }
    unsigned int value = 0;
    if (result != SysTray::kCommOk) {
        QVN_LOG(s_trayForwardLogger, ERROR, L"[" << method << L"] the tray refused \"" << title << L"\" (result " << result
                                      << L"); answered 0");
        return 0;
    }
    if (!ParseTrayAnswer(answer, value)) {
        QVN_LOG(s_trayForwardLogger, ERROR, L"[" << method << L"] the tray's answer to \"" << title << L"\" is not a number ("
                                      << W(LogSafe(answer)) << L"); answered 0");
        return 0;
    }
    QVN_LOG(s_trayForwardLogger, INFO, L"[" << method << L"] \"" << title << L"\" answered " << static_cast<int>(value));
    return value;
}

} // namespace

unsigned int BoxSeconds(unsigned int seconds)
{
    if (seconds == 0)
        return kDefaultBoxSeconds;
    return seconds > kMaxBoxSeconds ? kMaxBoxSeconds : seconds;
}

std::string BubbleRequest(const std::wstring& title, const std::wstring& text)
{
    return Document(Element(L"Title", title) + Element(L"Message", text));
}

std::string MessageBoxRequest(const std::wstring& title, const std::wstring& text, unsigned int flags,
                              unsigned int timeoutSeconds)
{
    // The tray reads Timeout before Flags.
    return Document(Element(L"Title", title) + Element(L"Message", text) +
                    Element(L"Timeout", Milliseconds(BoxSeconds(timeoutSeconds))) + Element(L"Flags", flags));
}

std::string DialogRequest(const CTrayDialog& dialog)
{
    return Document(Element(L"DialogClass", L"DIALOG_BOX") + Element(L"Title", dialog.title) +
                    Element(L"Message", dialog.text) + Element(L"Button1", dialog.button1) +
                    Element(L"Button2", dialog.button2) + Element(L"DefaultButton", dialog.defaultButton) +
                    Element(L"WindowOnTop", dialog.topmost ? L"TRUE" : L"FALSE") +
                    Element(L"Timeout", Milliseconds(BoxSeconds(dialog.timeoutSeconds))));
}

bool ParseTrayAnswer(const std::string& text, unsigned int& answer)
{
    const bool negative = !text.empty() && text[0] == '-';
    const std::size_t first = negative ? 1 : 0;
    if (text.size() == first || text.size() - first > 10)
        return false;
    long long value = 0;
    for (std::size_t i = first; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    if (negative)
        value = -value;
    if (value < INT_MIN || value > INT_MAX)
        return false;
    answer = static_cast<unsigned int>(static_cast<int>(value));
    return true;
}

bool FindTrayUser(uid_t& uid, const Platform::LogindCalls& logind)
{
    // One look-up: the lock tested is that of the user asked, even should
    // the seat change hands meanwhile.
    Platform::InteractiveUser user;
    if (!Platform::GetInteractiveUserFromLogind(user, logind) && !Platform::GetInteractiveUserFromUtmp(user)) {
        QVN_LOG(CSysTrayUtils::logger, WARN, L"SysTrayApp not running, service manager restarting SystrayApp");
        return false;
    }
    if (!CSysTrayUtils().IsUserTrayRunning(user.uid))
        return false;
    uid = user.uid;
    return true;
}

bool ForwardNotification(uid_t uid, const std::wstring& title, const std::wstring& text)
{
    CTrayLink link(uid);
    std::string error;
    int result = 0;
    std::string unused;
    // The tray shows a balloon at once; a script waits this long at most.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kBubbleSeconds);
    if (!link.Open(error) ||
        !link.Call("ShowBubbleNotification", BubbleRequest(title, text), false, deadline, result, unused, error)) {
        QVN_LOG(s_trayForwardLogger, ERROR, L"[ShowBubbleNotification] \"" << title << L"\" dropped: " << W(error));
        return false;
    }
    if (result != SysTray::kCommOk) {
        QVN_LOG(s_trayForwardLogger, WARN, L"[ShowBubbleNotification] \"" << title << L"\" not shown by the tray (result "
                                                                << result << L")");
        return false;
    }
    return true;
}

unsigned int ForwardMessageBox(uid_t uid, const std::wstring& title, const std::wstring& text, unsigned int flags,
                               unsigned int timeoutSeconds)
{
    return AskTray(uid, "ShowMessageBox", MessageBoxRequest(title, text, flags, timeoutSeconds),
                   BoxSeconds(timeoutSeconds), title);
}

unsigned int ForwardDialog(uid_t uid, const CTrayDialog& dialog)
{
    return AskTray(uid, "ShowDialogBox", DialogRequest(dialog), BoxSeconds(dialog.timeoutSeconds), dialog.title);
}

CTrayLink::~CTrayLink()
{
    // No flush: a tray that stopped reading must not hold us here.
    sd_bus_close_unref(m_bus);
}

std::string CTrayLink::SocketPath() const
{
    return SysTray::UserTrayCommSocket(m_uid);
}

namespace {

// Not a link, that user's own, of the wanted kind; else why not.
std::string CheckOwned(const std::string& path, uid_t uid, mode_t kind, const char* kindName)
{
    struct stat st = {};
    if (::lstat(path.c_str(), &st) != 0)
        return path + ": " + std::strerror(errno);
    if (S_ISLNK(st.st_mode))
        return path + ": refused: a link";
    if ((st.st_mode & S_IFMT) != kind)
        return path + ": refused: not a " + kindName;
    if (st.st_uid != uid)
        return path + ": refused: owned by uid " + std::to_string(st.st_uid) + ", not " + std::to_string(uid);
    if (kind == S_IFDIR && (st.st_mode & (S_IWGRP | S_IWOTH)))
        return path + ": refused: writable by others";
    return std::string();
}

} // namespace

// The connected socket, or -1 with `error`. Made under the user's identity:
// the path is the user's to change, so root's rights must not follow it.
int CTrayLink::Connect(const sockaddr_un& addr, std::string& error) const
{
    Platform::Account account;
    if (!Platform::LookupAccount(m_uid, account)) {
        error = "no account for uid " + std::to_string(m_uid);
        return -1;
    }
    Platform::CThreadIdentity identity;
    if (const int e = identity.SwitchTo(m_uid, account.gid, {})) {
        error = std::string("cannot act as the user: ") + std::strerror(e);
        return -1;
    }
    // Non-blocking: a full backlog fails at once instead of stalling the script.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        error = std::string("cannot connect: ") + std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    identity.Restore();
    return fd;
}

bool CTrayLink::Open(std::string& error)
{
    const std::string path = SocketPath();
    const std::string folder = path.substr(0, path.rfind('/'));
    error = CheckOwned(folder, m_uid, S_IFDIR, "folder");
    if (error.empty())
        error = CheckOwned(path, m_uid, S_IFSOCK, "socket");
    if (!error.empty())
        return false;

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        error = path + ": too long for a socket address";
        return false;
    }
    path.copy(addr.sun_path, path.size());
    const int fd = Connect(addr, error);
    if (fd < 0) {
        error = path + ": " + error;
        return false;
    }
    // The guard: the checks above can be raced (the folder is the user's),
    // the listener's uid cannot. Whatever the path led to, only a process
    // of this user answers.
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        error = path + ": cannot tell who listens: " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    if (peer.uid != m_uid) {
        error = path + ": refused: the listener runs as uid " + std::to_string(peer.uid) + ", not " +
                std::to_string(m_uid);
        ::close(fd);
        return false;
    }
    int r = sd_bus_new(&m_bus);
    if (r >= 0)
        r = sd_bus_set_fd(m_bus, fd, fd); // the bus owns the socket from here
    else
        ::close(fd);
    if (r >= 0)
        r = sd_bus_set_description(m_bus, "traylamp");
    if (r >= 0)
        r = sd_bus_negotiate_fds(m_bus, 0);
    // A peer, not a bus: no Hello.
    if (r >= 0)
        r = sd_bus_start(m_bus);
    if (r < 0) {
        error = path + ": cannot start the connection: " + std::strerror(-r);
        return false;
    }
    return true;
}

bool CTrayLink::Call(const char* method, const std::string& request, bool withAnswer,
                     std::chrono::steady_clock::time_point deadline, int& result, std::string& answer,
                     std::string& error)
{
    using namespace std::chrono;
    const auto left = [&] {
        return static_cast<uint64_t>(std::max<long long>(
            0, duration_cast<microseconds>(deadline - steady_clock::now()).count()));
    };
    CReply reply;
    reply.withAnswer = withAnswer;
    reply.deadline = deadline;
    sd_bus_message* m = nullptr;
    sd_bus_slot* slot = nullptr;
    int r = sd_bus_message_new_method_call(m_bus, &m, nullptr, SysTray::kTrayCommObject,
                                           SysTray::kTrayCommInterface, method);
    if (r >= 0)
        r = sd_bus_message_append(m, "s", request.c_str());
    // The connection may still be authenticating: the call waits in its queue.
    // sd-bus's own time-out falls a moment after the deadline (see OnReply).
    if (r >= 0)
        r = sd_bus_call_async(m_bus, &slot, m, &OnReply, &reply, left() + 1000);
    sd_bus_message_unref(m);
    if (r < 0) {
        error = std::string("cannot send: ") + std::strerror(-r);
        return false;
    }
    while (!reply.done) {
        const uint64_t remaining = left();
        if (remaining == 0) {
            r = -ETIMEDOUT;
            break;
        }
        r = sd_bus_process(m_bus, nullptr);
        if (r == 0)
            r = sd_bus_wait(m_bus, remaining);
        if (r < 0)
            break;
    }
    sd_bus_slot_unref(slot);
    if (r == -ETIMEDOUT) {
        error = "no answer in time";
        return false;
    }
    if (!reply.done) {
        error = std::string("connection lost: ") + std::strerror(-r);
        return false;
    }
    if (!reply.error.empty()) {
        error = reply.error;
        return false;
    }
    result = reply.result;
    answer = reply.answer;
    return true;
}

} // namespace Wardkeep
