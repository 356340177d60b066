#pragma once
// Small text helpers that never consult the process's locale: one set of
// blanks, ASCII case and hex digits. Names, keys and settings read from
// files and the environment are ASCII where these apply, and their meaning
// must not change with LANG.
#include <string>
#include <string_view>

namespace Platform {

// Space, tab, LF, vertical tab, form feed and CR: the blanks of the C locale.
constexpr bool IsAsciiSpace(wchar_t c)
{
    return c == L' ' || (c >= L'\t' && c <= L'\r');
}

namespace detail {
template <typename C>
std::basic_string_view<C> TrimView(std::basic_string_view<C> s)
{
    while (!s.empty() && IsAsciiSpace(static_cast<wchar_t>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && IsAsciiSpace(static_cast<wchar_t>(s.back())))
        s.remove_suffix(1);
    return s;
}
} // namespace detail

// The text without the blanks above at either end.
inline std::string_view Trim(std::string_view s) { return detail::TrimView(s); }
inline std::wstring_view Trim(std::wstring_view s) { return detail::TrimView(s); }
inline std::string Trim(const std::string& s) { return std::string(detail::TrimView(std::string_view(s))); }
inline std::wstring Trim(const std::wstring& s) { return std::wstring(detail::TrimView(std::wstring_view(s))); }

// "A".."Z" to "a".."z"; every other character as it is.
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr wchar_t AsciiLower(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }
inline std::string AsciiLower(std::string s)
{
    for (char& c : s)
        c = AsciiLower(c);
    return s;
}
inline std::wstring AsciiLower(std::wstring s)
{
    for (wchar_t& c : s)
        c = AsciiLower(c);
    return s;
}

// The value of a hex digit (either case), or -1.
constexpr int HexDigitValue(wchar_t c)
{
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    return -1;
}

} // namespace Platform
