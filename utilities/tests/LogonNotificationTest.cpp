/*
 * Drives the logon notification with a fake source of sessions instead of logind. A test changes
 * the session set and signals a descriptor; the watcher reads the set through the fake source, and
 * subscribers' events land in a locked list the test waits on. Create() keeps returning the same
 * object, so the fixture has to undo its registration, watcher and logon check after each test.
 */
#include "utilities/LogonNotification.h"
#include "platform/process/WakeFd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace UTILS;
using namespace std::chrono_literals;

namespace {

// Session changes as logind would announce them, fed by the test.
struct CFakeLogind {
    // Guards the session set, the failure flag and the read count, which the test and the watcher
    // both touch.
    std::mutex m;
    std::set<std::string> sessions;
    bool failNextRead = false;
    int reads = 0;
    Platform::CWakeFd fd;

    // The new state is stored before the signal, so a watcher woken by it finds the change.
    // Signalling after the lock is released keeps that watcher from blocking on it. A call without
    // failRead also clears a failure that has not been used yet.
    void Set(std::set<std::string> now, bool failRead = false)
    {
        {
            std::lock_guard<std::mutex> l(m);
            sessions = std::move(now);
            failNextRead = failRead;
        }
        fd.Signal();
    }
};

// Holds only a reference, so a source opened after a failure sees the same sessions as the one
// before it. The referenced state must outlive every source.
class CFakeSource : public ISessionSource {
public:
    explicit CFakeSource(CFakeLogind& logind) : m_logind(logind) {}
    int Fd() override { return m_logind.fd.Fd(); }
    void Flush() override { m_logind.fd.Drain(); }
    bool Sessions(std::set<std::string>& ids) override
    {
        std::lock_guard<std::mutex> l(m_logind.m);
        ++m_logind.reads;
        // The failure happens once: the flag is cleared here, so the next read succeeds. The
        // failed read still counts and leaves ids untouched.
        if (m_logind.failNextRead) {
            m_logind.failNextRead = false;
            return false;
        }
        ids = m_logind.sessions;
        return true;
    }

private:
    CFakeLogind& m_logind;
};

// What subscribers heard, and on which thread.
struct CHeard {
    std::mutex m;
    std::condition_variable cv;
    std::vector<bool> events;
    // The pointer leads to a bool, true for a log-on and false for a log-off; its value is copied
    // out during the call.
    void Add(void* p)
    {
        std::lock_guard<std::mutex> l(m);
        events.push_back(*static_cast<bool*>(p));
        cv.notify_all();
    }
    // Waits for at least n events, including those that came before the call, and returns false on
    // timeout. Extra events do not fail it, so tests compare the whole list afterwards.
    bool WaitFor(std::size_t n, std::chrono::milliseconds limit = 5s)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, limit, [&] { return events.size() >= n; });
    }
    std::vector<bool> Get()
    {
        std::lock_guard<std::mutex> l(m);
        return events;
    }
};

class LogonNotification : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_impl = static_cast<CLogonNotificationImpl*>(ILogonNotification::Create());
        m_impl->SetLogonCheck([this] { return m_reachable.load(); }, 30ms);
        m_impl->WatchSessions([this] { ++m_opens; return std::unique_ptr<ISessionSource>(new CFakeSource(m_logind)); });
        ASSERT_TRUE(m_impl->RegisterLogonNotify([this](void* p) { m_heard.Add(p); }, L"ProcMgr"));
        // Changes count from the watcher's first look at the sessions on.
        for (int i = 0; i < 500 && Reads() == 0; ++i)
            std::this_thread::sleep_for(10ms);
        // The loop above gives up after 500 waits of 10 ms, about 5 s, so a watcher that never
        // reads fails here.
        ASSERT_GT(Reads(), 0);
    }
    int Reads()
    {
        std::lock_guard<std::mutex> l(m_logind.m);
        return m_logind.reads;
    }
    // The callbacks capture this fixture, while the notification object lives on. The last call
    // therefore swaps the logon check for one that captures nothing.
    void TearDown() override
    {
        m_impl->UnregisterLogonNotify(L"ProcMgr");
        m_impl->StopWatching();
        m_impl->SetLogonCheck([] { return false; }, 10s);
    }

    CLogonNotificationImpl* m_impl = nullptr;
    CFakeLogind m_logind;
    CHeard m_heard;
    std::atomic<bool> m_reachable{true};
    std::atomic<int> m_opens{0};
    // A member rather than a local, because the check that counts with it stays installed until
    // TearDown, after the test body has returned.
    std::atomic<int> m_checks{0};
};

} // namespace

