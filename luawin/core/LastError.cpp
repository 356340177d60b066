#include "luawin/core/LastError.h"

#include "logging/Logger.h"
#include "platform/text/Utf.h"
#include "platform/text/WinError.h"

#include <mutex>
#include <set>
#include <string>

namespace Sysbind {

namespace {
thread_local uint32_t t_lastError = Platform::ERROR_SUCCESS;

CLogger s_logger("Sysbind");

// The texts already logged: the scripts' loops must not fill the log.
std::mutex s_loggedLock;
std::set<std::string>* s_logged = nullptr; // never freed: the module is never unloaded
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

void NotSupportedHere(const char* function, const char* detail) noexcept
{
    t_lastError = Platform::ERROR_CALL_NOT_IMPLEMENTED;
    try {
        std::string text = function;
        if (detail) {
            text += ' ';
            text += detail;
        }
        {
            std::lock_guard<std::mutex> guard(s_loggedLock);
            if (!s_logged)
                s_logged = new std::set<std::string>;
            if (!s_logged->insert(text).second)
                return;
        }
        QVN_LOG(s_logger, WARN,
                L"[sysbind] " << Platform::Utf8ToWide(text)
                              << L" is not available on this system: it fails with error 120");
    } catch (...) {
        // Only the line is lost; the script still gets its failure.
    }
}

} // namespace Sysbind
