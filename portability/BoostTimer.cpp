#include "portability/BoostTimer.h"
#include "logging/Logger.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

namespace QVN {
namespace EventMgr {

namespace {

CLogger s_boostTimerLogger("CBoostTimer");

using Clock = std::chrono::steady_clock;

// The service all timers wait on; kept alive by every timer and by the
// timer thread, so it outlives the last of them.
struct CTimerService {
    boost::asio::io_context m_io;
    // Keeps run() going while no timer is armed.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work{m_io.get_executor()};
};

struct CShared {
    boost::recursive_mutex m_timerCountMutex;
    int m_timerCount = 0;
    std::shared_ptr<CTimerService> m_service;
    boost::thread m_thread; // joinable while the timer thread runs
};

CShared& Shared()
{
    // Never destroyed: timers may die in static destructors of other libraries.
    static CShared* shared = new CShared;
    return *shared;
}

void RunService(const std::shared_ptr<CTimerService>& service)
{
    // A callback that throws must not take the shared thread and every
    // other timer with it.
    for (;;) {
        try {
            service->m_io.run();
            return;
        } catch (const std::exception& e) {
            QVN_LOG(s_boostTimerLogger, ERROR, L"[CBoostTimer::RunService] a timer callback threw: " << e.what());
        } catch (...) {
            QVN_LOG(s_boostTimerLogger, ERROR, L"[CBoostTimer::RunService] a timer callback threw an unknown exception");
        }
    }
}

// The span of `milliseconds`, kept within what the clock can add without overflow.
Clock::duration Span(long milliseconds)
{
    constexpr long long kMax = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max()).count() / 2;
    return std::chrono::milliseconds(std::clamp<long long>(milliseconds, 0, kMax));
}

} // namespace

struct CBoostTimer::CState {
    std::shared_ptr<CTimerService> m_service;
    // Serialises the users of the asio timer, which is not thread-safe.
    boost::mutex m_lock;
    boost::condition_variable m_expiryChanged;
    std::unique_ptr<boost::asio::steady_timer> m_pTimer;
};

CBoostTimer::CBoostTimer(Callback callback) : m_callback(std::move(callback))
{
    Construct(!m_callback.empty());
}

CBoostTimer::CBoostTimer(CallbackFn callback) : m_pCallback(callback)
{
    Construct(m_pCallback != nullptr);
}

CBoostTimer::CBoostTimer() { Construct(false); }

void CBoostTimer::Construct(bool withCallback)
{
    auto state = std::make_unique<CState>();
    CShared& shared = Shared();
    boost::recursive_mutex::scoped_lock lock(shared.m_timerCountMutex);
    if (!shared.m_service)
        shared.m_service = std::make_shared<CTimerService>();
    // Started by the first timer with a callback, even when timers without
    // one already exist.
    if (withCallback && !shared.m_thread.joinable()) {
        std::shared_ptr<CTimerService> service = shared.m_service;
        shared.m_thread = boost::thread([service] { RunService(service); });
    }
    state->m_service = shared.m_service;
    state->m_pTimer = std::make_unique<boost::asio::steady_timer>(state->m_service->m_io);
    ++shared.m_timerCount;
    m_state = std::move(state);
}

CBoostTimer::~CBoostTimer()
{
    {
        boost::lock_guard<boost::mutex> lock(m_state->m_lock);
        m_state->m_pTimer->cancel();
        m_state->m_pTimer.reset();
    }

    boost::thread worker;
    {
        CShared& shared = Shared();
        boost::recursive_mutex::scoped_lock lock(shared.m_timerCountMutex);
        if (--shared.m_timerCount > 0)
            return;
        // Without work, run() returns once the cancelled handlers have run.
        shared.m_service->m_work.reset();
        shared.m_service.reset();
        worker = std::move(shared.m_thread);
    }
    // Joined without the lock, so a callback running now may still create
    // or destroy timers; a new first timer starts a new service and thread.
    if (!worker.joinable())
        return;
    if (worker.get_id() == boost::this_thread::get_id())
        worker.detach(); // destroyed from its own callback: the thread ends by itself
    else
        worker.join();
}

void CBoostTimer::Set(long milliseconds)
{
    if (!m_pCallback && m_callback.empty()) {
        QVN_LOG(s_boostTimerLogger, ERROR, L"[CBoostTimer::Set] the timer has no callback");
        throw boost::system::system_error(boost::system::errc::make_error_code(boost::system::errc::invalid_argument),
                                          "CBoostTimer::Set: timer without callback");
    }
    boost::lock_guard<boost::mutex> lock(m_state->m_lock);
    try {
        m_state->m_pTimer->expires_after(Span(milliseconds));
        if (m_pCallback)
            m_state->m_pTimer->async_wait(m_pCallback);
        else
            m_state->m_pTimer->async_wait(m_callback);
    } catch (const boost::system::system_error& e) {
        QVN_LOG(s_boostTimerLogger, ERROR, L"[CBoostTimer::Set] failed " << e.code().value());
        throw;
    }
    m_state->m_expiryChanged.notify_all();
}

void CBoostTimer::waitSynchronously(long milliseconds)
{
    boost::unique_lock<boost::mutex> lock(m_state->m_lock);
    m_state->m_pTimer->expires_after(Span(milliseconds));
    m_state->m_expiryChanged.notify_all();
    for (;;) {
        const Clock::time_point now = Clock::now();
        const Clock::time_point expiry = m_state->m_pTimer->expiry();
        if (now >= expiry)
            return;
        // Re-reads the expiry when it changes; bounded slices keep the
        // thread library's clock arithmetic clear of overflow.
        const auto slice = std::min<Clock::duration>(expiry - now, std::chrono::hours(1));
        m_state->m_expiryChanged.wait_for(
            lock, boost::chrono::nanoseconds(std::chrono::duration_cast<std::chrono::nanoseconds>(slice).count()));
    }
}

void CBoostTimer::Cancel()
{
    boost::lock_guard<boost::mutex> lock(m_state->m_lock);
    m_state->m_pTimer->cancel();
}

void CBoostTimer::CancelSynchronousTimer()
{
    boost::lock_guard<boost::mutex> lock(m_state->m_lock);
    m_state->m_pTimer->expires_at(Clock::now());
    m_state->m_expiryChanged.notify_all();
}

} // namespace EventMgr
} // namespace QVN
