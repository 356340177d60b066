// Scheduling the manifest check: what ScheduleDownload needs, the wait
// after a failed check, suspending and resuming through the exports, and
// the credential the downloads of a new manifest carry.
#include "transfers/HaulmasterExports.h"
#include "transfers/client/TransferClient.h"
#include "transfers/tests/ClientTestSupport.h"
#include "transfers/transfer/TransferThread.h"

#include "transfers/HAULProperties.h"
#include "transfers/HAULUtils.h"
#include "transfers/TagManifestParser.h"

#include "platform/text/Utf.h"
#include "utilities/PasswordDecoder.h"

#include "tests/support/RunSelf.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Drives the scheduled manifest check of CTransferClient against a local test server that answers
// both the check and the file downloads. The fixture installs an empty manifest, Schedule hands
// its path and a check URL to ScheduleDownload, and the result is read from the client's status,
// the log and the requests the server counted. Synchronous clients do the work inside RunSync, so
// their state can be read right after it; the others run a worker thread and are watched with
// WaitUntil. The log and the server's counts grow through a test, so several loops depend on the
// order of their cases.
extern char** environ;

namespace {

using HaulTest::CManifestClientTest;
using HaulTest::W;
using Fault = QvTest::CManagementServer::Fault;

// Both the Crc attribute of a file and the Crc of a whole manifest in these replies come from
// here. The hash is returned as wide text, which is turned to UTF-8 so that it can be joined into
// the XML.
std::string ScheduleSha1(const std::string& bytes)
{
    return Platform::WideToUtf8(CHAULUtils::calculateCRC(bytes.data(), bytes.size()));
}

// Packs three bytes into 24 bits and writes them as four digits of six bits each, with '=' where
// the input ran out. For the single byte "a" (0x61), v is 0x610000, the first two digits are 24
// and 16, and the result is "YQ==". Empty input gives an empty string.
std::string Base64(const std::string& in)
{
    static const char* kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        // The cast to unsigned char keeps a byte above 0x7F from being sign-extended and setting
        // bits outside its own eight.
        uint32_t v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size())
            v |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (i + 2 < in.size())
            v |= static_cast<unsigned char>(in[i + 2]);
        out += kDigits[(v >> 18) & 63];
        out += kDigits[(v >> 12) & 63];
        out += i + 1 < in.size() ? kDigits[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? kDigits[v & 63] : '=';
    }
    return out;
}

// An installed parser that takes each manifest text once: the files of a
// staged update then cannot be prepared after the merge has read it.
class COnceParser : public CTagManifestParser2 {
public:
    bool LoadFileMapFromText(TransferFileMap& map, const std::wstring& text, const std::wstring& baseUrl,
                             const std::wstring& baseDir, const TargetDirMap* targets, bool upgrades) override
    {
        // The text alone decides: the same manifest with another base URL or directory is refused
        // too. It is remembered before it is parsed, so a text that fails to parse is used up as
        // well.
        if (!m_seen.insert(text).second)
            return false;
        return CTagManifestParser2::LoadFileMapFromText(map, text, baseUrl, baseDir, targets, upgrades);
    }
    bool IsDisposable() override { return false; }

private:
    std::set<std::wstring> m_seen;
};

class ScheduleDownloadTest : public CManifestClientTest {
protected:
    void SetUp() override
    {
        CManifestClientTest::SetUp();
        QvTest::WriteFileBytes(m_manifest, "<Manifest><Files/></Manifest>");
    }

    // The wide strings are temporaries that live until the call returns, so the pointers are valid
    // for the whole of ScheduleDownload. The result is passed on as it is, because callers tell 1
    // (scheduled) from 3 (a staged update was found).
    int Schedule(CTransferClient& client, const std::string& url, int interval = 60000)
    {
        return client.ScheduleDownload(interval, W(url).c_str(), W(m_manifest).c_str(), L"", nullptr, nullptr);
    }
};

