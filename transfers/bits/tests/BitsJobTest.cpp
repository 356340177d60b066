// Downloads of job types 1 and 2 through the background transfer service:
// reattachment through the job log (across a killed process), the sweep of
// old jobs, route retries, the single report of a job's end, cancel and
// priorities; against real HTTPS servers, real state files and a real
// child process.
#include "transfers/bgservice/BgJobStore.h"
#include "transfers/bgservice/BgTransferService.h"
#include "transfers/bits/BitsTransferMgr.h"
#include "transfers/bits/WinBits.h"
#include "tests/support/RefusedPort.h"
#include "transfers/tests/ClientTestSupport.h"
#include "transfers/transfer/TransferReqInfo.h"
#include "utilities/CryptMarkup.h"
#include "utilities/ProxyPolicy.h"
#include "utilities/SHA1.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Drives either a whole client or one manager with a hand-built request against local servers,
// then judges the run by the states reported, the files on disk and the log text. The fixture
// gives each test its own data folder and lets go of the process-wide job service around it; tests
// that need to look inside a job open a service of their own on a state folder below the root. One
// test starts this same program again as a child and kills it halfway, and an environment variable
// tells the two processes apart. Managers are uninitialized before the callbacks, requests and
// services they use go out of scope.
extern char** environ;

using namespace HaulTest;
using namespace QvTest;

namespace {

// The child's test skips itself without this variable and the parent's test skips itself with it,
// so neither runs in the other's process. Its value carries the four things the child has to know,
// separated by bars.
const char kChildVar[] = "QV_BITS_CHILD";

// Records what a manager reports and wakes a waiting test on each end.
class CRecordingCallback : public CTransferCallback {
public:
    void OnStateChange(CRequestInfo*, const TransferValues&, int state) override
    {
        // Reports may come on the service's worker while the test's own thread reads, so the list
        // is touched only under the lock.
        std::lock_guard<std::mutex> lock(m_lock);
        m_states.push_back(state);
        m_cond.notify_all();
    }
    // Returns a copy taken under the lock, so a caller can compare it while further reports still
    // arrive.
    std::vector<int> States()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_states;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cond;
    std::vector<int> m_states;
};

// An HTTPS origin for one file on disk that honours "Range: bytes=N-"
// (or answers 200 to it, when told so) and records what each GET asked.
class CRangeOrigin {
public:
    // The size is read once here and every later answer is computed from it, so the file must be
    // complete before the origin is made and stay unchanged while it lives. The handler captures
    // this object's address.
    CRangeOrigin(const std::string& file, const CPemPair& leaf) : m_file(file)
    {
        m_size = std::filesystem::file_size(file);
        m_server = std::make_unique<CHttpTestServer>([this](const CHttpRequest& r) { return Answer(r); }, leaf.cert,
                                                     leaf.key);
    }
    std::string Url() const { return m_server->Url("/big.bin"); }
    std::vector<std::pair<std::string, std::string>> Asked()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_asked;
    }

    // Atomic because the test changes these two while the server may be answering.
    std::atomic<bool> m_honourRange{true};
    std::atomic<int> m_chunkDelayMs{0};
    // The inner quotes belong to the tag: HTTP sends an entity tag quoted, and a client has to
    // return it in If-Range exactly as it came.
    static constexpr const char* ETAG = "\"big-v1\"";

private:
    // For a file of 33554432 bytes, "bytes=16777216-" with the matching tag gives status 206,
    // "bytes 16777216-33554431/33554432" as the Content-Range, and the last 16777216 bytes of the
    // file as the body.
    CHttpResponse Answer(const CHttpRequest& request)
    {
        const std::string range = request.Header("range");
        {
            // Recorded before the answer is decided, so a range that is then ignored still shows
            // up in what was asked. The lock ends with this block and is not held while the
            // response is built.
            std::lock_guard<std::mutex> lock(m_lock);
            m_asked.emplace_back(range, request.Header("if-range"));
        }
        CHttpResponse response;
        response.headers.push_back({"ETag", ETAG});
        response.streamFile = m_file;
        response.chunkBytes = 256 << 10;
        response.chunkDelayMs = m_chunkDelayMs;
        uint64_t first = 0;
        // A range counts only together with the current tag, otherwise the client's part could
        // belong to different content. A missing Range header is an empty string, which simply
        // fails the comparison. The number ends at the dash: "bytes=100-" gives 100.
        if (m_honourRange && range.compare(0, 6, "bytes=") == 0 && request.Header("if-range") == ETAG)
            first = std::strtoull(range.c_str() + 6, nullptr, 10);
        // An offset of 0, or one at or past the end, is not answered as a range: it falls back to
        // the whole file with the response's default status, so this origin never sends 416.
        if (first > 0 && first < m_size) {
            response.status = 206;
            response.headers.push_back({"Content-Range", "bytes " + std::to_string(first) + "-" +
                                                             std::to_string(m_size - 1) + "/" + std::to_string(m_size)});
        } else {
            first = 0;
        }
        response.streamFileOffset = first;
        response.streamBytes = m_size - first;
        return response;
    }

    std::string m_file;
    uint64_t m_size = 0;
    std::mutex m_lock;
    std::vector<std::pair<std::string, std::string>> m_asked;
    // Declared last so that it is destroyed first, while the lock, the record and the file name
    // its handler uses still exist.
    std::unique_ptr<CHttpTestServer> m_server;
};

