// systemd-resolved's DNS servers and search domains per link, from its
// Manager properties on the system bus.
#include "luawin/network/NetReaders.h"

#include <arpa/inet.h>
#include <cstdint>
#include <systemd/sd-bus.h>

namespace Sysbind {
namespace Net {

namespace {

constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kPath = "/org/freedesktop/resolve1";
constexpr const char* kInterface = "org.freedesktop.resolve1.Manager";
constexpr uint64_t kTimeoutUsec = 1000000;

struct CBus {
    sd_bus* bus = nullptr;
    ~CBus() { sd_bus_flush_close_unref(bus); }
};
struct CReply {
    sd_bus_message* m = nullptr;
    ~CReply() { sd_bus_message_unref(m); }
};

bool ReadServers(sd_bus* bus, CDnsConfig& config)
{
    CReply reply;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_get_property(bus, kService, kPath, kInterface, "DNS", &error, &reply.m, "a(iiay)");
    sd_bus_error_free(&error);
    if (r < 0 || sd_bus_message_enter_container(reply.m, 'a', "(iiay)") < 0)
        return false;
    while (sd_bus_message_enter_container(reply.m, 'r', "iiay") > 0) {
        int32_t ifindex = 0, family = 0;
        const void* bytes = nullptr;
        size_t size = 0;
        if (sd_bus_message_read(reply.m, "ii", &ifindex, &family) < 0 ||
            sd_bus_message_read_array(reply.m, 'y', &bytes, &size) < 0)
            return false;
        sd_bus_message_exit_container(reply.m);
        char text[INET6_ADDRSTRLEN];
        const bool ok = (family == AF_INET && size == 4) || (family == AF_INET6 && size == 16);
        if (ok && ifindex >= 0 && inet_ntop(family, bytes, text, sizeof text))
            config.servers[ifindex].push_back(text);
    }
    return true;
}

void ReadDomains(sd_bus* bus, CDnsConfig& config)
{
    CReply reply;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_get_property(bus, kService, kPath, kInterface, "Domains", &error, &reply.m, "a(isb)");
    sd_bus_error_free(&error);
    if (r < 0 || sd_bus_message_enter_container(reply.m, 'a', "(isb)") < 0)
        return;
    int32_t ifindex = 0;
    const char* domain = nullptr;
    int routeOnly = 0;
    while (sd_bus_message_read(reply.m, "(isb)", &ifindex, &domain, &routeOnly) > 0) {
        // Routing-only domains ("~example.com") are not search suffixes.
        if (!routeOnly && domain && ifindex >= 0 && !config.suffixes.count(ifindex))
            config.suffixes[ifindex] = domain;
    }
}

} // namespace

bool DnsFromResolved(CDnsConfig& config)
{
    CBus bus;
    if (sd_bus_open_system(&bus.bus) < 0)
        return false;
    sd_bus_set_method_call_timeout(bus.bus, kTimeoutUsec);
    config = CDnsConfig();
    if (!ReadServers(bus.bus, config))
        return false;
    ReadDomains(bus.bus, config);
    return true;
}

} // namespace Net
} // namespace Sysbind
