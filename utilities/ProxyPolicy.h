#pragma once
// The proxy settings of one transfer, as the file request manager hands them
// to the HTTP client and the proxy helper.
#include "utilities/KitbagApi.h"

#include <string>

// Bits of CProxyPolicy::m_nPolicyFlags.
constexpr int PROXY_PRECONFIG_DATA = 1; // discover the system's proxy settings
constexpr int PROXY_POLICY_DATA = 2;    // use the record's own proxy and bypass lists
constexpr int PROXY_NO_DIRECT = 4;      // never add the direct connection

class KITBAG_API CProxyPolicy {
public:
    // Stores the values; stored machine credentials, when present, replace
    // user name, password and domain (the domain cut at its first ".").
    CProxyPolicy(bool useProxy, int flags, std::wstring proxyList, std::wstring bypassList,
                 std::wstring userName, std::wstring password, std::wstring authType,
                 std::wstring domain);
    ~CProxyPolicy();

    bool GetUseProxy() const { return m_bUseProxy; }
    int GetPolicyFlags() const { return m_nPolicyFlags; }
    std::wstring GetProxyList() const { return m_csProxyList; }
    std::wstring GetBypassList() const { return m_csBypassList; }
    std::wstring GetUserName() const { return m_csUserName; }
    std::wstring GetPassword() const { return m_csPassword; }
    std::wstring GetAuthType() const { return m_csAuthType; }
    std::wstring GetDomain() const { return m_csDomain; }
    // True when user name, password and domain are the stored machine
    // credentials. Either kind goes only to proxies from machine-wide
    // settings, and never as Basic.
    bool HasStoredCredentials() const { return m_bStoredCredentials; }

private:
    bool m_bUseProxy;
    int m_nPolicyFlags;
    std::wstring m_csProxyList;
    std::wstring m_csBypassList;
    std::wstring m_csUserName;
    std::wstring m_csPassword;
    std::wstring m_csAuthType;
    std::wstring m_csDomain;
    bool m_bStoredCredentials = false;
};
