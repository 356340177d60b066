// The script host's limits over real Lua states: stopping a running script,
// the memory cap, precompiled chunks and where modules come from.
#include "engine/script/LuaScriptContext.h"
#include "engine/tests/LuaScriptTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using QvTest::CKeepingLogger;
using QvTest::CNative;
using QvTest::RunChunk;

namespace {

// The bare message is what the script's results hold after an abort; the error text has "EXECUTION
// ERROR: " in front of it.
const std::string kAbort = "LuaHookCallback: Abort requested!";

// Gives each test a context whose hook checks the abort flag while Lua code runs. The flag stays
// set until it is withdrawn, so tests that run several scripts clear it before each one.
class LuaAbortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_context.SetLogger(&m_logger);
        m_context.InstallAbortHook();
        m_arm.RegisterIn(m_context);
    }
    // The logger is declared before the context that is given a pointer to it. Members are
    // destroyed in reverse order, so the context goes first.
    CKeepingLogger m_logger;
    LuaScriptContext m_context;
    // arm() asks for the abort from inside the script.
    CNative m_arm{"arm", [this](ScriptStack*) {
                      // Setting the flag stops nothing by itself: the hook acts on it once arm()
                      // has returned and Lua code runs again. A script can thus pick the exact
                      // place of its own abort.
                      m_context.SetAbort(true);
                      return true;
                  }};
};

TEST_F(LuaAbortTest, StopsALoopFromAnotherThread)
{
    // The second loop has an empty body, with no calls, assignments or new lines, so the hook must
    // fire even when the script does nothing but jump back.
    for (const char* code : {"local i = 0\nwhile true do\n  i = i + 1\nend", "while true do end"}) {
        SCOPED_TRACE(code);
        // Withdraws the abort left by the round before, which would otherwise stop this script at
        // its start.
        m_context.SetAbort(false);
        std::thread stopper([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            // The delay gives the chunk time to get into its loop, so that the abort comes from
            // outside a script that is really running.
            m_context.SetAbort(true);
        });
        const auto r = RunChunk(m_context, code);
        stopper.join();
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, "EXECUTION ERROR: " + kAbort);
        EXPECT_EQ(r.results, kAbort);
    }
    // Once withdrawn, the same context runs scripts to their end again.
    m_context.SetAbort(false);
    // 1000 * 1001 / 2 is 500500, so no step of the loop was lost.
    EXPECT_EQ(RunChunk(m_context, "local n = 0\nfor i = 1, 1000 do\n n = n + i\nend\nreturn n").results, "500500");
}

TEST_F(LuaAbortTest, ACaughtAbortStillStopsTheScript)
{
    // To Lua the abort is an ordinary error, which pcall, xpcall and coroutine.resume each turn
    // into a return value. It therefore has to be raised again in the code after the catch, even
    // if only a short return follows. The third script never ends if one catch is enough to get
    // past the abort, and the last one has an earlier, harmless error caught before the flag is
    // set.
    const char* scripts[] = {
        "pcall(function() arm() while true do end end) return 'survived'",
        "for i = 1, 3 do pcall(function() arm() while true do end end) end return 'survived'",
        "while true do pcall(function() arm() while true do end end) end",
        "local ok = pcall(function() arm() while true do end end)\nreturn 'survived'",
        "xpcall(function() arm() while true do end end, function(e) return e end) return 'survived'",
        "local co = coroutine.create(function() arm() while true do end end) coroutine.resume(co) return 'survived'",
        "pcall(error, 'x') arm() pcall(function() end) return 'survived'",
    };
    for (const char* code : scripts) {
        SCOPED_TRACE(code);
        m_context.SetAbort(false);
        const auto r = RunChunk(m_context, code);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, "EXECUTION ERROR: " + kAbort);
        // Each script that could get past its catch returns this word, so its absence shows that
        // the return was never completed.
        EXPECT_EQ(r.results.find("survived"), std::string::npos) << r.results;
    }
}

TEST_F(LuaAbortTest, ANativeCallIsNotInterrupted)
{
    bool finished = false;
    CNative nap("nap", [&](ScriptStack* s) {
        // The flag is set first and the sleep follows, so the abort is already pending during most
        // of the native call.
        m_context.SetAbort(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        finished = true;
        return s->PushInt(1);
    });
    nap.RegisterIn(m_context);
    // The hook runs between Lua instructions, not inside a C++ function. nap() therefore finishes
    // and its 1 is stored in got, and the script stops before it sets after.
    const auto r = RunChunk(m_context, "got = nap()\nafter = true\n");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "EXECUTION ERROR: " + kAbort);
    EXPECT_TRUE(finished);
    m_context.SetAbort(false);
    // Globals outlive the aborted chunk, so a second one can read how far the first came: got is 1
    // and after is still nil.
    EXPECT_EQ(RunChunk(m_context, "return tostring(got) .. tostring(after)").results, "1nil");
}

