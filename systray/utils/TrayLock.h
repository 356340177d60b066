#pragma once
// The tray's single-instance lock, one file per user in the user's runtime
// folder. The tray holds an open-file-description write lock on it
// (F_OFD_SETLK) for its whole life; the kernel drops it when the process
// ends, however it ends. A host probes it with F_OFD_GETLK, which takes no
// lock, so a probe can never make a starting tray believe that another one
// runs.
#include "platform/fs/Fd.h"

#include <string>
#include <sys/types.h>

namespace SysTray {

// The word of the lock's name after the product word.
extern const char kTrayLockWord[];

// productWord + kTrayLockWord + ".lock".
std::string TrayLockFileName(const std::string& productWord);

// This process's runtime folder: $XDG_RUNTIME_DIR when absolute, else
// <root>/run/user/<uid>. No trailing "/".
std::string OwnRuntimeFolder();
// The runtime folder logind gives a user: <root>/run/user/<uid>.
std::string UserRuntimeFolder(uid_t uid);

enum class TrayLockState {
    Missing, // no lock file (or no runtime folder)
    Free,    // a lock file that nobody holds
    Held,    // a tray holds it
    Error    // it could not be tested; `error` tells errno
};

// Tests the lock file without taking it. The file is opened without
// following a link and must be a regular file.
TrayLockState ProbeTrayLock(const std::string& path, int& error);
// The host's test of the tray of `uid`, safe for root over a folder that
// user controls: the runtime folder is opened once, without following a
// link, and must be the user's own and writable by no one else; the lock
// file is opened through that descriptor, again without following a link,
// and must be a plain file of the user's. Anything else is an Error
// (ENOTDIR or ELOOP for a link, EPERM, EINVAL).
TrayLockState ProbeUserTrayLock(uid_t uid, const std::string& productWord, int& error);

// The tray's own runtime folder, opened once to hold its lock: links on
// the way only where root or this user alone could have placed them, the
// folder itself never a link; it must be this user's and writable by no
// one else. Invalid with `why` (and errno) when not. The lock is then taken
// through this descriptor, so the folder checked is the folder locked in,
// whatever happens to its name meanwhile.
Platform::CFd OpenLockFolder(const std::string& folder, std::string& why);

// The tray's side: holds the lock while the object lives.
class CTrayInstanceLock {
public:
    enum Result { Acquired, HeldElsewhere, Failed };

    CTrayInstanceLock() = default;
    ~CTrayInstanceLock();
    CTrayInstanceLock(const CTrayInstanceLock&) = delete;
    CTrayInstanceLock& operator=(const CTrayInstanceLock&) = delete;

    // Creates the file `name` (0600) in the folder OpenLockFolder opened,
    // never through a link, and takes the lock. Failed (with `error` set)
    // when the file cannot be had or is not a plain file of this user's.
    Result AcquireIn(int folderFd, const std::string& name, int& error);
    // The same for a path: its folder opened by OpenLockFolder first.
    Result Acquire(const std::string& path, int& error);
    void Release();
    bool Held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

} // namespace SysTray
