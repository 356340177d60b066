/*
 * Opens and kills processes and reads their exit state through pidfds, which keep naming one
 * process even if its pid is used again. Handles share a record, and a map of weak references
 * leads from a pid to the record of a child started here. When the last reference to such a record
 * goes, its destructor reaps the child or passes the descriptor to a background thread that waits
 * for the end.
 */
#include "luawin/process/ProcessHandles.h"

#include "luawin/core/LastError.h"

#include "platform/process/WakeFd.h"
#include "platform/text/WinError.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace Sysbind {

namespace {

constexpr uint32_t kStillActive = 259;

// Children of ours that still ran when their last handle closed: reaped by
// one thread as each ends. It lives as long as the process (the module is
// never unloaded).
class CReaper {
public:
    static CReaper& Instance()
    {
        static CReaper* reaper = new CReaper();
        return *reaper;
    }

    void Add(int pidfd)
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_pending.push_back(pidfd);
            if (!m_started) {
                m_started = true;
                std::thread([this] { Run(); }).detach();
            }
        }
        // Wakes a poll that began before this descriptor was listed; without it the ended child
        // could stay a zombie until something else woke the thread.
        m_wake.Signal();
    }

private:
    void Run()
    {
        std::vector<pollfd> polled;
        for (;;) {
            polled.assign(1, pollfd{m_wake.Fd(), POLLIN, 0});
            {
                // The list is copied so that poll runs without the lock and Add need not wait for
                // it. Only this thread closes listed descriptors, so the copies stay valid.
                std::lock_guard<std::mutex> guard(m_lock);
                for (int fd : m_pending)
                    polled.push_back(pollfd{fd, POLLIN, 0});
            }
            if (::poll(polled.data(), polled.size(), -1) < 0)
                continue; // EINTR
            m_wake.Drain();
            for (std::size_t i = 1; i < polled.size(); ++i) {
                if (!polled[i].revents)
                    continue;
                siginfo_t info{};
                ::waitid(P_PIDFD, static_cast<id_t>(polled[i].fd), &info, WEXITED | WNOHANG);
                std::lock_guard<std::mutex> guard(m_lock);
                for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
                    if (*it == polled[i].fd) {
                        m_pending.erase(it);
                        break;
                    }
                }
                ::close(polled[i].fd);
            }
        }
    }

    std::mutex m_lock;
    std::vector<int> m_pending;
    bool m_started = false;
    Platform::CWakeFd m_wake;
};

// The live children of the module by pid. A registered pid is an unreaped
// child, so it cannot name another process.
std::mutex g_childLock;
std::unordered_map<pid_t, std::weak_ptr<CProcessRecord>>& Children()
{
    static auto* children = new std::unordered_map<pid_t, std::weak_ptr<CProcessRecord>>();
    return *children;
}

// The zero timeout makes this a test, not a wait. A pidfd turns readable when its process ends,
// even before it is reaped.
bool Readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

} // namespace

CProcessRecord::CProcessRecord(pid_t pid, int pidfd, bool child) : m_pid(pid), m_fd(pidfd), m_child(child)
{
}

CProcessRecord::~CProcessRecord()
{
    if (!m_child) {
        ::close(m_fd);
        return;
    }
    {
        // Unregistered before the reaping below, while the pid cannot yet be used again. The
        // expired() test spares an entry that already holds another live record.
        std::lock_guard<std::mutex> guard(g_childLock);
        auto it = Children().find(m_pid);
        if (it != Children().end() && it->second.expired())
            Children().erase(it);
    }
    siginfo_t info{};
    // waitid returns 0 both when it reaped the child and when the child still runs; si_pid is 0 in
    // the second case. The reaper then owns the descriptor, so it stays open.
    if (::waitid(P_PIDFD, static_cast<id_t>(m_fd), &info, WEXITED | WNOHANG) == 0 && info.si_pid == 0) {
        CReaper::Instance().Add(m_fd); // still running: reaped when it ends
        return;
    }
    ::close(m_fd);
}

bool CProcessRecord::HasEnded() const
{
    return Readable(m_fd);
}

