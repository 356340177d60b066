#pragma once
// The agent's only HTTP transport: GET and POST requests to memory or to a
// file, synchronously or on a "DownloadThread", over libcurl, through the
// proxy candidates of the proxy helper and with TLS verified against the
// certificate manager's bundle.
//
// Safety rules: the peer's certificate and host name are always verified;
// only http and https are spoken; redirects are not followed; a proxy that
// still answers 407 after the credential retry is a failure; credentials
// never reach the log or the error texts; no TLS request relies on a
// certificate bundle that a user other than root (or ours) could replace;
// an HTTPS proxy is verified like a server; Basic credentials go to a
// server only over https (or plain http to this computer itself); proxy
// credentials never go as Basic, and the policy's (its own or the stored
// machine credentials) go only to proxies from machine-wide settings.
//
// Limits: a body kept in memory is capped (DEFAULT_MAX_BODY_BYTES unless
// set), every transfer ends after m_nTotalTimeOut seconds, and one that
// receives nothing for the no-progress time-out is abandoned.
#include "utilities/KitbagApi.h"
#include "logging/StringEx.h"

#include <atomic>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

class CProxyPolicy;
namespace UTILS {
enum class ProxySource : unsigned char;
}

class KITBAG_API CHttpClient {
public:
    static constexpr int REQUEST_SUCCESSFUL = 0;
    static constexpr int REQUEST_CANCELLED = 1;
    static constexpr int REQUEST_PENDING = 2;
    static constexpr int REQUEST_FAILED = 4;

    // Total time-out of every transfer in seconds (none when 0 or less).
    static std::atomic<int> m_nTotalTimeOut;

    // Enough for a manifest of 10,000 files.
    static constexpr std::size_t DEFAULT_MAX_BODY_BYTES = std::size_t(64) << 20;
    static constexpr unsigned int DEFAULT_NO_PROGRESS_SECONDS = 60;

    static constexpr const wchar_t* CONTENT_TYPE = L"Content-Type";
    static constexpr const wchar_t* DEFLATE = L"deflate";
    static constexpr const wchar_t* ACCEPT_ENCODING = L"Accept-Encoding";
    static constexpr const wchar_t* CONTENT_ENCODING = L"Content-Encoding";
    static constexpr const wchar_t* ENCODING = L"chunked";
    static constexpr const wchar_t* GET = L"GET";
    static constexpr const wchar_t* POST = L"POST";
    static constexpr const wchar_t* USER_AGENT = L"User-Agent";

    // The download thread and the record of one asynchronous request stay
    // inside the library.
    class KITBAG_LOCAL CDownloadThread;
    struct KITBAG_LOCAL CRequest;

    CHttpClient();
    // Cancels and waits for an asynchronous request still running.
    virtual ~CHttpClient();
    CHttpClient(const CHttpClient&) = delete;
    CHttpClient& operator=(const CHttpClient&) = delete;

    // One request on the calling thread: a POST when bodyLength > 0, else a
    // GET. *data receives a malloc'd, NUL-terminated body (length without the
    // NUL) that the caller frees, also after a failure; *header likewise when
    // header is not null; *error a malloc'd copy of the last attempt's error
    // text when error is not null. Returns a REQUEST_ status.
    int Download(const std::wstring& url, unsigned char** data, unsigned long& length, const char* body,
                 unsigned long bodyLength, unsigned char** header, unsigned char** error, long& httpStatus);
    // Streams the body into a temporary file beside `path` and renames it
    // onto `path` on success only (mode 0644), flushed to disk first unless
    // the client is in a batch.
    int DownloadFile(const std::wstring& url, const std::wstring& path);
    // The same on a new "DownloadThread"; the status is REQUEST_PENDING until
    // the request ends, then TriggerCallback runs exactly once on that thread.
    // The body must stay valid until then.
    void DownloadTextAsync(const std::wstring& url, const char* body, unsigned long bodyLength);
    void DownloadFileAsync(const std::wstring& url, const std::wstring& path);

    // Other threads see REQUEST_PENDING until TriggerCallback has returned,
    // so a caller may end the client as soon as the status is final; on the
    // callback's own thread the final status shows during the callback.
    int GetDownloadStatus() const;
    bool IsDownloadSuccessful() const { return GetDownloadStatus() == REQUEST_SUCCESSFUL; }
    bool IsDownloadCancelled() const { return GetDownloadStatus() == REQUEST_CANCELLED; }
    bool IsDownloadInProgress() const { return GetDownloadStatus() == REQUEST_PENDING; }
    bool IsDownloadFailed() const { return GetDownloadStatus() == REQUEST_FAILED; }

