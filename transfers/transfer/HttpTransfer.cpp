#include "transfers/transfer/HttpTransfer.h"

#include "logging/Logger.h"
#include "platform/text/UrlRules.h"
#include "platform/text/Utf.h"
#include "transfers/HAULUtils.h"
#include "transfers/UpdateFile.h"
#include "transfers/requests/PostReqInfo.h"
#include "transfers/transfer/TransferReqInfo.h"
#include "transfers/utils/HAULException.h"
#include "utilities/FileUtils.h"
#include "utilities/FileVersionInfo.h"

#include <algorithm>
#include <cwctype>

namespace {

CLogger s_httpTransferLogger("CHttpTransfer");

std::wstring HttpText(const unsigned char* data)
{
    return data ? Platform::Utf8ToWide(reinterpret_cast<const char*>(data)) : std::wstring();
}

std::wstring ReadUserAgent()
{
    std::wstring agent;
    try {
        boost::shared_ptr<UTILS::IFileVersionInfo> info = UTILS::IFileVersionInfo::Create(1252, 0x0409);
        info->GetVersionInfo(std::wstring());
        agent = info->GetProductName();
        agent += L"/";
        agent += info->GetProdVersion();
    } catch (...) {
        QVN_LOG(s_httpTransferLogger, DEBUG, L"exception during CFileVersionInfo call");
    }
    return agent;
}

// The program's version note does not change while it runs: read once.
const std::wstring& UserAgent()
{
    static const std::wstring agent = ReadUserAgent();
    return agent;
}

} // namespace

bool MaySendCredentials(const std::wstring& url)
{
    return Platform::IsHttpsOrLoopbackHttp(url);
}

CCallbackHttpClient::CCallbackHttpClient()
{
    QVN_LOG(s_httpTransferLogger, TRACE, L"CCallbackHttpClient");
}

CCallbackHttpClient::~CCallbackHttpClient()
{
    QVN_LOG(s_httpTransferLogger, TRACE, L"~CCallbackHttpClient");
}

void CCallbackHttpClient::TriggerCallback()
{
    int state = TRANSFER_FAILED;
    switch (GetDownloadStatus()) {
    case REQUEST_SUCCESSFUL:
        QVN_LOG(s_httpTransferLogger, DEBUG, L"CCallbackHttpClient::Request -  done");
        state = TRANSFER_SUCCESS;
        break;
    case REQUEST_FAILED:
        QVN_LOG(s_httpTransferLogger, ERROR, L"CCallbackHttpClient::Request -  REQUEST_FAILED");
        break;
    case REQUEST_CANCELLED:
        QVN_LOG(s_httpTransferLogger, DEBUG, L"CCallbackHttpClient::Request -  REQUEST_CANCELLED");
        state = TRANSFER_CANCELLED;
        break;
    case REQUEST_PENDING:
        QVN_LOG(s_httpTransferLogger, ERROR, L"CCallbackHttpClient::Request -  REQUEST_PENDING???");
        state = TRANSFER_PENDING;
        break;
    default:
        QVN_LOG(s_httpTransferLogger, ERROR, L"CCallbackHttpClient::Request -  failed - unknown result");
        break;
    }
    TransferValues values;
    values[L"RESPONSE"] = HttpText(GetDownloadedData());
    values[L"HEADER"] = HttpText(GetHeaderData());
    values[L"ERROR"] = HttpText(GetErrorData());
    values[L"STATUS_CODE"] = std::to_wstring(GetHttpStatusCode());
    // Nothing of this object may be touched after the call: the completion
    // it signals lets the transfer thread end the job and delete us.
    if (m_pCallback)
        m_pCallback->OnStateChange(m_pContext, values, state);
}

