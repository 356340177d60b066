// The script host over real Lua states: running chunks, the argument stack
// of native functions, calls into scripts and native objects.
#include "engine/script/LuaScriptContext.h"
#include "engine/tests/LuaScriptTestSupport.h"
#include "platform/text/Utf.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using QvTest::CKeepingLogger;
using QvTest::CNative;
using QvTest::RunChunk;

namespace {

class LuaScriptTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_context.reset(new LuaScriptContext());
        m_context->SetLogger(&m_logger);
        m_context->InstallAbortHook();
    }
    CKeepingLogger m_logger;
    std::unique_ptr<LuaScriptContext> m_context;
};

struct ExecuteCase {
    const char* code;
    bool ok;
    const char* results;
    const char* error;
    size_t logLines;
    size_t resultLimit = LuaScriptContext::kDefaultResultLimit;
};

TEST_F(LuaScriptTest, ExecuteReportsResultsAndErrors)
{
    const ExecuteCase cases[] = {
        {"return 'a', 5, true", true, "a5", "", 1},
        {"x = 1", true, "", "", 0},
        {"return '%s%d %n'", true, "%s%d %n", "", 1},
        {"return 1.5, nil, {}", true, "1.5", "", 1},
        {"error('boom')", false, "t:1: boom", "EXECUTION ERROR: t:1: boom", 1},
        {"error('%s')", false, "t:1: %s", "EXECUTION ERROR: t:1: %s", 1},
        {"error({})", false, "", "EXECUTION ERROR: (error object is a table value)", 1},
        {"x = = 1", false, "t:1: unexpected symbol near '='", "SYNTAX ERROR: t:1: unexpected symbol near '='", 1},
        {"local s = 'a' .. nil", false, "t:1: attempt to concatenate a nil value",
         "EXECUTION ERROR: t:1: attempt to concatenate a nil value", 1},
        // Results are joined up to the limit; one byte more fails the run,
        // with both sizes and nothing joined, and the next run is as usual.
        {"return '12345', '67890'", true, "1234567890", "", 1, 10},
        {"return '12345', '67890', 1", false, "",
         "RESULT ERROR: the script returned 11 bytes of results, more than the 10 bytes a run may return", 0, 10},
        // An error message is kept to the limit; a longer one keeps its head
        // (never cut inside a character) and a note of its whole length.
        {"error(string.rep('e', 30), 0)", false, "eeeeeeeeeeeeeeeeeeeeeeeeeeeeee", "EXECUTION ERROR: eeeeeeeeeeeeeeeeeeeeeeeeeeeeee", 1, 30},
        {"error(string.rep('e', 40), 0)", false, "", "EXECUTION ERROR: eeeeeeeeeeeeeeee... (40 bytes)", 0, 30},
        {"error(string.rep('\xC3\xA9', 20), 0)", false, "",
         "EXECUTION ERROR: \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9... (40 bytes)", 0, 31},
        {"return 'next'", true, "next", "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        m_logger = CKeepingLogger();
        m_context->SetResultLimit(c.resultLimit);
        const auto r = RunChunk(*m_context, c.code);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.results, c.results);
        EXPECT_EQ(r.error, c.error);
        ASSERT_EQ(m_logger.m_lines.size(), c.logLines);
        if (c.logLines) {
            EXPECT_EQ(m_logger.m_lines[0], c.results); // written literally
        }
        EXPECT_EQ(m_logger.m_errors.size(), c.ok ? 0u : 1u);
        if (!c.ok) {
            EXPECT_EQ(m_logger.m_errors[0], c.error);
        }
    }
}

TEST_F(LuaScriptTest, SyntaxErrorRunsNothingAndGlobalsStayForTheNextChunk)
{
    EXPECT_FALSE(RunChunk(*m_context, "ran = true\nx = = 1").ok);
    EXPECT_EQ(RunChunk(*m_context, "kept = 'k'\nreturn tostring(ran)").results, "nil");
    EXPECT_EQ(RunChunk(*m_context, "return kept").results, "k");
    // A chunk name that is not given still gives a defined message.
    std::string results, error;
    EXPECT_FALSE(m_context->Execute("x = = 1", 7, nullptr, results, error));
    EXPECT_EQ(error.rfind("SYNTAX ERROR: (script):1:", 0), 0u) << error;
    EXPECT_FALSE(m_context->Execute(nullptr, 3, "=t", results, error));
}

// The log keeps the head of a long result and its length, never cut inside
// a character.
TEST_F(LuaScriptTest, LongResultsAreLoggedAsTheirHeadAndLength)
{
    EXPECT_EQ(m_context->ResultLimit(), LuaScriptContext::kDefaultResultLimit);
    // 1 + 2 * 1000 bytes: byte 1024 is the second of an "é".
    const auto r = RunChunk(*m_context, "return 'a', string.rep('\xC3\xA9', 1000)");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.results.size(), 2001u);
    std::string head = "a";
    for (int i = 0; i < 511; ++i)
        head += "\xC3\xA9";
    ASSERT_EQ(m_logger.m_lines.size(), 1u);
    EXPECT_EQ(m_logger.m_lines[0], head + "... (2001 bytes)");
}

// Each case calls probe(<args>) and applies the pops named in ops in order:
// i PopInt, s PopString, w wide PopString, b PopBool, t PopAsText,
// W wide PopAsText, n GetNumArgs. "!" marks a pop that failed.
struct PopCase {
    const char* args;
    const char* ops;
    const char* expected;
};

std::string ApplyPops(ScriptStack* s, const std::string& ops)
{
    std::ostringstream out;
    for (char op : ops) {
        if (op == ' ')
            continue;
        int i = 0, len = 0;
        std::string n;
        std::wstring w;
        switch (op) {
        case 'i': out << (s->PopInt(i) ? "i" + std::to_string(i) : "i!"); break;
        case 's':
            out << (s->PopString(n, len) ? "s[" + n + "]" + std::to_string(len) : "s!");
            break;
        case 'w':
            out << (s->PopString(w, len) ? "w[" + Platform::WideToUtf8(w) + "]" + std::to_string(len) : "w!");
            break;
        case 'b': out << (s->PopBool(i) ? "b" + std::to_string(i) : "b!"); break;
        case 't': s->PopAsText(n); out << "t[" << n << "]"; break;
        case 'W': {
            const bool ok = s->PopAsText(w);
            out << (ok ? "W[" + Platform::WideToUtf8(w) + "]" : "W!");
            break;
        }
        case 'n': out << "n" << s->GetNumArgs(); break;
        }
        out << ' ';
    }
    std::string text = out.str();
    if (!text.empty())
        text.pop_back();
    return text;
}

