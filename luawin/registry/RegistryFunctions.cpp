// The registry for scripts, over the platform's file-backed registry.
// HKEY_CURRENT_USER is the agent's own (the user the process runs as).
// Texts cross as UTF-8 with their terminating zeros; the store keeps them
// as Windows would (UTF-16LE), so a value written here reads the same
// through every other part of the agent.
#include "luawin/core/Convert.h"
#include "luawin/core/LastError.h"
#include "luawin/core/Module.h"

#include "platform/registry/Registry.h"
#include "platform/text/Utf.h"
#include "platform/text/WinError.h"

#include <cstring>
#include <cwctype>
#include <string>
#include <vector>

namespace Sysbind {

namespace {

using namespace Platform;

// A name from the script; false (last error 87) when it holds NUL or is
// not UTF-8: the store would name another key or value.
bool NameArg(lua_State* L, int arg, std::wstring& out)
{
    std::size_t len = 0;
    const char* s = CheckBytes(L, arg, &len);
    const std::string_view bytes(s, len);
    if (bytes.find('\0') != std::string_view::npos || !IsValidUtf8(bytes)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    out = Utf8ToWide(bytes);
    return true;
}

// Checks the string arguments from..to before any C++ object lives: an
// argument error jumps over destructors.
void CheckNames(lua_State* L, int from, int to)
{
    for (int arg = from; arg <= to; ++arg)
        CheckBytes(L, arg);
}

bool IsText(uint32_t type)
{
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// Stored UTF-16LE text as UTF-8, zeros kept.
std::string TextOf(const std::vector<uint8_t>& data)
{
    return WideToUtf8(Utf16LeToWide(data.data(), data.size() & ~static_cast<std::size_t>(1)));
}

int L_RegQueryValueEx(lua_State* L)
{
    const uint32_t root = CheckU32(L, 1);
    CheckNames(L, 2, 3);
    std::wstring subKey, name;
    if (!NameArg(L, 2, subKey) || !NameArg(L, 3, name)) {
        lua_pushnil(L);
        return 1;
    }
    CRegKey key;
    uint32_t type = REG_NONE;
    std::vector<uint8_t> data;
    uint32_t rc = CRegKey::Open(root, subKey, key);
    if (rc == ERROR_SUCCESS)
        rc = key.QueryValue(name, type, data);
    if (rc != ERROR_SUCCESS) {
        SetLastError(rc);
        lua_pushnil(L);
        return 1;
    }
    if (IsText(type)) {
        const std::string text = TextOf(data);
        lua_pushlstring(L, text.data(), text.size());
    } else if (type == REG_BINARY) {
        lua_pushlstring(L, reinterpret_cast<const char*>(data.data()), data.size());
    } else if ((type == REG_DWORD || type == REG_DWORD_BIG_ENDIAN) && data.size() == 4) {
        // Both read little-endian: RegSetValueEx stores a number so whatever
        // its type, and reads it back unchanged.
        const uint32_t v = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                           static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
        PushU32(L, v);
    } else if (type == REG_QWORD && data.size() == 8) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i)
            v = v << 8 | data[static_cast<std::size_t>(i)];
        lua_pushnumber(L, static_cast<lua_Number>(v)); // exact up to 2^53
    } else {
        SetLastError(ERROR_INVALID_DATA);
        lua_pushnil(L);
    }
    return 1;
}

// The bytes of a value as RegSetValueEx stores them. The data is made as
// the script gave it, whatever the type: a number (or a string Lua reads as
// one) is its four bytes, little-endian; any other string is its bytes and
// one zero. The type, given or by default (REG_DWORD for numbers, REG_SZ
// else), does not change the data, except that text types are kept as
// UTF-16LE, as the "A" functions of Windows convert them. Two deliberate
// exceptions: a REG_QWORD number is its eight bytes, and a string that is
// not a number cannot be a REG_DWORD, REG_DWORD_BIG_ENDIAN or REG_QWORD
// (no reader could take it). False (last error 87) for those and for text
// that is not UTF-8.
bool EncodeValue(lua_State* L, uint32_t& type, std::vector<uint8_t>& out)
{
    // lua_isnumber before lua_tolstring: that turns a number into text.
    const bool readsAsNumber = lua_isnumber(L, 4) != 0; // a number or a numeric string
    type = !lua_isnoneornil(L, 5) ? CheckU32(L, 5) : (readsAsNumber ? REG_DWORD : REG_SZ);
    std::string made;
    if (readsAsNumber) {
        const lua_Number n = lua_tonumber(L, 4);
        if (type == REG_QWORD) {
            const uint64_t v = n < 0 ? static_cast<uint64_t>(static_cast<int64_t>(n > -9.2e18 ? n : -9.2e18))
                                     : static_cast<uint64_t>(n < 1.8e19 ? n : 1.8e19);
            for (int i = 0; i < 8; ++i)
                out.push_back(static_cast<uint8_t>(v >> (8 * i)));
            return true;
        }
        const uint32_t v = ToU32(n);
        for (int i = 0; i < 4; ++i)
            made += static_cast<char>(static_cast<uint8_t>(v >> (8 * i)));
    } else {
        if (type == REG_DWORD || type == REG_DWORD_BIG_ENDIAN || type == REG_QWORD) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        std::size_t len = 0;
        const char* s = CheckBytes(L, 4, &len);
        made.assign(s, len);
        made += '\0';
    }
    if (IsText(type)) {
        if (!IsValidUtf8(made)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        const std::string bytes = WideToUtf16Le(Utf8ToWide(made));
        out.assign(bytes.begin(), bytes.end());
    } else {
        out.assign(made.begin(), made.end());
    }
    return true;
}

int L_RegSetValueEx(lua_State* L)
{
    const uint32_t root = CheckU32(L, 1);
    CheckNames(L, 2, 3);
    // The data keeps its Lua type here (checking it as a string would turn
    // a number into text).
    if (lua_type(L, 4) != LUA_TNUMBER && lua_type(L, 4) != LUA_TSTRING)
        luaL_typerror(L, 4, "string or number");
    if (!lua_isnoneornil(L, 5))
        CheckU32(L, 5);
    std::wstring subKey, name;
    uint32_t type = REG_NONE;
    std::vector<uint8_t> data;
    bool ok = NameArg(L, 2, subKey) && NameArg(L, 3, name) && EncodeValue(L, type, data);
    if (ok) {
        CRegKey key;
        uint32_t rc = CRegKey::Create(root, subKey, key);
        if (rc == ERROR_SUCCESS)
            rc = key.SetValue(name, type, data);
        ok = rc == ERROR_SUCCESS;
        if (!ok)
            SetLastError(rc);
    }
    lua_pushboolean(L, ok ? 1 : 0);
    return 1;
}

int PushResult(lua_State* L, uint32_t rc)
{
    if (rc != ERROR_SUCCESS)
        SetLastError(rc);
    lua_pushboolean(L, rc == ERROR_SUCCESS ? 1 : 0);
    return 1;
}

int L_RegDeleteValue(lua_State* L)
{
    const uint32_t root = CheckU32(L, 1);
    CheckNames(L, 2, 3);
    std::wstring subKey, name;
    if (!NameArg(L, 2, subKey) || !NameArg(L, 3, name))
        return PushResult(L, ERROR_INVALID_PARAMETER);
    CRegKey key;
    uint32_t rc = CRegKey::Open(root, subKey, key);
    if (rc == ERROR_SUCCESS)
        rc = key.DeleteValue(name);
    return PushResult(L, rc);
}

// Deletes a key below a root: alone (it may have no subkeys) or with its tree.
int DeleteKey(lua_State* L, bool tree)
{
    const uint32_t root = CheckU32(L, 1);
    CheckNames(L, 2, 2);
    std::wstring subKey;
    if (!NameArg(L, 2, subKey))
        return PushResult(L, ERROR_INVALID_PARAMETER);
    // An empty name would mean the whole root: never from a script.
    if (subKey.find_first_not_of(L'\\') == std::wstring::npos)
        return PushResult(L, ERROR_ACCESS_DENIED);
    CRegKey rootKey;
    uint32_t rc = CRegKey::Open(root, L"", rootKey);
    if (rc == ERROR_SUCCESS)
        rc = tree ? rootKey.DeleteTree(subKey) : rootKey.DeleteSubKey(subKey);
    return PushResult(L, rc);
}

int L_RegDeleteKey(lua_State* L)
{
    return DeleteKey(L, false);
}

int L_SHDeleteKey(lua_State* L)
{
    return DeleteKey(L, true);
}

// Names longer than 255 characters end the listing, as the Windows buffer did.
constexpr std::size_t kMaxEnumName = 255;

int EnumNames(lua_State* L, bool values)
{
    const uint32_t root = CheckU32(L, 1);
    CheckNames(L, 2, 2);
    std::wstring subKey;
    if (!NameArg(L, 2, subKey)) {
        lua_pushnil(L);
        return 1;
    }
    CRegKey key;
    std::vector<std::wstring> names;
    uint32_t rc = CRegKey::Open(root, subKey, key);
    if (rc == ERROR_SUCCESS) {
        if (values) {
            std::vector<CRegValue> all;
            rc = key.EnumValues(all);
            for (CRegValue& v : all)
                names.push_back(std::move(v.name));
        } else {
            rc = key.EnumKeys(names);
        }
    }
    if (rc != ERROR_SUCCESS) {
        SetLastError(rc);
        lua_pushnil(L);
        return 1;
    }
    lua_createtable(L, static_cast<int>(names.size()), 0);
    int index = 1;
    for (const std::wstring& n : names) {
        if (n.size() > kMaxEnumName)
            break;
        const std::string text = WideToUtf8(n);
        lua_pushlstring(L, text.data(), text.size());
        lua_rawseti(L, -2, index++);
    }
    return 1;
}

int L_RegEnumKeyEx(lua_State* L)
{
    return EnumNames(L, false);
}

int L_RegEnumValue(lua_State* L)
{
    return EnumNames(L, true);
}

// A value read as text: the text types up to their first zero, at most
// 255 bytes as the Windows buffer held.
bool ReadText(const CRegKey& key, const std::wstring& name, std::wstring& text)
{
    uint32_t type = REG_NONE;
    std::vector<uint8_t> data;
    if (key.QueryValue(name, type, data) != ERROR_SUCCESS || !IsText(type) || data.size() > 512)
        return false;
    text = Utf16LeToWide(data.data(), data.size() & ~static_cast<std::size_t>(1));
    const std::size_t nul = text.find(L'\0');
    if (nul != std::wstring::npos)
        text.resize(nul);
    return WideToUtf8(text).size() < 256;
}

bool EqualNoCase(const std::wstring& a, const std::wstring& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::towlower(a[i]) != std::towlower(b[i]))
            return false;
    }
    return true;
}

int FindKeyValue(lua_State* L, bool withPath)
{
    const int results = withPath ? 2 : 1;
    CheckNames(L, 1, 4);
    std::size_t pathLen = 0;
    const char* pathBytes = CheckBytes(L, 1, &pathLen);
    std::wstring matchName, matchText, wantedName;
    if (!NameArg(L, 2, matchName) || !NameArg(L, 3, matchText) || !NameArg(L, 4, wantedName)) {
        PushNils(L, results);
        return results;
    }
    const std::string keyPath(pathBytes, pathLen);
    const std::size_t slash = keyPath.find('\\');
    if (slash == std::string::npos || keyPath.find('\0') != std::string::npos || !IsValidUtf8(keyPath)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        PushNils(L, results);
        return results;
    }
    const std::string rootName = keyPath.substr(0, slash);
    const std::string below = keyPath.substr(slash + 1);
    const uint32_t root =
        EqualNoCase(Utf8ToWide(rootName), L"HKEY_CURRENT_USER") ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    CRegKey key;
    std::vector<std::wstring> subKeys;
    uint32_t rc = CRegKey::Open(root, Utf8ToWide(below), key);
    if (rc == ERROR_SUCCESS)
        rc = key.EnumKeys(subKeys);
    if (rc != ERROR_SUCCESS) {
        SetLastError(rc);
        PushNils(L, results);
        return results;
    }
    for (const std::wstring& sub : subKeys) {
        CRegKey child;
        std::wstring text;
        if (key.OpenSubKey(sub, child) != ERROR_SUCCESS || !ReadText(child, matchName, text) ||
            !EqualNoCase(text, matchText))
            continue;
        std::wstring wanted;
        if (!ReadText(child, wantedName, wanted)) {
            PushNils(L, results);
            return results;
        }
        const std::string value = WideToUtf8(wanted);
        lua_pushlstring(L, value.data(), value.size());
        if (withPath) {
            const std::string found = rootName + "\\" + below + "\\" + WideToUtf8(sub);
            lua_pushlstring(L, found.data(), found.size());
        }
        return results;
    }
    SetLastError(ERROR_NO_MORE_ITEMS);
    PushNils(L, results);
    return results;
}

int L_FindRegKeyValue(lua_State* L)
{
    return FindKeyValue(L, false);
}

int L_FindRegKeyValue2(lua_State* L)
{
    return FindKeyValue(L, true);
}

} // namespace

const luaL_Reg kRegistryFunctions[] = {
    {"RegQueryValueEx", L_RegQueryValueEx},
    {"RegSetValueEx", L_RegSetValueEx},
    {"RegDeleteKey", L_RegDeleteKey},
    {"RegDeleteValue", L_RegDeleteValue},
    {"RegEnumKeyEx", L_RegEnumKeyEx},
    {"RegEnumValue", L_RegEnumValue},
    {"SHDeleteKey", L_SHDeleteKey},
    {"FindRegKeyValue", L_FindRegKeyValue},
    {"FindRegKeyValue2", L_FindRegKeyValue2},
    {nullptr, nullptr},
};

} // namespace Sysbind
