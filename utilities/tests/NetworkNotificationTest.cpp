#include "utilities/NetworkNotification.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <mutex>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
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
