// Network adapters, the interface table, Wi-Fi elements, leases, DNS
// settings, names and ping: the readers on fixture trees and crafted
// netlink bytes, the functions live from Lua, and a new network namespace
// where only the loopback exists.
#include "luawin/network/NetDevice.h"
#include "luawin/network/NetParsers.h"
#include "luawin/network/NetQueries.h"
#include "luawin/network/NetReaders.h"
#include "luawin/tests/LuaHarness.h"
#include "tests/support/RunSelf.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sched.h>
#include <string>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace SysbindTest;
using namespace Sysbind::Net;

namespace {

// E appends the last error to the results of the call in its arguments, which has finished before
// E's body runs, so "nil,50" reads as result nil, error 50. select('#') counts trailing nils and
// the explicit bounds of unpack keep them; the table's own length would lose them.
const char* const kNetworkPrelude =
    "require 'sysbind' S = sysbind function E(...) local n = select('#', ...) local t = {...} "
    "t[n + 1] = sysbind.GetLastError() return unpack(t, 1, n + 1) end";

// Makes a folder and its missing parents. Results of mkdir are ignored because parents usually
// exist already; a real failure shows later, when a file cannot be written or read.
void MakeDirs(const std::string& path)
{
    // For "/a/b" the steps are "/" at p = 1, then "/a" at p = 2. Starting at 1 skips the leading
    // slash, which would give an empty path.
    for (std::size_t p = 1; p != std::string::npos; p = path.find('/', p + 1))
        mkdir(path.substr(0, p).c_str(), 0755);
    // The last component has no slash after it, so the loop never reaches it.
    mkdir(path.c_str(), 0755);
}

// `path` must contain a slash: without one rfind gives npos, and a folder would be made under the
// file's own name.
void Write(const std::string& path, const std::string& text)
{
    MakeDirs(path.substr(0, path.rfind('/')));
    QvTest::WriteFileBytes(path, text);
}

// One link folder of /sys/class/net below `root`.
struct LinkFixture {
    const char* name;
    int index;
    int type; // ARPHRD
    // Hexadecimal text as sysfs gives it. The 0x1 bit (IFF_UP) tells switched off from merely
    // unplugged.
    const char* flags;
    const char* operstate;
    const char* carrier; // nullptr: unreadable, as while down
    // nullptr leaves the file out, while "-1" is a file with an unusable value. The table is
    // expected to show 0 for both.
    const char* speed;
    const char* address;
    const char* rx;
    const char* tx;
    // Makes an empty "wireless" folder; its presence is the mark, not its content.
    bool wireless;
};

// Each value ends in a new line, as in real sysfs, so the readers have to cope with it.
void WriteLink(const std::string& root, const LinkFixture& l)
{
    const std::string d = root + "/sys/class/net/" + l.name;
    Write(d + "/ifindex", std::to_string(l.index) + "\n");
    Write(d + "/type", std::to_string(l.type) + "\n");
    Write(d + "/flags", std::string(l.flags) + "\n");
    Write(d + "/operstate", std::string(l.operstate) + "\n");
    if (l.carrier)
        Write(d + "/carrier", std::string(l.carrier) + "\n");
    if (l.speed)
        Write(d + "/speed", std::string(l.speed) + "\n");
    Write(d + "/address", std::string(l.address) + "\n");
    Write(d + "/statistics/rx_bytes", std::string(l.rx) + "\n");
    Write(d + "/statistics/tx_bytes", std::string(l.tx) + "\n");
    if (l.wireless)
        MakeDirs(d + "/wireless");
}

// The received count is above 4294967295, so a counter cut to 32 bits anywhere on the way would
// fail the test.
const LinkFixture kEthernet{"enp3s0", 2, ARPHRD_ETHER, "0x1003", "up", "1", "1000", "52:54:00:ab:cd:ef", "5000000000", "42", false};
// Has the same ARPHRD type as the wired link, so only the wireless folder can tell the two apart.
const LinkFixture kWifi{"wlp2s0", 3, ARPHRD_ETHER, "0x1003", "dormant", "1", nullptr, "a4:c3:f0:11:22:33", "7", "8", true};
// The kernel reports "unknown" for a loopback that works; the carrier and the up flag decide its
// status.
const LinkFixture kLoopback{"lo", 1, ARPHRD_LOOPBACK, "0x9", "unknown", "1", nullptr, "00:00:00:00:00:00", "100", "100", false};

class NetworkFixtureTest : public CSysbindTest {};

TEST_F(NetworkFixtureTest, InterfaceTableReadsEachLinkFolder)
{
    // Written in index order 3, 2, 1 and expected back as 1, 2, 3, so creation order cannot
    // produce the expected rows.
    for (const LinkFixture& l : {kWifi, kEthernet, kLoopback})
        WriteLink(Root(), l);
    // A link whose speed the driver cannot tell (-1, as while down).
    LinkFixture ppp{"ppp0", 4, ARPHRD_PPP, "0x1090", "down", nullptr, "-1", "", "0", "0", false};
    // This link has no carrier file and an empty address, and its flags lack IFF_UP. It must still
    // give a complete row instead of being dropped or failing the whole table.
    WriteLink(Root(), ppp);
    std::vector<CIfRow> rows;
    int error = 0;
    ASSERT_TRUE(ReadIfTable(Root(), rows, error));
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].name, "lo"); // by interface index
    EXPECT_EQ(rows[0].type, kIfTypeLoopback);
    EXPECT_EQ(rows[0].operStatus, kOperOperational);
    EXPECT_EQ(rows[1].name, "enp3s0");
    EXPECT_EQ(rows[1].type, kIfTypeEthernet);
    // The speed file counts megabits per second and the row counts bits: "1000" becomes 1000 *
    // 1000000.
    EXPECT_EQ(rows[1].speed, 1000000000u);
    EXPECT_EQ(MacText(rows[1].mac, rows[1].macLen), "52:54:00:AB:CD:EF");
    EXPECT_EQ(rows[1].inOctets, 5000000000u);
    EXPECT_EQ(rows[1].outOctets, 42u);
    EXPECT_EQ(rows[2].type, kIfTypeIeee80211);
    EXPECT_EQ(rows[2].operStatus, kOperConnecting);
    EXPECT_EQ(rows[2].speed, 0u);
    EXPECT_EQ(rows[3].type, kIfTypePpp);
    // "-1" must become 0. Converted straight to an unsigned number it would be a huge speed.
    EXPECT_EQ(rows[3].speed, 0u);
    EXPECT_EQ(rows[3].operStatus, kOperNonOperational);
    // An empty address still prints as six zero bytes, so callers get text of the usual shape.
    EXPECT_EQ(MacText(rows[3].mac, rows[3].macLen), "00:00:00:00:00:00");
    EXPECT_TRUE(IsWirelessLink(Root(), "wlp2s0"));
    EXPECT_FALSE(IsWirelessLink(Root(), "enp3s0"));
    // This path leads back to the real wlp2s0 folder, wireless mark included. The answer is false
    // because the name is refused, not because the folder is absent.
    EXPECT_FALSE(IsWirelessLink(Root(), "../../../sys/class/net/wlp2s0"));

    // A missing class folder is a failure with its errno, distinct from a table that has no rows.
    EXPECT_FALSE(ReadIfTable(Root() + "/absent", rows, error));
    EXPECT_EQ(error, ENOENT);
}

