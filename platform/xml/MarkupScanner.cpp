/*
 * Checks markup text against the strict parsing rules in one forward pass and records where each
 * element lies in the source. A loop looks at the character at the current offset and hands over
 * to the handler for that construct, which either moves the offset past it or records an error
 * position and reason and stops the scan. Nesting is kept on an explicit stack of open elements,
 * not by recursion, so deep documents do not use up the call stack. The same template code serves
 * wide and UTF-8 text, and offsets count units of whichever was passed.
 */
#include "platform/xml/MarkupScanner.h"

#include "platform/text/TextUtil.h"

#include <algorithm>
#include <unordered_set>

namespace Platform {
namespace MarkupDetail {
namespace {

constexpr std::size_t npos = std::wstring_view::npos;

// Every character the scanner looks for is ASCII, so UTF-8 text is scanned
// byte by byte with the same rules as wide text (its offsets are then byte
// offsets).
template <class Char>
bool IsSpace(Char c)
{
    return c == Char(' ') || c == Char('\t') || c == Char('\r') || c == Char('\n');
}

// An ASCII literal in the scanned text's character type.
template <class Char, std::size_t N>
class CAscii {
public:
    // N counts the literal's terminating NUL, which is copied here but left out of the view: "lt"
    // gives N = 3 and a view of length 2.
    explicit CAscii(const char (&ascii)[N])
    {
        for (std::size_t i = 0; i < N; ++i)
            m_text[i] = static_cast<Char>(ascii[i]);
    }
    // The view points into this object, so a temporary CAscii may be used only within the
    // expression that creates it.
    operator std::basic_string_view<Char>() const { return {m_text, N - 1}; }

private:
    Char m_text[N];
};

bool IsXmlChar(unsigned long c)
{
    if (c == 0x9 || c == 0xA || c == 0xD)
        return true;
    // Surrogate code points and the noncharacters FFFE and FFFF are refused, as are control
    // characters other than tab, LF and CR. So "&#9;" passes, while "&#0;" and "&#xD800;" do not.
    if (c < 0x20 || (c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF)
        return false;
    return c <= 0x10FFFF;
}

// Expects pos at the "&", which it does not check itself. Accepts the five predefined names and
// numeric references to characters XML allows; names are compared exactly, case included.
template <class Char>
bool IsValidReferenceIn(std::basic_string_view<Char> text, std::size_t pos, std::size_t& len)
{
    // A reference longer than 13 characters (leading zeros) is refused, so
    // the search stops there: a long run of bare "&" stays linear.
    const std::size_t semi = text.substr(0, std::min(text.size(), pos + 13)).find(Char(';'), pos);
    if (semi == npos)
        return false;
    const std::basic_string_view<Char> body = text.substr(pos + 1, semi - pos - 1);
    // Set before the body is checked, so len means something only when the result is true. It
    // counts both "&" and ";": 4 for "&lt;".
    len = semi - pos + 1;
    using Lit = CAscii<Char, 3>;
    using Lit4 = CAscii<Char, 4>;
    using Lit5 = CAscii<Char, 5>;
    if (body == std::basic_string_view<Char>(Lit("lt")) || body == std::basic_string_view<Char>(Lit("gt")) ||
        body == std::basic_string_view<Char>(Lit4("amp")) || body == std::basic_string_view<Char>(Lit5("apos")) ||
        body == std::basic_string_view<Char>(Lit5("quot")))
        return true;
    if (body.size() < 2 || body[0] != Char('#'))
        return false;
    // Only a lowercase "x" selects hexadecimal. In "&#x41;" the body is "#x41", the digits start
    // at index 2, and the value becomes 4 * 16 + 1 = 65.
    const bool hex = body[1] == Char('x');
    const std::size_t first = hex ? 2 : 1;
    if (first >= body.size())
        return false;
    unsigned long value = 0;
    for (std::size_t k = first; k < body.size(); ++k) {
        // A byte above 0x7F is no digit (and wchar_t never goes negative).
        const auto c = static_cast<std::make_unsigned_t<Char>>(body[k]);
        const int digit = c < 0x80 ? HexDigitValue(static_cast<wchar_t>(c)) : -1;
        if (digit < 0 || (!hex && digit > 9))
            return false;
        value = value * (hex ? 16 : 10) + digit;
        // Tested after every digit, so value cannot overflow however many digits follow.
        if (value > 0x10FFFF)
            return false;
    }
    return IsXmlChar(value);
}

// Holds the state of a single scan and is used for one Run. It keeps a view of the text and a
// reference to the caller's element list, so both must outlive it.
template <class Char>
class CScanner {
public:
    using View = std::basic_string_view<Char>;

    CScanner(View text, bool fragment, std::vector<ElemExtent>& elems)
        : m_s(text), m_fragment(fragment), m_elems(elems) {}

    bool Run();
    std::size_t m_errorPos = 0;
    std::wstring m_error;

private:
    // Returns false so that a handler can record the error and leave in one statement.
    bool Fail(std::size_t pos, const wchar_t* why)
    {
        m_errorPos = pos;
        m_error = why;
        return false;
    }
    template <std::size_t N>
    bool StartsWith(std::size_t i, const char (&what)[N]) const
    {
        // compare shortens the range at the end of the text, so a construct cut off there simply
        // does not match. i itself must not lie beyond the end.
        return m_s.compare(i, N - 1, View(CAscii<Char, N>(what))) == 0;
    }
    template <std::size_t N>
    std::size_t Find(const char (&what)[N], std::size_t from) const
    {
        return m_s.find(View(CAscii<Char, N>(what)), from);
    }
    bool Text(std::size_t& i);
    template <std::size_t N>
    bool SkipTo(std::size_t& i, std::size_t from, const char (&end)[N], const wchar_t* why);
    bool Declaration(std::size_t& i);
    bool EndTag(std::size_t& i);
    bool StartTag(std::size_t& i);
    bool CheckReferences(std::size_t from, std::size_t to);

    View m_s;
    bool m_fragment;
    std::vector<ElemExtent>& m_elems;
    // Indexes rather than pointers, because m_elems may reallocate as it grows. The innermost open
    // element is last.
    std::vector<std::size_t> m_open; // indexes into m_elems
    bool m_rootSeen = false;
};

template <class Char>
bool CScanner<Char>::CheckReferences(std::size_t from, std::size_t to)
{
    for (std::size_t i = from; i < to; ++i) {
        if (m_s[i] != Char('&'))
            continue;
        std::size_t len = 0;
        // The view is cut at `to`, so a ";" beyond the checked range cannot complete a reference
        // begun inside it.
        if (!IsValidReferenceIn(m_s.substr(0, to), i, len))
            return Fail(i, L"Invalid entity reference");
        // One less than the length, since the loop's own ++i adds the last step.
        i += len - 1;
    }
    return true;
}

template <class Char>
bool CScanner<Char>::Text(std::size_t& i)
{
    std::size_t end = m_s.find(Char('<'), i);
    if (end == npos)
        end = m_s.size();
    // Outside the root only white space passes, so a reference there fails too, even "&#32;". A
    // fragment may have text at its top level, and its references are checked as inside an
    // element.
    if (m_open.empty() && !m_fragment) {
        for (std::size_t k = i; k < end; ++k)
            if (!IsSpace(m_s[k]))
                return Fail(k, L"Text outside the root element");
    } else if (!CheckReferences(i, end)) {
        return false;
    }
    i = end;
    return true;
}

// The search starts at `from`, after the opening mark, so the dashes of "<!-->" are not taken as
// its end as well. On failure i stays put and the error points at the start of the construct.
template <class Char>
template <std::size_t N>
bool CScanner<Char>::SkipTo(std::size_t& i, std::size_t from, const char (&end)[N], const wchar_t* why)
{
    const std::size_t k = Find(end, from);
    if (k == npos)
        return Fail(i, why);
    i = k + N - 1;
    return true;
}

// "<!DOCTYPE ...>" and the like, ended the way pugixml ends them: at the
// first '>' outside quotes, comments and processing instructions that
// closes no nested "<!...>" declaration.
template <class Char>
bool CScanner<Char>::Declaration(std::size_t& i)
{
    int depth = 0;
    for (std::size_t k = i + 2; k < m_s.size(); ++k) {
        const Char c = m_s[k];
        if (c == Char('"') || c == Char('\'')) {
            k = m_s.find(c, k + 1);
        } else if (StartsWith(k, "<!--")) {
            k = Find("-->", k + 4);
            if (k != npos)
                k += 2;
        } else if (StartsWith(k, "<?")) {
            k = Find("?>", k + 2);
            if (k != npos)
                k += 1;
        } else if (StartsWith(k, "<!")) {
            // In "<!DOCTYPE a [<!ELEMENT a ANY>]>" the inner "<!" raises depth to 1, the first ">"
            // brings it back to 0 and the second ends the declaration.
            ++depth;
            ++k;
        } else if (c == Char('>')) {
            if (depth == 0) {
                i = k + 1;
                return true;
            }
            --depth;
        }
        // Must come before the loop's ++k, which would wrap npos to 0 and start again at the
        // beginning of the text.
        if (k == npos)
            break;
    }
    return Fail(i, L"Unterminated declaration");
}

// Closes the innermost open element, filling in the two offsets its start tag had to leave open.
// For "<a>t</a>" contentEnd becomes 4, the position of "</a>", and end becomes 8.
template <class Char>
bool CScanner<Char>::EndTag(std::size_t& i)
{
    const std::size_t close = m_s.find(Char('>'), i + 2);
    if (close == npos)
        return Fail(i, L"Unterminated end tag");
    if (m_open.empty())
        return Fail(i, L"End tag without a start tag");
    ElemExtent& e = m_elems[m_open.back()];
    m_open.pop_back();
    e.contentEnd = i;
    e.end = close + 1;
    i = close + 1;
    return true;
}

// Reads a whole start tag and adds its element to the list only once the tag has passed every
// check. For `<a x="1">` openEnd is 8, the ">", and contentStart is 9.
template <class Char>
bool CScanner<Char>::StartTag(std::size_t& i)
{
    if (m_open.empty() && !m_fragment && m_rootSeen)
        return Fail(i, L"More than one root element");
    m_rootSeen = true;
    ElemExtent e;
    e.start = i;
    std::size_t k = i + 1;
    while (k < m_s.size() && !IsSpace(m_s[k]) && m_s[k] != Char('/') && m_s[k] != Char('>'))
        ++k;
    if (k == i + 1)
        return Fail(i, L"Element without a name");
    // One set per tag, so the same attribute may recur on other elements. The keys are views into
    // the scanned text, with no copies made.
    std::unordered_set<View> names;
    for (;;) {
        while (k < m_s.size() && IsSpace(m_s[k]))
            ++k;
        if (k >= m_s.size())
            return Fail(i, L"Unterminated start tag");
        if (m_s[k] == Char('>')) {
            e.openEnd = k;
            e.contentStart = k + 1;
            break;
        }
        if (m_s[k] == Char('/')) {
            if (k + 1 >= m_s.size() || m_s[k + 1] != Char('>'))
                return Fail(k, L"Malformed start tag");
            // openEnd is the "/" here, and the content is an empty range at the same place: "<a/>"
            // gives openEnd, contentStart and contentEnd 2, and end 4.
            e.openEnd = k;
            e.contentStart = e.contentEnd = k;
            e.end = k + 2;
            e.selfClosing = true;
            break;
        }
        const std::size_t nameStart = k;
        while (k < m_s.size() && !IsSpace(m_s[k]) && m_s[k] != Char('=') && m_s[k] != Char('/') &&
               m_s[k] != Char('>'))
            ++k;
        const View name = m_s.substr(nameStart, k - nameStart);
        while (k < m_s.size() && IsSpace(m_s[k]))
            ++k;
        if (name.empty() || k >= m_s.size() || m_s[k] != Char('='))
            return Fail(nameStart, L"Malformed attribute");
        ++k;
        while (k < m_s.size() && IsSpace(m_s[k]))
            ++k;
        if (k >= m_s.size() || (m_s[k] != Char('"') && m_s[k] != Char('\'')))
            return Fail(nameStart, L"Attribute value without quotes");
        // Looks for the same kind of quote that opened the value, so the other kind, and ">" or
        // "/", may stand inside it.
        const std::size_t close = m_s.find(m_s[k], k + 1);
        if (close == npos)
            return Fail(nameStart, L"Unterminated attribute value");
        const std::size_t lt = m_s.substr(0, close).find(Char('<'), k + 1); // this value only: linear per tag
        if (lt != npos)
            return Fail(lt, L"'<' in an attribute value");
        if (!CheckReferences(k + 1, close))
            return false;
        if (!names.insert(name).second)
            return Fail(nameStart, L"Repeated attribute");
        k = close + 1;
    }
    // Elements are added as their start tags are met, so the list is in document order with a
    // parent before its children.
    m_elems.push_back(e);
    if (!e.selfClosing)
        m_open.push_back(m_elems.size() - 1);
    i = e.selfClosing ? e.end : e.contentStart;
    return true;
}

// Every handler that succeeds moves i forward, which is what ends the loop. Comments and CDATA
// sections are tested before the general "<!" case, which would otherwise match them as
// declarations.
template <class Char>
bool CScanner<Char>::Run()
{
    std::size_t i = 0;
    while (i < m_s.size()) {
        bool ok;
        if (m_s[i] != Char('<'))
            ok = Text(i);
        else if (StartsWith(i, "<!--"))
            ok = SkipTo(i, i + 4, "-->", L"Unterminated comment");
        else if (StartsWith(i, "<![CDATA[")) {
            if (m_open.empty() && !m_fragment)
                return Fail(i, L"Text outside the root element");
            ok = SkipTo(i, i + 9, "]]>", L"Unterminated CDATA section");
        } else if (StartsWith(i, "<?"))
            ok = SkipTo(i, i + 2, "?>", L"Unterminated processing instruction");
        else if (StartsWith(i, "<!"))
            ok = Declaration(i);
        else if (StartsWith(i, "</"))
            ok = EndTag(i);
        else
            ok = StartTag(i);
        if (!ok)
            return false;
    }
    // Reports the innermost element still open: for "<a><b>" the error position is 3.
    if (!m_open.empty())
        return Fail(m_elems[m_open.back()].start, L"Element not closed");
    // Reached by an empty text or one of only comments, declarations and white space. An empty
    // fragment is accepted.
    if (!m_fragment && !m_rootSeen)
        return Fail(m_s.size(), L"No root element");
    return true;
}

// On failure elems keeps the elements found so far, some perhaps without their end offsets, so it
// is to be used only when the result is true. errorPos and error are written only on failure.
template <class Char>
bool Scan(std::basic_string_view<Char> text, bool fragment, std::vector<ElemExtent>& elems, std::size_t& errorPos,
          std::wstring& error)
{
    elems.clear();
    CScanner<Char> scanner(text, fragment, elems);
    if (scanner.Run())
        return true;
    errorPos = scanner.m_errorPos;
    error = scanner.m_error;
    return false;
}

} // namespace

bool IsValidReference(std::wstring_view text, std::size_t pos, std::size_t& len)
{
    return IsValidReferenceIn(text, pos, len);
}

bool ScanMarkup(std::wstring_view text, bool fragment, std::vector<ElemExtent>& elems, std::size_t& errorPos,
                std::wstring& error)
{
    return Scan(text, fragment, elems, errorPos, error);
}

bool ScanMarkup(std::string_view utf8, bool fragment, std::vector<ElemExtent>& elems, std::size_t& errorPos,
                std::wstring& error)
{
    return Scan(utf8, fragment, elems, errorPos, error);
}

} // namespace MarkupDetail
} // namespace Platform
