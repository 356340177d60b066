#pragma once
// The ordered list of proxies to try for a URL, the direct connection being
// an entry of its own (the empty text), and the process-wide memory of the
// route that worked last.
#include "utilities/KitbagApi.h"
#include "logging/StringEx.h"

#include <memory>
#include <vector>

class CProxyPolicy;

namespace UTILS {

// Proxy kinds reported by discovery.
constexpr int PROXY_TYPE_DIRECT = 1;
constexpr int PROXY_TYPE_STATIC = 2;
constexpr int PROXY_TYPE_PAC = 4;
constexpr int PROXY_TYPE_WPAD = 8;
constexpr int PROXY_TYPE_LOCAL_PAC = 16;

// Size in characters of each text buffer of GetProxyServerEx.
constexpr size_t PROXY_BUFFER_CHARS = 1024;

// Whose settings named a proxy. Machine: a policy, this process's own
// environment, root's own settings. User: what the signed-in user controls
// (their session environment, their GNOME settings and PAC scripts) and
// WPAD. The policy's proxy credentials, its own or the stored machine
// credentials, go to Machine proxies only.
enum class ProxySource : unsigned char { Machine, User };

// Finds the system's proxy settings for a URL. proxy, bypass and errorText
// are buffers of PROXY_BUFFER_CHARS characters; kind, pacUrl and wpadUrl may
// be null. Returns 0 or a Win32 error code. Inside the library (and its
// tests), like everything of the discovery but GetProxyServer(Ex).
class IProxyDiscovery {
public:
    virtual ~IProxyDiscovery() = default;
    virtual unsigned long GetProxyServerEx(int asApplication, const wchar_t* url, wchar_t* proxy,
                                           wchar_t* bypass, wchar_t* errorText, int* kind,
                                           wchar_t* pacUrl, wchar_t* wpadUrl) = 0;
    // Receives each debug line of the discovery; null switches it off.
    virtual void SetLogCallback(void (*callback)(const wchar_t* message)) = 0;
    // GetProxyServerEx that also tells whose settings named the proxy. A
    // discovery that cannot tell counts as the user's.
    virtual unsigned long GetProxyServerFrom(int asApplication, const wchar_t* url, wchar_t* proxy,
                                             wchar_t* bypass, wchar_t* errorText, int* kind, wchar_t* pacUrl,
                                             wchar_t* wpadUrl, ProxySource& source)
    {
        source = ProxySource::User;
        return GetProxyServerEx(asApplication, url, proxy, bypass, errorText, kind, pacUrl, wpadUrl);
    }
};

// Discovery from the environment: http_proxy, https_proxy and no_proxy, each
// in lower or upper case (lower case wins). A URL whose host matches a
// no_proxy entry (the host itself or a domain above it; "*" matches all)
// gets no proxy. This process's own environment: machine-wide.
std::shared_ptr<IProxyDiscovery> CreateEnvProxyDiscovery();

class KITBAG_API IProxyHelper {
public:
    using String = QVN::basic_stringex<wchar_t>;

    virtual bool GetProxyServer(const String url, String& proxy, String& bypass, String& error,
                                int* kind, String& pacUrl, String& wpadUrl) = 0;
    // Buffers as IProxyDiscovery's.
    virtual int GetProxyServer(wchar_t* url, wchar_t* proxy, wchar_t* bypass, wchar_t* error,
                               int* kind, wchar_t* pacUrl, wchar_t* wpadUrl) = 0;
    virtual bool GetProxyServerAsList(const String url, std::vector<String>& candidates,
                                      String& bypass, bool directFirst, bool noDirect, int* kind,
                                      String& pacUrl, String& wpadUrl) = 0;
    // Appends the candidates for the URL to the caller's list; an entry that
    // is already in the list is not added again.
    virtual bool GetProxy(const String url, std::vector<String>& candidates, String& bypass,
                          bool& directFirst, int* kind, const CProxyPolicy* policy) = 0;
    virtual void SetApplicationType(const wchar_t* applicationId) = 0;
    virtual bool IsService() = 0;
    virtual bool IsUsingProxy() = 0;
    virtual void SetUseProxy() = 0;
    virtual void SetUseDirect() = 0;

    // The process-wide helper; never freed.
    static IProxyHelper* Create();
    // Replaces the discovery of every helper call; null restores the
    // system discovery (environment, GNOME settings, PAC; ProxyDiscovery.h).
    KITBAG_LOCAL static void SetDiscovery(std::shared_ptr<IProxyDiscovery> discovery);

protected:
    virtual ~IProxyHelper() = default;
};

// Inside the library: GetProxy of the process-wide helper that also keeps
// `sources` in step with `candidates`, the source of each entry it appends
// (entries it finds without one count as the user's).
bool GetProxyTracked(const IProxyHelper::String& url, std::vector<IProxyHelper::String>& candidates,
                     std::vector<ProxySource>& sources, IProxyHelper::String& bypass, bool& directFirst, int* kind,
                     const CProxyPolicy* policy);

} // namespace UTILS