// A name read from /sys or a script becomes one folder level under
// /sys/class/net: the plain-name rule and the kernel's own limits.
TEST(NetworkMappingTest, InterfaceNames)
{
    // The kernel's IFNAMSIZ of 16 includes the final NUL, so 15 characters pass and 16 do not.
    // Only exactly "." and ".." are special, hence "..x" passes. The name with a NUL needs its
    // explicit length, or the literal would end at "a".
    const std::pair<std::string, bool> cases[] = {
        {"eth0", true},
        {"wlp2s0", true},
        {"..x", true},
        {std::string(15, 'a'), true},
        {"", false},
        {".", false},
        {"..", false},
        {std::string(16, 'a'), false},
        {"a/b", false},
        {"eth0:1", false},
        {"a b", false},
        {"a\tb", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.second, IsInterfaceName(c.first)) << c.first;
}

// The operstate text alone does not settle the status: "down" means disconnected on a link that is
// switched on and non-operational on one that is not. "unknown" falls back to the up flag and then
// the carrier.
TEST(NetworkMappingTest, OperstatesAndTypes)
{
    struct Case {
        const char* state;
        bool adminUp, carrier;
        uint32_t expected;
    } cases[] = {
        {"up", true, true, kOperOperational},
        {"dormant", true, true, kOperConnecting},
        {"lowerlayerdown", true, false, kOperDisconnected},
        {"down", true, false, kOperDisconnected}, // cable out
        {"down", false, false, kOperNonOperational}, // switched off
        {"testing", true, true, kOperUnreachable},
        {"notpresent", true, false, kOperNonOperational},
        {"unknown", true, true, kOperOperational}, // loopback, tunnels
        {"unknown", true, false, kOperDisconnected},
        {"unknown", false, false, kOperNonOperational},
        {"", true, true, kOperNonOperational},
    };
    // The failure message is the state followed by both flags as digits, such as "down10" for the
    // unplugged case.
    for (const Case& c : cases)
        EXPECT_EQ(OperStatusOf(c.state, c.adminUp, c.carrier), c.expected) << c.state << c.adminUp << c.carrier;

    // Wi-Fi links carry ARPHRD_ETHER too, so the second argument alone turns Ethernet into the
    // Wi-Fi type.
    EXPECT_EQ(IfTypeOf(ARPHRD_ETHER, false), kIfTypeEthernet);
    EXPECT_EQ(IfTypeOf(ARPHRD_ETHER, true), kIfTypeIeee80211);
    EXPECT_EQ(IfTypeOf(ARPHRD_LOOPBACK, false), kIfTypeLoopback);
    EXPECT_EQ(IfTypeOf(ARPHRD_PPP, false), kIfTypePpp);
    EXPECT_EQ(IfTypeOf(ARPHRD_NONE, false), kIfTypeOther);
}

// ---- Wi-Fi elements

std::string Elem(uint8_t id, const std::string& body)
{
    // One byte of id, one of length, then the body: Elem(0, "home") is 00 04 and four letters. The
    // length is a single byte, so a body may have at most 255 bytes.
    return std::string(1, static_cast<char>(id)) + std::string(1, static_cast<char>(body.size())) + body;
}
// A suite selector is a three-byte organisation prefix and a type byte.
std::string Suite(uint8_t a, uint8_t b, uint8_t c, uint8_t type)
{
    // The brace list builds the string byte by byte, so a zero first byte is kept; a C string
    // would end there.
    return std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(type)};
}
// Builds an RSN element: version 1, one group cipher, the pairwise ciphers, then the key
// management suites. Rsn({4}, {2}) has a body of 2 + 4 + 2 + 4 + 2 + 4 = 18 bytes; the optional
// fields after that are left out.
std::string Rsn(const std::vector<uint8_t>& ciphers, const std::vector<uint8_t>& akms)
{
    // The length 2 is needed because the version's high byte is a NUL, where a plain literal would
    // stop.
    std::string b = std::string("\x01\x00", 2) + Suite(0, 0x0F, 0xAC, 4);
    // Counts are two bytes with the low one first, so the list size goes into the first byte and
    // the second stays zero.
    b += std::string{static_cast<char>(ciphers.size()), 0};
    for (uint8_t c : ciphers)
        b += Suite(0, 0x0F, 0xAC, c);
    b += std::string{static_cast<char>(akms.size()), 0};
    for (uint8_t a : akms)
        b += Suite(0, 0x0F, 0xAC, a);
    return Elem(48, b);
}
// Builds the older WPA form, which travels in the vendor element 221. The prefix 00-50-F2 with
// type 1 marks it as WPA, and the version, group, pairwise and key management fields follow as in
// RSN.
std::string Wpa(uint8_t cipher, uint8_t akm)
{
    std::string b = Suite(0, 0x50, 0xF2, 1) + std::string("\x01\x00", 2) + Suite(0, 0x50, 0xF2, 2);
    b += std::string("\x01\x00", 2) + Suite(0, 0x50, 0xF2, cipher);
    b += std::string("\x01\x00", 2) + Suite(0, 0x50, 0xF2, akm);
    return Elem(221, b);
}

