#include "utilities/HttpClient.h"

#include "logging/Logger.h"
#include "platform/fs/FileIo.h"
#include "platform/text/TextUtil.h"
#include "platform/text/UrlRules.h"
#include "platform/text/Utf.h"
#include "portability/BaseThread.h"
#include "portability/ThreadUtils.h"
#include "utilities/CertMgr.h"
#include "utilities/ProxyHelper.h"
#include "utilities/ProxyPolicy.h"
#include "utilities/net/CurlPool.h"
#include "utilities/net/ServerAuth.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

std::atomic<int> CHttpClient::m_nTotalTimeOut{7200};

namespace {

using WString = QVN::basic_stringex<wchar_t>;

CLogger& Logger()
{
    static CLogger logger("CHttpClient");
    return logger;
}

std::wstring Safe(const std::wstring& urlOrProxy) { return Platform::RedactUrlForLog(urlOrProxy); }

unsigned char* EmptyBuffer()
{
    auto* p = static_cast<unsigned char*>(std::malloc(1));
    if (p)
        *p = 0;
    return p;
}

unsigned char* CopyText(const std::string& text)
{
    auto* p = static_cast<unsigned char*>(std::malloc(text.size() + 1));
    if (p)
        std::memcpy(p, text.c_str(), text.size() + 1);
    return p;
}

bool HasLineBreak(const std::wstring& s) { return s.find_first_of(std::wstring(L"\r\n\0", 3)) != std::wstring::npos; }

void ReplaceAll(std::string& text, const std::string& from, const std::string& to)
{
    if (from.empty() || from == to)
        return;
    for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
}

// libcurl quotes a proxy or URL it cannot parse whole, credentials included.
void ScrubCredentials(std::string& errorText, const std::wstring& url, const std::wstring& proxy)
{
    for (const std::wstring* text : {&proxy, &url})
        ReplaceAll(errorText, Platform::WideToUtf8(*text), Platform::WideToUtf8(Safe(*text)));
}

bool StartsWithNoCase(const std::wstring& text, const wchar_t* prefix)
{
    const size_t n = std::wcslen(prefix);
    if (text.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        if (Platform::AsciiLower(text[i]) != prefix[i])
            return false;
    }
    return true;
}

// Not root's or our own, or a folder where others can create or rename
// entries (a sticky folder keeps them from replacing ours).
bool ChangeableByOthers(const struct stat& st, bool folder)
{
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return true;
    if ((st.st_mode & 022) == 0)
        return false;
    return !(folder && (st.st_mode & S_ISVTX));
}

// A bundle found protected, as it was then. Once the file and every folder
// above it are root's (or ours) and closed to others, only root (or we)
// could change that: the verdict is kept a while, so that the files of a
// batch resolve the path once rather than each.
struct CProtectedBundle {
    std::mutex lock;
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    timespec ctime{};
    std::chrono::steady_clock::time_point checked;
    bool valid = false;
};

constexpr std::chrono::seconds kProtectedVerdictTime(10);

CProtectedBundle& LastProtected()
{
    static CProtectedBundle* last = new CProtectedBundle; // requests may run at exit
    return *last;
}

bool SameBundle(const CProtectedBundle& last, const std::string& path, const struct stat& st)
{
    return last.valid && last.path == path && last.dev == st.st_dev && last.ino == st.st_ino &&
           last.ctime.tv_sec == st.st_ctim.tv_sec && last.ctime.tv_nsec == st.st_ctim.tv_nsec &&
           std::chrono::steady_clock::now() - last.checked < kProtectedVerdictTime;
}

bool ChainIsProtected(const std::string& path);

// The bundle decides whom TLS trusts: it counts only when nobody but root
// (or this process's user) can replace it or any folder above it.
bool BundleIsProtected(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return true; // nothing to swap; libcurl reports the missing file
    if (!S_ISREG(st.st_mode) || ChangeableByOthers(st, false))
        return false;
    CProtectedBundle& last = LastProtected();
    {
        std::lock_guard<std::mutex> guard(last.lock);
        if (SameBundle(last, path, st))
            return true;
    }
    if (!ChainIsProtected(path))
        return false;
    std::lock_guard<std::mutex> guard(last.lock);
    last.path = path;
    last.dev = st.st_dev;
    last.ino = st.st_ino;
    last.ctime = st.st_ctim;
    last.checked = std::chrono::steady_clock::now();
    last.valid = true;
    return true;
}

// Every folder above the file's real path.
bool ChainIsProtected(const std::string& path)
{
    struct stat st {};
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real)
        return false;
    std::string folder(real);
    std::free(real);
    for (;;) {
        const size_t slash = folder.rfind('/');
        if (slash == std::string::npos)
            return true;
        folder.erase(slash == 0 ? 1 : slash);
        if (::stat(folder.c_str(), &st) != 0 || ChangeableByOthers(st, true))
            return false;
        if (folder == "/")
            return true;
    }
}

