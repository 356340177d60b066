/*
 * Builds the proxy record for a transfer and logs at DEBUG which route it allows; the logging only
 * reads the arguments and changes nothing in the record.
 */
#include "transfers/requests/ProxySettings.h"

#include "logging/Logger.h"

namespace {
std::wstring ProxyText(const wchar_t* s)
{
    // Constructing a std::wstring from a null pointer is undefined behaviour, so null is turned
    // into an empty text first.
    return s ? std::wstring(s) : std::wstring();
}
} // namespace

std::unique_ptr<CProxyPolicy> BuildProxyPolicy(int useProxy, int flags, const wchar_t* proxyList,
                                               const wchar_t* bypassList, const wchar_t* userName,
                                               const wchar_t* password, const wchar_t* authType,
                                               const wchar_t* domain)
{
    static CLogger* const logger = new CLogger("CTransferClient"); // never destroyed: a transfer may log at exit
    CLogger& log = *logger;
    if (!useProxy) {
        QVN_LOG(log, DEBUG, L"proxy is not used, only direct connection");
    } else {
        // With both policy flags set only PROXY_POLICY_DATA is logged, while PROXY_NO_DIRECT is
        // tested on its own; the record gets the flags whole either way.
        if (flags & PROXY_POLICY_DATA)
            QVN_LOG(log, DEBUG, L"proxy policy: PROXY_POLICY_DATA");
        else if (flags & PROXY_PRECONFIG_DATA)
            QVN_LOG(log, DEBUG, L"proxy policy: PROXY_PRECONFIG_DATA");
        if (flags & PROXY_NO_DIRECT)
            QVN_LOG(log, DEBUG, L"\t\t\tPROXY_NO_DIRECT");
    }
    return std::make_unique<CProxyPolicy>(useProxy != 0, flags, ProxyText(proxyList), ProxyText(bypassList), ProxyText(userName),
                                          ProxyText(password), ProxyText(authType), ProxyText(domain));
}