    // Results of the latest asynchronous text request; read them once the
    // status is no longer REQUEST_PENDING. The client owns the buffers.
    unsigned char* GetDownloadedData() const { return m_pDownloadedData; }
    unsigned long GetDownloadedDataLen() const { return m_nDownloadedDataLen; }
    unsigned char* GetHeaderData() const { return m_pHeaderData; }
    unsigned char* GetErrorData() const { return m_pErrorData; }
    long GetHttpStatusCode() const { return m_nHttpStatusCode.load(std::memory_order_acquire); }

    // A name already present keeps its first value. Names or values holding
    // CR, LF or NUL are never sent.
    void SetHeader(const std::wstring& name, const std::wstring& value);
    void SetContentType(const std::wstring& value);
    void SetCredential(const std::wstring& user, const std::wstring& password);
    // One file of a batch: DownloadFile renames the file into place
    // unflushed and logs its success at DEBUG. The batch's owner flushes
    // the files (Platform::SyncFileSystems) before it tells anyone they are
    // there, and reports the batch once.
    void SetInBatch(bool inBatch);
    // Connect time-out in seconds; 0 keeps libcurl's default (300 s).
    void SetTimeout(unsigned int seconds);
    static void SetTotalTimeOut(int seconds);
    // Most bytes a body (and a header text) kept in memory may have, checked
    // while it arrives (after decoding); a larger answer fails the request.
    // 0 restores DEFAULT_MAX_BODY_BYTES. Downloads to a file have no cap.
    void SetMaxBodySize(std::size_t bytes);
    // A transfer that receives nothing for this many seconds is abandoned
    // ("operation timeout"); 0 restores DEFAULT_NO_PROGRESS_SECONDS.
    void SetNoProgressTimeout(unsigned int seconds);
    // Keeps a private copy (stored machine credentials apply to it).
    void SetProxy(CProxyPolicy* policy);

    // Any thread: ends the current request as REQUEST_CANCELLED as soon as
    // possible. The flag is cleared when the next request starts.
    bool CancelDownload();
    bool IsCancelRequested() const { return m_bCancelRequested.load(std::memory_order_acquire); }

    void FinishDownload(int status);
    virtual void TriggerCallback();

    static void ThreadedDownloadText(void* request);
    static void ThreadedDownloadFile(void* request);

private:
    struct KITBAG_LOCAL CSink;
    KITBAG_LOCAL bool GetPreCfgProxy(QVN::basic_stringex<wchar_t>& url);
    KITBAG_LOCAL int Perform(const std::wstring& url, CSink& body, const char* postBody, unsigned long postLength,
                             CSink& header, std::string& errorText, long& httpStatus);
    KITBAG_LOCAL int DownloadToMemory(const std::wstring& url, unsigned char** data, unsigned long& length,
                                      const char* body, unsigned long bodyLength, unsigned char** header,
                                      unsigned char** error, long& httpStatus);
    KITBAG_LOCAL int DownloadToFile(const std::wstring& url, const std::wstring& path);
    KITBAG_LOCAL void StartAsync(CRequest* request, bool file);
    // Joins the threads of earlier requests (all of them, or those past
    // their callbacks), but the calling one.
    KITBAG_LOCAL void JoinRetiredThreads(bool all);
    KITBAG_LOCAL void ReleaseBuffers();
    KITBAG_LOCAL static std::size_t DownloadWriteCallback(char* data, std::size_t size, std::size_t count,
                                                          void* record);
    KITBAG_LOCAL static int ProgressCallback(void* client, long long, long long, long long, long long);

    std::atomic<bool> m_bCancelRequested{false};
    unsigned int m_nConnectTimeOut = 0;
    std::atomic<int> m_nStatus{REQUEST_SUCCESSFUL};
    std::atomic<long> m_nHttpStatusCode{0};
    unsigned char* m_pHeaderData = nullptr;
    unsigned char* m_pErrorData = nullptr;
    unsigned char* m_pDownloadedData = nullptr;
    unsigned long m_nDownloadedDataLen = 0;
    std::wstring m_csUserName;
    std::wstring m_csPassword;
    std::map<std::wstring, std::wstring> m_mapHeaders;
    CDownloadThread* m_pDownloadThread = nullptr;
    // Threads of earlier requests that started the next one from their
    // callback: joined once they have returned from it.
    std::vector<CDownloadThread*> m_retiredThreads;
    std::vector<QVN::basic_stringex<wchar_t>> m_vecProxies;
    QVN::basic_stringex<wchar_t> m_csBypass;
    CProxyPolicy* m_pProxyPolicy = nullptr;
    bool m_bDirectFirst = false;
    // Whose settings named each entry of m_vecProxies (same order).
    std::vector<UTILS::ProxySource> m_vecProxySources;
    std::size_t m_nMaxBodyBytes = DEFAULT_MAX_BODY_BYTES;
    unsigned int m_nNoProgressTimeOut = DEFAULT_NO_PROGRESS_SECONDS;
    bool m_bInBatch = false;
    // TriggerCallback calls that have not returned yet.
    std::atomic<int> m_nCallbacksRunning{0};
};
