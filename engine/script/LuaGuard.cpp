// What a script may load: source text only (a precompiled chunk skips the
// parser's checks and can crash the interpreter), and modules only from the
// engine's own folder, never from the current folder or /usr/local.
#include "engine/script/LuaScriptContext.h"

#include <lua.hpp>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace LuaGuard {

const char* const kRefusedMessage = "precompiled chunks are refused";

bool IsPrecompiled(const char* data, std::size_t length)
{
    // lua_load takes any chunk whose first byte is ESC as binary.
    return data && length > 0 && data[0] == LUA_SIGNATURE[0];
}

namespace {

bool CheckChain(std::string path, std::string& why)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    bool first = true;
    for (;;) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            why = path + ": " + std::strerror(errno);
            return false;
        }
        if (!S_ISDIR(st.st_mode)) {
            why = path + " is not a folder";
            return false;
        }
        if (st.st_uid != 0) {
            why = path + " is not owned by root";
            return false;
        }
        // A sticky parent (/tmp) lets no one else rename what root owns in it.
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) && (first || !(st.st_mode & S_ISVTX))) {
            why = path + " is writable by others";
            return false;
        }
        if (path == "/")
            return true;
        const std::size_t slash = path.find_last_of('/');
        path = slash == 0 ? "/" : path.substr(0, slash);
        first = false;
    }
}

} // namespace

bool IsTrustedFolder(const std::string& folder, std::string& why)
{
    if (folder.empty() || folder[0] != '/') {
        why = "not an absolute folder";
        return false;
    }
    char resolved[PATH_MAX];
    if (!::realpath(folder.c_str(), resolved)) {
        why = folder + ": " + std::strerror(errno);
        return false;
    }
    // Both the names given (a link's own folder could be swapped) and the
    // folders they lead to.
    return CheckChain(folder, why) && CheckChain(resolved, why);
}

namespace {

// Loads a file as source text: the first line is skipped when it starts
// with "#" (as luaL_loadfile does, keeping line numbers). Leaves the chunk
// or a message on the stack; returns the status.
int LoadFileChecked(lua_State* L, const char* filename)
{
    struct stat st {};
    if (::stat(filename, &st) != 0 || !S_ISREG(st.st_mode)) {
        lua_pushfstring(L, "cannot open %s", filename);
        return LUA_ERRFILE;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    // Lua's own memory first: a raise here leaves no file open.
    char* buffer = static_cast<char*>(lua_newuserdata(L, size ? size : 1));
    lua_pushfstring(L, "@%s", filename);
    FILE* f = std::fopen(filename, "rb");
    if (!f) {
        lua_pop(L, 2);
        lua_pushfstring(L, "cannot open %s", filename);
        return LUA_ERRFILE;
    }
    const size_t n = std::fread(buffer, 1, size, f);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        lua_pop(L, 2);
        lua_pushfstring(L, "cannot read %s", filename);
        return LUA_ERRFILE;
    }
    const char* body = buffer;
    size_t length = n;
    const char* start = body;
    if (length > 0 && body[0] == '#') {
        const char* nl = static_cast<const char*>(std::memchr(body, '\n', length));
        body = nl ? nl : buffer + n;
        length = static_cast<size_t>(buffer + n - body);
        start = length > 0 ? body + 1 : body;
    }
    int status;
    if (IsPrecompiled(start, static_cast<size_t>(buffer + n - start))) {
        lua_pushfstring(L, "%s: %s", filename, kRefusedMessage);
        status = LUA_ERRSYNTAX;
    } else {
        status = luaL_loadbuffer(L, body, length, lua_tostring(L, -1));
    }
    lua_replace(L, -3); // the chunk or message takes the buffer's place
    lua_pop(L, 1);
    return status;
}

int Guarded_loadstring(lua_State* L)
{
    size_t length = 0;
    const char* s = luaL_checklstring(L, 1, &length);
    const char* chunkname = luaL_optstring(L, 2, s);
    if (IsPrecompiled(s, length)) {
        lua_pushnil(L);
        lua_pushstring(L, kRefusedMessage);
        return 2;
    }
    if (luaL_loadbuffer(L, s, length, chunkname) == 0)
        return 1;
    lua_pushnil(L);
    lua_insert(L, -2);
    return 2;
}

struct ReaderState {
    bool first;
    bool refused;
    // The chunk has ended (nil, an empty piece, a refusal): Lua may ask
    // again, but the script's reader is not called any more. Lua 5.1 asks
    // once more after an empty first piece while the chunk name it has just
    // made is not yet anchored, so a reader that collects garbage then would
    // free that name under the parser.
    bool ended;
};

// load's reader: asks the function (argument 1) for pieces, keeping the
// last one in slot 3 so that it stays alive while the parser reads it.
const char* PieceReader(lua_State* L, void* ud, size_t* size)
{
    auto* r = static_cast<ReaderState*>(ud);
    *size = 0;
    if (r->ended)
        return nullptr;
    luaL_checkstack(L, 2, "too many nested functions");
    lua_pushvalue(L, 1);
    lua_call(L, 0, 1);
    if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        r->ended = true;
        return nullptr;
    }
    if (!lua_isstring(L, -1))
        luaL_error(L, "reader function must return a string");
    lua_replace(L, 3);
    const char* piece = lua_tolstring(L, 3, size);
    if (*size == 0) {
        r->ended = true;
        return nullptr;
    }
    if (r->first) {
        r->first = false;
        if (IsPrecompiled(piece, *size)) {
            r->refused = true;
            r->ended = true;
            *size = 0;
            return nullptr;
        }
    }
    return piece;
}