TEST_F(LuaScriptTest, ArgumentPopsOfEachTypeAndWrongTypes)
{
    const PopCase cases[] = {
        {"42", "n i n", "n1 i42 n0"},
        {"'17'", "i", "i17"},
        {"2.9, -2.9", "i i", "i-2 i2"},
        {"1e300, -1e300", "i i", "iINT_MIN iINT_MAX"},
        {"0/0", "i", "i0"},
        // A wrong type leaves the value for the next pop.
        {"'x'", "i s", "i! s[x]1"},
        {"true", "i s b", "i! s! b1"},
        {"nil", "i s b t n", "i! s! b! t[nil] n0"},
        {"{}", "s t", "s! t[table]"},
        {"12", "s", "s[12]2"},
        {"'a\\0b'", "s", "s[a]3"},
        {"'a\\0b'", "w", "w[a]1"},
        {"'h\\195\\169llo'", "w", "w[h\xc3\xa9llo]5"},
        {"'\\240\\159\\152\\128'", "w", "w[\xf0\x9f\x98\x80]1"},
        {"'\\255a'", "w", "w[\xef\xbf\xbd" "a]2"},
        {"''", "w", "w[]0"},
        {"false, 1", "b b", "b! b!"},
        {"false", "b", "b0"},
        {"1", "b i", "b! i1"},
        {"nil, true, 1.5, 's'", "t t t t n", "t[s] t[1.500000] t[true] t[nil] n0"},
        {"print, coroutine.create(function() end), io.stdout", "t t t", "t[userdata] t[thread] t[function]"},
        {"''", "W", "W!"},
        {"'\\240\\159\\152\\128'", "W", "W[\xf0\x9f\x98\x80]"},
        // Arguments are read from the last to the first.
        {"1, 'two', true", "n b s i n", "n3 b1 s[two]3 i1 n0"},
        // Nothing is popped past the arguments.
        {"", "n i s b t n", "n0 i! s! b! t[nil] n0"},
    };
    std::string ops, got;
    CNative probe("probe", [&](ScriptStack* s) {
        got = ApplyPops(s, ops);
        return true;
    });
    probe.RegisterIn(*m_context);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        ops = c.ops;
        got.clear();
        const auto r = RunChunk(*m_context, std::string("probe(") + c.args + ")");
        ASSERT_TRUE(r.ok) << r.error;
        std::string expected = c.expected;
        for (auto [from, to] : {std::pair<std::string, std::string>{"INT_MIN", std::to_string(INT_MIN)},
                                {"INT_MAX", std::to_string(INT_MAX)}}) {
            const auto at = expected.find(from);
            if (at != std::string::npos)
                expected.replace(at, from.size(), to);
        }
        EXPECT_EQ(got, expected);
    }
    EXPECT_TRUE(m_logger.m_errors.empty());
}

TEST_F(LuaScriptTest, PushedResultsReachTheScript)
{
    CNative give("give", [](ScriptStack* s) {
        s->PushInt(7);
        s->PushString("a\0b", 3);
        s->PushString(L"\U0001F600\u00e9");
        s->PushBool(0);
        s->PushString("z");
        EXPECT_FALSE(s->PushString(static_cast<const char*>(nullptr)));
        EXPECT_FALSE(s->PushString(static_cast<const wchar_t*>(nullptr)));
        EXPECT_FALSE(s->PushString("x", -2));
        EXPECT_FALSE(s->PushObject(static_cast<ScriptObject*>(nullptr)));
        return true;
    });
    give.RegisterIn(*m_context);
    const auto r = RunChunk(*m_context, "local a, b, c, d, e, f = give() return a, #b, c, tostring(d), e, tostring(f)");
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.results, "73\xf0\x9f\x98\x80\xc3\xa9" "falseznil");
    EXPECT_TRUE(m_logger.ErrorHas("!!! ASSERTION !!! Condition: 'false'"));
}

// A native function called from a coroutine reads its arguments from, and
// leaves its results on, the coroutine's own stack; the main thread's is
// never touched.
TEST_F(LuaScriptTest, NativeFunctionsAnswerInsideCoroutines)
{
    std::map<std::string, std::string> store;
    CNative one("one", [](ScriptStack* s) { return s->PushString("one"); });
    CNative many("many", [](ScriptStack* s) { return s->PushInt(1) && s->PushInt(2) && s->PushInt(3); });
    CNative join("join", [](ScriptStack* s) {
        std::string joined, part;
        for (int n = s->GetNumArgs(); n > 0; --n) {
            s->PopAsText(part);
            joined.insert(0, part);
        }
        return s->PushString(joined.c_str());
    });
    CNative put("put", [&store](ScriptStack* s) {
        std::string name, value;
        int length = 0;
        if (s->GetNumArgs() != 2 || !s->PopString(value, length) || !s->PopString(name, length))
            return false;
        store[name] = value;
        return true;
    });
    CNative get("get", [&store](ScriptStack* s) {
        std::string name;
        int length = 0;
        return s->GetNumArgs() == 1 && s->PopString(name, length) && s->PushString(store[name].c_str());
    });
    CNative fail("fail", [](ScriptStack* s) {
        s->RaiseError("failed here");
        return true;
    });
    for (CNative* native : {&one, &many, &join, &put, &get, &fail})
        native->RegisterIn(*m_context);

    struct Case {
        const char* code;
        const char* results;
    };
    const Case cases[] = {
        {"return coroutine.wrap(function() return one() end)()", "one"},
        {"return coroutine.wrap(function() return many() end)()", "123"},
        {"return coroutine.wrap(function() return join('a', 1, true, 'd') end)()", "a1.000000trued"},
        {"coroutine.wrap(function() put('k', 'v') end)() return coroutine.wrap(function() return get('k') end)()", "v"},
        {"local co = coroutine.wrap(function() local a = one() coroutine.yield(a) return join(a, many()) end) "
         "return co(), '|', co()",
         "one|one1.0000002.0000003.000000"},
        {"return coroutine.wrap(function() local ok, err = pcall(fail) return tostring(ok), '|', err end)()",
         "false|failed here"},
        // Four calls that take two arguments each, then one that pushes:
        // once enough to move the main thread's top below its stack.
        {"return coroutine.wrap(function() put('a', '1') put('b', '2') put('c', '3') put('d', '4') "
         "return one(), get('d') end)()",
         "one4"},
        // A finalizer run by a collection inside a coroutine.
        {"coroutine.wrap(function() local p = newproxy(true) "
         "getmetatable(p).__gc = function() put('gc', join('g', 'c')) end p = nil collectgarbage() end)() "
         "return get('gc')",
         "gc"},
        {"local co = coroutine.create(function(a) return join(a, coroutine.yield(one())) end) "
         "local _, first = coroutine.resume(co, 'x') local _, second = coroutine.resume(co, 'y') "
         "return first, '|', second",
         "one|xy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const auto r = RunChunk(*m_context, c.code);
        EXPECT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.results, c.results);
        EXPECT_TRUE(m_logger.m_errors.empty()) << m_logger.m_errors.front();
        m_logger.m_errors.clear();
    }
    // The state stays whole for the next chunk and its close.
    EXPECT_EQ(RunChunk(*m_context, "return get('a') .. get('d')").results, "14");
    m_context->Close();
}

