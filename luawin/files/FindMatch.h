#pragma once
// What the file searches share: Windows wildcard patterns over readdir,
// the attributes of an entry from lstat, and the time tables of scripts.
#include <lua.hpp>

#include <cstdint>
#include <string>
#include <sys/stat.h>

namespace Sysbind {

constexpr uint32_t kErrorNoMoreFiles = 18;

// A Windows name pattern ("*", "?", case-insensitive; "*.*" is "*") made
// ready for fnmatch: "[" is taken literally.
std::string FnmatchPattern(const std::string& windowsPattern);
// fnmatch without case, no escapes, "*" matching a leading full stop.
bool MatchesName(const std::string& fnPattern, const char* name);
bool HasWildcard(const std::string& pattern);

// The folder and the last part of a path ("/a/b*.txt" gives "/a" and
// "b*.txt"; "/x" gives "/" and "x").
void SplitLast(const std::string& path, std::string& folder, std::string& name);

// FILE_ATTRIBUTE_ bits of an entry from its lstat data and name.
uint32_t AttributesOf(const struct stat& st, const char* name);

// Pushes the find-data table of an entry (stat from lstat; the birth time
// in seconds and nanoseconds, or -1 when the file system keeps none).
void PushFindData(lua_State* L, const char* name, const struct stat& st, int64_t birthSec, long birthNsec);

// Seconds since 1970 (UTC) of a file's birth, or -1; through statx.
bool BirthTime(int dirfd, const char* name, int flags, int64_t& sec, long& nsec);

} // namespace Sysbind
