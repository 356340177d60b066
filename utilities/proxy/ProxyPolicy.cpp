/*
 * Holds the proxy settings of a policy together with the credentials for it, and overwrites the
 * password when the object is destroyed.
 */
#include "utilities/ProxyPolicy.h"

#include "utilities/StoredCredentials.h"

#include <utility>

CProxyPolicy::CProxyPolicy(bool useProxy, int flags, std::wstring proxyList, std::wstring bypassList,
                           std::wstring userName, std::wstring password, std::wstring authType,
                           std::wstring domain)
    : m_bUseProxy(useProxy),
      m_nPolicyFlags(flags),
      m_csProxyList(std::move(proxyList)),
      m_csBypassList(std::move(bypassList)),
      m_csUserName(std::move(userName)),
      m_csPassword(std::move(password)),
      m_csAuthType(std::move(authType)),
      m_csDomain(std::move(domain))
{
    std::wstring storedDomain, storedUser, storedPassword;
    // Stored credentials win over the constructor arguments, and all three are replaced together
    // so that no mixed set arises. The authentication type stays as passed in. If nothing can be
    // read, the arguments remain in force.
    if (ReadStoredProxyCredentials(storedDomain, storedUser, storedPassword)) {
        m_csDomain = std::move(storedDomain);
        m_csUserName = std::move(storedUser);
        m_csPassword = std::move(storedPassword);
        m_bStoredCredentials = true;
    }
}

CProxyPolicy::~CProxyPolicy()
{
    // The password should not linger in freed memory.
    for (auto& c : m_csPassword)
        const_cast<volatile wchar_t&>(c) = L'\0';
}
