// The update flow driven by the scheduled client's state callback: what the
// router is told, how the update ends in the library, the failure record
// across attempts, the shut-down after a failure, an engine stop during a
// wait, and the pre-heartbeat refresh. A small router thread answers the
// messages from a real queue; the recording stand-in library answers the
// update exports as each row needs.
#include "engine/messages/MsgQueue.h"
#include "engine/procmgr/RouterPush.h"
#include "Common/tests/ScheduledClientTestSupport.h"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace ScheduledTest;
using RouterTest::Factory;

enum class Answer { Success, Failure, Never };

// Turns a message kind into the name used in the expected lists. The "?" is reached only by a
// value outside the four cases, and would show up as a mismatch in a test.
const char* KindName(HAUL::RouterMessage kind)
{
    switch (kind) {
    case HAUL::MSG_BIN_UPDATE_AVAIL: return "BinUpdateAvail";
    case HAUL::MSG_LOAD_ACTIONS: return "LoadActions";
    case HAUL::MSG_UPDATE_AVAIL: return "UpdateAvail";
    case HAUL::MSG_NO_UPDATE: return "NoUpdate";
    }
    return "?";
}

// What the flow pushed, recorded as it pushes (before the callback can
// return), whenever the router takes it from the queue.
class CPushLog {
public:
    void Add(HAUL::RouterMessage kind)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_pushed.push_back(KindName(kind));
    }
    // Returns a copy made under the lock, so a test can compare it while the flow goes on pushing
    // from another thread.
    std::vector<std::string> Pushed()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_pushed;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_pushed.clear();
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_pushed;
};

// The engine's own push into that queue, each push recorded.
HAUL::RouterPush PushInto(CMsgQueue& queue, CPushLog& log)
{
    // Both objects are captured by reference and must outlive the last push. The entry is logged
    // before the message is queued, so it is there by the time a router can answer.
    return [&queue, &log](HAUL::RouterMessage kind) {
        log.Add(kind);
        return UpdateMessages::PushUpdateMessage(&queue, kind);
    };
}

// Takes the messages from its queue as the router does and answers them.
class CStandInRouter {
public:
    explicit CStandInRouter(Answer answer) : m_answer(answer), m_thread([this] { Run(); }) {}
    ~CStandInRouter()
    {
        // The order matters: Run leaves its loop only when Pop returns nothing, which Stop brings
        // about. Joining first would wait forever.
        m_queue.Stop();
        m_thread.join();
    }
    CMsgQueue* Queue() { return &m_queue; }

private:
    void Run()
    {
        while (auto message = m_queue.Pop()) {
            if (auto bin = boost::dynamic_pointer_cast<CMsgBinUpdateAvail>(message)) {
                // The message is dropped without a signal, which to the flow looks like a router
                // that does not respond.
                if (m_answer == Answer::Never)
                    continue;
                // The answer is set before the event is signalled, since the flow may read it as
                // soon as it wakes.
                bin->SetPaused(m_answer == Answer::Success);
                bin->GetCompletionEvent()->signalEvent();
            } else if (auto load = boost::dynamic_pointer_cast<CMsgLoadActions>(message)) {
                // Other kinds, such as NoUpdate and UpdateAvail, fall through both tests and are
                // just taken off the queue.
                load->GetCompletionEvent()->signalEvent();
            }
        }
    }

    // Members are built in the order of declaration. The thread stays last, because Run uses the
    // answer and the queue as soon as it starts.
    const Answer m_answer;
    CMsgQueue m_queue;
    std::thread m_thread;
};

