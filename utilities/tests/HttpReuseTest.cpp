// What requests keep between them (connections, the parsed bundle, idle
// handles) and what they must never pass on.
#include "utilities/HttpClient.h"

#include "tests/support/HttpTestFixture.h"
#include "utilities/ProxyPolicy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include <sys/stat.h>

using namespace QvTest;

namespace {

struct CAnswer {
    int rc = -1;
    std::string body, error;
    long status = -1;
};

CAnswer Get(CHttpClient& client, const std::string& url)
{
    CAnswer a;
    unsigned char *data = nullptr, *error = nullptr;
    unsigned long length = 0;
    a.rc = client.Download(std::wstring(url.begin(), url.end()), &data, length, nullptr, 0, nullptr, &error, a.status);
    if (data)
        a.body.assign(reinterpret_cast<char*>(data), length);
    if (error)
        a.error = reinterpret_cast<char*>(error);
    std::free(data);
    std::free(error);
    return a;
}

CHttpHandler Echo(const std::string& body)
{
    return [body](const CHttpRequest& q) {
        CHttpResponse r;
        r.body = body + q.target;
        r.headers.push_back({"Set-Cookie", "session=abc123; Path=/"});
        return r;
    };
}

// Every answer closes its connection, so each request shakes hands.
CHttpHandler Closing()
{
    return [](const CHttpRequest& q) {
        CHttpResponse r;
        r.body = "ok" + q.target;
        r.headers.push_back({"Connection", "close"});
        return r;
    };
}

class HttpReuseTest : public CHttpFixture {
protected:
    void SetUp() override
    {
        CHttpFixture::SetUp();
        m_leaf = MakeTestLeaf(m_ca, "127.0.0.1", "IP:127.0.0.1");
    }
    std::string CertPath() const
    {
        const std::wstring w = UTILS::ICertMgr::Create()->GetCertPath();
        return std::string(w.begin(), w.end());
    }
    CPemPair m_leaf;
};

} // namespace

// One connection serves request after request, from one client and from
// clients made afresh.
TEST_F(HttpReuseTest, RequestsInARowReuseTheConnection)
{
    CHttpTestServer server(Echo("ok"), m_leaf.cert, m_leaf.key);
    CHttpClient kept;
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        CHttpClient fresh;
        const CAnswer a = Get(i % 2 ? kept : fresh, server.Url("/n" + std::to_string(i)));
        ASSERT_EQ(CHttpClient::REQUEST_SUCCESSFUL, a.rc) << a.error;
        EXPECT_EQ("ok/n" + std::to_string(i), a.body);
    }
    EXPECT_EQ(20u, server.RequestCount());
    EXPECT_EQ(1u, server.ConnectionCount());

}

