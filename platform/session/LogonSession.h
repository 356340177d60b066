#pragma once
// Which logind session is somebody's log-on: one of class "user" only. At the
// login screen the active session is the greeter's; lock screens and
// background sessions (a user's service manager) are nobody's either. Users
// of this header link libsystemd.
#include <string>
#include <sys/types.h>

namespace Platform {

// The sd-login calls that decide which session is the user's, so that tests
// can stand in for logind.
struct LogindCalls {
    int (*seatGetActive)(const char* seat, char** session, uid_t* uid);
    int (*sessionGetClass)(const char* session, char** sessionClass);
};
const LogindCalls& SdLoginCalls();

// The rule on a class as logind names it (null: not known).
bool IsLogonSessionClass(const char* sessionClass);
// The rule on a session by its id; false when its class cannot be read.
bool IsLogonSession(const std::string& sessionId, const LogindCalls& calls = SdLoginCalls());

} // namespace Platform
