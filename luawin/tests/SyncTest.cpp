// Events, mutexes, semaphores and process handles as scripts in different
// processes use them: each step runs a chunk in the parent (P) or in a
// forked child (A, B), each with a Lua state of its own.
#include "luawin/tests/LuaHarness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace SysbindTest;

namespace {

// E returns what it was given plus the last error as one more value. It counts with select('#')
// and unpacks with explicit bounds because a nil result would otherwise cut the list short: a
// failed open gives n = 1 and t = {nil, 6}, which must read "nil,6". Its arguments are evaluated
// first, so the error is that of the call inside the brackets.
const char* const kSyncPrelude = "require 'sysbind' function E(...) local n = select('#', ...) local t = {...} "
                             "t[n + 1] = sysbind.GetLastError() return unpack(t, 1, n + 1) end";

// Start and Answer split one Run in two, so that other processes can act while a child waits.
// After a Start, the same child needs its Answer before it gets another chunk, unless a Kill ends
// it.
enum class Do {
    Run,     // run the chunk, compare the answer
    Start,   // send the chunk (a wait), read nothing yet
    Answer,  // read the answer to the chunk started
    Blocked, // the child sleeps in its wait
    Kill,    // SIGKILL: the child dies holding what it holds
};

// Run and Answer compare, so they need a non-null expected text; Run and Start need a chunk. The
// other fields stay null and are not read as text.
struct Step {
    char who;
    Do what;
    const char* chunk;
    const char* expected;
};

// The order of the steps is part of the test: a global set by one chunk, such as e or m, is used
// by later chunks of the same process.
struct Scenario {
    const char* title;
    std::vector<Step> steps;
};

// "%A%" in a chunk stands for child A's process id.
std::string Fill(std::string chunk, pid_t a)
{
    const std::string mark = "%A%";
    // The search begins again at the front after each replacement. It ends because a process id
    // has no percent sign, so no replacement can form a new mark.
    for (std::size_t at; (at = chunk.find(mark)) != std::string::npos;)
        chunk.replace(at, mark.size(), std::to_string(a));
    return chunk;
}

// Each scenario gets a new parent state and two new children, so Lua globals and killed children
// do not carry over to the next one.
void RunScenario(const Scenario& scenario)
{
    CLua parent;
    CLuaChild a, b;
    ASSERT_GT(a.Pid(), 0);
    ASSERT_GT(b.Pid(), 0);
    // Read once before the steps, so that Fill puts in the same number even after a Kill step.
    const pid_t aPid = a.Pid();
    // The three states share no globals, so E has to be defined in each. The prelude returns
    // nothing, hence the empty answer; a load error would show up here as text.
    ASSERT_EQ(parent.Run(kSyncPrelude), "");
    ASSERT_EQ(a.Run(kSyncPrelude), "");
    ASSERT_EQ(b.Run(kSyncPrelude), "");
    int index = 0;
    for (const Step& step : scenario.steps) {
        // The trace names the scenario and the step, counted from 0, in each failure below. Steps
        // without a chunk hold a null pointer, which must not reach std::string.
        SCOPED_TRACE(std::string(scenario.title) + ", step " + std::to_string(index++) + ": " +
                     (step.chunk ? step.chunk : ""));
        // 'P' also lands on child A here, and just the Run case tests for 'P' before using it. The
        // other kinds of step must therefore name A or B.
        CLuaChild& child = step.who == 'B' ? b : a;
        const std::string chunk = step.chunk ? Fill(step.chunk, aPid) : std::string();
        // A wrong answer is an EXPECT, so the remaining steps still run. A chunk that was not sent
        // or a child that never slept is an ASSERT, because the steps after it would then prove
        // nothing.
        switch (step.what) {
        case Do::Run:
            EXPECT_EQ(step.who == 'P' ? parent.Run(chunk) : child.Run(chunk), step.expected);
            break;
        case Do::Start: ASSERT_TRUE(child.Send(chunk)); break;
        case Do::Answer: EXPECT_EQ(child.Answer(), step.expected); break;
        // Without this check the waking call could come before the wait. In the scenario where P
        // sets and at once resets the event, a child not yet asleep would find it reset again: A's
        // wait would end with 258 after its minute, and B's endless one would not return.
        case Do::Blocked: ASSERT_TRUE(WaitUntilBlocked(child.Pid())); break;
        // SIGKILL lets the child release nothing itself, so the others must learn of its end in
        // another way. B's wait for the mutex then ends with 128 and B owns it; B's wait on {e, p}
        // ends with 1, the index of the process handle counted from 0.
        case Do::Kill: child.Kill(); break;
        }
    }
}

} // namespace

