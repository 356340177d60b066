// The service's worker: one thread, one libcurl multi handle, a share of
// DNS answers, TLS sessions and connections, at most MAX_TRANSFERS files
// moving at once (one file per job at a time).
#include "transfers/bgservice/BgCore.h"

#include "logging/Logger.h"
#include "platform/fs/FileIo.h"
#include "platform/text/TextUtil.h"
#include "platform/text/UrlRules.h"
#include "platform/text/Utf.h"
#include "utilities/CertMgr.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

CLogger s_bgWorkerLogger("CBgTransferService");

constexpr unsigned long long SAVE_EVERY_BYTES = 8ULL << 20;
constexpr long BUFFER_BYTES = 256 * 1024;
constexpr int IDLE_WAIT_MS = 24 * 3600 * 1000;
// A finished file this large starts its write-back at once (sync_file_range);
// a smaller one is left to the flush of its job's end.
constexpr unsigned long long kEarlyWriteBackBytes = 1ULL << 20;
// A proxy is never offered Basic over plain http: the password would
// travel in the clear.
constexpr long kProxyAuthWithoutBasic = static_cast<long>(CURLAUTH_ANY & ~(CURLAUTH_BASIC | CURLAUTH_DIGEST_IE));

std::wstring W(const std::string& s) { return Platform::Utf8ToWide(s); }

// The bundle decides whom TLS trusts: one that others could replace is not used.
bool BundleIsProtected(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == ::geteuid()) &&
           (st.st_mode & 022) == 0;
}

std::string FirstProxy(const std::wstring& list)
{
    const std::string text = Platform::WideToUtf8(list);
    const std::size_t a = text.find_first_not_of(" ;\t");
    if (a == std::string::npos)
        return std::string();
    return text.substr(a, text.find_first_of(" ;\t", a) - a);
}

std::string BypassList(const std::wstring& list)
{
    std::string text = Platform::WideToUtf8(list);
    std::replace(text.begin(), text.end(), ';', ',');
    std::replace(text.begin(), text.end(), ' ', ',');
    return text;
}

// Basic goes to a server only over https, or plain http straight to this
// computer.
bool MayOfferBasic(const std::string& url, bool throughProxy)
{
    CURLU* u = curl_url();
    if (!u)
        return false;
    bool ok = false;
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        const std::string s = Platform::AsciiLower(scheme), h = Platform::AsciiLower(host);
        ok = s == "https" || (s == "http" && !throughProxy && (h == "127.0.0.1" || h == "[::1]" || h == "localhost"));
    }
    curl_free(scheme);
    curl_free(host);
    curl_url_cleanup(u);
    return ok;
}

long AuthFor(BgAuthScheme scheme)
{
    switch (scheme) {
    case BgAuthScheme::Digest: return static_cast<long>(CURLAUTH_DIGEST);
    case BgAuthScheme::NTLM: return static_cast<long>(CURLAUTH_NTLM);
    case BgAuthScheme::Basic: break;
    }
    return static_cast<long>(CURLAUTH_BASIC);
}

} // namespace

bool BgNet::HasUserInfo(const std::wstring& url)
{
    const std::size_t scheme = url.find(L"://");
    const std::size_t start = scheme == std::wstring::npos ? 0 : scheme + 3;
    const std::size_t end = url.find_first_of(L"/?#", start);
    const std::size_t at = url.rfind(L'@', end == std::wstring::npos ? std::wstring::npos : end);
    return at != std::wstring::npos && at >= start;
}

struct CBgTransfer {
    ~CBgTransfer()
    {
        if (m_easy)
            curl_easy_cleanup(m_easy);
        if (m_headers)
            curl_slist_free_all(m_headers);
        if (m_fd >= 0)
            ::close(m_fd);
    }

