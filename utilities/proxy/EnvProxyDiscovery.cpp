// Proxy discovery from the environment (http_proxy, https_proxy, no_proxy).
#include "utilities/ProxyHelper.h"
#include "utilities/ProxyDiscovery.h"

#include "platform/text/TextUtil.h"
#include "platform/text/Utf.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace UTILS {
namespace {

std::wstring Env(const char* lower, const char* upper)
{
    // An empty value counts as unset, so an empty http_proxy still lets HTTP_PROXY through.
    const char* v = std::getenv(lower);
    if (!v || !*v)
        v = std::getenv(upper);
    return v ? Platform::Utf8ToWide(v) : std::wstring();
}

// Host of a URL, lower case, without port, brackets or credentials.
std::wstring HostOf(const std::wstring& url)
{
    size_t start = url.find(L"://");
    start = start == std::wstring::npos ? 0 : start + 3;
    size_t end = url.find_first_of(L"/?#", start);
    std::wstring authority = url.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    // The last @ ends the credentials, since a password may itself contain one.
    const size_t at = authority.rfind(L'@');
    if (at != std::wstring::npos)
        authority.erase(0, at + 1);
    if (!authority.empty() && authority[0] == L'[') {
        const size_t close = authority.find(L']');
        // Inside brackets colons belong to the IPv6 address: [::1]:8080 gives ::1, with the port
        // left behind.
        return Platform::AsciiLower(authority.substr(1, close == std::wstring::npos ? std::wstring::npos : close - 1));
    }
    return Platform::AsciiLower(authority.substr(0, authority.find(L':')));
}

// Checks the comma-separated entries one by one. An entry matches the host itself and names below
// it, and a lone * matches every host.
bool Bypassed(const std::wstring& host, const std::wstring& noProxy)
{
    size_t start = 0;
    for (;;) {
        const size_t pos = noProxy.find(L',', start);
        std::wstring entry = Platform::AsciiLower(
            Platform::Trim(noProxy.substr(start, pos == std::wstring::npos ? std::wstring::npos : pos - start)));
        if (entry == L"*")
            return true;
        // Brackets and port are stripped first; a bare IPv6 address has at least two colons, so
        // the single-colon test below does not take part of it for a port.
        if (!entry.empty() && entry[0] == L'[') {
            entry = entry.substr(1, entry.find(L']') - 1);
        } else if (std::count(entry.begin(), entry.end(), L':') == 1) {
            entry.erase(entry.find(L':'));
        }
        // Afterwards .corp.example, *.corp.example and corp.example are the same entry; a lone dot
        // becomes empty and is skipped.
        while (!entry.empty() && (entry[0] == L'.' || entry[0] == L'*'))
            entry.erase(0, 1);
        if (!entry.empty() && !host.empty()) {
            if (host == entry)
                return true;
            // The character before the suffix has to be a dot. With entry corp.example (12
            // characters), api.corp.example (16) has a dot at index 3 and matches, while
            // mycorp.example has a y at index 1 and does not.
            if (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
                host[host.size() - entry.size() - 1] == L'.')
                return true;
        }
        if (pos == std::wstring::npos)
            return false;
        start = pos + 1;
    }
}

std::wstring ProxyText(std::wstring value)
{
    value = Platform::Trim(value);
    while (!value.empty() && value.back() == L'/')
        value.pop_back();
    return value;
}

// A buffer that is not null must hold PROXY_BUFFER_CHARS characters. Longer text is cut so that
// the terminator still fits.
void Put(wchar_t* buffer, const std::wstring& text)
{
    if (!buffer)
        return;
    const size_t n = std::min(text.size(), PROXY_BUFFER_CHARS - 1);
    std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), buffer);
    buffer[n] = L'\0';
}

} // namespace

