// The script host over Lua 5.1: the context, the call stack handed to the
// engine's script functions and native objects.
//
// Lua raises errors with longjmp, which skips C++ destructors: every C
// function below keeps only trivially destructible objects alive across a
// Lua call that can raise.
#include "engine/script/LuaScriptContext.h"

#include "engine/folders/EngineFolders.h"
#include "logging/Logger.h"
#include "platform/text/Utf.h"

#include <lua.hpp>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <exception>
#include <new>
#include <vector>

namespace {

CLogger s_luaScriptContextLogger("LuaScriptContext");

const char kAbortMessage[] = "LuaHookCallback: Abort requested!";

// A kept chunk waits in the registry inside this C closure (upvalue 1: the
// chunk, 2: its id). Scripts reach the registry (debug.getregistry) and can
// put anything in a slot, but only the host makes these closures, and the
// debug library of Lua 5.1 neither reads nor sets a C function's upvalues.
int KeptChunkSeal(lua_State* L) { return luaL_error(L, "a kept chunk runs only from the host"); }

} // namespace

// The cap holds only while a script runs (load, pcall): allocations the host
// makes between runs (registration, pushes of engine results) cannot fail on
// it, since Lua has no protected frame there and would end the process.
//
// The collector runs only while script code runs under the cap. It calls
// the scripts' finalizers, which may raise an error: between runs no
// protected frame would catch it (the process would end), and inside a
// native function's push it would jump past the C++ frames, the guard that
// puts the cap back among them.
struct LuaScriptContext::Allocator {
    LuaScriptContext* context;
    std::size_t cap;
    std::size_t used = 0;
    std::size_t peak = 0;
    bool enforce = false;
    // The word of the Lua state that paces its collector (see FindPacing),
    // what `used` holds beside the state's own count of its heap, and what
    // is needed to find the word: the first block lua_newstate takes.
    unsigned char* pacing = nullptr;
    std::size_t usedBeside = 0;
    bool awaitingState = false;
    unsigned char* stateBlock = nullptr;
    std::size_t stateBlockSize = 0;
    // Where that word was not found: the collector held in a run while the
    // host pushes (CUncapped), and what was allocated meanwhile, for it to
    // catch up on.
    bool held = false;
    std::size_t heldBytes = 0;
    // While the host collects (after a run, as the state closes): the frames
    // of its own below the finalizers it calls; -1 otherwise.
    int hostFrames = -1;
    // While the host collects: the heap when it began, which the host's own
    // pushes can have left above the cap; the collector's own work has the
    // slack beside whichever is larger.
    std::size_t hostFloor = 0;
    // As the state closes: whether a finalizer got memory (only then can it
    // have armed another), and whether the round gives finalizers none.
    bool watchFinalizers = false;
    bool finalizerGrew = false;
    bool finalizersStarved = false;
    // Whether the last refusal met a finalizer's frame (else the host's or
    // the collector's own work).
    bool refusedFinalizer = false;
};

// A panic lands in the host function that entered Lua, below every frame
// Lua and its C functions made; none of those has a destructor to run.
struct LuaScriptContext::Landing {
    std::jmp_buf jump;
    std::string error; // the message, as a script's error reads
};

namespace {

// A finalizer, or something it called, runs above the host's own frames.
bool InFinalizer(const LuaScriptContext::Allocator& a)
{
    if (a.hostFrames < 0 || !a.context->L)
        return false;
    lua_Debug ar;
    return lua_getstack(a.context->L, a.hostFrames, &ar) != 0;
}

// Whether a growth to `after` bytes is refused. While the host collects,
// the collector's own work may take the slack beside the cap (or beside
// the heap it began with, when the host's pushes left that above the cap):
// a smaller string table is allocated before the larger one goes (see
// CollectorSlack), and a finalizer's frame is made before it runs. A
// finalizer, and all it calls, has the cap alone, so what it keeps counts
// against the cap as a script's own allocations do, whatever the heap
// held before.
bool Refused(LuaScriptContext::Allocator& a, std::size_t after)
{
    if (!a.watchFinalizers && after <= a.cap)
        return false;
    const bool finalizer = InFinalizer(a);
    std::size_t limit = a.cap;
    if (!finalizer && a.hostFrames >= 0)
        limit = std::max(a.cap, a.hostFloor) + LuaScriptContext::CollectorSlack(a.cap);
    if (finalizer && a.watchFinalizers) {
        if (a.finalizersStarved)
            limit = 0;
        else if (after <= limit)
            a.finalizerGrew = true;
    }
    if (after <= limit)
        return false;
    a.refusedFinalizer = finalizer;
    return true;
}

void* CappedAlloc(void* ud, void* ptr, size_t osize, size_t nsize)
{
    auto* a = static_cast<LuaScriptContext::Allocator*>(ud);
    if (nsize == 0) {
        std::free(ptr);
        a->used -= osize;
        return nullptr;
    }
    if (nsize > osize && a->enforce && Refused(*a, a->used - osize + nsize))
        return nullptr; // Lua raises "not enough memory" (LUA_ERRMEM)
    void* p = std::realloc(ptr, nsize);
    // Lua takes a refused shrink for an error too, even in the collector and
    // in lua_close: the larger block serves.
    if (!p && nsize < osize)
        p = ptr;
    if (p && a->awaitingState) {
        a->awaitingState = false;
        a->stateBlock = static_cast<unsigned char*>(p);
        a->stateBlockSize = nsize;
    }
    if (p) {
        a->used = a->used - osize + nsize;
        a->peak = std::max(a->peak, a->used);
        if (a->held && nsize > osize)
            a->heldBytes += nsize - osize;
    }
    return p;
}

std::size_t PacingOf(const unsigned char* word)
{
    std::size_t value;
    std::memcpy(&value, word, sizeof value);
    return value;
}

// Lifts the cap, and holds the collector, while the host itself pushes or
// converts values in a script's run; between runs both are off already.
// The hold puts back the collector's pacing word as it found it (see
// FindPacing): what the host allocated meanwhile is the collector's debt,
// which CatchUp pays as the script's own allocations would have had it,
// and Lua's own hold while a finalizer runs stands (a restart inside a
// finalizer would let the collector run the next finalizer inside it, and
// that one the next, down to Lua's limit of C calls). Without the word, the
// hold ends in a restart.
class CUncapped {
public:
    explicit CUncapped(lua_State* L) : m_L(L)
    {
        void* ud = nullptr;
        lua_getallocf(L, &ud);
        m_alloc = static_cast<LuaScriptContext::Allocator*>(ud);
        m_was = m_alloc->enforce;
        if (!m_was)
            return;
        if (m_alloc->pacing)
            m_pacing = PacingOf(m_alloc->pacing);
        lua_gc(L, LUA_GCSTOP, 0);
        m_alloc->enforce = false;
        m_alloc->held = !m_alloc->pacing;
    }
    ~CUncapped()
    {
        if (!m_was)
            return;
        m_alloc->enforce = true;
        if (m_alloc->pacing) {
            std::memcpy(m_alloc->pacing, &m_pacing, sizeof m_pacing);
            return;
        }
        m_alloc->held = false;
        lua_gc(m_L, LUA_GCRESTART, 0);
    }
    CUncapped(const CUncapped&) = delete;
    CUncapped& operator=(const CUncapped&) = delete;

private:
    lua_State* m_L;
    LuaScriptContext::Allocator* m_alloc;
    std::size_t m_pacing = 0;
    bool m_was;
};

// Lifts the cap for the host's own work, and puts back what was in force
// when the scope ends.
class CCapLifted {
public:
    explicit CCapLifted(LuaScriptContext::Allocator& alloc) : m_alloc(alloc), m_was(alloc.enforce)
    {
        m_alloc.enforce = false;
    }
    ~CCapLifted() { m_alloc.enforce = m_was; }
    CCapLifted(const CCapLifted&) = delete;
    CCapLifted& operator=(const CCapLifted&) = delete;

private:
    LuaScriptContext::Allocator& m_alloc;
    bool m_was;
};

// The cap in force and the collector running while script code runs in a
// protected call (a run, a call into a script's function, a collection);
// both as they were afterwards.
class CScriptCode {
public:
    explicit CScriptCode(lua_State* L) : m_L(L)
    {
        void* ud = nullptr;
        lua_getallocf(L, &ud);
        m_alloc = static_cast<LuaScriptContext::Allocator*>(ud);
        m_was = m_alloc->enforce;
        if (m_was)
            return;
        m_alloc->enforce = true;
        lua_gc(L, LUA_GCRESTART, 0);
    }
    ~CScriptCode()
    {
        if (m_was)
            return;
        lua_gc(m_L, LUA_GCSTOP, 0);
        m_alloc->enforce = false;
    }
    CScriptCode(const CScriptCode&) = delete;
    CScriptCode& operator=(const CScriptCode&) = delete;

private:
    lua_State* m_L;
    LuaScriptContext::Allocator* m_alloc;
    bool m_was;
};

int Panic(lua_State* L)
{
    LuaScriptContext::FromState(L)->Land(L);
}

void Hook(lua_State* L, lua_Debug* ar)
{
    LuaScriptContext* ctx = LuaScriptContext::FromState(L);
    if (ar->event != LUA_HOOKLINE && ar->event != LUA_HOOKCOUNT)
        return;
    if (!ctx->m_abort.load(std::memory_order_relaxed)) {
        if (ar->event == LUA_HOOKCOUNT)
            lua_sethook(L, Hook, LUA_MASKLINE, 0); // abort withdrawn: lines only again
        return;
    }
    ctx->m_abortRaised = true;
    // A pcall in the script may catch this; check every instruction from now
    // on so that the catching code stops at once.
    lua_sethook(L, Hook, LUA_MASKLINE | LUA_MASKCOUNT, 1);
    lua_pushlstring(L, kAbortMessage, sizeof kAbortMessage - 1);
    lua_error(L);
}

int OpenState(lua_State* L)
{
    auto* ctx = static_cast<LuaScriptContext*>(lua_touserdata(L, 1));
    luaL_openlibs(L);
    LuaGuard::Install(L, ctx->ModuleFolder());
    return 0;
}

void ReportThrow(LuaScriptContext* ctx, const char* name, const char* what)
{
    if (!ctx->m_logger)
        return;
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, "native function %s threw: %s", name, what);
    ctx->m_logger->LogError("%s", buffer);
}

