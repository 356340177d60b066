// The script function table and the run-control functions, called from real
// Lua chunks on a script thread named ST2: their messages, the argument
// shift after a type error, defaults, the thread's local data and run
// members, and the event-mapping and result-queue rows of a real encrypted
// database.
#include "engine/script/functions/ScriptFunctions.h"

#include "dataaccess/DAOFactory.h"
#include "dataaccess/Script.h"
#include "engine/script/LuaScriptContext.h"
#include "engine/script/ScriptLocalData.h"
#include "engine/script/ScriptThread.h"
#include "engine/tests/LuaScriptTestSupport.h"
#include "engine/script/functions/tests/ScriptFunctionHost.h"
#include "engine/tests/ScriptTestManager.h"
#include "platform/text/Utf.h"
#include "engine/tests/AgentMachineTest.h"
#include "tests/support/LogCapture.h"
#include "engine/folders/EngineFolders.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using QvTest::CKeepingLogger;
using QvTest::CRun;
using QvTest::RunChunk;

using QvTest::U8;
using QvTest::W;
using CHost = QvTest::CFunctionHost;

// Adds a simpler way to start the test manager. Its Manager hides the one of the base class, which
// still holds the pointer that TearDown stops and deletes. That is a single pointer, so a test
// calls Manager once.
class ScriptFunctionsTest : public QvTest::CFunctionTest {
protected:
    // A started test manager that counts the signals fired to it, with one
    // real script thread of its own (returned through `child`).
    QvTest::CScriptTestManager& Manager(const wchar_t* childName = L"ST0", CScriptThread** child = nullptr,
                                        CScriptThread::Recorder recorder = nullptr)
    {
        // The qualified name is needed because the overload here hides the base's. The lambda
        // copies `child` and `recorder`, since the manager keeps the callback beyond this call;
        // the variable `child` points at must still exist when the manager sets up its thread.
        return CFunctionTest::Manager(
            [=](CScriptThread& thread) {
                // A test that passes no recorder gets one that drops the outcome, so the thread
                // has something to call when a run ends.
                thread.SetRecorder(recorder ? recorder : [](ScriptRunOutcome&&) {});
                if (child)
                    *child = &thread;
            },
            childName);
    }
};

// Compares the table with the expected rows by position, then checks from Lua that every global
// exists. A new row therefore goes at the same index in both lists, and the count of 52 changes in
// the size check and in the final string.
TEST_F(ScriptFunctionsTest, TableHoldsTheFiftyTwoRowsAndRegistersEachOne)
{
    // Each pair is the Lua global and the method name, which shows up in the log prefix: print
    // logs as "CScriptThread::PrintToLog". The two need not match (_Dump is DumpRepository), two
    // globals may share a method (_Post and _PostTest), and the three folder getters have an empty
    // one.
    const char* const expected[][2] = {
        {"print", "PrintToLog"},
        {"_Put", "Put"},
        {"_Get", "Get"},
        {"_GetLevelChildInfo", "GetLevelChildInfo"},
        {"_IsExisted", "IsExisted"},
        {"_DeleteValue", "DeleteValue"},
        {"_GlobalPut", "GlobalPut"},
        {"_GlobalGet", "GlobalGet"},
        {"_LocalPut", "LocalPut"},
        {"_LocalGet", "LocalGet"},
        {"_LocalPutInt", "LocalPutInt"},
        {"_LocalGetInt", "LocalGetInt"},
        {"_LocalDelete", "LocalDelete"},
        {"_OnChangeDestRemove", "OnChangeDestRemove"},
        {"_OnChangeDest", "OnChangeDest"},
        {"_Dump", "DumpRepository"},
        {"_DumpProfile", "DumpProfile"},
        {"_DumpActionResult", "DumpActionResult"},
        {"_GetActionResults", "GetActionResults"},
        {"_GetActionResultsTab", "GetActionResultsTab"},
        {"_Defer", "Defer"},
        {"_SetErrorCode", "SetErrorCode"},
        {"_Download", "Download"},
        {"_Notify", "Notify"},
        {"_MsgBox", "MsgBox"},
        {"_Dialog", "Dialog"},
        {"_Reboot", "Reboot"},
        {"_ProfilePut", "ProfilePut"},
        {"_ProfileGet", "ProfileGet"},
        {"_ClientVersion", "ClientVersion"},
        {"_DeleteLevel", "DeleteLevelInRepository"},
        {"_RemediateNotify", "RemediateNotify"},
        {"_Sha1", "Sha1"},
        {"_IsSysTrayAppRunning", "IsSysTrayAppRunning"},
        {"_Post", "Post"},
        {"_PostTest", "Post"},
        {"_UploadFile", "UploadFile"},
        {"_CheckFileCRC", "CheckFileCRC"},
        {"_GetDownloadFolder", ""},
        {"_GetBaseDataFolder", ""},
        {"_GetInstallFolder", ""},
        {"_DecryptPwd", "DecryptPwd"},
        {"_GetProxyInfo", "GetProxyInfo"},
        {"_PutAttr", "PutAttr"},
        {"_PutNodeAttr", "PutNodeAttr"},
        {"_RegisterEvent", "RegisterEvent"},
        {"_UnregisterEvent", "UnregisterEvent"},
        {"_ClearActionStatusQueue", "ClearActionStatusQueue"},
        {"_GetProbeReport", "GetProbeReport"},
        {"_GetManifestFile", "GetManifestFile"},
        {"_SetClearContext", "SetClearContext"},
        {"_UploadFileGeneric", "UploadFileGeneric"},
    };
    const auto& table = ScriptFunctionTable();
    // Fatal on purpose: the loop below indexes `expected` by the table's size and would read past
    // its end if the table had grown.
    ASSERT_EQ(table.size(), 52u);
    // Collects the globals that have no handler, so that a failure names them all at once. The
    // host skips such rows when it registers, and the script would see nil there.
    std::string absent;
    for (size_t i = 0; i < table.size(); ++i) {
        EXPECT_STREQ(table[i].global, expected[i][0]) << i;
        EXPECT_STREQ(table[i].method, expected[i][1]) << i;
        if (!table[i].fn)
            absent += std::string(table[i].global) + " ";
    }
    EXPECT_EQ(absent, "");

    // In a context every row is a function.
    CHost& host = Host();
    // Builds one chunk that returns a letter for each row, "return (type(print) == 'function' and
    // 'F' or '-') .. (type(_Put) ...". "return " is 7 characters long, so the first term gets no
    // ".." before it and every later one does. In a failure, the position of a '-' tells which
    // global is absent.
    std::string list = "return ";
    for (const auto& row : table)
        list += std::string(list.size() > 7 ? " .. " : "") + "(type(" + row.global + ") == 'function' and 'F' or '-')";
    const CRun r = host.Run(list);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.results, std::string(52, 'F'));
}