TEST(NetworkWifiElementsTest, RsnAndWpaGiveModeAndEncryption)
{
    const std::string ssid = Elem(0, "home");
    // `privacy` is the network's capability bit and matters where no usable RSN or WPA element
    // exists: it separates open from WEP. The damaged elements therefore expect WEP, which shows
    // they are ignored as a whole and not half read. In the mixed case WPA comes first in the
    // buffer, so the choice of RSN cannot come from position.
    struct Case {
        const char* what;
        std::string ies;
        bool privacy;
        uint32_t auth, enc;
    } cases[] = {
        {"open", ssid, false, kAuthOpen, kEncDisabled},
        {"WEP: privacy alone", ssid, true, kAuthOpen, kEncWep},
        {"WPA2-PSK CCMP", ssid + Rsn({4}, {2}), true, kAuthWpa2Psk, kEncAes},
        {"WPA2-Enterprise", Rsn({4}, {1}), true, kAuthWpa2, kEncAes},
        {"WPA2 TKIP only", Rsn({2}, {2}), true, kAuthWpa2Psk, kEncTkip},
        {"WPA3 transition: SAE beside PSK", Rsn({4}, {2, 8}), true, kAuthWpa3Sae, kEncAes},
        {"WPA3 Suite B 192", Rsn({9}, {12}), true, kAuthWpa3Ent192, kEncAes},
        {"WPA3 Enterprise", Rsn({4}, {11}), true, kAuthWpa3Ent, kEncAes},
        {"OWE", Rsn({4}, {18}), true, kAuthOpen, kEncAes},
        {"WPA-PSK TKIP", Wpa(2, 2), true, kAuthWpaPsk, kEncTkip},
        {"WPA-Enterprise CCMP", Wpa(4, 1), true, kAuthWpa, kEncAes},
        {"RSN beats WPA in mixed mode", Wpa(2, 2) + Rsn({4, 2}, {2}), true, kAuthWpa2Psk, kEncAes},
        {"RSN version only: its defaults", Elem(48, std::string("\x01\x00", 2)), true, kAuthWpa2, kEncAes},
        {"RSN of version 2 is not read", Elem(48, std::string("\x02\x00", 2)), true, kAuthOpen, kEncWep},
        {"pairwise count past the end", Elem(48, std::string("\x01\x00", 2) + Suite(0, 0x0F, 0xAC, 4) + std::string("\x09\x00", 2)), true,
         kAuthOpen, kEncWep},
        {"element longer than the buffer", ssid + std::string("\x30\x40\x01\x00", 4), true, kAuthOpen, kEncWep},
        {"another vendor's element", Elem(221, Suite(0, 0x10, 0x18, 2) + "xx"), false, kAuthOpen, kEncDisabled},
    };
    for (const Case& c : cases) {
        // The strings are passed with their sizes since the elements contain zero bytes.
        const CWifiSecurity s =
            SecurityOf(reinterpret_cast<const uint8_t*>(c.ies.data()), c.ies.size(), c.privacy);
        EXPECT_EQ(s.authMode, c.auth) << c.what;
        EXPECT_EQ(s.encryption, c.enc) << c.what;
    }
    std::string out;
    // Seven bytes: "caf", the two bytes of the accented letter, a NUL and "x". The explicit length
    // carries the NUL into the element.
    const std::string ies = Elem(0, std::string("caf\xC3\xA9\0x", 7)) + Rsn({4}, {2});
    ASSERT_TRUE(SsidOf(reinterpret_cast<const uint8_t*>(ies.data()), ies.size(), out));
    EXPECT_EQ(out, std::string("caf\xC3\xA9\0x", 7)); // bytes as stored, NUL included
    // An SSID holds at most 32 bytes, so 33 is refused instead of being shortened.
    const std::string tooLong = Elem(0, std::string(33, 'a'));
    EXPECT_FALSE(SsidOf(reinterpret_cast<const uint8_t*>(tooLong.data()), tooLong.size(), out));
}