class UpdateFlowTest : public CScheduledClientTest {
protected:
    void SetUp() override
    {
        CScheduledClientTest::SetUp();
        // A unit of one millisecond turns the 240-unit wait for the router into about a quarter of
        // a second.
        HAUL::SetWaitUnitForTests(std::chrono::milliseconds(1));
        // Replaces the real shut-down. Besides counting, it notes whether EndApplyUpdate was
        // already in the call log at that moment, which is how the order of the two is checked
        // later.
        HAUL::SetShutdownForTests([this] {
            ++m_shutdowns;
            m_endBeforeShutdown = Called("EndApplyUpdate(");
        });
        ASSERT_EQ(ScheduleOnFixture(Map({})), 1);
        // The id is read from the recorded InitClient call, so it must be fetched before the reset
        // below empties the log. After that the log holds only what the test itself causes.
        m_id = FirstId();
        Fixture<void (*)()>("FixtureReset")();
    }
    void UseRouter(CStandInRouter& router)
    {
        // Clears the record first, so that each router in a loop of rows is compared with its own
        // pushes only. The router has to stay alive while this push is installed.
        m_pushes.Clear();
        HAUL::SetRouterPush(PushInto(*router.Queue(), m_pushes));
    }
    void Script(const char* name, int result) { Fixture<void (*)(const char*, int)>("FixtureScript")(name, result); }
    static std::string Entry(const wchar_t* key)
    {
        const auto entry = Factory().GetUserProfileEntryDAO()->GetUserProfileEntry(QVN::basic_stringex<wchar_t>(key));
        // "(none)" keeps a missing entry apart from an empty one, which the tables expect after a
        // success.
        return entry ? U8(std::wstring(entry->GetValue())) : "(none)";
    }
    static void SetEntry(const wchar_t* key, const std::wstring& value)
    {
        ASSERT_TRUE(Factory().GetUserProfileEntryDAO()->Save(boost::make_shared<Vaultrow::CUserProfileEntry>(
            QVN::basic_stringex<wchar_t>(key), QVN::basic_stringex<wchar_t>(value))));
    }
    // "EndApplyUpdate(<state>)" calls, or "" when none.
    std::string EndCalls()
    {
        // The states are joined without a separator, so the result also shows the number of calls:
        // "0" is exactly one call, while a second one with state 1 would give "01". For
        // "EndApplyUpdate(7,2)" the prefix is 17 characters and the bracket is at 18, leaving the
        // one character "2".
        std::string ends;
        const std::string calls = Calls();
        const std::string prefix = "EndApplyUpdate(" + std::to_string(m_id) + ",";
        for (std::size_t at = calls.find(prefix); at != std::string::npos; at = calls.find(prefix, at + 1))
            ends += calls.substr(at + prefix.size(), calls.find(')', at) - at - prefix.size());
        return ends;
    }
    static int Count(const std::string& text, const std::string& what)
    {
        int n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }

    int m_id = -1;
    CPushLog m_pushes;
    // Atomic because the hook runs on whichever thread the flow runs on, and one test drives the
    // flow from a thread of its own.
    std::atomic<int> m_shutdowns{0};
    std::atomic<bool> m_endBeforeShutdown{false};
};

TEST_F(UpdateFlowTest, NoUpdateStoresTheServerVariablesAndTellsTheRouterOnce)
{
    // A plain queue with no router thread is enough, as this path waits for no answer. The test
    // takes the message out itself.
    CMsgQueue queue;
    HAUL::SetRouterPush(PushInto(queue, m_pushes));
    Fixture<void (*)(const wchar_t*, const wchar_t*)>("FixtureServerVariable")(L"DeviceID", L"dev-52");
    EXPECT_EQ(OnStateChange(m_id, HAUL_MF_CHK_CRC_NO_NEED_UPDATE_SUCCESS, L""), 1);
    EXPECT_EQ(Entry(L"DeviceID"), "dev-52");
    // Asserted before Pop, which would wait on an empty queue.
    ASSERT_EQ(queue.Size(), 1);
    EXPECT_TRUE(boost::dynamic_pointer_cast<CMsgNoUpdate>(queue.Pop()));
    EXPECT_TRUE(Logged("CheckCRC is successful without any new update"));
    EXPECT_EQ(EndCalls(), "");
}

