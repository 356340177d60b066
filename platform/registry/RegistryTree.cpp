/*
 * Keeps one registry root in memory as a tree of keys and turns it into .reg text and back. Parse
 * decodes the store bytes to wide text, applies header and value lines to the tree in file order,
 * then closes the slots that deletions left open; Serialize walks the tree depth first and writes
 * the same format. Lookups go by upper-case folded names while the first spelling is kept for
 * output: the tree's methods fold for themselves, a node's methods expect the caller to have done
 * it. A node holds its values in insertion order beside an index from folded name to slot, so the
 * two must change together.
 */
#include "platform/registry/RegistryTree.h"

#include "platform/text/TextUtil.h"
#include "platform/text/Utf.h"
#include "platform/text/WinError.h"

#include <algorithm>
#include <cwctype>

namespace Platform {

namespace {

// Both written at the top of an export and demanded as the first line by CStoreParser::Run, so
// changing it makes stores already on disk unreadable.
constexpr wchar_t kBanner[] = L"Windows Registry Editor Version 5.00";

bool StartsWithNoCase(std::wstring_view s, std::wstring_view prefix)
{
    if (s.size() < prefix.size())
        return false;
    // Prefixes are ASCII; compare them without the locale.
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (AsciiLower(s[i]) != AsciiLower(prefix[i]))
            return false;
    return true;
}

// 1 to maxDigits hex digits making up all of s.
bool ParseHexNumber(std::wstring_view s, std::size_t maxDigits, uint32_t& value)
{
    if (s.empty() || s.size() > maxDigits)
        return false;
    value = 0;
    for (wchar_t c : s) {
        const int d = HexDigitValue(c);
        if (d < 0)
            return false;
        // Callers pass a maxDigits of 8 at most, so the shifts cannot push digits out of the 32
        // bits.
        value = (value << 4) | static_cast<uint32_t>(d);
    }
    return true;
}

// wchar_t holds a whole code point here; surrogates and anything above 0x10FFFF are no characters
// and have no valid UTF-8 form to be stored in.
bool IsScalarChar(wchar_t c)
{
    const auto cp = static_cast<uint32_t>(c);
    return cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
}

// The format is made of lines and Run refuses any NUL, so a name with a line break or NUL could be
// written but not read back. An empty name passes: it is the key's default value.
bool IsStorableName(std::wstring_view name)
{
    for (wchar_t c : name)
        if (c == L'\0' || c == L'\r' || c == L'\n' || !IsScalarChar(c))
            return false;
    return true;
}

// Empty parts are dropped, so "\A\\B\" gives A and B, and an empty path succeeds with no parts,
// meaning the starting key itself. Exactly maxParts parts still pass. On failure parts keeps what
// was split before the bad one.
uint32_t SplitPath(std::wstring_view path, std::size_t maxParts, std::vector<std::wstring>& parts)
{
    parts.clear();
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t end = path.find(L'\\', pos);
        if (end == std::wstring_view::npos)
            end = path.size();
        if (end > pos) {
            const std::wstring_view part = path.substr(pos, end - pos);
            if (!IsStorableName(part) || parts.size() == maxParts)
                return ERROR_INVALID_PARAMETER;
            parts.emplace_back(part);
        }
        pos = end + 1;
    }
    return ERROR_SUCCESS;
}

void AppendQuoted(std::wstring& out, std::wstring_view text)
{
    out += L'"';
    for (wchar_t c : text) {
        if (c == L'"' || c == L'\\')
            out += L'\\';
        out += c;
    }
    out += L'"';
}

// The text of REG_SZ data that the quoted form gives back byte for byte:
// one terminating NUL, no other, well-formed UTF-16 and no line breaks.
bool QuotableString(const std::vector<uint8_t>& data, std::wstring& text)
{
    // The two last bytes must be the terminating NUL. Data of just 00 00 leaves an empty body and
    // is written as "".
    if (data.size() < 2 || data.size() % 2 || data[data.size() - 1] || data[data.size() - 2])
        return false;
    const std::size_t body = data.size() - 2;
    text = Utf16LeToWide(data.data(), body);
    if (text.find_first_of(std::wstring_view(L"\0\r\n", 3)) != std::wstring::npos)
        return false;
    // Converting back and comparing catches what the wide text cannot carry exactly, such as a
    // lone surrogate; such data is then written as hex instead.
    const std::string back = WideToUtf16Le(text);
    return back.size() == body && std::equal(back.begin(), back.end(), data.begin(),
                                            [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
}

constexpr wchar_t kHexDigits[] = L"0123456789abcdef";

// Lower-case hex without leading zeros, as "hex(%x):" prints the type.
void AppendHexNumber(std::wstring& out, uint32_t n)
{
    wchar_t buf[8];
    int len = 0;
    // Digits come out lowest first, so they are buffered and then copied backwards: 0x1a fills the
    // buffer with "a1" and prints "1a". The do-while makes zero print as "0"; eight places hold
    // any 32-bit number.
    do {
        buf[len++] = kHexDigits[n & 0xF];
        n >>= 4;
    } while (n);
    while (len)
        out += buf[--len];
}

// Bytes as regedit writes them: "xx," each, wrapped before a line passes
// 80 columns with "\" and a continuation indented by two blanks.
void AppendHex(std::wstring& out, std::size_t lineLen, const std::vector<uint8_t>& data, const wchar_t* newline)
{
    for (std::size_t i = 0; i < data.size(); ++i) {
        out += kHexDigits[data[i] >> 4];
        out += kHexDigits[data[i] & 0xF];
        if (i + 1 == data.size())
            break;
        out += L',';
        lineLen += 3;
        // At 77 to 79 columns one more byte and its comma would leave no room for the backslash
        // within 80. With the eight columns of "a"=hex: the first line takes 23 bytes (8 + 69 =
        // 77); a continuation starts at 2 and takes 25.
        if (lineLen >= 77) {
            out += L'\\';
            out += newline;
            out += L"  ";
            lineLen = 2;
        }
    }
}

// Quoted text and dword: are used only where they give the data back exactly. Anything else, such
// as a REG_DWORD that is not four bytes long or a REG_SZ without its NUL, is written as hex with
// its type number, so odd data survives a round trip.
void AppendValue(std::wstring& out, const CRegValue& v, const wchar_t* newline)
{
    const std::size_t start = out.size();
    if (v.name.empty())
        out += L'@';
    else
        AppendQuoted(out, v.name);
    out += L'=';
    std::wstring text;
    if (v.type == REG_SZ && QuotableString(v.data, text)) {
        AppendQuoted(out, text);
    } else if (v.type == REG_DWORD && v.data.size() == 4) {
        out += L"dword:";
        // The data is little-endian but the text shows the highest byte first: 2a 00 00 00 becomes
        // 0000002a.
        for (int i = 3; i >= 0; --i) {
            out += kHexDigits[v.data[static_cast<std::size_t>(i)] >> 4];
            out += kHexDigits[v.data[static_cast<std::size_t>(i)] & 0xF];
        }
    } else {
        if (v.type == REG_BINARY) {
            out += L"hex:";
        } else {
            out += L"hex(";
            AppendHexNumber(out, v.type);
            out += L"):";
        }
        // The columns already used by the name and the prefix count towards the first line's
        // width.
        AppendHex(out, out.size() - start, v.data, newline);
    }
    out += newline;
}

// False once the text passes maxChars: what is appended stops there.
bool AppendNode(std::wstring& out, const CRegNode& node, const std::wstring& path, const wchar_t* newline,
                std::size_t maxChars)
{
    out += newline;
    out += L'[';
    out += path;
    out += L']';
    out += newline;
    for (const CRegValue& v : node.Values())
        AppendValue(out, v, newline);
    // Checked once per key, after its values, so the text can run past the limit by one key's
    // values but no child is visited after that.
    if (out.size() > maxChars)
        return false;
    for (const auto& child : node.Children())
        if (!AppendNode(out, *child.second, path + L'\\' + child.second->Name(), newline, maxChars))
            return false;
    return true;
}

// Text of the store bytes: UTF-16LE with BOM, UTF-8 with or without BOM.
// Anything that does not decode exactly is a broken store.
bool DecodeStore(std::string_view bytes, std::wstring& text)
{
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        // The byte order mark must go before the comparison below, since the text converted back
        // is compared with the remaining bytes. An unpaired surrogate fails that comparison.
        bytes.remove_prefix(2);
        if (bytes.size() % 2)
            return false;
        text = Utf16LeToWide(bytes.data(), bytes.size());
        return WideToUtf16Le(text) == bytes;
    }
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
        bytes.remove_prefix(3);
    text = Utf8ToWide(bytes);
    // Bad input decodes to U+FFFD; only then is the slower check needed.
    return text.find(kReplacementChar) == std::wstring::npos || IsValidUtf8(bytes);
}

// Applies .reg text to a tree line by line. Changes take effect at once, so later lines override
// earlier ones, and a failed Run leaves the tree with whatever the lines before the bad one did.
// The text is only viewed and must outlive the parser.
class CStoreParser {
public:
    CStoreParser(CRegTree& tree, std::wstring_view text) : m_tree(tree), m_text(text) {}

    // Ran past kRegMaxItems (Run then fails too).
    bool TooLarge() const { return m_items > kRegMaxItems; }

    bool Run()
    {
        if (m_text.find(L'\0') != std::wstring_view::npos)
            return false;
        std::wstring_view line;
        if (!NextLine(line) || line != kBanner)
            return false;
        while (NextLine(line)) {
            if (line.empty() || line.front() == L';')
                continue;
            if (!(line.front() == L'[' ? Header(line) : ValueLine(line)))
                return false;
        }
        return true;
    }

private:
    bool NextLine(std::wstring_view& line)
    {
        if (m_pos >= m_text.size())
            return false;
        std::size_t end = m_text.find(L'\n', m_pos);
        if (end == std::wstring_view::npos)
            end = m_text.size();
        line = m_text.substr(m_pos, end - m_pos);
        // Without a final newline this ends up one past the end of the text, which the test at the
        // top still takes as finished.
        m_pos = end + 1;
        if (!line.empty() && line.back() == L'\r')
            line.remove_suffix(1);
        line = Trim(line);
        return true;
    }

    bool Header(std::wstring_view line)
    {
        if (line.size() < 2 || line.back() != L']')
            return false;
        std::wstring_view path = line.substr(1, line.size() - 2);
        const bool remove = !path.empty() && path.front() == L'-';
        if (remove)
            path.remove_prefix(1);
        std::vector<std::wstring> parts;
        RegRoot root;
        // The path starts with the root's own name, hence one part more than kRegMaxDepth. A
        // header naming another root fails the whole parse, so one root's store cannot be loaded
        // as another's.
        if (SplitPath(path, kRegMaxDepth + 1, parts) != ERROR_SUCCESS || parts.empty() ||
            !RegRootFromName(parts.front(), root) || root != m_tree.RootId())
            return false;
        parts.erase(parts.begin());
        // Cleared before anything is removed, because the deletion below may free the very key it
        // points to.
        m_current = nullptr;
        m_inDeleted = remove;
        if (!remove) {
            CRegNode* node = &m_tree.Top();
            for (const std::wstring& part : parts) {
                bool created = false;
                node = node->AddChild(part, m_tree.Folder().Fold(part), &created);
                // Every missing key on the way counts, not just the last: [root\A\B] in an empty
                // tree adds two items.
                if (created && ++m_items > kRegMaxItems)
                    return false;
            }
            m_current = node;
        } else if (parts.empty())
            m_tree.Top().Clear();
        else
            m_tree.Remove(parts);
        return true;
    }

    bool ValueLine(std::wstring_view line)
    {
        std::wstring name;
        if (line.front() == L'@') {
            line.remove_prefix(1);
        } else if (!Quoted(line, name) || !IsStorableName(name)) {
            return false;
        }
        line = Trim(line);
        if (line.empty() || line.front() != L'=')
            return false;
        line = Trim(line.substr(1));

        bool remove = false;
        uint32_t type = REG_NONE;
        std::vector<uint8_t> data;
        // The data is parsed even under a deleted key: that consumes its continuation lines, which
        // would otherwise be taken for lines of their own, and malformed data there still fails.
        if (line == L"-")
            remove = true;
        else if (!Data(line, type, data))
            return false;
        // With no current key, a value is accepted only after a [-...] header; one that comes
        // before any header is an error.
        if (!m_current)
            return m_inDeleted; // values under a deleted key are skipped, as on import
        std::wstring folded = m_tree.Folder().Fold(name);
        if (remove) {
            m_current->MarkRemoved(folded);
            return true;
        }
        // Only a new value counts; setting the same name again does not. Deletions give nothing
        // back, so the limit bounds all that a text creates, not what is left in the end.
        if (!m_current->FindValue(folded) && ++m_items > kRegMaxItems)
            return false;
        m_current->SetValue(std::move(name), std::move(folded), type, std::move(data));
        return true;
    }

    // A double-quoted text with \" and \\ escapes at the front of s; s moves past it.
    static bool Quoted(std::wstring_view& s, std::wstring& out)
    {
        if (s.empty() || s.front() != L'"')
            return false;
        // If a quote comes before any backslash there is nothing to unescape and the text is
        // copied in one piece. The loop below handles the rest by appending, so out must come in
        // empty.
        const std::size_t plain = s.find_first_of(L"\"\\", 1);
        if (plain != std::wstring_view::npos && s[plain] == L'"') {
            out.assign(s.substr(1, plain - 1));
            s.remove_prefix(plain + 1);
            return true;
        }
        for (std::size_t i = 1; i < s.size(); ++i) {
            if (s[i] == L'"') {
                s.remove_prefix(i + 1);
                return true;
            }
            if (s[i] == L'\\') {
                // The backslash is skipped and the character after it is taken as it stands, so an
                // escaped quote does not end the text. Other escapes, or a backslash at the very
                // end, are errors.
                if (++i == s.size() || (s[i] != L'"' && s[i] != L'\\'))
                    return false;
            }
            out += s[i];
        }
        return false;
    }

    bool Data(std::wstring_view s, uint32_t& type, std::vector<uint8_t>& data)
    {
        if (!s.empty() && s.front() == L'"') {
            std::wstring text;
            if (!Quoted(s, text) || !s.empty())
                return false;
            const std::string utf16 = WideToUtf16Le(text);
            data.assign(utf16.begin(), utf16.end());
            // The terminating NUL is not in the text but is part of REG_SZ data: "A" becomes 41 00
            // 00 00.
            data.push_back(0);
            data.push_back(0);
            type = REG_SZ;
            return true;
        }
        if (StartsWithNoCase(s, L"dword:")) {
            uint32_t n;
            if (!ParseHexNumber(s.substr(6), 8, n))
                return false;
            // Stored little-endian; fewer than eight digits are accepted, so dword:1 gives 01 00
            // 00 00.
            data = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                    static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
            type = REG_DWORD;
            return true;
        }
        if (StartsWithNoCase(s, L"hex:")) {
            type = REG_BINARY;
            s.remove_prefix(4);
        } else if (StartsWithNoCase(s, L"hex(")) {
            const std::size_t close = s.find(L"):");
            // The number is what lies between the parentheses, in hex: hex(1a): sets type 26, and
            // hex(): fails for want of a digit.
            if (close == std::wstring_view::npos || !ParseHexNumber(s.substr(4, close - 4), 8, type))
                return false;
            s.remove_prefix(close + 2);
        } else {
            return false;
        }
        std::wstring joined(s);
        // A trailing backslash pulls in the next line, so "01,\" followed by "02" joins to
        // "01,02". Lines are taken here as they come: a blank or comment line in the middle is not
        // skipped.
        while (!joined.empty() && joined.back() == L'\\') {
            joined.pop_back();
            std::wstring_view next;
            if (!NextLine(next))
                return false; // truncated continuation
            joined += next;
        }
        return HexBytes(joined, data);
    }

    static bool HexBytes(std::wstring_view s, std::vector<uint8_t>& data)
    {
        s = Trim(s);
        // Nothing after the colon is valid and means a value with no bytes.
        if (s.empty())
            return true;
        std::size_t pos = 0;
        while (true) {
            std::size_t end = s.find(L',', pos);
            const bool last = end == std::wstring_view::npos;
            if (last)
                end = s.size();
            const std::wstring_view token = Trim(s.substr(pos, end - pos));
            uint32_t byte;
            // "01," ends in an empty last token and is fine; "," and "01,,02" have an empty token
            // before a comma and fail.
            if (token.empty() && last && pos > 0)
                return true; // a trailing comma
            if (!ParseHexNumber(token, 2, byte))
                return false;
            data.push_back(static_cast<uint8_t>(byte));
            if (last)
                return true;
            pos = end + 1;
        }
    }

    CRegTree& m_tree;
    std::wstring_view m_text;
    std::size_t m_pos = 0;
    CRegNode* m_current = nullptr;
    bool m_inDeleted = false;
    // Together with TooLarge this lets Parse tell a store that is too big from one that is broken.
    std::size_t m_items = 0; // keys and values made so far
};

} // namespace

namespace {

// The Unicode case tables, whatever locale the process runs in. Loaded once
// and never changed or freed: loading per call would reread the locale files
// on every registry operation.
locale_t UnicodeCaseLocale()
{
    // A function-local static is initialised once even when several threads arrive together. The
    // first locale that is installed wins.
    static const locale_t loc = [] {
        for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
            if (locale_t l = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0)))
                return l;
        }
        return static_cast<locale_t>(0); // ASCII case folding only
    }();
    return loc;
}

} // namespace

