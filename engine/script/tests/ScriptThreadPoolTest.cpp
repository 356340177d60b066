// The script thread pool over real script threads under a test manager:
// handing out scripts, counting and finding them, waiting for them,
// cancelling and resuming around an update, messages, the hang check and
// its lock order against the repository's change callbacks.
#include "engine/ScriptThreadPool.h"

#include "dataaccess/Script.h"
#include "engine/Repository2.h"
#include "engine/messages/Messages.h"
#include "engine/repository/RepositoryHold.h"
#include "engine/messages/MsgQueue.h"
#include "engine/script/LuaScriptContext.h"
#include "engine/script/ScriptThread.h"
#include "engine/tests/ScriptTestManager.h"
#include "platform/text/Utf.h"
#include "tests/support/LogCapture.h"
#include "engine/folders/EngineFolders.h"
#include "engine/tests/EngineSingletons.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using QvTest::CScriptTestManager;

using EngineTest::Pool;
using EngineTest::Repo;

boost::shared_ptr<Vaultrow::CScript> MakePoolScript(const std::wstring& actionId, const std::string& code)
{
    return boost::make_shared<Vaultrow::CScript>(
        actionId, 1, L"name", actionId + L"-s1", actionId + L".lua", reinterpret_cast<const unsigned char*>(code.data()),
        static_cast<int>(code.size()), L"crc", L"attr", 0, 0, L"", actionId, L"1.0", 0.0, 0, 0);
}

// What the threads handed to recording, by action id.
struct CRecorded {
    std::mutex lock;
    std::vector<std::pair<std::wstring, std::wstring>> runs;

    void Add(const ScriptRunOutcome& o)
    {
        std::lock_guard<std::mutex> l(lock);
        runs.emplace_back(o.actionId, Platform::Utf8ToWide(o.result));
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> l(lock);
        return runs.size();
    }
    // The result of the action's last recorded run; "<none>" when none.
    std::wstring Result(const std::wstring& id)
    {
        std::lock_guard<std::mutex> l(lock);
        std::wstring r = L"<none>";
        for (const auto& run : runs)
            if (run.first == id)
                r = run.second;
        return r;
    }
};

class ScriptThreadPoolTest : public QvTest::CLoggingTest {
protected:
    void SetUp() override
    {
        QvTest::CLoggingTest::SetUp();
        WriteLevelConfig("DEBUG");
        ::mkdir((Root() + "/base").c_str(), 0700);
        SetEngineAgentFolders(Platform::CAgentFolders::FromBase(Root() + "/base/"));
        Pool().ResetAll();
    }
    void TearDown() override
    {
        for (const auto& fifo : m_fifos)
            if (!fifo.second)
                Release(fifo.first, 2s);
        if (m_manager) {
            EXPECT_TRUE(CScriptTestManager::StopAndDelete(m_manager));
        }
        m_manager = nullptr;
        Pool().ResetAll();
        Pool().SetSteadyClock(nullptr);
        Repo().SetOnChangeCallback(nullptr);
        Repo().Clear();
        SetEngineAgentFolders(Platform::CAgentFolders());
        QvTest::CLoggingTest::TearDown();
    }

    // Starts `n` script threads "ST0".. under a test manager, each in the
    // pool in order, recording swapped for a list.
    void Start(int n)
    {
        m_manager = new CScriptTestManager(static_cast<unsigned short>(n), [this, n](CScriptTestManager& m) {
            for (int i = 0; i < n; ++i) {
                auto* thread = new CScriptThread(QVN::basic_stringex<wchar_t>(L"ST" + std::to_wstring(i)), &m);
                thread->SetRecorder([this](ScriptRunOutcome&& o) { m_recorded.Add(o); });
                m_threads.push_back(thread);
                m.AddThread(thread);
                Pool().Add(boost::shared_ptr<CScriptThread>(thread, [](CScriptThread*) {}));
            }
            return static_cast<unsigned short>(0);
        });
        ASSERT_TRUE(m_manager->StartAndWait());
        ASSERT_EQ(static_cast<size_t>(n), m_threads.size());
    }

