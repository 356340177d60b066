// The balloon monitor's thread: its own end, restarts, stops during the
// click delay, and which windows it clicks (on a desktop the test makes:
// this one has no balloons of other programs to click).
#include "systray/boxes/BubbleMessageMonitor.h"
#include "systray/tests/TrayTestSupport.h"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A desktop with a taskbar (id 100) and the windows the test gives it.
class CTestDesktop : public IBalloonWindows {
public:
    explicit CTestDesktop(std::vector<CWindow> windows) : m_windows(std::move(windows)) {}

    uint64_t FindTaskbar() override
    {
        const long tid = ::syscall(SYS_gettid);
        std::lock_guard<std::mutex> hold(m_lock);
        ++m_passes;
        if (std::find(m_tids.begin(), m_tids.end(), tid) == m_tids.end())
            m_tids.push_back(tid);
        return 100;
    }
    std::vector<CWindow> TopLevelWindows() override
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_windows;
    }
    void Click(uint64_t window, int x, int y) override
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_clicks.push_back(std::to_string(window) + "@" + std::to_string(x) + "," + std::to_string(y));
    }
    int Passes()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_passes;
    }
    std::vector<std::string> Clicks()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_clicks;
    }
    // The thread ids of the workers that have looked at this desktop, in
    // their order.
    std::vector<long> Workers()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_tids;
    }

private:
    std::mutex m_lock;
    std::vector<CWindow> m_windows;
    int m_passes = 0;
    std::vector<std::string> m_clicks;
    std::vector<long> m_tids;
};

// Whether a thread of this process still has the id (a joined thread may
// stay listed a moment after the join).
bool ThreadListed(long tid)
{
    struct stat st;
    return ::stat(("/proc/self/task/" + std::to_string(tid)).c_str(), &st) == 0;
}

// How many of the given threads are still listed.
int Listed(const std::vector<long>& tids)
{
    return static_cast<int>(std::count_if(tids.begin(), tids.end(), ThreadListed));
}

// Polls `done` for up to 60 s (a hang fails the test instead of stalling it).
template <typename F>
bool WaitFor(F done)
{
    const auto end = Clock::now() + 60s;
    while (!done()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

std::size_t Count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class BubbleMonitor : public QvTest::CTempRootTest {};

TEST_F(BubbleMonitor, EndsByItselfAfterItsTimeAndLogsEachStart)
{
    const std::string line = "balloon windows of other programs cannot be clicked on this desktop";
    const std::size_t before = Count(TrayTest::LogText(), line);
    CBubbleMessageMonitor monitor;
    const auto start = Clock::now();
    ASSERT_TRUE(monitor.Start(300));
    EXPECT_TRUE(monitor.IsRunning());
    ASSERT_TRUE(WaitFor([&] { return !monitor.ThreadActive(); }));
    EXPECT_GE(Clock::now() - start, 300ms);
    // Still "running" until stopped, as the host sees it; the stop joins
    // the ended thread.
    EXPECT_TRUE(monitor.IsRunning());
    monitor.Stop();
    EXPECT_FALSE(monitor.IsRunning());
    ASSERT_TRUE(monitor.Start(10));
    monitor.Stop();
    EXPECT_EQ(before + 2, Count(TrayTest::LogText(), line));
}

TEST_F(BubbleMonitor, SecondStartLeavesOneThreadAndStopWithoutStartDoesNothing)
{
    CBubbleMessageMonitor idle;
    idle.Stop();
    EXPECT_FALSE(idle.IsRunning());

    // Only the monitor's own workers are counted: other threads of the
    // process (the sanitizer's, a joined one not yet gone) do not matter.
    auto* desktop = new CTestDesktop({});
    CBubbleMessageMonitor monitor{std::unique_ptr<IBalloonWindows>(desktop)};
    ASSERT_TRUE(monitor.Start(60000));
    ASSERT_TRUE(WaitFor([&] { return desktop->Workers().size() == 1; }));
    const long first = desktop->Workers()[0];
    ASSERT_TRUE(monitor.Start(60000));
    // The restart joined the first worker: it leaves, a new one runs.
    EXPECT_TRUE(WaitFor([&] { return !ThreadListed(first); }));
    ASSERT_TRUE(WaitFor([&] { return desktop->Workers().size() == 2; }));
    EXPECT_NE(first, desktop->Workers()[1]);
    EXPECT_EQ(1, Listed(desktop->Workers()));
    EXPECT_TRUE(monitor.ThreadActive());
    monitor.Stop();
    EXPECT_FALSE(monitor.ThreadActive());
    EXPECT_TRUE(WaitFor([&] { return Listed(desktop->Workers()) == 0; }));
    EXPECT_EQ(2u, desktop->Workers().size());
    monitor.Stop();
    EXPECT_FALSE(monitor.IsRunning());
}

TEST_F(BubbleMonitor, StopEndsTheWaitOfALongClickDelay)
{
    TrayTest::SetHklmDword(TrayTest::kCorrivon, L"VistaEapBubbleMsgDelay", 600000);
    auto* desktop = new CTestDesktop({{1, 100, true, L"tooltips_class32", 200, 80}});
    CBubbleMessageMonitor monitor{std::unique_ptr<IBalloonWindows>(desktop)};
    ASSERT_TRUE(monitor.Start(60000));
    EXPECT_EQ(600000u, monitor.ClickDelay());
    // The thread now waits ten minutes before its click; the stop ends the
    // wait and the join returns (a hang would hit the test's time limit).
    ASSERT_TRUE(WaitFor([&] { return monitor.InClickDelay(); }));
    monitor.Stop();
    EXPECT_FALSE(monitor.ThreadActive());
    EXPECT_FALSE(monitor.InClickDelay());
    EXPECT_TRUE(desktop->Clicks().empty());

    // 0 keeps the delay of the earlier start.
    TrayTest::SetHklmDword(TrayTest::kCorrivon, L"VistaEapBubbleMsgDelay", 0);
    ASSERT_TRUE(monitor.Start(60000));
    EXPECT_EQ(600000u, monitor.ClickDelay());
}

TEST_F(BubbleMonitor, ClicksTheMiddleOfTheTaskbarsVisibleBalloonsOnly)
{
    auto* desktop = new CTestDesktop({
        {1, 100, true, L"tooltips_class32", 200, 80},
        {2, 100, true, L"TOOLTIPS_CLASS32", 31, 17},
        {3, 100, false, L"tooltips_class32", 10, 10}, // hidden
        {4, 555, true, L"tooltips_class32", 10, 10},  // another owner
        {5, 100, true, L"tooltips_class", 10, 10},    // another class
        {6, 100, true, L"Shell_TrayWnd", 10, 10},
    });
    CBubbleMessageMonitor monitor{std::unique_ptr<IBalloonWindows>(desktop)};
    ASSERT_TRUE(monitor.Start(60000));
    ASSERT_TRUE(WaitFor([&] { return desktop->Clicks().size() >= 4; }));
    monitor.Stop();
    const std::vector<std::string> clicks = desktop->Clicks();
    for (std::size_t i = 0; i < clicks.size(); ++i)
        EXPECT_EQ(i % 2 == 0 ? "1@100,40" : "2@15,8", clicks[i]) << i;
}

} // namespace
