/*
 * Works out an ordered list of proxies to try for a URL, where an empty entry stands for a direct
 * connection. GetProxy applies the policy, if there is one, then either takes the policy's own
 * list or goes on to GetProxyServerAsList, which asks the current discovery object through the two
 * Discover overloads and splits its answer. Calling again with the same candidate list and
 * directFirst lets discovered proxies follow a direct entry that was returned alone. The helper is
 * one shared instance: its two flags are atomic, and the discovery slot has its own mutex.
 */
#include "utilities/ProxyHelper.h"
#include "utilities/ProxyDiscovery.h"

#include "logging/Logger.h"
#include "platform/registry/Registry.h"
#include "platform/text/TextUtil.h"
#include "platform/text/WinError.h"
#include "portability/BedrockSingleton.h"
#include "utilities/ProxyPolicy.h"
#include "platform/text/UrlRules.h"

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <mutex>

namespace UTILS {
namespace {

using String = IProxyHelper::String;

// Built on first use, so a call made while other static objects are still being constructed finds
// a working logger.
CLogger& ProxyHelperLogger()
{
    static CLogger logger("CProxyHelperImpl");
    return logger;
}

// Handed to the discovery object as its log callback, which brings its messages into this logger
// at DEBUG level.
void LogDiscoveryLine(const wchar_t* message)
{
    QVN_LOG(ProxyHelperLogger(), DEBUG, message);
}

// Log statements here pass the URL through this, so that the log gets the redacted form and not
// the raw one.
std::wstring SafeUrl(const String& url) { return Platform::RedactUrlForLog(url); }

using Sources = std::vector<ProxySource>;

// The same route is never tried twice within one list. `sources`, when
// tracked, stays in step; an entry appended by someone who did not say
// where it came from counts as the user's.
void AppendCandidate(std::vector<String>& candidates, Sources* sources, const String& candidate, ProxySource source)
{
    // A repeated candidate keeps its first position and the source recorded for it then.
    if (std::find(candidates.begin(), candidates.end(), candidate) != candidates.end())
        return;
    // Fills the gap for entries that came without a source. With two candidates already present
    // and sources empty, sources becomes User, User, and the new source then lands at index 2
    // beside its candidate.
    if (sources)
        sources->resize(candidates.size(), ProxySource::User);
    candidates.push_back(candidate);
    if (sources)
        sources->push_back(source);
}

// Pieces of a ";" list; an empty piece names no proxy, and must not turn
// into the direct entry behind the caller's back.
void AppendSeparated(std::vector<String>& candidates, Sources* sources, const String& text, ProxySource source)
{
    size_t start = 0;
    // Text without a separator is one piece, and "a; ;b" yields "a" and "b". After a trailing
    // separator, start equals the text's length, which substr accepts and answers with an empty
    // piece.
    for (;;) {
        const size_t pos = text.find(L';', start);
        const std::wstring piece = Platform::Trim(text.substr(start, pos == String::npos ? String::npos : pos - start));
        if (!piece.empty())
            AppendCandidate(candidates, sources, String(piece), source);
        if (pos == String::npos)
            break;
        start = pos + 1;
    }
}

std::mutex& DiscoveryLock()
{
    static std::mutex lock;
    return lock;
}

// Hold DiscoveryLock while using the returned reference; both users of the slot do so.
std::shared_ptr<IProxyDiscovery>& DiscoverySlot()
{
    static std::shared_ptr<IProxyDiscovery> slot;
    return slot;
}

std::shared_ptr<IProxyDiscovery> CurrentDiscovery()
{
    // The system discovery is created under the lock, so two threads arriving together cannot each
    // install one. An empty slot, whether never filled or set to null by SetDiscovery, is filled
    // here. Returning a shared_ptr copy keeps the object alive for the running call even if the
    // slot is replaced meanwhile.
    std::lock_guard<std::mutex> guard(DiscoveryLock());
    if (!DiscoverySlot())
        DiscoverySlot() = CreateSystemProxyDiscovery();
    return DiscoverySlot();
}

} // namespace

// Construction and destruction are private, so the singleton template, a friend, owns the one
// instance. The overloads taking a Sources pointer do the work; the public ones pass null or drop
// the source.
class CProxyHelperImpl : public IProxyHelper {
public:
    bool GetProxyServer(const String url, String& proxy, String& bypass, String& error, int* kind,
                        String& pacUrl, String& wpadUrl) override;
    int GetProxyServer(wchar_t* url, wchar_t* proxy, wchar_t* bypass, wchar_t* error, int* kind,
                       wchar_t* pacUrl, wchar_t* wpadUrl) override;
    bool GetProxyServerAsList(const String url, std::vector<String>& candidates, String& bypass,
                              bool directFirst, bool noDirect, int* kind, String& pacUrl,
                              String& wpadUrl) override;
    bool GetProxy(const String url, std::vector<String>& candidates, String& bypass,
                  bool& directFirst, int* kind, const CProxyPolicy* policy) override
    {
        return GetProxy(url, candidates, nullptr, bypass, directFirst, kind, policy);
    }
    void SetApplicationType(const wchar_t* applicationId) override;
    bool IsService() override { return m_bIsService.load(); }
    bool IsUsingProxy() override { return m_bUsingProxy.load(); }
    void SetUseProxy() override { m_bUsingProxy.store(true); }
    void SetUseDirect() override { m_bUsingProxy.store(false); }

private:
    friend class CBedrockSingleton<CProxyHelperImpl>;
    friend bool UTILS::GetProxyTracked(const String&, std::vector<String>&, Sources&, String&, bool&, int*,
                                       const CProxyPolicy*);
    CProxyHelperImpl() = default;
    ~CProxyHelperImpl() override = default;