TEST(LuaMemoryTest, CapGivesMemoryErrorAndTheContextLivesOn)
{
    CKeepingLogger logger;
    // 8 MiB: plenty for the small scripts, far too little for the hogs below.
    LuaScriptContext context(8u << 20);
    context.SetLogger(&logger);
    // Four ways to the limit: a growing table, a single 64 MiB block, very many small strings, and
    // large strings built by concat and rep. They reach the allocator differently but must end
    // with the same error.
    const char* hogs[] = {
        "local t = {} for i = 1, 1e8 do t[i] = i end",
        "local s = string.rep('x', 64 * 1024 * 1024)",
        "local t = {} for i = 1, 1e7 do t[#t + 1] = tostring(i) .. 'padding' end",
        "local parts = {} for i = 1, 1e6 do parts[i] = 'abc' .. i end return table.concat(parts):rep(100)",
    };
    for (const char* code : hogs) {
        SCOPED_TRACE(code);
        const auto r = RunChunk(context, code);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, "MEMORY ERROR: not enough memory");
        EXPECT_EQ(r.results, "not enough memory");
        // A full collection frees what the failed script left behind. Falling below 1 MiB shows
        // that nothing still holds on to it, and the sum after that shows that the context still
        // runs scripts.
        context.CollectGarbage(true);
        EXPECT_LT(context.MemoryInUse(), 1u << 20);
        EXPECT_EQ(RunChunk(context, "return 1 + 1").results, "2");
    }
    // A chunk too big to load under the cap fails as a memory error too.
    LuaScriptContext small(256u << 10);
    // The source is about 229 kB, less than the 256 KiB cap, but its 40000 number constants take
    // 16 bytes each on a 64-bit build, about 640 kB. The memory runs out while the chunk is being
    // compiled, before any of it runs.
    std::string big = "local t = {";
    for (int i = 0; i < 40000; ++i)
        big += std::to_string(i) + ",";
    big += "}";
    const auto r = RunChunk(small, big);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "MEMORY ERROR: not enough memory");
}

// A trusted module folder of our own in a temporary folder.
class LuaLoaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_modules = m_dir / "modules";
        // 0755 leaves the folder writable by its owner alone. A folder that group or others can
        // write to would be refused by the context, and each require below would fail for the
        // wrong reason.
        ASSERT_EQ(::mkdir(m_modules.c_str(), 0755), 0);
        // Made here and not as a plain member, because the module folder must exist when the
        // context is given its path.
        m_context.reset(new LuaScriptContext(LuaScriptContext::kDefaultMemoryCap, m_modules));
        m_context->SetLogger(&m_logger);
    }
    QvTest::CTempDir m_dir;
    std::string m_modules;
    CKeepingLogger m_logger;
    std::unique_ptr<LuaScriptContext> m_context;
};

