/*
 * Follows logind's sleep signal over sd-bus and hands suspend and resume to a handler, holding a
 * delay inhibitor while the machine is awake. The host polls the descriptor and calls Process,
 * which dispatches the bus; the static callbacks run from there and note states or store the
 * inhibitor. The handler is called after the dispatch, from a small queue. Nothing here locks, so
 * all calls have to come from one thread.
 */
#include "host/core/SleepWatch.h"

#include "logging/Logger.h"
#include "platform/text/Utf.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

namespace Wardkeep {

namespace {

CLogger s_sleepWatchLogger("CWardkeepHost");

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr uint64_t kInhibitCallTimeoutUs = 10 * 1000 * 1000;

std::wstring Wide(const std::string& text) { return Platform::Utf8ToWide(text); }

// The clock sd-bus uses for its own deadlines, so that TimeoutMs can subtract one from the other.
uint64_t NowUs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// Each step runs only if the one before succeeded. On failure the bus may be half set up or still
// null; Open releases it in either case.
int OpenBus(const std::string& address, sd_bus*& bus)
{
    int r = sd_bus_new(&bus);
    if (r >= 0)
        r = sd_bus_set_address(bus, address.c_str());
    if (r >= 0)
        r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0)
        r = sd_bus_start(bus);
    return r;
}

} // namespace

CSleepWatch::CSleepWatch(Handler handler) : m_handler(std::move(handler)) {}

CSleepWatch::~CSleepWatch() { Close(); }

void CSleepWatch::Close()
{
    // The slots go before the bus they belong to. The unref calls return null, which leaves the
    // object closed and ready for another Open.
    ReleaseInhibitor();
    m_match = sd_bus_slot_unref(m_match);
    m_bus = sd_bus_flush_close_unref(m_bus);
}

bool CSleepWatch::Open(std::string& error, const std::string& address)
{
    if (m_bus)
        return true;
    sd_bus* bus = nullptr;
    int r = address.empty() ? sd_bus_open_system(&bus) : OpenBus(address, bus);
    // Asynchronous, so Open does not wait for the bus to accept the match; OnMatchAdded hears the
    // outcome during a later Process.
    if (r >= 0)
        r = sd_bus_match_signal_async(bus, &m_match, kLogind, kLogindPath, kManager, "PrepareForSleep",
                                      &CSleepWatch::OnPrepareForSleep, &CSleepWatch::OnMatchAdded, this);
    if (r < 0) {
        error = std::string("cannot follow logind's PrepareForSleep on the system bus: ") + std::strerror(-r);
        m_match = sd_bus_slot_unref(m_match);
        sd_bus_flush_close_unref(bus);
        return false;
    }
    // Set only once everything above has worked, so IsOpen stays false after a failure and the
    // host may try again.
    m_bus = bus;
    TakeInhibitor();
    return true;
}

int CSleepWatch::Fd() const { return m_bus ? sd_bus_get_fd(m_bus) : -1; }

short CSleepWatch::Events() const
{
    const int events = m_bus ? sd_bus_get_events(m_bus) : 0;
    // An error or an empty set from sd-bus falls back to POLLIN, so that the descriptor is still
    // watched for input.
    return static_cast<short>(events > 0 ? events : POLLIN);
}

int CSleepWatch::TimeoutMs() const
{
    uint64_t until = 0;
    if (!m_bus || sd_bus_get_timeout(m_bus, &until) < 0 || until == UINT64_MAX)
        return -1;
    const uint64_t now = NowUs();
    // sd-bus gives an absolute time in microseconds. Rounded up, so that poll does not wake just
    // before the deadline and find nothing to do: 1500 microseconds left become 2 milliseconds. A
    // deadline already past gives 0.
    return until <= now ? 0 : static_cast<int>((until - now + 999) / 1000);
}

void CSleepWatch::Process()
{
    if (!m_bus)
        return;
    int r;
    while ((r = sd_bus_process(m_bus, nullptr)) > 0) {
    }
    if (r < 0) {
        QVN_LOG(s_sleepWatchLogger, WARN, L"[CSleepWatch::Process] the system bus failed (" << Wide(std::strerror(-r))
                                                                                  << L"): power events are not followed");
        // States queued before the failure are still handed on below. The inhibitor is gone by
        // then, and without a bus TakeInhibitor does nothing.
        Close();
    }
    // The engine may take seconds over a power event: it runs here, outside
    // the bus's dispatch.
    const int count = m_pendingCount;
    m_pendingCount = 0;
    for (int i = 0; i < count; ++i) {
        m_sleeping = m_pending[i];
        // The inhibitor is released only after the handler returns; released earlier, it would let
        // the machine sleep before the engine has paused.
        m_handler(m_sleeping ? kPowerSuspend : kPowerResume);
        if (m_sleeping)
            ReleaseInhibitor();
        else
            TakeInhibitor();
    }
}

