/*
 * Supplies the default sd-login call table and decides whether a session is a log-on by fetching
 * its class through the given table and comparing it with "user".
 */
#include "platform/session/LogonSession.h"

#include <cstdlib>
#include <cstring>
#include <systemd/sd-login.h>

namespace Platform {

const LogindCalls& SdLoginCalls()
{
    static const LogindCalls calls = {&sd_seat_get_active, &sd_session_get_class};
    return calls;
}

bool IsLogonSessionClass(const char* sessionClass)
{
    return sessionClass && std::strcmp(sessionClass, "user") == 0;
}

bool IsLogonSession(const std::string& sessionId, const LogindCalls& calls)
{
    char* cls = nullptr;
    const bool logon = calls.sessionGetClass(sessionId.c_str(), &cls) >= 0 && IsLogonSessionClass(cls);
    // The call allocates the string; freeing null is harmless when it failed.
    std::free(cls);
    return logon;
}

} // namespace Platform
