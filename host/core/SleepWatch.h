#pragma once
// Suspend and resume from logind: its PrepareForSleep signal on the system
// bus, under a delay inhibitor so that the engine may pause before the
// machine sleeps. The inhibitor is given back once the engine has paused,
// and taken again after each resume.
#include <functional>
#include <string>
#include <systemd/sd-bus.h>


namespace Wardkeep {

// The power-broadcast values the engine takes.
inline constexpr unsigned int kPowerSuspend = 4;
inline constexpr unsigned int kPowerResume = 7;

class CSleepWatch {
public:
    // Called with kPowerSuspend or kPowerResume; returns when the engine is done.
    using Handler = std::function<void(unsigned int powerEvent)>;

    explicit CSleepWatch(Handler handler);
    ~CSleepWatch();
    CSleepWatch(const CSleepWatch&) = delete;
    CSleepWatch& operator=(const CSleepWatch&) = delete;

    // Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the standard
    // socket; or the bus at `address` when given), follows PrepareForSleep
    // and takes the inhibitor. False with the reason when there is no bus.
    bool Open(std::string& error, const std::string& address = std::string());
    bool IsOpen() const { return m_bus != nullptr; }

    // For the host's poll: the descriptor, its poll events, and how long
    // the bus may wait (-1: no limit).
    int Fd() const;
    short Events() const;
    int TimeoutMs() const;
    // Handles what arrived on the bus.
    void Process();

private:
    static int OnPrepareForSleep(sd_bus_message* message, void* self, sd_bus_error* error);
    static int OnMatchAdded(sd_bus_message* reply, void* self, sd_bus_error* error);
    static int OnInhibitReply(sd_bus_message* reply, void* self, sd_bus_error* error);
    void Close();
    // Asks logind for the inhibitor; its reply (in Process) stores it. No
    // call waits: a slow logind must not hold up the host's loop.
    void TakeInhibitor();
    void ReleaseInhibitor();

    Handler m_handler;
    sd_bus* m_bus = nullptr;
    sd_bus_slot* m_match = nullptr;
    sd_bus_slot* m_inhibitCall = nullptr; // an Inhibit call awaiting its reply
    int m_inhibitor = -1;
    // The changes of state the signals asked for, handled outside the bus's
    // dispatch. A repeat of the last state is no change; a full queue drops
    // its last entry with the new one, which ends in the state last asked for.
    static constexpr int kMaxPending = 8;
    bool m_pending[kMaxPending] = {};
    int m_pendingCount = 0;
    bool m_sleeping = false; // the state last handed to the engine
};

} // namespace Wardkeep
