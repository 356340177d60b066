/*
 * Replaces matches in place, from left to right; an empty search text or null replacement changes
 * nothing.
 */
#include "utilities/ReplaceAll.h"

#include <cwchar>

void ReplaceAll(std::wstring& text, const std::wstring& what, const wchar_t* with)
{
    if (what.empty() || !with)
        return;
    const std::size_t withLength = std::wcslen(with);
    std::size_t pos = text.find(what);
    while (pos != std::wstring::npos) {
        text.replace(pos, what.size(), with, withLength);
        // Skipping the inserted text lets "a" to "aa" finish.
        pos = text.find(what, pos + withLength);
    }
}
