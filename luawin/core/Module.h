#pragma once
// The parts of the sysbind table: each area registers its functions from
// its own list (ended by {nullptr, nullptr}), and the entry point puts them
// all into the one table with the constants.
#include <lua.hpp>

#include <cstdint>

namespace Sysbind {

// Windows, messages, thread values (messages/).
extern const luaL_Reg kMessageFunctions[];
// Events, mutexes, semaphores, handles and waits (sync/).
extern const luaL_Reg kSyncFunctions[];
// Processes and the logged-on user (process/).
extern const luaL_Reg kProcessFunctions[];
// Files, folders and paths (files/).
extern const luaL_Reg kFileFunctions[];
// Folder scans, deletion and clean-up (scan/).
extern const luaL_Reg kScanFunctions[];
// The registry (registry/).
extern const luaL_Reg kRegistryFunctions[];

struct Constant {
    const char* name;
    uint32_t value;
};
extern const Constant kConstants[];
extern const std::size_t kConstantCount;

} // namespace Sysbind
