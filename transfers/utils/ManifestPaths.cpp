/*
 * Turns path text into one comparable form and decides from it whether one path lies inside
 * another. Containment normalises both sides first, then compares them as strings, so links on
 * disk play no part. The checks for NUL and for an empty base come before that, because they need
 * the raw text.
 */
#include "transfers/utils/ManifestPaths.h"

#include "platform/fs/Paths.h"
#include "platform/text/TextUtil.h"

#include <vector>

namespace HaulPaths {

std::wstring Normalise(const std::wstring& path)
{
    const bool absolute = !path.empty() && (path[0] == L'/' || path[0] == L'\\');
    std::vector<std::wstring> parts;
    std::wstring part;
    // Ends the current part: `a\b/../c` collects a and b, drops b at "..", then adds c, giving
    // `a/c`.
    auto flush = [&] {
        if (part.empty() || part == L".") {
        } else if (part == L"..") {
            // A kept ".." must not be popped by the next one, or `../..` would cancel out to
            // nothing.
            if (!parts.empty() && parts.back() != L"..")
                parts.pop_back();
            else
                parts.push_back(part); // climbs out of where it started
        } else {
            parts.push_back(part);
        }
        part.clear();
    };
    for (wchar_t c : path) {
        if (c == L'/' || c == L'\\')
            flush();
        else
            part.push_back(c);
    }
    // The last part has no separator after it, so it is still pending here.
    flush();
    std::wstring out = absolute ? L"/" : L"";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out += L'/';
        out += parts[i];
    }
    return out;
}

bool IsInside(const std::wstring& path, const std::wstring& base)
{
    if (base.empty() || HasNul(path) || HasNul(base))
        return false;
    const std::wstring p = Normalise(path);
    const std::wstring b = Normalise(base);
    // Normalised, a ".." is left only where it climbs above the start.
    if (b.empty() || Platform::ClimbsOut(p, Platform::PathSeparators::Slash, Platform::AbsolutePaths::Allowed))
        return false;
    if (p == b)
        return true;
    // The added slash stops `/data` from claiming `/database`. For "/" it would give "//", which
    // no normalised path starts with.
    const std::wstring prefix = b == L"/" ? b : b + L"/";
    return p.compare(0, prefix.size(), prefix) == 0;
}

bool HasNul(const std::wstring& text) { return text.find(L'\0') != std::wstring::npos; }

bool EqualsNoCase(const std::wstring& a, const std::wstring& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Platform::AsciiLower(a[i]) != Platform::AsciiLower(b[i]))
            return false;
    return true;
}

} // namespace HaulPaths