TEST_F(UpdateFlowTest, UpdateTable)
{
    // storedZip and storedCount are the record left by earlier attempts. A failure of u1.zip after
    // old.zip with 2 starts again at 1; after u1.zip with 2 it is the third, so the update is
    // ended with state 2 and the record cleared. State 0 keeps the update for another attempt and
    // 1 follows success. A silent router ends the update with 0, but the count stays at 1 and no
    // NoUpdate is sent. Without binaries the router's consent is not needed, so Never still
    // succeeds.
    const struct {
        const char* name;
        Answer answer;
        int hasBinary;
        int applyResult; // ApplyUpdate(id, 1)
        const wchar_t* storedZip;
        const wchar_t* storedCount;
        std::vector<std::string> messages;
        const char* ends;
        const char* zipAfter;
        const char* countAfter;
    } rows[] = {
        {"applied", Answer::Success, 1, 1, L"u1.zip", L"1", {"BinUpdateAvail", "LoadActions"}, "1", "", "0"},
        {"router refused, new zip", Answer::Failure, 1, 1, L"old.zip", L"2", {"BinUpdateAvail", "NoUpdate"}, "0",
         "u1.zip", "1"},
        {"router silent", Answer::Never, 1, 1, L"u1.zip", L"1", {"BinUpdateAvail"}, "0", "u1.zip", "1"},
        {"third failure abandons", Answer::Failure, 1, 1, L"u1.zip", L"2", {"BinUpdateAvail", "NoUpdate"}, "2", "",
         "0"},
        {"apply failed", Answer::Success, 1, 0, L"", L"0", {"BinUpdateAvail", "NoUpdate"}, "0", "u1.zip", "1"},
        {"without binaries", Answer::Never, 0, 1, L"u1.zip", L"1", {"UpdateAvail", "LoadActions"}, "1", "", "0"},
    };
    // With shut-down turned off, a counted failure is reported to the router as NoUpdate instead.
    // The last check of the test confirms that no row asked for a shut-down.
    SetUpdatePolicy("SHUTDOWN_ON_UPDATE_FAIL", "0");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture<void (*)()>("FixtureReset")();
        Script("HasBinaryUpdate", row.hasBinary);
        Script("ApplyUpdate1", row.applyResult);
        SetEntry(L"UPDATE_ZIP_FILE", row.storedZip);
        SetEntry(L"UPDATE_FAILURE_COUNT", row.storedCount);
        {
            CStandInRouter router(row.answer);
            UseRouter(router);
            EXPECT_EQ(OnStateChange(m_id, HAUL_DOWNLOAD_AVAILABLE_SUCCESS, L"u1.zip"), 1);
            // The push refers to this row's router queue, so it is taken out before the router
            // goes out of scope.
            HAUL::SetRouterPush(nullptr);
            EXPECT_EQ(m_pushes.Pushed(), row.messages);
        }
        EXPECT_EQ(EndCalls(), row.ends) << Calls();
        EXPECT_EQ(Entry(L"UPDATE_ZIP_FILE"), row.zipAfter);
        EXPECT_EQ(Entry(L"UPDATE_FAILURE_COUNT"), row.countAfter);
    }
    EXPECT_EQ(m_shutdowns.load(), 0);
}

TEST_F(UpdateFlowTest, RefusedLockEndsTheCallbackWithoutEndingTheCycle)
{
    CStandInRouter router(Answer::Success);
    UseRouter(router);
    // ApplyUpdate with 0 takes the lock, and here it is refused. The flow must stop there: no look
    // for binaries, no message, and no EndApplyUpdate for a lock it never held. The callback still
    // returns 1.
    Script("ApplyUpdate0", 0);
    EXPECT_EQ(OnStateChange(m_id, HAUL_DOWNLOAD_AVAILABLE_SUCCESS, L"u1.zip"), 1);
    EXPECT_TRUE(Logged("Failed to acquire the lock in callback"));
    EXPECT_EQ(EndCalls(), "");
    EXPECT_FALSE(Called("HasBinaryUpdate("));
    EXPECT_TRUE(m_pushes.Pushed().empty());
}

// A host that does not stop after the shut-down request must not be left
// holding the update lock.
TEST_F(UpdateFlowTest, ShutDownAfterAFailureReleasesTheUpdateFirst)
{
    SetUpdatePolicy("SHUTDOWN_ON_UPDATE_FAIL", "1");
    // Two ways to fail: with 1 the router refuses the binaries, with 0 the router agrees and the
    // library's apply fails.
    for (const int applyResult : {1, 0}) {
        SCOPED_TRACE(applyResult);
        Fixture<void (*)()>("FixtureReset")();
        // The pass before leaves u9.zip with a count of 1. Emptying the name makes this failure
        // the first again; otherwise the second pass would end at 2.
        SetEntry(L"UPDATE_ZIP_FILE", L"");
        Script("ApplyUpdate1", applyResult);
        const int before = m_shutdowns.load();
        {
            // Refused by the router when the apply would succeed, else the apply fails.
            CStandInRouter router(applyResult ? Answer::Failure : Answer::Success);
            UseRouter(router);
            OnStateChange(m_id, HAUL_DOWNLOAD_AVAILABLE_SUCCESS, L"u9.zip");
            HAUL::SetRouterPush(nullptr);
            const auto pushed = m_pushes.Pushed();
            // When the host is about to shut down, the router is not told NoUpdate.
            EXPECT_EQ(std::count(pushed.begin(), pushed.end(), "NoUpdate"), 0);
        }
        EXPECT_EQ(m_shutdowns.load(), before + 1);
        // The flag is written afresh at every shut-down from a call log reset for this pass, so it
        // speaks for this pass alone.
        EXPECT_TRUE(m_endBeforeShutdown.load());
        EXPECT_EQ(EndCalls(), "0");
        EXPECT_EQ(Entry(L"UPDATE_FAILURE_COUNT"), "1");
        EXPECT_EQ(Entry(L"UPDATE_ZIP_FILE"), "u9.zip");
    }
    EXPECT_TRUE(Logged("Shutdown the application due to HAUL Binary Apply Update Failure,the updates will be applied"));
    EXPECT_TRUE(Logged("Shutdown the application due to HAUL Apply Update Failure,the updates will be applied"));
    EXPECT_TRUE(Logged("EndApplyUpdate is successfully in callback"));
}