// This test program again, running only `filter`, with the child variable.
pid_t SpawnSelf(const std::string& filter, const std::string& value, const std::string& output)
{
    // The strings have to stay alive in this vector until the spawn, because the environment block
    // holds only pointers into them.
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e)
        vars.emplace_back(*e);
    vars.push_back(std::string(kChildVar) + "=" + value);
    // Pointers are taken only after the last string was added: a push_back that makes the vector
    // grow moves the strings, and pointers taken earlier could then dangle.
    std::vector<char*> envp;
    for (std::string& var : vars)
        envp.push_back(var.data());
    // The block has no length of its own; the null pointer marks its end, as it does for the
    // arguments below.
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", filterArg = "--gtest_filter=" + filter;
    char* argv[] = {self.data(), filterArg.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's output goes to a file, emptied at each start, and its error output joins it, so
    // the parent can print what the child said when the wait for it fails.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno. On success the caller owns
    // the child and has to wait for it; -1 means there is none.
    if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The SHA-1 of a file in hex; empty when it cannot be read.
std::string Sha1Of(const std::string& path)
{
    CSHA1 sha;
    if (!sha.HashFile(path.c_str()))
        return std::string();
    sha.Final();
    return sha.ReportHashString();
}

// A file that is missing or can't be examined counts as 0 bytes, so a poll can begin before the
// download has created its part file.
std::uintmax_t JobFileSize(const std::string& path)
{
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return error ? 0 : size;
}

// The JobId attributes of the (sealed) job log, in order.
std::vector<std::wstring> JobIds(const std::string& jobLog)
{
    std::vector<std::wstring> ids;
    CCryptMarkup doc;
    std::wstring text, why;
    // A log that can't be read or unsealed gives an empty list, which the callers' check of the
    // count then turns into a failure.
    if (!doc.ReadTextFile(W(jobLog), text, &why))
        return ids;
    const std::wstring key = L"JobId=\"";
    // Searches the text instead of walking the markup. An attribute with nothing between its
    // quotes is kept as an empty string, so a job logged without an id is still counted and can be
    // told from a missing entry.
    for (size_t p = text.find(key); p != std::wstring::npos; p = text.find(key, p + 1)) {
        const size_t end = text.find(L'"', p + key.size());
        ids.push_back(text.substr(p + key.size(), end - p - key.size()));
    }
    return ids;
}

class BitsJobTest : public CClientTest {
protected:
    void SetUp() override
    {
        CClientTest::SetUp();
        // The shared service outlives a single test, so one left by an earlier test has to go
        // before the data folder changes; the next use then makes a new one.
        IBgTransferService::Destroy();
        m_data = Root() + "/data/";
        std::filesystem::create_directories(m_data + "Cfg");
        CHAULProperties::Instance().SetGlobalDataDir(W(m_data));
        m_dl = Root() + "/dl";
    }
    void TearDown() override
    {
        // The service goes first, while its data folder is still configured and the root still
        // exists.
        IBgTransferService::Destroy();
        CHAULProperties::Instance().SetGlobalDataDir(L"");
        CClientTest::TearDown();
    }

    // The sync flag goes with RunSync in the download helper: the calling thread itself carries
    // the transfer to its end.
    std::unique_ptr<CTransferClient> Client(int jobType)
    {
        auto client = std::make_unique<CTransferClient>(0);
        client->SetSyncFlag(1);
        client->SetJobType(jobType);
        return client;
    }
    // True means only that the run was carried through: a cancelled download returns true as well,
    // so callers read QueryStatus for the outcome. The wide strings are locals that last until
    // RunSync returns, which keeps the pointers handed over valid for the whole transfer.
    static bool Download(CTransferClient& client, const std::string& url, const std::string& dst)
    {
        const std::wstring s = W(url), d = W(dst);
        const wchar_t* src[] = {s.c_str()};
        const wchar_t* dstv[] = {d.c_str()};
        return client.DownloadFiles(src, dstv, 1) && client.RunSync();
    }

    // A request of one file (split into its one child) for a manager.
    std::unique_ptr<CTransferReqInfo> Request(const std::string& url, const std::string& dst)
    {
        auto request = std::make_unique<CTransferReqInfo>(nullptr);
        auto map = std::make_unique<TransferFileMap>();
        auto record = std::make_unique<CTransferFileInfo>();
        record->m_strSrc = W(url);
        record->m_strDst = W(dst);
        map->emplace(W(url + "-" + dst), std::move(record));
        // Handing over the map is what gives the request its child, so callers can take the first
        // child as soon as this helper returns.
        request->SetTransferFileMap(std::move(map));
        return request;
    }

    // Drives a manager as the transfer thread does and waits for the end
    // of every request; the states reported.
    std::vector<int> Run(CBitsTransferMgr& mgr, CTransferReqInfo& request, int jobType)
    {
        // The callback and the counter live on this stack while other threads may report to them,
        // so the manager is uninitialized before the function returns.
        CRecordingCallback callback;
        std::atomic<int> ended{0};
        mgr.SetJobType(jobType);
        mgr.SetTimeOut(10000);
        mgr.Initialize(&request);
        mgr.SetCallback(&callback);
        // The batch has to be formed before its size is read below, since that size is the number
        // of ends to wait for.
        mgr.NextBatch();
        // Connected before the start: a job that ends at once would otherwise go uncounted and the
        // wait would run into its limit.
        mgr.ConnectCompletion([&](CRequestInfo*) { ++ended; });
        mgr.Start();
        const int want = mgr.GetBatchSize();
        EXPECT_TRUE(WaitUntil([&] { return ended.load() >= want; }, 30));
        mgr.Uninitialize();
        return callback.States();
    }

    std::string m_data, m_dl;
};

// --- resume after a killed process ----------------------------------------

// The child: downloads the parent's file through job type 1 until killed.
TEST_F(BitsJobTest, ChildDownloadsUntilKilled)
{
    const char* value = std::getenv(kChildVar);
    if (!value)
        GTEST_SKIP() << "run by ResumesAfterTheProcessWasKilled";
    // "<machine root>|<data folder>|<url>|<target>"
    std::vector<std::string> parts;
    // Each pass cuts off the text before the first bar, and what remains after the last one is the
    // fourth part: "a|b|c|d" leaves the loop with a, b and c stored and d in hand. None of the
    // values may contain a bar.
    std::string rest = value;
    for (size_t bar; (bar = rest.find('|')) != std::string::npos; rest = rest.substr(bar + 1))
        parts.push_back(rest.substr(0, bar));
    parts.push_back(rest);
    ASSERT_EQ(parts.size(), 4u);
    // The parent's machine: its CA bundle, and the key that seals the job log.
    ::setenv("QUORVANE_ROOT", parts[0].c_str(), 1);
    // The fixture's setup ran under this process's own root, so a certificate manager made by then
    // would still hold that root's certificates. It has to go after the variable is changed, not
    // before.
    UTILS::ICertMgr::Destroy();
    CHAULProperties::Instance().SetGlobalDataDir(W(parts[1]));
    auto client = Client(BG_BITS_JOB);
    Download(*client, parts[2], parts[3]);
    // Reached only when the parent failed to kill in time. The failure shows in this process's
    // output, while the parent notices by the exit not being a signal.
    ADD_FAILURE() << "the download should have been killed before its end";
}

TEST_F(BitsJobTest, ResumesAfterTheProcessWasKilled)
{
    if (std::getenv(kChildVar))
        GTEST_SKIP();
    // 32 MiB of varied bytes: half of it comes before the kill.
    const std::string file = m_served + "/big.bin";
    {
        // The inner block closes the stream, so all bytes are on disk before the file is hashed
        // and its size is taken.
        std::ofstream out(file, std::ios::binary);
        std::string block(1 << 20, '\0');
        for (uint64_t mb = 0; mb < 32; ++mb) {
            // The number of the megabyte is mixed into each byte, so blocks differ even where the
            // pattern repeats, and a piece resumed at the wrong megabyte changes the digest.
            for (size_t i = 0; i < block.size(); ++i)
                block[i] = static_cast<char>(CHttpTestServer::PatternByte(mb * block.size() + i) ^ mb);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    const std::string digest = Sha1Of(file);
    // An empty digest stands for an unreadable file. Without this check an unreadable source and
    // an unreadable target would compare as equal at the end.
    ASSERT_FALSE(digest.empty());
    struct Case {
        bool honourRange;
    } cases[] = {{true}, {false}};
    // Also the expected count of recovery lines, because the log grows over both rounds: one after
    // the first, two after the second.
    size_t round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.honourRange ? "206 to the range" : "200 to the range");
        ++round;
        // A data folder per round: this process reads the job log anew.
        const std::string data = Root() + "/data" + std::to_string(round) + "/";
        std::filesystem::create_directories(data + "Cfg");
        CHAULProperties::Instance().SetGlobalDataDir(W(data));
        IBgTransferService::Destroy();
        const std::string target = m_dl + (c.honourRange ? "/resumed.bin" : "/restarted.bin");
        CRangeOrigin origin(file, MakeTestLeaf(m_ca, "127.0.0.1", "IP:127.0.0.1"));
        // A chunk of 256 KiB every 40 ms puts the 16 MiB mark about 2.6 seconds into the download
        // and leaves about as long again for the kill to arrive before the end.
        origin.m_chunkDelayMs = 40; // about 6 MiB a second
        origin.m_honourRange = c.honourRange;
        const pid_t child = SpawnSelf("BitsJobTest.ChildDownloadsUntilKilled",
                                      Root() + "|" + data + "|" + origin.Url() + "|" + target, Root() + "/child.out");
        ASSERT_GT(child, 0);
        // The result is checked only after the kill and the waitpid, so a child that never got
        // this far is neither left running nor left as a zombie.
        const bool reached = WaitUntil([&] { return JobFileSize(target + ".part") >= (16u << 20); }, 60);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(reached) << ReadFileBytes(Root() + "/child.out");
        // Death by signal shows that the child was stopped in the middle; a child that ended its
        // test would have exited normally.
        ASSERT_TRUE(WIFSIGNALED(status));
        ASSERT_FALSE(std::filesystem::exists(target));
        // Measured after the child's death, when the part can no longer grow, so it is the highest
        // offset a resume may ask for.
        const std::uintmax_t kept = JobFileSize(target + ".part");
        origin.m_chunkDelayMs = 0;

        // This process stands for the agent's next start.
        auto client = Client(BG_BITS_JOB);
        EXPECT_TRUE(Download(*client, origin.Url(), target));
        EXPECT_EQ(client->QueryStatus(), HAUL_DOWNLOAD_AVAILABLE_SUCCESS);
        const std::string log = Logged();
        EXPECT_EQ(Count(log, "Existing job recovered for:"), round);
        EXPECT_EQ(log.find("Create the bits job: "), std::string::npos);
        const auto asked = origin.Asked();
        // At least one request came from the killed child and one from this process; the last one
        // is the resume.
        ASSERT_GE(asked.size(), 2u);
        const auto& resumed = asked.back();
        // The range is asked for in both rounds. Where the origin answers 200 with the whole file,
        // the digest below shows that the part was begun again and not appended to.
        ASSERT_EQ(resumed.first.compare(0, 6, "bytes="), 0) << resumed.first;
        const uint64_t from = std::strtoull(resumed.first.c_str() + 6, nullptr, 10);
        EXPECT_GE(from, 16u << 20);
        EXPECT_LE(from, kept);
        // The tag was learned by the killed process, so this process can repeat it only because it
        // was stored along with the job.
        EXPECT_EQ(resumed.second, CRangeOrigin::ETAG);
        EXPECT_EQ(Sha1Of(target), digest);
        EXPECT_FALSE(std::filesystem::exists(target + ".part"));
    }
}

// --- reattachment ---------------------------------------------------------

TEST_F(BitsJobTest, CancelReportsCancelledAndAnUnknownJobIsReplaced)
{
    auto server = Server(true);
    Serve("files/held.bin", "held bytes");
    // The held response keeps the transfer unfinished, so the cancel meets a job that is really
    // under way.
    server->SetFault("/files/held.bin", CManagementServer::Fault::Hold);
    auto client = Client(BG_BITS_JOB);
    // Download blocks the test's thread until the run ends, so the cancel has to come from another
    // one, and only once the server holds the request.
    std::thread canceller([&] {
        if (server->WaitHeld(1, 20000))
            client->Cancel();
    });
    EXPECT_TRUE(Download(*client, server->Url("/files/held.bin"), m_dl + "/held.bin"));
    canceller.join();
    EXPECT_EQ(client->QueryStatus(), HAUL_CANCEL_SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(m_dl + "/held.bin"));
    const std::string jobLog = m_data + "Cfg/HAULJob.xml";
    const auto before = JobIds(jobLog);
    // The cancelled job's id stays in the log, and the second run below starts from it.
    ASSERT_EQ(before.size(), 1u);
    ASSERT_FALSE(before[0].empty());

    // The service forgets the job (its state is gone) before the next run.
    IBgTransferService::Destroy();
    // The fault is lifted before the second download, which asks for the same file and would be
    // held as well.
    server->ClearFaults();
    server->ReleaseHeld();
    std::filesystem::remove_all(m_data + "Cfg/BgJobs");
    EXPECT_TRUE(Download(*client, server->Url("/files/held.bin"), m_dl + "/held.bin"));
    EXPECT_EQ(client->QueryStatus(), HAUL_DOWNLOAD_AVAILABLE_SUCCESS);
    EXPECT_EQ(ReadFileBytes(m_dl + "/held.bin"), "held bytes");
    const std::string log = Logged();
    EXPECT_NE(log.find("Failed to recover existing job for:"), std::string::npos);
    EXPECT_NE(log.find(" due to that the job couldn't be found"), std::string::npos);
    EXPECT_NE(log.find("Create the bits job: "), std::string::npos);
    const auto after = JobIds(jobLog);
    // Still a single entry: the new job's id takes the place of the old one and is not added
    // beside it.
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0], before[0]);
}

