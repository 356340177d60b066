#include "utilities/NetworkNotification.h"

#include "tests/support/RunSelf.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <mutex>
#include <sched.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace UTILS;
using namespace std::chrono_literals;

namespace {

// Counts callbacks and lets the test wait for them.
struct CCounter {
    std::mutex m;
    std::condition_variable cv;
    int count = 0;
    void Hit()
    {
        std::lock_guard<std::mutex> l(m);
        ++count;
        cv.notify_all();
    }
    bool WaitFor(int n, std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, limit, [&] { return count >= n; });
    }
    int Get()
    {
        std::lock_guard<std::mutex> l(m);
        return count;
    }
};

// A channel of fake rtnetlink messages: the watcher reads one end of a
// socket pair, the test writes the other. The first opens fail on purpose.
struct CFakeChannel {
    std::mutex m;
    std::condition_variable cv;
    int failuresLeft = 2;
    int opens = 0;
    int peer = -1;

    int Open()
    {
        std::lock_guard<std::mutex> l(m);
        if (failuresLeft > 0) {
            --failuresLeft;
            errno = EMFILE;
            return -1;
        }
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
            return -1;
        if (peer >= 0)
            ::close(peer);
        peer = sv[1];
        ++opens;
        cv.notify_all();
        return sv[0];
    }
    bool WaitOpens(int n)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, 5s, [&] { return opens >= n; });
    }
    void Send(uint16_t type)
    {
        struct {
            nlmsghdr h;
            ifaddrmsg a;
        } msg{};
        msg.h.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
        msg.h.nlmsg_type = type;
        std::lock_guard<std::mutex> l(m);
        ASSERT_EQ(::send(peer, &msg, msg.h.nlmsg_len, 0), static_cast<ssize_t>(msg.h.nlmsg_len));
    }
    void Break()
    {
        std::lock_guard<std::mutex> l(m);
        ::close(peer);
        peer = -1;
    }
    ~CFakeChannel()
    {
        if (peer >= 0)
            ::close(peer);
    }
};

class CFakeNetworkNotification : public CNetworkNotificationImpl {
public:
    explicit CFakeNetworkNotification(Opener opener) : CNetworkNotificationImpl(std::move(opener), 10ms, 40ms)
    {
        Start();
    }
    ~CFakeNetworkNotification() override { Cancel(); }
};

double Seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

} // namespace

TEST(NetworkNotification, RecoversFromFailedOpensAndBrokenChannels)
{
    CFakeChannel channel;
    CCounter haul, proc;
    CFakeNetworkNotification n([&] { return channel.Open(); });
    ASSERT_TRUE(n.RegisterAddrChangeNotify([&] { haul.Hit(); }, L"HAUL"));
    ASSERT_TRUE(n.RegisterAddrChangeNotify([&] { proc.Hit(); }, L"ProcMgr"));
    EXPECT_FALSE(n.RegisterAddrChangeNotify([] {}, L"HAUL"));

    ASSERT_TRUE(channel.WaitOpens(1)) << "the watcher gave up after failed opens";
    channel.Send(RTM_NEWLINK); // not an address event
    channel.Send(RTM_NEWADDR);
    ASSERT_TRUE(haul.WaitFor(1, 5s));
    ASSERT_TRUE(proc.WaitFor(1, 5s));

    channel.Break();
    ASSERT_TRUE(channel.WaitOpens(2)) << "a broken channel ended the notifications";
    channel.Send(RTM_DELADDR);
    ASSERT_TRUE(haul.WaitFor(2, 5s));
    n.UnregisterAddrChangeNotify(L"HAUL");
    channel.Send(RTM_NEWADDR);
    ASSERT_TRUE(proc.WaitFor(3, 5s));
    EXPECT_EQ(haul.Get(), 2);

    const auto t0 = std::chrono::steady_clock::now();
    n.Cancel();
    EXPECT_LT(Seconds(std::chrono::steady_clock::now() - t0), 1.0);
    EXPECT_FALSE(n.isJoinable());
}