std::string Attr(uint16_t type, const std::string& payload)
{
    // The length field counts header and payload but not the padding. A 6-byte address gives
    // nla_len 10 in a block of 12 bytes, and the next attribute starts at the aligned end.
    nlattr a{};
    a.nla_len = static_cast<uint16_t>(NLA_HDRLEN + payload.size());
    a.nla_type = type;
    std::string s(reinterpret_cast<const char*>(&a), sizeof a);
    s += payload;
    s.resize(NLA_ALIGN(s.size()), '\0');
    return s;
}
// The raw bytes of a value in host order, which is how netlink passes its own headers and
// integers. T must be a plain type without pointers or hidden state.
template <typename T>
std::string Bytes(T v)
{
    return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

TEST(NetworkWifiElementsTest, BssAttributesGiveTheAssociatedNetwork)
{
    const std::string ies = Elem(0, "office") + Rsn({4}, {1});
    const std::string bssid("\x00\x11\x22\xAA\xBB\xCC", 6);
    // 0x11 sets the infrastructure and privacy bits of the 802.11 capability field. The status
    // attribute has to stay last, since the scan-only case below cuts it off by length.
    const std::string attrs = Attr(NL80211_BSS_BSSID, bssid) + Attr(NL80211_BSS_CAPABILITY, Bytes<uint16_t>(0x11)) +
                              Attr(NL80211_BSS_INFORMATION_ELEMENTS, ies) +
                              Attr(NL80211_BSS_STATUS, Bytes<uint32_t>(NL80211_BSS_STATUS_ASSOCIATED));
    CBssInfo bss = ParseBssAttributes(attrs.data(), attrs.size());
    EXPECT_TRUE(bss.associated);
    EXPECT_EQ(MacText(bss.bssid, 6), "00:11:22:AA:BB:CC");
    EXPECT_EQ(bss.ssid, "office");
    EXPECT_EQ(bss.mode, kModeInfrastructure);
    EXPECT_EQ(bss.security.authMode, kAuthWpa2);
    EXPECT_EQ(bss.security.encryption, kEncAes);

    // Seen in a scan only; an ad-hoc network from its beacon; short values.
    bss = ParseBssAttributes(attrs.data(), attrs.size() - NLA_ALIGN(NLA_HDRLEN + 4));
    // The shortened size drops exactly the last attribute, a 4-byte header with 4 bytes of status.
    // Without a status the network counts as seen but not joined.
    EXPECT_FALSE(bss.associated);
    // 0x02 is the ad-hoc bit, and privacy is off. The elements come only from the beacon
    // attribute, so the SSID has to be found there.
    const std::string ibss = Attr(NL80211_BSS_CAPABILITY, Bytes<uint16_t>(0x02)) +
                             Attr(NL80211_BSS_BEACON_IES, Elem(0, "adhoc")) +
                             Attr(NL80211_BSS_STATUS, Bytes<uint32_t>(NL80211_BSS_STATUS_IBSS_JOINED)) +
                             Attr(NL80211_BSS_BSSID, "\x01\x02");
    bss = ParseBssAttributes(ibss.data(), ibss.size());
    EXPECT_TRUE(bss.associated);
    EXPECT_EQ(bss.mode, kModeIbss);
    EXPECT_EQ(bss.ssid, "adhoc");
    // Two bytes are too few for an address, so the field counts as absent and the rest of the
    // record is still used.
    EXPECT_FALSE(bss.hasBssid);
    EXPECT_EQ(bss.security.encryption, kEncDisabled);
}

// ---- routes

std::string RouteMessage(uint8_t table, uint8_t dstLen, uint32_t oif, const char* gateway, uint16_t type = RTM_NEWROUTE)
{
    // Builds one complete IPv4 route message: netlink header, rtmsg, then the attributes. A
    // `dstLen` of 0 makes it a default route.
    rtmsg rt{};
    rt.rtm_family = AF_INET;
    rt.rtm_dst_len = dstLen;
    rt.rtm_table = table;
    rt.rtm_type = RTN_UNICAST;
    // The table number is given twice, in the header's byte field and as a 32-bit attribute, as
    // the kernel does.
    std::string body = Bytes(rt) + Attr(RTA_TABLE, Bytes<uint32_t>(table)) + Attr(RTA_OIF, Bytes(oif));
    // Without a gateway the attribute is missing entirely, which is how a route straight to a
    // device looks.
    if (gateway) {
        in_addr a{};
        inet_pton(AF_INET, gateway, &a);
        body += Attr(RTA_GATEWAY, Bytes(a.s_addr));
    }
    nlmsghdr h{};
    // The message length leaves out the trailing padding; the buffer is padded afterwards so the
    // next message starts aligned.
    h.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + body.size());
    h.nlmsg_type = type;
    std::string s = Bytes(h) + body;
    s.resize(NLMSG_ALIGN(s.size()), '\0');
    return s;
}

TEST(NetworkRouteDumpTest, KeepsMainTableDefaultRoutesWithGateways)
{
    // Of the five routes only the first and the last qualify. The others fail on one point each: a
    // prefix length of 24, another table, no gateway.
    const std::string buf = RouteMessage(RT_TABLE_MAIN, 0, 2, "10.0.0.1") + RouteMessage(RT_TABLE_MAIN, 24, 2, nullptr) +
                            RouteMessage(100, 0, 3, "10.9.9.1") /* policy table */ +
                            RouteMessage(RT_TABLE_MAIN, 0, 4, nullptr) /* device route */ +
                            RouteMessage(RT_TABLE_MAIN, 0, 5, "192.168.1.1");
    std::vector<CDefaultRoute> routes;
    // Starts at a value that is neither success nor an errno, so the 0 checked after the end
    // message has to be written by the parser.
    int error = -1;
    // True means the dump is not finished and the caller should receive more. False ends it, and
    // `error` then tells a normal end (0) from a failure.
    EXPECT_TRUE(ParseRouteDump(buf.data(), buf.size(), routes, error));
    ASSERT_EQ(routes.size(), 2u);
    EXPECT_EQ(routes[0].ifindex, 2);
    char text[INET_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET, &routes[0].gateway, text, sizeof text), "10.0.0.1");
    EXPECT_EQ(routes[1].ifindex, 5);

    nlmsghdr done{};
    // The end message carries a 4-byte status after its header, zero here.
    done.nlmsg_len = NLMSG_HDRLEN + 4;
    done.nlmsg_type = NLMSG_DONE;
    std::string end = Bytes(done) + std::string(4, '\0');
    EXPECT_FALSE(ParseRouteDump(end.data(), end.size(), routes, error));
    EXPECT_EQ(error, 0);
    nlmsghdr errh{};
    errh.nlmsg_type = NLMSG_ERROR;
    nlmsgerr e{};
    // The kernel sends errors as negative errno values; the parser hands back the positive one.
    e.error = -EPERM;
    errh.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + sizeof e);
    const std::string err = Bytes(errh) + Bytes(e);
    EXPECT_FALSE(ParseRouteDump(err.data(), err.size(), routes, error));
    EXPECT_EQ(error, EPERM);
    // A length that runs past the buffer is an error, not a read past it.
    std::string cut = RouteMessage(RT_TABLE_MAIN, 0, 2, "10.0.0.1");
    // The whole message is 16 + 12 + 3 * 8 = 52 bytes. After the cut 44 remain while the header
    // still claims 52.
    cut.resize(cut.size() - 8);
    EXPECT_FALSE(ParseRouteDump(cut.data(), cut.size(), routes, error));
    EXPECT_EQ(error, EBADMSG);
}

// ---- leases and DNS

TEST(NetworkLeaseTest, LeaseFormats)
{
    CLease l;
    EXPECT_TRUE(ParseKeyValueLease("# networkd\nADDRESS=10.0.0.5\nNETMASK=255.255.255.0\nSERVER_ADDRESS=10.0.0.1\n", l));
    EXPECT_EQ(l.address, "10.0.0.5");
    EXPECT_EQ(l.server, "10.0.0.1");
    // An address without a server is no usable lease, so both fields are required.
    EXPECT_FALSE(ParseKeyValueLease("ADDRESS=10.0.0.5\n", l));
    // 500 does not fit an address byte; values are checked as IPv4 addresses and not just copied.
    EXPECT_FALSE(ParseKeyValueLease("ADDRESS=10.0.0.500\nSERVER_ADDRESS=10.0.0.1\n", l));
    const char* dhclient = "lease {\n  interface \"eth0\";\n  fixed-address 10.1.0.7;\n"
                           "  option dhcp-server-identifier 10.1.0.1;\n}\n"
                           "lease {\n  fixed-address 10.2.0.7;\n  option dhcp-server-identifier 10.2.0.1;\n}\n";
    EXPECT_TRUE(ParseDhclientLease(dhclient, l));
    EXPECT_EQ(l.address, "10.2.0.7"); // the last lease is the current one
    EXPECT_EQ(l.server, "10.2.0.1");
    // Has neither a server nor the closing brace, as when a file is read while half written.
    EXPECT_FALSE(ParseDhclientLease("lease { fixed-address 10.1.0.7; ", l));
}