    static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* self);
    bool StartBody();

    std::shared_ptr<CBgJobImpl> m_job;
    std::size_t m_index = 0;
    CURL* m_easy = nullptr;
    curl_slist* m_headers = nullptr;
    int m_fd = -1;
    std::string m_part;
    std::string m_url8, m_proxy8, m_bypass8, m_cert8;
    CBgJobImpl::CCredential m_server, m_proxy;
    char m_errorBuffer[CURL_ERROR_SIZE] = {};

    unsigned long long m_offset = 0; // what the ".part" held when asked with a range
    unsigned long long m_pos = 0;    // where the next byte goes
    unsigned long long m_savedAt = 0;
    long m_status = 0;
    long long m_contentLength = -1;
    std::string m_etag, m_lastModified, m_contentRange;
    bool m_bodyStarted = false;
    bool m_discard = false;
    bool m_writeFailed = false;
    int m_writeErrno = 0;
    bool m_restart = false;      // the answer does not fit the ".part": start over
    bool m_newValidator = false; // m_validator is to be kept
    std::string m_validator;
    unsigned long long m_total = 0;
    bool m_totalKnown = false;
};

std::size_t CBgTransfer::OnHeader(char* data, std::size_t size, std::size_t count, void* self)
{
    CBgTransfer& t = *static_cast<CBgTransfer*>(self);
    const std::size_t n = size * count;
    const std::string line(data, n);
    if (line.compare(0, 5, "HTTP/") == 0) {
        // Each answer (a 100, a proxy's 200 to CONNECT, an auth round) starts afresh.
        const std::size_t sp = line.find(' ');
        t.m_status = sp == std::string::npos ? 0 : std::strtol(line.c_str() + sp + 1, nullptr, 10);
        t.m_etag.clear();
        t.m_lastModified.clear();
        t.m_contentRange.clear();
        t.m_contentLength = -1;
        return n;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos)
        return n;
    const std::string name = Platform::AsciiLower(Platform::Trim(line.substr(0, colon)));
    const std::string value = Platform::Trim(line.substr(colon + 1));
    if (name == "etag")
        t.m_etag = value;
    else if (name == "last-modified")
        t.m_lastModified = value;
    else if (name == "content-range")
        t.m_contentRange = value;
    else if (name == "content-length") {
        char* end = nullptr;
        const long long length = std::strtoll(value.c_str(), &end, 10);
        t.m_contentLength = end && *end == '\0' && length >= 0 ? length : -1;
    }
    return n;
}

// The first body byte of the final answer decides what the ".part" gets:
// 206 appends at the offset asked for, 200 starts the file over, anything
// else is read and dropped.
bool CBgTransfer::StartBody()
{
    m_bodyStarted = true;
    if (m_status == 206) {
        unsigned long long first = 0, last = 0, total = 0;
        if (std::sscanf(m_contentRange.c_str(), "bytes %llu-%llu/%llu", &first, &last, &total) != 3 ||
            first != m_offset || last < first) {
            m_restart = true;
            return false;
        }
        m_pos = m_offset;
        m_total = total;
        m_totalKnown = true;
        return true;
    }
    if (m_status == 200) {
        if (::ftruncate(m_fd, 0) != 0) {
            m_writeFailed = true;
            m_writeErrno = errno;
            return false;
        }
        m_pos = 0;
        m_offset = 0;
        // Only a strong validator may come back in If-Range.
        m_validator = !m_etag.empty() && m_etag.compare(0, 2, "W/") != 0 ? m_etag : m_lastModified;
        m_newValidator = true;
        m_totalKnown = m_contentLength >= 0;
        m_total = m_totalKnown ? static_cast<unsigned long long>(m_contentLength) : 0;
        return true;
    }
    m_discard = true;
    return true;
}

std::size_t CBgTransfer::OnBody(char* data, std::size_t size, std::size_t count, void* self)
{
    CBgTransfer& t = *static_cast<CBgTransfer*>(self);
    const std::size_t n = size * count;
    if (!t.m_bodyStarted && !t.StartBody())
        return 0;
    if (t.m_discard)
        return n;
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = ::pwrite(t.m_fd, data + done, n - done, static_cast<off_t>(t.m_pos + done));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            t.m_writeFailed = true;
            t.m_writeErrno = w < 0 ? errno : EIO;
            return 0;
        }
        done += static_cast<std::size_t>(w);
    }
    t.m_pos += n;
    return n;
}