// What a native function left: the number of values it pushed, or -1 with
// the error it raised alone on the stack.
int Outcome(lua_State* L, const LuaScriptStack& stack)
{
    if (!stack.m_hasRaised)
        return stack.m_numPushed;
    CUncapped uncapped(L);
    lua_settop(L, 0);
    lua_pushlstring(L, stack.m_raised.data(), stack.m_raised.size());
    return -1;
}

// The collector catches up on what the host's pushes allocated while it
// was held, as the script's own allocations would have had it: called where
// the native function returns to the script, a frame with nothing to unwind
// and the cap in force. With the pacing word, it steps where Lua's own
// check after an allocation would (the heap has reached the word), never
// where Lua holds the collector: inside a finalizer the word stands at
// twice the heap the finalizer began with, so the finalizers run one after
// another. Without the word, the debt counted in `heldBytes` is paid in
// steps of a kilobyte. Never while the host collects: only finalizers run
// native functions then. A finalizer the step runs may raise: the error
// reaches the script as from any allocation of its own.
void CatchUp(lua_State* L)
{
    void* ud = nullptr;
    lua_getallocf(L, &ud);
    auto* a = static_cast<LuaScriptContext::Allocator*>(ud);
    if (!a->enforce || a->hostFrames >= 0)
        return;
    if (a->pacing) {
        const std::size_t heap = a->used - a->usedBeside;
        const std::size_t due = PacingOf(a->pacing);
        if (heap >= due)
            lua_gc(L, LUA_GCSTEP, static_cast<int>(std::min<std::size_t>((heap - due) >> 10, INT_MAX)));
        return;
    }
    // In the collector's own steps, as its allocations would have had them.
    constexpr std::size_t kStepBytes = 1024;
    if (a->heldBytes < kStepBytes)
        return;
    const auto kb = static_cast<int>(std::min<std::size_t>(a->heldBytes >> 10, INT_MAX));
    a->heldBytes = 0;
    lua_gc(L, LUA_GCSTEP, kb);
}

// lua_error jumps out of the frame that calls it: only frames without
// destructors (these) may raise what a native function left.
int RaiseOr(lua_State* L, int pushed)
{
    CatchUp(L);
    return pushed < 0 ? lua_error(L) : pushed;
}

int CallFunction(lua_State* L)
{
    LuaScriptContext* ctx = LuaScriptContext::FromState(L);
    const bool bound = lua_isuserdata(L, lua_upvalueindex(1));
    QV_SCRIPT_ASSERT(ctx, lua_isuserdata(L, lua_upvalueindex(1)));
    if (!bound)
        return 0;
    auto* b = static_cast<LuaScriptContext::FunctionBinding*>(lua_touserdata(L, lua_upvalueindex(1)));
    LuaScriptStack stack(b->context, L, lua_gettop(L), false);
    bool result = false;
    // An exception must not cross the interpreter's C frames.
    try {
        result = b->entry->fn && b->entry->fn(b->owner, &stack);
    } catch (const std::exception& e) {
        ReportThrow(ctx, b->entry->name.c_str(), e.what());
    } catch (...) {
        ReportThrow(ctx, b->entry->name.c_str(), "unknown exception");
    }
    QV_SCRIPT_ASSERT(ctx, result);
    return Outcome(L, stack);
}

int FunctionDispatch(lua_State* L) { return RaiseOr(L, CallFunction(L)); }

// ---- classes ----

LuaScriptContext::ClassBinding* ClassOf(lua_State* L)
{
    return static_cast<LuaScriptContext::ClassBinding*>(lua_touserdata(L, lua_upvalueindex(1)));
}

// The userdata at index holds an object of this class (its metatable is the
// class's): another userdata (a file handle) must never be read as ours.
bool IsObjectOf(lua_State* L, int index, const ScriptClassDesc* desc)
{
    if (!lua_isuserdata(L, index) || lua_islightuserdata(L, index) || !lua_getmetatable(L, index))
        return false;
    luaL_getmetatable(L, desc->name.c_str());
    const bool same = lua_rawequal(L, -1, -2) != 0;
    lua_pop(L, 2);
    return same;
}

// Takes the object of a method call from argument 1 (removed).
LuaScriptObject* TakeSelf(lua_State* L, LuaScriptContext::ClassBinding* b)
{
    LuaScriptContext* ctx = b->context;
    QV_SCRIPT_ASSERT(ctx, lua_isuserdata(L, 1));
    LuaScriptObject** scriptObjectData = nullptr;
    if (IsObjectOf(L, 1, b->desc))
        scriptObjectData = static_cast<LuaScriptObject**>(lua_touserdata(L, 1));
    QV_SCRIPT_ASSERT(ctx, scriptObjectData && *scriptObjectData);
    if (!scriptObjectData || !*scriptObjectData)
        return nullptr;
    lua_remove(L, 1);
    return *scriptObjectData;
}