    // The public operations, also telling whose settings named the proxies.
    int Discover(wchar_t* url, wchar_t* proxy, wchar_t* bypass, wchar_t* error, int* kind, wchar_t* pacUrl,
                 wchar_t* wpadUrl, ProxySource& source);
    bool Discover(const String& url, String& proxy, String& bypass, String& error, int* kind, String& pacUrl,
                  String& wpadUrl, ProxySource& source);
    bool GetProxyServerAsList(const String& url, std::vector<String>& candidates, Sources* sources, String& bypass,
                              bool directFirst, bool noDirect, int* kind, String& pacUrl, String& wpadUrl);
    bool GetProxy(const String& url, std::vector<String>& candidates, Sources* sources, String& bypass,
                  bool& directFirst, int* kind, const CProxyPolicy* policy);

    bool GetProxyServerAsList(const String& url, std::vector<String>& candidates, Sources* sources, String& bypass,
                              bool directFirst, bool noDirect, int* kind)
    {
        String pac, wpad;
        return GetProxyServerAsList(url, candidates, sources, bypass, directFirst, noDirect, kind, pac, wpad);
    }

    // Any thread may flip these; the last writer wins.
    std::atomic<bool> m_bIsService{false};
    // False at the start, so without a policy GetProxy begins with a direct connection until
    // SetUseProxy is called.
    std::atomic<bool> m_bUsingProxy{false};
};

IProxyHelper* IProxyHelper::Create() { return &CBedrockSingleton<CProxyHelperImpl>::Instance(); }

void IProxyHelper::SetDiscovery(std::shared_ptr<IProxyDiscovery> discovery)
{
    std::lock_guard<std::mutex> guard(DiscoveryLock());
    DiscoverySlot() = std::move(discovery);
}

void CProxyHelperImpl::SetApplicationType(const wchar_t* applicationId)
{
    // Cleared first, so each early return below leaves the process marked as not a service.
    m_bIsService = false;
    if (!applicationId)
        return;
    const std::wstring keyName = std::wstring(L"AppID\\") + applicationId;
    // Limits the key name to 47 characters plus the terminator. The "AppID\" prefix takes 6, which
    // leaves 41 for the id; a GUID in braces needs 38.
    if (keyName.size() + 1 > 48)
        return;
    Platform::CRegKey key;
    if (Platform::CRegKey::Open(Platform::HKEY_CLASSES_ROOT, keyName, key) != Platform::ERROR_SUCCESS)
        return;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    // Only the presence of the LocalService value counts; its type and data are not looked at.
    if (key.QueryValue(L"LocalService", type, data) == Platform::ERROR_SUCCESS)
        m_bIsService = true;
}

// A friend of the class, because the GetProxy overload that reports sources is private.
bool GetProxyTracked(const String& url, std::vector<String>& candidates, Sources& sources, String& bypass,
                     bool& directFirst, int* kind, const CProxyPolicy* policy)
{
    CProxyHelperImpl& helper = CBedrockSingleton<CProxyHelperImpl>::Instance();
    const bool ok = helper.GetProxy(url, candidates, &sources, bypass, directFirst, kind, policy);
    // Evens out the lengths when GetProxy returned without appending, for instance for a list the
    // caller had already filled, so that sources[i] can be read for each candidates[i].
    sources.resize(candidates.size(), ProxySource::User);
    return ok;
}

int CProxyHelperImpl::GetProxyServer(wchar_t* url, wchar_t* proxy, wchar_t* bypass, wchar_t* error,
                                     int* kind, wchar_t* pacUrl, wchar_t* wpadUrl)
{
    ProxySource source = ProxySource::User;
    return Discover(url, proxy, bypass, error, kind, pacUrl, wpadUrl, source);
}

// The buffer form that really calls the discovery; 0 means success to the string form below. The
// service flag picks the first argument, 0 for a service and 1 otherwise, and is read anew on each
// call.
int CProxyHelperImpl::Discover(wchar_t* url, wchar_t* proxy, wchar_t* bypass, wchar_t* error, int* kind,
                               wchar_t* pacUrl, wchar_t* wpadUrl, ProxySource& source)
{
    const std::shared_ptr<IProxyDiscovery> discovery = CurrentDiscovery();
    discovery->SetLogCallback(&LogDiscoveryLine);
    return static_cast<int>(discovery->GetProxyServerFrom(IsService() ? 0 : 1, url, proxy, bypass, error,
                                                          kind, pacUrl, wpadUrl, source));
}

bool CProxyHelperImpl::GetProxyServer(const String url, String& proxy, String& bypass, String& error,
                                      int* kind, String& pacUrl, String& wpadUrl)
{
    ProxySource source = ProxySource::User;
    return Discover(url, proxy, bypass, error, kind, pacUrl, wpadUrl, source);
}

bool CProxyHelperImpl::Discover(const String& url, String& proxy, String& bypass, String& error, int* kind,
                                String& pacUrl, String& wpadUrl, ProxySource& source)
{
    // One zeroed block is cut into five buffers of PROXY_BUFFER_CHARS each, so an output the
    // discovery leaves alone reads as an empty string.
    std::vector<wchar_t> buffers(5 * PROXY_BUFFER_CHARS, L'\0');
    wchar_t* b[5];
    for (int i = 0; i < 5; ++i)
        b[i] = buffers.data() + i * PROXY_BUFFER_CHARS;
    // The discovery interface takes a writable, zero-terminated URL, hence the copy.
    std::vector<wchar_t> urlCopy(url.begin(), url.end());
    urlCopy.push_back(L'\0');
    // On failure the string outputs keep what the caller passed in, since they are assigned only
    // further down.
    if (Discover(urlCopy.data(), b[0], b[1], b[2], kind, b[3], b[4], source) != 0) {
        QVN_LOG(ProxyHelperLogger(), ERROR, L"failed to retrieve proxy info for url:" << SafeUrl(url));
        return false;
    }
    // Guard against a discovery that filled a buffer to the brim.
    for (auto* p : b)
        p[PROXY_BUFFER_CHARS - 1] = L'\0';
    proxy = b[0];
    bypass = b[1];
    error = b[2];
    pacUrl = b[3];
    wpadUrl = b[4];
    return true;
}

bool CProxyHelperImpl::GetProxyServerAsList(const String url, std::vector<String>& candidates,
                                            String& bypass, bool directFirst, bool noDirect, int* kind,
                                            String& pacUrl, String& wpadUrl)
{
    return GetProxyServerAsList(url, candidates, nullptr, bypass, directFirst, noDirect, kind, pacUrl, wpadUrl);
}

bool CProxyHelperImpl::GetProxyServerAsList(const String& url, std::vector<String>& candidates, Sources* sources,
                                            String& bypass, bool directFirst, bool noDirect, int* kind,
                                            String& pacUrl, String& wpadUrl)
{
    // Direct-first with an empty list returns just the direct entry, without the cost of
    // discovery; bypass, kind and the PAC outputs stay untouched. On the next call the list is no
    // longer empty, so discovery runs and its proxies go behind that entry.
    if (directFirst && candidates.empty() && !noDirect) {
        AppendCandidate(candidates, sources, String(), ProxySource::Machine);
        return true;
    }
    String proxy, error;
    ProxySource source = ProxySource::User;
    if (!Discover(url, proxy, bypass, error, kind, pacUrl, wpadUrl, source))
        return false;
    if (proxy.empty()) {
        QVN_LOG(ProxyHelperLogger(), DEBUG, L"no preconfiged proxy setting for url:" << SafeUrl(url));
    } else if (url.empty()) {
        // Without a URL there is no scheme to choose by, so the setting is passed on whole, even
        // if it is a list.
        AppendCandidate(candidates, sources, proxy, source);
    } else {
        const bool https = url.find(L"https:") != String::npos;
        const std::wstring prefix = https ? L"https=" : L"http=";
        // Per-protocol settings may be split by semicolons or by spaces; a space counts only when
        // no semicolon occurs.
        const wchar_t separator = proxy.find(L';') != String::npos ? L';' : L' ';
        const size_t p = proxy.find(prefix);
        if (p != String::npos) {
            QVN_LOG(ProxyHelperLogger(), DEBUG, L"parsing different proxy servers for different protocols for url:" << SafeUrl(url));
            // For an https URL and "http=a:80;https=b:81", p is 10 and begin 16; no separator
            // follows, so the rest, "b:81", is taken. For an http URL p is 0, and the piece from 5
            // up to the semicolon at 9 is "a:80". "http=" cannot match inside "https=", because of
            // the "s".
            const size_t begin = p + prefix.size();
            const size_t end = proxy.find(separator, begin);
            AppendCandidate(candidates, sources,
                            String(proxy.substr(begin, end == String::npos ? String::npos : end - begin)), source);
        } else if (proxy.find(L'=') != String::npos) {
            // The setting names proxies for other protocols only, so this URL gets none and is
            // reported as direct.
            if (kind)
                *kind = PROXY_TYPE_DIRECT;
        } else if (proxy.find(L';') != String::npos) {
            QVN_LOG(ProxyHelperLogger(), DEBUG, L"parsing multiple preconfiged proxy setting for url:" << SafeUrl(url));
            AppendSeparated(candidates, sources, proxy, source);
        } else {
            AppendCandidate(candidates, sources, proxy, source);
        }
    }
    // Direct as the last resort. If the list already holds a direct entry, AppendCandidate leaves
    // it where it is.
    if (!directFirst && !noDirect)
        AppendCandidate(candidates, sources, String(), ProxySource::Machine);
    return true;
}

bool CProxyHelperImpl::GetProxy(const String& url, std::vector<String>& candidates, Sources* sources,
                                String& bypass, bool& directFirst, int* kind, const CProxyPolicy* policy)
{
    // directFirst is decided only at the start of a list. Later calls keep the caller's value, so
    // the order cannot change halfway through.
    if (candidates.empty()) {
        directFirst = !IsUsingProxy();
        if (policy) {
            if (!policy->GetUseProxy())
                directFirst = true;
            else if (policy->GetPolicyFlags() & PROXY_NO_DIRECT)
                directFirst = false;
        }
    }
    if (!policy)
        return GetProxyServerAsList(url, candidates, sources, bypass, directFirst, false, kind);
    // With proxies switched off by policy, the direct entry is the whole list, and a list that
    // already has entries is left as it is.
    if (!policy->GetUseProxy()) {
        if (!candidates.empty())
            return true;
        AppendCandidate(candidates, sources, String(), ProxySource::Machine);
        bypass.clear();
        return true;
    }
    const int flags = policy->GetPolicyFlags();
    // The policy's list is added in one go, so a non-empty list has nothing more to gain. This
    // test comes before the one for PROXY_PRECONFIG_DATA and therefore also applies when both
    // flags are set.
    if ((flags & PROXY_POLICY_DATA) && !candidates.empty())
        return true;
    const bool noDirect = (flags & PROXY_NO_DIRECT) != 0;
    if (flags & PROXY_PRECONFIG_DATA)
        return GetProxyServerAsList(url, candidates, sources, bypass, directFirst, noDirect, kind);
    if (flags & PROXY_POLICY_DATA) {
        // The direct entry goes in front here or at the end below, never both. For "p1;p2" the
        // result is direct, p1, p2 or p1, p2, direct; with PROXY_NO_DIRECT it is p1, p2.
        if (!noDirect && directFirst)
            AppendCandidate(candidates, sources, String(), ProxySource::Machine);
        const String list(policy->GetProxyList());
        if (list.find(L';') != String::npos)
            QVN_LOG(ProxyHelperLogger(), DEBUG, L"parsing multiple override proxy setting for url:" << SafeUrl(url));
        AppendSeparated(candidates, sources, list, ProxySource::Machine);
        bypass = policy->GetBypassList();
        if (!noDirect && !directFirst)
            AppendCandidate(candidates, sources, String(), ProxySource::Machine);
        return true;
    }
    return GetProxyServerAsList(url, candidates, sources, bypass, directFirst, false, kind);
}

} // namespace UTILS