    // A script that waits, inside a native read, until the test releases it.
    std::string BlockingCode(const std::string& name)
    {
        const std::string path = Root() + "/" + name + ".fifo";
        if (m_fifos.count(path) == 0) {
            EXPECT_EQ(0, ::mkfifo(path.c_str(), 0600));
            m_fifos[path] = false;
        }
        // The marker says the script runs: its thread has left its loop's
        // queue step and reads nothing more until the script ends.
        return "local m = io.open('" + path + ".started', 'w'); m:close(); " +
               "local f = io.open('" + path + "', 'r'); f:read('*l'); f:close(); return 'released'";
    }
    // Lets a blocking script go once it waits in its read.
    bool Release(const std::string& name)
    {
        const std::string path = Root() + "/" + name + ".fifo";
        m_fifos[path] = true;
        return Release(path, 20s);
    }
    static bool Release(const std::string& path, std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            // Opens only while a reader has the pipe open, so the line is not lost.
            const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                const bool ok = ::write(fd, "go\n", 3) == 3;
                ::close(fd);
                return ok;
            }
            if (errno != ENXIO)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    // Runs a blocking script per action and waits until each has started.
    void RunBlocking(const std::vector<std::wstring>& ids)
    {
        for (const auto& id : ids) {
            const std::string name = Platform::WideToUtf8(id);
            ASSERT_EQ(0, Pool().Run(MakePoolScript(id, BlockingCode(name))));
            const std::string marker = Root() + "/" + name + ".fifo.started";
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            struct stat st;
            while (::stat(marker.c_str(), &st) != 0) {
                ASSERT_LT(std::chrono::steady_clock::now(), deadline) << name << " did not start";
                std::this_thread::sleep_for(1ms);
            }
        }
    }

    std::string Logged() const
    {
        std::string text;
        for (const std::string& name : Files("out"))
            text += Read(name);
        return text;
    }

    CScriptTestManager* m_manager = nullptr;
    std::vector<CScriptThread*> m_threads;
    CRecorded m_recorded;
    std::map<std::string, bool> m_fifos;
};

std::wstring ActionOf(CScriptThread* thread)
{
    const auto script = thread->GetScript();
    return script ? static_cast<std::wstring>(script->GetActionID()) : L"<none>";
}

TEST_F(ScriptThreadPoolTest, RunGivesTheFirstFreeThreadInOrderAndOneWhenAllAreBusy)
{
    Start(8);
    RunBlocking({L"A0", L"A1", L"A2", L"A3", L"A4", L"A5", L"A6", L"A7"});
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(L"A" + std::to_wstring(i), ActionOf(m_threads[i])) << i;

    EXPECT_EQ(1, Pool().Run(MakePoolScript(L"X", "return 1")));
    EXPECT_EQ(8, Pool().NumberofActiveScripts(nullptr));
    EXPECT_FALSE(Pool().isActionRunning(L"X"));

    // Two threads free up; the one earlier in the list gets the script.
    ASSERT_TRUE(Release("A5"));
    ASSERT_TRUE(Release("A2"));
    ASSERT_TRUE(m_manager->WaitForCompletes(2));
    EXPECT_EQ(0, Pool().Run(MakePoolScript(L"X", BlockingCode("X"))));
    EXPECT_EQ(L"X", ActionOf(m_threads[2]));
    EXPECT_FALSE(m_threads[5]->IsInUse());
    EXPECT_EQ(7, Pool().NumberofActiveScripts(nullptr));

    EXPECT_EQ(1, Pool().Run(nullptr));
    EXPECT_NE(std::string::npos, Logged().find("[ScriptThreadPool::Run] NULL script."));
}

