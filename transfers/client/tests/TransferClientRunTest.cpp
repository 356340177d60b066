// The client's operations end to end, against the management-server
// fixture over HTTP and HTTPS: synchronous and asynchronous posts and
// downloads, failures and their error codes, cancel, shutdown, batches,
// and a schedule that is suspended and resumed.
#include "transfers/HaulmasterExports.h"
#include "transfers/bgservice/BgTransferService.h"
#include "transfers/client/TransferClient.h"
#include "transfers/requests/PostReqInfo.h"
#include "transfers/tests/ClientTestSupport.h"
#include "platform/text/Utf.h"
#include "transfers/transfer/TransferThread.h"

#include "transfers/HAULUtils.h"
#include "transfers/TransferFileInfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

namespace {

using HaulTest::CCallbackRecorder;
using HaulTest::CClientTest;
using HaulTest::W;
using QvTest::CManagementServer;

const char kOk[] = "<Response Status=\"true\"/>";

// Ends a runner thread whatever the test's outcome: faults cleared and
// every held request released so that it can finish, then joined (a failed
// ASSERT must not leave a joinable thread behind).
struct CRunnerGuard {
    CManagementServer& server;
    std::thread& runner;
    ~CRunnerGuard()
    {
        if (!runner.joinable())
            return;
        server.ClearFaults();
        server.ReleaseHeld();
        runner.join();
    }
};

int ErrorCode(CTransferClient& client)
{
    std::shared_ptr<CTransferThread> transfer = client.GetTransferThread();
    return transfer ? transfer->GetErrorCode() : -1;
}

std::set<std::wstring> Keys(const HAULVariableMap& map)
{
    std::set<std::wstring> keys;
    for (const auto& entry : map)
        keys.insert(entry.first);
    return keys;
}

class ClientRunTest : public CClientTest {
protected:
    // A synchronous client of job type 3 (HTTP).
    std::unique_ptr<CTransferClient> SyncClient()
    {
        auto client = std::make_unique<CTransferClient>(0);
        client->SetSyncFlag(1);
        client->SetJobType(HTTP_JOB);
        client->SetCallBackFunc(&CCallbackRecorder::Callback);
        return client;
    }

    bool Upload(CTransferClient& client, const std::string& url, const wchar_t* text = L"hello", int parse = 1)
    {
        const wchar_t* data[] = {text};
        const std::wstring u = W(url);
        return client.Upload(u.c_str(), nullptr, parse, data, 1, nullptr, 0) && client.RunSync();
    }

    bool Download(CTransferClient& client, const std::string& url, const std::string& target)
    {
        const std::wstring src = W(url), dst = W(target);
        const wchar_t* sources[] = {src.c_str()};
        const wchar_t* targets[] = {dst.c_str()};
        return client.DownloadFiles(sources, targets, 1) && client.RunSync();
    }
};

class SyncTransferTest : public ClientRunTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SyncTransferTest, UploadPublishAndDownload)
{
    auto server = Server(GetParam());
    server->SetReply("/post", {200, kOk, "text/xml"});
    auto client = SyncClient();

    ASSERT_TRUE(Upload(*client, server->Url("/post")));
    EXPECT_EQ(client->QueryStatus(), HAUL_UPLOAD_SUCCESS);
    HAULVariableMap vars;
    client->GetServerVariableMap(&vars);
    EXPECT_EQ(Keys(vars), (std::set<std::wstring>{L"ERROR", L"HEADER", L"RESPONSE", L"STATUS_CODE"}));
    EXPECT_EQ(vars[L"STATUS_CODE"], L"200");
    EXPECT_EQ(vars[L"RESPONSE"], W(kOk));

    const std::string file = Root() + "/report.txt";
    QvTest::WriteFileBytes(file, "report body");
    const std::wstring path = W(file);
    const wchar_t* names[] = {L"doc"};
    const wchar_t* files[] = {path.c_str()};
    ASSERT_TRUE(client->Publish(nullptr, names, files, 1, 1));
    EXPECT_TRUE(client->RunSync());
    EXPECT_EQ(client->QueryStatus(), HAUL_PUBLISH_SUCCESS);