TEST_F(LuaScriptTest, Utf8RoundTripThroughWideText)
{
    CNative echo("echo", [](ScriptStack* s) {
        std::wstring text;
        int length = 0;
        return s->PopString(text, length) && s->PushString(text.c_str(), length);
    });
    echo.RegisterIn(*m_context);
    const char* texts[] = {"", "plain", "h\xc3\xa9llo", "\xe2\x82\xac 100", "\xf0\x9f\x98\x80\xf0\x90\x8d\x88",
                           "\xf4\x8f\xbf\xbf", "mixed \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\x89!"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const std::string code = std::string("local s = '") + text + "' return echo(s) == s and 'same' or echo(s)";
        EXPECT_EQ(RunChunk(*m_context, code).results, "same");
    }
    // Bad UTF-8 comes back as U+FFFD, never as the raw bytes.
    EXPECT_EQ(RunChunk(*m_context, "return echo('\\192\\128x\\237\\160\\128')").results,
              "\xef\xbf\xbd\xef\xbf\xbdx\xef\xbf\xbd");
}

TEST_F(LuaScriptTest, RegisteredFunctionsReplaceGlobalsAndFalseIsAnAssertion)
{
    std::vector<std::string> printed;
    CNative print("print", [&](ScriptStack* s) {
        std::string text;
        while (s->GetNumArgs() > 0 && s->PopAsText(text))
            printed.insert(printed.begin(), text);
        return true;
    });
    CNative refuse("refuse", [](ScriptStack* s) {
        s->PushInt(3);
        return false;
    });
    CNative thrower("thrower", [](ScriptStack*) -> bool { throw std::runtime_error("no disk"); });
    print.RegisterIn(*m_context);
    refuse.RegisterIn(*m_context);
    thrower.RegisterIn(*m_context);
    const auto r = RunChunk(*m_context, "print('a', 1)\nlocal v = refuse()\nthrower()\nreturn v + 1");
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.results, "4");
    EXPECT_EQ(printed, (std::vector<std::string>{"a", "1.000000"}));
    EXPECT_TRUE(m_logger.ErrorHas("!!! ASSERTION !!! Condition: 'result' file: "));
    EXPECT_TRUE(m_logger.ErrorHas("native function thrower threw: no disk"));
}

TEST_F(LuaScriptTest, CallIntoScriptFunctions)
{
    ASSERT_TRUE(RunChunk(*m_context, "function add(a, b) return a + b, 'x' end").ok);
    ScriptFunctionEntry add{"add", nullptr};
    ScriptStack* call = m_context->BeginCall(add);
    ASSERT_NE(call, nullptr);
    call->PushInt(2);
    call->PushInt(3);
    EXPECT_TRUE(call->Call());
    EXPECT_EQ(call->GetNumArgs(), 0);
    call->EndCall();
    ASSERT_FALSE(m_logger.m_lines.empty());
    EXPECT_EQ(m_logger.m_lines.back(), "5x");

    ScriptStack* failing = m_context->BeginCall("add");
    ASSERT_NE(failing, nullptr);
    failing->PushInt(2);
    EXPECT_FALSE(failing->Call());
    failing->EndCall();
    EXPECT_TRUE(m_logger.ErrorHas("EXECUTION ERROR: "));

    EXPECT_EQ(m_context->BeginCall("nothing_here"), nullptr);
    ASSERT_TRUE(RunChunk(*m_context, "notfn = 5").ok);
    EXPECT_EQ(m_context->BeginCall("notfn"), nullptr);
    EXPECT_EQ(RunChunk(*m_context, "return 'clean'").results, "clean"); // the stack was left empty

    // A native's own stack is no call: Call and EndCall refuse it.
    CNative misuse("misuse", [](ScriptStack* s) {
        EXPECT_FALSE(s->Call());
        s->EndCall();
        return true;
    });
    misuse.RegisterIn(*m_context);
    m_logger.m_errors.clear();
    EXPECT_TRUE(RunChunk(*m_context, "misuse()").ok);
    EXPECT_TRUE(m_logger.ErrorHas("Condition: 'm_isCall'"));
}

// A native class whose objects count their destructions.
struct Counted {
    int value;
};
int g_destroyed = 0;

ScriptClassDesc MakeCounterClass(bool collected, const char* name)
{
    ScriptClassDesc desc;
    desc.collected = collected;
    desc.name = name;
    desc.m_constructor = [](ScriptStack* s, ScriptObject* o) {
        int v = 0;
        s->PopInt(v);
        o->m_objectPtr = new Counted{v};
    };
    desc.m_destructor = [](ScriptObject* o) {
        delete static_cast<Counted*>(o->m_objectPtr);
        ++g_destroyed;
    };
    desc.methods.push_back({"Get", [](ScriptObject* o, ScriptStack* s) {
                                return s->PushInt(static_cast<Counted*>(o->m_objectPtr)->value);
                            }});
    desc.methods.push_back({"Add", [](ScriptObject* o, ScriptStack* s) {
                                int v = 0;
                                if (!s->PopInt(v))
                                    return false;
                                static_cast<Counted*>(o->m_objectPtr)->value += v;
                                return true;
                            }});
    return desc;
}

// A finalizer is a script's code: its error ends a run at most, and the
// collector that runs it never lets the error out where nothing catches it.
TEST_F(LuaScriptTest, AFinalizerThatRaisesEndsARunAtMost)
{
    const char* litter = "for i = 1, 3 do local p = newproxy(true) "
                         "getmetatable(p).__gc = function() error('gc-panic ' .. i) end end return 'left'";
    for (const bool full : {true, false}) {
        SCOPED_TRACE(full ? "full collection" : "steps");
        m_logger.m_errors.clear();
        EXPECT_EQ(RunChunk(*m_context, litter).results, "left");
        for (int i = 0; i < (full ? 1 : 200); ++i)
            m_context->CollectGarbage(full);
        // A full collection logs the first error and how many there were.
        EXPECT_EQ(m_logger.ErrorHas("3 finalizers raised an error in this collection"), full);
        for (const char* n : {"gc-panic 1", "gc-panic 2", "gc-panic 3"})
            EXPECT_TRUE(full || m_logger.ErrorHas(n)) << n;
        EXPECT_TRUE(m_logger.ErrorHas("gc-panic"));
        EXPECT_TRUE(m_logger.ErrorHas("EXECUTION ERROR: "));
        EXPECT_TRUE(m_logger.ErrorHas("raised by a finalizer"));
        EXPECT_EQ(RunChunk(*m_context, "return 1 + 1").results, "2");
    }
    // Raised inside a run, it ends that run alone.
    const auto r =
        RunChunk(*m_context, "local p = newproxy(true) getmetatable(p).__gc = function() error('in-run') end "
                             "p = nil collectgarbage() return 'not reached'");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("in-run"), std::string::npos) << r.error;
    EXPECT_EQ(RunChunk(*m_context, "return 'next'").results, "next");

    // Looking up a script's function runs none of its metamethods.
    EXPECT_TRUE(RunChunk(*m_context, "setmetatable(_G, {__index = function() error('index-panic') end, "
                                     "__newindex = function() error('newindex-panic') end})")
                    .ok);
    EXPECT_EQ(m_context->BeginCall("NoSuchFunction"), nullptr);
    CNative late("late", [](ScriptStack* s) { return s->PushInt(5); });
    late.RegisterIn(*m_context);
    EXPECT_EQ(RunChunk(*m_context, "return late()").results, "5");
}

