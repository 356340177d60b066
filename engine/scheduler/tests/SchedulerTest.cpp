// The scheduler on a real encrypted database, with real script threads
// running Lua and real timers, under the test manager's signals; a fixed
// local clock where time matters. The event logic tests drive a scheduler
// that is not started, on the test's thread.
#include "engine/scheduler/Scheduler.h"
#include "engine/folders/EngineFolders.h"

#include "dataaccess/DAOFactory.h"
#include "dataaccess/EventActionMapping.h"
#include "dataaccess/IActionDAO.h"
#include "dataaccess/IEventActionMappingDAO.h"
#include "dataaccess/IScriptDAO.h"
#include "dataaccess/Script.h"
#include "engine/Repository2.h"
#include "engine/ScriptThreadPool.h"
#include "engine/messages/Messages.h"
#include "engine/messages/MsgQueue.h"
#include "engine/scheduler/EventParams.h"
#include "engine/script/ScriptLocalData.h"
#include "engine/script/ScriptThread.h"
#include "engine/tests/AgentMachineTest.h"
#include "engine/tests/ScriptTestManager.h"
#include "platform/text/Utf.h"
#include "tests/support/Text.h"
#include "engine/tests/EngineSingletons.h"

#include <boost/asio/error.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using QvTest::CScriptTestManager;
using Vaultrow::CAction;
using Vaultrow::CScript;

using EngineTest::Pool;
using EngineTest::Repo;
using EngineTest::Factory;
using QvTest::U8;

// The scheduler's "now" in these tests.
const QVN::CQvnTime kNow(2025, 6, 1, 12, 0, 0);
// Seconds are relative to kNow, so a negative value is already due. At(-60) is 11:59:00 and
// At(3600) is 13:00:00; that is why tests can tell a moved action from an unmoved one by the hour
// alone, 12 against 13.
QVN::_QvnTM At(int seconds) { return (kNow + QVN::CQvnTimeDuration(static_cast<std::int64_t>(seconds))).GetTM(); }
// Runs once: no next run after its script ran.
const wchar_t kOnce[] = L"+* * * * *";