CRegCaseFolder::CRegCaseFolder() : m_locale(UnicodeCaseLocale()) {}

// Folding maps character to character, so the length stays the same. Without a locale, characters
// from 0x80 up stay as they are, and names that differ only in the case of such letters count as
// different.
std::wstring CRegCaseFolder::Fold(std::wstring_view name) const
{
    std::wstring out(name);
    for (wchar_t& c : out) {
        if (c < 0x80) {
            if (c >= L'a' && c <= L'z')
                c = static_cast<wchar_t>(c - L'a' + L'A');
        } else if (m_locale) {
            c = static_cast<wchar_t>(towupper_l(static_cast<wint_t>(c), m_locale));
        }
    }
    return out;
}

CRegNode* CRegNode::FindChild(const std::wstring& folded) const
{
    auto it = m_children.find(folded);
    return it == m_children.end() ? nullptr : it->second.get();
}

// Finds or creates. An existing child keeps its first spelling; the name given is then ignored.
// The parent owns the child through a unique_ptr, so the returned pointer survives later
// insertions but not the child's removal.
CRegNode* CRegNode::AddChild(std::wstring_view name, std::wstring folded, bool* created)
{
    auto it = m_children.lower_bound(folded);
    const bool added = it == m_children.end() || it->first != folded;
    if (added) {
        // The node copies folded here; the move into the map key has to come after that.
        auto node = std::make_unique<CRegNode>(std::wstring(name), folded);
        it = m_children.emplace_hint(it, std::move(folded), std::move(node));
    }
    if (created)
        *created = added;
    return it->second.get();
}

