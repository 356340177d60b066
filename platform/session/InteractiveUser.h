#pragma once
// Who sits at this machine: the user of the active session on seat0 as logind
// knows it (sd-login), with the utmp records as the fallback where logind
// does not run. Users of this header link libsystemd.
#include "platform/fs/Paths.h"
#include "platform/session/LogonSession.h"

#include <string>
#include <sys/types.h>

namespace Platform {

struct InteractiveUser {
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    std::string name;      // login name
    std::string home;      // home folder from the password database
    std::string sessionId; // logind session id; empty when found through utmp
    std::string display;   // X11 display (":0") when the session has one
    std::string tty;       // terminal line ("tty2") when the session has one
    std::string type;      // "x11", "wayland", "tty"... (logind only)
    bool remote = false;
    pid_t leader = 0;      // session leader (logind) or the utmp record's process
};

// The user of the active seat0 session; else the first live local utmp user
// record (a display first, then a console). False when nobody is logged on
// locally.
bool GetInteractiveUser(InteractiveUser& user);

// The logind part alone. Only a log-on session counts (LogonSession.h): at
// the login screen the active session is the greeter's.
bool GetInteractiveUserFromLogind(InteractiveUser& user);
bool GetInteractiveUserFromLogind(InteractiveUser& user, const LogindCalls& calls);

// The utmp part alone, from `utmpPath`. A record counts only while its
// process runs with the recorded user's real uid (a dead login's pid may
// have gone to anyone).
bool GetInteractiveUserFromUtmp(InteractiveUser& user, const std::string& utmpPath = RootedPath("/run/utmp"));

// The login name of the most recent user log-on recorded in wtmp; false when
// the file holds none or cannot be read.
bool GetLastWtmpUser(std::string& name, const std::string& wtmpPath = RootedPath("/var/log/wtmp"));

} // namespace Platform