// Finalizers waiting while a native function pushes its results: the cap is
// in force again once it returns, whatever they raise.
TEST_F(LuaScriptTest, TheCapHoldsPastAFinalizerThatRaises)
{
    LuaScriptContext capped(8u << 20);
    capped.SetLogger(&m_logger);
    int made = 0;
    CNative fresh("fresh", [&made](ScriptStack* s) {
        const std::string text = std::string(4096, 'x') + std::to_string(++made);
        return s->PushString(text.data(), static_cast<int>(text.size()));
    });
    fresh.RegisterIn(capped);
    // The values are made with the collector held, so that the pushes are
    // where it runs next.
    const char* code = "collectgarbage('stop') "
                       "for i = 1, 2000 do local p = newproxy(true) "
                       "getmetatable(p).__gc = function() error('gc-panic') end end "
                       "collectgarbage('restart') "
                       "for i = 1, 2000 do pcall(fresh) end "
                       "local ok, err = pcall(string.rep, 'a', 32 * 1024 * 1024) "
                       "return tostring(ok), ':', tostring(err)";
    const auto r = RunChunk(capped, code);
    // Where the collector ran a finalizer decides which error came first;
    // never may the string have been made.
    if (r.ok) {
        EXPECT_EQ(r.results.rfind("false:", 0), 0u) << r.results.substr(0, 80);
    } else {
        EXPECT_NE(r.error.find("gc-panic"), std::string::npos) << r.error;
    }
    // The host's pushes are not capped: the heap may end past the cap, and
    // the collection after the run still frees it.
    capped.CollectGarbage(true);
    EXPECT_LT(capped.MemoryInUse(), 2u << 20);
    const auto next = RunChunk(capped, "local ok, err = pcall(string.rep, 'a', 32 * 1024 * 1024) "
                                       "return tostring(ok), ':', tostring(err)");
    EXPECT_EQ(next.results, "false:not enough memory");
}

// What finalizers keep or build counts against the cap, after each run and
// as the state closes: the heap never passes the cap by more than the
// collector's slack, their errors are logged, and the close ends.
TEST_F(LuaScriptTest, FinalizersStayWithinTheCapAfterRunsAndAtClose)
{
    struct Case {
        const char* name;
        const char* armed;  // the first run
        int runs;           // short runs after it, each followed by a collection
        const char* logged; // an error line has it by the end ("": none is looked for)
        int destroyed;      // native objects destroyed by the end
        bool quiet = false; // no error line at all
    };
    const Case cases[] = {
        {"keeps a string at each collection and arms the next",
         "keep = {} local function arm() local p = newproxy(true) getmetatable(p).__gc = function() "
         "pcall(function() keep[#keep + 1] = string.rep(string.rep('k', 1024), 100 + #keep) end) arm() end end "
         "arm()",
         16, "", 0},
        {"builds a large string as the state closes",
         "holder = newproxy(true) "
         "getmetatable(holder).__gc = function() local s = string.rep(string.rep('x', 1024), 16 * 1024) end",
         0, "MEMORY ERROR: not enough memory (raised by a finalizer as the script's state closed)", 0},
        {"raises as the state closes",
         "holder = newproxy(true) getmetatable(holder).__gc = function() error('closing') end", 0,
         "EXECUTION ERROR: t:1: closing (raised by a finalizer as the script's state closed)", 0},
        {"arms another as the state closes",
         "local function arm() local p = newproxy(true) getmetatable(p).__gc = function() arm() end return p end "
         "holder = arm()",
         0, "", 0},
        // The heap at the cap as it closes: a native object is still destroyed.
        {"a native object beside a full heap",
         "obj = Counter(1) fill = {} holder = newproxy(true) "
         "getmetatable(holder).__gc = function() fill[#fill + 1] = 'after' .. #fill end "
         "local block = string.rep('f', 64) "
         "local function grow(n) while true do fill[#fill + 1] = block:rep(n) .. #fill end end "
         "for _, n in ipairs({1024, 64, 4, 0}) do pcall(grow, n) end",
         0, "", 1},
        // What the roots hold is let go of in place, never copied: a heap
        // at the cap in the registry or in a type's metatable still closes
        // within the cap, and no refusal of the close's own is taken for a
        // finalizer's error.
        {"filled registry",
         "obj = Counter(1) local r = debug.getregistry() local i = 0 "
         "pcall(function() while true do i = i + 1 r[i] = i end end) "
         "pcall(function() while true do i = i + 1 r['k' .. i] = true end end)",
         0, "", 1, true},
        {"filled string metatable",
         "obj = Counter(1) local m = getmetatable('') local i = 0 "
         "pcall(function() while true do i = i + 1 m[i] = i end end) "
         "pcall(function() while true do i = i + 1 m['k' .. i] = true end end)",
         0, "", 1, true},
        // Each link arms the next and raises: every one runs in a round of
        // its own, its error logged.
        {"a chain of raising finalizers",
         "obj = Counter(1) local function arm(n) local p = newproxy(true) getmetatable(p).__gc = function() "
         "if n < 4 then arm(n + 1) end error('link ' .. n) end return p end "
         "holder = arm(1)",
         0, "link 4 (raised by a finalizer as the script's state closed)", 1},
    };
    constexpr std::size_t kCap = 1u << 20;
    const std::size_t bound = kCap + LuaScriptContext::CollectorSlack(kCap);
    const ScriptClassDesc counter = MakeCounterClass(true, "Counter");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_destroyed = 0;
        CKeepingLogger logger;
        LuaScriptContext context(kCap);
        context.SetLogger(&logger);
        ASSERT_TRUE(context.RegisterClass(&counter));
        const auto armed = RunChunk(context, c.armed);
        EXPECT_TRUE(armed.ok) << armed.error;
        context.CollectGarbage(true);
        for (int i = 0; i < c.runs && context.MemoryInUse() <= bound; ++i) {
            RunChunk(context, "return 1");
            context.CollectGarbage(true);
        }
        EXPECT_LE(context.MemoryInUse(), bound);
        context.Close();
        EXPECT_LE(context.PeakMemoryInUse(), bound);
        EXPECT_EQ(g_destroyed, c.destroyed);
        if (*c.logged) {
            EXPECT_TRUE(logger.ErrorHas(c.logged)) << c.logged;
        }
        if (c.quiet) {
            EXPECT_TRUE(logger.m_errors.empty()) << logger.m_errors.front();
        }
    }
}

