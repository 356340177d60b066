#pragma once
// File and folder helpers. Paths use "/" as separator. None of these logs;
// only ConfirmPath throws. Walks over a tree never follow a symbolic link
// below the folder the caller names: a link is counted, sized and deleted
// as the link itself.
#include "portability/QvnTime.h"
#include "utilities/KitbagApi.h"

#include <string>

// 1 when the path (trailing "/" cut) names an existing entry, or is a
// wildcard pattern ("*", "?") that matches one; else 0.
KITBAG_API int FileExists(const std::wstring& path);

// Creates every missing folder of `path`; each component, the last one
// included, is a folder. A path without "/" creates nothing. A folder that
// appears meanwhile (another thread or process) counts as created. Throws
// CQvnException("Directory not found, could not create dir", 2) on failure.
KITBAG_API void ConfirmPath(const std::wstring& path);

// The file's last-write time in UTC; false (time untouched) when the file
// cannot be examined.
KITBAG_API bool GetFileTimestamp(std::wstring path, QVN::_QvnTM& time);

// Keeps the `keep` newest files directly in `folder` (given without a
// trailing "/") and deletes the older ones; failed deletions are ignored.
// Always 1. The narrow form takes UTF-8 (0 for text that is not).
KITBAG_API int PruneDirectoryByCountW(const wchar_t* folder, unsigned long keep);
KITBAG_API int PruneDirectoryByCountA(const char* folder, unsigned long keep);

// Entries that are not folders directly in `folder` (no trailing "/");
// 0 when it cannot be listed.
KITBAG_API unsigned long GetFileCountW(const wchar_t* folder);
KITBAG_API unsigned long GetFileCountA(const char* folder);
// Files and folders directly in `folder`; 0 when it cannot be listed.
KITBAG_API unsigned long GetFileAndDirCount(const wchar_t* folder);

// Bytes of a file, or of all files below a folder; 0 when not found.
KITBAG_API double GetFileOrDirectorySizeW(const wchar_t* path);
KITBAG_API double GetFileOrDirectorySizeA(const char* path);

// Deletes the files below `folder` (ending with "/") older than `minutes`,
// then the folders left empty, `folder` itself included unless `keepFolder`
// (a folder others expect to find). Names beginning with "." are left alone;
// so is a link in place of `folder`. False at the first failure.
KITBAG_API bool CleanupOldFiles(const std::wstring& folder, unsigned int minutes, bool keepFolder = false);

// Deletes the files of `folder` (ending with "/"), with `recurse` its
// sub-folders too, then the folder when no sub-folder was left. Names
// beginning with "." are left alone (so their folder stays and 1 results).
// 0 on success or when the folder cannot be listed; 1 at the first failure.
KITBAG_API int DeleteDirectory(const wchar_t* folder, bool recurse);