// The job log is written once per pass of completions, not per file: after
// a run over more than one batch it still holds every job's id and status.
TEST_F(BitsJobTest, TheJobLogHoldsEveryStatusAfterARun)
{
    auto server = Server(true);
    constexpr int kFiles = 45;
    std::vector<std::wstring> sources, targets;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "many/f" + std::to_string(i) + ".bin";
        Serve(name, "bytes " + std::to_string(i));
        sources.push_back(W(server->Url("/" + name)));
        targets.push_back(W(m_dl + "/f" + std::to_string(i) + ".bin"));
    }
    // Filled only once both string vectors are complete, since their growth would move the strings
    // and leave these pointers dangling.
    std::vector<const wchar_t*> src, dst;
    for (int i = 0; i < kFiles; ++i) {
        src.push_back(sources[i].c_str());
        dst.push_back(targets[i].c_str());
    }
    auto client = Client(BG_BITS_JOB);
    ASSERT_TRUE(client->DownloadFiles(src.data(), dst.data(), kFiles));
    ASSERT_TRUE(client->RunSync());
    EXPECT_EQ(client->QueryStatus(), HAUL_DOWNLOAD_AVAILABLE_SUCCESS);
    for (int i = 0; i < kFiles; ++i)
        EXPECT_EQ(ReadFileBytes(m_dl + "/f" + std::to_string(i) + ".bin"), "bytes " + std::to_string(i));
    const std::string jobLog = m_data + "Cfg/HAULJob.xml";
    const auto ids = JobIds(jobLog);
    ASSERT_EQ(ids.size(), static_cast<size_t>(kFiles));
    for (const auto& id : ids)
        EXPECT_FALSE(id.empty());
    CCryptMarkup doc;
    std::wstring text, why;
    ASSERT_TRUE(doc.ReadTextFile(W(jobLog), text, &why)) << Platform::WideToUtf8(why);
    size_t done = 0;
    // The closing quote is part of the search text, so a longer status name that merely begins the
    // same way is not counted.
    const std::wstring success = L"Status=\"" + CHAULUtils::StatusToName(TRANSFER_SUCCESS) + L"\"";
    for (size_t p = text.find(success); p != std::wstring::npos; p = text.find(success, p + 1))
        ++done;
    EXPECT_EQ(done, static_cast<size_t>(kFiles));
}

