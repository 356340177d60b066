#pragma once
// Which authentication the HTTP client offers a server; internal to the
// library.
#include <string>

namespace UTILS {

// True when Basic credentials (the password in the clear) may go to the
// server of the URL: over https, or over plain http straight to this
// computer itself (127.0.0.1, ::1, localhost) and not through a proxy. The
// URL is read by libcurl's own parser, so the host judged is the host the
// request goes to; a URL it cannot read gets no Basic credentials.
bool MayOfferBasicAuth(const std::string& url, bool throughProxy);

} // namespace UTILS
