#pragma once
// What a host asks about the tray program of the signed-in user: whether it
// runs, and which logind session is active. Linked by the tray program and
// by the service host (a static library: a host cannot link a program).
//
// The tray holds an open-file-description lock on
// $XDG_RUNTIME_DIR/TalvoAgentSysTray-37A73ACF0720408bBDD7F27ADC9BD297.lock
// for as long as it runs; the host tests that lock without taking it.
#include "logging/Logger.h"
#include "systray/TraylampApi.h"

#include <string>
#include <sys/types.h>

class TRAYLAMP_API CSysTrayUtils {
public:
    CSysTrayUtils();
    CSysTrayUtils(const CSysTrayUtils& other);
    CSysTrayUtils& operator=(const CSysTrayUtils& other);
    ~CSysTrayUtils();

    // The numeric id of logind's active seat0 session; 4294967295 when there
    // is none or its id is not a number.
    unsigned long GetActiveSessionID();
    // Whether the tray of the user at seat0 runs: true while its lock is
    // held; false when it is not (no lock file, a free lock, no signed-in
    // user), with a WARN when that is news (SessionId.h); false with an
    // ERROR when the lock cannot be tested.
    // Root reads every user's runtime folder; another caller only its own.
    bool IsAppAlreadyRunning();
    // The same test for the tray of one user (the host asks the seat once).
    bool IsUserTrayRunning(uid_t uid);
    // The same test without a word in the log, for a caller that asks again
    // and again and logs changes only.
    bool IsUserTrayLockHeld(uid_t uid) const;
    // For a host that found nobody at seat0 itself: the same WARN as
    // IsAppAlreadyRunning, once per change.
    static void NoteNobodySignedIn();

    static CLogger logger;

private:
    std::string m_productWord;
};
