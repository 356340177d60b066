#include "luawin/network/NetParsers.h"

#include "platform/fs/Paths.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <net/if_arp.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sstream>

namespace Sysbind {
namespace Net {

uint32_t IfTypeOf(uint32_t arphrd, bool wireless)
{
    switch (arphrd) {
    case ARPHRD_ETHER: return wireless ? kIfTypeIeee80211 : kIfTypeEthernet;
    case ARPHRD_IEEE80211:
    case ARPHRD_IEEE80211_RADIOTAP: return kIfTypeIeee80211;
    case ARPHRD_LOOPBACK: return kIfTypeLoopback;
    case ARPHRD_PPP: return kIfTypePpp;
    default: return kIfTypeOther;
    }
}

uint32_t OperStatusOf(const std::string& operstate, bool adminUp, bool carrier)
{
    if (operstate == "up")
        return kOperOperational;
    if (operstate == "dormant")
        return kOperConnecting; // Wi-Fi or 802.1X still authenticating
    if (operstate == "testing")
        return kOperUnreachable;
    if (operstate == "lowerlayerdown")
        return kOperDisconnected;
    if (operstate == "down")
        return adminUp ? kOperDisconnected : kOperNonOperational;
    if (operstate == "unknown") // loopback and tunnels report no state
        return (adminUp && carrier) ? kOperOperational
               : adminUp                          ? kOperDisconnected
                                                  : kOperNonOperational;
    return kOperNonOperational; // notpresent, or anything new
}

namespace {

// Calls `f(type, payload, length)` for each whole attribute in the buffer.
template <typename F>
void ForEachAttr(const unsigned char* p, std::size_t len, F&& f)
{
    while (len >= sizeof(nlattr)) {
        nlattr a;
        std::memcpy(&a, p, sizeof a);
        if (a.nla_len < sizeof(nlattr) || a.nla_len > len)
            return;
        f(a.nla_type & NLA_TYPE_MASK, p + NLA_HDRLEN, static_cast<std::size_t>(a.nla_len) - NLA_HDRLEN);
        const std::size_t step = NLA_ALIGN(a.nla_len);
        if (step >= len)
            return;
        p += step;
        len -= step;
    }
}

template <typename T>
bool ReadValue(const unsigned char* p, std::size_t len, T& out)
{
    if (len < sizeof(T))
        return false;
    std::memcpy(&out, p, sizeof(T));
    return true;
}

void ReadRoute(const unsigned char* body, std::size_t len, std::vector<CDefaultRoute>& routes)
{
    rtmsg rt;
    if (!ReadValue(body, len, rt) || rt.rtm_family != AF_INET || rt.rtm_dst_len != 0 || rt.rtm_type != RTN_UNICAST)
        return;
    uint32_t table = rt.rtm_table;
    CDefaultRoute route;
    bool hasGateway = false;
    const std::size_t skip = NLMSG_ALIGN(sizeof(rtmsg));
    if (len < skip)
        return;
    ForEachAttr(body + skip, len - skip, [&](unsigned type, const unsigned char* p, std::size_t n) {
        uint32_t v = 0;
        if (type == RTA_TABLE && ReadValue(p, n, v))
            table = v;
        else if (type == RTA_OIF && ReadValue(p, n, v))
            route.ifindex = static_cast<int>(v);
        else if (type == RTA_GATEWAY && ReadValue(p, n, v)) {
            route.gateway = v;
            hasGateway = true;
        }
    });
    if (table == RT_TABLE_MAIN && hasGateway && route.ifindex > 0)
        routes.push_back(route);
}

} // namespace

bool ParseRouteDump(const void* buf, std::size_t len, std::vector<CDefaultRoute>& routes, int& error)
{
    error = 0;
    auto p = static_cast<const unsigned char*>(buf);
    while (len >= sizeof(nlmsghdr)) {
        nlmsghdr h;
        std::memcpy(&h, p, sizeof h);
        if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > len) {
            error = EBADMSG;
            return false;
        }
        const unsigned char* body = p + NLMSG_HDRLEN;
        const std::size_t bodyLen = h.nlmsg_len - NLMSG_HDRLEN;
        if (h.nlmsg_type == NLMSG_DONE)
            return false;
        if (h.nlmsg_type == NLMSG_ERROR) {
            nlmsgerr e;
            error = ReadValue(body, bodyLen, e) && e.error != 0 ? -e.error : EBADMSG;
            return false;
        }
        if (h.nlmsg_type == RTM_NEWROUTE)
            ReadRoute(body, bodyLen, routes);
        const std::size_t step = NLMSG_ALIGN(h.nlmsg_len);
        if (step >= len)
            break;
        p += step;
        len -= step;
    }
    return true;
}

namespace {

// An element walk: `f(id, body, length)` for each whole element.
template <typename F>
void ForEachElement(const uint8_t* p, std::size_t len, F&& f)
{
    while (len >= 2) {
        const uint8_t id = p[0], n = p[1];
        if (static_cast<std::size_t>(n) + 2 > len)
            return;
        f(id, p + 2, n);
        p += n + 2;
        len -= n + 2;
    }
}

constexpr uint8_t kElemSsid = 0, kElemRsn = 48, kElemVendor = 221;
constexpr uint8_t kOuiRsn[3] = {0x00, 0x0F, 0xAC}, kOuiWpa[3] = {0x00, 0x50, 0xF2};
constexpr uint8_t kCipherWep40 = 1, kCipherTkip = 2, kCipherCcmp = 4, kCipherWep104 = 5, kCipherGcmp = 8,
                  kCipherGcmp256 = 9, kCipherCcmp256 = 10;

struct CSuites {
    std::vector<uint8_t> pairwise; // suite types of the element's own OUI
    std::vector<uint8_t> akms;
};

// RSN and WPA share the layout after their header: version, group suite,
// pairwise count and suites, AKM count and suites. Missing trailing fields
// take the defaults of the element (`cipher`, `akm`).
bool ReadSuites(const uint8_t* p, std::size_t len, const uint8_t* oui, uint8_t cipher, uint8_t akm, CSuites& out)
{
    if (len < 2 || (p[0] | p[1] << 8) != 1)
        return false;
    p += 2;
    len -= 2;
    if (len >= 4) { // group suite: only its presence matters
        p += 4;
        len -= 4;
    }
    auto readList = [&](std::vector<uint8_t>& list, uint8_t def) {
        if (len < 2) {
            list.push_back(def);
            return true;
        }
        const std::size_t count = p[0] | p[1] << 8;
        p += 2;
        len -= 2;
        if (count * 4 > len)
            return false;
        for (std::size_t i = 0; i < count; ++i, p += 4, len -= 4) {
            if (std::memcmp(p, oui, 3) == 0)
                list.push_back(p[3]);
            else
                list.push_back(0xFF); // another vendor's suite
        }
        return true;
    };
    return readList(out.pairwise, cipher) && readList(out.akms, akm);
}

uint32_t EncryptionOf(const std::vector<uint8_t>& pairwise)
{
    uint32_t best = kEncDisabled;
    for (uint8_t c : pairwise) {
        if (c == kCipherCcmp || c == kCipherGcmp || c == kCipherGcmp256 || c == kCipherCcmp256)
            return kEncAes;
        if (c == kCipherTkip)
            best = kEncTkip;
        else if ((c == kCipherWep40 || c == kCipherWep104) && best == kEncDisabled)
            best = kEncWep;
    }
    return best;
}

uint32_t RsnAuthOf(const std::vector<uint8_t>& akms)
{
    // The strongest AKM the network offers; OWE is open authentication.
    uint32_t best = kAuthOpen;
    int rank = -1;
    for (uint8_t a : akms) {
        uint32_t mode;
        int r;
        switch (a) {
        case 12: case 13: mode = kAuthWpa3Ent192; r = 6; break;
        case 8: case 9: case 24: case 25: mode = kAuthWpa3Sae; r = 5; break;
        case 11: mode = kAuthWpa3Ent; r = 4; break;
        case 1: case 3: case 5: mode = kAuthWpa2; r = 3; break;
        case 2: case 4: case 6: mode = kAuthWpa2Psk; r = 2; break;
        case 18: mode = kAuthOpen; r = 1; break;
        default: mode = kAuthWpa2; r = 0; break;
        }
        if (r > rank) {
            rank = r;
            best = mode;
        }
    }
    return best;
}

uint32_t WpaAuthOf(const std::vector<uint8_t>& akms)
{
    for (uint8_t a : akms)
        if (a == 1)
            return kAuthWpa;
    return kAuthWpaPsk;
}

} // namespace

CWifiSecurity SecurityOf(const uint8_t* ies, std::size_t len, bool privacy)
{
    CSuites rsn, wpa;
    bool hasRsn = false, hasWpa = false;
    ForEachElement(ies, len, [&](uint8_t id, const uint8_t* p, std::size_t n) {
        if (id == kElemRsn && !hasRsn)
            hasRsn = ReadSuites(p, n, kOuiRsn, kCipherCcmp, 1, rsn);
        else if (id == kElemVendor && !hasWpa && n >= 4 && std::memcmp(p, kOuiWpa, 3) == 0 && p[3] == 1)
            hasWpa = ReadSuites(p + 4, n - 4, kOuiWpa, kCipherTkip, 1, wpa);
    });
    CWifiSecurity s;
    if (hasRsn) {
        s.authMode = RsnAuthOf(rsn.akms);
        s.encryption = EncryptionOf(rsn.pairwise);
    } else if (hasWpa) {
        s.authMode = WpaAuthOf(wpa.akms);
        s.encryption = EncryptionOf(wpa.pairwise);
    } else {
        s.authMode = kAuthOpen;
        s.encryption = privacy ? kEncWep : kEncDisabled;
    }
    return s;
}

bool SsidOf(const uint8_t* ies, std::size_t len, std::string& ssid)
{
    bool found = false;
    ForEachElement(ies, len, [&](uint8_t id, const uint8_t* p, std::size_t n) {
        if (id == kElemSsid && !found && n <= 32) {
            ssid.assign(reinterpret_cast<const char*>(p), n);
            found = true;
        }
    });
    return found;
}

CBssInfo ParseBssAttributes(const void* attrs, std::size_t len)
{
    CBssInfo info;
    const unsigned char *ies = nullptr, *beacon = nullptr;
    std::size_t iesLen = 0, beaconLen = 0;
    uint16_t capability = 0;
    ForEachAttr(static_cast<const unsigned char*>(attrs), len,
                [&](unsigned type, const unsigned char* p, std::size_t n) {
                    uint32_t status = 0;
                    switch (type) {
                    case NL80211_BSS_BSSID:
                        if (n >= 6) {
                            std::memcpy(info.bssid, p, 6);
                            info.hasBssid = true;
                        }
                        break;
                    case NL80211_BSS_CAPABILITY: ReadValue(p, n, capability); break;
                    case NL80211_BSS_INFORMATION_ELEMENTS: ies = p; iesLen = n; break;
                    case NL80211_BSS_BEACON_IES: beacon = p; beaconLen = n; break;
                    case NL80211_BSS_STATUS:
                        if (ReadValue(p, n, status))
                            info.associated = status == NL80211_BSS_STATUS_ASSOCIATED ||
                                              status == NL80211_BSS_STATUS_IBSS_JOINED;
                        break;
                    default: break;
                    }
                });
    // The probe response's elements describe the network as joined; the
    // beacon's stand in when there are none.
    if (!ies) {
        ies = beacon;
        iesLen = beaconLen;
    }
    constexpr uint16_t kCapEss = 0x1, kCapIbss = 0x2, kCapPrivacy = 0x10;
    info.mode = (capability & kCapEss) ? kModeInfrastructure : (capability & kCapIbss) ? kModeIbss : kModeAutoUnknown;
    if (ies) {
        SsidOf(ies, iesLen, info.ssid);
        info.security = SecurityOf(ies, iesLen, capability & kCapPrivacy);
    } else {
        info.security = SecurityOf(nullptr, 0, capability & kCapPrivacy);
    }
    return info;
}

namespace {

std::string Trim(const std::string& s)
{
    const char* ws = " \t\r\n";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string::npos)
        return "";
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool IsDottedV4(const std::string& s)
{
    in_addr a;
    return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

} // namespace

bool ParseKeyValueLease(const std::string& text, CLease& lease)
{
    std::istringstream in(text);
    std::string line;
    CLease l;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos || line[0] == '#')
            continue;
        const std::string key = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
        if (key == "ADDRESS" && IsDottedV4(value))
            l.address = value;
        else if (key == "SERVER_ADDRESS" && IsDottedV4(value))
            l.server = value;
    }
    if (l.address.empty() || l.server.empty())
        return false;
    lease = l;
    return true;
}

