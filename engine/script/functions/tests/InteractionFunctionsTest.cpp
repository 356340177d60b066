// The user-interaction and restart script functions from real Lua chunks:
// their messages and argument shifts, what reaches the host's callbacks,
// boxes whose host never answers or whose script is cancelled, the tray
// program test against a real process, and the restart request acted on by
// a real script thread after its results were stored.
#include "engine/script/functions/tests/ScriptFunctionHost.h"

#include "dataaccess/Script.h"
#include "tests/support/RecordingPowerControl.h"
#include "utilities/ProcessUtils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <future>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using QvTest::CRun;
using QvTest::U8;
using Platform::PowerAction;

// Every host callback call as one line, from any thread.
struct CInteractionCalls {
    std::mutex lock;
    std::vector<std::string> lines;
    void Add(const std::string& line)
    {
        std::lock_guard<std::mutex> guard(lock);
        lines.push_back(line);
    }
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::string> out;
        out.swap(lines);
        return out;
    }
};
CInteractionCalls g_interactionCalls;

std::string Txt(const wchar_t* text) { return text ? U8(text) : "<null>"; }
std::string Num(unsigned long v) { return std::to_string(v); }

long InteractionRemediate(const wchar_t* a, const wchar_t* b, unsigned int c, unsigned int d)
{
    g_interactionCalls.Add("3 " + Txt(a) + "|" + Txt(b) + "|" + Num(c) + "|" + Num(d));
    return 31;
}
long InteractionNotification(unsigned int code, const wchar_t* a, const wchar_t* b)
{
    g_interactionCalls.Add("5 " + Num(code) + "|" + Txt(a) + "|" + Txt(b));
    return 51;
}
long InteractionMessageBox(unsigned int a, const wchar_t* b, const wchar_t* c, unsigned int d, unsigned int* answer)
{
    g_interactionCalls.Add("6 " + Num(a) + "|" + Txt(b) + "|" + Txt(c) + "|" + Num(d));
    *answer = 6;
    return 61;
}
long InteractionDialog(unsigned int a, const wchar_t* b, const wchar_t* c, unsigned int d, unsigned int e, int f,
               const wchar_t* g, const wchar_t* h, const wchar_t* i, unsigned int* answer)
{
    g_interactionCalls.Add("9 " + Num(a) + "|" + Txt(b) + "|" + Txt(c) + "|" + Num(d) + "|" + Num(e) + "|" + std::to_string(f) + "|" +
                Txt(g) + "|" + Txt(h) + "|" + Txt(i));
    *answer = 2;
    return 91;
}
// A host that leaves the answer alone.
long SilentMessageBox(unsigned int, const wchar_t*, const wchar_t*, unsigned int, unsigned int*) { return 1; }

HostCallbacks InteractionRecording()
{
    HostCallbacks c;
    c.remediateNotify = &InteractionRemediate;
    c.notification = &InteractionNotification;
    c.messageBox = &InteractionMessageBox;
    c.dialog = &InteractionDialog;
    return c;
}

// A host that holds the box until the test opens the gate, then writes a
// late answer through the pointer it was given.
struct CGate {
    std::mutex lock;
    std::condition_variable changed;
    int entered = 0, returned = 0;
    bool open = false;

    void Hold(unsigned int* answer, const wchar_t* title)
    {
        std::unique_lock<std::mutex> guard(lock);
        ++entered;
        changed.notify_all();
        changed.wait(guard, [&] { return open; });
        *answer = 9;
        (void)U8(title); // the texts must still be there
        ++returned;
        changed.notify_all();
    }
    bool WaitFor(int& counter, int n)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(30), [&] { return counter >= n; });
    }
    bool WaitAllReturned()
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(30), [&] { return returned >= entered; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> guard(lock);
        open = true;
        changed.notify_all();
    }
};
CGate* g_gate = nullptr;

