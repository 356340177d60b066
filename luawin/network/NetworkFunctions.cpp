// Network adapters, Wi-Fi, host names and ping. The adapter lists and the
// interface table are list userdata of fixed-size records filled from the
// readers of this folder; the Wi-Fi queries take a handle of CreateFile on
// "\\.\<interface>". Kernel files are read below "/" always: the network
// facts are the running kernel's, whatever QUORVANE_ROOT says.
#include "luawin/core/Convert.h"
#include "luawin/core/Guard.h"
#include "luawin/core/LastError.h"
#include "luawin/core/ListUserdata.h"
#include "luawin/core/ParkedList.h"
#include "luawin/core/Module.h"
#include "luawin/network/NetDevice.h"
#include "luawin/network/NetQueries.h"
#include "luawin/network/NetReaders.h"

#include "platform/text/WinError.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <netdb.h>

namespace Sysbind {

namespace {

using namespace Net;

constexpr const char* kMachineRoot = "/";
constexpr const char* kAdapterInfoType = "IP_ADAPTER_INFO";
constexpr const char* kIfTableType = "MIB_IFTABLE_DATA";
constexpr const char* kAdapterAddrsType = "ADAPTER_ADDRS_DATA";
constexpr uint32_t kErrorNoData = 232;
constexpr uint32_t kErrorNotConnected = 2250;
constexpr uint32_t kWsaHostNotFound = 11001;
constexpr uint32_t kIpRequestTimedOut = 11010;
constexpr int kPingTimeoutMs = 1000;
constexpr std::size_t kMaxDns = 8;

struct AdapterInfoEntry {
    char name[IFNAMSIZ];
    char description[132];
    uint8_t mac[8];
    uint32_t macLen;
    uint32_t type;
    uint32_t dhcpEnabled;
    char ip[INET_ADDRSTRLEN], mask[INET_ADDRSTRLEN], gateway[INET_ADDRSTRLEN], dhcpServer[INET_ADDRSTRLEN];
};

struct IfRowEntry {
    char name[IFNAMSIZ];
    uint32_t type;
    uint32_t operStatus;
    uint64_t speed;
    uint8_t mac[8];
    uint32_t macLen;
    uint32_t outOctets, inOctets; // 32-bit, wrapping as the row's counters do
};

struct AdapterAddrsEntry {
    char name[IFNAMSIZ];
    uint8_t mac[8];
    uint32_t macLen;
    uint32_t dnsCount;
    char dns[kMaxDns][INET6_ADDRSTRLEN + IFNAMSIZ]; // room for a scope
    char suffix[256];
};

// Copies a text into a fixed field, cut to fit and NUL-ended.
template <std::size_t N>
void Put(char (&field)[N], const std::string& text)
{
    const std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

void PushNetworkText(lua_State* L, const char* text, bool present)
{
    if (present)
        lua_pushstring(L, text);
    else
        lua_pushnil(L);
}

// The text is made in a buffer of this frame: a Lua memory error in the
// push then jumps over no C++ object.
void PushMac(lua_State* L, const uint8_t* mac, uint32_t macLen, bool present)
{
    char text[32] = "";
    if (present)
        MacText(mac, macLen, text);
    PushNetworkText(L, text, present);
}

// ---- IP_ADAPTER_INFO

template <typename T>
T* Entry(lua_State* L, const char* type)
{
    return ListEntry<T>(L, type);
}

int L_AI_Count(lua_State* L)
{
    PushU32(L, CheckList(L, kAdapterInfoType)->count);
    return 1;
}

template <char (AdapterInfoEntry::*Field)[sizeof(AdapterInfoEntry::ip)]>
int L_AI_Address(lua_State* L)
{
    const AdapterInfoEntry* e = Entry<AdapterInfoEntry>(L, kAdapterInfoType);
    PushNetworkText(L, e ? e->*Field : "", e != nullptr);
    return 1;
}

int L_AI_Name(lua_State* L)
{
    const AdapterInfoEntry* e = Entry<AdapterInfoEntry>(L, kAdapterInfoType);
    PushNetworkText(L, e ? e->name : "", e != nullptr);
    return 1;
}

int L_AI_Description(lua_State* L)
{
    const AdapterInfoEntry* e = Entry<AdapterInfoEntry>(L, kAdapterInfoType);
    PushNetworkText(L, e ? e->description : "", e != nullptr);
    return 1;
}

int L_AI_Mac(lua_State* L)
{
    const AdapterInfoEntry* e = Entry<AdapterInfoEntry>(L, kAdapterInfoType);
    PushMac(L, e ? e->mac : nullptr, e ? e->macLen : 0, e != nullptr);
    return 1;
}

int L_AI_Type(lua_State* L)
{
    const AdapterInfoEntry* e = Entry<AdapterInfoEntry>(L, kAdapterInfoType);
    PushU32(L, e ? e->type : 0);
    return 1;
}

int L_AI_Dhcp(lua_State* L)
{
    const AdapterInfoEntry* e = Entry<AdapterInfoEntry>(L, kAdapterInfoType);
    PushU32(L, e ? e->dhcpEnabled : 0);
    return 1;
}

const luaL_Reg kAdapterInfoMethods[] = {
    {"getNumEntries", L_AI_Count},
    {"getName", L_AI_Name},
    {"getDescription", L_AI_Description},
    {"getMAC", L_AI_Mac},
    {"getType", L_AI_Type},
    {"getIPAddr", L_AI_Address<&AdapterInfoEntry::ip>},
    {"getIPMask", L_AI_Address<&AdapterInfoEntry::mask>},
    {"getDhcpEnabled", L_AI_Dhcp},
    {"getDhcpServer", L_AI_Address<&AdapterInfoEntry::dhcpServer>},
    {"getGateway", L_AI_Address<&AdapterInfoEntry::gateway>},
    {nullptr, nullptr},
};

// ---- MIB_IFTABLE_DATA

int L_IF_Count(lua_State* L)
{
    PushU32(L, CheckList(L, kIfTableType)->count);
    return 1;
}

template <uint32_t IfRowEntry::*Field>
int L_IF_Number(lua_State* L)
{
    const IfRowEntry* e = Entry<IfRowEntry>(L, kIfTableType);
    PushU32(L, e ? e->*Field : 0);
    return 1;
}

int L_IF_Speed(lua_State* L)
{
    const IfRowEntry* e = Entry<IfRowEntry>(L, kIfTableType);
    // Bit/s as the link says, above 4 Gbit/s too (a double holds it).
    lua_pushnumber(L, e ? static_cast<lua_Number>(e->speed) : 0);
    return 1;
}

int L_IF_Name(lua_State* L)
{
    const IfRowEntry* e = Entry<IfRowEntry>(L, kIfTableType);
    PushNetworkText(L, e ? e->name : "", e != nullptr);
    return 1;
}

int L_IF_Mac(lua_State* L)
{
    const IfRowEntry* e = Entry<IfRowEntry>(L, kIfTableType);
    PushMac(L, e ? e->mac : nullptr, e ? e->macLen : 0, e != nullptr);
    return 1;
}

const luaL_Reg kIfTableMethods[] = {
    {"getNumEntries", L_IF_Count},
    {"getType", L_IF_Number<&IfRowEntry::type>},
    {"getName", L_IF_Name},
    {"getSpeed", L_IF_Speed},
    {"getMAC", L_IF_Mac},
    {"getOperStatus", L_IF_Number<&IfRowEntry::operStatus>},
    {"getBytesSent", L_IF_Number<&IfRowEntry::outOctets>},
    {"getBytesRcvd", L_IF_Number<&IfRowEntry::inOctets>},
    {nullptr, nullptr},
};

// ---- ADAPTER_ADDRS_DATA

int L_AA_Count(lua_State* L)
{
    PushU32(L, CheckList(L, kAdapterAddrsType)->count);
    return 1;
}

int L_AA_Mac(lua_State* L)
{
    const AdapterAddrsEntry* e = Entry<AdapterAddrsEntry>(L, kAdapterAddrsType);
    PushMac(L, e ? e->mac : nullptr, e ? e->macLen : 0, e != nullptr);
    return 1;
}

int L_AA_Name(lua_State* L)
{
    const AdapterAddrsEntry* e = Entry<AdapterAddrsEntry>(L, kAdapterAddrsType);
    PushNetworkText(L, e ? e->name : "", e != nullptr);
    return 1;
}

int L_AA_Dns(lua_State* L)
{
    const AdapterAddrsEntry* e = Entry<AdapterAddrsEntry>(L, kAdapterAddrsType);
    lua_newtable(L);
    const uint32_t n = e ? (e->dnsCount < kMaxDns ? e->dnsCount : kMaxDns) : 0;
    for (uint32_t i = 0; i < n; ++i) {
        lua_pushstring(L, e->dns[i]);
        lua_rawseti(L, -2, static_cast<int>(i));
    }
    return 1;
}

int L_AA_Suffix(lua_State* L)
{
    const AdapterAddrsEntry* e = Entry<AdapterAddrsEntry>(L, kAdapterAddrsType);
    PushNetworkText(L, e ? e->suffix : "", e != nullptr);
    return 1;
}

const luaL_Reg kAdapterAddrsMethods[] = {
    {"getNumEntries", L_AA_Count},
    {"getMAC", L_AA_Mac},
    {"getName", L_AA_Name},
    {"getDNSServers", L_AA_Dns},
    {"getDNSSuffix", L_AA_Suffix},
    {nullptr, nullptr},
};

// ---- functions

int PushNetworkNil(lua_State* L)
{
    lua_pushnil(L);
    return 1;
}

int FailNil(lua_State* L, int err)
{
    SetLastErrorFromErrno(err);
    return PushNetworkNil(L);
}

// The adapters with the `parts` a list shows (EAdapterPart); false with
// errno in `error`.
bool ReadAdapters(std::vector<CAdapter>& adapters, unsigned parts, int& error)
{
    std::vector<CLinkAddrs> links;
    std::vector<CDefaultRoute> routes;
    if (!ReadLinks(links, error))
        return false;
    if ((parts & kAdapterHardwareDhcp) && !ReadDefaultRoutes(routes, error))
        return false;
    const CDnsConfig dns = (parts & kAdapterDns) ? ReadDnsConfig(kMachineRoot) : CDnsConfig{};
    adapters = AssembleAdapters(links, routes, dns, kMachineRoot, parts);
    return true;
}

// The lists are read into C++ objects and parked as records; the objects
// are gone before the list is made (see ParkedList.h).

bool ParkAdapterInfo(int& error)
{
    std::vector<AdapterInfoEntry>& records = StartParked<AdapterInfoEntry>();
    std::vector<CAdapter> all;
    if (!ReadAdapters(all, kAdapterHardwareDhcp, error))
        return false;
    for (const CAdapter& a : all) {
        if (a.loopback) // the IPv4 adapter list leaves the loopback out
            continue;
        AdapterInfoEntry e{};
        Put(e.name, a.name);
        Put(e.description, a.description);
        std::memcpy(e.mac, a.mac, sizeof e.mac);
        e.macLen = static_cast<uint32_t>(a.macLen);
        e.type = a.type;
        e.dhcpEnabled = a.dhcpEnabled ? 1 : 0;
        Put(e.ip, a.ip);
        Put(e.mask, a.mask);
        Put(e.gateway, a.gateway);
        Put(e.dhcpServer, a.dhcpServer);
        records.push_back(e);
    }
    return true;
}

bool ParkIfRows(int& error)
{
    std::vector<IfRowEntry>& records = StartParked<IfRowEntry>();
    std::vector<CIfRow> rows;
    if (!ReadIfTable(kMachineRoot, rows, error))
        return false;
    for (const CIfRow& r : rows) {
        IfRowEntry e{};
        Put(e.name, r.name);
        e.type = r.type;
        e.operStatus = r.operStatus;
        e.speed = r.speed;
        std::memcpy(e.mac, r.mac, sizeof e.mac);
        e.macLen = static_cast<uint32_t>(r.macLen);
        e.outOctets = static_cast<uint32_t>(r.outOctets);
        e.inOctets = static_cast<uint32_t>(r.inOctets);
        records.push_back(e);
    }
    return true;
}

bool ParkAdapterAddrs(int& error)
{
    std::vector<AdapterAddrsEntry>& records = StartParked<AdapterAddrsEntry>();
    std::vector<CAdapter> all;
    if (!ReadAdapters(all, kAdapterDns, error))
        return false;
    for (const CAdapter& a : all) {
        AdapterAddrsEntry e{};
        Put(e.name, a.name);
        std::memcpy(e.mac, a.mac, sizeof e.mac);
        e.macLen = static_cast<uint32_t>(a.macLen);
        for (const std::string& server : a.dnsServers) {
            if (e.dnsCount == kMaxDns)
                break;
            Put(e.dns[e.dnsCount++], server);
        }
        Put(e.suffix, a.dnsSuffix);
        records.push_back(e);
    }
    return true;
}

int L_GetAdaptersInfo(lua_State* L)
{
    return Guarded(
        L,
        [&] {
            int error = 0;
            if (!ParkAdapterInfo(error))
                return FailNil(L, error);
            if (ParkedRecords<AdapterInfoEntry>().empty()) {
                SetLastError(kErrorNoData);
                return PushNetworkNil(L);
            }
            PushParked<AdapterInfoEntry>(L, kAdapterInfoType, kAdapterInfoMethods);
            SetLastError(Platform::ERROR_SUCCESS);
            return 1;
        },
        [&] { return PushNetworkNil(L); });
}

int L_GetIfTable(lua_State* L)
{
    return Guarded(
        L,
        [&] {
            int error = 0;
            if (!ParkIfRows(error))
                return FailNil(L, error);
            // Every row count, one included, gives its table.
            PushParked<IfRowEntry>(L, kIfTableType, kIfTableMethods);
            SetLastError(Platform::ERROR_SUCCESS);
            return 1;
        },
        [&] { return PushNetworkNil(L); });
}

int L_GetAdapterAddresses(lua_State* L)
{
    return Guarded(
        L,
        [&] {
            int error = 0;
            if (!ParkAdapterAddrs(error))
                return FailNil(L, error);
            PushParked<AdapterAddrsEntry>(L, kAdapterAddrsType, kAdapterAddrsMethods);
            SetLastError(Platform::ERROR_SUCCESS);
            return 1;
        },
        [&] { return PushNetworkNil(L); });
}

int L_IsWirelessAdapter(lua_State* L)
{
    std::size_t len = 0;
    const char* raw = CheckBytes(L, 1, &len);
    return Guarded(
        L,
        [&] {
            std::string name(raw, len);
            if (IsNetDeviceName(raw, len)) // the device path of the link is taken too
                name.erase(0, 4);
            const bool exists = IsInterfaceName(name) && name.find('\0') == std::string::npos &&
                                if_nametoindex(name.c_str()) != 0;
            const bool wireless = exists && IsWirelessLink(kMachineRoot, name);
            SetLastError(wireless ? Platform::ERROR_SUCCESS
                         : exists ? Platform::ERROR_NOT_SUPPORTED
                                  : Platform::ERROR_FILE_NOT_FOUND);
            lua_pushboolean(L, wireless ? 1 : 0);
            return 1;
        },
        [&] {
            lua_pushboolean(L, 0);
            return 1;
        });
}

// The associated BSS of the device behind argument 1; false (and the last
// error set) when there is none.
bool DeviceBss(lua_State* L, CBssInfo& bss)
{
    const uint32_t handle = CheckU32(L, 1);
    const auto device = std::static_pointer_cast<CNetDeviceHandle>(
        CHandleTable::Instance().Find(handle, MaskOf(HandleKind::NetDevice)));
    if (!device) {
        SetLastError(Platform::ERROR_INVALID_HANDLE);
        return false;
    }
    int error = 0;
    if (QueryAssociatedBss(device->IfIndex(), bss, error)) {
        SetLastError(Platform::ERROR_SUCCESS);
        return true;
    }
    if (error == ENOTCONN)
        SetLastError(kErrorNotConnected);
    else if (error == ENODEV || error == EOPNOTSUPP || error == EINVAL)
        SetLastError(Platform::ERROR_NOT_SUPPORTED); // no Wi-Fi link
    else
        SetLastErrorFromErrno(error);
    return false;
}

// What the Wi-Fi queries give, as plain data: pushing from it jumps over
// no C++ object.
struct SBssFacts {
    char ssid[32];
    uint32_t ssidLen;
    uint8_t bssid[6];
    bool hasBssid;
    uint32_t mode, authMode, encryption;
};

bool DeviceBssFacts(lua_State* L, SBssFacts& facts)
{
    CBssInfo bss;
    if (!DeviceBss(L, bss))
        return false;
    facts.ssidLen = static_cast<uint32_t>(bss.ssid.size() < sizeof facts.ssid ? bss.ssid.size() : sizeof facts.ssid);
    std::memcpy(facts.ssid, bss.ssid.data(), facts.ssidLen);
    std::memcpy(facts.bssid, bss.bssid, sizeof facts.bssid);
    facts.hasBssid = bss.hasBssid;
    facts.mode = bss.mode;
    facts.authMode = bss.security.authMode;
    facts.encryption = bss.security.encryption;
    return true;
}

template <typename Push>
int WifiQuery(lua_State* L, Push push)
{
    CheckU32(L, 1);
    return Guarded(
        L,
        [&] {
            SBssFacts facts{};
            if (!DeviceBssFacts(L, facts))
                return PushNetworkNil(L);
            push(facts);
            return 1;
        },
        [&] { return PushNetworkNil(L); });
}

int L_GetWifiSSID(lua_State* L)
{
    return WifiQuery(L, [L](const SBssFacts& b) { lua_pushlstring(L, b.ssid, b.ssidLen); });
}

int L_GetWifiAuthenticationMode(lua_State* L)
{
    return WifiQuery(L, [L](const SBssFacts& b) { PushU32(L, b.authMode); });
}

int L_GetWifiEncryptionStatus(lua_State* L)
{
    return WifiQuery(L, [L](const SBssFacts& b) { PushU32(L, b.encryption); });
}

int L_GetWifiNetworkMode(lua_State* L)
{
    return WifiQuery(L, [L](const SBssFacts& b) { PushU32(L, b.mode); });
}

int L_GetWifiAccessPointMAC(lua_State* L)
{
    return WifiQuery(L, [L](const SBssFacts& b) { PushMac(L, b.bssid, 6, b.hasBssid); });
}

// The IPv4 address of a host name argument, or the error to report.
uint32_t ResolveArg(const char* raw, std::size_t len, in_addr& address)
{
    const std::string name(raw, len);
    int gaiError = 0;
    if (name.find('\0') != std::string::npos)
        return Platform::ERROR_INVALID_PARAMETER;
    return ResolveV4(name, address, gaiError) ? Platform::ERROR_SUCCESS : kWsaHostNotFound;
}

int L_ResolveHostName(lua_State* L)
{
    std::size_t len = 0;
    const char* raw = CheckBytes(L, 1, &len);
    return Guarded(
        L,
        [&] {
            in_addr address{};
            const uint32_t code = ResolveArg(raw, len, address);
            if (code != Platform::ERROR_SUCCESS) {
                SetLastError(code);
                return PushNetworkNil(L);
            }
            char text[INET_ADDRSTRLEN];
            lua_pushstring(L, inet_ntop(AF_INET, &address, text, sizeof text));
            SetLastError(Platform::ERROR_SUCCESS);
            return 1;
        },
        [&] { return PushNetworkNil(L); });
}

int L_Ping(lua_State* L)
{
    std::size_t len = 0;
    const char* raw = CheckBytes(L, 1, &len);
    return Guarded(
        L,
        [&] {
            in_addr address{};
            bool ok = false;
            if (!ReadPingTarget(std::string(raw, len), address)) {
                SetLastError(kWsaHostNotFound);
            } else {
                int error = 0;
                ok = PingOnce(address, kPingTimeoutMs, error);
                if (ok)
                    SetLastError(Platform::ERROR_SUCCESS);
                else if (error == ETIMEDOUT)
                    SetLastError(kIpRequestTimedOut);
                else
                    SetLastErrorFromErrno(error);
            }
            lua_pushboolean(L, ok ? 1 : 0);
            return 1;
        },
        [&] {
            lua_pushboolean(L, 0);
            return 1;
        });
}

} // namespace

const luaL_Reg kNetworkFunctions[] = {
    {"GetIfTable", L_GetIfTable},
    {"IsWirelessAdapter", L_IsWirelessAdapter},
    {"GetAdaptersInfo", L_GetAdaptersInfo},
    {"ResolveHostName", L_ResolveHostName},
    {"GetAdapterAddresses", L_GetAdapterAddresses},
    {"Ping", L_Ping},
    {"GetWifiSSID", L_GetWifiSSID},
    {"GetWifiAuthenticationMode", L_GetWifiAuthenticationMode},
    {"GetWifiEncryptionStatus", L_GetWifiEncryptionStatus},
    {"GetWifiNetworkMode", L_GetWifiNetworkMode},
    {"GetWifiAccessPointMAC", L_GetWifiAccessPointMAC},
    {nullptr, nullptr},
};

} // namespace Sysbind
