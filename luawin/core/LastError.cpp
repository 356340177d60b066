#include "luawin/core/LastError.h"

#include "platform/text/Utf.h"
#include "platform/text/WinError.h"

namespace Sysbind {

namespace {
thread_local uint32_t t_lastError = Platform::ERROR_SUCCESS;
}

uint32_t LastError()
{
    return t_lastError;
}

void SetLastError(uint32_t code)
{
    t_lastError = code;
}

void SetLastErrorFromErrno(int err)
{
    t_lastError = Platform::ErrnoToWin32(err);
}

void RaiseGlobalError(lua_State* L, const char* function, uint32_t code)
{
    {
        // lua_error jumps over C++ frames: nothing with a destructor may be
        // alive when it runs.
        const std::string text = Platform::WideToUtf8(Platform::Win32ErrorText(code));
        lua_pushfstring(L, "sysbind.global_%s: '%s'", function, text.c_str());
    }
    lua_error(L);
    __builtin_unreachable();
}

void NotSupportedHere()
{
    t_lastError = Platform::ERROR_CALL_NOT_IMPLEMENTED;
}

} // namespace Sysbind