TEST(NetworkLeaseTest, ResolvConf)
{
    const CResolvConf c = ParseResolvConf("# generated\nnameserver 10.0.0.53\nnameserver 2001:db8::1 # v6\n"
                                          "nameserver fe80::1%eth0\nnameserver 9.9.9.9\nnameserver bogus\n"
                                          "domain first.example\nsearch corp.example lab.example\noptions ndots:2\n");
    // At most three servers are kept, the resolver library's own limit, so the valid fourth one is
    // dropped. The comment after the second address is cut off, and the zone "%eth0" stays part of
    // the third.
    EXPECT_EQ(c.servers, (std::vector<std::string>{"10.0.0.53", "2001:db8::1", "fe80::1%eth0"}));
    EXPECT_EQ(c.suffix, "corp.example"); // the last of domain and search
    EXPECT_TRUE(ParseResolvConf("").servers.empty());
}

class NetworkAdaptersTest : public CSysbindTest {
protected:
    // Describes a link without asking the system. `mask` must be given whenever `ip` is; with a
    // null `ip` the link has no IPv4 address and `mask` is not looked at.
    static CLinkAddrs Link(const char* name, int index, uint32_t arphrd, const char* ip, const char* mask)
    {
        CLinkAddrs l;
        l.name = name;
        l.ifindex = index;
        l.arphrd = arphrd;
        l.macLen = 6;
        std::memcpy(l.mac, "\x52\x54\x00\x01\x02\x03", 6);
        if (ip) {
            in_addr a{}, m{};
            inet_pton(AF_INET, ip, &a);
            inet_pton(AF_INET, mask, &m);
            l.v4.emplace_back(a, m);
        }
        return l;
    }
};

TEST_F(NetworkAdaptersTest, LeasesGatewaysAndDnsPerLink)
{
    const std::vector<CLinkAddrs> links = {
        Link("lo", 1, ARPHRD_LOOPBACK, "127.0.0.1", "255.0.0.0"),
        Link("eth0", 2, ARPHRD_ETHER, "10.0.0.5", "255.255.255.0"),      // networkd lease
        Link("eth1", 3, ARPHRD_ETHER, "10.1.0.9", "255.255.0.0"),        // NetworkManager, lease of an old address
        Link("wlan0", 4, ARPHRD_ETHER, "192.168.1.20", "255.255.255.0"), // NetworkManager internal
        Link("eth2", 5, ARPHRD_ETHER, nullptr, nullptr),                  // no address
    };
    WriteLink(Root(), kWifi); // wlp2s0 is not wlan0: only wlan0's folder matters
    // The phy80211 folder alone has to mark a link as Wi-Fi; wlan0 gets no "wireless" folder here.
    MakeDirs(Root() + "/sys/class/net/wlan0/phy80211");
    // networkd names a lease file after the interface index, so "2" belongs to eth0.
    Write(Root() + "/run/systemd/netif/leases/2", "ADDRESS=10.0.0.5\nSERVER_ADDRESS=10.0.0.1\n");
    Write(Root() + "/var/lib/NetworkManager/dhclient-1234-eth1.lease",
          "lease { fixed-address 10.1.0.8; option dhcp-server-identifier 10.1.0.1; }\n");
    Write(Root() + "/var/lib/NetworkManager/internal-5678-wlan0.lease",
          "ADDRESS=192.168.1.20\nSERVER_ADDRESS=192.168.1.1\n");
    Write(Root() + "/etc/resolv.conf", "nameserver 10.0.0.53\nnameserver 2001:db8::53\nsearch corp.example\n");
    CDefaultRoute r;
    r.ifindex = 4;
    inet_pton(AF_INET, "192.168.1.1", &r.gateway);

    const std::vector<CAdapter> a = AssembleAdapters(links, {r}, DnsFromResolvConf(Root()), Root());
    ASSERT_EQ(a.size(), 5u);
    EXPECT_TRUE(a[0].loopback);
    EXPECT_TRUE(a[0].dnsServers.empty()); // resolv.conf's servers are not the loopback's
    EXPECT_EQ(a[1].ip, "10.0.0.5");
    EXPECT_EQ(a[1].mask, "255.255.255.0");
    EXPECT_TRUE(a[1].dhcpEnabled);
    EXPECT_EQ(a[1].dhcpServer, "10.0.0.1");
    EXPECT_EQ(a[1].gateway, "0.0.0.0");
    EXPECT_EQ(a[1].dnsServers, (std::vector<std::string>{"10.0.0.53", "2001:db8::53"}));
    EXPECT_EQ(a[1].dnsSuffix, "corp.example");
    EXPECT_FALSE(a[2].dhcpEnabled); // the lease names an address the link no longer holds
    EXPECT_EQ(a[2].dhcpServer, "0.0.0.0");
    EXPECT_EQ(a[3].type, kIfTypeIeee80211);
    EXPECT_TRUE(a[3].dhcpEnabled);
    EXPECT_EQ(a[3].dhcpServer, "192.168.1.1");
    EXPECT_EQ(a[3].gateway, "192.168.1.1");
    // A link without an address still gets text in its address fields, so scripts need no nil
    // check there.
    EXPECT_EQ(a[4].ip, "0.0.0.0");
    EXPECT_EQ(a[4].type, kIfTypeEthernet);

    // resolved's per-link servers, its global ones for links without.
    CDnsConfig resolved;
    // Key 0 holds the global servers; other keys are interface indexes, so 2 is eth0.
    resolved.servers[0] = {"9.9.9.9"};
    resolved.servers[2] = {"10.0.0.2", "fd00::2"};
    resolved.suffixes[2] = "lan";
    const std::vector<CAdapter> b = AssembleAdapters(links, {}, resolved, Root());
    EXPECT_EQ(b[1].dnsServers, (std::vector<std::string>{"10.0.0.2", "fd00::2"}));
    EXPECT_EQ(b[1].dnsSuffix, "lan");
    EXPECT_EQ(b[3].dnsServers, (std::vector<std::string>{"9.9.9.9"}));
    // No global suffix is set, and eth0's "lan" must not leak to another link.
    EXPECT_EQ(b[3].dnsSuffix, "");
}

