// The background transfer service against a real HTTPS server on
// 127.0.0.1 whose handler honours Range and If-Range, with real files in a
// temporary root: resume, start-over answers, error classes, hidden files
// until Complete, cancel, state across service instances, refused paths,
// damaged state files and foreground priority.
#include "transfers/bgservice/BgJobStore.h"
#include "transfers/bgservice/BgTransferService.h"
#include "transfers/tests/HaulTestSupport.h"

#include "platform/text/Utf.h"
#include "tests/support/HttpTestFixture.h"
#include "tests/support/RefusedPort.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using QvTest::CHttpRequest;
using QvTest::CHttpResponse;
using QvTest::CHttpTestServer;

std::wstring Utf8W(const std::string& s) { return Platform::Utf8ToWide(s); }

std::string Pattern(std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(CHttpTestServer::PatternByte(i));
    return s;
}

bool WaitFor(const std::function<bool()>& done, int seconds = 20)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool Exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

long long SizeOf(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

class CRecorder : public IBgJobCallback {
public:
    void JobTransferred(IBgJob&) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_transferred;
    }
    void JobError(IBgJob&, const CBgError& error) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_errors.push_back(error);
    }
    int Transferred()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_transferred;
    }
    std::vector<CBgError> Errors()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_errors;
    }

private:
    std::mutex m_lock;
    int m_transferred = 0;
    std::vector<CBgError> m_errors;
};

// What the handler does with a range request.
enum class RangeMode { Honour, Ignore, Reject416Once };

class BgTransferServiceTest : public HaulTest::CLoggedTest {
protected:
    void SetUp() override
    {
        CLoggedTest::SetUp();
        m_ca = QvTest::UseTestHttpEnvironment(Root());
        HaulTest::UseAgentFolders(Root() + "/base/");
        const QvTest::CPemPair leaf = QvTest::MakeTestLeaf(m_ca, "127.0.0.1", "IP:127.0.0.1");
        m_server = std::make_unique<CHttpTestServer>([this](const CHttpRequest& r) { return Handle(r); }, leaf.cert,
                                                     leaf.key);
    }
    void TearDown() override
    {
        m_service.reset();
        ReleaseAll();
        m_server.reset();
        QvTest::ResetHttpEnvironment();
        HaulTest::UseAgentFolders(std::string());
        CLoggedTest::TearDown();
    }

    std::string StateFolder() const { return Root() + "/data/Cfg/BgJobs"; }
    std::string Out() const { return Root() + "/out"; }

    IBgTransferService& Service()
    {
        if (!m_service)
            m_service = IBgTransferService::CreateAt(Utf8W(StateFolder()));
        return *m_service;
    }

