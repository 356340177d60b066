// The script thread on real threads under a test manager, with real Lua
// contexts: running, recording (through the seam, or into a real encrypted
// database), cancelling, clearing the context, messages, the restart request
// and stopping. Scripts report their progress through files in the test's
// root folder.
#include "engine/script/ScriptThread.h"

#include "dataaccess/DAOFactory.h"
#include "engine/messages/Messages.h"
#include "engine/messages/MsgQueue.h"
#include "engine/script/LuaScriptContext.h"
#include "engine/script/ScriptLocalData.h"
#include "engine/script/ScriptResultRecorder.h"
#include "engine/tests/ScriptTestManager.h"
#include "platform/text/Utf.h"
#include "engine/tests/AgentMachineTest.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RecordingPowerControl.h"
#include "engine/folders/EngineFolders.h"
#include "tests/support/Text.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using QvTest::CScriptTestManager;
using Vaultrow::CScript;

using QvTest::U8;

// Checks the condition, then sleeps 5 ms, for up to 20 seconds. The condition is evaluated at
// least once, and false comes back only after a failed check past the deadline, so a state reached
// just in time still counts.
bool ThreadEventually(const std::function<bool()>& condition)
{
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// What the recording seam was handed, in order.
class CThreadRecorded {
public:
    // The returned function holds this object by pointer, so no run may record through it after
    // the object is gone. It is called on the script thread, while the test reads through Runs.
    CScriptThread::Recorder Seam(std::function<void()> onRecord = nullptr)
    {
        return [this, onRecord](ScriptRunOutcome&& outcome) {
            // Called before the lock is taken, so the callback sees the state from before this run
            // is stored and could call Runs without blocking on the same mutex.
            if (onRecord)
                onRecord();
            std::lock_guard<std::mutex> lock(m_lock);
            m_runs.push_back(std::move(outcome));
        };
    }
    // Returns a copy made under the lock, because a reference would let the test read the vector
    // while the script thread appends to it.
    std::vector<ScriptRunOutcome> Runs() const
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_runs;
    }

private:
    // Mutable so that the const reader Runs can lock it too.
    mutable std::mutex m_lock;
    std::vector<ScriptRunOutcome> m_runs;
};

