#pragma once
// What HTTP requests keep between them, process-wide; internal to the
// library. Parsing the trust bundle, a TLS handshake and a TCP connect cost
// far more than a small request, so:
//
// - the bundle is parsed once per version of the file (device, inode, size,
//   times; the content is compared too while the file is so fresh that a
//   rewrite could keep the same times) and handed to every TLS context,
//   server and proxy alike;
// - connections, DNS answers and TLS sessions live in libcurl shares, one
//   per set of credentials, so that a connection (and the proxy tunnel or
//   connection-bound authentication on it) serves only requests that carry
//   the same credentials; a new version of the bundle starts new shares, so
//   no connection or session verified under the old one is reused, and a
//   new connection resumes only a session verified under the current one;
// - easy handles are kept idle between requests and reset before they go
//   back, so no option, credential, header, callback or error buffer of one
//   request reaches the next.
#include <curl/curl.h>

#include <memory>
#include <string>

namespace UTILS {
namespace Net {

struct CTrust;
struct CShare;

class CCurlLease {
public:
    // An idle handle, or a new one; Handle() is null when libcurl cannot make one.
    CCurlLease();
    // Resets the handle and keeps it for the next request.
    ~CCurlLease();
    CCurlLease(const CCurlLease&) = delete;
    CCurlLease& operator=(const CCurlLease&) = delete;

    CURL* Handle() const { return m_handle; }

    // Every TLS handshake of this request trusts exactly the bundle at
    // `path`. False, with libcurl's wording in `error`, when it cannot be
    // read or holds nothing; TLS then fails instead of trusting anything.
    bool UseBundle(const std::string& path, std::string& error);

    // Before each attempt: the connections it may reuse are those of attempts with exactly these server and proxy credentials
    // (empty strings: none).
    void UseCredentials(const std::string& user, const std::string& password, const std::string& proxyUser,
                        const std::string& proxyPassword);

private:
    CURL* m_handle = nullptr;
    std::shared_ptr<CTrust> m_trust;
    std::shared_ptr<CShare> m_share;
};

} // namespace Net
} // namespace UTILS
