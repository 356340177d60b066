#pragma once
// A stand-in management server for tests, benchmarks and the reference
// server, over CHttpTestServer (HTTP, or HTTPS with a test certificate):
// GET serves the files of a folder (with single byte ranges, a strong ETag,
// Last-Modified and If-Range); POST is
// recorded (multipart bodies split into parts) and answered with a reply
// set per path. Per path, a request can be held until released, slowed,
// dropped without a reply, answered 500, or served with wrong bytes.
#include "tests/support/HttpTestServer.h"

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace QvTest {

class CManagementServer {
public:
    enum class Fault {
        None,
        Hold,       // wait until ReleaseHeld (or the server ends), then answer
        Slow,       // wait `slowMs` before answering
        Drop,       // close the connection without a reply
        Error500,   // answer 500
        WrongBytes, // serve the file with its bytes altered (same length)
    };

    struct CPart {
        std::string name;
        std::string fileName;
        std::string contentType;
        std::string body;
    };
    struct CPost {
        std::string path; // without the query
        std::string query;
        std::string contentType;
        std::string body;
        std::vector<CPart> parts; // multipart/form-data only
        std::map<std::string, std::string> headers; // names in lower case
    };
    struct CReply {
        int status = 200;
        std::string body = "<Response Status=\"true\"/>";
        std::string contentType = "text/xml";
    };

    // Serves `folder` over plain HTTP.
    explicit CManagementServer(const std::string& folder);
    // Serves `folder` over HTTPS with a certificate chain and key (PEM).
    CManagementServer(const std::string& folder, const CPemPair& leaf);
    ~CManagementServer();
    CManagementServer(const CManagementServer&) = delete;
    CManagementServer& operator=(const CManagementServer&) = delete;

    std::string Url(const std::string& path = "/") const { return m_server->Url(path); }
    uint16_t Port() const { return m_server->Port(); }
    const std::string& Folder() const { return m_folder; }
    CHttpTestServer& Server() { return *m_server; }

    // A rule applies to the path itself, or to every path it begins when it
    // ends with "*". The latest matching rule wins; None removes the fault.
    void SetFault(const std::string& path, Fault fault, int slowMs = 0);
    void ClearFaults();
    // The answer to posts to the path (the same matching).
    void SetReply(const std::string& path, const CReply& reply);

    // Lets every request held now go on; later ones are held again.
    void ReleaseHeld();
    // Requests being held now, and the most held at once since the last reset.
    size_t HeldCount() const;
    size_t MaxHeld() const;
    void ResetMaxHeld();
    // Waits up to `ms` until `count` requests are held at once.
    bool WaitHeld(size_t count, int ms) const;

    std::vector<CPost> Posts() const;
    // GET requests received for the path (query removed), and every path asked for.
    size_t GetCount(const std::string& path) const;
    std::vector<std::string> GetPaths() const;

private:
    struct CRule {
        std::string path;
        Fault fault = Fault::None;
        int slowMs = 0;
    };
    CHttpResponse Handle(const CHttpRequest& request);
    CHttpResponse ServeFile(const std::string& path, const CHttpRequest& request, bool wrongBytes);
    CHttpResponse Answer(const std::string& path, const CHttpRequest& request);
    const CRule* FindRule(const std::string& path) const;
    bool Hold();

    std::string m_folder;
    mutable std::mutex m_lock;
    mutable std::condition_variable m_cond;
    std::vector<CRule> m_rules;
    std::vector<std::pair<std::string, CReply>> m_replies;
    std::vector<CPost> m_posts;
    std::vector<std::string> m_gets;
    size_t m_held = 0;
    size_t m_maxHeld = 0;
    unsigned long m_generation = 0;
    bool m_stopping = false;
    std::unique_ptr<CHttpTestServer> m_server; // last: ends before the state it uses
};

// GET of a file below `folder` (`path` begins with "/"): single byte
// ranges, a strong ETag, Last-Modified and If-Range; `wrongBytes` alters
// the bytes served (same length).
CHttpResponse ServeFolderFile(const std::string& folder, const std::string& path, const CHttpRequest& request,
                              bool wrongBytes = false);
// The same for bytes held in memory, under the strong ETag `etag` (quoted).
CHttpResponse ServeBytes(const std::string& bytes, const std::string& etag, const CHttpRequest& request);

// The parts of a multipart/form-data body; empty when it is not one.
std::vector<CManagementServer::CPart> SplitMultipart(const std::string& contentType, const std::string& body);

} // namespace QvTest
