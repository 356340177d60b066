#pragma once
// Built-in secrets of the library are settings: a root-only file under
// <root>/etc/quorvane/ overrides the built-in default. Values are never logged.
#include <string>

namespace KitbagInternal {

// The first line of <root>/etc/quorvane/<fileName> when that is a regular
// file owned by root or by this process's user that neither group nor others
// may read or write; otherwise `fallback`. An empty first line also gives
// `fallback`.
std::string ReadSecretSetting(const char* fileName, const std::string& fallback);

} // namespace KitbagInternal
