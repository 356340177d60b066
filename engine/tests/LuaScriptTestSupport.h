/*
 * Runs script chunks in a ScriptContext and keeps what comes out, so that tests can check it
 * afterwards. Log output is formatted at once and stored as plain strings, with errors apart from
 * ordinary lines. Calls from a script reach a test's lambda through a registered entry and its
 * owner pointer.
 */
#pragma once
// Shared pieces of the script host tests: a logger that keeps what it is
// given and native functions backed by lambdas.
#include "engine/script/LuaScriptContext.h"

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace QvTest {

class CKeepingLogger : public ScriptLogger {
public:
    void Log(const char* format, ...) override
    {
        va_list args;
        va_start(args, format);
        Keep(m_lines, format, args);
        va_end(args);
    }
    void LogError(const char* format, ...) override
    {
        va_list args;
        va_start(args, format);
        Keep(m_errors, format, args);
        va_end(args);
    }
    std::vector<std::string> m_lines, m_errors;

    bool ErrorHas(const std::string& part) const
    {
        for (const auto& e : m_errors)
            if (e.find(part) != std::string::npos)
                return true;
        return false;
    }

private:
    static void Keep(std::vector<std::string>& to, const char* format, va_list args)
    {
        // Measuring the length uses up an argument list, so that pass works on a copy and the
        // original stays valid for the real formatting.
        va_list copy;
        va_copy(copy, args);
        const int n = std::vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        // A formatting error gives a negative length and is kept as an empty string. For "%d" with
        // 42 the length is 2, and the second pass may write 3 bytes, the last being the
        // terminator.
        std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
        std::vsnprintf(text.data(), text.size() + 1, format, args);
        to.push_back(text);
    }
};

// A native script function whose body is a lambda.
struct CNative {
    std::function<bool(ScriptStack*)> body;
    ScriptFunctionEntry entry;

    CNative(std::string name, std::function<bool(ScriptStack*)> fn) : body(std::move(fn))
    {
        entry.name = std::move(name);
        // The lambda captures nothing and finds its object through the owner pointer.
        entry.fn = [](void* owner, ScriptStack* stack) { return static_cast<CNative*>(owner)->body(stack); };
    }
    // Registers this object's own address, so it must neither move nor be destroyed while a script
    // can still call the function.
    void RegisterIn(ScriptContext& context) { context.RegisterFunction(this, &entry); }
};

struct CRun {
    bool ok = false;
    std::string results, error;
};

inline CRun RunChunk(ScriptContext& context, const std::string& code, const char* name = "=t")
{
    CRun r;
    r.ok = context.Execute(code.data(), code.size(), name, r.results, r.error);
    return r;
}

} // namespace QvTest
