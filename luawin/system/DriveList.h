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

// The list's bytes parked for PushParkedDrives (ParkedList.h); may throw
// bad_alloc.
void ParkDriveBlock(const std::vector<SDrive>& drives);
// Pushes the parked list (a Lua memory error when it cannot be made): call
// it with no C++ object of the calling frame live.
void PushParkedDrives(lua_State* L);
// Both, for callers whose own objects are not at stake.
void PushDriveList(lua_State* L, const std::vector<SDrive>& drives);

} // namespace Sysbind