TEST_F(ScriptThreadPoolTest, ActiveScriptsAreCountedAndListedAndFoundByExactId)
{
    Start(3);
    RunBlocking({L"A", L"B"});

    std::wstring actions = L"x:";
    EXPECT_EQ(2, Pool().NumberofActiveScripts(&actions));
    EXPECT_EQ(L"x:A B ", actions);
    EXPECT_EQ(2, Pool().NumberofActiveScripts(nullptr));

    EXPECT_TRUE(Pool().isActionRunning(L"A"));
    EXPECT_TRUE(Pool().isActionRunning(L"B"));
    EXPECT_FALSE(Pool().isActionRunning(L"a"));
    EXPECT_FALSE(Pool().isActionRunning(L"A "));
    EXPECT_FALSE(Pool().isActionRunning(L""));

    ASSERT_TRUE(Release("A"));
    ASSERT_TRUE(m_manager->WaitForCompletes(1));
    EXPECT_FALSE(Pool().isActionRunning(L"A"));
    actions.clear();
    EXPECT_EQ(1, Pool().NumberofActiveScripts(&actions));
    EXPECT_EQ(L"B ", actions);
}

TEST_F(ScriptThreadPoolTest, WaitForScriptThreadsPollsUntilTheScriptsEnd)
{
    Start(2);
    EXPECT_TRUE(Pool().WaitForScriptThreads(0)) << "nothing runs";
    EXPECT_EQ(std::string::npos, Logged().find("Wait for ")) << "an idle pool returns at once";

    RunBlocking({L"A"});
    // Unset policy: 60 seconds; the script ends during the wait.
    auto releaser = std::async(std::launch::async, [this] {
        std::this_thread::sleep_for(1500ms);
        return Release("A");
    });
    EXPECT_TRUE(Pool().WaitForScriptThreads(0));
    EXPECT_TRUE(releaser.get());
    EXPECT_NE(std::string::npos,
              Logged().find("[ScriptThreadPool::WaitForScriptThreads] Wait for 60 secs to let script threads to finish"));
    EXPECT_EQ(0, Pool().NumberofActiveScripts(nullptr));
}

TEST_F(ScriptThreadPoolTest, WaitForScriptThreadsGivesUpAfterThePolicysSeconds)
{
    Start(1);
    RunBlocking({L"A"});
    Repo().SetPolicy(L"UPDATE_PLC", L"APPLYUPDATE_WAIT_TIME", 2);
    EXPECT_FALSE(Pool().WaitForScriptThreads(0));
    EXPECT_NE(std::string::npos, Logged().find("Wait for 2 secs to let script threads to finish"));

    // An explicit count wins over the policy; none left at all refuses at once.
    EXPECT_FALSE(Pool().WaitForScriptThreads(1));
    EXPECT_NE(std::string::npos, Logged().find("Wait for 1 secs"));
    Repo().SetPolicy(L"UPDATE_PLC", L"APPLYUPDATE_WAIT_TIME", -5);
    EXPECT_FALSE(Pool().WaitForScriptThreads(0));
    EXPECT_NE(std::string::npos, Logged().find("Wait for -5 secs"));
    EXPECT_TRUE(m_threads[0]->IsInUse());
}

TEST_F(ScriptThreadPoolTest, CancelAllScriptsEndingInTheFirstWaitCancelsNothingButDeletesEveryContext)
{
    Start(2);
    ASSERT_TRUE(m_threads[0]->HasContext());
    ASSERT_TRUE(m_threads[1]->HasContext());
    RunBlocking({L"A"});
    auto releaser = std::async(std::launch::async, [this] {
        std::this_thread::sleep_for(500ms);
        return Release("A");
    });

    EXPECT_TRUE(Pool().CancelAllScripts(m_manager, 10, 10));
    EXPECT_TRUE(releaser.get());
    EXPECT_EQ(1, m_manager->m_pauses.load());
    EXPECT_FALSE(m_manager->SchedulerRunning());
    for (CScriptThread* t : m_threads) {
        EXPECT_FALSE(t->IsCancelled()) << t->GetThreadName();
        EXPECT_FALSE(t->HasContext()) << t->GetThreadName();
    }
    // Not cancelled: its run was recorded.
    EXPECT_EQ(L"released", m_recorded.Result(L"A"));
}

