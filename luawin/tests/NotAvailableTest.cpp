// What this system cannot do: each such call gives its failure result with
// last error 120 and logs one WARN line, once per process however often a
// script calls it. The calls run in a fresh run of this program whose log
// lines go to its output, where they are counted.
#include "luawin/tests/LuaHarness.h"

#include "logging/LoggingSystem.h"
#include "tests/support/RunSelf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/wait.h>

using namespace SysbindTest;

namespace {

// Drives two tests from one table of Lua calls. The parent test starts this binary again with the
// variable below set and only the child test selected; the child checks the results of the calls,
// and the parent then counts the log lines in the captured output. Both walk the same table, so a
// new entry is covered on both sides without further code. The second process matters because the
// once-per-process logging could already be used up in a run that had made these calls before.
constexpr const char* kNotAvailableVar = "QVTEST_SYSBIND_NOT_AVAILABLE";

struct NotAvailableCase {
    const char* call;     // a Lua expression
    // Comma-joined as the harness prints them: "0,nil,120" is two results, 0 and nil, then the
    // last error.
    const char* results;  // with the last error after them
    // The closing " is" or trailing space ends the name or number, so one entry's text does not
    // also match a longer one.
    const char* logged;   // what the one line names
};

// 2147942520: the HRESULT of error 120.
const NotAvailableCase kCases[] = {
    {"S.GetSystemDirectory()", "0,nil,120", "GetSystemDirectory is"},
    {"S.SHGetFolderPath(0, S.CSIDL_SYSTEM, 0, 0)", "nil,2147942520,120", "SHGetFolderPath for CSIDL 37 "},
    {"S.SHGetFolderPath(0, S.CSIDL_WINDOWS, 0, 0)", "nil,2147942520,120", "SHGetFolderPath for CSIDL 36 "},
    {"S.SHGetFolderPath(0, S.CSIDL_ADMINTOOLS, 0, 0)", "nil,2147942520,120", "SHGetFolderPath for CSIDL 48 "},
    {"S.SHGetFolderPath(0, S.CSIDL_COMMON_ADMINTOOLS, 0, 0)", "nil,2147942520,120",
     "SHGetFolderPath for CSIDL 47 "},
    {"S.SHGetFolderPath(0, S.CSIDL_COOKIES + S.CSIDL_FLAG_CREATE, 0, 0)", "nil,2147942520,120",
     "SHGetFolderPath for CSIDL 33 "},
    {"S.SHGetFolderPath(0, S.CSIDL_HISTORY, 0, 0)", "nil,2147942520,120", "SHGetFolderPath for CSIDL 34 "},
    {"S.SHGetFolderPath(0, S.CSIDL_COMMON_DOCUMENTS, 0, 0)", "nil,2147942520,120",
     "SHGetFolderPath for CSIDL 46 "},
    {"S.SHGetSpecialFolderLocation(S.CSIDL_SYSTEM)", "nil,120", "SHGetSpecialFolderLocation for CSIDL 37 "},
    {"S.FindWindow('a', 'b')", "0,120", "FindWindow is"},
    {"S.RegisterHotKey(0, 1, 2, 3, 4, 5, 6)", "-1,120", "RegisterHotKey is"},
    {"S.SetForegroundWindow(1)", "0,120", "SetForegroundWindow is"},
    {"S.SetTopmost(1)", "0,120", "SetTopmost is"},
    {"S.PostMessage(1, 2, 3, 4)", "0,120", "PostMessage to a window is"},
    {"S.GetMessage(1)", "-1,nil,nil,nil,nil,nil,nil,nil,120", "GetMessage with a window is"},
    {"S.PeekMessage(1)", "0,nil,nil,nil,nil,nil,nil,nil,120", "PeekMessage with a window is"},
    {"S.ReplyMessage(0)", "false,120", "ReplyMessage is"},
    {"S.DispatchMessage(1, 2, 3, 4, 5, 6, 7)", "0,120", "DispatchMessage is"},
    {"S.GetWindowThreadProcessId(1)", "0,0,120", "GetWindowThreadProcessId is"},
    {"S.RasEnumDevices()", "nil,0,120", "RasEnumDevices is"},
    {"S.GetRasConn()", "nil,0,120", "GetRasConn is"},
    {"S.GetRasDialParam('Office')", "nil,120", "GetRasDialParam is"},
    {"S.GetPowerSchemeIndex()", "nil,120", "GetPowerSchemeIndex is"},
    {"S.GetVolumeInformation('C')", "nil,0,0,0,nil,120", "GetVolumeInformation for a drive letter is"},
    {"S.GetHardDriveInfo('C:')", "0,0,0,120", "GetHardDriveInfo for a drive letter is"},
    {"S.SetupDiGetClassDevs('36fc9e60-c465-11cf-8056-444553540000')", "nil,120",
     "SetupDiGetClassDevs for a class other than modem and network is"},
};

// The child: every call twice, with its results checked each time.
TEST(SysbindNotAvailableChild, CallsEachTwice)
{
    // A skipped test still exits 0, so if the variable were lost the parent would notice by its
    // counts, not by the exit status.
    if (!std::getenv(kNotAvailableVar))
        GTEST_SKIP() << "run by SysbindNotAvailable.FailsWith120AndLogsOnce";
    // Must precede the first call: a line logged before the appender exists would not come again
    // in the second round.
    CLoggingSystem::Instance().AddStderrAppender(WARN);
    CLua lua;
    // E appends the last error to a call's results. It counts them with select('#') because # is
    // unreliable on a table with nils: GetMessage gives -1 and seven nils, so n is 8 and the error
    // goes to t[9].
    ASSERT_EQ(lua.Run("require 'sysbind' S = sysbind function E(...) local n = select('#', ...) "
                      "local t = {...} t[n + 1] = S.GetLastError() return unpack(t, 1, n + 1) end"),
              "");
    // The whole table runs before any call repeats, so remembering just the latest logged call
    // would not be enough to keep the second round silent.
    for (int round = 0; round < 2; ++round) {
        for (const NotAvailableCase& c : kCases)
            EXPECT_EQ(lua.Run(std::string("return E(") + c.call + ")"), c.results) << c.call;
    }
}

// Counts overlapping matches too, as the search resumes one byte after the last hit: "aa" is found
// twice in "aaa".
std::size_t CountOf(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class SysbindNotAvailable : public CSysbindTest {};

TEST_F(SysbindNotAvailable, FailsWith120AndLogsOnce)
{
    const std::string output = Root() + "/child.out";
    const int status = QvTest::RunSelf("SysbindNotAvailableChild.CallsEachTwice", std::string(kNotAvailableVar) + "=1",
                                       output, {}, 120);
    const std::string text = QvTest::ReadFileBytes(output);
    // A wrong result in the child makes it exit non-zero, so its mismatches surface here, with its
    // output as the message.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    for (const NotAvailableCase& c : kCases) {
        EXPECT_EQ(CountOf(text, std::string("[sysbind] ") + c.logged), 1u) << c.call << "\n" << text;
    }
    // The total catches a line for something the table does not name, and two entries that share
    // one line.
    EXPECT_EQ(CountOf(text, "is not available on this system: it fails with error 120"), std::size(kCases)) << text;
}

} // namespace
