#pragma once
// Unpacks a zip archive into a folder. Every failure is a CQvnException with
// code -1. Entry names are taken as relative paths below the folder ("\" is
// read as "/"); an archive holding an absolute name or a ".." component is
// refused as a whole before anything is written, and an entry whose data
// does not match its checksum is a failure (its file is removed).
#include "utilities/KitbagApi.h"

#include <string>

class KITBAG_API CZipFile {
public:
    CZipFile();
    // Opens the archive at once; throws as Open does.
    explicit CZipFile(const std::wstring& zipPath);
    virtual ~CZipFile();
    CZipFile(const CZipFile&) = delete;
    CZipFile& operator=(const CZipFile&) = delete;

    // Throws "CZipFile::Open - unable to open file <path>" when the archive
    // cannot be opened. An archive already open is closed first.
    void Open(const std::wstring& zipPath);
    // Harmless when nothing is open.
    void Close();
    // Writes every entry below `folder`, creating folders as needed and
    // replacing existing files.
    void ExtractAll(const std::wstring& folder);

private:
    KITBAG_LOCAL static bool IsDirectory(const std::wstring& path);
    KITBAG_LOCAL static std::wstring PrepareFileName(const std::wstring& path);
    KITBAG_LOCAL static void ProcessZipError(int error, const std::wstring& text);
    // The current entry's name, "\" turned into "/"; throws when the name is
    // not a safe relative path.
    KITBAG_LOCAL std::wstring CurrentEntryName();
    KITBAG_LOCAL void ExtractCurrent(const std::wstring& target, const std::wstring& name);

    void* m_zipFile; // the reader's handle, null when none is open
};