    Serve("files/a.bin", std::string(70000, 'a') + "end");
    const std::string target = Root() + "/dl/sub/a.bin";
    ASSERT_TRUE(Download(*client, server->Url("/files/a.bin"), target));
    EXPECT_EQ(client->QueryStatus(), HAUL_DOWNLOAD_AVAILABLE_SUCCESS);
    EXPECT_EQ(QvTest::ReadFileBytes(target), std::string(70000, 'a') + "end");

    const auto posts = server->Posts();
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].body, "hello\r\n");
    ASSERT_EQ(posts[1].parts.size(), 1u);
    EXPECT_EQ(posts[1].parts[0].name, "doc");
    EXPECT_EQ(posts[1].parts[0].body, "report body");

    // Synchronous: the caller is never called back.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(CCallbackRecorder::Instance().Records().empty());
}

INSTANTIATE_TEST_SUITE_P(HttpAndHttps, SyncTransferTest, ::testing::Bool());

// A text read through UploadUtf8 in parts of at most 1000 bytes; `limit`
// bytes at most, then the end.
struct CTextReader {
    std::string_view text;
    std::size_t limit = std::string_view::npos;
    std::size_t at = 0;

    static long long Read(void* self, char* buffer, std::size_t room)
    {
        auto& r = *static_cast<CTextReader*>(self);
        const std::size_t n = std::min({room, std::size_t(1000), r.text.size() - r.at, r.limit - r.at});
        std::memcpy(buffer, r.text.data() + r.at, n);
        r.at += n;
        return static_cast<long long>(n);
    }
};

// The UTF-8 form posts the very bytes the wide form posts for the same
// text, a large one too; a text that is not UTF-8 or ends early is refused
// and nothing is sent.
TEST_F(ClientRunTest, Utf8UploadPostsTheBytesOfTheWideUpload)
{
    auto server = Server(false);
    server->SetReply("/post", {200, kOk, "text/xml"});
    auto client = SyncClient();
    const std::wstring url = W(server->Url("/post"));
    const std::wstring texts[] = {L"hello", L"a\u00e9\u4e2d\U0001F600<&>\r\n", std::wstring(200000, L'x') + L"\u00e9"};
    for (const std::wstring& text : texts) {
        const wchar_t* wide[] = {text.c_str()};
        ASSERT_TRUE(client->Upload(url.c_str(), nullptr, 1, wide, 1, nullptr, 0) && client->RunSync());
        const std::string utf8 = Platform::WideToUtf8(text);
        CTextReader reader{utf8};
        ASSERT_TRUE(client->UploadUtf8(url.c_str(), nullptr, 1, &CTextReader::Read, &reader, utf8.size(), nullptr, 0) &&
                    client->RunSync());
        const auto posts = server->Posts();
        ASSERT_GE(posts.size(), 2u);
        EXPECT_TRUE(posts.back().body == utf8 + "\r\n");
        EXPECT_TRUE(posts[posts.size() - 2].body == posts.back().body);
    }
    const std::size_t sent = server->Posts().size();
    const std::string good(3000, 'g');
    const struct {
        const char* name;
        std::string text;
        std::size_t limit;
    } refused[] = {
        {"cut in a character", "ok\xC3(", std::string_view::npos},
        {"ends early", good, 2500},
    };
    for (const auto& r : refused) {
        CTextReader reader{r.text, r.limit};
        EXPECT_FALSE(
            client->UploadUtf8(url.c_str(), nullptr, 1, &CTextReader::Read, &reader, r.text.size(), nullptr, 0))
            << r.name;
    }
    EXPECT_FALSE(client->UploadUtf8(url.c_str(), nullptr, 1, nullptr, nullptr, 5, nullptr, 0));
    EXPECT_EQ(server->Posts().size(), sent);
}

