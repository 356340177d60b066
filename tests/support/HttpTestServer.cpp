#include "tests/support/HttpTestServer.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <memory>
#include <set>
#include <signal.h>
#include <stdexcept>
#include <system_error>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace QvTest {

std::string CHttpRequest::Header(const std::string& lowerName) const
{
    // ReadRequest stores names in lower case, so the caller must ask in lower case. A missing
    // header and an empty one look the same.
    const auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

// Shared by the accept thread, the workers and the destructor. `lock` guards fds and threads; the
// flag and the counters are atomics and need no lock.
struct CHttpTestServer::CState {
    std::atomic<bool> stopping{false};
    std::atomic<size_t> connections{0};
    std::atomic<size_t> resumed{0};
    std::mutex lock;
    // Sockets of the live connections. A worker removes its descriptor and closes it under the
    // lock, so the destructor cannot shut down a number the system has meanwhile given to
    // something else.
    std::set<int> fds;
    // Each connection's thread with a flag it sets as it ends: finished
    // ones are joined as new ones come, so a long run keeps no dead threads.
    struct CWorker {
        std::thread thread;
        // Held by both this entry and the thread's lambda, so it stays valid whichever of the two
        // goes first.
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<CWorker> threads;
    std::thread acceptThread;
};

namespace {

const char* Reason(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 302: return "Found";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 407: return "Proxy Authentication Required";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 504: return "Gateway Timeout";
    default: return "Status";
    }
}

std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string Trim(const std::string& s)
{
    // For " \tab " the first kept character is at 2 and the last at 3, which gives a length of 3 -
    // 2 + 1 = 2. Text of blanks only has no such position and becomes empty.
    const size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos)
        return std::string();
    return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

// Lower-case hex, the form in which digest authentication feeds one hash into the next.
std::string Md5Hex(const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

std::string Base64Decode(const std::string& in)
{
    std::string out(in.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                  reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    // Malformed input gives an empty string, which then fails as credentials for want of a colon.
    if (n < 0)
        return std::string();
    size_t len = static_cast<size_t>(n);
    // EVP_DecodeBlock counts padding as decoded zero bytes. "QWI=" reports 3 bytes; the one '='
    // takes that down to 2, leaving "Ab".
    for (size_t i = in.size(); i > 0 && in[i - 1] == '=' && len > 0; --i)
        --len;
    out.resize(len);
    return out;
}

// key=value and key="quoted \"value\"" pairs of an authorization header.
std::map<std::string, std::string> AuthParams(const std::string& text)
{
    std::map<std::string, std::string> params;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == ','))
            ++i;
        const size_t eq = text.find('=', i);
        if (eq == std::string::npos)
            break;
        const std::string key = Lower(Trim(text.substr(i, eq - i)));
        i = eq + 1;
        std::string value;
        if (i < text.size() && text[i] == '"') {
            // Inside quotes a comma is part of the value, and a backslash makes the next character
            // literal, even a quote.
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\' && i + 1 < text.size())
                    ++i;
                value += text[i];
            }
            // Steps over the closing quote. When the quote was never closed, this puts i beyond
            // the end and the outer loop stops.
            ++i;
        } else {
            // An unquoted value such as nc=00000001 runs to the next comma or to the end of the
            // text.
            const size_t end = text.find(',', i);
            value = Trim(text.substr(i, end == std::string::npos ? std::string::npos : end - i));
            i = end == std::string::npos ? text.size() : end;
        }
        params[key] = value;
    }
    return params;
}

const char kRealm[] = "qvtest";
const char kNonce[] = "6a1f0c2e9d";

