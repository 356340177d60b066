#pragma once
// Which proxy the signed-in user's programs use for a URL, and how it was
// found: a static proxy from the environment (http_proxy, https_proxy,
// no_proxy, either case); else the GNOME proxy settings (a static proxy, a
// PAC script at a URL or in a local file, or auto-detection through WPAD,
// which is the only case that asks DNS for "wpad" hosts). A service reads the
// environment of the user's session and runs gsettings as that user; where
// gsettings or its schema is missing the GNOME settings count as empty.
// PAC scripts run in a child process with resource limits, killed after
// the time limit (5 minutes unless set otherwise).
//
// Debug log: when HKLM "Software\Quorvane\Corrivon" has the value
// "Routescout", every step is appended (UTF-8) to the file of that name in
// the current folder ("Routescout.txt" when the value is empty). Proxy
// credentials never reach the log.
#include "utilities/KitbagApi.h"
#include "utilities/ProxyHelper.h"

#include <functional>
#include <memory>
#include <string>

// Buffers: proxy, bypass and errorText hold UTILS::PROXY_BUFFER_CHARS
// characters; kind, pacUrl and wpadUrl may be null. asApplication is
// non-zero when the caller runs in the user's session. Returns 0 or an
// error code; the error text tells why.
KITBAG_API unsigned long GetProxyServerEx(int asApplication, const wchar_t* url, wchar_t* proxy, wchar_t* bypass,
                                          wchar_t* errorText, int* kind, wchar_t* pacUrl, wchar_t* wpadUrl);
KITBAG_API unsigned long GetProxyServer(int asApplication, const wchar_t* url, wchar_t* proxy, wchar_t* bypass,
                                        wchar_t* errorText);

namespace UTILS {

// The rest is inside the library (and its tests).

// The discovery above behind the proxy helper's interface.
std::shared_ptr<IProxyDiscovery> CreateSystemProxyDiscovery();

// GetProxyServerEx that also tells whose settings named the proxy.
unsigned long GetProxyServerWithSource(int asApplication, const wchar_t* url, wchar_t* proxy, wchar_t* bypass,
                                       wchar_t* errorText, int* kind, wchar_t* pacUrl, wchar_t* wpadUrl,
                                       ProxySource& source);

// Where discovery found a proxy.
enum class ProxyOrigin { Environment, GnomeStatic, PacUrl, LocalPac, Wpad };
// Whose settings those are. Read in this process's own context, its
// environment is machine-wide, and so are root's own GNOME settings (a local
// PAC file only when nobody but root can change or swap it). Whatever is
// read for the signed-in user is theirs; WPAD answers whoever controls the
// network, so it counts as the user's too.
ProxySource ClassifyProxySource(ProxyOrigin origin, bool ownContext, bool asRoot, bool pacFileProtected);

// Process-wide settings of the discovery.
void SetProxyDiscoveryLogCallback(void (*callback)(const wchar_t* message));
void SetPacTimeLimit(int milliseconds);
// The gsettings program ("gsettings" from PATH by default); empty leaves
// the GNOME settings out.
void SetProxySettingsProgram(const std::string& program);
// Reads the debug-log switch again on the next call (it is read once per
// process) and forgets the GNOME settings read in the last seconds.
void ResetProxyDiscoveryState();

// The static proxy that environment variables give for a URL, looked up
// through `env` (lower-case name first, then upper case): the URL scheme's
// proxy, nothing when the host is in no_proxy; for an empty URL both
// protocols ("http=...;https=..." when they differ). `bypass` is no_proxy
// with ";" separators. `any` tells whether a proxy variable is set at all.
using EnvLookup = std::function<std::wstring(const char* lower, const char* upper)>;
void StaticProxyFromEnvironment(const EnvLookup& env, const std::wstring& url, std::wstring& proxy,
                                std::wstring& bypass, bool& any);

// True when the URL's host matches an entry of a "," or ";" separated
// bypass list (the host itself, a domain above it, "*" for all).
bool HostIsBypassed(const std::wstring& url, const std::wstring& list);

// GNOME proxy settings as "gsettings list-recursively org.gnome.system.proxy"
// prints them.
struct CGnomeProxySettings {
    std::wstring mode; // "none", "manual", "auto"
    std::wstring autoConfigUrl;
    std::wstring httpProxy, httpsProxy, socksProxy; // "host:port", credentials included where set
    std::wstring ignoreHosts;                       // ";" separated
};
bool ParseGnomeProxySettings(const std::string& listing, CGnomeProxySettings& settings);

// The local path of a "file:" PAC URL (blanks and "%xx" decoded, a server
// name right after "file://" kept as the first folder); empty when the
// text is no file URL or absolute path.
std::string LocalPacPath(const std::wstring& pacUrl);

} // namespace UTILS