// A download to a file reads and writes in pieces this large: a 1 GiB file
// in 2,048 of each, not 65,536 of libcurl's default 16 KiB. Over TLS the
// reads stay one record (16 KiB) each: libcurl 7.88 asks OpenSSL only for
// the rest of the current record (SSL_pending), so records that OpenSSL read
// ahead would sit unseen at the end of a body until the no-progress
// time-out; the writes are still this large.
constexpr std::size_t kFileReceiveBytes = std::size_t(512) << 10;
constexpr std::size_t kFileWriteBytes = std::size_t(512) << 10;

// Enough for libcurl, OpenSSL and the callbacks (some keep 64 KiB buffers).
constexpr std::size_t kDownloadStackBytes = std::size_t(1) << 20;

// Every method but Basic and the old IE flavour of Digest.
constexpr long kProxyAuth = static_cast<long>(CURLAUTH_ANY & ~(CURLAUTH_BASIC | CURLAUTH_DIGEST_IE));
constexpr long kServerAuthWithoutBasic = kProxyAuth;
constexpr long kUserProxyAuth = static_cast<long>(CURLAUTH_DIGEST | CURLAUTH_NTLM);

// The TriggerCallback calls running on this thread, innermost first.
struct CCallbackFrame {
    const CHttpClient* client;
    bool destroyed; // the callback ended its own client
    CCallbackFrame* outer;
};
thread_local CCallbackFrame* t_callbacks = nullptr;

bool InCallbackOf(const CHttpClient* client)
{
    for (const CCallbackFrame* f = t_callbacks; f; f = f->outer) {
        if (f->client == client && !f->destroyed)
            return true;
    }
    return false;
}

struct CListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

class CCertUse {
public:
    CCertUse() : m_mgr(UTILS::ICertMgr::Create()) { m_mgr->AddRef(); }
    ~CCertUse() { m_mgr->Release(); }
    CCertUse(const CCertUse&) = delete;
    CCertUse& operator=(const CCertUse&) = delete;
    UTILS::ICertMgr* operator->() const { return m_mgr; }

private:
    UTILS::ICertMgr* m_mgr;
};

// Each attempt starts without the credentials an earlier one set: a proxy
// gets only what is meant for it. True when credentials were set; `name8`
// and `password8` receive them (empty when none).
bool ApplyProxyCredentials(const CProxyPolicy* policy, CURL* handle, bool withDomain, UTILS::ProxySource source,
                           const std::wstring& proxy, std::string& name8, std::string& password8)
{
    name8.clear();
    password8.clear();
    curl_easy_setopt(handle, CURLOPT_PROXYUSERNAME, static_cast<char*>(nullptr));
    curl_easy_setopt(handle, CURLOPT_PROXYPASSWORD, static_cast<char*>(nullptr));
    // Also for credentials written into the proxy text (the user's own, from
    // their environment or GNOME's "use-authentication"): libcurl would
    // otherwise send them as Basic, readable by anyone on the path. A proxy
    // the signed-in user named gets only the schemes that answer with the
    // credentials in its text: Negotiate and winbind's NTLM would answer
    // with the agent's own identity, root's.
    curl_easy_setopt(handle, CURLOPT_PROXYAUTH,
                     source == UTILS::ProxySource::Machine ? kProxyAuth : kUserProxyAuth);
    if (!policy)
        return false;
    const std::wstring user = policy->GetUserName();
    if (user.empty())
        return false;
    // A proxy the signed-in user named could be a listener of theirs, and
    // Digest or NTLM answers can be cracked offline: the policy's and the
    // stored credentials alike go to machine-wide proxies only.
    if (source != UTILS::ProxySource::Machine) {
        QVN_LOG(Logger(), WARN,
                L"The " << (policy->HasStoredCredentials() ? L"stored" : L"policy's")
                        << L" proxy credentials are not sent to proxy " << Safe(proxy)
                        << L": the signed-in user's settings name it");
        return false;
    }
    const std::wstring domain = policy->GetDomain();
    const std::wstring name = withDomain && !domain.empty() ? domain + L"\\" + user : user;
    name8 = Platform::WideToUtf8(name);
    password8 = Platform::WideToUtf8(policy->GetPassword());
    curl_easy_setopt(handle, CURLOPT_PROXYUSERNAME, name8.c_str());
    curl_easy_setopt(handle, CURLOPT_PROXYPASSWORD, password8.c_str());
    return true;
}

} // namespace

