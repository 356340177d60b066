/*
 * Shows the engine's balloons, message boxes and dialogs through the tray program of the signed-in
 * user. A request is written as a small XML document and sent as a D-Bus method call over that
 * user's own socket, with no bus daemon between. FindTrayUser picks the user; each forward then
 * makes a CTrayLink, opens it, makes one call and drops it. Open checks who owns the path and who
 * listens, and Exchange bounds the time and the bytes it accepts, since the other end belongs to
 * the user. A failed box is logged and answered 0.
 */
#include "host/core/TrayForward.h"

#include "host/core/TrayWire.h"

#include "logging/Logger.h"
#include "platform/process/ImpersonateThread.h"
#include "platform/users/Account.h"
#include "platform/text/Utf.h"
#include "platform/xml/XmlEscape.h"
#include "systray/SysTrayComm.h"
#include "systray/SysTrayUtils.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <poll.h>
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
// A parser turns a raw CR into LF: kept as a reference. Characters XML
// cannot carry at all become U+FFFD.
std::wstring Escape(const std::wstring& text)
{
    return Platform::EscapeXml(text, Platform::kXmlQuotes | Platform::kXmlCr | Platform::kXmlReplaceInvalid);
}

// What the tray (a program its user may replace) sends back, fit for root's
// log: at most kLoggedPeerChars characters, control characters as escapes,
// so it can neither start a line of its own nor flood the log. Only the
// head is converted; the rest is counted.
std::string LogSafe(const std::string& text)
{
    // Enough bytes for kLoggedPeerChars characters and one more, cut at the
    // start of a character.
    std::size_t headBytes = std::min(text.size(), 4 * kLoggedPeerChars + 4);
    // A byte of the form 10xxxxxx continues a character, so the cut moves back to the byte that
    // starts it. UTF-8 characters have at most three such bytes, hence three steps.
    for (int i = 0; i < 3 && headBytes < text.size() && (static_cast<unsigned char>(text[headBytes]) & 0xC0) == 0x80;
         ++i)
        --headBytes;
    const std::wstring wide = W(text.substr(0, headBytes));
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
    // Counts characters, not bytes: those converted but not kept, then each byte past the head
    // that starts a character. For 300 ASCII bytes the head is 260, of which 64 are kept, and 196
    // + 40 gives 236 more.
    std::size_t more = wide.size() - kept;
    for (std::size_t i = headBytes; i < text.size(); ++i)
        more += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (more)
        out += L"... (" + std::to_wstring(more) + L" more)";
    return Platform::WideToUtf8(out);
}

std::wstring Element(const wchar_t* name, const std::wstring& value)
{
    // Only the value is escaped; the name has to be a valid element name already.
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

// Multiplied in 64 bits, so a large number of seconds does not wrap.
unsigned long long Milliseconds(unsigned int seconds) { return 1000ULL * seconds; }

std::chrono::steady_clock::time_point BoxDeadline(unsigned int seconds)
{
    // Later than the tray's own timeout by the grace, so that a box running its full time can
    // still report that it timed out.
    return std::chrono::steady_clock::now() + std::chrono::seconds(seconds + kTrayGraceSeconds);
}

// One box through the tray: its answer, or 0 with a line saying why.
unsigned int AskTray(uid_t uid, const char* method, const std::string& request, unsigned int seconds,
                     const std::wstring& title)
{
    CTrayLink link(uid);
    std::string error;
    int result = 0;
    std::string answer;
    // Open and Call both fill in error, and the first failure skips the rest, so the log line
    // names the step that failed.
    if (!link.Open(error) ||
        !link.Call(method, request, true, BoxDeadline(seconds), result, answer, error)) {
        QVN_LOG(s_trayForwardLogger, ERROR, L"[" << method << L"] \"" << title << L"\" not shown by the tray: " << W(error)
                                      << L"; answered 0");
        return 0;
    }
    unsigned int value = 0;
    // The call went through but the tray declined it; the answer text is not looked at in that
    // case.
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
    // Logged as signed, so a box that timed out shows as -1 and not as 4294967295.
    QVN_LOG(s_trayForwardLogger, INFO, L"[" << method << L"] \"" << title << L"\" answered " << static_cast<int>(value));
    return value;
}

} // namespace

unsigned int BoxSeconds(unsigned int seconds)
{
    // Zero means no timeout was given, not an endless box: the wait is bounded in every case.
    // Requests and deadlines both go through this function, so the tray and the host count from
    // the same number.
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
    // Refuses an empty text and a lone minus. Ten digits are enough for any int and far too few to
    // overflow the long long below.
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
    // Ten digits can still be too large: 2147483648 is refused, while -2147483648 passes.
    if (value < INT_MIN || value > INT_MAX)
        return false;
    // Goes through int, so that -1 becomes 4294967295, the form in which the caller gets the
    // answer of a box that timed out.
    answer = static_cast<unsigned int>(static_cast<int>(value));
    return true;
}

