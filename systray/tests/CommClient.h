#pragma once
// The host's side of the tray's interface as the tests drive it: an sd-bus
// peer connection to the tray's socket, blocking calls, replies as text.
// One client per thread; sd-bus objects are not shared.
#include "systray/SysTrayComm.h"
#include "systray/comm/CommAddress.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <systemd/sd-bus.h>
#include <thread>
#include <vector>

namespace TrayTest {

// One argument on the wire.
struct CWire {
    char type;
    std::string s;
    int64_t n = 0;
};
inline CWire S(const std::string& s) { return {'s', s, 0}; }
inline CWire U(uint32_t n) { return {'u', std::string(), n}; }
inline CWire I(int32_t n) { return {'i', std::string(), n}; }

class CCommClient {
public:
    CCommClient() = default;
    ~CCommClient()
    {
        if (m_bus)
            sd_bus_flush_close_unref(m_bus);
    }
    CCommClient(const CCommClient&) = delete;
    CCommClient& operator=(const CCommClient&) = delete;

    // 0, or the negative errno of the failure.
    int Connect(const std::string& socketPath)
    {
        int r = sd_bus_new(&m_bus);
        if (r < 0)
            return r;
        const std::string address = SysTray::CommSocketAddress(socketPath);
        if ((r = sd_bus_set_address(m_bus, address.c_str())) < 0)
            return r;
        return sd_bus_start(m_bus);
    }

    // The reply as text: the values separated by blanks, texts in quotes,
    // booleans as true/false ("1", "0 \"-1\"", "0 true"); for an error
    // "error <its name>".
    std::string Call(const std::string& member, const std::vector<CWire>& args = {},
                     const char* iface = SysTray::kTrayCommInterface)
    {
        std::string text;
        sd_bus_message* reply = Send(member, args, iface, text);
        if (!reply)
            return text;
        for (;;) {
            char type = 0;
            if (sd_bus_message_peek_type(reply, &type, nullptr) <= 0)
                break;
            if (!text.empty())
                text += ' ';
            if (type == 's') {
                const char* s = nullptr;
                sd_bus_message_read_basic(reply, 's', &s);
                text += std::string("\"") + s + "\"";
            } else if (type == 'i') {
                int32_t n = 0;
                sd_bus_message_read_basic(reply, 'i', &n);
                text += std::to_string(n);
            } else if (type == 'u') {
                uint32_t n = 0;
                sd_bus_message_read_basic(reply, 'u', &n);
                text += std::to_string(n);
            } else if (type == 'b') {
                int b = 0;
                sd_bus_message_read_basic(reply, 'b', &b);
                text += b ? "true" : "false";
            } else {
                text += std::string("?") + type;
                break;
            }
        }
        sd_bus_message_unref(reply);
        return text;
    }

    // The object's introspection document; "" on failure.
    std::string Introspect()
    {
        std::string text;
        sd_bus_message* reply = Send("Introspect", {}, "org.freedesktop.DBus.Introspectable", text);
        const char* xml = nullptr;
        if (reply && sd_bus_message_read_basic(reply, 's', &xml) > 0)
            text = xml;
        sd_bus_message_unref(reply);
        return text;
    }

private:
    // The reply, or null with "error ..." in `error`.
    sd_bus_message* Send(const std::string& member, const std::vector<CWire>& args, const char* iface,
                         std::string& error)
    {
        if (!m_bus) {
            error = "error not connected";
            return nullptr;
        }
        sd_bus_message* call = nullptr;
        int r = sd_bus_message_new_method_call(m_bus, &call, nullptr, SysTray::kTrayCommObject, iface, member.c_str());
        for (const CWire& arg : args) {
            if (r < 0)
                break;
            if (arg.type == 's')
                r = sd_bus_message_append_basic(call, 's', arg.s.c_str());
            else if (arg.type == 'u') {
                const uint32_t n = static_cast<uint32_t>(arg.n);
                r = sd_bus_message_append_basic(call, 'u', &n);
            } else {
                const int32_t n = static_cast<int32_t>(arg.n);
                r = sd_bus_message_append_basic(call, 'i', &n);
            }
        }
        sd_bus_error failure = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        // Longer than a test waits for a box it keeps open, so that a
        // call stuck on a tray that never answers still ends.
        if (r >= 0)
            r = sd_bus_call(m_bus, call, 90ull * 1000 * 1000, &failure, &reply);
        if (r < 0)
            error = std::string("error ") + (failure.name ? failure.name : std::strerror(-r));
        sd_bus_error_free(&failure);
        sd_bus_message_unref(call);
        return r < 0 ? nullptr : reply;
    }

    sd_bus* m_bus = nullptr;
};

// The host's ShowTrayIcon call to a tray that is starting: a call that comes
// before the tray's loop has taken the connection in is answered
// UnknownObject, and a connection made while the server was still being set
// up may never be taken in, so each retry connects anew (for up to a minute).
// The tray's answer, or the last failure.
inline std::string ShowIconWhenServed(const std::string& socket)
{
    std::string answer;
    for (int i = 0; i < 3000; ++i) {
        CCommClient host;
        answer = host.Connect(socket) < 0 ? "no socket" : host.Call("ShowTrayIcon", {I(1)});
        if (answer != "no socket" && answer != "error org.freedesktop.DBus.Error.UnknownObject")
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return answer;
}

} // namespace TrayTest