// Where libcurl puts a body or a header text: a growing NUL-terminated
// buffer, or a file descriptor.
struct CHttpClient::CSink {
    unsigned char* m_pData = nullptr;
    std::size_t m_nLength = 0;
    std::size_t m_nCapacity = 0;
    int m_fd = -1;
    std::size_t m_nWritten = 0;     // bytes of the file written to it
    std::size_t m_nWrittenBack = 0; // bytes of the file handed to the disk
    // Bytes for the file not written yet: TLS hands out 16 KiB records,
    // and one write each would cost as many system calls as reads.
    std::unique_ptr<char[]> m_pPending;
    std::size_t m_nPending = 0;
    CHttpClient* m_pClient = nullptr;
    std::size_t m_nLimit = 0; // bytes kept in memory at most; 0 = none
    bool m_bHasDeadline = false;
    std::chrono::steady_clock::time_point m_deadline;
    bool m_bOverLimit = false;
    bool m_bTimedOut = false;

    ~CSink() { std::free(m_pData); }
    bool Init()
    {
        m_pData = EmptyBuffer();
        m_nCapacity = 1;
        return m_pData != nullptr;
    }
    // Each attempt starts from nothing.
    bool Reset()
    {
        m_bOverLimit = m_bTimedOut = false;
        m_nLength = 0;
        m_nWritten = m_nWrittenBack = m_nPending = 0;
        if (m_pData)
            m_pData[0] = 0;
        if (m_fd >= 0)
            return ::ftruncate(m_fd, 0) == 0 && ::lseek(m_fd, 0, SEEK_SET) == 0;
        return true;
    }
    bool Append(const char* data, std::size_t size)
    {
        if (m_fd >= 0) {
            m_nLength += size;
            if (m_nPending == 0 && size >= kFileWriteBytes)
                return WriteOut(data, size);
            if (!m_pPending)
                m_pPending.reset(new (std::nothrow) char[kFileWriteBytes]);
            if (!m_pPending)
                return false;
            while (size > 0) {
                const std::size_t n = std::min(size, kFileWriteBytes - m_nPending);
                std::memcpy(m_pPending.get() + m_nPending, data, n);
                m_nPending += n;
                data += n;
                size -= n;
                if (m_nPending == kFileWriteBytes && !Flush())
                    return false;
            }
            return true;
        }
        if (m_nLength + size + 1 > m_nCapacity) {
            std::size_t capacity = m_nCapacity < 4096 ? 4096 : m_nCapacity;
            while (capacity < m_nLength + size + 1)
                capacity *= 2;
            auto* grown = static_cast<unsigned char*>(std::realloc(m_pData, capacity));
            if (!grown)
                return false;
            m_pData = grown;
            m_nCapacity = capacity;
        }
        std::memcpy(m_pData + m_nLength, data, size);
        m_nLength += size;
        m_pData[m_nLength] = 0;
        return true;
    }
    // Writes what is still held for the file.
    bool Flush()
    {
        const std::size_t n = m_nPending;
        m_nPending = 0;
        return n == 0 || WriteOut(m_pPending.get(), n);
    }
    bool WriteOut(const char* data, std::size_t size)
    {
        if (!Platform::WriteAll(m_fd, data, size))
            return false;
        m_nWritten += size;
        // The file is flushed before anyone is told it is there: start the
        // disk writes while the rest arrives, not all at the end.
        constexpr std::size_t kWriteBackBytes = std::size_t(8) << 20;
        if (m_nWritten - m_nWrittenBack >= kWriteBackBytes) {
            ::sync_file_range(m_fd, static_cast<off_t>(m_nWrittenBack), static_cast<off_t>(m_nWritten - m_nWrittenBack),
                              SYNC_FILE_RANGE_WRITE);
            m_nWrittenBack = m_nWritten;
        }
        return true;
    }
    // A capped answer is no answer: none of it reaches the caller.
    void Discard()
    {
        if (m_fd >= 0)
            return;
        std::free(m_pData);
        m_pData = EmptyBuffer();
        m_nCapacity = m_pData ? 1 : 0;
        m_nLength = 0;
    }
    unsigned char* Take()
    {
        unsigned char* p = m_pData;
        m_pData = nullptr;
        return p ? p : EmptyBuffer();
    }
};

struct CHttpClient::CRequest {
    CHttpClient* m_pClient = nullptr;
    std::wstring m_url;
    const char* m_pBody = nullptr;
    unsigned long m_nBodyLength = 0;
    std::wstring m_path;
};

class CHttpClient::CDownloadThread final : public QVN::ThreadMgr::CBaseThread {
public:
    CDownloadThread(CRequest* request, bool file)
        : CBaseThread(WString(L"DownloadThread")), m_pRequest(request), m_bFile(file),
          m_done(std::make_shared<std::atomic<bool>>(false))
    {
        // A batch runs forty at once, a thread per file: stacks this small
        // are reused from glibc's cache instead of mapped and unmapped each.
        setStackSize(kDownloadStackBytes);
    }
    void Main() override
    {
        // The callback at the end may end the client, which deletes this
        // object: touch nothing of it afterwards.
        CRequest* request = m_pRequest;
        const bool file = m_bFile;
        const std::shared_ptr<std::atomic<bool>> done = m_done;
        m_pRequest = nullptr;
        if (file)
            ThreadedDownloadFile(request);
        else
            ThreadedDownloadText(request);
        done->store(true, std::memory_order_release);
    }
    // Past its callback: a join waits for nothing but the thread's return.
    bool Done() const { return m_done->load(std::memory_order_acquire); }
    bool IsCurrentThread() { return getThreadId() == boost::this_thread::get_id(); }

