/*
 * Text helpers for the repository: cutting paths into parts, converting integers to and from text,
 * copying strings and resolving file paths. They share no state.
 */
#include "engine/repository/RepositoryText.h"

#include "platform/text/TextUtil.h"

#include <climits>
#include <cstring>
#include <ctime>

namespace RepositoryText {

std::wstring NextPart(std::wstring& rest)
{
    // A slash anywhere wins over a backslash: "a\b/c" gives "a\b" and leaves "c". A leading
    // separator gives an empty part, so an empty part alone does not mean the end.
    std::size_t sep = rest.find(L'/');
    if (sep == std::wstring::npos)
        sep = rest.find(L'\\');
    if (sep == std::wstring::npos) {
        std::wstring part;
        part.swap(rest);
        return part;
    }
    std::wstring part = rest.substr(0, sep);
    rest.erase(0, sep + 1);
    return part;
}

int ReadInt(std::wstring_view text)
{
    std::size_t i = 0;
    while (i < text.size() && Platform::IsAsciiSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-'))
        negative = text[i++] == L'-';
    long long v = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        v = v * 10 + (text[i] - L'0');
        // The cap is one above INT_MAX so that "-2147483648" still comes out exact, while
        // "2147483648" is cut to INT_MAX below.
        if (v > static_cast<long long>(INT_MAX) + 1)
            v = static_cast<long long>(INT_MAX) + 1; // saturates instead of overflowing
    }
    if (negative)
        v = -v;
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

std::wstring IntText(int value)
{
    wchar_t buf[16];
    wchar_t* end = buf + 16;
    wchar_t* p = end;
    // Negating as unsigned gives the right magnitude even for INT_MIN, whose positive value does
    // not fit an int.
    unsigned int u = value < 0 ? 0u - static_cast<unsigned int>(value) : static_cast<unsigned int>(value);
    do {
        *--p = static_cast<wchar_t>(L'0' + u % 10);
        u /= 10;
    } while (u);
    if (value < 0)
        *--p = L'-';
    return std::wstring(p, end);
}

const wchar_t* Duplicate(const std::wstring& text)
{
    // The caller owns the copy and must release it with delete[].
    wchar_t* copy = new wchar_t[text.size() + 1];
    std::wmemcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

std::wstring FilePath(const std::wstring& path, const std::wstring& baseFolder, std::wstring& why)
{
    std::wstring p = path;
    for (wchar_t& c : p)
        if (c == L'\\')
            c = L'/';
    // An empty path comes back empty with `why` untouched, which is how Restore tells "no path"
    // from a missing base folder.
    if (p.empty() || p[0] == L'/')
        return p;
    if (baseFolder.empty()) {
        why = L"relative path '" + p + L"' and no base data folder is set";
        return std::wstring();
    }
    std::wstring base = baseFolder;
    for (wchar_t& c : base)
        if (c == L'\\')
            c = L'/';
    if (base.back() != L'/')
        base += L'/';
    return base + p;
}

} // namespace RepositoryText
