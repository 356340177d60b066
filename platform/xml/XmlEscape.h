#pragma once
// Text put into XML by hand: one set of rules for every writer.
//
// "<", ">" and "&" always become references. Writers differ on purpose in
// the rest, so the flags name it: an attribute value escapes quotes and
// keeps CR, LF and TAB as references (a reader would turn them into
// spaces); element text may keep quotes; an upload keeps line breaks as
// references so its document stays on one line; a job log keeps every
// control character as a reference. Characters XML 1.0 cannot carry at all
// are kept as they are unless the writer asks for U+FFFD in their place.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace Platform {

enum XmlEscapeFlags : unsigned {
    kXmlText = 0,             // "<", ">", "&" only
    kXmlQuot = 0x1,           // '"' as &quot;
    kXmlApos = 0x2,           // "'" as &apos;
    kXmlQuotes = kXmlQuot | kXmlApos,
    kXmlCr = 0x4,             // CR as &#13; (a reader turns a raw CR, or CR LF, into LF)
    kXmlLf = 0x8,             // LF as &#10;
    kXmlTab = 0x10,           // TAB as &#9;
    // An attribute value as CMarkup writes one.
    kXmlAttribute = kXmlQuotes | kXmlCr | kXmlLf | kXmlTab,
    // Every control below U+0020 as a decimal reference "&#N;" (TAB, LF and
    // CR included); NUL, which no XML carries, becomes U+FFFD.
    kXmlControls = 0x20,
    // Characters XML 1.0 cannot carry, not even as references (controls
    // but TAB, LF and CR; surrogates; U+FFFE, U+FFFF; above U+10FFFF),
    // become U+FFFD. Controls taken by the flags above stay references.
    kXmlReplaceInvalid = 0x40,
};

// A character XML 1.0 can carry.
inline bool IsXmlChar(std::uint32_t c)
{
    if (c < 0x20)
        return c == 0x9 || c == 0xA || c == 0xD;
    return c < 0xD800 || (c > 0xDFFF && c < 0xFFFE) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Whether UTF-8 text holds U+FFFE or U+FFFF (EF BF BE, EF BF BF) at `i`.
inline bool IsUtf8NonCharacterAt(std::string_view utf8, std::size_t i)
{
    return i + 2 < utf8.size() && static_cast<unsigned char>(utf8[i]) == 0xEF &&
           static_cast<unsigned char>(utf8[i + 1]) == 0xBF && (static_cast<unsigned char>(utf8[i + 2]) & 0xFE) == 0xBE;
}

// Whether XML 1.0 can carry every character of the text, even as a
// reference.
inline bool IsXmlText(std::wstring_view text)
{
    for (const wchar_t c : text)
        if (!IsXmlChar(static_cast<std::uint32_t>(c)))
            return false;
    return true;
}
// The same over well-formed UTF-8, which holds no surrogates and nothing
// above U+10FFFF: controls but TAB, LF and CR, and U+FFFE and U+FFFF.
inline bool IsXmlText(std::string_view utf8)
{
    for (std::size_t i = 0; i < utf8.size(); ++i)
        if ((static_cast<unsigned char>(utf8[i]) < 0x20 && !IsXmlChar(static_cast<unsigned char>(utf8[i]))) ||
            IsUtf8NonCharacterAt(utf8, i))
            return false;
    return true;
}

// The escaping itself, for writers with buffers of their own: `plain` gets
// each run of `text` kept as it is (and U+FFFD, in `Char`'s encoding, for a
// replaced character), `reference` each ASCII reference. UTF-8 text is
// taken byte by byte (every byte escaped is ASCII); with kXmlReplaceInvalid
// its U+FFFE and U+FFFF are replaced too, and it is otherwise taken as valid.
template <class Char, class Plain, class Reference>
void ForEachXmlEscaped(std::basic_string_view<Char> text, unsigned flags, Plain&& plain, Reference&& reference)
{
    static_assert(std::is_same_v<Char, char> || std::is_same_v<Char, wchar_t>, "UTF-8 or wide text");
    std::basic_string_view<Char> replacement;
    if constexpr (std::is_same_v<Char, char>)
        replacement = "\xEF\xBF\xBD";
    else
        replacement = L"\uFFFD";
    std::size_t from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<Char>>(text[i]));
        const char* ref = nullptr;
        char number[6] = {'&', '#', 0, 0, 0, 0};
        std::size_t taken = 1;
        bool replace = false;
        switch (c) {
        case '<': ref = "&lt;"; break;
        case '>': ref = "&gt;"; break;
        case '&': ref = "&amp;"; break;
        case '"': ref = (flags & kXmlQuot) ? "&quot;" : nullptr; break;
        case '\'': ref = (flags & kXmlApos) ? "&apos;" : nullptr; break;
        case '\t': ref = (flags & (kXmlTab | kXmlControls)) ? "&#9;" : nullptr; break;
        case '\n': ref = (flags & (kXmlLf | kXmlControls)) ? "&#10;" : nullptr; break;
        case '\r': ref = (flags & (kXmlCr | kXmlControls)) ? "&#13;" : nullptr; break;
        default:
            if (c < 0x20 && c != 0 && (flags & kXmlControls)) {
                std::size_t n = 2;
                if (c >= 10)
                    number[n++] = static_cast<char>('0' + c / 10);
                number[n++] = static_cast<char>('0' + c % 10);
                number[n] = ';';
                ref = number;
            } else if (c < 0x20) {
                replace = (flags & (kXmlControls | kXmlReplaceInvalid)) != 0;
            } else if (flags & kXmlReplaceInvalid) {
                if constexpr (std::is_same_v<Char, char>) {
                    replace = IsUtf8NonCharacterAt(text, i);
                    taken = replace ? 3 : 1;
                } else {
                    replace = !IsXmlChar(c);
                }
            }
        }
        if (!ref && !replace)
            continue;
        if (i > from)
            plain(text.substr(from, i - from));
        if (ref)
            reference(std::string_view(ref));
        else
            plain(replacement);
        i += taken - 1;
        from = i + 1;
    }
    if (from < text.size())
        plain(text.substr(from));
}

void AppendXmlEscaped(std::wstring& out, std::wstring_view text, unsigned flags);
void AppendXmlEscaped(std::string& out, std::string_view utf8, unsigned flags);
std::wstring EscapeXml(std::wstring_view text, unsigned flags);
std::string EscapeXml(std::string_view utf8, unsigned flags);

} // namespace Platform
