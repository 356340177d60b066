#pragma once
// printf-style formatting that behaves the same for every caller.
//
// Wide formats follow the Windows reading of the conversions, which the
// code was written for: in a wide format "%s" and "%c" take wide arguments
// and "%S"/"%C" narrow ones. glibc reads them the other way round, so wide
// formats are translated before they reach vswprintf.
#include <cstdarg>
#include <string>

namespace Platform {

// The format with %s/%c/%S/%C rewritten for glibc's wide printf.
std::wstring TranslateWideFormat(const wchar_t* format);

// Narrow text (a narrow format, or a narrow argument of a wide one) is
// UTF-8 whatever the process's locale.
//
// Formats into `out`, cut to at most maxUnits units. A formatting failure
// (an argument that cannot be encoded) leaves what was formatted before it;
// no uninitialised memory is ever copied. Returns false on such a failure.
bool VFormat(std::wstring& out, std::size_t maxUnits, const wchar_t* format, va_list args);
bool VFormat(std::string& out, std::size_t maxUnits, const char* format, va_list args);

} // namespace Platform
