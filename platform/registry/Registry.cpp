/*
 * Carries out the operations of a key handle that holds just a root, a path and a home folder. An
 * operation therefore locates the root's store again, loads it into a temporary tree and finds the
 * key by its path. Reads go through WithKey and copy their results out before the tree dies;
 * changes go through ChangeKey, whose callback runs inside the store's Modify and reports through
 * a flag whether it altered the tree. OpenOrCreate talks to the store itself, having no handle
 * yet. The typed getters and setters convert to and from raw bytes on top of this, and Guarded
 * turns exceptions into error codes.
 */
#include "platform/registry/Registry.h"

#include "platform/registry/RegistryStore.h"
#include "platform/registry/RegistryTree.h"
#include "platform/text/Utf.h"
#include "platform/text/WinError.h"

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <iterator>
#include <limits>
#include <new>
#include <stdexcept>

namespace Platform {

namespace {

struct RootName {
    uint32_t root;
    const wchar_t* name;
    const wchar_t* shortName;
};

// Decides which root numbers are valid: IsRegRoot, RegRootName and RegRootFromName all search this
// table, so a new root must be added here as well as to the enum.
constexpr RootName kRoots[] = {
    {HKEY_CLASSES_ROOT, L"HKEY_CLASSES_ROOT", L"HKCR"},
    {HKEY_CURRENT_USER, L"HKEY_CURRENT_USER", L"HKCU"},
    {HKEY_LOCAL_MACHINE, L"HKEY_LOCAL_MACHINE", L"HKLM"},
    {HKEY_USERS, L"HKEY_USERS", L"HKU"},
    {HKEY_CURRENT_CONFIG, L"HKEY_CURRENT_CONFIG", L"HKCC"},
};

bool EqualsAsciiNoCase(std::wstring_view a, const wchar_t* b)
{
    // The lengths are compared first because `a` is a view without a terminator; the loop may then
    // index both texts up to n.
    const std::size_t n = std::wcslen(b);
    if (a.size() != n)
        return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::towupper(a[i]) != std::towupper(b[i]))
            return false;
    return true;
}

std::wstring JoinPath(const std::vector<std::wstring>& parts)
{
    std::wstring out;
    for (const std::wstring& p : parts) {
        if (!out.empty())
            out += L'\\';
        out += p;
    }
    return out;
}

// True for text that has no UTF-16 form to store: NUL, surrogate code points and numbers above
// 0x10FFFF. The cast to unsigned also sends a negative wchar_t into the last group.
bool HasInvalidChar(std::wstring_view text)
{
    for (wchar_t c : text) {
        const auto cp = static_cast<uint32_t>(c);
        if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return true;
    }
    return false;
}

void AppendUtf16(std::vector<uint8_t>& out, std::wstring_view text)
{
    const std::string bytes = WideToUtf16Le(text);
    out.insert(out.end(), bytes.begin(), bytes.end());
    // The terminating NUL unit is part of the stored data, so an empty text still takes two bytes.
    out.push_back(0);
    out.push_back(0);
}

// The UTF-16 strings of REG_MULTI_SZ-like data: split at NUL units, ending
// at an empty string or at the end (a missing terminator is tolerated).
std::vector<std::wstring> SplitUtf16(const std::vector<uint8_t>& data, bool firstOnly)
{
    std::vector<std::wstring> out;
    // An odd last byte is dropped by the division and never read.
    const std::size_t units = data.size() / 2;
    std::size_t start = 0;
    // i runs one past the last unit so that the end of the data closes a string just as a NUL
    // does. The units of "a", NUL, "b" give "a" at i = 1 and "b" at i = 3, although no NUL follows
    // the "b".
    for (std::size_t i = 0; i <= units; ++i) {
        if (i < units && (data[2 * i] || data[2 * i + 1]))
            continue;
        // i == start means an empty string, which ends the list. "a", NUL, NUL stops at i = 2 with
        // one string. The one case let through is firstOnly with no data at all, which yields a
        // single empty string.
        if (i == start && (i < units || !out.empty() || !firstOnly))
            break;
        out.push_back(Utf16LeToWide(data.data() + 2 * start, 2 * (i - start)));
        if (firstOnly)
            break;
        start = i + 1;
    }
    return out;
}

// No exception leaves the API: running out of memory (a huge value, say)
// is an error code like any other.
template <typename Fn>
uint32_t Guarded(Fn fn) noexcept
{
    // The function is noexcept, so anything that escaped these handlers would end the process.
    // length_error is what a container throws for an impossible size, hence it counts as lack of
    // memory too.
    try {
        return fn();
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (const std::length_error&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        return ERROR_INTERNAL_ERROR;
    }
}

// The key's path parts and the store of its root.
uint32_t LocateKey(const CRegKey& key, const std::string& home, std::vector<std::wstring>& parts, CRegStore& store)
{
    if (!key.IsValid())
        return ERROR_INVALID_HANDLE;
    const uint32_t r = SplitRegPath(key.Path(), parts);
    return r == ERROR_SUCCESS ? CRegStore::Locate(key.Root(), home, store) : r;
}

// Loads the tree of a key's root and hands the key's node to fn.
template <typename Fn>
uint32_t WithKey(const CRegKey& key, const std::string& home, Fn fn)
{
    // The node belongs to the local tree and is gone when this returns, so fn must copy what it
    // wants to give back.
    return Guarded([&] {
        std::vector<std::wstring> parts;
        CRegStore store;
        uint32_t r = LocateKey(key, home, parts, store);
        if (r != ERROR_SUCCESS)
            return r;
        CRegTree tree(key.Root());
        r = store.Read(tree);
        if (r != ERROR_SUCCESS)
            return r;
        const CRegNode* node = tree.Find(parts);
        // The path was found when the handle was made, so a miss now means that the key has been
        // deleted since.
        return node ? fn(tree, *node) : ERROR_KEY_DELETED;
    });
}

// Read-modify-write of a key's root with the key's node handed to fn.
template <typename Fn>
uint32_t ChangeKey(const CRegKey& key, const std::string& home, Fn fn)
{
    // fn gets the path parts besides the node because deleting works from the top of the tree with
    // a full path. It must set `changed` when it alters the tree, as that flag is how Modify
    // learns of it.
    return Guarded([&] {
        std::vector<std::wstring> parts;
        CRegStore store;
        const uint32_t r = LocateKey(key, home, parts, store);
        if (r != ERROR_SUCCESS)
            return r;
        CRegTree tree(key.Root());
        return store.Modify(tree, [&](CRegTree& t, bool& changed) {
            CRegNode* node = t.Find(parts);
            return node ? fn(t, *node, parts, changed) : ERROR_KEY_DELETED;
        });
    });
}

} // namespace

bool IsRegRoot(uint32_t root)
{
    return !RegRootName(root).empty();
}

std::wstring RegRootName(uint32_t root)
{
    for (const RootName& r : kRoots)
        if (r.root == root)
            return r.name;
    // An empty name marks an unknown number, which IsRegRoot relies on; no name in the table is
    // empty.
    return std::wstring();
}

bool RegRootFromName(std::wstring_view name, RegRoot& root)
{
    // `root` is written on a match only, so a caller's preset value survives an unknown name.
    for (const RootName& r : kRoots) {
        if (EqualsAsciiNoCase(name, r.name) || EqualsAsciiNoCase(name, r.shortName)) {
            root = static_cast<RegRoot>(r.root);
            return true;
        }
    }
    return false;
}

uint32_t CRegKey::Open(uint32_t root, std::wstring_view subKey, CRegKey& out)
{
    return OpenOrCreate(root, std::string(), std::wstring_view(), subKey, false, out, nullptr);
}

uint32_t CRegKey::Create(uint32_t root, std::wstring_view subKey, CRegKey& out, bool* created)
{
    return OpenOrCreate(root, std::string(), std::wstring_view(), subKey, true, out, created);
}

uint32_t CRegKey::OpenUser(const std::string& homeFolder, std::wstring_view subKey, CRegKey& out)
{
    // An empty home would mean the calling process's own HKEY_CURRENT_USER further down, so it is
    // refused rather than letting the wrong user's store be opened.
    if (homeFolder.empty())
        return ERROR_INVALID_PARAMETER;
    return OpenOrCreate(HKEY_CURRENT_USER, homeFolder, std::wstring_view(), subKey, false, out, nullptr);
}

uint32_t CRegKey::CreateUser(const std::string& homeFolder, std::wstring_view subKey, CRegKey& out,
                             bool* created)
{
    // Refused for the same reason as in OpenUser; here the wrong store would even be written to.
    if (homeFolder.empty())
        return ERROR_INVALID_PARAMETER;
    return OpenOrCreate(HKEY_CURRENT_USER, homeFolder, std::wstring_view(), subKey, true, out, created);
}

uint32_t CRegKey::OpenSubKey(std::wstring_view subKey, CRegKey& out) const
{
    if (!IsValid())
        return ERROR_INVALID_HANDLE;
    // Passing m_home on keeps the subkey in the same user's store as its parent.
    return OpenOrCreate(m_root, m_home, m_path, subKey, false, out, nullptr);
}

uint32_t CRegKey::CreateSubKey(std::wstring_view subKey, CRegKey& out, bool* created) const
{
    if (!IsValid())
        return ERROR_INVALID_HANDLE;
    return OpenOrCreate(m_root, m_home, m_path, subKey, true, out, created);
}

// Shared by all the open and create calls. `base` is the path of an existing handle (empty when
// starting at a root) and `subKey` what is wanted below it. They stay separate so that a vanished
// base gives ERROR_KEY_DELETED, while a missing subkey gives ERROR_FILE_NOT_FOUND. `out` is
// assigned only once everything has succeeded.
uint32_t CRegKey::OpenOrCreate(uint32_t root, const std::string& home, std::wstring_view base,
                               std::wstring_view subKey, bool create, CRegKey& out, bool* created)
{
    return Guarded([&] {
        // Cleared before the first check so that every failure below reports false.
        if (created)
            *created = false;
        if (!IsRegRoot(root))
            return ERROR_INVALID_HANDLE;
        std::vector<std::wstring> baseParts, subParts;
        uint32_t r = SplitRegPath(base, baseParts);
        if (r == ERROR_SUCCESS)
            r = SplitRegPath(subKey, subParts);
        if (r != ERROR_SUCCESS)
            return r;
        std::vector<std::wstring> parts = baseParts;
        parts.insert(parts.end(), subParts.begin(), subParts.end());
        // The limit applies to the joined path: a handle 500 levels deep takes a subkey of 12
        // parts, but not of 13.
        if (parts.size() > kRegMaxDepth)
            return ERROR_INVALID_PARAMETER;
        CRegStore store;
        r = CRegStore::Locate(root, home, store);
        if (r != ERROR_SUCCESS)
            return r;
        CRegTree tree(root);
        bool added = false;
        if (create) {
            r = store.Modify(tree, [&](CRegTree& t, bool& changed) {
                // Looked up under the same Modify that adds the key. Without this, Make would
                // bring a deleted parent back to life through an old handle.
                if (!t.Find(baseParts))
                    return ERROR_KEY_DELETED;
                t.Make(parts, &added);
                // A key that already exists is simply opened: nothing was added, so the tree is
                // reported as unchanged.
                changed = added;
                return ERROR_SUCCESS;
            });
        } else {
            r = store.Read(tree);
            if (r == ERROR_SUCCESS && !tree.Find(parts))
                r = tree.Find(baseParts) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
        }
        if (r != ERROR_SUCCESS)
            return r;
        // The stored spelling of each part, so Path() shows the key's own case.
        std::vector<std::wstring> stored;
        const CRegNode* node = &tree.Top();
        for (const std::wstring& p : parts) {
            // The result is used without a null check because each part is known to be in this
            // tree: Find or Make has just run on the same path. Children are looked up by folded
            // name, so opening "SOFTWARE" where "Software" is stored puts "Software" into the
            // path.
            node = node->FindChild(tree.Folder().Fold(p));
            stored.push_back(node->Name());
        }
        out = CRegKey(root, JoinPath(stored), home);
        if (created)
            *created = added;
        return ERROR_SUCCESS;
    });
}

std::wstring CRegKey::FullPath() const
{
    std::wstring p = RegRootName(m_root);
    // The separator is added only below a root, so a root's full path is its bare name.
    if (!m_path.empty())
        p += L'\\' + m_path;
    return p;
}

uint32_t CRegKey::QueryValue(std::wstring_view name, uint32_t& type, std::vector<uint8_t>& data) const
{
    return WithKey(*this, m_home, [&](const CRegTree& tree, const CRegNode& node) {
        // Stored names are compared in folded form, so the name must go through the same tree's
        // Fold before the search. If it is not found, `type` and `data` stay as the caller left
        // them.
        const CRegValue* v = node.FindValue(tree.Folder().Fold(name));
        if (!v)
            return ERROR_FILE_NOT_FOUND;
        type = v->type;
        data = v->data;
        return ERROR_SUCCESS;
    });
}

// Fetches the whole value through the other overload and then fits it to the caller's buffer.
// `type` is filled in even when the buffer proves too small.
uint32_t CRegKey::QueryValue(std::wstring_view name, uint32_t* type, void* data, uint32_t* size) const
{
    if (data && !size)
        return ERROR_INVALID_PARAMETER;
    uint32_t t = REG_NONE;
    std::vector<uint8_t> bytes;
    const uint32_t r = QueryValue(name, t, bytes);
    if (r != ERROR_SUCCESS)
        return r;
    if (type)
        *type = t;
    const auto needed = static_cast<uint32_t>(bytes.size());
    if (!data) {
        if (size)
            *size = needed;
        return ERROR_SUCCESS;
    }
    // The capacity is saved before *size is overwritten with the real size. For a 4-byte value and
    // room for 2, *size becomes 4, the buffer stays untouched and the caller can retry with 4
    // bytes.
    const uint32_t room = *size;
    *size = needed;
    if (room < needed)
        return ERROR_MORE_DATA;
    // An empty vector may return a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (needed)
        std::memcpy(data, bytes.data(), needed);
    return ERROR_SUCCESS;
}

namespace {

// The value's bytes when `fits(type, size)` accepts them; ERROR_INVALID_DATA
// for a value of another type or size.
template <typename Fits>
uint32_t QueryChecked(const CRegKey& key, std::wstring_view name, std::vector<uint8_t>& data, Fits fits)
{
    // `data` already holds the value's bytes when `fits` refuses them, so callers pass a local
    // vector and hand it on only after success.
    uint32_t type;
    const uint32_t r = key.QueryValue(name, type, data);
    if (r != ERROR_SUCCESS)
        return r;
    return fits(type, data.size()) ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

uint64_t LittleEndian(const std::vector<uint8_t>& bytes)
{
    uint64_t value = 0;
    // Starts at the last, most significant byte: 34 12 00 00 gives 0x1234. Callers have checked
    // for 4 or 8 bytes; beyond 8, the high bytes would be shifted out.
    for (std::size_t i = bytes.size(); i-- > 0;)
        value = (value << 8) | bytes[i];
    return value;
}

} // namespace

uint32_t CRegKey::QueryString(std::wstring_view name, std::wstring& text) const
{
    // QueryValue guards itself, but splitting and copying the text allocate memory out here and
    // need their own guard.
    return Guarded([&] {
        std::vector<uint8_t> data;
        const uint32_t r = QueryChecked(
            *this, name, data, [](uint32_t type, std::size_t) { return type == REG_SZ || type == REG_EXPAND_SZ; });
        if (r == ERROR_SUCCESS) {
            const std::vector<std::wstring> parts = SplitUtf16(data, true);
            // No part comes back when the data begin with a NUL; that is an empty string, not an
            // error.
            text = parts.empty() ? std::wstring() : parts.front();
        }
        return r;
    });
}

uint32_t CRegKey::QueryMultiString(std::wstring_view name, std::vector<std::wstring>& texts) const
{
    return Guarded([&] {
        std::vector<uint8_t> data;
        const uint32_t r =
            QueryChecked(*this, name, data, [](uint32_t type, std::size_t) { return type == REG_MULTI_SZ; });
        // Only a successful read replaces `texts`. Data holding just the final NUL give an empty
        // list.
        if (r == ERROR_SUCCESS)
            texts = SplitUtf16(data, false);
        return r;
    });
}

uint32_t CRegKey::QueryDword(std::wstring_view name, uint32_t& value) const
{
    std::vector<uint8_t> data;
    const uint32_t r =
        QueryChecked(*this, name, data, [](uint32_t type, std::size_t size) { return type == REG_DWORD && size == 4; });
    if (r == ERROR_SUCCESS)
        value = static_cast<uint32_t>(LittleEndian(data));
    return r;
}

uint32_t CRegKey::QueryQword(std::wstring_view name, uint64_t& value) const
{
    std::vector<uint8_t> data;
    const uint32_t r =
        QueryChecked(*this, name, data, [](uint32_t type, std::size_t size) { return type == REG_QWORD && size == 8; });
    if (r == ERROR_SUCCESS)
        value = LittleEndian(data);
    return r;
}

uint32_t CRegKey::QueryBinary(std::wstring_view name, std::vector<uint8_t>& data) const
{
    // Read into a local vector so that a value of another type leaves the caller's `data` as it
    // was.
    std::vector<uint8_t> bytes;
    const uint32_t r = QueryChecked(*this, name, bytes, [](uint32_t type, std::size_t) { return type == REG_BINARY; });
    if (r == ERROR_SUCCESS)
        data = std::move(bytes);
    return r;
}

uint32_t CRegKey::SetValue(std::wstring_view name, uint32_t type, const void* data, std::size_t size)
{
    // A null pointer is accepted with size 0, which stores an empty value; the vector overload
    // depends on this, since data() of an empty vector may be null. The type is not compared with
    // the size, so a REG_DWORD of 3 bytes passes here and QueryDword later answers
    // ERROR_INVALID_DATA.
    if ((!data && size) || size > std::numeric_limits<uint32_t>::max())
        return ERROR_INVALID_PARAMETER;
    return SetChecked(name, type, data, size);
}

uint32_t CRegKey::SetValue(std::wstring_view name, uint32_t type, const std::vector<uint8_t>& data)
{
    return SetValue(name, type, data.data(), data.size());
}

// The common end of the setters. Name and size are checked before the data are copied or the store
// is touched, so a hopeless request costs neither memory nor a wait for the lock.
uint32_t CRegKey::SetChecked(std::wstring_view name, uint32_t type, const void* data, std::size_t size)
{
    if (CheckRegValueName(name) != ERROR_SUCCESS)
        return ERROR_INVALID_PARAMETER;
    if (size > kRegMaxStoreBytes)
        return ERROR_FILE_TOO_LARGE; // could never be stored
    return Guarded([&] {
        const auto* p = static_cast<const uint8_t*>(data);
        std::vector<uint8_t> bytes(p, p + size);
        return ChangeKey(*this, m_home,
                         [&](CRegTree& tree, CRegNode& node, const std::vector<std::wstring>&, bool& changed) {
                             // The bytes are moved into the node, so the callback may run only
                             // once per call; a second run would store an empty value. The name
                             // goes in twice: as spelled, and folded for the lookup.
                             node.SetValue(std::wstring(name), tree.Folder().Fold(name), type, std::move(bytes));
                             // Set even when the new value equals the old one; no comparison is
                             // made.
                             changed = true;
                             return ERROR_SUCCESS;
                         });
    });
}

uint32_t CRegKey::SetString(std::wstring_view name, std::wstring_view text, uint32_t type)
{
    if ((type != REG_SZ && type != REG_EXPAND_SZ) || HasInvalidChar(text))
        return ERROR_INVALID_PARAMETER;
    return Guarded([&] {
        std::vector<uint8_t> bytes;
        // "ab" becomes 61 00 62 00 00 00: six bytes, terminator included.
        AppendUtf16(bytes, text);
        return SetChecked(name, type, bytes.data(), bytes.size());
    });
}

uint32_t CRegKey::SetMultiString(std::wstring_view name, const std::vector<std::wstring>& texts)
{
    return Guarded([&] {
        std::vector<uint8_t> bytes;
        for (const std::wstring& t : texts) {
            // An empty element would look like the end of the list to SplitUtf16 and hide the ones
            // after it.
            if (t.empty() || HasInvalidChar(t))
                return ERROR_INVALID_PARAMETER;
            AppendUtf16(bytes, t);
        }
        // A second NUL closes the list: {"a", "b"} is stored as 61 00 00 00 62 00 00 00 00 00. An
        // empty list is these two bytes alone and reads back as empty.
        bytes.push_back(0);
        bytes.push_back(0);
        return SetChecked(name, REG_MULTI_SZ, bytes.data(), bytes.size());
    });
}

uint32_t CRegKey::SetDword(std::wstring_view name, uint32_t value)
{
    // Shifting fixes the order as low byte first whatever the host's own order, matching
    // LittleEndian on the way back: 0x1234 is stored as 34 12 00 00.
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return SetChecked(name, REG_DWORD, bytes, sizeof bytes);
}

uint32_t CRegKey::SetQword(std::wstring_view name, uint64_t value)
{
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    return SetChecked(name, REG_QWORD, bytes, sizeof bytes);
}

uint32_t CRegKey::SetBinary(std::wstring_view name, const void* data, std::size_t size)
{
    return SetValue(name, REG_BINARY, data, size);
}

uint32_t CRegKey::SetBinary(std::wstring_view name, const std::vector<uint8_t>& data)
{
    return SetValue(name, REG_BINARY, data.data(), data.size());
}

uint32_t CRegKey::DeleteValue(std::wstring_view name)
{
    return ChangeKey(*this, m_home, [&](CRegTree& tree, CRegNode& node, const std::vector<std::wstring>&, bool& changed) {
        // When nothing was removed `changed` stays false and the caller learns that the value did
        // not exist.
        changed = node.RemoveValue(tree.Folder().Fold(name));
        return changed ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    });
}

uint32_t CRegKey::DeleteSubKey(std::wstring_view subKey)
{
    std::vector<std::wstring> sub;
    // Split in a guard of its own because this runs outside ChangeKey's; a malformed path is also
    // turned down before the store is involved.
    const uint32_t r = Guarded([&] { return SplitRegPath(subKey, sub); });
    if (r != ERROR_SUCCESS)
        return r;
    return ChangeKey(*this, m_home, [&](CRegTree& tree, CRegNode&, const std::vector<std::wstring>& parts, bool& changed) {
        // With an empty subKey the target is this handle's own path, so it is empty only when the
        // handle names a root.
        std::vector<std::wstring> target = parts;
        target.insert(target.end(), sub.begin(), sub.end());
        if (target.empty())
            return ERROR_ACCESS_DENIED; // a root cannot be deleted
        const CRegNode* node = tree.Find(target);
        if (!node)
            return ERROR_FILE_NOT_FOUND;
        // Values do not stand in the way, only subkeys do; DeleteTree is the call that removes
        // those as well.
        if (!node->Children().empty())
            return ERROR_ACCESS_DENIED;
        changed = tree.Remove(target);
        return ERROR_SUCCESS;
    });
}

uint32_t CRegKey::DeleteTree(std::wstring_view subKey)
{
    std::vector<std::wstring> sub;
    const uint32_t r = Guarded([&] { return SplitRegPath(subKey, sub); });
    if (r != ERROR_SUCCESS)
        return r;
    return ChangeKey(*this, m_home, [&](CRegTree& tree, CRegNode& node, const std::vector<std::wstring>& parts, bool& changed) {
        // A subKey made only of separators also splits into no parts and thus clears this key.
        // That is allowed on a root too, because the node itself stays.
        if (sub.empty()) {
            // Worked out before Clear, which would leave nothing to compare. Clearing an empty key
            // succeeds without counting as a change.
            changed = !node.Values().empty() || !node.Children().empty();
            node.Clear();
            return ERROR_SUCCESS;
        }
        std::vector<std::wstring> target = parts;
        target.insert(target.end(), sub.begin(), sub.end());
        changed = tree.Remove(target);
        return changed ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    });
}

uint32_t CRegKey::EnumKeys(std::vector<std::wstring>& names) const
{
    return WithKey(*this, m_home, [&](const CRegTree&, const CRegNode& node) {
        // Cleared only once the key has been found, so a failed read leaves the caller's list
        // alone.
        names.clear();
        for (const auto& child : node.Children())
            names.push_back(child.second->Name());
        return ERROR_SUCCESS;
    });
}

uint32_t CRegKey::EnumValues(std::vector<CRegValue>& values) const
{
    return WithKey(*this, m_home, [&](const CRegTree&, const CRegNode& node) {
        values = node.Values();
        return ERROR_SUCCESS;
    });
}

uint32_t CRegKey::EnumKey(uint32_t index, std::wstring& name) const
{
    return WithKey(*this, m_home, [&](const CRegTree&, const CRegNode& node) {
        // Each call loads the store anew, so an index holds only for that version: if a key is
        // deleted between two calls, the later ones move down and a loop can skip one. EnumKeys
        // takes all the names from a single version.
        if (index >= node.Children().size())
            return ERROR_NO_MORE_ITEMS;
        name = std::next(node.Children().begin(), static_cast<std::ptrdiff_t>(index))->second->Name();
        return ERROR_SUCCESS;
    });
}

uint32_t CRegKey::EnumValue(uint32_t index, CRegValue& value) const
{
    return WithKey(*this, m_home, [&](const CRegTree&, const CRegNode& node) {
        if (index >= node.Values().size())
            return ERROR_NO_MORE_ITEMS;
        // Indexes follow the order of node.Values() and can shift between calls just as in
        // EnumKey.
        value = node.Values()[index];
        return ERROR_SUCCESS;
    });
}

uint32_t CRegKey::QueryInfo(CRegKeyInfo& info) const
{
    return WithKey(*this, m_home, [&](const CRegTree&, const CRegNode& node) {
        // Starts from zeros because the maxima below only ever grow; leftovers from an earlier
        // call would otherwise show through. A key without subkeys or values reports lengths of 0.
        info = CRegKeyInfo();
        info.subKeys = static_cast<uint32_t>(node.Children().size());
        info.values = static_cast<uint32_t>(node.Values().size());
        for (const auto& child : node.Children())
            info.maxSubKeyLen = std::max(info.maxSubKeyLen, static_cast<uint32_t>(child.second->Name().size()));
        for (const CRegValue& v : node.Values()) {
            info.maxValueNameLen = std::max(info.maxValueNameLen, static_cast<uint32_t>(v.name.size()));
            info.maxValueLen = std::max(info.maxValueLen, static_cast<uint32_t>(v.data.size()));
        }
        return ERROR_SUCCESS;
    });
}

uint32_t CRegKey::Export(std::wstring& text, bool crlf) const
{
    return WithKey(*this, m_home, [&](const CRegTree&, const CRegNode& node) {
        // FullPath is called inside WithKey's guard, so running out of memory there is an error
        // code as well. The limit comes to 2 * 4194304 = 8388608 characters.
        return ExportRegNode(node, FullPath(), crlf ? L"\r\n" : L"\n", 2 * kRegMaxStoreBytes, text)
                   ? ERROR_SUCCESS
                   : ERROR_FILE_TOO_LARGE;
    });
}

} // namespace Platform
