#pragma once
// Shared by the reference server's tests: a machine root whose CA bundle is
// the reference server's own test CA (so the real file request manager
// trusts it), a bundle folder to fill, and a small libcurl client for the
// requests an agent would not send.
#include "tools/refserver/RefServer.h"

#include "tests/support/HttpTestFixture.h"
#include "tests/support/LogCapture.h"

#include "dataaccess/SQLiteDBUtil.h"
#include "transfers/HAULProperties.h"
#include "transfers/HaulmasterApi.h"
#include "transfers/HaulmasterExports.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace RefTest {

inline std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// SetJobType's plain HTTP transfer.
constexpr int kHttpJob = 3;

// A synchronous file request manager client as the agent sets one up for
// the server: plain HTTP jobs (HTTPS by the URL), no proxy.
inline int NewHttpClient()
{
    int id = -1;
    EXPECT_EQ(::InitClient(&id), 1);
    ::SetJobType(id, kHttpJob);
    ::SetProxyPolicy(id, 0, 0, L"", L"", L"", L"", L"", L"");
    ::SetSyncFlag(id, 1);
    return id;
}

// One request sent as written (no client tidies the path) over plain HTTP;
// the reply's status, 0 when none came.
inline int RawStatus(uint16_t port, const std::string& method, const std::string& target)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            ssize_t n;
            while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
                reply.append(buffer, static_cast<size_t>(n));
        }
    }
    if (fd >= 0)
        ::close(fd);
    return reply.compare(0, 9, "HTTP/1.1 ") == 0 ? std::atoi(reply.c_str() + 9) : 0;
}

struct CReply {
    long status = 0;
    std::string body;
    std::string headers; // the raw header lines
};

class CRefTest : public QvTest::CLoggingTest {
protected:
    void SetUp() override
    {
        CLoggingTest::SetUp();
        WriteLevelConfig("DEBUG");
        QvTest::UseTestHttpEnvironment(Root());
        UseAgentFolders(Platform::CAgentFolders::FromBase(Root() + "/base/"));
        m_tls = Root() + "/tls";
        std::string error;
        ASSERT_TRUE(QvRef::EnsureTlsFiles(m_tls, m_cert, m_key, error)) << error;
        // The agent trusts the reference server's CA, as an operator would set it up.
        QvTest::WriteFileBytes(Root() + "/etc/ssl/certs/ca-certificates.crt",
                               QvTest::ReadFileBytes(m_tls + "/ca.pem"));
        m_bundle = Root() + "/bundle";
        std::filesystem::create_directories(m_bundle);
    }
    void TearDown() override
    {
        QvTest::ResetHttpEnvironment();
        UseAgentFolders(Platform::CAgentFolders());
        CLoggingTest::TearDown();
    }

    // As the file request manager's SetAgentBaseFolder hands them on.
    static void UseAgentFolders(const Platform::CAgentFolders& folders)
    {
        CHAULProperties::Instance().SetAgentFolders(folders);
        CSQLiteDBUtil::SetAgentFolders(folders);
        UTILS::ICertMgr::SetLogsFolder(folders.Logs());
    }

    void Put(const std::string& rel, const std::string& bytes)
    {
        const std::filesystem::path path = std::filesystem::path(m_bundle) / rel;
        std::filesystem::create_directories(path.parent_path());
        QvTest::WriteFileBytes(path.string(), bytes);
    }

    std::unique_ptr<QvRef::CRefServer> Server(bool tls = true)
    {
        QvRef::CRefServerOptions options;
        options.bundleFolder = m_bundle;
        if (tls) {
            options.certPem = m_cert;
            options.keyPem = m_key;
        }
        return std::make_unique<QvRef::CRefServer>(options);
    }

    // One request; `headers` as "Name: value" lines.
    CReply Fetch(const std::string& url, const std::string& method = "GET", const std::string& body = "",
                 const std::vector<std::string>& headers = {}) const
    {
        CReply reply;
        std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
        curl_slist* list = nullptr;
        for (const std::string& h : headers)
            list = curl_slist_append(list, h.c_str());
        auto append = +[](char* data, size_t size, size_t n, void* out) {
            static_cast<std::string*>(out)->append(data, size * n);
            return size * n;
        };
        const std::string ca = m_tls + "/ca.pem";
        curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
        curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 20L);
        curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, append);
        curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
        curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, append);
        curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &reply.headers);
        if (method == "POST") {
            curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        } else if (method != "GET") {
            curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        const CURLcode rc = curl_easy_perform(curl.get());
        EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc) << " " << url;
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
        curl_slist_free_all(list);
        return reply;
    }

    // Everything the file request manager logged, for failure messages.
    std::string Logged() const
    {
        std::string log;
        for (const std::string& name : Files("out"))
            log += Read(name);
        return log;
    }

    // The request context as the agent's templates give it, values filled.
    static std::string Context(const std::string& type, const std::string& hardwareId, const std::string& crc,
                               const std::string& dataCrc)
    {
        return "<Context Version=\"1.0\"><DeviceID>dev-1</DeviceID><UserID>usr-1</UserID>"
               "<LastAuthZentroUser></LastAuthZentroUser><LastLoggedOnUser>ann</LastLoggedOnUser>"
               "<ComputerDomain>WORK</ComputerDomain><ComputerName>pc-1</ComputerName><Crc>" +
               crc + "</Crc><CustomerID>c-1</CustomerID><HardwareID>" + hardwareId +
               "</HardwareID><PlatformID>1</PlatformID><DataCrc>" + dataCrc + "</DataCrc><Type>" + type +
               "</Type></Context>";
    }

    std::string m_tls, m_cert, m_key, m_bundle;
};

} // namespace RefTest