int ClassConstruct(lua_State* L)
{
    auto* b = ClassOf(L);
    LuaScriptContext* ctx = b->context;
    QV_SCRIPT_ASSERT(ctx, lua_type(L, 1) == LUA_TTABLE);
    // The holder takes the class table's place first: when it cannot be
    // made, nothing native exists yet.
    auto** holder = static_cast<LuaScriptObject**>(lua_newuserdata(L, sizeof(LuaScriptObject*)));
    *holder = nullptr;
    lua_replace(L, 1);
    auto* scriptObject = new LuaScriptObject;
    *holder = scriptObject;
    luaL_getmetatable(L, b->desc->name.c_str());
    lua_setmetatable(L, 1);
    LuaScriptStack stack(ctx, L, lua_gettop(L) - 1, false);
    b->desc->m_constructor(&stack, scriptObject);
    QV_SCRIPT_ASSERT(ctx, scriptObject->m_objectPtr);
    QV_SCRIPT_ASSERT(ctx, stack.m_numPushed == 0);
    lua_pushvalue(L, 1);
    return 1;
}

int CallMethod(lua_State* L)
{
    auto* b = ClassOf(L);
    LuaScriptContext* ctx = b->context;
    QV_SCRIPT_ASSERT(ctx, lua_isnumber(L, lua_upvalueindex(2)));
    const auto index = static_cast<std::size_t>(lua_tointeger(L, lua_upvalueindex(2)));
    LuaScriptObject* object = TakeSelf(L, b);
    if (!object || index >= b->desc->methods.size())
        return 0;
    LuaScriptStack stack(ctx, L, lua_gettop(L), false);
    const auto& method = b->desc->methods[index];
    bool result = false;
    try {
        result = method.fn && method.fn(object, &stack);
    } catch (const std::exception& e) {
        ReportThrow(ctx, method.name.c_str(), e.what());
    } catch (...) {
        ReportThrow(ctx, method.name.c_str(), "unknown exception");
    }
    QV_SCRIPT_ASSERT(ctx, result);
    return Outcome(L, stack);
}

int ClassMethod(lua_State* L) { return RaiseOr(L, CallMethod(L)); }

int ClassDestroy(lua_State* L)
{
    auto* b = ClassOf(L);
    LuaScriptObject* scriptObject = TakeSelf(L, b);
    QV_SCRIPT_ASSERT(b->context, scriptObject);
    // A second Destroy must not free the native object twice.
    if (scriptObject && scriptObject->m_objectPtr) {
        scriptObject->m_destroying = true;
        b->desc->m_destructor(scriptObject);
        scriptObject->m_destroying = false;
        scriptObject->m_objectPtr = nullptr;
    }
    return 0;
}

int ClassGc(lua_State* L)
{
    auto* b = ClassOf(L);
    // Reached by the collector, or by hand through debug.getmetatable.
    auto** data = IsObjectOf(L, 1, b->desc) ? static_cast<LuaScriptObject**>(lua_touserdata(L, 1)) : nullptr;
    LuaScriptObject* scriptObject = data ? *data : nullptr;
    QV_SCRIPT_ASSERT(b->context, scriptObject);
    if (!scriptObject)
        return 0;
    if (scriptObject->m_objectPtr && b->desc->collected) {
        scriptObject->m_destroying = true;
        b->desc->m_destructor(scriptObject);
    }
    *data = nullptr;
    delete scriptObject;
    return 0;
}

int ClassConstructDispatch(lua_State* L) { return RaiseOr(L, ClassConstruct(L)); }

int ClassToString(lua_State* L)
{
    auto* b = ClassOf(L);
    LuaScriptObject* scriptObject = TakeSelf(L, b);
    if (scriptObject && b->desc->tostring) {
        char buffer[256] = {};
        const bool result = b->desc->tostring(scriptObject, buffer, sizeof buffer);
        QV_SCRIPT_ASSERT(b->context, result);
        buffer[sizeof buffer - 1] = '\0';
        lua_pushstring(L, buffer);
    } else {
        lua_pushfstring(L, "[%s]", b->desc->name.c_str());
    }
    return 1;
}

} // namespace

// ---- LuaScriptObject ----

void LuaScriptObject::Release()
{
    if (!m_destroying)
        delete this;
}

// ---- LuaScriptContext ----

LuaScriptContext::LuaScriptContext(std::size_t memoryCap, const std::string& moduleFolder)
    : m_alloc(new Allocator{this, memoryCap})
{
    std::string folder = moduleFolder.empty() ? Platform::WideToUtf8(GetEngineFolder()) : moduleFolder;
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    std::string why;
    if (!LuaGuard::IsTrustedFolder(folder, why)) {
        QVN_LOG(s_luaScriptContextLogger, ERROR,
                L"[LuaScriptContext] Module folder " << Platform::Utf8ToWide(folder) << L" refused ("
                                                     << Platform::Utf8ToWide(why) << L"): require loads no modules");
        folder.clear();
    }
    m_moduleFolder = folder;
    OpenNewState();
}

void LuaScriptContext::OpenNewState()
{
    m_alloc->awaitingState = true;
    m_alloc->stateBlock = nullptr;
    L = lua_newstate(CappedAlloc, m_alloc.get());
    m_alloc->awaitingState = false;
    if (!L)
        throw std::bad_alloc();
    lua_atpanic(L, Panic);
    if (lua_cpcall(L, OpenState, this) != 0) {
        lua_close(L);
        L = nullptr;
        throw std::bad_alloc();
    }
    FindPacing();
    lua_gc(L, LUA_GCSTOP, 0);
}

// Lua 5.1 paces its collector by one word of its global state, the
// threshold its heap must reach before the next step: lua_gc's STOP sets it
// to the largest size and RESTART to the heap's size, and no call reads it
// back. It lies in the first block lua_newstate takes (the main thread and
// the global state), the one word there that follows those two calls, each
// made twice. A word found nowhere, or in more than one place, is not
// taken: native functions then restart the collector as they return.
void LuaScriptContext::FindPacing()
{
    Allocator& a = *m_alloc;
    a.pacing = nullptr;
    std::vector<std::size_t> found;
    const auto keep = [&](std::size_t value) {
        std::vector<std::size_t> still;
        for (const std::size_t offset : found)
            if (PacingOf(a.stateBlock + offset) == value)
                still.push_back(offset);
        found.swap(still);
    };
    constexpr std::size_t kStopped = ~std::size_t{0} - 2;
    lua_gc(L, LUA_GCSTOP, 0);
    for (std::size_t offset = 0; a.stateBlock && offset + sizeof(std::size_t) <= a.stateBlockSize;
         offset += sizeof(std::size_t))
        if (PacingOf(a.stateBlock + offset) == kStopped)
            found.push_back(offset);
    const std::size_t heap = (static_cast<std::size_t>(lua_gc(L, LUA_GCCOUNT, 0)) << 10) +
                             static_cast<std::size_t>(lua_gc(L, LUA_GCCOUNTB, 0));
    for (int round = 0; round < 2; ++round) {
        lua_gc(L, LUA_GCRESTART, 0);
        keep(heap);
        lua_gc(L, LUA_GCSTOP, 0);
        keep(kStopped);
    }
    if (found.size() == 1) {
        a.pacing = a.stateBlock + found.front();
        a.usedBeside = a.used - heap;
        return;
    }
    static std::atomic<bool> s_told{false};
    if (!s_told.exchange(true))
        QVN_LOG(s_luaScriptContextLogger, ERROR,
                L"[LuaScriptContext] The Lua library's collector threshold was not found in a script's state: "
                L"native functions restart the collector as they return, and one called by a finalizer may run "
                L"other finalizers inside it");
}

namespace {

// The frame a panic jumps back to: nothing lives in it across the jump.
__attribute__((noinline)) int RunWithLanding(std::jmp_buf& jump, int (*body)(lua_State*, void*), lua_State* L,
                                             void* ud)
{
    if (setjmp(jump) != 0)
        return LuaScriptContext::kLanded;
    return body(L, ud);
}

} // namespace

