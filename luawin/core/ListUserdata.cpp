#include "luawin/core/ListUserdata.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace Sysbind {

void PushListMetatable(lua_State* L, const char* typeName, const luaL_Reg* methods)
{
    if (luaL_newmetatable(L, typeName)) {
        for (const luaL_Reg* m = methods; m && m->name; ++m) {
            lua_pushcfunction(L, m->func);
            lua_setfield(L, -2, m->name);
        }
        lua_pushvalue(L, -1);
        lua_setfield(L, -2, "__index");
    }
}

ListHeader* NewList(lua_State* L, const char* typeName, const luaL_Reg* methods, uint32_t count,
                    std::size_t entrySize)
{
    const std::size_t limit = (std::numeric_limits<std::size_t>::max() - sizeof(ListHeader)) / 2;
    if (entrySize != 0 && count > limit / entrySize)
        luaL_error(L, "%s: a list of %u entries is too large", typeName, count);
    const std::size_t size = sizeof(ListHeader) + static_cast<std::size_t>(count) * entrySize;
    auto* h = static_cast<ListHeader*>(lua_newuserdata(L, size));
    std::memset(h, 0, size);
    h->count = count;
    h->entrySize = static_cast<uint32_t>(entrySize);
    PushListMetatable(L, typeName, methods);
    lua_setmetatable(L, -2);
    return h;
}

ListHeader* CheckList(lua_State* L, const char* typeName)
{
    return static_cast<ListHeader*>(luaL_checkudata(L, 1, typeName));
}

unsigned char* ListEntryAt(lua_State* L, ListHeader* list, int arg)
{
    const double n = std::trunc(static_cast<double>(luaL_checknumber(L, arg)));
    // NaN fails both comparisons, so it names no entry either.
    if (!(n >= 0 && n < static_cast<double>(list->count)))
        return nullptr;
    return ListEntries(list) + static_cast<std::size_t>(n) * list->entrySize;
}

} // namespace Sysbind
