#pragma once
// The balloon monitor: for a while after the host asks, a worker thread
// looks every 10 ms for balloons that the taskbar shows and clicks the
// middle of each, optionally after a delay (HKLM Corrivon
// VistaEapBubbleMsgDelay). The desktop's windows come through
// IBalloonWindows; on this desktop other programs' windows are out of
// reach, so the monitor runs its time and clicks nothing.
//
// Start and Stop come from the tray's main thread; the worker never takes
// the monitor's lock, and every wait of the worker ends at a stop, so Stop
// always joins the thread (nothing is killed).
#include "logging/Logger.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The desktop's top-level windows as the monitor sees them. Called from the
// monitor's worker thread only.
class IBalloonWindows {
public:
    struct CWindow {
        uint64_t id = 0;
        uint64_t owner = 0;
        bool visible = false;
        std::wstring className;
        int width = 0;
        int height = 0;
    };
    // This desktop's: no taskbar of another program can be reached.
    static std::unique_ptr<IBalloonWindows> Create();
    virtual ~IBalloonWindows() = default;
    // The taskbar window ("Shell_TrayWnd"); 0 when there is none.
    virtual uint64_t FindTaskbar() = 0;
    virtual std::vector<CWindow> TopLevelWindows() = 0;
    // A left-button press and release at (x, y) in the window's own
    // coordinates.
    virtual void Click(uint64_t window, int x, int y) = 0;
};

class CBubbleMessageMonitor {
public:
    explicit CBubbleMessageMonitor(std::unique_ptr<IBalloonWindows> windows = IBalloonWindows::Create());
    // Stops the monitor.
    ~CBubbleMessageMonitor();
    CBubbleMessageMonitor(const CBubbleMessageMonitor&) = delete;
    CBubbleMessageMonitor& operator=(const CBubbleMessageMonitor&) = delete;

    // Stops a running monitor and starts a new thread for `durationMs`;
    // false when the thread could not be started.
    bool Start(int durationMs);
    // Signals the thread and waits for it; nothing when not running.
    void Stop();

    bool IsRunning() const;
    // True while the worker thread has not ended by itself or been stopped.
    bool ThreadActive() const { return m_threadActive.load(); }
    // True while the worker waits out the click delay (it holds no lock
    // then: a Stop seen after this ends that very wait).
    bool InClickDelay() const { return m_inClickDelay.load(); }
    // Milliseconds waited before each click.
    uint32_t ClickDelay() const { return m_clickDelay.load(); }

    static CLogger logger;

private:
    void Run(int durationMs);
    // One pass over the top-level windows: clicks the taskbar's balloons.
    void ClickBalloons();
    // Waits up to `ms` for a stop; true when the stop came.
    bool WaitForStop(int64_t ms, bool clickDelay = false);

    const std::unique_ptr<IBalloonWindows> m_windows;
    mutable std::recursive_mutex m_lock;
    std::atomic<bool> m_stopRequested{false};
    // The stop condition: m_stopSignalled under m_waitLock.
    std::mutex m_waitLock;
    std::condition_variable m_stopSignal;
    bool m_stopSignalled = false;
    std::thread m_thread;
    bool m_running = false;
    std::atomic<bool> m_threadActive{false};
    std::atomic<uint32_t> m_clickDelay{0};
    std::atomic<bool> m_inClickDelay{false};
};