int LuaScriptContext::Guarded(int (*body)(lua_State*, void*), void* ud)
{
    Landing landing;
    Landing* const outer = m_landing;
    m_landing = &landing;
    const int status = RunWithLanding(landing.jump, body, L, ud);
    m_landing = outer;
    if (status == kLanded)
        m_landedError = std::move(landing.error);
    return status;
}

LuaScriptContext::~LuaScriptContext()
{
    // __gc of live objects still needs the class bindings: close first.
    Close();
}

LuaScriptContext* LuaScriptContext::FromState(lua_State* L)
{
    void* ud = nullptr;
    lua_getallocf(L, &ud);
    return static_cast<Allocator*>(ud)->context;
}

std::size_t LuaScriptContext::MemoryInUse() const { return m_alloc->used; }

std::size_t LuaScriptContext::PeakMemoryInUse() const { return m_alloc->peak; }

void LuaScriptContext::Assert(bool ok, const char* condition, const char* file, int line)
{
    if (ok || !m_logger)
        return;
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, "!!! ASSERTION !!! Condition: '%s' file: %s line: %d", condition, file, line);
    m_logger->LogError("%s", buffer);
}

namespace {

int Collect(lua_State* L)
{
    const bool full = *static_cast<const bool*>(lua_touserdata(L, 1));
    lua_gc(L, full ? LUA_GCCOLLECT : LUA_GCSTEP, 0);
    return 0;
}

// After a finalizer raised, the cycle it stopped goes on from where it was
// (the one that raised is done with) to its end.
int FinishCycle(lua_State* L)
{
    while (lua_gc(L, LUA_GCSTEP, 0) == 0) {
    }
    return 0;
}

// Each try after the first runs at least one finalizer, or ends the cycle:
// finalizers that make such values again and again must not hold the
// thread for ever, nor may a collection that cannot get the memory it
// needs.
constexpr int kCollectionTries = 100000;
constexpr int kCollectionStuck = 10;

// As the state closes, lua_close would run the finalizers of the values
// still alive where their errors cannot be seen. Close runs them first in
// collections of its own; a collection finalizes only what no root
// reaches, so the roots let go of everything (LoosenRoots), in place and
// in a few small tables, whatever the script put in them:
// - the registry and the globals give way to empty tables, weak, that
//   read and write the old ones through __index and __newindex, held
//   weakly too (the registry's entries under light userdata keys, which
//   C code reads raw and no script can make, are copied);
// - each basic type's metatable gives way to a weak one holding its
//   metamethods (looked up raw) that reads the old one for the rest.
// The main thread's stack holds only the host's protected call. So at the
// next collection no userdata is reached from a root: each one with a
// __gc not finalized yet is set aside for its finalizer and marked
// finalized (lua_close skips it), and the collector then marks whatever
// the set-aside ones reach. A keeper among them (ArmKeeper), whose
// environment holds the old registry, globals and metatables strongly,
// keeps the state whole for every finalizer.
// Finalizers armed in one round run in the next. A finalizer can arm
// another only by making a userdata, which needs memory: a round in which
// no finalizer got any is the last, and the last round allowed gives them
// none (their errors are logged), so lua_close finds none left to run.
const char kKeeperKey = 0; // its address keys the keeper's environment in the registry

int KeeperGc(lua_State*) { return 0; }

// A metatable that makes its table's keys and values weak.
void PushWeakMeta(lua_State* L)
{
    lua_createtable(L, 0, 1);
    lua_pushliteral(L, "kv");
    lua_setfield(L, -2, "__mode");
}

// Pushes an empty weak table that reads (and, with `writes`, writes) the
// table at `old` through its metatable, which holds it weakly (its own
// metatable is the weak one at index 1).
void PushWeakStandIn(lua_State* L, int old, bool writes)
{
    lua_createtable(L, 0, 0);
    lua_createtable(L, 0, 3);
    lua_pushliteral(L, "kv");
    lua_setfield(L, -2, "__mode");
    lua_pushvalue(L, old);
    lua_setfield(L, -2, "__index");
    if (writes) {
        lua_pushvalue(L, old);
        lua_setfield(L, -2, "__newindex");
    }
    lua_pushvalue(L, 1);
    lua_setmetatable(L, -2);
    lua_setmetatable(L, -2);
}

// What Lua and its libraries read from a metatable raw.
const char* const kMetaFields[] = {"__index", "__newindex", "__gc",     "__mode",      "__eq",  "__len",  "__lt",
                                   "__le",    "__concat",   "__call",   "__add",       "__sub", "__mul",  "__div",
                                   "__mod",   "__pow",      "__unm",    "__tostring", "__metatable"};

// Gives the type of the value on top a weak stand-in of its metatable,
// kept strongly in the keeper's environment (2) at `slot`; pops the value.
void LoosenTypeMetatable(lua_State* L, int slot)
{
    if (!lua_getmetatable(L, -1)) {
        lua_pop(L, 1);
        return;
    }
    const int old = lua_gettop(L);
    lua_pushvalue(L, old);
    lua_rawseti(L, 2, slot);
    PushWeakStandIn(L, old, false);
    for (const char* field : kMetaFields) {
        lua_pushstring(L, field);
        lua_pushvalue(L, -1);
        lua_rawget(L, old);
        lua_rawset(L, -3);
    }
    lua_setmetatable(L, old - 1);
    lua_pop(L, 2);
}

int LoosenRoots(lua_State* L)
{
    lua_settop(L, 0);
    PushWeakMeta(L);          // 1
    lua_createtable(L, 9, 0); // 2: the keeper's environment
    lua_pushvalue(L, LUA_REGISTRYINDEX);
    lua_rawseti(L, 2, 1);
    lua_pushvalue(L, LUA_GLOBALSINDEX);
    lua_rawseti(L, 2, 2);

    lua_pushvalue(L, LUA_REGISTRYINDEX); // 3
    PushWeakStandIn(L, 3, true);
    // C code reads its own entries raw, under light userdata keys, which no
    // script can make: those few are copied.
    lua_pushnil(L);
    while (lua_next(L, 3) != 0) {
        if (lua_type(L, -2) == LUA_TLIGHTUSERDATA) {
            lua_pushvalue(L, -2);
            lua_insert(L, -2);
            lua_rawset(L, -4);
        } else {
            lua_pop(L, 1);
        }
    }
    lua_pushlightuserdata(L, const_cast<char*>(&kKeeperKey));
    lua_pushvalue(L, 2);
    lua_rawset(L, -3);
    lua_replace(L, LUA_REGISTRYINDEX);
    lua_pushvalue(L, LUA_GLOBALSINDEX); // 4
    PushWeakStandIn(L, 4, true);
    lua_replace(L, LUA_GLOBALSINDEX);
    lua_settop(L, 2);

    const int types[] = {LUA_TNIL,    LUA_TBOOLEAN,  LUA_TLIGHTUSERDATA, LUA_TNUMBER,
                         LUA_TSTRING, LUA_TFUNCTION, LUA_TTHREAD};
    for (std::size_t i = 0; i < sizeof types / sizeof types[0]; ++i) {
        switch (types[i]) {
        case LUA_TNIL: lua_pushnil(L); break;
        case LUA_TBOOLEAN: lua_pushboolean(L, 0); break;
        case LUA_TLIGHTUSERDATA: lua_pushlightuserdata(L, nullptr); break;
        case LUA_TNUMBER: lua_pushinteger(L, 0); break;
        case LUA_TSTRING: lua_pushliteral(L, ""); break;
        case LUA_TFUNCTION: lua_pushcfunction(L, KeeperGc); break;
        default: lua_pushthread(L); break;
        }
        LoosenTypeMetatable(L, static_cast<int>(3 + i));
    }
    lua_settop(L, 0);
    return 0;
}

// A userdata that no one references, with a finalizer that does nothing:
// set aside at the next collection with the others, it keeps what its
// environment holds alive for their finalizers.
int ArmKeeper(lua_State* L)
{
    lua_pushlightuserdata(L, const_cast<char*>(&kKeeperKey));
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (!lua_istable(L, -1))
        return 0;
    lua_newuserdata(L, 0);
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, KeeperGc);
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
    lua_insert(L, -2);
    lua_setfenv(L, -2);
    lua_settop(L, 0);
    return 0;
}