bool FindTrayUser(uid_t& uid, const Platform::LogindCalls& logind)
{
    // One look-up: the lock tested is that of the user asked, even should
    // the seat change hands meanwhile.
    Platform::InteractiveUser user;
    // utmp is asked only when the logind look-up gives no user.
    if (!Platform::GetInteractiveUserFromLogind(user, logind) && !Platform::GetInteractiveUserFromUtmp(user)) {
        CSysTrayUtils::NoteNobodySignedIn();
        return false;
    }
    if (!CSysTrayUtils().IsUserTrayRunning(user.uid))
        return false;
    // Written on success only; after false the caller's uid is unchanged.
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
    // The tray answered but did not show the balloon: a warning, where a tray that could not be
    // reached is logged as an error.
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
    // The raw timeout goes into the request, which limits it by itself; the deadline gets the
    // limited value here. Both come out the same.
    return AskTray(uid, "ShowMessageBox", MessageBoxRequest(title, text, flags, timeoutSeconds),
                   BoxSeconds(timeoutSeconds), title);
}

unsigned int ForwardDialog(uid_t uid, const CTrayDialog& dialog)
{
    return AskTray(uid, "ShowDialogBox", DialogRequest(dialog), BoxSeconds(dialog.timeoutSeconds), dialog.title);
}

CTrayLink::~CTrayLink()
{
    // Nothing is flushed: a tray that stopped reading must not hold us here.
    if (m_fd >= 0)
        ::close(m_fd);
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
    // lstat and not stat, so that a link is seen as a link and not as what it points to.
    if (::lstat(path.c_str(), &st) != 0)
        return path + ": " + std::strerror(errno);
    if (S_ISLNK(st.st_mode))
        return path + ": refused: a link";
    if ((st.st_mode & S_IFMT) != kind)
        return path + ": refused: not a " + kindName;
    if (st.st_uid != uid)
        return path + ": refused: owned by uid " + std::to_string(st.st_uid) + ", not " + std::to_string(uid);
    // Anyone who may write to the folder could put another socket in place of the user's. Mode
    // 0755 passes and 0775 is refused; the test is for folders, not for the socket itself.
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
    // The account is needed for its group: the thread takes on the user's uid and gid together.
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
        // The text is made before close, which could change errno.
        error = std::string("cannot connect: ") + std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    // Reached after a failed connect as well, so the thread gets its own identity back on both
    // paths.
    identity.Restore();
    return fd;
}

bool CTrayLink::Open(std::string& error)
{
    const std::string path = SocketPath();
    // The folder is checked before the socket in it, because whoever controls the folder decides
    // what the socket's name leads to.
    const std::string folder = path.substr(0, path.rfind('/'));
    error = CheckOwned(folder, m_uid, S_IFDIR, "folder");
    if (error.empty())
        error = CheckOwned(path, m_uid, S_IFSOCK, "socket");
    if (!error.empty())
        return false;

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // One byte has to stay free for the closing NUL: with the 108 bytes Linux gives sun_path, 107
    // is the longest path. copy writes no terminator; the zeroed addr supplies it.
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
    // Kept only once the listener's uid has been checked, so Call cannot talk to an unchecked
    // peer. From here on the destructor closes it.
    m_fd = fd;
    return true;
}

namespace {

// The reply's fields, as `withAnswer` wants them; or why not.
bool ReadReply(CWireMessage& reply, bool withAnswer, int& result, std::string& answer, std::string& error)
{
    std::string why;
    if (reply.Type() == kWireError) {
        std::string message;
        // An error reply may have no text, or a body of another type; its name alone is then
        // reported.
        if (!reply.Signature().empty() && reply.Signature()[0] == 's')
            reply.ReadString(message, why);
        error = "error reply " + LogSafe(reply.ErrorName()) + ": " + LogSafe(message);
        return false;
    }
    std::int32_t code = 0;
    std::string text;
    // The fields are read in the order they stand in the body, the result code first and the text
    // after it. A text is not asked for when the caller wants none, and answer is then empty.
    if (!reply.ReadInt32(code, why) || (withAnswer && !reply.ReadString(text, why))) {
        error = "unreadable reply: " + why;
        return false;
    }
    result = code;
    answer = std::move(text);
    return true;
}

// D-Bus does not allow serial 0. One fixed number is enough, as a connection carries a single
// call.
constexpr std::uint32_t kSerial = 1;

} // namespace

bool CTrayLink::Call(const char* method, const std::string& request, bool withAnswer,
                     std::chrono::steady_clock::time_point deadline, int& result, std::string& answer,
                     std::string& error)
{
    return Exchange(MethodCallMessage(kSerial, SysTray::kTrayCommObject, SysTray::kTrayCommInterface, method, request),
                    withAnswer, deadline, result, answer, error);
}

bool CTrayLink::Call(const char* method, std::int32_t argument, std::chrono::steady_clock::time_point deadline,
                     int& result, std::string& error)
{
    std::string unused;
    return Exchange(MethodCallMessage(kSerial, SysTray::kTrayCommObject, SysTray::kTrayCommInterface, method, argument),
                    false, deadline, result, unused, error);
}