// Lua raises an error where no protected call catches it when a coroutine
// that is not running needs memory at the cap: the message of the resume
// that one coroutine too many asks for ("C stack overflow"), or the one of
// an error in error handling, which ends a coroutine that ran past the
// calls that Lua allows. Nothing after the heap is filled needs memory but
// that message: the coroutines are made first, and the stack of the one
// that recurses is grown first with the collector stopped.
const char kUnprotected[] = R"lua(
local function fill()
  local keep = {}
  local function grow(n) local i = 0 while true do i = i + 1 keep = {keep, string.rep('f', n) .. i} end end
  for _, n in ipairs({4096, 256, 16}) do pcall(grow, n) end
  -- The last bytes in userdata of 40 bytes, the least Lua allocates: left
  -- with the collector stopped, they make no string the string table
  -- must grow for.
  local misses = 0
  while misses < 3 do if pcall(newproxy) then misses = 0 else misses = misses + 1 end end
  return keep
end
local function deep(n) if n > 0 then local r = deep(n - 1) return r end end
function unprotected(way)
  collectgarbage('stop')
  local cos = {}
  local loop = setmetatable({}, {__index = function(t, k) return t[k] end})
  -- Small, so that a coroutine's first stack holds its frame.
  local function nested(d) return coroutine.resume(cos[d], d + 1) end
  local function nest(d)
    local ok, err = coroutine.resume(cos[d], d + 1)
    -- Made here: as a constant of this chunk the message would be interned,
    -- and the other way's resume would need no memory for it.
    if ok or err ~= 'C stack ' .. 'overflow' then return ok, err end
    deep(100)
    local keep = fill()
    return loop[1], keep
  end
  for d = 1, 300 do cos[d] = coroutine.create(way == 'nested' and nested or nest) end
  local keep = way == 'nested' and fill()
  return coroutine.resume(cos[1], 2), keep
end
)lua";

// Such an error ends the run, collection or close it happened in, logged as
// a script's error; the state it left unusable is replaced, and the next
// script runs in a fresh one with the same functions and classes.
TEST_F(LuaScriptTest, AnErrorNoProtectedCallCatchesEndsOnlyItsRunOrCollection)
{
    struct Case {
        const char* way;
        const char* when; // "run", "collection" or "close"
    };
    const Case cases[] = {{"nested", "run"},   {"nested", "collection"},   {"nested", "close"},
                          {"errerr", "run"},   {"errerr", "collection"},   {"errerr", "close"}};
    constexpr std::size_t kCap = 1u << 20;
    const std::size_t bound = kCap + LuaScriptContext::CollectorSlack(kCap);
    const ScriptClassDesc counter = MakeCounterClass(true, "Counter");
    CNative ping("ping", [](ScriptStack* s) { return s->PushString("pong"); });
    for (const auto& c : cases) {
        const std::string way = c.way, when = c.when;
        SCOPED_TRACE(way + " in a " + when);
        g_destroyed = 0;
        CKeepingLogger logger;
        LuaScriptContext context(kCap);
        context.SetLogger(&logger);
        context.InstallAbortHook();
        ASSERT_TRUE(context.RegisterClass(&counter));
        ping.RegisterIn(context);
        ASSERT_TRUE(RunChunk(context, kUnprotected).ok);
        const std::string call = "unprotected('" + way + "')";
        const std::string armed = "obj = Counter(1) holder = newproxy(true) getmetatable(holder).__gc = function() " +
                                  call + " end";
        if (when == "run") {
            const auto r = RunChunk(context, "obj = Counter(1) " + call + " return 'not reached'");
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.error, "MEMORY ERROR: not enough memory");
            EXPECT_TRUE(logger.ErrorHas("MEMORY ERROR: not enough memory"));
        } else if (when == "collection") {
            ASSERT_TRUE(RunChunk(context, armed + " holder = nil obj = nil").ok);
            context.CollectGarbage(true);
            EXPECT_TRUE(logger.ErrorHas("MEMORY ERROR: not enough memory (raised by a finalizer as the collector ran "
                                        "after a script, where no protected call catches it"));
        } else {
            ASSERT_TRUE(RunChunk(context, armed).ok);
            context.Close();
            EXPECT_TRUE(logger.ErrorHas("MEMORY ERROR: not enough memory (raised by a finalizer as the script's "
                                        "state closed, where no protected call catches it"));
            EXPECT_EQ(g_destroyed, 1); // the native object's finalizer still ran
            EXPECT_LE(context.PeakMemoryInUse(), bound);
            continue;
        }
        EXPECT_EQ(context.ReplacedStates(), 1u);
        EXPECT_EQ(g_destroyed, 1);
        EXPECT_LE(context.PeakMemoryInUse(), bound);
        // The next scripts run in a fresh state with the same functions and
        // classes; what the old one held is gone.
        const auto next = RunChunk(context, "return ping(), Counter(5):Get(), tostring(unprotected), tostring(obj)");
        EXPECT_TRUE(next.ok) << next.error;
        EXPECT_EQ(next.results, "pong5nilnil");
        context.SetAbort(true);
        EXPECT_FALSE(RunChunk(context, "while true do end").ok); // the hook is in place again
        context.SetAbort(false);
        context.Close();
        EXPECT_EQ(g_destroyed, 2);
        EXPECT_LE(context.PeakMemoryInUse(), bound);
    }
}

