#pragma once
// Whether the tray program runs, for the engine's tray status: the tray of
// the user at seat0 holds its single-instance lock (CSysTrayUtils' test,
// the same one the boxes and balloons ask). A process's name proves
// nothing: any user may start a program called "Traylamp".
#include "platform/session/InteractiveUser.h"

#include <sys/types.h>

namespace Wardkeep {

// True while the seat user's tray holds its lock, with that user's uid.
// Asked every few seconds, so it logs nothing: the caller logs the changes.
bool FindRunningTray(uid_t& uid, const Platform::LogindCalls& logind = Platform::SdLoginCalls());
bool IsTrayRunning(const Platform::LogindCalls& logind = Platform::SdLoginCalls());

} // namespace Wardkeep
