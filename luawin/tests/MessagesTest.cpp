// Thread messages between the threads of this process, the thread values,
// registered message names and ShellOpen, from real Lua states.
#include "luawin/tests/LuaHarness.h"

#include "platform/session/InteractiveUser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <grp.h>
#include <ctime>
#include <string>
#include <thread>
#include <unistd.h>
#include <utmp.h>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace SysbindTest;

namespace {

const char* const kMessagesPrelude = "require 'sysbind' function E(...) local n = select('#', ...) local t = {...} "
                             "t[n + 1] = sysbind.GetLastError() return unpack(t, 1, n + 1) end";

uint64_t BootMs()
{
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

} // namespace

class SysbindMessages : public CSysbindTest {};

// A queue comes with the thread's first message call and goes with the
// thread; it holds 10000 messages in order; filters and removal.
TEST_F(SysbindMessages, ThreadQueues)
{
    CLua lua;
    ASSERT_EQ(lua.Run(kMessagesPrelude), "");

    // A thread that made no message call has no queue; one that ended has none left.
    std::atomic<pid_t> idle{0};
    std::atomic<bool> done{false};
    std::thread quiet([&] {
        idle = gettid();
        while (!done)
            usleep(1000);
    });
    while (idle == 0)
        usleep(1000);
    std::string ended;
    std::thread([&] {
        CLua other;
        other.Run(kMessagesPrelude);
        ended = other.Run("sysbind.PeekMessage() return sysbind.GetCurrentThreadId()");
    }).join();
    EXPECT_EQ(lua.Run("return E(sysbind.PostThreadMessage(" + std::to_string(idle) + ", 1024, 0, 0))"), "0,1444");
    EXPECT_EQ(lua.Run("return E(sysbind.PostThreadMessage(" + ended + ", 1024, 0, 0))"), "0,1444");
    EXPECT_EQ(lua.Run("return E(sysbind.PostThreadMessage(0, 1024, 0, 0))"), "0,1444");
    done = true;
    quiet.join();

    const struct {
        const char* chunk;
        const char* expected;
    } cases[] = {
        {"return E(sysbind.PeekMessage())", "0,nil,nil,nil,nil,nil,nil,nil,6"},
        {"for i = 1, 10000 do assert(sysbind.PostThreadMessage(tid, 1025, i, -i) == 1) end "
         "return E(sysbind.PostThreadMessage(tid, 1025, 0, 0))",
         "0,1816"},
        {"local n, last = 0, 0 while true do local r, h, m, w = sysbind.PeekMessage(0, 0, 0, sysbind.PM_REMOVE) "
         "if r == 0 then break end if w ~= last + 1 then return 'out of order at ' .. w end n, last = n + 1, w end "
         "return n",
         "10000"},
        // Filters: the lowest and highest message; no removal unless asked.
        {"sysbind.PostThreadMessage(tid, 1030, 1, 0) sysbind.PostThreadMessage(tid, 1040, 2, 0) "
         "local a, _, m1 = sysbind.PeekMessage(0, 1035, 1045) local b, _, m2 = sysbind.PeekMessage(0, 1035, 1045, 1) "
         "local c, _, m3 = sysbind.PeekMessage(0, 1035, 1045, 1) local d, _, m4 = sysbind.PeekMessage(0, 0, 0, 1) "
         "return a, m1, b, m2, c, d, m4, (sysbind.PeekMessage())",
         "1,1040,1,1040,0,1,1030,0"},
        // Window 0 posts to the caller; -1 as the filter's window means thread messages.
        {"local p = sysbind.PostMessage(0, 1050, 3, 4) local r, h, m, w, l = sysbind.PeekMessage(-1, 0, 0, 1) "
         "return p, r, h, m, w, l",
         "1,1,0,1050,3,4"},
        // GetMessage: a message, then WM_QUIT (even outside the filter) ends with 0.
        {"sysbind.PostThreadMessage(tid, 1060, 5, -6) sysbind.PostThreadMessage(tid, 18, 0, 0) "
         "local r, h, m, w, l, t, x, y = sysbind.GetMessage() "
         "return r, h, m, w, l, x, y, sysbind.GetMessage(0, 2000, 3000)",
         "1,0,1060,5,-6,0,0,0,nil,nil,nil,nil,nil,nil,nil"},
    };
    ASSERT_EQ(lua.Run("tid = sysbind.GetCurrentThreadId() return tid"), std::to_string(gettid()));
    // Each case after a failing call, so that a last error of 6 shows that
    // the call left it alone.
    for (const auto& c : cases)
        EXPECT_EQ(lua.Run(std::string("sysbind.CloseHandle(0) ") + c.chunk), c.expected) << c.chunk;
}

// GetMessage sleeps until another thread posts; the message carries the
// time it was posted (the tick count).
TEST_F(SysbindMessages, GetMessageWaitsForAPost)
{
    CLua lua;
    ASSERT_EQ(lua.Run(kMessagesPrelude), "");
    ASSERT_EQ(lua.Run("sysbind.PeekMessage() return sysbind.GetCurrentThreadId()"), std::to_string(gettid()));
    const pid_t self = gettid();
    std::string posted;
    std::thread poster([&] {
        CLua other;
        other.Run(kMessagesPrelude);
        usleep(50000);
        posted = other.Run("return sysbind.PostThreadMessage(" + std::to_string(self) + ", 1100, 7, -2)");
    });
    const uint64_t before = BootMs();
    const std::string got = lua.Run("local r, h, m, w, l, t = sysbind.GetMessage() return r, m, w, l, t");
    const uint64_t after = BootMs();
    poster.join();
    EXPECT_EQ(posted, "1");
    ASSERT_EQ(got.substr(0, got.rfind(',')), "1,1100,7,-2");
    const uint64_t time = std::stoull(got.substr(got.rfind(',') + 1));
    EXPECT_GE(time, before % 4294967296u);
    EXPECT_LE(time, after % 4294967296u);
}

TEST_F(SysbindMessages, ThreadValuesNamesAndShellOpen)
{
    CLua lua;
    ASSERT_EQ(lua.Run(kMessagesPrelude), "");
    const uint64_t before = BootMs();
    const uint64_t tick = std::stoull(lua.Run("return sysbind.GetTickCount()"));
    const uint64_t after = BootMs();
    EXPECT_GE(tick, before % 4294967296u);
    EXPECT_LE(tick, after % 4294967296u);

    EXPECT_EQ(lua.Run("a = sysbind.RegisterWindowMessage('QV_Test_Message') "
                      "return a >= 49152, a <= 65535, sysbind.RegisterWindowMessage('qv_test_MESSAGE') == a, "
                      "sysbind.RegisterWindowMessage('QV_Other') ~= a"),
              "true,true,true,true");
    EXPECT_EQ(lua.Run("return E(sysbind.RegisterWindowMessage(string.rep('x', 256)))"), "0,87");

    const std::string file = Root() + "/present.txt";
    QvTest::WriteFileBytes(file, "x");
    EXPECT_EQ(lua.Run("return E(sysbind.ShellOpen('" + Root() + "/absent.txt'))"), "2,2");
    EXPECT_EQ(lua.Run("return E(sysbind.ShellOpen('" + Root() + "/absent/deeper.txt'))"), "2,2");
    Platform::InteractiveUser user;
    if (!Platform::GetInteractiveUser(user)) {
        // Nobody at the seat to open it for.
        EXPECT_EQ(lua.Run("return E(sysbind.ShellOpen('" + file + "'))"), "5,5");
        EXPECT_EQ(lua.Run("return E(sysbind.ShellOpen('https://example.invalid/'))"), "5,5");
    }
}

// With a user signed in on a console (a utmp record of the machine root
// naming a live process of "nobody" that leads its session), an existing
// file is handed to xdg-open as that user, looked up in the PATH of the
// session: here an opener of the test's own, or none at all (31). Neither
// depends on what the machine has installed. A success leaves the last
// error as it was, like the module's other calls.
TEST_F(SysbindMessages, ShellOpenStartsTheOpenerForTheSignedInUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to start a session of nobody's";
    Platform::InteractiveUser seat;
    if (Platform::GetInteractiveUserFromLogind(seat))
        GTEST_SKIP() << "logind names the user here, not utmp";
    // Nobody must reach the opener and the folder it writes to.
    ASSERT_EQ(::chmod(Root().c_str(), 0711), 0);
    const std::string opener = Root() + "/opener", out = Root() + "/out", empty = Root() + "/empty";
    for (const std::string& folder : {opener, out, empty})
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(out.c_str(), 0777), 0);
    QvTest::WriteFileBytes(opener + "/xdg-open", "#!/bin/sh\n{ id -u; printf '%s\\n' \"$@\"; } > " + out +
                                                     "/opened.part && mv " + out + "/opened.part " + out + "/opened\n");
    ASSERT_EQ(::chmod((opener + "/xdg-open").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((Root() + "/run").c_str(), 0755), 0);
    const std::string file = Root() + "/present.txt";
    QvTest::WriteFileBytes(file, "x");

    CLua lua;
    ASSERT_EQ(lua.Run(kMessagesPrelude), "");
    const struct {
        std::string path;
        const char* expected;
    } cases[] = {
        {opener + ":/usr/bin:/bin", "0,6"},
        {empty, "31,31"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string pathVar = "PATH=" + c.path;
        const pid_t session = ::fork();
        if (session == 0) {
            if (::setsid() > 0 && ::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
                ::setresuid(65534, 65534, 65534) == 0) {
                char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
                char* const envp[] = {const_cast<char*>(pathVar.c_str()),
                                      const_cast<char*>("QV_SESSION_MARK=1"), nullptr};
                ::execve("/bin/sleep", argv, envp);
            }
            ::_exit(1);
        }
        ASSERT_GT(session, 0);
        for (int i = 0; i < 6000; ++i) {
            if (QvTest::ReadFileBytes("/proc/" + std::to_string(session) + "/environ").find("QV_SESSION_MARK") !=
                std::string::npos)
                break;
            ::usleep(10000);
        }
        struct utmp record {};
        record.ut_type = USER_PROCESS;
        record.ut_pid = session;
        std::strncpy(record.ut_line, "tty1", sizeof record.ut_line);
        std::strncpy(record.ut_user, "nobody", sizeof record.ut_user);
        QvTest::WriteFileBytes(Root() + "/run/utmp",
                               std::string(reinterpret_cast<const char*>(&record), sizeof record));

        EXPECT_EQ(lua.Run("sysbind.CloseHandle(0) return E(sysbind.ShellOpen('" + file + "'))"), c.expected);
        if (std::string(c.expected) == "0,6") {
            for (int i = 0; i < 6000 && ::access((out + "/opened").c_str(), F_OK) != 0; ++i)
                ::usleep(10000);
            EXPECT_EQ(QvTest::ReadFileBytes(out + "/opened"), "65534\n" + file + "\n");
        }
        // A missing file is still found missing before anything starts.
        EXPECT_EQ(lua.Run("return E(sysbind.ShellOpen('" + Root() + "/absent.txt'))"), "2,2");
        ::kill(session, SIGKILL);
        ::waitpid(session, nullptr, 0);
    }
}