// After a first landing (in a run, in the collection after it, or in a
// round of the close), lua_close runs the finalizers left; one that lands
// again there makes the close call lua_close again, and the finalizers after
// it still have the cap: the one that asks for 300 MiB is refused.
TEST_F(LuaScriptTest, ASecondLandingAtCloseKeepsTheCap)
{
    // Finalized newest first: the resumer, made after the builder, lands in
    // lua_close before the builder asks for its string. The resumer's chain
    // is made beforehand: at the cap, only the message of the resume one
    // level too deep needs memory, on a coroutine that is not running.
    const char setup[] = R"lua(
chain = {}
local function link(d) return coroutine.resume(chain[d], d + 1) end
for d = 1, 230 do chain[d] = coroutine.create(link) end
builder = newproxy(true)
getmetatable(builder).__gc = function() local s = string.rep(string.rep('x', 1024 * 1024), 300) built(#s) end
resumer = newproxy(true)
getmetatable(resumer).__gc = function() coroutine.resume(chain[1], 2) end
)lua";
    const char* const whens[] = {"run", "collection", "close"};
    constexpr std::size_t kCap = 2u << 20;
    const std::size_t bound = kCap + LuaScriptContext::CollectorSlack(kCap);
    const ScriptClassDesc counter = MakeCounterClass(true, "Counter");
    std::size_t builtBytes = 0;
    CNative built("built", [&builtBytes](ScriptStack* s) {
        int n = 0;
        s->PopInt(n);
        builtBytes = static_cast<std::size_t>(n);
        return true;
    });
    for (const std::string when : whens) {
        SCOPED_TRACE("a first landing in the " + when);
        g_destroyed = 0;
        builtBytes = 0;
        CKeepingLogger logger;
        LuaScriptContext context(kCap);
        context.SetLogger(&logger);
        ASSERT_TRUE(context.RegisterClass(&counter));
        built.RegisterIn(context);
        ASSERT_TRUE(RunChunk(context, kUnprotected).ok);
        ASSERT_TRUE(RunChunk(context, std::string("obj = Counter(1) ") + setup).ok);
        if (when == "run") {
            EXPECT_FALSE(RunChunk(context, "unprotected('nested') return 'not reached'").ok);
        } else if (when == "collection") {
            ASSERT_TRUE(RunChunk(context, "local p = newproxy(true) "
                                          "getmetatable(p).__gc = function() unprotected('nested') end")
                            .ok);
            context.CollectGarbage(true);
        } else {
            ASSERT_TRUE(RunChunk(context, "filler = newproxy(true) "
                                          "getmetatable(filler).__gc = function() unprotected('nested') end")
                            .ok);
            context.Close();
        }
        EXPECT_LE(context.MemoryInUse(), bound);
        context.Close();
        EXPECT_EQ(builtBytes, 0u) << "a finalizer built its string past the cap";
        EXPECT_LE(context.PeakMemoryInUse(), bound);
        EXPECT_TRUE(logger.ErrorHas("MEMORY ERROR: not enough memory (raised by a finalizer as the script's state "
                                    "closed, where no protected call catches it)"));
        EXPECT_EQ(g_destroyed, 1);
    }
}

// Values the host pushes are not held to the cap, so a run can end with
// more in use than its cap. The collection after it still frees what the
// run dropped; a state that still holds more than its cap afterwards is
// closed and replaced (one line logged), and the next scripts on the
// thread run with their full cap.
TEST_F(LuaScriptTest, AStateTheHostsPushesTookOverItsCapDoesNotStayThere)
{
    struct Case {
        const char* name;
        const char* run;
        std::size_t replaced;
    };
    // Eight values of one and a half times an eighth of the cap, read back
    // at once, as a script reading back its local data might.
    const Case cases[] = {
        {"read back at once and dropped",
         "local a, b, c, d, e, f, g, h = bulk(1), bulk(2), bulk(3), bulk(4), bulk(5), bulk(6), bulk(7), bulk(8) "
         "return #a + #b + #c + #d + #e + #f + #g + #h",
         0},
        {"kept in slots the script made beforehand", "for i = 1, 8 do keep[i] = bulk(i) end return #keep", 1},
    };
    constexpr std::size_t kCap = 8u << 20;
    constexpr std::size_t kValue = kCap * 3 / 16;
    CNative bulk("bulk", [](ScriptStack* s) {
        int i = 0;
        s->PopInt(i);
        std::string value(kValue, 'v');
        value[0] = static_cast<char>('0' + i);
        return s->PushString(value.data(), static_cast<int>(value.size()));
    });
    // A megabyte of work.
    const char work[] = "local t = {} for i = 1, 1024 do t[i] = string.rep(string.char(65 + i % 26), 1024) end "
                        "return #table.concat(t)";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CKeepingLogger logger;
        LuaScriptContext context(kCap);
        context.SetLogger(&logger);
        bulk.RegisterIn(context);
        ASSERT_TRUE(RunChunk(context, "keep = {false, false, false, false, false, false, false, false}").ok);
        const auto r = RunChunk(context, c.run);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_GT(context.MemoryInUse(), kCap);
        context.CollectGarbage(true);
        EXPECT_LE(context.MemoryInUse(), kCap);
        EXPECT_EQ(context.ReplacedStates(), c.replaced);
        for (int i = 0; i < 2; ++i) {
            const auto next = RunChunk(context, work);
            EXPECT_TRUE(next.ok) << next.error;
            EXPECT_EQ(next.results, "1048576");
            context.CollectGarbage(true);
        }
        std::size_t notes = 0;
        for (const auto& e : logger.m_errors)
            notes += e.find("more than its cap") != std::string::npos;
        EXPECT_EQ(notes, c.replaced);
        EXPECT_EQ(logger.m_errors.size(), c.replaced) << (logger.m_errors.empty() ? "" : logger.m_errors.back());
    }
}

// A finalizer that calls a native function runs no other finalizer: the
// finalizers run one after another wherever the collector runs them (a
// script's collectgarbage, its allocations, the collection after the run,
// the close), whatever the native function pushes, and from a coroutine
// the finalizer resumes too.
TEST_F(LuaScriptTest, ANativeCallInAFinalizerRunsNoOtherFinalizer)
{
    const char* const calls[] = {"pcall(seen, depth, 'gc' .. i)",
                                 "coroutine.wrap(function() pcall(seen, depth, 'gc' .. i) local t = {{}, {}} end)()"};
    const char* const wheres[] = {"collectgarbage", "allocations", "collection", "close"};
    int seenCalls = 0, deepest = 0;
    int pushed = 0;
    CNative seen("seen", [&](ScriptStack* s) {
        std::string text;
        int length = 0, depth = 0;
        s->PopString(text, length);
        s->PopInt(depth);
        ++seenCalls;
        deepest = std::max(deepest, depth);
        const std::string result(static_cast<std::size_t>(pushed), 'h');
        return s->PushString(result.data(), static_cast<int>(result.size()));
    });
    for (const std::string call : calls) {
        const std::string make = "depth, ran = 0, 0 keep = {} "
                                 "for i = 1, 1000 do local p = newproxy(true) getmetatable(p).__gc = function() "
                                 "depth = depth + 1 ran = ran + 1 " +
                                 call + " depth = depth - 1 end keep[i] = p end";
        for (const int length : {40, 8192}) {
            for (const std::string where : wheres) {
                SCOPED_TRACE(call + " in " + where + ", pushing " + std::to_string(length) + " bytes");
                seenCalls = deepest = 0;
                pushed = length;
                CKeepingLogger logger;
                LuaScriptContext context;
                context.SetLogger(&logger);
                context.InstallAbortHook();
                seen.RegisterIn(context);
                ASSERT_TRUE(RunChunk(context, make).ok);
                if (where == "collectgarbage") {
                    EXPECT_TRUE(RunChunk(context, "keep = nil collectgarbage()").ok);
                } else if (where == "allocations") {
                    const auto r = RunChunk(context, "keep = nil local n = 0 "
                                                     "while n < 10000000 and ran < 1000 do local t = {n} n = n + 1 end");
                    EXPECT_TRUE(r.ok) << r.error;
                } else if (where == "collection") {
                    EXPECT_TRUE(RunChunk(context, "keep = nil").ok);
                    context.CollectGarbage(true);
                } else {
                    context.Close();
                }
                EXPECT_EQ(seenCalls, 1000);
                EXPECT_EQ(deepest, 1);
                EXPECT_TRUE(logger.m_errors.empty()) << logger.m_errors.front();
            }
        }
    }
}

