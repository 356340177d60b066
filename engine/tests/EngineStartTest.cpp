// The start and stop exports over the real engine: the stored shutdown
// reason, the stop events another process sees, failed and repeated
// starts, a restart that publishes again, a manager that outlives the stop
// wait, the script-thread stop event and LUA_CPATH.
#include "engine/tests/EngineTestSupport.h"

#include "dataaccess/ISecureFileDAO.h"
#include "dataaccess/SecureFile.h"
#include "engine/RulewrightExports.h"
#include "engine/exports/EngineStart.h"
#include "engine/hostlink/HostCallbacks.h"
#include "platform/ipc/NamedObjects.h"
#include "tests/support/RunSelf.h"
#include "tests/support/TempRoot.h"

#include <cstdlib>
#include <mutex>
#include <cstdio>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using QvTest::CTestProcMgr;
using QvTest::WaitUntil;
using namespace std::chrono_literals;

using QvTest::StubHost::Initialize;
using QvTest::StubHost::States;

class EngineStartTest : public QvTest::CEngineTest {
protected:
    void SetUp() override
    {
        QvTest::CEngineTest::SetUp();
        QvTest::StubHost::ClearStates();
        // The service host's and the inspection program's stop events.
        ASSERT_EQ(Platform::ERROR_SUCCESS, Platform::CreateNamedEvent(L"STOP_IA_SERVICE_EVENT", true, false, m_ia));
        ASSERT_EQ(Platform::ERROR_SUCCESS, Platform::CreateNamedEvent(L"STOP_TLV_SERVICE_EVENT", true, false, m_tlv));
        // No download, and nothing but the test resumes the scheduler.
        SetProcMgrFactory([](bool service) { return new CTestProcMgr(service, true); });
    }
    void TearDown() override
    {
        StopRulewright(0);
        SetProcMgrFactory(nullptr);
        SetEngineStopWaitMs(30000);
        QvTest::CEngineTest::TearDown();
    }
    // Which stop events another process finds set: 1 for "STOP_IA...", 2
    // for "STOP_TLV...". A run of this program, not a fork: a fork of this
    // many threads can inherit a lock that a thread held (the sanitizers'
    // own) and hang.
    static int SetInAnotherProcess()
    {
        QvTest::CTempDir dir;
        const int status = QvTest::RunSelf("EngineStartChild.ReportsTheSetStopEvents", "QV_ENGINE_STOP_PROBE=1",
                                           dir.Path() + "/probe.out", {}, 120);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    Platform::CNamedObject m_ia, m_tlv;
};

TEST_F(EngineStartTest, TheStoredShutdownReason)
{
    struct Case {
        const char* what;
        bool shutDown;
        int reason;
        const wchar_t* stored;
    } cases[] = {{"plain stop", false, 0, L"0"},
                 {"after ShutDown", true, 0, L"2"},
                 {"given reason", false, 5, L"5"},
                 {"given reason after ShutDown", true, 5, L"5"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(1, Initialize(1));
        // Started afresh each time: a stopped engine publishes again.
        EXPECT_EQ(0, RunActNow(L"none"));
        if (c.shutDown) {
            ShutDown();
            EXPECT_EQ(-1, RunActNow(L"none"));
        }
        EXPECT_EQ(1, StopRulewright(c.reason));
        EXPECT_EQ(c.stored, Profile(L"SHUTDOWN_REASON"));
        EXPECT_EQ(-1, RunActNow(L"none"));
    }
    EXPECT_EQ(std::vector<std::wstring>(4, L"STOPPED"), States());
}

TEST_F(EngineStartTest, AFailedStartAsksForTheStopAndTheStopStoresTwo)
{
    SetProcMgrFactory([](bool service) { return new CTestProcMgr(service, true, true); });
    EXPECT_EQ(0, Initialize(1));
    EXPECT_TRUE(WaitLog("[InitializeRulewright] ScriptEngine failed to initialize correctly"));
    EXPECT_EQ(1, SetInAnotherProcess());
    // The failed manager waits for the stop: a second start reports the failure too.
    EXPECT_EQ(0, Initialize(1));
    EXPECT_TRUE(WaitLog("[StartScriptEngine] The engine's last start failed: stop it first"));
    EXPECT_EQ(1, StopRulewright(0));
    EXPECT_EQ(L"2", Profile(L"SHUTDOWN_REASON"));
    EXPECT_EQ(std::vector<std::wstring>{L"STOPPED"}, States());
    // The next start is a fresh one.
    SetProcMgrFactory([](bool service) { return new CTestProcMgr(service, true); });
    EXPECT_EQ(1, Initialize(1));
    EXPECT_EQ(0, RunActNow(L"none"));
}

TEST_F(EngineStartTest, AStartWithoutAManagerFails)
{
    SetProcMgrFactory([](bool) { return static_cast<CProcMgr*>(nullptr); });
    EXPECT_EQ(0, Initialize(1));
    EXPECT_TRUE(WaitLog("[StartScriptEngine] Failed to create the process manager"));
    EXPECT_EQ(1, StopRulewright(0));
}

// A manager whose Init waits until the test lets it go.
class CSlowProcMgr : public CTestProcMgr {
public:
    CSlowProcMgr(bool service, std::atomic<bool>& entered, std::atomic<bool>& release)
        : CTestProcMgr(service, true), m_entered(entered), m_release(release)
    {
    }
    unsigned short Init() override
    {
        m_entered = true;
        WaitUntil([this] { return m_release.load(); });
        return CTestProcMgr::Init();
    }

private:
    std::atomic<bool>& m_entered;
    std::atomic<bool>& m_release;
};

TEST_F(EngineStartTest, AStopDuringTheStartStopsTheEngineItMakes)
{
    std::atomic<bool> entered{false}, release{false};
    SetProcMgrFactory([&](bool service) { return new CSlowProcMgr(service, entered, release); });
    SetEngineStopWaitMs(5000);
    int started = -1, stopped = -1;
    std::thread starter([&] { started = Initialize(1); });
    ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
    std::thread stopper([&] { stopped = StopRulewright(0); });
    // The stop has begun (its state went out) before the start goes on.
    EXPECT_TRUE(WaitUntil([] { return !States().empty(); }));
    std::this_thread::sleep_for(50ms);
    release = true;
    starter.join();
    stopper.join();
    EXPECT_EQ(1, started);
    EXPECT_EQ(1, stopped);
    // Nothing is left running or unreachable.
    EXPECT_EQ(-1, RunActNow(L"none"));
    EXPECT_TRUE(WaitLog("---- System Stopped ----"));
    EXPECT_EQ(0u, Count(Logged(), "Some Threads Did Not Complete"));
    SetProcMgrFactory([](bool service) { return new CTestProcMgr(service, true); });
    EXPECT_EQ(1, Initialize(1));
    EXPECT_EQ(0, RunActNow(L"none"));
}

TEST_F(EngineStartTest, ARestartedEngineStillGetsProcessNotifications)
{
    // Process starts are watched for only while a mapping wants them; its
    // action's stored document keeps the action alive through the router's start.
    SaveMappedAction(L"starts", "return 1", L"PROCESS_CREATED");
    auto document = boost::make_shared<Vaultrow::CSecureFile>(L"file.lua");
    const unsigned char code[] = "return 1";
    QVN::_QvnTM written{};
    document->Write(code, sizeof(code) - 1, &written);
    document->SetType(std::wstring(L"lua"));
    document->SetStage(std::wstring(L"production"));
    document->SetCrc(std::wstring());
    document->SetVersion(std::wstring());
    document->SetActionID(std::wstring(L"starts"));
    ASSERT_TRUE(Factory().GetSecureFileDAO()->Save(document));
    ASSERT_EQ(1, Initialize(1));
    ASSERT_EQ(1, StopRulewright(0));
    ASSERT_EQ(1, Initialize(1));
    const std::size_t before = Count(Logged(), "Received the Process Created Event");
    // Spawned, not forked: a fork of this many threads can inherit a lock
    // another thread held and hang before its exec.
    pid_t child = -1;
    char program[] = "/bin/true";
    char* argv[] = {program, nullptr};
    ASSERT_EQ(0, ::posix_spawn(&child, program, nullptr, nullptr, argv, environ));
    ASSERT_EQ(child, ::waitpid(child, nullptr, 0));
    EXPECT_TRUE(WaitLog("Received the Process Created Event", before + 1));
}

TEST_F(EngineStartTest, ARestartAfterAKeptScriptThreadRunsScriptsOnTheNewThreads)
{
    ASSERT_EQ(1, Initialize(1));
    ASSERT_TRUE(RunBlocking("stuck"));
    EXPECT_EQ(1, StopRulewright(0));
    EXPECT_TRUE(WaitLog("still runs: its object is kept"));
    ASSERT_EQ(1, Initialize(1));
    // The kept thread ends its script and its loop, but stays unreaped.
    ASSERT_TRUE(Release("stuck"));
    ASSERT_TRUE(WaitUntil([this] { return Pool().NumberofActiveScripts(nullptr) == 0; }));
    EXPECT_TRUE(RunBlocking("after"));
    EXPECT_TRUE(Release("after"));
    // Reaping the old manager leaves the new engine's threads in the pool.
    EXPECT_TRUE(WaitUntil([] { return CKeptThreads::Reap() == 0; }));
    EXPECT_TRUE(RunBlocking("late"));
    EXPECT_TRUE(Release("late"));
}

// The other process of ShutDownSetsOnlyTheEventOfItsMode: its exit code
// says which stop events it found set.
TEST(EngineStartChild, ReportsTheSetStopEvents)
{
    if (!std::getenv("QV_ENGINE_STOP_PROBE"))
        GTEST_SKIP() << "runs as the child of EngineStartTest.ShutDownSetsOnlyTheEventOfItsMode";
    int set = 0;
    Platform::CNamedObject ia, tlv;
    if (Platform::OpenNamedEvent(L"STOP_IA_SERVICE_EVENT", ia) == Platform::ERROR_SUCCESS &&
        Platform::WaitForOne(ia, 0) == Platform::WAIT_OBJECT_0)
        set |= 1;
    if (Platform::OpenNamedEvent(L"STOP_TLV_SERVICE_EVENT", tlv) == Platform::ERROR_SUCCESS &&
        Platform::WaitForOne(tlv, 0) == Platform::WAIT_OBJECT_0)
        set |= 2;
    std::fflush(nullptr);
    ::_exit(set);
}

TEST_F(EngineStartTest, ShutDownSetsOnlyTheEventOfItsMode)
{
    struct Case {
        int mode;
        int set;
    } cases[] = {{1, 1}, {0, 2}, {2, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(Platform::ERROR_SUCCESS, Platform::ResetNamedEvent(m_ia));
        ASSERT_EQ(Platform::ERROR_SUCCESS, Platform::ResetNamedEvent(m_tlv));
        ASSERT_EQ(1, Initialize(c.mode));
        // Neither set by the start (the test's own handles name the same events).
        EXPECT_EQ(Platform::WAIT_TIMEOUT, Platform::WaitForOne(m_ia, 0));
        EXPECT_EQ(Platform::WAIT_TIMEOUT, Platform::WaitForOne(m_tlv, 0));
        ShutDown();
        EXPECT_EQ(c.set, SetInAnotherProcess());
        StopRulewright(0);
    }
}

TEST_F(EngineStartTest, ASecondStartKeepsTheRunningEngine)
{
    ASSERT_EQ(1, Initialize(1));
    ASSERT_EQ(1, Initialize(1));
    EXPECT_EQ(1u, Count(Logged(), "---- System Started ----"));
    EXPECT_EQ(2u, Count(Logged(), "[InitializeRulewright] version: "));
}

TEST_F(EngineStartTest, AManagerOutlivingTheStopWaitIsKeptNotDeleted)
{
    ASSERT_EQ(1, Initialize(1));
    ASSERT_TRUE(RunBlocking("stuck"));
    SetEngineStopWaitMs(50);
    EXPECT_EQ(1, StopRulewright(0));
    EXPECT_TRUE(WaitLog("Some Threads Did Not Complete"));
    EXPECT_TRUE(WaitLog("[StopScriptEngine] The process manager still runs: its object is kept"));
    EXPECT_GE(CKeptThreads::Count(), 1u);
    ASSERT_TRUE(Release("stuck"));
    EXPECT_TRUE(WaitUntil([] { return CKeptThreads::Reap() == 0; }));
}

TEST_F(EngineStartTest, TheScriptThreadStopEventReleasesItsWaitersAndIsResetAgain)
{
    StopAllPolicyRuntimeThreads(); // without the event: nothing happens
    Platform::CNamedObject stop;
    ASSERT_EQ(Platform::ERROR_SUCCESS, Platform::CreateNamedEvent(L"STOP_007_SCRIPT_THREAD_EVENT", true, false, stop));
    std::atomic<uint32_t> waited{0};
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        waited = Platform::WaitForOne(stop, 20000);
        done = true;
    });
    // A set and reset reaches only who waits at that moment: repeat until the waiter is reached.
    EXPECT_TRUE(WaitUntil([&] {
        StopAllPolicyRuntimeThreads();
        return done.load();
    }));
    waiter.join();
    EXPECT_EQ(Platform::WAIT_OBJECT_0, waited.load());
    EXPECT_EQ(Platform::WAIT_TIMEOUT, Platform::WaitForOne(stop, 0));
}

TEST_F(EngineStartTest, LuaCPathIsReportedNeverChanged)
{
    const char* before = std::getenv("LUA_CPATH");
    const std::string saved = before ? before : "";
    for (const char* value : {static_cast<const char*>(nullptr), "/opt/x/?.so", "/opt/x/?.so;;"}) {
        if (value)
            ::setenv("LUA_CPATH", value, 1);
        else
            ::unsetenv("LUA_CPATH");
        EXPECT_EQ(1, CheckAndAdjustEnv());
        const char* after = std::getenv("LUA_CPATH");
        EXPECT_EQ(value ? std::string(value) : "<unset>", after ? std::string(after) : "<unset>");
    }
    if (before)
        ::setenv("LUA_CPATH", saved.c_str(), 1);
    else
        ::unsetenv("LUA_CPATH");
    EXPECT_TRUE(WaitLog("[CheckAndAdjustEnv] LUA_CPATH is not set"));
    // The line carries the value and nothing after it.
    const std::string logged = Logged();
    for (const std::string value : {"/opt/x/?.so", "/opt/x/?.so;;"}) {
        const std::string line = "[CheckAndAdjustEnv] No need to adjust LUA_CPATH: " + value;
        const std::size_t at = logged.find(line + "\n") != std::string::npos ? logged.find(line + "\n")
                                                                             : logged.find(line + "\r\n");
        EXPECT_NE(std::string::npos, at) << value << "\n" << logged;
    }
}

} // namespace
