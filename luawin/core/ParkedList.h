#pragma once
// A list built from C++ data reaches Lua in two steps, so that a Lua memory
// error (a longjmp) never jumps over a live C++ object: first the plain
// records are parked in a thread-local buffer while the C++ objects they
// come from are live (inside Guarded, where a bad_alloc becomes the failure
// result); once those are gone, PushParked makes the list from the buffer.
// The buffer is the thread's, not the frame's: a jump out of PushParked
// leaves it for the next call or the thread's end, and leaks nothing.
#include "luawin/core/ListUserdata.h"

#include <cstddef>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace Sysbind {

template <typename T>
std::vector<T>& ParkedRecords()
{
    static_assert(std::is_trivially_copyable<T>::value && std::is_trivially_destructible<T>::value,
                  "parked records are plain data");
    thread_local std::vector<T> t_records;
    return t_records;
}

// The emptied buffer, to fill with records (value-initialised ones are zeroed).
template <typename T>
std::vector<T>& StartParked()
{
    std::vector<T>& records = ParkedRecords<T>();
    records.clear();
    return records;
}

// Pushes the parked records as a list of `typeName` and frees the buffer.
// Call it with no C++ object of the caller's frame live.
template <typename T>
ListHeader* PushParked(lua_State* L, const char* typeName, const luaL_Reg* methods)
{
    std::vector<T>& records = ParkedRecords<T>();
    ListHeader* list = NewList(L, typeName, methods, static_cast<uint32_t>(records.size()), sizeof(T));
    if (!records.empty())
        std::memcpy(ListEntries(list), records.data(), records.size() * sizeof(T));
    std::vector<T>().swap(records);
    return list;
}

// Text parks as chars: pushes them as one string and frees the buffer.
inline void PushParkedText(lua_State* L)
{
    std::vector<char>& text = ParkedRecords<char>();
    lua_pushlstring(L, text.data(), text.size());
    std::vector<char>().swap(text);
}

// Several texts park as chars one after another, with where each ends:
// StartParkedTexts, ParkText for each, then PushParkedTexts pushes them in
// order as strings and frees both buffers (giving how many it pushed).
struct ParkedTextEnd {
    std::size_t end;
};

inline void StartParkedTexts()
{
    StartParked<char>();
    StartParked<ParkedTextEnd>();
}

inline void ParkText(const std::string& text)
{
    std::vector<char>& chars = ParkedRecords<char>();
    chars.insert(chars.end(), text.begin(), text.end());
    ParkedRecords<ParkedTextEnd>().push_back(ParkedTextEnd{chars.size()});
}

inline int PushParkedTexts(lua_State* L)
{
    std::vector<char>& chars = ParkedRecords<char>();
    std::vector<ParkedTextEnd>& ends = ParkedRecords<ParkedTextEnd>();
    std::size_t start = 0;
    for (std::size_t i = 0; i < ends.size(); ++i) {
        lua_pushlstring(L, chars.data() + start, ends[i].end - start);
        start = ends[i].end;
    }
    const int count = static_cast<int>(ends.size());
    std::vector<char>().swap(chars);
    std::vector<ParkedTextEnd>().swap(ends);
    return count;
}

} // namespace Sysbind