// True when the request carries the proxy's credentials; authUser gets
// whatever user name it carried.
bool CheckProxyAuth(const CProxyAuth& auth, CHttpRequest& request)
{
    const std::string header = request.Header("proxy-authorization");
    const size_t space = header.find(' ');
    if (space == std::string::npos)
        return false;
    const std::string scheme = Lower(header.substr(0, space));
    const std::string rest = Trim(header.substr(space + 1));
    if (scheme == "basic") {
        const std::string decoded = Base64Decode(rest);
        // Split at the first colon, so a password may itself contain colons. Without a colon the
        // whole text is taken as the user name and the check fails.
        const size_t colon = decoded.find(':');
        request.authUser = decoded.substr(0, colon);
        return auth.scheme == CProxyAuth::Basic && colon != std::string::npos &&
               decoded.substr(0, colon) == auth.user && decoded.substr(colon + 1) == auth.password;
    }
    if (scheme == "digest") {
        // Parameters the client left out read as empty strings through operator[], so they fail
        // the comparisons instead of needing tests of their own.
        auto p = AuthParams(rest);
        request.authUser = p["username"];
        if (auth.scheme != CProxyAuth::Digest || p["username"] != auth.user || p["nonce"] != kNonce)
            return false;
        // The digest is computed from the expected user, realm and password and compared with the
        // client's response, since the password itself is not sent.
        const std::string ha1 = Md5Hex(auth.user + ":" + kRealm + ":" + auth.password);
        const std::string ha2 = Md5Hex(request.method + ":" + p["uri"]);
        // Asked with count, because p["qop"] would insert the key and make it look present. With
        // qop the counter and the client's nonce join the hash; without it the older, shorter form
        // is used.
        const std::string expected = p.count("qop")
            ? Md5Hex(ha1 + ":" + p["nonce"] + ":" + p["nc"] + ":" + p["cnonce"] + ":" + p["qop"] + ":" + ha2)
            : Md5Hex(ha1 + ":" + p["nonce"] + ":" + ha2);
        return p["response"] == expected;
    }
    return false;
}

bool SplitHostPort(const std::string& text, std::string& host, uint16_t& port)
{
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    host = text.substr(0, colon);
    const int value = std::atoi(text.c_str() + colon + 1);
    if (value <= 0 || value > 65535)
        return false;
    port = static_cast<uint16_t>(value);
    return true;
}