    void Serve(const std::string& path, const std::string& body, const std::string& etag = "\"v1\"")
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_files[path] = {body, etag};
    }

    std::shared_ptr<IBgJob> NewJob(const std::string& path, const std::string& target, BgPriority priority = BgPriority::Normal)
    {
        std::shared_ptr<IBgJob> job;
        EXPECT_EQ(BgResult::Ok, Service().CreateJob(L"QVR HAUL BITS JOB " + Utf8W(path), job));
        EXPECT_EQ(BgResult::Ok, job->AddFile(Utf8W(m_server->Url(path)), Utf8W(target), Utf8W(Out())));
        job->SetPriority(priority);
        job->SetNotifyInterface(m_recorder);
        return job;
    }

    bool WaitState(IBgJob& job, BgJobState state, int seconds = 20)
    {
        return WaitFor([&] { return job.GetState() == state; }, seconds);
    }

    // A job stopped part-way through a slow 2 MiB file by the end of its
    // service; the ".part" holds some of it and the state its validator.
    HAULJobId InterruptedJob(const std::string& path, std::size_t size = 2 << 20)
    {
        Serve(path, Pattern(size));
        m_slow = true;
        std::shared_ptr<IBgJob> job = NewJob(path, Out() + path);
        EXPECT_EQ(BgResult::Ok, job->Resume());
        const std::string part = Out() + path + ".part";
        EXPECT_TRUE(WaitFor([&] { return SizeOf(part) >= 256 * 1024; }));
        const HAULJobId id = job->GetId();
        job.reset();
        m_service.reset();
        m_slow = false;
        EXPECT_GT(SizeOf(part), 0);
        EXPECT_LT(SizeOf(part), static_cast<long long>(size));
        return id;
    }

    std::vector<CHttpRequest> RequestsFor(const std::string& path) const
    {
        std::vector<CHttpRequest> found;
        for (const CHttpRequest& r : m_server->Requests())
            if (r.target == path)
                found.push_back(r);
        return found;
    }

    void ReleaseOne()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_permits;
        m_cond.notify_all();
    }
    void ReleaseAll()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_permits = 1 << 20;
        m_cond.notify_all();
    }
    size_t Held()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_held;
    }

    CHttpResponse Handle(const CHttpRequest& r)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        if (r.target.compare(0, 5, "/hold") == 0) {
            ++m_held;
            m_cond.wait(lock, [&] { return m_permits > 0; });
            --m_permits;
            --m_held;
        }
        CHttpResponse response;
        const auto status = m_status.find(r.target);
        if (status != m_status.end()) {
            response.status = status->second;
            response.body = "no";
            return response;
        }
        const auto file = m_files.find(r.target);
        if (file == m_files.end()) {
            response.status = 404;
            return response;
        }
        const std::string& body = file->second.first;
        const std::string& etag = file->second.second;
        response.headers.push_back({"ETag", etag});
        const std::string range = r.Header("range");
        const std::string ifRange = r.Header("if-range");
        if (!range.empty() && m_rangeMode == RangeMode::Reject416Once) {
            m_rangeMode = RangeMode::Honour;
            response.status = 416;
            return response;
        }
        if (!range.empty() && m_rangeMode == RangeMode::Honour && (ifRange.empty() || ifRange == etag)) {
            const std::size_t from = std::stoull(range.substr(range.find('=') + 1));
            if (from >= body.size()) {
                response.status = 416;
                return response;
            }
            response.status = 206;
            response.headers.push_back({"Content-Range", "bytes " + std::to_string(from) + "-" +
                                                             std::to_string(body.size() - 1) + "/" +
                                                             std::to_string(body.size())});
            response.body = body.substr(from);
            return response;
        }
        if (m_slow && body == Pattern(body.size())) {
            response.streamBytes = body.size();
            response.chunkBytes = 64 * 1024;
            response.chunkDelayMs = 20;
            return response;
        }
        response.body = body;
        return response;
    }

    // The server's threads read it under the lock, also after a job ended.
    void SetRangeMode(RangeMode mode)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_rangeMode = mode;
    }

    QvTest::CPemPair m_ca;
    std::mutex m_lock;
    std::condition_variable m_cond;
    std::map<std::string, std::pair<std::string, std::string>> m_files;
    std::map<std::string, int> m_status;
    std::atomic<bool> m_slow{false};
    RangeMode m_rangeMode = RangeMode::Honour;
    size_t m_permits = 0;
    size_t m_held = 0;
    std::unique_ptr<CHttpTestServer> m_server;
    std::unique_ptr<IBgTransferService> m_service;
    std::shared_ptr<CRecorder> m_recorder = std::make_shared<CRecorder>();
};

} // namespace

// Hidden until Complete; a new service on the same state reattaches the job
// and asks for the rest with Range and the first answer's ETag as If-Range.
TEST_F(BgTransferServiceTest, ResumesInANewServiceWithRangeAndIfRange)
{
    const std::size_t size = 2 << 20;
    const HAULJobId id = InterruptedJob("/big.bin", size);
    const long long had = SizeOf(Out() + "/big.bin.part");

    std::shared_ptr<IBgJob> job;
    ASSERT_EQ(BgResult::Ok, Service().GetJob(id, job));
    EXPECT_EQ(BgJobState::Suspended, job->GetState());
    EXPECT_EQ(L"QVR HAUL BITS JOB /big.bin", job->GetDisplayName());
    job->SetNotifyInterface(m_recorder);
    ASSERT_EQ(BgResult::Ok, job->Resume());
    ASSERT_TRUE(WaitState(*job, BgJobState::Transferred));
    EXPECT_TRUE(WaitFor([&] { return m_recorder->Transferred() == 1; }));
    EXPECT_FALSE(Exists(Out() + "/big.bin")) << "visible before Complete";

    const std::vector<CHttpRequest> asked = RequestsFor("/big.bin");
    ASSERT_EQ(2u, asked.size());
    EXPECT_EQ("", asked[0].Header("range"));
    EXPECT_EQ("bytes=" + std::to_string(had) + "-", asked[1].Header("range"));
    EXPECT_EQ("\"v1\"", asked[1].Header("if-range"));

    CBgProgress progress;
    job->GetProgress(progress);
    EXPECT_EQ(size, progress.m_nBytesTotal);
    EXPECT_EQ(size, progress.m_nBytesTransferred);
    EXPECT_EQ(1u, progress.m_nFilesTransferred);
    CBgTimes times;
    job->GetTimes(times);
    EXPECT_GT(times.m_transferCompletion, 0);

    ASSERT_EQ(BgResult::Ok, job->Complete());
    EXPECT_EQ(BgJobState::Acknowledged, job->GetState());
    EXPECT_EQ(Pattern(size), QvTest::ReadFileBytes(Out() + "/big.bin"));
    EXPECT_FALSE(Exists(Out() + "/big.bin.part"));
    std::shared_ptr<IBgJob> gone;
    EXPECT_EQ(BgResult::NotFound, Service().GetJob(id, gone));
}

