#include "platform/Format.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

namespace Platform {

std::wstring TranslateWideFormat(const wchar_t* format)
{
    std::wstring out;
    if (!format)
        return out;
    for (const wchar_t* p = format; *p; ++p) {
        out += *p;
        if (*p != L'%')
            continue;
        ++p;
        if (*p == L'%') {
            out += *p;
            continue;
        }
        // Flags, width, precision (possibly "*"), then length modifiers.
        while (*p && wcschr(L"-+ #0123456789.*'", *p))
            out += *p++;
        bool hasLength = false;
        while (*p && wcschr(L"hlLqjzt", *p)) {
            // "h" before s/c names a narrow argument in both worlds, but glibc's
            // wide printf does not know it: drop it and use the narrow form.
            if (*p == L'h' && (p[1] == L's' || p[1] == L'c')) {
                ++p;
                out += (*p == L's') ? L"s" : L"c";
                goto next;
            }
            hasLength = true;
            out += *p++;
        }
        if (!*p)
            break;
        if (!hasLength && (*p == L's' || *p == L'c'))
            out += L'l';
        if (!hasLength && (*p == L'S' || *p == L'C'))
            out += static_cast<wchar_t>(*p == L'S' ? L's' : L'c');
        else
            out += *p;
    next:;
    }
    return out;
}

bool VFormat(std::wstring& out, std::size_t maxUnits, const wchar_t* format, va_list args)
{
    out.clear();
    if (!format)
        return true;
    const std::wstring fmt = TranslateWideFormat(format);
    wchar_t stackBuf[1024];
    va_list copy;
    va_copy(copy, args);
    int n = -1;
    if (maxUnits < sizeof(stackBuf) / sizeof(stackBuf[0]))
        n = vswprintf(stackBuf, sizeof(stackBuf) / sizeof(stackBuf[0]), fmt.c_str(), copy);
    va_end(copy);
    if (n >= 0) {
        out.assign(stackBuf, std::min<std::size_t>(static_cast<std::size_t>(n), maxUnits));
        return true;
    }
    // Too long for the stack buffer, or an encoding failure: vswprintf does
    // not say which, and leaves the buffer undefined. A memory stream has no
    // size limit and keeps what was written before a failure.
    wchar_t* mem = nullptr;
    std::size_t size = 0;
    FILE* f = open_wmemstream(&mem, &size);
    if (!f)
        return false;
    va_copy(copy, args);
    n = vfwprintf(f, fmt.c_str(), copy);
    va_end(copy);
    fclose(f);
    if (mem)
        out.assign(mem, std::min(size, maxUnits));
    free(mem);
    return n >= 0;
}

bool VFormat(std::string& out, std::size_t maxUnits, const char* format, va_list args)
{
    out.clear();
    if (!format)
        return true;
    char stackBuf[1024];
    va_list copy;
    va_copy(copy, args);
    const int n = vsnprintf(stackBuf, sizeof(stackBuf), format, copy);
    va_end(copy);
    if (n < 0)
        return false;
    if (static_cast<std::size_t>(n) < sizeof(stackBuf)) {
        out.assign(stackBuf, std::min<std::size_t>(static_cast<std::size_t>(n), maxUnits));
        return true;
    }
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    va_copy(copy, args);
    vsnprintf(big.data(), big.size(), format, copy);
    va_end(copy);
    big.resize(std::min<std::size_t>(static_cast<std::size_t>(n), maxUnits));
    out.swap(big);
    return true;
}

} // namespace Platform
