#pragma once
// The LOGICAL_DRIVE_INFO userdata: the drive roots as GetLogicalDriveStrings
// writes them (each text ended by a zero, the list by another) and each
// root's type as it was when the list was made.
#include <lua.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace Sysbind {

struct SDrive {
    std::string root; // "/" or "/home/"
    uint32_t type;    // EDriveType
};

// Pushes the list (a Lua memory error when it cannot be made).
void PushDriveList(lua_State* L, const std::vector<SDrive>& drives);

} // namespace Sysbind