TEST_F(LuaLoaderTest, PrecompiledChunksAreRefusedByEveryLoader)
{
    // Both files are written by the scripts themselves, through the prefix, and the first is read
    // back further down.
    const std::string dump = m_dir / "dump.luac";
    const std::string shebang = m_dir / "shebang.luac";
    // Runs before each case: the script compiles a function to bytes and writes them as a plain
    // dump, behind a #! line, and as a module. Loading a file skips a first line that starts with
    // #, so the refusal must also look at what comes after it.
    const std::string prefix = "local d = string.dump(function() return 1 end) "
                               "local function put(p, s) local f = io.open(p, 'wb') f:write(s) f:close() end "
                               "put('" + dump + "', d) put('" + shebang + "', '#!/bin/lua\\n' .. d) "
                               "put('" + m_modules + "/dumped.lua', d) ";
    // The returned values are joined without a separator, so "nil" or "false" stands directly
    // before the message. With a space in front, the bytes no longer start like a precompiled
    // chunk and are parsed as source text, which fails too; only the nil is checked there.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"local f, e = loadstring(d) return tostring(f), e", "nilprecompiled chunks are refused"},
        {"local f, e = loadstring(' ' .. d) return tostring(f)", "nil"},
        {"local f, e = load(function() local s = d d = nil return s end) return tostring(f), e",
         "nilprecompiled chunks are refused"},
        {"local f, e = loadfile('" + dump + "') return tostring(f), e",
         "nil" + dump + ": precompiled chunks are refused"},
        {"local f, e = loadfile('" + shebang + "') return tostring(f), e",
         "nil" + shebang + ": precompiled chunks are refused"},
        {"local ok, e = pcall(dofile, '" + dump + "') return tostring(ok), e",
         "false" + dump + ": precompiled chunks are refused"},
        {"local ok, e = pcall(require, 'dumped') return tostring(ok), e",
         "falseerror loading module 'dumped' from file '" + m_modules +
             "/dumped.lua':\n\t" + m_modules + "/dumped.lua: precompiled chunks are refused"},
    };
    for (const auto& [code, expected] : cases) {
        SCOPED_TRACE(code);
        const auto r = RunChunk(*m_context, prefix + code);
        EXPECT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.results, expected);
    }
    // Execute itself, and source text still loads through each way.
    const std::string bytes = QvTest::ReadFileBytes(dump);
    // Makes sure the file really starts with the signature of a precompiled chunk. Without that,
    // the refusal below would prove nothing.
    ASSERT_EQ(bytes.compare(0, 4, "\x1bLua"), 0);
    // The @ marks the chunk name as a file name, so Lua shows it in messages as dump.luac without
    // further decoration.
    const auto refused = RunChunk(*m_context, bytes, "@dump.luac");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "SYNTAX ERROR: dump.luac: precompiled chunks are refused");

    // The same #! line in front of plain source is accepted, so it is the content after it that
    // decides.
    QvTest::WriteFileBytes(m_modules + "/good.lua", "#!/usr/bin/lua\nreturn { v = 'mod' }\n");
    QvTest::WriteFileBytes(m_dir / "src.lua", "return 'file'\n");
    // The function given to load returns its text once and nil on the second call, which ends the
    // chunk. The results join up as 1, 2, file, file and mod.
    const auto ok = RunChunk(*m_context, "local src = 'return 2' return loadstring('return 1')(), "
                                    "load(function() local r = src src = nil return r end)(), loadfile('" +
                                        (m_dir / "src.lua") + "')(), dofile('" + (m_dir / "src.lua") +
                                        "'), require('good').v");
    EXPECT_TRUE(ok.ok) << ok.error;
    EXPECT_EQ(ok.results, "12filefilemod");
    // Standard Lua reads from standard input when loadfile gets no name; here the call gives nil.
    EXPECT_EQ(RunChunk(*m_context, "local f, e = loadfile() return tostring(f)").results, "nil");
}

// Lua 5.1 holds the chunk name unanchored until the parser has its first
// character: a reader called again at that point that collects garbage
// frees the name under the parser. Once a chunk has ended (refused, empty
// or nil piece), the script's reader is not called again.
TEST_F(LuaLoaderTest, AReaderIsNotCalledAgainOnceTheChunkHasEnded)
{
    // The count of calls is the last value returned, so it ends each expected text. Collecting
    // garbage inside the reader is what would free the chunk's name if the reader were called at
    // the wrong moment.
    const std::string reader = "local calls = 0 "
                               "local f, e = load(function() calls = calls + 1 collectgarbage() "
                               "  return pieces[calls] end) "
                               "return tostring(f ~= nil), tostring(e), calls";
    // One escape byte is enough for a refusal, after a single call. An empty first piece ends the
    // chunk, so an empty function loads and error(1) is never fetched. In the last case "x" could
    // go on in a further piece, so a fourth call is needed, which returns nil, before the parser
    // sees the stray name.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"pieces = {'\\27Lua', 'return 1', 'x'} ", "falseprecompiled chunks are refused1"},
        {"pieces = {'\\27', '\\27Lua'} ", "falseprecompiled chunks are refused1"},
        {"pieces = {'', 'error(1)', 'x'} ", "truenil1"},
        {"pieces = {} ", "truenil1"},
        {"pieces = {'return ', '', 'error(1)'} ", "truenil2"},
        {"pieces = {'return 1 +', ' 2 ', 'x'} ", "false(load):1: '<eof>' expected near 'x'4"},
    };
    for (const auto& [setup, expected] : cases) {
        SCOPED_TRACE(setup);
        const auto r = RunChunk(*m_context, setup + reader);
        EXPECT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.results, expected);
    }
    // The reader's pieces still make a chunk that runs.
    const auto ok = RunChunk(*m_context, "local p = {'return ', '4', '0 + 2'} local i = 0 "
                                         "return load(function() i = i + 1 collectgarbage() return p[i] end)()");
    // The pieces '4' and '0 + 2' join to 40 + 2: a number may be split between two pieces.
    EXPECT_TRUE(ok.ok) << ok.error;
    EXPECT_EQ(ok.results, "42");
}