// Sources for both lists are present in the tree and the arguments, so a field left at its default
// shows that its part was not asked for.
TEST_F(NetworkAdaptersTest, EachListReadsOnlyItsOwnParts)
{
    const std::vector<CLinkAddrs> links = {Link("wlan0", 4, ARPHRD_ETHER, "192.168.1.20", "255.255.255.0")};
    MakeDirs(Root() + "/sys/class/net/wlan0/phy80211");
    Write(Root() + "/var/lib/NetworkManager/internal-5678-wlan0.lease",
          "ADDRESS=192.168.1.20\nSERVER_ADDRESS=192.168.1.1\n");
    CDefaultRoute r;
    r.ifindex = 4;
    inet_pton(AF_INET, "192.168.1.1", &r.gateway);
    CDnsConfig dns;
    dns.servers[0] = {"9.9.9.9"};
    dns.suffixes[0] = "lan";

    // Asks for hardware, leases and gateways only: the DNS fields stay empty although `dns` has
    // global entries.
    const CAdapter info = AssembleAdapters(links, {r}, dns, Root(), kAdapterHardwareDhcp).at(0);
    EXPECT_EQ(info.ip, "192.168.1.20");
    EXPECT_EQ(info.type, kIfTypeIeee80211);
    EXPECT_TRUE(info.dhcpEnabled);
    EXPECT_EQ(info.gateway, "192.168.1.1");
    EXPECT_TRUE(info.dnsServers.empty());
    EXPECT_EQ(info.dnsSuffix, "");

    const CAdapter addrs = AssembleAdapters(links, {r}, dns, Root(), kAdapterDns).at(0);
    EXPECT_EQ(addrs.description, "wlan0");
    // The phy80211 folder exists, yet the type stays "other": with only the DNS part requested,
    // the link's folder is not used for it.
    EXPECT_EQ(addrs.type, kIfTypeOther);
    EXPECT_FALSE(addrs.dhcpEnabled);
    // The route for this link is passed in, but gateways belong to the other part.
    EXPECT_EQ(addrs.gateway, "0.0.0.0");
    EXPECT_EQ(addrs.dnsServers, (std::vector<std::string>{"9.9.9.9"}));
    EXPECT_EQ(addrs.dnsSuffix, "lan");
}

// ---- the functions from Lua

class NetworkLuaTest : public CSysbindTest {
protected:
    void SetUp() override
    {
        CSysbindTest::SetUp();
        // The prelude returns nothing, so an empty text means that it ran. S, E and later globals
        // such as T, A, B and H stay in this Lua state from one Run to the next within a test.
        ASSERT_EQ(lua.Run(kNetworkPrelude), "");
    }
    CLua lua;
};

// The links as the kernel lists them now, used as the expected value. The live tests assume that
// no interface appears or goes between this call and the Lua one.
std::vector<std::string> SysLinks()
{
    std::vector<std::string> names;
    DIR* d = opendir("/sys/class/net");
    // A folder that cannot be opened gives an empty list, because readdir must not be called on a
    // null pointer.
    while (const dirent* e = d ? readdir(d) : nullptr)
        if (e->d_name[0] != '.')
            names.emplace_back(e->d_name);
    if (d)
        closedir(d);
    return names;
}

TEST_F(NetworkLuaTest, InterfaceTableKeepsItsCountAndBounds)
{
    const std::size_t links = SysLinks().size();
    ASSERT_GT(links, 0u);
    EXPECT_EQ(lua.Run("T = S.GetIfTable() return T:getNumEntries()"), std::to_string(links));
    // Index n is one past the end. Texts become nil and numbers 0 there, and the same holds for
    // -1, 1e300 and NaN, which have no valid row to convert to.
    EXPECT_EQ(lua.Run("local n = T:getNumEntries() return T:getName(n), T:getType(n), T:getSpeed(-1), T:getMAC(n), "
                      "T:getOperStatus(1e300), T:getBytesSent(0/0), T:getBytesRcvd(n)"),
              "nil,0,0,nil,0,0,0");
    EXPECT_EQ(lua.Run("for i = 0, T:getNumEntries() - 1 do if T:getName(i) == 'lo' then "
                      "return T:getType(i), T:getMAC(i), T:getOperStatus(i) end end"),
              "24,00:00:00:00:00:00,5");
    // Calls the interface table's method on an object of another kind. It has to raise a Lua
    // error, which pcall turns into false, instead of treating one object's data as the other's.
    EXPECT_EQ(lua.Run("local a = S.GetAdapterAddresses() return pcall(T.getName, a, 0)").rfind("false,", 0), 0u);
}

TEST_F(NetworkLuaTest, AdapterListsShowTheLinks)
{
    // Every link but the loopback in the adapter list, each with a text
    // for every address field; the addresses list has the loopback too.
    std::size_t expected = 0;
    // The comparison adds 1 for each name other than "lo".
    for (const std::string& n : SysLinks())
        expected += n != "lo";
    // With no adapters the function returns nil and not an empty list, which the expression turns
    // into 0.
    const std::string count = lua.Run("A = S.GetAdaptersInfo() return A and A:getNumEntries() or 0");
    EXPECT_EQ(count, std::to_string(expected));
    if (expected > 0) {
        // Returns the name of the first getter that fails and its index, so a mismatch says where
        // to look; "ok" means every row passed.
        EXPECT_EQ(lua.Run("local n = A:getNumEntries() for i = 0, n - 1 do "
                          "for _, f in ipairs({'getName', 'getDescription', 'getMAC', 'getIPAddr', 'getIPMask', "
                          "'getGateway', 'getDhcpServer'}) do if type(A[f](A, i)) ~= 'string' then return f, i end end "
                          "if not A:getMAC(i):match('^%x%x:%x%x:%x%x:%x%x:%x%x:%x%x$') then return 'mac', A:getMAC(i) end "
                          "end return 'ok'"),
                  "ok");
        EXPECT_EQ(lua.Run("local n = A:getNumEntries() return A:getName(n), A:getType(n), A:getDhcpEnabled(n), "
                          "A:getIPAddr(n), A:getGateway(-1)"),
                  "nil,0,0,nil,nil");
    }
    EXPECT_EQ(lua.Run("B = S.GetAdapterAddresses() return B:getNumEntries()"), std::to_string(SysLinks().size()));
    // next gives nil for an empty table, so this checks that the loopback has a server list with
    // nothing in it.
    EXPECT_EQ(lua.Run("for i = 0, B:getNumEntries() - 1 do if B:getName(i) == 'lo' then "
                      "return next(B:getDNSServers(i)), B:getMAC(i) end end"),
              "nil,00:00:00:00:00:00");
    // An index past the end still returns a table of servers, as next would raise an error on nil.
    // The texts are nil.
    EXPECT_EQ(lua.Run("local n = B:getNumEntries() return next(B:getDNSServers(n)), B:getDNSSuffix(n), B:getName(n)"),
              "nil,nil,nil");
}

