/*
 * Masks everything between the scheme and the last @ of the authority, working by plain text
 * searches.
 */
#include "utilities/net/RedactUrl.h"

namespace UTILS {

std::wstring RedactCredentials(const std::wstring& text)
{
    const size_t scheme = text.find(L"://");
    const size_t start = scheme == std::wstring::npos ? 0 : scheme + 3;
    const size_t end = text.find_first_of(L"/?#", start);
    const size_t authorityEnd = end == std::wstring::npos ? text.size() : end;
    // The last @ before the path counts, so "u:p@q@host" becomes "***@host" with no piece of the
    // password left.
    const size_t at = text.rfind(L'@', authorityEnd == 0 ? 0 : authorityEnd - 1);
    if (at == std::wstring::npos || at < start || at >= authorityEnd)
        return text;
    std::wstring out = text.substr(0, start);
    out += L"***";
    out += text.substr(at);
    return out;
}

} // namespace UTILS