// Writes and reads on one non-blocking socket until the reply, an error or the deadline comes.
// Each pass first uses up what has been received, then waits. It opens with the authentication, so
// a link serves one exchange and a new call needs a new link.
bool CTrayLink::Exchange(const std::string& call, bool withAnswer, std::chrono::steady_clock::time_point deadline,
                         int& result, std::string& answer, std::string& error)
{
    using namespace std::chrono;
    if (m_fd < 0) {
        error = "not connected";
        return false;
    }
    // EXTERNAL with no identity of its own: the tray takes the socket's
    // credentials. Its empty challenge ("DATA") is answered in advance.
    std::string out("\0AUTH EXTERNAL\r\nDATA\r\n", 22);
    std::size_t sent = 0;
    bool authenticated = false;
    std::string in;
    std::size_t traffic = 0;
    char chunk[16 * 1024];
    for (;;) {
        std::string why;
        while (!authenticated) {
            const std::size_t eol = in.find("\r\n");
            if (eol == std::string::npos) {
                // Without a line end in sight the buffer may not grow for ever; below the limit
                // the loop goes on to read more.
                if (in.size() > kMaxAuthLine) {
                    error = "refused: an authentication line of more than " + std::to_string(kMaxAuthLine) + " bytes";
                    return false;
                }
                break;
            }
            const std::string line = in.substr(0, eol);
            in.erase(0, eol + 2);
            // A challenge, with or without content, needs no reaction: the answer to it has gone
            // out with the opening.
            if (line == "DATA" || line.rfind("DATA ", 0) == 0)
                continue;
            if (line.rfind("OK ", 0) != 0) {
                error = "authentication refused: " + LogSafe(line);
                return false;
            }
            authenticated = true;
            // Drops what has been sent and keeps a possible rest, so BEGIN and the call follow in
            // the right order. The call is not queued before the tray has accepted the
            // authentication. Bytes that came after the OK line stay in the input for the message
            // loop.
            out.erase(0, sent);
            sent = 0;
            out += "BEGIN\r\n";
            out += call;
        }
        while (authenticated) {
            // Judged by its header: a message too large is never read.
            const long long size = WireMessageSize(in.data(), in.size(), kMaxTrayMessage, why);
            if (size < 0) {
                error = "refused: " + why;
                return false;
            }
            // Size 0 means the header is not complete yet; a larger size with fewer bytes at hand
            // means the body is not. Both wait for more input.
            if (size == 0 || in.size() < static_cast<std::size_t>(size))
                break;
            CWireMessage message;
            if (!message.Parse(in.data(), static_cast<std::size_t>(size), why)) {
                error = "refused: " + why;
                return false;
            }
            // Taken out before the message is judged, so that one without a place here is skipped
            // and the next is looked at in the same pass.
            in.erase(0, static_cast<std::size_t>(size));
            // Signals and calls of the tray's own have no place here.
            if ((message.Type() == kWireMethodReturn || message.Type() == kWireError) && message.IsReplyTo(kSerial))
                return ReadReply(message, withAnswer, result, answer, error);
        }

        // Checked after the buffered input, so a reply that has already been read counts even when
        // the time has just run out. Signals that keep coming do not move the deadline.
        const long long left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        if (left <= 0) {
            error = "no answer in time";
            return false;
        }
        // Asks for POLLOUT only while something is unsent; a socket with room is nearly always
        // writable, and poll would return at once each time.
        pollfd p{m_fd, static_cast<short>(POLLIN | (sent < out.size() ? POLLOUT : 0)), 0};
        // One millisecond is added because the count above was cut down: with 2.7 milliseconds
        // left it waits 3 and not 2, and does not wake too early.
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, INT_MAX)));
        if (ready < 0 && errno != EINTR) {
            error = std::string("connection lost: ") + std::strerror(errno);
            return false;
        }
        // A timeout or an interrupted wait goes round again, and the check of the deadline
        // decides.
        if (ready <= 0)
            continue;
        const auto ended = [&](int e) {
            error = (e == 0 || e == ECONNRESET || e == EPIPE)
                        ? std::string("the connection ended before an answer")
                        : std::string("connection lost: ") + std::strerror(e);
            return false;
        };
        if (p.revents & POLLOUT) {
            // MSG_NOSIGNAL makes a closed peer an EPIPE error here, whatever the process does
            // about SIGPIPE. A partial send is normal: sent moves on, and the next pass sends the
            // rest.
            const ssize_t n = ::send(m_fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return ended(errno);
            if (n > 0)
                sent += static_cast<std::size_t>(n);
        }
        // A hang-up is read as well: data the tray sent before it closed is delivered first, and
        // only then does read return 0.
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
            if (n == 0)
                return ended(0);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR)
                    continue;
                return ended(errno);
            }
            // Counts everything received, dropped messages included, so a stream of small signals
            // is cut off although each of them is within the size limit.
            traffic += static_cast<std::size_t>(n);
            if (traffic > kMaxTrayTraffic) {
                error = "refused: more than " + std::to_string(kMaxTrayTraffic) + " bytes without an answer";
                return false;
            }
            in.append(chunk, static_cast<std::size_t>(n));
        }
    }
}

} // namespace Wardkeep
