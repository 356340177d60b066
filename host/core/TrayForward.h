#pragma once
// Carries the engine's balloons, message boxes and dialogs to the tray
// program of the user at seat0: one peer-to-peer D-Bus connection per
// request to the socket the tray serves in its user's runtime folder
// (systray/SysTrayComm.h). The socket, its folder and the listening process
// must all be that user's: nobody else gets to answer a script's box.
//
// A box is waited for at most its time-out plus kTrayGraceSeconds, below
// the engine's own limit (time-out + 5 s), so the script gets our answer
// and not the engine's, whatever the tray sends or withholds meanwhile.
// What comes back is read within the limits of TrayWire.h. Whatever goes
// wrong answers 0, with a log line.
#include "platform/session/InteractiveUser.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <sys/un.h>

namespace Wardkeep {

inline constexpr int kTrayGraceSeconds = 3;
// The engine's time-out when none (or a non-positive one) is given.
inline constexpr unsigned int kDefaultBoxSeconds = 300;
// The longest box whose milliseconds still fit the tray's 32-bit field.
inline constexpr unsigned int kMaxBoxSeconds = 2147483;

// A two-button dialog; an empty second label makes it a one-button one.
struct CTrayDialog {
    std::wstring title, text, button1, button2;
    unsigned int defaultButton = 1;
    bool topmost = false;
    unsigned int timeoutSeconds = kDefaultBoxSeconds;
};

// The box's time-out as the tray and this host use it: 0 becomes the
// default (a box nobody waits for must not stay up forever), a huge one is
// cut to kMaxBoxSeconds.
unsigned int BoxSeconds(unsigned int seconds);

// The "WardkeepMessage" documents, fields in the order the tray reads
// them (it never looks back for an element it has passed).
std::string BubbleRequest(const std::wstring& title, const std::wstring& text);
std::string MessageBoxRequest(const std::wstring& title, const std::wstring& text, unsigned int flags,
                              unsigned int timeoutSeconds);
std::string DialogRequest(const CTrayDialog& dialog);

// The tray's answer: a decimal int32 and nothing else ("-1", a timed-out
// box, comes back as the unsigned 4294967295 the engine hands the script
// as -1). False for anything else.
bool ParseTrayAnswer(const std::string& text, unsigned int& answer);

// The uid of the user at seat0 (logind's, through `logind`, else the utmp
// records'), when that user's tray runs (the tray's lock is held). False
// otherwise, with a WARN when that is news.
bool FindTrayUser(uid_t& uid, const Platform::LogindCalls& logind = Platform::SdLoginCalls());

// The requests, to the tray of `uid`: whether the balloon was shown, the
// box's answer (0 when there is none).
bool ForwardNotification(uid_t uid, const std::wstring& title, const std::wstring& text);
unsigned int ForwardMessageBox(uid_t uid, const std::wstring& title, const std::wstring& text, unsigned int flags,
                               unsigned int timeoutSeconds);
unsigned int ForwardDialog(uid_t uid, const CTrayDialog& dialog);

// One connection to the tray of `uid`, for one call.
class CTrayLink {
public:
    explicit CTrayLink(uid_t uid) : m_uid(uid) {}
    ~CTrayLink();
    CTrayLink(const CTrayLink&) = delete;
    CTrayLink& operator=(const CTrayLink&) = delete;

    // Checks the folder and the socket (no link, the user's own, a socket),
    // connects as the user and checks the listener's uid. False with `error`.
    bool Open(std::string& error);
    // Authenticates (EXTERNAL: the socket's credentials, the user's) and
    // calls `method` with the request; the reply is the result code and,
    // when `withAnswer`, a string. False with `error` on an error reply,
    // a lost connection, a message over kMaxTrayMessage, more than
    // kMaxTrayTraffic bytes without the reply, or no reply by `deadline`.
    bool Call(const char* method, const std::string& request, bool withAnswer,
              std::chrono::steady_clock::time_point deadline, int& result, std::string& answer, std::string& error);
    // The same for a method of one int32 argument that answers its result code only.
    bool Call(const char* method, std::int32_t argument, std::chrono::steady_clock::time_point deadline, int& result,
              std::string& error);

    std::string SocketPath() const;

private:
    int Connect(const sockaddr_un& addr, std::string& error) const;
    bool Exchange(const std::string& call, bool withAnswer, std::chrono::steady_clock::time_point deadline, int& result,
                  std::string& answer, std::string& error);

    uid_t m_uid;
    int m_fd = -1;
};

} // namespace Wardkeep
