#pragma once
// The in-memory tree of one registry root and its text form (the layout of
// a registry-editor export). Used by CRegKey; also the fuzz target's entry.
#include "platform/registry/Registry.h"

#include <clocale>
#include <locale.h>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Platform {

// Upper-cases names for comparison with the full Unicode tables, whatever
// the process's locale (the "C" locale upper-cases ASCII only).
// Most keys and values one parse may make. The text we write takes at least
// 7 bytes for each, so no store within kRegMaxStoreBytes that we wrote gets
// near it; a store dense with short key names ("[HKLM\a\b\c...]") would
// otherwise cost its reader some hundred bytes of memory per byte.
constexpr std::size_t kRegMaxItems = kRegMaxStoreBytes / 7;

class CRegCaseFolder {
public:
    CRegCaseFolder();
    std::wstring Fold(std::wstring_view name) const;
private:
    locale_t m_locale = static_cast<locale_t>(0);
};

// Subkeys and the value index are ordered maps: every lookup, insertion
// and removal stays logarithmic whatever a store holds (a sorted vector
// made each key added out of order cost a shift of all its siblings).
class CRegNode {
public:
    using ChildMap = std::map<std::wstring, std::unique_ptr<CRegNode>>; // by folded name

    CRegNode(std::wstring name, std::wstring folded)
        : m_name(std::move(name)), m_folded(std::move(folded)) {}

    const std::wstring& Name() const { return m_name; }
    const std::wstring& Folded() const { return m_folded; }

    CRegNode* FindChild(const std::wstring& folded) const;
    // The existing child of that name, or a new one.
    CRegNode* AddChild(std::wstring_view name, std::wstring folded, bool* created = nullptr);
    bool RemoveChild(const std::wstring& folded);
    // Sorted by folded name.
    const ChildMap& Children() const { return m_children; }

    const CRegValue* FindValue(const std::wstring& folded) const;
    // Replaces the data of an existing value (keeping its name and place) or appends.
    void SetValue(std::wstring name, std::wstring folded, uint32_t type, std::vector<uint8_t> data);
    bool RemoveValue(const std::wstring& folded);
    const std::vector<CRegValue>& Values() const { return m_values; }

    // For a parse: the value goes at once but leaves a gap in Values() until
    // CloseGaps (RemoveValue shifts every later value, so a long run of
    // deletions was quadratic).
    void MarkRemoved(const std::wstring& folded);
    // Closes the gaps of this node and of every node below it.
    void CloseGaps();

    void Clear();

private:
    std::wstring m_name;
    std::wstring m_folded;
    std::vector<CRegValue> m_values;
    std::map<std::wstring, std::size_t> m_valueIndex; // folded name -> m_values index
    std::vector<std::size_t> m_gaps;                   // m_values slots marked removed
    ChildMap m_children;
};

class CRegTree {
public:
    explicit CRegTree(uint32_t root) : m_root(root), m_top(RegRootName(root), std::wstring()) {}

    uint32_t RootId() const { return m_root; }
    CRegNode& Top() { return m_top; }
    const CRegNode& Top() const { return m_top; }
    const CRegCaseFolder& Folder() const { return m_folder; }

    // The node at the parts below the root, or null.
    CRegNode* Find(const std::vector<std::wstring>& parts) const;
    CRegNode* Make(const std::vector<std::wstring>& parts, bool* created = nullptr);
    // Removes the node at parts (not the root); false when it is missing.
    bool Remove(const std::vector<std::wstring>& parts);

    // Parses a whole store (UTF-8, UTF-8 with BOM or UTF-16LE with BOM) into
    // this empty tree, applying "[-KEY]" and "name"=- deletions as it goes.
    // ERROR_BADDB for anything the layout does not allow,
    // ERROR_FILE_TOO_LARGE when it would make more than kRegMaxItems keys
    // and values.
    uint32_t Parse(std::string_view bytes);
    // The store text: an export of the whole root, LF line ends, as UTF-8.
    std::string Serialize() const;
    // The same, or ERROR_FILE_TOO_LARGE when it would pass maxBytes (long
    // key paths repeat in every section, so the text of a tree may be far
    // larger than the store it was parsed from).
    uint32_t Serialize(std::string& bytes, std::size_t maxBytes) const;

private:
    uint32_t m_root;
    CRegCaseFolder m_folder;
    CRegNode m_top;
};

// Splits a key path at "\" (empty parts dropped). ERROR_INVALID_PARAMETER
// for a name that holds NUL, CR, LF or an invalid code point, or a path
// deeper than kRegMaxDepth.
uint32_t SplitRegPath(std::wstring_view path, std::vector<std::wstring>& parts);
// ERROR_INVALID_PARAMETER for a value name the text layout cannot hold.
uint32_t CheckRegValueName(std::wstring_view name);

// Export text of one node and its subtree, headed by the editor's banner.
// fullPath names the node ("HKEY_LOCAL_MACHINE\A\B").
std::wstring ExportRegNode(const CRegNode& node, const std::wstring& fullPath, const wchar_t* newline);
// The same, false when the text would pass maxChars characters.
bool ExportRegNode(const CRegNode& node, const std::wstring& fullPath, const wchar_t* newline,
                   std::size_t maxChars, std::wstring& text);

// Names, types, data and order equal at every level (case of names included).
bool SameRegNode(const CRegNode& a, const CRegNode& b);

} // namespace Platform
