#pragma once
// The frame of sysbind's list types (adapters, services, drives...): a
// userdata block that holds its entry count before the entries, and a
// metatable registered once per Lua state under the type's name, whose
// fields are the methods and whose __index is itself. Methods check the
// type (luaL_checkudata: the standard error names the expected type) and
// read the entry index from 0; an index outside 0..count-1 names no entry,
// so a method then gives nil for a text and 0 for a number, and never reads
// outside the block.
#include <lua.hpp>

#include <cstddef>
#include <cstdint>

namespace Sysbind {

struct ListHeader {
    uint32_t count;
    uint32_t entrySize;
};

// Leaves the type's metatable on the stack, creating it on first use.
void PushListMetatable(lua_State* L, const char* typeName, const luaL_Reg* methods);

// Pushes a new list of `count` zeroed entries of `entrySize` bytes and
// returns its header (the entries follow it). Raises a Lua error when the
// size does not fit.
ListHeader* NewList(lua_State* L, const char* typeName, const luaL_Reg* methods, uint32_t count,
                    std::size_t entrySize);

inline unsigned char* ListEntries(ListHeader* h)
{
    return reinterpret_cast<unsigned char*>(h + 1);
}

// The list a method was called on (argument 1), checked to be of the type.
ListHeader* CheckList(lua_State* L, const char* typeName);

// The entry that argument `arg` names (a number from 0, truncated), or null
// when it names none: outside 0..count-1, NaN or infinite.
unsigned char* ListEntryAt(lua_State* L, ListHeader* list, int arg);

template <typename T>
T* ListEntry(lua_State* L, const char* typeName, int arg = 2)
{
    ListHeader* list = CheckList(L, typeName);
    if (list->entrySize != sizeof(T))
        return nullptr;
    return reinterpret_cast<T*>(ListEntryAt(L, list, arg));
}

} // namespace Sysbind
