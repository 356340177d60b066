// Dial-up connections. Linux has no Remote Access Service to ask (no phone
// book, no RAS devices or connections), so each function gives its failure
// result with last error 120; the scripts' loops over devices and
// connections then see an empty machine.
#include "luawin/core/Convert.h"
#include "luawin/core/LastError.h"
#include "luawin/core/Module.h"

namespace Sysbind {

namespace {

int NilAndZero(lua_State* L, const char* function)
{
    NotSupportedHere(function);
    lua_pushnil(L);
    PushU32(L, 0);
    return 2;
}

int L_RasEnumDevices(lua_State* L)
{
    return NilAndZero(L, "RasEnumDevices");
}

int L_GetRasConn(lua_State* L)
{
    return NilAndZero(L, "GetRasConn");
}

int L_GetRasDialParam(lua_State* L)
{
    CheckBytes(L, 1);
    NotSupportedHere("GetRasDialParam");
    lua_pushnil(L);
    return 1;
}

} // namespace

const luaL_Reg kDialupFunctions[] = {
    {"RasEnumDevices", L_RasEnumDevices},
    {"GetRasConn", L_GetRasConn},
    {"GetRasDialParam", L_GetRasDialParam},
    {nullptr, nullptr},
};

} // namespace Sysbind
