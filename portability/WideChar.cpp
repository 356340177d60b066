/*
 * Changes case, compares without regard to case, splits paths and opens files for wide text. The
 * case changes follow the current C locale, whereas the comparison folds only A-Z and gives the
 * same result in any locale. Both forms of the path split share Split, which copies the parts into
 * strings of its own before an output is written; they differ only in how they hand the parts
 * over.
 */
#include "portability/WideChar.h"

#include "platform/text/Utf.h"

#include <cerrno>
#include <cwchar>
#include <cwctype>

namespace QVN {

wchar_t* _typeWcslwr(wchar_t* text)
{
    if (text)
        for (wchar_t* p = text; *p; ++p)
            *p = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(*p)));
    return text;
}

wchar_t* _typeWcsupr(wchar_t* text)
{
    if (text)
        for (wchar_t* p = text; *p; ++p)
            *p = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(*p)));
    return text;
}

// Neither text may be null. "Ab" against "aC" folds to equal first units, then gives 0x62 - 0x63 =
// -1.
int _typeWcsicmp(const wchar_t* a, const wchar_t* b)
{
    auto fold = [](wchar_t c) -> int {
        auto u = static_cast<unsigned>(c);
        if (u >= 0x41 && u <= 0x5A)
            u += 32;
        // Compared as unsigned 16-bit units where the text fits in them.
        return static_cast<int>(u);
    };
    for (;; ++a, ++b) {
        const int ca = fold(*a);
        const int cb = fold(*b);
        // Testing only a for its end is enough: when the folded units are equal and a has ended,
        // so has b. A shorter text differs at its NUL and compares lower.
        if (ca != cb || *a == 0)
            return ca - cb;
    }
}

namespace {

struct SplitParts {
    std::wstring drive, dir, fname, ext;
};

// "C:/dir.x/file.tar.gz" gives "C:", "/dir.x/", "file.tar" and ".gz". The path must not be null.
SplitParts Split(const wchar_t* path)
{
    SplitParts parts;
    const wchar_t* rest = path;
    if (path[0] != 0 && path[1] == L':') {
        parts.drive.assign(path, 2);
        rest = path + 2;
    }
    const wchar_t* end = rest;
    // A further colon ends the range searched for the name and the dot, but the extension runs on
    // to the path's end: "a.txt:x" gives "a" and ".txt:x".
    while (*end && *end != L':')
        ++end;
    const std::size_t total = std::wcslen(rest);

    // The extension: the last '.' after the last separator, to the path's end.
    const wchar_t* extStart = nullptr;
    for (const wchar_t* p = end; p > rest;) {
        --p;
        // Stopping at a separator keeps a dot in a folder name from being taken for an extension.
        if (*p == L'\\' || *p == L'/')
            break;
        if (*p == L'.') {
            extStart = p;
            break;
        }
    }
    const wchar_t* nameEnd = extStart ? extStart : end;
    if (extStart)
        parts.ext.assign(extStart, rest + total);

    const wchar_t* nameStart = rest;
    for (const wchar_t* p = rest; p < nameEnd; ++p)
        if (*p == L'\\' || *p == L'/')
            nameStart = p + 1;
    // A name that starts with its only dot, such as ".profile", is all extension and leaves this
    // part empty.
    parts.fname.assign(nameStart, nameEnd);
    parts.dir.assign(rest, nameStart);
    return parts;
}

bool Fits(const std::wstring& s, wchar_t* out, std::size_t size)
{
    // Strictly less, to leave room for the NUL: "abc" needs a size of 4, and a size of 0 holds not
    // even an empty part.
    return !out || s.size() < size;
}

void Put(const std::wstring& s, wchar_t* out)
{
    // Copies the NUL too, and relies on Fits having passed for this output.
    if (out)
        std::wmemcpy(out, s.c_str(), s.size() + 1);
}

void Clear(wchar_t* out, std::size_t size)
{
    if (out && size)
        out[0] = 0;
}

} // namespace

int _typeWsplitpath(const wchar_t* path, wchar_t* drive, std::size_t driveSize, wchar_t* dir,
                    std::size_t dirSize, wchar_t* fname, std::size_t fnameSize, wchar_t* ext,
                    std::size_t extSize)
{
    if (!path) {
        Clear(drive, driveSize);
        Clear(dir, dirSize);
        Clear(fname, fnameSize);
        Clear(ext, extSize);
        return EINVAL;
    }
    const SplitParts parts = Split(path);
    // All parts are checked before the first is written, so the caller gets either the complete
    // split or only emptied outputs.
    if (!Fits(parts.drive, drive, driveSize) || !Fits(parts.dir, dir, dirSize) ||
        !Fits(parts.fname, fname, fnameSize) || !Fits(parts.ext, ext, extSize)) {
        Clear(drive, driveSize);
        Clear(dir, dirSize);
        Clear(fname, fnameSize);
        Clear(ext, extSize);
        return ERANGE;
    }
    Put(parts.drive, drive);
    Put(parts.dir, dir);
    Put(parts.fname, fname);
    Put(parts.ext, ext);
    return 0;
}

int _typeWsplitpath(const wchar_t* path, std::wstring* drive, std::wstring* dir,
                    std::wstring* fname, std::wstring* ext)
{
    // Stays empty for a null path, so the outputs given are emptied as well before EINVAL is
    // returned.
    SplitParts parts;
    if (path)
        parts = Split(path);
    if (drive)
        *drive = parts.drive;
    if (dir)
        *dir = parts.dir;
    if (fname)
        *fname = parts.fname;
    if (ext)
        *ext = parts.ext;
    return path ? 0 : EINVAL;
}

// The caller owns the returned stream and must close it with fclose.
FILE* _typeWfopen(const wchar_t* path, const wchar_t* mode)
{
    if (!path || !mode) {
        errno = EINVAL;
        return nullptr;
    }
    const std::string p = Platform::WideToUtf8(path);
    const std::string m = Platform::WideToUtf8(mode);
    return std::fopen(p.c_str(), m.c_str());
}

} // namespace QVN