// Each case on a fresh thread: the script's results, the exact lines
// logged, and that every handler reported success (no "result" assertion).
struct MessageCase {
    // In `results`, "0" comes from select('#', ...) and means the call returned no value, which is
    // different from returning nil or an empty string. `lines` is the complete log of the run, not
    // a selection.
    const char* code;
    const char* results;
    std::vector<std::string> lines;
};

TEST_F(ScriptFunctionsTest, CountsTypesAndOutputLogExactlyAndGiveDefaults)
{
    // Start of each error line; the method name and "] " follow, as in "ERROR [ST2
    // CScriptThread::Defer] Defer is not an int".
    const std::string n = "ERROR [ST2 CScriptThread::";
    // Arguments are taken from the last to the first, and a refused one stays in place. In
    // _RegisterEvent(nil, 'a', {}) the table is refused as eventValue, then again as actionID and
    // as eventName, so three messages appear and 'a' is not reached. In _LocalPut(nil, 'v') the
    // value is taken properly and only the name fails. The literal "\xBD" "b" is split because C++
    // would read the b as another hex digit.
    const MessageCase cases[] = {
        // print: one argument, written as decoded text; a "%" means nothing.
        {"print('caf\xC3\xA9 %s %d')", "", {"INFO  [ST2] caf\xC3\xA9 %s %d"}},
        {"print(42)", "", {"INFO  [ST2] 42"}},
        {"print('a\\255b')", "", {"INFO  [ST2] a\xEF\xBF\xBD" "b"}}, // a bad byte becomes U+FFFD
        {"print(nil)", "", {n + "PrintToLog] str is not a string", "INFO  [ST2] "}},
        {"print(1, 2)", "", {n + "PrintToLog] Invalid number of parameters"}},
        {"print()", "", {n + "PrintToLog] Invalid number of parameters"}},
        // Wrong counts: the message, and the script gets no value at all.
        {"return select('#', _LocalPut('a'))", "0", {n + "LocalPut] Invalid number of parameters"}},
        {"return select('#', _LocalPutInt('a', 1, 2))", "0", {n + "LocalPutInt] Invalid number of parameters"}},
        {"return select('#', _LocalGet())", "0", {n + "LocalGet] Invalid number of parameters"}},
        {"return select('#', _LocalGet('a', 'b', 1, 2))", "0", {n + "LocalGet] Invalid number of parameters"}},
        {"return select('#', _LocalGetInt('a'))", "0", {n + "LocalGetInt] Invalid number of parameters"}},
        {"return select('#', _LocalDelete())", "0", {n + "LocalDelete] Invalid number of parameters"}},
        {"return select('#', _RegisterEvent('e'))", "0", {n + "RegisterEvent] Invalid number of parameters"}},
        {"return select('#', _UnregisterEvent('e', 'a', 'v', 'x'))", "0",
         {n + "UnregisterEvent] Invalid number of parameters"}},
        {"return select('#', _ClearActionStatusQueue(1))", "0",
         {n + "ClearActionStatusQueue] Invalid number of parameters"}},
        {"return select('#', _Defer())", "0", {n + "Defer] Invalid number of parameters"}},
        {"return select('#', _SetErrorCode(1, 2))", "0", {n + "SetErrorCode] Invalid number of parameters"}},
        {"return select('#', _SetClearContext())", "0", {n + "SetClearContext] Invalid number of parameters"}},
        // Type errors: the message for the argument, then the next pop
        // meets the same value.
        {"_LocalPut(nil, 'v')", "", {n + "LocalPut] name is not a string"}},
        {"_LocalPut('k', {})", "", {n + "LocalPut] value is not a string", n + "LocalPut] name is not a string"}},
        {"_LocalPutInt('k', true)", "",
         {n + "LocalPutInt] value is not an int", n + "LocalPutInt] name is not a string"}},
        {"return _LocalGet('k', 'd', {})", "",
         {n + "LocalGet] nXmlEscaped is not a int", n + "LocalGet] value is not a string",
          n + "LocalGet] name is not a string"}},
        {"return _LocalGetInt(false, nil)", "0",
         {n + "LocalGetInt] value is not an int", n + "LocalGetInt] name is not a string"}},
        {"_LocalDelete(print)", "", {n + "LocalDelete] name is not a string"}},
        {"_RegisterEvent(nil, 'a', {})", "",
         {n + "RegisterEvent] eventValue is not a string", n + "RegisterEvent] actionID is not a string",
          n + "RegisterEvent] eventName is not a string"}},
        {"_UnregisterEvent({}, nil)", "",
         {n + "UnregisterEvent] actionID is not a string", n + "UnregisterEvent] eventName is not a string"}},
        {"_Defer('soon')", "", {n + "Defer] Defer is not an int"}},
        {"_SetErrorCode(nil)", "", {n + "SetErrorCode] nErr is not an int"}},
        {"_SetClearContext(true)", "", {n + "SetClearContext] clearup is not an boolean"}},
        // An empty action id or event name: nothing, not even a message.
        {"_RegisterEvent('Logon', '') _UnregisterEvent('', 'a', 'v')", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        CHost& host = Host();
        // Throws away what was logged up to now, setting up the host included, so that the
        // comparison after the run sees the chunk's own lines.
        NewLines();
        const CRun r = host.Run(c.code);
        EXPECT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.results, c.results);
        // Whole vectors are compared: an extra line, a missing one or a changed order fails the
        // case.
        EXPECT_EQ(NewLines(), c.lines);
        // This logger belongs to the Lua context and is separate from the log file read above.
        // front() is evaluated only when the check fails, that is, when there is an element to
        // show.
        EXPECT_TRUE(host.logger.m_errors.empty()) << host.logger.m_errors.front();
    }
}