class SysbindSync : public CSysbindTest {};

// A wait answers 0 or the index of the signalled handle, 258 when the time is up and 4294967295 on
// failure. Creating an existing name gives a handle and 183, and leaves the object as it was: A
// asks for an auto-reset event that starts set, yet its wait gives 258, and after A is woken P
// still finds the event set. For the mutex, A owns it from its creation, so its own second wait
// passes, and one release still leaves it the owner when it is killed. P's later wait gives 0, as
// 128 is reported once.
TEST_F(SysbindSync, ObjectsWorkAcrossProcesses)
{
    // The semaphore starts at 1 of 2. A takes that one; a release of 3 would pass the maximum and
    // changes nothing (298), a release of 2 returns the former count 0, and then one more is
    // refused. Of the 70 events just the first 64 are looked at, so ev[70] being set goes unseen
    // while ev[5] gives index 4; ev[3] behind a nil is not reached, but gives 2 without the hole.
    // A wait for all takes both objects together: afterwards the event and the semaphore both
    // answer 258.
    const Scenario scenarios[] = {
        {"a shared event; names of another kind",
         {
             {'P', Do::Run, "e = sysbind.CreateEvent(nil, 1, 0, 'Global\\\\Ev') return E(e ~= nil)", "true,0"},
             {'A', Do::Run, "e = sysbind.CreateEvent(nil, 0, 1, 'Ev') return E(e ~= nil)", "true,183"},
             {'A', Do::Run, "return sysbind.WaitForSingleObject(e, 0)", "258"},
             {'B', Do::Run, "e = sysbind.OpenEvent(sysbind.EVENT_ALL_ACCESS, 0, 'Ev') return e ~= nil", "true"},
             {'A', Do::Start, "return sysbind.WaitForSingleObject(e, sysbind.INFINITE)", nullptr},
             {'A', Do::Blocked, nullptr, nullptr},
             {'B', Do::Run, "return sysbind.SetEvent(e)", "1"},
             {'A', Do::Answer, nullptr, "0"},
             {'P', Do::Run, "return sysbind.WaitForSingleObject(e, 0), sysbind.ResetEvent(e), "
                            "sysbind.WaitForSingleObject(e, 0)",
              "0,1,258"},
             {'B', Do::Run, "return E(sysbind.OpenMutex(0, 0, 'Ev'))", "nil,6"},
             {'B', Do::Run, "return E(sysbind.CreateSemaphore(nil, 0, 1, 'Ev'))", "nil,6"},
             {'B', Do::Run, "return E(sysbind.OpenEvent(0, 0, 'Absent'))", "nil,2"},
             {'P', Do::Run, "m = sysbind.CreateMutex(nil, 0) return E(sysbind.SetEvent(m))", "0,6"},
             {'P', Do::Run, "return E(sysbind.ReleaseMutex(e))", "0,6"},
         }},
        {"a set and an at-once reset wake the waiters of the moment",
         {
             {'P', Do::Run, "s = sysbind.CreateEvent(nil, 1, 0, 'STOP_007_SCRIPT_THREAD_EVENT') return s ~= nil",
              "true"},
             {'A', Do::Run, "s = sysbind.OpenEvent(sysbind.SYNCHRONIZE, 0, 'STOP_007_SCRIPT_THREAD_EVENT') "
                            "return s ~= nil",
              "true"},
             {'B', Do::Run, "s = sysbind.OpenEvent(sysbind.SYNCHRONIZE, 0, 'STOP_007_SCRIPT_THREAD_EVENT') "
                            "return s ~= nil",
              "true"},
             {'A', Do::Start, "return sysbind.WaitForSingleObject(s, 60000)", nullptr},
             {'B', Do::Start, "return sysbind.WaitForMultipleObjects({s}, 0, sysbind.INFINITE)", nullptr},
             {'A', Do::Blocked, nullptr, nullptr},
             {'B', Do::Blocked, nullptr, nullptr},
             {'P', Do::Run, "return sysbind.SetEvent(s), sysbind.ResetEvent(s)", "1,1"},
             {'A', Do::Answer, nullptr, "0"},
             {'B', Do::Answer, nullptr, "0"},
             {'A', Do::Run, "return sysbind.WaitForSingleObject(s, 0)", "258"},
         }},
        {"a mutex: 183, not the owner, the owner killed",
         {
             {'A', Do::Run, "m = sysbind.CreateMutex(nil, 1, 'Mx') return E(m ~= nil)", "true,0"},
             {'P', Do::Run, "m = sysbind.CreateMutex(nil, 0, 'Mx') return E(m ~= nil)", "true,183"},
             {'P', Do::Run, "return sysbind.WaitForSingleObject(m, 0)", "258"},
             {'P', Do::Run, "return E(sysbind.ReleaseMutex(m))", "0,288"},
             {'A', Do::Run, "return sysbind.WaitForSingleObject(m, 0), sysbind.ReleaseMutex(m)", "0,1"},
             {'B', Do::Run, "m = sysbind.OpenMutex(sysbind.MUTEX_ALL_ACCESS, 0, 'Mx') return m ~= nil", "true"},
             {'B', Do::Start, "return sysbind.WaitForSingleObject(m, sysbind.INFINITE)", nullptr},
             {'B', Do::Blocked, nullptr, nullptr},
             {'A', Do::Kill, nullptr, nullptr},
             {'B', Do::Answer, nullptr, "128"},
             {'B', Do::Run, "return sysbind.ReleaseMutex(m)", "1"},
             {'P', Do::Run, "return sysbind.WaitForSingleObject(m, 0), sysbind.ReleaseMutex(m)", "0,1"},
         }},
        {"a semaphore counts across processes",
         {
             {'P', Do::Run, "s = sysbind.CreateSemaphore(nil, 1, 2, 'Sem') return s ~= nil", "true"},
             {'A', Do::Run, "s = sysbind.OpenSemaphore(sysbind.SEMAPHORE_ALL_ACCESS, 0, 'Sem') "
                            "return sysbind.WaitForSingleObject(s, 0), sysbind.WaitForSingleObject(s, 0)",
              "0,258"},
             {'P', Do::Run, "return E(sysbind.ReleaseSemaphore(s, 3))", "0,nil,298"},
             {'P', Do::Run, "return sysbind.ReleaseSemaphore(s, 2)", "1,0"},
             {'A', Do::Run, "return E(sysbind.ReleaseSemaphore(s, 1))", "0,nil,298"},
             {'A', Do::Run, "return sysbind.WaitForSingleObject(s, 0), sysbind.WaitForSingleObject(s, 0), "
                            "sysbind.WaitForSingleObject(s, 0)",
              "0,0,258"},
             {'P', Do::Run, "return E(sysbind.CreateSemaphore(nil, 3, 2, 'Sem2'))", "nil,87"},
             {'P', Do::Run, "return E(sysbind.CreateSemaphore(nil, -1, 2))", "nil,87"},
         }},
        {"many handles: the index, 64 at most, a hole, an empty table",
         {
             {'P', Do::Run, "ev = {} for i = 1, 70 do ev[i] = sysbind.CreateEvent(nil, 1, 0, 'M' .. i) end "
                            "return #ev",
              "70"},
             {'A', Do::Run, "ev = {} for i = 1, 70 do ev[i] = sysbind.OpenEvent(0, 0, 'M' .. i) end return #ev", "70"},
             {'P', Do::Run, "return sysbind.WaitForMultipleObjects(ev, 0, 0)", "258"},
             {'A', Do::Run, "return sysbind.SetEvent(ev[70]), sysbind.SetEvent(ev[5])", "1,1"},
             {'P', Do::Run, "return sysbind.WaitForMultipleObjects(ev, 0, 0)", "4"},
             {'P', Do::Run, "sysbind.ResetEvent(ev[5]) return sysbind.WaitForMultipleObjects(ev, 0, 0), "
                            "sysbind.WaitForMultipleObjects({ev[70]}, 0, 0)",
              "258,0"},
             {'A', Do::Run, "return sysbind.SetEvent(ev[3])", "1"},
             {'P', Do::Run, "return sysbind.WaitForMultipleObjects({ev[1], ev[2], nil, ev[3]}, 0, 0), "
                            "sysbind.WaitForMultipleObjects({ev[1], ev[2], ev[3]}, 0, 0)",
              "258,2"},
             {'P', Do::Run, "return E(sysbind.WaitForMultipleObjects({}, 0, 0))", "4294967295,87"},
             {'P', Do::Run, "return sysbind.WaitForMultipleObjects(nil, 0, 0)", "4294967295"},
             {'P', Do::Run, "return E(sysbind.WaitForMultipleObjects({ev[1], 12345678}, 0, 0))", "4294967295,6"},
             {'P', Do::Run, "return sysbind.WaitForMultipleObjects({ev[1], 'x'}, 0, 0)",
              "error: chunk:1: bad argument #1 to 'WaitForMultipleObjects' (handle 2 is not a number)"},
         }},
        {"wait for all takes nothing until all are signalled",
         {
             {'P', Do::Run, "a = sysbind.CreateEvent(nil, 0, 0, 'WA') b = sysbind.CreateSemaphore(nil, 1, 1, 'WB') "
                            "return a ~= nil, b ~= nil",
              "true,true"},
             {'A', Do::Run, "a = sysbind.OpenEvent(0, 0, 'WA') b = sysbind.OpenSemaphore(0, 0, 'WB') "
                            "return sysbind.WaitForMultipleObjects({a, b}, 1, 0)",
              "258"},
             {'A', Do::Start, "return sysbind.WaitForMultipleObjects({a, b}, 1, 60000)", nullptr},
             {'A', Do::Blocked, nullptr, nullptr},
             // The semaphore is still there for others while A waits.
             {'P', Do::Run, "return sysbind.WaitForSingleObject(b, 0), sysbind.ReleaseSemaphore(b, 1)", "0,1,0"},
             {'P', Do::Run, "return sysbind.SetEvent(a)", "1"},
             {'A', Do::Answer, nullptr, "0"},
             {'P', Do::Run, "return sysbind.WaitForSingleObject(a, 0), sysbind.WaitForSingleObject(b, 0)", "258,258"},
         }},
        {"a process handle signals at the process's end",
         {
             {'P', Do::Run, "p = sysbind.OpenProcess(sysbind.SYNCHRONIZE, 0, %A%) "
                            "return p ~= nil, sysbind.WaitForSingleObject(p, 0)",
              "true,258"},
             {'B', Do::Run, "p = sysbind.OpenProcess(sysbind.SYNCHRONIZE, 0, %A%) "
                            "e = sysbind.CreateEvent(nil, 1, 0, 'Never') return p ~= nil",
              "true"},
             {'B', Do::Start, "return sysbind.WaitForMultipleObjects({e, p}, 0, sysbind.INFINITE)", nullptr},
             {'B', Do::Blocked, nullptr, nullptr},
             {'A', Do::Kill, nullptr, nullptr},
             {'B', Do::Answer, nullptr, "1"},
             {'P', Do::Run, "return sysbind.WaitForSingleObject(p, sysbind.INFINITE), sysbind.CloseHandle(p)",
              "0,true"},
             {'P', Do::Run, "return E(sysbind.OpenProcess(0, 0, 0))", "nil,87"},
             {'P', Do::Run, "return E(sysbind.OpenProcess(0, 0, 4194305))", "nil,87"},
         }},
    };
    // A failed ASSERT leaves RunScenario but not this loop, so the remaining scenarios still run.
    for (const Scenario& scenario : scenarios)
        RunScenario(scenario);
}