    CRequest* m_pRequest;
    bool m_bFile;

private:
    std::shared_ptr<std::atomic<bool>> m_done;
};

CHttpClient::CHttpClient() = default;

CHttpClient::~CHttpClient()
{
    // Ended by its own callback: FinishDownload must not touch it afterwards.
    int own = 0;
    for (CCallbackFrame* f = t_callbacks; f; f = f->outer) {
        if (f->client == this && !f->destroyed) {
            f->destroyed = true;
            ++own;
        }
    }
    if (own)
        m_nCallbacksRunning.fetch_sub(own, std::memory_order_acq_rel);
    if (m_pDownloadThread) {
        if (m_pDownloadThread->isJoinable() && !m_pDownloadThread->IsCurrentThread()) {
            CancelDownload();
            m_pDownloadThread->join(0);
        }
        delete m_pDownloadThread;
    }
    // A callback may still run on a thread that was replaced by the request
    // it started; what it may touch must outlive it.
    while (m_nCallbacksRunning.load(std::memory_order_acquire) > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Those threads are past their callbacks now: none may outlive the
    // client unjoined (a thread still ending at the process's exit). Only
    // the thread whose callback ends the client goes on alone, touching
    // nothing of it.
    for (CDownloadThread* thread : m_retiredThreads) {
        if (!thread->IsCurrentThread())
            thread->join(0);
        delete thread;
    }
    ReleaseBuffers();
    delete m_pProxyPolicy;
}

void CHttpClient::JoinRetiredThreads(bool all)
{
    auto keep = m_retiredThreads.begin();
    for (CDownloadThread* thread : m_retiredThreads) {
        if (!thread->IsCurrentThread() && (all || thread->Done())) {
            thread->join(0);
            delete thread;
        } else {
            *keep++ = thread;
        }
    }
    m_retiredThreads.erase(keep, m_retiredThreads.end());
}

int CHttpClient::GetDownloadStatus() const
{
    // The status first: once it is final, the count of running callbacks
    // includes the one for it until that has returned.
    const int status = m_nStatus.load(std::memory_order_acquire);
    if (status != REQUEST_PENDING && m_nCallbacksRunning.load(std::memory_order_acquire) > 0 && !InCallbackOf(this))
        return REQUEST_PENDING;
    return status;
}

void CHttpClient::ReleaseBuffers()
{
    std::free(m_pDownloadedData);
    std::free(m_pHeaderData);
    std::free(m_pErrorData);
    m_pDownloadedData = m_pHeaderData = m_pErrorData = nullptr;
    m_nDownloadedDataLen = 0;
}

void CHttpClient::SetHeader(const std::wstring& name, const std::wstring& value) { m_mapHeaders.emplace(name, value); }
void CHttpClient::SetContentType(const std::wstring& value) { SetHeader(CONTENT_TYPE, value); }

void CHttpClient::SetCredential(const std::wstring& user, const std::wstring& password)
{
    m_csUserName = user;
    m_csPassword = password;
}

void CHttpClient::SetTimeout(unsigned int seconds) { m_nConnectTimeOut = seconds; }
void CHttpClient::SetInBatch(bool inBatch) { m_bInBatch = inBatch; }
void CHttpClient::SetTotalTimeOut(int seconds) { m_nTotalTimeOut.store(seconds); }
void CHttpClient::SetMaxBodySize(std::size_t bytes) { m_nMaxBodyBytes = bytes ? bytes : DEFAULT_MAX_BODY_BYTES; }

void CHttpClient::SetNoProgressTimeout(unsigned int seconds)
{
    m_nNoProgressTimeOut = seconds ? seconds : DEFAULT_NO_PROGRESS_SECONDS;
}

void CHttpClient::SetProxy(CProxyPolicy* policy)
{
    delete m_pProxyPolicy;
    m_pProxyPolicy = nullptr;
    if (policy)
        m_pProxyPolicy = new CProxyPolicy(policy->GetUseProxy(), policy->GetPolicyFlags(), policy->GetProxyList(),
                                          policy->GetBypassList(), policy->GetUserName(), policy->GetPassword(),
                                          policy->GetAuthType(), policy->GetDomain());
}

bool CHttpClient::CancelDownload()
{
    m_bCancelRequested.store(true, std::memory_order_release);
    return true;
}

void CHttpClient::FinishDownload(int status)
{
    // Counted before the status shows, so that no other thread sees it final
    // (and ends the client) while the callback runs.
    m_nCallbacksRunning.fetch_add(1, std::memory_order_acq_rel);
    m_nStatus.store(status, std::memory_order_release);
    struct CScope {
        CCallbackFrame frame;
        std::atomic<int>& running;
        ~CScope()
        {
            t_callbacks = frame.outer;
            // The last touch of the client, unless the callback ended it.
            if (!frame.destroyed)
                running.fetch_sub(1, std::memory_order_acq_rel);
        }
    } scope{{this, false, t_callbacks}, m_nCallbacksRunning};
    t_callbacks = &scope.frame;
    TriggerCallback();
}

void CHttpClient::TriggerCallback() {}

bool CHttpClient::GetPreCfgProxy(WString& url)
{
    int kind = 0;
    return UTILS::GetProxyTracked(url, m_vecProxies, m_vecProxySources, m_csBypass, m_bDirectFirst, &kind,
                                  m_pProxyPolicy);
}

std::size_t CHttpClient::DownloadWriteCallback(char* data, std::size_t size, std::size_t count, void* record)
{
    auto* sink = static_cast<CSink*>(record);
    if (sink->m_pClient->IsCancelRequested())
        return 0;
    if (size != 0 && count > static_cast<std::size_t>(-1) / size)
        return 0;
    const std::size_t n = size * count;
    // Checked here, as the (decoded) bytes arrive: a small compressed answer
    // may inflate without end, faster than libcurl looks at its clock.
    if (sink->m_nLimit != 0 && n > sink->m_nLimit - std::min(sink->m_nLength, sink->m_nLimit)) {
        sink->m_bOverLimit = true;
        return 0;
    }
    if (sink->m_bHasDeadline && std::chrono::steady_clock::now() >= sink->m_deadline) {
        sink->m_bTimedOut = true;
        return 0;
    }
    return sink->Append(data, n) ? n : 0;
}

int CHttpClient::ProgressCallback(void* client, long long, long long, long long, long long)
{
    return static_cast<CHttpClient*>(client)->IsCancelRequested() ? 1 : 0;
}

int CHttpClient::Perform(const std::wstring& url, CSink& body, const char* postBody, unsigned long postLength,
                         CSink& header, std::string& errorText, long& httpStatus)
{
    const std::string url8 = Platform::WideToUtf8(url);
    // Declared before the handle: they must outlive its use, which ends
    // when the lease resets it.
    char errorBuffer[CURL_ERROR_SIZE] = {};
    std::unique_ptr<curl_slist, CListFree> headers;
    std::string proxyUser8, proxyPassword8;
    UTILS::Net::CCurlLease lease;
    CURL* h = lease.Handle();
    if (!h) {
        errorText = "Failed to create the transfer handle";
        QVN_LOG(Logger(), ERROR, L"Http Request to " << Safe(url) << L" is failed with error: " << errorText.c_str());
        return REQUEST_FAILED;
    }
    CCertUse certs;
    const std::string certPath = Platform::WideToUtf8(certs->GetCertPath());
    const bool bundleProtected = BundleIsProtected(certPath);
    // Parsed once per version of the file, for every request of the process.
    std::string trustError;
    const bool trusted = bundleProtected && lease.UseBundle(certPath, trustError);

    curl_easy_setopt(h, CURLOPT_URL, url8.c_str());
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "deflate");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // An HTTPS proxy is trusted on the same terms as a server.
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Connections kept idle across the process (libcurl's default is five,
    // counted over the whole share).
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 32L);
    if (postLength > 0) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, postBody);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postLength));
    }
    std::string user8, password8;
    if (!m_csUserName.empty() && !m_csPassword.empty()) {
        user8 = Platform::WideToUtf8(m_csUserName);
        password8 = Platform::WideToUtf8(m_csPassword);
        curl_easy_setopt(h, CURLOPT_USERNAME, user8.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, password8.c_str());
    }
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // TLS trusts exactly the agent's bundle (set by the lease): neither
    // Debian's built-in bundle nor its certificate folder.

    m_mapHeaders.emplace(L"Connection", L"Keep-Alive");
    m_mapHeaders.emplace(L"Cache-Control", L"no-cache");
    for (const auto& entry : m_mapHeaders) {
        if (HasLineBreak(entry.first) || HasLineBreak(entry.second) || entry.first.empty()) {
            QVN_LOG(Logger(), WARN, L"Header " << Safe(entry.first) << L" is not sent: it holds a line break or is empty");
            continue;
        }
        const std::string line = Platform::WideToUtf8(entry.first + L": " + entry.second);
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (grown) {
            headers.release();
            headers.reset(grown);
        }
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &DownloadWriteCallback);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &DownloadWriteCallback);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &header);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &ProgressCallback);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    // Without a connect time-out of our own, libcurl's (300 s) applies.
    if (m_nConnectTimeOut != 0)
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(m_nConnectTimeOut));
    const int totalTimeOut = m_nTotalTimeOut.load();
    if (totalTimeOut > 0)
        curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(totalTimeOut));
    // A peer that sends nothing at all must not hold the request for ever.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(m_nNoProgressTimeOut));
    if (body.m_fd >= 0)
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kFileReceiveBytes));
    body.m_nLimit = body.m_fd < 0 ? m_nMaxBodyBytes : 0;
    header.m_nLimit = m_nMaxBodyBytes;
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);

    UTILS::IProxyHelper* helper = UTILS::IProxyHelper::Create();
    WString wideUrl(url);
    if (!GetPreCfgProxy(wideUrl)) {
        if (!helper->IsUsingProxy()) {
            errorText = "Failed to retrieve the proxy information";
            return REQUEST_FAILED;
        }
        QVN_LOG(Logger(), ERROR, L"Failed to retrieve the proxy information, retry for direct connection");
        helper->SetUseDirect();
        if (!GetPreCfgProxy(wideUrl)) {
            QVN_LOG(Logger(), ERROR, L"Failed to populate information for direct connection");
            errorText = "Failed to retrieve the proxy information";
            return REQUEST_FAILED;
        }
    }
    if (m_vecProxies.empty()) {
        // Only a policy that forbids the direct route and names no proxy gets here.
        errorText = "No proxy to try and the direct connection is not allowed";
        QVN_LOG(Logger(), ERROR, L"Http Request to " << Safe(url) << L" is failed with error: " << errorText.c_str());
        return REQUEST_FAILED;
    }

    std::size_t index = 0;
    bool withDomain = true;
    bool credentialsSent = false;
    WString proxy;
    for (;;) {
        if (index < m_vecProxies.size())
            proxy = m_vecProxies[index];
        if (IsCancelRequested())
            break;
        if (!proxy.empty()) {
            QVN_LOG(Logger(), DEBUG, L"Trying with Proxy Setting, proxy:" << Safe(proxy) << L" bypass:" << m_csBypass
                                                                       << L" for url:" << Safe(url));
            curl_easy_setopt(h, CURLOPT_PROXY, Platform::WideToUtf8(proxy).c_str());
            const UTILS::ProxySource source =
                index < m_vecProxySources.size() ? m_vecProxySources[index] : UTILS::ProxySource::User;
            credentialsSent =
                ApplyProxyCredentials(m_pProxyPolicy, h, withDomain, source, proxy, proxyUser8, proxyPassword8);
        } else {
            credentialsSent = false;
            proxyUser8.clear();
            proxyPassword8.clear();
            QVN_LOG(Logger(), DEBUG, L"Trying with Direct Connection for url:" << Safe(url));
            curl_easy_setopt(h, CURLOPT_PROXY, "");
        }
        if (!user8.empty()) {
            // The password in the clear goes nowhere a listener could read it.
            const bool basic = UTILS::MayOfferBasicAuth(url8, !proxy.empty());
            if (!basic)
                QVN_LOG(Logger(), DEBUG, L"Basic authentication is not offered to " << Safe(url) << L" over plain http");
            curl_easy_setopt(h, CURLOPT_HTTPAUTH, basic ? static_cast<long>(CURLAUTH_BASIC) : kServerAuthWithoutBasic);
        }
        // A connection (a proxy tunnel, connection-bound authentication)
        // serves only attempts that carry exactly these credentials.
        lease.UseCredentials(user8, password8, proxyUser8, proxyPassword8);
        if (totalTimeOut > 0) {
            body.m_bHasDeadline = header.m_bHasDeadline = true;
            body.m_deadline = header.m_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(totalTimeOut);
        }

        errorText.clear();
        std::memset(errorBuffer, 0, sizeof errorBuffer);
        CURLcode rc = CURLE_OK;
        if (!body.Reset() || !header.Reset()) {
            rc = CURLE_WRITE_ERROR;
            std::strcpy(errorBuffer, "Failed to reset the output file");
        } else if (!bundleProtected && (StartsWithNoCase(url, L"https:") || StartsWithNoCase(proxy, L"https:"))) {
            rc = CURLE_SSL_CACERT_BADFILE;
            std::snprintf(errorBuffer, sizeof errorBuffer,
                          "The certificate bundle %s can be replaced by other users; it is not trusted", certPath.c_str());
        } else if (!trusted && (StartsWithNoCase(url, L"https:") || StartsWithNoCase(proxy, L"https:"))) {
            rc = CURLE_SSL_CACERT_BADFILE;
            std::snprintf(errorBuffer, sizeof errorBuffer, "%s", trustError.c_str());
        } else {
            rc = curl_easy_perform(h);
        }
        errorText = errorBuffer;
        if (errorText.empty() && rc != CURLE_OK)
            errorText = curl_easy_strerror(rc);
        ScrubCredentials(errorText, url, proxy);
        const bool overLimit = body.m_bOverLimit || header.m_bOverLimit;
        if (rc == CURLE_COULDNT_CONNECT)
            errorText = "could not connect to host";
        else if (rc == CURLE_OPERATION_TIMEDOUT || body.m_bTimedOut || header.m_bTimedOut)
            errorText = "operation timeout";
        if (body.m_bOverLimit)
            body.Discard();
        if (header.m_bOverLimit)
            header.Discard();

        long code = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
        if (code == 0) {
            // A proxy that refused the tunnel answered the CONNECT only.
            long connectCode = 0;
            curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connectCode);
            if (connectCode != 0 && connectCode != 200)
                code = connectCode;
        }
        httpStatus = code;
        double lookup = 0, connect = 0;
        curl_easy_getinfo(h, CURLINFO_NAMELOOKUP_TIME, &lookup);
        curl_easy_getinfo(h, CURLINFO_CONNECT_TIME, &connect);
        QVN_LOG(Logger(), DEBUG, L"time in secs, nameLook:" << lookup << L" connect:" << connect);
        QVN_LOG(Logger(), DEBUG, L"Http status code is:" << code << L" for url:" << Safe(url));

        bool ok = false;
        if (code == 504) {
            errorText = "Gateway/proxy operation timeout";
        } else if (code == 404) {
            errorText = "The requested URL does not exist on the server";
        } else if (code == 407) {
            if (credentialsSent && withDomain && !m_pProxyPolicy->GetDomain().empty() && !IsCancelRequested()) {
                withDomain = false;
                QVN_LOG(Logger(), DEBUG, L"Retrying over proxy without domain in credentials");
                continue;
            }
            errorText = "Http Request is failed, credentials required for authenticated proxy";
        } else if (code == 200) {
            ok = rc == CURLE_OK;
        } else if (errorText.empty()) {
            errorText = "Http Request is failed with status code other than 200";
        }
        if (overLimit)
            errorText = "The answer is larger than the limit of " + std::to_string(m_nMaxBodyBytes) + " bytes";
        if (ok)
            break;
        if (IsCancelRequested())
            break;
        QVN_LOG(Logger(), ERROR, L"Http Request to " << Safe(url) << L" is failed with error: "
                                                     << Platform::Utf8ToWide(errorText));
        if (index == 0 && m_bDirectFirst && !GetPreCfgProxy(wideUrl))
            return REQUEST_FAILED;
        if (++index >= m_vecProxies.size())
            return REQUEST_FAILED;
        QVN_LOG(Logger(), INFO, L"Retrying for url:" << Safe(url));
    }
    if (IsCancelRequested()) {
        QVN_LOG(Logger(), INFO, L"Http Request to " << Safe(url) << L" is cancelled");
        if (errorText.empty())
            errorText = "Http Request is cancelled";
        return REQUEST_CANCELLED;
    }
    // A file of a batch: its owner reports the batch once.
    if (body.m_fd >= 0 && m_bInBatch)
        QVN_LOG(Logger(), DEBUG, L"Http Request to " << Safe(url) << L" is successful");
    else
        QVN_LOG(Logger(), INFO, L"Http Request to " << Safe(url) << L" is successful");
    if (!proxy.empty())
        helper->SetUseProxy();
    else
        helper->SetUseDirect();
    return REQUEST_SUCCESSFUL;
}

