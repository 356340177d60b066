// Random bytes as a chunk: whatever starts as a precompiled chunk (alone or
// after a real string.dump header) is refused by Execute, load and
// loadstring; nothing else is ever run here (only compiled), so the input
// cannot loop. One reader collects garbage at every call and hands the text
// out line by line (an empty line ends the chunk): once the chunk has ended
// it must not be called again.
#include "engine/script/LuaScriptContext.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static LuaScriptContext* context = [] {
        auto* c = new LuaScriptContext(16u << 20);
        static const char code[] =
            "local refused = 'precompiled chunks are refused'\n"
            "local header = string.dump(function() return 1 end)\n"
            "function check(s)\n"
            "  for _, text in ipairs({s, header .. s, header:sub(1, 12) .. s}) do\n"
            "    local binary = text:byte(1) == 27\n"
            "    local f, e = loadstring(text)\n"
            "    local whole = text\n"
            "    local g, e2 = load(function() local piece = whole:sub(1, 7) whole = whole:sub(8)\n"
            "      if piece ~= '' then return piece end end)\n"
            "    if binary and (f or g or e ~= refused or e2 ~= refused) then error('binary chunk loaded') end\n"
            "    if not binary and (f == nil) ~= (g == nil) then error('load and loadstring disagree') end\n"
            "    local rest, first, ended, late = text, true, false, 0\n"
            "    local h, e3 = load(function() collectgarbage()\n"
            "      if ended then late = late + 1 return nil end\n"
            "      local cut = rest:find('\\n', 1, true)\n"
            "      local piece = cut and rest:sub(1, cut - 1) or rest\n"
            "      rest = cut and rest:sub(cut + 1) or ''\n"
            "      if piece == '' or (first and piece:byte(1) == 27) then ended = true end\n"
            "      first = false\n"
            "      return piece end)\n"
            "    if late > 0 then error('reader called after the chunk ended') end\n"
            "    if binary and (h or e3 ~= refused) then error('binary chunk loaded') end\n"
            "  end\n"
            "  return 'ok'\n"
            "end\n";
        std::string results, error;
        if (!c->Execute(code, sizeof code - 1, "=fuzz", results, error))
            std::abort();
        return c;
    }();
    const char* bytes = reinterpret_cast<const char*>(data);
    if (LuaGuard::IsPrecompiled(bytes, size)) {
        std::string results, error;
        if (context->Execute(bytes, size, "=fuzz", results, error) ||
            error != "SYNTAX ERROR: fuzz: precompiled chunks are refused")
            std::abort();
    }
    ScriptStack* call = context->BeginCall("check");
    if (!call)
        std::abort();
    call->PushString(bytes, static_cast<int>(size));
    if (!call->Call())
        std::abort();
    call->EndCall();
    context->CollectGarbage(false);
    return 0;
}
