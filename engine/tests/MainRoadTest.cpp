// The service's main road, end to end: the engine started by a test host
// in service mode (2) under a machine root seeded with the server and a
// 10-second synchronisation, the real file request manager, and the
// reference server over HTTPS (a test CA as the machine's trust anchor)
// with one bundle: an action run at once, its script "hello.lua", a policy.
// The engine schedules its check, downloads and applies the bundle, loads
// it, runs the script, and uploads the result and the profile at the next
// synchronisation. Variants: a refused upload, an action document that is
// not XML, no seed, a certificate for another host, a file off its digest.
// Each test is one engine run in a test host of its own (see
// mainroad/MainRoadHost.cpp), observed through the server, the host's log
// and output, and the database.
#include "dataaccess/IScriptResultQueueDAO.h"
#include "dataaccess/ISecureFileDAO.h"
#include "dataaccess/IDeviceAttrQueueDAO.h"
#include "dataaccess/ScriptResultQueue.h"
#include "engine/tests/EngineTestSupport.h"
#include "tests/support/HttpTestFixture.h"
#include "tools/refserver/RefServer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using QvRef::CRefRequest;
using QvTest::QueuedRows;
using QvTest::Sha1Hex;
using QvTest::WaitUntil;
using Requests = std::vector<CRefRequest>;

// The synchronisation interval the seed sets (the engine's shortest).
constexpr int kSyncSeconds = 10;
// How long a step may take before the test fails: a few intervals, with
// room for a loaded machine under a sanitizer.
constexpr std::chrono::milliseconds kStepLimit = std::chrono::seconds(60);
constexpr int kRoadMs = static_cast<int>(kStepLimit.count());
// A value only the bundle's policy file holds (data/mainroad/policies/sync.xml).
constexpr char kBundleMark[] = "bundle-sync-7f3";
// How long a stopped host may take to end before it is killed.
constexpr auto kStopLimit = std::chrono::seconds(30);

std::string DataFolder()
{
    return QV_TEST_ENGINE_SOURCES "/tests/data/mainroad";
}

// The part of `text` from "<tag" to the end of "</tag>" at or after `from`; "" when absent.
std::string Slice(const std::string& text, const std::string& tag, std::size_t from = 0)
{
    const std::size_t start = text.find("<" + tag, from);
    const std::string end = "</" + tag + ">";
    const std::size_t stop = start == std::string::npos ? start : text.find(end, start);
    return stop == std::string::npos ? std::string() : text.substr(start, stop + end.size() - start);
}

std::string Between(const std::string& text, const std::string& open, const std::string& close)
{
    const std::size_t start = text.find(open);
    if (start == std::string::npos)
        return std::string();
    const std::size_t stop = text.find(close, start + open.size());
    return stop == std::string::npos ? std::string() : text.substr(start + open.size(), stop - start - open.size());
}

// The result item of an action in an ActionResult body; "" when absent.
std::string ResultItemOf(const std::string& body, const std::string& actionId)
{
    const std::size_t id = body.find("<ActionID>" + actionId + "</ActionID>");
    if (id == std::string::npos)
        return std::string();
    return Slice(body, "ResultItem", body.rfind("<ResultItem>", id));
}

std::size_t CountKind(const Requests& requests, const std::string& kind)
{
    std::size_t n = 0;
    for (const auto& r : requests)
        n += r.kind == kind ? 1 : 0;
    return n;
}

std::vector<CRefRequest> OfKind(const Requests& requests, const std::string& kind)
{
    std::vector<CRefRequest> out;
    for (const auto& r : requests)
        if (r.kind == kind)
            out.push_back(r);
    return out;
}

// Uploads of a kind whose body holds `part`.
std::vector<CRefRequest> UploadsIn(const Requests& requests, const std::string& kind, const std::string& part)
{
    std::vector<CRefRequest> out;
    for (const auto& r : OfKind(requests, kind))
        if (r.body.find(part) != std::string::npos)
            out.push_back(r);
    return out;
}