TEST_F(ClientRunTest, FailedPostsAndDownloadsCarryTheirErrorCode)
{
    auto server = Server(false);
    server->SetReply("/p404", {404, "not here", "text/plain"});
    server->SetReply("/p302", {302, "", "text/plain"});
    server->SetReply("/p500", {500, "", "text/plain"});
    server->SetReply("/refuse", {200, "<Response Status=\"false\"/>", "text/xml"});
    std::string refused;
    {
        CManagementServer gone(m_served);
        refused = gone.Url("/post");
    }
    struct Case {
        std::string url;
        int code;
    } cases[] = {
        {server->Url("/p404"), 1},
        {server->Url("/p302"), 1},
        {server->Url("/p500"), 1},
        {refused, 1},
        {server->Url("/refuse"), 2},
    };
    for (const Case& c : cases) {
        auto client = SyncClient();
        EXPECT_FALSE(Upload(*client, c.url)) << c.url;
        EXPECT_EQ(client->QueryStatus(), HAUL_UPLOAD_FAILED) << c.url;
        EXPECT_EQ(ErrorCode(*client), c.code) << c.url;
    }

    // Downloads: missing file, redirect, refused connection.
    server->SetReply("/files/moved", {302, "", "text/plain"});
    for (const std::string& url : {server->Url("/files/missing.bin"), refused}) {
        auto client = SyncClient();
        EXPECT_FALSE(Download(*client, url, Root() + "/dl/x.bin")) << url;
        EXPECT_EQ(client->QueryStatus(), HAUL_FILE_DL_FAILED) << url;
        EXPECT_EQ(ErrorCode(*client), 1) << url;
        EXPECT_FALSE(std::filesystem::exists(Root() + "/dl/x.bin"));
    }

    // Job type 1 goes through the background transfer service, not plain HTTP.
    Serve("files/b.bin", "b");
    auto client = SyncClient();
    client->SetJobType(BG_BITS_JOB);
    EXPECT_TRUE(Download(*client, server->Url("/files/b.bin"), Root() + "/dl/b.bin"));
    EXPECT_TRUE(client->IsSuccess());
    EXPECT_EQ(QvTest::ReadFileBytes(Root() + "/dl/b.bin"), "b");
    EXPECT_NE(Logged().find("Create the bits job: "), std::string::npos);
    IBgTransferService::Destroy();
}

TEST_F(ClientRunTest, ParseFlagZeroStaysForTheClient)
{
    auto server = Server(false);
    server->SetReply("/post", {200, "plain text, no document", "text/plain"});
    auto client = SyncClient();
    EXPECT_FALSE(Upload(*client, server->Url("/post"), L"a", 1));
    EXPECT_TRUE(Upload(*client, server->Url("/post"), L"b", 0));
    EXPECT_TRUE(Upload(*client, server->Url("/post"), L"c", 1));
    EXPECT_FALSE(client->GetParseResponse());
}

TEST_F(ClientRunTest, CancelFromAnotherThread)
{
    auto server = Server(false);
    Serve("files/held.bin", "held");
    server->SetFault("/files/held.bin", CManagementServer::Fault::Hold);
    auto client = SyncClient();
    std::thread canceller([&] {
        ASSERT_TRUE(server->WaitHeld(1, 60000));
        client->Cancel();
    });
    // A cancel is one of the success statuses: RunSync answers true.
    EXPECT_TRUE(Download(*client, server->Url("/files/held.bin"), Root() + "/dl/held.bin"));
    canceller.join();
    server->ReleaseHeld();
    EXPECT_EQ(client->QueryStatus(), HAUL_CANCEL_SUCCESS);
    EXPECT_EQ(ErrorCode(*client), 0);
    EXPECT_FALSE(std::filesystem::exists(Root() + "/dl/held.bin"));
}

TEST_F(ClientRunTest, ProxySettingsReplacedBetweenBatches)
{
    auto server = Server(false);
    std::vector<std::wstring> src, dst;
    for (int i = 0; i < 41; ++i) {
        const std::string name = "p" + std::to_string(i);
        Serve("batch/" + name, name);
        src.push_back(W(server->Url("/batch/" + name)));
        dst.push_back(W(Root() + "/dl/" + name));
    }
    std::vector<const wchar_t*> srcPtr, dstPtr;
    for (int i = 0; i < 41; ++i) {
        srcPtr.push_back(src[i].c_str());
        dstPtr.push_back(dst[i].c_str());
    }
    server->SetFault("/batch/*", CManagementServer::Fault::Hold);
    auto client = SyncClient();
    client->SetProxyPolicy(0, 0, L"", L"", L"", L"", L"", L"");
    ASSERT_TRUE(client->DownloadFiles(srcPtr.data(), dstPtr.data(), 41));
    std::thread changer([&] {
        ASSERT_TRUE(server->WaitHeld(40, 60000));
        // The second batch still reads the record its requests were given.
        client->SetProxyPolicy(0, 0, L"", L"", L"", L"", L"", L"");
        server->ClearFaults();
        server->ReleaseHeld();
    });
    EXPECT_TRUE(client->RunSync());
    changer.join();
    EXPECT_EQ(client->QueryStatus(), HAUL_DOWNLOAD_AVAILABLE_SUCCESS);
}

