#include "host/core/TrayProbe.h"

#include "host/core/TrayForward.h"

namespace Wardkeep {

bool IsTrayRunning(const Platform::LogindCalls& logind)
{
    uid_t uid = 0;
    return FindTrayUser(uid, logind);
}

} // namespace Wardkeep
