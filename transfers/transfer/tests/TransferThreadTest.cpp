// The transfer side of a download: the transfer thread's batches, failures
// and cancels, the HTTP transfers (TLS, redirects, credentials), against
// the management-server fixture with a real client.
#include "tests/support/ManagementServer.h"
#include "transfers/bgservice/BgTransferService.h"
#include "transfers/client/TransferClient.h"
#include "transfers/transfer/HttpTransfer.h"
#include "transfers/transfer/TransferReqInfo.h"
#include "transfers/transfer/TransferThread.h"
#include "transfers/tests/HaulTestSupport.h"
#include "tests/support/HttpTestFixture.h"
#include "tests/support/SpawnSelf.h"

#include <gtest/gtest.h>

#include "logging/LoggingSystem.h"
#include "portability/ThreadUtils.h"

#include <algorithm>
#include <atomic>
#include <arpa/inet.h>
#include <csignal>
#include <sys/wait.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace QvTest;
using Fault = CManagementServer::Fault;

namespace {

bool WaitForThread(const std::function<bool()>& done, int ms = 20000)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class TransferThreadTest : public CHttpFixture {
protected:
    // The logger `logger` of application "App" at DEBUG into files "out*"
    // below the test's root, each record in `pattern`.
    void CaptureLog(const char* logger, const char* pattern)
    {
        std::filesystem::create_directories(Logs());
        WriteFileBytes(Logs() + "/logconfig.xml",
                       std::string("<c><appender name=\"out\" type=\"File\"><fileName value=\"out\"/>"
                                   "<format type=\"PatternFormat\" pattern=\"") +
                           pattern + "\"/></appender><l><logger name=\"" + logger +
                           "\" level=\"DEBUG\"><appender-ref value=\"out\"/></logger></l></c>");
        CLoggingSystem::ResetForTests();
        CLoggingSystem::Instance().SetApplicationName(L"App", W(Logs()));
    }
    std::string CapturedLog()
    {
        std::string text;
        for (const auto& entry : std::filesystem::directory_iterator(Logs()))
            if (entry.path().filename().string().compare(0, 3, "out") == 0)
                text += ReadFileBytes(entry.path().string());
        return text;
    }
    std::string Logs() { return Root() + "/logs"; }

    void SetUp() override
    {
        CHttpFixture::SetUp();
        // The background service keeps its jobs below the agent's folders.
        HaulTest::UseAgentFolders(Root() + "/base/");
        m_served = Root() + "/served";
        m_dest = Root() + "/dest";
        std::filesystem::create_directories(m_served + "/f");
        m_client = std::make_unique<CTransferClient>(1);
        m_client->SetSyncFlag(1);
        m_client->SetJobType(HTTP_JOB);
    }
    void TearDown() override
    {
        m_client.reset();
        // A test that stopped at a failed assertion leaves no log aimed at its root.
        CLoggingSystem::ResetForTests();
        HaulTest::UseAgentFolders(std::string());
        CHttpFixture::TearDown();
    }

    // `count` files "/f/<i>" of distinct content.
    void MakeFiles(int count)
    {
        for (int i = 0; i < count; ++i)
            WriteFileBytes(m_served + "/f/" + std::to_string(i), "file " + std::to_string(i));
    }
    std::string Dest(int i) const { return m_dest + "/" + std::to_string(i); }

    // A synchronous DownloadFiles and RunSync of "/f/0".."/f/<count-1>".
    bool Download(const std::string& base, int count)
    {
        std::vector<std::wstring> src, dst;
        for (int i = 0; i < count; ++i) {
            src.push_back(W(base + "/f/" + std::to_string(i)));
            dst.push_back(W(Dest(i)));
        }
        return Download(src, dst);
    }
    bool Download(const std::vector<std::wstring>& src, const std::vector<std::wstring>& dst)
    {
        std::vector<const wchar_t*> s, d;
        for (const auto& x : src)
            s.push_back(x.c_str());
        for (const auto& x : dst)
            d.push_back(x.c_str());
        if (!m_client->DownloadFiles(s.data(), d.data(), static_cast<int>(s.size())))
            return false;
        return m_client->RunSync();
    }
    int ErrorCode()
    {
        auto thread = m_client->GetTransferThread();
        return thread ? thread->GetErrorCode() : -1;
    }
    // The file indexes in the order the download's children run.
    std::vector<int> RunOrder(const std::string& base, int count) const
    {
        std::vector<std::pair<std::wstring, int>> order;
        for (int i = 0; i < count; ++i) {
            CTransferFileInfo record;
            record.m_strSrc = W(base + "/f/" + std::to_string(i));
            record.m_strDst = W(Dest(i));
            order.emplace_back(CHAULUtils::ChildHashValue(record.GetKey(), record.m_strSrc, L""), i);
        }
        std::sort(order.begin(), order.end());
        std::vector<int> indexes;
        for (const auto& entry : order)
            indexes.push_back(entry.second);
        return indexes;
    }

    std::string m_served, m_dest;
    std::unique_ptr<CTransferClient> m_client;
};

TEST_F(TransferThreadTest, DownloadsOverHttpsIntoA0700StagingFolder)
{
    MakeFiles(3);
    CManagementServer server(m_served, MakeTestLeaf(m_ca, "localhost", "IP:127.0.0.1"));
    const std::string staging = Root() + "/staging/";
    ASSERT_TRUE(m_client->SetStagingDir(W(staging).c_str()));
    ASSERT_TRUE(Download(server.Url(""), 3));
    EXPECT_EQ(m_client->QueryStatus(), HAUL_DOWNLOAD_AVAILABLE_SUCCESS);
    EXPECT_EQ(ErrorCode(), 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ReadFileBytes(Dest(i)), "file " + std::to_string(i));
    struct stat st {};
    ASSERT_EQ(::stat(staging.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(TransferThreadTest, AStagingFolderThatCannotBeMadeFailsTheJob)
{
    MakeFiles(1);
    CManagementServer server(m_served);
    ASSERT_TRUE(Download(server.Url(""), 1));
    WriteFileBytes(Root() + "/plainfile", "x");
    ASSERT_TRUE(m_client->SetStagingDir(W(Root() + "/plainfile/staging/").c_str()));
    EXPECT_FALSE(Download(server.Url(""), 1));
    EXPECT_EQ(m_client->QueryStatus(), HAUL_FILE_DL_FAILED);
    EXPECT_EQ(ErrorCode(), 1);
}

TEST_F(TransferThreadTest, EightyFiveFilesRunInBatchesOfForty)
{
    MakeFiles(85);
    CManagementServer server(m_served);
    server.SetFault("/f/*", Fault::Hold);
    bool ok = false;
    std::thread run([&] { ok = Download(server.Url(""), 85); });
    for (size_t seen : {40u, 80u, 85u}) {
        const size_t batch = seen == 85u ? 5u : 40u;
        SCOPED_TRACE(seen);
        EXPECT_TRUE(WaitForThread([&] { return server.GetPaths().size() == seen && server.HeldCount() == batch; }));
        // Nothing of the next batch starts while this one is held.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(server.GetPaths().size(), seen);
        EXPECT_EQ(server.HeldCount(), batch);
        server.ReleaseHeld();
    }
    run.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(m_client->QueryStatus(), HAUL_DOWNLOAD_AVAILABLE_SUCCESS);
    EXPECT_EQ(server.MaxHeld(), 40u);
    for (int i = 0; i < 85; ++i)
        EXPECT_EQ(ReadFileBytes(Dest(i)), "file " + std::to_string(i));
}

TEST_F(TransferThreadTest, AFailureInTheSecondBatchCancelsTheRest)
{
    MakeFiles(85);
    CManagementServer server(m_served);
    const std::vector<int> order = RunOrder(server.Url(""), 85);
    server.SetFault("/f/*", Fault::Hold);
    server.SetFault("/f/" + std::to_string(order[45]), Fault::Error500);
    bool ok = true;
    std::thread run([&] { ok = Download(server.Url(""), 85); });
    EXPECT_TRUE(WaitForThread([&] { return server.HeldCount() == 40; }));
    server.ReleaseHeld();
    run.join();
    server.ReleaseHeld();
    EXPECT_FALSE(ok);
    EXPECT_EQ(m_client->QueryStatus(), HAUL_FILE_DL_FAILED);
    EXPECT_EQ(ErrorCode(), 1);
    // No third batch (the cancel may stop some of the second's before they
    // are sent); the second's held files were cancelled, not kept.
    EXPECT_LE(server.GetPaths().size(), 80u);
    for (int i = 80; i < 85; ++i)
        EXPECT_EQ(server.GetCount("/f/" + std::to_string(order[i])), 0u);
    for (int i = 40; i < 85; ++i)
        EXPECT_FALSE(std::filesystem::exists(Dest(order[i]))) << order[i];
}

TEST_F(TransferThreadTest, FailedTransfersEndTheJobWithCodeOne)
{
    MakeFiles(1);
    const CPemPair otherCa = MakeTestCa("Someone Else");
    CManagementServer plain(m_served);
    CManagementServer untrusted(m_served, MakeTestLeaf(otherCa, "localhost", "IP:127.0.0.1"));
    CManagementServer wrongHost(m_served, MakeTestLeaf(m_ca, "other.example", "DNS:other.example"));
    CManagementServer redirectTarget(m_served);
    CHttpTestServer redirect([&](const CHttpRequest&) {
        CHttpResponse response;
        response.status = 302;
        response.headers.push_back({"Location", redirectTarget.Url("/f/0")});
        return response;
    });
    struct Case {
        const char* name;
        std::string base;
        Fault fault;
    } cases[] = {
        {"500", plain.Url(""), Fault::Error500},
        {"dropped", plain.Url(""), Fault::Drop},
        {"redirect", redirect.Url(""), Fault::None},
        {"untrusted peer", untrusted.Url(""), Fault::None},
        {"wrong host", wrongHost.Url(""), Fault::None},
        {"missing", plain.Url("/none"), Fault::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plain.ClearFaults();
        plain.SetFault("/f/0", c.fault);
        EXPECT_FALSE(Download(c.base, 1));
        EXPECT_EQ(m_client->QueryStatus(), HAUL_FILE_DL_FAILED);
        EXPECT_EQ(ErrorCode(), 1);
        EXPECT_FALSE(std::filesystem::exists(Dest(0)));
    }
    // The redirect was not followed; no request crossed an unverified TLS session.
    EXPECT_EQ(redirect.RequestCount(), 1u);
    EXPECT_TRUE(redirectTarget.GetPaths().empty());
    EXPECT_TRUE(untrusted.GetPaths().empty());
    EXPECT_TRUE(wrongHost.GetPaths().empty());
}

// A job's files are all in place when it reports success, flushed once
// for the whole job (not per batch of 40) with one INFO line; the files'
// own lines are DEBUG.
TEST_F(TransferThreadTest, AJobIsFlushedAndReportedOnceBeforeItSucceeds)
{
    MakeFiles(45);
    CManagementServer server(m_served);
    // The level comes padded to five letters: "INFO  ...".
    CaptureLog("root", "%t %m%n");
    ASSERT_TRUE(Download(server.Url(""), 45));
    EXPECT_EQ(m_client->QueryStatus(), HAUL_DOWNLOAD_AVAILABLE_SUCCESS);
    for (int i = 0; i < 45; ++i)
        EXPECT_EQ(ReadFileBytes(Dest(i)), "file " + std::to_string(i));
    // Nothing but the files: no temporary file left beside them.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dest), {}), 45);
    std::string log = CapturedLog();
    CLoggingSystem::ResetForTests();
    const auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count(" file(s) downloaded over HTTP and flushed to disk"), 1u) << log;
    EXPECT_EQ(count("DEBUG Http Request to "), 45u);
    EXPECT_EQ(count("INFO  Http Request to "), 0u) << log;
    // After every file of both batches.
    const size_t flushed = log.find("INFO  45 file(s) downloaded over HTTP and flushed to disk");
    ASSERT_NE(flushed, std::string::npos) << log;
    log = log.substr(0, flushed);
    EXPECT_EQ(count("DEBUG Http Request to "), 45u);
}

// The child of AKilledJobLeavesNoFileTakenAsWhole: a job of a small file
// and a large one that stalls halfway, killed by the parent.
TEST_F(TransferThreadTest, ChildDownloadsUntilKilled)
{
    const char* value = std::getenv("QV_HTTP_JOB_CHILD");
    if (!value)
        GTEST_SKIP() << "run by AKilledJobLeavesNoFileTakenAsWhole";
    // "<url>|<destination folder>"
    const std::string text = value;
    const size_t bar = text.find('|');
    ASSERT_NE(bar, std::string::npos);
    const std::string url = text.substr(0, bar), dest = text.substr(bar + 1);
    Download({W(url + "/small"), W(url + "/large")}, {W(dest + "/small"), W(dest + "/large")});
    ADD_FAILURE() << "the job should have been killed before its end";
}

// Killed mid-job, the agent leaves the large file's earlier version as it
// was (the part that came sits in a temporary file no one takes for the
// file); the next run fetches it whole.
TEST_F(TransferThreadTest, AKilledJobLeavesNoFileTakenAsWhole)
{
    if (std::getenv("QV_HTTP_JOB_CHILD"))
        GTEST_SKIP();
    constexpr uint64_t kLarge = 4u << 20;
    std::atomic<bool> stall{true};
    CHttpTestServer server([&](const CHttpRequest& q) {
        CHttpResponse r;
        if (q.target == "/small") {
            r.body = "small";
        } else {
            r.streamBytes = kLarge;
            r.chunkBytes = 256 << 10;
            if (stall) {
                r.stallAfterBytes = kLarge / 2;
                r.stallMs = 60000;
            }
        }
        return r;
    });
    std::filesystem::create_directories(m_dest);
    WriteFileBytes(m_dest + "/large", "the earlier version");
    const pid_t child = SpawnSelf("TransferThreadTest.ChildDownloadsUntilKilled",
                                  "QV_HTTP_JOB_CHILD=" + server.Url("") + "|" + m_dest, Root() + "/child.out");
    ASSERT_GT(child, 0);
    // Half the large file has reached its temporary file.
    const auto partBytes = [&] {
        std::uintmax_t most = 0;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(m_dest, ec))
            if (entry.path().filename().string().compare(0, 11, "large.part.") == 0)
                most = std::max(most, std::filesystem::file_size(entry.path(), ec));
        return most;
    };
    const bool reached = WaitForThread([&] { return partBytes() >= kLarge / 2; }, 60000);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(reached) << ReadFileBytes(Root() + "/child.out");
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(ReadFileBytes(m_dest + "/large"), "the earlier version");

    stall = false;
    ASSERT_TRUE(
        Download({W(server.Url("/small")), W(server.Url("/large"))}, {W(m_dest + "/small"), W(m_dest + "/large")}));
    EXPECT_EQ(ReadFileBytes(m_dest + "/small"), "small");
    const std::string large = ReadFileBytes(m_dest + "/large");
    ASSERT_EQ(large.size(), kLarge);
    for (uint64_t at = 0; at < kLarge; at += 4099)
        ASSERT_EQ(static_cast<unsigned char>(large[at]), CHttpTestServer::PatternByte(at)) << at;
}

TEST_F(TransferThreadTest, BackgroundJobTypesDownloadThroughTheBackgroundService)
{
    MakeFiles(1);
    CManagementServer server(m_served);
    // The log tells which way the files came.
    CaptureLog("App", "%m%n");
    size_t jobs = 0;
    for (int jobType : {BG_BITS_JOB, FG_BITS_JOB}) {
        SCOPED_TRACE(jobType);
        std::filesystem::remove_all(m_dest);
        m_client->SetJobType(jobType);
        EXPECT_TRUE(Download(server.Url(""), 1));
        EXPECT_EQ(m_client->QueryStatus(), HAUL_DOWNLOAD_AVAILABLE_SUCCESS);
        EXPECT_EQ(ReadFileBytes(Dest(0)), "file 0");
        const std::string log = CapturedLog();
        size_t made = 0;
        for (size_t p = log.find("Create the bits job: "); p != std::string::npos;
             p = log.find("Create the bits job: ", p + 1))
            ++made;
        EXPECT_EQ(made, ++jobs);
    }
    CLoggingSystem::ResetForTests();
    IBgTransferService::Destroy();
}

// A client whose job outcome drops the last reference to the thread object
// on the worker itself (as when a new operation replaced it and the
// worker's own copy is the last one left).
class CDroppingClient : public CTransferClient {
public:
    using CTransferClient::CTransferClient;
    bool OnStateChange(int jobEvent) override
    {
        const bool result = CTransferClient::OnStateChange(jobEvent);
        if (jobEvent != TRANSFER_PENDING)
            m_held.reset();
        return result;
    }
    std::shared_ptr<CTransferThread> m_held;
};

TEST_F(TransferThreadTest, TheWorkerMayDropTheLastReferenceToItsThread)
{
    MakeFiles(1);
    CManagementServer server(m_served);
    CDroppingClient client(2);
    client.SetJobType(HTTP_JOB);
    client.BeginOperation(HAUL_OP_DOWNLOAD);
    client.SetDownloadPairs({W(server.Url("/f/0"))}, {W(Dest(0))});
    client.ReplaceJobs(new JobNode);
    client.Jobs()->phase = JOB_PHASE_DOWNLOAD;
    auto transfer = std::make_shared<CTransferThread>(L"TransferThread", &client, false);
    ASSERT_TRUE(transfer->Initialize());
    std::weak_ptr<CTransferThread> watch = transfer;
    client.m_held = transfer;
    ASSERT_TRUE(CBedrockSingleton<QVN::ThreadMgr::CThreadUtils>::Instance().createThread(transfer.get()));
    transfer.reset();
    // The object lives until its worker is done with it, then goes.
    ASSERT_TRUE(WaitForThread([&] { return watch.expired(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ReadFileBytes(Dest(0)), "file 0");
}

// Counts the statuses set directly (HAUL_FAILED and the like) by kind.
class CCountingClient : public CTransferClient {
public:
    using CTransferClient::CTransferClient;
    bool OnStateChange(int jobEvent) override { return CTransferClient::OnStateChange(jobEvent); }
    bool OnStateChange(int status, bool notify) override
    {
        if (status == HAUL_FAILED)
            ++m_failed;
        return CTransferClient::OnStateChange(status, notify);
    }
    std::atomic<int> m_failed{0};
};

// A download node without files cannot be prepared: the caller hears of
// it once, not once from the walk and again as the run ends.
TEST_F(TransferThreadTest, AJobThatCannotBePreparedIsReportedOnce)
{
    CCountingClient client(2);
    client.SetSyncFlag(1);
    client.SetJobType(HTTP_JOB);
    client.BeginOperation(HAUL_OP_DOWNLOAD);
    client.ReplaceJobs(new JobNode);
    client.Jobs()->phase = JOB_PHASE_DOWNLOAD;
    auto transfer = std::make_shared<CTransferThread>(L"TransferThread", &client, false);
    ASSERT_TRUE(transfer->Initialize());
    transfer->RunSync(false);
    EXPECT_EQ(client.QueryStatus(), HAUL_FAILED);
    EXPECT_EQ(client.m_failed.load(), 1);
}

TEST_F(TransferThreadTest, CredentialsGoOnlyWhereTheyCannotBeRead)
{
    // What is logged is read at the end (loggers settle at their first record).
    CaptureLog("App", "%t %m%n");
    MakeFiles(1);
    CManagementServer plain(m_served);
    CManagementServer tls(m_served, MakeTestLeaf(m_ca, "localhost", "IP:127.0.0.1"));
    m_client->SetCredentials(L"user", L"secret");
    ASSERT_TRUE(Download(plain.Url(""), 1));
    ASSERT_TRUE(Download(tls.Url(""), 1));
    const std::string basic = "Basic dXNlcjpzZWNyZXQ=";
    EXPECT_EQ(plain.Server().Requests().at(0).Header("authorization"), basic);
    EXPECT_EQ(tls.Server().Requests().at(0).Header("authorization"), basic);

    struct Case {
        const wchar_t* url;
        bool allowed;
    } cases[] = {
        {L"https://example.com/a", true},        {L"HTTPS://example.com/a", true},
        {L"http://127.0.0.1:8080/a", true},      {L"http://localhost/a", false},
        {L"http://LOCALHOST:80/a", false},       {L"http://127.0.0.2/a", false},
        {L"http://[::1]:80/a", true},            {L"http://example.com/a", false},
        {L"http://127.0.0.1.example.com/", false}, {L"http://user@127.0.0.1/a", false},
        {L"ftp://127.0.0.1/a", false},           {L"http://10.0.0.1/a", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MaySendCredentials(c.url), c.allowed) << std::string(c.url, c.url + wcslen(c.url));

    // End to end: a loopback address other than 127.0.0.1 gets the file but
    // no credentials, and the drop is logged. A single-shot listener on
    // 127.0.0.2 records the request it gets.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(0x7f000002);
    socklen_t length = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length), 0);
    std::string head;
    std::thread answer([&] {
        const int peer = ::accept(listener, nullptr, nullptr);
        if (peer < 0)
            return;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t got = ::recv(peer, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            head.append(buffer, static_cast<size_t>(got));
        }
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        ::send(peer, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(peer);
    });
    const std::string other = "http://127.0.0.2:" + std::to_string(ntohs(addr.sin_port));
    const bool downloaded = Download(other, 1);
    answer.join();
    ::close(listener);
    EXPECT_TRUE(downloaded);
    EXPECT_EQ(ReadFileBytes(Dest(0)), "ok");
    std::string lowerHead = head;
    std::transform(lowerHead.begin(), lowerHead.end(), lowerHead.begin(), ::tolower);
    EXPECT_NE(lowerHead.find("get /f/0"), std::string::npos) << head;
    EXPECT_EQ(lowerHead.find("authorization"), std::string::npos) << head;
    const std::string logged = CapturedLog();
    CLoggingSystem::ResetForTests();
    EXPECT_NE(logged.find("WARN  credentials are not sent over plain http to another computer"), std::string::npos)
        << logged;
}

} // namespace