TEST_F(ClientRunTest, RunSyncWithoutAPreparedTransfer)
{
    auto server = Server(false);
    auto client = SyncClient();
    EXPECT_FALSE(client->RunSync()); // nothing ever prepared

    ASSERT_TRUE(Upload(*client, server->Url("/post")));
    // A download that is refused prepares nothing: RunSync must not run the
    // upload again (it did before).
    const wchar_t* none[] = {nullptr};
    EXPECT_FALSE(client->DownloadFiles(none, none, 0));
    EXPECT_FALSE(client->RunSync());
    EXPECT_EQ(server->Posts().size(), 1u);
    const std::string log = Logged();
    EXPECT_NE(log.find("Not Enough Information for calling DownloadFiles"), std::string::npos);
    EXPECT_NE(log.find("RunSync: no transfer was prepared"), std::string::npos);
}

// While RunSync walks the chain on one thread, an operation from another is
// refused: it would replace (and free) the chain under the walk.
TEST_F(ClientRunTest, NoOperationWhileRunSyncRuns)
{
    auto server = Server(false);
    server->SetReply("/post", {200, kOk, "text/xml"});
    server->SetFault("/post", CManagementServer::Fault::Hold);
    auto client = SyncClient();
    const std::wstring url = W(server->Url("/post"));
    const wchar_t* first[] = {L"first"};
    ASSERT_TRUE(client->Upload(url.c_str(), nullptr, 1, first, 1, nullptr, 0));
    std::atomic<bool> ran{false};
    std::thread runner([&] { ran = client->RunSync(); });
    CRunnerGuard guard{*server, runner};
    ASSERT_TRUE(server->WaitHeld(1, 60000));
    const wchar_t* second[] = {L"second"};
    EXPECT_FALSE(client->Upload(url.c_str(), nullptr, 1, second, 1, nullptr, 0));
    EXPECT_FALSE(client->RunSync());
    server->ClearFaults();
    server->ReleaseHeld();
    runner.join();
    EXPECT_TRUE(ran);
    EXPECT_EQ(client->QueryStatus(), HAUL_UPLOAD_SUCCESS);
    ASSERT_EQ(server->Posts().size(), 1u);
    EXPECT_EQ(server->Posts()[0].body, "first\r\n");
    EXPECT_NE(Logged().find("Server is busy operation is not allowed"), std::string::npos);
}

// A state change whose wait for the worker ended while the worker still
// runs leaves the job chain alone (the worker walks it).
TEST_F(ClientRunTest, JobsStayWhileTheWorkerRuns)
{
    auto server = Server(false);
    Serve("files/held.bin", "held");
    server->SetFault("/files/held.bin", CManagementServer::Fault::Hold);
    CTransferClient client(0);
    client.SetJobType(HTTP_JOB);
    const std::wstring src = W(server->Url("/files/held.bin")), dst = W(Root() + "/dl/held.bin");
    const wchar_t* sources[] = {src.c_str()};
    const wchar_t* targets[] = {dst.c_str()};
    ASSERT_TRUE(client.DownloadFiles(sources, targets, 1));
    ASSERT_TRUE(server->WaitHeld(1, 60000));
    std::shared_ptr<CTransferThread> transfer = client.GetTransferThread();
    ASSERT_TRUE(transfer && transfer->isJoinable());
    client.OnStateChangeClient(transfer);
    EXPECT_NE(client.Jobs(), nullptr);
    server->ClearFaults();
    server->ReleaseHeld();
    transfer->join(0);
    EXPECT_EQ(client.QueryStatus(), HAUL_DOWNLOAD_AVAILABLE_SUCCESS);
    EXPECT_EQ(QvTest::ReadFileBytes(Root() + "/dl/held.bin"), "held");
}

