#pragma once
// HTTP transfers over the utilities library's CHttpClient: one transfer
// object per request. CHttpClientHelper posts a CPostReqInfo;
// CGetHttpClientHelper downloads the one file record of a transfer request
// (streamed by the HTTP client into a temporary file that is renamed into
// place on success and flushed with the rest of its batch). The HTTP client
// verifies peer and host and follows no redirect. An object that cannot start its transfer ends at once as
// TRANSFER_FAILED (error code 1), so the batch never waits for it.
#include "transfers/transfer/TransferMgr.h"
#include "utilities/HttpClient.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

class CHttpTransferMgr;

// Turns the end of an asynchronous HTTP request into a transfer state and
// the reply values, and tells its callback (on the download thread).
class CCallbackHttpClient : public CHttpClient {
public:
    CCallbackHttpClient();
    ~CCallbackHttpClient() override;
    void TriggerCallback() override;

    CTransferCallback* m_pCallback = nullptr; // not owned
    CRequestInfo* m_pContext = nullptr;       // not owned
};

class CHttpClientHelper : public CTransferCallback {
public:
    CHttpClientHelper(CRequestInfo* request, CHttpTransferMgr* mgr);
    ~CHttpClientHelper() override;
    // Forwards to the manager, records the state, then fires the request's
    // completion signal.
    void OnStateChange(CRequestInfo* request, const TransferValues& values, int state) override;
    virtual bool Start();
    virtual bool Cancel();
    virtual bool IsDone();
    // Once the transfer has ended: ends its client (and joins its thread).
    void EndClient();
    // The file this transfer put into place (unflushed), else empty.
    virtual std::wstring DownloadedFile() const { return std::wstring(); }

protected:
    // Ends the transfer at once without starting anything.
    void Fail(const wchar_t* why);

    std::atomic<int> m_nState;
    CHttpTransferMgr* m_pMgr; // not owned
    std::unique_ptr<CCallbackHttpClient> m_pHttp;
    CRequestInfo* m_pRequest; // not owned
    std::atomic<bool> m_bEnded{false};
};

class CGetHttpClientHelper : public CHttpClientHelper {
public:
    using CHttpClientHelper::CHttpClientHelper;
    bool Start() override;
    std::wstring DownloadedFile() const override;

private:
    std::wstring m_strDst;
};

class CHttpTransferMgr : public CBaseTransferMgr {
public:
    ~CHttpTransferMgr() override;
    void OnStateChange(CRequestInfo* request, const TransferValues& values, int state) override;
    void SetCallback(CTransferCallback* callback) override { m_pCallback = callback; }
    bool Start() override;
    bool IsDone() override;
    bool Cancel() override;
    void CheckStatus() override {}
    // The downloads are renamed into place unflushed: at the job's end (its
    // last batch, or one that did not wholly succeed) one syncfs per file
    // system of their folders makes them all durable, with one INFO line.
    bool MakeDurable() override;

protected:
    bool DoInitialize(CRequestInfo* request) override;
    bool Cleanup() override;

private:
    bool FlushDownloads();

    CTransferCallback* m_pCallback = nullptr; // not owned
    std::vector<std::unique_ptr<CHttpClientHelper>> m_helpers;
    std::vector<std::wstring> m_unflushed; // downloads not flushed yet
};

// Whether Basic credentials may go to the URL: https, or plain http to this
// computer itself. Exposed for the tests.
bool MaySendCredentials(const std::wstring& url);
