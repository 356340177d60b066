/*
 * Names the tray's D-Bus endpoint and builds its socket path: the runtime folder "/run/user/1000"
 * gives "/run/user/1000/traylamp/comm".
 */
#include "systray/SysTrayComm.h"
#include "systray/utils/TrayLock.h"

namespace SysTray {

const char kTrayCommInterface[] = "Wardline.SysTrayAppComm";
const char kTrayCommObject[] = "/SysTrayAppComm";
const char kTrayCommFolder[] = "traylamp";
const char kTrayCommSocket[] = "comm";

std::string TrayCommSocketPath(const std::string& runtimeFolder)
{
    return runtimeFolder + "/" + kTrayCommFolder + "/" + kTrayCommSocket;
}

std::string UserTrayCommSocket(uid_t uid) { return TrayCommSocketPath(UserRuntimeFolder(uid)); }

} // namespace SysTray
