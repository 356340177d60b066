#include "platform/text/UrlRules.h"

#include <algorithm>

namespace Platform {
namespace {

template <typename Ch>
bool StartsWithNoCase(std::basic_string_view<Ch> text, const char* prefix)
{
    std::size_t i = 0;
    for (; prefix[i] != '\0'; ++i) {
        if (i >= text.size())
            return false;
        Ch c = text[i];
        if (c >= Ch('A') && c <= Ch('Z'))
            c = static_cast<Ch>(c - Ch('A') + Ch('a'));
        if (c != static_cast<Ch>(prefix[i]))
            return false;
    }
    return true;
}

template <typename Ch>
std::size_t AuthorityEnd(std::basic_string_view<Ch> url, std::size_t from)
{
    const Ch stops[] = {Ch('/'), Ch('?'), Ch('#'), Ch(0)};
    const std::size_t end = url.find_first_of(stops, from);
    return end == std::basic_string_view<Ch>::npos ? url.size() : end;
}

template <typename Ch>
bool Equals(std::basic_string_view<Ch> text, const char* ascii)
{
    std::size_t i = 0;
    for (; ascii[i] != '\0'; ++i) {
        if (i >= text.size() || text[i] != static_cast<Ch>(ascii[i]))
            return false;
    }
    return i == text.size();
}

template <typename Ch>
bool IsLoopbackAuthority(std::basic_string_view<Ch> authority)
{
    const std::size_t close = authority.find(Ch(']'));
    const std::size_t hostEnd = close != std::basic_string_view<Ch>::npos
                                    ? close + 1
                                    : std::min(authority.find(Ch(':')), authority.size());
    if (!Equals(authority.substr(0, hostEnd), "127.0.0.1") && !Equals(authority.substr(0, hostEnd), "[::1]"))
        return false;
    std::basic_string_view<Ch> rest = authority.substr(hostEnd);
    if (rest.empty())
        return true;
    if (rest[0] != Ch(':') || rest.size() == 1)
        return false;
    for (std::size_t i = 1; i < rest.size(); ++i) {
        if (rest[i] < Ch('0') || rest[i] > Ch('9'))
            return false;
    }
    return true;
}

template <typename Ch>
bool HasHost(std::basic_string_view<Ch> authority)
{
    const std::size_t at = authority.rfind(Ch('@'));
    if (at != std::basic_string_view<Ch>::npos)
        authority = authority.substr(at + 1);
    return !authority.empty() && authority[0] != Ch(':');
}

template <typename Ch>
bool IsAllowed(std::basic_string_view<Ch> url)
{
    if (StartsWithNoCase(url, "https://")) {
        const std::size_t from = 8;
        return HasHost(url.substr(from, AuthorityEnd(url, from) - from));
    }
    if (StartsWithNoCase(url, "http://")) {
        const std::size_t from = 7;
        return IsLoopbackAuthority(url.substr(from, AuthorityEnd(url, from) - from));
    }
    return false;
}

template <typename Ch>
std::basic_string<Ch> Redact(std::basic_string_view<Ch> url)
{
    const Ch marker[] = {Ch(':'), Ch('/'), Ch('/'), Ch(0)};
    std::size_t from = url.find(marker);
    if (from == std::basic_string_view<Ch>::npos)
        return std::basic_string<Ch>(url);
    from += 3;
    const std::size_t end = AuthorityEnd(url, from);
    // The last "@" ends the user part: a password may hold an unescaped "@".
    const std::size_t at = url.substr(from, end - from).rfind(Ch('@'));
    if (at == std::basic_string_view<Ch>::npos)
        return std::basic_string<Ch>(url);
    std::basic_string<Ch> out(url.substr(0, from));
    out.append(url.substr(from + at + 1));
    return out;
}

} // namespace

bool IsHttpsOrLoopbackHttp(std::string_view url) { return IsAllowed(url); }
bool IsHttpsOrLoopbackHttp(std::wstring_view url) { return IsAllowed(url); }
std::string RedactUrlCredentials(std::string_view url) { return Redact(url); }
std::wstring RedactUrlCredentials(std::wstring_view url) { return Redact(url); }

} // namespace Platform