struct CCall {
    lua_CFunction fn;
    void* ud;
};

int CallProtected(lua_State* L, void* ud)
{
    const auto* call = static_cast<const CCall*>(ud);
    return lua_cpcall(L, call->fn, call->ud);
}

int CloseState(lua_State* L, void*)
{
    lua_close(L);
    return 0;
}

} // namespace

void LuaScriptContext::CollectGarbage(bool full)
{
    if (!L || m_broken)
        return;
    RunCollector(full, "as the collector ran after a script");
    if (m_broken) {
        ReplaceBrokenState();
        return;
    }
    // Only the host's own pushes take the heap past the cap (a finalizer has
    // the cap alone): a state that still holds more after a full collection
    // would refuse every later script on its thread. It is closed as a
    // broken one is: its finalizers, which would find no memory, run in
    // lua_close, unlogged.
    if (full && m_alloc->used > m_alloc->cap) {
        LogCollectorNote("the script's state holds " + std::to_string(m_alloc->used) +
                         " bytes after the collection, more than its cap of " + std::to_string(m_alloc->cap) +
                         " (values the host handed it): it is closed and the next script gets a fresh one");
        m_broken = true;
        ReplaceState();
    }
}

void LuaScriptContext::RunCollector(bool full, const char* when)
{
    Allocator& a = *m_alloc;
    a.hostFrames = 1; // Collect's or FinishCycle's
    a.hostFloor = a.used;
    int raised = 0;
    int stuck = 0;
    std::size_t lastUsed = a.used;
    for (int tries = 0; tries < kCollectionTries && stuck < kCollectionStuck; ++tries) {
        int status = 0;
        {
            const CScriptCode code(L);
            CCall call{tries == 0 ? Collect : FinishCycle, &full};
            status = Guarded(CallProtected, &call);
        }
        if (status == 0)
            break;
        if (status == kLanded) {
            LogCollectorNote(m_landedError + " (raised by a finalizer " + when + ", where no protected call catches it)");
            break;
        }
        // The collector's own work refused memory: no finalizer's error, and
        // no finalizer ran to free any.
        const bool own = status == LUA_ERRMEM && !a.refusedFinalizer;
        if (!own && raised++ == 0)
            ReportCollectorError(status, when);
        lua_settop(L, 0);
        stuck = own && a.used >= lastUsed ? stuck + 1 : 0;
        lastUsed = a.used;
        if (!full)
            break;
    }
    a.hostFrames = -1;
    a.hostFloor = 0;
    if (raised > 1)
        LogCollectorNote(std::to_string(raised) + " finalizers raised an error in this collection; the first is logged");
    if (stuck >= kCollectionStuck)
        LogCollectorNote("the collection stopped: it found no memory to go on with (" + std::to_string(a.used) +
                         " bytes in use, a cap of " + std::to_string(a.cap) + ")");
}

void LuaScriptContext::Close()
{
    if (!L)
        return;
    Allocator& a = *m_alloc;
    if (!m_broken) {
        lua_settop(L, 0);
        // Host allocations, a few small tables, with the collector stopped.
        CCall loosen{LoosenRoots, nullptr};
        if (Guarded(CallProtected, &loosen) > 0)
            lua_settop(L, 0);
        a.watchFinalizers = true;
        for (int round = 0; round < kMaxCloseRounds && !m_broken; ++round) {
            CCall arm{ArmKeeper, nullptr};
            if (Guarded(CallProtected, &arm) > 0)
                lua_settop(L, 0);
            a.finalizerGrew = false;
            a.finalizersStarved = round == kMaxCloseRounds - 1;
            if (a.finalizersStarved)
                LogCollectorNote("finalizers armed others for " + std::to_string(round) +
                                 " rounds as the script's state closed: the last round gives them no memory");
            RunCollector(true, "as the script's state closed");
            if (!a.finalizerGrew)
                break;
        }
        a.watchFinalizers = false;
        a.finalizersStarved = false;
    }
    // lua_close calls each finalizer left (of a state an unprotected error
    // broke) in a protected frame of its own and goes on with the next
    // after an error; its own frees and shrinks are never refused. Outside
    // a finalizer's frame it has the slack. One that panics is done with,
    // and lua_close goes on with the others when called again, under the
    // same cap (Land puts it back).
    a.enforce = true;
    a.hostFrames = 0;
    a.hostFloor = a.used;
    int tries = 0;
    while (Guarded(CloseState, nullptr) == kLanded && ++tries < kCollectionTries) {
        LogCollectorNote(m_landedError +
                         " (raised by a finalizer as the script's state closed, where no protected call catches it)");
    }
    if (tries >= kCollectionTries)
        QVN_LOG(s_luaScriptContextLogger, ERROR,
                L"[LuaScriptContext] The script's state did not close: its memory is left as it is");
    L = nullptr;
    m_broken = false;
    a.hostFrames = -1;
    a.hostFloor = 0;
    a.enforce = false;
    a.held = false;
    a.heldBytes = 0;
    a.pacing = nullptr;
    a.stateBlock = nullptr;
}

void LuaScriptContext::ReplaceBrokenState()
{
    QVN_LOG(s_luaScriptContextLogger, ERROR,
            L"[LuaScriptContext] An error no protected call caught left the script's state unusable: it is closed "
            L"and the next script gets a fresh one");
    ReplaceState();
}

void LuaScriptContext::ReplaceState()
{
    ++m_replaced;
    Close();
    m_kept.clear();
    m_keptBytes = 0;
    Usable();
}

bool LuaScriptContext::Usable()
{
    if (m_broken)
        ReplaceBrokenState();
    if (L)
        return true;
    try {
        OpenNewState();
    } catch (const std::exception&) {
        QVN_LOG(s_luaScriptContextLogger, ERROR, L"[LuaScriptContext] No memory for a fresh script state");
        return false;
    }
    for (const auto& binding : m_functions)
        BindFunction(*binding);
    for (const auto& binding : m_classes)
        BindClass(binding.get());
    if (m_hookInstalled)
        lua_sethook(L, Hook, LUA_MASKLINE, 0);
    return true;
}

namespace {

// A long text is logged as its head and its length: a script's results or
// message can be megabytes, and one log line must stay readable.
constexpr std::size_t kLoggedHead = 1024;

// The text whole when it fits the bound; else its head, cut where no
// character is, and a note of its whole length, the two within the bound.
void AppendBounded(std::string& out, const char* text, std::size_t length, std::size_t bound)
{
    if (length <= bound) {
        out.append(text, length);
        return;
    }
    char note[48];
    const auto noteLength = static_cast<std::size_t>(std::snprintf(note, sizeof note, "... (%zu bytes)", length));
    out.append(text, Platform::Utf8CutAt({text, length}, bound > noteLength ? bound - noteLength : 0));
    out.append(note, noteLength);
}

void LogText(ScriptLogger* logger, bool isError, const char* text, std::size_t length)
{
    if (!logger)
        return;
    if (length <= kLoggedHead) {
        if (isError)
            logger->LogError("%.*s", static_cast<int>(length), text);
        else
            logger->Log("%.*s", static_cast<int>(length), text);
        return;
    }
    const std::size_t cut = Platform::Utf8CutAt({text, length}, kLoggedHead);
    if (isError)
        logger->LogError("%.*s... (%zu bytes)", static_cast<int>(cut), text, length);
    else
        logger->Log("%.*s... (%zu bytes)", static_cast<int>(cut), text, length);
}

} // namespace