// Polls for a state that another thread brings about. The condition is asked before the deadline
// is looked at, so it runs at least once and once more after the last sleep. The limit does not
// interrupt a condition that is itself slow.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s)
{
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// An ASSERT in a void helper returns from the helper only. The failure is recorded, but the
// calling test goes on with its next line; the same holds for the Save and Map helpers and for
// Start.
void SetPolicy(const wchar_t* key, int value) { ASSERT_TRUE(Repo().SetPolicy(L"ACTION_PLC", key, value)); }

// Offers two ways to drive a scheduler. Start runs it on its own thread, so tests act through
// signals, the message queue and policies, and read the outcome from the log or the database. Bare
// hands out one without a thread, so tests call its methods directly and can check state right
// after each call.
class SchedulerTest : public QvTest::CAgentMachineTest {
protected:
    void SetUp() override
    {
        QvTest::CAgentMachineTest::SetUp();
        WriteDebugConfig();
        PrepareAgentMachine();
        Pool().ResetAll();
    }
    void TearDown() override
    {
        // Blocked scripts come first: a script waiting on its pipe keeps its thread busy, and the
        // manager could not stop that thread. A pipe that no script ever opened costs the full two
        // seconds here, because Release finds no reader and retries until its limit.
        for (const auto& fifo : m_fifos)
            if (!fifo.second)
                Release(fifo.first, 2s);
        if (m_manager) {
            // EXPECT and not ASSERT, so that a failed stop still lets the rest of the clean-up run
            // and the next test starts from an empty pool and repository.
            EXPECT_TRUE(CScriptTestManager::StopAndDelete(m_manager));
        }
        m_manager = nullptr;
        // Null when the test never called Bare, which delete accepts.
        delete m_bare;
        Pool().ResetAll();
        // The callback is removed before the repository is cleared, so clearing cannot call into
        // something the test has already torn down.
        Repo().SetOnChangeCallback(nullptr);
        Repo().Clear();
        SetEngineAgentFolders(Platform::CAgentFolders());
        QvTest::CAgentMachineTest::TearDown();
    }

    // A scheduler and `threads` script threads under a running test
    // manager; `setup` runs before the scheduler's thread starts.
    void Start(int threads, const std::function<void(CScheduler&)>& setup = nullptr)
    {
        // One thread more than the scripts need, for the scheduler itself. The lambda does the
        // whole set-up, so clock, hooks and pool are in place before StartAndWait returns.
        m_manager = new CScriptTestManager(static_cast<unsigned short>(threads + 1), [&](CScriptTestManager& m) {
            m_scheduler = new CScheduler(&m);
            // The fixed clock is set before `setup` runs, so a test can replace it there; the
            // timer and storm tests do.
            m_scheduler->SetLocalClock([] { return kNow; });
            if (setup)
                setup(*m_scheduler);
            m.SetScheduler(m_scheduler);
            if (m.AddThread(m_scheduler) != 1)
                return static_cast<unsigned short>(1);
            for (int i = 0; i < threads; ++i) {
                auto* thread = new CScriptThread(QVN::basic_stringex<wchar_t>(L"ST" + std::to_wstring(i)), &m);
                m.AddThread(thread);
                // The deleter does nothing: the thread was handed to the manager by raw pointer,
                // and the pool's shared pointer must not delete it a second time.
                // Pool().ResetAll() therefore only forgets the threads.
                Pool().Add(boost::shared_ptr<CScriptThread>(thread, [](CScriptThread*) {}));
            }
            return static_cast<unsigned short>(0);
        });
        ASSERT_TRUE(m_manager->StartAndWait());
    }
    // A scheduler whose thread never starts, for the event logic.
    CScheduler& Bare()
    {
        // The null host means no signals, so Init would fail; tests call LoadEventMappings and
        // ProcessMsg themselves. m_bare holds a single scheduler: a test that needs a fresh one
        // deletes the old one and nulls the pointer before calling this again.
        m_bare = new CScheduler(nullptr);
        m_bare->SetLocalClock([] { return kNow; });
        return *m_bare;
    }
    void Resume()
    {
        // The count is taken before the signal is fired. Taken afterwards, it might already
        // include the new line, and the wait for one more would run into its limit.
        const int before = Count("Scheduler resumed");
        m_manager->FireSchedulerResume();
        ASSERT_TRUE(WaitLog("Scheduler resumed", before + 1));
    }
    // A pass at once: a completed script with SCRIPT_DELAY 0.
    void Pass()
    {
        // The active-threads line is logged in paused passes too, so this works in both states. It
        // is written before the pass hands out scripts, so its arrival does not prove that the
        // pass is over; tests wait separately for what the pass brings about.
        const int before = Count("Number of active script threads");
        m_manager->Fire(ISchedulerHost::SCRIPT_COMPLETE);
        ASSERT_TRUE(WaitLog("Number of active script threads", before + 1));
    }

    // An all-zero nextRun means the action is not scheduled. Passes leave it alone and the run-now
    // pattern "%" does not move it, but a mapped event or a run-now message with its exact id
    // does.
    static void SaveAction(const std::wstring& id, QVN::_QvnTM nextRun, const std::wstring& frequency = kOnce)
    {
        ASSERT_TRUE(Factory().GetActionDAO()->Save(boost::make_shared<CAction>(
            id, L"name", frequency, 1, L"file.lua", L"crc", QVN::_QvnTM{}, nextRun, 1, 0, 0, 0, L"1.0", L"Y")));
    }
    // The sequence is fixed at 1, the script's ID is the action's id plus "-s1" and its file is
    // the id plus ".lua"; expected log lines are built from these. Saving again under the same id
    // replaces the local data and the result, which tests use to put an action back to its state
    // before an event.
    static void SaveScript(const std::wstring& id, const std::string& code, const std::wstring& localData = L"")
    {
        ASSERT_TRUE(Factory().GetScriptDAO()->Save(boost::make_shared<CScript>(
            id, 1, L"name", id + L"-s1", id + L".lua", reinterpret_cast<const unsigned char*>(code.data()),
            static_cast<int>(code.size()), L"crc", L"attr", L"", 0, 0, 0, localData, id, L"1.0", QVN::_QvnTM{}, 0.0,
            0, 0)));
    }
    // The value narrows the mapping, for example to one program name or one repository path. Left
    // empty, a process mapping takes the event for every program.
    static void Map(const std::wstring& event, const std::wstring& id, const std::wstring& value = L"")
    {
        ASSERT_TRUE(Factory().GetEventActionMappingDAO()->Save(
            boost::make_shared<Vaultrow::CEventActionMapping>(event, id, value)));
    }
    static std::wstring Local(const std::wstring& id, const std::wstring& name)
    {
        const auto script = Factory().GetScriptDAO()->GetScript(id, 1);
        std::wstring value = L"<none>";
        if (script)
            CScriptLocalData(script->GetLocalData().c_str()).Get(name, value);
        return value;
    }
    // A missing action gives the same zero time as an unscheduled one, so a test that expects zero
    // must know that the action was saved.
    static QVN::_QvnTM NextRun(const std::wstring& id)
    {
        const auto action = Factory().GetActionDAO()->GetAction(id);
        return action ? action->GetNextRun() : QVN::_QvnTM{};
    }
    // Empty until the script has run, since SaveScript stores no result. Tests therefore wait for
    // a particular text, or for anything that is not empty.
    static std::string Result(const std::wstring& id)
    {
        const auto script = Factory().GetScriptDAO()->GetScript(id, 1);
        return script ? U8(script->GetResult().c_str()) : "<none>";
    }

    // A script that waits, inside a read of a pipe, until the test releases it.
    std::string BlockingCode(const std::string& name)
    {
        // The pipe is created once per name, and a later call with the same name only builds the
        // code again. Its entry starts as false, which tells TearDown that it may still have to
        // let a script go.
        const std::string path = Root() + "/" + name + ".fifo";
        if (m_fifos.count(path) == 0) {
            EXPECT_EQ(0, ::mkfifo(path.c_str(), 0600));
            m_fifos[path] = false;
        }
        // The marker file is written before the pipe is opened, because opening a pipe for reading
        // blocks until a writer comes. Written afterwards, the marker would appear only once the
        // script had been released.
        return "local m = io.open('" + path + ".started', 'w'); m:close(); " + "local f = io.open('" + path +
               "', 'r'); f:read('*l'); f:close(); return 'released'";
    }
    // The marker stays after the script ends, so this tells that the script ran at least once, not
    // that it is running now or how often it ran. Tests count the "Running Script" lines for that.
    bool Started(const std::string& name) const
    {
        struct stat st;
        return ::stat((Root() + "/" + name + ".fifo.started").c_str(), &st) == 0;
    }
    // The pipe is marked as released even if the write then fails, so TearDown does not spend
    // another wait on it.
    bool Release(const std::string& name)
    {
        const std::string path = Root() + "/" + name + ".fifo";
        m_fifos[path] = true;
        return Release(path, 20s);
    }
    static bool Release(const std::string& path, std::chrono::milliseconds limit)
    {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            // Opened without blocking, because a plain open for writing would hang the test until
            // a reader came. With no reader the call fails with ENXIO instead.
            const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                // The newline matters: the script reads a whole line, and "go\n" completes it.
                const bool ok = ::write(fd, "go\n", 3) == 3;
                ::close(fd);
                return ok;
            }
            // ENXIO means that the script has not reached its open yet, which can happen just
            // after Started turns true, so it is tried again. No other error would go away by
            // waiting.
            if (errno != ENXIO)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    // Reads the log files anew on each call, since the scheduler's thread may have added lines in
    // the meantime.
    std::string Logged() const
    {
        std::string text;
        for (const std::string& name : Files("out"))
            text += Read(name);
        return text;
    }
    // Counts a part of a line, so a short text also counts the longer lines that hold it: "Drops
    // event:" covers the drops of every action. The level and the padding belong to the text when
    // a test wants them told apart.
    int Count(const std::string& part) const
    {
        const std::string text = Logged();
        int n = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
            ++n;
        return n;
    }
    // Waits for at least n, as further lines may arrive between two readings. A time-out records a
    // failure by itself, so a caller that only keeps the result still gets the log in its report.
    bool WaitLog(const std::string& part, int n = 1, std::chrono::milliseconds limit = 20s) const
    {
        if (Eventually([&] { return Count(part) >= n; }, limit))
            return true;
        // The log's end tells what the scheduler did instead.
        const std::string text = Logged();
        std::string files;
        for (const std::string& name : Files())
            files += name + " ";
        // Without the size check, a log shorter than 3000 characters would wrap the unsigned
        // subtraction into a huge offset, and substr would throw.
        ADD_FAILURE() << "log files: " << files << "; waited for \"" << part << "\" x" << n << "; log ends:\n"
                      << text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
        return false;
    }
    // The scheduler's lines ("[CScheduler::..."), in order, from the first
    // line holding `from` on.
    std::vector<std::string> SchedulerLinesFrom(const std::string& from) const
    {
        std::vector<std::string> lines;
        const std::string text = Logged();
        std::size_t at = text.find(from);
        if (at == std::string::npos)
            return lines;
        // `from` may sit in the middle of its line, so the search goes back to the line's start.
        // Otherwise the "[CScheduler::" tag in front of it would be lost and the first line
        // returned would be the one after it.
        at = text.rfind('\n', at);
        at = at == std::string::npos ? 0 : at + 1;
        while (at < text.size()) {
            std::size_t end = text.find('\n', at);
            if (end == std::string::npos)
                end = text.size();
            std::string line = text.substr(at, end - at);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            // Cutting at the tag drops whatever stands before it, so tests can compare lines
            // exactly. Lines without the tag, from other components or threads, are left out.
            const std::size_t tag = line.find("[CScheduler::");
            if (tag != std::string::npos)
                lines.push_back(line.substr(tag));
            at = end + 1;
        }
        return lines;
    }

    // Ended through StopAndDelete, never by a plain delete. Tests that stop it themselves set it
    // to null, or TearDown would stop it a second time.
    CScriptTestManager* m_manager = nullptr;
    // Handed to the manager in Start and not deleted by the fixture; usable only while m_manager
    // is running.
    CScheduler* m_scheduler = nullptr;
    // Owned by the fixture, unlike m_scheduler.
    CScheduler* m_bare = nullptr;
    // Key is the pipe's full path, value is true once a test has released it; TearDown releases
    // the others.
    std::map<std::string, bool> m_fifos;
};

// --- The loop -------------------------------------------------------------

TEST_F(SchedulerTest, NothingRunsBeforeTheFirstResumeAndPostUpdateWaitsForThePause)
{
    // Due for a minute already, so only the pause can keep it from running.
    SaveAction(L"due", At(-60));
    SaveScript(L"due", "return 'ran'");
    SetPolicy(L"SCRIPT_DELAY", 0);
    Start(1);
    // A pass while paused: the count line, nothing handed out.
    Pass();
    EXPECT_EQ(0, Count("Running Script"));
    EXPECT_TRUE(m_scheduler->IsPaused());
    // The pool's update step reads the paused flag from its own thread.
    EXPECT_TRUE(Pool().PostUpdate(m_manager, true));
    // No Resume() was called: the signal comes from the PostUpdate above, which found the
    // scheduler paused and returned true. The second call finds it running, has nothing to resume
    // and returns false.
    ASSERT_TRUE(WaitLog("Scheduler resumed"));
    EXPECT_FALSE(Pool().PostUpdate(m_manager, true));
    ASSERT_TRUE(Eventually([] { return Result(L"due") == "ran"; }));
    EXPECT_EQ(1, Count("Running Script 'due.lua' for Action 'due' Seq '1' ID 'due-s1'."));
}

TEST_F(SchedulerTest, PauseAndResumeInOnePassLeaveItRunningAndTheHeldMessageDrainsThen)
{
    // The end-of-run hook holds the scheduler inside a pass while the
    // signals and the message arrive, so the next pass sees them together.
    // What the hook reaches is its own: it runs on until the scheduler
    // stops, after this body's locals are gone.
    struct CHold {
        std::promise<void> entered;
        // Only the first call of the hook blocks. A later one must pass straight through, and it
        // must not set the promise again, which would throw.
        std::atomic<bool> first{true};
    };
    const auto hold = std::make_shared<CHold>();
    std::promise<void> release;
    // The hook keeps its own copy of the shared future. If an ASSERT leaves the test early,
    // destroying `release` makes that future ready as a broken promise, so the hook wakes and the
    // scheduler can still be stopped.
    std::shared_future<void> released = release.get_future().share();
    SetPolicy(L"SCRIPT_DELAY", 0);
    Start(1, [hold, released](CScheduler& s) {
        s.SetEndOfRunHook([hold, released] {
            if (hold->first.exchange(false)) {
                hold->entered.set_value();
                released.wait();
            }
        });
    });
    // The database holds no action yet, so the first pass after the resume gets as far as the
    // end-of-run hook and is held there.
    Resume();
    ASSERT_EQ(std::future_status::ready, hold->entered.get_future().wait_for(20s));
    // Not scheduled, so the run can come only from the message below and not from an ordinary
    // pass.
    SaveAction(L"held", QVN::_QvnTM{});
    SaveScript(L"held", "return 'ran'");
    m_manager->FireSchedulerPause();
    m_manager->FireSchedulerResume();
    ASSERT_EQ(0, m_scheduler->GetQueue()->Push(false, boost::make_shared<CMsgRunNow>(4, L"held")));
    // From here the next pass finds the pause, the resume and the message together. The lines
    // below must show the pause handled before the resume, which leaves the scheduler running and
    // lets the message through in that pass.
    release.set_value();

    ASSERT_TRUE(Eventually([] { return Result(L"held") == "ran"; }));
    const std::vector<std::string> lines = SchedulerLinesFrom("Scheduler paused");
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ("[CScheduler::Run] Scheduler paused", lines[0]);
    EXPECT_EQ("[CScheduler::Run] Scheduler resumed", lines[1]);
    EXPECT_EQ("[CScheduler::Run] Process msg", lines[2]);
    EXPECT_FALSE(m_scheduler->IsPaused());

    // A message pushed while paused stays queued through the paused passes.
    m_manager->FireSchedulerPause();
    // The second such line; the first belongs to the pause above.
    ASSERT_TRUE(WaitLog("Scheduler paused", 2));
    const int drains = Count("Process msg");
    // No action has this id: only the draining of the queue matters here, not what the message
    // does.
    ASSERT_EQ(0, m_scheduler->GetQueue()->Push(false, boost::make_shared<CMsgRunNow>(4, L"nothing")));
    Pass();
    EXPECT_EQ(drains, Count("Process msg"));
    EXPECT_EQ(1, m_scheduler->GetQueue()->Size());
    Resume();
    ASSERT_TRUE(WaitLog("Process msg", drains + 1));
    EXPECT_TRUE(Eventually([&] { return m_scheduler->GetQueue()->Size() == 0; }));
}

TEST_F(SchedulerTest, ACompletedScriptArmsScriptDelayOrPassesAtOnce)
{
    struct Case {
        int delay;
        const char* line;
    } cases[] = {
        {500, "[CScheduler::Run] Next script launch in 500 milliseconds"},
        {0, nullptr}, // no timer: the pass runs in the same wake-up
    };
    // No actions are saved, so no pass arms the timer for a next action. A "Next script launch"
    // line can then come only from the completed script.
    Start(1);
    Resume();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.delay);
        // Changed while the scheduler runs: the delay is looked up again for each completion and
        // not kept from the start.
        SetPolicy(L"SCRIPT_DELAY", c.delay);
        const int expired = Count("delay expired");
        const int armed = Count("Next script launch in");
        m_manager->Fire(ISchedulerHost::SCRIPT_COMPLETE);
        ASSERT_TRUE(WaitLog("delay expired", expired + 1));
        if (c.line) {
            // The first case starts with no armed line in the log, so the total for its exact text
            // must be one, naming 500 milliseconds.
            EXPECT_EQ(armed + 1, Count(c.line));
        } else {
            EXPECT_EQ(armed, Count("Next script launch in"));
        }
    }
}