int CHttpClient::DownloadToMemory(const std::wstring& url, unsigned char** data, unsigned long& length,
                                  const char* body, unsigned long bodyLength, unsigned char** header,
                                  unsigned char** error, long& httpStatus)
{
    CSink bodySink, headerSink;
    bodySink.m_pClient = headerSink.m_pClient = this;
    std::string errorText;
    int result = REQUEST_FAILED;
    if (!bodySink.Init() || !headerSink.Init())
        errorText = "Out of memory";
    else
        result = Perform(url, bodySink, body, bodyLength, headerSink, errorText, httpStatus);
    length = static_cast<unsigned long>(bodySink.m_nLength);
    if (data)
        *data = bodySink.Take();
    if (error)
        *error = CopyText(errorText);
    if (header)
        *header = headerSink.Take();
    return result;
}

int CHttpClient::DownloadToFile(const std::wstring& url, const std::wstring& path)
{
    Platform::ReplaceOptions options;
    options.mode = 0644;
    options.tempSuffix = ".part.XXXXXX";
    options.sync = !m_bInBatch;
    Platform::CReplacementFile file;
    if (!file.Open(Platform::WideToUtf8(path), options)) {
        QVN_LOG(Logger(), ERROR, L"Http Request to " << Safe(url) << L" cannot write " << path << L": "
                                                     << Platform::Utf8ToWide(std::strerror(errno)));
        return REQUEST_FAILED;
    }
    CSink bodySink, headerSink;
    bodySink.m_pClient = headerSink.m_pClient = this;
    bodySink.m_fd = file.Fd();
    std::string errorText;
    long status = 0;
    int result = REQUEST_FAILED;
    if (headerSink.Init())
        result = Perform(url, bodySink, nullptr, 0, headerSink, errorText, status);
    // Anything but a whole download leaves the target as it was.
    if (result == REQUEST_SUCCESSFUL && (!bodySink.Flush() || !file.Commit())) {
        QVN_LOG(Logger(), ERROR, L"Failed to store the download of " << Safe(url) << L" as " << path << L": "
                                                                      << Platform::Utf8ToWide(std::strerror(errno)));
        result = REQUEST_FAILED;
    }
    return result;
}