int Guarded_load(lua_State* L)
{
    luaL_checktype(L, 1, LUA_TFUNCTION);
    const char* chunkname = luaL_optstring(L, 2, "=(load)");
    lua_settop(L, 3);
    ReaderState r{true, false, false};
    const int status = lua_load(L, PieceReader, &r, chunkname);
    if (r.refused) {
        lua_pop(L, 1);
        lua_pushnil(L);
        lua_pushstring(L, kRefusedMessage);
        return 2;
    }
    if (status == 0)
        return 1;
    lua_pushnil(L);
    lua_insert(L, -2);
    return 2;
}

int Guarded_loadfile(lua_State* L)
{
    const char* filename = luaL_optstring(L, 1, nullptr);
    if (!filename) { // the agent has no standard input worth reading
        lua_pushnil(L);
        lua_pushstring(L, "loadfile: a file name is required");
        return 2;
    }
    if (LoadFileChecked(L, filename) == 0)
        return 1;
    lua_pushnil(L);
    lua_insert(L, -2);
    return 2;
}

int Guarded_dofile(lua_State* L)
{
    const char* filename = luaL_optstring(L, 1, nullptr);
    if (!filename)
        return luaL_error(L, "dofile: a file name is required");
    const int base = lua_gettop(L);
    if (LoadFileChecked(L, filename) != 0)
        return lua_error(L);
    lua_call(L, 0, LUA_MULTRET);
    return lua_gettop(L) - base;
}

// require's searcher for Lua modules: the context's module folder only,
// whatever a script writes into package.path.
int Guarded_searcher(lua_State* L)
{
    const char* name = luaL_checkstring(L, 1);
    const std::string& folder = LuaScriptContext::FromState(L)->ModuleFolder();
    if (folder.empty()) {
        lua_pushstring(L, "\n\tno module folder (the engine folder was refused)");
        return 1;
    }
    const char* rel = luaL_gsub(L, name, ".", "/");
    lua_pushfstring(L, "%s%s.lua", folder.c_str(), rel);
    const char* filename = lua_tostring(L, -1);
    struct stat st {};
    if (::stat(filename, &st) != 0 || !S_ISREG(st.st_mode)) {
        lua_pushfstring(L, "\n\tno file '%s'", filename);
        return 1;
    }
    if (LoadFileChecked(L, filename) != 0)
        return luaL_error(L, "error loading module '%s' from file '%s':\n\t%s", name, filename, lua_tostring(L, -1));
    return 1;
}

