/*
 * Decides at each probe whether the seat user's tray must still be asked for its icon, and asks
 * it. Update identifies the tray by its socket and stops early if that tray has already answered;
 * otherwise Show reads the registry and makes one call through CTrayLink. Show's outcome sets
 * m_asked, which ends the asking, and m_waiting, which calls for another probe soon.
 */
#include "host/core/TrayIcon.h"

#include "host/core/TrayForward.h"

#include "logging/Logger.h"
#include "platform/registry/AgentKeys.h"
#include "platform/registry/Registry.h"
#include "platform/text/Utf.h"
#include "platform/text/WinError.h"
#include "systray/SysTrayComm.h"

#include <chrono>
#include <string>
#include <sys/stat.h>

namespace Wardkeep {

namespace {

CLogger s_trayIconLogger("CTrayIcon");

} // namespace

// A missing key, an unreadable value and 0 alike count as not hidden.
bool TrayIconHidden()
{
    Platform::CRegKey key;
    uint32_t value = 0;
    return Platform::CRegKey::Open(Platform::HKEY_LOCAL_MACHINE, Platform::kCorrivonKey, key) ==
               Platform::ERROR_SUCCESS &&
           key.QueryDword(kHideTrayIconValue, value) == Platform::ERROR_SUCCESS && value != 0;
}

// m_tray keeps its old value, which is compared only while m_asked is true.
void CTrayIconKeeper::Forget()
{
    m_asked = false;
    m_waiting = false;
    m_waitLogged = false;
    m_hiddenLogged = false;
}

void CTrayIconKeeper::Update(bool running, uid_t uid)
{
    if (!running) {
        Forget();
        return;
    }
    // The socket tells one tray process from the next; a tray that has
    // none yet is still starting.
    CTray tray;
    tray.uid = uid;
    struct stat st = {};
    const std::string socket = SysTray::UserTrayCommSocket(uid);
    // On failure ino stays 0, which stands for "no socket" below.
    if (::lstat(socket.c_str(), &st) == 0) {
        tray.dev = st.st_dev;
        tray.ino = st.st_ino;
        tray.ctimeNs = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
    }
    if (m_asked && tray == m_tray)
        return;
    // Clearing the log flags gives the new tray its own log lines.
    if (m_asked)
        Forget(); // another tray
    if (tray.ino == 0) {
        m_waiting = true;
        if (!m_waitLogged)
            QVN_LOG(s_trayIconLogger, INFO,
                    L"[ShowTrayIcon] the tray of uid " << uid << L" serves no socket yet ("
                                                       << Platform::Utf8ToWide(socket)
                                                       << L"): its icon is asked for later");
        m_waitLogged = true;
        return;
    }
    const Outcome outcome = Show(tray);
    // Hidden sets neither flag: the next probe reads the registry again, but no early probe is
    // called for.
    m_asked = outcome == Outcome::Done;
    m_waiting = outcome == Outcome::Again;
    // This identity was taken before the call, so a socket replaced during it compares unequal at
    // the next probe.
    if (m_asked)
        m_tray = tray;
}

CTrayIconKeeper::Outcome CTrayIconKeeper::Show(const CTray& tray)
{
    if (TrayIconHidden()) {
        if (!m_hiddenLogged)
            QVN_LOG(s_trayIconLogger, INFO,
                    L"[ShowTrayIcon] the icon of the tray of uid "
                        << tray.uid << L" stays hidden: HKLM\\" << Platform::kCorrivonKey << L" " << kHideTrayIconValue
                        << L" is set");
        m_hiddenLogged = true;
        return Outcome::Hidden;
    }
    m_hiddenLogged = false;
    CTrayLink link(tray.uid);
    std::string error;
    int result = 0;
    // Set before Open, so the time spent connecting counts against the two seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kShowIconSeconds);
    if (!link.Open(error) || !link.Call("ShowTrayIcon", kPrimaryTrayIcon, deadline, result, error)) {
        if (!m_waitLogged)
            QVN_LOG(s_trayIconLogger, INFO,
                    L"[ShowTrayIcon] the tray of uid " << tray.uid << L" does not answer yet ("
                                                       << Platform::Utf8ToWide(error)
                                                       << L"): its icon is asked for again");
        m_waitLogged = true;
        return Outcome::Again;
    }
    // A refusal counts as Done, so this tray is not asked again while it keeps its socket.
    if (result != SysTray::kCommOk) {
        // The tray answered: asking it again would change nothing.
        QVN_LOG(s_trayIconLogger, WARN,
                L"[ShowTrayIcon] the tray of uid " << tray.uid << L" did not show its icon (result " << result << L")");
        return Outcome::Done;
    }
    QVN_LOG(s_trayIconLogger, INFO, L"[ShowTrayIcon] the icon of the tray of uid " << tray.uid << L" is shown");
    return Outcome::Done;
}

} // namespace Wardkeep
