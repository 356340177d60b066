/*
 * Keeps a current folder for each Lua state in that state's registry and resolves script paths
 * against it. ResolvePath turns the separators, puts the stored folder, or else the process's,
 * before a relative path, and then folds the result by name alone, without looking at the disk or
 * following links.
 */
#include "luawin/core/CurrentFolder.h"

#include <climits>
#include <unistd.h>
#include <vector>

namespace Sysbind {

namespace {

// The address is the key of the folder in the state's registry, which a
// state's coroutines share.
const char kFolderKey = 0;

std::string ProcessFolder()
{
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf))
        return buf;
    return "/";
}

} // namespace

std::string StateCurrentFolder(lua_State* L)
{
    lua_pushlightuserdata(L, const_cast<char*>(&kFolderKey));
    lua_rawget(L, LUA_REGISTRYINDEX);
    std::string folder;
    std::size_t len = 0;
    if (lua_type(L, -1) == LUA_TSTRING) {
        const char* s = lua_tolstring(L, -1, &len);
        // Copied before the pop, after which Lua may free the string.
        folder.assign(s, len);
    }
    lua_pop(L, 1);
    return folder.empty() ? ProcessFolder() : folder;
}

void SetStateCurrentFolder(lua_State* L, const std::string& folder)
{
    lua_pushlightuserdata(L, const_cast<char*>(&kFolderKey));
    lua_pushlstring(L, folder.data(), folder.size());
    lua_rawset(L, LUA_REGISTRYINDEX);
}

std::string NormalisePath(std::string path)
{
    for (char& c : path) {
        if (c == '\\')
            c = '/';
    }
    return path;
}

std::string CanonicalPath(const std::string& absolute)
{
    std::vector<std::string> parts;
    std::size_t i = 0;
    // The bound includes size(), so the empty part after a trailing "/" is read as well and then
    // dropped.
    while (i <= absolute.size()) {
        std::size_t j = absolute.find('/', i);
        if (j == std::string::npos)
            j = absolute.size();
        const std::string part = absolute.substr(i, j - i);
        if (part == "..") {
            // At the root ".." has nothing to remove and is ignored: "/a/../../b" gives "/b".
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out;
    for (const std::string& p : parts) {
        out += '/';
        out += p;
    }
    return out.empty() ? "/" : out;
}

std::string ResolvePath(lua_State* L, const std::string& path)
{
    std::string p = NormalisePath(path);
    if (p.empty())
        return p;
    if (p[0] != '/')
        p = StateCurrentFolder(L) + "/" + p;
    // Noted now because CanonicalPath drops a trailing "/". With the folder "/srv/a", "..\b\"
    // becomes "/srv/a/../b/", folds to "/srv/b" and ends as "/srv/b/".
    const bool folder = p.back() == '/';
    std::string out = CanonicalPath(p);
    if (folder && out != "/")
        out += '/';
    return out;
}

} // namespace Sysbind