// Only loopback targets: tests never send traffic elsewhere.
int ConnectLoopback(const std::string& host, uint16_t port)
{
    if (host != "127.0.0.1" && host != "localhost")
        return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // Both accepted names lead to this one address, so no name lookup takes place.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool WriteFd(int fd, const char* data, size_t size)
{
    while (size > 0) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished peer
        // into an error return instead of a signal.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

// One client connection, with the same reads and writes for plain and TLS sockets. It owns the SSL
// object but not the descriptor, which Serve closes later. Bytes read beyond the current request
// wait in m_pending for the next one.
class CHttpTestServer::CConnection {
public:
    CConnection(int fd, SSL* ssl) : m_fd(fd), m_ssl(ssl) {}
    ~CConnection()
    {
        if (m_ssl) {
            // Tells the peer that the TLS stream ends here; this needs the socket still open, so
            // the object must go before Serve closes it.
            SSL_shutdown(m_ssl);
            SSL_free(m_ssl);
        }
    }
    ssize_t Read(char* buffer, size_t size)
    {
        if (m_ssl) {
            const int n = SSL_read(m_ssl, buffer, static_cast<int>(size));
            // Brings SSL_read to recv's convention: 0 for an orderly TLS close, -1 for every other
            // failure.
            return n > 0 ? n : (SSL_get_error(m_ssl, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
        }
        for (;;) {
            const ssize_t n = ::recv(m_fd, buffer, size, 0);
            if (n < 0 && errno == EINTR)
                continue;
            return n;
        }
    }
    bool Write(const char* data, size_t size)
    {
        if (!m_ssl)
            return WriteFd(m_fd, data, size);
        while (size > 0) {
            // SSL_write takes an int, so larger buffers go out in pieces of at most 1 GiB.
            const int n = SSL_write(m_ssl, data, static_cast<int>(std::min<size_t>(size, 1 << 30)));
            if (n <= 0)
                return false;
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }
    bool Write(const std::string& s) { return Write(s.data(), s.size()); }
    // Bytes TLS already decrypted: poll on the socket does not see them.
    bool Buffered() const { return m_ssl && SSL_pending(m_ssl) > 0; }

    // Reads one request; false at the end of the connection or on bad input.
    bool ReadRequest(CHttpRequest& request)
    {
        size_t end;
        // Reads until the blank line that ends the head has arrived. More than 1 MiB without one
        // ends the connection, so a client cannot make the buffer grow without limit here.
        while ((end = m_pending.find("\r\n\r\n")) == std::string::npos) {
            if (m_pending.size() > (1 << 20) || !Fill())
                return false;
        }
        const std::string head = m_pending.substr(0, end);
        // Also drops the four bytes of the blank line. What stays is the start of the body, or of
        // a following request.
        m_pending.erase(0, end + 4);
        size_t lineEnd = head.find("\r\n");
        const std::string first = head.substr(0, lineEnd);
        // The target lies between the first and the last space. In "GET /a HTTP/1.1" these are at
        // 3 and 6, so two characters from 4 on give "/a". With one space both searches meet and
        // the line is refused.
        const size_t s1 = first.find(' '), s2 = first.rfind(' ');
        if (s1 == std::string::npos || s2 == s1)
            return false;
        request = CHttpRequest();
        request.method = first.substr(0, s1);
        request.target = first.substr(s1 + 1, s2 - s1 - 1);
        // A head without header lines has lineEnd at npos and skips the loop. Lines without a
        // colon are ignored, and a repeated header keeps its last value.
        while (lineEnd != std::string::npos) {
            const size_t start = lineEnd + 2;
            lineEnd = head.find("\r\n", start);
            const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
            const size_t colon = line.find(':');
            if (colon != std::string::npos)
                request.headers[Lower(Trim(line.substr(0, colon)))] = Trim(line.substr(colon + 1));
        }
        // A client that sent this header may hold its body back until it gets the interim reply,
        // so the reply must go out before the body is waited for.
        if (Lower(request.Header("expect")) == "100-continue" && !Write("HTTP/1.1 100 Continue\r\n\r\n"))
            return false;
        // A missing header reads as "", which converts to 0: the request then has an empty body.
        const size_t length = static_cast<size_t>(std::strtoull(request.Header("content-length").c_str(), nullptr, 10));
        while (m_pending.size() < length) {
            if (!Fill())
                return false;
        }
        request.body = m_pending.substr(0, length);
        m_pending.erase(0, length);
        return true;
    }

    // Public because Relay polls the descriptor itself, and Serve hands m_pending on when a tunnel
    // opens.
    int m_fd;
    SSL* m_ssl;
    std::string m_pending;

private:
    bool Fill()
    {
        char buffer[65536];
        const ssize_t n = Read(buffer, sizeof buffer);
        if (n <= 0)
            return false;
        m_pending.append(buffer, static_cast<size_t>(n));
        return true;
    }
};

CHttpTestServer::CHttpTestServer(CHttpHandler handler, uint16_t port) : m_handler(std::move(handler)) { Start(port); }

CHttpTestServer::CHttpTestServer(CHttpHandler handler, const std::string& certPem, const std::string& keyPem,
                                 uint16_t port)
    : m_handler(std::move(handler))
{
    // Must come before Start: the accept thread begins taking connections there, and workers
    // decide on TLS by m_ssl.
    UseTls(certPem, keyPem);
    Start(port);
}

CHttpTestServer::CHttpTestServer(CProxyAuth auth) : m_auth(std::move(auth)), m_proxy(true) { Start(); }

CHttpTestServer::CHttpTestServer(CProxyAuth auth, const std::string& certPem, const std::string& keyPem)
    : m_auth(std::move(auth)), m_proxy(true)
{
    UseTls(certPem, keyPem);
    Start();
}

void CHttpTestServer::UseTls(const std::string& certPem, const std::string& keyPem)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    BIO* certBio = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
    BIO* keyBio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
    X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    // The certificate goes in first, so that setting the key also checks that the two belong
    // together. The context keeps its own references, which is why both can be freed below on
    // success as well.
    const bool ok = ctx && cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(certBio);
    BIO_free(keyBio);
    if (!ok) {
        SSL_CTX_free(ctx);
        throw std::runtime_error("test server: bad certificate or key");
    }
    // Set only once the context is complete. A non-null m_ssl is what makes Serve shake hands and
    // Url say https.
    m_ssl = ctx;
}

void CHttpTestServer::Start(uint16_t port)
{
    ::signal(SIGPIPE, SIG_IGN);
    m_state = std::make_unique<CState>();
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free one; getsockname below reads back which, and m_port
    // reports it.
    addr.sin_port = htons(port);
    socklen_t len = sizeof addr;
    if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listen, 128) != 0 || ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(m_wake, O_CLOEXEC) != 0) {
        // No destructor runs after a throw here: what was made goes now.
        const int error = errno;
        if (m_listen >= 0)
            ::close(m_listen);
        SSL_CTX_free(static_cast<SSL_CTX*>(m_ssl));
        m_ssl = nullptr;
        throw std::runtime_error("test server: cannot listen on 127.0.0.1" +
                                 (port ? ":" + std::to_string(port) : std::string()) + ": " + std::strerror(error));
    }
    m_port = ntohs(addr.sin_port);
    // The last step, since the thread uses the listening socket, the wake pipe and the state at
    // once.
    m_state->acceptThread = std::thread([this] { AcceptLoop(); });
}

CHttpTestServer::~CHttpTestServer()
{
    // The accept thread sleeps in poll without a timeout, so the flag alone would go unnoticed;
    // the byte in the pipe wakes it.
    m_state->stopping = true;
    const char c = 0;
    (void)!::write(m_wake[1], &c, 1);
    // Joined before the workers are collected, so no new worker can appear after the list has been
    // taken.
    m_state->acceptThread.join();
    std::vector<CState::CWorker> threads;
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        // Shutting the sockets down ends reads and writes that workers are blocked in. The
        // descriptors stay open here, because each worker closes its own.
        for (int fd : m_state->fds)
            ::shutdown(fd, SHUT_RDWR);
        threads.swap(m_state->threads);
    }
    // Joined without the lock: a worker takes it at the end of Serve to remove its descriptor, and
    // would deadlock against a join that held it.
    for (auto& t : threads)
        t.thread.join();
    ::close(m_listen);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
    SSL_CTX_free(static_cast<SSL_CTX*>(m_ssl));
}

std::string CHttpTestServer::HostPort() const { return "127.0.0.1:" + std::to_string(m_port); }

std::string CHttpTestServer::Url(const std::string& path) const
{
    return std::string(m_ssl ? "https://" : "http://") + HostPort() + path;
}

std::vector<CHttpRequest> CHttpTestServer::Requests() const
{
    // Returns a copy, as workers may go on appending while the caller looks through it.
    std::lock_guard<std::mutex> guard(m_logLock);
    return m_log;
}

size_t CHttpTestServer::RequestCount() const
{
    std::lock_guard<std::mutex> guard(m_logLock);
    return m_log.size();
}

size_t CHttpTestServer::ConnectionCount() const { return m_state->connections.load(); }

size_t CHttpTestServer::ResumedHandshakeCount() const { return m_state->resumed.load(); }

void CHttpTestServer::Log(const CHttpRequest& request)
{
    // The switch is read under the same lock that SetRequestLog clears under, so no request slips
    // into the log after it was turned off and emptied.
    std::lock_guard<std::mutex> guard(m_logLock);
    if (m_logOn)
        m_log.push_back(request);
}

void CHttpTestServer::SetRequestLog(bool on)
{
    std::lock_guard<std::mutex> guard(m_logLock);
    m_logOn = on;
    if (!on)
        m_log.clear();
}

void CHttpTestServer::SetConnectionErrorHook(std::function<void(const std::string&)> hook)
{
    std::lock_guard<std::mutex> guard(m_logLock);
    m_connectionError = std::move(hook);
}

void CHttpTestServer::ConnectionError(const std::string& what)
{
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard<std::mutex> guard(m_logLock);
        // Copied so that the hook runs without the lock. It may then call Requests or
        // SetRequestLog, which take the same non-recursive mutex.
        hook = m_connectionError;
    }
    if (hook)
        hook(what);
}

