#pragma once
// One rule for where secrets and manifest files may travel: over https, or
// in clear only to this machine's literal loopback address (a name could
// resolve elsewhere). Also strips user information before a URL is logged.
#include <string>
#include <string_view>

namespace Platform {

// True for https with a host, or for http whose authority is exactly
// 127.0.0.1 or [::1] with an optional numeric port. User information
// ("user:pass@") is refused for http: it makes the host hard to judge.
// The scheme is matched in any case.
bool IsHttpsOrLoopbackHttp(std::string_view url);
bool IsHttpsOrLoopbackHttp(std::wstring_view url);

// The URL with any "user:pass@" dropped from its authority; the rest as it is.
std::string RedactUrlCredentials(std::string_view url);
std::wstring RedactUrlCredentials(std::wstring_view url);

// One URL or proxy text as the HTTP logging shows it: any "user:password@"
// of its authority becomes "***@" (a proxy text may lack the scheme:
// "u:p@proxy:3128" -> "***@proxy:3128"), and the value of each query
// parameter that signs or authorises the request (a secret name as
// Redact.h has it, "sig", "...signature", "...key": X-Amz-Signature,
// X-Amz-Credential, token, sig) becomes kRedactedMask. Other text stays.
std::wstring RedactUrlForLog(std::wstring_view urlOrProxy);

// A document or message with every "scheme://" URL in it redacted as
// RedactUrlForLog does; a URL ends at a blank, a quote, "<" or ">". The
// query separator may be written "&amp;" (markup).
std::wstring RedactUrlsInText(std::wstring_view text);

} // namespace Platform
