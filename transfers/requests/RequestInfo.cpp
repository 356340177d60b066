/*
 * Supplies the base behaviour of a request: it counts notifications between two calls of Release,
 * answers with itself as the response action, and reads the proxy values from an optional policy,
 * giving empty texts without one.
 */
#include "transfers/requests/RequestInfo.h"

#include "logging/Logger.h"
#include "utilities/ProxyPolicy.h"

namespace {
// One logger for the file (a logger follows every new configuration),
// never destroyed: a transfer may still log while the process exits.
CLogger& RequestLog()
{
    static CLogger* logger = new CLogger("CRequestInfo");
    return *logger;
}
} // namespace

CRequestInfo::CRequestInfo() = default;

CRequestInfo::~CRequestInfo()
{
    m_connection.disconnect();
}

void CRequestInfo::Release()
{
    // The count is judged before it is zeroed, so the error line speaks of the use that ends here.
    if (m_nNotifyCount > 1) {
        CLogger& log = RequestLog();
        QVN_LOG(log, ERROR, L"something is wrong here, the SetEvent Count is larger than 1");
    }
    m_nNotifyCount = 0;
}

bool CRequestInfo::HasCredentials()
{
    if (!m_strUserName.empty())
        return true;
    // The proxy's user name counts only while the policy uses a proxy; passwords are not looked
    // at.
    return m_pProxyPolicy && m_pProxyPolicy->GetUseProxy() && !m_pProxyPolicy->GetUserName().empty();
}

CRequestInfo* CRequestInfo::GetResponseAction(const std::wstring&)
{
    return this;
}

void CRequestInfo::CountNotification()
{
    if (++m_nNotifyCount >= 2) {
        CLogger& log = RequestLog();
        QVN_LOG(log, DEBUG, L"sth is wrong, duplicate notification");
    }
}

std::wstring CRequestInfo::GetProxyUserName() const
{
    return m_pProxyPolicy ? m_pProxyPolicy->GetUserName() : std::wstring();
}

std::wstring CRequestInfo::GetProxyPassword() const
{
    return m_pProxyPolicy ? m_pProxyPolicy->GetPassword() : std::wstring();
}

std::wstring CRequestInfo::GetProxyAuthType() const
{
    return m_pProxyPolicy ? m_pProxyPolicy->GetAuthType() : std::wstring();
}