TEST_F(SchedulerTest, OnlyARealExpiryStartsAPass)
{
    Start(1);
    Resume();
    ASSERT_TRUE(WaitLog("delay expired"));

    // A cancelled wait changes nothing: the pass that a pause brings runs
    // no "delay expired" before the resume.
    m_scheduler->OnTimer(boost::asio::error::operation_aborted);
    m_manager->FireSchedulerPause();
    ASSERT_TRUE(WaitLog("Scheduler paused"));
    Resume();
    const std::vector<std::string> lines = SchedulerLinesFrom("Scheduler paused");
    ASSERT_GE(lines.size(), 2u);
    // Had the cancelled wait counted as an expiry, the pass brought by the pause would have logged
    // "delay expired" between these two lines.
    EXPECT_EQ("[CScheduler::Run] Scheduler resumed", lines[1]);

    // Error 995 is no cancel on this system: any other value is an expiry.
    ASSERT_TRUE(WaitLog("delay expired", 2));
    // Taken only after the resume's own expiry has been seen; otherwise that line could be
    // mistaken for the one that error 995 brings.
    const int expired = Count("delay expired");
    m_scheduler->OnTimer(boost::system::error_code(995, boost::system::system_category()));
    ASSERT_TRUE(WaitLog("delay expired", expired + 1));

    // A replaced timer delivers only its new expiry.
    const int before = Count("delay expired");
    // Ten minutes, replaced at once by 20 milliseconds. The wait below gives up after five
    // seconds, so the line it sees can only come from the second timer.
    ASSERT_TRUE(m_scheduler->SetTimer(600000));
    ASSERT_TRUE(m_scheduler->SetTimer(20));
    ASSERT_TRUE(WaitLog("delay expired", before + 1, 5s));
    // A timer of zero is refused. With SCRIPT_DELAY 0 the pass therefore runs without a timer.
    EXPECT_FALSE(m_scheduler->SetTimer(0));
}

TEST_F(SchedulerTest, AStreamOfMessagesNeverHoldsBackTheTimer)
{
    Start(1);
    Resume();
    ASSERT_TRUE(WaitLog("delay expired"));

    // A busy machine: process events arrive as fast as they are taken, so
    // the queue is never empty while the timer falls due.
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        while (feeding.load()) {
            // Keeps the backlog bounded. A batch of 500 is added only below 2000, so this thread
            // never brings the queue above 2499, yet it stays far from empty.
            if (m_scheduler->GetQueue()->Size() >= 2000) {
                std::this_thread::yield();
                continue;
            }
            const auto message =
                boost::make_shared<CMsgProcessChange>(CMsgProcessChange::PROCESS_CREATED, L"cc1plus");
            for (int i = 0; i < 500; ++i)
                m_scheduler->GetQueue()->Push(false, message);
        }
    });
    // The timer is armed only once there is a real backlog; with an almost empty queue the test
    // would prove nothing.
    ASSERT_TRUE(Eventually([&] { return m_scheduler->GetQueue()->Size() > 1000; }));
    const int before = Count("delay expired");
    ASSERT_TRUE(m_scheduler->SetTimer(20));
    // Kept and checked after the join: an ASSERT here would leave the test with the feeder still
    // joinable, and the destructor of std::thread would then end the process.
    const bool expired = WaitLog("delay expired", before + 1, 20s);
    feeding.store(false);
    feeder.join();
    EXPECT_TRUE(expired);
}