uint32_t CProcessRecord::ExitCode(uint32_t& code) const
{
    code = 0;
    // Any child of this process, ours or not: WNOWAIT leaves it unreaped.
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(m_fd), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
        if (info.si_pid == 0) {
            code = kStillActive;
        } else if (info.si_code == CLD_EXITED) {
            // The mask keeps 0 to 255: exit(259) gives 3, so a normal exit is not taken for
            // kStillActive.
            code = static_cast<uint32_t>(info.si_status) & 0xFF;
        } else {
            // SIGKILL (9) gives 5 after Terminate(5), but 137 when no code was asked. SIGSEGV (11)
            // gives 139 either way.
            const int64_t asked = m_askedCode.load();
            // Killed by a signal: the shell's 128 + signal, unless it was our SIGKILL.
            code = asked >= 0 && info.si_status == SIGKILL ? static_cast<uint32_t>(asked)
                                                           : 128u + static_cast<uint32_t>(info.si_status);
        }
        return Platform::ERROR_SUCCESS;
    }
    if (!HasEnded()) {
        code = kStillActive;
        return Platform::ERROR_SUCCESS;
    }
    const int64_t asked = m_askedCode.load();
    if (asked >= 0) {
        code = static_cast<uint32_t>(asked);
        return Platform::ERROR_SUCCESS;
    }
    return Platform::ERROR_NOT_SUPPORTED;
}

uint32_t CProcessRecord::Terminate(uint32_t code)
{
    // A signal to an ended but unreaped child still succeeds, so without this test the call would
    // report a kill.
    if (HasEnded())
        return Platform::ERROR_ACCESS_DENIED;
    // Stored before the signal, so whoever sees the death at once finds the code. -1 stands for
    // none and lies outside uint32_t, so even 0xFFFFFFFF can be asked. After Terminate(1),
    // Terminate(2) leaves 1.
    int64_t none = -1;
    const bool first = m_askedCode.compare_exchange_strong(none, static_cast<int64_t>(code));
    if (::syscall(SYS_pidfd_send_signal, m_fd, SIGKILL, nullptr, 0) != 0) {
        const int err = errno;
        if (first) {
            int64_t mine = static_cast<int64_t>(code);
            m_askedCode.compare_exchange_strong(mine, -1);
        }
        return err == ESRCH ? Platform::ERROR_ACCESS_DENIED : Platform::ErrnoToWin32(err);
    }
    return Platform::ERROR_SUCCESS;
}

uint32_t AddProcessHandle(const std::shared_ptr<CProcessRecord>& record)
{
    const int fd = ::fcntl(record->Fd(), F_DUPFD_CLOEXEC, 3);
    if (fd < 0) {
        SetLastErrorFromErrno(errno);
        return 0;
    }
    const uint32_t h = CHandleTable::Instance().Add(std::make_shared<CProcessHandle>(fd, record));
    if (h == 0)
        SetLastError(Platform::ERROR_TOO_MANY_OPEN_FILES);
    return h;
}

std::shared_ptr<CProcessRecord> NewChildRecord(pid_t pid, int pidfd)
{
    auto record = std::make_shared<CProcessRecord>(pid, pidfd, true);
    std::lock_guard<std::mutex> guard(g_childLock);
    Children()[pid] = record;
    return record;
}

uint32_t OpenProcessHandle(pid_t pid)
{
    // Declared outside the locked block: if this becomes the last reference, the destructor takes
    // g_childLock itself and would deadlock under the guard.
    std::shared_ptr<CProcessRecord> record;
    {
        std::lock_guard<std::mutex> guard(g_childLock);
        auto it = Children().find(pid);
        if (it != Children().end())
            record = it->second.lock();
    }
    if (!record) {
        // pidfd_open gives a close-on-exec descriptor.
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (fd < 0) {
            // No such process (or a thread that leads none): Windows says 87.
            SetLastError(errno == ESRCH || errno == EINVAL ? Platform::ERROR_INVALID_PARAMETER
                                                           : Platform::ErrnoToWin32(errno));
            return 0;
        }
        // A child whose last handle closed while it ran also comes here. Its reaping is already
        // the reaper's, so this record is not marked as a child.
        record = std::make_shared<CProcessRecord>(pid, fd, false);
    }
    return AddProcessHandle(record);
}

std::shared_ptr<CProcessRecord> FindProcess(uint32_t handle)
{
    // An unknown handle gives a null pointer, which dynamic_cast passes on as null. The returned
    // reference keeps the record alive even if the handle closes meanwhile.
    std::shared_ptr<CHandleObject> o = CHandleTable::Instance().Find(handle, MaskOf(HandleKind::Process));
    auto* h = dynamic_cast<CProcessHandle*>(o.get());
    if (!h) {
        SetLastError(Platform::ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return h->Record();
}

} // namespace Sysbind