// ---- start and stop ----

bool CBgCore::Start(std::string& why)
{
    if (!BgStore::PrepareFolder(m_folder, why))
        return false;
    for (CBgJobRecord& record : BgStore::LoadAll(m_folder)) {
        if (record.m_state == BgJobState::Acknowledged || record.m_state == BgJobState::Cancelled) {
            BgStore::Remove(m_folder, record.m_id);
            continue;
        }
        // Its owner resumes it once it has set the credentials again.
        if (record.m_state == BgJobState::Queued || record.m_state == BgJobState::Transferring)
            record.m_state = BgJobState::Suspended;
        const std::string key = BgStore::IdToHex(record.m_id);
        m_jobs[key] = std::make_shared<CBgJobImpl>(weak_from_this(), std::move(record));
    }
    m_multi = curl_multi_init();
    m_share = curl_share_init();
    if (!m_multi || !m_share) {
        why = "libcurl cannot make its handles";
        return false;
    }
    // Only the worker uses the share, so it needs no locks.
    curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_multi_setopt(m_multi, CURLMOPT_MAXCONNECTS, static_cast<long>(IBgTransferService::MAX_TRANSFERS));
    // The worker holds the core until its loop has ended: a notification
    // may end the service on the worker itself. Assigned under the lock the
    // loop takes first, so the worker sees its own handle.
    std::lock_guard<std::mutex> lock(m_lock);
    m_worker = std::thread([self = shared_from_this()] { self->Run(); });
    return true;
}

void CBgCore::Stop()
{
    if (m_worker.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_stop = true;
            Wake();
        }
        if (m_worker.get_id() == std::this_thread::get_id()) {
            // Ended from a notification: the loop stops after it, and the
            // handles go with the core once the worker lets go of it.
            m_worker.detach();
            return;
        }
        m_worker.join();
    }
    // Job calls on other threads wake the worker under the lock.
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_multi) {
        curl_multi_cleanup(m_multi);
        m_multi = nullptr;
    }
    if (m_share) {
        curl_share_cleanup(m_share);
        m_share = nullptr;
    }
}

// Under m_lock.
void CBgCore::Wake()
{
    m_changed = true;
    if (m_multi)
        curl_multi_wakeup(m_multi);
}

// ---- the loop ----