TEST_F(UpdateFlowTest, EngineStopEndsTheWaitForTheRouter)
{
    // The wait for the router (240 units) outlasts WaitUntil's bound: only
    // the stop ends it in time, and a broken stop fails instead of hanging.
    HAUL::SetWaitUnitForTests(std::chrono::milliseconds(100));
    CStandInRouter router(Answer::Never);
    UseRouter(router);
    std::atomic<bool> returned{false};
    // The callback blocks in its wait for the router, so it runs on its own thread while the test
    // issues the stop. At 100 ms a unit that wait is 24 seconds, against the 20 seconds WaitUntil
    // allows.
    std::thread callback([&] {
        OnStateChange(m_id, HAUL_DOWNLOAD_AVAILABLE_SUCCESS, L"u1.zip");
        returned = true;
    });
    // Waits for the push, so that the stop arrives after the update has begun. EXPECT and not
    // ASSERT: leaving the test with the thread unjoined would terminate the process.
    EXPECT_TRUE(WaitUntil([&] { return !m_pushes.Pushed().empty(); }));
    // The schedule's stop releases the client; its waits end first.
    EXPECT_EQ(StopScheduledDownload(), 4);
    EXPECT_TRUE(WaitUntil([&] { return returned.load(); }));
    callback.join();
    EXPECT_TRUE(Logged("Bin Avail: Didn't Get Notification from Router"));
    // A wait cut short is ended like a silent router: state 0, so the lock is released and the
    // update can be tried again.
    EXPECT_EQ(EndCalls(), "0");
    EXPECT_TRUE(Called("UninitClient("));
}

TEST_F(UpdateFlowTest, PreHeartBeatPushesOnlyChanges)
{
    SetUpdatePolicy("SYNC_INTERVAL", "5");
    SetUpdatePolicy("ProxyPassword", "hb-s3cret");
    // The first look records the proxy settings: a change.
    PreHeartBeat(m_id);
    EXPECT_TRUE(Logged("Pushing new changes at PreHeartBeat to HAUL"));
    EXPECT_TRUE(Logged("PreHeartBeat is successful with new changes"));
    // The policy's 5 reaches the library multiplied by 1000.
    EXPECT_TRUE(Called("SetScheduleDownloadFreq(" + std::to_string(m_id) + ",5000)")) << Calls();
    EXPECT_TRUE(Logged("new context map is:"));
    // The changed context map is written to the log, and the password in it must be masked there.
    EXPECT_FALSE(Logged("hb-s3cret"));

    // Empties the library's call log but not the agent's log. So the second run must add no call
    // at all, while the text counts below cover both runs: one push of changes, two heartbeats.
    Fixture<void (*)()>("FixtureReset")();
    PreHeartBeat(m_id);
    EXPECT_EQ(Calls(), "");
    EXPECT_EQ(Count(Log(), "Pushing new changes at PreHeartBeat"), 1);
    EXPECT_EQ(Count(Log(), "PreHeartBeat for HAULID:" + std::to_string(m_id)), 2);
    EXPECT_TRUE(Logged("PreHeartBeat is successful without any new changes"));
}

TEST_F(UpdateFlowTest, FailureCountFollowsTheZipName)
{
    SetUpdatePolicy("SHUTDOWN_ON_UPDATE_FAIL", "1");
    // The count belongs to a zip name. b.zip starts again at 1 although a.zip had reached 2, and
    // its third failure asks for an abort instead of a shut-down and sets the count back to 0.
    const struct {
        const wchar_t* zip;
        bool shutdown;
        bool abort;
        const char* count;
    } steps[] = {
        {L"a.zip", true, false, "1"},
        {L"a.zip", true, false, "2"},
        {L"b.zip", true, false, "1"}, // a new update starts again
        {L"b.zip", true, false, "2"},
        {L"b.zip", false, true, "0"},
    };
    for (const auto& step : steps) {
        // Both flags start opposite to what the first four steps expect, so CountUpdateFailure has
        // to write each of them.
        bool shutdown = false;
        bool abort = true;
        CountUpdateFailure(step.zip, shutdown, abort);
        EXPECT_EQ(shutdown, step.shutdown) << U8(step.zip);
        EXPECT_EQ(abort, step.abort);
        EXPECT_EQ(Entry(L"UPDATE_FAILURE_COUNT"), step.count);
    }
}

} // namespace
