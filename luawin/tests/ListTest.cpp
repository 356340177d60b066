// The frame of the list types that later areas fill: the count kept in the
// block, indexes from 0 checked against it, and the type checked by name.
#include "luawin/core/ListUserdata.h"
#include "luawin/core/ParkedList.h"
#include "luawin/tests/LuaHarness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

using namespace SysbindTest;

namespace {

struct Entry {
    char name[16];
    uint32_t value;
};

constexpr const char* kType = "TEST_LIST";
constexpr const char* kOtherType = "OTHER_LIST";

int GetName(lua_State* L)
{
    const Entry* e = Sysbind::ListEntry<Entry>(L, kType);
    if (!e)
        lua_pushnil(L);
    else
        lua_pushstring(L, e->name);
    return 1;
}

int GetValue(lua_State* L)
{
    const Entry* e = Sysbind::ListEntry<Entry>(L, kType);
    lua_pushnumber(L, e ? e->value : 0);
    return 1;
}

int GetNumEntries(lua_State* L)
{
    lua_pushnumber(L, Sysbind::CheckList(L, kType)->count);
    return 1;
}

const luaL_Reg kMethods[] = {
    {"getNumEntries", GetNumEntries}, {"getName", GetName}, {"getValue", GetValue}, {nullptr, nullptr}};
const luaL_Reg kOtherMethods[] = {{"getName", GetName}, {nullptr, nullptr}};

int MakeList(lua_State* L)
{
    const uint32_t n = static_cast<uint32_t>(luaL_checknumber(L, 1));
    Sysbind::ListHeader* h = Sysbind::NewList(L, kType, kMethods, n, sizeof(Entry));
    auto* entries = reinterpret_cast<Entry*>(Sysbind::ListEntries(h));
    for (uint32_t i = 0; i < n; ++i) {
        std::snprintf(entries[i].name, sizeof(entries[i].name), "entry%u", i);
        entries[i].value = 100 + i;
    }
    return 1;
}

// The way the areas make lists from C++ data: park, then push.
int MakeParked(lua_State* L)
{
    const uint32_t n = static_cast<uint32_t>(luaL_checknumber(L, 1));
    {
        std::vector<Entry>& parked = Sysbind::StartParked<Entry>();
        for (uint32_t i = 0; i < n; ++i) {
            Entry e{};
            std::snprintf(e.name, sizeof(e.name), "p%u", i);
            e.value = 200 + i;
            parked.push_back(e);
        }
    }
    Sysbind::PushParked<Entry>(L, kType, kMethods);
    return 1;
}

int MakeOther(lua_State* L)
{
    Sysbind::NewList(L, kOtherType, kOtherMethods, 1, sizeof(Entry));
    return 1;
}

} // namespace

TEST(SysbindList, IndexesOutsideTheListGiveNilOrZero)
{
    CLua lua;
    lua_register(lua.State(), "MakeList", MakeList);
    lua_register(lua.State(), "MakeOther", MakeOther);
    const struct {
        const char* chunk;
        const char* expected;
    } cases[] = {
        {"l = MakeList(3) return l:getNumEntries(), l:getName(0), l:getValue(0), l:getName(2), l:getValue(2)",
         "3,entry0,100,entry2,102"},
        {"return l:getName(3), l:getValue(3)", "nil,0"},
        {"return l:getName(-1), l:getValue(-1)", "nil,0"},
        {"return l:getName(0/0), l:getValue(1/0), l:getName(-1/0), l:getValue(2^40)", "nil,0,nil,0"},
        {"return l:getName(1.9), l:getName(-0.5)", "entry1,entry0"},
        {"return MakeList(0):getName(0), MakeList(0):getValue(0)", "nil,0"},
        // The metatable is made once per state and shared by every list of the type.
        {"return getmetatable(MakeList(1)) == getmetatable(l), getmetatable(l).__index == getmetatable(l)",
         "true,true"},
        {"return MakeOther():getName(0)",
         "error: chunk:1: calling 'getName' on bad self (TEST_LIST expected, got userdata)"},
        {"return l.getName(5, 0)", "error: chunk:1: bad argument #1 to 'getName' (TEST_LIST expected, got number)"},
        // A method call counts its arguments after the value.
        {"return l:getName()", "error: chunk:1: bad argument #1 to 'getName' (number expected, got no value)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lua.Run(c.chunk), c.expected) << c.chunk;
}

// Parked records become the list as they were, and the thread's buffer is
// given back once the list is made: a large list leaves no copy behind.
TEST(SysbindList, ParkedRecordsBecomeTheList)
{
    CLua lua;
    lua_register(lua.State(), "MakeParked", MakeParked);
    EXPECT_EQ(lua.Run("local l = MakeParked(3) return l:getNumEntries(), l:getName(0), l:getValue(2), l:getName(3)"),
              "3,p0,202,nil");
    EXPECT_EQ(lua.Run("local l = MakeParked(0) return l:getNumEntries(), l:getName(0)"), "0,nil");
    EXPECT_EQ(lua.Run("return MakeParked(5000):getName(4999)"), "p4999");
    EXPECT_EQ(Sysbind::ParkedRecords<Entry>().capacity(), 0u);

    lua_pushcfunction(lua.State(), [](lua_State* L) {
        Sysbind::StartParked<char>().assign({'a', '\0', 'b'});
        Sysbind::PushParkedText(L);
        return 1;
    });
    lua_setglobal(lua.State(), "ParkedText");
    EXPECT_EQ(lua.Run("local t = ParkedText() return #t, t:byte(3)"), "3,98");
    EXPECT_EQ(Sysbind::ParkedRecords<char>().capacity(), 0u);
}
