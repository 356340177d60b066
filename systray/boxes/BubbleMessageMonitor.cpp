/*
 * Runs one worker thread that scans the windows and clicks balloons until its time is up or a stop
 * arrives. Start ends any earlier run, resets the stop state and launches Run; Stop raises both
 * stop flags, wakes the worker and joins it. The atomic m_stopRequested is polled between steps,
 * while m_stopSignalled, guarded by m_waitLock, ends the waits. Stop holds m_lock across the join,
 * so worker code must not take that lock, or the two would wait for each other.
 */
#include "systray/boxes/BubbleMessageMonitor.h"

#include "platform/text/TextUtil.h"
#include "systray/folders/AgentFolders.h"

#include <chrono>
#include <system_error>

CLogger CBubbleMessageMonitor::logger("CBubbleMessageMonitor");

namespace {

constexpr int kPassMs = 10;

// No program reaches another's windows here (Wayland gives none, and the
// balloons are notifications of the desktop's own daemon): there is no
// taskbar to find.
class CDesktopWindows : public IBalloonWindows {
public:
    // With 0, ClickBalloons returns before it lists any window or clicks.
    uint64_t FindTaskbar() override { return 0; }
    std::vector<CWindow> TopLevelWindows() override { return {}; }
    void Click(uint64_t, int, int) override {}
};

bool IsBalloonClass(const std::wstring& className)
{
    return Platform::AsciiLower(className) == L"tooltips_class32";
}

} // namespace

std::unique_ptr<IBalloonWindows> IBalloonWindows::Create() { return std::make_unique<CDesktopWindows>(); }

CBubbleMessageMonitor::CBubbleMessageMonitor(std::unique_ptr<IBalloonWindows> windows)
    : m_windows(windows ? std::move(windows) : IBalloonWindows::Create())
{
}

// The worker uses this object's members, and destroying a std::thread that is still joinable ends
// the program.
CBubbleMessageMonitor::~CBubbleMessageMonitor() { Stop(); }

bool CBubbleMessageMonitor::IsRunning() const
{
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_running;
}

bool CBubbleMessageMonitor::Start(int durationMs)
{
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    // Stop locks m_lock a second time, hence the recursive mutex. It also joins the old thread;
    // assigning to a joinable m_thread below would end the program.
    Stop();
    // 0 keeps the delay of an earlier start.
    if (const uint32_t delay = SysTray::ReadCorrivonDword(L"VistaEapBubbleMsgDelay"))
        m_clickDelay = delay;
    // Both stop flags must be down before the thread exists, or the new worker would obey the
    // previous stop.
    m_stopRequested = false;
    {
        std::lock_guard<std::mutex> waitHold(m_waitLock);
        m_stopSignalled = false;
    }
    QVN_LOG(logger, INFO,
            L"[CBubbleMessageMonitor::Start] Watching for " << durationMs
                << L" ms; balloon windows of other programs cannot be clicked on this desktop");
    try {
        // Set before the launch: Run clears it at its end, and setting it afterwards could
        // overwrite the clearing of a very short run.
        m_threadActive = true;
        m_thread = std::thread(&CBubbleMessageMonitor::Run, this, durationMs);
    } catch (const std::system_error& e) {
        m_threadActive = false;
        QVN_LOG(logger, ERROR, L"[CBubbleMessageMonitor::Start] The thread could not be started: " << e.what());
        return false;
    }
    // Stays true after the worker ends by itself, so that the next Stop still joins the thread.
    m_running = true;
    return true;
}

void CBubbleMessageMonitor::Stop()
{
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (!m_running)
        return;
    m_stopRequested = true;
    {
        // Changing the flag under the wait's lock means the signal cannot fall between the
        // worker's check of it and its sleep.
        std::lock_guard<std::mutex> waitHold(m_waitLock);
        m_stopSignalled = true;
    }
    m_stopSignal.notify_all();
    // Every wait of the thread ends at the signal: the join is short.
    if (m_thread.joinable())
        m_thread.join();
    m_running = false;
}

bool CBubbleMessageMonitor::WaitForStop(int64_t ms, bool clickDelay)
{
    std::unique_lock<std::mutex> hold(m_waitLock);
    // Set under the wait's lock: whoever sees it and then takes the lock
    // finds the worker inside the wait.
    m_inClickDelay = clickDelay;
    // The predicate absorbs spurious wake-ups and returns true at once when the stop came before
    // the wait.
    const bool stopped =
        m_stopSignal.wait_for(hold, std::chrono::milliseconds(ms), [this] { return m_stopSignalled; });
    m_inClickDelay = false;
    return stopped;
}

void CBubbleMessageMonitor::Run(int durationMs)
{
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        // A pass comes before the time check, so a duration of 0 still scans once. A click delay
        // is not cut short by the duration: with 100 ms to run and a delay of 500 ms, a balloon
        // found at the start is clicked and the loop then ends.
        ClickBalloons();
        if (m_stopRequested)
            break;
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        if (elapsed > durationMs)
            break;
        if (WaitForStop(kPassMs))
            break;
    }
    m_threadActive = false;
}

void CBubbleMessageMonitor::ClickBalloons()
{
    const uint64_t taskbar = m_windows->FindTaskbar();
    if (taskbar == 0 || m_stopRequested)
        return;
    for (const IBalloonWindows::CWindow& window : m_windows->TopLevelWindows()) {
        if (m_stopRequested)
            return;
        if (!window.visible || window.owner != taskbar || !IsBalloonClass(window.className))
            continue;
        const uint32_t delay = m_clickDelay;
        // A stop during the delay leaves the balloon unclicked. Otherwise a balloon of 200 by 60
        // is clicked at (100, 30).
        if (delay != 0 && WaitForStop(delay, true))
            return;
        m_windows->Click(window.id, window.width / 2, window.height / 2);
    }
}
