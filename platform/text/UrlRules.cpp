/*
 * Decides which URLs are acceptable by scheme and host, and removes credentials from URLs, either
 * for further use or for logging. The checks and the plain credential removal are templates shared
 * by narrow and wide text. Log redaction is wide only: RedactUrlsInText finds URLs in running text
 * and passes them to RedactOne, which RedactUrlForLog also uses for a single URL or proxy.
 * AuthorityEnd gives them a common view of where the host part stops.
 */
#include "platform/text/UrlRules.h"

#include "platform/text/Redact.h"

#include <algorithm>
#include <cwctype>

namespace Platform {
namespace {

// Folds only the text, so the prefix must be given in lower case.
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
    // The closing zero ends the list for find_first_of, which reads it as a C string; it is not
    // itself a stop character.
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
    // An IPv6 host holds colons of its own, so a bracket takes precedence over the port colon:
    // "[::1]:80" splits at 5 into "[::1]" and ":80". Without bracket or colon, min turns npos into
    // the full length.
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

bool EndsWithNoCase(std::wstring_view text, std::wstring_view suffix)
{
    if (text.size() < suffix.size())
        return false;
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        wchar_t c = text[text.size() - suffix.size() + i];
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
        if (c != suffix[i])
            return false;
    }
    return true;
}

// Query parameters whose value lets whoever reads it fetch or sign on.
bool IsSecretParameter(std::wstring_view name)
{
    // In a URL copied from HTML, "&amp;" separates parameters; splitting at "&" leaves "amp;" in
    // front of the name.
    if (name.compare(0, 4, L"amp;") == 0)
        name.remove_prefix(4);
    // "sig" must be the entire name, whereas "signature" and "key" also count as endings, as in
    // "apikey".
    return IsSecretName(name) || (name.size() == 3 && EndsWithNoCase(name, L"sig")) ||
           EndsWithNoCase(name, L"signature") || EndsWithNoCase(name, L"key");
}

// `from`: where the authority starts (after "://", or 0 for a proxy text
// without a scheme).
std::wstring RedactOne(std::wstring_view url, std::size_t from)
{
    std::wstring out(url.substr(0, from));
    const std::size_t end = AuthorityEnd(url, from);
    // The last "@" ends the user part: a password may hold an unescaped "@".
    const std::size_t at = url.substr(from, end - from).rfind(L'@');
    if (at == std::wstring_view::npos) {
        out.append(url.substr(from, end - from));
    } else {
        out += L"***";
        // Starts at the "@" itself, so "u:p@h" becomes "***@h" and the log still shows that
        // credentials were present.
        out.append(url.substr(from + at, end - from - at));
    }
    std::wstring_view rest = url.substr(end);
    const std::size_t question = rest.find(L'?');
    const std::size_t hash = rest.find(L'#');
    // A "?" after "#" belongs to the fragment, so there is no query to go through.
    if (question == std::wstring_view::npos || (hash != std::wstring_view::npos && hash < question)) {
        out.append(rest);
        return out;
    }
    out.append(rest.substr(0, question + 1));
    // Without a fragment hash is npos, and min makes the query run to the end.
    const std::size_t queryEnd = std::min(rest.size(), hash);
    std::size_t pos = question + 1;
    // With "?a=1&token=x#f" queryEnd is 12: the first pair is copied, the second becomes
    // "token=********", and "#f" follows after the loop. A pos equal to queryEnd gives an empty
    // last pair, after which next + 1 ends the loop.
    while (pos <= queryEnd) {
        std::size_t next = rest.find(L'&', pos);
        if (next == std::wstring_view::npos || next > queryEnd)
            next = queryEnd;
        const std::wstring_view pair = rest.substr(pos, next - pos);
        const std::size_t eq = pair.find(L'=');
        // A parameter without a value has nothing to hide and stays as it is.
        if (eq != std::wstring_view::npos && eq + 1 < pair.size() && IsSecretParameter(pair.substr(0, eq))) {
            out.append(pair.substr(0, eq + 1));
            out += kRedactedMask;
        } else {
            out.append(pair);
        }
        if (next < queryEnd)
            out += L'&';
        pos = next + 1;
    }
    out.append(rest.substr(queryEnd));
    return out;
}

bool IsSchemeChar(wchar_t c)
{
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'+' ||
           c == L'-' || c == L'.';
}

bool EndsUrl(wchar_t c)
{
    return c == L'"' || c == L'\'' || c == L'<' || c == L'>' || c == L'`' || std::iswspace(static_cast<wint_t>(c)) ||
           c < 0x20;
}

} // namespace

std::wstring RedactUrlForLog(std::wstring_view urlOrProxy)
{
    const std::size_t scheme = urlOrProxy.find(L"://");
    // A proxy text without a scheme is read as an authority from its first character:
    // "u:p@proxy:3128" becomes "***@proxy:3128".
    return RedactOne(urlOrProxy, scheme == std::wstring_view::npos ? 0 : scheme + 3);
}

std::wstring RedactUrlsInText(std::wstring_view text)
{
    std::wstring out;
    out.reserve(text.size());
    std::size_t done = 0;
    for (std::size_t marker = text.find(L"://"); marker != std::wstring_view::npos;
         marker = text.find(L"://", marker + 3)) {
        // This marker lies inside a URL already written, such as one carried in another's query.
        if (marker < done)
            continue;
        std::size_t start = marker;
        // Walks back over the scheme, but not past done, so text already written is not copied
        // twice.
        while (start > done && IsSchemeChar(text[start - 1]))
            --start;
        // Since done stays put, the skipped text is copied with a later piece or by the final
        // append.
        if (start == marker)
            continue; // no scheme: no URL
        std::size_t end = marker + 3;
        while (end < text.size() && !EndsUrl(text[end]))
            ++end;
        out.append(text.substr(done, start - done));
        // RedactOne counts from the start of the piece it gets, hence the subtraction of start.
        out += RedactOne(text.substr(start, end - start), marker + 3 - start);
        done = end;
    }
    out.append(text.substr(done));
    return out;
}

bool IsHttpsOrLoopbackHttp(std::string_view url) { return IsAllowed(url); }
bool IsHttpsOrLoopbackHttp(std::wstring_view url) { return IsAllowed(url); }
std::string RedactUrlCredentials(std::string_view url) { return Redact(url); }
std::wstring RedactUrlCredentials(std::wstring_view url) { return Redact(url); }

} // namespace Platform