void LuaScriptContext::Land(lua_State* from)
{
    {
        // The message is the host's own work. What runs after the landing
        // (lua_close called again, with the finalizers left) has the cap in
        // force before it, put back as the scope ends, before the jump.
        const CCapLifted lifted(*m_alloc);
        const int status = lua_status(from);
        std::string error = status == LUA_ERRMEM   ? "MEMORY ERROR: "
                            : status == LUA_ERRERR ? "ERROR in ERROR HANDLER: "
                                                   : "EXECUTION ERROR: ";
        size_t n = 0;
        const char* msg = lua_type(from, -1) == LUA_TSTRING ? lua_tolstring(from, -1, &n) : nullptr;
        if (msg)
            AppendBounded(error, msg, n, m_resultLimit);
        else
            error += "(error object is a " + std::string(luaL_typename(from, -1)) + " value)";
        if (!m_landing) {
            QVN_LOG(s_luaScriptContextLogger, ERROR,
                    L"[LuaScriptContext] unprotected Lua error, the process ends: " << Platform::Utf8ToWide(error));
            std::exit(EXIT_FAILURE);
        }
        m_broken = true;
        m_landing->error = std::move(error);
    }
    // Past Lua's frames (and the C functions it called, which keep nothing
    // to destroy across a Lua call) to the host's entry.
    std::longjmp(m_landing->jump, 1);
}

// The error on top of the stack as a script's error reads.
void LuaScriptContext::AppendError(int status, std::string& error)
{
    const char* prefix = status == LUA_ERRSYNTAX ? "SYNTAX ERROR: "
                         : status == LUA_ERRMEM  ? "MEMORY ERROR: "
                         : status == LUA_ERRERR  ? "ERROR in ERROR HANDLER: "
                                                 : "EXECUTION ERROR: ";
    size_t n = 0;
    const char* msg = lua_tolstring(L, -1, &n);
    error += prefix;
    if (msg)
        AppendBounded(error, msg, n, m_resultLimit);
    else
        error += "(error object is a " + std::string(luaL_typename(L, -1)) + " value)";
}

// A finalizer that raised as the collector ran between runs or as the
// state closed: logged as a script's error is. The run it came from has
// ended; the next runs go on.
void LuaScriptContext::ReportCollectorError(int status, const char* when)
{
    std::string error;
    AppendError(status, error);
    lua_settop(L, 0);
    LogCollectorNote(error + " (raised by a finalizer " + when + ")");
}

void LuaScriptContext::LogCollectorNote(const std::string& text)
{
    if (m_logger)
        LogText(m_logger, true, text.data(), text.size());
    else
        QVN_LOG(s_luaScriptContextLogger, ERROR, L"[LuaScriptContext] " << Platform::Utf8ToWide(text));
}

int LuaScriptContext::ReportAndClear(int status, std::string& results, std::string& error)
{
    CUncapped uncapped(L);
    if (status != 0) {
        const std::size_t start = error.size();
        AppendError(status, error);
        LogText(m_logger, true, error.data() + start, error.size() - start);
    }
    // The strings and numbers returned, joined. Their size is known before
    // a byte is copied: too many are refused whole, and the rest is copied
    // once, into a buffer of the right size.
    const int top = lua_gettop(L);
    std::size_t total = 0;
    for (int i = 1; i <= top; ++i) {
        const int type = lua_type(L, i);
        if (type != LUA_TSTRING && type != LUA_TNUMBER)
            continue;
        size_t n = 0;
        lua_tolstring(L, i, &n);
        total += n;
    }
    if (total > m_resultLimit) {
        if (status == 0) {
            char text[160];
            const int length = std::snprintf(text, sizeof text,
                                             "RESULT ERROR: the script returned %zu bytes of results, more than the "
                                             "%zu bytes a run may return",
                                             total, m_resultLimit);
            error.append(text, static_cast<std::size_t>(length));
            LogText(m_logger, true, text, static_cast<std::size_t>(length));
            status = LUA_ERRRUN;
        }
    } else if (total > 0) {
        const std::size_t start = results.size();
        results.reserve(start + total);
        for (int i = 1; i <= top; ++i) {
            const int type = lua_type(L, i);
            if (type != LUA_TSTRING && type != LUA_TNUMBER)
                continue;
            size_t n = 0;
            const char* s = lua_tolstring(L, i, &n);
            results.append(s, n);
        }
        LogText(m_logger, false, results.data() + start, total);
    } else if (top > 0) {
        LogText(m_logger, false, "", 0);
    }
    lua_settop(L, 0);
    return status;
}

bool LuaScriptContext::ProtectedCall(int nargs, std::string& results, std::string& error)
{
    m_abortRaised = false;
    if (m_hookInstalled)
        lua_sethook(L, Hook, LUA_MASKLINE, 0); // drop the per-instruction check of an earlier abort
    int status = 0;
    {
        const CScriptCode code(L);
        status = Guarded([](lua_State* L, void* n) { return lua_pcall(L, *static_cast<int*>(n), LUA_MULTRET, 0); },
                         &nargs);
    }
    if (status == kLanded) {
        error += m_landedError;
        LogText(m_logger, true, m_landedError.data(), m_landedError.size());
        ReplaceBrokenState();
        return false;
    }
    if (status == 0 && m_abortRaised) {
        // The script caught the abort and ran to its end: still a stopped run.
        lua_settop(L, 0);
        lua_pushlstring(L, kAbortMessage, sizeof kAbortMessage - 1);
        status = LUA_ERRRUN;
    }
    return ReportAndClear(status, results, error) == 0;
}

int LuaScriptContext::Load(const char* code, std::size_t length, const char* chunkName)
{
    const char* name = chunkName ? chunkName : "=(script)";
    // Shown as Lua shows a chunk name: without its "=" or "@".
    const char* shown = (*name == '=' || *name == '@') ? name + 1 : name;
    if (!code && length > 0) {
        lua_pushfstring(L, "%s: no code", shown);
        return LUA_ERRSYNTAX;
    }
    if (LuaGuard::IsPrecompiled(code, length)) {
        lua_pushfstring(L, "%s: %s", shown, LuaGuard::kRefusedMessage);
        return LUA_ERRSYNTAX;
    }
    // Under the cap; the collector stays held, as between runs.
    const bool was = m_alloc->enforce;
    m_alloc->enforce = true;
    const int status = luaL_loadbuffer(L, code ? code : "", length, name);
    m_alloc->enforce = was;
    return status;
}

bool LuaScriptContext::Execute(const char* code, std::size_t length, const char* chunkName, std::string& results,
                               std::string& error)
{
    if (!Usable()) {
        error += "MEMORY ERROR: no memory for a script state";
        return false;
    }
    const int status = Load(code, length, chunkName);
    if (status != 0) {
        ReportAndClear(status, results, error);
        return false;
    }
    return ProtectedCall(0, results, error);
}

