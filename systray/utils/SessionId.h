#pragma once
// Helpers of CSysTrayUtils that its tests reach directly.
#include "logging/Logger.h"

#include <string>
#include <sys/types.h>

namespace SysTray {

// The session id that means "none" (all bits of a 32-bit id set).
constexpr unsigned long kNoSessionId = 4294967295UL;

// A logind session id ("2") as a number; kNoSessionId for anything that is
// not a plain decimal number below kNoSessionId ("c1", "", "-1", "2x").
unsigned long ParseSessionId(const std::string& id);

// The host's test of one user's tray lock (see CSysTrayUtils::IsAppAlreadyRunning).
bool IsUserTrayRunning(CLogger& logger, const std::string& productWord, uid_t uid);

// Why no tray can show a balloon or a box, logged at WARN when it changes
// rather than at every request: nobody signed in at seat0, or the tray of
// the user at seat0 not running. A tray seen running in between is a
// change, so its going away is logged again. Nothing starts a tray for the
// user: the lines say so plainly.
void NoteNobodySignedIn(CLogger& logger);
void NoteTrayNotRunning(CLogger& logger, uid_t uid);
void NoteTrayRunning();

} // namespace SysTray