long HeldMessageBox(unsigned int, const wchar_t* title, const wchar_t*, unsigned int, unsigned int* answer)
{
    g_gate->Hold(answer, title);
    return 0;
}
long HeldDialog(unsigned int, const wchar_t* title, const wchar_t*, unsigned int, unsigned int, int, const wchar_t*,
                const wchar_t*, const wchar_t*, unsigned int* answer)
{
    g_gate->Hold(answer, title);
    return 0;
}

class InteractionFunctionsTest : public QvTest::CFunctionTest {
protected:
    void SetUp() override
    {
        QvTest::CFunctionTest::SetUp();
        g_interactionCalls.Take();
    }
    void TearDown() override
    {
        if (g_gate) {
            // Let a held helper finish before its gate goes away.
            g_gate->Open();
            EXPECT_TRUE(g_gate->WaitAllReturned());
            delete g_gate;
            g_gate = nullptr;
        }
        QvTest::CFunctionTest::TearDown();
    }
    // Runs the chunk on another thread, so that a box that never ends fails
    // the test instead of hanging it.
    CRun RunBounded(QvTest::CFunctionHost& host, const std::string& code)
    {
        auto run = std::async(std::launch::async, [&] { return host.Run(code); });
        if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the script is still waiting for the host";
            g_gate->Open();
        }
        return run.get();
    }
};

struct Case {
    const char* code;
    const char* results;
    std::vector<std::string> calls;
    std::vector<std::string> lines;
};