bool LuaScriptContext::ExecuteKept(const std::wstring& key, const std::wstring& chunkName, const char* code,
                                   std::size_t length, std::string& results, std::string& error)
{
    if (key.empty() || !Usable())
        return Execute(code, length, Platform::WideToUtf8(chunkName).c_str(), results, error);
    for (std::size_t i = 0; i < m_kept.size(); ++i) {
        KeptChunk& kept = m_kept[i];
        if (kept.key != key)
            continue;
        if (kept.name == chunkName && kept.code.size() == length &&
            (length == 0 || std::memcmp(kept.code.data(), code, length) == 0)) {
            if (PushSeal(kept)) {
                lua_getupvalue(L, -1, 1);
                lua_remove(L, -2);
                kept.lastRun = ++m_runClock;
                // Each run starts in the globals, whatever an earlier run
                // made its chunk's environment (setfenv(1, t)).
                lua_pushvalue(L, LUA_GLOBALSINDEX);
                lua_setfenv(L, -2);
                return ProtectedCall(0, results, error);
            }
            // Whatever a script put in the slot never runs: the text decides.
            QVN_LOG(s_luaScriptContextLogger, WARN,
                    L"[LuaScriptContext] Kept chunk of script "
                        << key << L" was replaced in the Lua state: compiled again from its text");
        }
        DropKept(i); // the text or the name changed, or the slot: compiled anew below
        break;
    }
    const std::size_t before = m_alloc->used;
    const int status = Load(code, length, Platform::WideToUtf8(chunkName).c_str());
    if (status != 0) {
        ReportAndClear(status, results, error);
        return false;
    }
    const std::size_t after = m_alloc->used;
    Keep(key, chunkName, code, length, after > before ? after - before : 0);
    return ProtectedCall(0, results, error);
}

void LuaScriptContext::Keep(const std::wstring& key, const std::wstring& name, const char* code, std::size_t length,
                            std::size_t stateBytes)
{
    // A small chunk compiles in about the time that every later full
    // collection spends on keeping it; one large script must not push out
    // all the others.
    const std::size_t bytes = length + stateBytes + (key.size() + name.size()) * sizeof(wchar_t);
    if (length < kKeptChunkMinLength || bytes > kKeptChunkBytes / 4)
        return;
    while (!m_kept.empty() && (m_kept.size() >= kKeptChunkCount || m_keptBytes + bytes > kKeptChunkBytes)) {
        std::size_t oldest = 0;
        for (std::size_t i = 1; i < m_kept.size(); ++i) {
            if (m_kept[i].lastRun < m_kept[oldest].lastRun)
                oldest = i;
        }
        DropKept(oldest);
    }
    CUncapped uncapped(L);
    const std::uint64_t id = ++m_keptIds;
    lua_pushvalue(L, -1);
    lua_pushinteger(L, static_cast<lua_Integer>(id));
    lua_pushcclosure(L, KeptChunkSeal, 2);
    const int ref = luaL_ref(L, LUA_REGISTRYINDEX);
    m_kept.push_back(KeptChunk{key, name, std::string(code ? code : "", length), ref, id, bytes, ++m_runClock});
    m_keptBytes += bytes;
}

bool LuaScriptContext::PushSeal(const KeptChunk& kept)
{
    lua_rawgeti(L, LUA_REGISTRYINDEX, kept.ref);
    bool own = lua_tocfunction(L, -1) == KeptChunkSeal && lua_getupvalue(L, -1, 2) != nullptr;
    if (own) {
        own = lua_type(L, -1) == LUA_TNUMBER && lua_tointeger(L, -1) == static_cast<lua_Integer>(kept.id);
        lua_pop(L, 1);
    }
    if (!own)
        lua_pop(L, 1);
    return own;
}

void LuaScriptContext::DropKept(std::size_t index)
{
    // A slot without this chunk's seal may hold another chunk's now (a script
    // can point luaL_ref's free list at any slot): it is left as it is.
    if (PushSeal(m_kept[index])) {
        lua_pop(L, 1);
        luaL_unref(L, LUA_REGISTRYINDEX, m_kept[index].ref);
    }
    m_keptBytes -= m_kept[index].bytes;
    m_kept.erase(m_kept.begin() + static_cast<std::ptrdiff_t>(index));
}

ScriptStack* LuaScriptContext::BeginCall(const char* name)
{
    if (!name || !Usable())
        return nullptr;
    QV_SCRIPT_ASSERT(this, lua_gettop(L) == 0);
    // Raw: between runs nothing may run a script's metamethods, whose error
    // no protected frame would catch.
    lua_pushstring(L, name);
    lua_rawget(L, LUA_GLOBALSINDEX);
    if (lua_type(L, -1) == LUA_TFUNCTION)
        return new LuaScriptStack(this, L, 0, true);
    lua_pop(L, 1);
    return nullptr;
}

bool LuaScriptContext::RegisterFunction(void* owner, const ScriptFunctionEntry* entry)
{
    if (!entry) // nothing to bind; the caller hears of it
        return false;
    m_functions.push_back(std::make_unique<FunctionBinding>(FunctionBinding{this, entry, owner}));
    if (L)
        BindFunction(*m_functions.back());
    return true;
}

void LuaScriptContext::BindFunction(const FunctionBinding& binding)
{
    lua_pushstring(L, binding.entry->name.c_str());
    lua_pushlightuserdata(L, const_cast<FunctionBinding*>(&binding));
    lua_pushcclosure(L, FunctionDispatch, 1);
    lua_rawset(L, LUA_GLOBALSINDEX);
}

bool LuaScriptContext::RegisterClass(const ScriptClassDesc* desc)
{
    if (!desc)
        return false;
    QV_SCRIPT_ASSERT(this, desc->m_constructor);
    QV_SCRIPT_ASSERT(this, desc->m_destructor);
    if (!desc->m_constructor || !desc->m_destructor)
        return false; // objects without them could never be made or freed
    m_classes.push_back(std::make_unique<ClassBinding>(ClassBinding{this, desc}));
    if (L)
        BindClass(m_classes.back().get());
    return true;
}

void LuaScriptContext::BindClass(ClassBinding* b)
{
    const ScriptClassDesc* desc = b->desc;
    const int base = lua_gettop(L);

    lua_newtable(L); // T
    const int t = lua_gettop(L);
    luaL_newmetatable(L, desc->name.c_str()); // M
    const int m = lua_gettop(L);
    lua_pushstring(L, desc->name.c_str());
    lua_pushvalue(L, t);
    lua_rawset(L, LUA_GLOBALSINDEX);

    lua_pushvalue(L, t);
    lua_setfield(L, m, "__metatable");
    lua_pushvalue(L, t);
    lua_setfield(L, m, "__index");
    lua_pushlightuserdata(L, b);
    lua_pushcclosure(L, ClassToString, 1);
    lua_setfield(L, m, "__tostring");
    lua_pushlightuserdata(L, b);
    lua_pushcclosure(L, ClassGc, 1);
    lua_setfield(L, m, "__gc");

    if (!desc->collected) {
        lua_pushlightuserdata(L, b);
        lua_pushcclosure(L, ClassDestroy, 1);
        lua_setfield(L, t, "Destroy");
    }
    lua_createtable(L, 0, 1);
    lua_pushlightuserdata(L, b);
    lua_pushcclosure(L, ClassConstructDispatch, 1);
    lua_setfield(L, -2, "__call");
    lua_setmetatable(L, t);

    for (std::size_t i = 0; i < desc->methods.size(); ++i) {
        lua_pushlightuserdata(L, b);
        lua_pushinteger(L, static_cast<lua_Integer>(i));
        lua_pushcclosure(L, ClassMethod, 2);
        lua_setfield(L, t, desc->methods[i].name.c_str());
    }
    lua_settop(L, base);
    QV_SCRIPT_ASSERT(this, lua_gettop(L) == 0);
}

bool LuaScriptContext::InstallAbortHook()
{
    m_hookInstalled = true;
    if (L)
        lua_sethook(L, Hook, LUA_MASKLINE, 0);
    return true;
}

ScriptContext* CreateScriptContext() { return new LuaScriptContext(); }

// ---- LuaScriptStack ----

