#include "systray/utils/SessionId.h"

#include "platform/text/Utf.h"
#include "platform/text/WinError.h"
#include "systray/utils/TrayLock.h"

#include <atomic>

namespace SysTray {

unsigned long ParseSessionId(const std::string& id)
{
    if (id.empty() || id.size() > 10)
        return kNoSessionId;
    unsigned long long value = 0;
    for (char c : id) {
        if (c < '0' || c > '9')
            return kNoSessionId;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value < kNoSessionId ? static_cast<unsigned long>(value) : kNoSessionId;
}

namespace {

// The last state logged: a uid whose tray does not run, or one of these.
constexpr long long kTraySeen = -1;
constexpr long long kNobodySignedIn = -2;
std::atomic<long long> s_lastNoted{kTraySeen};

// True when `state` differs from the last one noted.
bool Changed(long long state) { return s_lastNoted.exchange(state) != state; }

} // namespace

void NoteNobodySignedIn(CLogger& logger)
{
    if (Changed(kNobodySignedIn))
        QVN_LOG(logger, WARN,
                L"SysTrayApp not running: nobody is signed in at seat0; balloons and boxes are not shown");
}

void NoteTrayNotRunning(CLogger& logger, uid_t uid)
{
    if (Changed(static_cast<long long>(uid)))
        QVN_LOG(logger, WARN,
                L"SysTrayApp not running for the user at seat0 (uid "
                    << uid << L"); balloons and boxes are not shown until the user's tray starts");
}

void NoteTrayRunning() { s_lastNoted = kTraySeen; }

bool IsUserTrayRunning(CLogger& logger, const std::string& productWord, uid_t uid)
{
    int error = 0;
    switch (ProbeUserTrayLock(uid, productWord, error)) {
    case TrayLockState::Held: NoteTrayRunning(); return true;
    case TrayLockState::Missing:
    // A lock file nobody holds is what a tray that died leaves behind: the
    // usual "tray not running", so the same WARN as a missing file.
    case TrayLockState::Free: NoteTrayNotRunning(logger, uid); return false;
    case TrayLockState::Error:
        break;
    }
    const std::string path = UserRuntimeFolder(uid) + "/" + TrayLockFileName(productWord);
    QVN_LOG(logger, ERROR, L"IsAppAlreadyRunning() - cannot test the tray lock "
                               << Platform::Utf8ToWide(path) << L": "
                               << Platform::Win32ErrorText(Platform::ErrnoToWin32(error)));
    return false;
}

} // namespace SysTray