int CSleepWatch::OnPrepareForSleep(sd_bus_message* message, void* self, sd_bus_error*)
{
    auto* watch = static_cast<CSleepWatch*>(self);
    int flag = 0;
    const int r = sd_bus_message_read(message, "b", &flag);
    if (r < 0) {
        QVN_LOG(s_sleepWatchLogger, WARN, L"[CSleepWatch] a PrepareForSleep signal without its flag: ignored");
        return 0;
    }
    const bool sleeping = flag != 0;
    // The state to compare with is the newest one queued, or the one last handed on when the queue
    // is empty. With false handed on and true queued, another true is a repeat and false is a
    // change.
    const bool last = watch->m_pendingCount > 0 ? watch->m_pending[watch->m_pendingCount - 1] : watch->m_sleeping;
    if (sleeping == last)
        return 0;
    // Queued states alternate, since repeats are dropped above. When eight entries run from true
    // to false and a new true comes, dropping the last false leaves seven that end in true.
    if (watch->m_pendingCount == kMaxPending) {
        // The entry before the last asked for this state already.
        --watch->m_pendingCount;
        return 0;
    }
    watch->m_pending[watch->m_pendingCount++] = sleeping;
    return 0;
}

int CSleepWatch::OnMatchAdded(sd_bus_message* reply, void*, sd_bus_error*)
{
    const sd_bus_error* error = sd_bus_message_get_error(reply);
    if (error)
        QVN_LOG(s_sleepWatchLogger, WARN, L"[CSleepWatch] cannot follow logind's PrepareForSleep ("
                                    << Wide(error->message ? error->message : error->name)
                                    << L"): the engine gets no suspend or resume events");
    return 0;
}

void CSleepWatch::TakeInhibitor()
{
    // One lock or one open request at a time; a second would overwrite the first and leak it.
    if (!m_bus || m_inhibitor >= 0 || m_inhibitCall)
        return;
    sd_bus_message* call = nullptr;
    int r = sd_bus_message_new_method_call(m_bus, &call, kLogind, kLogindPath, kManager, "Inhibit");
    if (r >= 0)
        r = sd_bus_message_append(call, "ssss", "sleep", "wardkeep", "The agent's policy engine pauses first",
                                  "delay");
    if (r >= 0)
        r = sd_bus_call_async(m_bus, &m_inhibitCall, call, &CSleepWatch::OnInhibitReply, this,
                              kInhibitCallTimeoutUs);
    sd_bus_message_unref(call);
    if (r < 0)
        QVN_LOG(s_sleepWatchLogger, WARN, L"[CSleepWatch] no sleep delay from logind (" << Wide(std::strerror(-r))
                                                                              << L"): the engine may not pause in time");
}

int CSleepWatch::OnInhibitReply(sd_bus_message* reply, void* self, sd_bus_error*)
{
    auto* watch = static_cast<CSleepWatch*>(self);
    // Cleared first, whatever the reply says, so that a later TakeInhibitor is free to ask again.
    // A call that timed out arrives here too, as an error reply.
    watch->m_inhibitCall = sd_bus_slot_unref(watch->m_inhibitCall);
    std::string why;
    int fd = -1;
    if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
        why = error->message ? error->message : error->name;
    } else {
        int r = sd_bus_message_read(reply, "h", &fd);
        if (r >= 0) {
            // The message owns its descriptor.
            watch->m_inhibitor = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
            if (watch->m_inhibitor < 0)
                r = -errno;
        }
        if (r < 0)
            why = std::strerror(-r);
    }
    if (!why.empty())
        QVN_LOG(s_sleepWatchLogger, WARN, L"[CSleepWatch] no sleep delay from logind (" << Wide(why)
                                                                              << L"): the engine may not pause in time");
    return 0;
}

void CSleepWatch::ReleaseInhibitor()
{
    // A reply still to come would hold the machine awake after the engine paused.
    m_inhibitCall = sd_bus_slot_unref(m_inhibitCall);
    if (m_inhibitor < 0)
        return;
    ::close(m_inhibitor);
    m_inhibitor = -1;
}

} // namespace Wardkeep