// Clients on several threads at once, each with its own run of requests,
// plain and TLS, synchronous and on download threads.
TEST_F(HttpReuseTest, ManyThreadsShareConnectionsSafely)
{
    CHttpTestServer secure(Echo("tls"), m_leaf.cert, m_leaf.key);
    CHttpTestServer plain(Echo("plain"));
    const int kThreads = 6, kRequests = 15;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            CHttpTestServer& server = t % 3 == 2 ? plain : secure;
            const std::string expected = &server == &plain ? "plain" : "tls";
            CHttpClient client;
            for (int i = 0; i < kRequests; ++i) {
                const std::string path = "/t" + std::to_string(t) + "-" + std::to_string(i);
                if (t % 2) {
                    const CAnswer a = Get(client, server.Url(path));
                    if (a.rc != CHttpClient::REQUEST_SUCCESSFUL || a.body != expected + path)
                        ++failures;
                    continue;
                }
                const std::string url = server.Url(path);
                client.DownloadTextAsync(std::wstring(url.begin(), url.end()), nullptr, 0);
                while (client.IsDownloadInProgress())
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                const std::string body(reinterpret_cast<const char*>(client.GetDownloadedData()),
                                       client.GetDownloadedDataLen());
                if (!client.IsDownloadSuccessful() || body != expected + path)
                    ++failures;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(size_t(kThreads / 3 * 2 * kRequests), secure.RequestCount());
    // Never more connections than requests running at the same time.
    EXPECT_LE(secure.ConnectionCount(), size_t(kThreads / 3 * 2));
    EXPECT_LE(plain.ConnectionCount(), size_t(kThreads / 3));
}

// A new bundle counts from the next request on: a kept connection or TLS
// session verified under the old one is not used, whether the file was
// replaced, rewritten in place moments after the last version, or rebuilt
// by the certificate manager; a file that holds nothing trusts nobody.
TEST_F(HttpReuseTest, ChangedBundleDecidesTheNextRequest)
{
    const CPemPair other = MakeTestCa("Quorvane Test Root"); // same name, another key
    enum How { Renamed, InPlace, Rebuilt, Garbage };
    for (const How how : {Renamed, InPlace, Rebuilt, Garbage}) {
        SCOPED_TRACE(how);
        CHttpTestServer server(Echo("ok"), m_leaf.cert, m_leaf.key);
        CHttpTestServer plain(Echo("plain"));
        CHttpClient client;
        ASSERT_EQ(CHttpClient::REQUEST_SUCCESSFUL, Get(client, server.Url("/before")).rc);
        const std::string original = [&] {
            std::ifstream in(CertPath(), std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        }();
        switch (how) {
        case Renamed:
            WriteFileBytes(CertPath() + ".new", other.cert);
            ASSERT_EQ(0, std::rename((CertPath() + ".new").c_str(), CertPath().c_str()));
            break;
        case InPlace: {
            std::ofstream out(CertPath(), std::ios::binary | std::ios::trunc);
            out << other.cert;
            break;
        }
        case Rebuilt:
            WriteFileBytes(Root() + "/etc/ssl/certs/ca-certificates.crt", other.cert);
            ASSERT_TRUE(UTILS::ICertMgr::Create()->UpdateCert(0));
            break;
        case Garbage:
            WriteFileBytes(CertPath(), "no certificate here\n");
            break;
        }
        const CAnswer refused = Get(client, server.Url("/after"));
        EXPECT_EQ(CHttpClient::REQUEST_FAILED, refused.rc);
        EXPECT_NE("", refused.error);
        if (how == Garbage) {
            EXPECT_NE(std::string::npos, refused.error.find("certificate file")) << refused.error;
        }
        EXPECT_EQ(1u, server.RequestCount());
        // Plain requests do not depend on the bundle.
        EXPECT_EQ(CHttpClient::REQUEST_SUCCESSFUL, Get(client, plain.Url("/")).rc);

        // Trusted again once the bundle says so.
        WriteFileBytes(CertPath(), original);
        const CAnswer again = Get(client, server.Url("/again"));
        EXPECT_EQ(CHttpClient::REQUEST_SUCCESSFUL, again.rc) << again.error;
        WriteFileBytes(Root() + "/etc/ssl/certs/ca-certificates.crt", m_ca.cert);
    }
}

// A request after one that carried credentials, headers, a cookie from the
// server and a proxy gets none of them from the handle or connection it reuses.
TEST_F(HttpReuseTest, NothingOfARequestReachesTheNext)
{
    CHttpTestServer origin(Echo("origin"), m_leaf.cert, m_leaf.key);
    CHttpTestServer proxy{CProxyAuth()};
    {
        CProxyPolicy policy(true, PROXY_POLICY_DATA | PROXY_NO_DIRECT, W(proxy.HostPort()), L"", L"", L"", L"", L"");
        CHttpClient first;
        first.SetProxy(&policy);
        first.SetCredential(L"agent", L"s3cret");
        first.SetHeader(L"X-Secret", L"first only");
        first.SetMaxBodySize(4);
        ASSERT_EQ(CHttpClient::REQUEST_FAILED, Get(first, origin.Url("/first")).rc); // over its cap
        first.SetMaxBodySize(0);
        const CAnswer a = Get(first, origin.Url("/first"));
        ASSERT_EQ(CHttpClient::REQUEST_SUCCESSFUL, a.rc) << a.error;
    }
    const size_t viaProxy = proxy.RequestCount();
    ASSERT_GT(viaProxy, 0u);
    for (int i = 0; i < 2; ++i) {
        CHttpClient next;
        const CAnswer a = Get(next, origin.Url("/next"));
        ASSERT_EQ(CHttpClient::REQUEST_SUCCESSFUL, a.rc) << a.error;
        EXPECT_EQ("origin/next", a.body);
    }
    EXPECT_EQ(viaProxy, proxy.RequestCount()) << "the next request went through the earlier proxy";
    const auto requests = origin.Requests();
    ASSERT_EQ(4u, requests.size());
    EXPECT_EQ("first only", requests[1].Header("x-secret"));
    EXPECT_NE("", requests[1].Header("authorization"));
    for (size_t i = 2; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ("/next", requests[i].target);
        EXPECT_EQ("", requests[i].Header("authorization"));
        EXPECT_EQ("", requests[i].Header("x-secret"));
        EXPECT_EQ("", requests[i].Header("cookie"));
    }
}

// A proxy tunnel opened with one client's proxy credentials is not lent to
// a request with other (or no) credentials; one with the same ones reuses it.
// Server credentials partition connections the same way.
TEST_F(HttpReuseTest, ConnectionsServeOnlyTheCredentialsTheyWereOpenedWith)
{
    CHttpTestServer origin(Echo("origin"), m_leaf.cert, m_leaf.key);
    CProxyAuth auth;
    auth.scheme = CProxyAuth::Digest;
    auth.user = "alice";
    auth.password = "pw";
    CHttpTestServer proxy(auth);
    auto through = [&](const wchar_t* user, const wchar_t* password) {
        CProxyPolicy policy(true, PROXY_POLICY_DATA | PROXY_NO_DIRECT, W(proxy.HostPort()), L"", user, password, L"",
                            L"");
        CHttpClient client;
        client.SetProxy(&policy);
        return Get(client, origin.Url("/tunnel"));
    };
    EXPECT_EQ(CHttpClient::REQUEST_SUCCESSFUL, through(L"alice", L"pw").rc);
    const size_t tunnels = origin.ConnectionCount();
    EXPECT_EQ(CHttpClient::REQUEST_SUCCESSFUL, through(L"alice", L"pw").rc);
    EXPECT_EQ(tunnels, origin.ConnectionCount()) << "the same credentials reuse the tunnel";
    for (const wchar_t* user : {L"", L"mallory"}) {
        const CAnswer a = through(user, L"guess");
        EXPECT_EQ(CHttpClient::REQUEST_FAILED, a.rc);
        EXPECT_EQ(407, a.status);
    }
    EXPECT_EQ(2u, origin.RequestCount());

    CHttpTestServer server(Echo("s"), m_leaf.cert, m_leaf.key);
    struct Row {
        const wchar_t* user;
        const wchar_t* password;
        size_t connections; // after this request
    };
    const Row rows[] = {
        {L"agent", L"one", 1}, {L"agent", L"one", 1}, {L"agent", L"two", 2}, {L"", L"", 3}, {L"agent", L"one", 3},
    };
    for (const Row& row : rows) {
        CHttpClient client;
        client.SetCredential(row.user, row.password);
        ASSERT_EQ(CHttpClient::REQUEST_SUCCESSFUL, Get(client, server.Url("/s")).rc);
        EXPECT_EQ(row.connections, server.ConnectionCount());
    }
}

// A new connection resumes the TLS session of an earlier one only under the
// same bundle version and credentials; any change costs a full handshake,
// so the chain is checked again.
TEST_F(HttpReuseTest, NewConnectionsResumeOnlySessionsOfTheirBundleAndCredentials)
{
    CHttpTestServer server(Closing(), m_leaf.cert, m_leaf.key);
    const std::string bundle = [&] {
        std::ifstream in(CertPath(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    enum Change { None, NewBundleVersion, OtherCredentials };
    struct Row {
        Change change;
        bool resumed;
    };
    const Row rows[] = {
        {None, false}, {None, true}, {None, true}, {NewBundleVersion, false}, {None, true}, {OtherCredentials, false},
    };
    size_t resumed = 0, connections = 0;
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(i);
        CHttpClient client;
        if (rows[i].change == NewBundleVersion) {
            WriteFileBytes(CertPath() + ".new", bundle);
            ASSERT_EQ(0, std::rename((CertPath() + ".new").c_str(), CertPath().c_str()));
        }
        if (rows[i].change == OtherCredentials)
            client.SetCredential(L"agent", L"other");
        const CAnswer a = Get(client, server.Url("/r"));
        ASSERT_EQ(CHttpClient::REQUEST_SUCCESSFUL, a.rc) << a.error;
        EXPECT_EQ(++connections, server.ConnectionCount());
        // Counted by the server before it answered.
        resumed += rows[i].resumed;
        EXPECT_EQ(resumed, server.ResumedHandshakeCount());
    }
}

// Handshakes on several threads at once take and store sessions of one share.
TEST_F(HttpReuseTest, ManyThreadsResumeSessionsSafely)
{
    CHttpTestServer server(Closing(), m_leaf.cert, m_leaf.key);
    const int kThreads = 6, kRequests = 10;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRequests; ++i) {
                CHttpClient client;
                const std::string path = "/t" + std::to_string(t) + "-" + std::to_string(i);
                const CAnswer a = Get(client, server.Url(path));
                if (a.rc != CHttpClient::REQUEST_SUCCESSFUL || a.body != "ok" + path)
                    ++failures;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(size_t(kThreads * kRequests), server.ConnectionCount());
    EXPECT_GT(server.ResumedHandshakeCount(), 0u);
}