void CHttpTestServer::AcceptLoop()
{
    for (;;) {
        // revents start at 0, so an interrupted poll finds nothing ready and simply goes round
        // again.
        pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (m_state->stopping || (fds[1].revents & POLLIN))
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // The head and the body are written separately; without this option the second small write
        // could wait for the peer's acknowledgement.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ++m_state->connections;
        std::vector<std::thread> finished;
        std::string failure;
        {
            std::lock_guard<std::mutex> guard(m_state->lock);
            auto& workers = m_state->threads;
            // Threads are only moved out here and joined after the lock is released, so live
            // workers are not kept from it meanwhile. Their flag is set after Serve has returned,
            // which makes those joins short.
            for (auto it = workers.begin(); it != workers.end();) {
                if (it->done->load()) {
                    finished.push_back(std::move(it->thread));
                    it = workers.erase(it);
                } else {
                    ++it;
                }
            }
            auto done = std::make_shared<std::atomic<bool>>(false);
            // Entered before the thread starts and with the lock held, so the worker's own removal
            // cannot come first and leave a stale descriptor in the set.
            m_state->fds.insert(fd);
            try {
                workers.reserve(workers.size() + 1); // the push below cannot throw with a thread in hand
                workers.push_back({std::thread([this, fd, done] {
                                       Serve(fd);
                                       done->store(true);
                                   }),
                                   done});
            } catch (const std::exception& e) {
                // Out of threads: this connection goes, the server stays.
                m_state->fds.erase(fd);
                ::close(fd);
                failure = std::string("no thread for a connection: ") + e.what();
            }
        }
        for (std::thread& t : finished)
            t.join();
        // Reported only after the lock is released, since the hook is the test's own code and may
        // take its time.
        if (!failure.empty())
            ConnectionError(failure);
    }
}