int CHttpClient::Download(const std::wstring& url, unsigned char** data, unsigned long& length, const char* body,
                          unsigned long bodyLength, unsigned char** header, unsigned char** error, long& httpStatus)
{
    m_bCancelRequested.store(false);
    return DownloadToMemory(url, data, length, body, bodyLength, header, error, httpStatus);
}

int CHttpClient::DownloadFile(const std::wstring& url, const std::wstring& path)
{
    m_bCancelRequested.store(false);
    return DownloadToFile(url, path);
}

void CHttpClient::ThreadedDownloadText(void* record)
{
    std::unique_ptr<CRequest> request(static_cast<CRequest*>(record));
    CHttpClient* client = request->m_pClient;
    int result = REQUEST_FAILED;
    long status = 0;
    try {
        unsigned long length = 0;
        result = client->DownloadToMemory(request->m_url, &client->m_pDownloadedData, length, request->m_pBody,
                                          request->m_nBodyLength, &client->m_pHeaderData, &client->m_pErrorData,
                                          status);
        client->m_nDownloadedDataLen = length;
    } catch (const std::exception& e) {
        QVN_LOG(Logger(), ERROR, L"[Thread:DownloadThread] request failed: " << Platform::Utf8ToWide(e.what()));
    } catch (...) {
        QVN_LOG(Logger(), ERROR, L"[Thread:DownloadThread] request failed with an unknown exception");
    }
    request.reset();
    client->m_nHttpStatusCode.store(status, std::memory_order_release);
    client->FinishDownload(result);
}

