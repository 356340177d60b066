#include "luawin/network/NetReaders.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Sysbind {
namespace Net {

namespace {

// Closed on every way out, a throwing push_back included.
using DirPtr = std::unique_ptr<DIR, decltype(&::closedir)>;

DirPtr OpenDir(const std::string& path)
{
    return DirPtr(::opendir(path.c_str()), &::closedir);
}

std::string Join(const std::string& root, const std::string& path)
{
    if (root.empty() || root == "/")
        return path;
    return (root.back() == '/' ? root.substr(0, root.size() - 1) : root) + path;
}

std::string FirstLine(const std::string& path)
{
    std::string text;
    if (!ReadSmallFile(path, text, 4096))
        return "";
    return text.substr(0, text.find('\n'));
}

bool ReadNumber(const std::string& path, long long& value)
{
    const std::string line = FirstLine(path);
    if (line.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoll(line.c_str(), &end, 0);
    return errno == 0 && end != line.c_str();
}

bool Exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::string Dotted(in_addr a)
{
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, text, sizeof text) ? text : "0.0.0.0";
}

} // namespace

bool ReadSmallFile(const std::string& path, std::string& text, std::size_t max)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    text.clear();
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            return n == 0;
        }
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > max) {
            ::close(fd);
            return false;
        }
    }
}

bool IsWirelessLink(const std::string& root, const std::string& name)
{
    if (!IsInterfaceName(name))
        return false;
    const std::string dir = Join(root, "/sys/class/net/" + name);
    return Exists(dir + "/wireless") || Exists(dir + "/phy80211");
}

bool ReadIfTable(const std::string& root, std::vector<CIfRow>& rows, int& error)
{
    const std::string base = Join(root, "/sys/class/net");
    const DirPtr dir = OpenDir(base);
    if (!dir) {
        error = errno;
        return false;
    }
    rows.clear();
    while (const dirent* e = ::readdir(dir.get())) {
        const std::string name = e->d_name;
        if (!IsInterfaceName(name))
            continue;
        const std::string d = base + "/" + name;
        long long index = 0, type = 0, flags = 0, carrier = 0, speed = 0, rx = 0, tx = 0;
        if (!ReadNumber(d + "/ifindex", index) || index <= 0)
            continue; // gone while we looked, or not a link folder
        CIfRow row;
        row.name = name;
        row.ifindex = static_cast<int>(index);
        ReadNumber(d + "/type", type);
        ReadNumber(d + "/flags", flags);
        row.type = IfTypeOf(static_cast<uint32_t>(type), IsWirelessLink(root, name));
        // Mb/s; links without a speed (down, virtual) give -1 or no answer.
        if (ReadNumber(d + "/speed", speed) && speed > 0)
            row.speed = static_cast<uint64_t>(speed) * 1000000u;
        row.macLen = ParseMac(FirstLine(d + "/address"), row.mac, sizeof row.mac);
        // carrier cannot be read while the link is down: no carrier.
        ReadNumber(d + "/carrier", carrier);
        row.operStatus = OperStatusOf(FirstLine(d + "/operstate"), (flags & IFF_UP) != 0, carrier == 1);
        if (ReadNumber(d + "/statistics/rx_bytes", rx))
            row.inOctets = static_cast<uint64_t>(rx);
        if (ReadNumber(d + "/statistics/tx_bytes", tx))
            row.outOctets = static_cast<uint64_t>(tx);
        rows.push_back(std::move(row));
    }
    std::sort(rows.begin(), rows.end(), [](const CIfRow& a, const CIfRow& b) { return a.ifindex < b.ifindex; });
    return true;
}

bool ReadLinks(std::vector<CLinkAddrs>& links, int& error)
{
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) {
        error = errno;
        return false;
    }
    links.clear();
    auto linkOf = [&](const char* label) -> CLinkAddrs& {
        // An address label ("eth0:1") belongs to its link.
        const std::string name = std::string(label).substr(0, std::strcspn(label, ":"));
        for (CLinkAddrs& l : links)
            if (l.name == name)
                return l;
        links.emplace_back();
        links.back().name = name;
        links.back().ifindex = static_cast<int>(if_nametoindex(name.c_str()));
        return links.back();
    };
    for (const ifaddrs* a = all; a; a = a->ifa_next) {
        if (!a->ifa_name)
            continue;
        CLinkAddrs& link = linkOf(a->ifa_name);
        link.flags = a->ifa_flags;
        if (!a->ifa_addr)
            continue;
        if (a->ifa_addr->sa_family == AF_PACKET) {
            const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
            link.ifindex = ll->sll_ifindex;
            link.arphrd = ll->sll_hatype;
            link.macLen = std::min<std::size_t>(ll->sll_halen, sizeof link.mac);
            std::memcpy(link.mac, ll->sll_addr, link.macLen);
        } else if (a->ifa_addr->sa_family == AF_INET) {
            const in_addr addr = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
            in_addr mask{};
            if (a->ifa_netmask)
                mask = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr;
            link.v4.emplace_back(addr, mask);
        }
    }
    ::freeifaddrs(all);
    std::stable_sort(links.begin(), links.end(),
                     [](const CLinkAddrs& a, const CLinkAddrs& b) { return a.ifindex < b.ifindex; });
    return true;
}