// A power control whose restart blocks until released.
class CBlockingPowerControl : public QvTest::CRecordingPowerControl {
public:
    // Reports its arrival, then parks the calling thread until Release. The call is added to the
    // recorded calls after the wait, so Calls stays empty while the restart is held.
    Platform::PowerResult Reboot() override
    {
        {
            std::unique_lock<std::mutex> lock(m_gate);
            m_entered = true;
            m_changed.notify_all();
            // The predicate covers both orders: if Release came first, the wait returns at once.
            // The flag is not set back, so later restarts pass straight through.
            m_changed.wait(lock, [this] { return m_released; });
        }
        return QvTest::CRecordingPowerControl::Reboot();
    }
    // Returns true at once if the restart has already been entered, because the flag stays set;
    // gives false after 20 seconds without one.
    bool WaitEntered()
    {
        std::unique_lock<std::mutex> lock(m_gate);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [this] { return m_entered; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(m_gate);
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_gate;
    std::condition_variable m_changed;
    bool m_entered = false;
    bool m_released = false;
};

class ScriptThreadTest : public QvTest::CAgentMachineTest {
protected:
    void SetUp() override
    {
        QvTest::CAgentMachineTest::SetUp();
        // A default level for the tests. As the file is read at the first record, a test can still
        // replace it by calling Configure before anything is logged.
        Configure("DEBUG");
        PrepareAgentMachine();
    }
    // The manager and its thread go first, while the folders they work with are still set; the
    // engine folders are then put back to an empty set, and the base class cleans up last. A test
    // that stops the manager itself must null m_manager, or it would be stopped a second time
    // here.
    void TearDown() override
    {
        if (m_manager) {
            EXPECT_TRUE(CScriptTestManager::StopAndDelete(m_manager));
        }
        m_manager = nullptr;
        SetEngineAgentFolders(Platform::CAgentFolders());
        QvTest::CAgentMachineTest::TearDown();
    }

    // Read at the first record.
    void Configure(const std::string& level) { WriteLevelConfig(level); }

    // One script thread "ST2" under a running manager; `setup` runs before
    // the thread starts.
    CScriptThread* Start(const std::function<void(CScriptThread&)>& setup)
    {
        CScriptThread* created = nullptr;
        // The callback works through references to this function's locals, so it has to have run
        // before Start returns. It yields 0 when AddThread returns 1, and 1 otherwise.
        m_manager = new CScriptTestManager(1, [&](CScriptTestManager& manager) -> unsigned short {
            created = new CScriptThread(L"ST2", &manager);
            // Runs before the thread is handed to the manager, so the recorder, power control or
            // memory cap is in place before the first script or message. A null setup leaves the
            // thread as constructed, which makes it record into the database.
            if (setup)
                setup(*created);
            return manager.AddThread(created) == 1 ? 0 : 1;
        });
        // An EXPECT, because the ASSERT macros return without a value and cannot be used in a
        // function that returns a pointer.
        EXPECT_TRUE(m_manager->StartAndWait());
        return created;
    }
    CScriptThread* StartWithSeam(CThreadRecorded& recorded)
    {
        return Start([&](CScriptThread& t) { t.SetRecorder(recorded.Seam()); });
    }

    // The sequence number goes into both the script id and the file name: action "act" with 1
    // gives "act-s1" and "script1.lua". That file name is what Lua errors show, as in [string
    // "script1.lua"]:2. The code is passed with its length, not as a terminated string.
    static boost::shared_ptr<CScript> Script(const std::string& code, const std::wstring& actionId = L"act",
                                             int seq = 1, const std::wstring& localData = L"")
    {
        return boost::make_shared<CScript>(actionId, seq, L"name", actionId + L"-s" + std::to_wstring(seq),
                                           L"script" + std::to_wstring(seq) + L".lua",
                                           reinterpret_cast<const unsigned char*>(code.data()),
                                           static_cast<int>(code.size()), L"crc", L"attr", L"", 0, 0, 0, localData,
                                           actionId, L"1.0", QVN::_QvnTM{}, 0.0, 0, 0);
    }

    // Runs one script and waits for the thread to be free again.
    bool RunAndWait(CScriptThread* thread, const boost::shared_ptr<CScript>& script,
                    std::chrono::milliseconds bound = std::chrono::seconds(20))
    {
        // Taken before the run starts, since a short script may complete before the wait begins.
        // Waiting for one more than this count lets a test call the function repeatedly.
        const int before = m_manager->m_completes.load();
        // If run refuses the script, the wait is skipped; there would be no completion to wait
        // for.
        return thread->run(script) && m_manager->WaitForCompletes(before + 1, bound);
    }

    // Lua text of a path (a long bracket keeps it verbatim).
    std::string LuaPath(const std::string& name) const { return "[==[" + Root() + "/" + name + "]==]"; }
    // Lua lines that write a marker file.
    std::string Mark(const std::string& name) const
    {
        // The do block keeps f out of the following code, and the closing newline lets more Lua be
        // appended directly. As the mark takes one line, it shifts the line numbers of what
        // follows by one.
        return "do local f = io.open(" + LuaPath(name) + ", 'w') f:write('1') f:close() end\n";
    }
    // Lua lines that wait, line by line, until the test writes the file.
    std::string AwaitFile(const std::string& name) const
    {
        // Opening for reading gives nil until Touch creates the file, so the loop spins without
        // sleeping and holds the script at a known point.
        return "while true do\n"
               "  local f = io.open(" +
               LuaPath(name) +
               ", 'r')\n"
               "  if f then f:close() break end\n"
               "end\n";
    }
    bool Exists(const std::string& name) const { return std::filesystem::exists(Root() + "/" + name); }
    void Touch(const std::string& name) const { QvTest::WriteFileBytes(Root() + "/" + name, "1"); }

    // Reads the files afresh on each call, so it can be polled while the script thread is still
    // logging.
    std::string Logged() const
    {
        std::string text;
        for (const std::string& name : Files("out"))
            text += Read(name);
        return text;
    }
    bool LoggedLine(const std::string& part) const { return Logged().find(part) != std::string::npos; }
    // A whole line of the log, exactly.
    bool HasLine(const std::string& line) const
    {
        // Splits at newlines and drops one trailing carriage return, so "a\r\nb" is compared as
        // "a" and then "b". Unlike LoggedLine, a line with extra text before or after does not
        // match.
        const std::string text = Logged();
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            // The last line may have no newline yet; it then runs to the end of the text, and the
            // step below moves start past the end and ends the loop.
            if (end == std::string::npos)
                end = text.size();
            std::string current = text.substr(start, end - start);
            if (!current.empty() && current.back() == '\r')
                current.pop_back();
            if (current == line)
                return true;
            start = end + 1;
        }
        return false;
    }

    // Null until Start has run, and again after the manager was stopped; TearDown relies on this.
    CScriptTestManager* m_manager = nullptr;
};

TEST_F(ScriptThreadTest, RunsAreRecordedIntoTheDatabase)
{
    auto& factory = CBedrockSingleton<Vaultrow::CDAOFactory>::Instance();
    // No recorder is set, so the outcome takes the thread's own way into the database.
    CScriptThread* thread = Start(nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_GT(thread->GetFunctionEntries().size(), 0u);

    struct Case {
        const char* name;
        std::string code;
        std::string result;
        int errorCode, status;
    };
    // Return values are joined as text, so 'ok' and 5 give "ok5". Status 2 goes with error code 0
    // and status 3 with any other code, even when the script returned normally after
    // _SetErrorCode(7). A Lua error replaces the code the script set: 7 becomes -1005. Level 0 in
    // error('late', 0) leaves out the file and line prefix.
    const Case cases[] = {
        {"success", "return 'ok', 5", "ok5", 0, 2},
        {"Lua error", "local x = 1\nerror('boom')", "EXECUTION ERROR: [string \"script1.lua\"]:2: boom", -1005, 3},
        {"syntax error", "return 'a' +", "SYNTAX ERROR: [string \"script1.lua\"]:1: unexpected symbol near '<eof>'",
         -1005, 3},
        {"_SetErrorCode then success", "_SetErrorCode(7)\nreturn 'done'", "done", 7, 3},
        {"_SetErrorCode then failure", "_SetErrorCode(7)\nerror('late', 0)", "EXECUTION ERROR: late", -1005, 3},
        {"UTF-8 result", "return 'caf\xC3\xA9 \xF0\x9F\x98\x80'", "caf\xC3\xA9 \xF0\x9F\x98\x80", 0, 2},
        // Kept as text, as it always was: a bad byte becomes U+FFFD, a NUL ends it.
        {"bad UTF-8 and a NUL", "return 'a\xFF" "b', 'c\\0d'", "a\xEF\xBF\xBD" "bc", 0, 2},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new action id for each case, act0 to act6, so the run count and the queue length
        // checked below are both 1. Afterwards n is the number of cases, which must equal the
        // number of completions.
        const std::wstring id = L"act" + std::to_wstring(n++);
        ASSERT_TRUE(factory.GetActionDAO()->Save(boost::make_shared<Vaultrow::CAction>(
            id, L"name", L"0 * * * *", 1, L"file.lua", L"crc", QVN::_QvnTM{0, 0, 0, 1, 1, 2025, 3},
            QVN::_QvnTM{0, 0, 0, 1, 1, 2025, 3}, 1, 1, 0, 0, L"1.0", L"Y")));
        const boost::shared_ptr<CScript> script =
            Script(c.code, id, 1,
                   L"<ScriptLocalData><Data Name=\"Event\" Value=\"logon\"/><Data Name=\"k\" "
                   L"Value=\"v\"/></ScriptLocalData>");
        // The script's row has to exist before the run, whose result is then read back through the
        // DAO and not from this object.
        ASSERT_TRUE(factory.GetScriptDAO()->Save(script));

        ASSERT_TRUE(RunAndWait(thread, script));

        const auto stored = factory.GetScriptDAO()->GetScript(id, 1);
        ASSERT_TRUE(stored);
        EXPECT_EQ(U8(stored->GetResult().c_str()), c.result);
        EXPECT_EQ(stored->GetErrorCode(), c.errorCode);
        EXPECT_EQ(stored->GetRunCount(), 1);
        // The pending event is consumed by the run; the rest stays.
        const std::string localData = U8(stored->GetLocalData().c_str());
        EXPECT_NE(localData.find("Name=\"Event\" Value=\"\""), std::string::npos) << localData;
        EXPECT_NE(localData.find("Name=\"k\" Value=\"v\""), std::string::npos) << localData;
        const auto action = factory.GetActionDAO()->GetAction(id);
        ASSERT_TRUE(action);
        EXPECT_EQ(action->GetActionStatus(), c.status);
        EXPECT_EQ(factory.GetScriptResultQueueDAO()->GetScriptResultQueueList(0, id).size(), 1u);
        EXPECT_FALSE(thread->IsInUse());
    }
    // One completion for each case, the failing scripts included.
    EXPECT_EQ(m_manager->m_completes.load(), n);
}

// Results up to the limit are recorded whole, in the script's row and the
// upload queue; one byte more fails the run with the sizes as its result,
// and the next action runs and records as usual.
TEST_F(ScriptThreadTest, ResultsUpToTheLimitAreRecordedWholeAndOneByteMoreFailsTheRun)
{
    auto& factory = CBedrockSingleton<Vaultrow::CDAOFactory>::Instance();
    CScriptThread* thread = Start(nullptr);
    ASSERT_NE(thread, nullptr);
    constexpr std::size_t kLimit = LuaScriptContext::kDefaultResultLimit;
    static_assert(kLimit % (1u << 20) == 0, "the script below returns whole MiB");
    // Many references to one string: the script's own memory stays small.
    const std::string manyRefs = "local s = string.rep('x', 1048576)\n"
                                 "local t = {}\n"
                                 "for i = 1, " + std::to_string(kLimit >> 20) + " do t[i] = s end\n";
    struct Case {
        const wchar_t* id;
        std::string code;
        int errorCode, status;
    };
    // The order matters: "next" comes last to show that the same thread still runs and records
    // after a refused result.
    const Case cases[] = {
        {L"atLimit", manyRefs + "return unpack(t)", 0, 2},
        {L"overLimit", manyRefs + "t[#t + 1] = 'y'\nreturn unpack(t)", -1005, 3},
        {L"next", "return 'next'", 0, 2},
    };
    const std::string refused = "RESULT ERROR: the script returned " + std::to_string(kLimit + 1) +
                                " bytes of results, more than the " + std::to_string(kLimit) +
                                " bytes a run may return";
    for (const Case& c : cases) {
        SCOPED_TRACE(U8(c.id));
        ASSERT_TRUE(factory.GetActionDAO()->Save(boost::make_shared<Vaultrow::CAction>(
            c.id, L"name", L"0 * * * *", 1, L"file.lua", L"crc", QVN::_QvnTM{0, 0, 0, 1, 1, 2025, 3},
            QVN::_QvnTM{0, 0, 0, 1, 1, 2025, 3}, 1, 1, 0, 0, L"1.0", L"Y")));
        const boost::shared_ptr<CScript> script = Script(c.code, c.id);
        ASSERT_TRUE(factory.GetScriptDAO()->Save(script));
        // Moving 64 MiB about takes seconds under ThreadSanitizer (the
        // shadow of every buffer), and more on a loaded machine.
        ASSERT_TRUE(RunAndWait(thread, script, std::chrono::minutes(5)));

        const auto stored = factory.GetScriptDAO()->GetScript(c.id, 1);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->GetErrorCode(), c.errorCode);
        const auto action = factory.GetActionDAO()->GetAction(c.id);
        ASSERT_TRUE(action);
        EXPECT_EQ(action->GetActionStatus(), c.status);
        const auto queued = factory.GetScriptResultQueueDAO()->GetScriptResultQueueList(0, c.id);
        // Must stop the test on failure, because the entry at index 0 is read below.
        ASSERT_EQ(queued.size(), 1u);
        // Compared, never printed: a failure must not write 64 MiB.
        const std::string& result = stored->GetResultUtf8();
        EXPECT_TRUE(queued[0]->GetResultUtf8() == result);
        if (c.status == 3) {
            // The cut bounds what a failed comparison prints. The expected texts are shorter than
            // 200 bytes, so equality here still means that the whole result is equal.
            EXPECT_EQ(result.substr(0, 200), refused);
        } else if (std::wstring(c.id) == L"atLimit") {
            // Size and content are checked apart, so a failure prints two numbers and not the
            // result itself.
            EXPECT_EQ(result.size(), kLimit);
            EXPECT_EQ(result.find_first_not_of('x'), std::string::npos);
        } else {
            EXPECT_EQ(result.substr(0, 200), "next");
        }
    }
    const std::string log = Logged();
    EXPECT_TRUE(LoggedLine("ERROR [Thread:ST2] " + refused)) << log.substr(0, 4096);
    // The first and the last occurrence are the same, so there is just one. With none, both
    // searches would give npos and also be equal, which is why the presence is checked first.
    EXPECT_EQ(log.find(refused), log.rfind(refused)) << "one line for the refusal";
    // The whole result is recorded; the log keeps its head and its length.
    EXPECT_TRUE(LoggedLine("... (" + std::to_string(kLimit) + " bytes)"));
    // The log stays below 1 MiB although a result at the limit passed through, so that result was
    // not written out in full.
    EXPECT_LT(log.size(), 1u << 20);
}

// A script's local data goes to the database and back within the script's
// memory cap (4 MiB here, for speed; 64 MiB in the field): three values of
// 1.2 MiB are recorded and read back in the next run; a fourth is refused
// (a pcall sees why) and the run goes on. A row an older agent left past the
// cap loads: its values are read, replaced by no more, and deleted, and the
// run's changes are recorded.
TEST_F(ScriptThreadTest, LocalDataWithinTheCapIsRecordedAndOldDataPastItStillLoads)
{
    constexpr std::size_t kCap = 4u << 20;
    auto& factory = CBedrockSingleton<Vaultrow::CDAOFactory>::Instance();
    CScriptThread* thread = Start([](CScriptThread& t) { t.SetMemoryCap(kCap); });
    ASSERT_NE(thread, nullptr);
    // 1228800 bytes each: three make 3686400, below the cap of 4194304, and four make 4915200. The
    // old values are 921600 bytes each, so five make 4608000.
    constexpr std::size_t kValue = 1200u << 10; // three fit the cap, four do not
    constexpr std::size_t kOld = 900u << 10;    // five pass it
    static_assert(3 * kValue < kCap && 4 * kValue > kCap && 5 * kOld > kCap, "the sizes below");
    std::string old = "<ScriptLocalData>";
    // Each value is filled with its own digit, v1 with '1' up to v5 with '5', so a mixed-up or
    // altered value shows in the check of the stored row.
    for (char i = '1'; i <= '5'; ++i)
        old += std::string("<Data Name=\"v") + i + "\" Value=\"" + std::string(kOld, i) + "\"/>";
    old += "</ScriptLocalData>";
    // The old row must be past the cap, or the third case would not test loading such data.
    ASSERT_GT(old.size(), kCap);

    // A value as the store must then hold it: `length` times `fill` (0: absent).
    struct Stored {
        const char* name;
        char fill;
        std::size_t length;
    };
    // The cases build on each other: the second "fill" has no starting data of its own and reads
    // what the first one left in the row.
    struct Case {
        const wchar_t* id;
        const std::string* start; // the row's local data; null: what the run before left
        std::string code;
        std::string result; // its beginning
        std::vector<Stored> stored;
    };
    // The sizes in the expected refusal count the XML text as well: 35 bytes for the root's two
    // tags and 25 for the markup of each one-letter entry. Three entries take 3 * 1228800 + 110 =
    // 3686510 bytes, and a fourth would make 4 * 1228800 + 135 = 4915335.
    const std::string v = std::to_string(kValue);
    // The scripts drop large strings and collect garbage between steps to stay within their memory
    // cap. In the old row, v2 is replaced by a value of the same length and accepted; v3 with one
    // byte more is refused, and so is a new entry, even an empty one. Deleting v4 works. The
    // result is "921600,false,false".
    const Case cases[] = {
        {L"fill",
         nullptr,
         "local s = string.rep('x', " + v +
             ")\n"
             "_LocalPut('a', s) _LocalPut('b', s) _LocalPut('c', s)\n"
             "local ok, err = pcall(_LocalPut, 'd', s)\n"
             "return tostring(ok) .. ' ' .. err",
         "false _LocalPut: value \"d\" not stored: the script's local data would take " +
             std::to_string(4 * kValue + 135) + " bytes, more than its memory cap of " + std::to_string(kCap) +
             " bytes (it takes " + std::to_string(3 * kValue + 110) + " now)",
         {{"a", 'x', kValue}, {"b", 'x', kValue}, {"c", 'x', kValue}, {"d", 0, 0}}},
        {L"fill",
         nullptr,
         "local r = {}\n"
         "for _, c in ipairs({'a', 'b', 'c'}) do\n"
         "  local v = _LocalGet(c) r[#r + 1] = #v .. (v:find('[^x]') and '?' or c) v = nil\n"
         "  collectgarbage()\n"
         "end\n"
         "return table.concat(r, ',')",
         v + "a," + v + "b," + v + "c",
         {{"a", 'x', kValue}, {"b", 'x', kValue}, {"c", 'x', kValue}}},
        {L"old",
         &old,
         "local v = _LocalGet('v1') local r = {#v} v = nil collectgarbage()\n"
         "_LocalPut('v2', string.rep('y', " +
             std::to_string(kOld) +
             ")) collectgarbage()\n"
             "r[#r + 1] = tostring((pcall(_LocalPut, 'v3', string.rep('y', " +
             std::to_string(kOld + 1) +
             ")))) collectgarbage()\n"
             "r[#r + 1] = tostring((pcall(_LocalPut, 'new', '')))\n"
             "_LocalDelete('v4')\n"
             "return table.concat(r, ',')",
         std::to_string(kOld) + ",false,false",
         {{"v1", '1', kOld}, {"v2", 'y', kOld}, {"v3", '3', kOld}, {"v4", 0, 0}, {"v5", '5', kOld}, {"new", 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(U8(c.id));
        // Null the first time an id comes up, and the row is then made. For the second "fill" the
        // row exists and is used with its stored local data.
        boost::shared_ptr<CScript> script = factory.GetScriptDAO()->GetScript(c.id, 1);
        if (!script) {
            ASSERT_TRUE(factory.GetActionDAO()->Save(boost::make_shared<Vaultrow::CAction>(
                c.id, L"name", L"0 * * * *", 1, L"file.lua", L"crc", QVN::_QvnTM{0, 0, 0, 1, 1, 2025, 3},
                QVN::_QvnTM{0, 0, 0, 1, 1, 2025, 3}, 1, 1, 0, 0, L"1.0", L"Y")));
            script = Script(c.code, c.id);
            if (c.start)
                script->SetLocalDataUtf8(*c.start);
            ASSERT_TRUE(factory.GetScriptDAO()->Save(script));
            // Read back so that the run starts from what the database returns, not from the object
            // just built; for the old row this is the load past the cap.
            script = factory.GetScriptDAO()->GetScript(c.id, 1);
            ASSERT_TRUE(script);
        }
        // The row as the scheduler reads it, with this case's code.
        script->SetScriptCode(reinterpret_cast<const unsigned char*>(c.code.data()), static_cast<int>(c.code.size()));
        ASSERT_TRUE(RunAndWait(thread, script, std::chrono::minutes(2)));

        const auto stored = factory.GetScriptDAO()->GetScript(c.id, 1);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->GetErrorCode(), 0) << stored->GetResultUtf8().substr(0, 1000);
        EXPECT_EQ(stored->GetResultUtf8().substr(0, c.result.size()), c.result);
        const CScriptLocalData data(stored->GetLocalDataUtf8());
        ASSERT_TRUE(data.IsUsable());
        // The size the store counts must agree with the length of the text in the row, since the
        // cap is checked against that count.
        EXPECT_EQ(data.Size(), stored->GetLocalDataUtf8().size());
        for (const Stored& want : c.stored) {
            std::string_view got;
            // A length of 0 stands for an absent entry: the lookup must then return false and the
            // view stay empty, which also satisfies the two checks after it.
            EXPECT_EQ(data.GetUtf8(want.name, got), want.length != 0) << want.name;
            EXPECT_EQ(got.size(), want.length) << want.name;
            EXPECT_EQ(got.find_first_not_of(want.fill), std::string_view::npos) << want.name;
        }
    }
}

TEST_F(ScriptThreadTest, CancelledLoopStopsRecordsNothingAndTheNextRunIsNotAborted)
{
    CThreadRecorded recorded;
    CScriptThread* thread = StartWithSeam(recorded);
    ASSERT_TRUE(thread->run(Script(Mark("started") + "local n = 0\nwhile true do\n  n = n + 1\nend\n")));
    // Cancelling has to hit a script that is already running, so the test waits for its marker
    // first.
    ASSERT_TRUE(ThreadEventually([&] { return Exists("started"); }));
    EXPECT_TRUE(thread->IsInUse());

    thread->SetCancelScript(true);
    EXPECT_TRUE(thread->IsCancelled());
    // A cancelled run still counts as completed, so the manager's count can be used to wait for it
    // although nothing is recorded.
    ASSERT_TRUE(m_manager->WaitForCompletes(1)) << "the loop did not stop";
    EXPECT_FALSE(thread->IsInUse());
    EXPECT_TRUE(recorded.Runs().empty()) << "a cancelled run records nothing";
    EXPECT_TRUE(LoggedLine("ERROR [Thread:ST2] EXECUTION ERROR: LuaHookCallback: Abort requested!")) << Logged();
    EXPECT_TRUE(LoggedLine("[ScriptThread::SetCancelScript] Cancelling the script"));

    // Un-cancelled, the same context runs the next script to its end.
    thread->SetCancelScript(false);
    // The script has several lines so that an abort request left over in the context would have
    // room to stop it before the return.
    ASSERT_TRUE(RunAndWait(thread, Script("local a = 1\nlocal b = 2\nreturn 'after'")));
    const auto runs = recorded.Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].result, "after");
    EXPECT_EQ(runs[0].errorCode, 0);
    EXPECT_EQ(runs[0].errorSource, 0);
    EXPECT_EQ(U8(runs[0].threadName), "ST2");
    EXPECT_EQ(U8(runs[0].actionId), "act");
    EXPECT_EQ(runs[0].sequence, 1);
}

TEST_F(ScriptThreadTest, ContextMadeWhileCancelledRunsTheScriptButRecordsNothing)
{
    CThreadRecorded recorded;
    CScriptThread* thread = StartWithSeam(recorded);
    thread->SetCancelScript(true);
    // The cancel request was set before this context existed. The test separates two effects: the
    // new context does not abort the script, while the thread, still cancelled, drops the outcome.
    thread->ResetScriptContext(true);
    ASSERT_TRUE(thread->HasContext());

    ASSERT_TRUE(RunAndWait(thread, Script("local a = 1\nlocal b = 2\n" + Mark("end") + "return 'x'")));
    EXPECT_TRUE(Exists("end")) << "the new context was aborted";
    EXPECT_TRUE(recorded.Runs().empty());

    // Recording resumes as soon as the flag is cleared; no further reset is needed, and the
    // outcome dropped before does not turn up later.
    thread->SetCancelScript(false);
    ASSERT_TRUE(RunAndWait(thread, Script("return 'y'")));
    ASSERT_EQ(recorded.Runs().size(), 1u);
    EXPECT_EQ(recorded.Runs()[0].result, "y");
}

TEST_F(ScriptThreadTest, RebootQueuedDuringARunActsAfterTheResultsAreWritten)
{
    QvTest::CRecordingPowerControl power;
    CThreadRecorded recorded;
    // Starts at -1 so that a recorder that was not called differs from one called before any
    // restart, which stores 0.
    std::atomic<int> callsWhenRecorded{-1};
    CScriptThread* thread = Start([&](CScriptThread& t) {
        t.SetPowerControl(&power);
        t.SetRecorder(recorded.Seam([&] { callsWhenRecorded = static_cast<int>(power.Calls().size()); }));
    });
    // Two files steer the run: "started" tells the test that the script is running, and "go" lets
    // it finish. The restart request is queued between them, so it surely arrives during the run.
    ASSERT_TRUE(thread->run(Script(Mark("started") + AwaitFile("go") + "return 'done'")));
    ASSERT_TRUE(ThreadEventually([&] { return Exists("started"); }));

    // As _Reboot does from inside the script.
    EXPECT_EQ(thread->InsertMsg(boost::make_shared<CMsgReboot>(2)), 0);
    Touch("go");
    ASSERT_TRUE(m_manager->WaitForCompletes(1));
    // Polled, because the completion is reported without a promise that the restart request has
    // been handled by then.
    ASSERT_TRUE(ThreadEventually([&] { return power.Calls().size() == 1; }));
    EXPECT_EQ(callsWhenRecorded.load(), 0) << "the restart came before the results were written";
    EXPECT_EQ(power.Calls()[0], Platform::PowerAction::Reboot);
    ASSERT_EQ(recorded.Runs().size(), 1u);
    EXPECT_EQ(recorded.Runs()[0].result, "done");
    EXPECT_TRUE(ThreadEventually([&] { return LoggedLine("INFO  [ScriptThread::Shutdown] Rebooting computer."); }))
        << Logged();
}

TEST_F(ScriptThreadTest, MessagesOtherThanTheRestartRequestAreTakenAndIgnored)
{
    // The lines counted below do not appear at the default DEBUG level. The new level has to be
    // written before the thread logs its first record.
    Configure("TRACE");
    QvTest::CRecordingPowerControl power;
    CThreadRecorded recorded;
    CScriptThread* thread = Start([&](CScriptThread& t) {
        t.SetPowerControl(&power);
        t.SetRecorder(recorded.Seam());
    });
    EXPECT_EQ(thread->InsertMsg(boost::make_shared<CMsgLogon>(true)), 0);
    EXPECT_EQ(thread->InsertMsg(boost::make_shared<CMsgPowerEvent>(7u, 0L)), 0);
    EXPECT_EQ(thread->InsertMsg(boost::make_shared<CMsgAgentStartup>(0)), 0);
    // Queued last, so that its power request serves as the sign that the thread has worked through
    // the messages before it. Flags 0 ask for the end of the session.
    EXPECT_EQ(thread->InsertMsg(boost::make_shared<CMsgReboot>(0)), 0);
    ASSERT_TRUE(ThreadEventually([&] { return power.Calls().size() == 1; }));
    EXPECT_EQ(power.Calls()[0], Platform::PowerAction::EndSession);
    EXPECT_TRUE(ThreadEventually([&] {
        return Count(Logged(), "[CScriptThread::ProcessMsg] Not processing msg") >= 3;
    })) << Logged();
    // Entering and leaving for each of the three.
    EXPECT_EQ(Count(Logged(), "[CScriptThread::ProcessMsg] Not processing msg"), 6u);
    EXPECT_TRUE(recorded.Runs().empty());

    // Ignored messages and a handled request leave the thread able to take a script.
    ASSERT_TRUE(RunAndWait(thread, Script("return 'still runs'")));
    EXPECT_EQ(recorded.Runs().size(), 1u);
}

TEST_F(ScriptThreadTest, ShutdownFlagsChooseThePowerRequestOrAreRefused)
{
    struct Case {
        unsigned int flags;
        bool ok;
        std::vector<Platform::PowerAction> calls;
        const char* logged;
    };
    using Platform::PowerAction;
    // A single flag or 0 logs its own text; other values are logged in hexadecimal, so 0x1a
    // appears as '1a'. Flags 6, which is 4 with 2, still choose the restart. Flags 3, which joins
    // 1 and 2, and 0x1a are refused without a power request.
    const Case cases[] = {
        {0, true, {PowerAction::EndSession}, "INFO  [ScriptThread::Shutdown] Logging off user."},
        {1, true, {PowerAction::PowerOff}, "INFO  [ScriptThread::Shutdown] Shutting down computer."},
        {2, true, {PowerAction::Reboot}, "INFO  [ScriptThread::Shutdown] Rebooting computer."},
        {8, true, {PowerAction::PowerOff}, "INFO  [ScriptThread::Shutdown] Powering off computer."},
        {4, true, {PowerAction::EndSession}, "INFO  [ScriptThread::Shutdown] Forcing shutdown."},
        {6, true, {PowerAction::Reboot}, "INFO  [ScriptThread::Shutdown] uFlags = '6'."},
        {3, false, {}, "INFO  [ScriptThread::Shutdown] uFlags = '3'."},
        {0x1a, false, {}, "INFO  [ScriptThread::Shutdown] uFlags = '1a'."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        QvTest::CRecordingPowerControl power;
        // Not started and without a manager: Shutdown is called directly on the test's own thread.
        // The thread object is declared after the power control it points to, so it is destroyed
        // first.
        CScriptThread thread(L"ST0", nullptr);
        thread.SetPowerControl(&power);
        EXPECT_EQ(thread.Shutdown(c.flags), c.ok);
        EXPECT_EQ(power.Calls(), c.calls);
        EXPECT_TRUE(LoggedLine(c.logged)) << Logged();
    }
    // Counted over the log of the whole loop: one refusal for flags 3 and one for 0x1a.
    EXPECT_EQ(Count(Logged(), "ERROR [ScriptThread::Shutdown] Refused uFlags"), 2u) << Logged();

    // A failing request is logged with its reason and reported, nothing more.
    QvTest::CRecordingPowerControl power;
    power.FailWith(Platform::PowerAction::Reboot, "no system bus");
    CScriptThread thread(L"ST0", nullptr);
    thread.SetPowerControl(&power);
    EXPECT_FALSE(thread.Shutdown(2));
    EXPECT_TRUE(LoggedLine("ERROR [ScriptThread::Shutdown] Failed Reboot: no system bus")) << Logged();
}

TEST_F(ScriptThreadTest, SetClearContextDropsGlobalsForTheNextScript)
{
    CThreadRecorded recorded;
    CScriptThread* thread = StartWithSeam(recorded);
    // The scripts run in one thread in this order. The third asks for a clear but still returns
    // "d", because the context is replaced after the run ends. The fourth then finds neither
    // global and returns "nilnil". A request with 0 keeps the context, so the last one returns
    // "a".
    const std::string steps[] = {
        "kept = 'k'\nreturn tostring(kept)",
        "return tostring(kept)",                               // globals live on in the context
        "dropped = 'd'\n_SetClearContext(1)\nreturn tostring(dropped)",
        "return tostring(dropped) .. tostring(kept)",          // a fresh context
        "again = 'a'\n_SetClearContext(0)\nreturn 'x'",
        "return tostring(again)",
    };
    for (const std::string& code : steps)
        ASSERT_TRUE(RunAndWait(thread, Script(code)));
    const auto runs = recorded.Runs();
    ASSERT_EQ(runs.size(), 6u);
    const char* expected[] = {"k", "k", "d", "nilnil", "x", "a"};
    for (std::size_t i = 0; i < runs.size(); ++i)
        EXPECT_EQ(runs[i].result, expected[i]) << "step " << i;
    // One clearing in six runs: the call with 0 must not cause a second.
    EXPECT_EQ(Count(Logged(), "[Thread:ST2] Start clearing up script context"), 1u);
    EXPECT_TRUE(LoggedLine("[Thread:ST2] Successful cleared up script context"));
}

TEST_F(ScriptThreadTest, RunRefusesABusyThreadAndANullScript)
{
    CThreadRecorded recorded;
    CScriptThread* thread = StartWithSeam(recorded);
    const auto before = Clock::now();
    ASSERT_TRUE(thread->run(Script(Mark("started") + AwaitFile("go") + "return 'first'")));
    // The start time is set by run itself, so it lies between the two readings taken around the
    // call.
    EXPECT_GE(thread->GetStartSteady(), before);
    EXPECT_LE(thread->GetStartSteady(), Clock::now());
    ASSERT_TRUE(ThreadEventually([&] { return Exists("started"); }));

    // Refused while the first script is held at "go". The script is dropped, not queued: later
    // only "first" and "third" are recorded.
    EXPECT_FALSE(thread->run(Script("return 'second'")));
    EXPECT_TRUE(LoggedLine("ERROR [ScriptThread::run] Thread in use.")) << Logged();
    // Called while the thread is still busy, yet it must be reported as a null script as well.
    EXPECT_FALSE(thread->run(nullptr));
    EXPECT_TRUE(LoggedLine("ERROR [ScriptThread::run] NULL script.")) << Logged();
    EXPECT_EQ(U8(thread->GetScript()->GetScriptFilename().c_str()), "script1.lua");

    Touch("go");
    ASSERT_TRUE(m_manager->WaitForCompletes(1));
    ASSERT_TRUE(RunAndWait(thread, Script("return 'third'")));
    const auto runs = recorded.Runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].result, "first");
    EXPECT_EQ(runs[1].result, "third");
}

