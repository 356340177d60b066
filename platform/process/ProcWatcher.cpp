#include "platform/process/ProcWatcher.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <arpa/inet.h>
#include <linux/cn_proc.h>
#include <linux/filter.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Platform {
namespace {

// The subscription message with an event mask (kernels from 6.6 on): the
// kernel then drops the events we do not read (forks, id changes) before
// they reach us. Older kernels ignore a message of this length.
struct McastWithMask {
    uint32_t op;
    uint32_t events;
};

// The part of a proc_event read here: what, cpu, timestamp, then the
// first two fields of every event's data (pid, tgid).
constexpr std::size_t kEventHead = 16;
constexpr uint32_t kExecOrExit =
    static_cast<uint32_t>(proc_event::PROC_EVENT_EXEC) | static_cast<uint32_t>(proc_event::PROC_EVENT_EXIT);
constexpr std::size_t kEventIds = kEventHead + 2 * sizeof(uint32_t);

int ErrnoOr(int fallback)
{
    return errno != 0 ? errno : fallback;
}

// Calls onMessage(cn, data, dataLen) for each connector message of the
// kernel queued on fd. Returns 0 when the queue is empty (or max reached),
// else the errno value of the read.
template <typename F>
int ReceiveMessages(int fd, std::size_t max, std::size_t& ignored, F onMessage)
{
    alignas(nlmsghdr) char buf[8192];
    int lost = 0;
    for (std::size_t count = 0; count < max; ++count) {
        sockaddr_nl sender{};
        socklen_t senderLen = sizeof(sender);
        const ssize_t n = ::recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sender),
                                     &senderLen);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return lost;
            if (errno == ENOBUFS) {
                lost = ENOBUFS; // what is still queued came after the gap
                continue;
            }
            return ErrnoOr(EIO);
        }
        if (n == 0)
            return lost; // nothing to parse; the next poll tells
        // Any privileged process may send to our port: only the kernel's
        // messages tell of processes.
        if (senderLen < sizeof(sender) || sender.nl_family != AF_NETLINK || sender.nl_pid != 0) {
            ++ignored;
            continue;
        }
        const std::size_t total = static_cast<std::size_t>(n);
        std::size_t offset = 0;
        while (total - offset >= NLMSG_HDRLEN) {
            nlmsghdr h;
            std::memcpy(&h, buf + offset, sizeof(h));
            if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > total - offset)
                break;
            const std::size_t payload = h.nlmsg_len - NLMSG_HDRLEN;
            if (h.nlmsg_type == NLMSG_DONE && payload >= sizeof(cn_msg)) {
                cn_msg cn;
                std::memcpy(&cn, buf + offset + NLMSG_HDRLEN, sizeof(cn));
                const std::size_t dataLen = std::min<std::size_t>(cn.len, payload - sizeof(cn_msg));
                if (cn.id.idx == CN_IDX_PROC && cn.id.val == CN_VAL_PROC)
                    onMessage(cn, buf + offset + NLMSG_HDRLEN + sizeof(cn_msg), dataLen);
            }
            const std::size_t step = NLMSG_ALIGN(h.nlmsg_len);
            if (step >= total - offset)
                break;
            offset += step;
        }
    }
    return lost;
}

// Wakes for the events read here only: the threads of busy programs end
// by the thousand, and the event mask cannot tell them from processes.
// Keeps acknowledgements, program starts and ends of thread-group leaders.
// Classic BPF reads words in network order.
int AttachEventFilter(int fd)
{
    constexpr uint32_t kWhat = NLMSG_HDRLEN + sizeof(cn_msg);
    constexpr uint32_t kPid = kWhat + kEventHead;
    constexpr uint32_t kTgid = kPid + sizeof(uint32_t);
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kWhat),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_EXEC), 6, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_NONE), 5, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_EXIT), 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kPid),
        BPF_STMT(BPF_MISC | BPF_TAX, 0),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kTgid),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_X, 0, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0xffffffff),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof(code) / sizeof(code[0])), code};
    return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog));
}