TEST_F(InteractionFunctionsTest, CountsTypesAndWhatReachesTheHost)
{
    Repo().SetPolicy(L"ACTION_PLC", L"DEFAULT_DIALOG_TIMEOUT", 45);
    const std::string n = "ERROR [ST2 CScriptThread::";
    const Case cases[] = {
        // Notifications: title "Notification" unless given; -1 as unsigned.
        {"_Notify('hi')", "", {"5 4294967295|Notification|hi"}, {}},
        {"_Notify('hi', 'Title')", "", {"5 4294967295|Title|hi"}, {}},
        {"return select('#', _Notify('a', 'b', 'c'))", "0", {}, {n + "Notify] Invalid number of parameters"}},
        {"_Notify()", "", {}, {n + "Notify] Invalid number of parameters"}},
        // The title pop fails on the table, and so does the text pop after it.
        {"_Notify('x', {})", "", {"5 4294967295|Notification|"},
         {n + "Notify] title is not a string", n + "Notify] text is not a string"}},
        // Message boxes: the host's answer, an integer.
        {"return _MsgBox('hi')", "6", {"6 4294967295|Notification|hi|0"}, {}},
        {"return _MsgBox('hi', 'T')", "6", {"6 4294967295|T|hi|0"}, {}},
        {"return select('#', _MsgBox('a', 'b', 'c'))", "0", {}, {n + "MsgBox] Invalid number of parameters"}},
        {"return _MsgBox(nil)", "6", {"6 4294967295|Notification||0"}, {n + "MsgBox] text is not a string"}},
        // Dialogs: one button means "OK", an empty second label and default 1.
        {"return _Dialog('T', 'X', 1, 60)", "2", {"9 4294967295|T|X|60|1|0|OK||"}, {}},
        {"return _Dialog('T', 'X', 1, 60, 2, 0, 'Go', 'Stop')", "2", {"9 4294967295|T|X|60|1|0|Go||"}, {}},
        {"return _Dialog('T', 'X', 2, 0)", "2", {"9 4294967295|T|X|300|1|0|OK|CANCEL|"}, {}},
        {"return _Dialog('T', 'X', 2, -5, 3)", "2", {"9 4294967295|T|X|300|1|0|OK|CANCEL|"}, {}},
        {"return _Dialog('T', 'X', 2, 10, 0, 5)", "2", {"9 4294967295|T|X|10|1|1|OK|CANCEL|"}, {}},
        {"return _Dialog('T', 'X', 2, 10, 2, 0, 'Yes', 'No')", "2", {"9 4294967295|T|X|10|2|0|Yes|No|"}, {}},
        {"return _Dialog('T', 'X', 2, 10, 2, 1, 'A')", "2", {"9 4294967295|T|X|10|2|1|A|CANCEL|"}, {}},
        {"return _Dialog('T', 'X', 2, 10, 2, 0, '', '')", "2", {"9 4294967295|T|X|10|2|0|OK|CANCEL|"}, {}},
        // A time-out that is no number keeps the policy's; then every pop
        // meets the value one place further on.
        {"return _Dialog('T', 'X', 2, 'soon')", "2", {"9 4294967295|2|soon|45|1|0|OK||"},
         {n + "Dialog] nTimeout is not an int", n + "Dialog] noOfButtons is not an int"}},
        // Every pop meets the last table: all defaults, one button.
        {"return _Dialog('T', 'X', 2, 10, {}, {}, {}, {})", "2", {"9 4294967295|||45|1|0|OK||"},
         {n + "Dialog] button2 is not a string", n + "Dialog] button1 is not a string",
          n + "Dialog] bTopmost is not an int", n + "Dialog] nDefButton is not an int",
          n + "Dialog] nTimeout is not an int", n + "Dialog] noOfButtons is not an int",
          n + "Dialog] text is not a string", n + "Dialog] title is not a string"}},
        {"return select('#', _Dialog('T', 'X', 1))", "0", {}, {n + "Dialog] Invalid number of parameters"}},
        {"return select('#', _Dialog('T', 'X', 1, 1, 1, 1, 'a', 'b', 'c'))", "0", {},
         {n + "Dialog] Invalid number of parameters"}},
        // Remediation: 't' is refused as nType and taken as the vendor.
        {"_RemediateNotify('n', 'v', 3, 7)", "", {"3 n|v|3|7"}, {}},
        {"_RemediateNotify('n', 'v', 't', 7)", "", {"3 v|t|0|7"}, {n + "RemediateNotify] nType is not an int"}},
        {"_RemediateNotify('n', 'v', 3)", "", {}, {n + "RemediateNotify] Invalid number of parameters"}},
        // The tray test takes no argument; the restart at most one.
        {"return select('#', _IsSysTrayAppRunning(1))", "0", {},
         {n + "IsSysTrayAppRunning] Invalid number of parameters"}},
        {"return select('#', _Reboot(2, 3))", "0", {}, {n + "Reboot] Invalid number of parameters"}},
        // This thread has no queue: the request is refused there, not lost silently.
        {"_Reboot('soon')", "", {},
         {n + "Reboot] uFlags is not an int", "ERROR [ScriptThread::InsertMsg] m_pQueue is NULL."}},
    };
    SetHostCallbacks(InteractionRecording());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        QvTest::CFunctionHost& host = Host();
        NewLines();
        const CRun r = host.Run(c.code);
        EXPECT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.results, c.results);
        EXPECT_EQ(g_interactionCalls.Take(), c.calls);
        EXPECT_EQ(NewErrors(), c.lines);
        EXPECT_TRUE(host.logger.m_errors.empty()) << host.logger.m_errors.front();
    }
}