TEST_F(ScheduleDownloadTest, WhatTheScheduleNeeds)
{
    {
        CTransferClient client(0);
        // This client has no staging directory, the next one has, and each is refused with a log
        // line of its own. As the texts differ, the second search can't be satisfied by what the
        // first client logged.
        EXPECT_EQ(client.ScheduleDownload(1000, L"https://h/check", W(m_manifest).c_str(), L"", nullptr, nullptr), 0);
        EXPECT_NE(Logged().find("ERROR Not Enough Information for calling CheckCRC"), std::string::npos) << Logged();
    }
    {
        CTransferClient client(0);
        client.SetStagingDir(W(m_staging).c_str());
        EXPECT_EQ(client.ScheduleDownload(1000, L"https://h/check", W(m_manifest).c_str(), L"", L"", nullptr), 0);
        EXPECT_NE(Logged().find("ERROR Not Enough Information for calling BatchDownload"), std::string::npos);
        EXPECT_EQ(client.GetTransferThread(), nullptr) << "nothing started";
    }
    {
        // Synchronous: the thread object is made, no thread runs.
        auto client = SyncClient();
        // With no failure yet, the configured frequency and the current interval are the same
        // 5000; only a failed check moves them apart.
        EXPECT_EQ(Schedule(*client, "https://h/check", 5000), 1);
        EXPECT_EQ(client->NewManifestPath(), W(m_manifest + "_new"));
        EXPECT_EQ(client->GetOperation(), HAUL_OP_SCHEDULED);
        EXPECT_EQ(client->GetFrequency(), 5000);
        EXPECT_EQ(client->GetCurrentInterval(), 5000);
        ASSERT_NE(client->GetTransferThread(), nullptr);
        EXPECT_FALSE(client->GetTransferThread()->isJoinable());
        // The chain is built when the schedule is made, before anything runs: the check first,
        // then the node for the manifest's files. These are ASSERTs because the lines after them
        // dereference the pointers.
        ASSERT_NE(client->Jobs(), nullptr);
        EXPECT_EQ(client->Jobs()->phase, JOB_PHASE_CHECK);
        ASSERT_NE(client->Jobs()->next, nullptr);
        EXPECT_EQ(client->Jobs()->next->phase, JOB_PHASE_MANIFEST_FILES);
    }
}

TEST_F(ScheduleDownloadTest, AFailedCheckWaitsARandomShareOfTheSpan)
{
    auto server = Server(true);
    server->SetFault("/e500", Fault::Error500);
    server->SetFault("/drop", Fault::Drop);
    for (const char* path : {"/e500", "/drop"}) {
        SCOPED_TRACE(path);
        auto client = SyncClient();
        client->SetMaxScheduleDownloadFreq(600000);
        // A fixed draw replaces the random one, so the wait can be computed exactly.
        client->SetBackoffDraw([] { return 42; });
        ASSERT_EQ(Schedule(*client, server->Url(path)), 1);
        EXPECT_FALSE(client->RunSync());
        EXPECT_EQ(client->QueryStatus(), HAUL_MF_CHK_CRC_FAILED);
        // The draw counts hundredths of the span between the interval and the maximum: (600000 -
        // 60000) / 100 = 5400, so a draw of 42 gives 60000 + 226800 = 286800.
        EXPECT_EQ(client->GetCurrentInterval(), 60000 + 42 * 5400);
        EXPECT_FALSE(std::filesystem::exists(m_manifest + "_new"));
    }
}