bool ParseDhclientLease(const std::string& text, CLease& lease)
{
    // lease { fixed-address 10.0.0.5; option dhcp-server-identifier 10.0.0.1; ... }
    bool found = false;
    std::size_t pos = 0;
    while ((pos = text.find("lease", pos)) != std::string::npos) {
        const auto open = text.find('{', pos);
        if (open == std::string::npos)
            break;
        const auto close = text.find('}', open);
        const std::string block = text.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
        pos = close == std::string::npos ? text.size() : close + 1;
        CLease l;
        std::istringstream in(block);
        std::string stmt;
        while (std::getline(in, stmt, ';')) {
            std::istringstream words(stmt);
            std::string w1, w2, w3;
            words >> w1 >> w2 >> w3;
            if (w1 == "fixed-address" && IsDottedV4(w2))
                l.address = w2;
            else if (w1 == "option" && w2 == "dhcp-server-identifier" && IsDottedV4(w3))
                l.server = w3;
        }
        if (!l.address.empty() && !l.server.empty()) {
            lease = l;
            found = true;
        }
    }
    return found;
}

CResolvConf ParseResolvConf(const std::string& text)
{
    CResolvConf conf;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const auto hash = line.find_first_of("#;");
        if (hash != std::string::npos)
            line.erase(hash);
        std::istringstream words(line);
        std::string key, value;
        if (!(words >> key >> value))
            continue;
        if (key == "nameserver") {
            // A scoped IPv6 address ("fe80::1%eth0") keeps its scope.
            const std::string bare = value.substr(0, value.find('%'));
            in6_addr a6;
            in_addr a4;
            // The resolver reads only the first three.
            if ((inet_pton(AF_INET, bare.c_str(), &a4) == 1 || inet_pton(AF_INET6, bare.c_str(), &a6) == 1) &&
                conf.servers.size() < 3)
                conf.servers.push_back(value);
        } else if (key == "search" || key == "domain") {
            // The last of "search" and "domain" wins in the resolver; the
            // suffix is the first domain of that line.
            conf.suffix = value == "." ? "" : value;
        }
    }
    return conf;
}

