/*
 * Runs a test's sd-bus service on a thread of its own. Serve starts the thread and blocks until
 * Run has connected and called setup; Run then alternates the owner's work with bus processing
 * until the stop flag is set, and Stop joins it. The result of setup travels through m_ready under
 * the mutex. The serving connection is opened, used and closed on that one thread.
 */
#include "tests/support/BusService.h"

#include <chrono>

namespace QvTest {

CBusService::CBusService(const std::string& folder, const std::string& socketName, bool exportAddress)
    : m_bus(folder, socketName, exportAddress)
{
}

CBusService::~CBusService() { Stop(); }

void CBusService::Serve(Setup setup, Work beforeRound, Work atEnd)
{
    // A second call while a thread is held does nothing: assigning over a joinable std::thread
    // would terminate the program.
    if (!m_bus.Up() || m_thread.joinable())
        return;
    m_thread = std::thread([this, setup = std::move(setup), beforeRound = std::move(beforeRound),
                            atEnd = std::move(atEnd)] { Run(setup, beforeRound, atEnd); });
    // A bound on a hang only: setup takes milliseconds.
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait_for(lock, std::chrono::seconds(60), [this] { return m_ready != 0; });
}

void CBusService::Stop()
{
    // Run reads the flag between rounds, so on a quiet bus the join waits up to the 20 ms (20000
    // microseconds) of sd_bus_wait.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

bool CBusService::Ready()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ready > 0;
}

sd_bus* CBusService::Connect() const
{
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r >= 0)
        r = sd_bus_set_address(bus, Address().c_str());
    if (r >= 0)
        r = sd_bus_set_bus_client(bus, 1);
    // A service may hand out file descriptors (logind's inhibitors).
    if (r >= 0)
        r = sd_bus_negotiate_fds(bus, 1);
    if (r >= 0)
        r = sd_bus_start(bus);
    if (r < 0) {
        sd_bus_unref(bus);
        return nullptr;
    }
    return bus;
}

void CBusService::Run(const Setup& setup, const Work& beforeRound, const Work& atEnd)
{
    sd_bus* bus = Connect();
    int r = bus ? setup(bus) : -1;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ready = r >= 0 ? 1 : -1;
    }
    m_cv.notify_all();
    while (r >= 0 && !m_stop) {
        if (beforeRound)
            beforeRound(bus);
        r = sd_bus_process(bus, nullptr);
        if (r == 0)
            r = sd_bus_wait(bus, 20000);
    }
    // Runs after a failed setup too, and with a null bus when connecting failed.
    if (atEnd)
        atEnd(bus);
    if (bus)
        sd_bus_flush_close_unref(bus);
}

} // namespace QvTest