void CHttpClient::ThreadedDownloadFile(void* record)
{
    std::unique_ptr<CRequest> request(static_cast<CRequest*>(record));
    CHttpClient* client = request->m_pClient;
    int result = REQUEST_FAILED;
    try {
        result = client->DownloadToFile(request->m_url, request->m_path);
    } catch (const std::exception& e) {
        QVN_LOG(Logger(), ERROR, L"[Thread:DownloadThread] request failed: " << Platform::Utf8ToWide(e.what()));
    } catch (...) {
        QVN_LOG(Logger(), ERROR, L"[Thread:DownloadThread] request failed with an unknown exception");
    }
    request.reset();
    client->FinishDownload(result);
}

void CHttpClient::StartAsync(CRequest* request, bool file)
{
    if (m_pDownloadThread) {
        // The previous request has ended (its status was final); its thread
        // may still be returning from the callback. Started from that
        // callback, it cannot wait for its own thread: joined later.
        if (m_pDownloadThread->IsCurrentThread()) {
            m_retiredThreads.push_back(m_pDownloadThread);
        } else {
            m_pDownloadThread->join(0);
            delete m_pDownloadThread;
        }
        m_pDownloadThread = nullptr;
    }
    // From outside every callback of this client the earlier threads have
    // returned from theirs; inside one, an earlier callback may still wait
    // for this request, so only those past their callbacks are joined.
    JoinRetiredThreads(!InCallbackOf(this));
    ReleaseBuffers();
    m_nHttpStatusCode.store(0);
    m_bCancelRequested.store(false);
    m_nStatus.store(REQUEST_PENDING, std::memory_order_release);
    request->m_pClient = this;
    m_pDownloadThread = new CDownloadThread(request, file);
    bool started = false;
    try {
        started = CBedrockSingleton<QVN::ThreadMgr::CThreadUtils>::Instance().createThread(m_pDownloadThread);
    } catch (...) {
        started = false;
    }
    if (!started) {
        QVN_LOG(Logger(), ERROR, L"Failed to start the download thread for url:" << Safe(request->m_url));
        delete request;
        m_pDownloadThread->m_pRequest = nullptr;
        FinishDownload(REQUEST_FAILED);
    }
}

void CHttpClient::DownloadTextAsync(const std::wstring& url, const char* body, unsigned long bodyLength)
{
    auto* request = new CRequest;
    request->m_url = url;
    request->m_pBody = body;
    request->m_nBodyLength = bodyLength;
    StartAsync(request, false);
}

void CHttpClient::DownloadFileAsync(const std::wstring& url, const std::wstring& path)
{
    auto* request = new CRequest;
    request->m_url = url;
    request->m_path = path;
    StartAsync(request, true);
}
