#include "utilities/HttpClient.h"
#include "utilities/CertMgr.h"
#include "platform/product/AgentFolders.h"

#include "FakeSession.h"
#include "tests/support/HttpTestFixture.h"
#include "tests/support/RefusedPort.h"
#include "platform/crypto/SealedBlob.h"
#include "platform/registry/Registry.h"
#include "platform/text/Utf.h"
#include "utilities/ProxyPolicy.h"
#include "utilities/net/ServerAuth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include <sys/stat.h>

using namespace QvTest;

namespace {

struct CResult {
    int rc = -1;
    std::string body, header, error;
    unsigned long length = 0;
    long status = -1;
};

CResult Fetch(CHttpClient& client, const std::string& url, const std::string& post = std::string())
{
    CResult r;
    unsigned char *data = nullptr, *header = nullptr, *error = nullptr;
    r.rc = client.Download(std::wstring(url.begin(), url.end()), &data, r.length, post.data(),
                           static_cast<unsigned long>(post.size()), &header, &error, r.status);
    if (data)
        r.body.assign(reinterpret_cast<char*>(data), r.length);
    if (header)
        r.header = reinterpret_cast<char*>(header);
    if (error)
        r.error = reinterpret_cast<char*>(error);
    std::free(data);
    std::free(header);
    std::free(error);
    return r;
}

CHttpHandler Reply(int status, std::string body)
{
    return [status, body](const CHttpRequest&) {
        CHttpResponse r;
        r.status = status;
        r.body = body;
        if (status == 302)
            r.headers.push_back({"Location", "http://127.0.0.1:1/elsewhere"});
        return r;
    };
}

bool WaitUntil(const std::function<bool()>& done, int seconds = 20)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::vector<std::string> FolderEntries(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class HttpClientTest : public CHttpFixture {};

} // namespace

// Each reply of the first candidate decides whether the second is tried; the
// caller receives the answer of the attempt that ended the request.
TEST_F(HttpClientTest, CandidateOrderTimesReplies)
{
    const int kRefused = -1;
    struct Row {
        bool proxyFirst;
        int firstReply;
        int secondReply;
        int result;
        const char* body;  // "" when none is checked
        const char* error; // substring, "" when none is checked
    };
    const Row rows[] = {
        {true, 200, 200, CHttpClient::REQUEST_SUCCESSFUL, "first", ""},
        {true, 302, 200, CHttpClient::REQUEST_SUCCESSFUL, "second", ""},
        {true, 404, 200, CHttpClient::REQUEST_SUCCESSFUL, "second", ""},
        {true, 407, 200, CHttpClient::REQUEST_SUCCESSFUL, "second", ""},
        {true, 500, 200, CHttpClient::REQUEST_SUCCESSFUL, "second", ""},
        {true, 504, 200, CHttpClient::REQUEST_SUCCESSFUL, "second", ""},
        {true, kRefused, 200, CHttpClient::REQUEST_SUCCESSFUL, "second", ""},
        {false, 200, 200, CHttpClient::REQUEST_SUCCESSFUL, "first", ""},
        {false, 302, 200, CHttpClient::REQUEST_SUCCESSFUL, "second", ""},
        {false, 404, 200, CHttpClient::REQUEST_SUCCESSFUL, "second", ""},
        {false, 407, 200, CHttpClient::REQUEST_SUCCESSFUL, "second", ""},
        {false, 500, 200, CHttpClient::REQUEST_SUCCESSFUL, "second", ""},
        {false, 504, 200, CHttpClient::REQUEST_SUCCESSFUL, "second", ""},
        {false, kRefused, 200, CHttpClient::REQUEST_SUCCESSFUL, "second", ""},
        // The last attempt's failure is what the caller sees.
        {true, 500, 404, CHttpClient::REQUEST_FAILED, "second", "does not exist on the server"},
        {true, 404, 302, CHttpClient::REQUEST_FAILED, "second", "status code other than 200"},
        {false, 404, 504, CHttpClient::REQUEST_FAILED, "second", "Gateway/proxy operation timeout"},
        {false, 500, 407, CHttpClient::REQUEST_FAILED, "second", "credentials required"},
        {true, 404, kRefused, CHttpClient::REQUEST_FAILED, "", "could not connect to host"},
        {false, 500, kRefused, CHttpClient::REQUEST_FAILED, "", "could not connect to host"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "proxyFirst=" << row.proxyFirst << " first=" << row.firstReply
                                        << " second=" << row.secondReply);
        // The proxy candidate answers requests itself; "direct" is the origin.
        const int proxyReply = row.proxyFirst ? row.firstReply : row.secondReply;
        const int originReply = row.proxyFirst ? row.secondReply : row.firstReply;
        const char* proxyBody = row.proxyFirst ? "first" : "second";
        const char* originBody = row.proxyFirst ? "second" : "first";
        std::unique_ptr<CHttpTestServer> proxy, origin;
        const CRefusedPort refusedProxy, refusedOrigin;
        std::string proxyAddress = refusedProxy.HostPort();
        std::string originUrl = "http://" + refusedOrigin.HostPort() + "/file";
        if (proxyReply != kRefused) {
            proxy = std::make_unique<CHttpTestServer>(Reply(proxyReply, proxyBody));
            proxyAddress = proxy->HostPort();
        }
        if (originReply != kRefused) {
            origin = std::make_unique<CHttpTestServer>(Reply(originReply, originBody));
            originUrl = origin->Url("/file");
        }
        // The route of the last success decides which comes first.
        if (row.proxyFirst)
            UTILS::IProxyHelper::Create()->SetUseProxy();
        else
            UTILS::IProxyHelper::Create()->SetUseDirect();
        CProxyPolicy policy(true, PROXY_POLICY_DATA, W(proxyAddress), L"", L"", L"", L"", L"");
        CHttpClient client;
        client.SetProxy(&policy);
        const CResult r = Fetch(client, originUrl);

        EXPECT_EQ(row.result, r.rc);
        if (*row.body) {
            EXPECT_EQ(row.body, r.body);
        }
        EXPECT_NE(std::string::npos, r.error.find(row.error)) << r.error;
        const bool firstAnswered = row.firstReply != kRefused;
        const size_t firstCount = (row.proxyFirst ? proxy : origin) ? (row.proxyFirst ? proxy : origin)->RequestCount() : 0;
        const size_t secondCount = (row.proxyFirst ? origin : proxy) ? (row.proxyFirst ? origin : proxy)->RequestCount() : 0;
        EXPECT_EQ(firstAnswered ? 1u : 0u, firstCount);
        EXPECT_EQ(row.firstReply == 200 || row.secondReply == kRefused ? 0u : 1u, secondCount);
        if (r.rc == CHttpClient::REQUEST_SUCCESSFUL) {
            EXPECT_EQ(200, r.status);
            EXPECT_NE(std::string::npos, r.header.find("HTTP/1.1 200")) << "header of the last attempt only";
            if (row.firstReply != 200 && row.firstReply != kRefused) {
                EXPECT_EQ(std::string::npos, r.header.find("HTTP/1.1 " + std::to_string(row.firstReply)))
                    << "header of a failed attempt leaked";
            }
            // The route that worked comes first for the next client.
            const bool viaProxy = std::string(r.body) == proxyBody;
            EXPECT_EQ(viaProxy, UTILS::IProxyHelper::Create()->IsUsingProxy());
        }
    }
}

// Headers in name order with the defaults, a caller's value winning, the body
// of a POST, a GET for an empty body, and no header that could split the request.
TEST_F(HttpClientTest, RequestCarriesHeadersBodyAndCredentials)
{
    CHttpTestServer origin(Reply(200, "ok"));
    CHttpClient client;
    client.SetHeader(L"Connection", L"close");
    client.SetContentType(L"text/xml");
    client.SetContentType(L"ignored/second");
    client.SetHeader(L"X-Evil", L"a\r\nX-Injected: 1");
    client.SetCredential(L"agent", L"s3cr\u00e9t");
    const std::string post = "<a>\xc3\xa9</a>";
    ASSERT_EQ(CHttpClient::REQUEST_SUCCESSFUL, Fetch(client, origin.Url("/post"), post).rc);

    unsigned char* data = nullptr;
    unsigned long length = 0;
    long status = 0;
    ASSERT_EQ(CHttpClient::REQUEST_SUCCESSFUL,
              client.Download(W(origin.Url("/get")), &data, length, "ignored", 0, nullptr, nullptr, status));
    EXPECT_EQ("ok", std::string(reinterpret_cast<char*>(data), length));
    std::free(data);

    const auto requests = origin.Requests();
    ASSERT_EQ(2u, requests.size());
    const CHttpRequest& p = requests[0];
    EXPECT_EQ("POST", p.method);
    EXPECT_EQ(post, p.body);
    EXPECT_EQ("text/xml", p.Header("content-type"));
    EXPECT_EQ("close", p.Header("connection"));
    EXPECT_EQ("no-cache", p.Header("cache-control"));
    EXPECT_EQ("deflate", p.Header("accept-encoding"));
    EXPECT_EQ("", p.Header("x-evil"));
    EXPECT_EQ("", p.Header("x-injected"));
    EXPECT_EQ("Basic YWdlbnQ6czNjcsOpdA==", p.Header("authorization")); // agent:s3crét in UTF-8
    EXPECT_EQ("GET", requests[1].method);
    EXPECT_EQ("", requests[1].body);
}

// A proxy that answers 407 to DOMAIN\user gets one more attempt with the
// user alone, for plain requests and for tunnels; a 407 after that is a failure.
TEST_F(HttpClientTest, ProxyCredentialsRetryWithoutDomainOnce)
{
    const CPemPair leaf = MakeTestLeaf(m_ca, "127.0.0.1", "IP:127.0.0.1");
    CHttpTestServer plain(Reply(200, "behind proxy"));
    CHttpTestServer secure(Reply(200, "behind proxy"), leaf.cert, leaf.key);
    for (const bool tls : {false, true}) {
        for (const bool userMatches : {true, false}) {
            SCOPED_TRACE(testing::Message() << "tls=" << tls << " userMatches=" << userMatches);
            CProxyAuth auth;
            auth.scheme = CProxyAuth::Digest;
            auth.user = userMatches ? "alice" : "bob";
            auth.password = "pw";
            CHttpTestServer proxy(auth);
            CProxyPolicy policy(true, PROXY_POLICY_DATA | PROXY_NO_DIRECT, W(proxy.HostPort()), L"", L"alice",
                                L"pw", L"", L"CORP.example.com");
            CHttpClient client;
            client.SetProxy(&policy);
            const CResult r = Fetch(client, (tls ? secure : plain).Url("/x"));

            // libcurl may repeat a refused answer within one attempt; the
            // client itself tries the domain form once, then the user alone.
            std::vector<std::string> users;
            for (const auto& q : proxy.Requests()) {
                if (!q.authUser.empty() && (users.empty() || users.back() != q.authUser))
                    users.push_back(q.authUser);
            }
            // The caller's domain "CORP.example.com" is sent as given.
            EXPECT_EQ((std::vector<std::string>{"CORP.example.com\\alice", "alice"}), users);
            if (userMatches) {
                EXPECT_EQ(CHttpClient::REQUEST_SUCCESSFUL, r.rc) << r.error;
                EXPECT_EQ("behind proxy", r.body);
                EXPECT_EQ(200, r.status);
            } else {
                EXPECT_EQ(CHttpClient::REQUEST_FAILED, r.rc);
                EXPECT_EQ(407, r.status);
                EXPECT_NE(std::string::npos, r.error.find("credentials required")) << r.error;
                // The proxy's error page never becomes the downloaded file.
                const std::string target = Root() + "/page.bin";
                EXPECT_EQ(CHttpClient::REQUEST_FAILED, client.DownloadFile(W((tls ? secure : plain).Url("/x")), W(target)));
                EXPECT_FALSE(std::filesystem::exists(target));
            }
        }
    }
}

// Proxy passwords are never sent in the clear: a Basic-only proxy is refused.
TEST_F(HttpClientTest, BasicOnlyProxyNeverSeesThePassword)
{
    CHttpTestServer origin(Reply(200, "x"));
    CProxyAuth auth;
    auth.scheme = CProxyAuth::Basic;
    auth.user = "alice";
    auth.password = "pw";
    CHttpTestServer proxy(auth);
    CProxyPolicy policy(true, PROXY_POLICY_DATA | PROXY_NO_DIRECT, W(proxy.HostPort()), L"", L"alice", L"pw", L"", L"");
    CHttpClient client;
    client.SetProxy(&policy);
    const CResult r = Fetch(client, origin.Url("/"));
    EXPECT_EQ(CHttpClient::REQUEST_FAILED, r.rc);
    EXPECT_EQ(407, r.status);
    for (const auto& q : proxy.Requests())
        EXPECT_EQ("", q.Header("proxy-authorization"));
    EXPECT_EQ(0u, origin.RequestCount());
}

TEST_F(HttpClientTest, TlsVerifiesChainAndHostName)
{
    const CPemPair other = MakeTestCa("Someone Else");
    struct Row {
        const char* name;
        CPemPair leaf;
        int result;
    };
    const Row rows[] = {
        {"trusted", MakeTestLeaf(m_ca, "127.0.0.1", "IP:127.0.0.1"), CHttpClient::REQUEST_SUCCESSFUL},
        {"wrong host", MakeTestLeaf(m_ca, "wrong.example", "DNS:wrong.example"), CHttpClient::REQUEST_FAILED},
        {"untrusted", MakeTestLeaf(other, "127.0.0.1", "IP:127.0.0.1"), CHttpClient::REQUEST_FAILED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CHttpTestServer server(Reply(200, "secret"), row.leaf.cert, row.leaf.key);
        CHttpClient client;
        const CResult r = Fetch(client, server.Url("/"));
        EXPECT_EQ(row.result, r.rc) << r.error;
        EXPECT_EQ(row.result == CHttpClient::REQUEST_SUCCESSFUL ? 1u : 0u, server.RequestCount());
        if (row.result != CHttpClient::REQUEST_SUCCESSFUL) {
            EXPECT_NE("", r.error);
        }
    }
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsAreSpoken)
{
    const std::string file = Root() + "/secret.txt";
    WriteFileBytes(file, "local secret");
    CHttpClient client;
    const CResult r = Fetch(client, "file://" + file);
    EXPECT_EQ(CHttpClient::REQUEST_FAILED, r.rc);
    EXPECT_EQ(std::string::npos, r.body.find("local secret"));
}

// The body goes to a temporary file that replaces the target only on success.
// It arrives in large reads (over https, one TLS record at a time) and goes
// to the file in large writes: every byte lands once and in order, whatever
// the sizes of the pieces and of the file around those buffers' edges.
TEST_F(HttpClientTest, DownloadFileReplacesTargetOnlyOnSuccess)
{
    const uint64_t size = 3 * 1024 * 1024 + 17;
    const CPemPair leaf = MakeTestLeaf(m_ca, "127.0.0.1", "IP:127.0.0.1");
    const auto handler = [size](const CHttpRequest& q) {
        CHttpResponse r;
        if (q.target == "/big") {
            r.streamBytes = size;
            r.chunkBytes = 256 * 1024;
        } else if (q.target.compare(0, 6, "/size/") == 0) {
            // "/size/<bytes>/<chunk>"
            const size_t slash = q.target.find('/', 6);
            r.streamBytes = std::stoull(q.target.substr(6, slash - 6));
            r.chunkBytes = std::stoul(q.target.substr(slash + 1));
        } else {
            r.status = 404;
            r.body = "not here";
        }
        return r;
    };
    CHttpTestServer server(handler);
    CHttpTestServer secure(handler, leaf.cert, leaf.key);
    const std::string folder = Root() + "/dl";
    std::filesystem::create_directories(folder);
    const std::string target = folder + "/out.bin";
    CHttpClient client;

    const uint64_t kBuffer = 512 * 1024;
    for (const CHttpTestServer* origin : {&server, &secure}) {
        for (const uint64_t bytes : {uint64_t(0), uint64_t(1), kBuffer - 1, kBuffer, kBuffer + 1, 5 * kBuffer + 3}) {
            for (const size_t chunk : {size_t(1000), size_t(1) << 20}) {
                SCOPED_TRACE(origin->Url("/size/") + std::to_string(bytes) + "/" + std::to_string(chunk));
                const std::string url = origin->Url("/size/" + std::to_string(bytes) + "/" + std::to_string(chunk));
                ASSERT_EQ(CHttpClient::REQUEST_SUCCESSFUL, client.DownloadFile(W(url), W(target)));
                std::string want(bytes, '\0');
                for (uint64_t i = 0; i < bytes; ++i)
                    want[i] = static_cast<char>(CHttpTestServer::PatternByte(i));
                ASSERT_TRUE(ReadFileBytes(target) == want);
            }
        }
    }

    ASSERT_EQ(CHttpClient::REQUEST_SUCCESSFUL, client.DownloadFile(W(server.Url("/big")), W(target)));
    const std::string bytes = ReadFileBytes(target);
    ASSERT_EQ(size, bytes.size());
    for (uint64_t i = 0; i < size; i += 4099)
        ASSERT_EQ(CHttpTestServer::PatternByte(i), static_cast<unsigned char>(bytes[i])) << i;
    EXPECT_EQ(std::vector<std::string>{"out.bin"}, FolderEntries(folder));

    // A failure keeps what was there and leaves nothing behind.
    WriteFileBytes(target, "previous");
    EXPECT_EQ(CHttpClient::REQUEST_FAILED, client.DownloadFile(W(server.Url("/missing")), W(target)));
    EXPECT_EQ("previous", ReadFileBytes(target));
    EXPECT_EQ(std::vector<std::string>{"out.bin"}, FolderEntries(folder));

    EXPECT_EQ(CHttpClient::REQUEST_FAILED, client.DownloadFile(W(server.Url("/big")), W(folder + "/no/such/x.bin")));
}

namespace {

class CCountingClient : public CHttpClient {
public:
    ~CCountingClient() override
    {
        // The thread may still be returning from the callback.
        CancelDownload();
    }
    void TriggerCallback() override
    {
        m_statusAtCallback = GetDownloadStatus();
        m_lengthAtCallback = GetDownloadedDataLen();
        ++m_callbacks;
    }
    std::atomic<int> m_callbacks{0};
    std::atomic<int> m_statusAtCallback{-1};
    std::atomic<unsigned long> m_lengthAtCallback{0};
};

} // namespace

TEST_F(HttpClientTest, AsyncRequestsCallBackExactlyOnceWithFinalResults)
{
    CHttpTestServer server([](const CHttpRequest& q) {
        CHttpResponse r;
        r.body = "body of " + q.target;
        r.delayMs = 50;
        return r;
    });
    CCountingClient client;
    client.DownloadTextAsync(W(server.Url("/a")), nullptr, 0);
    ASSERT_TRUE(WaitUntil([&] { return !client.IsDownloadInProgress(); }));
    ASSERT_TRUE(WaitUntil([&] { return client.m_callbacks.load() == 1; }));
    EXPECT_TRUE(client.IsDownloadSuccessful());
    EXPECT_EQ(CHttpClient::REQUEST_SUCCESSFUL, client.m_statusAtCallback.load());
    EXPECT_EQ(std::string("body of /a"), reinterpret_cast<char*>(client.GetDownloadedData()));
    EXPECT_EQ(10u, client.m_lengthAtCallback.load());
    EXPECT_EQ(200, client.GetHttpStatusCode());
    EXPECT_NE(nullptr, std::strstr(reinterpret_cast<char*>(client.GetHeaderData()), "Content-Length: 10"));

    // A second request on the same client, this one failing.
    const CRefusedPort refusedPort;
    const std::string refused = "http://" + refusedPort.HostPort() + "/";
    client.DownloadFileAsync(W(refused), W(Root() + "/f.bin"));
    ASSERT_TRUE(WaitUntil([&] { return client.m_callbacks.load() == 2; }));
    EXPECT_TRUE(client.IsDownloadFailed());
    EXPECT_EQ(CHttpClient::REQUEST_FAILED, client.m_statusAtCallback.load());
    EXPECT_EQ(nullptr, client.GetDownloadedData());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(2, client.m_callbacks.load());
}

namespace {

// Chains a second request from the callback of the first, as a caller that
// retries or moves on to the next file does.
class CChainingClient : public CHttpClient {
public:
    void TriggerCallback() override
    {
        if (++m_callbacks == 1)
            DownloadTextAsync(m_next, nullptr, 0);
    }
    std::wstring m_next;
    std::atomic<int> m_callbacks{0};
};

} // namespace

TEST_F(HttpClientTest, NextRequestStartedFromTheCallbackRuns)
{
    CHttpTestServer server([](const CHttpRequest& q) {
        CHttpResponse r;
        r.body = q.target;
        return r;
    });
    CChainingClient client;
    client.m_next = W(server.Url("/second"));
    client.DownloadFileAsync(W(server.Url("/first")), W(Root() + "/first.bin"));
    ASSERT_TRUE(WaitUntil([&] { return client.m_callbacks.load() == 2; }));
    EXPECT_TRUE(client.IsDownloadSuccessful());
    EXPECT_EQ(std::string("/second"), reinterpret_cast<char*>(client.GetDownloadedData()));
}

TEST_F(HttpClientTest, CancelFromAnotherThreadStopsTransferAndIsClearedAfterwards)
{
    CHttpTestServer server([](const CHttpRequest& q) {
        CHttpResponse r;
        if (q.target == "/slow") {
            r.streamBytes = 1ull << 32;
            r.chunkBytes = 64 * 1024;
            r.chunkDelayMs = 20;
        } else {
            r.body = "quick";
        }
        return r;
    });
    const std::string folder = Root() + "/dl";
    std::filesystem::create_directories(folder);
    CCountingClient client;
    client.DownloadFileAsync(W(server.Url("/slow")), W(folder + "/big.bin"));
    ASSERT_TRUE(WaitUntil([&] { return server.RequestCount() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::thread canceller([&] { client.CancelDownload(); });
    canceller.join();
    ASSERT_TRUE(WaitUntil([&] { return client.m_callbacks.load() == 1; }, 10));
    EXPECT_TRUE(client.IsDownloadCancelled());
    EXPECT_TRUE(FolderEntries(folder).empty()) << "no partial file may stay";

    // The next request starts afresh.
    const CResult r = Fetch(client, server.Url("/quick"));
    EXPECT_EQ(CHttpClient::REQUEST_SUCCESSFUL, r.rc);
    EXPECT_EQ("quick", r.body);
}

// Ending the client mid-transfer stops the thread before the members go.
TEST_F(HttpClientTest, DestroyingTheClientEndsARunningRequest)
{
    CHttpTestServer server([](const CHttpRequest&) {
        CHttpResponse r;
        r.streamBytes = 1ull << 32;
        r.chunkBytes = 64 * 1024;
        r.chunkDelayMs = 20;
        return r;
    });
    const std::string folder = Root() + "/dl";
    std::filesystem::create_directories(folder);
    for (const bool file : {true, false}) {
        SCOPED_TRACE(file ? "file" : "text");
        auto client = std::make_unique<CHttpClient>();
        // Counted before the start: the request may reach the server at once.
        const size_t before = server.RequestCount();
        if (file)
            client->DownloadFileAsync(W(server.Url("/slow")), W(folder + "/big.bin"));
        else
            client->DownloadTextAsync(W(server.Url("/slow")), nullptr, 0);
        ASSERT_TRUE(WaitUntil([&] { return server.RequestCount() > before; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        client.reset();
        EXPECT_TRUE(FolderEntries(folder).empty());
    }
}

TEST_F(HttpClientTest, TotalTimeOutEndsASlowTransfer)
{
    CHttpTestServer server([](const CHttpRequest&) {
        CHttpResponse r;
        r.streamBytes = 1 << 20;
        r.chunkBytes = 1024;
        r.chunkDelayMs = 100;
        return r;
    });
    const int saved = CHttpClient::m_nTotalTimeOut.load();
    CHttpClient::SetTotalTimeOut(1);
    // It holds with or without a connect time-out of the client's own.
    for (const unsigned int connect : {5u, 0u}) {
        SCOPED_TRACE(connect);
        CHttpClient client;
        client.SetTimeout(connect);
        const CResult r = Fetch(client, server.Url("/"));
        EXPECT_EQ(CHttpClient::REQUEST_FAILED, r.rc);
        EXPECT_EQ("operation timeout", r.error);
    }
    CHttpClient::SetTotalTimeOut(saved);
}

// Credentials written into a proxy text must not come back in libcurl's
// messages, which reach the log and the caller.
TEST_F(HttpClientTest, ProxyCredentialsStayOutOfErrorTexts)
{
    for (const char* proxy : {"alice:s3cret@127.0.0.1:99999", "http://alice:s3cret@127.0.0.1:99999"}) {
        SCOPED_TRACE(proxy);
        CProxyPolicy policy(true, PROXY_POLICY_DATA | PROXY_NO_DIRECT, W(proxy), L"", L"", L"", L"", L"");
        CHttpClient client;
        client.SetProxy(&policy);
        const CResult r = Fetch(client, "http://127.0.0.1:1/");
        EXPECT_EQ(CHttpClient::REQUEST_FAILED, r.rc);
        EXPECT_NE("", r.error);
        EXPECT_EQ(std::string::npos, r.error.find("s3cret")) << r.error;
    }
}

// The bundle decides whom the agent trusts: when others could swap it, no
// TLS request relies on it. Plain requests do not use it.
TEST_F(HttpClientTest, BundleOthersCanReplaceIsNotTrusted)
{
    const CPemPair leaf = MakeTestLeaf(m_ca, "127.0.0.1", "IP:127.0.0.1");
    CHttpTestServer secure(Reply(200, "secret"), leaf.cert, leaf.key);
    CHttpTestServer plain(Reply(200, "plain"));
    const std::string logs = Root() + "/base/Logs";
    for (const bool safe : {true, false}) {
        SCOPED_TRACE(safe ? "protected folder" : "folder others can write");
        UTILS::ICertMgr::Destroy();
        std::filesystem::create_directories(logs);
        ASSERT_EQ(0, ::chmod(logs.c_str(), safe ? 0755 : 0777));
        CHttpClient client;
        const CResult r = Fetch(client, secure.Url("/"));
        EXPECT_EQ(safe ? CHttpClient::REQUEST_SUCCESSFUL : CHttpClient::REQUEST_FAILED, r.rc) << r.error;
        if (!safe) {
            EXPECT_NE(std::string::npos, r.error.find("certificate bundle")) << r.error;
        }
        EXPECT_EQ(CHttpClient::REQUEST_SUCCESSFUL, Fetch(client, plain.Url("/")).rc);
    }
    EXPECT_EQ(1u, secure.RequestCount());
}

// The base folder named again while the process runs (a later load of the
// file request manager does so) takes the bundle along: the old folder may
// be gone by then.
TEST_F(HttpClientTest, TlsGoesOnAfterTheBaseFolderMoves)
{
    const CPemPair leaf = MakeTestLeaf(m_ca, "127.0.0.1", "IP:127.0.0.1");
    CHttpTestServer secure(Reply(200, "secret"), leaf.cert, leaf.key);
    CHttpClient client;
    ASSERT_EQ(CHttpClient::REQUEST_SUCCESSFUL, Fetch(client, secure.Url("/")).rc);
    UTILS::ICertMgr::SetLogsFolder(Platform::CAgentFolders::FromBase(Root() + "/moved/").Logs());
    std::filesystem::remove_all(Root() + "/base");
    const CResult r = Fetch(client, secure.Url("/"));
    EXPECT_EQ(CHttpClient::REQUEST_SUCCESSFUL, r.rc) << r.error;
    EXPECT_EQ(W(Root() + "/moved/Logs/cert.pem"), UTILS::ICertMgr::Create()->GetCertPath());
    EXPECT_EQ(2u, secure.RequestCount());
}

// A body kept in memory stops growing at the cap while it arrives, decoded
// bytes counted; what got that far is dropped, not handed out as a result.
TEST_F(HttpClientTest, AnswersKeptInMemoryAreCappedWhileTheyArrive)
{
    const std::string deflateBomb = CompressedZeros(16u << 20, false);
    const std::string gzipBomb = CompressedZeros(16u << 20, true);
    const std::string bigBomb = CompressedZeros(80u << 20, false);
    CHttpTestServer server([&](const CHttpRequest& q) {
        CHttpResponse r;
        if (q.target == "/deflate" || q.target == "/big-deflate") {
            r.body = q.target == "/deflate" ? deflateBomb : bigBomb;
            r.headers.push_back({"Content-Encoding", "deflate"});
        } else if (q.target == "/gzip") {
            r.body = gzipBomb;
            r.headers.push_back({"Content-Encoding", "gzip"});
        } else if (q.target == "/stream") {
            r.streamBytes = 64u << 20;
        } else {
            r.streamBytes = std::stoull(q.target.substr(1));
        }
        return r;
    });
    const size_t kMiB = 1u << 20;
    struct Row {
        const char* path;
        size_t cap; // 0: the default
        bool fits;
    };
    const Row rows[] = {
        {"/deflate", kMiB, false},
        {"/gzip", kMiB, false},
        {"/stream", kMiB, false},
        {"/big-deflate", 0, false},
        {"/1048576", kMiB, true},
        {"/1048577", kMiB, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        CHttpClient client;
        client.SetMaxBodySize(row.cap);
        const CResult r = Fetch(client, server.Url(row.path));
        if (row.fits) {
            EXPECT_EQ(CHttpClient::REQUEST_SUCCESSFUL, r.rc) << r.error;
            EXPECT_EQ(row.cap, r.length);
            continue;
        }
        const size_t cap = row.cap ? row.cap : CHttpClient::DEFAULT_MAX_BODY_BYTES;
        EXPECT_EQ(CHttpClient::REQUEST_FAILED, r.rc);
        EXPECT_EQ("The answer is larger than the limit of " + std::to_string(cap) + " bytes", r.error);
        EXPECT_EQ(0u, r.length);
        EXPECT_EQ("", r.body);
    }

    // A file is not kept in memory: no cap.
    CHttpClient client;
    client.SetMaxBodySize(kMiB);
    const std::string target = Root() + "/big.bin";
    EXPECT_EQ(CHttpClient::REQUEST_SUCCESSFUL, client.DownloadFile(W(server.Url("/stream")), W(target)));
    EXPECT_EQ(64u << 20, std::filesystem::file_size(target));
}

// Nothing at all, or a head and then nothing: the no-progress time-out ends it.
TEST_F(HttpClientTest, StalledTransferEndsAfterTheNoProgressTimeOut)
{
    CHttpTestServer server([](const CHttpRequest& q) {
        CHttpResponse r;
        r.streamBytes = 1000;
        if (q.target == "/silent")
            r.delayMs = 5000;
        else
            r.stallMs = 5000;
        return r;
    });
    for (const char* path : {"/silent", "/head-only"}) {
        SCOPED_TRACE(path);
        CHttpClient client;
        client.SetNoProgressTimeout(1);
        const CResult r = Fetch(client, server.Url(path));
        EXPECT_EQ(CHttpClient::REQUEST_FAILED, r.rc);
        EXPECT_EQ("operation timeout", r.error);
    }
}

TEST(ServerAuth, BasicOnlyWhereNobodyElseReadsIt)
{
    struct Row {
        const char* url;
        bool throughProxy;
        bool basic;
    };
    const Row rows[] = {
        {"https://server.example/x", false, true},
        {"https://server.example/x", true, true},
        {"HTTPS://SERVER.EXAMPLE/", false, true},
        {"http://server.example/x", false, false},
        {"http://127.0.0.1:8080/x", false, true},
        {"http://[::1]:8080/x", false, true},
        {"http://LocalHost/x", false, true},
        {"http://127.0.0.1:8080/x", true, false},
        {"http://localhost@server.example/", false, false},
        {"http://127.0.0.1.server.example/", false, false},
        {"http://server.example#@127.0.0.1/", false, false},
        {"http://server.example/127.0.0.1", false, false},
        {"ftp://127.0.0.1/", false, false},
        {"127.0.0.1/x", false, false},
        {"", false, false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.basic, UTILS::MayOfferBasicAuth(row.url, row.throughProxy)) << row.url << " " << row.throughProxy;
}

// Over plain http the password does not travel as Basic; a scheme that
// keeps it (Digest) is still offered.
TEST_F(HttpClientTest, PlainHttpServerGetsNoBasicCredentials)
{
    // Stands in for the proxy too, so the request names a remote host.
    CHttpTestServer server([](const CHttpRequest& q) {
        CHttpResponse r;
        if (q.Header("authorization").compare(0, 7, "Digest ") == 0) {
            r.body = "welcome";
            return r;
        }
        r.status = 401;
        r.headers.push_back({"WWW-Authenticate", "Basic realm=\"qv\""});
        r.headers.push_back({"WWW-Authenticate", "Digest realm=\"qv\", nonce=\"4f1d\", qop=\"auth\""});
        return r;
    });
    CProxyPolicy policy(true, PROXY_POLICY_DATA | PROXY_NO_DIRECT, W(server.HostPort()), L"", L"", L"", L"", L"");
    CHttpClient client;
    client.SetProxy(&policy);
    client.SetCredential(L"agent", L"s3cret");
    const CResult r = Fetch(client, "http://agent-server.test/x");
    EXPECT_EQ(CHttpClient::REQUEST_SUCCESSFUL, r.rc) << r.error;
    EXPECT_EQ("welcome", r.body);
    const auto requests = server.Requests();
    ASSERT_FALSE(requests.empty());
    for (const auto& q : requests)
        EXPECT_EQ(std::string::npos, q.Header("authorization").find("Basic")) << q.Header("authorization");
    EXPECT_NE(std::string::npos, requests.back().Header("authorization").find("username=\"agent\""));
}

// An HTTPS proxy must show a certificate the agent's bundle trusts.
TEST_F(HttpClientTest, HttpsProxyIsVerifiedAgainstTheBundle)
{
    const CPemPair other = MakeTestCa("Someone Else");
    CHttpTestServer origin(Reply(200, "behind proxy"));
    struct Row {
        const char* name;
        CPemPair leaf;
        int result;
    };
    const Row rows[] = {
        {"signed by the bundle's CA", MakeTestLeaf(m_ca, "127.0.0.1", "IP:127.0.0.1"), CHttpClient::REQUEST_SUCCESSFUL},
        {"signed by another CA", MakeTestLeaf(other, "127.0.0.1", "IP:127.0.0.1"), CHttpClient::REQUEST_FAILED},
        {"for another host", MakeTestLeaf(m_ca, "proxy.example", "DNS:proxy.example"), CHttpClient::REQUEST_FAILED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CHttpTestServer proxy(CProxyAuth(), row.leaf.cert, row.leaf.key);
        CProxyPolicy policy(true, PROXY_POLICY_DATA | PROXY_NO_DIRECT, W("https://" + proxy.HostPort()), L"", L"", L"",
                            L"", L"");
        CHttpClient client;
        client.SetProxy(&policy);
        const size_t before = origin.RequestCount();
        const CResult r = Fetch(client, origin.Url("/x"));
        EXPECT_EQ(row.result, r.rc) << r.error;
        const bool passed = row.result == CHttpClient::REQUEST_SUCCESSFUL;
        EXPECT_EQ(passed ? "behind proxy" : "", r.body);
        EXPECT_EQ(passed ? 1u : 0u, origin.RequestCount() - before);
    }
}

namespace {

// Touches its own members at the end of a slow callback; the first
// callback may start a second request first.
class CLingeringClient : public CHttpClient {
public:
    explicit CLingeringClient(std::atomic<int>& finished) : m_finished(finished) { m_marks.reserve(4); }
    void TriggerCallback() override
    {
        if (m_calls++ != 0) {
            m_finished.fetch_add(1);
            return;
        }
        if (!m_next.empty())
            DownloadTextAsync(m_next, nullptr, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        m_marks.push_back(GetDownloadStatus());
        m_finished.fetch_add(1);
    }
    std::wstring m_next;

private:
    std::atomic<int>& m_finished;
    int m_calls = 0;
    std::vector<int> m_marks;
};

} // namespace

// A caller may end the client as soon as it sees the final status, from any
// thread: the callback (and a request it started) has returned by then.
TEST_F(HttpClientTest, ClientEndedOnceTheStatusIsFinalOutlivesItsCallback)
{
    CHttpTestServer server(Reply(200, "ok"));
    for (const bool chained : {false, true}) {
        SCOPED_TRACE(chained ? "callback starts a second request" : "one request");
        std::atomic<int> finished{0};
        auto* client = new CLingeringClient(finished);
        if (chained)
            client->m_next = W(server.Url("/second"));
        client->DownloadTextAsync(W(server.Url("/first")), nullptr, 0);
        std::atomic<bool> deleted{false};
        std::thread owner([&] {
            if (WaitUntil([&] { return !client->IsDownloadInProgress(); })) {
                delete client;
                deleted = true;
            }
        });
        owner.join();
        ASSERT_TRUE(deleted);
        EXPECT_EQ(chained ? 2 : 1, finished.load());
    }
}

namespace {

std::atomic<bool> g_secondEnded{false};
std::atomic<int> g_statusSeenLate{-1};

// The second request's callback tells the owner, who ends the client while
// the first callback still runs and reads the client's status. It keeps no
// state of its own past that point.
class CHandOverClient : public CHttpClient {
public:
    explicit CHandOverClient(std::wstring next) : m_next(std::move(next)) {}
    void TriggerCallback() override
    {
        if (!m_first.exchange(false)) {
            g_secondEnded = true;
            return;
        }
        DownloadTextAsync(m_next, nullptr, 0);
        // The status leaves "pending" once the second callback has returned;
        // the owner may be ending the client meanwhile.
        WaitUntil([this] { return g_secondEnded.load() && GetDownloadStatus() != REQUEST_PENDING; });
        g_statusSeenLate = GetDownloadStatus();
    }

private:
    std::wstring m_next;
    std::atomic<bool> m_first{true};
};

} // namespace

// Ended once the request it runs has called back, the client waits until a
// callback of an earlier request on another thread has returned.
TEST_F(HttpClientTest, EndingTheClientWaitsForEveryCallback)
{
    CHttpTestServer server(Reply(200, "ok"));
    g_secondEnded = false;
    g_statusSeenLate = -1;
    auto* client = new CHandOverClient(W(server.Url("/second")));
    client->DownloadTextAsync(W(server.Url("/first")), nullptr, 0);
    std::thread owner([&] {
        if (WaitUntil([] { return g_secondEnded.load(); }))
            delete client;
    });
    owner.join();
    ASSERT_TRUE(g_secondEnded);
    EXPECT_EQ(CHttpClient::REQUEST_SUCCESSFUL, g_statusSeenLate.load());
}

// The policy's proxy credentials, its own and the machine's stored ones
// alike, answer a proxy only when machine-wide settings named it: a proxy
// from the signed-in user's own settings could be a listener of theirs, and
// a Digest answer can be cracked offline. A Basic-only proxy never gets them.
TEST_F(HttpClientTest, PolicyCredentialsGoOnlyToProxiesFromMachineWideSettings)
{
    std::string sealed;
    ASSERT_TRUE(Platform::SealData(
        Platform::WideToUtf16Le(L"<WinAuthInfo><WinUserName>alice</WinUserName><WinPassword>pw</WinPassword>"
                                L"<WinDomain></WinDomain></WinAuthInfo>"),
        "Mudrakes", sealed));
    Platform::CRegKey key;
    ASSERT_EQ(0u, Platform::CRegKey::Create(Platform::HKEY_CLASSES_ROOT, L"AppID\\{qv-service}", key));
    ASSERT_EQ(0u, key.SetString(L"LocalService", L"wardkeep"));
    Platform::CRegKey stored;
    ASSERT_EQ(0u, Platform::CRegKey::Create(Platform::HKEY_LOCAL_MACHINE, L"Software\\Quorvane\\Norvik", stored));

    CHttpTestServer origin(Reply(200, "behind proxy"));
    struct Source {
        const char* name;
        int flags;
        bool service; // reads the signed-in user's settings
        bool machine;
    };
    const Source sources[] = {
        {"the policy's own list", PROXY_POLICY_DATA | PROXY_NO_DIRECT, false, true},
        {"the agent's own environment", PROXY_PRECONFIG_DATA | PROXY_NO_DIRECT, false, true},
        {"the signed-in user's session environment", PROXY_PRECONFIG_DATA | PROXY_NO_DIRECT, true, false},
    };
    auto* helper = UTILS::IProxyHelper::Create();
    for (const bool storedCredentials : {true, false}) {
        if (storedCredentials)
            ASSERT_EQ(0u, stored.SetBinary(L"QvnAuthInfo", sealed.data(), sealed.size()));
        else
            stored.DeleteValue(L"QvnAuthInfo");
        for (const CProxyAuth::Scheme scheme : {CProxyAuth::Digest, CProxyAuth::Basic}) {
            CProxyAuth auth;
            auth.scheme = scheme;
            auth.user = "alice";
            auth.password = "pw";
            CHttpTestServer proxy(auth);
            const std::string proxyUrl = "http://" + proxy.HostPort();
            for (const Source& row : sources) {
                SCOPED_TRACE(testing::Message()
                             << row.name << (storedCredentials ? ", stored" : ", the policy's own") << " credentials, "
                             << (scheme == CProxyAuth::Digest ? "Digest" : "Basic"));
                std::unique_ptr<CFakeSession> session;
                if (row.service) {
                    const std::string why = CFakeSession::Unusable();
                    if (!why.empty()) {
                        std::cout << "[  SKIPPED ] " << row.name << ": " << why << std::endl;
                        continue;
                    }
                    session = std::make_unique<CFakeSession>(Root(),
                                                             std::vector<std::string>{"http_proxy=" + proxyUrl});
                    ASSERT_TRUE(session->Started());
                    helper->SetApplicationType(L"{qv-service}");
                    ASSERT_TRUE(helper->IsService());
                } else {
                    setenv("http_proxy", proxyUrl.c_str(), 1);
                }
                const size_t before = proxy.RequestCount();
                CProxyPolicy policy(true, row.flags, W(proxy.HostPort()), L"", L"alice", L"pw", L"", L"");
                ASSERT_EQ(storedCredentials, policy.HasStoredCredentials());
                CHttpClient client;
                client.SetProxy(&policy);
                const CResult r = Fetch(client, origin.Url("/x"));
                helper->SetApplicationType(nullptr);
                unsetenv("http_proxy");

                bool credentialsSent = false;
                const auto requests = proxy.Requests();
                ASSERT_LT(before, requests.size()) << "the proxy was not asked";
                for (size_t i = before; i < requests.size(); ++i)
                    credentialsSent = credentialsSent || !requests[i].Header("proxy-authorization").empty();
                const bool expected = row.machine && scheme == CProxyAuth::Digest;
                EXPECT_EQ(expected, credentialsSent);
                EXPECT_EQ(expected ? CHttpClient::REQUEST_SUCCESSFUL : CHttpClient::REQUEST_FAILED, r.rc) << r.error;
                EXPECT_EQ(expected ? 200 : 407, r.status);
            }
        }
    }
    stored.DeleteValue(L"QvnAuthInfo");
}
