#pragma once
// The pure readers behind the network functions: rtnetlink route dumps,
// nl80211 BSS attributes and their RSN/WPA elements, DHCP lease files,
// resolv.conf and the operational state of /sys/class/net. Each takes only
// bytes or text, so tests and fuzz targets feed them what they like.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Sysbind {
namespace Net {

// Interface types as the interface table reports them.
constexpr uint32_t kIfTypeOther = 1, kIfTypeEthernet = 6, kIfTypePpp = 23, kIfTypeLoopback = 24,
                   kIfTypeIeee80211 = 71;
// The kernel's link type (ARPHRD_*) and whether the link is a Wi-Fi one.
uint32_t IfTypeOf(uint32_t arphrd, bool wireless);

// IF_OPER_STATUS_* from operstate, the administrative state (IFF_UP) and
// the carrier: links that report no state ("unknown": loopback, tunnels)
// go by the carrier.
constexpr uint32_t kOperNonOperational = 0, kOperUnreachable = 1, kOperDisconnected = 2, kOperConnecting = 3,
                   kOperConnected = 4, kOperOperational = 5;
uint32_t OperStatusOf(const std::string& operstate, bool adminUp, bool carrier);

// A default route of the main IPv4 table: its outgoing link and gateway.
struct CDefaultRoute {
    int ifindex = 0;
    uint32_t gateway = 0; // network order
};
// Reads one buffer of an RTM_GETROUTE dump. False once the dump ends
// (NLMSG_DONE) or reports an error (`error` then holds errno, else 0);
// true when more messages follow.
bool ParseRouteDump(const void* buf, std::size_t len, std::vector<CDefaultRoute>& routes, int& error);

// What the associated BSS of a Wi-Fi link tells, in the values of the
// Windows driver queries.
constexpr uint32_t kAuthOpen = 0, kAuthShared = 1, kAuthWpa = 3, kAuthWpaPsk = 4, kAuthWpa2 = 6,
                   kAuthWpa2Psk = 7, kAuthWpa3Ent192 = 8, kAuthWpa3Sae = 9, kAuthWpa3Ent = 10;
constexpr uint32_t kEncWep = 0, kEncDisabled = 1, kEncTkip = 4, kEncAes = 6;
constexpr uint32_t kModeIbss = 0, kModeInfrastructure = 1, kModeAutoUnknown = 2;

struct CWifiSecurity {
    uint32_t authMode = kAuthOpen;
    uint32_t encryption = kEncDisabled;
};
// The information elements of a BSS (id, length, body ...) with the
// privacy bit of its capability: RSN before WPA, WEP when only privacy is
// set, open otherwise. Truncated elements end the walk.
CWifiSecurity SecurityOf(const uint8_t* ies, std::size_t len, bool privacy);
// The SSID element's bytes; false when there is none.
bool SsidOf(const uint8_t* ies, std::size_t len, std::string& ssid);

struct CBssInfo {
    bool associated = false;
    uint8_t bssid[6] = {};
    bool hasBssid = false;
    std::string ssid;
    uint32_t mode = kModeAutoUnknown;
    CWifiSecurity security;
};
// The nested attributes of NL80211_ATTR_BSS (raw netlink attributes).
// Attributes shorter than their type are ignored.
CBssInfo ParseBssAttributes(const void* attrs, std::size_t len);

// A DHCP lease: the address leased and the server that gave it (dotted).
struct CLease {
    std::string address;
    std::string server;
};
// systemd-networkd's and NetworkManager's own lease files (KEY=value).
bool ParseKeyValueLease(const std::string& text, CLease& lease);
// dhclient's lease files: the last lease block.
bool ParseDhclientLease(const std::string& text, CLease& lease);

struct CResolvConf {
    std::vector<std::string> servers; // as written, IPv6 in its own form
    std::string suffix;               // the first search domain
};
CResolvConf ParseResolvConf(const std::string& text);

// First six bytes as "%02X:%02X:%02X:%02X:%02X:%02X" (zeros where shorter).
std::string MacText(const uint8_t* bytes, std::size_t len);
// The same text in a caller's buffer, for pushing to Lua with no C++ text live.
void MacText(const uint8_t* bytes, std::size_t len, char (&out)[32]);
// "aa:bb:..." as written in /sys/class/net/<if>/address; bytes read.
std::size_t ParseMac(const std::string& text, uint8_t* out, std::size_t max);

// An interface name that names one folder below /sys/class/net.
bool IsInterfaceName(const std::string& name);

} // namespace Net
} // namespace Sysbind