void CBgCore::Run()
{
    std::vector<std::unique_ptr<CBgTransfer>> active;
    std::vector<CEvent> events;
    auto fire = [&events] {
        for (const CEvent& e : events)
            e.m_job->Notify(e.m_bTransferred, e.m_error);
        events.clear();
    };
    bool retryPending = false;
    BgClock::time_point nextScan{}, nextSync{};
    while (!m_stop) {
        // Slots are looked at when something changed or a retry may be due,
        // progress taken over a few times a second: with 40 busy transfers
        // the loop turns thousands of times a second.
        const BgClock::time_point now = BgClock::now();
        if (m_changed.exchange(false) || (retryPending && now >= nextScan)) {
            nextScan = now + std::chrono::milliseconds(50);
            std::lock_guard<std::mutex> lock(m_lock);
            DropStopped(active);
            FillSlots(active, events);
            retryPending = false;
            for (const auto& entry : m_jobs)
                retryPending = retryPending || (entry.second->m_record.m_state == BgJobState::Queued &&
                                                !entry.second->m_bActive);
        }
        fire();
        int running = 0;
        curl_multi_perform(m_multi, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m_multi, &left)) {
            if (msg->msg != CURLMSG_DONE)
                continue;
            const auto found = std::find_if(active.begin(), active.end(),
                                            [&](const auto& t) { return t->m_easy == msg->easy_handle; });
            if (found == active.end())
                continue;
            std::unique_ptr<CBgTransfer> transfer = std::move(*found);
            active.erase(found);
            const CURLcode result = msg->data.result;
            curl_multi_remove_handle(m_multi, transfer->m_easy);
            std::lock_guard<std::mutex> lock(m_lock);
            Finish(std::move(transfer), result, events);
            m_changed = true;
        }
        // A new validator is kept at once: without it nothing resumes.
        const bool newValidator =
            std::any_of(active.begin(), active.end(), [](const auto& t) { return t->m_newValidator; });
        if (newValidator || BgClock::now() >= nextSync) {
            nextSync = BgClock::now() + std::chrono::milliseconds(100);
            std::lock_guard<std::mutex> lock(m_lock);
            SyncProgress(active);
        }
        fire();
        // A finished file frees a slot (or moves its job to its next
        // file): look at the slots again at once rather than after the wait.
        if (active.empty()) {
            // Idle: the folders held for the files are let go.
            std::lock_guard<std::mutex> lock(m_lock);
            if (!m_changed)
                ForgetFoldersLocked();
        }
        // Idle, the worker sleeps until a job call or Stop wakes it
        // (curl_multi_wakeup): nothing else is due.
        const int waitMs = m_changed ? 0 : (retryPending ? 50 : (active.empty() ? IDLE_WAIT_MS : 1000));
        curl_multi_poll(m_multi, nullptr, 0, waitMs, nullptr);
    }
    std::lock_guard<std::mutex> lock(m_lock);
    SyncProgress(active);
    for (std::unique_ptr<CBgTransfer>& t : active) {
        curl_multi_remove_handle(m_multi, t->m_easy);
        t->m_job->m_bActive = false;
        if (t->m_job->m_record.m_state == BgJobState::Transferring)
            t->m_job->m_record.m_state = BgJobState::Queued;
        SaveLocked(*t->m_job);
    }
    active.clear();
}

void CBgCore::SyncProgress(std::vector<std::unique_ptr<CBgTransfer>>& active)
{
    for (std::unique_ptr<CBgTransfer>& t : active) {
        if (TakeProgress(*t))
            SaveLocked(*t->m_job);
    }
}

bool CBgCore::TakeProgress(CBgTransfer& t)
{
    CBgJobImpl& job = *t.m_job;
    if (job.m_bForgotten)
        return false;
    CBgFileState& file = job.m_record.m_files[t.m_index];
    bool save = false;
    if (t.m_newValidator) {
        file.m_strValidator = t.m_validator;
        t.m_newValidator = false;
        save = true;
    }
    if (t.m_bodyStarted && !t.m_discard) {
        if (t.m_pos != file.m_nBytesDone)
            job.m_lastProgress = BgClock::now();
        file.m_nBytesDone = t.m_pos;
        file.m_nBytesTotal = t.m_total;
        file.m_bTotalKnown = t.m_totalKnown;
    }
    if (t.m_pos >= t.m_savedAt + SAVE_EVERY_BYTES) {
        t.m_savedAt = t.m_pos;
        save = true;
    }
    return save;
}

void CBgCore::DropStopped(std::vector<std::unique_ptr<CBgTransfer>>& active)
{
    SyncProgress(active);
    for (auto it = active.begin(); it != active.end();) {
        CBgJobImpl& job = *(*it)->m_job;
        if (!job.m_bForgotten && job.m_record.m_state == BgJobState::Transferring) {
            ++it;
            continue;
        }
        curl_multi_remove_handle(m_multi, (*it)->m_easy);
        job.m_bActive = false;
        SaveLocked(job);
        it = active.erase(it);
    }
}