TEST_F(LuaScriptTest, NativeObjectsLiveAsLongAsTheirUserdata)
{
    g_destroyed = 0;
    const ScriptClassDesc counter = MakeCounterClass(true, "Counter");
    const ScriptClassDesc manual = MakeCounterClass(false, "Manual");
    ASSERT_TRUE(m_context->RegisterClass(&counter));
    ASSERT_TRUE(m_context->RegisterClass(&manual));

    EXPECT_EQ(RunChunk(*m_context, "local c = Counter(5) c:Add(2) return c:Get(), tostring(c)").results, "7[Counter]");
    m_context->CollectGarbage(true);
    EXPECT_EQ(g_destroyed, 1);

    // Destroy frees the native object once; the collector then frees only the wrapper.
    EXPECT_TRUE(RunChunk(*m_context, "local m = Manual(1) m:Destroy() m:Destroy()").ok);
    m_context->CollectGarbage(true);
    EXPECT_EQ(g_destroyed, 2);

    // Another userdata is never read as one of ours.
    m_logger.m_errors.clear();
    EXPECT_TRUE(RunChunk(*m_context, "local m = Manual(3) Counter.Get(io.stdout) Counter.Get(m) Counter.Get(5) m:Destroy()").ok);
    EXPECT_TRUE(m_logger.ErrorHas("Condition: 'scriptObjectData && *scriptObjectData'"));
    m_context->CollectGarbage(true);
    EXPECT_EQ(g_destroyed, 3);

    // Objects a native hands out, and objects still alive when the context goes.
    int native = 11;
    ScriptObject* handed = nullptr;
    CNative make("make", [&](ScriptStack* s) {
        handed = s->PushObject(&manual, &native);
        return handed != nullptr;
    });
    CNative take("take", [&](ScriptStack* s) {
        EXPECT_EQ(s->PopObject(), handed);
        return true;
    });
    make.RegisterIn(*m_context);
    take.RegisterIn(*m_context);
    EXPECT_TRUE(RunChunk(*m_context, "h = make() take(h) keep = Counter(9)").ok);
    ASSERT_NE(handed, nullptr);
    EXPECT_EQ(handed->m_objectPtr, &native);
    m_context.reset();
    EXPECT_EQ(g_destroyed, 4); // keep; the handed Manual object is not the collector's
}

TEST_F(LuaScriptTest, ClassWithoutDestructorIsRefused)
{
    ScriptClassDesc broken;
    broken.name = "Broken";
    EXPECT_FALSE(m_context->RegisterClass(&broken));
    EXPECT_TRUE(m_logger.ErrorHas("Condition: 'desc->m_constructor'"));
    EXPECT_TRUE(m_logger.ErrorHas("Condition: 'desc->m_destructor'"));
}

} // namespace

namespace {

// Kept chunks must be at least kKeptChunkMinLength long: padded with a comment.
std::string Padded(const std::string& code)
{
    return code + "\n--" + std::string(LuaScriptContext::kKeptChunkMinLength, 'x') + "\n";
}

struct KeptRun {
    bool ok;
    std::string results;
    std::string error;
};

// A chunk that says whether the function running it is the one that ran
// last under that global name: "kept" or "compiled".
std::string Identity(const std::string& slot, const std::string& extra = "")
{
    return Padded("local f = debug.getinfo(1, 'f').func local r = (" + slot + " == f) and 'kept' or 'compiled' " +
                  slot + " = f " + extra + " return r");
}

KeptRun RunKept(LuaScriptContext& context, const std::wstring& key, const std::wstring& name, const std::string& code)
{
    KeptRun r;
    r.ok = context.ExecuteKept(key, name, code.data(), code.size(), r.results, r.error);
    return r;
}

} // namespace

// A kept chunk runs again only for the same text under the same name; each
// run starts from the globals, and what a script does to the registry
// cannot make another text run.
TEST_F(LuaScriptTest, KeptChunksRunTheTextTheyAreGiven)
{
    const std::string counting = Padded("n = (n or 0) + 1 return 'v1:' .. n");
    EXPECT_EQ(RunKept(*m_context, L"s", L"a.lua", counting).results, "v1:1");
    EXPECT_EQ(RunKept(*m_context, L"s", L"a.lua", counting).results, "v1:2");
    EXPECT_EQ(1u, m_context->KeptChunkCount());
    EXPECT_EQ(RunKept(*m_context, L"i", L"i.lua", Identity("i")).results, "compiled");
    EXPECT_EQ(RunKept(*m_context, L"i", L"i.lua", Identity("i")).results, "kept");
    EXPECT_EQ(RunKept(*m_context, L"i", L"i.lua", Identity("i", "local changed = 1")).results, "compiled");
    EXPECT_EQ(RunKept(*m_context, L"i", L"j.lua", Identity("i", "local changed = 1")).results, "compiled");

    // A changed text (same length too) and a changed name are compiled anew.
    std::string changed = counting;
    changed.replace(changed.find("v1"), 2, "v2");
    EXPECT_EQ(RunKept(*m_context, L"s", L"a.lua", changed).results, "v2:3");
    const std::string failing = Padded("error('x')");
    EXPECT_EQ(RunKept(*m_context, L"s", L"=a.lua", failing).error, "EXECUTION ERROR: a.lua:1: x");
    EXPECT_EQ(RunKept(*m_context, L"s", L"=b.lua", failing).error, "EXECUTION ERROR: b.lua:1: x");
    EXPECT_EQ(2u, m_context->KeptChunkCount());

    // setfenv(1, ...) changes the kept function; the next run still sees the globals.
    const std::string fenced = Padded("g = (g or 0) + 1 local r = 'g' .. g setfenv(1, {}) return r");
    EXPECT_EQ(RunKept(*m_context, L"f", L"f.lua", fenced).results, "g1");
    EXPECT_EQ(RunKept(*m_context, L"f", L"f.lua", fenced).results, "g2");

    // A script that overwrites the registry's functions: the kept one is compiled again.
    EXPECT_TRUE(RunChunk(*m_context, "local r = debug.getregistry() "
                                     "for k, v in pairs(r) do if type(v) == 'function' then r[k] = 1 end end")
                    .ok);
    EXPECT_EQ(RunKept(*m_context, L"f", L"f.lua", fenced).results, "g3");

    // A syntax error keeps nothing and reports as Execute does.
    const KeptRun bad = RunKept(*m_context, L"bad", L"=bad.lua", Padded("x = = 1"));
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.error.rfind("SYNTAX ERROR: bad.lua:1:", 0), 0u) << bad.error;
    EXPECT_EQ(3u, m_context->KeptChunkCount());
}

