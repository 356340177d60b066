#include "utilities/net/CurlPool.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace UTILS {
namespace Net {

namespace {

// A trust bundle is some hundred kilobytes; anything far larger is no bundle.
constexpr off_t kMaxBundleBytes = off_t(64) << 20;
constexpr size_t kMaxIdleHandles = 32;
// Credential sets whose shares are kept while nobody uses them.
constexpr size_t kMaxShares = 16;
// File times come from a coarse clock (and some file systems keep whole
// seconds): a rewrite this soon after the last one may keep them, so until
// then the content is compared as well.
constexpr long kRacyNanoseconds = 1000000000L;

struct CFileId {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    timespec mtime {};
    timespec ctime {};
};

CFileId IdOf(const struct stat& st)
{
    CFileId id;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtime = st.st_mtim;
    id.ctime = st.st_ctim;
    return id;
}

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool SameId(const CFileId& a, const CFileId& b)
{
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && SameTime(a.mtime, b.mtime) &&
           SameTime(a.ctime, b.ctime);
}

// True once the clock is far enough past the file's last change that any
// further change shows in its times.
bool Settled(const CFileId& id)
{
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    auto ns = [](const timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; };
    return ns(now) > std::max(ns(id.mtime), ns(id.ctime)) + kRacyNanoseconds;
}

std::string Digest(const std::string& bytes)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1)
        return std::string();
    return std::string(reinterpret_cast<char*>(md), len);
}

std::string CannotRead(const std::string& path) { return "error setting certificate file: " + path; }

// The bytes and the identity they were read under.
bool ReadBundle(const std::string& path, std::string& bytes, CFileId& id)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxBundleBytes;
    if (ok) {
        id = IdOf(st);
        bytes.clear();
        bytes.reserve(static_cast<size_t>(st.st_size));
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ok = n == 0;
                break;
            }
            bytes.append(buffer, static_cast<size_t>(n));
            if (bytes.size() > static_cast<size_t>(kMaxBundleBytes)) {
                ok = false;
                break;
            }
        }
    }
    ::close(fd);
    return ok;
}

// Certificates and revocation lists, as libcurl itself would load the
// file, with the verification flags libcurl gives its own stores.
X509_STORE* ParseBundle(const std::string& bytes)
{
    BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    if (!bio)
        return nullptr;
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!infos) {
        ERR_clear_error();
        return nullptr;
    }
    X509_STORE* store = X509_STORE_new();
    int objects = 0;
    for (int i = 0; store && i < sk_X509_INFO_num(infos); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->x509 && X509_STORE_add_cert(store, info->x509) == 1) {
            // OpenSSL fills a certificate's extension cache on first use;
            // done here, before any thread shares it, verification only reads.
            X509_check_purpose(info->x509, -1, 0);
            ++objects;
        }
        if (info->crl && X509_STORE_add_crl(store, info->crl) == 1)
            ++objects;
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    // What the parser left behind must not show up in a later TLS error.
    ERR_clear_error();
    if (store && objects == 0) {
        X509_STORE_free(store);
        store = nullptr;
    }
    if (store)
        X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    return store;
}

// Every TLS context of a request (server and HTTPS proxy) gets the parsed
// bundle; without one the handshake fails rather than trust anything else.
CURLcode InstallTrust(CURL*, void* sslContext, void* store)
{
    if (!store)
        return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext), static_cast<X509_STORE*>(store));
    return CURLE_OK;
}

void SetTrust(CURL* handle, X509_STORE* store)
{
    // Nothing libcurl would load by itself (Debian's build names the
    // system bundle and folder) may add to it.
    curl_easy_setopt(handle, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    curl_easy_setopt(handle, CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
    curl_easy_setopt(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    curl_easy_setopt(handle, CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
    // libcurl 7.88 sets up its store after our callback and would keep the
    // first one it saw in the handle, whatever the bundle says later.
    curl_easy_setopt(handle, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    // Nor may a handle resume a session verified under an earlier bundle:
    // sessions are kept only in the shares of one bundle version.
    curl_easy_setopt(handle, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &InstallTrust);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, static_cast<void*>(store));
}

} // namespace

// Connections, DNS answers and TLS sessions of one set of credentials under
// one version of the bundle.
struct CShare {
    CURLSH* handle = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];

    CShare()
    {
        handle = curl_share_init();
        if (!handle)
            return;
        curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Lock);
        curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Unlock);
        curl_share_setopt(handle, CURLSHOPT_USERDATA, static_cast<void*>(this));
        // A resumed session skips the key exchange and the chain check of
        // a full handshake; it was verified under this share's bundle, and
        // libcurl offers it only to the same host, port and TLS settings.
        // libcurl takes the session lock around every use of its cache.
        for (curl_lock_data data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
            if (curl_share_setopt(handle, CURLSHOPT_SHARE, data) != CURLSHE_OK) {
                curl_share_cleanup(handle);
                handle = nullptr;
                return;
            }
        }
    }
    // Runs only once no handle is attached (each holds its share).
    ~CShare()
    {
        if (handle)
            curl_share_cleanup(handle);
    }
    CShare(const CShare&) = delete;
    CShare& operator=(const CShare&) = delete;

    static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self)
    {
        if (data >= 0 && data < CURL_LOCK_DATA_LAST)
            static_cast<CShare*>(self)->locks[data].lock();
    }
    static void Unlock(CURL*, curl_lock_data data, void* self)
    {
        if (data >= 0 && data < CURL_LOCK_DATA_LAST)
            static_cast<CShare*>(self)->locks[data].unlock();
    }
};

