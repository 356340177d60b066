/*
 * Tells subscribers that the IP address table changed, by listening to the kernel's netlink
 * address events. Start opens the channel and creates a thread; Main polls the channel together
 * with a cancel descriptor, Drain reduces the queued messages to a single "changed" flag, and Fire
 * calls the subscribers on that thread. A failed channel is closed, and Main reopens it after a
 * growing pause. Start and Cancel exclude each other through m_cancelLock, and the channel belongs
 * to the thread while it runs, so a stop joins before it closes.
 */
#include <cstdlib>
#include "utilities/NetworkNotification.h"

#include "logging/Logger.h"
#include "platform/text/WinError.h"
#include "portability/ThreadUtils.h"
#include "platform/process/WakeFd.h"

#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace UTILS {
namespace {

CLogger s_networkNotificationLogger("CNetworkNotificationImpl");

constexpr int kNetworkCancelJoinSeconds = 30;

} // namespace

namespace {
CNetworkNotificationImpl* g_networkNotificationAtExit = nullptr;
} // namespace

INetworkNotification* INetworkNotification::Create()
{
    return &CBedrockSingleton<CNetworkNotificationImpl>::Instance();
}

int CNetworkNotificationImpl::OpenAddressEvents()
{
    // Non-blocking because Drain reads until the queue is empty; a blocking read would hang there
    // and miss the cancel.
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0)
        return -1;
    // Bursts (an interface with many addresses going down) must not overflow.
    const int rcvbuf = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    // Subscribes to IPv4 and IPv6 address changes; link and route events are not asked for.
    addr.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        // close may overwrite errno, which DoRegister reports, so the value from bind is kept
        // across it.
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

CNetworkNotificationImpl::CNetworkNotificationImpl()
    : CNetworkNotificationImpl(&CNetworkNotificationImpl::OpenAddressEvents, std::chrono::seconds(1),
                               std::chrono::minutes(1))
{
    Start();
    // The process-wide object is never destroyed; its thread must
    // still end before the library's static loggers go and before the
    // logs close. The logging system's exit handler was registered when
    // s_networkNotificationLogger was made, so it runs after this one.
    g_networkNotificationAtExit = this;
    std::atexit([] { g_networkNotificationAtExit->Cancel(); });
}

// Takes the source of the channel and the retry pauses from the caller and starts no thread; Start
// has to be called separately.
CNetworkNotificationImpl::CNetworkNotificationImpl(Opener opener, std::chrono::milliseconds firstPause,
                                                   std::chrono::milliseconds maxPause)
    : CBaseThread(L"NetworkNotificationImpl"),
      m_opener(std::move(opener)),
      m_firstPause(firstPause),
      m_maxPause(maxPause),
      m_cancel(new Platform::CWakeFd)
{
}

// Returns true if the thread already runs or was created. A channel that cannot be opened is no
// failure here, because Main keeps trying to open it.
bool CNetworkNotificationImpl::Start()
{
    std::lock_guard<std::mutex> lock(m_cancelLock);
    if (m_running.load())
        return true;
    // A thread that has ended is joined at once; one that does not end
    // still uses the channel, which must not be opened under it.
    join(kNetworkCancelJoinSeconds);
    if (isJoinable()) {
        QVN_LOG(s_networkNotificationLogger, ERROR, L"Network Notification Thread couldn't be started: the last one still runs");
        return false;
    }
    // The cancel of the last stop must not end the new thread.
    m_cancel->Drain();
    // The channel is open before Create returns, so no change made after it is missed.
    if (!DoRegister())
        QVN_LOG(s_networkNotificationLogger, DEBUG, L"Failed to register OS IP Addr Change Notification");
    // Set before the thread exists: Main clears the flag when it ends, and a thread that ended
    // quickly could otherwise be overtaken by this store and look alive for good.
    m_running.store(true);
    if (!m_cancel->Valid() ||
        !CBedrockSingleton<QVN::ThreadMgr::CThreadUtils>::Instance().createThread(this) || !isJoinable()) {
        // No Main will run to clear the flag, so it is taken back here and a later Start can try
        // again.
        m_running.store(false);
        QVN_LOG(s_networkNotificationLogger, ERROR, L"Network Notification Thread couldn't be started");
        return false;
    }
    return true;
}

