#include "platform/text/Format.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <locale.h>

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
        // Argument position ("2$"), flags, width, precision (possibly "*"
        // or "*1$"), then length modifiers.
        while (*p && wcschr(L"-+ #0123456789.*'$", *p))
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

namespace {

// Narrow text is UTF-8 in this system, whatever the process's locale: the
// conversions between a narrow and a wide argument run under a UTF-8
// LC_CTYPE for this thread only. Loaded once and never freed.
locale_t Utf8Ctype()
{
    static const locale_t loc = [] {
        for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
            if (locale_t l = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0)))
                return l;
        }
        return static_cast<locale_t>(0); // the process's locale, then
    }();
    return loc;
}

class CUtf8Scope {
public:
    CUtf8Scope() : m_old(Utf8Ctype() ? uselocale(Utf8Ctype()) : static_cast<locale_t>(0)) {}
    ~CUtf8Scope()
    {
        if (m_old)
            uselocale(m_old);
    }
    CUtf8Scope(const CUtf8Scope&) = delete;
    CUtf8Scope& operator=(const CUtf8Scope&) = delete;
private:
    locale_t m_old;
};

int Print(wchar_t* buf, std::size_t size, const wchar_t* format, va_list args)
{
    return vswprintf(buf, size, format, args);
}
int Print(char* buf, std::size_t size, const char* format, va_list args)
{
    const int n = vsnprintf(buf, size, format, args);
    return n >= 0 && static_cast<std::size_t>(n) >= size ? -1 : n; // cut: like vswprintf
}
FILE* OpenMemory(wchar_t** mem, std::size_t* size) { return open_wmemstream(mem, size); }
FILE* OpenMemory(char** mem, std::size_t* size) { return open_memstream(mem, size); }
int Print(FILE* f, const wchar_t* format, va_list args) { return vfwprintf(f, format, args); }
int Print(FILE* f, const char* format, va_list args) { return vfprintf(f, format, args); }

template <typename Char>
bool FormatInto(std::basic_string<Char>& out, std::size_t maxUnits, const Char* format, va_list args)
{
    const CUtf8Scope utf8;
    Char stackBuf[1024];
    va_list copy;
    va_copy(copy, args);
    int n = -1;
    if (maxUnits < sizeof(stackBuf) / sizeof(stackBuf[0]))
        n = Print(stackBuf, sizeof(stackBuf) / sizeof(stackBuf[0]), format, copy);
    va_end(copy);
    if (n >= 0) {
        out.assign(stackBuf, std::min<std::size_t>(static_cast<std::size_t>(n), maxUnits));
        return true;
    }
    // Too long for the stack buffer, or an encoding failure: the wide
    // printf does not say which, and leaves the buffer undefined. A memory
    // stream has no size limit and keeps what was written before a failure.
    Char* mem = nullptr;
    std::size_t size = 0;
    FILE* f = OpenMemory(&mem, &size);
    if (!f)
        return false;
    va_copy(copy, args);
    n = Print(f, format, copy);
    va_end(copy);
    fclose(f);
    if (mem)
        out.assign(mem, std::min(size, maxUnits));
    free(mem);
    return n >= 0;
}

} // namespace

bool VFormat(std::wstring& out, std::size_t maxUnits, const wchar_t* format, va_list args)
{
    out.clear();
    if (!format)
        return true;
    return FormatInto(out, maxUnits, TranslateWideFormat(format).c_str(), args);
}

bool VFormat(std::string& out, std::size_t maxUnits, const char* format, va_list args)
{
    out.clear();
    if (!format)
        return true;
    return FormatInto(out, maxUnits, format, args);
}

} // namespace Platform