// One version of the bundle, parsed, with the shares of requests that trust it.
struct CTrust {
    std::string path;
    CFileId id;
    std::string bytes; // kept until the file's times alone tell a change
    bool settled = false;
    X509_STORE* store = nullptr; // null: TLS fails
    std::map<std::string, std::shared_ptr<CShare>> shares; // guarded by the pool's lock

    CTrust() = default;
    ~CTrust() { X509_STORE_free(store); }
    CTrust(const CTrust&) = delete;
    CTrust& operator=(const CTrust&) = delete;
};

namespace {

struct CPool {
    std::mutex lock;
    std::shared_ptr<CTrust> latest;
    // Requests without a usable bundle share among themselves only, so no
    // TLS connection verified under some bundle ever reaches them.
    std::shared_ptr<CTrust> untrusted = std::make_shared<CTrust>();
    std::vector<CURL*> idle;
};

// Never ended: a request may still run while the process exits.
CPool& Pool()
{
    static CPool* pool = new CPool;
    return *pool;
}

std::string PartitionKey(const std::string& user, const std::string& password, const std::string& proxyUser,
                         const std::string& proxyPassword)
{
    if (user.empty() && password.empty() && proxyUser.empty() && proxyPassword.empty())
        return std::string();
    std::string text;
    for (const std::string* part : {&user, &password, &proxyUser, &proxyPassword}) {
        text += std::to_string(part->size());
        text += ':';
        text += *part;
    }
    // Kept as a digest: the pool holds no credentials of its own.
    const std::string digest = Digest(text);
    std::memset(&text[0], 0, text.size());
    return digest.empty() ? std::string("?") : digest;
}

} // namespace

CCurlLease::CCurlLease()
{
    CPool& pool = Pool();
    {
        std::lock_guard<std::mutex> guard(pool.lock);
        m_trust = pool.untrusted;
        if (!pool.idle.empty()) {
            m_handle = pool.idle.back();
            pool.idle.pop_back();
        }
    }
    if (!m_handle)
        m_handle = curl_easy_init();
    if (m_handle)
        SetTrust(m_handle, nullptr);
}

CCurlLease::~CCurlLease()
{
    if (!m_handle)
        return;
    // Drops every option, credential, header list, callback and buffer
    // pointer of this request before anyone else sees the handle.
    curl_easy_reset(m_handle);
    if (m_share)
        curl_easy_setopt(m_handle, CURLOPT_SHARE, static_cast<CURLSH*>(nullptr));
    m_share.reset();
    CPool& pool = Pool();
    {
        std::lock_guard<std::mutex> guard(pool.lock);
        if (pool.idle.size() < kMaxIdleHandles) {
            pool.idle.push_back(m_handle);
            m_handle = nullptr;
        }
    }
    if (m_handle)
        curl_easy_cleanup(m_handle);
}

bool CCurlLease::UseBundle(const std::string& path, std::string& error)
{
    CPool& pool = Pool();
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        const CFileId seen = IdOf(st);
        std::lock_guard<std::mutex> guard(pool.lock);
        std::shared_ptr<CTrust> trust = pool.latest;
        std::string bytes;
        CFileId read;
        bool haveBytes = false;
        if (trust && trust->path == path && SameId(trust->id, seen) && !trust->settled) {
            haveBytes = ReadBundle(path, bytes, read);
            if (haveBytes && SameId(trust->id, read) && bytes == trust->bytes) {
                trust->settled = Settled(read);
                if (trust->settled)
                    std::string().swap(trust->bytes);
            } else {
                trust.reset();
            }
        } else if (!trust || trust->path != path || !SameId(trust->id, seen)) {
            trust.reset();
        }
        if (!trust && (haveBytes || ReadBundle(path, bytes, read))) {
            trust = std::make_shared<CTrust>();
            trust->path = path;
            trust->id = read;
            trust->store = ParseBundle(bytes);
            trust->settled = Settled(read);
            if (!trust->settled)
                trust->bytes.swap(bytes);
            // The previous version's shares (and their connections) end
            // with the last request that still uses them.
            pool.latest = trust;
        }
        if (trust && trust->store) {
            m_trust = trust;
            SetTrust(m_handle, trust->store);
            return true;
        }
    }
    error = CannotRead(path);
    m_trust = pool.untrusted;
    SetTrust(m_handle, nullptr);
    return false;
}

void CCurlLease::UseCredentials(const std::string& user, const std::string& password, const std::string& proxyUser,
                                const std::string& proxyPassword)
{
    const std::string key = PartitionKey(user, password, proxyUser, proxyPassword);
    std::shared_ptr<CShare> share;
    {
        std::lock_guard<std::mutex> guard(Pool().lock);
        auto& shares = m_trust->shares;
        const auto it = shares.find(key);
        if (it != shares.end()) {
            share = it->second;
        } else {
            if (shares.size() >= kMaxShares) {
                for (auto s = shares.begin(); s != shares.end();)
                    s = s->second.use_count() == 1 ? shares.erase(s) : std::next(s);
            }
            share = std::make_shared<CShare>();
            if (shares.size() < kMaxShares)
                shares.emplace(key, share);
        }
    }
    if (share == m_share)
        return;
    // Without a share the attempt simply keeps its connection to itself,
    // and resumes no session.
    curl_easy_setopt(m_handle, CURLOPT_SHARE, share->handle);
    curl_easy_setopt(m_handle, CURLOPT_SSL_SESSIONID_CACHE, share->handle ? 1L : 0L);
    m_share = share->handle ? share : nullptr;
}

} // namespace Net
} // namespace UTILS
