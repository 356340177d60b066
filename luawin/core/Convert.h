#pragma once
// How sysbind reads its arguments and pushes its results: numbers become
// 32-bit values modulo 2^32, handles go back as signed numbers, strings
// pass as bytes (UTF-8 here), and the security-attributes argument ("sa")
// yields only its inherit flag.
#include <lua.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace Sysbind {

// A Lua number as a 32-bit value: truncated toward zero, then reduced
// modulo 2^32, so -2^31..2^32-1 keep their bit pattern (-1 and 4294967295
// are both 0xFFFFFFFF). Every finite number has its residue; NaN and the
// infinities give 0.
uint32_t ToU32(lua_Number n);
inline int32_t AsSigned(uint32_t v)
{
    return static_cast<int32_t>(v);
}

// Required number argument as a 32-bit value (a standard argument error
// when it is missing or not a number).
uint32_t CheckU32(lua_State* L, int arg);
// Optional one: absent or nil gives `def`.
uint32_t OptU32(lua_State* L, int arg, uint32_t def);
// Required string argument as bytes (a number is taken as its text).
const char* CheckBytes(lua_State* L, int arg, std::size_t* len = nullptr);
// An optional text read as Windows read a null-able string: anything that
// is neither a string nor a number counts as absent (nullptr).
const char* OptText(lua_State* L, int arg, std::size_t* len = nullptr);

// The security-attributes argument: the inherit flag of a table's
// `bInheritHandle` number; 0 for anything else.
bool ReadInheritFlag(lua_State* L, int arg);

// Text of a name passed as bytes, up to its first NUL as Windows reads it,
// decoded as UTF-8 (invalid bytes become U+FFFD).
std::wstring NameFromBytes(const char* bytes, std::size_t len);

void PushU32(lua_State* L, uint32_t v);
void PushI32(lua_State* L, int32_t v);
// Handles are pushed signed: a failed handle of -1 stays -1.
inline void PushHandle(lua_State* L, uint32_t h)
{
    PushI32(L, AsSigned(h));
}
void PushNils(lua_State* L, int n);

} // namespace Sysbind
