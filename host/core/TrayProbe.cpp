#include "host/core/TrayProbe.h"

#include "systray/SysTrayUtils.h"

namespace Wardkeep {

bool IsTrayRunning(const Platform::LogindCalls& logind)
{
    Platform::InteractiveUser user;
    if (!Platform::GetInteractiveUserFromLogind(user, logind) && !Platform::GetInteractiveUserFromUtmp(user))
        return false;
    return CSysTrayUtils().IsUserTrayLockHeld(user.uid);
}

} // namespace Wardkeep
