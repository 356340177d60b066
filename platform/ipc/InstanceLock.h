#pragma once
// A single-instance lock: flock on a file below <root>/run/quorvane, held
// for the life of the object; the kernel drops it however the process ends.
#include "platform/fs/Fd.h"

#include <string>
#include <sys/types.h>

namespace Platform {

class CInstanceLock {
public:
    enum Result { Taken, HeldElsewhere, Failed };
    // Makes the folder (0755) when missing and the file with `mode` (no
    // link followed). With `sharedFile`, the file is kept at `mode` whatever
    // the umask, and one this user may not write is locked through a
    // read-only descriptor (another user's copy made it). Failed leaves
    // `error` (errno) and `what` (the path that failed) set.
    Result Take(const std::string& path, mode_t mode, bool sharedFile, int& error, std::string& what);
    bool Held() const { return m_fd.Valid(); }

private:
    CFd m_fd;
};

} // namespace Platform
