/*
 * Splits a bounded copy of a path into drive, directory, name and extension, then joins these
 * pairwise into folder path and full file name.
 */
#include "utilities/SplitPath.h"

#include "portability/WideChar.h"

#include <cwchar>
#include <initializer_list>

namespace {

// a followed by b, cut to the target's size.
void Join(wchar_t* target, std::size_t size, const wchar_t* a, const wchar_t* b)
{
    std::size_t n = 0;
    // The spare slot in n + 1 < size holds the terminator, so size must be at least 1.
    for (const wchar_t* part : {a, b})
        for (const wchar_t* p = part; *p && n + 1 < size; ++p)
            target[n++] = *p;
    target[n] = L'\0';
}

} // namespace

CSplitPath::CSplitPath(const wchar_t* path)
    : m_fullPath{}, m_drive{}, m_directory{}, m_fileName{}, m_extension{}, m_path{},
      m_fullFileName{}
{
    Split(path);
}

int CSplitPath::Split(const wchar_t* path)
{
    // A null path leaves earlier results untouched.
    if (!path)
        return 0;
    std::wcsncpy(m_fullPath, path, kMaxPath - 1);
    // wcsncpy adds no terminator when the path fills the buffer.
    m_fullPath[kMaxPath - 1] = L'\0';
    return DoSplit();
}

int CSplitPath::DoSplit()
{
    QVN::_typeWsplitpath(m_fullPath, m_drive, kMaxDrive, m_directory, kMaxPart, m_fileName,
                         kMaxPart, m_extension, kMaxPart);
    Join(m_path, kMaxPath, m_drive, m_directory);
    Join(m_fullFileName, kMaxPart, m_fileName, m_extension);
    return 1;
}
