#pragma once
// What the script runtime sees of the interpreter: a context (one interpreter
// and its globals), the stack of one call, native objects handed to scripts
// and the logger the host writes to. Nothing here names Lua, so the script
// functions of the engine never touch the interpreter itself.
// Text is UTF-8 on the interpreter's side and wide (std::wstring) on ours.
#include <cstddef>
#include <string>
#include <vector>

class ScriptStack;
class ScriptObject;

class ScriptLogger {
public:
    virtual ~ScriptLogger() = default;
    // The host always passes ("%s", text), so a "%" in a text means nothing.
    virtual void Log(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
    virtual void LogError(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
};

// true: the call was handled. owner is the pointer given at registration.
using ScriptFunction = bool (*)(void* owner, ScriptStack* stack);

// One global function of the scripts. The name comes first: BeginCall takes
// any entry and reads only its name.
struct ScriptFunctionEntry {
    std::string name;
    ScriptFunction fn = nullptr;
};

// A native class made visible to scripts (the global table "name" creates
// objects when called).
struct ScriptClassDesc {
    struct Method {
        std::string name;
        bool (*fn)(ScriptObject* object, ScriptStack* stack) = nullptr;
    };
    // true: the collector destroys the native object; false: scripts call
    // obj:Destroy() and the collector frees only the wrapper.
    bool collected = true;
    std::string name;
    // Must set the object's m_objectPtr.
    void (*m_constructor)(ScriptStack* stack, ScriptObject* object) = nullptr;
    void (*m_destructor)(ScriptObject* object) = nullptr;
    bool (*tostring)(ScriptObject* object, char* buffer, std::size_t size) = nullptr;
    std::vector<Method> methods;
};

class ScriptObject {
public:
    virtual ~ScriptObject() = default;
    virtual void Release() = 0;
    void* m_objectPtr = nullptr;
};

class ScriptStack {
public:
    virtual ~ScriptStack() = default;
    virtual int GetNumArgs() = 0;
    virtual bool PopAsText(std::string& out) = 0;
    virtual bool PopAsText(std::wstring& out) = 0;
    virtual bool PopInt(int& out) = 0;
    virtual bool PopString(std::string& out, int& length) = 0;
    virtual bool PopString(std::wstring& out, int& length) = 0;
    virtual bool PopBool(int& out) = 0;
    virtual ScriptObject* PopObject() = 0;
    virtual bool PushInt(int value) = 0;
    virtual bool PushString(const char* text, int length = -1) = 0;
    virtual bool PushString(const wchar_t* text, int length = -1) = 0;
    virtual bool PushBool(int value) = 0;
    virtual bool PushObject(ScriptObject* object) = 0;
    virtual ScriptObject* PushObject(const ScriptClassDesc* desc, void* objectPtr) = 0;
    virtual bool Call() = 0;
    virtual void EndCall() = 0;
    // The longest string the running script may still be given: what its
    // memory cap leaves (SIZE_MAX without a cap). A large text the script
    // would hold is checked against it first, like a string it makes.
    virtual std::size_t StringRoom() = 0;
    virtual std::size_t MemoryCap() = 0;
    // The function call fails with this message once the function returns
    // (a pcall in the script catches it); what was pushed is dropped.
    virtual void RaiseError(std::string message) = 0;
};

class ScriptContext {
public:
    virtual ~ScriptContext() = default;
    virtual void SetLogger(ScriptLogger* logger) = 0;
    virtual void CollectGarbage(bool full) = 0;
    // Runs a chunk of source text; true when it ran to its end. Results
    // (strings and numbers the chunk returned, joined) and the error text
    // are appended to.
    virtual bool Execute(const char* code, std::size_t length, const char* chunkName, std::string& results,
                         std::string& error) = 0;
    virtual ScriptStack* BeginCall(const ScriptFunctionEntry& function) = 0;
    virtual ScriptStack* BeginCall(const char* name) = 0;
    virtual bool RegisterFunction(void* owner, const ScriptFunctionEntry* entry) = 0;
    virtual bool RegisterClass(const ScriptClassDesc* desc) = 0;
    virtual bool InstallAbortHook() = 0;
};

// A fresh Lua context (standard libraries open, module search limited to
// the engine folder). Throws std::bad_alloc when no state can be made.
ScriptContext* CreateScriptContext();
