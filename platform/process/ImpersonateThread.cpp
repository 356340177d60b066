/*
 * Lets one thread act as another user and come back. SwitchTo saves the thread's ids and groups,
 * then changes groups, gid and uid in turn, undoing the finished steps when a later one fails;
 * Restore puts the saved values back in reverse and does nothing on another thread.
 * KillWithOwnRights keeps no state and raises the effective uid just around one kill.
 */
#include "platform/process/ImpersonateThread.h"

#include <cerrno>
#include <csignal>
#include <sys/syscall.h>
#include <unistd.h>

namespace Platform {
namespace {

long SetGroups(const std::vector<gid_t>& groups)
{
    return ::syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data());
}

long SetResGid(gid_t r, gid_t e, gid_t s) { return ::syscall(SYS_setresgid, r, e, s); }
long SetResUid(uid_t r, uid_t e, uid_t s) { return ::syscall(SYS_setresuid, r, e, s); }

} // namespace

bool CThreadIdentity::SaveCurrent()
{
    // The get calls read the calling thread's own credentials.
    if (::syscall(SYS_getresuid, &m_ruid, &m_euid, &m_suid) != 0 ||
        ::syscall(SYS_getresgid, &m_rgid, &m_egid, &m_sgid) != 0)
        return false;
    // A size of 0 asks for the count alone; the second call fills the list, and its own count
    // trims it.
    const long n = ::syscall(SYS_getgroups, 0, nullptr);
    if (n < 0)
        return false;
    m_groups.assign(static_cast<std::size_t>(n), 0);
    const long got = ::syscall(SYS_getgroups, n, m_groups.data());
    if (got < 0)
        return false;
    m_groups.resize(static_cast<std::size_t>(got));
    return true;
}

int CThreadIdentity::SwitchTo(uid_t uid, gid_t gid, const std::vector<gid_t>& groups)
{
    // A second switch would save the borrowed identity as the one to return to.
    if (m_switched)
        return EBUSY;
    if (!SaveCurrent())
        return errno ? errno : EPERM;
    if (SetGroups(groups) != 0)
        return errno;
    // Effective ids only (the file-system ids follow them): with the real
    // uid still 0, the user cannot signal this thread, and so cannot stop
    // or kill the whole process through it.
    if (SetResGid(static_cast<gid_t>(-1), gid, static_cast<gid_t>(-1)) != 0) {
        const int err = errno;
        SetGroups(m_groups);
        return err;
    }
    if (SetResUid(static_cast<uid_t>(-1), uid, static_cast<uid_t>(-1)) != 0) {
        const int err = errno;
        SetResGid(m_rgid, m_egid, m_sgid);
        SetGroups(m_groups);
        return err;
    }
    m_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    m_switched = true;
    return 0;
}

void CThreadIdentity::Restore()
{
    if (!m_switched || static_cast<pid_t>(::syscall(SYS_gettid)) != m_tid)
        return;
    // The uid goes first because an effective uid of 0 is what permits setting the gids and
    // groups.
    SetResUid(m_ruid, m_euid, m_suid);
    SetResGid(m_rgid, m_egid, m_sgid);
    SetGroups(m_groups);
    m_switched = false;
}

int KillWithOwnRights(pid_t pid, int sig)
{
    uid_t r = 0, e = 0, s = 0;
    // Real, effective and saved uids of 0, 1000, 0 lift; 1000, 1000, 1000 do not, and kill runs
    // with the rights at hand.
    const bool lift = ::syscall(SYS_getresuid, &r, &e, &s) == 0 && e != 0 && (r == 0 || s == 0);
    if (lift && SetResUid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) != 0)
        return errno;
    const int rc = ::kill(pid, sig) == 0 ? 0 : errno;
    if (lift)
        SetResUid(static_cast<uid_t>(-1), e, static_cast<uid_t>(-1));
    return rc;
}

} // namespace Platform
