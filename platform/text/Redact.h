#pragma once
// Masks secret values before they reach logs, notifications or dumps. A
// value is secret when its name says so: the name contains, in any ASCII
// case, "password", "pwd", "secret", "token" or "credential".
#include <string>
#include <string_view>

namespace Platform {

inline constexpr wchar_t kRedactedMask[] = L"********";
inline constexpr char kRedactedMaskA[] = "********";

bool IsSecretName(std::wstring_view name);
bool IsSecretName(std::string_view name);

// kRedactedMask for a secret name, else the value as it is.
std::wstring RedactValue(std::wstring_view name, std::wstring_view value);
std::string RedactValue(std::string_view name, std::string_view value);

} // namespace Platform
