#pragma once
// A desktop notification server (org.freedesktop.Notifications) for the
// balloon tests, served with sd-bus on a thread of its own on a private
// bus: it records each Notify call, answers with ids from 1 up (the same id
// for a replaced one that still shows; or refuses when told to), records
// CloseNotification, holds its answers to Notify while told to (a slow
// server), and emits ActionInvoked on request, from the owner of the
// name (or, with `forged`, from a second connection that does not own it).
#include "tests/support/BusService.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <systemd/sd-bus.h>
#include <thread>
#include <vector>

namespace TrayTest {

class CFakeNotifications {
public:
    struct Call {
        std::string app, icon, summary, body;
        uint32_t replaces = 0;
        std::vector<std::string> actions;
        int urgency = -1;
        int32_t timeout = 0;
    };

    // With `serve` false the bus has no notification server at all.
    CFakeNotifications(const std::string& folder, bool serve = true)
        : m_service(folder, "notify-bus", false)
    {
        if (serve)
            m_service.Serve([this](sd_bus* bus) { return Publish(bus); }, [this](sd_bus* bus) { SendPending(bus); },
                            [this](sd_bus*) { DropHeld(); });
    }
    ~CFakeNotifications() { m_service.Stop(); }
    CFakeNotifications(const CFakeNotifications&) = delete;
    CFakeNotifications& operator=(const CFakeNotifications&) = delete;

    bool Ready() { return m_service.Ready() && m_service.Up(); }
    std::string Address() const { return m_service.Address(); }
    void Refuse(bool refuse) { m_refuse = refuse; }
    // While holding, Notify calls are recorded but not answered; Answer
    // sends the held answers, in order, from the serving thread.
    void Hold(bool hold) { m_hold = hold; }
    std::size_t Held()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_held.size();
    }
    void Answer()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answer = true;
    }
    std::vector<Call> Calls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    // The ids the client closed with CloseNotification, in order.
    std::vector<uint32_t> Closed()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_closed;
    }
    // Queue the signals; the serving thread sends them in order.
    void InvokeAction(uint32_t id, const std::string& key)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_signals.push_back({id, key, false});
    }
    void CloseNotification(uint32_t id)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_signals.push_back({id, std::string(), true});
        std::vector<uint32_t> still;
        for (uint32_t open : m_open)
            if (open != id)
                still.push_back(open);
        m_open.swap(still);
    }
    // The same signal from a connection that does not own the name; returns
    // once the bus has routed it (a round trip to the daemon follows it).
    bool ForgeAction(uint32_t id, const std::string& key)
    {
        sd_bus* bus = m_service.Connect();
        if (!bus)
            return false;
        int r = Emit(bus, id, key);
        if (r >= 0) {
            sd_bus_message* reply = nullptr;
            r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "GetId", nullptr, &reply, "");
            sd_bus_message_unref(reply);
        }
        sd_bus_flush_close_unref(bus);
        return r >= 0;
    }

