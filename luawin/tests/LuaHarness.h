#pragma once
// Real Lua states that load sysbind.so from the build folder, and child
// processes (fresh runs of the test program) that run chunks sent to them,
// for the tests of the module as scripts see it.
#include "tests/support/TempRoot.h"

#include <lua.hpp>

#include <cstddef>
#include <string>
#include <sys/types.h>

namespace SysbindTest {

// A Lua state with the standard libraries whose package.cpath names only
// the build folder's sysbind.so, so `require "sysbind"` loads the module.
class CLua {
public:
    CLua();
    ~CLua();
    CLua(const CLua&) = delete;
    CLua& operator=(const CLua&) = delete;
    lua_State* State() const { return m_L; }
    // Runs a chunk: its results as text joined by "," (nil, true, false,
    // numbers as Lua prints them, strings as they are), or "error: <message>".
    std::string Run(const std::string& chunk);
    // From now on only `count` more allocations that grow succeed; the
    // next one fails as a Lua memory error. -1: all succeed again.
    void FailAllocationsAfter(long count) { m_budget = count; }
    // Calls the global function `name` without arguments, allocations
    // failing after `count`: its status (0, LUA_ERRMEM, ...), the stack
    // emptied. The function is looked up before the limit applies.
    int CallFailingAfter(const char* name, long count);

private:
    static void* Allocate(void* ud, void* ptr, std::size_t osize, std::size_t nsize);

    lua_State* m_L;
    lua_Alloc m_alloc = nullptr;
    void* m_allocUd = nullptr;
    long m_budget = -1;
};

// Calls the global function `name` with allocations failing after 0, 1,
// 2, ... until a call succeeds: how many ended in a memory error; -1 when
// none succeeded within `limit` calls.
int MemoryErrorsUntilSuccess(CLua& lua, const char* name, int limit = 2000);

// Whether memory left unreachable since the process started was found (the
// leak checker's report then names it); false without the leak checker.
bool LeaksFound();

// A child process that runs the chunks it is sent in a Lua state of its own
// (globals carry over from chunk to chunk) and answers with their results.
class CLuaChild {
public:
    CLuaChild();
    ~CLuaChild();
    CLuaChild(const CLuaChild&) = delete;
    CLuaChild& operator=(const CLuaChild&) = delete;
    pid_t Pid() const { return m_pid; }
    bool Send(const std::string& chunk);
    // The answer to the oldest chunk not yet answered; "no answer" after a
    // minute without one.
    std::string Answer();
    std::string Run(const std::string& chunk) { return Send(chunk) ? Answer() : "not sent"; }
    void Kill();

private:
    pid_t m_pid = -1;
    int m_down = -1, m_up = -1;
};

// True once the process sleeps in a wait (futex_waitv for named objects,
// poll for processes alone) rather than running.
bool WaitUntilBlocked(pid_t pid);

// A fresh machine root per test (so named objects are the test's own),
// with the shared-memory segments it leaves removed afterwards.
class CSysbindTest : public QvTest::CTempRootTest {
protected:
    void SetUp() override;
    void TearDown() override;

private:
    std::string m_prefix;
};

} // namespace SysbindTest