TEST_F(LogonNotification, SessionChangesDriveLogonAndLogoff)
{
    EXPECT_EQ(ILogonNotification::Create(), m_impl);
    EXPECT_FALSE(m_impl->RegisterLogonNotify([](void*) { ADD_FAILURE() << "second callback under a taken name"; },
                                             L"ProcMgr"));
    m_logind.Set({"c1"});
    // Each change is waited for before the next is made; otherwise the watcher could see two
    // changes as one.
    ASSERT_TRUE(m_heard.WaitFor(1));
    m_logind.Set({"c1", "c2"});
    ASSERT_TRUE(m_heard.WaitFor(2));
    m_logind.Set({"c2"});
    ASSERT_TRUE(m_heard.WaitFor(3));
    m_logind.Set({"c2"}); // a wake-up without a change
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(m_heard.Get(), (std::vector<bool>{true, true, false}));

    // A failed read makes the watcher open a new source, which becomes the new baseline.
    m_logind.Set({"c2", "c3"}, true);
    for (int i = 0; i < 300 && m_opens < 2; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_GE(m_opens.load(), 2);
    m_logind.Set({});
    // c3 became part of the new baseline without a log-on event. Emptying the set then gives two
    // log-offs, for c2 and c3, which brings the three earlier events to five.
    ASSERT_TRUE(m_heard.WaitFor(5));
    EXPECT_EQ(m_heard.Get(), (std::vector<bool>{true, true, false, false, false}));
}

TEST_F(LogonNotification, LogonWaitsUntilTheUserIsReachable)
{
    m_reachable = false;
    m_logind.Set({"c1"});
    std::this_thread::sleep_for(100ms); // three re-checks fail
    EXPECT_TRUE(m_heard.Get().empty());
    m_impl->OnLogon(false); // a log-off is passed on at once
    ASSERT_TRUE(m_heard.WaitFor(1));
    m_reachable = true;
    // The log-on held back earlier survives the log-off and is delivered once a re-check finds the
    // user reachable.
    ASSERT_TRUE(m_heard.WaitFor(2));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(m_heard.Get(), (std::vector<bool>{false, true}));
}

TEST_F(LogonNotification, RetriesAreCountedPerLogon)
{
    // The first log-on uses up its re-checks; the next one still gets all of its own.
    std::atomic<int>& checks = m_checks;
    auto check = [this] {
        ++m_checks;
        return m_reachable.load();
    };
    m_reachable = false;
    m_impl->SetLogonCheck(check, 1ms);
    m_impl->OnLogon(true);
    const int perLogon = 1 + CLogonNotificationImpl::kMaxTimerChecks + 1; // first test, re-checks, the last one
    for (int i = 0; i < 1000 && checks < perLogon; ++i)
        std::this_thread::sleep_for(10ms);
    // Fifty more intervals of 1 ms would expose any check beyond the expected number.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(checks.load(), perLogon);
    EXPECT_TRUE(m_heard.Get().empty());

    m_impl->SetLogonCheck(check, 20ms);
    m_impl->OnLogon(true);
    // About ten re-checks fail here. If the count carried over from the first log-on, none would
    // be left to notice the user becoming reachable.
    std::this_thread::sleep_for(200ms);
    m_reachable = true;
    ASSERT_TRUE(m_heard.WaitFor(1));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(m_heard.Get(), (std::vector<bool>{true}));
}
