#pragma once
// The BATTERY_INFO userdata: room for the batteries read, each record's
// texts (UTF-8, 256 bytes with the zero) and capacities; methods give nil
// past the last record.
#include "luawin/power/PowerSupply.h"

#include <lua.hpp>

#include <vector>

namespace Sysbind {

// Parks the records, then pushes the list: call it inside Guarded (parking
// may throw bad_alloc) with no C++ object of the calling frame live.
void PushBatteryList(lua_State* L, const std::vector<SBattery>& batteries);

} // namespace Sysbind
