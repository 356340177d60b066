#include "luawin/network/NetReaders.h"

#include "luawin/system/SystemFacts.h"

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
using DirPtr = std::unique_ptr<DIR, int (*)(DIR*)>;

DirPtr OpenDir(const std::string& path)
{
    return DirPtr(::opendir(path.c_str()), &::closedir);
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

bool IsWirelessLink(const std::string& root, const std::string& name)
{
    if (!IsInterfaceName(name))
        return false;
    const std::string dir = UnderRoot(root, "/sys/class/net/" + name);
    return Exists(dir + "/wireless") || Exists(dir + "/phy80211");
}

bool ReadIfTable(const std::string& root, std::vector<CIfRow>& rows, int& error)
{
    const std::string base = UnderRoot(root, "/sys/class/net");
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
        uint64_t index = 0, type = 0, flags = 0, carrier = 0, speed = 0, rx = 0, tx = 0;
        if (!ReadAttributeNumber(d + "/ifindex", index) || index == 0 || index > INT32_MAX)
            continue; // gone while we looked, or not a link folder
        CIfRow row;
        row.name = name;
        row.ifindex = static_cast<int>(index);
        ReadAttributeNumber(d + "/type", type);
        ReadAttributeNumber(d + "/flags", flags);
        row.type = IfTypeOf(static_cast<uint32_t>(type), IsWirelessLink(root, name));
        // Mb/s; links without a speed (down, virtual) give -1 or no answer.
        if (ReadAttributeNumber(d + "/speed", speed) && speed > 0)
            row.speed = speed * 1000000u;
        std::string text;
        ReadAttribute(d + "/address", text);
        row.macLen = ParseMac(text, row.mac, sizeof row.mac);
        // carrier cannot be read while the link is down: no carrier.
        ReadAttributeNumber(d + "/carrier", carrier);
        ReadAttribute(d + "/operstate", text);
        row.operStatus = OperStatusOf(text, (flags & IFF_UP) != 0, carrier == 1);
        if (ReadAttributeNumber(d + "/statistics/rx_bytes", rx))
            row.inOctets = rx;
        if (ReadAttributeNumber(d + "/statistics/tx_bytes", tx))
            row.outOctets = tx;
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
    if (!ReadSmallFile(UnderRoot(root, "/etc/resolv.conf"), text))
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
    if (Exists(UnderRoot(root, "/run/systemd/resolve"))) {
        CDnsConfig config;
        if (DnsFromResolved(config))
            return config;
    }
    return DnsFromResolvConf(root);
}

CLeaseFolders ListLeaseFolders(const std::string& root)
{
    CLeaseFolders folders;
    for (const char* folder : {"/var/lib/NetworkManager", "/var/lib/dhcp"}) {
        std::vector<std::string> names;
        {
            const DirPtr dir = OpenDir(UnderRoot(root, folder));
            if (!dir)
                continue;
            while (const dirent* e = ::readdir(dir.get()))
                names.emplace_back(e->d_name);
        }
        std::sort(names.begin(), names.end());
        folders.emplace_back(folder, std::move(names));
    }
    return folders;
}

bool FindLease(const std::string& root, const CLinkAddrs& link, const CLeaseFolders& folders, CLease& lease)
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
    if (ReadSmallFile(UnderRoot(root, "/run/systemd/netif/leases/" + std::to_string(link.ifindex)), text) &&
        ParseKeyValueLease(text, l) && holds(l)) {
        lease = l;
        return true;
    }
    // NetworkManager (internal or dhclient) and ifupdown's dhclient keep
    // theirs after the link goes; they count only while the address stays.
    const std::string suffix = "-" + link.name + ".lease";
    for (const auto& folder : folders) {
        for (const std::string& name : folder.second) {
            const bool nm = name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
            const bool ifupdown = name == "dhclient." + link.name + ".leases";
            if (!nm && !ifupdown)
                continue;
            if (!ReadSmallFile(UnderRoot(root, folder.first + "/" + name), text))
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

namespace {

// The hardware, gateway and lease of a link: what the IPv4 list shows.
void AddHardwareDhcp(CAdapter& a, const CLinkAddrs& link, const std::vector<CDefaultRoute>& routes,
                     const std::string& root, const CLeaseFolders& leaseFolders)
{
    a.type = IfTypeOf(link.arphrd, IsWirelessLink(root, link.name));
    // The bound driver's name describes the hardware; virtual links
    // have none and go by their name.
    char target[256];
    const ssize_t n = ::readlink(UnderRoot(root, "/sys/class/net/" + link.name + "/device/driver").c_str(), target,
                                 sizeof target - 1);
    if (n > 0) {
        target[n] = '\0';
        const char* slash = std::strrchr(target, '/');
        a.description = slash ? slash + 1 : target;
    }
    for (const CDefaultRoute& r : routes) {
        if (r.ifindex == link.ifindex) {
            a.gateway = Dotted(in_addr{r.gateway});
            break;
        }
    }
    CLease lease;
    if (FindLease(root, link, leaseFolders, lease)) {
        a.dhcpEnabled = true;
        a.dhcpServer = lease.server;
    }
}

void AddDns(CAdapter& a, const CDnsConfig& dns)
{
    // A link of resolved's without servers of its own uses the global
    // ones, as resolved itself does; resolv.conf's are global only.
    const auto own = dns.servers.find(a.ifindex);
    const auto global = dns.servers.find(0);
    if (own != dns.servers.end() && !own->second.empty())
        a.dnsServers = own->second;
    else if (global != dns.servers.end() && !a.loopback)
        a.dnsServers = global->second;
    const auto suffix = dns.suffixes.find(a.ifindex);
    const auto globalSuffix = dns.suffixes.find(0);
    if (suffix != dns.suffixes.end())
        a.dnsSuffix = suffix->second;
    else if (globalSuffix != dns.suffixes.end() && !a.loopback)
        a.dnsSuffix = globalSuffix->second;
}

} // namespace

std::vector<CAdapter> AssembleAdapters(const std::vector<CLinkAddrs>& links, const std::vector<CDefaultRoute>& routes,
                                       const CDnsConfig& dns, const std::string& root, unsigned parts)
{
    const CLeaseFolders leaseFolders = (parts & kAdapterHardwareDhcp) ? ListLeaseFolders(root) : CLeaseFolders{};
    std::vector<CAdapter> adapters;
    for (const CLinkAddrs& link : links) {
        CAdapter a;
        a.name = link.name;
        a.description = link.name;
        a.ifindex = link.ifindex;
        a.macLen = link.macLen;
        std::memcpy(a.mac, link.mac, sizeof a.mac);
        a.loopback = link.arphrd == ARPHRD_LOOPBACK || (link.flags & IFF_LOOPBACK);
        if (!link.v4.empty()) {
            a.ip = Dotted(link.v4.front().first);
            a.mask = Dotted(link.v4.front().second);
        }
        if (parts & kAdapterHardwareDhcp)
            AddHardwareDhcp(a, link, routes, root, leaseFolders);
        if (parts & kAdapterDns)
            AddDns(a, dns);
        adapters.push_back(std::move(a));
    }
    return adapters;
}

} // namespace Net
} // namespace Sysbind