TEST_F(ScriptThreadPoolTest, CancelAllScriptsStopsALoopingScriptAndPostUpdateResumes)
{
    Start(2);
    ASSERT_EQ(0, Pool().Run(MakePoolScript(L"Loop", "local n = 0 while true do n = n + 1 end")));

    EXPECT_TRUE(Pool().CancelAllScripts(m_manager, 1, 20));
    ASSERT_TRUE(m_manager->WaitForCompletes(1));
    EXPECT_EQ(0, Pool().NumberofActiveScripts(nullptr));
    EXPECT_EQ(0u, m_recorded.Count()) << "a cancelled run records nothing";
    for (CScriptThread* t : m_threads) {
        EXPECT_TRUE(t->IsCancelled()) << "the flags stay until the update is over";
        EXPECT_FALSE(t->HasContext());
    }

    EXPECT_TRUE(Pool().PostUpdate(m_manager, false));
    EXPECT_EQ(1, m_manager->m_resumes.load());
    EXPECT_TRUE(m_manager->SchedulerRunning());
    for (CScriptThread* t : m_threads) {
        EXPECT_FALSE(t->IsCancelled());
        EXPECT_TRUE(t->HasContext());
    }
    // The thread that was cancelled runs and records again.
    ASSERT_EQ(0, Pool().Run(MakePoolScript(L"After", "return 'ok'")));
    ASSERT_TRUE(m_manager->WaitForCompletes(2));
    EXPECT_EQ(L"ok", m_recorded.Result(L"After"));
}

TEST_F(ScriptThreadPoolTest, CancelAllScriptsThatCannotStopLeavesFlagsSetAndSchedulerPaused)
{
    Start(1);
    // Waiting inside a native read, out of the abort's reach.
    RunBlocking({L"A"});
    EXPECT_FALSE(Pool().CancelAllScripts(m_manager, 1, 1));
    EXPECT_TRUE(m_threads[0]->IsCancelled());
    EXPECT_FALSE(m_manager->SchedulerRunning());
    EXPECT_TRUE(m_threads[0]->HasContext()) << "a running script's context is never deleted";

    ASSERT_TRUE(Release("A"));
    ASSERT_TRUE(m_manager->WaitForCompletes(1));
    EXPECT_EQ(0u, m_recorded.Count());
}

TEST_F(ScriptThreadPoolTest, PostUpdateWhileTheSchedulerRunsChangesNothing)
{
    Start(2);
    for (CScriptThread* t : m_threads)
        t->SetCancelScript(true);
    ASSERT_TRUE(m_manager->SchedulerRunning());

    EXPECT_FALSE(Pool().PostUpdate(m_manager, false));
    EXPECT_EQ(0, m_manager->m_resumes.load());
    for (CScriptThread* t : m_threads) {
        EXPECT_TRUE(t->IsCancelled());
        EXPECT_TRUE(t->HasContext());
    }

    m_manager->FireSchedulerPause();
    EXPECT_TRUE(Pool().PostUpdate(m_manager, true));
    for (CScriptThread* t : m_threads)
        EXPECT_FALSE(t->IsCancelled());
    EXPECT_EQ(1, m_manager->m_resumes.load());
}

TEST_F(ScriptThreadPoolTest, PostUpdateKeepsOrRebuildsTheContexts)
{
    struct Case {
        bool keep;
        const wchar_t* seen;
    };
    for (const Case c : {Case{true, L"1"}, Case{false, L"nil"}}) {
        SCOPED_TRACE(c.keep ? "keep" : "rebuild");
        Start(1);
        ASSERT_EQ(0, Pool().Run(MakePoolScript(L"Set", "kept = 1 return 'set'")));
        ASSERT_TRUE(m_manager->WaitForCompletes(1));

        m_manager->FireSchedulerPause();
        ASSERT_TRUE(Pool().PostUpdate(m_manager, c.keep));
        EXPECT_TRUE(m_threads[0]->HasContext());

        ASSERT_EQ(0, Pool().Run(MakePoolScript(L"Get", "return tostring(kept)")));
        ASSERT_TRUE(m_manager->WaitForCompletes(2));
        EXPECT_EQ(c.seen, m_recorded.Result(L"Get"));

        ASSERT_TRUE(CScriptTestManager::StopAndDelete(m_manager));
        m_manager = nullptr;
        m_threads.clear();
    }
}

