#pragma once
// The script host over Lua 5.1. One context per script thread; only the
// abort flag is touched from other threads.
#include "engine/script/ScriptHost.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct lua_State;
class LuaScriptContext;

class LuaScriptObject : public ScriptObject {
public:
    void Release() override;
    bool m_destroying = false;
};

// The arguments and results of one native call, on the Lua thread that made
// it: a coroutine's own stack when a script calls from inside one.
class LuaScriptStack : public ScriptStack {
public:
    LuaScriptStack(LuaScriptContext* context, lua_State* L, int numArgs, bool isCall)
        : m_context(context), m_L(L), m_numArgs(numArgs), m_isCall(isCall)
    {
    }
    int GetNumArgs() override { return m_numArgs; }
    bool PopAsText(std::string& out) override;
    bool PopAsText(std::wstring& out) override;
    bool PopInt(int& out) override;
    bool PopString(std::string& out, int& length) override;
    bool PopString(std::wstring& out, int& length) override;
    bool PopBool(int& out) override;
    ScriptObject* PopObject() override;
    bool PushInt(int value) override;
    bool PushString(const char* text, int length = -1) override;
    bool PushString(const wchar_t* text, int length = -1) override;
    bool PushBool(int value) override;
    bool PushObject(ScriptObject* object) override;
    ScriptObject* PushObject(const ScriptClassDesc* desc, void* objectPtr) override;
    bool Call() override;
    void EndCall() override;
    std::size_t StringRoom() override;
    std::size_t MemoryCap() override;
    void RaiseError(std::string message) override;

    LuaScriptContext* m_context;
    lua_State* m_L;
    std::string m_raised;
    bool m_hasRaised = false;
    int m_numPushed = 0;
    int m_numArgs;
    bool m_isCall;
};

class LuaScriptContext : public ScriptContext {
public:
    // Scripts are small; a runaway table or string must not take the agent
    // with it.
    static constexpr std::size_t kDefaultMemoryCap = 64u << 20;
    // A run's results (the strings and numbers it returns, joined) are
    // recorded and uploaded whole up to this size; a run that returns more
    // fails with a message giving both sizes. As large as a script's memory:
    // a few references to one big string could otherwise make gigabytes.
    static constexpr std::size_t kDefaultResultLimit = 64u << 20;
    // How far past the cap the collector's own work may take the heap as the
    // host collects; never a script's or a finalizer's allocations. A heap
    // within a cap of 2^n bytes holds a string table of at most cap / 4
    // bytes (cap / 32 slots, each string taking 25 bytes or more), and the
    // collector makes the half-size table before it frees the old one.
    static constexpr std::size_t CollectorSlack(std::size_t cap) { return cap / 8; }

    // moduleFolder: where require looks (empty: the engine folder).
    explicit LuaScriptContext(std::size_t memoryCap = kDefaultMemoryCap, const std::string& moduleFolder = {});
    ~LuaScriptContext() override;
    LuaScriptContext(const LuaScriptContext&) = delete;
    LuaScriptContext& operator=(const LuaScriptContext&) = delete;

    void SetLogger(ScriptLogger* logger) override { m_logger = logger; }
    // In a protected call under the cap, as script code runs: a finalizer
    // that raises is logged as a script's error (a full collection goes on
    // with the rest). What finalizers keep counts against the cap.
    void CollectGarbage(bool full) override;
    bool Execute(const char* code, std::size_t length, const char* chunkName, std::string& results,
                 std::string& error) override;
    // Execute for a script that runs again and again: the compiled chunk is
    // kept in the state under `key`, sealed where scripts cannot change it,
    // and run again while the code and the name are the same bytes; a
    // changed text, or a seal that a script took from its slot, is compiled
    // anew (the latter with a WARN). An empty key
    // or a chunk shorter than kKeptChunkMinLength keeps nothing. The kept
    // chunks are bounded by kKeptChunkBytes and kKeptChunkCount (least
    // recently run go first) and die with the state.
    bool ExecuteKept(const std::wstring& key, const std::wstring& chunkName, const char* code, std::size_t length,
                     std::string& results, std::string& error);
    static constexpr std::size_t kKeptChunkBytes = 1u << 20;
    static constexpr std::size_t kKeptChunkCount = 128;
    static constexpr std::size_t kKeptChunkMinLength = 256;
    std::size_t KeptChunkCount() const { return m_kept.size(); }
    std::size_t KeptChunkBytes() const { return m_keptBytes; }
    ScriptStack* BeginCall(const ScriptFunctionEntry& function) override { return BeginCall(function.name.c_str()); }
    ScriptStack* BeginCall(const char* name) override;
    bool RegisterFunction(void* owner, const ScriptFunctionEntry* entry) override;
    bool RegisterClass(const ScriptClassDesc* desc) override;
    bool InstallAbortHook() override;

    // From any thread: stop the running script at its next line.
    void SetAbort(bool abort) { m_abort.store(abort, std::memory_order_relaxed); }

