#pragma once
// The file that holds one registry root: where it lives, the flock that
// guards its changes across processes and threads, and its atomic
// replacement.
#include "platform/registry/RegistryTree.h"

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Platform {

class CRegStore {
public:
    // The store of a root; home names another user's HKEY_CURRENT_USER
    // (empty: this process's user). ERROR_INVALID_HANDLE for an unknown root.
    static uint32_t Locate(uint32_t root, const std::string& home, CRegStore& out);

    // Loads the store without a lock (writers replace it whole); a missing
    // store is an empty tree.
    uint32_t Read(CRegTree& tree) const;

    // Loads the store under the exclusive lock and runs change on it; when
    // change succeeds and sets its flag, the store is replaced atomically
    // before the lock is released. A broken store is never replaced.
    // ERROR_TIMEOUT when the lock stays taken longer than the lock wait.
    using Change = std::function<uint32_t(CRegTree& tree, bool& changed)>;
    uint32_t Modify(CRegTree& tree, const Change& change) const;

    // How long Modify waits for the lock (kRegLockWaitMs, or
    // kRegUserLockWaitMs for HKEY_CURRENT_USER).
    void SetLockWait(std::chrono::milliseconds wait) { m_lockWait = wait; }

private:
    uint32_t OpenFolder(bool create, int& fd) const;
    uint32_t OpenRelative(int& fd, bool create) const;
    uint32_t Load(int dirFd, CRegTree& tree) const;
    uint32_t LockForChange(int dirFd, int& lockFd) const;
    uint32_t Replace(int dirFd, const std::string& bytes) const;
    bool SoundLock(int fd) const;
    void GiveAway(int fd) const;

    std::string m_base;             // created with its parents when missing (unless m_baseMustExist)
    std::vector<std::string> m_rel; // folders below m_base, created one by one
    bool m_baseMustExist = false;
    bool m_noFollow = false;        // another user's folder: no symbolic links, no hard-linked store
    std::string m_fileName;
    mode_t m_fileMode = 0644;
    mode_t m_dirMode = 0755;
    uid_t m_uid = static_cast<uid_t>(-1); // owner of what is created; -1: ours
    gid_t m_gid = static_cast<gid_t>(-1);
    std::chrono::milliseconds m_lockWait{kRegLockWaitMs};
};

} // namespace Platform