TEST_F(SchedulerTest, APollBelowOneSecondIsClampedWithOneWarning)
{
    for (const int poll : {500, 0}) {
        SCOPED_TRACE(poll);
        // Set before Start, since the period must already be in force for the scheduler's first
        // wait.
        SetPolicy(L"SCRIPT_RUN_POLL", poll);
        // The log of the first round is still there in the second one, so the time-outs are
        // counted from here.
        const int before = Count("[CScheduler::Run] timer expired");
        Start(1);
        // Without any signal the poll time-outs bring passes.
        ASSERT_TRUE(WaitLog("[CScheduler::Run] timer expired", before + 2, 10s));
        // Two time-outs have passed by now, so a single line shows that the warning is not
        // repeated with each wait. The policy's value is part of the text, which keeps the two
        // rounds apart.
        EXPECT_EQ(1, Count("WARN  [CScheduler::Run] ACTION_PLC/SCRIPT_RUN_POLL " + std::to_string(poll) +
                           " is below 1000 milliseconds"));
        // Start makes a new manager each time, so this round's one is stopped here and the pool
        // emptied before the next round adds its threads.
        ASSERT_TRUE(CScriptTestManager::StopAndDelete(m_manager));
        m_manager = nullptr;
        Pool().ResetAll();
    }
}

// A handler already running on another thread when the scheduler goes:
// the destructor waits for it, and a later one finds nobody (ASan and TSan
// see the old use of a deleted scheduler).
TEST_F(SchedulerTest, DeletingTheSchedulerWhileItsHandlersRunIsSafe)
{
    // No script threads: the manager is needed only as the source of the signals.
    Start(0);
    for (int round = 0; round < 20; ++round) {
        auto* side = new CScheduler(m_manager);
        // Connects the handlers to the manager's signals without starting a thread, so this
        // scheduler can simply be deleted while the signals go on.
        ASSERT_EQ(0, side->Init());
        std::atomic<bool> stop{false};
        std::atomic<int> fired{0};
        std::thread firer([&] {
            while (!stop.load()) {
                m_manager->Fire(ISchedulerHost::SCHEDULER_PAUSE);
                // Raised after Fire returns, so it counts signals whose handlers have finished.
                ++fired;
            }
        });
        // The delete must fall into a stream of signals already under way, not come before the
        // first one. Twenty rounds give the two threads many chances to meet at different points.
        ASSERT_TRUE(Eventually([&] { return fired.load() > 10; }));
        delete side;
        const int after = fired.load();
        // Ten more signals must get through after the delete. That shows that the firing thread
        // neither hangs on the deleted scheduler's connection nor is still inside it.
        ASSERT_TRUE(Eventually([&] { return fired.load() > after + 10; }));
        stop.store(true);
        firer.join();
    }
}

// --- Scheduling passes ------------------------------------------------------

TEST_F(SchedulerTest, AtMostTheLimitRunsAndARunningActionIsNeverStartedTwice)
{
    SetPolicy(L"MAX_CONCURRENT_SCRIPTS", 2);
    SetPolicy(L"SCRIPT_DELAY", 0);
    const std::vector<std::string> names{"a1", "a2", "a3", "a4", "a5"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::wstring id = Platform::Utf8ToWide(names[i]);
        // Each action is one second less overdue than the one before, from a1 at -100 to a5 at
        // -96. The order is thus fixed, and with room for two it is a1 and a2 that start.
        SaveAction(id, At(-100 + static_cast<int>(i)));
        SaveScript(id, BlockingCode(names[i]));
    }
    // More threads than scripts, so that the policy is the limit being tested and not a lack of
    // idle threads.
    Start(8);
    Resume();
    ASSERT_TRUE(Eventually([&] { return Started("a1") && Started("a2"); }));
    // A further pass while both places are taken must not start a3.
    Pass();
    EXPECT_EQ(2, Pool().NumberofActiveScripts(nullptr));
    EXPECT_TRUE(WaitLog("Number of active script threads: 2 acts: "));
    EXPECT_FALSE(Started("a3"));

    // With room again, a1 (still running, still due) is skipped; the others start.
    SetPolicy(L"MAX_CONCURRENT_SCRIPTS", 8);
    Pass();
    ASSERT_TRUE(Eventually([&] { return Started("a3") && Started("a4") && Started("a5"); }));
    // Counted in the log, because a1's marker file would look the same after a second start.
    EXPECT_EQ(1, Count("Running Script 'a1.lua'"));
    EXPECT_EQ(5, Pool().NumberofActiveScripts(nullptr));
    for (const auto& name : names)
        ASSERT_TRUE(Release(name));
    ASSERT_TRUE(Eventually([] { return Pool().NumberofActiveScripts(nullptr) == 0; }));
    // All are finished and passes have followed; with the run-once frequency a1 has no next run
    // and must not start again.
    EXPECT_EQ(1, Count("Running Script 'a1.lua'"));
}

TEST_F(SchedulerTest, ADueActionWithoutScriptIsReportedAndStaysDue)
{
    SetPolicy(L"SCRIPT_DELAY", 0);
    SaveAction(L"orphan", At(-10));
    Start(1);
    Resume();
    ASSERT_TRUE(WaitLog("ERROR [CScheduler::RunNextScript] No script for Action 'orphan' Seq '1'."));
    // The first report must not have moved the action, so the next pass finds it due and reports
    // it again.
    Pass();
    ASSERT_TRUE(WaitLog("No script for Action 'orphan'", 2));
    // Still 11:59:50, the time it was saved with.
    EXPECT_EQ(At(-10).minute, NextRun(L"orphan").minute);
    EXPECT_EQ(At(-10).second, NextRun(L"orphan").second);
}