CNetworkNotificationImpl::~CNetworkNotificationImpl()
{
    DoUnregister();
}

bool CNetworkNotificationImpl::RegisterAddrChangeNotify(boost::function0<void> callback, const std::wstring& name)
{
    return m_registry.Register(name, m_signal, callback);
}

void CNetworkNotificationImpl::UnregisterAddrChangeNotify(const std::wstring& name)
{
    m_registry.Unregister(name);
}

void CNetworkNotificationImpl::Cancel()
{
    // Held through the join, so a simultaneous Start cannot drain the signal before the thread has
    // seen it.
    std::lock_guard<std::mutex> lock(m_cancelLock);
    if (m_cancel->Valid())
        m_cancel->Signal();
    join(kNetworkCancelJoinSeconds);
}

bool CNetworkNotificationImpl::DoRegister()
{
    // Closes an earlier channel first, so repeated calls do not leak descriptors.
    CloseChannel();
    // A missing opener counts as a failed opening, as -1 does.
    m_fd = m_opener ? m_opener() : -1;
    if (m_fd < 0) {
        QVN_LOG(s_networkNotificationLogger, DEBUG, L"Opening the address event channel failed"
                                     << CLogger::FormatErrorMessageW(Platform::ErrnoToWin32(errno)));
        return false;
    }
    // On a netlink channel any privileged process can unicast to our port:
    // only the kernel's messages tell of address changes.
    int domain = 0;
    socklen_t len = sizeof(domain);
    // If the socket family cannot be read, the strict sender test applies. A channel of another
    // family, such as a local socket pair, is accepted without it.
    m_kernelOnly = ::getsockopt(m_fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain == AF_NETLINK;
    return true;
}

void CNetworkNotificationImpl::DoUnregister()
{
    // The thread may be polling m_fd; closing it before the join could let the same number be
    // reused by another file under that poll.
    Cancel();
    CloseChannel();
}

void CNetworkNotificationImpl::CloseChannel()
{
    if (m_fd >= 0)
        ::close(m_fd);
    // Main takes -1 as the sign that the channel has to be reopened.
    m_fd = -1;
}

// True when a cancel arrived, false when the pause ran out. The signal is left unread, and an
// interrupted wait starts again with the full pause.
bool CNetworkNotificationImpl::PauseOrCancel(std::chrono::milliseconds pause)
{
    pollfd p{m_cancel->Fd(), POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, static_cast<int>(pause.count()));
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}

// Reads until the queue is empty. changed and failed are just ever set to true here, and both can
// be set by one call, so changes read before an error are still reported.
void CNetworkNotificationImpl::Drain(bool& changed, bool& failed)
{
    // Aligned for the message headers; one read can return several messages back to back.
    alignas(nlmsghdr) char buf[65536];
    for (;;) {
        sockaddr_nl sender{};
        socklen_t senderLen = sizeof(sender);
        const ssize_t n = ::recvfrom(m_fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&sender), &senderLen);
        if (n < 0 && errno == EINTR)
            continue;
        // The normal way out: nothing is left to read.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n < 0 && errno == ENOBUFS) {
            // Events were dropped: the table may have changed in ways we did not see.
            changed = true;
            continue;
        }
        if (n <= 0) {
            // A read of 0 bytes does not set errno, so a fixed code is logged for it instead of a
            // stale one.
            QVN_LOG(s_networkNotificationLogger, ERROR, L"Reading address events failed"
                                         << CLogger::FormatErrorMessageW(
                                                n == 0 ? Platform::ERROR_OPERATION_ABORTED
                                                       : Platform::ErrnoToWin32(errno)));
            failed = true;
            return;
        }
        // Port 0 is the kernel's. An address shorter than the structure is refused as well, since
        // its port field cannot be relied on.
        if (m_kernelOnly && (senderLen < sizeof(sender) || sender.nl_family != AF_NETLINK || sender.nl_pid != 0)) {
            QVN_LOG(s_networkNotificationLogger, WARN, L"Ignored a netlink message of " << n << L" bytes from port "
                                        << (senderLen < sizeof(sender) ? 0u : sender.nl_pid)
                                        << L": address events come only from the kernel");
            continue;
        }
        // NLMSG_NEXT alone would step past the end after an unaligned last
        // length (the remaining count wraps), so each step is checked here.
        std::size_t offset = 0;
        const std::size_t total = static_cast<std::size_t>(n);
        // offset stays below total throughout, so the unsigned subtraction cannot wrap. A
        // remainder too short for a header ends the walk.
        while (total - offset >= sizeof(nlmsghdr)) {
            nlmsghdr h;
            std::memcpy(&h, buf + offset, sizeof(h));
            // A length below the header size would stop the walk from advancing properly, and one
            // beyond the received bytes would lead outside the message.
            if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > total - offset)
                break;
            if (h.nlmsg_type == RTM_NEWADDR || h.nlmsg_type == RTM_DELADDR)
                changed = true;
            // Messages start at multiples of 4. If the last one has length 50 with 50 bytes left,
            // the step is 52 and the loop ends instead of moving past the end.
            const std::size_t step = NLMSG_ALIGN(h.nlmsg_len);
            if (step >= total - offset)
                break;
            offset += step;
        }
    }
}

