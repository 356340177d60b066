#pragma once
// The environment of the interactive user's session, read from the
// processes of that session, and what a program started for that user
// gets. Users of this header link libsystemd.
#include "platform/session/InteractiveUser.h"

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Platform {

using Environment = std::map<std::string, std::string>;

// The environment a process was started with (/proc/<pid>/environ); false
// when it cannot be read.
bool ReadProcessEnvironment(pid_t pid, Environment& env);

// The session's environment: that of the user's process in the session
// that knows the most about it (a session bus, a display), else that of the
// session leader; a process counts as the user's only when its real,
// effective and saved uids are all the user's, and root (uid 0) takes no
// process's environment at all. Then HOME, USER, LOGNAME, DISPLAY,
// XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS are filled from what the
// system knows where the processes did not tell.
void GetSessionEnvironment(const InteractiveUser& user, Environment& env);

// "NAME=value" entries for a program started as the user: the session's
// environment with HOME, USER, LOGNAME and PATH made consistent with the
// account (PATH only when the session has none).
std::vector<std::string> BuildUserEnvironment(const InteractiveUser& user, const Environment& session);

// The user's primary group followed by the supplementary groups from the
// group database; false when they cannot be read.
bool GetUserGroups(const std::string& name, gid_t gid, std::vector<gid_t>& groups);

} // namespace Platform