TEST_F(ScriptThreadPoolTest, HangLimitExactlyIsNotHangingOneSecondMoreIs)
{
    struct Case {
        int policyMinutes; // 0: unset, 120
        int limitMinutes;
    };
    Start(2);
    std::atomic<std::int64_t> nowNs{0};
    Pool().SetSteadyClock([&] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(nowNs.load())); });
    EXPECT_FALSE(Pool().isAnyActionsHanging()) << "nothing runs";

    RunBlocking({L"A"});
    const auto start = m_threads[0]->GetStartSteady();
    ASSERT_NE(0, start.time_since_epoch().count());
    for (const Case c : {Case{0, 120}, Case{3, 3}, Case{1, 1}}) {
        SCOPED_TRACE(c.policyMinutes);
        if (c.policyMinutes)
            Repo().SetPolicy(L"ACTION_PLC", L"MAX_ALLOWED_ACTION_RUN_IN_MIN", c.policyMinutes);
        const auto limit = std::chrono::minutes(c.limitMinutes);
        nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>((start + limit).time_since_epoch()).count();
        EXPECT_FALSE(Pool().isAnyActionsHanging());
        nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>((start + limit + 999ms).time_since_epoch()).count();
        EXPECT_FALSE(Pool().isAnyActionsHanging()) << "whole seconds";
        nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>((start + limit + 1s).time_since_epoch()).count();
        EXPECT_TRUE(Pool().isAnyActionsHanging());
    }
    // The free thread's old start does not count.
    ASSERT_TRUE(Release("A"));
    ASSERT_TRUE(m_manager->WaitForCompletes(1));
    EXPECT_FALSE(Pool().isAnyActionsHanging());
}

TEST_F(ScriptThreadPoolTest, PublishedMessagesReachEveryQueueUrgentOnesFirst)
{
    Start(2);
    // Busy threads leave their queues alone, so the order can be read.
    RunBlocking({L"A", L"B"});
    const auto normal = boost::make_shared<CMsgIPAddrChange>();
    const auto urgent = boost::make_shared<CMsgPowerEvent>(7u, 0L);
    urgent->SetUrgent(true);
    Pool().PublishMsgToScripts(normal);
    Pool().PublishMsgToScripts(urgent);
    Pool().PublishMsgToScripts(nullptr);
    EXPECT_NE(std::string::npos, Logged().find("[ScriptThreadPool::PublishMsgToScripts] NULL message."));

    for (CScriptThread* t : m_threads) {
        CMsgQueue* queue = t->GetQueue();
        ASSERT_NE(nullptr, queue);
        ASSERT_EQ(2, queue->Size()) << t->GetThreadName();
        EXPECT_EQ(urgent, queue->Pop());
        EXPECT_EQ(normal, queue->Pop());
    }
}

TEST_F(ScriptThreadPoolTest, ADestroyedThreadHasLeftThePool)
{
    Start(2);
    // Deleted outside any manager: under ASan a visit of a stale entry fails.
    auto* loose = new CScriptThread(QVN::basic_stringex<wchar_t>(L"Loose"), m_manager);
    Pool().Add(boost::shared_ptr<CScriptThread>(loose, [](CScriptThread*) {}));
    Pool().Add(boost::shared_ptr<CScriptThread>(loose, [](CScriptThread*) {}));
    EXPECT_NE(std::string::npos, Logged().find("is already in the pool"));
    delete loose;

    RunBlocking({L"A", L"B"});
    EXPECT_EQ(1, Pool().Run(MakePoolScript(L"C", "return 1")));
    EXPECT_EQ(2, Pool().NumberofActiveScripts(nullptr));
    ASSERT_TRUE(Release("A"));
    ASSERT_TRUE(Release("B"));

    // The manager deletes its threads; each leaves the pool as it goes.
    ASSERT_TRUE(CScriptTestManager::StopAndDelete(m_manager));
    m_manager = nullptr;
    m_threads.clear();
    EXPECT_EQ(0, Pool().NumberofActiveScripts(nullptr));
    EXPECT_EQ(1, Pool().Run(MakePoolScript(L"D", "return 1")));
    EXPECT_FALSE(Pool().isActionRunning(L"A"));
    Pool().PublishMsgToScripts(boost::make_shared<CMsgPolicyChg>());
}