TEST_F(ScheduleDownloadTest, SuspendAndResumeThroughTheExports)
{
    auto server = Server(true);
    server->SetReply("/check", {200, "<Response Status='true'/>", "text/xml"});
    int id = 0;
    ASSERT_EQ(::InitClient(&id), 1);
    ::SetJobType(id, HTTP_JOB);
    ::SetStagingDir(id, W(m_staging).c_str());
    ::SetRequestContext(id, L"crc=%CRC%", 0);
    // Suspended from the start: the first check runs at once, then none.
    ASSERT_EQ(::ScheduleDownload(id, 0, W(server->Url("/check")).c_str(), W(m_manifest).c_str(), nullptr, nullptr),
              1);
    ASSERT_TRUE(HaulTest::WaitUntil([&] { return server->Posts().size() == 1; }));
    // That no further check comes can only be shown by letting time pass; the count must still be
    // 1 afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(server->Posts().size(), 1u);
    // Setting the frequency also wakes the sleeping worker. Without that wake the second post
    // would have to wait for the end of the suspended schedule's long sleep, well past the limit
    // given here.
    ASSERT_EQ(::SetScheduleDownloadFreq(id, 500), 1);
    EXPECT_TRUE(HaulTest::WaitUntil([&] { return server->Posts().size() >= 2; }, 10));
    ASSERT_EQ(::UninitClient(id), 1);
}

// Suspended while it waits, the schedule finds the interval 0 when the wait
// ends: it goes back to sleep without a check, and a new frequency resumes it.
TEST_F(ScheduleDownloadTest, ARunningScheduleSuspendedGoesBackToSleep)
{
    auto server = Server(true);
    server->SetReply("/check", {200, "<Response Status='true'/>", "text/xml"});
    CTransferClient client(0);
    client.SetJobType(HTTP_JOB);
    client.SetStagingDir(W(m_staging).c_str());
    client.SetRequestContext(L"crc=%CRC%", 0);
    // The interval is short so that the wait under way ends soon by itself, since the suspension
    // below sends no wake.
    ASSERT_EQ(Schedule(client, server->Url("/check"), 1000), 1);
    ASSERT_TRUE(HaulTest::WaitUntil([&] { return server->Posts().size() >= 1; }));
    {
        // Without the wake a frequency change sends: seen when the wait ends.
        client.SetScheduleDownloadFreq(0, false);
    }
    ASSERT_TRUE(HaulTest::WaitUntil(
        [&] { return Logged().find("update is suspended, go back to sleep") != std::string::npos; }, 10));
    // Counted only after the log shows the schedule going back to sleep. A check may have started
    // just before the interval became 0, so the number is taken as found and later compared with
    // itself.
    const size_t asleep = server->Posts().size();
    EXPECT_LE(asleep, 2u) << "at most a check under way when suspended";
    // The long sleep of a suspended schedule, not a check.
    EXPECT_TRUE(HaulTest::WaitUntil([&] {
        const std::string log = Logged();
        // The search for the timer line starts at the suspension message, so a wait logged before
        // the suspension does not count.
        return log.find("Waiting for Interval Timer: 100 secs", log.find("update is suspended")) != std::string::npos;
    }));
    EXPECT_EQ(server->Posts().size(), asleep);
    // Left at its default, the second argument lets the change wake the worker, unlike the call
    // with false above.
    ASSERT_EQ(client.SetScheduleDownloadFreq(500), 1);
    EXPECT_TRUE(HaulTest::WaitUntil([&] { return server->Posts().size() > asleep; }, 10));
    client.Shutdown();
}

