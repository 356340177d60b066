#pragma once
// "STOP_TLV_SERVICE_EVENT": the engine sets it when it wants to be stopped.
// A waiter thread turns its setting into a readable descriptor for the
// host's poll loop.
#include "platform/ipc/NamedObjects.h"
#include "platform/process/WakeFd.h"

#include <string>
#include <thread>

namespace Wardkeep {

inline constexpr wchar_t kStopEventName[] = L"STOP_TLV_SERVICE_EVENT";

class CStopEvent {
public:
    CStopEvent() = default;
    ~CStopEvent();
    CStopEvent(const CStopEvent&) = delete;
    CStopEvent& operator=(const CStopEvent&) = delete;

    // Creates the event (a stale one, left set by an earlier run, is reset)
    // and starts the waiter. False with the reason.
    bool Create(std::string& error);
    // Readable once the event was set.
    int Fd() const { return m_wake.Fd(); }
    // Ends the waiter thread; the event stays open until destruction.
    void StopWaiting();

private:
    void Wait();

    Platform::CNamedObject m_event;
    Platform::CNamedObject m_quit; // unnamed: ends the waiter
    Platform::CWakeFd m_wake;
    std::thread m_thread;
};

} // namespace Wardkeep
