#pragma once
// The current folder of one Lua state. SetCurrentDirectory changes only the
// calling state's folder: the process's folder belongs to every script
// thread and the engine, so chdir would move them all. The module's
// relative paths and CreateProcess's default folder go through this; Lua's
// own io library keeps the process folder.
#include <lua.hpp>

#include <string>

namespace Sysbind {

// The state's folder (absolute, no trailing "/" except for "/"): the one
// SetStateCurrentFolder stored, else the process folder at the time of the
// call. Coroutines of a state share its folder.
std::string StateCurrentFolder(lua_State* L);
// Stores an absolute folder for the state.
void SetStateCurrentFolder(lua_State* L, const std::string& folder);

// A script's path for this system, as Windows reads one: "\" becomes "/",
// a relative path is joined to the state's folder, and "." and ".." are
// folded away by name (a trailing "/" stays). An empty path stays empty.
std::string ResolvePath(lua_State* L, const std::string& path);
// "." and ".." and doubled separators of an absolute path folded away.
std::string CanonicalPath(const std::string& absolute);
// Only the separators turned ("\" to "/").
std::string NormalisePath(std::string path);

} // namespace Sysbind
