#pragma once
// The last error of the calling thread, as GetLastError reports it to
// scripts: Windows codes (platform/text/WinError.h), errno values mapped
// through the platform's one table.
#include <lua.hpp>

#include <cstdint>

namespace Sysbind {

uint32_t LastError();
void SetLastError(uint32_t code);
void SetLastErrorFromErrno(int err);

// Raises "sysbind.global_<function>: '<text>'" with the system's text of
// `code` (line end included, as the system formats it).
[[noreturn]] void RaiseGlobalError(lua_State* L, const char* function, uint32_t code);

// What a function that cannot work on this system does: last error 120
// (ERROR_CALL_NOT_IMPLEMENTED) and one WARN line naming the function (and
// what it was asked, when `detail` is given), written once per process for
// each such text so that a script calling it in a loop fills no log. The
// caller then pushes its failure shape. Never throws.
void NotSupportedHere(const char* function, const char* detail = nullptr) noexcept;

} // namespace Sysbind