// The service caps the transfers running at once, so the manager hands it
// every job of a request in one batch (the HTTP manager keeps batches of 40).
TEST_F(BitsJobTest, EveryJobGoesToTheServiceInOneBatch)
{
    auto service = IBgTransferService::CreateAt(W(Root() + "/state"));
    CTransferReqInfo request(nullptr);
    auto map = std::make_unique<TransferFileMap>();
    for (int i = 0; i < 45; ++i) {
        auto record = std::make_unique<CTransferFileInfo>();
        // Nothing has to listen at this address: the manager is never started, so the jobs are
        // made but not run.
        record->m_strSrc = W("https://127.0.0.1:1/f" + std::to_string(i));
        record->m_strDst = W(m_dl + "/f" + std::to_string(i));
        map->emplace(record->m_strSrc, std::move(record));
    }
    request.SetTransferFileMap(std::move(map));
    CBitsTransferMgr mgr(service.get());
    mgr.SetJobType(BG_BITS_JOB);
    ASSERT_TRUE(mgr.Initialize(&request));
    EXPECT_EQ(mgr.GetTotal(), 45);
    mgr.NextBatch();
    EXPECT_EQ(mgr.GetBatchSize(), 45);
    EXPECT_FALSE(mgr.HasMoreBatches());
    mgr.Uninitialize();
}

