/*
 * Turns the engine's stop event into a descriptor the host can poll. Create makes the named event
 * and a private quit event, then starts a thread that waits on both; the named event wakes the
 * host, the quit event just ends the thread. StopWaiting sets the quit event and joins, and the
 * destructor calls it as well.
 */
#include "host/core/StopEvent.h"

#include "logging/Logger.h"
#include "platform/text/Utf.h"

#include <system_error>

namespace Wardkeep {

namespace {

CLogger s_stopEventLogger("CWardkeepHost");

std::string ErrorText(uint32_t code)
{
    return "error " + std::to_string(code) + " " + Platform::WideToUtf8(Platform::Win32ErrorText(code));
}

} // namespace

CStopEvent::~CStopEvent() { StopWaiting(); }

bool CStopEvent::Create(std::string& error)
{
    const std::string name = Platform::WideToUtf8(kStopEventName);
    if (!m_wake.Valid()) {
        error = "cannot make a wake-up descriptor for the event " + name;
        return false;
    }
    const uint32_t rc = Platform::CreateNamedEvent(kStopEventName, true, false, m_event);
    if (rc == Platform::ERROR_ALREADY_EXISTS) {
        // Still set from a run that ended without reading it: not a request
        // to this run.
        Platform::ResetNamedEvent(m_event);
        QVN_LOG(s_stopEventLogger, INFO, L"[CStopEvent::Create] " << kStopEventName << L" existed: reset");
    } else if (rc != Platform::ERROR_SUCCESS) {
        error = "the event " + name + " cannot be made: " + ErrorText(rc);
        return false;
    }
    const uint32_t quit = Platform::CreateNamedEvent(L"", true, false, m_quit);
    // Both events have to exist before the thread starts, because Wait takes their addresses at
    // once and reads them without a lock.
    if (quit != Platform::ERROR_SUCCESS) {
        error = "the waiter's own event cannot be made: " + ErrorText(quit);
        return false;
    }
    try {
        m_thread = std::thread([this] { Wait(); });
    } catch (const std::system_error& e) {
        // A task limit reached: without the waiter no stop request is heard.
        error = "the stop event's waiter cannot be started: " + std::string(e.what());
        return false;
    }
    return true;
}

void CStopEvent::StopWaiting()
{
    // True after a failed Create and after an earlier call, so the destructor may follow an
    // explicit StopWaiting.
    if (!m_thread.joinable())
        return;
    Platform::SetNamedEvent(m_quit);
    m_thread.join();
}

void CStopEvent::Wait()
{
    // The order gives the result its meaning: index 0 is the stop request. A wait ended by m_quit
    // matches neither branch below and leaves the descriptor alone.
    const Platform::CNamedObject* objects[] = {&m_event, &m_quit};
    uint32_t error = 0;
    const uint32_t rc = Platform::WaitForMany(objects, 2, false, Platform::INFINITE, &error);
    if (rc == Platform::WAIT_OBJECT_0) {
        m_wake.Signal();
    } else if (rc == Platform::WAIT_FAILED) {
        // Without the waiter the engine's request would go unheard: stop.
        QVN_LOG(s_stopEventLogger, ERROR, L"[CStopEvent::Wait] waiting for " << kStopEventName << L" failed: error " << error);
        m_wake.Signal();
    }
}

} // namespace Wardkeep