bool ReadDefaultRoutes(std::vector<CDefaultRoute>& routes, int& error)
{
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        error = errno;
        return false;
    }
    struct {
        nlmsghdr h;
        rtmsg r;
    } req{};
    req.h.nlmsg_len = sizeof req;
    req.h.nlmsg_type = RTM_GETROUTE;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = 1;
    req.r.rtm_family = AF_INET;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        error = errno;
        ::close(fd);
        return false;
    }
    routes.clear();
    std::vector<char> buf(32768);
    bool more = true;
    error = 0;
    while (more) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? errno : EPIPE;
            break;
        }
        more = ParseRouteDump(buf.data(), static_cast<std::size_t>(n), routes, error);
    }
    ::close(fd);
    return error == 0;
}

CDnsConfig DnsFromResolvConf(const std::string& root)
{
    CDnsConfig config;
    std::string text;
    if (!ReadSmallFile(Join(root, "/etc/resolv.conf"), text))
        return config;
    const CResolvConf conf = ParseResolvConf(text);
    config.servers[0] = conf.servers;
    config.suffixes[0] = conf.suffix;
    return config;
}

CDnsConfig ReadDnsConfig(const std::string& root)
{
    // resolved keeps its folder in /run while it runs; only then is the
    // bus worth asking (resolv.conf then names only its stub).
    if (Exists(Join(root, "/run/systemd/resolve"))) {
        CDnsConfig config;
        if (DnsFromResolved(config))
            return config;
    }
    return DnsFromResolvConf(root);
}

bool FindLease(const std::string& root, const CLinkAddrs& link, CLease& lease)
{
    auto holds = [&](const CLease& l) {
        in_addr a;
        if (inet_pton(AF_INET, l.address.c_str(), &a) != 1)
            return false;
        for (const auto& v4 : link.v4)
            if (v4.first.s_addr == a.s_addr)
                return true;
        return false;
    };
    std::string text;
    CLease l;
    // systemd-networkd: the file exists while the lease is held.
    if (ReadSmallFile(Join(root, "/run/systemd/netif/leases/" + std::to_string(link.ifindex)), text) &&
        ParseKeyValueLease(text, l) && holds(l)) {
        lease = l;
        return true;
    }
    // NetworkManager (internal or dhclient) and ifupdown's dhclient keep
    // theirs after the link goes; they count only while the address stays.
    const std::string suffix = "-" + link.name + ".lease";
    for (const char* folder : {"/var/lib/NetworkManager", "/var/lib/dhcp"}) {
        std::vector<std::string> names;
        {
            const DirPtr dir = OpenDir(Join(root, folder));
            if (!dir)
                continue;
            while (const dirent* e = ::readdir(dir.get()))
                names.emplace_back(e->d_name);
        }
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            const bool nm = name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
            const bool ifupdown = name == "dhclient." + link.name + ".leases";
            if (!nm && !ifupdown)
                continue;
            if (!ReadSmallFile(Join(root, std::string(folder) + "/" + name), text))
                continue;
            const bool parsed = name.rfind("internal-", 0) == 0 ? ParseKeyValueLease(text, l) : ParseDhclientLease(text, l);
            if (parsed && holds(l)) {
                lease = l;
                return true;
            }
        }
    }
    return false;
}

std::vector<CAdapter> AssembleAdapters(const std::vector<CLinkAddrs>& links, const std::vector<CDefaultRoute>& routes,
                                       const CDnsConfig& dns, const std::string& root)
{
    std::vector<CAdapter> adapters;
    for (const CLinkAddrs& link : links) {
        CAdapter a;
        a.name = link.name;
        a.ifindex = link.ifindex;
        a.macLen = link.macLen;
        std::memcpy(a.mac, link.mac, sizeof a.mac);
        a.loopback = link.arphrd == ARPHRD_LOOPBACK || (link.flags & IFF_LOOPBACK);
        a.type = IfTypeOf(link.arphrd, IsWirelessLink(root, link.name));
        // The bound driver's name describes the hardware; virtual links
        // have none and go by their name.
        char target[256];
        const ssize_t n = ::readlink(Join(root, "/sys/class/net/" + link.name + "/device/driver").c_str(), target,
                                     sizeof target - 1);
        a.description = link.name;
        if (n > 0) {
            target[n] = '\0';
            const char* slash = std::strrchr(target, '/');
            a.description = slash ? slash + 1 : target;
        }
        if (!link.v4.empty()) {
            a.ip = Dotted(link.v4.front().first);
            a.mask = Dotted(link.v4.front().second);
        }
        for (const CDefaultRoute& r : routes) {
            if (r.ifindex == link.ifindex) {
                a.gateway = Dotted(in_addr{r.gateway});
                break;
            }
        }
        CLease lease;
        if (FindLease(root, link, lease)) {
            a.dhcpEnabled = true;
            a.dhcpServer = lease.server;
        }
        // A link of resolved's without servers of its own uses the global
        // ones, as resolved itself does; resolv.conf's are global only.
        const auto own = dns.servers.find(link.ifindex);
        const auto global = dns.servers.find(0);
        if (own != dns.servers.end() && !own->second.empty())
            a.dnsServers = own->second;
        else if (global != dns.servers.end() && !a.loopback)
            a.dnsServers = global->second;
        const auto suffix = dns.suffixes.find(link.ifindex);
        const auto globalSuffix = dns.suffixes.find(0);
        if (suffix != dns.suffixes.end())
            a.dnsSuffix = suffix->second;
        else if (globalSuffix != dns.suffixes.end() && !a.loopback)
            a.dnsSuffix = globalSuffix->second;
        adapters.push_back(std::move(a));
    }
    return adapters;
}

} // namespace Net
} // namespace Sysbind