TEST_F(LuaLoaderTest, ModulesAreNotTakenFromTheCurrentFolder)
{
    // Planted in the current folder: a source module and a (broken) library.
    QvTest::CTempDir planted;
    // The module sets a global when it runs, so planted_ran shows whether it was executed even if
    // require failed afterwards.
    QvTest::WriteFileBytes(planted / "planted.lua", "planted_ran = true return {}\n");
    QvTest::WriteFileBytes(planted / "planted.so", "not a library");
    // Keeps the present folder open so that fchdir can return to it at the end, whatever its path
    // is.
    const int back = ::open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(back, 0);
    ASSERT_EQ(::chdir(planted.Path().c_str()), 0);

    // One context with a module folder and one made with the defaults. The loop owns the second
    // and deletes it at the end of its pass; the first belongs to the fixture.
    for (LuaScriptContext* context : {m_context.get(), new LuaScriptContext()}) {
        const auto r = RunChunk(*context, "local ok, e = pcall(require, 'planted') "
                                     "return tostring(ok), tostring(planted_ran), package.path, package.cpath, e");
        EXPECT_TRUE(r.ok) << r.error;
        // rfind with position 0 tests how the text begins: require failed and the planted module
        // did not run. The paths and the error that follow are searched in the next checks.
        EXPECT_EQ(r.results.rfind("falsenil", 0), 0u) << r.results;
        EXPECT_EQ(r.results.find("./"), std::string::npos) << r.results;
        EXPECT_EQ(r.results.find("/usr/local"), std::string::npos) << r.results;
        EXPECT_EQ(r.results.find(planted.Path()), std::string::npos) << r.results;
        if (context != m_context.get())
            delete context;
    }
    // What a script writes into package.path or cpath does not widen the
    // search, and loadlib takes nothing from outside the module folder.
    const auto widened = RunChunk(*m_context, "package.path = './?.lua;?.lua' package.cpath = './?.so;?.so' "
                                              "local ok, e = pcall(require, 'planted') "
                                              "return tostring(ok), tostring(planted_ran), e");
    EXPECT_EQ(widened.results.rfind("falsenil", 0), 0u) << widened.results;
    // The error of require lists the places it looked in, so a "./" in it would show that the
    // script's own package.path had been used.
    EXPECT_EQ(widened.results.find("./"), std::string::npos) << widened.results;
    // A relative path, an absolute one, and one that begins with the module folder but leaves it
    // through "..", for which comparing the beginning of the path would not be enough.
    for (const std::string& path : {std::string("./planted.so"), planted / "planted.so", m_modules + "/../x.so"}) {
        SCOPED_TRACE(path);
        // Like the standard loadlib, a refusal gives nil, a message and the word "open", so
        // scripts can handle it like any library that fails to open.
        EXPECT_EQ(RunChunk(*m_context, "local f, e, w = package.loadlib('" + path + "', 'luaopen_planted') "
                                       "return tostring(f), e, w").results,
                  "nil" + path + ": outside the module folder" + "open");
    }
    // Inside it the standard loadlib answers (here: not a library).
    QvTest::WriteFileBytes(m_modules + "/broken.so", "not a library");
    const auto broken = RunChunk(*m_context, "local ok, e = pcall(require, 'broken') return tostring(ok), e");
    // Only the beginning is compared, as the rest of the message comes from the system's loader.
    EXPECT_EQ(broken.results.rfind("falseerror loading module 'broken' from file '" + m_modules + "/broken.so'", 0), 0u)
        << broken.results;
    // The current folder belongs to the whole process, so it is set back for the tests that
    // follow, and before the planted folder is removed.
    EXPECT_EQ(::fchdir(back), 0);
    ::close(back);
}

class LuaModuleFolderTest : public QvTest::CLoggingTest {
protected:
    void SetUp() override
    {
        QvTest::CLoggingTest::SetUp();
        WriteLevelConfig("DEBUG");
    }
    std::string Logged() const
    {
        // Joins the log files into one text; their order does not matter, because the text is only
        // searched.
        std::string text;
        for (const std::string& name : Files("out"))
            text += Read(name);
        return text;
    }
};