// Answers that do not continue the ".part" start the file over.
TEST_F(BgTransferServiceTest, AnswersThatDoNotFitTheRangeStartOver)
{
    struct Case {
        const char* name;
        RangeMode mode;
        const char* etagAfter; // the file changed on the server
    };
    const Case cases[] = {
        {"200 to the range", RangeMode::Ignore, "\"v1\""},
        {"changed file, If-Range fails", RangeMode::Honour, "\"v2\""},
        {"416", RangeMode::Reject416Once, "\"v1\""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/over" + std::to_string(n++) + ".bin";
        const HAULJobId id = InterruptedJob(path);
        const std::string fresh = Pattern(300000) + "tail";
        Serve(path, fresh, c.etagAfter);
        SetRangeMode(c.mode);
        std::shared_ptr<IBgJob> job;
        ASSERT_EQ(BgResult::Ok, Service().GetJob(id, job));
        ASSERT_EQ(BgResult::Ok, job->Resume());
        ASSERT_TRUE(WaitState(*job, BgJobState::Transferred));
        ASSERT_EQ(BgResult::Ok, job->Complete());
        EXPECT_EQ(fresh, QvTest::ReadFileBytes(Out() + path));
        m_service.reset();
        SetRangeMode(RangeMode::Honour);
    }
}

TEST_F(BgTransferServiceTest, ErrorClasses)
{
    m_status["/missing"] = 404;
    m_status["/unauthorised"] = 401;
    m_status["/forbidden"] = 403;
    m_status["/teapot"] = 418;
    m_status["/busy"] = 503;
    struct Case {
        std::string url;
        BgErrorClass expected;
        long status;
    };
    const QvTest::CRefusedPort closed;
    const std::vector<Case> cases = {
        {m_server->Url("/missing"), BgErrorClass::NotFound, 404},
        {m_server->Url("/unauthorised"), BgErrorClass::AccessDenied, 401},
        {m_server->Url("/forbidden"), BgErrorClass::AccessDenied, 403},
        {m_server->Url("/teapot"), BgErrorClass::Http, 418},
        {m_server->Url("/busy"), BgErrorClass::TimedOut, 503},
        {"https://" + closed.HostPort() + "/x", BgErrorClass::NetworkDisconnected, 0},
        {"https://no-such-host.invalid/x", BgErrorClass::NetworkDisconnected, 0},
    };
    std::vector<std::shared_ptr<IBgJob>> jobs;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::shared_ptr<IBgJob> job;
        ASSERT_EQ(BgResult::Ok, Service().CreateJob(L"errors", job));
        ASSERT_EQ(BgResult::Ok, job->AddFile(Utf8W(cases[i].url), Utf8W(Out() + "/e" + std::to_string(i)), Utf8W(Out())));
        // The default time-out, not a second: it also bounds the connection
        // and its TLS handshake, which a busy machine can stretch past that.
        job->SetNotifyInterface(m_recorder);
        job->Resume();
        jobs.push_back(job);
    }
    // The 503 is retried; only then is its time-out cut to a second, so the
    // retries end, as no progress, by the time-out rather than by the clock
    // running out before the first answer came.
    const std::size_t busy = 4;
    ASSERT_EQ(m_server->Url("/busy"), cases[busy].url);
    ASSERT_TRUE(WaitFor([&] { return RequestsFor("/busy").size() > 1; })) << "a transient error is retried";
    jobs[busy]->SetNoProgressTimeout(1);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].url);
        ASSERT_TRUE(WaitState(*jobs[i], BgJobState::Error));
        CBgError error;
        ASSERT_EQ(BgResult::Ok, jobs[i]->GetError(error));
        EXPECT_EQ(BgErrorClassText(cases[i].expected), std::wstring(BgErrorClassText(error.m_class)));
        EXPECT_EQ(cases[i].status, error.m_nHttpStatus);
        EXPECT_FALSE(error.m_strText.empty());
    }
    EXPECT_TRUE(WaitFor([&] { return m_recorder->Errors().size() == cases.size(); }));
    // An error job resumes and fails again rather than vanishing.
    EXPECT_EQ(BgResult::Ok, jobs[0]->Resume());
    EXPECT_TRUE(WaitFor([&] { return m_recorder->Errors().size() == cases.size() + 1; }));
}

