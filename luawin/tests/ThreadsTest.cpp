// Eight script threads, each with its own Lua state, using the one handle
// table and the thread queues at once (run under ThreadSanitizer too).
#include "luawin/tests/LuaHarness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace SysbindTest;

class SysbindThreads : public CSysbindTest {};

TEST_F(SysbindThreads, EightThreadsPostOpenAndCloseAtOnce)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 300;
    std::vector<std::atomic<long>> tids(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::string> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            CLua lua;
            tids[i] = std::stol(lua.Run("require 'sysbind' sysbind.PeekMessage() return sysbind.GetCurrentThreadId()"));
            ++ready;
            while (ready < kThreads)
                std::this_thread::yield();
            const std::string next = std::to_string(tids[(i + 1) % kThreads].load());
            // Each round: an own unnamed event set and taken, the shared
            // named mutex taken and released, a shared named event opened,
            // a message to the next thread, and every handle closed twice
            // (the second close must find nothing). Then the messages of the
            // previous thread, all of them and in order. A thread that
            // fails posts WM_QUIT to the next one, which would otherwise
            // wait for its messages for good.
            results[i] = lua.Run(
                "local next = " + next + " local rounds = " + std::to_string(kRounds) +
                " local function fail(what) local err = sysbind.GetLastError()"
                "   sysbind.PostThreadMessage(next, 0x12, 0, 0) return what .. ' ' .. err end"
                " local m = sysbind.CreateMutex(nil, 0, 'Shared-Mutex')"
                " if not m then return fail('shared mutex') end"
                " for r = 1, rounds do"
                "   local e = sysbind.CreateEvent(nil, 0, 0)"
                "   if not e then return fail('own event') end"
                "   if sysbind.SetEvent(e) ~= 1 or sysbind.WaitForSingleObject(e, 0) ~= 0 then return fail('set') end"
                "   if sysbind.WaitForSingleObject(m, sysbind.INFINITE) ~= 0 then return fail('mutex') end"
                "   if sysbind.ReleaseMutex(m) ~= 1 then return fail('release') end"
                "   local s = sysbind.CreateEvent(nil, 1, 0, 'Shared-Event')"
                "   if not s then return fail('shared event') end"
                "   if sysbind.PostThreadMessage(next, 1024, r, 0) ~= 1 then return fail('post') end"
                "   for _, h in ipairs({e, s}) do"
                "     if not sysbind.CloseHandle(h) then return fail('close') end"
                "     if sysbind.CloseHandle(h) or sysbind.GetLastError() ~= 6 then return fail('closed twice') end"
                "   end"
                " end"
                " for r = 1, rounds do"
                "   local ok, h, msg, w = sysbind.GetMessage()"
                "   if ok ~= 1 or msg ~= 1024 or w ~= r then return fail('message ' .. tostring(w) .. ' for ' .. r) end"
                " end"
                " return sysbind.CloseHandle(m), (sysbind.PeekMessage())");
        });
    }
    for (std::thread& t : threads)
        t.join();
    for (int i = 0; i < kThreads; ++i)
        EXPECT_EQ(results[i], "true,0") << "thread " << i;
}
