// A script's file download: the agent's configured proxy, credentials only
// when both parts are given, and the transfer run on the caller's thread.
#include "Common/HTTPFileProxy.h"

#include "Common/HaulmasterTable.h"
#include "logging/Logger.h"

namespace {

CLogger s_httpFileProxyLogger("CHTTPFileProxy");

} // namespace

CHTTPFileProxy::CHTTPFileProxy() = default;

CHTTPFileProxy::~CHTTPFileProxy() = default;

bool CHTTPFileProxy::Cancel()
{
    m_cancelRequested.store(true);
    return CHAULProxy::Cancel();
}

bool CHTTPFileProxy::Download(const std::wstring& sourceUrl, const std::wstring& destinationPath,
                              const std::wstring& userName, const std::wstring& password)
{
    QVN_TRACER(s_httpFileProxyLogger, "Download");
    if (!Initialize())
        return false;
    SetProxyPolicy(true, 1, L"", L"", L"", L"", L"", L"");

    const CHaulmasterExports& exports = Exports();
    if (!exports.SetSyncFlag) {
        QVN_LOG(s_httpFileProxyLogger, DEBUG, L"Couldn't get the Proc Addr of SetSyncFlag");
        return false;
    }
    if (exports.SetSyncFlag(m_clientId, 1) != 1) {
        QVN_LOG(s_httpFileProxyLogger, DEBUG, L"Download call is failed");
        return false;
    }
    if (!userName.empty() && !password.empty()) {
        if (!exports.SetCredentials) {
            QVN_LOG(s_httpFileProxyLogger, DEBUG, L"couldn't get the Proc Addr of the SetCredentials");
            return false;
        }
        exports.SetCredentials(m_clientId, userName.c_str(), password.c_str());
    }
    if (!exports.DownloadFile) {
        QVN_LOG(s_httpFileProxyLogger, DEBUG, L"couldn't get the Proc Addr of the DownloadFile");
        return false;
    }
    if (exports.DownloadFile(m_clientId, sourceUrl.c_str(), destinationPath.c_str()) != 1) {
        QVN_LOG(s_httpFileProxyLogger, DEBUG, L"DownloadFile call is failed");
        return false;
    }
    // A cancel that came before the transfer was queued did not reach it:
    // stop the queued one and do not run it.
    if (m_cancelRequested.load()) {
        CHAULProxy::Cancel();
        QVN_LOG(s_httpFileProxyLogger, DEBUG, L"the download was cancelled");
        return false;
    }
    if (!RunQueuedJobs())
        return false;
    // The library counts a cancel among its successes, but no file came: a
    // cancel reported as success would tell the script it has the file.
    int status = HAUL_SUCCESS;
    if (m_cancelRequested.load() ||
        (exports.QueryStatus && exports.QueryStatus(m_clientId, &status) == 1 && status == HAUL_CANCEL_SUCCESS)) {
        QVN_LOG(s_httpFileProxyLogger, DEBUG, L"the download was cancelled");
        return false;
    }
    return true;
}
