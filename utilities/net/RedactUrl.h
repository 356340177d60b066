#pragma once
// Log-safe forms of URLs and proxy texts; internal to the library.
#include <string>

namespace UTILS {

// The text with any "user:password@" of its authority replaced by "***@"
// ("http://u:p@host:8080/x" -> "http://***@host:8080/x", "u:p@proxy:3128"
// -> "***@proxy:3128"); other text is returned unchanged.
std::wstring RedactCredentials(const std::wstring& urlOrProxy);

} // namespace UTILS