void CBgCore::FillSlots(std::vector<std::unique_ptr<CBgTransfer>>& active, std::vector<CEvent>& events)
{
    if (active.size() >= static_cast<std::size_t>(IBgTransferService::MAX_TRANSFERS))
        return;
    const BgClock::time_point now = BgClock::now();
    std::vector<std::shared_ptr<CBgJobImpl>> ready;
    for (const auto& entry : m_jobs) {
        const CBgJobImpl& job = *entry.second;
        if (job.m_record.m_state == BgJobState::Queued && !job.m_bActive && job.m_retryAt <= now)
            ready.push_back(entry.second);
    }
    // Foreground jobs take the free slots first; then the order of queueing.
    std::sort(ready.begin(), ready.end(), [](const auto& a, const auto& b) {
        if (a->m_record.m_priority != b->m_record.m_priority)
            return a->m_record.m_priority == BgPriority::Foreground;
        return a->m_nQueueSeq < b->m_nQueueSeq;
    });
    for (const std::shared_ptr<CBgJobImpl>& job : ready) {
        if (active.size() >= static_cast<std::size_t>(IBgTransferService::MAX_TRANSFERS))
            return;
        std::unique_ptr<CBgTransfer> t = StartLocked(job, events);
        if (t)
            active.push_back(std::move(t));
    }
}

// ---- one file ----

bool CBgCore::OpenPart(CBgTransfer& t, const CBgFileState& file, CBgError& error)
{
    const std::string target = Platform::WideToUtf8(file.m_strLocalPath);
    const std::string folder = Platform::WideToUtf8(file.m_strFolder);
    std::string why;
    error.m_class = BgErrorClass::LocalFile;
    if (!BgNet::IsPlainlyInsideFolder(target, folder, why)) {
        error.m_strText = L"the local path is refused: " + W(why);
        return false;
    }
    // The folders made and the file opened through descriptors, so a link
    // planted on the way cannot lead the write elsewhere; the folder is
    // walked once for all the files that go into it.
    const std::string parent = target.substr(0, target.rfind('/'));
    std::string leaf;
    const int dir = TargetFolderLocked(target, folder, true, leaf, why);
    if (dir < 0) {
        error.m_strText = (why.compare(0, 8, "outside ") == 0 || why.find(" is not a folder") != std::string::npos)
                              ? L"the local path is refused: " + W(why)
                              : L"cannot create the folder " + W(parent) + L": " + W(why);
        return false;
    }
    t.m_part = target + ".part";
    // Never through a link, never blocking on a FIFO someone left there.
    t.m_fd = ::openat(dir, (leaf + ".part").c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    struct stat st {};
    if (t.m_fd < 0 || ::fstat(t.m_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int e = t.m_fd < 0 ? errno : EINVAL;
        error.m_strText = L"cannot open " + W(t.m_part) + L": " +
                          (e == ELOOP ? std::wstring(L"it is a link") : W(std::strerror(e)));
        return false;
    }
    // A hard link someone left there would have its other name overwritten.
    if (st.st_nlink != 1 || st.st_uid != ::geteuid()) {
        error.m_strText = L"cannot open " + W(t.m_part) + L": it has other links or another owner";
        return false;
    }
    ::fcntl(t.m_fd, F_SETFL, 0);
    const unsigned long long have = static_cast<unsigned long long>(st.st_size);
    if (have > 0 && !file.m_strValidator.empty()) {
        t.m_offset = have;
        t.m_headers = curl_slist_append(t.m_headers, ("Range: bytes=" + std::to_string(have) + "-").c_str());
        t.m_headers = curl_slist_append(t.m_headers, ("If-Range: " + file.m_strValidator).c_str());
    } else if (have > 0 && ::ftruncate(t.m_fd, 0) != 0) {
        error.m_strText = L"cannot empty " + W(t.m_part) + L": " + W(std::strerror(errno));
        return false;
    }
    t.m_pos = t.m_offset;
    t.m_savedAt = t.m_offset;
    return true;
}

void CBgCore::SetOptions(CBgTransfer& t)
{
    CURL* h = t.m_easy;
    curl_easy_setopt(h, CURLOPT_URL, t.m_url8.c_str());
    curl_easy_setopt(h, CURLOPT_SHARE, m_share);
    curl_easy_setopt(h, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    if (!t.m_cert8.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, t.m_cert8.c_str());
        curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, t.m_cert8.c_str());
    }
    curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, BUFFER_BYTES);
    const long noProgress = static_cast<long>(t.m_job->m_record.m_nNoProgressSeconds);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, std::min(noProgress, 60L));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, noProgress);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.m_headers);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &CBgTransfer::OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CBgTransfer::OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.m_errorBuffer);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    const CBgJobRecord& r = t.m_job->m_record;
    if (r.m_proxyUsage == BgProxyUsage::NoProxy) {
        curl_easy_setopt(h, CURLOPT_PROXY, "");
    } else if (r.m_proxyUsage == BgProxyUsage::Override) {
        curl_easy_setopt(h, CURLOPT_PROXY, t.m_proxy8.c_str());
        curl_easy_setopt(h, CURLOPT_NOPROXY, t.m_bypass8.c_str());
    }
    if (!t.m_proxy.Empty()) {
        const bool tlsProxy = Platform::AsciiLower(t.m_proxy8).compare(0, 8, "https://") == 0;
        const long auth = t.m_proxy.m_scheme == BgAuthScheme::Basic
                              ? (tlsProxy ? static_cast<long>(CURLAUTH_BASIC) : kProxyAuthWithoutBasic)
                              : AuthFor(t.m_proxy.m_scheme);
        curl_easy_setopt(h, CURLOPT_PROXYAUTH, auth);
        curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, t.m_proxy.m_user.c_str());
        curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, t.m_proxy.m_password.c_str());
    }
    if (!t.m_server.Empty()) {
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, AuthFor(t.m_server.m_scheme));
        curl_easy_setopt(h, CURLOPT_USERNAME, t.m_server.m_user.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, t.m_server.m_password.c_str());
    }
}