// A staged update is announced (53, then 3) only when its files could be
// prepared; else the schedule starts as without one.
TEST_F(ScheduleDownloadTest, AStagedUpdateWhoseFilesCannotBePreparedIsNotAnnounced)
{
    // With "InitPolicy.xml" staged the merge takes any new manifest that differs.
    std::filesystem::create_directories(m_staging);
    QvTest::WriteFileBytes(m_staging + "InitPolicy.xml", "<Policy/>");
    QvTest::WriteFileBytes(m_manifest + "_new", "<Manifest Version='2'><Files/></Manifest>");
    // Both passes use the same staged files, written once before the loop; only the parser
    // differs. In the second pass the merge spends the one reading COnceParser grants, and
    // preparing the files then fails.
    for (const bool prepared : {true, false}) {
        SCOPED_TRACE(prepared ? "prepared" : "not prepared");
        auto client = SyncClient();
        if (!prepared)
            client->SetManifestParser(new COnceParser);
        // The log still holds the first pass's lines, among them the recovery message the second
        // pass must not have, so only what was added since is searched.
        const size_t before = Logged().size();
        EXPECT_EQ(Schedule(*client, "https://h/check"), prepared ? 3 : 1);
        const std::string log = Logged().substr(before);
        EXPECT_EQ(client->QueryStatus() == HAUL_DOWNLOAD_AVAILABLE_SUCCESS, prepared);
        EXPECT_EQ(log.find("HAUL recover the files from staging") != std::string::npos, prepared) << log;
        EXPECT_EQ(log.find("ERROR the files of the staged update could not be prepared") != std::string::npos,
                  !prepared)
            << log;
    }
}

TEST_F(ScheduleDownloadTest, DownloadsCarryTheRecordsOrTheConfiguredCredential)
{
    auto server = Server(true);
    const std::string content = "file\n";
    Serve("files/a.bin", content);
    const std::string setting = Root() + "/etc/quorvane/haulmaster.credential";
    std::wstring recordPassword;
    // The expected password is computed with the decoding function from the same encoded text the
    // record carries, so the test holds no second copy of it.
    decryptPwdOuter(L"40041004200430044", recordPassword);
    // The rows go from no setting to a record with its own pair. The last one keeps a valid
    // setting file in place, which shows that the record's pair wins over the setting and not
    // merely over the built-in one.
    struct Case {
        const char* what;
        std::string settingText; // "" no setting file
        mode_t mode;
        std::string recordAttributes;
        std::string credential; // user:password sent
        const char* warning;
    } cases[] = {
        {"the built-in pair", "", 0600, "", "tulip:tulip", nullptr},
        {"the root-only setting", "svc\nsecret word\n", 0600, "", "svc:secret word", nullptr},
        {"a setting others may read is refused", "svc\nsecret\n", 0644, "", "tulip:tulip",
         "WARN  the credential setting"},
        {"a setting without a password", "svc\n", 0600, "", "tulip:tulip", "does not hold a user name and a password"},
        {"the record's own pair", "svc\nsecret\n", 0600, "UserName='rec' Password='40041004200430044'",
         "rec:" + Platform::WideToUtf8(recordPassword), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Files staged by the case before, or its setting file, would change the outcome of this
        // one, so both are removed first. Removing a setting that does not exist is no error.
        std::filesystem::remove_all(m_staging);
        std::filesystem::remove(setting);
        if (!c.settingText.empty()) {
            std::filesystem::create_directories(Root() + "/etc/quorvane");
            QvTest::WriteFileBytes(setting, c.settingText);
            // The mode is set explicitly because the one a new file gets depends on the umask, and
            // the 0644 case turns on exactly these bits.
            ASSERT_EQ(::chmod(setting.c_str(), c.mode), 0);
        }
        const std::string manifest = "<Manifest><Files><File Name='a.bin' Type='bin' Url='" +
                                     server->Url("/files/a.bin") + "' Crc='" + ScheduleSha1(content) + "' " +
                                     c.recordAttributes + "/></Files></Manifest>";
        // The Crc is taken over the very text that follows it in the reply. Any change to the
        // manifest, even in spacing, has to be made before the hash is computed.
        server->SetReply("/check", {200, "<Response><Crc>" + ScheduleSha1(manifest) + "</Crc>" + manifest + "</Response>",
                                    "text/xml"});
        auto client = SyncClient();
        ASSERT_EQ(Schedule(*client, server->Url("/check")), 1);
        EXPECT_TRUE(client->RunSync());
        EXPECT_EQ(client->QueryStatus(), HAUL_DOWNLOAD_AVAILABLE_SUCCESS) << Logged();
        // The check is requested first and the file after it, so the last request is the download
        // whose Authorization header matters here.
        const auto requests = server->Server().Requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back().Header("authorization"), "Basic " + Base64(c.credential));
        if (c.warning) {
            EXPECT_NE(Logged().find(c.warning), std::string::npos) << Logged();
        }
        const std::string log = Logged();
        // Only the root-only setting holds this text, but the log is kept across the cases, so the
        // later ones go on looking for it.
        EXPECT_EQ(log.find("secret word"), std::string::npos) << "a setting's value is never logged";
    }
}