bool CRegNode::RemoveChild(const std::wstring& folded)
{
    return m_children.erase(folded) != 0;
}

// The pointer leads into m_values, so adding or removing values may invalidate it.
const CRegValue* CRegNode::FindValue(const std::wstring& folded) const
{
    auto it = m_valueIndex.find(folded);
    return it == m_valueIndex.end() ? nullptr : &m_values[it->second];
}

// An existing value keeps its place and the spelling of its name; only type and data change. A new
// one goes to the end, even if a value of that name was removed before.
void CRegNode::SetValue(std::wstring name, std::wstring folded, uint32_t type, std::vector<uint8_t> data)
{
    auto it = m_valueIndex.lower_bound(folded);
    if (it != m_valueIndex.end() && it->first == folded) {
        m_values[it->second].type = type;
        m_values[it->second].data = std::move(data);
        return;
    }
    // The size before push_back is the new value's slot; with the two lines swapped the index
    // would be one too high.
    m_valueIndex.emplace_hint(it, std::move(folded), m_values.size());
    m_values.push_back(CRegValue{std::move(name), type, std::move(data)});
}

// Closes the slot at once and moves the later ones down: with A, B, C in slots 0 to 2, removing B
// leaves C at 1. Slot numbers in m_gaps are not adjusted, so gaps left by MarkRemoved must be
// closed before this is used.
bool CRegNode::RemoveValue(const std::wstring& folded)
{
    auto it = m_valueIndex.find(folded);
    if (it == m_valueIndex.end())
        return false;
    const std::size_t index = it->second;
    m_values.erase(m_values.begin() + static_cast<std::ptrdiff_t>(index));
    m_valueIndex.erase(it);
    for (auto& entry : m_valueIndex)
        if (entry.second > index)
            --entry.second;
    return true;
}