// A message whose length runs past the end of what was read ends the walk
// over the read; it never leads the parser outside its buffer.
TEST(NetworkNotification, MalformedMessageLengthsStayInsideTheRead)
{
    CFakeChannel channel;
    channel.failuresLeft = 0;
    CCounter hits;
    CFakeNetworkNotification n([&] { return channel.Open(); });
    ASSERT_TRUE(n.RegisterAddrChangeNotify([&] { hits.Hit(); }, L"HAUL"));
    ASSERT_TRUE(channel.WaitOpens(1));

    // Headers filling a full read, the last one with an unaligned length
    // that ends exactly at the end of the data.
    const std::size_t last = 65536 - 32;
    std::vector<char> bytes(last + 29, 0);
    for (std::size_t off = 0; off < last; off += 16) {
        nlmsghdr h{};
        h.nlmsg_len = 16;
        h.nlmsg_type = RTM_NEWLINK;
        std::memcpy(&bytes[off], &h, sizeof(h));
    }
    nlmsghdr tail{};
    tail.nlmsg_len = 29;
    tail.nlmsg_type = RTM_NEWADDR;
    std::memcpy(&bytes[last], &tail, sizeof(tail));
    {
        std::lock_guard<std::mutex> l(channel.m);
        ASSERT_EQ(::send(channel.peer, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
    channel.Send(RTM_NEWADDR);
    EXPECT_TRUE(hits.WaitFor(1, 5s));
    n.Cancel();
}

namespace {

// A route socket that joins no group: only what is sent to its own port
// reaches it, so the test alone decides what the watcher reads.
int OpenUnicastRouteSocket()
{
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

uint32_t PortOf(int fd)
{
    sockaddr_nl addr{};
    socklen_t len = sizeof(addr);
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 ? addr.nl_pid : 0;
}

// Bytes queued on the netlink socket of this port (/proc/net/netlink "Rmem"), or -1.
long QueuedBytes(uint32_t port)
{
    std::ifstream table("/proc/net/netlink");
    std::string line;
    std::getline(table, line); // header
    while (std::getline(table, line)) {
        std::istringstream row(line);
        std::string sk, groups;
        int protocol = -1;
        uint32_t pid = 0;
        long rmem = -1;
        if (row >> sk >> protocol >> pid >> groups >> rmem && protocol == NETLINK_ROUTE && pid == port)
            return rmem;
    }
    return -1;
}

bool SendTo(int fd, uint32_t port, uint16_t type, uint16_t flags)
{
    struct {
        nlmsghdr h;
        ifaddrmsg a;
    } msg{};
    msg.h.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    msg.h.nlmsg_type = type;
    msg.h.nlmsg_flags = flags;
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = port;
    return ::sendto(fd, &msg, msg.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
           static_cast<ssize_t>(msg.h.nlmsg_len);
}

bool HasAnyAddress()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (ifaddrs* a = list; a; a = a->ifa_next)
        found = found || (a->ifa_addr && (a->ifa_addr->sa_family == AF_INET || a->ifa_addr->sa_family == AF_INET6));
    ::freeifaddrs(list);
    return found;
}

} // namespace

// Any process with CAP_NET_ADMIN can unicast to the watcher's netlink port;
// an address event it sends is not the kernel's and changes nothing.
TEST(NetworkNotification, OnlyTheKernelsMessagesCount)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "sending to another netlink port needs root";

    CCounter forged;
    std::atomic<int> forgedFd{-1};
    CFakeNetworkNotification target([&] { return forgedFd = OpenUnicastRouteSocket(); });
    ASSERT_TRUE(target.RegisterAddrChangeNotify([&] { forged.Hit(); }, L"HAUL"));
    const uint32_t port = PortOf(forgedFd);
    ASSERT_NE(port, 0u);
    const int sender = OpenUnicastRouteSocket();
    ASSERT_GE(sender, 0);
    ASSERT_TRUE(SendTo(sender, port, RTM_NEWADDR, 0)) << std::strerror(errno);
    ::close(sender);
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (QueuedBytes(port) != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(QueuedBytes(port), 0) << "the watcher never read the message";
    target.Cancel(); // the pass that read it has run to its end
    EXPECT_EQ(forged.Get(), 0);

    // The kernel's answer to an address dump comes through the same check.
    if (!HasAnyAddress())
        GTEST_SKIP() << "no address here for the kernel to report";
    CCounter fromKernel;
    std::atomic<int> ownFd{-1};
    CFakeNetworkNotification watcher([&] { return ownFd = OpenUnicastRouteSocket(); });
    ASSERT_TRUE(watcher.RegisterAddrChangeNotify([&] { fromKernel.Hit(); }, L"HAUL"));
    ASSERT_TRUE(SendTo(ownFd, 0, RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP)) << std::strerror(errno);
    EXPECT_TRUE(fromKernel.WaitFor(1, 5s));
    watcher.Cancel();
}

// Runs in a child process of its own (see the test below), inside a private
// network namespace, so that nothing touches the host's interfaces.
TEST(NetworkNotificationNamespaceChild, OneAddressGivesOneNotification)
{
    if (!std::getenv("QV_NETNS_CHILD"))
        GTEST_SKIP() << "runs only as the child of AddressInPrivateNamespace";
    if (::unshare(CLONE_NEWNET) != 0)
        std::_Exit(77);
    auto run = [](std::vector<const char*> args) {
        args.insert(args.begin(), "ip");
        args.push_back(nullptr);
        pid_t pid;
        if (posix_spawnp(&pid, "ip", nullptr, nullptr, const_cast<char* const*>(args.data()), environ) != 0)
            return false;
        int status = 0;
        return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    // A dummy interface where the kernel has the driver; else this namespace's own loopback.
    std::string dev = "qvdummy0";
    if (!run({"link", "add", "qvdummy0", "type", "dummy"}))
        dev = "lo";
    else
        ASSERT_TRUE(run({"link", "set", "dev", "qvdummy0", "addrgenmode", "none"}));
    ASSERT_TRUE(run({"link", "set", "dev", dev.c_str(), "up"}));

    CCounter counter;
    INetworkNotification* n = INetworkNotification::Create();
    EXPECT_EQ(INetworkNotification::Create(), n);
    ASSERT_TRUE(n->RegisterAddrChangeNotify([&] { counter.Hit(); }, L"ProcMgr"));
    ASSERT_TRUE(run({"addr", "add", "10.77.0.1/24", "dev", dev.c_str()}));
    ASSERT_TRUE(counter.WaitFor(1, 5s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(counter.Get(), 1) << "device " << dev;

    const auto t0 = std::chrono::steady_clock::now();
    n->Cancel();
    EXPECT_LT(Seconds(std::chrono::steady_clock::now() - t0), 1.0);

    // Started again, it tells of the next address to the same subscriber;
    // a second Start starts no second thread.
    ASSERT_TRUE(n->Start());
    ASSERT_TRUE(n->Start());
    ASSERT_TRUE(run({"addr", "add", "10.78.0.1/24", "dev", dev.c_str()}));
    ASSERT_TRUE(counter.WaitFor(2, 30s)) << "no notification after the restart";
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(counter.Get(), 2) << "device " << dev;
    n->Cancel();
}

TEST(NetworkNotification, AddressInPrivateNamespace)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a network namespace";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.push_back(*e);
    env.push_back("QV_NETNS_CHILD=1");
    std::vector<char*> envp;
    for (std::string& s : env)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    const char* argv[] = {"/proc/self/exe", "--gtest_filter=NetworkNotificationNamespaceChild.*", nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, const_cast<char* const*>(argv), envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "this machine does not let us make a network namespace";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's output above says why";
}

namespace {

// The text of the one XML log in the folder; empty when there is not exactly one.
std::string OnlyXmlLog(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".xml") == 0)
                names.push_back(name);
        }
        ::closedir(d);
    }
    return names.size() == 1 ? QvTest::ReadFileBytes(folder + "/" + names[0]) : std::string();
}

} // namespace

// The child of StopsItsThreadBeforeTheLogsClose. Nothing has logged before
// the notification starts, so its thread is the first to log; with no log
// folder set the log goes to the current folder.
TEST(NetworkNotificationExitChild, MainReturnsWhileTheThreadWaits)
{
    const char* folder = std::getenv("QV_NETNOTIFY_EXIT_CHILD");
    if (!folder)
        GTEST_SKIP() << "runs only as the child of StopsItsThreadBeforeTheLogsClose";
    ASSERT_EQ(::chdir(folder), 0);
    INetworkNotification::Create();
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (OnlyXmlLog(".").find("Waiting for Ip Addr Change Notification") == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the thread never logged";
        std::this_thread::sleep_for(5ms);
    }
}

// The singleton's exit handler stops the thread, which logs as it ends,
// before the logging system's exit handler writes the footer.
TEST(NetworkNotification, StopsItsThreadBeforeTheLogsClose)
{
    QvTest::CTempDir dir;
    const std::string logs = dir / "logs";
    ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
    const int status =
        QvTest::RunSelf("NetworkNotificationExitChild.*", "QV_NETNOTIFY_EXIT_CHILD=" + logs, dir / "output");
    const std::string output = QvTest::ReadFileBytes(dir / "output");
    ASSERT_TRUE(WIFEXITED(status)) << output;
    ASSERT_EQ(WEXITSTATUS(status), 0) << output;
    const std::string text = OnlyXmlLog(logs);
    const std::string tail = "<message>Network Notification cancel event is received</message>"
                             "</processLogMessage>\r\n</processLog>";
    ASSERT_GE(text.size(), tail.size()) << text;
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
}
