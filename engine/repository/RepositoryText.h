#pragma once
// Text helpers of the settings repository: path splitting, number reading,
// file names and the copies handed to callers.
#include <string>
#include <string_view>

namespace RepositoryText {

// Takes the next level name off `rest`: up to the first "/", or the first
// "\" when `rest` holds no "/"; `rest` keeps what follows the separator
// (empty at the last part).
std::wstring NextPart(std::wstring& rest);

// The value as the C run-time's wide atoi reads it: leading white space, a
// sign, then decimal digits; 0 without digits; kept within int.
int ReadInt(std::wstring_view text);

// Decimal text of an integer (std::to_wstring goes through vswprintf).
std::wstring IntText(int value);

// A new[] copy with its NUL, released by the caller with delete[].
const wchar_t* Duplicate(const std::wstring& text);

// Where a repository file lies: "\" read as "/", a relative name below the
// base folder. Empty (with `why` set) when a relative name has no base.
std::wstring FilePath(const std::wstring& path, const std::wstring& baseFolder, std::wstring& why);

} // namespace RepositoryText
