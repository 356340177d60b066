/*
 * Carries Windows file searches over to Linux: it cuts search paths, tests names against wildcard
 * patterns and builds the script table of a found entry. A pattern has to pass through
 * FnmatchPattern before MatchesName gets it, or its square brackets would be read as character
 * sets. PushFindData takes the attribute bits from AttributesOf and the three time tables from
 * PushTimeTable, while the birth time is handed in, in the form BirthTime leaves it. The functions
 * share no state.
 */
#include "luawin/files/FindMatch.h"

#include <ctime>
#include <fcntl.h>
#include <fnmatch.h>

namespace Sysbind {

namespace {
constexpr uint32_t kFindAttrReadOnly = 1, kAttrHidden = 2, kAttrDirectory = 16, kAttrArchive = 32,
                   kAttrNormal = 128, kAttrReparsePoint = 1024;

// A Windows time table in the local time zone (the zone's rules of that
// date), as the find data carry them.
void PushTimeTable(lua_State* L, int64_t sec, long nsec)
{
    const time_t t = static_cast<time_t>(sec);
    // Zeroed first, so the fields hold defined values even if both conversions refuse a time whose
    // year does not fit.
    struct tm tm {};
    if (!localtime_r(&t, &tm))
        gmtime_r(&t, &tm);
    lua_createtable(L, 0, 8);
    // struct tm counts years from 1900 and months from 0: 124 and 2 become 2024 and 3. A leap
    // second (60) is given as 59, and 123456789 ns is cut to 123 ms.
    const struct {
        const char* key;
        int value;
    } fields[] = {{"Year", tm.tm_year + 1900}, {"Month", tm.tm_mon + 1}, {"DayOfWeek", tm.tm_wday},
                  {"Day", tm.tm_mday},          {"Hour", tm.tm_hour},     {"Minute", tm.tm_min},
                  {"Second", tm.tm_sec > 59 ? 59 : tm.tm_sec},
                  {"Milliseconds", static_cast<int>(nsec / 1000000)}};
    for (const auto& f : fields) {
        lua_pushnumber(L, f.value);
        lua_setfield(L, -2, f.key);
    }
}
} // namespace

std::string FnmatchPattern(const std::string& windowsPattern)
{
    // fnmatch would ask for a real full stop here and miss names such as "Makefile".
    if (windowsPattern == "*.*")
        return "*";
    std::string out;
    out.reserve(windowsPattern.size());
    for (char c : windowsPattern) {
        if (c == '[')
            out += "[[]";
        else
            out += c;
    }
    return out;
}

bool MatchesName(const std::string& fnPattern, const char* name)
{
    return ::fnmatch(fnPattern.c_str(), name, FNM_CASEFOLD | FNM_NOESCAPE) == 0;
}

bool HasWildcard(const std::string& pattern)
{
    // "[" does not count, as FnmatchPattern makes it literal.
    return pattern.find_first_of("*?") != std::string::npos;
}

void SplitLast(const std::string& path, std::string& folder, std::string& name)
{
    // "x" gives "." and "x"; "/a/b/" gives "/a/b" and an empty name.
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        folder = ".";
        name = path;
    } else {
        folder = slash == 0 ? "/" : path.substr(0, slash);
        name = path.substr(slash + 1);
    }
}

uint32_t AttributesOf(const struct stat& st, const char* name)
{
    uint32_t a = 0;
    if (S_ISDIR(st.st_mode))
        a |= kAttrDirectory;
    else if (S_ISLNK(st.st_mode))
        a |= kAttrReparsePoint;
    else
        a |= kAttrArchive;
    // One write bit for anybody is enough to clear this: 0444 is read-only, 0644 is not.
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 && !S_ISLNK(st.st_mode))
        a |= kFindAttrReadOnly;
    // "." and ".." stay visible, but "..x" is hidden.
    if (name[0] == '.' && !(name[1] == 0 || (name[1] == '.' && name[2] == 0)))
        a |= kAttrHidden;
    return a == 0 ? kAttrNormal : a;
}

bool BirthTime(int dirfd, const char* name, int flags, int64_t& sec, long& nsec)
{
    struct statx sx {};
    // statx can succeed without a birth time, so the mask has to be tested too.
    if (::statx(dirfd, name, flags, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
        sec = sx.stx_btime.tv_sec;
        nsec = static_cast<long>(sx.stx_btime.tv_nsec);
        return true;
    }
    sec = -1;
    nsec = 0;
    return false;
}

void PushFindData(lua_State* L, const char* name, const struct stat& st, int64_t birthSec, long birthNsec)
{
    lua_createtable(L, 0, 8);
    lua_pushnumber(L, AttributesOf(st, name));
    lua_setfield(L, -2, "FileAttributes");
    // Without a birth time the oldest time the file keeps stands in.
    if (birthSec < 0) {
        birthSec = st.st_mtim.tv_sec < st.st_ctim.tv_sec ? st.st_mtim.tv_sec : st.st_ctim.tv_sec;
        birthNsec = 0;
    }
    PushTimeTable(L, birthSec, birthNsec);
    lua_setfield(L, -2, "CreationTime");
    PushTimeTable(L, st.st_atim.tv_sec, st.st_atim.tv_nsec);
    lua_setfield(L, -2, "LastAccessTime");
    PushTimeTable(L, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    lua_setfield(L, -2, "LastWriteTime");
    // Split into two 32-bit halves: 5368709120 bytes (5 GiB) gives high 1 and low 1073741824.
    const uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    lua_pushnumber(L, static_cast<lua_Number>(size >> 32));
    lua_setfield(L, -2, "FileSizeHigh");
    lua_pushnumber(L, static_cast<lua_Number>(size & 0xFFFFFFFFu));
    lua_setfield(L, -2, "FileSizeLow");
    lua_pushstring(L, name);
    lua_setfield(L, -2, "FileName");
    lua_pushstring(L, "");
    lua_setfield(L, -2, "AlternateFileName");
}

} // namespace Sysbind
