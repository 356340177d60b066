// SetCurrentDirectory moves only the calling Lua state: script threads
// running side by side keep their own folders, and the process's folder
// (which Lua's io uses) stays where it was.
#include "luawin/tests/LuaHarness.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace SysbindTest;

namespace {

using CurrentDirectoryTest = CSysbindTest;

TEST_F(CurrentDirectoryTest, OneStateMovingLeavesAnotherThreadsPathsAlone)
{
    const std::string a = Root() + "/a", b = Root() + "/b";
    ASSERT_EQ(mkdir(a.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(b.c_str(), 0755), 0);
    char before[PATH_MAX];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);

    // Each thread with its own state: one moves to its folder and writes
    // relative names there, over and over; the other keeps moving between
    // folders while checking its own relative paths.
    std::string answerA, answerB;
    std::thread ta([&] {
        CLua lua;
        answerA = lua.Run("require 'sysbind' local S = sysbind S.SetCurrentDirectory('" + a +
                          "') local bad = 0 for i = 1, 200 do "
                          "local h = S.CreateFile('f' .. i % 5, S.GENERIC_WRITE, 0, nil, S.CREATE_ALWAYS, 0, nil) "
                          "if h < 0 then bad = bad + 1 else S.CloseHandle(h) end "
                          "if select(2, S.GetFullPathName('x')) ~= '" + a + "/x' then bad = bad + 1 end end "
                          "return bad");
    });
    std::thread tb([&] {
        CLua lua;
        answerB = lua.Run("require 'sysbind' local S = sysbind local bad = 0 for i = 1, 200 do "
                          "local d = i % 2 == 0 and '" + b + "' or '" + Root() + "' "
                          "S.SetCurrentDirectory(d) if select(2, S.GetFullPathName('y')) ~= d .. '/y' then "
                          "bad = bad + 1 end if not S.FileExists(i % 2 == 0 and '.' or 'b') then bad = bad + 1 end "
                          "end return bad");
    });
    ta.join();
    tb.join();
    EXPECT_EQ(answerA, "0");
    EXPECT_EQ(answerB, "0");
    for (int i = 0; i < 5; ++i) {
        struct stat st {};
        EXPECT_EQ(stat((a + "/f" + std::to_string(i)).c_str(), &st), 0) << i;
        EXPECT_NE(stat((b + "/f" + std::to_string(i)).c_str(), &st), 0) << i;
    }
    char after[PATH_MAX];
    ASSERT_NE(getcwd(after, sizeof after), nullptr);
    EXPECT_STREQ(after, before);
}

TEST_F(CurrentDirectoryTest, LuaIoKeepsTheProcessFolder)
{
    const std::string a = Root() + "/a";
    ASSERT_EQ(mkdir(a.c_str(), 0755), 0);
    char old[PATH_MAX];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(Root().c_str()), 0);
    CLua lua;
    EXPECT_EQ(lua.Run("require 'sysbind' local S = sysbind S.SetCurrentDirectory('a') "
                      "local f = io.open('probe', 'w') f:close() "
                      "return (select(2, S.GetFullPathName('z'))), S.FileExists('probe'), S.FileExists('../probe')"),
              a + "/z,false,true");
    // A new state starts in the process folder.
    CLua other;
    EXPECT_EQ(other.Run("require 'sysbind' return (select(2, sysbind.GetFullPathName('z')))"), Root() + "/z");
    ASSERT_EQ(chdir(old), 0);
}

} // namespace