private:
    struct HeldCall {
        sd_bus_message* call;
        uint32_t id;
    };
    struct Signal {
        uint32_t id;
        std::string key;
        bool closed;
    };

    static int Emit(sd_bus* bus, uint32_t id, const std::string& key)
    {
        return sd_bus_emit_signal(bus, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "ActionInvoked", "us", id, key.c_str());
    }

    static CFakeNotifications* Self(void* userdata) { return static_cast<CFakeNotifications*>(userdata); }

    static int ReadHints(sd_bus_message* m, Call& call)
    {
        int r = sd_bus_message_enter_container(m, 'a', "{sv}");
        while (r >= 0 && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
            const char* key = nullptr;
            r = sd_bus_message_read(m, "s", &key);
            if (r >= 0 && std::string(key) == "urgency") {
                uint8_t urgency = 0;
                r = sd_bus_message_read(m, "v", "y", &urgency);
                call.urgency = urgency;
            } else if (r >= 0) {
                r = sd_bus_message_skip(m, "v");
            }
            if (r >= 0)
                r = sd_bus_message_exit_container(m);
        }
        return r < 0 ? r : sd_bus_message_exit_container(m);
    }

    static int OnNotify(sd_bus_message* m, void* userdata, sd_bus_error* error)
    {
        Call call;
        const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        int r = sd_bus_message_read(m, "susss", &app, &call.replaces, &icon, &summary, &body);
        if (r < 0)
            return r;
        call.app = app;
        call.icon = icon;
        call.summary = summary;
        call.body = body;
        char** actions = nullptr;
        r = sd_bus_message_read_strv(m, &actions);
        if (r < 0)
            return r;
        for (char** a = actions; a && *a; ++a) {
            call.actions.push_back(*a);
            free(*a);
        }
        free(actions);
        if ((r = ReadHints(m, call)) < 0 || (r = sd_bus_message_read(m, "i", &call.timeout)) < 0)
            return r;
        CFakeNotifications* self = Self(userdata);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_calls.push_back(call);
        if (self->m_refuse)
            return sd_bus_error_set(error, "org.freedesktop.Notifications.Error.Refused", "not now");
        // As a real server: a replaced notification that still shows keeps its id.
        bool open = false;
        for (uint32_t id : self->m_open)
            open = open || id == call.replaces;
        const uint32_t id = open ? call.replaces : ++self->m_lastId;
        if (!open)
            self->m_open.push_back(id);
        if (self->m_hold) {
            self->m_held.push_back({sd_bus_message_ref(m), id});
            return 1;
        }
        return sd_bus_reply_method_return(m, "u", id);
    }
    static int OnClose(sd_bus_message* m, void* userdata, sd_bus_error*)
    {
        uint32_t id = 0;
        const int r = sd_bus_message_read(m, "u", &id);
        if (r < 0)
            return r;
        CFakeNotifications* self = Self(userdata);
        {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            self->m_closed.push_back(id);
            self->m_signals.push_back({id, std::string(), true});
            std::vector<uint32_t> still;
            for (uint32_t open : self->m_open)
                if (open != id)
                    still.push_back(open);
            self->m_open.swap(still);
        }
        return sd_bus_reply_method_return(m, "");
    }

    int Publish(sd_bus* bus)
    {
        static const sd_bus_vtable vtable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", OnNotify, 0),
            SD_BUS_METHOD("CloseNotification", "u", "", OnClose, 0),
            SD_BUS_SIGNAL("ActionInvoked", "us", 0),
            SD_BUS_SIGNAL("NotificationClosed", "uu", 0),
            SD_BUS_VTABLE_END,
        };
        int r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/Notifications",
                                         "org.freedesktop.Notifications", vtable, this);
        if (r >= 0)
            r = sd_bus_request_name(bus, "org.freedesktop.Notifications", 0);
        return r;
    }

    // The answers let go and the queued signals, in order.
    void SendPending(sd_bus* bus)
    {
        std::deque<Signal> pending;
        std::vector<HeldCall> answers;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            pending.swap(m_signals);
            if (m_answer)
                answers.swap(m_held);
            m_answer = false;
        }
        for (const HeldCall& held : answers) {
            sd_bus_reply_method_return(held.call, "u", held.id);
            sd_bus_message_unref(held.call);
        }
        for (const Signal& s : pending) {
            if (s.closed)
                sd_bus_emit_signal(bus, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                   "NotificationClosed", "uu", s.id, 2u);
            else
                Emit(bus, s.id, s.key);
        }
    }

    void DropHeld()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const HeldCall& held : m_held)
            sd_bus_message_unref(held.call);
        m_held.clear();
    }

    QvTest::CBusService m_service;
    std::atomic<bool> m_refuse{false};
    std::atomic<bool> m_hold{false};
    bool m_answer = false;
    std::vector<HeldCall> m_held;
    std::mutex m_mutex;
    std::vector<Call> m_calls;
    std::deque<Signal> m_signals;
    std::vector<uint32_t> m_open, m_closed;
    uint32_t m_lastId = 0;
};

} // namespace TrayTest