// Runs each chunk on a thread that is never started and reads the run members straight from its
// getters, without going through a recording.
TEST_F(ScriptFunctionsTest, RunControlSetsTheThreadsDeferErrorCodeAndClearContext)
{
    struct Case {
        const char* code;
        int defer, errorCode, errorSource;
        bool clear;
    };
    // The first row gives the cleared state the others are measured against. _SetErrorCode sets
    // the source to 2 even for code 0, and an argument that is no number gives -1, whereas a
    // refused _Defer leaves 0. For the clear flag any number but zero counts as true, '0' is
    // converted first and so is false, and `true` sets the flag although it also logs a type
    // error.
    const Case cases[] = {
        {"", 0, 0, 0, false},
        {"_Defer(60)", 60, 0, 0, false},
        {"_Defer(-1)", -1, 0, 0, false},
        {"_Defer('30')", 30, 0, 0, false}, // a numeric string counts as a number
        {"_Defer({})", 0, 0, 0, false},
        {"_SetErrorCode(7)", 0, 7, 2, false},
        {"_SetErrorCode(7) _SetErrorCode(0)", 0, 0, 2, false},
        {"_SetErrorCode(nil)", 0, -1, 2, false},
        {"_SetErrorCode('x')", 0, -1, 2, false},
        {"_SetClearContext(0)", 0, 0, 0, false},
        {"_SetClearContext(5)", 0, 0, 0, true},
        {"_SetClearContext('0')", 0, 0, 0, false},
        {"_SetClearContext(true)", 0, 0, 0, true},
        {"_SetClearContext(1) _SetClearContext(0)", 0, 0, 0, false},
        {"_Defer(60) _SetErrorCode(3) _SetClearContext(2)", 60, 3, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        CHost& host = Host();
        const CRun r = host.Run(c.code);
        EXPECT_TRUE(r.ok) << r.error;
        EXPECT_EQ(host.thread->GetDefer(), c.defer);
        EXPECT_EQ(host.thread->GetErrorCode(), c.errorCode);
        EXPECT_EQ(host.thread->GetErrorSource(), c.errorSource);
        EXPECT_EQ(host.thread->GetClearContext(), c.clear);
    }
}

// Checks both what the script gets back and what the store holds afterwards. The two can differ,
// because reading a missing name also writes its default.
TEST_F(ScriptFunctionsTest, LocalDataIsReadStoredAndDeletedInTheThreadsStore)
{
    struct Case {
        const char* code;
        const char* results;
        // What the store then holds under each name (null: nothing).
        std::vector<std::pair<std::string, const char*>> stored;
    };
    // A third argument of 0 asks _LocalGet for XML-escaped text; 1 or no argument gives it raw.
    // The sum of 10 shows a default being kept: the first _LocalGetInt stores 5, and the second
    // finds 5 and ignores its 9. A stored text that is no number reads as 0, not as the default.
    // In _LocalGet('k', 'd', 'z') the refused 'z' becomes the default and 'd' the name, so "d" is
    // stored and "k" is not.
    const Case cases[] = {
        {"_LocalPut('k', 'a<b') return _LocalGet('k') .. '|' .. _LocalGet('k', '', 0) .. '|' .. "
         "_LocalGet('k', 'x', 1)",
         "a<b|a&lt;b|a<b",
         {{"k", "a<b"}}},
        {"_LocalPut('q', [[&>'\"]]) return _LocalGet('q', '', 0)", "&amp;&gt;&apos;&quot;", {}},
        // A missing name keeps its default from then on.
        {"return _LocalGet('m', '7') .. '|' .. _LocalGet('m')", "7|7", {{"m", "7"}}},
        {"return _LocalGet('e')", "", {{"e", ""}}},
        {"return _LocalGetInt('c', 5) + _LocalGetInt('c', 9)", "10", {{"c", "5"}}},
        {"_LocalPutInt('i', '12') return _LocalGetInt('i', 0)", "12", {{"i", "12"}}},
        {"_LocalPut('t', 'x') return _LocalGetInt('t', 3)", "0", {{"t", "x"}}},
        // Values are kept verbatim: a line feed comes back as a line feed.
        {"_LocalPut('lf', 'a\\nb\\\\n') return _LocalGet('lf') == 'a\\nb\\\\n' and 'same' or 'changed'", "same",
         {{"lf", "a\nb\\n"}}},
        {"_LocalPut(5, 6.5) return _LocalGet('5')", "6.5", {{"5", "6.5"}}},
        {"_LocalPut('k', '1') _LocalPut('k', '2') _LocalDelete('k') return _LocalGet('k', 'gone')", "gone",
         {{"k", "gone"}}},
        // The argument shift: "x" is refused as the value, then taken as the name.
        {"_LocalPutInt('n', 'x')", "", {{"x", "0"}, {"n", nullptr}}},
        {"return _LocalGet('k', 'd', 'z')", "z", {{"d", "z"}, {"k", nullptr}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        CHost& host = Host();
        const CRun r = host.Run(c.code);
        EXPECT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.results, c.results);
        for (const auto& [name, value] : c.stored) {
            std::wstring got;
            // Reads the store directly, since _LocalGet would itself create a missing name and
            // hide its absence.
            const bool found = host.data->Get(W(name), got);
            EXPECT_EQ(found, value != nullptr) << name;
            // `value` is null for a name that must be absent, and a string cannot be compared with
            // a null pointer.
            if (found && value) {
                EXPECT_EQ(U8(got), value) << name;
            }
        }
    }
}

// A thread may have no store at all: the calls must still succeed, and the gets must still return
// a value.
TEST_F(ScriptFunctionsTest, WithoutLocalDataGetsGiveTheirDefaultsAndPutsStoreNothing)
{
    CHost& host = Host();
    // Detaches the store from the thread only; the host keeps its own pointer, which is how the
    // last check can prove that nothing was written to it.
    host.thread->SetLocalData(nullptr);
    // The last part counts the values of _LocalGet('a'): one, even with neither a store nor a
    // default. A wrong number of arguments, by contrast, returns none.
    const CRun r =
        host.Run("_LocalPut('a', 'b') _LocalPutInt('c', 1) _LocalDelete('a') "
                 "return _LocalGet('a', 'd') .. '|' .. _LocalGetInt('c', 3) .. '|' .. select('#', _LocalGet('a'))");
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.results, "d|3|1");
    // "<Data" with its bracket matches an entry but not the root element "<ScriptLocalData>".
    EXPECT_EQ(U8(host.data->GetXml()).find("<Data"), std::string::npos);
}

// A script's local data counts against its memory cap (4 MiB here): puts up
// to the cap are stored and read back; a put that would pass it stores
// nothing and fails the call with the sizes (a pcall sees them; a default
// that _LocalGet would keep is only logged), the earlier values intact.
// Data an older agent stored past the cap loads: its values are read,
// replaced by no more and deleted, and it grows again only under the cap;
// a value larger than what the cap leaves is not pushed.
TEST_F(ScriptFunctionsTest, LocalDataStaysWithinTheScriptsMemoryCap)
{
    constexpr std::size_t kCap = 4u << 20;
    constexpr std::size_t kMiB = 1u << 20;
    const std::string mib(kMiB, 'x');
    // "d" takes the store holding a, b and c of 1 MiB to the cap exactly.
    CScriptLocalData measure;
    // "d" is stored empty so that Size() already includes its name and whatever an entry costs
    // besides its value. What remains up to the cap is then exactly the length its value may have.
    for (const char* name : {"a", "b", "c", "d"})
        ASSERT_EQ(measure.PutUtf8(name, *name == 'd' ? "" : mib), CScriptLocalData::PutResult::kStored);
    const std::size_t dRoom = kCap - measure.Size();
    // Fills the store to the cap. The chunk drops `s` and collects garbage before it builds "d",
    // because Lua's own strings are limited by the same 4 MiB and several of these at once would
    // use it up.
    const std::string full = "local s = string.rep('x', 1048576) _LocalPut('a', s) _LocalPut('b', s) "
                             "_LocalPut('c', s) s = nil collectgarbage() _LocalPut('d', string.rep('d', " +
                             std::to_string(dRoom) + ")) collectgarbage()\n";
    // Left by an older agent: five values of 1 MiB, and one of 5 MiB.
    std::string five = "<ScriptLocalData>";
    // Each value is filled with its own digit, so that an old value left in place ("v3" full of
    // 3s) can be told from the 'y's a script tried to put there.
    for (char i = '1'; i <= '5'; ++i)
        five += std::string("<Data Name=\"v") + i + "\" Value=\"" + std::string(kMiB, i) + "\"/>";
    five += "</ScriptLocalData>";
    const std::string big =
        "<ScriptLocalData><Data Name=\"big\" Value=\"" + std::string(5 * kMiB, 'b') + "\"/></ScriptLocalData>";

    // The message is cut where its sizes go. Cases that know the numbers join the pieces around
    // them; the others match the text only up to the first number.
    const std::string over = " not stored: the script's local data would take ";
    const std::string ofCap = " bytes, more than its memory cap of 4194304 bytes (it takes ";
    const std::string n = "ERROR [ST2 CScriptThread::";
    struct Case {
        const char* what;
        const std::string* start; // the store's text (null: empty)
        std::string code;
        bool ok;
        // In the results (or the error of a failed run), in order.
        std::vector<std::string> said;
        // The ERROR lines logged, each as its beginning.
        std::vector<std::string> errors;
        // What the store then holds (an empty text: nothing).
        std::vector<std::pair<std::string, std::string>> stored;
    };
    // With the store full at 4194304 bytes, an empty "e" would take 25 more for its entry, hence
    // kCap + 25. Putting "c" again with 1048577 bytes replaces 1048576, hence kCap + 1. In the
    // store of five values, replacing "v2" at the same length passes although the total is over
    // the cap, one byte more for "v3" does not, and "new" fits once "v4" and "v5" are gone. The
    // doubled parentheses around pcall keep its first result and drop the error text.
    const Case cases[] = {
        {"up to the cap, read back",
         nullptr,
         full + "local a = #_LocalGet('a') collectgarbage() local d = _LocalGet('d')\n"
                "return a .. ',' .. #d .. ',' .. d:sub(1, 3)",
         true,
         {"1048576," + std::to_string(dRoom) + ",ddd"},
         {},
         {{"a", mib}, {"b", mib}, {"c", mib}, {"d", std::string(dRoom, 'd')}}},
        {"past the cap",
         nullptr,
         full + "local r = {}\n"
                "local ok, err = pcall(_LocalPut, 'e', '') r[#r + 1] = tostring(ok) .. ' ' .. err\n"
                "ok, err = pcall(_LocalPut, 'c', string.rep('x', 1048577)) r[#r + 1] = tostring(ok) .. ' ' .. err\n"
                "collectgarbage()\n"
                "r[#r + 1] = tostring((pcall(_LocalPutInt, 'e', 1)))\n"
                "r[#r + 1] = _LocalGet('e', 'default') .. ' ' .. _LocalGetInt('f', 5)\n"
                "return table.concat(r, '|')",
         true,
         {"false _LocalPut: value \"e\"" + over + std::to_string(kCap + 25) + ofCap + std::to_string(kCap) +
          " now)|false _LocalPut: value \"c\"" + over + std::to_string(kCap + 1) + ofCap + std::to_string(kCap) +
          " now)|false|default 5"},
         {n + "LocalPut] _LocalPut: value \"e\"" + over, n + "LocalPut] _LocalPut: value \"c\"" + over,
          n + "LocalPutInt] _LocalPutInt: value \"e\"" + over, n + "LocalGet] _LocalGet: value \"e\"" + over,
          n + "LocalGetInt] _LocalGetInt: value \"f\"" + over},
         {{"a", mib}, {"b", mib}, {"c", mib}, {"d", std::string(dRoom, 'd')}, {"e", ""}, {"f", ""}}},
        {"past the cap without a pcall",
         nullptr,
         full + "_LocalPut('e', 'v') return 'not reached'",
         false,
         {"_LocalPut: value \"e\"" + over},
         {n + "LocalPut] _LocalPut: value \"e\"" + over},
         {{"d", std::string(dRoom, 'd')}, {"e", ""}}},
        {"stored past the cap",
         &five,
         "local r = {#_LocalGet('v1')} collectgarbage()\n"
         "_LocalPut('v2', string.rep('y', 1048576)) collectgarbage()\n"
         "r[#r + 1] = tostring((pcall(_LocalPut, 'v3', string.rep('y', 1048577)))) collectgarbage()\n"
         "r[#r + 1] = tostring((pcall(_LocalPut, 'new', '')))\n"
         "_LocalDelete('v4') _LocalDelete('v5') _LocalPut('new', 'small')\n"
         "return table.concat(r, ',') .. ',' .. _LocalGet('new')",
         true,
         {"1048576,false,false,small"},
         {n + "LocalPut] _LocalPut: value \"v3\"" + over, n + "LocalPut] _LocalPut: value \"new\"" + over},
         {{"v1", std::string(kMiB, '1')},
          {"v2", std::string(kMiB, 'y')},
          {"v3", std::string(kMiB, '3')},
          {"v4", ""},
          {"v5", ""},
          {"new", "small"}}},
        {"a value larger than the cap leaves",
         &big,
         "local ok, err = pcall(_LocalGet, 'big') _LocalPut('big', 'small')\n"
         "return tostring(ok) .. ' ' .. err .. '|' .. _LocalGet('big')",
         true,
         {"false _LocalGet: the value of \"big\" is 5242880 bytes, more than the ",
          " bytes left of the script's memory cap of 4194304 bytes|small"},
         {n + "LocalGet] _LocalGet: the value of \"big\" is 5242880 bytes"},
         {{"big", "small"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CHost& host = Host(nullptr, kCap);
        if (c.start) {
            // The loaded store replaces the empty one in the host as well as in the thread, so
            // that the checks below look at the store the script worked on.
            host.data = boost::make_shared<CScriptLocalData>(std::string_view(*c.start));
            ASSERT_TRUE(host.data->IsUsable());
            host.thread->SetLocalData(host.data);
        }
        NewErrors();
        const CRun r = host.Run(c.code);
        EXPECT_EQ(r.ok, c.ok) << r.error;
        // A failed run has its text in `error`, a successful one in `results`; `said` is searched
        // in whichever applies.
        const std::string& said = c.ok ? r.results : r.error;
        std::size_t at = 0;
        for (const std::string& part : c.said) {
            // Each search starts where the previous part was found, which enforces the order. Once
            // a part is missing, the later ones are reported as missing too.
            at = said.find(part, at);
            EXPECT_NE(at, std::string::npos) << part << "\nin: " << said.substr(0, 1000);
        }
        const std::vector<std::string> errors = NewErrors();
        // Fatal because the loop indexes both lists. Only the beginning of each line is compared,
        // which leaves out sizes that depend on how much memory Lua holds at that moment.
        ASSERT_EQ(errors.size(), c.errors.size()) << (errors.empty() ? "" : errors.front());
        for (std::size_t i = 0; i < errors.size(); ++i)
            EXPECT_EQ(errors[i].rfind(c.errors[i], 0), 0u) << errors[i];
        for (const auto& [name, value] : c.stored) {
            std::string_view got;
            const bool found = host.data->GetUtf8(name, got);
            // An empty expected text stands for an absent name, so this table cannot describe a
            // name stored with an empty value.
            EXPECT_EQ(found, !value.empty()) << name;
            // Compared, never printed: a failure must not write megabytes.
            EXPECT_TRUE(!found || got == value) << name << ": " << got.size() << " bytes";
        }
        // A store loaded from text may begin above the cap and is allowed to stay there, so the
        // limit is checked only where the script filled the store itself.
        if (!c.start) {
            EXPECT_LE(host.data->Size(), kCap);
        }
    }
}

// The update counter runs on through the whole test: 1 after the first run, 3 after the second, 5
// after the third. Repeated registrations add nothing to it.
TEST_F(ScriptFunctionsTest, RegisterEventSavesOnceAndFiresTheUpdateOnlyWhenItChanges)
{
    QvTest::CScriptTestManager& manager = Manager();
    // The host's thread is given the manager, so the updates its functions fire reach the counter
    // read below.
    CHost& host = Host(&manager);
    auto dao = Factory().GetEventActionMappingDAO();
    auto rows = [&](const wchar_t* event) { return dao->GetEventActionMappingList(event).size(); };

    CRun r = host.Run("_RegisterEvent('Logon', 'A1') _RegisterEvent('Logon', 'A1')");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(rows(L"Logon"), 1u);
    EXPECT_EQ(manager.m_updates.load(), 1);

    // Three calls but two changes: the repeated 'A2' with 'eth0' is already there. That makes two
    // rows for "Net" and takes the counter from 1 to 3.
    r = host.Run("_RegisterEvent('Net', 'A2', 'eth0') _RegisterEvent('Net', 'A2', 'eth0') "
                 "_RegisterEvent('Net', 'A3', 'wlan0')");
    ASSERT_TRUE(r.ok) << r.error;
    const auto net = dao->GetEventActionMappingList(L"Net");
    ASSERT_EQ(net.size(), 2u);
    EXPECT_EQ(manager.m_updates.load(), 3);

    // Unregistering by name and action, and by value where one is given.
    r = host.Run("_UnregisterEvent('Net', 'A2', 'eth0') _UnregisterEvent('Logon', 'A1')");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(rows(L"Logon"), 0u);
    ASSERT_EQ(rows(L"Net"), 1u);
    // "A3" on 'wlan0' is the row that must survive, since the call named 'A2' and 'eth0'. The two
    // removals bring the counter to 5.
    EXPECT_EQ(U8(dao->GetEventActionMappingList(L"Net")[0]->GetActionID()), "A3");
    EXPECT_EQ(manager.m_updates.load(), 5);
    EXPECT_EQ(Logged().find("ERROR [ST2"), std::string::npos) << Logged();

    // Nothing registers without an action id, and nothing fires.
    r = host.Run("_RegisterEvent('Logon', '')");
    EXPECT_EQ(rows(L"Logon"), 0u);
    EXPECT_EQ(manager.m_updates.load(), 5);
}

TEST_F(ScriptFunctionsTest, RegisterEventThatCannotReachTheDatabaseSaysSoAndTheScriptGoesOn)
{
    // The base folder is a file: no database can be opened below it.
    QvTest::WriteFileBytes(Root() + "/notafolder", "x");
    // Must come before Manager and Host, which both hand the current folders to the threads they
    // create. TearDown puts the default folders back.
    SetEngineAgentFolders(Platform::CAgentFolders::FromBase(Root() + "/notafolder/"));
    QvTest::CScriptTestManager& manager = Manager();
    CHost& host = Host(&manager);
    // All three functions need the database. Reaching the return shows that a failure in them is
    // logged and does not stop the chunk.
    const CRun r = host.Run("_RegisterEvent('Logon', 'A1') _UnregisterEvent('Logon', 'A1') "
                            "_ClearActionStatusQueue() return 'went on'");
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.results, "went on");
    // The line end is part of the search, so nothing may follow the action id in the message.
    EXPECT_NE(Logged().find("ERROR [ST2 CScriptThread::RegisterEvent] Failed registering event for A1\r\n"),
              std::string::npos)
        << Logged();
    EXPECT_EQ(manager.m_updates.load(), 0);
    EXPECT_TRUE(host.logger.m_errors.empty()) << host.logger.m_errors.front();
}

// Seeds rows that differ in status and destination, runs the function once and checks which rows
// are left.
TEST_F(ScriptFunctionsTest, ClearActionStatusQueueRemovesWaitingAndSendingRowsOfDestinationZeroOnly)
{
    auto dao = Factory().GetScriptResultQueueDAO();
    struct Row {
        const wchar_t* action;
        int status;
        const wchar_t* dest;
        bool kept;
    };
    // With destination "0", statuses 0 and 1 go and status 2 stays. Rows for "D" stay whatever
    // their status, and so does "00", which shows that the destination is matched as text and not
    // as a number.
    const Row seeded[] = {
        {L"a0", 0, L"0", false}, {L"a1", 1, L"0", false}, {L"a2", 2, L"0", true},
        {L"b0", 0, L"D", true},  {L"b1", 1, L"D", true},  {L"c0", 0, L"00", true},
    };
    // Every row has its own action id and the same version 1, the pair by which it is looked up
    // after the run.
    for (const Row& row : seeded)
        ASSERT_TRUE(dao->Save(boost::make_shared<Vaultrow::CScriptResultQueue>(
            row.action, 1, L"s", L"result", 0, row.status, 1, 1, 1, row.dest)));

    CHost& host = Host();
    const CRun r = host.Run("_ClearActionStatusQueue()");
    ASSERT_TRUE(r.ok) << r.error;
    for (const Row& row : seeded) {
        SCOPED_TRACE(U8(row.action));
        EXPECT_EQ(dao->GetScriptResultQueue(row.action, 1) != nullptr, row.kept);
    }
}

// The thread registers the table into its own context: a real run reaches
// the functions with the thread as their owner, and what they set reaches
// the recording.
TEST_F(ScriptFunctionsTest, AScriptThreadsRunHandsTheFunctionsEffectsToTheRecording)
{
    // The recorder is called from the script thread while the test runs on its own, so the list is
    // guarded. Both locals are captured by reference, so the run has to be finished before the
    // test body ends.
    std::mutex lock;
    std::vector<ScriptRunOutcome> outcomes;
    CScriptThread* thread = nullptr;
    QvTest::CScriptTestManager& manager = Manager(L"ST2", &thread, [&](ScriptRunOutcome&& outcome) {
        std::lock_guard<std::mutex> guard(lock);
        outcomes.push_back(std::move(outcome));
    });
    ASSERT_NE(thread, nullptr);
    // Reads 'runs' before overwriting it: the stored "3" must win over the default '0', and
    // type(_Download) shows that the table reached the thread's own context. Together they log "3
    // function".
    const std::string code = "print(_LocalGet('runs', '0') .. ' ' .. type(_Download)) _LocalPut('runs', 'once') "
                             "_Defer(60) _SetErrorCode(4) _SetClearContext(1)";
    // The script carries its code as bytes with a length, and its local data as XML; that XML is
    // where the "3" comes from.
    const auto script = boost::make_shared<Vaultrow::CScript>(
        L"A1", 1, L"name", L"A1-s1", L"s.lua", reinterpret_cast<const unsigned char*>(code.data()),
        static_cast<int>(code.size()), L"crc", L"attr", 0, 0,
        L"<ScriptLocalData><Data Name=\"runs\" Value=\"3\"/></ScriptLocalData>", L"D", L"1.0", 0.0, 0, 0);
    ASSERT_TRUE(thread->run(script));
    // Waits for the run to complete; before that the outcome might not have been recorded yet.
    ASSERT_TRUE(manager.WaitForCompletes(1));

    std::lock_guard<std::mutex> guard(lock);
    ASSERT_EQ(outcomes.size(), 1u);
    const ScriptRunOutcome& run = outcomes[0];
    EXPECT_EQ(run.errorCode, 4);
    EXPECT_EQ(run.errorSource, 2);
    EXPECT_EQ(run.defer, 60);
    EXPECT_TRUE(run.hasLocalData);
    // The recording holds the store as the run left it: "once" has replaced "3" under the same
    // name, without a second entry.
    EXPECT_EQ(U8(run.localDataXml), "<ScriptLocalData><Data Name=\"runs\" Value=\"once\"/></ScriptLocalData>");
    EXPECT_NE(Logged().find("INFO  [ST2] 3 function\r\n"), std::string::npos) << Logged();
    EXPECT_FALSE(thread->HasContext()) << "_SetClearContext(1) drops the context after the run";
}

} // namespace
