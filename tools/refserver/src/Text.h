#pragma once
// Small text helpers of the reference server: digests, XML escaping and
// URL path encoding.
#include <string>
#include <string_view>

namespace QvRef {

// SHA-1 of the bytes, 40 lower-case hex digits.
std::string Sha1Hex(std::string_view bytes);
bool EqualNoCase(std::string_view a, std::string_view b);
// For attribute values and element text alike.
std::string XmlEscape(std::string_view text);
// Each byte outside [A-Za-z0-9._~/-] as %XX.
std::string UrlEncodePath(std::string_view path);
// False for a broken escape or an encoded NUL.
bool UrlDecodePath(std::string_view path, std::string& out);
// A-Z a-z 0-9 . _ ~ - /: what a URL path carries as it is.
bool IsUrlPathChar(unsigned char c);
// A value the agent left as its template placeholder ("%HardwareID%").
bool IsUnfilled(std::string_view value);
// Valid UTF-8 without control characters.
bool IsPrintableUtf8(std::string_view text);
// Control characters (and DEL) as \xHH: a printed line stays one line.
std::string EscapeControls(std::string_view text);
// A whole regular file; links are not followed (false for a link).
bool ReadFileBytes(const std::string& path, std::string& bytes);

} // namespace QvRef