// The engine's change callback publishes to the script threads, which takes
// the pool's lock; a caller that keeps the repository's lock across its
// changes gets that callback with the repository's lock still held.
void PublishingCallback(const wchar_t*, const wchar_t*, const wchar_t*)
{
    Pool().PublishMsgToScripts(boost::make_shared<CMsgPolicyChg>());
}

TEST_F(ScriptThreadPoolTest, HangCheckWhileValuesChangeUnderTheRepositoryLockEnds)
{
    Start(2);
    RunBlocking({L"A"});
    Repo().SetOnChangeCallback(&PublishingCallback);

    constexpr int kWriters = 8;
    constexpr int kChanges = 200;
    std::atomic<bool> writing{true};
    auto work = std::async(std::launch::async, [&] {
        // The writers start once the checker is at work: on a loaded
        // machine it could otherwise first run after they all ended.
        std::atomic<int> checks{0};
        std::thread checker([&] {
            do {
                EXPECT_FALSE(Pool().isAnyActionsHanging());
                ++checks;
            } while (writing.load());
        });
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w)
            writers.emplace_back([w, &checks] {
                while (checks.load() == 0)
                    std::this_thread::yield();
                for (int i = 0; i < kChanges; ++i) {
                    const std::wstring value = std::to_wstring(i);
                    if (i % 2) {
                        CRepositoryHold hold(Repo());
                        Repo().SetValue(L"Test", (L"w" + std::to_wstring(w)).c_str(), value.c_str());
                    } else {
                        Repo().SetPolicy(L"ACTION_PLC", L"W" + std::to_wstring(w), i);
                    }
                }
            });
        for (auto& t : writers)
            t.join();
        writing = false;
        checker.join();
        return checks.load();
    });
    // A deadlock cannot be undone: end the program rather than hang.
    if (work.wait_for(60s) != std::future_status::ready) {
        std::fprintf(stderr, "deadlock between the hang check and the repository's change callbacks\n");
        std::abort();
    }
    EXPECT_GT(work.get(), 0);
    int value = 0;
    EXPECT_TRUE(Repo().GetIntValue(L"Test", L"w7", value));
    EXPECT_EQ(kChanges - 1, value);
}

// Hand-over and completion under load: many short scripts on two threads,
// handed out as the scheduler does, messages arriving all the while, and a
// wait for the pool to empty after every batch. A lost wake-up leaves a
// thread or a waiter asleep with work done or pending: the bound below
// then ends the program rather than let it hang.
TEST_F(ScriptThreadPoolTest, ManyShortScriptsOnFewThreadsLoseNoWakeUp)
{
    Start(2);
    constexpr int kScripts = 2000;
    constexpr int kBatch = 100;
    std::vector<boost::shared_ptr<Vaultrow::CScript>> scripts;
    for (int a = 0; a < 5; ++a)
        scripts.push_back(MakePoolScript(L"S" + std::to_wstring(a), "return 'ok'"));

    std::atomic<bool> publishing{true};
    std::thread publisher([&] {
        // A few messages in each queue at most: the threads drain them
        // between scripts.
        while (publishing.load()) {
            if (m_threads[0]->GetQueue()->Size() < 4 && m_threads[1]->GetQueue()->Size() < 4)
                Pool().PublishMsgToScripts(boost::make_shared<CMsgPolicyChg>());
            else
                std::this_thread::yield();
        }
    });
    auto work = std::async(std::launch::async, [&] {
        int idleWaits = 0;
        for (int k = 0; k < kScripts; ++k) {
            const auto& script = scripts[k % scripts.size()];
            for (;;) {
                const int seen = m_manager->m_completes.load();
                if (!Pool().isActionRunning(script->GetActionID()) && Pool().Run(script) == 0)
                    break;
                if (!m_manager->WaitForCompletes(seen + 1, 60s))
                    return -1;
            }
            if ((k + 1) % kBatch == 0) {
                if (!Pool().WaitForScriptThreads(3600))
                    return -1;
                ++idleWaits;
            }
        }
        return idleWaits;
    });
    if (work.wait_for(300s) != std::future_status::ready) {
        std::fprintf(stderr, "a script thread or the wait for an empty pool missed its wake-up\n");
        std::abort();
    }
    publishing = false;
    publisher.join();
    EXPECT_EQ(kScripts / kBatch, work.get());
    EXPECT_EQ(0, Pool().NumberofActiveScripts(nullptr));
    EXPECT_TRUE(m_manager->WaitForCompletes(kScripts, 60s));
    EXPECT_EQ(static_cast<size_t>(kScripts), m_recorded.Count());
    for (const auto& script : scripts)
        EXPECT_EQ(L"ok", m_recorded.Result(script->GetActionID()));
}

