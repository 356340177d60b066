// The management-server fixture itself: files with ranges, recorded posts
// and the per-path faults, over HTTP and HTTPS.
#include "tests/support/ManagementServer.h"
#include "utilities/HttpClient.h"
#include "tests/support/HttpTestFixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

using namespace QvTest;

namespace {

struct CReplyText {
    int status = 0;
    long http = 0;
    std::string body;
};

CReplyText Fetch(const std::string& url, const std::string& range = std::string(), const std::string& post = std::string())
{
    CHttpClient client;
    if (!range.empty())
        client.SetHeader(L"Range", std::wstring(range.begin(), range.end()));
    unsigned char* data = nullptr;
    unsigned long length = 0;
    CReplyText reply;
    reply.status = client.Download(std::wstring(url.begin(), url.end()), &data, length, post.empty() ? nullptr : post.data(),
                                   static_cast<unsigned long>(post.size()), nullptr, nullptr, reply.http);
    if (data)
        reply.body.assign(reinterpret_cast<char*>(data), length);
    std::free(data);
    return reply;
}

class ManagementServerTest : public CHttpFixture {
protected:
    void SetUp() override
    {
        CHttpFixture::SetUp();
        m_folder = Root() + "/served";
        std::filesystem::create_directories(m_folder + "/sub");
        WriteFileBytes(m_folder + "/sub/file.bin", "0123456789");
    }
    std::string m_folder;
};

TEST_F(ManagementServerTest, ServesTheFolderWithSingleRanges)
{
    CManagementServer server(m_folder);
    struct Case {
        const char* path;
        const char* range;
        long status;
        const char* body;
    } cases[] = {
        {"/sub/file.bin", "", 200, "0123456789"},
        {"/sub/file.bin", "bytes=2-5", 206, "2345"},
        {"/sub/file.bin", "bytes=7-", 206, "789"},
        {"/sub/file.bin", "bytes=-3", 206, "789"},
        {"/sub/file.bin", "bytes=10-", 416, ""},
        {"/sub/missing.bin", "", 404, "not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.range);
        const CReplyText reply = Fetch(server.Url(c.path), c.range);
        EXPECT_EQ(reply.http, c.status);
        EXPECT_EQ(reply.body, c.body);
    }
    EXPECT_EQ(server.GetCount("/sub/file.bin"), 5u);
}

TEST_F(ManagementServerTest, RecordsPostsAndAnswersPerPath)
{
    CManagementServer server(m_folder);
    server.SetReply("/upload*", {200, "<Response Status=\"false\"/>", "text/xml"});
    const std::string body = "--B\r\nContent-Disposition: form-data; name=\"file-0\"; filename=\"a.txt\"\r\n"
                             "Content-Type: text/plain\r\n\r\nhello\r\n--B\r\n"
                             "Content-Disposition: form-data; name=\"field\"\r\n\r\nvalue\r\n--B--\r\n";
    CHttpClient client;
    client.SetContentType(L"multipart/form-data; boundary=B");
    unsigned char* data = nullptr;
    unsigned long length = 0;
    long http = 0;
    ASSERT_EQ(client.Download(W(server.Url("/upload/x?id=7")), &data, length, body.data(),
                              static_cast<unsigned long>(body.size()), nullptr, nullptr, http),
              CHttpClient::REQUEST_SUCCESSFUL);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), "<Response Status=\"false\"/>");
    std::free(data);
    EXPECT_EQ(Fetch(server.Url("/other"), "", "plain").body, "<Response Status=\"true\"/>");

    const auto posts = server.Posts();
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].path, "/upload/x");
    EXPECT_EQ(posts[0].query, "id=7");
    ASSERT_EQ(posts[0].parts.size(), 2u);
    EXPECT_EQ(posts[0].parts[0].name, "file-0");
    EXPECT_EQ(posts[0].parts[0].fileName, "a.txt");
    EXPECT_EQ(posts[0].parts[0].body, "hello");
    EXPECT_EQ(posts[0].parts[1].name, "field");
    EXPECT_EQ(posts[0].parts[1].body, "value");
    EXPECT_EQ(posts[1].body, "plain");
    EXPECT_TRUE(posts[1].parts.empty());
}

TEST_F(ManagementServerTest, FaultsApplyPerPath)
{
    CManagementServer server(m_folder);
    WriteFileBytes(m_folder + "/a", "abc");
    server.SetFault("/a", CManagementServer::Fault::Error500);
    EXPECT_EQ(Fetch(server.Url("/a")).http, 500);
    server.SetFault("/a", CManagementServer::Fault::Drop);
    EXPECT_EQ(Fetch(server.Url("/a")).status, CHttpClient::REQUEST_FAILED);
    server.SetFault("/a", CManagementServer::Fault::WrongBytes);
    const CReplyText wrong = Fetch(server.Url("/a"));
    EXPECT_EQ(wrong.http, 200);
    EXPECT_EQ(wrong.body.size(), 3u);
    EXPECT_NE(wrong.body, "abc");
    server.SetFault("/a", CManagementServer::Fault::Slow, 50);
    EXPECT_EQ(Fetch(server.Url("/a")).body, "abc");
    server.SetFault("/a", CManagementServer::Fault::None);
    EXPECT_EQ(Fetch(server.Url("/a")).body, "abc");
    // Another path was never affected.
    EXPECT_EQ(Fetch(server.Url("/sub/file.bin")).body, "0123456789");
}

TEST_F(ManagementServerTest, HeldRequestsWaitUntilReleased)
{
    CManagementServer server(m_folder);
    server.SetFault("/sub/*", CManagementServer::Fault::Hold);
    auto first = std::async(std::launch::async, [&] { return Fetch(server.Url("/sub/file.bin")); });
    auto second = std::async(std::launch::async, [&] { return Fetch(server.Url("/sub/file.bin"), "bytes=0-0"); });
    ASSERT_TRUE(server.WaitHeld(2, 10000));
    EXPECT_EQ(server.HeldCount(), 2u);
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    server.ReleaseHeld();
    EXPECT_EQ(first.get().body, "0123456789");
    EXPECT_EQ(second.get().body, "0");
    EXPECT_EQ(server.MaxHeld(), 2u);
    EXPECT_EQ(server.HeldCount(), 0u);
}

TEST_F(ManagementServerTest, EndingTheServerDropsHeldRequests)
{
    auto server = std::make_unique<CManagementServer>(m_folder);
    server->SetFault("/sub/*", CManagementServer::Fault::Hold);
    const std::string url = server->Url("/sub/file.bin");
    auto held = std::async(std::launch::async, [url] { return Fetch(url); });
    EXPECT_TRUE(server->WaitHeld(1, 10000));
    server.reset();
    EXPECT_EQ(held.get().status, CHttpClient::REQUEST_FAILED);
}

TEST_F(ManagementServerTest, SpeaksHttpsWithTheTestCa)
{
    const CPemPair leaf = MakeTestLeaf(m_ca, "localhost", "DNS:localhost,IP:127.0.0.1");
    CManagementServer server(m_folder, leaf);
    ASSERT_EQ(server.Url("/").compare(0, 8, "https://"), 0);
    EXPECT_EQ(Fetch(server.Url("/sub/file.bin"), "bytes=1-2").body, "12");
}

} // namespace
