#pragma once
// What the network functions report, read from the machine: the interface
// table from /sys/class/net, the adapters from getifaddrs and the main
// route table, DHCP leases and DNS settings. Files are read below `root`
// ("/" on the machine, a fixture tree in tests); links, addresses and
// routes come from the kernel of the caller's network namespace.
#include "luawin/network/NetParsers.h"

#include <cstdint>
#include <map>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace Sysbind {
namespace Net {

struct CIfRow {
    std::string name;
    int ifindex = 0;
    uint32_t type = kIfTypeOther;
    uint64_t speed = 0; // bit/s; 0 when the link does not say
    uint8_t mac[8] = {};
    std::size_t macLen = 0;
    uint32_t operStatus = kOperNonOperational;
    uint64_t inOctets = 0, outOctets = 0;
};
// The rows of /sys/class/net below `root`, by interface index. False (with
// errno in `error`) when the folder cannot be read.
bool ReadIfTable(const std::string& root, std::vector<CIfRow>& rows, int& error);

// A link that has a wireless extension or an 802.11 PHY.
bool IsWirelessLink(const std::string& root, const std::string& name);

// One link of getifaddrs with its IPv4 addresses.
struct CLinkAddrs {
    std::string name;
    int ifindex = 0;
    uint32_t arphrd = 0;
    uint32_t flags = 0;
    uint8_t mac[8] = {};
    std::size_t macLen = 0;
    std::vector<std::pair<in_addr, in_addr>> v4; // address, mask
};
bool ReadLinks(std::vector<CLinkAddrs>& links, int& error);
// The IPv4 default routes of the main table (rtnetlink).
bool ReadDefaultRoutes(std::vector<CDefaultRoute>& routes, int& error);

// DNS servers and suffixes per link index; index 0 holds the global ones.
struct CDnsConfig {
    std::map<int, std::vector<std::string>> servers;
    std::map<int, std::string> suffixes;
};
// systemd-resolved's per-link settings when it runs (its folder in /run),
// else resolv.conf's servers and search domain for every link.
CDnsConfig ReadDnsConfig(const std::string& root);
CDnsConfig DnsFromResolvConf(const std::string& root);
// resolved's Manager properties DNS (a(iiay)) and Domains (a(isb)) over the
// system bus; false when it does not answer.
bool DnsFromResolved(CDnsConfig& config);

// An adapter as both adapter lists show it.
struct CAdapter {
    std::string name, description;
    int ifindex = 0;
    uint8_t mac[8] = {};
    std::size_t macLen = 0;
    uint32_t type = kIfTypeOther;
    bool loopback = false;
    bool dhcpEnabled = false;
    std::string ip = "0.0.0.0", mask = "0.0.0.0", gateway = "0.0.0.0", dhcpServer = "0.0.0.0";
    std::vector<std::string> dnsServers;
    std::string dnsSuffix;
};
// The parts an adapter list shows beyond names and addresses: the IPv4
// list shows the hardware, gateway and DHCP lease, the addresses list the
// DNS settings. Parts left out keep their defaults and cost nothing.
enum EAdapterPart : unsigned {
    kAdapterHardwareDhcp = 1u, // description, type, gateway, DHCP lease
    kAdapterDns = 2u,
    kAdapterAll = kAdapterHardwareDhcp | kAdapterDns,
};
std::vector<CAdapter> AssembleAdapters(const std::vector<CLinkAddrs>& links, const std::vector<CDefaultRoute>& routes,
                                       const CDnsConfig& dns, const std::string& root, unsigned parts = kAdapterAll);

// The file names of NetworkManager's and ifupdown's lease folders, sorted,
// each folder with its names; a folder that cannot be read is left out.
using CLeaseFolders = std::vector<std::pair<std::string, std::vector<std::string>>>;
CLeaseFolders ListLeaseFolders(const std::string& root);
// The lease of a link whose leased address it still holds.
bool FindLease(const std::string& root, const CLinkAddrs& link, const CLeaseFolders& folders, CLease& lease);

} // namespace Net
} // namespace Sysbind