// The download of a new manifest's files hands its records to the client:
// ApplyUpdate puts exactly those in place, and a download that did not end
// well hands nothing over.
TEST_F(ScheduleDownloadTest, ApplyUpdateAppliesWhatAGoodDownloadFetched)
{
    auto server = Server(false);
    const std::string prodBin = Root() + "/prod/bin";
    std::filesystem::create_directories(prodBin);
    Serve("files/a.bin", "first\n");
    // The failing case has to come first: after the good one "a.bin" would already be in the
    // production directory, and the test that it is absent could not hold.
    struct Case {
        const char* what;
        std::string file; // named by the server's manifest; only "a.bin" is served
        int status;
    } cases[] = {
        {"a file the server does not have", "gone.bin", HAUL_FILE_DL_FAILED},
        {"a file that is fetched", "a.bin", HAUL_DOWNLOAD_AVAILABLE_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(m_staging);
        const std::string manifest = "<Manifest><Files><File Name='" + c.file + "' Type='bin' Url='" +
                                     server->Url("/files/" + c.file) + "' Crc='" + ScheduleSha1("first\n") +
                                     "'/></Files></Manifest>";
        server->SetReply(
            "/check",
            {200, "<Response><Crc>" + ScheduleSha1(manifest) + "</Crc>" + manifest + "</Response>", "text/xml"});
        auto client = SyncClient();
        // "bin" is also the Type of the file in the manifest, and prodBin is where the file is
        // expected once it is applied.
        ASSERT_TRUE(client->SetTargetDir(L"bin", W(prodBin).c_str()));
        ASSERT_EQ(Schedule(*client, server->Url("/check")), 1);
        client->RunSync();
        ASSERT_EQ(client->QueryStatus(), c.status) << Logged();
        // The call with 0 succeeds in both cases; the call with 1 depends on the records a good
        // download handed over. EndApplyUpdate then closes the update either way, with 0 where
        // nothing was applied.
        ASSERT_TRUE(client->ApplyUpdate(0));
        const bool good = c.status == HAUL_DOWNLOAD_AVAILABLE_SUCCESS;
        EXPECT_EQ(client->ApplyUpdate(1), good) << Logged();
        EXPECT_EQ(std::filesystem::exists(prodBin + "/a.bin"), good);
        EXPECT_FALSE(std::filesystem::exists(prodBin + "/gone.bin"));
        EXPECT_TRUE(client->EndApplyUpdate(good ? 1 : 0));
    }
    EXPECT_EQ(QvTest::ReadFileBytes(prodBin + "/a.bin"), "first\n");
    EXPECT_NE(Logged().find("no download has handed over the files of an update"), std::string::npos);
}

// What the manifest names is fetched and run as root: plain http only to
// this computer's loopback address, and one refused file refuses the update.
TEST_F(ScheduleDownloadTest, ManifestFilesMustComeOverHttpsOrLoopback)
{
    // The refused addresses include some that merely begin like the loopback one: in
    // "127.0.0.1.srv.example" it is part of a longer host name, and before an '@' it is user
    // information, so the host is mgmt.example. "localhost" is refused because it is a name and
    // not the literal address, and a colon needs a port after it. The scheme is compared without
    // regard to case.
    const struct {
        const wchar_t* url;
        bool allowed;
    } urls[] = {
        {L"https://srv.example/a.bin", true}, {L"HTTPS://srv.example/a.bin", true},
        {L"http://127.0.0.1:81/a.bin", true}, {L"http://127.0.0.1/a.bin", true},
        {L"http://srv.example/a.bin", false}, {L"http://127.0.0.1.srv.example/a.bin", false},
        {L"http://localhost/a.bin", false},   {L"file:///etc/shadow", false},
        {L"a.bin", false},
        {L"http://127.0.0.1:80@mgmt.example/", false}, {L"http://127.0.0.1@mgmt.example/", false},
        {L"http://127.0.0.1:/x", false},
    };
    for (const auto& u : urls)
        EXPECT_EQ(CTransferClient::IsAllowedManifestUrl(u.url), u.allowed) << Platform::WideToUtf8(u.url);

    auto server = Server(false);
    const std::string content = "file\n";
    Serve("files/a.bin", content);
    // A loopback name, the literal address, and the address behind a user
    // part: the refusal's log line never carries the password.
    for (const int variant : {0, 2, 1}) {
        SCOPED_TRACE(variant);
        std::filesystem::remove_all(m_staging);
        const std::string plain = server->Url("/files/a.bin");
        std::string url = plain;
        std::string logged = plain;
        if (variant == 0) {
            url.replace(url.find("127.0.0.1"), 9, "localhost");
            logged = url;
        } else if (variant == 2) {
            url.insert(url.find("127.0.0.1"), "user:pw-secret@");
            logged.insert(logged.find("127.0.0.1"), "***@");
        }
        const std::string manifest = "<Manifest><Files><File Name='a.bin' Type='bin' Url='" + url + "' Crc='" +
                                     ScheduleSha1(content) + "'/></Files></Manifest>";
        server->SetReply("/check", {200, "<Response><Crc>" + ScheduleSha1(manifest) + "</Crc>" + manifest + "</Response>",
                                    "text/xml"});
        auto client = SyncClient();
        ASSERT_EQ(Schedule(*client, server->Url("/check")), 1);
        client->RunSync();
        if (variant != 1) {
            EXPECT_NE(client->QueryStatus(), HAUL_DOWNLOAD_AVAILABLE_SUCCESS);
            EXPECT_NE(Logged().find("ERROR manifest file URL refused, only https is allowed: " + logged),
                      std::string::npos)
                << Logged();
            const std::string log = Logged();
            const std::size_t error = log.find("ERROR manifest file URL refused");
            ASSERT_NE(error, std::string::npos);
            EXPECT_EQ(log.substr(error, log.find('\n', error) - error).find("pw-secret"), std::string::npos);
            // The refusal comes before any request for the file, not after fetching it.
            EXPECT_EQ(server->GetCount("/files/a.bin"), 0u);
        } else {
            EXPECT_EQ(client->QueryStatus(), HAUL_DOWNLOAD_AVAILABLE_SUCCESS) << Logged();
            EXPECT_EQ(server->GetCount("/files/a.bin"), 1u);
        }
    }
}

// Two scheduled clients whose checks failed in the transfer both check again
// when an address appears. Runs as a child in a private network namespace
// (see the test below), where adding an address touches nothing else.
constexpr const char* kAddrChildVar = "QVTEST_HAUL_ADDR_CHANGE_CHILD";

// Adds nothing to the fixture; the separate suite name lets the parent test pick out this one test
// when it runs the binary again.
class ScheduleDownloadNetnsChild : public ScheduleDownloadTest {};

TEST_F(ScheduleDownloadNetnsChild, EveryFailedClientHearsOfAnAddressChange)
{
    // In an ordinary run of the binary the variable is not set and the test skips, so the process
    // running the other tests never leaves its network namespace.
    if (!std::getenv(kAddrChildVar))
        GTEST_SKIP() << "run by ScheduleDownloadTest.EveryFailedClientHearsOfAnAddressChange";
    // Threads started from here on (server, workers, the notification) live
    // in the new namespace.
    if (::unshare(CLONE_NEWNET) != 0)
        std::_Exit(77);
    // Runs the ip tool and is true only if it started, ended normally and returned 0. The argument
    // list needs the program name in front and a null pointer at the end, as posix_spawnp finds
    // its length by that. The spawned process inherits the private namespace, so its changes stay
    // there.
    auto ip = [](std::vector<const char*> args) {
        args.insert(args.begin(), "ip");
        args.push_back(nullptr);
        pid_t pid;
        if (posix_spawnp(&pid, "ip", nullptr, nullptr, const_cast<char* const*>(args.data()), environ) != 0)
            return false;
        int status = 0;
        return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    // A new network namespace starts with its loopback interface down; the server can't be reached
    // on it until it is up.
    ASSERT_TRUE(ip({"link", "set", "dev", "lo", "up"}));
    auto server = Server(true);
    server->SetFault("/check1", Fault::Error500);
    server->SetFault("/check2", Fault::Error500);
    auto checks = [&](const std::string& path) {
        size_t n = 0;
        for (const auto& post : server->Posts())
            n += post.path == path;
        return n;
    };
    // Declared after the server, so the clients are destroyed before it even when an ASSERT leaves
    // the test early.
    std::vector<std::unique_ptr<CTransferClient>> clients;
    for (int id : {1, 2}) {
        clients.push_back(std::make_unique<CTransferClient>(id));
        CTransferClient& client = *clients.back();
        client.SetJobType(HTTP_JOB);
        client.SetStagingDir(W(m_staging).c_str());
        client.SetRequestContext(L"crc=%CRC%", 0);
        // An hour apart: only an address change brings the next check.
        ASSERT_EQ(Schedule(client, server->Url("/check" + std::to_string(id)), 3600000), 1);
    }
    // Both passes over and their registrations tried, whatever the outcome.
    const std::string tried = "egister the Ip Addr Change Notification";
    auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
            ++n;
        return n;
    };
    // The text searched for leaves out its first letter, so it matches with a capital or a small
    // one. Two hits are needed, one for each client, before the address may be added.
    ASSERT_TRUE(HaulTest::WaitUntil([&] { return count(Logged(), tried) >= 2; })) << Logged();
    // Exactly one check each up to here; with an interval of 3600000, a second one within the
    // limit below can only come from the new address.
    ASSERT_EQ(checks("/check1"), 1u);
    ASSERT_EQ(checks("/check2"), 1u);
    ASSERT_TRUE(ip({"addr", "add", "10.77.0.1/24", "dev", "lo"}));
    // Both counts must rise: a notification that reached just one of the two clients would fail
    // here.
    EXPECT_TRUE(HaulTest::WaitUntil([&] { return checks("/check1") >= 2 && checks("/check2") >= 2; }, 30))
        << "client 1: " << checks("/check1") << ", client 2: " << checks("/check2");
    for (auto& client : clients)
        client->Shutdown();
}

TEST_F(ScheduleDownloadTest, EveryFailedClientHearsOfAnAddressChange)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a network namespace";
    const std::string output = Root() + "/child.txt";
    const int status = QvTest::RunSelf("ScheduleDownloadNetnsChild.EveryFailedClientHearsOfAnAddressChange",
                                       std::string(kAddrChildVar) + "=1", output, {}, 300);
    const std::string text = QvTest::ReadFileBytes(output);
    // An exit code exists only if the child ended normally, so this is settled before WEXITSTATUS
    // is read.
    ASSERT_TRUE(WIFEXITED(status)) << text;
    // 77 is the code the child leaves with when unshare fails, which is a limit of the machine and
    // not a failed test.
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "this machine does not let us make a network namespace";
    EXPECT_EQ(WEXITSTATUS(status), 0) << text;
    // Exit code 0 is not enough, since a run whose test was skipped also ends with 0. The summary
    // line shows that the child's test really ran and passed.
    EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
}

} // namespace
