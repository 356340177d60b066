/*
 * Takes the seat user from logind, or from utmp when logind yields none, and tests whether that
 * user's tray lock is held.
 */
#include "host/core/TrayProbe.h"

#include "systray/SysTrayUtils.h"

namespace Wardkeep {

bool FindRunningTray(uid_t& uid, const Platform::LogindCalls& logind)
{
    Platform::InteractiveUser user;
    if (!Platform::GetInteractiveUserFromLogind(user, logind) && !Platform::GetInteractiveUserFromUtmp(user))
        return false;
    if (!CSysTrayUtils().IsUserTrayLockHeld(user.uid))
        return false;
    // Written only on success.
    uid = user.uid;
    return true;
}

bool IsTrayRunning(const Platform::LogindCalls& logind)
{
    uid_t uid = 0;
    return FindRunningTray(uid, logind);
}

} // namespace Wardkeep