// Removal for bulk parsing: the value leaves the index and its slot is emptied but stays, so no
// other slot number changes and many deletions need no repeated shifting. Until CloseGaps runs,
// m_values still contains the empty slot.
void CRegNode::MarkRemoved(const std::wstring& folded)
{
    auto it = m_valueIndex.find(folded);
    if (it == m_valueIndex.end())
        return;
    CRegValue& gone = m_values[it->second];
    gone.name = std::wstring();
    gone.data = std::vector<uint8_t>();
    m_gaps.push_back(it->second);
    m_valueIndex.erase(it);
}

// Drops all emptied slots of this key and the keys below it in one pass. With A, B, C, D and B
// gone, before becomes 0 0 1 1 1: slot 1 is the gap because before[2] differs from before[1], C
// moves from 2 to 1 and D from 3 to 2.
void CRegNode::CloseGaps()
{
    if (!m_gaps.empty()) {
        // before[i]: how many gaps lie before slot i, by which its value moves down.
        std::vector<std::size_t> before(m_values.size() + 1, 0);
        for (std::size_t gap : m_gaps)
            before[gap + 1] = 1;
        for (std::size_t i = 1; i < before.size(); ++i)
            before[i] += before[i - 1];
        std::size_t kept = 0;
        for (std::size_t i = 0; i < m_values.size(); ++i) {
            if (before[i + 1] != before[i])
                continue; // the gap itself
            if (kept != i)
                m_values[kept] = std::move(m_values[i]);
            ++kept;
        }
        m_values.resize(kept);
        for (auto& entry : m_valueIndex)
            entry.second -= before[entry.second];
        m_gaps.clear();
    }
    for (auto& child : m_children)
        child.second->CloseGaps();
}

