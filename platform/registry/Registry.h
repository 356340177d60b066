#pragma once
// The registry of the agent: keys and typed values kept in one text file per
// root key, in the layout of a registry-editor export so that an
// administrator can read and edit it.
//
//   HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT, HKEY_USERS, HKEY_CURRENT_CONFIG:
//       <root>/etc/quorvane/registry/<ROOT NAME>.reg   (folder 0755, file 0644)
//   HKEY_CURRENT_USER:
//       <user config folder>/quorvane/registry/HKEY_CURRENT_USER.reg (0700, 0600)
//
// The machine stores are readable by every local user: nothing secret belongs
// in them (protected data goes through the sealed-blob store instead).
//
// Every operation reads the store afresh. Reads take no lock: the store is
// only ever replaced whole, so a reader sees one complete version. Every
// change is a read-modify-write under an exclusive flock on "<store>.lock"
// that replaces the store atomically (temporary file, fsync, rename, fsync
// of the folder). The lock file may be opened by its owner only (0600): the
// machine stores' by root, a user's by that user (and root), so no other
// user can hold it. A change waits at most kRegLockWaitMs (kRegUserLockWaitMs
// for HKEY_CURRENT_USER) for the lock, then fails with ERROR_TIMEOUT. A lock
// file that others could open, or that is not a plain file with one name, is
// removed and made anew (once; then the change fails with
// ERROR_ACCESS_DENIED).
// A store that cannot be parsed makes every operation on its root fail with
// ERROR_BADDB and is never overwritten. A store larger than kRegMaxStoreBytes
// (or too dense with keys to load within a bounded memory) fails the same
// way with ERROR_FILE_TOO_LARGE, and so does a change whose result would
// pass it. A missing store is an empty registry.
//
// Names are case-insensitive (full Unicode upper-casing) and keep the case
// they were created with. "\" separates key names; leading, trailing and
// doubled separators are ignored; "/" is an ordinary character. Names may
// not hold NUL, CR or LF (the text layout cannot), nor invalid code points.
// Subkeys enumerate sorted case-insensitively, values in creation order, as
// the Windows registry does. The empty value name is the default value.
//
// Value data are the bytes Windows would hold: strings are UTF-16LE with
// their terminating NUL(s), numbers little-endian; callers that hold ANSI
// text convert it at their edge, as the "A" functions of Windows do. Every
// operation returns a Win32 error code (platform/WinError.h; running out of
// memory is ERROR_NOT_ENOUGH_MEMORY), no exception leaves it, and nothing is
// logged here.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Platform {

enum RegRoot : uint32_t {
    HKEY_CLASSES_ROOT = 0x80000000u,
    HKEY_CURRENT_USER = 0x80000001u,
    HKEY_LOCAL_MACHINE = 0x80000002u,
    HKEY_USERS = 0x80000003u,
    HKEY_CURRENT_CONFIG = 0x80000005u,
};

constexpr uint32_t REG_NONE = 0;
constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_EXPAND_SZ = 2;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;
constexpr uint32_t REG_DWORD_LITTLE_ENDIAN = 4;
constexpr uint32_t REG_DWORD_BIG_ENDIAN = 5;
constexpr uint32_t REG_LINK = 6;
constexpr uint32_t REG_MULTI_SZ = 7;
constexpr uint32_t REG_RESOURCE_LIST = 8;
constexpr uint32_t REG_FULL_RESOURCE_DESCRIPTOR = 9;
constexpr uint32_t REG_QWORD = 11;
constexpr uint32_t REG_QWORD_LITTLE_ENDIAN = 11;

// Deepest key below a root, as in Windows.
constexpr std::size_t kRegMaxDepth = 512;
// Largest store file (any root): a user's store is read by root, so what
// it costs to read must not be the user's to choose.
constexpr std::size_t kRegMaxStoreBytes = 4u << 20;
// Longest wait of a change for its store's lock. Only root can take a
// machine store's lock, so only a hung process of ours holds it long (and
// writers that queue there need the room: the lock is not fair); a user's
// own programs may hold the lock of their HKEY_CURRENT_USER, so root gives
// up on that one sooner.
constexpr uint32_t kRegLockWaitMs = 60000;
constexpr uint32_t kRegUserLockWaitMs = 5000;

// True for the numbers of the roots above.
bool IsRegRoot(uint32_t root);
// "HKEY_LOCAL_MACHINE" ...; empty for an unknown number.
std::wstring RegRootName(uint32_t root);
// The root for a full ("HKEY_LOCAL_MACHINE") or short ("HKLM") name, any case.
bool RegRootFromName(std::wstring_view name, RegRoot& root);

struct CRegValue {
    std::wstring name;
    uint32_t type = REG_NONE;
    std::vector<uint8_t> data;
};

struct CRegKeyInfo {
    uint32_t subKeys = 0;
    uint32_t maxSubKeyLen = 0;    // characters (wchar_t), without terminator
    uint32_t values = 0;
    uint32_t maxValueNameLen = 0; // characters (wchar_t), without terminator
    uint32_t maxValueLen = 0;     // bytes
};

// Names one key: a root, a path below it and, for another user's
// HKEY_CURRENT_USER, that user's home folder. Holds no open file, so copies
// are cheap and a key deleted meanwhile reports ERROR_KEY_DELETED.
// A default-constructed key names nothing: its operations give
// ERROR_INVALID_HANDLE.
class CRegKey {
public:
    CRegKey() = default;

