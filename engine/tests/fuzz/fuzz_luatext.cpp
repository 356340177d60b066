// Random bytes as a script's text argument: every pop gives a defined
// result (text up to the first NUL, bad UTF-8 as U+FFFD), and wide text
// pushed back to the script is well-formed UTF-8.
#include "engine/script/LuaScriptContext.h"
#include "platform/text/Utf.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool Probe(void*, ScriptStack* s)
{
    // probe(text, text, text): popped as wide text, narrow text, any text.
    std::string any, narrow;
    std::wstring wide;
    int narrowLength = 0, wideLength = 0;
    if (s->GetNumArgs() != 3 || !s->PopString(wide, wideLength) || !s->PopString(narrow, narrowLength))
        std::abort();
    s->PopAsText(any);
    if (narrow != any.substr(0, std::strlen(any.c_str())) || static_cast<size_t>(narrowLength) != any.size())
        std::abort();
    if (wide != Platform::Utf8ToWide(narrow) || static_cast<size_t>(wideLength) != wide.size())
        std::abort();
    return s->PushString(wide.c_str(), wideLength) && s->PushString(any.data(), static_cast<int>(any.size()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static LuaScriptContext* context = [] {
        auto* c = new LuaScriptContext(16u << 20);
        static ScriptFunctionEntry probe{"probe", Probe};
        c->RegisterFunction(nullptr, &probe);
        static const char code[] =
            "function check(s)\n"
            "  local w, back = probe(s, s, s)\n"
            "  if back ~= s then error('text changed on its way') end\n"
            "  return w\n"
            "end\n";
        std::string results, error;
        if (!c->Execute(code, sizeof code - 1, "=fuzz", results, error))
            std::abort();
        return c;
    }();
    ScriptStack* call = context->BeginCall("check");
    if (!call)
        std::abort();
    call->PushString(reinterpret_cast<const char*>(data), static_cast<int>(size));
    if (!call->Call())
        std::abort();
    call->EndCall();
    context->CollectGarbage(false);
    return 0;
}