TEST_F(BitsJobTest, AStoredJobWithOtherFilesIsCancelledAndReplaced)
{
    auto server = Server(true);
    Serve("a.bin", "aaa");
    auto service = IBgTransferService::CreateAt(W(Root() + "/state"));
    std::shared_ptr<IBgJob> foreign;
    ASSERT_EQ(service->CreateJob(L"QVR HAUL BITS JOB-other", foreign), BgResult::Ok);
    // The stored job shares the source with the request and differs only in the target, so the
    // comparison has to cover both to notice the difference.
    ASSERT_EQ(foreign->AddFile(W(server->Url("/a.bin")), W(m_dl + "/elsewhere.bin")), BgResult::Ok);
    auto request = Request(server->Url("/a.bin"), m_dl + "/a.bin");
    CTransferReqInfo* child = request->Children().front();
    // Plants the other job's id where the job log would have put it, which sends the manager down
    // the path of reattachment.
    child->SetJobGuid(foreign->GetId());
    CBitsTransferMgr mgr(service.get());
    EXPECT_EQ(Run(mgr, *request, BG_BITS_JOB), std::vector<int>{TRANSFER_SUCCESS});
    std::shared_ptr<IBgJob> again;
    // The replaced job was cancelled in the service too, and not merely dropped by the request.
    EXPECT_EQ(service->GetJob(foreign->GetId(), again), BgResult::NotFound);
    ASSERT_TRUE(child->JobGuid());
    EXPECT_NE(*child->JobGuid(), foreign->GetId());
    EXPECT_EQ(ReadFileBytes(m_dl + "/a.bin"), "aaa");
    EXPECT_FALSE(std::filesystem::exists(m_dl + "/elsewhere.bin"));
    EXPECT_NE(Logged().find("holds other files: cancelled and replaced"), std::string::npos);
}

TEST_F(BitsJobTest, ASuccessfulRequestMakesNoJob)
{
    auto service = IBgTransferService::CreateAt(W(Root() + "/state"));
    auto request = Request("https://127.0.0.1:1/x", m_dl + "/x");
    CBitsTransferMgr mgr(service.get());
    mgr.SetJobType(BG_BITS_JOB);
    // Set before Initialize, which decides there whether the child gets a job.
    request->Children().front()->SetStatus(TRANSFER_SUCCESS);
    // Having nothing to transfer counts as success, unlike a job whose setup fails, for which
    // Initialize returns false.
    EXPECT_TRUE(mgr.Initialize(request.get()));
    EXPECT_EQ(mgr.GetTotal(), 0);
    std::vector<std::shared_ptr<IBgJob>> jobs;
    ASSERT_EQ(service->EnumJobs(jobs), BgResult::Ok);
    EXPECT_TRUE(jobs.empty());
    EXPECT_NE(Logged().find("won't create the bits job due to previous successful transfer"), std::string::npos);
    mgr.Uninitialize();
}

// --- the sweep ------------------------------------------------------------