bool LuaScriptStack::PopAsText(std::string& out)
{
    lua_State* L = m_L;
    CUncapped uncapped(L);
    // On an empty stack index -1 would read below the call's frame.
    switch (lua_gettop(L) > 0 ? lua_type(L, -1) : LUA_TNONE) {
    case LUA_TNIL:
    case LUA_TNONE: out = "nil"; break;
    case LUA_TBOOLEAN: out = lua_toboolean(L, -1) ? "true" : "false"; break;
    case LUA_TLIGHTUSERDATA: out = "lightuserdata"; break;
    case LUA_TNUMBER: {
        char buffer[200];
        std::snprintf(buffer, sizeof buffer, "%f", lua_tonumber(L, -1));
        out = buffer;
        break;
    }
    case LUA_TSTRING: {
        size_t n = 0;
        const char* s = lua_tolstring(L, -1, &n);
        out.assign(s, n);
        break;
    }
    case LUA_TTABLE: out = "table"; break;
    case LUA_TFUNCTION: out = "function"; break;
    case LUA_TUSERDATA: out = "userdata"; break;
    case LUA_TTHREAD: out = "thread"; break;
    default: out = lua_typename(L, lua_type(L, -1)); break;
    }
    // Past the arguments nothing is popped: the caller's values stay put.
    if (m_numArgs > 0) {
        lua_pop(L, 1);
        --m_numArgs;
    }
    return true;
}

bool LuaScriptStack::PopAsText(std::wstring& out)
{
    std::string narrow;
    PopAsText(narrow);
    out = Platform::Utf8ToWide(narrow);
    return !out.empty();
}

bool LuaScriptStack::PopInt(int& out)
{
    lua_State* L = m_L;
    if (m_numArgs <= 0 || !lua_isnumber(L, -1))
        return false;
    // Truncated toward zero like lua_tointeger, but defined for NaN and
    // numbers out of range.
    const double d = lua_tonumber(L, -1);
    out = std::isnan(d) ? 0 : d >= static_cast<double>(INT_MAX) ? INT_MAX
                            : d <= static_cast<double>(INT_MIN) ? INT_MIN
                                                                : static_cast<int>(d);
    lua_pop(L, 1);
    --m_numArgs;
    return true;
}

bool LuaScriptStack::PopString(std::string& out, int& length)
{
    lua_State* L = m_L;
    if (m_numArgs <= 0 || !lua_isstring(L, -1))
        return false;
    CUncapped uncapped(L);
    size_t n = 0;
    const char* s = lua_tolstring(L, -1, &n);
    out.assign(s, ::strnlen(s, n)); // up to the first NUL
    length = n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    lua_pop(L, 1);
    --m_numArgs;
    return true;
}

bool LuaScriptStack::PopString(std::wstring& out, int& length)
{
    std::string narrow;
    int narrowLength = 0;
    if (!PopString(narrow, narrowLength))
        return false;
    out = Platform::Utf8ToWide(narrow); // bad sequences become U+FFFD
    length = static_cast<int>(out.size());
    return true;
}

bool LuaScriptStack::PopBool(int& out)
{
    lua_State* L = m_L;
    if (m_numArgs <= 0 || lua_type(L, -1) != LUA_TBOOLEAN)
        return false;
    out = lua_toboolean(L, -1) ? 1 : 0;
    lua_pop(L, 1);
    --m_numArgs;
    return true;
}

ScriptObject* LuaScriptStack::PopObject()
{
    lua_State* L = m_L;
    if (m_numArgs <= 0 || lua_type(L, -1) != LUA_TUSERDATA)
        return nullptr;
    // Only userdata of a registered class holds one of our objects.
    LuaScriptObject** scriptObjectPtr = nullptr;
    for (const auto& c : m_context->m_classes)
        if (IsObjectOf(L, -1, c->desc)) {
            scriptObjectPtr = static_cast<LuaScriptObject**>(lua_touserdata(L, -1));
            break;
        }
    QV_SCRIPT_ASSERT(m_context, scriptObjectPtr && *scriptObjectPtr);
    if (!scriptObjectPtr)
        return nullptr;
    lua_pop(L, 1);
    --m_numArgs;
    return *scriptObjectPtr;
}

bool LuaScriptStack::PushInt(int value)
{
    lua_State* L = m_L;
    CUncapped uncapped(L);
    if (!lua_checkstack(L, 1))
        return false;
    lua_pushinteger(L, value);
    ++m_numPushed;
    return true;
}

bool LuaScriptStack::PushString(const char* text, int length)
{
    lua_State* L = m_L;
    if (!text || length < -1)
        return false;
    CUncapped uncapped(L);
    if (!lua_checkstack(L, 1))
        return false;
    if (length == -1)
        lua_pushstring(L, text);
    else
        lua_pushlstring(L, text, static_cast<size_t>(length));
    ++m_numPushed;
    return true;
}

bool LuaScriptStack::PushString(const wchar_t* text, int length)
{
    if (!text || length < -1)
        return false;
    const std::size_t n = length == -1 ? std::wcslen(text) : static_cast<std::size_t>(length);
    const std::string utf8 = Platform::WideToUtf8(std::wstring_view(text, n));
    if (utf8.size() > static_cast<std::size_t>(INT_MAX))
        return false;
    return PushString(utf8.data(), static_cast<int>(utf8.size()));
}

bool LuaScriptStack::PushBool(int value)
{
    lua_State* L = m_L;
    CUncapped uncapped(L);
    if (!lua_checkstack(L, 1))
        return false;
    lua_pushboolean(L, value);
    ++m_numPushed;
    return true;
}

bool LuaScriptStack::PushObject(ScriptObject*)
{
    QV_SCRIPT_ASSERT(m_context, false);
    return false;
}

ScriptObject* LuaScriptStack::PushObject(const ScriptClassDesc* desc, void* objectPtr)
{
    if (!desc)
        return nullptr;
    lua_State* L = m_L;
    bool known = false;
    for (const auto& c : m_context->m_classes)
        known = known || c->desc == desc;
    if (!known && !m_context->RegisterClass(desc))
        return nullptr;
    CUncapped uncapped(L);
    if (!lua_checkstack(L, 2))
        return nullptr;
    auto** holder = static_cast<LuaScriptObject**>(lua_newuserdata(L, sizeof(LuaScriptObject*)));
    auto* object = new LuaScriptObject;
    object->m_objectPtr = objectPtr;
    *holder = object;
    luaL_getmetatable(L, desc->name.c_str());
    QV_SCRIPT_ASSERT(m_context, lua_type(L, -1) == LUA_TTABLE);
    lua_setmetatable(L, -2);
    ++m_numPushed;
    return object;
}

bool LuaScriptStack::Call()
{
    QV_SCRIPT_ASSERT(m_context, m_isCall);
    if (!m_isCall)
        return false;
    std::string results, error;
    const bool ok = m_context->ProtectedCall(m_numPushed, results, error);
    m_numPushed = 0;
    if (ok)
        m_numArgs = lua_gettop(m_L);
    return ok;
}

std::size_t LuaScriptStack::StringRoom()
{
    // A string takes its header and a terminating NUL beside its bytes.
    constexpr std::size_t kStringOverhead = 64;
    const LuaScriptContext::Allocator& a = *m_context->m_alloc;
    if (!a.enforce)
        return SIZE_MAX;
    const std::size_t taken = a.used + kStringOverhead;
    return taken >= a.cap ? 0 : a.cap - taken;
}

std::size_t LuaScriptStack::MemoryCap() { return m_context->m_alloc->cap; }

void LuaScriptStack::RaiseError(std::string message)
{
    m_raised = std::move(message);
    m_hasRaised = true;
}

void LuaScriptStack::EndCall()
{
    QV_SCRIPT_ASSERT(m_context, m_isCall);
    if (m_isCall) // only stacks from BeginCall live on the heap
        delete this;
}