TEST_F(InteractionFunctionsTest, WithoutCallbacksOrAnAnswerTheScriptGetsZeroAndALine)
{
    const std::string n = "ERROR [ST2 CScriptThread::";
    const Case cases[] = {
        {"_Notify('hi') return 'went on'", "went on", {}, {n + "Notify] no notification callback: nothing shown"}},
        {"return _MsgBox('hi')", "0", {}, {n + "MsgBox] no message-box callback: the answer is 0"}},
        {"return _Dialog('T', 'X', 1, 5)", "0", {}, {n + "Dialog] no dialog callback: the answer is 0"}},
        {"_RemediateNotify('n', 'v', 1, 2) return 'went on'", "went on", {},
         {n + "RemediateNotify] no remediation callback: nothing reported"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        QvTest::CFunctionHost& host = Host();
        NewLines();
        const CRun r = host.Run(c.code);
        EXPECT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.results, c.results);
        EXPECT_EQ(NewErrors(), c.lines);
    }

    // A host that returns without setting the answer: 0, and nothing to complain of.
    HostCallbacks silent;
    silent.messageBox = &SilentMessageBox;
    SetHostCallbacks(silent);
    QvTest::CFunctionHost& host = Host();
    NewLines();
    const CRun r = host.Run("return _MsgBox('hi')");
    EXPECT_EQ(r.results, "0");
    EXPECT_EQ(NewErrors(), std::vector<std::string>{});
}

TEST_F(InteractionFunctionsTest, AHostThatNeverAnswersGivesZeroAfterThePolicyTimeOutAndFinishesLater)
{
    g_gate = new CGate;
    HostCallbacks held;
    held.messageBox = &HeldMessageBox;
    SetHostCallbacks(held);
    Repo().SetPolicy(L"ACTION_PLC", L"DEFAULT_DIALOG_TIMEOUT", 1);
    QvTest::CFunctionHost& host = Host();
    NewLines();

    const CRun r = RunBounded(host, "return _MsgBox('hi', 'Held')");
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.results, "0");
    EXPECT_TRUE(g_gate->WaitFor(g_gate->entered, 1));
    EXPECT_EQ(NewErrors(), std::vector<std::string>{"ERROR [ST2 CScriptThread::MsgBox] no answer from the host "
                                                    "within 6 seconds; the answer is 0"});

    // The host answers after the script has gone on: its texts and answer
    // are still its own to use (ASan watches).
    m_host.reset();
    g_gate->Open();
    EXPECT_TRUE(g_gate->WaitFor(g_gate->returned, 1));
}

TEST_F(InteractionFunctionsTest, ACancelEndsTheWaitForADialogAtOnce)
{
    g_gate = new CGate;
    HostCallbacks held;
    held.dialog = &HeldDialog;
    SetHostCallbacks(held);
    QvTest::CFunctionHost& host = Host();
    NewLines();

    // The dialog's own time-out is 300 seconds: only the cancel can end this wait in time.
    std::thread canceller([&] {
        if (g_gate->WaitFor(g_gate->entered, 1))
            host.thread->SetCancelScript(true);
    });
    const CRun r = RunBounded(host, "return _Dialog('Held', 'X', 2, 300)");
    canceller.join();
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.results, "0");
    EXPECT_EQ(NewErrors(), std::vector<std::string>{"ERROR [ST2 CScriptThread::Dialog] the script was cancelled "
                                                    "while the host showed the box; the answer is 0"});
}

// A process whose program file is named Traylamp, ended with the object.
class CTraylamp {
public:
    explicit CTraylamp(const std::string& folder)
    {
        const std::string program = folder + "/Traylamp";
        std::filesystem::copy_file("/bin/sleep", program, std::filesystem::copy_options::overwrite_existing);
        std::string seconds = "120";
        char* argv[] = {const_cast<char*>(program.c_str()), seconds.data(), nullptr};
        if (posix_spawn(&m_pid, program.c_str(), nullptr, nullptr, argv, environ) != 0)
            m_pid = 0;
    }
    ~CTraylamp() { Stop(); }
    void Stop()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = 0;
    }
    bool Started() const { return m_pid > 0; }

private:
    pid_t m_pid = 0;
};