TEST_F(BitsJobTest, SweepCancelsOnlyOwnJobsOlderThanAWeek)
{
    const std::string state = Root() + "/state";
    struct Case {
        const wchar_t* name;
        // Seconds since the last change. 8 * 86400 is 691200, past the limit of 604800, so that
        // job goes; one aged exactly 604800 stays, because only jobs older than the limit are
        // swept.
        long long age;
        bool kept;
    } cases[] = {// Oldest: a nameless job of another program must not end the sweep.
                 {L"", 40 * 86400, true},
                 {L"QVR HAUL BITS JOB-https://a/old", 8 * 86400, false},
                 {L"QVR HAUL BITS JOB-https://a/week", 604800, true},
                 {L"QVR HAUL BITS JOB-https://a/new", 3600, true},
                 {L"another program's job", 30 * 86400, true}};
    // One clock reading for the times written and the sweep: exactly a week stays exact.
    const std::time_t now = std::time(nullptr);
    std::vector<HAULJobId> ids;
    {
        // This service is released at the end of the block, before its state files are edited; the
        // one opened afterwards reads the edited times from disk.
        auto service = IBgTransferService::CreateAt(W(state));
        for (size_t i = 0; i < std::size(cases); ++i) {
            std::shared_ptr<IBgJob> job;
            ASSERT_EQ(service->CreateJob(cases[i].name, job), BgResult::Ok);
            ASSERT_EQ(job->AddFile(L"https://127.0.0.1:1/f", W(m_dl + "/" + std::to_string(i))), BgResult::Ok);
            // Kept in the order of the cases, so one index leads to the case, the job and its part
            // file.
            ids.push_back(job->GetId());
        }
    }
    // The times as an earlier run left them.
    for (size_t i = 0; i < ids.size(); ++i) {
        const std::string path = state + "/" + BgStore::IdToHex(ids[i]) + BgStore::STATE_SUFFIX;
        CBgJobRecord record;
        std::string why;
        ASSERT_TRUE(BgStore::Parse(ReadFileBytes(path), record, why)) << why;
        record.m_times.m_modification = now - cases[i].age;
        record.m_times.m_creation = now - cases[i].age; // the order EnumJobs gives
        WriteFileBytes(path, BgStore::Serialize(record));
        std::filesystem::create_directories(m_dl);
        // A part for each job shows what the sweep does on disk: cancelling removes the partial
        // file, while a job that stays keeps its own.
        WriteFileBytes(m_dl + "/" + std::to_string(i) + ".part", "partial");
    }
    auto service = IBgTransferService::CreateAt(W(state));
    ClearOldJobs(service.get(), now);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        std::shared_ptr<IBgJob> job;
        EXPECT_EQ(service->GetJob(ids[i], job) == BgResult::Ok, cases[i].kept);
        EXPECT_EQ(std::filesystem::exists(m_dl + "/" + std::to_string(i) + ".part"), cases[i].kept);
    }
    EXPECT_EQ(Count(Logged(), "Cancel the old HAUL Qvnjob from bits:"), 1u);
}

// --- routes ---------------------------------------------------------------

TEST_F(BitsJobTest, RoutesFallBackFromARefusingProxyToTheDirectOne)
{
    auto server = Server(true);
    Serve("r.bin", "routed");
    const QvTest::CRefusedPort refusing;
    const std::wstring proxy = W(refusing.HostPort());
    // The two cases differ only in whether a direct connection is allowed: with it the job gets
    // past the refused proxy, without it the routes run out and the job fails.
    struct Case {
        int flags;
        int expected;
    } cases[] = {{PROXY_POLICY_DATA, TRANSFER_SUCCESS}, {PROXY_POLICY_DATA | PROXY_NO_DIRECT, TRANSFER_FAILED}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        // The helper is shared by the whole process and remembers the route that worked. The first
        // case leaves it on the direct connection, so each case has to set it back.
        UTILS::IProxyHelper::Create()->SetUseProxy();
        CProxyPolicy policy(true, c.flags, proxy, L"", L"", L"", L"", L"");
        auto service = IBgTransferService::CreateAt(W(Root() + "/state"));
        // The flags in the name keep the targets apart; otherwise the file from the first case
        // would be found where the second expects none.
        const std::string dst = m_dl + "/r" + std::to_string(c.flags) + ".bin";
        auto request = Request(server->Url("/r.bin"), dst);
        request->Children().front()->SetProxyPolicy(&policy);
        CBitsTransferMgr mgr(service.get());
        EXPECT_EQ(Run(mgr, *request, BG_BITS_JOB), std::vector<int>{c.expected});
        const std::string log = Logged();
        EXPECT_NE(log.find("Trying with Proxy Setting, proxy:" + Platform::WideToUtf8(proxy)), std::string::npos);
        if (c.expected == TRANSFER_SUCCESS) {
            EXPECT_NE(log.find("Retrying for job:"), std::string::npos);
            EXPECT_NE(log.find("Trying with Direct Connection for job:"), std::string::npos);
            EXPECT_EQ(ReadFileBytes(dst), "routed");
            EXPECT_FALSE(UTILS::IProxyHelper::Create()->IsUsingProxy());
        } else {
            EXPECT_FALSE(std::filesystem::exists(dst));
            EXPECT_TRUE(UTILS::IProxyHelper::Create()->IsUsingProxy());
        }
    }
    // One proxy error per case, logged with the job's name.
    EXPECT_GE(Count(Logged(), "QVR HAUL BITS JOB-"), 2u);
}

