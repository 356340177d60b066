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
    // A holder may remove the file while it holds it (Discard; the
    // uninstaller does so as it takes the agent away): a lock taken on a
    // file the path no longer names is no lock, and gives HeldElsewhere.
    Result Take(const std::string& path, mode_t mode, bool sharedFile, int& error, std::string& what);
    bool Held() const { return m_fd.Valid(); }
    // For a program that finds, once it holds the lock, that it must not
    // run: removes the file while still holding it (when the path still
    // names it), then the folder when that is left empty, and the folders
    // above it that Take made; then lets go. It leaves nothing behind.
    void Discard();

private:
    CFd m_fd;
    std::string m_path;
    // The uppermost folder Take made on the way to the file; empty if none.
    std::string m_madeFrom;
};

} // namespace Platform