TEST_F(InteractionFunctionsTest, TheTrayIsLookedForOnlyWhenTheHostReportedItUp)
{
    QvTest::CFunctionHost& host = Host();
    auto running = [&] {
        const CRun r = host.Run("local v = _IsSysTrayAppRunning() return type(v) .. ' ' .. v");
        EXPECT_TRUE(r.ok) << r.error;
        return r.results;
    };
    // Without the test's tray the answer is 0, unless another program
    // named Traylamp runs on this machine (a tray test's) and is found:
    // that is looked at before and after the call, which is made again
    // when it changed meanwhile.
    auto expectWithoutOurs = [&](const char* what) {
        for (int attempt = 0; attempt < 50; ++attempt) {
            const bool other = UTILS::FindProcessByName(L"Traylamp") != 0;
            const std::string answer = running();
            if (other == (UTILS::FindProcessByName(L"Traylamp") != 0)) {
                EXPECT_EQ(answer, other ? "number 1" : "number 0") << what;
                return;
            }
        }
        ADD_FAILURE() << what << ": other Traylamp programs kept starting and ending";
    };
    SetSysTrayStatus(1);
    expectWithoutOurs("reported up, but no such process");

    CTraylamp tray(Root());
    ASSERT_TRUE(tray.Started());
    EXPECT_EQ(running(), "number 1");
    for (int status : {0, 2, -1}) {
        SetSysTrayStatus(status);
        EXPECT_EQ(running(), "number 0") << status;
    }
    SetSysTrayStatus(1);
    tray.Stop();
    expectWithoutOurs("the tray has ended");
}

// Each script runs on a real thread whose power control records; the
// recording notes how many power requests had been made when the run's
// results were stored.
TEST_F(InteractionFunctionsTest, RebootIsCarriedOutByTheThreadAfterTheResultsAreStored)
{
    QvTest::CRecordingPowerControl power;
    std::mutex lock;
    std::vector<std::size_t> callsWhenStored;
    CScriptThread* thread = nullptr;
    QvTest::CScriptTestManager& manager = Manager([&](CScriptThread& t) {
        thread = &t;
        t.SetPowerControl(&power);
        t.SetRecorder([&](ScriptRunOutcome&&) {
            std::lock_guard<std::mutex> guard(lock);
            callsWhenStored.push_back(power.Calls().size());
        });
    });
    ASSERT_NE(thread, nullptr);

    struct Step {
        const char* code;
        std::size_t callsAfter;
    };
    const Step steps[] = {
        {"_Reboot() return 'asked'", 1},       // the default flags 2: restart
        {"_Reboot(2, 3)", 1},                  // queues nothing
        {"_Reboot(1)", 2},                     // power off
        {"_Reboot('soon')", 3},                // a wrong type keeps 2
        {"_Reboot(0)", 4},                     // end the session
        {"_Reboot(64)", 4},                    // asks for nothing this layer does: refused
    };
    int runs = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.code);
        const std::string code = step.code;
        const auto script = boost::make_shared<Vaultrow::CScript>(
            L"A1", 1, L"name", L"A1-s1", L"s.lua", reinterpret_cast<const unsigned char*>(code.data()),
            static_cast<int>(code.size()), L"crc", L"attr", 0, 0, L"", L"D", L"1.0", 0.0, 0, 0);
        ASSERT_TRUE(thread->run(script));
        ASSERT_TRUE(manager.WaitForCompletes(++runs));
        // Requests are handled in order: the next step's wait also covers
        // a request this one should not have made.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (power.Calls().size() < step.callsAfter && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(power.Calls().size(), step.callsAfter);
    }
    // Let the last refused request drain before reading the totals.
    const std::string last = "return 1";
    ASSERT_TRUE(thread->run(boost::make_shared<Vaultrow::CScript>(
        L"A1", 1, L"name", L"A1-s1", L"s.lua", reinterpret_cast<const unsigned char*>(last.data()),
        static_cast<int>(last.size()), L"crc", L"attr", 0, 0, L"", L"D", L"1.0", 0.0, 0, 0)));
    ASSERT_TRUE(manager.WaitForCompletes(++runs));

    EXPECT_EQ(power.Calls(), (std::vector<PowerAction>{PowerAction::Reboot, PowerAction::PowerOff,
                                                       PowerAction::Reboot, PowerAction::EndSession}));
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(callsWhenStored, (std::vector<std::size_t>{0, 1, 1, 2, 3, 4, 4}))
        << "each restart request waits until its run is recorded";
    EXPECT_NE(Logged().find("[ScriptThread::Shutdown] Refused uFlags = '40'"), std::string::npos);
}

} // namespace