namespace {

// Sleeps in slices of at most 10 ms, so a long delay does not hold up the server's destructor.
// False means that the server is stopping and the caller should give up.
bool Pause(const std::atomic<bool>& stopping, int ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (stopping)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 10)));
    }
    return !stopping;
}

bool SendResponse(CHttpTestServer::CConnection& conn, const CHttpResponse& response, const std::atomic<bool>& stopping)
{
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + Reason(response.status) + "\r\n";
    bool hasLength = false;
    for (const auto& h : response.headers) {
        head += h.first + ": " + h.second + "\r\n";
        // A handler that sets its own length, even one that does not match the body, gets it sent
        // as given, with no second header added.
        hasLength = hasLength || Lower(h.first) == "content-length";
    }
    // A non-zero streamBytes selects the streamed reply, and `body` is then not used.
    const uint64_t length = response.streamBytes ? response.streamBytes : response.body.size();
    if (!hasLength)
        head += "Content-Length: " + std::to_string(length) + "\r\n";
    head += "\r\n";
    if (!conn.Write(head))
        return false;
    bool stallDue = response.stallMs > 0;
    // Pauses once, at the first offset that has reached stallAfterBytes. True means go on, whether
    // or not there was a pause.
    auto stallIfDue = [&](uint64_t offset) {
        if (!stallDue || offset < response.stallAfterBytes)
            return true;
        stallDue = false;
        return Pause(stopping, response.stallMs);
    };
    if (!response.streamBytes) {
        // A 10-byte body with a stall after 4 goes out as 4 bytes, the pause, then 6. With a stall
        // after 50, `before` is capped at 10, the offset falls short of 50 and no pause happens.
        const size_t before =
            static_cast<size_t>(std::min<uint64_t>(stallDue ? response.stallAfterBytes : length, length));
        return conn.Write(response.body.data(), before) && stallIfDue(before) &&
               conn.Write(response.body.data() + before, response.body.size() - before);
    }
    std::string chunk;
    int file = -1;
    if (!response.streamFile.empty() && (file = ::open(response.streamFile.c_str(), O_RDONLY | O_CLOEXEC)) < 0)
        return false;
    // Closes the file on every way out of the loop below; a descriptor of -1 means that generated
    // bytes are sent instead.
    struct CloseFile {
        int fd;
        ~CloseFile() { if (fd >= 0) ::close(fd); }
    } closeFile{file};
    for (uint64_t offset = 0; offset < response.streamBytes;) {
        if (!stallIfDue(offset))
            return false;
        uint64_t room = std::min<uint64_t>(response.chunkBytes, response.streamBytes - offset);
        // Cuts the chunk so that it ends exactly at the stall. With 4096-byte chunks and a stall
        // after 6000, the writes are 4096, then 1904, then the pause. The subtraction cannot wrap:
        // a stall still due means that offset is below the limit.
        if (stallDue)
            room = std::min<uint64_t>(room, response.stallAfterBytes - offset);
        const size_t n = static_cast<size_t>(room);
        if (file >= 0) {
            chunk.resize(n);
            const ssize_t got = ::pread(file, &chunk[0], n, static_cast<off_t>(response.streamFileOffset + offset));
            // The head has already promised streamBytes, so a file that ends early can only be
            // answered by giving up the connection.
            if (got <= 0)
                return false;
            chunk.resize(static_cast<size_t>(got));
            if (!conn.Write(chunk))
                return false;
            // pread may return less than asked for; advancing by what it gave makes the next round
            // continue from there.
            offset += static_cast<uint64_t>(got);
            continue;
        }
        // The pattern repeats every 2048 bytes, so an aligned chunk is reused.
        if (!(chunk.size() == n && offset % 2048 == 0 && n % 2048 == 0)) {
            // Each byte depends on its absolute offset in the stream, so a client can check
            // content and position even after a cut or short chunk.
            chunk.resize(n);
            for (size_t i = 0; i < n; ++i)
                chunk[i] = static_cast<char>(CHttpTestServer::PatternByte(offset + i));
        }
        if (!conn.Write(chunk))
            return false;
        offset += n;
        if (response.chunkDelayMs && !Pause(stopping, response.chunkDelayMs))
            return false;
    }
    return true;
}