uint32_t ReadU32(const char* data, std::size_t offset)
{
    uint32_t v;
    std::memcpy(&v, data + offset, sizeof(v));
    return v;
}

} // namespace

int CProcConnector::Send(uint32_t op, uint32_t eventMask, bool withMask)
{
    alignas(nlmsghdr) char buf[NLMSG_SPACE(sizeof(cn_msg) + sizeof(McastWithMask))] = {};
    const std::size_t dataLen = withMask ? sizeof(McastWithMask) : sizeof(uint32_t);
    nlmsghdr h{};
    h.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(sizeof(cn_msg) + dataLen));
    h.nlmsg_type = NLMSG_DONE;
    cn_msg cn{};
    cn.id.idx = CN_IDX_PROC;
    cn.id.val = CN_VAL_PROC;
    cn.seq = 0;
    cn.ack = m_tag;
    cn.len = static_cast<uint16_t>(dataLen);
    const McastWithMask data{op, eventMask};
    std::memcpy(buf, &h, sizeof(h));
    std::memcpy(buf + NLMSG_HDRLEN, &cn, sizeof(cn));
    std::memcpy(buf + NLMSG_HDRLEN + sizeof(cn), &data, dataLen);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t n;
    do {
        n = ::sendto(m_fd, buf, h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel));
    } while (n < 0 && errno == EINTR);
    return n < 0 ? ErrnoOr(EIO) : 0;
}

int CProcConnector::Open(std::chrono::milliseconds ackWait)
{
    Close();
    m_fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR);
    if (m_fd < 0)
        return ErrnoOr(EIO);
    auto fail = [this](int err) {
        ::close(m_fd);
        m_fd = -1;
        return err;
    };
    // A burst (a build starting hundreds of compilers) must not overflow
    // at once; root may pass the system's limit.
    const int rcvbuf = 4 << 20;
    if (::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof(rcvbuf)) != 0)
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    AttachEventFilter(m_fd); // an optimisation: Read checks each event anyway
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = CN_IDX_PROC;
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
        return fail(ErrnoOr(EPERM));
    // Every listener of the group receives every acknowledgement, which
    // carries our number plus one (the kernel numbers the sequence field
    // itself): our port number tells ours from the others.
    sockaddr_nl bound{};
    socklen_t boundLen = sizeof(bound);
    if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&bound), &boundLen) != 0)
        return fail(ErrnoOr(EIO));
    m_tag = bound.nl_pid;
    if (const int err = Send(PROC_CN_MCAST_LISTEN, 0, false))
        return fail(err);

    const auto deadline = std::chrono::steady_clock::now() + ackWait;
    std::size_t ignored = 0;
    bool answered = false;
    uint32_t refused = 0;
    while (!answered) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return fail(ETIMEDOUT);
        pollfd p{m_fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
        if (rc < 0 && errno != EINTR)
            return fail(ErrnoOr(EIO));
        if (rc <= 0)
            continue;
        // Events already flowing before the answer are dropped: the caller
        // scans /proc once this returns.
        const int err = ReceiveMessages(m_fd, 1024, ignored, [&](const cn_msg& cn, const char* data, std::size_t len) {
            if (answered || cn.ack != m_tag + 1 || len < kEventIds)
                return;
            if (ReadU32(data, 0) != proc_event::PROC_EVENT_NONE)
                return;
            answered = true;
            refused = ReadU32(data, kEventHead); // event_data.ack.err
        });
        if (err != 0 && err != ENOBUFS)
            return fail(err);
    }
    if (refused != 0) {
        Close();
        return static_cast<int>(refused);
    }
    // Only program starts and process ends are read; kernels that filter
    // per listener spare us the rest.
    Send(PROC_CN_MCAST_LISTEN, kExecOrExit, true);
    return 0;
}

void CProcConnector::Close()
{
    if (m_fd < 0)
        return;
    Send(PROC_CN_MCAST_IGNORE, 0, false);
    ::close(m_fd);
    m_fd = -1;
}

