#pragma once
// The parts of the sysbind table: each area registers its functions from
// its own list (ended by {nullptr, nullptr}), and the entry point puts them
// all into the one table with the constants.
#include <lua.hpp>

#include <cstdint>
#include <vector>

namespace Sysbind {

// Windows, messages, thread values (messages/).
extern const luaL_Reg kMessageFunctions[];
// Events, mutexes, semaphores, handles and waits (sync/).
extern const luaL_Reg kSyncFunctions[];
// Processes and the logged-on user (process/).
extern const luaL_Reg kProcessFunctions[];
// Files, folders and paths (files/).
extern const luaL_Reg kFileFunctions[];
// The shell's folders and the system folder (files/).
extern const luaL_Reg kKnownFolderFunctions[];
// Folder scans, deletion and clean-up (scan/).
extern const luaL_Reg kScanFunctions[];
// The registry (registry/).
extern const luaL_Reg kRegistryFunctions[];
// Services (services/).
extern const luaL_Reg kServiceFunctions[];
// System, drive and version information (system/).
extern const luaL_Reg kSystemFunctions[];
// Network adapters, Wi-Fi, host names and ping (network/).
extern const luaL_Reg kNetworkFunctions[];
// Dial-up connections (devices/).
extern const luaL_Reg kDialupFunctions[];
// Power and batteries (power/).
extern const luaL_Reg kPowerFunctions[];
// Devices and drivers (devices/).
extern const luaL_Reg kDeviceFunctions[];

struct Constant {
    const char* name;
    uint32_t value;
};
extern const Constant kConstants[];
extern const std::size_t kConstantCount;

// Every area's functions in one list, ended by {nullptr, nullptr}: the
// table luaopen_sysbind registers. luaL_register lets a later entry of a
// name replace an earlier one without a word, so each name must appear once.
std::vector<luaL_Reg> AllFunctions();

} // namespace Sysbind
