#include "platform/xml/MarkupScanner.h"

#include "platform/text/TextUtil.h"

#include <algorithm>
#include <unordered_set>

namespace Platform {
namespace MarkupDetail {
namespace {

constexpr std::size_t npos = std::wstring_view::npos;

bool IsSpace(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

bool IsXmlChar(unsigned long c)
{
    if (c == 0x9 || c == 0xA || c == 0xD)
        return true;
    if (c < 0x20 || (c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF)
        return false;
    return c <= 0x10FFFF;
}

class CScanner {
public:
    CScanner(std::wstring_view text, bool fragment, std::vector<ElemExtent>& elems)
        : m_s(text), m_fragment(fragment), m_elems(elems) {}

    bool Run();
    std::size_t m_errorPos = 0;
    std::wstring m_error;

private:
    bool Fail(std::size_t pos, const wchar_t* why)
    {
        m_errorPos = pos;
        m_error = why;
        return false;
    }
    bool StartsWith(std::size_t i, std::wstring_view what) const
    {
        return m_s.compare(i, what.size(), what) == 0;
    }
    bool Text(std::size_t& i);
    bool SkipTo(std::size_t& i, std::size_t from, std::wstring_view end, const wchar_t* why);
    bool Declaration(std::size_t& i);
    bool EndTag(std::size_t& i);
    bool StartTag(std::size_t& i);
    bool CheckReferences(std::size_t from, std::size_t to);

    std::wstring_view m_s;
    bool m_fragment;
    std::vector<ElemExtent>& m_elems;
    std::vector<std::size_t> m_open; // indexes into m_elems
    bool m_rootSeen = false;
};

bool CScanner::CheckReferences(std::size_t from, std::size_t to)
{
    for (std::size_t i = from; i < to; ++i) {
        if (m_s[i] != L'&')
            continue;
        std::size_t len = 0;
        if (!IsValidReference(m_s.substr(0, to), i, len))
            return Fail(i, L"Invalid entity reference");
        i += len - 1;
    }
    return true;
}

bool CScanner::Text(std::size_t& i)
{
    std::size_t end = m_s.find(L'<', i);
    if (end == npos)
        end = m_s.size();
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

bool CScanner::SkipTo(std::size_t& i, std::size_t from, std::wstring_view end, const wchar_t* why)
{
    const std::size_t k = m_s.find(end, from);
    if (k == npos)
        return Fail(i, why);
    i = k + end.size();
    return true;
}

// "<!DOCTYPE ...>" and the like, ended the way pugixml ends them: at the
// first '>' outside quotes, comments and processing instructions that
// closes no nested "<!...>" declaration.
bool CScanner::Declaration(std::size_t& i)
{
    int depth = 0;
    for (std::size_t k = i + 2; k < m_s.size(); ++k) {
        const wchar_t c = m_s[k];
        if (c == L'"' || c == L'\'') {
            k = m_s.find(c, k + 1);
        } else if (StartsWith(k, L"<!--")) {
            k = m_s.find(L"-->", k + 4);
            if (k != npos)
                k += 2;
        } else if (StartsWith(k, L"<?")) {
            k = m_s.find(L"?>", k + 2);
            if (k != npos)
                k += 1;
        } else if (StartsWith(k, L"<!")) {
            ++depth;
            ++k;
        } else if (c == L'>') {
            if (depth == 0) {
                i = k + 1;
                return true;
            }
            --depth;
        }
        if (k == npos)
            break;
    }
    return Fail(i, L"Unterminated declaration");
}

bool CScanner::EndTag(std::size_t& i)
{
    const std::size_t close = m_s.find(L'>', i + 2);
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

bool CScanner::StartTag(std::size_t& i)
{
    if (m_open.empty() && !m_fragment && m_rootSeen)
        return Fail(i, L"More than one root element");
    m_rootSeen = true;
    ElemExtent e;
    e.start = i;
    std::size_t k = i + 1;
    while (k < m_s.size() && !IsSpace(m_s[k]) && m_s[k] != L'/' && m_s[k] != L'>')
        ++k;
    if (k == i + 1)
        return Fail(i, L"Element without a name");
    std::unordered_set<std::wstring_view> names;
    for (;;) {
        while (k < m_s.size() && IsSpace(m_s[k]))
            ++k;
        if (k >= m_s.size())
            return Fail(i, L"Unterminated start tag");
        if (m_s[k] == L'>') {
            e.openEnd = k;
            e.contentStart = k + 1;
            break;
        }
        if (m_s[k] == L'/') {
            if (k + 1 >= m_s.size() || m_s[k + 1] != L'>')
                return Fail(k, L"Malformed start tag");
            e.openEnd = k;
            e.contentStart = e.contentEnd = k;
            e.end = k + 2;
            e.selfClosing = true;
            break;
        }
        const std::size_t nameStart = k;
        while (k < m_s.size() && !IsSpace(m_s[k]) && m_s[k] != L'=' && m_s[k] != L'/' && m_s[k] != L'>')
            ++k;
        const std::wstring_view name = m_s.substr(nameStart, k - nameStart);
        while (k < m_s.size() && IsSpace(m_s[k]))
            ++k;
        if (name.empty() || k >= m_s.size() || m_s[k] != L'=')
            return Fail(nameStart, L"Malformed attribute");
        ++k;
        while (k < m_s.size() && IsSpace(m_s[k]))
            ++k;
        if (k >= m_s.size() || (m_s[k] != L'"' && m_s[k] != L'\''))
            return Fail(nameStart, L"Attribute value without quotes");
        const std::size_t close = m_s.find(m_s[k], k + 1);
        if (close == npos)
            return Fail(nameStart, L"Unterminated attribute value");
        const std::size_t lt = m_s.substr(0, close).find(L'<', k + 1); // this value only: linear per tag
        if (lt != npos)
            return Fail(lt, L"'<' in an attribute value");
        if (!CheckReferences(k + 1, close))
            return false;
        if (!names.insert(name).second)
            return Fail(nameStart, L"Repeated attribute");
        k = close + 1;
    }
    m_elems.push_back(e);
    if (!e.selfClosing)
        m_open.push_back(m_elems.size() - 1);
    i = e.selfClosing ? e.end : e.contentStart;
    return true;
}

bool CScanner::Run()
{
    std::size_t i = 0;
    while (i < m_s.size()) {
        bool ok;
        if (m_s[i] != L'<')
            ok = Text(i);
        else if (StartsWith(i, L"<!--"))
            ok = SkipTo(i, i + 4, L"-->", L"Unterminated comment");
        else if (StartsWith(i, L"<![CDATA[")) {
            if (m_open.empty() && !m_fragment)
                return Fail(i, L"Text outside the root element");
            ok = SkipTo(i, i + 9, L"]]>", L"Unterminated CDATA section");
        } else if (StartsWith(i, L"<?"))
            ok = SkipTo(i, i + 2, L"?>", L"Unterminated processing instruction");
        else if (StartsWith(i, L"<!"))
            ok = Declaration(i);
        else if (StartsWith(i, L"</"))
            ok = EndTag(i);
        else
            ok = StartTag(i);
        if (!ok)
            return false;
    }
    if (!m_open.empty())
        return Fail(m_elems[m_open.back()].start, L"Element not closed");
    if (!m_fragment && !m_rootSeen)
        return Fail(m_s.size(), L"No root element");
    return true;
}

} // namespace

bool IsValidReference(std::wstring_view text, std::size_t pos, std::size_t& len)
{
    // A reference longer than 13 characters (leading zeros) is refused, so
    // the search stops there: a long run of bare "&" stays linear.
    const std::size_t semi = text.substr(0, std::min(text.size(), pos + 13)).find(L';', pos);
    if (semi == npos)
        return false;
    const std::wstring_view body = text.substr(pos + 1, semi - pos - 1);
    len = semi - pos + 1;
    if (body == L"lt" || body == L"gt" || body == L"amp" || body == L"apos" || body == L"quot")
        return true;
    if (body.size() < 2 || body[0] != L'#')
        return false;
    const bool hex = body[1] == L'x';
    const std::size_t first = hex ? 2 : 1;
    if (first >= body.size())
        return false;
    unsigned long value = 0;
    for (std::size_t k = first; k < body.size(); ++k) {
        const int digit = HexDigitValue(body[k]);
        if (digit < 0 || (!hex && digit > 9))
            return false;
        value = value * (hex ? 16 : 10) + digit;
        if (value > 0x10FFFF)
            return false;
    }
    return IsXmlChar(value);
}

bool ScanMarkup(std::wstring_view text, bool fragment, std::vector<ElemExtent>& elems,
                std::size_t& errorPos, std::wstring& error)
{
    elems.clear();
    CScanner scanner(text, fragment, elems);
    if (scanner.Run())
        return true;
    errorPos = scanner.m_errorPos;
    error = scanner.m_error;
    return false;
}

} // namespace MarkupDetail
} // namespace Platform