void MacText(const uint8_t* bytes, std::size_t len, char (&out)[32])
{
    uint8_t b[6] = {};
    std::memcpy(b, bytes, len < 6 ? len : 6);
    std::snprintf(out, sizeof out, "%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1], b[2], b[3], b[4], b[5]);
}

std::string MacText(const uint8_t* bytes, std::size_t len)
{
    char text[32];
    MacText(bytes, len, text);
    return text;
}

std::size_t ParseMac(const std::string& text, uint8_t* out, std::size_t max)
{
    std::size_t n = 0, i = 0;
    auto hex = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    while (n < max && i + 1 < text.size()) {
        const int hi = hex(text[i]), lo = hex(text[i + 1]);
        if (hi < 0 || lo < 0)
            break;
        out[n++] = static_cast<uint8_t>(hi << 4 | lo);
        i += 2;
        if (i < text.size() && text[i] == ':')
            ++i;
        else
            break;
    }
    return n;
}

bool IsInterfaceName(const std::string& name)
{
    // The kernel's rules on top: shorter than IFNAMSIZ, no ":" or blanks.
    return Platform::IsPlainName(name) && name.size() < IFNAMSIZ && name.find_first_of(":\n\t ") == std::string::npos;
}

} // namespace Net
} // namespace Sysbind