TEST_F(ScriptThreadTest, ResetScriptContextWaitsForTheRunningScript)
{
    CThreadRecorded recorded;
    CScriptThread* thread = StartWithSeam(recorded);
    ASSERT_TRUE(thread->run(Script("local t = {}\n" + Mark("started") + AwaitFile("go") +
                                   "t.x = 'kept'\nreturn t.x")));
    ASSERT_TRUE(ThreadEventually([&] { return Exists("started"); }));

    // Set after ResetScriptContext returns, so it stays false as long as the call is blocked by
    // the running script.
    std::atomic<bool> reset{false};
    std::thread resetter([&] {
        thread->ResetScriptContext(true);
        reset = true;
    });
    // Gives a reset that does not wait time to finish and be noticed. A slow machine can hide such
    // a fault here but cannot make a correct thread fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // An EXPECT on purpose: leaving the test before the join would destroy a joinable std::thread,
    // which ends the whole process.
    EXPECT_FALSE(reset.load()) << "the context was rebuilt under the running script";
    // Must come before the join. The script waits for this file and the resetter waits for the
    // script, so the other order would block for good.
    Touch("go");
    resetter.join();
    ASSERT_TRUE(m_manager->WaitForCompletes(1));
    ASSERT_EQ(recorded.Runs().size(), 1u);
    // The script uses its table t after the wait, so this result also shows that its Lua state
    // outlived the reset request.
    EXPECT_EQ(recorded.Runs()[0].result, "kept");
    EXPECT_TRUE(thread->HasContext());
}