TEST_F(LuaModuleFolderTest, FolderWritableByOthersIsRefusedWithAnError)
{
    struct Case {
        const char* name;
        mode_t parentMode;
        mode_t mode;
        uid_t owner;
        bool trusted;
    };
    // A writable parent is accepted only with the sticky bit, which keeps other users from
    // renaming or deleting a folder they do not own. On the module folder itself the bit does not
    // help, since others could still add files of their own.
    const Case cases[] = {
        {"plain", 0755, 0755, 0, true},
        {"sticky_parent", 01777, 0755, 0, true},
        {"other_writable", 0755, 0777, 0, false},
        {"group_writable", 0755, 0775, 0, false},
        {"sticky_itself", 0755, 01777, 0, false},
        {"not_root", 0755, 0755, 65534, false},
        {"parent_writable", 0777, 0755, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string parent = Root() + "/" + c.name;
        const std::string folder = parent + "/engine";
        ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        QvTest::WriteFileBytes(folder + "/mod.lua", "return 'loaded'\n");
        // Set with chmod because the mode given to mkdir is reduced by the umask, which would turn
        // 0777 into 0755 on many systems.
        ASSERT_EQ(::chmod(parent.c_str(), c.parentMode), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        // Giving a folder to another user takes root's rights, so without them the test ends here.
        ASSERT_EQ(::chown(folder.c_str(), c.owner, 0), 0);

        LuaScriptContext context(LuaScriptContext::kDefaultMemoryCap, folder);
        const auto r = RunChunk(context, "local ok, v = pcall(require, 'mod') return tostring(ok), v, package.path");
        // The log grows over the cases, but the line names the folder, so a refusal of an earlier
        // case is not taken for this one.
        const bool refusedLine = Logged().find("ERROR [LuaScriptContext] Module folder " + folder + "/ refused (") !=
                                 std::string::npos;
        EXPECT_EQ(refusedLine, !c.trusted);
        if (c.trusted) {
            EXPECT_EQ(r.results, "trueloaded" + folder + "/?.lua");
        } else {
            EXPECT_EQ(r.results.rfind("false", 0), 0u) << r.results;
            EXPECT_EQ(context.ModuleFolder(), "");
        }
    }
    std::string why;
    // A folder that does not exist and a relative path are both untrusted; the second would depend
    // on the current folder.
    EXPECT_FALSE(LuaGuard::IsTrustedFolder(Root() + "/missing", why));
    EXPECT_FALSE(LuaGuard::IsTrustedFolder("relative/folder", why));
}

// Contexts are independent: each thread runs its own at the same time, and
// stopping one leaves the others alone.
TEST(LuaThreadsTest, ContextsOnSeveralThreadsAtOnce)
{
    constexpr int kThreads = 4;
    // Points to a context that lives on the first thread's stack. It is null until that context is
    // ready and again before it is destroyed.
    std::atomic<LuaScriptContext*> spinning{nullptr};
    // Sized before the threads start, so each writes only to its own elements and the vectors
    // never move in memory.
    std::vector<std::string> results(kThreads), errors(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            LuaScriptContext context;
            context.InstallAbortHook();
            CNative twice("twice", [](ScriptStack* s) {
                int v = 0;
                return s->PopInt(v) && s->PushInt(2 * v);
            });
            twice.RegisterIn(context);
            std::string code = "local n = 0\nfor i = 1, 20000 do\n  n = n + twice(i) % 7\nend\n"
                               "return n .. ':' .. table.concat({'a', 'b'}, ',')";
            // The first thread's script cannot end by itself. Its context is published only after
            // the hook and the native function are in place, so the abort cannot arrive too early
            // for the hook to exist.
            if (t == 0) {
                code = "while true do\n local x = twice(1)\nend";
                spinning = &context;
            }
            // The endless script runs once, as the abort would still be set for a second round.
            // The others run five times, with garbage collections in between, while their
            // neighbours are busy.
            for (int round = 0; round < (t == 0 ? 1 : 5); ++round) {
                std::string out, err;
                context.Execute(code.data(), code.size(), "=t", out, err);
                results[t] = out;
                errors[t] = err;
                context.CollectGarbage(round % 2 == 0);
            }
            if (t == 0)
                spinning = nullptr;
        });
    }
    while (!spinning.load())
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The pointer is still set at this point, because only this abort lets the first thread leave
    // its script and clear it.
    spinning.load()->SetAbort(true);
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(errors[0], "EXECUTION ERROR: " + kAbort);
    // The same script must give the same sum on each of the other threads, without an error:
    // neither the neighbours nor the abort of the first context reached them.
    for (int t = 1; t < kThreads; ++t) {
        EXPECT_EQ(errors[t], "");
        EXPECT_EQ(results[t], results[1]);
    }
    EXPECT_NE(results[1].find(":a,b"), std::string::npos);
}

} // namespace
