/*
 * Turns Lua arguments into 32-bit values, bytes and wide names, and pushes results back as numbers
 * or nils. The number readers all end in ToU32, so arguments and the inherit flag follow one rule
 * of truncation and wrapping.
 */
#include "luawin/core/Convert.h"

#include "platform/text/Utf.h"

#include <cmath>
#include <cstring>

namespace Sysbind {

uint32_t ToU32(lua_Number n)
{
    const double t = std::trunc(static_cast<double>(n));
    if (!std::isfinite(t))
        return 0;
    // fmod is exact, so even 1e300 has its true residue; only values
    // already in [0, 2^32) reach the cast.
    double m = std::fmod(t, 4294967296.0);
    // fmod keeps the sign of its argument: -1 stays -1 and becomes 4294967295 here.
    if (m < 0)
        m += 4294967296.0;
    return static_cast<uint32_t>(m);
}

uint32_t CheckU32(lua_State* L, int arg)
{
    return ToU32(luaL_checknumber(L, arg));
}

uint32_t OptU32(lua_State* L, int arg, uint32_t def)
{
    if (lua_isnoneornil(L, arg))
        return def;
    return CheckU32(L, arg);
}

const char* CheckBytes(lua_State* L, int arg, std::size_t* len)
{
    return luaL_checklstring(L, arg, len);
}

const char* OptText(lua_State* L, int arg, std::size_t* len)
{
    // The type is tested first so that a wrong type reads as absent and raises no error.
    const int type = lua_type(L, arg);
    if (type != LUA_TSTRING && type != LUA_TNUMBER) {
        if (len)
            *len = 0;
        return nullptr;
    }
    // A number is changed to a string in its own stack slot, so the argument's type differs
    // afterwards.
    return lua_tolstring(L, arg, len);
}

bool ReadInheritFlag(lua_State* L, int arg)
{
    if (lua_type(L, arg) != LUA_TTABLE)
        return false;
    lua_getfield(L, arg, "bInheritHandle");
    // Only a true number counts: true or "1" gives false, and so does 0.5, which truncates to 0.
    const bool inherit = lua_type(L, -1) == LUA_TNUMBER && ToU32(lua_tonumber(L, -1)) != 0;
    lua_pop(L, 1);
    return inherit;
}

std::wstring NameFromBytes(const char* bytes, std::size_t len)
{
    if (!bytes)
        return std::wstring();
    // The search is bounded by len, as the bytes may hold no NUL; "ab\0cd" with length 5 is cut to
    // 2.
    const void* nul = std::memchr(bytes, 0, len);
    if (nul)
        len = static_cast<std::size_t>(static_cast<const char*>(nul) - bytes);
    return Platform::Utf8ToWide(std::string(bytes, len));
}

void PushU32(lua_State* L, uint32_t v)
{
    lua_pushnumber(L, static_cast<lua_Number>(v));
}

void PushI32(lua_State* L, int32_t v)
{
    lua_pushnumber(L, static_cast<lua_Number>(v));
}

void PushNils(lua_State* L, int n)
{
    for (int i = 0; i < n; ++i)
        lua_pushnil(L);
}

} // namespace Sysbind