// Copies bytes both ways until either side ends.
void Relay(CHttpTestServer::CConnection& client, int upstream, const std::atomic<bool>& stopping)
{
    char buffer[65536];
    while (!stopping) {
        pollfd fds[2] = {{client.m_fd, POLLIN, 0}, {upstream, POLLIN, 0}};
        // The 100 ms limit lets the loop see `stopping` on a silent tunnel. With decrypted bytes
        // waiting, poll must not block, as the socket may stay quiet although there is data to
        // pass on.
        const int n = ::poll(fds, 2, client.Buffered() ? 0 : 100);
        if (n < 0 && errno != EINTR)
            return;
        // A hang-up or an error is read as well: the read then returns 0 or -1, and that ends the
        // relay.
        if (client.Buffered() || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t r = client.Read(buffer, sizeof buffer);
            if (r <= 0 || !WriteFd(upstream, buffer, static_cast<size_t>(r)))
                return;
        }
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t r = ::recv(upstream, buffer, sizeof buffer, 0);
            if (r <= 0 || !client.Write(buffer, static_cast<size_t>(r)))
                return;
        }
    }
}

} // namespace

// The whole life of one connection on its worker thread, from the handshake through its requests
// to the closing of the descriptor. In handler mode a connection can carry many requests; in proxy
// mode it ends after one forwarded request or tunnel.
void CHttpTestServer::Serve(int fd)
{
    SSL* ssl = nullptr;
    bool ready = true;
    if (m_ssl) {
        ssl = SSL_new(static_cast<SSL_CTX*>(m_ssl));
        SSL_set_fd(ssl, fd);
        // Done here and not in the accept loop, so a client that is slow to shake hands holds up
        // only its own thread.
        ready = SSL_accept(ssl) == 1;
        if (ready && SSL_session_reused(ssl))
            ++m_state->resumed;
        // Handshakes cut off by the server's own shutdown are not reported as errors.
        if (!ready && !m_state->stopping) {
            // An empty queue means that OpenSSL recorded no error of its own, and the default text
            // then stands.
            const unsigned long code = ERR_peek_last_error();
            char text[256] = "the peer ended the connection";
            if (code)
                ERR_error_string_n(code, text, sizeof text);
            ConnectionError(std::string("TLS handshake failed: ") + text);
        }
        // The error queue belongs to the thread, and SSL_get_error looks at it, so old entries
        // could distort the result of later reads.
        ERR_clear_error();
    }
    {
        // The inner scope ends the connection object, and with it the TLS session, before the
        // descriptor is closed below.
        CConnection conn(fd, ssl);
        CHttpRequest request;
        while (ready && !m_state->stopping && conn.ReadRequest(request)) {
            if (m_proxy) {
                // CheckProxyAuth also fills in request.authUser, so it must run before Log for the
                // log to show who asked. A proxy without authentication leaves that field empty.
                const bool allowed = m_auth.scheme == CProxyAuth::None || CheckProxyAuth(m_auth, request);
                Log(request);
                if (!allowed) {
                    CHttpResponse denied;
                    denied.status = 407;
                    denied.body = "proxy authentication required";
                    denied.headers.push_back({"Proxy-Authenticate", m_auth.scheme == CProxyAuth::Digest
                        ? std::string("Digest realm=\"") + kRealm + "\", nonce=\"" + kNonce + "\", qop=\"auth\", algorithm=MD5"
                        : std::string("Basic realm=\"") + kRealm + "\""});
                    if (!SendResponse(conn, denied, m_state->stopping))
                        break;
                    // The connection stays open after a 407, so the client can repeat the request
                    // on it with credentials.
                    continue;
                }
                std::string host, path;
                uint16_t port = 0;
                if (request.method == "CONNECT") {
                    const int upstream = SplitHostPort(request.target, host, port) ? ConnectLoopback(host, port) : -1;
                    if (upstream < 0) {
                        CHttpResponse refused;
                        refused.status = 502;
                        SendResponse(conn, refused, m_state->stopping);
                        break;
                    }
                    // Bytes the client sent right behind the CONNECT head, such as the start of
                    // its own handshake, were read along with it. They must reach the target
                    // before the relay takes over, or the tunnel would begin with a gap.
                    if (conn.Write("HTTP/1.1 200 Connection established\r\n\r\n") &&
                        (conn.m_pending.empty() || WriteFd(upstream, conn.m_pending.data(), conn.m_pending.size())))
                        Relay(conn, upstream, m_state->stopping);
                    ::close(upstream);
                    break;
                }
                const std::string prefix = "http://";
                const size_t slash = request.target.find('/', prefix.size());
                int upstream = -1;
                if (request.target.compare(0, prefix.size(), prefix) == 0 &&
                    SplitHostPort(request.target.substr(prefix.size(), slash - prefix.size()), host, port))
                    upstream = ConnectLoopback(host, port);
                if (upstream < 0) {
                    CHttpResponse refused;
                    refused.status = 502;
                    SendResponse(conn, refused, m_state->stopping);
                    break;
                }
                std::string out = request.method + " " +
                                  (slash == std::string::npos ? std::string("/") : request.target.substr(slash)) +
                                  " HTTP/1.1\r\n";
                // Headers meant for the proxy itself are dropped. The client's connection header
                // gives way to "close", which makes the target end its connection after the reply;
                // that end is how the copy loop below knows it is done.
                for (const auto& h : request.headers) {
                    if (h.first != "proxy-authorization" && h.first != "proxy-connection" && h.first != "connection")
                        out += h.first + ": " + h.second + "\r\n";
                }
                out += "connection: close\r\n\r\n" + request.body;
                if (WriteFd(upstream, out.data(), out.size())) {
                    char buffer[65536];
                    ssize_t n;
                    while (!m_state->stopping && (n = ::recv(upstream, buffer, sizeof buffer, 0)) > 0) {
                        if (!conn.Write(buffer, static_cast<size_t>(n)))
                            break;
                    }
                }
                ::close(upstream);
                // The reply is passed on without being parsed, so its end is shown to the client
                // by closing this connection too.
                break;
            }
            Log(request);
            // Runs on the connection's own thread, so a handler can be called by several threads
            // at once and must guard what it shares. Without a handler a default response is sent.
            const CHttpResponse response = m_handler ? m_handler(request) : CHttpResponse();
            if (response.delayMs && !Pause(m_state->stopping, response.delayMs))
                break;
            if (response.closeWithoutReply || !SendResponse(conn, response, m_state->stopping))
                break;
            if (Lower(request.Header("connection")) == "close")
                break;
        }
    }
    // Removal and close happen under one lock, so the destructor sees the descriptor either as
    // open and listed or not at all.
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->fds.erase(fd);
    ::close(fd);
}