TEST_F(BitsJobTest, NoRouteToTheFilesFailsSetupWithItsOwnLine)
{
    // No direct connection allowed and no proxy named: nothing to try.
    CProxyPolicy policy(true, PROXY_POLICY_DATA | PROXY_NO_DIRECT, L"", L"", L"", L"", L"", L"");
    auto service = IBgTransferService::CreateAt(W(Root() + "/state"));
    auto request = Request("https://127.0.0.1:1/n.bin", m_dl + "/n.bin");
    CTransferReqInfo* child = request->Children().front();
    child->SetProxyPolicy(&policy);
    CBitsTransferMgr mgr(service.get());
    mgr.SetJobType(BG_BITS_JOB);
    EXPECT_FALSE(mgr.Initialize(request.get()));
    EXPECT_EQ(mgr.GetTotal(), 0);
    mgr.Uninitialize();
    // A setup that fails leaves no id on the request and, as checked below, no job in the service,
    // so a later run has nothing stale to reattach to.
    EXPECT_FALSE(child->JobGuid());
    std::vector<std::shared_ptr<IBgJob>> jobs;
    ASSERT_EQ(service->EnumJobs(jobs), BgResult::Ok);
    EXPECT_TRUE(jobs.empty());
    const std::string log = Logged();
    EXPECT_EQ(Count(log, "failed to setup the connection info for job:"), 1u);
    // The step's own line is the whole story: the error exit adds none.
    EXPECT_EQ(log.find("no route to the job's files"), std::string::npos);
}

// --- exactly once ---------------------------------------------------------

TEST_F(BitsJobTest, AnEndReportedTwiceAtOnceSignalsOnce)
{
    auto server = Server(true);
    Serve("once.bin", "once");
    auto service = IBgTransferService::CreateAt(W(Root() + "/state"));
    // The two reports race, so the test is repeated to give different orders of the threads a
    // chance.
    constexpr int rounds = 6;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        const std::string dst = m_dl + "/once" + std::to_string(round);
        auto request = Request(server->Url("/once.bin"), dst);
        CTransferReqInfo* child = request->Children().front();
        CBitsTransferMgr mgr(service.get());
        CRecordingCallback callback;
        mgr.SetJobType(BG_BITS_JOB);
        mgr.SetTimeOut(10000);
        ASSERT_TRUE(mgr.Initialize(request.get()));
        mgr.SetCallback(&callback);
        mgr.NextBatch();
        ASSERT_EQ(mgr.Jobs().size(), 1u);
        CWinBitsJob& bits = *mgr.Jobs()[0];
        // Must come before Resume, or the service's own notification could complete the job before
        // the two threads below start.
        bits.UnsetNotification(); // this test reports the transfer itself
        std::atomic<int> signals{0};
        child->ConnectCompletion([&](CRequestInfo*) { ++signals; });
        ASSERT_EQ(bits.Job().Resume(), BgResult::Ok);
        ASSERT_TRUE(WaitUntil([&] { return bits.Job().GetState() == BgJobState::Transferred; }, 20));
        std::atomic<int> ready{0};
        // A small barrier: each thread counts itself in and spins until both have arrived.
        // Spinning instead of sleeping lets them leave almost together, which makes their reports
        // likely to overlap.
        auto go = [&] {
            ++ready;
            while (ready.load() < 2) {
            }
        };
        // The service telling of the transfer, while the manager polls its
        // batch and (as its Start does for a job it finds transferred)
        // completes the job too.
        CWinBitsNotification notification(&bits);
        std::thread completion([&] { go(), notification.JobTransferred(bits.Job()); });
        std::thread manager([&] { go(), mgr.CheckStatus(), bits.Complete(); });
        completion.join();
        manager.join();
        EXPECT_EQ(signals.load(), 1);
        EXPECT_TRUE(bits.IsCompleted());
        mgr.CheckStatus(); // already reported: nothing more
        EXPECT_EQ(signals.load(), 1);
        // Two equal entries, not a list holding 2 and the status. The callback hears of success
        // twice for a single completion signal, and the call that loses the race adds no third.
        EXPECT_EQ(callback.States(), std::vector<int>(2, TRANSFER_SUCCESS));
        EXPECT_EQ(ReadFileBytes(dst), "once");
        mgr.Uninitialize();
    }
    const std::string log = Logged();
    // Counted over all rounds: in each one a single competing report finds the end already taken
    // and logs it, so six rounds give six lines.
    EXPECT_EQ(Count(log, "Duplicate Notification"), static_cast<size_t>(rounds));
    EXPECT_EQ(Count(log, "Send out Success Notification"), static_cast<size_t>(rounds));
    EXPECT_EQ(Count(log, "Send out Failure Notification"), 0u);
}