std::unique_ptr<CBgTransfer> CBgCore::StartLocked(const std::shared_ptr<CBgJobImpl>& job,
                                                  std::vector<CEvent>& events)
{
    CBgJobRecord& r = job->m_record;
    std::size_t index = 0;
    while (index < r.m_files.size() && r.m_files[index].m_bDone)
        ++index;
    if (index == r.m_files.size()) {
        FileDoneLocked(*job, events);
        return nullptr;
    }
    const CBgFileState& file = r.m_files[index];
    auto t = std::make_unique<CBgTransfer>();
    t->m_job = job;
    t->m_index = index;
    t->m_url8 = Platform::WideToUtf8(file.m_strUrl);
    t->m_proxy8 = r.m_proxyUsage == BgProxyUsage::Override ? FirstProxy(r.m_strProxy) : std::string();
    t->m_bypass8 = BypassList(r.m_strBypass);
    t->m_server = job->m_server;
    t->m_proxy = job->m_proxy;
    CBgError error;
    error.m_strUrl = Platform::RedactUrlForLog(file.m_strUrl);
    error.m_strLocalPath = file.m_strLocalPath;
    if (!t->m_server.Empty() && t->m_server.m_scheme == BgAuthScheme::Basic &&
        !MayOfferBasic(t->m_url8, !t->m_proxy8.empty())) {
        error.m_class = BgErrorClass::AccessDenied;
        error.m_strText = L"Basic credentials are sent only over https or plain http straight to this computer";
        FailLocked(*job, error, events);
        return nullptr;
    }
    if (Platform::AsciiLower(t->m_url8).compare(0, 8, "https://") == 0 || Platform::AsciiLower(t->m_proxy8).compare(0, 8, "https://") == 0) {
        try {
            t->m_cert8 = Platform::WideToUtf8(UTILS::ICertMgr::Create()->GetCertPath());
        } catch (...) {
            t->m_cert8.clear();
        }
        if (t->m_cert8.empty() || !BundleIsProtected(t->m_cert8)) {
            error.m_class = BgErrorClass::Other;
            error.m_strText = L"no protected certificate bundle to verify the server with";
            FailLocked(*job, error, events);
            return nullptr;
        }
    }
    if (!OpenPart(*t, file, error)) {
        FailLocked(*job, error, events);
        return nullptr;
    }
    t->m_easy = curl_easy_init();
    if (!t->m_easy) {
        error.m_class = BgErrorClass::Other;
        error.m_strText = L"libcurl cannot make a transfer handle";
        FailLocked(*job, error, events);
        return nullptr;
    }
    SetOptions(*t);
    if (curl_multi_add_handle(m_multi, t->m_easy) != CURLM_OK) {
        error.m_class = BgErrorClass::Other;
        error.m_strText = L"libcurl refused the transfer";
        FailLocked(*job, error, events);
        return nullptr;
    }
    job->m_bActive = true;
    if (job->m_lastProgress == BgClock::time_point())
        job->m_lastProgress = BgClock::now();
    // Not written: a saved queued or transferring job loads as suspended alike.
    r.m_state = BgJobState::Transferring;
    return t;
}

