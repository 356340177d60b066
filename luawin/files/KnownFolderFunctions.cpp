// The shell's folders and the system folder for scripts, from the
// platform's known-folder table. The Windows folders that Linux has nothing
// like (the system and Windows folders, admin tools, cookies, history,
// common documents) fail as "not implemented": last error 120, one WARN
// line, and for SHGetFolderPath the HRESULT of 120.
#include "luawin/core/Convert.h"
#include "luawin/core/LastError.h"
#include "luawin/core/Module.h"

#include "platform/fs/Paths.h"
#include "platform/text/WinError.h"

#include <string>

namespace Sysbind {

namespace {

using namespace Platform;

constexpr uint32_t kFolderEFail = 0x80004005u;
constexpr uint32_t kFolderEInvalidArg = 0x80070057u;
// HRESULT_FROM_WIN32(ERROR_CALL_NOT_IMPLEMENTED).
constexpr uint32_t kFolderENotImplemented = 0x80070000u | ERROR_CALL_NOT_IMPLEMENTED;

// "for CSIDL <n>", the detail of the one line a missing folder logs.
std::string MissingFolderDetail(uint32_t csidl)
{
    return "for CSIDL " + std::to_string(csidl & ~static_cast<uint32_t>(CSIDL_FLAG_CREATE));
}

// There is no system folder of Windows here: 0 and nil, last error 120.
int KF_GetSystemDirectory(lua_State* L)
{
    NotSupportedHere("GetSystemDirectory");
    lua_pushnumber(L, 0);
    lua_pushnil(L);
    return 2;
}

int KF_SHGetSpecialFolderLocation(lua_State* L)
{
    const uint32_t csidl = CheckU32(L, 1) & 0xFFFFu;
    if (IsKnownFolderMissingHere(static_cast<int>(csidl))) {
        NotSupportedHere("SHGetSpecialFolderLocation", MissingFolderDetail(csidl).c_str());
        lua_pushnil(L);
        return 1;
    }
    std::string path;
    if (GetKnownFolder(static_cast<int>(csidl & ~static_cast<uint32_t>(CSIDL_FLAG_CREATE)), path))
        lua_pushlstring(L, path.data(), path.size());
    else
        lua_pushnil(L);
    return 1;
}

int KF_SHGetFolderPath(lua_State* L)
{
    CheckU32(L, 1); // owner window: none here
    const uint32_t csidl = CheckU32(L, 2);
    CheckU32(L, 3);
    CheckU32(L, 4);
    if (csidl > 0xFFFFu) {
        lua_pushnil(L);
        PushU32(L, kFolderEInvalidArg);
        return 2;
    }
    if (IsKnownFolderMissingHere(static_cast<int>(csidl))) {
        NotSupportedHere("SHGetFolderPath", MissingFolderDetail(csidl).c_str());
        lua_pushnil(L);
        PushU32(L, kFolderENotImplemented);
        return 2;
    }
    std::string path;
    if (GetKnownFolder(static_cast<int>(csidl), path)) {
        lua_pushlstring(L, path.data(), path.size());
        lua_pushnumber(L, 0);
    } else {
        lua_pushnil(L);
        PushU32(L, kFolderEFail);
    }
    return 2;
}

} // namespace

const luaL_Reg kKnownFolderFunctions[] = {
    {"GetSystemDirectory", KF_GetSystemDirectory},
    {"SHGetSpecialFolderLocation", KF_SHGetSpecialFolderLocation},
    {"SHGetFolderPath", KF_SHGetFolderPath},
    {nullptr, nullptr},
};

} // namespace Sysbind