TEST_F(NetworkLuaTest, DeviceHandlesOfLinks)
{
    // CreateFile gives links' devices; Wi-Fi queries on a wired one fail
    // with nil, and the handle closes once.
    EXPECT_EQ(lua.Run("H = S.CreateFile('\\\\\\\\.\\\\lo', 0, 1, nil, 3, 0, nil) return H > 0, S.GetLastError()"),
              "true,0");
    // The handle is valid but the link has no Wi-Fi, which is error 50. A closed or unknown handle
    // gives 6 below, so scripts can tell the two apart.
    EXPECT_EQ(lua.Run("return E(S.GetWifiSSID(H))"), "nil,50");
    EXPECT_EQ(lua.Run("return S.GetWifiAuthenticationMode(H), S.GetWifiEncryptionStatus(H), S.GetWifiNetworkMode(H), "
                      "S.GetWifiAccessPointMAC(H)"),
              "nil,nil,nil,nil");
    // Only the false result is compared; the error code after it is left open.
    EXPECT_EQ(lua.Run("return E(S.ReadFile(H, 4))").substr(0, 5), "false");
    // Lua evaluates the two calls from left to right, so the first closes the handle and the
    // second finds it gone.
    EXPECT_EQ(lua.Run("return S.CloseHandle(H), S.CloseHandle(H)"), "true,false");
    EXPECT_EQ(lua.Run("return E(S.GetWifiSSID(H))"), "nil,6");
    EXPECT_EQ(lua.Run("return E(S.GetWifiSSID(12345678))"), "nil,6");
    // Two of these paths would lead to the real "lo" folder if joined to a path, and the last
    // would become "lo" if cut at its NUL. Each must fail like an absent device.
    for (const char* name : {"qv-absent0", "../lo", "lo/../lo", "", "lo\\0"}) {
        EXPECT_EQ(lua.Run(std::string("return E(S.CreateFile('\\\\\\\\.\\\\") + name + "', 0, 1, nil, 3, 0, nil))"), "-1,2")
            << name;
    }
    // "lo" exists but is not wireless, hence 50; a name without a link, or one that is no plain
    // name, gives 2.
    EXPECT_EQ(lua.Run("return E(S.IsWirelessAdapter('lo'))"), "false,50");
    EXPECT_EQ(lua.Run("return E(S.IsWirelessAdapter('qv-absent0'))"), "false,2");
    EXPECT_EQ(lua.Run("return E(S.IsWirelessAdapter('../../../../tmp'))"), "false,2");
}

TEST_F(NetworkLuaTest, NamesAndPing)
{
    EXPECT_EQ(lua.Run("return S.ResolveHostName('localhost')"), "127.0.0.1");
    // The top-level name "invalid" is reserved and never resolves, so the result does not depend
    // on the host's DNS.
    EXPECT_EQ(lua.Run("return E(S.ResolveHostName('qv-absent.invalid'))"), "nil,11001");
    // A NUL inside the name is refused as a bad parameter, not cut to "local" and looked up.
    EXPECT_EQ(lua.Run("return E(S.ResolveHostName('local\\0host'))"), "nil,87");
    struct Case {
        const char* target;
        const char* expected;
    } cases[] = {
        {"127.0.0.1", "true,0"},
        {" \\t127.0.0.1\\n", "true,0"}, // Lua escapes: tab, new line
        {"localhost", "true,0"},
        {"127.1", "true,0"}, // the short forms inet_addr reads
        {"", "false,11001"},
        {"   ", "false,11001"},
        {"qv-absent.invalid", "false,11001"},
    };
    // Blanks around the target are dropped before it is read, so a target of blanks alone ends
    // like the empty one. "127.1" stands for 127.0.0.1.
    for (const Case& c : cases)
        EXPECT_EQ(lua.Run(std::string("return E(S.Ping('") + c.target + "'))"), c.expected) << c.target;
}

// ---- a network namespace of its own

// Set in the fresh run of this program that runs a test's part in a new
// network namespace: a folder with the "hosts" to use; the part's text goes
// to "out" there.
constexpr const char* kNamespaceVar = "QVTEST_NETNS_CHILD";

// Runs `body` in a new network and mount namespace of this thread (sysfs
// mounted again, so /sys/class/net is the namespace's, and /etc/hosts
// replaced by `hosts`): its text, or what could not be set up.
template <typename Body>
std::string InNewNetworkNamespace(const std::string& hosts, Body body)
{
    // The order matters. The mounts are made private first, so that what follows does not spread
    // to the host's mount namespace, and sysfs is mounted after unshare to show the new network.
    // The chain stops at the first failure, so errno belongs to that step. Nothing is undone here:
    // the namespaces last as long as the process using them.
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0 || mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
        return std::string("setup: ") + strerror(errno);
    return body();
}

