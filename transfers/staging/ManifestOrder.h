#pragma once
// The staging index "ManifestOrd.xml": the order in which waiting packages
// are tried. It arrives with the downloads, so every name is checked: a
// plain file name ending ".zip" (any case), without a separator, ".." or
// NUL; other entries are logged at ERROR and skipped.
#include <string>
#include <vector>

namespace HaulStaging {

extern const wchar_t kIndexName[]; // "ManifestOrd.xml"

enum class IndexResult { Ok, Unreadable, NoRoot };

// The `fileName` of each `manifest` child of the root, in document order,
// bad names left out. `error` says why the text was unreadable.
IndexResult ParseIndex(const std::wstring& text, std::vector<std::wstring>& names, std::wstring& error);

// Reads and parses the index file at `path` (a plain XML file).
IndexResult ReadIndex(const std::wstring& path, std::vector<std::wstring>& names, std::wstring& error);

// A plain name ending ".zip", ignoring case.
bool IsPackageName(const std::wstring& name);

} // namespace HaulStaging