// Runs on the notification thread. Exceptions from subscribers end here, as they would otherwise
// leave Main and stop the watching.
void CNetworkNotificationImpl::Fire()
{
    QVN_LOG(s_networkNotificationLogger, INFO, L"IP Address table changed");
    try {
        m_signal();
    } catch (const std::exception& e) {
        QVN_LOG(s_networkNotificationLogger, ERROR, L"An address change subscriber failed: " << e.what());
    } catch (...) {
        QVN_LOG(s_networkNotificationLogger, ERROR, L"An address change subscriber failed");
    }
}

void CNetworkNotificationImpl::Main()
{
    // Clears m_running on each way out of Main, so a later Start knows that it has to create a new
    // thread.
    struct CEnded {
        std::atomic<bool>& running;
        ~CEnded() { running.store(false); }
    } endedGuard{m_running};
    QVN_LOG(s_networkNotificationLogger, INFO, L"Waiting for Ip Addr Change Notification");
    std::chrono::milliseconds pause = m_firstPause;
    for (;;) {
        // The pause comes before the opening, so a channel that opens but fails straight away
        // cannot cause a busy loop.
        if (m_fd < 0) {
            if (PauseOrCancel(pause))
                break;
            if (!DoRegister()) {
                QVN_LOG(s_networkNotificationLogger, DEBUG, L"Failed to register OS IP Addr Change Notification");
                // With the default pauses the waits are 1, 2, 4, 8, 16, 32 and then 60 seconds.
                pause = std::min(pause * 2, m_maxPause);
                continue;
            }
            QVN_LOG(s_networkNotificationLogger, INFO, L"Waiting for Ip Addr Change Notification");
            pause = m_firstPause;
        }
        pollfd fds[2] = {{m_cancel->Fd(), POLLIN, 0}, {m_fd, POLLIN, 0}};
        // No time limit is needed, because a cancel also arrives through a descriptor.
        const int rc = ::poll(fds, 2, -1);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            QVN_LOG(s_networkNotificationLogger, INFO, L"Wait is failed on Network Notification");
            CloseChannel();
            continue;
        }
        // Looked at before the events: once cancelled, the thread calls no more subscribers.
        if (fds[0].revents) {
            QVN_LOG(s_networkNotificationLogger, INFO, L"Network Notification cancel event is received");
            return;
        }
        bool changed = false, failed = false;
        if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            // Read first: what was queued before the failure still counts.
            Drain(changed, failed);
            // Set even if Drain found just an empty queue, since the error state would make the
            // next poll return at once.
            failed = true;
        } else if (fds[1].revents) {
            Drain(changed, failed);
        }
        if (changed) {
            // Becomes true when a change has been seen; opening the channel does not set it.
            m_bRegistered = true;
            // One call covers whatever Drain collected, however many addresses changed.
            Fire();
        }
        if (failed)
            CloseChannel();
    }
    QVN_LOG(s_networkNotificationLogger, INFO, L"Network Notification cancel event is received");
}

} // namespace UTILS
