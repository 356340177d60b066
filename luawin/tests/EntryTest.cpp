// The module as a script meets it: the table, the constants, the argument
// conversions, fixed result counts, the functions that cannot work here,
// and the built file itself.
#include "luawin/core/Module.h"
#include "luawin/tests/LuaHarness.h"

#include "platform/version/ElfVersionNote.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

using namespace SysbindTest;

namespace {

struct EntryCase {
    const char* chunk;
    const char* expected;
};

void RunEntryCases(CLua& lua, const EntryCase* cases, std::size_t n, const std::string& prefix = "")
{
    for (std::size_t i = 0; i < n; ++i)
        EXPECT_EQ(lua.Run(prefix + cases[i].chunk), cases[i].expected) << cases[i].chunk;
}

template <std::size_t N>
void RunEntryCases(CLua& lua, const EntryCase (&cases)[N], const std::string& prefix = "")
{
    RunEntryCases(lua, cases, N, prefix);
}

std::string Command(const std::string& command)
{
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

const std::string kModule = QV_SYSBIND_FOLDER "/sysbind.so";

// E(...): a call's results, as many as it gave, and then the last error.
const char* const kDefineE = "require 'sysbind' function E(...) local n = select('#', ...) local t = {...} "
                             "t[n + 1] = sysbind.GetLastError() return unpack(t, 1, n + 1) end";

} // namespace

class SysbindEntry : public CSysbindTest {};

TEST_F(SysbindEntry, RequireGivesOneTableWithTheConstants)
{
    CLua lua;
    const EntryCase cases[] = {
        {"local a = require 'sysbind' local b = require 'sysbind' "
         "return a == b, a == sysbind, package.loaded.sysbind == a",
         "true,true,true"},
        {"local n = 0 for k, v in pairs(sysbind) do if type(v) == 'number' then n = n + 1 end end return n", "168"},
        {"return sysbind.INFINITE, sysbind.INVALID_HANDLE_VALUE, sysbind.WAIT_FAILED, sysbind.HKEY_CLASSES_ROOT, "
         "sysbind.GENERIC_READ, sysbind.FALSE",
         "4294967295,4294967295,4294967295,2147483648,2147483648,0"},
        // Required again (once dropped from package.loaded), the same table
        // gets its constants stored again.
        {"local t = sysbind sysbind.TRUE = 7 package.loaded.sysbind = nil "
         "local u = require 'sysbind' return u == t, sysbind.TRUE",
         "true,1"},
        {"return type(sysbind.CreateEvent), type(sysbind.GetTickCount), sysbind.NoSuchFunction", "function,function,nil"},
    };
    RunEntryCases(lua, cases);

    // Every constant with its Windows value, as an unsigned number.
    ASSERT_EQ(Sysbind::kConstantCount, 168u);
    std::set<std::string> names;
    for (std::size_t i = 0; i < Sysbind::kConstantCount; ++i) {
        const Sysbind::Constant& c = Sysbind::kConstants[i];
        names.insert(c.name);
        EXPECT_EQ(lua.Run(std::string("return sysbind.") + c.name), std::to_string(c.value)) << c.name;
    }
    EXPECT_EQ(names.size(), 168u);
}

// Numbers become 32-bit values modulo 2^32; a message carries them there
// and back (wParam comes back unsigned, lParam signed).
TEST_F(SysbindEntry, NumbersKeepTheir32BitPattern)
{
    CLua lua;
    ASSERT_EQ(lua.Run("require 'sysbind' return sysbind.PeekMessage()"), "0,nil,nil,nil,nil,nil,nil,nil");
    const EntryCase cases[] = {
        {"-1", "4294967295,-1"},
        {"4294967295", "4294967295,-1"},
        {"2^32 + 5", "5,5"},
        {"-2^31", "2147483648,-2147483648"},
        {"2^31", "2147483648,-2147483648"},
        {"1e20", "1661992960,1661992960"},
        {"-3.9", "4294967293,-3"},
        {"3.9", "3,3"},
        {"0/0", "0,0"},
        {"1/0", "0,0"},
        {"-1/0", "0,0"},
        {"'12'", "12,12"},
    };
    for (const EntryCase& c : cases) {
        const std::string chunk = std::string("local v = ") + c.chunk +
                                  " sysbind.PostThreadMessage(sysbind.GetCurrentThreadId(), 1024, v, v) "
                                  "local r, h, m, w, l = sysbind.PeekMessage(0, 0, 0, sysbind.PM_REMOVE) "
                                  "return w, l";
        EXPECT_EQ(lua.Run(chunk), c.expected) << c.chunk;
    }
    EXPECT_EQ(lua.Run("return sysbind.PostThreadMessage(sysbind.GetCurrentThreadId(), {}, 0, 0)"),
              "error: chunk:1: bad argument #2 to 'PostThreadMessage' (number expected, got table)");
}

// Each function returns the same number of values whether it works or
// fails; failure is told in the first.
TEST_F(SysbindEntry, ResultCountsAreFixed)
{
    CLua lua;
    ASSERT_EQ(lua.Run(kDefineE), "");
    const EntryCase cases[] = {
        {"h = sysbind.CreateEvent(nil, 1, 0) return h ~= nil, sysbind.CloseHandle(h)", "true,true"},
        {"return E(sysbind.OpenEvent(0, 0, 'missing'))", "nil,2"},
        {"h = sysbind.CreateSemaphore({bInheritHandle = 1}, 1, 2) return h ~= nil", "true"},
        {"return E(sysbind.ReleaseSemaphore(h, 1))", "1,1,0"},
        {"return E(sysbind.ReleaseSemaphore(h, 1))", "0,nil,298"},
        {"return select('#', sysbind.Sleep(0))", "0"},
        {"return E(sysbind.CloseHandle(h))", "true,298"},
        {"return E(sysbind.CloseHandle(h))", "false,6"},
        {"return E(sysbind.WaitForSingleObject(h, 0))", "4294967295,6"},
        {"sysbind.PeekMessage() return E(sysbind.PostThreadMessage(sysbind.GetCurrentThreadId(), 18, 0, 0))",
         "1,6"},
        {"return E(sysbind.GetMessage())", "0,nil,nil,nil,nil,nil,nil,nil,6"},
        {"return E(sysbind.ShellOpen('/nonexistent/file.txt'))", "2,2"},
        {"return E(sysbind.RegisterWindowMessage(''))", "0,87"},
    };
    RunEntryCases(lua, cases);
}

// What cannot work here returns its failure shape with last error 120;
// the arguments are still checked as everywhere.
TEST_F(SysbindEntry, UnsupportedFunctionsSay120)
{
    CLua lua;
    const EntryCase cases[] = {
        {"E(sysbind.FindWindow('', ''))", "0,120"},
        {"E(sysbind.SetForegroundWindow(100))", "0,120"},
        {"E(sysbind.SetTopmost(100))", "0,120"},
        {"E(sysbind.PostMessage(100, 1024, 0, 0))", "0,120"},
        {"E(sysbind.DispatchMessage(100, 1024, 0, 0, 0, 0, 0))", "0,120"},
        {"E(sysbind.ReplyMessage(0))", "false,120"},
        {"E(sysbind.GetWindowThreadProcessId(100))", "0,0,120"},
        {"E(sysbind.RegisterHotKey(0, 1, 2, 65, 1024, 0, 0))", "-1,120"},
        {"E(sysbind.GetMessage(100))", "-1,nil,nil,nil,nil,nil,nil,nil,120"},
        {"E(sysbind.PeekMessage(100))", "0,nil,nil,nil,nil,nil,nil,nil,120"},
        {"E(sysbind.FindWindow(nil, ''))", "error: chunk:1: bad argument #1 to 'FindWindow' (string expected, got nil)"},
        {"E(sysbind.RegisterHotKey(0, 1, 2, 65, 1024, 0))",
         "error: chunk:1: bad argument #7 to 'RegisterHotKey' (number expected, got no value)"},
    };
    // A failing call first, so that each 120 is the function's own.
    ASSERT_EQ(lua.Run(kDefineE), "");
    RunEntryCases(lua, cases, "sysbind.CloseHandle(0) return ");
}

// The file: sysbind.so with its version note, Lua from Debian's shared
// library, and luaopen_sysbind its only export.
TEST_F(SysbindEntry, ModuleFileExportsOnlyItsEntry)
{
    Platform::ElfVersionStrings strings;
    ASSERT_EQ(Platform::ReadElfVersionNote(kModule, strings), Platform::ElfNoteStatus::Found);
    EXPECT_EQ(strings["\\StringFileInfo\\040904b0\\OriginalFileName"], "sysbind.so");
    EXPECT_EQ(strings["\\StringFileInfo\\040904b0\\InternalName"], "sysbind");

    EXPECT_EQ(Command("nm -D --defined-only " + kModule + " | awk '{print $3}'"), "luaopen_sysbind\n");
    EXPECT_NE(Command("nm -D --undefined-only " + kModule).find(" lua_pushnumber@LUA_5.1\n"), std::string::npos);
    const std::string dynamic = Command("readelf -d " + kModule);
    EXPECT_NE(dynamic.find("[liblua5.1.so.0]"), std::string::npos);
    // Lua's dlclose at a state's end leaves it loaded.
    EXPECT_NE(dynamic.find("NODELETE"), std::string::npos);
}
