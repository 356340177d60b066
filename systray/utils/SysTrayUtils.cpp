/*
 * Tells whether a user's tray runs, by probing the lock file named after m_productWord, and which
 * logind session is active at seat0. The class supplies its logger and product word to free
 * functions that do the work. Those functions keep the last noted tray state once per process, so
 * all instances share it.
 */
#include "systray/SysTrayUtils.h"

#include "platform/session/InteractiveUser.h"
#include "systray/utils/SessionId.h"
#include "systray/utils/TrayLock.h"

#include <cstdlib>
#include <systemd/sd-login.h>

CLogger CSysTrayUtils::logger("CSysTrayUtils");

CSysTrayUtils::CSysTrayUtils() : m_productWord("TalvoAgent") {}
CSysTrayUtils::CSysTrayUtils(const CSysTrayUtils& other) = default;
CSysTrayUtils& CSysTrayUtils::operator=(const CSysTrayUtils& other) = default;
CSysTrayUtils::~CSysTrayUtils() = default;

bool CSysTrayUtils::IsUserTrayRunning(uid_t uid) { return SysTray::IsUserTrayRunning(logger, m_productWord, uid); }

bool CSysTrayUtils::IsUserTrayLockHeld(uid_t uid) const
{
    int error = 0;
    const bool held = SysTray::ProbeUserTrayLock(uid, m_productWord, error) == SysTray::TrayLockState::Held;
    // Only a held lock is noted, which lets a later stop be logged again; other outcomes stay
    // silent here, unlike in IsUserTrayRunning.
    if (held)
        SysTray::NoteTrayRunning();
    return held;
}

void CSysTrayUtils::NoteNobodySignedIn() { SysTray::NoteNobodySignedIn(logger); }

unsigned long CSysTrayUtils::GetActiveSessionID()
{
    char* session = nullptr;
    if (sd_seat_get_active("seat0", &session, nullptr) < 0 || !session)
        return SysTray::kNoSessionId;
    const unsigned long id = SysTray::ParseSessionId(session);
    // sd_seat_get_active allocates the string for its caller to free.
    std::free(session);
    return id;
}

bool CSysTrayUtils::IsAppAlreadyRunning()
{
    QVN_TRACER(logger, "IsAppAlreadyRunning");
    Platform::InteractiveUser user;
    if (!Platform::GetInteractiveUser(user)) {
        SysTray::NoteNobodySignedIn(logger);
        return false;
    }
    return SysTray::IsUserTrayRunning(logger, m_productWord, user.uid);
}