TEST_F(ScriptThreadTest, StopWhileAScriptIsPendingLeavesWithoutRunningIt)
{
    CBlockingPowerControl power;
    CThreadRecorded recorded;
    CScriptThread* thread = Start([&](CScriptThread& t) {
        t.SetPowerControl(&power);
        t.SetRecorder(recorded.Seam());
    });
    // Connected after the thread's own handler, so it runs after it: the
    // thread's loop is held inside the restart until its stop flag is set.
    m_manager->ConnectShutdown([&power] { power.Release(); });

    ASSERT_EQ(thread->InsertMsg(boost::make_shared<CMsgReboot>(2)), 0);
    // From here the thread's loop is known to be inside the restart, so the script handed over
    // next is accepted but cannot be started yet.
    ASSERT_TRUE(power.WaitEntered());
    ASSERT_TRUE(thread->run(Script(Mark("ran") + "return 'no'")));
    EXPECT_TRUE(CScriptTestManager::StopAndDelete(m_manager));
    // Keeps TearDown from stopping the manager again.
    m_manager = nullptr;

    EXPECT_FALSE(Exists("ran"));
    EXPECT_TRUE(recorded.Runs().empty());
    // The held restart did go on after Release and was recorded once; the pending script is the
    // one thing that was left out.
    EXPECT_EQ(power.Calls().size(), 1u);
    EXPECT_TRUE(LoggedLine("INFO  [Thread:ST2] Done thread")) << Logged();
    EXPECT_TRUE(LoggedLine("INFO  [Thread:ST2] Shutting down thread")) << Logged();
}

TEST_F(ScriptThreadTest, ScriptLoggerDecodesUtf8AndWritesLongTextsWhole)
{
    CScriptLogger logger(nullptr, L"ST5");
    // The text is an argument of "%s", so its own "%d" must come out unchanged. The bytes FF and
    // C3 are not valid here, the second because no continuation byte follows it, and each becomes
    // its own U+FFFD.
    logger.Log("%s", "caf\xC3\xA9 \xF0\x9F\x98\x80 bad\xFF\xC3 %d end");
    // 3004 characters in all; the " END" at the tail would be missing if the text were cut to a
    // fixed buffer.
    const std::string longText = std::string(3000, 'x') + " END";
    logger.LogError("%s", longText.c_str());
    logger.Log("%d items", 3);

    const std::string logged = Logged();
    EXPECT_TRUE(HasLine("INFO  [Thread:ST5] caf\xC3\xA9 \xF0\x9F\x98\x80 bad\xEF\xBF\xBD\xEF\xBF\xBD %d end"))
        << logged;
    EXPECT_TRUE(HasLine("ERROR [Thread:ST5] " + longText));
    EXPECT_TRUE(HasLine("INFO  [Thread:ST5] 3 items"));
}

} // namespace