// Runs the child test `name` with a folder holding `hosts`: what it wrote
// to "out", or why there is nothing.
std::string RunInNamespaceChild(const std::string& folder, const std::string& name, const std::string& hosts)
{
    // An existing folder is refused, so an "out" file left by an earlier run cannot pass for a new
    // result.
    if (mkdir(folder.c_str(), 0700) != 0)
        return "no folder";
    QvTest::WriteFileBytes(folder + "/hosts", hosts);
    // The variable both switches the child test on and tells it the folder. Its console output
    // goes to a separate file from its result.
    const int status = QvTest::RunSelf(name, std::string(kNamespaceVar) + "=" + folder, folder + "/output.txt", {}, 180);
    // WEXITSTATUS is only meaningful after a normal exit, so a child killed by a signal is sorted
    // out first.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "child failed: " + QvTest::ReadFileBytes(folder + "/output.txt");
    return QvTest::ReadFileBytes(folder + "/out");
}

// Returns false when the socket cannot be made or either request fails.
bool SetLoopbackUp()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq r{};
    std::strcpy(r.ifr_name, "lo");
    // The current flags are read first and IFF_UP is added to them, because the second request
    // replaces the whole set. The comma expression makes that change between the two calls.
    const bool ok = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &r) == 0 && ((r.ifr_flags |= IFF_UP), ioctl(fd, SIOCSIFFLAGS, &r) == 0);
    if (fd >= 0)
        close(fd);
    return ok;
}

// A route of TEST-NET-1 through the loopback: requests leave and nothing
// answers them (the namespace forwards nothing).
bool RouteTestNetIntoLoopback()
{
    // Any IPv4 socket serves as a handle for these requests; nothing is sent through it.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    rtentry rt{};
    auto* dst = reinterpret_cast<sockaddr_in*>(&rt.rt_dst);
    auto* mask = reinterpret_cast<sockaddr_in*>(&rt.rt_genmask);
    dst->sin_family = mask->sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.0", &dst->sin_addr);
    inet_pton(AF_INET, "255.255.255.0", &mask->sin_addr);
    // rt_dev is a pointer to non-const characters, so the name lives in a local array instead of a
    // literal.
    char dev[] = "lo";
    rt.rt_dev = dev;
    rt.rt_flags = RTF_UP;
    // The loopback has to be up already: the kernel refuses a route over a device that is down.
    const bool ok = fd >= 0 && ioctl(fd, SIOCADDRT, &rt) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

// A second address under the label "lo:1", as ifconfig aliases make.
bool AddLoopbackAlias()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq r{};
    std::strcpy(r.ifr_name, "lo:1");
    auto* a = reinterpret_cast<sockaddr_in*>(&r.ifr_addr);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, "10.9.8.7", &a->sin_addr);
    // Setting an address on a label that does not exist yet creates the alias; the link underneath
    // stays "lo".
    const bool ok = fd >= 0 && ioctl(fd, SIOCSIFADDR, &r) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

// The child's side of LoopbackAloneInANewNamespace (a fresh run of this
// program: a fork of the test could hang on a lock another thread held).
TEST(NetworkLuaNamespaceChild, LoopbackAlone)
{
    // In an ordinary run of the whole program the variable is not set and the test skips, so it
    // never changes the namespaces of the main process.
    const char* folderVar = std::getenv(kNamespaceVar);
    if (!folderVar)
        GTEST_SKIP() << "run by NetworkLuaTest.LoopbackAloneInANewNamespace";
    const std::string folder = folderVar;
    const std::string out = InNewNetworkNamespace(folder + "/hosts", [] {
        CLua child;
        // Empty when the prelude ran, which is why the expected text begins with "|". Each later
        // step adds one field after a bar.
        std::string r = child.Run(kNetworkPrelude);
        // The table of a single interface, and no IPv4 adapter at all.
        r += "|" + child.Run("local t = S.GetIfTable() return t:getNumEntries(), t:getName(0), t:getType(0), "
                             "t:getOperStatus(0)");
        r += "|" + child.Run("return E(S.GetAdaptersInfo())");
        r += "|" + child.Run("return S.GetAdapterAddresses():getNumEntries()");
        r += "|" + child.Run("return S.Ping('127.0.0.1')"); // lo still down
        // The pings and the route below need the link up, so the child stops here with the reason
        // in its text.
        if (!SetLoopbackUp())
            return r + "|lo not up";
        // The same ping that failed while the link was down now succeeds, and the status moves
        // from 0 to 5.
        r += "|" + child.Run("return S.Ping('127.0.0.1'), S.GetIfTable():getOperStatus(0)");
        // TEST-NET: no route here, so no answer whatever the host's network.
        r += "|" + child.Run("return S.Ping('192.0.2.1'), S.GetLastError() ~= 0");
        // A name that begins with a digit resolves, it is not an address.
        r += "|" + child.Run("return E(S.Ping('3com-qv.test'))");
        // Sent, and no answer within the second.
        if (!RouteTestNetIntoLoopback())
            return r + "|no route";
        // The ping to this address above ran before the route existed and could not be sent. Now
        // the request leaves and the wait runs out, which is error 11010.
        r += "|" + child.Run("return E(S.Ping('192.0.2.1'))");
        // An alias's address stays with its link.
        if (!AddLoopbackAlias())
            return r + "|no alias";
        // The alias must add no second entry, and the name must be "lo" and not "lo:1".
        r += "|" + child.Run("local b = S.GetAdapterAddresses() return b:getNumEntries(), b:getName(0)");
        return r;
    });
    // Written even when the setup failed, so the parent's comparison shows the reason.
    QvTest::WriteFileBytes(folder + "/out", out);
}

TEST_F(NetworkLuaTest, LoopbackAloneInANewNamespace)
{
    // Creating these namespaces and mounts takes privileges, so other users skip the test.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a network namespace";
    // The hosts file gives the digit-first name a local address, so resolving it needs no DNS
    // server.
    const std::string out = RunInNamespaceChild(Root() + "/netns", "NetworkLuaNamespaceChild.LoopbackAlone",
                                                "127.0.0.1 localhost\n127.0.0.1 3com-qv.test\n");
    // The fields follow the child's steps: "1,lo,24,0" is one loopback row still down, "nil,232"
    // means no adapters, "1" is the address list with lo alone and "false" the ping before the
    // link is up. Then come the ping with the link up, no route, the name with a digit, the
    // timeout and the alias.
    EXPECT_EQ(out, "|1,lo,24,0|nil,232|1|false|true,5|false,true|true,0|false,11010|1,lo");
}

} // namespace