// The stop reaches threads kept busy by short scripts, asleep or between
// two runs, and the manager's end waits for none of them in vain.
TEST_F(ScriptThreadPoolTest, StopWhileScriptsKeepArrivingEnds)
{
    Start(2);
    std::atomic<bool> feeding{true};
    std::thread feeder([&feeding] {
        const auto script = MakePoolScript(L"F", "return 1");
        while (feeding.load()) {
            if (Pool().Run(script) != 0)
                std::this_thread::yield();
        }
    });
    const bool ran = m_manager->WaitForCompletes(50, 60s);
    auto stop = std::async(std::launch::async, [this] { return CScriptTestManager::StopAndDelete(m_manager); });
    if (stop.wait_for(120s) != std::future_status::ready) {
        std::fprintf(stderr, "a busy script thread did not see the stop\n");
        std::abort();
    }
    const bool stopped = stop.get();
    m_manager = nullptr;
    m_threads.clear();
    feeding = false;
    feeder.join();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(0, Pool().NumberofActiveScripts(nullptr));
    EXPECT_EQ(1, Pool().Run(MakePoolScript(L"G", "return 1")));
}

} // namespace

// Every thread keeps the chunks it compiled; the texts change while the
// scripts are handed out as the scheduler does (never two runs of one
// action at once): each run reports the text it was handed, in order.
TEST_F(ScriptThreadPoolTest, ChangedTextsRunOnEveryThreadUnderLoad)
{
    Start(8);
    constexpr int kActions = 12;
    constexpr int kRounds = 60;
    const std::string padding = "\n--" + std::string(LuaScriptContext::kKeptChunkMinLength, 'p') + "\n";
    std::vector<std::vector<std::wstring>> handed(kActions);
    for (int k = 0; k < kActions * kRounds; ++k) {
        const int a = k % kActions;
        const std::wstring id = L"T" + std::to_wstring(a);
        // The text changes every third round of the action.
        const std::string version = std::to_string(k / kActions / 3);
        const auto script = MakePoolScript(id, "return 'v" + version + "'" + padding);
        for (;;) {
            const int seen = m_manager->m_completes.load();
            if (!Pool().isActionRunning(id) && Pool().Run(script) == 0)
                break;
            ASSERT_TRUE(m_manager->WaitForCompletes(seen + 1, 60s));
        }
        handed[a].push_back(L"v" + Platform::Utf8ToWide(version));
    }
    ASSERT_TRUE(m_manager->WaitForCompletes(kActions * kRounds, 60s));
    std::vector<std::vector<std::wstring>> ran(kActions);
    {
        std::lock_guard<std::mutex> l(m_recorded.lock);
        for (const auto& run : m_recorded.runs)
            ran[std::stoi(run.first.substr(1))].push_back(run.second);
    }
    for (int a = 0; a < kActions; ++a)
        EXPECT_EQ(handed[a], ran[a]) << "action T" << a;
}