TEST_F(BgTransferServiceTest, CancelDeletesThePartAndTheState)
{
    const HAULJobId id = InterruptedJob("/c.bin");
    std::shared_ptr<IBgJob> job;
    ASSERT_EQ(BgResult::Ok, Service().GetJob(id, job));
    ASSERT_TRUE(Exists(StateFolder() + "/" + BgStore::IdToHex(id) + ".job"));
    ASSERT_EQ(BgResult::Ok, job->Cancel());
    EXPECT_EQ(BgJobState::Cancelled, job->GetState());
    EXPECT_FALSE(Exists(Out() + "/c.bin.part"));
    EXPECT_FALSE(Exists(Out() + "/c.bin"));
    EXPECT_FALSE(Exists(StateFolder() + "/" + BgStore::IdToHex(id) + ".job"));
    EXPECT_EQ(BgResult::InvalidState, job->Resume());
    std::shared_ptr<IBgJob> gone;
    EXPECT_EQ(BgResult::NotFound, Service().GetJob(id, gone));
}

TEST_F(BgTransferServiceTest, CredentialsStayInMemoryAndBasicNeedsTls)
{
    Serve("/cred.bin", "abc");
    std::shared_ptr<IBgJob> job = NewJob("/cred.bin", Out() + "/cred.bin");
    job->SetCredentials(BgAuthTarget::Server, BgAuthScheme::Basic, L"user", L"s3cret-pass");
    job->SetCredentials(BgAuthTarget::Proxy, BgAuthScheme::NTLM, L"puser", L"proxy-pass");
    job->Resume();
    ASSERT_TRUE(WaitState(*job, BgJobState::Transferred));
    ASSERT_EQ(1u, RequestsFor("/cred.bin").size());
    EXPECT_EQ("Basic dXNlcjpzM2NyZXQtcGFzcw==", RequestsFor("/cred.bin")[0].Header("authorization"));
    const std::string state =
        QvTest::ReadFileBytes(StateFolder() + "/" + BgStore::IdToHex(job->GetId()) + ".job");
    ASSERT_FALSE(state.empty());
    EXPECT_EQ(std::string::npos, state.find("s3cret-pass"));
    EXPECT_EQ(std::string::npos, state.find("proxy-pass"));
    struct stat st {};
    ASSERT_EQ(0, ::stat(StateFolder().c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);

    // Plain http to another address: the password would travel in the clear.
    std::shared_ptr<IBgJob> plain;
    Service().CreateJob(L"plain", plain);
    plain->AddFile(L"http://127.0.0.2:1/x", Utf8W(Out() + "/plain"), Utf8W(Out()));
    plain->SetCredentials(BgAuthTarget::Server, BgAuthScheme::Basic, L"user", L"s3cret-pass");
    plain->Resume();
    ASSERT_TRUE(WaitState(*plain, BgJobState::Error));
    CBgError error;
    plain->GetError(error);
    EXPECT_EQ(BgErrorClass::AccessDenied, error.m_class);
    EXPECT_EQ(std::string::npos, Logged().find("s3cret-pass"));
}

TEST_F(BgTransferServiceTest, PathsOutsideTheFolderAndLinkedPartsAreRefused)
{
    std::shared_ptr<IBgJob> job;
    ASSERT_EQ(BgResult::Ok, Service().CreateJob(L"paths", job));
    const std::wstring url = Utf8W(m_server->Url("/p.bin"));
    EXPECT_EQ(BgResult::AccessDenied, job->AddFile(url, Utf8W(Root() + "/elsewhere/p.bin"), Utf8W(Out())));
    EXPECT_EQ(BgResult::AccessDenied, job->AddFile(url, Utf8W(Out() + "/../p.bin"), Utf8W(Out())));
    EXPECT_EQ(BgResult::AccessDenied, job->AddFile(url, L"relative/p.bin", Utf8W(Out())));
    EXPECT_EQ(BgResult::InvalidArg, job->AddFile(L"file:///etc/passwd", Utf8W(Out() + "/p.bin"), Utf8W(Out())));
    std::filesystem::create_directories(Out());
    std::filesystem::create_directories(Root() + "/victim");
    std::filesystem::create_directory_symlink(Root() + "/victim", Out() + "/linked");
    EXPECT_EQ(BgResult::AccessDenied, job->AddFile(url, Utf8W(Out() + "/linked/p.bin"), Utf8W(Out())));
    EXPECT_TRUE(job->GetFiles().empty());
    EXPECT_TRUE(WaitFor([&] { return Logged().find("refuses the local path") != std::string::npos; }, 5));

    // A ".part" that is a link fails the job and leaves the link's target alone.
    Serve("/p.bin", "payload");
    QvTest::WriteFileBytes(Root() + "/victim/keep", "keep");
    std::filesystem::create_symlink(Root() + "/victim/keep", Out() + "/p.bin.part");
    ASSERT_EQ(BgResult::Ok, job->AddFile(url, Utf8W(Out() + "/p.bin"), Utf8W(Out())));
    job->SetNotifyInterface(m_recorder);
    job->Resume();
    ASSERT_TRUE(WaitState(*job, BgJobState::Error));
    CBgError error;
    job->GetError(error);
    EXPECT_EQ(BgErrorClass::LocalFile, error.m_class);
    EXPECT_EQ("keep", QvTest::ReadFileBytes(Root() + "/victim/keep"));
    EXPECT_TRUE(WaitFor([&] { return Logged().find("it is a link") != std::string::npos; }, 5)) << Logged();
}

// The worker keeps the folders it walked while it is busy: a folder swapped
// for a link meanwhile is walked again, so neither a new ".part" nor a
// rename goes through the link.
TEST_F(BgTransferServiceTest, AFolderSwappedForALinkWhileHeldIsRefused)
{
    Serve("/hold/busy", "busy");
    Serve("/a.bin", "aaaa");
    Serve("/b.bin", "bbbb");
    std::filesystem::create_directories(Out() + "/sub");
    std::filesystem::create_directories(Root() + "/victim");
    // One transfer held at the server keeps the worker busy throughout.
    std::shared_ptr<IBgJob> busy = NewJob("/hold/busy", Out() + "/busy");
    ASSERT_EQ(BgResult::Ok, busy->Resume());
    ASSERT_TRUE(WaitFor([&] { return Held() == 1; }));
    std::shared_ptr<IBgJob> placed = NewJob("/a.bin", Out() + "/sub/a.bin");
    std::shared_ptr<IBgJob> started = NewJob("/b.bin", Out() + "/sub/b.bin");
    ASSERT_EQ(BgResult::Ok, placed->Resume());
    ASSERT_TRUE(WaitState(*placed, BgJobState::Transferred));

    std::filesystem::rename(Out() + "/sub", Out() + "/sub-moved");
    std::filesystem::create_directory_symlink(Root() + "/victim", Out() + "/sub");
    EXPECT_EQ(BgResult::Failed, placed->Complete());
    ASSERT_EQ(BgResult::Ok, started->Resume());
    ASSERT_TRUE(WaitState(*started, BgJobState::Error));
    CBgError error;
    ASSERT_EQ(BgResult::Ok, started->GetError(error));
    EXPECT_EQ(BgErrorClass::LocalFile, error.m_class);
    EXPECT_TRUE(std::filesystem::is_empty(Root() + "/victim"));
    EXPECT_EQ("aaaa", QvTest::ReadFileBytes(Out() + "/sub-moved/a.bin.part"));
    ReleaseAll();
}

// A ".part" that lost bytes after its download finished (a crash before
// they reached the disk) is not put into place.
TEST_F(BgTransferServiceTest, APartShorterThanItsDownloadIsNotPlaced)
{
    Serve("/s.bin", "0123456789");
    std::shared_ptr<IBgJob> job = NewJob("/s.bin", Out() + "/s.bin");
    ASSERT_EQ(BgResult::Ok, job->Resume());
    ASSERT_TRUE(WaitState(*job, BgJobState::Transferred));
    std::filesystem::resize_file(Out() + "/s.bin.part", 4);
    EXPECT_EQ(BgResult::Failed, job->Complete());
    EXPECT_FALSE(Exists(Out() + "/s.bin"));
    EXPECT_EQ(BgJobState::Error, job->GetState());
}

// Finished files are only written back, not flushed, until Complete or the
// transfer manager's flush: until then the state file must not call them
// done, or a crash would leave a job that places bytes never on the disk.
// A service ended there fetches the file again.
TEST_F(BgTransferServiceTest, TheStateFileCallsAFileDoneOnlyOnceItIsFlushed)
{
    const std::string body = Pattern(100000);
    Serve("/d.bin", body);
    std::shared_ptr<IBgJob> job = NewJob("/d.bin", Out() + "/d.bin");
    ASSERT_EQ(BgResult::Ok, job->Resume());
    ASSERT_TRUE(WaitState(*job, BgJobState::Transferred));
    const HAULJobId id = job->GetId();
    CBgJobRecord saved;
    std::string why;
    ASSERT_TRUE(BgStore::Parse(QvTest::ReadFileBytes(StateFolder() + "/" + BgStore::IdToHex(id) + BgStore::STATE_SUFFIX),
                               saved, why))
        << why;
    EXPECT_NE(BgJobState::Transferred, saved.m_state);
    ASSERT_EQ(1u, saved.m_files.size());
    EXPECT_FALSE(saved.m_files[0].m_bDone);

    job.reset();
    m_service.reset();
    ASSERT_EQ(BgResult::Ok, Service().GetJob(id, job));
    EXPECT_EQ(BgJobState::Suspended, job->GetState());
    job->SetNotifyInterface(m_recorder);
    ASSERT_EQ(BgResult::Ok, job->Resume());
    ASSERT_TRUE(WaitState(*job, BgJobState::Transferred));
    ASSERT_EQ(BgResult::Ok, job->Complete());
    EXPECT_EQ(body, QvTest::ReadFileBytes(Out() + "/d.bin"));
    EXPECT_GE(RequestsFor("/d.bin").size(), 2u);
}

TEST_F(BgTransferServiceTest, AFailedRenameFailsTheJob)
{
    Serve("/r.bin", "data");
    std::shared_ptr<IBgJob> job = NewJob("/r.bin", Out() + "/r.bin");
    job->Resume();
    ASSERT_TRUE(WaitState(*job, BgJobState::Transferred));
    // A folder in the target's place cannot be renamed over.
    std::filesystem::create_directories(Out() + "/r.bin/inside");
    EXPECT_EQ(BgResult::Failed, job->Complete());
    EXPECT_EQ(BgJobState::Error, job->GetState());
    CBgError error;
    job->GetError(error);
    EXPECT_EQ(BgErrorClass::LocalFile, error.m_class);
    EXPECT_TRUE(Exists(Out() + "/r.bin.part"));
}

TEST_F(BgTransferServiceTest, UnreadableStateFileIsMovedAside)
{
    HAULJobId kept;
    {
        std::shared_ptr<IBgJob> job;
        ASSERT_EQ(BgResult::Ok, Service().CreateJob(L"kept", job));
        ASSERT_EQ(BgResult::Ok, job->AddFile(Utf8W(m_server->Url("/k")), Utf8W(Out() + "/k"), Utf8W(Out())));
        kept = job->GetId();
        m_service.reset();
    }
    const std::string bad = StateFolder() + "/00112233445566778899aabbccddeeff.job";
    QvTest::WriteFileBytes(bad, "QVBGJOB 1\nid=00112233445566778899aabbccddeeff\nstate=banana\nend\n");
    ::chmod(bad.c_str(), 0600);
    HAULJobId badId;
    ASSERT_TRUE(BgStore::HexToId("00112233445566778899aabbccddeeff", badId));

    std::shared_ptr<IBgJob> job;
    EXPECT_EQ(BgResult::NotFound, Service().GetJob(badId, job));
    EXPECT_EQ(BgResult::Ok, Service().GetJob(kept, job));
    EXPECT_FALSE(Exists(bad));
    bool aside = false;
    for (const auto& entry : std::filesystem::directory_iterator(StateFolder()))
        aside = aside || entry.path().filename().string().rfind("00112233445566778899aabbccddeeff.job.bad-", 0) == 0;
    EXPECT_TRUE(aside);
    EXPECT_TRUE(WaitFor([&] { return Logged().find("moved aside") != std::string::npos; }, 5));
}

// With every slot taken, the slot that frees goes to the foreground job even
// though a normal job was queued before it.
TEST_F(BgTransferServiceTest, ForegroundJobsTakeFreeSlotsFirst)
{
    std::vector<std::shared_ptr<IBgJob>> jobs;
    for (int i = 0; i < IBgTransferService::MAX_TRANSFERS; ++i) {
        const std::string path = "/hold" + std::to_string(i);
        Serve(path, "x");
        jobs.push_back(NewJob(path, Out() + path));
        jobs.back()->Resume();
    }
    ASSERT_TRUE(WaitFor([&] { return Held() == static_cast<size_t>(IBgTransferService::MAX_TRANSFERS); }));
    Serve("/normal", "n");
    Serve("/fore", "f");
    std::shared_ptr<IBgJob> normal = NewJob("/normal", Out() + "/normal");
    std::shared_ptr<IBgJob> fore = NewJob("/fore", Out() + "/fore", BgPriority::Foreground);
    normal->Resume();
    fore->Resume();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(0u, RequestsFor("/normal").size() + RequestsFor("/fore").size()) << "more than 40 at once";
    ReleaseOne();
    ASSERT_TRUE(WaitState(*fore, BgJobState::Transferred));
    // The foreground job's end frees the slot again, so the normal job may
    // already have started: what counts is that it asked after the other.
    ReleaseAll();
    EXPECT_TRUE(WaitState(*normal, BgJobState::Transferred));
    std::vector<std::string> order;
    for (const CHttpRequest& r : m_server->Requests())
        if (r.target == "/fore" || r.target == "/normal")
            order.push_back(r.target);
    EXPECT_EQ((std::vector<std::string>{"/fore", "/normal"}), order);
}

// A password in a URL would be stored with the job and sent as Basic in the
// clear; the URL and each proxy entry that carries one are refused.
TEST_F(BgTransferServiceTest, UrlsAndProxiesWithCredentialsAreRefused)
{
    std::shared_ptr<IBgJob> job;
    ASSERT_EQ(BgResult::Ok, Service().CreateJob(L"userinfo", job));
    for (const wchar_t* url : {L"http://user:url-pass@127.0.0.1:1/x", L"https://user@127.0.0.1:1/x",
                               L"http://:url-pass@127.0.0.1:1/x"})
        EXPECT_EQ(BgResult::InvalidArg, job->AddFile(url, Utf8W(Out() + "/u"), Utf8W(Out()))) << url;
    EXPECT_TRUE(job->GetFiles().empty());
    EXPECT_FALSE(Exists(StateFolder() + "/" + BgStore::IdToHex(job->GetId()) + ".job"));
    EXPECT_TRUE(WaitFor([&] { return Logged().find("***@127.0.0.1") != std::string::npos; }, 5)) << Logged();

    const struct {
        const wchar_t* list;
        BgResult expected;
    } proxies[] = {
        {L"http://pu:proxy-pass@proxy.test:8080", BgResult::InvalidArg},
        {L"proxy.test:8080;pu:proxy-pass@other.test:3128", BgResult::InvalidArg},
        {L"proxy.test:8080 https://other.test:3128", BgResult::Ok},
    };
    for (const auto& c : proxies)
        EXPECT_EQ(c.expected, job->SetProxySettings(BgProxyUsage::Override, c.list, L"")) << c.list;
    EXPECT_EQ(std::string::npos, Logged().find("url-pass"));
    EXPECT_EQ(std::string::npos, Logged().find("proxy-pass"));
}

// A ".part" hard-linked to another file would have that file truncated and
// overwritten by the download.
TEST_F(BgTransferServiceTest, HardLinkedPartIsRefused)
{
    Serve("/h.bin", "payload");
    std::filesystem::create_directories(Out());
    QvTest::WriteFileBytes(Root() + "/keep", "keep");
    ASSERT_EQ(0, ::link((Root() + "/keep").c_str(), (Out() + "/h.bin.part").c_str()));
    std::shared_ptr<IBgJob> job = NewJob("/h.bin", Out() + "/h.bin");
    job->Resume();
    ASSERT_TRUE(WaitState(*job, BgJobState::Error));
    CBgError error;
    job->GetError(error);
    EXPECT_EQ(BgErrorClass::LocalFile, error.m_class);
    EXPECT_EQ("keep", QvTest::ReadFileBytes(Root() + "/keep"));
}

// Complete that fails on the second of three files is tried again once the
// cause is gone: the file it moved already is not asked for again.
TEST_F(BgTransferServiceTest, CompleteAfterAPartlyFailedCompleteMovesTheRest)
{
    std::shared_ptr<IBgJob> job = NewJob("/m1", Out() + "/m1");
    for (const char* name : {"/m1", "/m2", "/m3"}) {
        Serve(name, std::string("body of ") + name);
        if (std::string(name) != "/m1") {
            ASSERT_EQ(BgResult::Ok, job->AddFile(Utf8W(m_server->Url(name)), Utf8W(Out() + name), Utf8W(Out())));
        }
    }
    job->Resume();
    ASSERT_TRUE(WaitState(*job, BgJobState::Transferred));
    std::filesystem::create_directories(Out() + "/m2/inside");
    EXPECT_EQ(BgResult::Failed, job->Complete());
    EXPECT_EQ("body of /m1", QvTest::ReadFileBytes(Out() + "/m1"));
    std::filesystem::remove_all(Out() + "/m2");
    ASSERT_EQ(BgResult::Ok, job->Resume());
    ASSERT_TRUE(WaitState(*job, BgJobState::Transferred));
    ASSERT_EQ(BgResult::Ok, job->Complete());
    for (const char* name : {"/m1", "/m2", "/m3"}) {
        EXPECT_EQ(std::string("body of ") + name, QvTest::ReadFileBytes(Out() + name));
        EXPECT_FALSE(Exists(Out() + name + ".part"));
    }
}

// Job calls from another thread while the service ends must not reach the
// worker's freed handles (ThreadSanitizer and ASan watch this).
TEST_F(BgTransferServiceTest, JobCallsRacingTheEndOfTheService)
{
    for (int round = 0; round < 5; ++round) {
        // A state folder per round: a service that starts reads every job
        // left there, and the earlier rounds' jobs are not what is tested.
        m_service = IBgTransferService::CreateAt(Utf8W(StateFolder() + "/round" + std::to_string(round)));
        ASSERT_TRUE(m_service);
        std::shared_ptr<IBgJob> job;
        ASSERT_EQ(BgResult::Ok, Service().CreateJob(L"race", job));
        ASSERT_EQ(BgResult::Ok, job->AddFile(Utf8W(m_server->Url("/none")), Utf8W(Out() + "/race"), Utf8W(Out())));
        std::atomic<bool> started{false};
        std::thread caller([&] {
            while (job->Suspend() != BgResult::Failed) {
                started = true;
                job->Resume();
            }
        });
        ASSERT_TRUE(WaitFor([&] { return started.load(); }));
        m_service.reset();
        caller.join();
    }
}

// A notification that ends the service runs on the worker, which cannot
// wait for itself.
TEST_F(BgTransferServiceTest, NotificationMayEndTheService)
{
    struct CEnder : IBgJobCallback {
        void JobTransferred(IBgJob&) override
        {
            service.reset();
            ended = true;
        }
        void JobError(IBgJob&, const CBgError&) override {}
        std::unique_ptr<IBgTransferService> service;
        std::atomic<bool> ended{false};
    };
    Serve("/end.bin", "end");
    auto ender = std::make_shared<CEnder>();
    ender->service = IBgTransferService::CreateAt(Utf8W(StateFolder()));
    ASSERT_TRUE(ender->service);
    std::shared_ptr<IBgJob> job;
    ASSERT_EQ(BgResult::Ok, ender->service->CreateJob(L"ender", job));
    ASSERT_EQ(BgResult::Ok, job->AddFile(Utf8W(m_server->Url("/end.bin")), Utf8W(Out() + "/end.bin"), Utf8W(Out())));
    job->SetNotifyInterface(ender);
    ASSERT_EQ(BgResult::Ok, job->Resume());
    ASSERT_TRUE(WaitFor([&] { return ender->ended.load(); }));
    // The worker lets go of the service's core once it has stopped.
    EXPECT_TRUE(WaitFor([&] { return job->SetPriority(BgPriority::Normal) == BgResult::Failed; }));
}

TEST(BgJobStoreTest, StateFileRoundTripAndDamage)
{
    CBgJobRecord r;
    ASSERT_TRUE(BgStore::HexToId("0123456789abcdef0123456789abcdef", r.m_id));
    r.m_strName = L"QVR HAUL BITS JOB \u00e9\t%\nx";
    r.m_state = BgJobState::Error;
    r.m_error.m_class = BgErrorClass::NotFound;
    r.m_error.m_nHttpStatus = 404;
    r.m_error.m_strText = L"gone";
    r.m_times.m_creation = 1000;
    r.m_files.push_back({L"https://h/a b", L"/t/a", L"/t", 10, 4, true, false, "\"e\""});
    const std::string text = BgStore::Serialize(r);
    CBgJobRecord back;
    std::string why;
    ASSERT_TRUE(BgStore::Parse(text, back, why)) << why;
    EXPECT_EQ(r.m_strName, back.m_strName);
    EXPECT_EQ(BgStore::Serialize(back), text);

    const std::vector<std::string> damaged = {
        "",
        text.substr(0, text.size() - 4),                        // cut off
        text + "more\n",                                        // after the end
        "QVBGJOB 2\n" + text.substr(10),                        // another version
        std::string(text).replace(text.find("state=3"), 7, "state=9"),
        std::string(text).replace(text.find("\t10\t4\t"), 6, "\t4\t10\t"), // more done than total
        std::string(text).replace(text.find("%0A"), 3, "%0"),
    };
    for (const std::string& bad : damaged)
        EXPECT_FALSE(BgStore::Parse(bad, back, why)) << bad;
}