void CBgCore::FailLocked(CBgJobImpl& job, CBgError error, std::vector<CEvent>& events)
{
    QVN_LOG(s_bgWorkerLogger, ERROR, L"Background job " << job.m_record.m_strName << L" failed: " << error.Describe());
    job.m_record.m_state = BgJobState::Error;
    job.m_record.m_error = error;
    job.m_record.m_times.m_modification = std::time(nullptr);
    SaveLocked(job);
    if (job.m_record.m_nNotifyFlags & BG_NOTIFY_ERROR) {
        const auto found = m_jobs.find(BgStore::IdToHex(job.m_record.m_id));
        if (found != m_jobs.end())
            events.push_back({found->second, false, std::move(error)});
    }
}

void CBgCore::FileDoneLocked(CBgJobImpl& job, std::vector<CEvent>& events)
{
    CBgJobRecord& r = job.m_record;
    const bool all = std::all_of(r.m_files.begin(), r.m_files.end(), [](const CBgFileState& f) { return f.m_bDone; });
    r.m_times.m_modification = std::time(nullptr);
    if (!all) {
        // The next file takes the next free slot.
        r.m_state = BgJobState::Queued;
        SaveLocked(job);
        return;
    }
    r.m_state = BgJobState::Transferred;
    r.m_times.m_transferCompletion = r.m_times.m_modification;
    SaveLocked(job);
    if (r.m_nNotifyFlags & BG_NOTIFY_TRANSFERRED) {
        const auto found = m_jobs.find(BgStore::IdToHex(r.m_id));
        if (found != m_jobs.end())
            events.push_back({found->second, true, CBgError()});
    }
}

// Transient errors go on until nothing has moved for the no-progress time-out.
void CBgCore::Retry(CBgJobImpl& job, CBgError error, std::vector<CEvent>& events)
{
    const auto idle = BgClock::now() - job.m_lastProgress;
    if (idle >= std::chrono::seconds(job.m_record.m_nNoProgressSeconds)) {
        error.m_class = BgErrorClass::TimedOut;
        FailLocked(job, std::move(error), events);
        return;
    }
    const unsigned shift = std::min(job.m_nRetries, 5u);
    ++job.m_nRetries;
    job.m_retryAt = BgClock::now() + std::chrono::milliseconds(std::min(100u << shift, 2000u));
    QVN_LOG(s_bgWorkerLogger, INFO,
            L"Background job " << job.m_record.m_strName << L" retries after: " << error.Describe());
    job.m_record.m_state = BgJobState::Queued;
    SaveLocked(job);
}

