#pragma once
// A stand-in for a system service (logind, the notification server,
// systemd's manager, ...) served with sd-bus on a thread of its own, on a
// private bus of its own. The stand-in gives what it serves; this keeps the
// daemon, the connection and the serving loop.
#include "tests/support/PrivateBus.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <systemd/sd-bus.h>
#include <thread>

namespace QvTest {

class CBusService {
public:
    // Registers the service's objects and names on the connected bus;
    // negative (an errno) when it could not.
    using Setup = std::function<int(sd_bus* bus)>;
    // What the service sends of its own (queued signals, held replies):
    // before each round of serving, and once when serving ends.
    using Work = std::function<void(sd_bus* bus)>;

    // Starts the bus daemon (see CPrivateBus); serving waits for Serve.
    CBusService(const std::string& folder, const std::string& socketName, bool exportAddress);
    ~CBusService();
    CBusService(const CBusService&) = delete;
    CBusService& operator=(const CBusService&) = delete;

    // Connects on a serving thread, runs setup and serves until Stop; waits
    // (bounded) until setup has run. Nothing when the daemon is not up.
    void Serve(Setup setup, Work beforeRound = nullptr, Work atEnd = nullptr);
    // Ends serving and closes the connection. An owner whose callbacks use
    // its own members calls it first in its destructor, before they go.
    void Stop();

    // True once setup has run without error.
    bool Ready();
    bool Up() const { return m_bus.Up(); }
    std::string Address() const { return m_bus.Address(); }
    // A further client connection to the bus (the caller closes it);
    // nullptr when it cannot connect.
    sd_bus* Connect() const;

private:
    void Run(const Setup& setup, const Work& beforeRound, const Work& atEnd);

    // First member: the daemon outlives the serving thread.
    CPrivateBus m_bus;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_ready = 0; // 1 set up, -1 failed
};

} // namespace QvTest