// Handle numbers: multiples of 4, never 0 or -1; a closed number reaches
// nothing, not even the object made after it; a wrong kind is refused.
TEST_F(SysbindSync, HandlesNeverReachAnotherObject)
{
    // One state serves all the cases, since x and y live on as its globals from chunk to chunk.
    CLua lua;
    ASSERT_EQ(lua.Run(kSyncPrelude), "");
    // The order matters: x is closed before y is made, so a reused number would show as y == x.
    // The refused SetEvent(x) is followed by a wait on y that still gives 258, which proves that y
    // was not set through the old number. y + 4000 is a multiple of 4 as well, so it is refused
    // for naming no object and not for its form. The last, endless wait returns because
    // SetEvent(y) runs before it.
    const struct {
        const char* chunk;
        const char* expected;
    } cases[] = {
        {"x = sysbind.CreateEvent(nil, 1, 0) return x % 4, x > 0, x < 2^31", "0,true,true"},
        {"return sysbind.CloseHandle(x)", "true"},
        {"y = sysbind.CreateEvent(nil, 1, 0) return y ~= x, y % 4", "true,0"},
        {"return E(sysbind.SetEvent(x))", "0,6"},
        {"return sysbind.WaitForSingleObject(y, 0)", "258"},
        {"return E(sysbind.CloseHandle(0))", "false,6"},
        {"return E(sysbind.CloseHandle(-1))", "false,6"},
        {"return E(sysbind.CloseHandle(sysbind.HKEY_LOCAL_MACHINE))", "false,6"},
        {"return E(sysbind.ReleaseSemaphore(y, 1))", "0,nil,6"},
        {"return E(sysbind.WaitForSingleObject(y + 4000, 0))", "4294967295,6"},
        {"return sysbind.SetEvent(y), sysbind.WaitForSingleObject(y, sysbind.INFINITE), sysbind.CloseHandle(y)",
         "1,0,true"},
    };
    // The chunk is printed with a failure; as later cases build on earlier ones, the first failure
    // printed is the one to look at.
    for (const auto& c : cases)
        EXPECT_EQ(lua.Run(c.chunk), c.expected) << c.chunk;
}
