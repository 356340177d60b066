#pragma once
// Switches the credentials of the calling thread alone. The glibc wrappers
// of setresuid and friends change every thread of the process, so the raw
// system calls are used. Only the effective ids (and with them the
// file-system ids) change: the real and saved ids stay as they were (0 in
// the agent), which lets the thread switch back and keeps the user from
// signalling it. A program started from such a thread must switch all its
// ids in the child (the launcher does).
#include <sys/types.h>
#include <vector>

namespace Platform {

class CThreadIdentity {
public:
    CThreadIdentity() = default;
    ~CThreadIdentity() { Restore(); }
    CThreadIdentity(const CThreadIdentity&) = delete;
    CThreadIdentity& operator=(const CThreadIdentity&) = delete;

    // Groups first, then the effective gid, then the effective uid (a
    // non-zero uid could no longer change the others). On failure the thread keeps its own
    // identity and the errno value is returned; 0 on success.
    int SwitchTo(uid_t uid, gid_t gid, const std::vector<gid_t>& groups);
    // Back to the identity from before SwitchTo: uid first, then gid and
    // groups. Only the thread that switched may call it.
    void Restore();
    bool IsSwitched() const { return m_switched; }

private:
    bool SaveCurrent();
    bool m_switched = false;
    pid_t m_tid = 0;
    uid_t m_ruid = 0, m_euid = 0, m_suid = 0;
    gid_t m_rgid = 0, m_egid = 0, m_sgid = 0;
    std::vector<gid_t> m_groups;
};

// kill() with the process's own rights: a thread acting for a user cannot
// signal processes of other accounts (a child it dropped to "nobody"), so
// for this call its effective uid goes back to 0 when its real or saved uid
// allows. Returns 0 or the errno value.
int KillWithOwnRights(pid_t pid, int sig);

} // namespace Platform
