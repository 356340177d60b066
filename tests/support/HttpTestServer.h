#pragma once
// A small threaded HTTP/1.1 server on 127.0.0.1 for tests and benchmarks:
// an origin that answers through a handler (plain or TLS), or a forward
// proxy with CONNECT tunnels and optional Basic or Digest authentication.
// Every connection runs on its own thread; the destructor closes them all.
// Proxies only reach 127.0.0.1.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace QvTest {

struct CHttpRequest {
    std::string method;
    std::string target; // as sent: "/path", "http://host:port/path" or "host:port"
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
    std::string authUser; // proxy user that the request carried, decoded
    std::string Header(const std::string& lowerName) const;
};

struct CHttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Instead of `body`: this many bytes of PatternByte, written in chunks of
    // `chunkBytes`, each followed by a pause of `chunkDelayMs`.
    uint64_t streamBytes = 0;
    // With streamBytes: the bytes come from this file, starting at
    // `streamFileOffset`, in place of PatternByte (large files stay on disk).
    std::string streamFile;
    uint64_t streamFileOffset = 0;
    size_t chunkBytes = 1 << 20;
    int chunkDelayMs = 0;
    int delayMs = 0;             // before the reply
    bool closeWithoutReply = false;
    // A stalled transfer: after the head and the first `stallAfterBytes`
    // bytes of the body, nothing is sent for `stallMs`.
    uint64_t stallAfterBytes = 0;
    int stallMs = 0;
};

// `inflatedBytes` zero bytes compressed as a zlib ("deflate") or gzip
// stream: a small body that inflates to a large one.
std::string CompressedZeros(uint64_t inflatedBytes, bool gzip);

using CHttpHandler = std::function<CHttpResponse(const CHttpRequest&)>;

struct CProxyAuth {
    enum Scheme { None, Basic, Digest };
    Scheme scheme = None;
    std::string user;
    std::string password;
};

class CHttpTestServer {
public:
    // Plain HTTP origin (also answers absolute-form requests, so it can
    // stand in for a proxy that replies by itself). Port 0: any free one.
    explicit CHttpTestServer(CHttpHandler handler, uint16_t port = 0);
    // HTTPS origin with a PEM certificate chain and key.
    CHttpTestServer(CHttpHandler handler, const std::string& certPem, const std::string& keyPem, uint16_t port = 0);
    // Forward proxy.
    explicit CHttpTestServer(CProxyAuth auth);
    // Forward proxy spoken to over TLS (an HTTPS proxy).
    CHttpTestServer(CProxyAuth auth, const std::string& certPem, const std::string& keyPem);
    ~CHttpTestServer();
    CHttpTestServer(const CHttpTestServer&) = delete;
    CHttpTestServer& operator=(const CHttpTestServer&) = delete;

    uint16_t Port() const { return m_port; }
    std::string HostPort() const;                       // "127.0.0.1:<port>"
    std::string Url(const std::string& path = "/") const; // http(s)://127.0.0.1:<port><path>

    // Every request received (a proxy logs each, 407-answered ones too).
    std::vector<CHttpRequest> Requests() const;
    size_t RequestCount() const;
    // TCP connections accepted.
    size_t ConnectionCount() const;
    // TLS handshakes that resumed a session the client kept.
    size_t ResumedHandshakeCount() const;
    // Off: Requests() stays empty, so a long-running server does not keep
    // every body it was sent. On by default.
    void SetRequestLog(bool on);
    // Called (on the connection's thread) for a connection that ended
    // before its first request: a failed TLS handshake, a thread that could
    // not be started. Set it before the first connection can come.
    void SetConnectionErrorHook(std::function<void(const std::string& what)> hook);

    static unsigned char PatternByte(uint64_t offset) { return static_cast<unsigned char>((offset * 131 + 7) >> 3); }

    class CConnection;

private:
    void UseTls(const std::string& certPem, const std::string& keyPem);
    void Start(uint16_t port = 0);
    void AcceptLoop();
    void Serve(int fd);
    void Log(const CHttpRequest& request);

    CHttpHandler m_handler;
    CProxyAuth m_auth;
    bool m_proxy = false;
    void* m_ssl = nullptr; // SSL_CTX*
    int m_listen = -1;
    int m_wake[2] = {-1, -1};
    uint16_t m_port = 0;
    struct CState;
    std::unique_ptr<CState> m_state;
    void ConnectionError(const std::string& what);

    mutable std::mutex m_logLock;
    std::vector<CHttpRequest> m_log;
    bool m_logOn = true;
    std::function<void(const std::string&)> m_connectionError;
};

// Test certificates made with OpenSSL at run time (EC P-256 keys).
struct CPemPair {
    std::string cert;
    std::string key;
};
// A self-signed CA.
CPemPair MakeTestCa(const std::string& commonName);
// A server certificate signed by `ca`; names like "DNS:localhost", "IP:127.0.0.1".
CPemPair MakeTestLeaf(const CPemPair& ca, const std::string& commonName, const std::string& subjectAltNames);

} // namespace QvTest
