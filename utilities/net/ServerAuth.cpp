/*
 * Parses the URL with libcurl and judges its lower-cased scheme and host; a failed step ends in a
 * refusal.
 */
#include "utilities/net/ServerAuth.h"

#include "platform/text/TextUtil.h"

#include <curl/curl.h>

#include <memory>

namespace UTILS {
namespace {

struct CUrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string Part(CURLU* u, CURLUPart what)
{
    // Stays null on failure; the empty string then returned matches no scheme or host tested
    // below.
    char* text = nullptr;
    if (curl_url_get(u, what, &text, 0) != CURLUE_OK || !text)
        return std::string();
    const std::string out(text);
    // libcurl allocated this text, so curl_free must release it.
    curl_free(text);
    return Platform::AsciiLower(out);
}

} // namespace

bool MayOfferBasicAuth(const std::string& url, bool throughProxy)
{
    std::unique_ptr<CURLU, CUrlFree> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return false;
    const std::string scheme = Part(u.get(), CURLUPART_SCHEME);
    if (scheme == "https")
        return true;
    if (scheme != "http" || throughProxy)
        return false;
    // The parser keeps the brackets of an IPv6 host, hence "[::1]" in the comparison.
    const std::string host = Part(u.get(), CURLUPART_HOST);
    return host == "127.0.0.1" || host == "[::1]" || host == "localhost";
}

} // namespace UTILS
