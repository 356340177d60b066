// The repository script functions, called from real Lua chunks on a script
// thread named ST2: their messages and the argument shift, defaults, what
// they store in the repository singleton, the action tag, subscriptions,
// the device-attribute rows of _Dump in a real encrypted database, the
// probe report, and their change notices against the pool's hang check on
// real script threads.
#include "engine/script/functions/tests/ScriptFunctionHost.h"

#include "dataaccess/Script.h"
#include "engine/ScriptThreadPool.h"
#include "engine/messages/Messages.h"
#include "tests/support/DatabaseFault.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <cctype>
#include <thread>

namespace {

using namespace QvTest;
using Lines = std::vector<std::string>;

// The ids are derived from actionId: "A1" gives the script id "A1-s1" and the file name "A1.lua".
// The action id is what the tag tests read back as ActionID, and destId is what _OnChangeDest and
// _Dump fall back on when the chunk names no destination.
boost::shared_ptr<Vaultrow::CScript> MakeScript(const std::wstring& actionId, const std::wstring& destId,
                                                const std::string& code)
{
    // The code goes in as a byte pointer with its length, so an empty string is a valid script of
    // size 0.
    return boost::make_shared<Vaultrow::CScript>(
        actionId, 1, L"name", actionId + L"-s1", actionId + L".lua", reinterpret_cast<const unsigned char*>(code.data()),
        static_cast<int>(code.size()), L"crc", L"attr", 0, 0, L"", destId, L"1.0", 0.0, 0, 0);
}

// What the subscriptions of one item hand to the change handler.
Lines& Handed()
{
    // The change callback is a plain function pointer without a context argument, so the recorded
    // lines must live in storage that both it and the fixture can reach.
    static Lines lines;
    return lines;
}
// Has the signature that OnChangeStartCallback expects. The destination arrives in its stored form
// with kind and mode appended, such as "D@destination@overwrite".
void RecordDestination(const wchar_t* path, const wchar_t* name, const wchar_t* destination)
{
    Handed().push_back(U8(path) + "|" + U8(name) + "|" + U8(destination));
}

// The report with its date and time checked for their shape ("14 Jan, 2026",
// "10:20:30 GMT") and replaced by D and T; trailing blanks dropped.
std::string Stamped(std::string text)
{
    // In a pattern, '9' stands for a digit and 'a' for a letter; every other character must match
    // itself. "14 Jan, 2026" therefore fits "99 aaa, 9999", while a day with one digit would not.
    const auto shape = [](const std::string& value, const char* pattern) {
        // The lengths must agree before the loop, which indexes the pattern by positions of the
        // value.
        if (value.size() != std::char_traits<char>::length(pattern))
            return false;
        for (size_t i = 0; i < value.size(); ++i) {
            // isdigit and isalpha are undefined for negative values, which a plain char may hold
            // for bytes of UTF-8 text.
            const unsigned char c = static_cast<unsigned char>(value[i]);
            const bool ok = pattern[i] == '9'   ? std::isdigit(c) != 0
                            : pattern[i] == 'a' ? std::isalpha(c) != 0
                                                : value[i] == pattern[i];
            if (!ok)
                return false;
        }
        return true;
    };
    // Replaces the first attribute of that name, and only when its value has the expected shape. A
    // malformed date stays in the text, so the comparison in the test fails and shows it.
    const auto replace = [&](const std::string& attr, const char* pattern, const char* with) {
        const size_t start = text.find(attr + "=\"");
        if (start == std::string::npos)
            return;
        // Skips the name, the equals sign and the opening quote: for "date" that is 4 + 2 = 6
        // characters past the match.
        const size_t from = start + attr.size() + 2;
        const size_t end = text.find('"', from);
        if (end != std::string::npos && shape(text.substr(from, end - from), pattern))
            text.replace(from, end - from, with);
    };
    replace("date", "99 aaa, 9999", "D");
    replace("time", "99:99:99 GMT", "T");
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    return text;
}

class RepositoryFunctionsTest : public CFunctionTest {
protected:
    // A host whose thread runs a script of the action, for the destination.
    CFunctionHost& Running(const wchar_t* actionId = L"A1", const wchar_t* destId = L"D")
    {
        // Running an empty script first gives the thread a current script, from which the
        // functions take the action id and the destination for the chunks run afterwards. The
        // check is an EXPECT because ASSERT macros need a function that returns void.
        CFunctionHost& host = Host();
        EXPECT_TRUE(host.thread->run(MakeScript(actionId, destId, "")));
        return host;
    }
    // The stored value, "<none>" when missing.
    std::string Value(const wchar_t* path, const wchar_t* name)
    {
        // GetValue hands over an array that the caller must release with delete[], so the text is
        // copied before that. Null means a missing item, which stays distinct from an item holding
        // an empty string.
        const wchar_t* value = Repo().GetValue(path, name);
        if (!value)
            return "<none>";
        const std::string text = U8(value);
        delete[] value;
        return text;
    }
    std::string Attribute(const wchar_t* path, const wchar_t* name)
    {
        // Null means that the level itself is missing. A level that exists without the attribute
        // gives an empty string, and the tagging test relies on that difference.
        const wchar_t* value = Repo().GetAttribute(path, name);
        if (!value)
            return "<no level>";
        const std::string text = U8(value);
        delete[] value;
        return text;
    }
    // The destination's rows of a status, "level|name|value|mode", sorted.
    Lines Rows(const std::wstring& destId, int status = 0)
    {
        // The query takes one status and one destination, so rows being sent (status 1) need a
        // call of their own. Sorting frees the expected lists from the order in which the database
        // returns rows.
        Lines out;
        for (const auto& r : Factory().GetDeviceAttrQueueDAO()->GetDeviceAttrQueueList(status, destId))
            out.push_back(U8(r->GetLevel()) + "|" + U8(r->GetName()) + "|" + U8(r->GetValue()) + "|" +
                          std::to_string(r->GetMode()));
        std::sort(out.begin(), out.end());
        return out;
    }
    Lines Subscribers(const wchar_t* path, const wchar_t* name)
    {
        // The recorder is shared by the whole program, so lines of an earlier call must go first.
        // The result is a copy and survives the next clearing.
        Handed().clear();
        Repo().OnChangeStartCallback(path, name, &RecordDestination);
        return Handed();
    }
};

// The results field is the chunk's return values joined without a separator; lines holds the
// expected error lines in the order they are logged.
struct MessageCase {
    const char* code;
    const char* results;
    Lines lines;
};

TEST_F(RepositoryFunctionsTest, CountsAndTypesLogExactlyAndShiftTheArguments)
{
    // Common start of each expected line; adding "Put] Invalid number of parameters" completes it.
    // The function name in the log can differ from the Lua name: _Dump logs as DumpRepository.
    const std::string n = "ERROR [ST2 CScriptThread::";
    // select('#', f()) counts the returned values, so "0" proves that nothing came back, where a
    // returned nil would count as 1. Arguments are popped from the last to the first, so the
    // messages run in that order. In _Put(nil, {}, 'v') the table is refused as the name, stays on
    // top and is refused again as the path, giving two lines.
    const MessageCase cases[] = {
        // A wrong count: the message, no repository call, no value at all.
        {"return select('#', _Put('a', 'b'))", "0", {n + "Put] Invalid number of parameters"}},
        {"return select('#', _Put('a', 'b', 'c', 1, 2))", "0", {n + "Put] Invalid number of parameters"}},
        {"return select('#', _Get('a'))", "0", {n + "Get] Invalid number of parameters"}},
        {"return select('#', _GetLevelChildInfo())", "0", {n + "GetLevelChildInfo] Invalid number of parameters"}},
        {"return select('#', _IsExisted('a'))", "0", {n + "IsExisted] Invalid number of parameters"}},
        {"return select('#', _DeleteValue('a', 'b', 'c'))", "0", {n + "DeleteValue] Invalid number of parameters"}},
        {"return select('#', _GlobalPut('a'))", "0", {n + "GlobalPut] Invalid number of parameters"}},
        {"return select('#', _GlobalGet('a', 'b'))", "0", {n + "GlobalGet] Invalid number of parameters"}},
        {"return select('#', _OnChangeDestRemove('a'))", "0",
         {n + "OnChangeDestRemove] Invalid number of parameters"}},
        {"return select('#', _OnChangeDest('a', 'b', 'c', 'd', 'e'))", "0",
         {n + "OnChangeDest] Invalid number of parameters"}},
        {"return select('#', _Dump())", "0", {n + "DumpRepository] Invalid number of parameters"}},
        {"return select('#', _DeleteLevel('a', 0, 1))", "0",
         {n + "DeleteLevelInRepository] Invalid number of parameters"}},
        {"return select('#', _PutAttr('a', 'b'))", "0", {n + "PutAttr] Invalid number of parameters"}},
        {"return select('#', _PutNodeAttr('a', 'b', 'c'))", "0", {n + "PutNodeAttr] Invalid number of parameters"}},
        {"return select('#', _GetProbeReport('a', 'b'))", "0", {n + "GetProbeReport] Invalid number of parameters"}},
        // Type errors: the argument's message; a refused value stays on the
        // stack for the pops before it.
        {"_Put('A', 'x', 'v', {})", "", {n + "Put] Persistence is not an int", n + "Put] value is not a string or int"}},
        {"_Put('A', 'x', true)", "", {n + "Put] value is not a string or int"}},
        {"_Put(nil, {}, 'v')", "", {n + "Put] name is not a string", n + "Put] path is not a string"}},
        {"return _Get('A', 'x', 'no')", "", {n + "Get] nXmlEscaped is not a int"}},
        {"return _Get({}, 'x')", "", {n + "Get] path is not a string"}},
        {"return _GetLevelChildInfo(true)", "", {n + "GetLevelChildInfo] path is not a string"}},
        {"return tostring(_IsExisted('A', nil))", "false",
         {n + "IsExisted] name is not a string", n + "IsExisted] path is not a string"}},
        {"_DeleteValue(1, {})", "", {n + "DeleteValue] name is not a string", n + "DeleteValue] path is not a string"}},
        {"_GlobalPut('n', {}, 'x')", "", {n + "GlobalPut] persistence is not an int", n + "GlobalPut] name is not a string"}},
        {"_GlobalPut('n', {})", "", {n + "GlobalPut] value is not a string", n + "GlobalPut] name is not a string"}},
        {"return _GlobalGet({})", "", {n + "GlobalGet] name is not a string"}},
        {"_OnChangeDestRemove('p', 'n', {})", "",
         {n + "OnChangeDestRemove] dest is not a string", n + "OnChangeDestRemove] name is not a string",
          n + "OnChangeDestRemove] path is not a string"}},
        {"_OnChangeDest('p', 'n', 'd', {})", "",
         {n + "OnChangeDest] mode is not a string", n + "OnChangeDest] dest is not a string",
          n + "OnChangeDest] name is not a string", n + "OnChangeDest] path is not a string"}},
        {"_Dump('L', {})", "", {n + "DumpRepository] mode is not a string", n + "DumpRepository] level is not a string"}},
        {"_DeleteLevel({})", "", {n + "DeleteLevelInRepository] level is not a string"}},
        // A saveNow that is no number says nothing; the level pop takes it.
        {"_DeleteLevel('L', 'x')", "", {}},
        {"_DeleteLevel('L', {})", "", {n + "DeleteLevelInRepository] level is not a string"}},
        {"_PutAttr('A', 'n', nil)", "", {n + "PutAttr] value is not a string or int"}},
        {"_PutAttr('A', {}, 'v')", "", {n + "PutAttr] name is not a string", n + "PutAttr] path is not a string"}},
        {"_PutNodeAttr('A', 'x', {}, 'v')", "",
         {n + "PutNodeAttr] attrName is not a string", n + "PutNodeAttr] name is not a string",
          n + "PutNodeAttr] path is not a string"}},
        {"_PutNodeAttr('A', 'x', 'a', nil)", "",
         {n + "PutNodeAttr] attrValue is not a string", n + "PutNodeAttr] attrName is not a string",
          n + "PutNodeAttr] name is not a string", n + "PutNodeAttr] path is not a string"}},
        {"return _GetProbeReport({}):sub(1, 5)", "<?xml", {n + "GetProbeReport] optionLevel is not a string"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // A new repository for each case keeps what one chunk stored, perhaps under shifted names,
        // from reaching the next.
        CBedrockSingleton<CRepository2>::DeleteInstance();
        CFunctionHost& host = Host();
        // Called for its side effect: it consumes the lines logged so far, so the later call
        // returns those of this chunk alone.
        NewErrors();
        const CRun r = host.Run(c.code);
        // Bad arguments are logged but raise no Lua error, so the chunk must run to its end in
        // each case.
        EXPECT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.results, c.results);
        // Compares the whole list, so an extra, missing or reordered line fails; an empty expected
        // list demands silence.
        EXPECT_EQ(NewErrors(), c.lines);
        // The streamed part is evaluated only when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(host.logger.m_errors.empty()) << host.logger.m_errors.front();
    }
}

// Each case on an empty repository, with a script of A1 running.
TEST_F(RepositoryFunctionsTest, ValuesAreStoredAndReadBack)
{
    struct Case {
        const char* code;
        const char* results;
    };
    // The shift cases follow from the pops. In _Put('A', 'x', 'v', {}) the table is refused as
    // persistence, is then taken as the value in its text form "table", and leaves 'v' as the name
    // and 'x' as the path. In _GlobalPut('n', {}, 'x') the 'x' becomes the value and the table is
    // refused as the name, which leaves the name empty. _DeleteLevel('L', 'x') deletes level x and
    // leaves L.
    const Case cases[] = {
        {"_Put('A/B', 'x', 5) _Put('A/B', 'y', 2.5) return _Get('A/B', 'x') .. '|' .. _Get('A/B', 'y')", "5|2.5"},
        // Any other value is stored in its text form.
        {"_Put('A', 't', true) _Put('A', 'f', false) _Put('A', 'n', nil) "
         "return _Get('A', 't') .. _Get('A', 'f') .. _Get('A', 'n')",
         "truefalsenil"},
        {"_Put('A', 'v', 'a<b') return _Get('A', 'v') .. '|' .. _Get('A', 'v', 0) .. '|' .. _Get('A', 'v', 1)",
         "a<b|a&lt;b|a<b"},
        {"return '[' .. _Get('A', 'none') .. ']'", "[]"},
        {"_Put('A', 'v', '1') return tostring(_IsExisted('A', 'v')) .. tostring(_IsExisted('A', 'w')) .. "
         "tostring(_IsExisted('Z', 'v'))",
         "truefalsefalse"},
        {"_Put('A/B', 'x', 1) _Put('A', 'y', 2) "
         "return _GetLevelChildInfo('A') .. '|' .. _GetLevelChildInfo('A/B') .. '|' .. _GetLevelChildInfo('none')",
         "B|y|x|"},
        {"_Put('E/F', 'x', 1) _DeleteValue('E/F', 'x') return '[' .. _GetLevelChildInfo('E/F') .. ']'", "[]"},
        {"_GlobalPut('g', 'v') _GlobalPut('n', 12) "
         "return _GlobalGet('g') .. '|' .. _Get('Globals', 'g') .. '|' .. _GlobalGet('n') .. '|' .. _GlobalGet('none')",
         "v|v|12|"},
        {"_Put('D/E', 'x', 1) _DeleteLevel('D') return tostring(_IsExisted('D/E', 'x'))", "false"},
        // The argument shift decides what is stored.
        {"_Put('A', 'x', 'v', {}) return _Get('x', 'v')", "table"},
        {"_GlobalPut('n', {}, 'x') return _GlobalGet('')", "x"},
        {"_Put('L', 'a', 1) _Put('x', 'a', 1) _DeleteLevel('L', 'x') "
         "return tostring(_IsExisted('L', 'a')) .. tostring(_IsExisted('x', 'a'))",
         "truefalse"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        CBedrockSingleton<CRepository2>::DeleteInstance();
        // The script must be running on a host obtained after the repository was replaced, so that
        // each chunk starts with the action A1 and no stored values.
        CFunctionHost& host = Running();
        const CRun r = host.Run(c.code);
        EXPECT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.results, c.results);
    }
}

// The functions read their arguments from, and give their results to, the
// coroutine that calls them: an iterator made with coroutine.wrap is an
// ordinary way to write a script.
TEST_F(RepositoryFunctionsTest, FunctionsAnswerInsideCoroutines)
{
    struct Case {
        const char* code;
        const char* results;
    };
    // Values are joined without a separator: the first case returns "string" and "true". The
    // iterator case resumes twice, "aa" then "bb", so storing and reading must work again after a
    // yield. The case with four _Put calls checks that results still reach the coroutine after
    // several calls in a row.
    const Case cases[] = {
        {"local f = coroutine.wrap(function() return _GetInstallFolder() end)() "
         "return type(f), tostring(f == _GetInstallFolder())",
         "stringtrue"},
        {"return coroutine.wrap(function() _Put('A', 'x', 'v') return _Get('A', 'x') end)()", "v"},
        {"local it = coroutine.wrap(function() for _, n in ipairs({'a', 'b'}) do _Put('C', n, n .. n) "
         "coroutine.yield(_Get('C', n)) end end) return it(), it()",
         "aabb"},
        {"return coroutine.wrap(function() _Put('A', 'a', 1) _Put('A', 'b', 2) _Put('A', 'c', 3) _Put('A', 'd', 4) "
         "return type(_GetInstallFolder()), _Get('A', 'd') end)()",
         "string4"},
        {"return coroutine.wrap(function() print('from a coroutine') return select('#', _Get('A')) end)()", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        CBedrockSingleton<CRepository2>::DeleteInstance();
        CFunctionHost& host = Running();
        NewErrors();
        const CRun r = host.Run(c.code);
        EXPECT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.results, c.results);
        // One bound serves all cases: at most one line, and the loop below accepts it only if it
        // is the wrong-count message of _Get.
        const Lines errors = NewErrors();
        // _Get with one argument says so, as outside a coroutine; nothing else does.
        EXPECT_LE(errors.size(), 1u);
        for (const auto& line : errors)
            EXPECT_NE(line.find("Get] Invalid number of parameters"), std::string::npos) << line;
        EXPECT_TRUE(host.logger.m_errors.empty()) << host.logger.m_errors.front();
    }
}

TEST_F(RepositoryFunctionsTest, WritesTagTheLevelWithTheRunningAction)
{
    CFunctionHost& host = Running(L"A1");
    // _PutAttr on a missing level creates nothing, so nothing is tagged.
    CRun r = host.Run("_Put('A/B', 'x', 5) _Put('A/B', 'p', 'kept', 1) _Put('A/B', 'q', 'not', 0) "
                      "_PutAttr('R/S', 'type', 'SingleInstance') _GlobalPut('g', '1', 1) _GlobalPut('h', '1')");
    ASSERT_TRUE(r.ok) << r.error;
    // The number 5 was stored as text, and the level of the written path now carries the action's
    // tag.
    EXPECT_EQ(Value(L"A/B", L"x"), "5");
    EXPECT_EQ(Attribute(L"A/B", L"ActionID"), "A1");
    EXPECT_EQ(Attribute(L"A", L"ActionID"), "") << "only the level of the path";
    EXPECT_EQ(Attribute(L"R/S", L"type"), "<no level>");
    // Persistence is off when the argument is left out or 0 and on when it is 1, for _Put and
    // _GlobalPut alike.
    EXPECT_FALSE(Repo().IsPersistent(L"A/B", L"x"));
    EXPECT_TRUE(Repo().IsPersistent(L"A/B", L"p"));
    EXPECT_FALSE(Repo().IsPersistent(L"A/B", L"q"));
    EXPECT_TRUE(Repo().IsPersistent(L"Globals", L"g"));
    EXPECT_FALSE(Repo().IsPersistent(L"Globals", L"h"));
    EXPECT_EQ(Attribute(L"Globals", L"ActionID"), "") << "globals belong to no action";

    // Another action's writes take the tag over, through each writing function.
    struct Case {
        const char* code;
        const wchar_t* level;
    };
    // One case for each function that tags. _GlobalPut is absent because the Globals level gets no
    // tag, as checked above.
    const Case cases[] = {
        {"_Put('T1', 'i', '1')", L"T1"},
        {"_PutAttr('T2', 'type', 'SingleInstance')", L"T2"},
        {"_PutNodeAttr('T3', 'i', 'status', 'ok')", L"T3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // The level has to exist beforehand, since _PutAttr creates none. Setting the tag to A1
        // directly makes a takeover by A2 visible; without it the case could not tell a takeover
        // from a first tag.
        Repo().SetValue(c.level, L"i", L"0");
        Repo().SetAttribute(c.level, L"ActionID", L"A1");
        CFunctionHost& other = Running(L"A2");
        r = other.Run(c.code);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(Attribute(c.level, L"ActionID"), "A2");
    }
    EXPECT_EQ(Attribute(L"T2", L"type"), "SingleInstance");
    // GetLevel returns the level's XML as an array the caller releases. _PutNodeAttr sets its
    // attribute on the item inside the level, so it is looked for in that text and not through
    // GetAttribute.
    const wchar_t* level = Repo().GetLevel(L"T3");
    ASSERT_NE(level, nullptr);
    EXPECT_NE(U8(level).find("status=\"ok\""), std::string::npos) << U8(level);
    delete[] level;

    // What the tag is for: the router drops an action's levels by it.
    EXPECT_TRUE(Repo().DeleteLevelByAttr(L"ActionID", L"a2"));
    // The call above asked for "a2" and the tag is "A2", so the match ignores case. T1 was taken
    // over by A2 and goes; A/B still belongs to A1 and stays.
    EXPECT_EQ(Value(L"T1", L"i"), "<none>");
    EXPECT_EQ(Value(L"A/B", L"x"), "5");

    // Without a running script nothing is tagged.
    CFunctionHost& idle = Host();
    r = idle.Run("_Put('U', 'x', '1')");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(Attribute(L"U", L"ActionID"), "");
}

TEST_F(RepositoryFunctionsTest, DeleteLevelSavesOnlyWhenAsked)
{
    CFunctionHost& host = Running();
    const std::string file = Root() + "/base/Repository.xml";
    // P and Q are stored as persistent, and the file must hold something after this chunk; K is
    // not persistent. Each later deletion uses a level of its own.
    ASSERT_TRUE(host.Run("_Put('K', 'k', '1') _Put('P', 'a', '1', 1) _Put('Q', 'a', '1', 1)").ok);
    const std::string saved = ReadFileBytes(file);
    ASSERT_FALSE(saved.empty());
    // Covers both ways of not asking for a save: the argument left out, and an explicit 0.
    ASSERT_TRUE(host.Run("_DeleteLevel('K') _DeleteLevel('P', 0)").ok);
    EXPECT_EQ(ReadFileBytes(file), saved) << "no save without saveNow";
    // The level is gone from memory although the file was left alone, so the unchanged file does
    // not come from a deletion that failed.
    EXPECT_EQ(Value(L"P", L"a"), "<none>");
    // With saveNow set to 1 the deletion rewrites the file. The check asks only that the bytes
    // differ from the earlier copy.
    ASSERT_TRUE(host.Run("_DeleteLevel('Q', 1)").ok);
    EXPECT_NE(ReadFileBytes(file), saved);
}

TEST_F(RepositoryFunctionsTest, OnChangeDestSubscribesTheScriptsDestinationByDefault)
{
    struct Case {
        const char* code;
        Lines subscribers;
    };
    // A subscriber reads path, name, then destination with its mode. An unknown mode such as
    // 'merge' falls back to overwrite. In the longer chunk 'd' is subscribed with append and again
    // with overwrite, and one removal without a mode clears it, leaving D. Removal without a
    // destination takes the script's own, so in the last case D goes and e stays.
    const Case cases[] = {
        {"_OnChangeDest('P', 'v')", {"P|v|D@destination@overwrite"}},
        {"_OnChangeDest('P', 'v', 'd')", {"P|v|d@destination@overwrite"}},
        {"_OnChangeDest('P', 'v', 'd', 'merge')", {"P|v|d@destination@overwrite"}},
        {"_OnChangeDest('P', 'v', 'd', 'append')", {"P|v|d@destination@append"}},
        {"_OnChangeDest('P', 'v', 'd', 'append') _OnChangeDest('P', 'v', 'd') _OnChangeDest('P', 'v') "
         "_OnChangeDestRemove('P', 'v', 'd')",
         {"P|v|D@destination@overwrite"}},
        {"_OnChangeDest('P', 'v') _OnChangeDest('P', 'v', 'e') _OnChangeDestRemove('P', 'v')",
         {"P|v|e@destination@overwrite"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        CBedrockSingleton<CRepository2>::DeleteInstance();
        CFunctionHost& host = Running(L"A1", L"D");
        ASSERT_TRUE(host.Run(c.code).ok);
        EXPECT_EQ(Subscribers(L"P", L"v"), c.subscribers);
    }
    // Without a running script the destination is empty, which the
    // repository names "0".
    CBedrockSingleton<CRepository2>::DeleteInstance();
    // Host() alone starts no script, so there is no destination to fall back on.
    ASSERT_TRUE(Host().Run("_OnChangeDest('P', 'v')").ok);
    EXPECT_EQ(Subscribers(L"P", L"v"), (Lines{"P|v|0@destination@overwrite"}));

    // Through the engine's change callback the subscription queues rows.
    CBedrockSingleton<CRepository2>::DeleteInstance();
    // From here a change goes to the engine's handler and not to the recorder, so the check moves
    // from the recorded lines to the rows in the database.
    InstallChangeCallback();
    // Two changes of the same item leave one row: in overwrite mode the unsent row with 1 gives
    // way to the one with 2. The final 0 is the mode.
    ASSERT_TRUE(Running(L"A1", L"D").Run("_OnChangeDest('P', 'v') _Put('P', 'v', 1) _Put('P', 'v', 2)").ok);
    EXPECT_EQ(Rows(L"D"), (Lines{"P|v|2|0"}));
}

TEST_F(RepositoryFunctionsTest, DumpQueuesTheLevelForTheScriptsDestination)
{
    auto dao = Factory().GetDeviceAttrQueueDAO();
    // Refills the table before each case. The fields are level, name, value, status, destination
    // and mode, so status and mode are the two numbers on either side of the destination. An
    // ASSERT in a lambda ends only the lambda, not the test.
    auto seed = [&] {
        // Without arguments Remove empties the table, so rows queued by the previous case are gone
        // too.
        ASSERT_TRUE(dao->Remove());
        const Vaultrow::CDeviceAttrQueue rows[] = {
            {L"L", L"old", L"o", 0, L"D", 0}, // an unsent overwrite row: replaced
            {L"L", L"kept", L"k", 0, L"D", 1}, // appended earlier: stays
            {L"M", L"m", L"m", 0, L"D", 0},   // another level
            {L"L", L"e", L"e", 0, L"E", 0},   // another destination
            {L"L", L"sent", L"s", 1, L"D", 0}, // being sent
        };
        for (const auto& row : rows)
            ASSERT_TRUE(dao->Save(boost::make_shared<Vaultrow::CDeviceAttrQueue>(row)));
    };
    // Stored as b before a; the expected lists have them the other way round because Rows sorts.
    Repo().SetValue(L"L", L"b", L"2");
    Repo().SetValue(L"L", L"a", L"1");

    struct Case {
        const char* code;
        Lines rowsOfD;
    };
    // The seeded rows of D with status 0. The row of E and the row being sent do not appear here,
    // because Rows filters by destination and status; they get checks of their own.
    const Lines untouched = {"L|kept|k|1", "L|old|o|0", "M|m|m|0"};
    // Overwrite removes an unsent row only if level, destination and mode all match, so "old" goes
    // while "kept" and the row of M stay. 'Append' with a capital counts as overwrite, so the mode
    // is compared with case. Real append writes rows with mode 1 and leaves "old" in place.
    const Case cases[] = {
        {"_Dump('L')", {"L|a|1|0", "L|b|2|0", "L|kept|k|1", "M|m|m|0"}},
        {"_Dump('L', 'overwrite')", {"L|a|1|0", "L|b|2|0", "L|kept|k|1", "M|m|m|0"}},
        {"_Dump('L', 'Append')", {"L|a|1|0", "L|b|2|0", "L|kept|k|1", "M|m|m|0"}},
        {"_Dump('L', 'append')", {"L|a|1|1", "L|b|2|1", "L|kept|k|1", "L|old|o|0", "M|m|m|0"}},
        // A missing level queues nothing and replaces its own rows only.
        {"_Dump('Missing')", untouched},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        seed();
        CFunctionHost& host = Running(L"A1", L"D");
        ASSERT_TRUE(host.Run(c.code).ok);
        EXPECT_EQ(Rows(L"D"), c.rowsOfD);
        // The same in each case: neither mode may touch the rows of another destination or those
        // already being sent.
        EXPECT_EQ(Rows(L"E"), (Lines{"L|e|e|0"}));
        EXPECT_EQ(Rows(L"D", 1), (Lines{"L|sent|s|0"}));
    }

    // A failed removal inserts nothing in overwrite mode; append needs none.
    seed();
    // Must come after seed(), which itself deletes from this table and would fail once deletes are
    // refused.
    RefuseDeletesFrom("device_attr_queue");
    // None of the cases above logged a failure, so the message found below can only come from the
    // refused delete.
    EXPECT_EQ(Logged().find("CScriptThread::DumpRepository]"), std::string::npos) << Logged();
    CFunctionHost& host = Running(L"A1", L"D");
    ASSERT_TRUE(host.Run("_Dump('L')").ok);
    EXPECT_NE(Logged().find("ERROR [ST2 CScriptThread::DumpRepository] failed to delete old records for overwrite "
                            "mode, won't insert the new records\r\n"),
              std::string::npos)
        << Logged();
    // Had the new rows been inserted after the failed removal, a and b would stand beside the
    // stale "old" row.
    EXPECT_EQ(Rows(L"D"), untouched);
    // Deletes are still refused here, which shows that append mode queues its rows without
    // removing anything first.
    ASSERT_TRUE(host.Run("_Dump('L', 'append')").ok);
    EXPECT_EQ(Rows(L"D"), (Lines{"L|a|1|1", "L|b|2|1", "L|kept|k|1", "L|old|o|0", "M|m|m|0"}));
}

TEST_F(RepositoryFunctionsTest, ProbeReportIsDeclaredUtf8)
{
    // The value holds two letters outside ASCII and two characters that XML must escape, so
    // encoding and escaping are checked on the same text.
    Repo().SetValue(L"Inv", L"Owner", L"Zo\u00eb <caf\u00e9>");
    Repo().SetAttribute(L"Inv", L"type", L"SingleInstance");
    CFunctionHost& host = Host();

    const CRun whole = host.Run("return _GetProbeReport()");
    ASSERT_TRUE(whole.ok) << whole.error;
    // Stops before the tag is closed, so the same text serves the full report, where ">" follows,
    // and the empty one, where "/>" does.
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><report date=\"D\" time=\"T\" "
                             "version=\"2.1\" host=\"\" zentrohardwareid=\"\"";
    // rfind with position 0 can match only at the very start, which makes this a test for a prefix
    // that does not search the rest of the report.
    EXPECT_EQ(Stamped(whole.results).rfind(head + ">", 0), 0u) << whole.results;
    // The text is UTF-8, as declared.
    EXPECT_NE(whole.results.find("<category name=\"Inv\" type=\"SingleInstance\">"), std::string::npos)
        << whole.results;
    // Each accented letter takes two bytes in UTF-8, such as C3 AB for the first. A hex escape in
    // a C++ literal runs on over following hex digits, so keep a character that is none, like the
    // space or ampersand here, after it.
    EXPECT_NE(whole.results.find("Zo\xC3\xAB &lt;caf\xC3\xA9&gt;"), std::string::npos) << whole.results;

    // A missing level: the declaration and a report without children.
    const CRun missing = host.Run("return _GetProbeReport('NoSuch')");
    ASSERT_TRUE(missing.ok) << missing.error;
    // Full equality, unlike the prefix check above: nothing may follow the closed report tag
    // except the blanks that Stamped drops.
    EXPECT_EQ(Stamped(missing.results), head + "/>");
}

// The repository's DEBUG line of each stored value masks a secret; the
// value itself is stored, and dumped for sending, as the script gave it.
TEST_F(RepositoryFunctionsTest, SecretsAreMaskedInDebugLinesButStoredAndDumpedAsGiven)
{
    CFunctionHost& host = Running(L"A1", L"D");
    // Drops the lines logged while the host was set up, so the search covers the lines of this
    // chunk.
    NewLines();
    ASSERT_TRUE(host.Run("_Put('Creds', 'UserPassword', 'hunter2') _GlobalPut('ApiToken', 'tok123') "
                         "_Put('Creds', 'user', 'alice') _Dump('Creds')")
                    .ok);
    const Lines lines = NewLines();
    const auto has = [&](const std::string& part) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(part) != std::string::npos; });
    };
    // The name decides what is masked: UserPassword and ApiToken are, while user is shown. The
    // positive checks matter, since the absence of the secrets alone would also hold if nothing
    // had been logged.
    EXPECT_TRUE(has("UserPassword = ********"));
    EXPECT_TRUE(has("ApiToken = ********"));
    EXPECT_TRUE(has("user = alice"));
    // Goes through every line of the chunk, so a secret repeated by _Dump while it queues the
    // level would be caught as well.
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
        EXPECT_EQ(line.find("tok123"), std::string::npos) << line;
    }
    EXPECT_EQ(Value(L"Creds", L"UserPassword"), "hunter2");
    EXPECT_EQ(Value(L"Globals", L"ApiToken"), "tok123");
    // UserPassword sorts before user because capitals precede small letters in byte order.
    EXPECT_EQ(Rows(L"D"), (Lines{"Creds|UserPassword|hunter2|0", "Creds|user|alice|0"}));
}

// Stands in for the process manager: what a "script" destination publishes
// goes to the pool's script threads, as the engine's manager sends it.
class CPoolPublisher : public IEngineRequests {
public:
    // Runs on whichever thread made the change, so several script threads can be in here at once;
    // hence the atomic counter. Passing the message on to the pool brings in the pool's lock,
    // which the test needs to be contended.
    void PublishMsg(const boost::shared_ptr<CMsgBase>& message) override
    {
        ++m_published;
        CBedrockSingleton<CScriptThreadPool>::Instance().PublishMsgToScripts(message);
    }
    void ProcessPowerEvent(const boost::shared_ptr<CMsgPowerEvent>&) override {}
    std::atomic<int> m_published{0};
};

// _Put on "@script"-subscribed items from scripts on eight real threads,
// while the hang check loops: the change notices take the pool's lock, the
// hang check reads the repository, and neither may wait on the other.
TEST_F(RepositoryFunctionsTest, PutsOnScriptThreadsWhileTheHangCheckLoopsEnd)
{
    // The pool is a singleton that outlives the test, so it is reset before use and again at the
    // end.
    CScriptThreadPool& pool = CBedrockSingleton<CScriptThreadPool>::Instance();
    pool.ResetAll();
    constexpr int kThreads = 8;
    constexpr int kPuts = 40;
    // The callback builds the threads and registers each with both the manager and the pool, so
    // the manager can count completions while the pool hands out scripts.
    m_manager = new CScriptTestManager(kThreads, [&](CScriptTestManager& m) {
        for (int i = 0; i < kThreads; ++i) {
            auto* thread = new CScriptThread(QVN::basic_stringex<wchar_t>(L"ST" + std::to_wstring(i)), &m);
            thread->SetRecorder([](ScriptRunOutcome&&) {});
            m.AddThread(thread);
            // The deleter does nothing because the manager holds the same raw pointer; a normal
            // shared pointer would delete the thread a second time.
            pool.Add(boost::shared_ptr<CScriptThread>(thread, [](CScriptThread*) {}));
        }
        return static_cast<unsigned short>(0);
    });
    ASSERT_TRUE(m_manager->StartAndWait());
    CPoolPublisher publisher;
    // Registers the address of a local object, so it must be cleared again before the test
    // returns.
    SetEngineRequests(&publisher);
    InstallChangeCallback();
    // Each thread gets an item of its own, v0 to v7, all in level S. The writes share one level
    // while each item's final value stays predictable.
    for (int t = 0; t < kThreads; ++t)
        Repo().SetOnChangeNotifyInternal(L"S", (L"v" + std::to_wstring(t)).c_str(), L"@script");

    // The work runs apart from the test's thread so that the wait below can give up if a lock is
    // never released.
    auto work = std::async(std::launch::async, [&] {
        std::atomic<bool> checking{true};
        // A plain int is enough: the checker alone changes it, and it is read after join().
        int checks = 0;
        std::thread checker([&] {
            while (checking.load()) {
                EXPECT_FALSE(pool.isAnyActionsHanging());
                ++checks;
            }
        });
        for (int t = 0; t < kThreads; ++t) {
            // For t = 3 and 40 puts the chunk is "for i = 1, 40 do _Put('S', 'v3', i) end". The
            // value differs each time, so each put is a change to report.
            const std::string code =
                "for i = 1, " + std::to_string(kPuts) + " do _Put('S', 'v" + std::to_string(t) + "', i) end";
            EXPECT_EQ(pool.Run(MakeScript(L"A" + std::to_wstring(t), L"D", code)), 0) << t;
        }
        // The limit of 120 seconds lies below the 180 of the outer wait, so scripts that are
        // merely late give a failed check, and the abort is left for a thread that is truly stuck.
        const bool ended = m_manager->WaitForCompletes(kThreads, std::chrono::seconds(120));
        // The flag must be cleared before the join, or the checker would loop on and the join
        // would not return.
        checking = false;
        checker.join();
        // At least one hang check must have run, otherwise the test would pass without any
        // contention.
        return ended && checks > 0;
    });
    // A deadlock cannot be undone: end the program rather than hang.
    if (work.wait_for(std::chrono::seconds(180)) != std::future_status::ready) {
        std::fprintf(stderr, "deadlock between script puts and the hang check\n");
        std::abort();
    }
    EXPECT_TRUE(work.get());
    // Cleared once the scripts have finished and before the publisher goes out of scope, so the
    // engine keeps no pointer to a dead object.
    SetEngineRequests(nullptr);
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(Value(L"S", (L"v" + std::to_wstring(t)).c_str()), std::to_string(kPuts)) << t;
    // One notice for each put: 8 threads times 40 puts make 320. A lost or doubled notice changes
    // the sum.
    EXPECT_EQ(publisher.m_published.load(), kThreads * kPuts);
    // All eight actions write to level S, and the last writer's tag remains. Which one that is
    // depends on timing, so any of A0 to A7 is accepted.
    const std::string tag = Attribute(L"S", L"ActionID");
    EXPECT_TRUE(tag.size() == 2 && tag[0] == 'A' && tag[1] >= '0' && tag[1] <= '7') << tag;
    EXPECT_TRUE(CScriptTestManager::StopAndDelete(m_manager));
    // The manager has just been deleted, so the member must not keep its old address.
    m_manager = nullptr;
    pool.ResetAll();
}

} // namespace