    // ERROR_FILE_NOT_FOUND when the key does not exist; ERROR_INVALID_HANDLE
    // for an unknown root. An empty subKey names the root itself.
    static uint32_t Open(uint32_t root, std::wstring_view subKey, CRegKey& out);
    // Creates the key and its missing parents.
    static uint32_t Create(uint32_t root, std::wstring_view subKey, CRegKey& out,
                           bool* created = nullptr);
    // HKEY_CURRENT_USER of the user whose home folder is given (the agent acts
    // for the logged-on user). Folders and files it creates belong to the
    // owner of that home folder (only what it has just made changes owner);
    // symbolic links below the home are not followed, so the user cannot
    // redirect root's writes, and a store there with a second name (a hard
    // link) is refused with ERROR_ACCESS_DENIED.
    static uint32_t OpenUser(const std::string& homeFolder, std::wstring_view subKey, CRegKey& out);
    static uint32_t CreateUser(const std::string& homeFolder, std::wstring_view subKey, CRegKey& out,
                               bool* created = nullptr);

    uint32_t OpenSubKey(std::wstring_view subKey, CRegKey& out) const;
    uint32_t CreateSubKey(std::wstring_view subKey, CRegKey& out, bool* created = nullptr) const;

    bool IsValid() const { return m_root != 0; }
    uint32_t Root() const { return m_root; }
    // The path below the root, parts joined by "\".
    const std::wstring& Path() const { return m_path; }
    // "HKEY_LOCAL_MACHINE\Path" as an export names it.
    std::wstring FullPath() const;

    // Raw value: its type and bytes.
    uint32_t QueryValue(std::wstring_view name, uint32_t& type, std::vector<uint8_t>& data) const;
    // RegQueryValueEx style: with data null only the size is given back; a
    // buffer smaller than the value gives ERROR_MORE_DATA and the size needed.
    uint32_t QueryValue(std::wstring_view name, uint32_t* type, void* data, uint32_t* size) const;
    // The typed readers give ERROR_INVALID_DATA for a value of another type
    // (or, for numbers, of another size).
    // REG_SZ or REG_EXPAND_SZ, up to the first NUL; nothing is expanded.
    uint32_t QueryString(std::wstring_view name, std::wstring& text) const;
    uint32_t QueryMultiString(std::wstring_view name, std::vector<std::wstring>& texts) const;
    uint32_t QueryDword(std::wstring_view name, uint32_t& value) const;
    uint32_t QueryQword(std::wstring_view name, uint64_t& value) const;
    uint32_t QueryBinary(std::wstring_view name, std::vector<uint8_t>& data) const;

    uint32_t SetValue(std::wstring_view name, uint32_t type, const void* data, std::size_t size);
    uint32_t SetValue(std::wstring_view name, uint32_t type, const std::vector<uint8_t>& data);
    // type REG_SZ or REG_EXPAND_SZ; the text may not hold NUL.
    uint32_t SetString(std::wstring_view name, std::wstring_view text, uint32_t type = REG_SZ);
    // No element may be empty or hold NUL (the list could not be read back).
    uint32_t SetMultiString(std::wstring_view name, const std::vector<std::wstring>& texts);
    uint32_t SetDword(std::wstring_view name, uint32_t value);
    uint32_t SetQword(std::wstring_view name, uint64_t value);
    uint32_t SetBinary(std::wstring_view name, const void* data, std::size_t size);
    uint32_t SetBinary(std::wstring_view name, const std::vector<uint8_t>& data);

    uint32_t DeleteValue(std::wstring_view name);
    // RegDeleteKey: ERROR_ACCESS_DENIED when the key has subkeys (or is a
    // root). An empty subKey deletes this key itself.
    uint32_t DeleteSubKey(std::wstring_view subKey);
    // The subkey with everything below it; an empty subKey deletes every
    // value and subkey of this key but keeps the key (RegDeleteTree).
    uint32_t DeleteTree(std::wstring_view subKey);

    uint32_t EnumKeys(std::vector<std::wstring>& names) const;
    uint32_t EnumValues(std::vector<CRegValue>& values) const;
    // By index from 0; ERROR_NO_MORE_ITEMS past the end.
    uint32_t EnumKey(uint32_t index, std::wstring& name) const;
    uint32_t EnumValue(uint32_t index, CRegValue& value) const;
    uint32_t QueryInfo(CRegKeyInfo& info) const;

    // Registry-editor export of this key and everything below it:
    // "Windows Registry Editor Version 5.00", then one "[FULL\PATH]" section
    // per key. Lines end with CR LF as the registry editor writes them, or
    // with LF. ERROR_FILE_TOO_LARGE when the text would pass twice
    // kRegMaxStoreBytes characters.
    uint32_t Export(std::wstring& text, bool crlf = true) const;

private:
    CRegKey(uint32_t root, std::wstring path, std::string home)
        : m_root(root), m_path(std::move(path)), m_home(std::move(home)) {}
    static uint32_t OpenOrCreate(uint32_t root, const std::string& home, std::wstring_view base,
                                 std::wstring_view subKey, bool create, CRegKey& out, bool* created);
    uint32_t SetChecked(std::wstring_view name, uint32_t type, const void* data, std::size_t size);

    uint32_t m_root = 0;
    std::wstring m_path;
    std::string m_home; // another user's home for HKEY_CURRENT_USER; empty: ours
};

} // namespace Platform