// Builds a small body that inflates to inflatedBytes zeros, feeding deflate from one 64 KiB block
// so that the inflated size never sits in memory.
std::string CompressedZeros(uint64_t inflatedBytes, bool gzip)
{
    z_stream z {};
    // 15 is the largest window with a zlib wrapper; adding 16, which gives 31, asks for a gzip
    // wrapper instead.
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, gzip ? 31 : 15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("test server: deflateInit2 failed");
    static const unsigned char zeros[1 << 16] = {};
    std::string out;
    unsigned char buffer[1 << 16];
    uint64_t left = inflatedBytes;
    int flush = Z_NO_FLUSH;
    do {
        const uInt n = static_cast<uInt>(std::min<uint64_t>(left, sizeof zeros));
        left -= n;
        // The final piece carries Z_FINISH. For 100000 bytes the pieces are 65536 and then 34464
        // with the finish; for 0 bytes the first round finishes at once and yields a valid empty
        // stream.
        flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        z.next_in = const_cast<unsigned char*>(zeros);
        z.avail_in = n;
        // A full output buffer means that deflate may hold more, so it is called again until it
        // leaves room.
        do {
            z.next_out = buffer;
            z.avail_out = sizeof buffer;
            deflate(&z, flush);
            out.append(reinterpret_cast<char*>(buffer), sizeof buffer - z.avail_out);
        } while (z.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&z);
    return out;
}

// ---- test certificates ----

namespace {

// Lets unique_ptr release the OpenSSL objects, also when AddExt throws half way through a
// certificate.
struct CPkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CX509Free {
    void operator()(X509* x) const { X509_free(x); }
};

std::string ToPem(X509* cert)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // `data` points into the BIO's own memory, so the text must be copied before the BIO is freed.
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
}

std::string ToPem(EVP_PKEY* key)
{
    BIO* bio = BIO_new(BIO_s_mem());
    // No cipher and no passphrase: the key is written unencrypted, so UseTls and MakeTestLeaf can
    // read it back without asking for one.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
}

void AddExt(X509* cert, X509* issuer, int nid, const std::string& value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Some values are computed from certificates: "hash" from the subject's public key, "keyid"
    // from the issuer's key identifier. Both must therefore be in place before the extension is
    // built.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext)
        throw std::runtime_error("test pki: bad extension " + value);
    // The certificate takes a copy, so the extension made here is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// What the CA and the leaf have in common. The issuer name, the extensions and the signature are
// left to the caller, and the certificate is not usable until they are added.
std::unique_ptr<X509, CX509Free> NewCert(EVP_PKEY* key, const std::string& cn)
{
    std::unique_ptr<X509, CX509Free> cert(X509_new());
    // The field counts from 0, so 2 means version 3, the one that allows extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    // With the top bit clear the number fits its 8 bytes as a positive integer. A random serial
    // keeps certificates of the same CA apart without a counter.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Valid from an hour ago to a day ahead, in seconds, so a small clock difference does not make
    // a new certificate look not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    return cert;
}

} // namespace

CPemPair MakeTestCa(const std::string& commonName)
{
    std::unique_ptr<EVP_PKEY, CPkeyFree> key(EVP_EC_gen("P-256"));
    auto cert = NewCert(key.get(), commonName);
    // Issuer and subject are the same name: the CA signs itself and is the root of the chain.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    AddExt(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // MakeTestLeaf depends on this identifier: its "keyid:always" copies it from the CA and fails
    // when it is missing.
    AddExt(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
    // Signed last, because the signature covers the names and all extensions; a later change would
    // invalidate it.
    X509_sign(cert.get(), key.get(), EVP_sha256());
    return {ToPem(cert.get()), ToPem(key.get())};
}

CPemPair MakeTestLeaf(const CPemPair& ca, const std::string& commonName, const std::string& subjectAltNames)
{
    BIO* certBio = BIO_new_mem_buf(ca.cert.data(), static_cast<int>(ca.cert.size()));
    BIO* keyBio = BIO_new_mem_buf(ca.key.data(), static_cast<int>(ca.key.size()));
    std::unique_ptr<X509, CX509Free> caCert(PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr));
    std::unique_ptr<EVP_PKEY, CPkeyFree> caKey(PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr));
    BIO_free(certBio);
    BIO_free(keyBio);
    if (!caCert || !caKey)
        throw std::runtime_error("test pki: bad CA");
    std::unique_ptr<EVP_PKEY, CPkeyFree> key(EVP_EC_gen("P-256"));
    auto cert = NewCert(key.get(), commonName);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert.get()));
    AddExt(cert.get(), caCert.get(), NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert.get(), caCert.get(), NID_ext_key_usage, "serverAuth");
    // Clients match the host they connect to against these names, so the address or name used in
    // the test's URL must be among them.
    AddExt(cert.get(), caCert.get(), NID_subject_alt_name, subjectAltNames);
    AddExt(cert.get(), caCert.get(), NID_authority_key_identifier, "keyid:always");
    // Signed with the CA's key, while the pair returned holds the leaf's own key, the one a server
    // needs for its handshakes.
    X509_sign(cert.get(), caKey.get(), EVP_sha256());
    return {ToPem(cert.get()), ToPem(key.get())};
}

} // namespace QvTest