void CRegNode::Clear()
{
    m_values.clear();
    m_valueIndex.clear();
    // Old gap numbers must not outlive the values, or CloseGaps would drop unrelated ones or index
    // past the end.
    m_gaps.clear();
    m_children.clear();
}

// An empty path gives the top key. The result belongs to the tree and can be modified even though
// the method is const.
CRegNode* CRegTree::Find(const std::vector<std::wstring>& parts) const
{
    const CRegNode* node = &m_top;
    for (const std::wstring& part : parts) {
        node = node->FindChild(m_folder.Fold(part));
        if (!node)
            return nullptr;
    }
    return const_cast<CRegNode*>(node);
}

// Creates whatever is missing on the path. Reporting on the last part alone is enough: if a key
// above it is new, the last one is new too. An empty path returns the top key and reports false.
CRegNode* CRegTree::Make(const std::vector<std::wstring>& parts, bool* created)
{
    CRegNode* node = &m_top;
    bool added = false;
    for (const std::wstring& part : parts)
        node = node->AddChild(part, m_folder.Fold(part), &added);
    if (created)
        *created = added;
    return node;
}

// Removes the key with everything below it. False when the path is empty, as the top key cannot be
// removed, or when the key or its parent does not exist.
bool CRegTree::Remove(const std::vector<std::wstring>& parts)
{
    if (parts.empty())
        return false;
    CRegNode* parent = Find(std::vector<std::wstring>(parts.begin(), parts.end() - 1));
    return parent && parent->RemoveChild(m_folder.Fold(parts.back()));
}