CHttpClientHelper::CHttpClientHelper(CRequestInfo* request, CHttpTransferMgr* mgr)
    : m_nState(TRANSFER_PENDING), m_pMgr(mgr), m_pHttp(std::make_unique<CCallbackHttpClient>()), m_pRequest(request)
{
    m_pHttp->m_pCallback = this;
    m_pHttp->m_pContext = request;
    m_pHttp->SetTimeout(static_cast<unsigned int>(std::max(0, mgr->GetTimeOut()) / 1000));
    if (request->GetProxyPolicy())
        m_pHttp->SetProxy(request->GetProxyPolicy());
}

CHttpClientHelper::~CHttpClientHelper() = default;

void CHttpClientHelper::OnStateChange(CRequestInfo* request, const TransferValues& values, int state)
{
    if (m_bEnded.exchange(true)) {
        QVN_LOG(s_httpTransferLogger, DEBUG, L"Duplicate Notification");
        return;
    }
    m_pMgr->OnStateChange(request, values, state);
    m_nState = state;
    request->NotifyCompleted();
}

void CHttpClientHelper::Fail(const wchar_t* why)
{
    QVN_LOG(s_httpTransferLogger, ERROR, why << L": the transfer is failed");
    OnStateChange(m_pRequest, TransferValues(), TRANSFER_FAILED);
}

bool CHttpClientHelper::Start()
{
    CPostReqInfo* post = dynamic_cast<CPostReqInfo*>(m_pRequest);
    if (!post) {
        Fail(L"not a post request");
        return true;
    }
    const std::wstring agent = UserAgent();
    if (!agent.empty())
        m_pHttp->SetHeader(CHttpClient::USER_AGENT, agent);
    try {
        m_pHttp->SetContentType(post->GetContentType());
        const char* body = post->GetBodyChar();
        const int length = post->GetBodyLength();
        m_pHttp->DownloadTextAsync(post->GetURL(), body, static_cast<unsigned long>(std::max(0, length)));
    } catch (const CHAULException& e) {
        QVN_LOG(s_httpTransferLogger, ERROR, L"the post body cannot be built: " << e.GetErrorMessage());
        Fail(L"post not started");
    }
    return true;
}

bool CHttpClientHelper::Cancel()
{
    if (m_nState == TRANSFER_PENDING && m_pHttp)
        m_pHttp->CancelDownload();
    return true;
}

void CHttpClientHelper::EndClient()
{
    if (m_bEnded)
        m_pHttp.reset();
}

bool CHttpClientHelper::IsDone()
{
    if (m_bEnded)
        return true;
    const int status = m_pHttp->GetDownloadStatus();
    return status == CHttpClient::REQUEST_SUCCESSFUL || status == CHttpClient::REQUEST_CANCELLED ||
           status == CHttpClient::REQUEST_FAILED;
}

bool CGetHttpClientHelper::Start()
{
    CTransferReqInfo* request = dynamic_cast<CTransferReqInfo*>(m_pRequest);
    CTransferFileInfo* record = request ? request->FirstRecord() : nullptr;
    if (!record) {
        Fail(L"download request without a file record");
        return true;
    }
    const std::wstring& dst = record->m_strDst;
    const size_t slash = dst.find_last_of(L'/');
    if (slash != std::wstring::npos && slash > 0 && !m_pMgr->ConfirmFolder(dst.substr(0, slash))) {
        QVN_LOG(s_httpTransferLogger, ERROR, L"the folder of the file destination cannot be made: " << dst);
        Fail(L"destination folder not made");
        return true;
    }
    if (request->HasCredentials()) {
        std::wstring user = request->GetUserName(), password = request->GetPassword();
        if (!record->m_strUserName.empty() && !record->m_strPassword.empty()) {
            user = record->m_strUserName;
            password = record->m_strPassword;
        }
        // The password would cross the network in the clear; and Basic
        // credentials without a user name are none at all.
        if (!MaySendCredentials(record->m_strSrc))
            QVN_LOG(s_httpTransferLogger, WARN, L"credentials are not sent over plain http to another computer");
        else if (user.empty())
            QVN_LOG(s_httpTransferLogger, WARN, L"credentials without a user name are not sent");
        else
            m_pHttp->SetCredential(user, password);
    }
    m_strDst = dst;
    // The manager flushes the batch's files at once and reports the batch.
    m_pHttp->SetInBatch(true);
    m_pHttp->DownloadFileAsync(record->m_strSrc, dst);
    return true;
}