    // Writes "!!! ASSERTION !!! ..." to the logger's LogError (when set).
    void Assert(bool ok, const char* condition, const char* file, int line);
    // Both lie in the layer and need the context from the state alone.
    static LuaScriptContext* FromState(lua_State* L);
    bool ProtectedCall(int nargs, std::string& results, std::string& error);
    // Folder that require searches ("" when refused), ending with "/".
    const std::string& ModuleFolder() const { return m_moduleFolder; }
    std::size_t MemoryInUse() const;
    // The most the state held at once since it was made.
    std::size_t PeakMemoryInUse() const;
    // Runs the finalizers of every value, under the cap and logged as after
    // a run, and closes the state (the destructor does it otherwise); only
    // the memory figures may be read afterwards. A finalizer that never
    // returns holds the thread: Lua runs finalizers without hooks.
    void Close();
    // Rounds of finalizers as the state closes: each runs what the one
    // before armed; the last gives finalizers no new memory, so none is
    // left for lua_close, where its error could not be seen.
    static constexpr int kMaxCloseRounds = 8;
    // An error Lua raised where no protected call catches it (a message
    // made at the cap on a coroutine that is not running, an error in
    // error handling) lands back in the host function that entered Lua,
    // for which the panic function is called here. It ends that run,
    // collection or close like a script's error, and the state, which
    // it left unusable, is closed and replaced by a fresh one with the
    // same functions, classes and hook (kept chunks go with the old one).
    [[noreturn]] void Land(lua_State* from);
    // States closed and replaced: left unusable by such an error, or
    // holding more than the cap after the full collection after a run
    // (only values the host pushed can take it there).
    std::size_t ReplacedStates() const { return m_replaced; }
    void SetResultLimit(std::size_t bytes) { m_resultLimit = bytes; }
    std::size_t ResultLimit() const { return m_resultLimit; }

    ScriptLogger* m_logger = nullptr;
    std::atomic<bool> m_abort{false};
    lua_State* L = nullptr;

    struct FunctionBinding {
        LuaScriptContext* context;
        const ScriptFunctionEntry* entry;
        void* owner;
    };
    struct ClassBinding {
        LuaScriptContext* context;
        const ScriptClassDesc* desc;
    };
    std::vector<std::unique_ptr<FunctionBinding>> m_functions;
    std::vector<std::unique_ptr<ClassBinding>> m_classes;

    struct Allocator;
    std::unique_ptr<Allocator> m_alloc;
    struct Landing;
    Landing* m_landing = nullptr; // the innermost host entry waiting for a panic
    bool m_broken = false;
    std::size_t m_replaced = 0;
    bool m_hookInstalled = false;
    // The hook raised the abort in this run: a pcall that swallowed it does
    // not make the run a success.
    bool m_abortRaised = false;
    std::string m_moduleFolder;
    std::size_t m_resultLimit = kDefaultResultLimit;

    // Appends the run's message to `error` and its returned strings and
    // numbers, joined, to `results`; empties the stack. Results beyond the
    // result limit are refused: the run fails (the status returned).
    int ReportAndClear(int status, std::string& results, std::string& error);
    void AppendError(int status, std::string& error);
    void ReportCollectorError(int status, const char* when);
    // CollectGarbage's loop; `when` ends the logged error's note.
    void RunCollector(bool full, const char* when);
    void LogCollectorNote(const std::string& text);
    // Calls body(L, ud) where a panic lands: its status, or kLanded.
    static constexpr int kLanded = -1;
    int Guarded(int (*body)(lua_State*, void*), void* ud);
    // The last landed panic's message, as a script's error reads.
    std::string m_landedError;
    void OpenNewState();
    // Finds the word of the state that paces its collector (Allocator::pacing).
    void FindPacing();
    void BindFunction(const FunctionBinding& binding);
    void BindClass(ClassBinding* binding);
    void ReplaceBrokenState();
    // Closes the state and opens a fresh one with the same functions,
    // classes and hook (the kept chunks go with the old one).
    void ReplaceState();
    // A state to run in: the broken one replaced, a missing one made.
    bool Usable();
    // Loads the chunk onto the stack, or leaves the message there: the status.
    int Load(const char* code, std::size_t length, const char* chunkName);

    struct KeptChunk {
        std::wstring key;
        std::wstring name;
        std::string code;
        int ref;           // the registry slot of its seal
        std::uint64_t id;  // in its seal; never given twice in a state
        std::size_t bytes; // its text and what it takes in the state
        std::uint64_t lastRun;
    };
    std::vector<KeptChunk> m_kept;
    std::size_t m_keptBytes = 0;
    std::uint64_t m_runClock = 0;
    std::uint64_t m_keptIds = 0;
    // Pushes the chunk's seal when its slot still holds it; else nothing.
    bool PushSeal(const KeptChunk& kept);
    void DropKept(std::size_t index);
    // Keeps the function on the top of the stack (left there) when it fits.
    void Keep(const std::wstring& key, const std::wstring& name, const char* code, std::size_t length,
              std::size_t stateBytes);
};

#define QV_SCRIPT_ASSERT(ctx, cond) (ctx)->Assert(static_cast<bool>(cond), #cond, __FILE__, __LINE__)

// Module search and the loaders that refuse precompiled chunks.
namespace LuaGuard {
// True when the folder and every folder above it are root's and writable by
// no one else (a root-owned sticky parent such as /tmp is allowed); why
// says what failed.
bool IsTrustedFolder(const std::string& folder, std::string& why);
// Replaces load, loadstring, loadfile, dofile, the searchers of require
// and package.loadlib; sets package.path/cpath to the folder only ("" when
// empty: nothing is searched). Runs inside a protected call.
void Install(lua_State* L, const std::string& folder);
// True when a chunk of these bytes would be read as precompiled.
bool IsPrecompiled(const char* data, std::size_t length);
extern const char* const kRefusedMessage;
} // namespace LuaGuard