int CProcConnector::Read(std::vector<Event>& events, std::size_t& ignored, std::size_t maxMessages)
{
    if (m_fd < 0)
        return EBADF;
    return ReceiveMessages(m_fd, maxMessages, ignored, [&](const cn_msg&, const char* data, std::size_t len) {
        if (len < kEventIds)
            return;
        const uint32_t what = ReadU32(data, 0);
        const pid_t pid = static_cast<pid_t>(ReadU32(data, kEventHead));
        const pid_t tgid = static_cast<pid_t>(ReadU32(data, kEventHead + sizeof(uint32_t)));
        if (what == proc_event::PROC_EVENT_EXEC)
            events.push_back(Event{Event::Exec, tgid});
        else if (what == proc_event::PROC_EVENT_EXIT && pid == tgid) // a thread's end is not a process's
            events.push_back(Event{Event::Exit, tgid});
    });
}

CProcWatcher::CProcWatcher(Options options) : m_options(std::move(options)), m_scanner(m_options.procFolder) {}

void CProcWatcher::SetFilters(CProgramFilter started, CProgramFilter ended)
{
    m_wanted = started.WantsAny() || ended.WantsAny();
    m_scanner.SetFilters(std::move(started), std::move(ended));
}

int CProcWatcher::Open()
{
    Close();
    if (!m_wanted)
        return 0;
    int err = 0;
    if (m_options.useConnector)
        err = m_connector.Open(m_options.ackWait);
    // After the subscription, so that nothing starting meanwhile is missed.
    m_scanner.Scan(nullptr, nullptr);
    m_watching = true;
    return err;
}

void CProcWatcher::Close()
{
    m_connector.Close();
    m_scanner.Clear();
    m_watching = false;
}

CProcWatcher::Result CProcWatcher::Wait(int wakeFd, std::vector<std::wstring>* started,
                                        std::vector<std::wstring>* ended, std::chrono::milliseconds limit)
{
    Result r;
    if (!m_watching) {
        pollfd p{wakeFd, POLLIN, 0};
        const int rc = ::poll(&p, 1, -1);
        if (rc > 0) {
            r.wake = Result::Cancelled;
        } else if (rc < 0 && errno != EINTR) {
            r.wake = Result::Failed;
            r.waitError = errno;
        }
        return r;
    }
    if (!m_connector.IsOpen()) {
        pollfd p{wakeFd, POLLIN, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(m_options.interval.count()));
        if (rc > 0) {
            r.wake = Result::Cancelled;
            return r;
        }
        if (rc < 0 && errno != EINTR) {
            r.wake = Result::Failed;
            r.waitError = errno;
            return r;
        }
        m_scanner.Scan(started, ended);
        return r;
    }

    pollfd fds[2] = {{wakeFd, POLLIN, 0}, {m_connector.Fd(), POLLIN, 0}};
    const int timeout = limit.count() < 0 ? -1 : static_cast<int>(std::min<long long>(limit.count(), INT_MAX));
    int rc;
    do {
        rc = ::poll(fds, 2, timeout);
    } while (rc < 0 && errno == EINTR && timeout < 0);
    if (rc < 0 && errno == EINTR)
        return r; // the caller's deadline decides whether to wait again
    if (rc < 0) {
        r.wake = Result::Failed;
        r.waitError = errno;
        return r;
    }
    if (fds[0].revents) {
        r.wake = Result::Cancelled;
        return r;
    }
    if (!fds[1].revents)
        return r;
    m_events.clear();
    int err = m_connector.Read(m_events, r.ignored);
    for (const CProcConnector::Event& e : m_events) {
        if (e.kind == CProcConnector::Event::Exec)
            m_scanner.Exec(e.pid, started, ended);
        else
            m_scanner.Exit(e.pid, ended);
    }
    if (err == 0 && (fds[1].revents & (POLLHUP | POLLNVAL)))
        err = EPIPE;
    if (err == ENOBUFS) {
        // What we missed shows as the difference from our table.
        r.eventsLost = true;
        m_scanner.Scan(started, ended);
    } else if (err != 0) {
        r.connectorError = err;
        m_connector.Close();
        m_scanner.Scan(started, ended);
    }
    return r;
}

} // namespace Platform