// Adds to what the tree already holds, since nothing is cleared first. After a failure the tree
// may be partly filled.
uint32_t CRegTree::Parse(std::string_view bytes)
{
    std::wstring text;
    if (!DecodeStore(bytes, text))
        return ERROR_BADDB;
    CStoreParser parser(*this, text);
    const bool ok = parser.Run();
    // Done even when Run failed, so that no emptied slots stay behind in the tree.
    m_top.CloseGaps();
    if (parser.TooLarge())
        return ERROR_FILE_TOO_LARGE;
    return ok ? ERROR_SUCCESS : ERROR_BADDB;
}

std::string CRegTree::Serialize() const
{
    return WideToUtf8(ExportRegNode(m_top, RegRootName(m_root), L"\n"));
}

// The character count serves as a cheap early stop, the byte count as the exact test: ten two-byte
// characters pass a limit of 15 characters but fail it with 20 bytes. In that last case bytes has
// already been overwritten.
uint32_t CRegTree::Serialize(std::string& bytes, std::size_t maxBytes) const
{
    // Every character takes at least one byte in UTF-8.
    std::wstring text;
    if (!ExportRegNode(m_top, RegRootName(m_root), L"\n", maxBytes, text))
        return ERROR_FILE_TOO_LARGE;
    bytes = WideToUtf8(text);
    return bytes.size() > maxBytes ? ERROR_FILE_TOO_LARGE : ERROR_SUCCESS;
}