// package.loadlib: libraries from the module folder only (upvalue 1 is
// the standard loadlib).
int Guarded_loadlib(lua_State* L)
{
    const char* path = luaL_checkstring(L, 1);
    luaL_checkstring(L, 2);
    const std::string& folder = LuaScriptContext::FromState(L)->ModuleFolder();
    if (folder.empty() || std::strncmp(path, folder.c_str(), folder.size()) != 0 || std::strstr(path, "/..")) {
        lua_pushnil(L);
        lua_pushfstring(L, "%s: outside the module folder", path);
        lua_pushliteral(L, "open");
        return 3;
    }
    lua_settop(L, 2);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, 2, LUA_MULTRET);
    return lua_gettop(L);
}

// require's searcher for C modules: "<module folder><name>.so" only, like
// the Lua searcher (upvalue 1 is the standard loadlib).
int Guarded_csearcher(lua_State* L)
{
    const char* name = luaL_checkstring(L, 1);
    const std::string& folder = LuaScriptContext::FromState(L)->ModuleFolder();
    if (folder.empty()) {
        lua_pushstring(L, "\n\tno module folder (the engine folder was refused)");
        return 1;
    }
    const char* rel = luaL_gsub(L, name, ".", "/");
    const char* filename = lua_pushfstring(L, "%s%s.so", folder.c_str(), rel);
    struct stat st {};
    if (::stat(filename, &st) != 0 || !S_ISREG(st.st_mode)) {
        lua_pushfstring(L, "\n\tno file '%s'", filename);
        return 1;
    }
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_pushstring(L, filename);
    luaL_gsub(L, name, ".", "_");
    lua_pushfstring(L, "luaopen_%s", lua_tostring(L, -1));
    lua_remove(L, -2);
    lua_call(L, 2, 2);
    if (lua_isnil(L, -2))
        return luaL_error(L, "error loading module '%s' from file '%s':\n\t%s", name, filename, lua_tostring(L, -1));
    lua_pop(L, 1);
    return 1;
}

} // namespace

void Install(lua_State* L, const std::string& folder)
{
    lua_pushcfunction(L, Guarded_load);
    lua_setfield(L, LUA_GLOBALSINDEX, "load");
    lua_pushcfunction(L, Guarded_loadstring);
    lua_setfield(L, LUA_GLOBALSINDEX, "loadstring");
    lua_pushcfunction(L, Guarded_loadfile);
    lua_setfield(L, LUA_GLOBALSINDEX, "loadfile");
    lua_pushcfunction(L, Guarded_dofile);
    lua_setfield(L, LUA_GLOBALSINDEX, "dofile");

    lua_getfield(L, LUA_GLOBALSINDEX, "package");
    // An empty path searches nothing (not even the current folder).
    lua_pushstring(L, folder.empty() ? "" : (folder + "?.lua").c_str());
    lua_setfield(L, -2, "path");
    lua_pushstring(L, folder.empty() ? "" : (folder + "?.so").c_str());
    lua_setfield(L, -2, "cpath");
    // Both searchers use the folder fixed here, whatever a script writes
    // into package.path or package.cpath; the all-in-one searcher goes.
    lua_getfield(L, -1, "loadlib");
    const int loadlib = lua_gettop(L);
    lua_pushvalue(L, loadlib);
    lua_pushcclosure(L, Guarded_loadlib, 1);
    lua_setfield(L, -3, "loadlib");
    lua_getfield(L, -2, "loaders");
    lua_pushcfunction(L, Guarded_searcher);
    lua_rawseti(L, -2, 2);
    lua_pushvalue(L, loadlib);
    lua_pushcclosure(L, Guarded_csearcher, 1);
    lua_rawseti(L, -2, 3);
    lua_pushnil(L);
    lua_rawseti(L, -2, 4);
    lua_pop(L, 3);
}

} // namespace LuaGuard