void StaticProxyFromEnvironment(const EnvLookup& env, const std::wstring& target, std::wstring& chosen,
                                std::wstring& bypassList, bool& any)
{
    const std::wstring http = ProxyText(env("http_proxy", "HTTP_PROXY"));
    const std::wstring https = ProxyText(env("https_proxy", "HTTPS_PROXY"));
    const std::wstring noProxy = env("no_proxy", "NO_PROXY");
    // Stays true when the target is bypassed below, so a caller can tell an exempt host from a
    // setup without proxies.
    any = !http.empty() || !https.empty();
    chosen.clear();
    if (target.empty()) {
        // Only the settings: both protocols when they differ.
        if (!http.empty() && !https.empty() && http != https)
            chosen = L"http=" + http + L";https=" + https;
        else
            chosen = http.empty() ? https : http;
    } else {
        // Any scheme other than https, or none, gets the http setting; neither setting falls back
        // on the other when it is empty.
        const bool secure = Platform::AsciiLower(target.substr(0, 6)) == L"https:";
        chosen = secure ? https : http;
        if (!chosen.empty() && Bypassed(HostOf(target), noProxy))
            chosen.clear();
    }
    // Semicolons are the separator of the list handed out; HostIsBypassed turns them back into
    // commas for Bypassed.
    bypassList = noProxy;
    std::replace(bypassList.begin(), bypassList.end(), L',', L';');
}

bool HostIsBypassed(const std::wstring& url, const std::wstring& list)
{
    std::wstring commas = list;
    std::replace(commas.begin(), commas.end(), L';', L',');
    return Bypassed(HostOf(url), commas);
}

namespace {

// Answers from the environment alone: the error and PAC buffers come back empty and the return
// value is 0 in each case.
class CEnvProxyDiscovery : public IProxyDiscovery {
public:
    unsigned long GetProxyServerEx(int, const wchar_t* url, wchar_t* proxy, wchar_t* bypass,
                                   wchar_t* errorText, int* kind, wchar_t* pacUrl,
                                   wchar_t* wpadUrl) override
    {
        const std::wstring target = url ? url : L"";
        std::wstring chosen, bypassList;
        bool any = false;
        StaticProxyFromEnvironment(&Env, target, chosen, bypassList, any);
        // An empty choice may also mean that only the other protocol has a proxy, so the bypass
        // list is checked again before this is logged.
        if (chosen.empty() && any && !target.empty() && HostIsBypassed(target, bypassList))
            Log(L"host is in no_proxy, going direct");
        Put(proxy, chosen);
        Put(bypass, bypassList);
        Put(errorText, L"");
        Put(pacUrl, L"");
        Put(wpadUrl, L"");
        if (kind)
            *kind = chosen.empty() ? PROXY_TYPE_DIRECT : PROXY_TYPE_STATIC;
        Log(chosen.empty() ? L"INFO: proxy type: direct/no proxy" : L"INFO: proxy type: static");
        return 0;
    }

    void SetLogCallback(void (*callback)(const wchar_t*)) override { m_callback.store(callback); }
    // This process's own environment.
    unsigned long GetProxyServerFrom(int asApplication, const wchar_t* url, wchar_t* proxy, wchar_t* bypass,
                                     wchar_t* errorText, int* kind, wchar_t* pacUrl, wchar_t* wpadUrl,
                                     ProxySource& source) override
    {
        source = ProxySource::Machine;
        return GetProxyServerEx(asApplication, url, proxy, bypass, errorText, kind, pacUrl, wpadUrl);
    }

private:
    void Log(const wchar_t* line)
    {
        // Loaded once, so a callback reset by another thread between test and call cannot leave a
        // null pointer here.
        if (auto* cb = m_callback.load())
            cb(line);
    }
    std::atomic<void (*)(const wchar_t*)> m_callback{nullptr};
};

} // namespace

std::shared_ptr<IProxyDiscovery> CreateEnvProxyDiscovery() { return std::make_shared<CEnvProxyDiscovery>(); }

} // namespace UTILS