TEST_F(LuaScriptTest, KeptChunksStayWithinTheirBounds)
{
    // Short chunks and chunks over a quarter of the bytes run but are not kept.
    const std::string huge = Padded("return 'huge'") + std::string(LuaScriptContext::kKeptChunkBytes / 4, ' ');
    const std::pair<std::string, const char*> unkept[] = {{"return 'short'", "short"}, {huge, "huge"}};
    for (const auto& c : unkept) {
        EXPECT_EQ(RunKept(*m_context, L"u", L"u.lua", c.first).results, c.second);
        EXPECT_EQ(0u, m_context->KeptChunkCount());
    }

    // More scripts than the count allows: the least recently run go first.
    const size_t scripts = LuaScriptContext::kKeptChunkCount + 20;
    EXPECT_EQ(RunKept(*m_context, L"k0", L"k.lua", Identity("k0")).results, "compiled");
    for (size_t i = 1; i < scripts; ++i) {
        const std::string slot = "k" + std::to_string(i);
        EXPECT_EQ(RunKept(*m_context, Platform::Utf8ToWide(slot), L"k.lua", Identity(slot)).results, "compiled");
        // k0 is run again each time: it stays.
        EXPECT_EQ(RunKept(*m_context, L"k0", L"k.lua", Identity("k0")).results, "kept");
        EXPECT_LE(m_context->KeptChunkCount(), LuaScriptContext::kKeptChunkCount);
    }
    EXPECT_EQ(LuaScriptContext::kKeptChunkCount, m_context->KeptChunkCount());
    EXPECT_EQ(RunKept(*m_context, L"k1", L"k.lua", Identity("k1")).results, "compiled");
    EXPECT_EQ(
        RunKept(*m_context, L"k" + std::to_wstring(scripts - 1), L"k.lua", Identity("k" + std::to_string(scripts - 1)))
            .results,
        "kept");

    // Large chunks: the bytes bound holds.
    const std::string large = Padded("return 'L'") + std::string(LuaScriptContext::kKeptChunkBytes / 8, ' ');
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(RunKept(*m_context, L"L" + std::to_wstring(i), L"L.lua", large).results, "L");
        EXPECT_LE(m_context->KeptChunkBytes(), LuaScriptContext::kKeptChunkBytes);
    }
    EXPECT_GE(m_context->KeptChunkCount(), 1u);
}

namespace {

class LuaKeptChunkTamperTest : public QvTest::CLoggingTest {
protected:
    void SetUp() override
    {
        QvTest::CLoggingTest::SetUp();
        WriteLevelConfig("DEBUG");
    }
    std::size_t Warnings(const std::string& key) const
    {
        return Count(Captured(), "WARN  [LuaScriptContext] Kept chunk of script " + key + " was replaced");
    }
};

} // namespace

// Whatever a script does with what the debug library reaches (the registry,
// its free list of references, upvalues, environments), a kept chunk runs
// only its own text: a slot found changed is compiled again from the text,
// with one WARN naming its key, and what was put there never runs.
TEST_F(LuaKeptChunkTamperTest, AKeptChunkRunsOnlyItsOwnText)
{
    struct Case {
        const char* name;
        const char* tamper; // r: the registry, slots: its integer keys holding functions
        const char* results;
        std::size_t warnedA, warnedC;
    };
    const Case cases[] = {
        {"every function replaced", "for _, k in ipairs(slots) do r[k] = marker end", "", 1, 1},
        {"kept slots swapped", "r[slots[1]], r[slots[2]] = r[slots[2]], r[slots[1]]", "", 1, 1},
        // The next reference taken (d's) lands on a's slot.
        {"free list aimed at a kept slot", "r[0] = slots[1]", "", 1, 0},
        // C upvalues are closed to scripts; environments are reset each run.
        {"upvalues and environments",
         "local seen = 0 for k, v in pairs(r) do if type(v) == 'function' then "
         "for i = 1, 3 do if debug.getupvalue(v, i) ~= nil then seen = seen + 1 end "
         "debug.setupvalue(v, i, marker) end "
         "debug.setfenv(v, setmetatable({}, {__index = function() return marker end})) "
         "pcall(v) end end return 'seen' .. seen",
         "seen0", 0, 0},
    };
    const std::string a = Padded("return 'A'"), c = Padded("return 'C'"), d = Padded("return 'D'");
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        m_capture->Clear();
        LuaScriptContext context;
        EXPECT_EQ(RunKept(context, L"a", L"a.lua", a).results, "A");
        EXPECT_EQ(RunKept(context, L"c", L"c.lua", c).results, "C");
        const auto tampered =
            RunChunk(context, std::string("local r = debug.getregistry() local slots = {} "
                                          "for k, v in pairs(r) do if type(k) == 'number' and type(v) == 'function' "
                                          "then slots[#slots + 1] = k end end table.sort(slots) "
                                          "local marker = function() hit = (hit or 0) + 1 return 'marker' end ") +
                                  k.tamper);
        EXPECT_TRUE(tampered.ok) << tampered.error;
        EXPECT_EQ(tampered.results, k.results);
        EXPECT_EQ(RunKept(context, L"d", L"d.lua", d).results, "D");
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(RunKept(context, L"a", L"a.lua", a).results, "A");
            EXPECT_EQ(RunKept(context, L"c", L"c.lua", c).results, "C");
            EXPECT_EQ(RunKept(context, L"d", L"d.lua", d).results, "D");
        }
        EXPECT_EQ(RunChunk(context, "return tostring(hit)").results, "nil") << "the replacing function ran";
        EXPECT_EQ(3u, context.KeptChunkCount());
        EXPECT_EQ(Warnings("a"), k.warnedA);
        EXPECT_EQ(Warnings("c"), k.warnedC);
        EXPECT_EQ(Warnings("d"), 0u);
    }
}
