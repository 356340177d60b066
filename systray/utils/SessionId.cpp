#include "systray/utils/SessionId.h"

#include "platform/text/Utf.h"
#include "platform/text/WinError.h"
#include "systray/utils/TrayLock.h"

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

bool IsUserTrayRunning(CLogger& logger, const std::string& productWord, uid_t uid)
{
    int error = 0;
    switch (ProbeUserTrayLock(uid, productWord, error)) {
    case TrayLockState::Held:
        return true;
    case TrayLockState::Missing:
    // A lock file nobody holds is what a tray that died leaves behind: the
    // usual "tray not running", so the same WARN as a missing file.
    case TrayLockState::Free:
        QVN_LOG(logger, WARN, L"SysTrayApp not running, service manager restarting SystrayApp");
        return false;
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