// A notification of an error that waited while the job failed again on the
// next route: the job's present error decides (a network gone keeps it).
TEST_F(BitsJobTest, AStaleErrorNotificationActsOnTheJobsPresentError)
{
    auto service = IBgTransferService::CreateAt(W(Root() + "/state"));
    const QvTest::CRefusedPort refusing;
    const std::string url = "https://" + refusing.HostPort() + "/gone.bin";
    auto request = Request(url, m_dl + "/gone.bin");
    CTransferReqInfo* child = request->Children().front();
    CBitsTransferMgr mgr(service.get());
    CRecordingCallback callback;
    mgr.SetJobType(BG_BITS_JOB);
    mgr.SetTimeOut(10000);
    ASSERT_TRUE(mgr.Initialize(request.get()));
    mgr.SetCallback(&callback);
    CWinBitsJob& bits = *mgr.Jobs()[0];
    // Has to precede Resume, so that the error stays on the job untouched until the stale call
    // arrives.
    bits.UnsetNotification(); // the stale call below stands for the notification
    ASSERT_EQ(bits.Job().Resume(), BgResult::Ok);
    ASSERT_TRUE(WaitUntil([&] { return bits.Job().GetState() == BgJobState::Error; }, 20));
    CBgError present;
    ASSERT_EQ(bits.Job().GetError(present), BgResult::Ok);
    // The rest depends on this: with no proxy in the way, a refused connection counts as a lost
    // network, the kind of error that keeps a job.
    ASSERT_EQ(present.m_class, BgErrorClass::NetworkDisconnected);
    CBgError stale; // an earlier proxy route's failure
    stale.m_class = BgErrorClass::Other;
    stale.m_strText = L"the proxy refused the connection";
    bits.OnJobError(stale);
    EXPECT_EQ(callback.States(), std::vector<int>{TRANSFER_FAILED});
    // The request is reported as failed, yet the job is only suspended and its id stays on the
    // request, so a later run can reattach to it. Acting on the stale proxy error would not have
    // kept it this way.
    EXPECT_EQ(bits.Job().GetState(), BgJobState::Suspended);
    ASSERT_TRUE(child->JobGuid());
    EXPECT_EQ(*child->JobGuid(), bits.Job().GetId());
    const std::string log = Logged();
    EXPECT_NE(log.find("network is disconnected"), std::string::npos);
    EXPECT_EQ(log.find("the proxy refused the connection"), std::string::npos);
    mgr.Uninitialize();
}

// --- priorities and files -------------------------------------------------

TEST_F(BitsJobTest, JobTypeTwoRunsInTheForeground)
{
    auto service = IBgTransferService::CreateAt(W(Root() + "/state"));
    struct Case {
        // 7 is neither of the two job types the other rows name, and has to end up with the normal
        // priority.
        int jobType;
        BgPriority priority;
    } cases[] = {{BG_BITS_JOB, BgPriority::Normal}, {FG_BITS_JOB, BgPriority::Foreground}, {7, BgPriority::Normal}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.jobType);
        auto request = Request("https://127.0.0.1:1/p", m_dl + "/p");
        CBitsTransferMgr mgr(service.get());
        mgr.SetJobType(c.jobType);
        ASSERT_TRUE(mgr.Initialize(request.get()));
        ASSERT_EQ(mgr.Jobs().size(), 1u);
        EXPECT_EQ(mgr.Jobs()[0]->Job().GetPriority(), c.priority);
        // The rounds share one service and one target, so each job is removed before the next is
        // made.
        mgr.Jobs()[0]->Job().Cancel();
        mgr.Uninitialize();
    }
}

TEST_F(BitsJobTest, APartThatIsALinkOrAPathOutsideTheStagingFolderFailsTheJob)
{
    auto server = Server(true);
    Serve("s.bin", "staged");
    std::filesystem::create_directories(m_dl);
    WriteFileBytes(Root() + "/victim", "keep me");
    // The link sits at the name the part file would take, so bytes written through it would land
    // in the other file.
    std::filesystem::create_symlink(Root() + "/victim", m_dl + "/linked.bin.part");
    {
        auto service = IBgTransferService::CreateAt(W(Root() + "/state"));
        auto request = Request(server->Url("/s.bin"), m_dl + "/linked.bin");
        CBitsTransferMgr mgr(service.get());
        EXPECT_EQ(Run(mgr, *request, BG_BITS_JOB), std::vector<int>{TRANSFER_FAILED});
        EXPECT_EQ(ReadFileBytes(Root() + "/victim"), "keep me");
        EXPECT_FALSE(std::filesystem::exists(m_dl + "/linked.bin"));
    }
    {
        // The files of a manifest must stay in the client's staging folder.
        auto client = Client(BG_BITS_JOB);
        client->SetUpdateFiles(W(Root() + "/data/Staging/"), client->ManifestPath(), client->NewManifestPath());
        std::filesystem::create_directories(Root() + "/data/Staging");
        // The cast is not checked at run time; it holds only because this kind of request is a
        // CTransferReqInfo. The client keeps the request, so it has to outlive the manager.
        auto* request = static_cast<CTransferReqInfo*>(client->GetRequest(HAUL_REQ_MANIFEST_FILES));
        auto map = std::make_unique<TransferFileMap>();
        auto record = std::make_unique<CTransferFileInfo>();
        record->m_strSrc = W(server->Url("/s.bin"));
        // Its folder does not exist: it must not be made for a refused path.
        record->m_strDst = W(Root() + "/data/Staging/../newdir/escaped.bin");
        map->emplace(L"escape", std::move(record));
        request->SetTransferFileMap(std::move(map));
        // A state folder of its own keeps the jobs of the first half out of this one.
        auto service = IBgTransferService::CreateAt(W(Root() + "/state2"));
        CBitsTransferMgr mgr(service.get());
        mgr.SetJobType(BG_BITS_JOB);
        // The target begins with the staging folder's text but resolves to the newdir folder
        // beside it, so comparing the beginnings alone would let it pass. It is refused during
        // setup, before any job can run.
        EXPECT_FALSE(mgr.Initialize(request));
        EXPECT_EQ(mgr.GetTotal(), 0);
        mgr.Uninitialize();
        EXPECT_FALSE(std::filesystem::exists(Root() + "/data/newdir"));
        EXPECT_NE(Logged().find("was refused"), std::string::npos);
    }
}

} // namespace