std::wstring CGetHttpClientHelper::DownloadedFile() const
{
    return m_nState == TRANSFER_SUCCESS ? m_strDst : std::wstring();
}

CHttpTransferMgr::~CHttpTransferMgr()
{
    Uninitialize();
}

void CHttpTransferMgr::OnStateChange(CRequestInfo* request, const TransferValues& values, int state)
{
    if (m_pCallback)
        m_pCallback->OnStateChange(request, values, state);
}

bool CHttpTransferMgr::DoInitialize(CRequestInfo* request)
{
    QVN_LOG(s_httpTransferLogger, TRACE, L"Initialize");
    if (dynamic_cast<CPostReqInfo*>(request)) {
        m_helpers.push_back(std::make_unique<CHttpClientHelper>(request, this));
        AddRequest(request);
    } else if (CTransferReqInfo* download = dynamic_cast<CTransferReqInfo*>(request)) {
        if (download->IsSplit()) {
            for (CTransferReqInfo* child : download->Children()) {
                m_helpers.push_back(std::make_unique<CGetHttpClientHelper>(child, this));
                AddRequest(child);
            }
        } else {
            m_helpers.push_back(std::make_unique<CGetHttpClientHelper>(download, this));
            AddRequest(download);
        }
    } else {
        QVN_LOG(s_httpTransferLogger, ERROR, L"unknown request kind: nothing to transfer");
        SetTotal(0);
        return false;
    }
    SetTotal(static_cast<int>(m_helpers.size()));
    return true;
}

bool CHttpTransferMgr::Start()
{
    for (int i = std::max(0, m_nStart); i < m_nStart + m_nBatch && i < static_cast<int>(m_helpers.size()); ++i) {
        if (!m_helpers[i]->Start())
            return false;
    }
    return true;
}

bool CHttpTransferMgr::MakeDurable()
{
    bool allDone = true;
    for (int i = std::max(0, m_nStart); i < m_nStart + m_nBatch && i < static_cast<int>(m_helpers.size()); ++i) {
        std::wstring file = m_helpers[i]->DownloadedFile();
        if (file.empty())
            allDone = false;
        else
            m_unflushed.push_back(std::move(file));
        // Its thread is joined now, so the next batch's threads reuse the stacks.
        m_helpers[i]->EndClient();
    }
    // Nothing records or reports an HTTP job's batches: only its end needs
    // the files on disk, and a whole batch lets the job go on.
    if (allDone && HasMoreBatches())
        return true;
    return FlushDownloads();
}

bool CHttpTransferMgr::FlushDownloads()
{
    if (m_unflushed.empty())
        return true;
    const size_t count = m_unflushed.size();
    const bool flushed = SyncFoldersOf(m_unflushed);
    m_unflushed.clear();
    if (flushed)
        QVN_LOG(s_httpTransferLogger, INFO, count << L" file(s) downloaded over HTTP and flushed to disk");
    return flushed;
}

bool CHttpTransferMgr::IsDone()
{
    for (auto& helper : m_helpers) {
        if (!helper->IsDone())
            return false;
    }
    return true;
}

bool CHttpTransferMgr::Cancel()
{
    bool all = true;
    for (auto& helper : m_helpers)
        all = helper->Cancel() && all;
    return all;
}

bool CHttpTransferMgr::Cleanup()
{
    // A job that ended between batches (a cancel) leaves nothing unflushed.
    FlushDownloads();
    m_helpers.clear();
    return true;
}