// A worker that finds the update cycle taken waits a second and looks
// again; a wake meanwhile (a frequency setter) must not turn that wait into
// a busy loop.
TEST_F(ClientRunTest, AWakeDoesNotSpinTheWaitForTheUpdateCycle)
{
    auto server = Server(false);
    server->SetReply("/post", {200, kOk, "text/xml"});
    CTransferClient client(0);
    client.SetJobType(HTTP_JOB);
    ASSERT_TRUE(client.IsRollbackAllowed()); // holds the update cycle
    const std::wstring url = W(server->Url("/post"));
    const wchar_t* data[] = {L"x"};
    ASSERT_TRUE(client.Upload(url.c_str(), nullptr, 1, data, 1, nullptr, 0));
    const std::string line = "couldn't get the lock to start the update cycle, wait";
    auto count = [&] {
        const std::string log = Logged();
        size_t n = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(HaulTest::WaitUntil([&] { return count() >= 1; }));
    client.SetScheduleDownloadFreq(5000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(count(), 3u);
    ASSERT_TRUE(client.EndRollback());
    EXPECT_TRUE(HaulTest::WaitUntil([&] { return server->Posts().size() == 1; }));
    client.GetTransferThread()->join(0);
    EXPECT_EQ(client.QueryStatus(), HAUL_UPLOAD_SUCCESS);
}

// The pass that found the update cycle taken waits for no timer: a cancel
// ends it at once, with the cycle still held.
TEST_F(ClientRunTest, ACancelEndsTheWaitForTheUpdateCycle)
{
    auto server = Server(false);
    server->SetReply("/post", {200, kOk, "text/xml"});
    CTransferClient client(0);
    client.SetJobType(HTTP_JOB);
    ASSERT_TRUE(client.IsRollbackAllowed()); // holds the update cycle
    const std::wstring url = W(server->Url("/post"));
    const wchar_t* data[] = {L"x"};
    ASSERT_TRUE(client.Upload(url.c_str(), nullptr, 1, data, 1, nullptr, 0));
    ASSERT_TRUE(HaulTest::WaitUntil(
        [&] { return Logged().find("couldn't get the lock to start the update cycle, wait") != std::string::npos; }));
    const std::shared_ptr<CTransferThread> transfer = client.GetTransferThread();
    ASSERT_TRUE(transfer);
    client.Cancel();
    EXPECT_TRUE(HaulTest::WaitUntil([&] { return client.QueryStatus() == HAUL_CANCEL_SUCCESS; }));
    transfer->join(0);
    EXPECT_TRUE(server->Posts().empty());
    ASSERT_TRUE(client.EndRollback());
}

// The records of `count` files in the order the download splits them
// (children are kept by their record hash).
std::vector<std::string> SplitOrder(const std::string& base, const std::string& folder, int count)
{
    std::vector<std::pair<std::wstring, std::string>> order;
    for (int i = 0; i < count; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%02d", i);
        CTransferFileInfo record;
        record.m_strSrc = W(base + name);
        record.m_strDst = W(folder + "/" + name);
        order.push_back({CHAULUtils::ChildHashValue(record.GetKey(), record.m_strSrc, record.m_strCrc), name});
    }
    std::sort(order.begin(), order.end());
    std::vector<std::string> names;
    for (auto& entry : order)
        names.push_back(entry.second);
    return names;
}

TEST_F(ClientRunTest, EightyFiveFilesGoInBatchesOf40)
{
    auto server = Server(false);
    const std::string base = server->Url("/many/");
    std::vector<std::wstring> src, dst;
    std::vector<const wchar_t*> srcPtr, dstPtr;
    for (int i = 0; i < 85; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%02d", i);
        Serve(std::string("many/") + name, name);
        src.push_back(W(base + name));
        dst.push_back(W(Root() + "/dl/" + name));
    }
    for (int i = 0; i < 85; ++i) {
        srcPtr.push_back(src[i].c_str());
        dstPtr.push_back(dst[i].c_str());
    }
    // Requests for the files asked for so far (held ones included).
    const auto asked = [&] {
        size_t n = 0;
        for (const std::string& path : server->GetPaths())
            n += path.compare(0, 6, "/many/") == 0;
        return n;
    };
    server->SetFault("/many/*", CManagementServer::Fault::Hold);
    auto client = SyncClient();
    ASSERT_TRUE(client->DownloadFiles(srcPtr.data(), dstPtr.data(), 85));
    std::atomic<bool> ok{false};
    std::thread runner([&] { ok = client->RunSync(); });
    CRunnerGuard guard{*server, runner};
    size_t total = 0;
    for (size_t batch : {40u, 40u, 5u}) {
        total += batch;
        // A batch is all there once the requests asked for so far are this
        // batch's and all of them are held (those of the batch before are
        // answered by then: it has ended).
        ASSERT_TRUE(HaulTest::WaitUntil([&] { return asked() >= total && server->HeldCount() >= batch; }, 60))
            << "batch of " << batch << ": " << asked() << " asked, " << server->HeldCount() << " held";
        // A while for a request beyond the batch to show up.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(asked(), total);
        EXPECT_EQ(server->HeldCount(), batch);
        server->ReleaseHeld();
    }
    runner.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(server->MaxHeld(), 40u);
    EXPECT_EQ(client->QueryStatus(), HAUL_DOWNLOAD_AVAILABLE_SUCCESS);
    for (int i = 0; i < 85; i += 21) {
        char name[16];
        std::snprintf(name, sizeof name, "f%02d", i);
        EXPECT_EQ(QvTest::ReadFileBytes(Root() + "/dl/" + name), name);
    }

    // A 500 in the second batch cancels the rest of the job: no third batch,
    // and the second's held requests are given up, not waited for.
    const std::vector<std::string> order = SplitOrder(base, Root() + "/dl2", 85);
    server->ClearFaults();
    server->SetFault("/many/*", CManagementServer::Fault::Hold);
    server->SetFault("/many/" + order[50], CManagementServer::Fault::Error500);
    for (int i = 0; i < 85; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%02d", i);
        dst[i] = W(Root() + "/dl2/" + name);
        dstPtr[i] = dst[i].c_str();
    }
    auto second = SyncClient();
    ASSERT_TRUE(second->DownloadFiles(srcPtr.data(), dstPtr.data(), 85));
    std::atomic<bool> ended{false};
    std::thread runner2([&] {
        ok = second->RunSync();
        ended = true;
    });
    CRunnerGuard guard2{*server, runner2};
    ASSERT_TRUE(HaulTest::WaitUntil([&] { return asked() >= total + 40 && server->HeldCount() >= 40; }, 60))
        << asked() << " asked, " << server->HeldCount() << " held";
    server->ReleaseHeld();
    // Ends with the 500, with the rest of the second batch still held.
    EXPECT_TRUE(HaulTest::WaitUntil([&] { return ended.load(); }, 60)) << "the job waits for its held requests";
    server->ClearFaults();
    server->ReleaseHeld();
    runner2.join();
    EXPECT_FALSE(ok);
    EXPECT_EQ(second->QueryStatus(), HAUL_FILE_DL_FAILED);
    EXPECT_EQ(ErrorCode(*second), 1);
    for (int i = 80; i < 85; ++i)
        EXPECT_EQ(server->GetCount("/many/" + order[i]), 1u) << order[i]; // only the first run's
}

// --- asynchronous clients ---

TEST_F(ClientRunTest, AsyncCallbackComesOnAnotherThreadOnce)
{
    auto server = Server(true);
    server->SetReply("/post", {200, kOk, "text/xml"});
    CTransferClient client(4);
    client.SetCallBackFunc(&CCallbackRecorder::Callback);
    const wchar_t* data[] = {L"async"};
    const std::wstring url = W(server->Url("/post"));
    ASSERT_TRUE(client.Upload(url.c_str(), nullptr, 1, data, 1, nullptr, 0));
    ASSERT_TRUE(CCallbackRecorder::Instance().WaitFor(1));
    const auto records = CCallbackRecorder::Instance().Records();
    EXPECT_EQ(records[0].id, 4);
    EXPECT_EQ(records[0].status, HAUL_UPLOAD_SUCCESS);
    EXPECT_NE(records[0].thread, std::this_thread::get_id());
    EXPECT_TRUE(client.Shutdown());
    EXPECT_EQ(CCallbackRecorder::Instance().Records().size(), 1u); // pending is never reported
}

TEST_F(ClientRunTest, ShutdownCancelsWithoutCallingBack)
{
    auto server = Server(false);
    Serve("files/held.bin", "held");
    server->SetFault("/files/held.bin", CManagementServer::Fault::Hold);
    CTransferClient client(0);
    client.SetJobType(HTTP_JOB);
    client.SetCallBackFunc(&CCallbackRecorder::Callback);
    const std::wstring src = W(server->Url("/files/held.bin")), dst = W(Root() + "/dl/held.bin");
    const wchar_t* sources[] = {src.c_str()};
    const wchar_t* targets[] = {dst.c_str()};
    ASSERT_TRUE(client.DownloadFiles(sources, targets, 1));
    ASSERT_TRUE(server->WaitHeld(1, 60000));
    EXPECT_TRUE(client.IsServerBusy());
    EXPECT_FALSE(client.SetStagingDir(L"/elsewhere/")); // refused while busy
    EXPECT_TRUE(client.Shutdown());
    server->ReleaseHeld();
    EXPECT_EQ(client.QueryStatus(), HAUL_CANCEL_SUCCESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(CCallbackRecorder::Instance().Records().empty());
    const std::string log = Logged();
    EXPECT_NE(log.find("Server is busy operation is not allowed"), std::string::npos);
    // Logged only when the cancel was signalled within the shutdown's wait.
    EXPECT_NE(log.find("Transferclient is shut down successfully at first attemp"), std::string::npos);
}

// A callback that starts the next upload from inside the callback, as the
// engine's callback calls back into its client.
CTransferClient* g_chained = nullptr;
std::wstring g_chainUrl;
std::atomic<int> g_chainCalls{0};

int ChainCallback(int id, int status, const wchar_t* staged)
{
    if (++g_chainCalls < 3) {
        const wchar_t* data[] = {L"again"};
        // The previous worker may still be closing: busy for a moment.
        while (!g_chained->Upload(g_chainUrl.c_str(), nullptr, 1, data, 1, nullptr, 0))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return CCallbackRecorder::Callback(id, status, staged);
}

TEST_F(ClientRunTest, ClientDestroyedRightAfterChainedCallbacks)
{
    auto server = Server(false);
    server->SetReply("/post", {200, kOk, "text/xml"});
    g_chainUrl = W(server->Url("/post"));
    g_chainCalls = 0;
    auto client = std::make_unique<CTransferClient>(0);
    g_chained = client.get();
    client->SetCallBackFunc(&ChainCallback);
    const wchar_t* data[] = {L"first"};
    ASSERT_TRUE(client->Upload(g_chainUrl.c_str(), nullptr, 1, data, 1, nullptr, 0));
    ASSERT_TRUE(CCallbackRecorder::Instance().WaitFor(3, 30));
    // The last state-change thread is still tidying up: the client waits for
    // every one of them before it goes.
    client->Shutdown();
    client.reset();
    EXPECT_EQ(server->Posts().size(), 3u);
    for (const auto& record : CCallbackRecorder::Instance().Records())
        EXPECT_EQ(record.status, HAUL_UPLOAD_SUCCESS);
}

TEST_F(ClientRunTest, SuspendedScheduleResumesWhenTheFrequencyIsSet)
{
    auto server = Server(false);
    server->SetReply("/sched", {200, kOk, "text/xml"});
    CTransferClient client(0);
    client.SetBaseURL(W(server->Url("/sched")).c_str());
    // A scheduled loop over a post node, suspended (interval 0) from the start.
    client.BeginOperation(HAUL_OP_SCHEDULED);
    client.SetScheduleDownloadFreq(0);
    client.ReplaceJobs(client.CreateJobNode(nullptr, JOB_PHASE_POST));
    static_cast<CPostReqInfo*>(client.Jobs()->request)->QueueStream(L"tick");
    ASSERT_TRUE(client.StartTransfer(true));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(server->Posts().empty());
    // Re-enabled: the wait wakes and the next pass reaches the server (it
    // waited without end before).
    client.SetScheduleDownloadFreq(200);
    EXPECT_TRUE(HaulTest::WaitUntil([&] { return !server->Posts().empty(); }, 10));
    EXPECT_TRUE(client.Shutdown());
    EXPECT_FALSE(client.GetTransferThread()->isJoinable());
}

} // namespace

namespace {

std::atomic<int> g_selfEnded{-1};

int UninitFromCallback(int id, int status, const wchar_t* staged)
{
    CCallbackRecorder::Callback(id, status, staged);
    g_selfEnded = ::UninitClient(id);
    return 1;
}

TEST_F(ClientRunTest, ACallbackMayEndItsOwnClient)
{
    g_selfEnded = -1; // a repeated run must not see the last one's end
    auto server = Server(false);
    server->SetReply("/post", {200, kOk, "text/xml"});
    int id = -1;
    ASSERT_EQ(::InitClient(&id), 1);
    ASSERT_EQ(::SetCallBackFunc(id, &UninitFromCallback), 1);
    const std::wstring url = W(server->Url("/post"));
    const wchar_t* data[] = {L"bye"};
    ASSERT_EQ(::Upload(id, url.c_str(), nullptr, 1, data, 1, nullptr, 0), 1);
    ASSERT_TRUE(CCallbackRecorder::Instance().WaitFor(1));
    ASSERT_TRUE(HaulTest::WaitUntil([] { return g_selfEnded == 1; }));
    // Gone from the registry at once; the object itself goes with its thread.
    int status = 0;
    EXPECT_EQ(::QueryStatus(id, &status), 0);
    const std::string deleted = "transfer client " + std::to_string(id) + " is deleted";
    EXPECT_TRUE(HaulTest::WaitUntil([&] { return Logged().find(deleted) != std::string::npos; }, 10)) << Logged();
}

// Two state-change threads at once: the first callback (A) starts another
// upload, whose callback (B) is still running when A turns the client
// synchronous and ends it. Only A deletes the client, once, after B is done.
std::atomic<int> g_overlapCalls{0};
std::atomic<bool> g_bInCallback{false};
std::atomic<bool> g_aEnding{false};
std::atomic<bool> g_releaseB{false};
std::wstring g_overlapUrl;

int OverlappingCallback(int id, int status, const wchar_t* staged)
{
    CCallbackRecorder::Callback(id, status, staged);
    if (++g_overlapCalls == 1) {
        const wchar_t* data[] = {L"second"};
        // The previous worker may still be closing: busy for a moment.
        while (!::Upload(id, g_overlapUrl.c_str(), nullptr, 1, data, 1, nullptr, 0))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        HaulTest::WaitUntil([] { return g_bInCallback.load(); });
        ::SetSyncFlag(id, 1);
        g_aEnding = true;
        g_selfEnded = ::UninitClient(id);
    } else {
        g_bInCallback = true;
        HaulTest::WaitUntil([] { return g_releaseB.load(); });
    }
    return 1;
}

TEST_F(ClientRunTest, ACallbackEndsItsClientWhileAnotherCallbackRuns)
{
    auto server = Server(false);
    server->SetReply("/post", {200, kOk, "text/xml"});
    g_overlapUrl = W(server->Url("/post"));
    g_overlapCalls = 0;
    g_bInCallback = g_aEnding = g_releaseB = false;
    g_selfEnded = -1;
    int id = -1;
    ASSERT_EQ(::InitClient(&id), 1);
    ::SetJobType(id, HTTP_JOB);
    ASSERT_EQ(::SetCallBackFunc(id, &OverlappingCallback), 1);
    const wchar_t* data[] = {L"first"};
    ASSERT_EQ(::Upload(id, g_overlapUrl.c_str(), nullptr, 1, data, 1, nullptr, 0), 1);
    ASSERT_TRUE(HaulTest::WaitUntil([] { return g_aEnding.load(); }, 30));
    // A is ending the client while B still runs its callback; B ends a
    // little later (it deleted the client as well before).
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    g_releaseB = true;
    ASSERT_TRUE(HaulTest::WaitUntil([] { return g_selfEnded == 1; }));
    const std::string deleted = "transfer client " + std::to_string(id) + " is deleted";
    ASSERT_TRUE(HaulTest::WaitUntil([&] { return Logged().find(deleted) != std::string::npos; }, 10)) << Logged();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string log = Logged();
    EXPECT_EQ(log.find(deleted), log.rfind(deleted)) << "deleted more than once";
    EXPECT_EQ(server->Posts().size(), 2u);
    EXPECT_EQ(CCallbackRecorder::Instance().Records().size(), 2u);
}

} // namespace