void CBgCore::Finish(std::unique_ptr<CBgTransfer> t, CURLcode result, std::vector<CEvent>& events)
{
    CBgJobImpl& job = *t->m_job;
    job.m_bActive = false;
    if (job.m_bForgotten || job.m_record.m_state != BgJobState::Transferring)
        return;
    // Every way out below saves the job (done, queued again, retried or
    // failed): the progress and a new validator go with that one write.
    TakeProgress(*t);
    CBgTransfer& tr = *t;
    CBgFileState& file = job.m_record.m_files[tr.m_index];
    CBgError error;
    error.m_nHttpStatus = tr.m_status;
    error.m_nCurlCode = static_cast<int>(result);
    error.m_strUrl = Platform::RedactUrlForLog(file.m_strUrl);
    error.m_strLocalPath = file.m_strLocalPath;
    if (tr.m_writeFailed) {
        error.m_class = BgErrorClass::LocalFile;
        error.m_strText = L"cannot write " + W(tr.m_part) + L": " + W(std::strerror(tr.m_writeErrno));
        FailLocked(job, error, events);
        return;
    }
    if (tr.m_restart || (result == CURLE_OK && tr.m_status == 416)) {
        // The ".part" no longer matches what the server has: start over.
        if (::ftruncate(tr.m_fd, 0) != 0) {
            error.m_class = BgErrorClass::LocalFile;
            error.m_strText = L"cannot empty " + W(tr.m_part) + L": " + W(std::strerror(errno));
            FailLocked(job, error, events);
            return;
        }
        file.m_strValidator.clear();
        file.m_nBytesDone = 0;
        if (++job.m_nRestarts > 2) {
            error.m_class = BgErrorClass::Http;
            error.m_strText = L"the server does not honour the range it was asked for";
            FailLocked(job, error, events);
            return;
        }
        QVN_LOG(s_bgWorkerLogger, INFO,
                L"Background job " << job.m_record.m_strName << L" starts " << error.m_strUrl << L" over");
        job.m_record.m_state = BgJobState::Queued;
        SaveLocked(job);
        return;
    }
    if (result == CURLE_OK) {
        const long s = tr.m_status;
        if (s == 200 || s == 206) {
            if (!tr.m_bodyStarted && ::ftruncate(tr.m_fd, 0) == 0)
                tr.m_pos = 0; // an empty file
            if (tr.m_totalKnown && tr.m_pos != tr.m_total) {
                error.m_strText = L"the answer ended early";
                Retry(job, error, events);
                return;
            }
            // Not flushed here: Complete flushes the file (or its owner the
            // whole file system, once for many jobs) before anyone is told
            // it is there. Its writing starts now, so that flush finds
            // little left to do. Until then the state file does not call
            // it done. A small file's write-back that one flush does anyway.
            if (tr.m_pos >= kEarlyWriteBackBytes)
                ::sync_file_range(tr.m_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
            file.m_bDone = true;
            file.m_bFlushed = false;
            file.m_nBytesDone = file.m_nBytesTotal = tr.m_pos;
            file.m_bTotalKnown = true;
            job.m_nRetries = 0;
            job.m_nRestarts = 0;
            FileDoneLocked(job, events);
            return;
        }
        error.m_strText = L"the server answered " + std::to_wstring(s);
        if (s == 404 || s == 410)
            error.m_class = BgErrorClass::NotFound;
        else if (s == 401 || s == 403 || s == 407)
            error.m_class = BgErrorClass::AccessDenied;
        else if (s == 408 || s == 429 || s >= 500) {
            Retry(job, error, events);
            return;
        } else
            error.m_class = BgErrorClass::Http;
        FailLocked(job, error, events);
        return;
    }
    error.m_strText = W(curl_easy_strerror(result));
    if (tr.m_errorBuffer[0])
        error.m_strText += L" (" + W(tr.m_errorBuffer) + L")";
    const bool viaProxy = !tr.m_proxy8.empty();
    switch (result) {
    case CURLE_COULDNT_RESOLVE_HOST:
        error.m_class = BgErrorClass::NetworkDisconnected;
        break;
    case CURLE_COULDNT_CONNECT:
        // An unreachable proxy is the route's fault, not the network's.
        error.m_class = viaProxy ? BgErrorClass::Other : BgErrorClass::NetworkDisconnected;
        break;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_AGAIN:
        Retry(job, error, events);
        return;
    default:
        error.m_class = BgErrorClass::Other;
        break;
    }
    FailLocked(job, error, events);
}