uint32_t SplitRegPath(std::wstring_view path, std::vector<std::wstring>& parts)
{
    return SplitPath(path, kRegMaxDepth, parts);
}

uint32_t CheckRegValueName(std::wstring_view name)
{
    return IsStorableName(name) ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

std::wstring ExportRegNode(const CRegNode& node, const std::wstring& fullPath, const wchar_t* newline)
{
    std::wstring out;
    // No text can be longer than npos, so this call has no limit and its result needs no check.
    ExportRegNode(node, fullPath, newline, std::wstring::npos, out);
    return out;
}

bool ExportRegNode(const CRegNode& node, const std::wstring& fullPath, const wchar_t* newline,
                   std::size_t maxChars, std::wstring& text)
{
    text = kBanner;
    text += newline;
    const bool ok = AppendNode(text, node, fullPath, newline, maxChars);
    text += newline;
    // Checked again because the closing newline comes after AppendNode's last test. On failure the
    // text is emptied, so a cut-off export cannot be taken for a whole one.
    if (ok && text.size() <= maxChars)
        return true;
    text.clear();
    return false;
}

// Strict equality of two subtrees: the spelling of names counts, and so does the order of values,
// so the same values set in another order compare as different.
bool SameRegNode(const CRegNode& a, const CRegNode& b)
{
    if (a.Name() != b.Name() || a.Values().size() != b.Values().size() ||
        a.Children().size() != b.Children().size())
        return false;
    for (std::size_t i = 0; i < a.Values().size(); ++i) {
        const CRegValue& x = a.Values()[i];
        const CRegValue& y = b.Values()[i];
        if (x.name != y.name || x.type != y.type || x.data != y.data)
            return false;
    }
    // The equal child counts checked above are what keep y from running past its end.
    for (auto x = a.Children().begin(), y = b.Children().begin(); x != a.Children().end(); ++x, ++y)
        if (!SameRegNode(*x->second, *y->second))
            return false;
    return true;
}

} // namespace Platform