class MainRoadTest : public QvTest::CEngineTest {
protected:
    void SetUp() override
    {
        QvTest::CEngineTest::SetUp();
        m_ca = QvTest::UseTestHttpEnvironment(Root());
        fs::copy(DataFolder(), Bundle(), fs::copy_options::recursive);
        // The host's log: every line at DEBUG into "out".
        fs::create_directories(HostLogs());
        QvTest::WriteFileBytes(HostLogs() + "/logconfig.xml",
                               "<c><appender name=\"out\" type=\"File\"><fileName value=\"out\"/>"
                               "<format type=\"PatternFormat\" pattern=\"%t %m%n\"/></appender>"
                               "<l><logger name=\"App\" level=\"DEBUG\"><appender-ref value=\"out\"/></logger></l></c>");
    }
    void TearDown() override
    {
        if (m_host > 0)
            StopEngine();
        m_server.reset();
        QvTest::ResetHttpEnvironment();
        QvTest::CEngineTest::TearDown();
    }

    std::string Bundle() const { return Root() + "/bundle"; }
    std::string HostLogs() const { return Root() + "/hostlogs"; }
    std::string HostOutput() const { return QvTest::ReadFileBytes(Root() + "/host.out"); }

    // The reference server with a certificate for `host` from the trusted CA.
    void StartServer(const std::string& host = "127.0.0.1")
    {
        const QvTest::CPemPair leaf =
            QvTest::MakeTestLeaf(m_ca, host, host == "127.0.0.1" ? "IP:127.0.0.1,DNS:localhost" : "DNS:" + host);
        QvRef::CRefServerOptions options;
        options.bundleFolder = Bundle();
        options.certPem = leaf.cert;
        options.keyPem = leaf.key;
        m_server = std::make_unique<QvRef::CRefServer>(options);
        ASSERT_TRUE(m_server->BundleProblems().empty()) << m_server->BundleProblems().front();
    }
    // The install seed as the installer leaves it: root's, 0600.
    void WriteSeed()
    {
        const std::string path = Root() + "/etc/quorvane/install-policy.xml";
        fs::create_directories(fs::path(path).parent_path());
        QvTest::WriteFileBytes(path, "<Policies><Policy DefName=\"UPDATE_PLC\">"
                                     "<Param Name=\"SERVER\" Value=\"" + m_server->ServerUrl() + "\"/>"
                                     "<Param Name=\"SYNC_INTERVAL\" Value=\"" + std::to_string(kSyncSeconds) +
                                     "\"/></Policy></Policies>");
        ASSERT_EQ(0, ::chmod(path.c_str(), 0600));
    }
    // The test host under this machine root (the environment is inherited).
    void StartEngine()
    {
        std::vector<std::string> args = {QV_TEST_MAINROAD_HOST, Root() + "/base/", HostLogs(), "UPDATE_PLC/SYNC_INTERVAL", "UPDATE_PLC/MAINROAD_MARK"};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, (Root() + "/host.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int rc = ::posix_spawn(&m_host, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(0, rc);
        ASSERT_TRUE(WaitUntil([this] { return HostOutput().find("engine started") != std::string::npos; }, kStepLimit))
            << HostOutput();
    }
    // Stops the host as the service is stopped; its exit status. A host
    // that does not end in time is killed: a hang fails, never blocks.
    int StopEngine()
    {
        ::kill(m_host, SIGTERM);
        int status = -1;
        const bool ended = WaitUntil([&] { return ::waitpid(m_host, &status, WNOHANG) == m_host; }, kStopLimit);
        if (!ended) {
            ::kill(m_host, SIGKILL);
            ::waitpid(m_host, &status, 0);
            ADD_FAILURE() << "the host did not stop within " << kStopLimit.count() << " s; killed. Output:\n"
                          << HostOutput();
        }
        m_host = -1;
        return status;
    }

    std::string HostLog() const
    {
        std::string text;
        for (const auto& entry : fs::directory_iterator(HostLogs()))
            if (entry.path().filename().string().rfind("out", 0) == 0)
                text += QvTest::ReadFileBytes(entry.path().string());
        return text;
    }
    bool WaitHostLog(const std::string& part, std::chrono::milliseconds limit = kStepLimit) const
    {
        if (WaitUntil([&] { return HostLog().find(part) != std::string::npos; }, limit))
            return true;
        const std::string text = HostLog();
        ADD_FAILURE() << "waited for \"" << part << "\"; host log ends:\n" << text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
        return false;
    }
    bool WaitRequests(const std::function<bool(const Requests&)>& done, int ms = kRoadMs) const
    {
        if (m_server->WaitFor(done, ms))
            return true;
        std::string seen;
        for (const auto& r : m_server->Requests())
            seen += r.method + " " + r.path + " " + r.kind + " " + std::to_string(r.status) + " " + r.problem + "\n";
        const std::string log = HostLog();
        ADD_FAILURE() << "requests seen:\n" << seen << "host log ends:\n" << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
        return false;
    }
    std::vector<CRefRequest> Uploads(const std::string& kind, const std::string& part) const
    {
        return UploadsIn(m_server->Requests(), kind, part);
    }

    // "name|type|stage" of every stored file, sorted.
    static std::vector<std::string> StoredFiles()
    {
        std::vector<std::string> rows;
        for (const auto& f : Factory().GetSecureFileDAO()->GetSecureFilesByStage(L"%"))
            rows.push_back(Platform::WideToUtf8(f->Name()) + "|" + Platform::WideToUtf8(f->TypeW()) + "|" +
                           Platform::WideToUtf8(f->StageW()));
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    // Answered without a problem, and the DataCrc the context carries is
    // the SHA-1 of the document as it arrived.
    static void ExpectDataCrcOfDocument(const CRefRequest& upload, const std::string& root)
    {
        EXPECT_EQ(200, upload.status) << upload.problem;
        EXPECT_EQ("", upload.problem);
        const std::string document = Slice(upload.body, root);
        ASSERT_FALSE(document.empty()) << upload.body;
        EXPECT_EQ(Sha1Hex(document), Between(Slice(upload.body, "Context"), "<DataCrc>", "</DataCrc>"));
    }

    QvTest::CPemPair m_ca;
    std::unique_ptr<QvRef::CRefServer> m_server;
    pid_t m_host = -1;
};

TEST_F(MainRoadTest, BundleIsFetchedAppliedRunAndReportedAtTheNextSync)
{
    StartServer();
    // A result queued before the start goes up after the first check and
    // is refused: the row stays and the next synchronisation sends it
    // again, with the bundle's result.
    m_server->SetUploadReply(false);
    ASSERT_TRUE(Factory().GetScriptResultQueueDAO()->Save(boost::make_shared<Vaultrow::CScriptResultQueue>(
        L"Q9", 1, L"queued.lua", L"again", 0, 0, 2, 2, 2, L"0")));
    WriteSeed();
    StartEngine();

    // 1. Scheduled and the scheduler let go: with nothing staged (any
    // result but 3) the router resumes it, and the check follows.
    ASSERT_TRUE(WaitHostLog("[Router::Run] Resume Scheduler since there are not updates at staging"));
    ASSERT_TRUE(WaitHostLog("[CScheduler::Run] Scheduler resumed"));

    // 2. The check: the manifest's context, this machine, no device id yet.
    ASSERT_TRUE(WaitRequests([](const Requests& r) { return CountKind(r, "check") >= 1; }));
    const CRefRequest check = OfKind(m_server->Requests(), "check").front();
    EXPECT_EQ(200, check.status) << check.problem;
    EXPECT_EQ("1", check.fields.at("PlatformID"));
    const std::string hardwareId = check.fields.at("HardwareID");
    EXPECT_FALSE(hardwareId.empty());
    EXPECT_EQ("", check.fields.at("DeviceID"));

    // 3. Three files; the update with binaries answered, applied and loaded.
    ASSERT_TRUE(WaitHostLog("HAUL Apply Update: Get Action Loaded Notification from Router in callback"));
    const auto files = OfKind(m_server->Requests(), "file");
    EXPECT_EQ(3u, files.size());
    for (const auto& f : files)
        EXPECT_EQ("", f.problem) << f.path;
    const std::string log = HostLog();
    // A scheduled download goes on to the files without reporting the
    // check's news (51): every "CheckCRC is successful" seen is a 52.
    const auto count = [&log](const std::string& part) {
        std::size_t n = 0;
        for (std::size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("CheckCRC is successful without any new update"), count("CheckCRC is successful"));
    for (const char* line : {"BatchDownload/DownloadFiles is successful",
                             "HAUL Apply Update: Bin Avail, Get Success Notification from Router",
                             "[Router::ProcessMsg] Scheduler and Script Threads are paused",
                             "ApplyUpdate is successfully in callback", "Load Actions for stage: staging",
                             "[Router::ProcessMsg] Scheduler and Script Threads are resumed"})
        EXPECT_NE(std::string::npos, log.find(line)) << line;

    // The queued row went up with the load's uploads and was refused. The
    // script runs once the scheduler is resumed, at the same time as those
    // uploads: its result may have gone (refused) with them too.
    ASSERT_TRUE(WaitRequests([](const Requests& r) { return !UploadsIn(r, "ActionResult", "again").empty(); }));
    ASSERT_TRUE(WaitHostLog("[CRouter::UploadActionResult] Upload is failed"));
    m_server->SetUploadReply(true);

    // 5 and 6. The script ran; the next check finds nothing new, and its
    // result and the profile it dumped go up, each taken, as does the row
    // refused before.
    ASSERT_TRUE(WaitRequests([](const Requests& r) {
        return CountKind(r, "check") >= 2 && !UploadsIn(r, "ActionResult", "<ActionID>A1</ActionID>").empty() &&
               !UploadsIn(r, "Repository", "<level name=\"UserProfile\">").empty() &&
               UploadsIn(r, "ActionResult", "again").size() >= 2;
    }));
    ASSERT_TRUE(WaitHostLog("CheckCRC is successful without any new update"));
    const Requests seen = m_server->Requests();
    const CRefRequest second = OfKind(seen, "check").at(1);
    EXPECT_EQ(m_server->ManifestCrc(), second.fields.at("Crc"));
    // 3. The server's variables were stored with the update: the second
    // check carries the DeviceID the first one handed out.
    const std::string deviceId = QvRef::CRefServer::DeviceIdFor(hardwareId);
    EXPECT_EQ(deviceId, second.fields.at("DeviceID"));
    // 6. The result is taken with the second synchronisation, after its
    // check: sent there for the first time, or again after the refusal.
    const auto at = [&seen](const std::function<bool(const CRefRequest&)>& match) {
        return std::find_if(seen.begin(), seen.end(), match) - seen.begin();
    };
    const auto secondCheck =
        at([n = 0](const CRefRequest& r) mutable { return r.kind == "check" && ++n == 2; });
    const auto lastResult = seen.rend() - std::find_if(seen.rbegin(), seen.rend(), [](const CRefRequest& r) {
        return r.kind == "ActionResult" && r.body.find("<ActionID>A1</ActionID>") != std::string::npos;
    }) - 1;
    EXPECT_LT(secondCheck, lastResult);
    const auto results = Uploads("ActionResult", "<ActionID>A1</ActionID>");
    ASSERT_FALSE(results.empty());
    EXPECT_LE(results.size(), 2u);
    for (const auto& result : results)
        ExpectDataCrcOfDocument(result, "ActionResult");
    const std::string item = ResultItemOf(results.back().body, "A1");
    EXPECT_EQ("hello.lua", Between(item, "<ScriptID>", "</ScriptID>"));
    EXPECT_EQ("2", Between(item, "<Status>", "</Status>"));
    EXPECT_EQ("0", Between(item, "<ErrorCode>", "</ErrorCode>"));
    EXPECT_EQ("hello", Between(item, "<Result>", "</Result>"));
    // The profile likewise: sent with the load's uploads (refused) or not,
    // the copy taken is the last.
    const auto profiles = Uploads("Repository", "<level name=\"UserProfile\">");
    ASSERT_FALSE(profiles.empty());
    EXPECT_LE(profiles.size(), 2u);
    ExpectDataCrcOfDocument(profiles.back(), "Repository");
    EXPECT_NE(std::string::npos, profiles.back().body.find("name=\"DeviceID\" value=\"" + deviceId + "\""));
    // Both queues end empty once the uploads were taken, the refused row's too.
    ASSERT_TRUE(WaitUntil([] { return QueuedRows() == 0; }, kStepLimit));

    // 4. In production: the files, the action, the policy; the identity
    // the server handed out; the host told before and after the load.
    const int status = StopEngine();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << HostOutput();
    const std::string output = HostOutput();
    EXPECT_NE(std::string::npos, output.find("UPDATE_PLC/SYNC_INTERVAL=" + std::to_string(kSyncSeconds))) << output;
    EXPECT_NE(std::string::npos, output.find(std::string("UPDATE_PLC/MAINROAD_MARK=") + kBundleMark)) << output;
    EXPECT_NE(std::string::npos, output.find("new actions 1\nnew actions 0\n")) << output;
    EXPECT_EQ((std::vector<std::string>{"a1.xml|act|production", "hello.lua|script|production",
                                        "manifest.xml|manifest|production", "sync.xml|policy|production"}),
              StoredFiles());
    EXPECT_TRUE(Factory().GetActionDAO()->GetAction(L"A1"));
    EXPECT_EQ("hello", Result(L"A1"));
    EXPECT_EQ(deviceId, Platform::WideToUtf8(Profile(L"DeviceID")));
    EXPECT_EQ(QvRef::CRefServer::UserIdFor(hardwareId), Platform::WideToUtf8(Profile(L"UserID")));
    EXPECT_EQ(0u, QueuedRows());
}

// A document the router cannot read: it goes to "prod_error" and the server
// hears of it as a failed load (status 3, -1002) with that load's uploads.
// The reference server serves it (its parser takes the bytes as they are);
// the agent keeps the bytes as sent, and bytes that are no UTF-8 are no
// document to the router.
TEST_F(MainRoadTest, ActionDocumentThatIsNotXmlIsReportedAndSetAside)
{
    // Bytes that are no UTF-8: no XML document to the agent.
    QvTest::WriteFileBytes(Bundle() + "/actions/b2.xml",
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Action version=\"2.1\"><actionParameters>"
                           "<parameter name=\"ID\">B2</parameter><parameter name=\"ActionName\">Caf\xE9</parameter>"
                           "</actionParameters><scripts/></Action>");
    StartServer();
    WriteSeed();
    StartEngine();
    ASSERT_TRUE(WaitRequests(
        [](const Requests& r) { return !UploadsIn(r, "ActionResult", "<ActionID>B2</ActionID>").empty(); }));
    const auto upload = Uploads("ActionResult", "<ActionID>B2</ActionID>").front();
    ExpectDataCrcOfDocument(upload, "ActionResult");
    const std::string item = ResultItemOf(upload.body, "B2");
    EXPECT_EQ("3", Between(item, "<Status>", "</Status>"));
    EXPECT_EQ("-1002", Between(item, "<ErrorCode>", "</ErrorCode>"));
    StopEngine();
    const auto stored = StoredFiles();
    EXPECT_NE(stored.end(), std::find(stored.begin(), stored.end(), "b2.xml|act|prod_error"));
    EXPECT_NE(stored.end(), std::find(stored.begin(), stored.end(), "a1.xml|act|production"));
    EXPECT_FALSE(Factory().GetActionDAO()->GetAction(L"B2"));
}

// Without the seed the engine knows no server: its synchronisation, at
// once after the start, neither checks nor uploads (the next one is the
// default interval, minutes, away).
TEST_F(MainRoadTest, WithoutTheSeedNoCheckIsMade)
{
    StartServer();
    StartEngine();
    ASSERT_TRUE(WaitHostLog("[Router::Run] Resume Scheduler since there are not updates at staging"));
    ASSERT_TRUE(WaitHostLog("Empty back end server URL, won't do the http heartbeat"));
    ASSERT_TRUE(WaitHostLog("[CRouter::PreUploadCheck] Back end server url is empty"));
    ASSERT_TRUE(WaitHostLog("Waiting for Interval Timer: 120 secs"));
    StopEngine();
    EXPECT_TRUE(m_server->Requests().empty());
    EXPECT_TRUE(StoredFiles().empty());
}

// A server whose certificate names another host is not talked to.
TEST_F(MainRoadTest, CertificateForAnotherHostFetchesNothing)
{
    StartServer("other.example");
    WriteSeed();
    StartEngine();
    ASSERT_TRUE(WaitHostLog("CheckCRC is failed"));
    EXPECT_EQ(0u, CountKind(m_server->Requests(), "check"));
    EXPECT_EQ(0u, CountKind(m_server->Requests(), "file"));
    StopEngine();
    EXPECT_TRUE(StoredFiles().empty());
    EXPECT_FALSE(Factory().GetActionDAO()->GetAction(L"A1"));
}

// A file whose bytes do not match the manifest's digest: nothing applied.
TEST_F(MainRoadTest, FileOffItsDigestIsNotApplied)
{
    StartServer();
    // Same length, other bytes, the manifest's digest unchanged.
    m_server->SetServeWrongBytes("scripts/hello.lua", true);
    WriteSeed();
    StartEngine();
    ASSERT_TRUE(WaitHostLog("File DL is failed"));
    StopEngine();
    EXPECT_EQ(std::string::npos, HostLog().find("ApplyUpdate is successfully in callback"));
    EXPECT_FALSE(Factory().GetActionDAO()->GetAction(L"A1"));
    for (const auto& row : StoredFiles())
        EXPECT_EQ(std::string::npos, row.find("|production")) << row;
}

} // namespace
