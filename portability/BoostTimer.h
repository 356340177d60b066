#pragma once
// One-shot timers whose callbacks run on one timer thread shared by every
// timer of the process. The thread starts with the first timer that has a
// callback and ends with the last timer of any kind.
#include "portability/BedrockApi.h"

#include <boost/function.hpp>
#include <boost/system/error_code.hpp>

#include <memory>

namespace QVN {
namespace EventMgr {

class BEDROCK_API CBoostTimer {
public:
    using Callback = boost::function<void(const boost::system::error_code&)>;
    using CallbackFn = void (*)(const boost::system::error_code&);

    // The callback gets success when the time has come, and
    // boost::asio::error::operation_aborted when the wait was cancelled by
    // Cancel, by a new Set or by the destruction of the timer.
    explicit CBoostTimer(Callback callback);
    explicit CBoostTimer(CallbackFn callback);
    // Without callback: for waitSynchronously and CancelSynchronousTimer only.
    CBoostTimer();
    // Cancels a pending Set (its callback still runs, with operation_aborted).
    // The last timer waits for the timer thread to finish its callbacks,
    // unless it is destroyed on that thread, from a callback.
    ~CBoostTimer();
    CBoostTimer(const CBoostTimer&) = delete;
    CBoostTimer& operator=(const CBoostTimer&) = delete;

    // Arms the timer: the callback runs once, `milliseconds` from now; a
    // pending wait is cancelled first. Throws boost::system::system_error
    // on a failure of the timer library and for a timer without callback.
    void Set(long milliseconds);
    // Blocks the calling thread for `milliseconds`, cancelling a pending
    // Set. An interruption point of the thread library.
    void waitSynchronously(long milliseconds);
    // Cancels a pending Set; nothing else changes.
    void Cancel();
    // Moves the expiry to now: a waitSynchronously in progress on another
    // thread returns, and a pending Set is cancelled.
    void CancelSynchronousTimer();

private:
    struct CState;
    BEDROCK_LOCAL void Construct(bool withCallback);
    std::unique_ptr<CState> m_state;
    CallbackFn m_pCallback = nullptr;
    Callback m_callback;
};

} // namespace EventMgr
} // namespace QVN