TEST_F(SchedulerTest, TheTimerIsArmedForTheNextAction)
{
    struct Case {
        const char* name;
        int nextIn;      // seconds after the first reading of the clock
        int clockStep;   // how far later readings are
        const char* line;
    } cases[] = {
        {"in 90 s", 90, 0, "Next script launch in 90000 milliseconds"},
        // Due within the second of the second reading: a short timer, not a poll period.
        {"within the second", 1, 1, "Next script launch in 50 milliseconds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SaveAction(L"next", At(c.nextIn));
        SaveScript(L"next", "return 'ran'");
        auto calls = std::make_shared<std::atomic<int>>(0);
        Start(1, [&](CScheduler& s) {
            // Replaces the fixed clock from Start. In the second case the first reading is
            // 12:00:00 and the action, due at 12:00:01, is not yet due; the next reading is
            // 12:00:01, so no time is left and the short timer is armed. The counter is shared
            // because the lambda outlives this round's scope of `calls` only through its copy.
            s.SetLocalClock([calls, c] {
                return (*calls)++ == 0 ? kNow : kNow + QVN::CQvnTimeDuration(static_cast<std::int64_t>(c.clockStep));
            });
        });
        Resume();
        ASSERT_TRUE(WaitLog(c.line));
        if (c.clockStep > 0) {
            // The short timer's pass finds it due.
            ASSERT_TRUE(Eventually([] { return Result(L"next") == "ran"; }));
        }
        ASSERT_TRUE(CScriptTestManager::StopAndDelete(m_manager));
        m_manager = nullptr;
        Pool().ResetAll();
        // Without an argument this removes all actions, so the next round begins with an empty
        // table.
        ASSERT_TRUE(Factory().GetActionDAO()->Remove());
    }
}

TEST_F(SchedulerTest, WhatAPassWithNothingDueDoes)
{
    // The hook's counter outlives this body: the hook runs until the scheduler stops.
    const auto ends = std::make_shared<std::atomic<int>>(0);
    SetPolicy(L"SCRIPT_DELAY", 0);
    // Of the two actions only "busy" is due. Once it runs, "later" is an hour ahead, and the
    // passes see a running script with nothing to start.
    SaveAction(L"busy", At(-5));
    SaveScript(L"busy", BlockingCode("busy"));
    SaveAction(L"later", At(3600));
    Start(1, [ends](CScheduler& s) { s.SetEndOfRunHook([ends] { ++*ends; }); });
    Resume();
    ASSERT_TRUE(Eventually([&] { return Started("busy"); }));
    // A script runs and nothing is due: no timer, its completion brings the next pass.
    Pass();
    // "later" has a next run, yet no timer is armed for it while a script is running.
    EXPECT_EQ(0, Count("Next script launch in"));
    EXPECT_EQ(0, ends->load());
    // No Pass() here: the script's own completion must bring the pass that arms the timer, 3600 *
    // 1000 milliseconds ahead.
    ASSERT_TRUE(Release("busy"));
    // Only a future action: the timer for it, not the end of the run.
    ASSERT_TRUE(WaitLog("Next script launch in 3600000 milliseconds"));
    EXPECT_EQ(0, ends->load());
    // Nothing at all: the end-of-run step.
    ASSERT_TRUE(Factory().GetActionDAO()->Remove());
    Pass();
    EXPECT_TRUE(Eventually([&] { return ends->load() >= 1; }));

    // Paused: the count line, then nothing.
    SaveAction(L"due", At(-5));
    SaveScript(L"due", "return 'ran'");
    m_manager->FireSchedulerPause();
    ASSERT_TRUE(WaitLog("Scheduler paused"));
    // Read once the pause is in the log, so that an end of run from an earlier pass is not counted
    // against the paused one.
    const int hooks = ends->load();
    Pass();
    EXPECT_EQ(hooks, ends->load());
    EXPECT_EQ(0, Count("Running Script 'due.lua'"));
}

// --- Events on a running scheduler -----------------------------------------

TEST_F(SchedulerTest, AMappedEventRunsTheActionWithItsParameters)
{
    // Has no next run, so any result below must come from the event.
    SaveAction(L"idle", QVN::_QvnTM{});
    // The script returns what it sees while running, which shows that the event and its parameter
    // are stored before the script starts.
    SaveScript(L"idle", "return _LocalGet('Event') .. '|' .. _LocalGet('PARAM_ProcessName')",
               L"<ScriptLocalData><Data Name=\"PARAM_Old\" Value=\"kept\"/></ScriptLocalData>");
    Map(L"PROCESS_CREATED", L"idle");
    Start(1);
    Resume();
    // A name from outside: markup characters, a control character, a lone surrogate.
    const std::wstring name = std::wstring(L"a<b>&\"c'") + wchar_t(0x01) + wchar_t(0xD800) + L"\u00e9";
    ASSERT_EQ(0, m_scheduler->GetQueue()->Push(
                     false, boost::make_shared<CMsgProcessChange>(CMsgProcessChange::PROCESS_CREATED, name)));
    ASSERT_TRUE(Eventually([] { return Result(L"idle") != ""; }));
    // The markup characters come back unchanged, so they were escaped on the way into the local
    // data. The control character and the lone surrogate, which XML cannot hold, each become
    // U+FFFD, in UTF-8 the bytes EF BF BD.
    EXPECT_EQ("PROCESS_CREATED|a<b>&\"c'\xEF\xBF\xBD\xEF\xBF\xBD\xC3\xA9", Result(L"idle"));
    EXPECT_EQ(L"", Local(L"idle", L"Event"));
    // An event writes its own parameters and leaves the other entries alone.
    EXPECT_EQ(L"kept", Local(L"idle", L"PARAM_Old"));
    const auto script = Factory().GetScriptDAO()->GetScript(L"idle", 1);
    ASSERT_TRUE(script);
    EXPECT_TRUE(CScriptLocalData(script->GetLocalData().c_str()).IsUsable());
}

TEST_F(SchedulerTest, ASecondEventWaitsForTheFirstRunAndRunsNext)
{
    SaveAction(L"act", QVN::_QvnTM{});
    const std::string log = Root() + "/runs.txt";
    // Each run appends the name it was started with, so the file shows both the number of runs and
    // their order.
    SaveScript(L"act", "local f = io.open('" + log + "', 'a'); f:write(_LocalGet('PARAM_ProcessName'), '\\n'); "
                       "f:close(); return 'ok'");
    Map(L"PROCESS_CREATED", L"act");
    Start(1);
    // Both held by the pause, then drained in one pass.
    for (const wchar_t* name : {L"p1", L"p2"})
        ASSERT_EQ(0, m_scheduler->GetQueue()->Push(
                         false, boost::make_shared<CMsgProcessChange>(CMsgProcessChange::PROCESS_CREATED, name)));
    Resume();
    ASSERT_TRUE(Eventually([&] { return QvTest::ReadFileBytes(log) == "p1\np2\n"; }));
    // Local data has room for one event. While p1 is stored there p2 has to wait in the event
    // queue, which is what this line reports; p1's run makes room for it.
    EXPECT_GE(Count("A scheduled event is pending for actionId=act"), 1);
    EXPECT_TRUE(m_scheduler->GetEventQueue().empty());
}

// --- Event logic, on the test's thread ---------------------------------------

TEST_F(SchedulerTest, AnUrgentPowerEventOverridesAPendingOneAndOthersQueue)
{
    SaveAction(L"pw", At(3600));
    // A filled "Event" entry stands for an event that was stored but not yet run, so the next one
    // finds the action taken.
    SaveScript(L"pw", "return 1", L"<ScriptLocalData><Data Name=\"Event\" Value=\"LOGON\"/></ScriptLocalData>");
    Map(L"POWER_EVENT", L"pw");
    CScheduler& s = Bare();
    s.LoadEventMappings();

    s.ProcessMsg(boost::make_shared<CMsgPowerEvent>(4u, 0L));
    EXPECT_EQ(L"LOGON", Local(L"pw", L"Event"));
    // The ordinary power event leaves LOGON in place and waits in the queue.
    ASSERT_EQ(1u, s.GetEventQueue().size());

    auto urgent = boost::make_shared<CMsgPowerEvent>(7u, -2L);
    urgent->SetUrgent(true);
    s.ProcessMsg(urgent);
    EXPECT_EQ(L"POWER_EVENT", Local(L"pw", L"Event"));
    EXPECT_EQ(L"7", Local(L"pw", L"PARAM_WParam"));
    EXPECT_EQ(L"-2", Local(L"pw", L"PARAM_LParam"));
    // The next run moved from 13:00 to the clock's 12:00, so the action is due at once.
    EXPECT_EQ(kNow.GetTM().hour, NextRun(L"pw").hour);
    EXPECT_EQ(1, Count("DEBUG [CScheduler::ProcessMsg] Force to schedule current event due to its higher priority"));
    EXPECT_EQ(1, Count("DEBUG [CScheduler::ScheduleEventAction] Current schedule for event: LOGON for act: pw will "
                       "be dropped due to higher priority event"));
    EXPECT_EQ(1, Count("Processing power event, wparam=7, lparam=-2"));
}

TEST_F(SchedulerTest, RepositoryChangesMatchPathAndName)
{
    for (const wchar_t* id : {L"pn", L"p"}) {
        SaveAction(id, QVN::_QvnTM{});
        SaveScript(id, "return 1");
    }
    // The value is split at the bar: "pn" wants the variable Proxy under that path, while "p"
    // names only the path and takes a change to any variable there. The cases below include a
    // change without a name, which reaches only "p".
    Map(L"REPOSITORY_CHANGE", L"pn", L"Policy\\Net|Proxy");
    Map(L"REPOSITORY_CHANGE", L"p", L"Policy\\Net");
    CScheduler& s = Bare();
    s.LoadEventMappings();
    struct Case {
        const wchar_t *path, *name;
        bool pn, p;
    } cases[] = {
        {L"Policy\\Net", L"Proxy", true, true},
        {L"Policy\\Net", L"Port", false, true},
        {L"Policy\\Net", L"", false, true},
        {L"Policy\\Other", L"Proxy", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(U8(std::wstring(c.path) + L"|" + c.name));
        s.ProcessMsg(boost::make_shared<CMsgRespChange>(c.path, c.name));
        EXPECT_EQ(c.pn, Local(L"pn", L"Event") == L"REPOSITORY_CHANGE");
        EXPECT_EQ(c.p, Local(L"p", L"Event") == L"REPOSITORY_CHANGE");
        if (c.p) {
            EXPECT_EQ(std::wstring(c.name), Local(L"p", L"PARAM_VarName"));
        }
        // As after a run: "Event" gone, and the scheduler told so.
        for (const wchar_t* id : {L"pn", L"p"})
            SaveScript(id, "return 1");
        // The scheduler remembers that an action has a pending event. Saving the script anew
        // clears the database but not that memory, and without this call the next case's event
        // would be queued instead of stored.
        s.ForgetPendingEvents();
    }
}

TEST_F(SchedulerTest, AFullEventQueueTakesOneMoreThenDropsButNeverAnUrgentOne)
{
    // LOGON is already stored for "q", so each event for it must go to the queue.
    SaveAction(L"q", At(3600));
    SaveScript(L"q", "return 1", L"<ScriptLocalData><Data Name=\"Event\" Value=\"LOGON\"/></ScriptLocalData>");
    Map(L"PROCESS_DELETED", L"q");
    // An urgent event waits only behind a running action: "busy" runs until released.
    SaveAction(L"busy", At(-5));
    SaveScript(L"busy", BlockingCode("busy"));
    Map(L"POWER_EVENT", L"busy");
    Start(1);
    Resume();
    ASSERT_TRUE(Eventually([&] { return Started("busy"); }));
    // A second scheduler beside the running one. Both use the same database and pool, so this one
    // sees "busy" as running while its own queue is filled by direct calls only.
    CScheduler& s = Bare();
    s.LoadEventMappings();
    for (int i = 1; i <= 51; ++i)
        s.ProcessMsg(boost::make_shared<CMsgProcessChange>(CMsgProcessChange::PROCESS_DELETED,
                                                           L"n" + std::to_wstring(i)));
    // The stated size is 50, but the queue takes n1 to n51; n52 is the first event to overflow it.
    EXPECT_EQ(51u, s.GetEventQueue().size());
    s.ProcessMsg(boost::make_shared<CMsgProcessChange>(CMsgProcessChange::PROCESS_DELETED, L"n52"));
    // The overflow drops the event, and the action keeps its first one only.
    const auto queue = s.GetEventQueue();
    ASSERT_EQ(1u, queue.size());
    // n1 keeps its place. The 50 that waited behind it, n2 to n51, go together with n52.
    EXPECT_NE(std::wstring::npos, queue.front()->params.find(L"\"n1\""));
    EXPECT_EQ(1, Count("WARN  [CScheduler::ProcessMsg] Scheduler event queue reaches its max size: 50"));
    EXPECT_EQ(1, Count("WARN  [CScheduler::ProcessMsg] Drops event:PROCESS_DELETED act:q param:<Message>"));
    EXPECT_EQ(1, Count("Value=\"n52\""));
    s.ProcessMsg(boost::make_shared<CMsgLogon>(true));
    EXPECT_EQ(1u, s.GetEventQueue().size()); // not mapped
    // Urgent ones are never dropped and go first.
    auto urgent = boost::make_shared<CMsgPowerEvent>(4u, 0L);
    urgent->SetUrgent(true);
    s.ProcessMsg(urgent);
    const auto full = s.GetEventQueue();
    // The waiting n1 and the urgent event, which was put in front of it although it came later.
    ASSERT_EQ(2u, full.size());
    EXPECT_EQ(L"POWER_EVENT", full.front()->eventName);
    EXPECT_EQ(L"busy", full.front()->actionId);
    EXPECT_EQ(1, Count("Drops event:"));
    ASSERT_TRUE(Release("busy"));
}

// Any user can start programs by the thousand: once the queue overflows, the
// action keeps one waiting event, and its drops are reported once a minute
// with the count of those not reported.
TEST_F(SchedulerTest, AStormOfEventsKeepsOnePlaceAndIsReportedOnceAMinute)
{
    for (const wchar_t* id : {L"a", L"b"}) {
        // Both have LOGON stored, so their events stay in the queue and the sizes below depend on
        // the queue's rules alone.
        SaveAction(id, At(3600));
        SaveScript(id, "return 1", L"<ScriptLocalData><Data Name=\"Event\" Value=\"LOGON\"/></ScriptLocalData>");
    }
    Map(L"PROCESS_CREATED", L"a");
    // Shared with the scheduler's clock, so `at` moves the time that the scheduler sees.
    auto now = std::make_shared<QVN::CQvnTime>(kNow);
    CScheduler& s = Bare();
    s.SetLocalClock([now] { return *now; });
    s.LoadEventMappings();
    const auto storm = [&](int events) {
        for (int i = 0; i < events; ++i)
            s.ProcessMsg(boost::make_shared<CMsgProcessChange>(CMsgProcessChange::PROCESS_CREATED, L"loop"));
    };
    const auto at = [&](int seconds) { *now = kNow + QVN::CQvnTimeDuration(static_cast<std::int64_t>(seconds)); };
    // Matches the end of a number, so "50" would also count a line with 150. The counts in this
    // test, 50, 3099 and 5, do not hold one another in that way.
    const auto dropped = [&](const std::string& count) { return Count(count + " events dropped for act:a "); };

    // The 52nd event overflows the queue: the 50 behind the first go with it.
    storm(51 + 3000);
    ASSERT_EQ(1u, s.GetEventQueue().size());
    EXPECT_EQ(1, Count("Scheduler event queue reaches its max size: 50"));
    EXPECT_EQ(1, Count("Drops event:PROCESS_CREATED act:a"));
    EXPECT_EQ(1, dropped("50"));

    at(59);
    // Still within the minute: these 100 join the 2999, which makes 3099 unreported drops. Neither
    // the events nor a pass may log anything yet.
    storm(100);
    s.ProcessQueuedEvents();
    EXPECT_EQ(1, Count("Drops event:"));
    EXPECT_EQ(1, Count("events dropped"));

    // A minute on, the next drop is reported with those left unreported.
    at(60);
    storm(1);
    EXPECT_EQ(2, Count("Drops event:PROCESS_CREATED act:a"));
    EXPECT_EQ(1, Count("Events for act:a come faster than it runs"));
    // 2999 + 100. The event that brought this report has its own "Drops event" line and is not in
    // the number.
    EXPECT_EQ(1, dropped("3099"));

    // A storm that ended is summed up by a later pass, once.
    at(70);
    storm(5);
    at(130);
    // 130 is 70 seconds after the last report at 60, so the pass reports the five drops from
    // second 70 without needing a new event.
    s.ProcessQueuedEvents();
    EXPECT_EQ(1, dropped("5"));
    at(400);
    s.ProcessQueuedEvents();
    // The summaries of 50, 3099 and 5. The pass at 400 had nothing left to report.
    EXPECT_EQ(3, Count("events dropped"));
    EXPECT_EQ(2, Count("Drops event:"));

    // Another action's event finds a place while the first one's storm goes on.
    Map(L"LOGON", L"b");
    s.LoadEventMappings();
    storm(100);
    s.ProcessMsg(boost::make_shared<CMsgLogon>(true));
    const auto queue = s.GetEventQueue();
    // One place for "a", however many of its events came, and one for "b", whose event was not
    // lost to the storm.
    ASSERT_EQ(2u, queue.size());
    EXPECT_EQ(L"b", queue.back()->actionId);
    EXPECT_EQ(3, Count("Drops event:PROCESS_CREATED act:a"));
    // A clock set back holds nothing back.
    at(-3600);
    // The clock is now far before the last report. A plain difference would be negative and look
    // like less than a minute for over an hour; a new report must come all the same.
    storm(60);
    EXPECT_EQ(4, Count("Drops event:PROCESS_CREATED act:a"));
}

// In a storm the action runs from its events at most once a minute, and
// as soon as the storm has passed.
TEST_F(SchedulerTest, AStormRunsItsActionOnceAMinute)
{
    // Read by the scheduler's thread.
    auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
    SaveAction(L"s", QVN::_QvnTM{});
    const std::string runs = Root() + "/runs.txt";
    SaveScript(L"s", "local f = io.open('" + runs + "', 'a'); f:write('r\\n'); f:close(); return 'ok'");
    Map(L"PROCESS_CREATED", L"s");
    Start(1, [offset](CScheduler& s) {
        s.SetLocalClock([offset] { return kNow + QVN::CQvnTimeDuration(offset->load()); });
    });
    const auto storm = [&](int events) {
        for (int i = 0; i < events; ++i)
            ASSERT_EQ(0, m_scheduler->GetQueue()->Push(
                             false, boost::make_shared<CMsgProcessChange>(CMsgProcessChange::PROCESS_CREATED, L"x")));
    };
    // Each run writes the two bytes "r\n", so half the file's size is the number of runs.
    const auto ran = [&] { return QvTest::ReadFileBytes(runs).size() / 2; };
    // Held by the pause: one scheduled, 51 queued, then the overflow.
    storm(200);
    Resume();
    // The stored event gives the first run and the one kept in the queue the second; the other 198
    // are dropped.
    ASSERT_TRUE(Eventually([&] { return ran() == 2; }));
    ASSERT_TRUE(WaitLog("Scheduler event queue reaches its max size"));
    storm(200);
    const int before = Count("Drops event:");
    // Both storms of 200 must have been taken from the message queue. Only then do the passes
    // below show that the waiting event is held back, and not merely that it has not arrived.
    ASSERT_TRUE(WaitLog("Processing Process Created Notification", 400));
    Pass();
    Pass();
    EXPECT_EQ(2u, ran());
    EXPECT_EQ(before, Count("Drops event:"));
    // Moves the clock to the end of the storm's minute; nothing else changes, so the third run
    // comes from the event that kept its place.
    offset->store(CScheduler::kStormSeconds);
    Pass();
    ASSERT_TRUE(Eventually([&] { return ran() == 3; }));
}

TEST_F(SchedulerTest, RunNowPatternsAndEventsMoveTheirOwnActions)
{
    struct Case {
        const char* name;
        boost::shared_ptr<CMsgBase> message;
        std::vector<std::wstring> moved;
    } cases[] = {
        {"all", boost::make_shared<CMsgRunNow>(4, L"%"), {L"a_b", L"axb", L"c"}},
        {"a pattern", boost::make_shared<CMsgRunNow>(4, L"a%"), {L"a_b", L"axb"}},
        {"an event for a_b", boost::make_shared<CMsgLogon>(false), {L"a_b"}},
    };
    Map(L"LOGOFF", L"a_b");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Saved again for each case, which puts the next run back to 13:00.
        for (const wchar_t* id : {L"a_b", L"axb", L"c"}) {
            SaveAction(id, At(3600));
            SaveScript(id, "return 1");
        }
        SaveAction(L"never", QVN::_QvnTM{});
        CScheduler& s = Bare();
        s.LoadEventMappings();
        s.ProcessMsg(c.message);
        for (const wchar_t* id : {L"a_b", L"axb", L"c"}) {
            const bool moved = std::find(c.moved.begin(), c.moved.end(), id) != c.moved.end();
            EXPECT_EQ(moved ? kNow.GetTM().hour : At(3600).hour, NextRun(id).hour) << U8(id);
        }
        // Even "%" does not give a next run to an action that has none.
        EXPECT_EQ(0, NextRun(L"never").year);
        delete m_bare;
        m_bare = nullptr;
    }
}

// A process mapping with a value wants that one program: only its events
// move the action; the host is told which programs to watch for.
TEST_F(SchedulerTest, AProcessMappingWithANameWantsThatProgramOnly)
{
    // Records only the two program filters. The other calls do nothing, since this scheduler is
    // neither initialised nor started. It is declared before the schedulers that use it and so
    // outlives them.
    struct CHost : ISchedulerHost {
        bool Running() override { return true; }
        void FireUpdate() override {}
        void FireScriptComplete() override {}
        void FireSchedulerPause() override {}
        void FireSchedulerResume() override {}
        bool SchedulerRunning() override { return true; }
        boost::signals2::connection ConnectEvent(int, const boost::function<void()>&) override { return {}; }
        void WantProcessEvents(const Platform::CProgramFilter& c, const Platform::CProgramFilter& d) override
        {
            created = c;
            deleted = d;
        }
        Platform::CProgramFilter created, deleted;
    } host;
    Map(L"PROCESS_CREATED", L"named", L"tool");
    Map(L"PROCESS_CREATED", L"any");
    Map(L"PROCESS_DELETED", L"ends", L"tool");
    struct Case {
        int kind;
        const wchar_t* program;
        std::vector<std::wstring> moved;
    } cases[] = {
        {CMsgProcessChange::PROCESS_CREATED, L"tool", {L"named", L"any"}},
        {CMsgProcessChange::PROCESS_CREATED, L"Tool", {L"any"}},
        {CMsgProcessChange::PROCESS_DELETED, L"tool", {L"ends"}},
        {CMsgProcessChange::PROCESS_DELETED, L"other", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(U8(c.program) + (c.kind == CMsgProcessChange::PROCESS_CREATED ? " started" : " ended"));
        for (const wchar_t* id : {L"named", L"any", L"ends"}) {
            SaveAction(id, At(3600));
            SaveScript(id, "return 1");
        }
        CScheduler s(&host);
        s.SetLocalClock([] { return kNow; });
        // Loading the mappings also gives the host its filters, which are checked after the loop.
        s.LoadEventMappings();
        s.ProcessMsg(boost::make_shared<CMsgProcessChange>(c.kind, c.program));
        for (const wchar_t* id : {L"named", L"any", L"ends"}) {
            const bool moved = std::find(c.moved.begin(), c.moved.end(), id) != c.moved.end();
            EXPECT_EQ(moved ? kNow.GetTM().hour : At(3600).hour, NextRun(id).hour) << U8(id);
        }
    }
    // One mapping without a name is enough to want every started program, although "named" asks
    // for "tool" alone. For ended programs the only mapping has a name, so the filter stays
    // narrow.
    EXPECT_TRUE(host.created.WantsEvery());
    EXPECT_TRUE(host.deleted.Wants(L"tool"));
    EXPECT_FALSE(host.deleted.Wants(L"other"));
}

// A busy machine starts thousands of processes an hour: their events are
// DEBUG lines, the other events stay in the INFO log.
TEST_F(SchedulerTest, ProcessEventsStayOutOfTheInfoLog)
{
    CScheduler& s = Bare();
    s.ProcessMsg(boost::make_shared<CMsgProcessChange>(CMsgProcessChange::PROCESS_CREATED, L"p"));
    s.ProcessMsg(boost::make_shared<CMsgProcessChange>(CMsgProcessChange::PROCESS_DELETED, L"p"));
    // The level is part of the text, with two spaces after INFO to match the log's padding. The
    // log is printed on failure to show which line got through.
    EXPECT_EQ(0, Count("INFO  [CScheduler::")) << Logged();
    EXPECT_EQ(2, Count("DEBUG [CScheduler::ProcessMsg] Received msg"));
    EXPECT_EQ(1, Count("DEBUG [CScheduler::ProcessMsg] Processing Process Created Notification"));
    EXPECT_EQ(1, Count("DEBUG [CScheduler::ProcessMsg] Processing Process Deleted Notification"));
    s.ProcessMsg(boost::make_shared<CMsgIPAddrChange>());
    EXPECT_EQ(1, Count("INFO  [CScheduler::ProcessMsg] Received msg"));
    EXPECT_EQ(1, Count("INFO  [CScheduler::ProcessMsg] Processing IP Addr Change Notification"));
}

TEST_F(SchedulerTest, AnEventsUpdateDropsQueuedEventsOfRemovedMappings)
{
    for (const wchar_t* id : {L"gone", L"stays"}) {
        SaveAction(id, At(3600));
        SaveScript(id, "return 1", L"<ScriptLocalData><Data Name=\"Event\" Value=\"LOGON\"/></ScriptLocalData>");
        Map(L"IP_ADDR_CHANGE", id);
    }
    CScheduler& s = Bare();
    s.LoadEventMappings();
    s.ProcessMsg(boost::make_shared<CMsgIPAddrChange>());
    // A single message gives one entry per mapped action; both actions hold LOGON, so both entries
    // wait.
    ASSERT_EQ(2u, s.GetEventQueue().size());
    ASSERT_TRUE(Factory().GetEventActionMappingDAO()->Remove(std::wstring(L"gone")));
    // The reload compares the waiting entries with the new mappings and drops those that no longer
    // have one.
    s.LoadEventMappings();
    const auto queue = s.GetEventQueue();
    ASSERT_EQ(1u, queue.size());
    EXPECT_EQ(L"stays", queue.front()->actionId);
}

TEST_F(SchedulerTest, UnparsableParametersSetTheEventAlone)
{
    SaveAction(L"x", At(3600));
    SaveScript(L"x", "return 1");
    CScheduler& s = Bare();
    const struct {
        const wchar_t* params;
        bool warns;
    } cases[] = {{L"<Message><Param", true}, {L"<Other><Param Name=\"A\" Value=\"1\"/></Other>", true},
                 {L"", false}};
    // Counts up over the cases, because the log keeps earlier warnings: 1 after the cut-off text,
    // 2 after the wrong root element, and still 2 after empty parameters, which are no error.
    int warnings = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(U8(c.params));
        s.ScheduleEventAction(boost::make_shared<CScheduler::EventActionInfo>(
            CScheduler::EventActionInfo{L"LOGON", L"x", c.params, L""}));
        EXPECT_EQ(L"LOGON", Local(L"x", L"Event"));
        // The second case does carry a parameter A, but under a root other than Message, so it
        // must not be taken over.
        EXPECT_EQ(L"<none>", Local(L"x", L"PARAM_A"));
        warnings += c.warns ? 1 : 0;
        EXPECT_EQ(warnings, Count("WARN  [CScheduler::ScheduleEventAction] The parameters of event LOGON for act: x"));
    }
    // A null entry and an unknown action are logged as errors and otherwise ignored.
    s.ScheduleEventAction(nullptr);
    s.ScheduleEventAction(boost::make_shared<CScheduler::EventActionInfo>(
        CScheduler::EventActionInfo{L"LOGON", L"missing", L"", L""}));
    EXPECT_EQ(1, Count("ERROR [CScheduler::ScheduleEventAction] Invalid EventActionInfoPtr"));
    EXPECT_EQ(1, Count("ERROR [CScheduler::ScheduleEventAction] Invalid ActionID missing"));
}

// Local data that is not a local-data document refuses "Event": the action
// still runs, and the lost event is told.
TEST_F(SchedulerTest, AnEventTheLocalDataCannotHoldIsWarnedAndTheActionStillRuns)
{
    SaveAction(L"x", At(3600));
    const std::wstring foreign = L"<Other><Data Name=\"Event\" Value=\"\"/></Other>";
    SaveScript(L"x", "return 1", foreign);
    CScheduler& s = Bare();
    s.ScheduleEventAction(boost::make_shared<CScheduler::EventActionInfo>(
        CScheduler::EventActionInfo{L"LOGON", L"x", L"<Message><Param Name=\"A\" Value=\"1\"/></Message>", L""}));
    EXPECT_EQ(1, Count("WARN  [CScheduler::ScheduleEventAction] Event LOGON for act: x not stored"));
    // The next run still moves to now, although the script will not be able to see which event
    // caused it.
    EXPECT_EQ(kNow.GetTM().hour, NextRun(L"x").hour);
    const auto script = Factory().GetScriptDAO()->GetScript(L"x", 1);
    ASSERT_TRUE(script);
    // Foreign local data is left exactly as it was, not replaced by a fresh document.
    EXPECT_EQ(foreign, std::wstring(script->GetLocalData().c_str()));
}

// A read that finds no "Event" (as a failed read does) is not kept: the
// next question reads again. A pending answer is kept until a completion.
TEST_F(SchedulerTest, OnlyAPendingAnswerOfAReadIsKept)
{
    SaveAction(L"r", At(3600));
    SaveScript(L"r", "return 1");
    CScheduler& s = Bare();
    EXPECT_FALSE(s.IsEventPending(L"r"));
    // The event is written behind the scheduler's back. The question below sees it only because
    // the earlier "no" was not kept.
    SaveScript(L"r", "return 1", L"<ScriptLocalData><Data Name=\"Event\" Value=\"LOGON\"/></ScriptLocalData>");
    EXPECT_TRUE(s.IsEventPending(L"r"));
    SaveScript(L"r", "return 1");
    // The database no longer holds the event, but the "yes" was kept. ForgetPendingEvents is what
    // makes the scheduler read again.
    EXPECT_TRUE(s.IsEventPending(L"r"));
    s.ForgetPendingEvents();
    EXPECT_FALSE(s.IsEventPending(L"r"));
}

TEST_F(SchedulerTest, WithoutAManagerEverySignalFailsToConnectAndInitFails)
{
    CScheduler& s = Bare();
    // Returns 1 and not the 0 of success. The loop below shows that a failed registration does not
    // stop the others from being tried, as each signal has its own error line.
    EXPECT_EQ(1, s.Init());
    for (const char* what : {"pause", "resume", "update", "shutdown", "script complete"})
        EXPECT_EQ(1, Count(std::string("ERROR [Thread:Scheduler] Error registering ") + what + " event")) << what;
}

// --- The text helpers -------------------------------------------------------

TEST(SchedulerEventsText, RepositoryValueSplitsAtTheLastBarAfterTheFirstCharacter)
{
    struct Case {
        const wchar_t *value, *path, *name;
    } cases[] = {
        {L"P|N", L"P", L"N"}, {L"P", L"P", L""}, {L"|N", L"|N", L""}, {L"A|B|C", L"A|B", L"C"}, {L"P|", L"P", L""},
        {L"", L"", L""},
    };
    for (const Case& c : cases) {
        std::wstring path, name;
        SchedulerEvents::SplitRepositoryValue(c.value, path, name);
        EXPECT_EQ(c.path, path) << U8(c.value);
        EXPECT_EQ(c.name, name) << U8(c.value);
    }
}

} // namespace
