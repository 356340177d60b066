#pragma once
// Lexical path rules for names and folders that come from manifests and
// servers. Nothing here touches the file system.
#include <string>

namespace HaulPaths {

// "\" becomes "/", runs of "/" become one, "." parts go and ".." takes the
// part before it away. A ".." that would climb above the start of a
// relative path, or above "/", is kept as ".." (so containment fails).
std::wstring Normalise(const std::wstring& path);

// True when `path` names `base` itself or something below it, both
// normalised; false for an empty base or a path holding NUL.
bool IsInside(const std::wstring& path, const std::wstring& base);

// True when the text holds a NUL character.
bool HasNul(const std::wstring& text);

// ASCII case-insensitive equality, as the manifest names are compared.
bool EqualsNoCase(const std::wstring& a, const std::wstring& b);

} // namespace HaulPaths
