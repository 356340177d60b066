#pragma once
// Splits a path into drive, folder, file name and extension, in fixed
// buffers that live as long as the object.
#include "utilities/KitbagApi.h"

#include <cstddef>

class KITBAG_API CSplitPath {
public:
    static constexpr std::size_t kMaxPath = 260;
    static constexpr std::size_t kMaxDrive = 3;
    static constexpr std::size_t kMaxPart = 256;

    // With a path: keeps at most 259 characters of it and splits them.
    CSplitPath(const wchar_t* path = nullptr);

    const wchar_t* GetFullPath() const { return m_fullPath; }
    const wchar_t* GetDrive() const { return m_drive; }
    const wchar_t* GetDirectory() const { return m_directory; }
    const wchar_t* GetFileName() const { return m_fileName; }
    const wchar_t* GetExtension() const { return m_extension; }
    // Drive followed by folder.
    const wchar_t* GetPath() const { return m_path; }
    // File name followed by extension.
    const wchar_t* GetFullFileName() const { return m_fullFileName; }

protected:
    // 0 for a null path (nothing changes), else the result of DoSplit.
    int Split(const wchar_t* path);
    int DoSplit();

private:
    wchar_t m_fullPath[kMaxPath];
    wchar_t m_drive[kMaxDrive];
    wchar_t m_directory[kMaxPart];
    wchar_t m_fileName[kMaxPart];
    wchar_t m_extension[kMaxPart];
    wchar_t m_path[kMaxPath];
    wchar_t m_fullFileName[kMaxPart];
};
