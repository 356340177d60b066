// The manifest check: the reply handler's table (intervals, the new
// manifest, the server's digest and variables), and the scheduled check
// end to end over HTTPS through the exports: 52, then 51, the files of the
// new manifest, 53, and 52 again once the update is in place; files that do
// not match their digests never reach the caller.
#include "transfers/HaulmasterExports.h"
#include "transfers/client/ClientResponses.h"
#include "transfers/client/TransferClient.h"
#include "transfers/tests/ClientTestSupport.h"
#include "transfers/transfer/TransferThread.h"

#include "transfers/HAULProperties.h"
#include "transfers/HAULUtils.h"
#include "transfers/UpdateFile.h"

#include "platform/text/Utf.h"
#include "utilities/CryptMarkup.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cwchar>
#include <filesystem>
#include <map>
#include <string>

namespace {

using HaulTest::CCallbackRecorder;
using HaulTest::CManifestClientTest;
using HaulTest::W;
using Fault = QvTest::CManagementServer::Fault;

// Expected digests come from calculateCRC instead of being written out, so they have the text
// form, letter case included, that the client produces. The same helper covers manifests and the
// files they list.
std::string Sha1(const std::string& bytes)
{
    return Platform::WideToUtf8(CHAULUtils::calculateCRC(bytes.data(), bytes.size()));
}

std::string Upper(std::string s)
{
    // The cast to unsigned char is needed because toupper is undefined for negative values, and a
    // plain char holding a byte above 0x7F may be negative.
    for (char& ch : s)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

// What a manifest file holds once decrypted.
std::string Decrypted(const std::string& path)
{
    std::string bytes;
    // A failed read is reported with its path but does not stop the test; the caller then compares
    // whatever ended up in `bytes`.
    EXPECT_TRUE(CDiskFile::ReadContent(W(path), bytes)) << path;
    return bytes;
}

// Builds manifests and replies as plain strings, so that a test controls each byte the digests are
// taken over. Nothing here checks that the pieces agree, which lets a test pair a manifest with a
// foreign digest or a file record with none.
class HeartbeatTest : public CManifestClientTest {
protected:
    void SetUp() override
    {
        CManifestClientTest::SetUp();
        // Script files go to a production folder of the root.
        m_prod = Root() + "/prod";
        std::filesystem::create_directories(m_prod);
    }

    // A manifest of format 2 listing `files` (attributes of File elements).
    static std::string Manifest(const std::string& files, const std::string& eol = "")
    {
        // `eol` goes between the elements but not after the closing tag. With "\r\n" the line ends
        // become part of the text that is digested, so a client that normalised them would end up
        // with another digest than the reply's Crc.
        return "<Manifest Version='2'>" + eol + "<Files>" + eol + files + "</Files>" + eol + "</Manifest>";
    }
    // A File element of type "bin" served from "/files/<served>".
    std::string File(const QvTest::CManagementServer& server, const std::string& name, const std::string& served,
                     const std::string& crcAttribute) const
    {
        // `name` goes in as it stands, so the caller escapes it for XML first. `crcAttribute` is
        // the whole attribute, so an empty string gives a record without Crc. `name` and `served`
        // are separate because one local name can be fed from different server files.
        return "<File Name='" + name + "' Type='bin' Url='" + server.Url("/files/" + served) + "' " + crcAttribute +
               "/>";
    }
    static std::string Reply(const std::string& crc, const std::string& manifest)
    {
        // The digest is passed in and not computed from `manifest`; that is how a test sends a
        // reply whose Crc and Manifest disagree.
        return "<Response Status='true'><Crc>" + crc + "</Crc>" + manifest + "</Response>";
    }

    // Where the installed copies of "bin" files live in the tests that point the target folder
    // here; the check compares these copies with the manifest's records.
    std::string m_prod;
};

// ---- the reply handler ------------------------------------------------------------

class CheckReplyTest : public HeartbeatTest {
protected:
    // Gives the handler a client with known numbers: a frequency of 60000 ms, a maximum of 600000
    // ms, and "0123" as the stored digest. "0123" is deliberately not the digest of kCurrent: a
    // reply with that Crc counts as in sync by the stored digest alone, whatever the file holds.
    void SetUp() override
    {
        HeartbeatTest::SetUp();
        m_client = std::make_unique<CTransferClient>(0);
        m_client->SetMaxScheduleDownloadFreq(600000);
        m_client->SetScheduleDownloadFreq(60000);
        m_client->SetUpdateFiles(m_client->StagingDir(), W(m_manifest), W(m_manifest + "_new"));
        m_client->StoreManifestCRC(L"0123");
        QvTest::WriteFileBytes(m_manifest, kCurrent);
    }
    // Runs the reply handler directly, with no server or transfer: it gets a map holding only
    // RESPONSE and the transfer state, and its own verdict is returned. The interval 12345 matches
    // no value the handler is expected to set, so finding it afterwards proves that the interval
    // was left alone.
    bool Process(const std::string& body, int state = TRANSFER_SUCCESS)
    {
        // Each case starts from an interval of its own.
        m_client->SetRetryInterval(12345);
        return m_client->GetResponseAction(0)->Process({{L"RESPONSE", Platform::Utf8ToWide(body)}}, state);
    }

    static constexpr const char* kCurrent = "<Manifest><Files/></Manifest>";
    std::unique_ptr<CTransferClient> m_client;
};

// One client serves the whole table. An accepted reply sets the interval back to the frequency of
// 60000 and leaves a new digest; a refused one leaves the digest empty and changes the interval
// only when it carries a usable Retry Delay.
TEST_F(CheckReplyTest, RepliesSetTheIntervalDigestAndNewManifest)
{
    const std::string manifest = "<Manifest Version='7'><Files/></Manifest>";
    struct Case {
        const char* what;
        std::string body;
        int state;
        bool result;
        // Milliseconds, while the Delay attribute is in seconds: a Delay of 30 gives 30000. The
        // huge Delay ends at 2147483000, the largest whole number of seconds (2147483) whose
        // milliseconds still fit a signed 32-bit int.
        int interval;
        std::wstring newCrc;
        std::string newManifest; // "" none written
    } cases[] = {
        {"no Status is a success", "<Response><Crc>0123</Crc></Response>", TRANSFER_SUCCESS, true, 60000, L"0123",
         ""},
        {"a new Crc without its Manifest is refused", "<Response><Crc>abc</Crc></Response>", TRANSFER_SUCCESS, false,
         12345, L"", ""},
        {"FALSE with a Retry Delay of 30 s", "<Response Status='FALSE'><Retry Delay='30'/></Response>",
         TRANSFER_SUCCESS, false, 30000, L"", ""},
        {"a Delay of 0 keeps the interval", "<Response Status='false'><Retry Delay='0'/></Response>",
         TRANSFER_SUCCESS, false, 12345, L"", ""},
        {"no Retry keeps the interval", "<Response Status='false'/>", TRANSFER_SUCCESS, false, 12345, L"", ""},
        {"a huge Delay waits the longest wait, never a negative one",
         "<Response Status='false'><Retry Delay='99999999999999999999'/></Response>", TRANSFER_SUCCESS, false,
         2147483000, L"", ""},
        {"a negative Delay is ignored", "<Response Status='false'><Retry Delay='-30'/></Response>", TRANSFER_SUCCESS,
         false, 12345, L"", ""},
        {"a malformed body", "<Response Status='true'><Crc>x</Response>", TRANSFER_SUCCESS, false, 12345, L"", ""},
        {"no Response element", "<Reply Status='true'><Crc>x</Crc></Reply>", TRANSFER_SUCCESS, false, 12345, L"", ""},
        {"success without Crc and Manifest: the current manifest is copied", "<Response Status='true'/>",
         TRANSFER_SUCCESS, true, 60000, L"0123", kCurrent},
        {"a new manifest is stored as sent", Reply(Sha1(manifest), manifest), TRANSFER_SUCCESS, true, 60000,
         W(Sha1(manifest)), manifest},
        {"a Crc in capitals is the same digest", Reply(Upper(Sha1(manifest)), manifest), TRANSFER_SUCCESS, true, 60000,
         W(Upper(Sha1(manifest))), manifest},
        {"a Manifest whose digest is not the Crc is refused", Reply("def", manifest), TRANSFER_SUCCESS, false, 12345,
         L"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The file and the digest of the previous case must go first. Otherwise a refused reply
        // would seem to have stored a manifest that an accepted one left behind.
        std::filesystem::remove(m_manifest + "_new");
        m_client->SetNewManifestCRC(L"");
        EXPECT_EQ(Process(c.body, c.state), c.result);
        EXPECT_EQ(m_client->GetCurrentInterval(), c.interval);
        EXPECT_EQ(m_client->NewManifestCRC(), c.newCrc);
        // An empty expectation means that no file may exist at all, which is stricter than an
        // empty file.
        if (c.newManifest.empty())
            EXPECT_FALSE(std::filesystem::exists(m_manifest + "_new"));
        else
            EXPECT_EQ(Decrypted(m_manifest + "_new"), c.newManifest);
    }
    // The log is read once, after all cases, so each line looked for has to name its own case:
    // "-30", "abc" and "def" each occur in one row only.
    const std::string log = Logged();
    EXPECT_NE(log.find("WARN  Retry Delay \"-30\" is not a number of seconds; ignored"), std::string::npos) << log;
    EXPECT_NE(log.find("server and client have the same crc and they are in sync"), std::string::npos);
    EXPECT_NE(log.find("ERROR crc response refused: the Crc abc differs from ours (0123) but no Manifest came with it"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("ERROR crc response refused: the Manifest received has the digest " + Sha1(manifest) +
                       ", not the Crc def"),
              std::string::npos)
        << log;
}

// The reply is valid and its digest matches, so the failed write is the only thing left that can
// make the check return false.
TEST_F(CheckReplyTest, AManifestThatCannotBeWrittenFailsTheCheck)
{
    // A folder where the file should be.
    std::filesystem::create_directories(m_manifest + "_new");
    const std::string manifest = "<Manifest Version='7'><Files/></Manifest>";
    EXPECT_FALSE(Process(Reply(Sha1(manifest), manifest)));
    const std::string log = Logged();
    // The message alone on its line, the reason on the next.
    const std::string message = "ERROR Unable to write Manifest response file.";
    const size_t at = log.find(message);
    ASSERT_NE(at, std::string::npos) << log;
    // Looks at the single character after the message, and accepts CR as well as LF so that the
    // log's line-end style does not matter. If the message were the very end of the log, compare
    // would see an empty piece and the expectation would fail without throwing.
    EXPECT_TRUE(log.compare(at + message.size(), 1, "\n") == 0 || log.compare(at + message.size(), 1, "\r") == 0)
        << log;
    EXPECT_NE(log.find("Access is denied", at), std::string::npos) << log;
}

// The body says success but the transfer state says failed, and the state decides: the handler
// returns false and the interval comes from the back-off formula, not from the plain frequency.
TEST_F(CheckReplyTest, AFailedTransferBacksOffByTheDraw)
{
    // The draw is replaced by fixed numbers to make the result predictable. With a step of (600000
    // - 60000) / 100 = 5400, draw 0 gives 60000, 37 gives 259800 and 99 gives 594600; 250 counts
    // as 50 and gives 330000. The maximum itself is never reached.
    for (int draw : {0, 37, 99, 250}) {
        m_client->SetBackoffDraw([draw] { return draw; });
        EXPECT_FALSE(Process("<Response Status='true'/>", TRANSFER_FAILED));
        // frequency + r x (maximum - frequency) / 100, r the draw modulo 100
        EXPECT_EQ(m_client->GetCurrentInterval(), 60000 + (draw % 100) * 5400) << draw;
    }
}

TEST_F(CheckReplyTest, ParamsReplaceTheServerVariablesInBothMaps)
{
    // The two maps start out different: KEEP and A come from the caller, STALE from an earlier
    // server reply. AddServerVariable writes to the caller's map too, which is why STALE is still
    // expected there after the reply has removed it from the server's map.
    m_client->SetVariableMap({{L"KEEP", L"caller"}, {L"A", L"old"}});
    m_client->AddServerVariable(L"STALE", L"x");
    ASSERT_TRUE(Process("<Response><Params><Param Name='A' Value='1'/><Param Name='B_2' Value='two'/>"
                        "<Param Name='bad name' Value='3'/><Param Name='%X%' Value='4'/><Param Name='E' Value=''/>"
                        "<Param Name='CRC' Value='server'/><Param Name='cRc' Value='server'/>"
                        "</Params></Response>"));
    HAULVariableMap server;
    m_client->GetServerVariableMap(&server);
    // The whole map is compared, so this also proves that E, whose Value is empty, was not taken.
    // Of the seven Param elements only A and B_2 survive.
    EXPECT_EQ(server, (HAULVariableMap{{L"A", L"1"}, {L"B_2", L"two"}}));
    // The caller's map keeps its own entries, the stale one included.
    EXPECT_EQ(*m_client->CopyVariableMap(),
              (HAULVariableMap{{L"KEEP", L"caller"}, {L"A", L"1"}, {L"B_2", L"two"}, {L"STALE", L"x"}}));
    const std::string log = Logged();
    EXPECT_NE(log.find("WARN  server variable \"bad name\" is not [A-Za-z0-9_]+; dropped"), std::string::npos) << log;
    EXPECT_NE(log.find("WARN  server variable \"%X%\""), std::string::npos);
    // The heartbeat's CRC is our manifest's digest, never one the server names.
    for (const char* name : {"CRC", "cRc"})
        EXPECT_NE(log.find("WARN  server variable \"" + std::string(name) +
                           "\" would replace the manifest digest; dropped"),
                  std::string::npos)
            << log;
}

// ---- the check's request ------------------------------------------------------------

TEST_F(HeartbeatTest, TheCheckSendsTheDigestOfTheCurrentManifest)
{
    auto server = Server(true);
    server->SetReply("/check", {200, "<Response Status='true'/>", "text/xml"});
    const std::string current = "<Manifest><Files/></Manifest>";
    QvTest::WriteFileBytes(m_manifest, current);
    struct Case {
        const char* what;
        bool callerMap;
        std::string expectedBody;
    } cases[] = {
        {"without a caller map the variables are CRC alone", false, "crc=" + Sha1(current) + "&k=%K%\r\n"},
        {"a caller's CRC wins", true, "crc=mine&k=v\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The template has one variable that the client fills in by itself, CRC, and one that only
        // the caller can supply. Without a caller map %K% is therefore sent as written, and the
        // body still ends in CRLF.
        auto client = SyncClient(L"crc=%CRC%&k=%K%");
        if (c.callerMap)
            client->SetVariableMap({{L"CRC", L"mine"}, {L"K", L"v"}});
        // The server is shared by both cases and keeps all posts, so the count is taken before the
        // run and exactly one more is expected after it.
        const size_t before = server->Posts().size();
        ASSERT_EQ(client->ScheduleDownload(60000, W(server->Url("/check")).c_str(), W(m_manifest).c_str(), L"",
                                          nullptr, nullptr),
                  1);
        // Checked before RunSync: the path of the new manifest is already derived from the current
        // one, by appending "_new", when the check is scheduled.
        EXPECT_EQ(client->NewManifestPath(), W(m_manifest + "_new"));
        client->RunSync();
        EXPECT_EQ(client->QueryStatus(), HAUL_MF_CHK_CRC_NO_NEED_UPDATE_SUCCESS);
        const auto posts = server->Posts();
        ASSERT_EQ(posts.size(), before + 1);
        EXPECT_EQ(posts.back().body, c.expectedBody);
        client->Shutdown();
    }
}

// The INFO line an operator greps for the last good check comes only from a
// reply the client took; a failed or refused check says so instead, and a
// check with no server to ask says neither.
TEST_F(HeartbeatTest, OnlyAnAnsweredCheckLogsItsSuccess)
{
    auto server = Server(true);
    server->SetReply("/sync", {200, "<Response Status='true'/>", "text/xml"});
    server->SetReply("/refused", {200, "<Response Status='false'/>", "text/xml"});
    server->SetReply("/garbled", {200, "<Response", "text/xml"});
    server->SetFault("/e500", Fault::Error500);
    server->SetFault("/drop", Fault::Drop);
    QvTest::WriteFileBytes(m_manifest, "<Manifest><Files/></Manifest>");
    const std::string ok = "INFO  Check with the server succeeded";
    const std::string failed = "WARN  Check with the server failed";
    // With no server URL the job still ends with the same status as a check that found everything
    // in sync. The status cannot tell the two apart, so each case also states which of the two log
    // lines must appear and which must not.
    struct Case {
        const char* path; // null: no server URL
        int status;
        bool success, failure;
    } cases[] = {
        {"/sync", HAUL_MF_CHK_CRC_NO_NEED_UPDATE_SUCCESS, true, false},
        {"/refused", HAUL_MF_CHK_CRC_FAILED, false, true},
        {"/garbled", HAUL_MF_CHK_CRC_FAILED, false, true},
        {"/e500", HAUL_MF_CHK_CRC_FAILED, false, true},
        {"/drop", HAUL_MF_CHK_CRC_FAILED, false, true},
        {nullptr, HAUL_MF_CHK_CRC_NO_NEED_UPDATE_SUCCESS, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path ? c.path : "no server URL");
        auto client = SyncClient();
        const std::wstring url = c.path ? W(server->Url(c.path)) : L"";
        ASSERT_EQ(client->ScheduleDownload(60000, url.c_str(), W(m_manifest).c_str(), L"", nullptr, nullptr), 1);
        // The log keeps growing over the cases. Only what RunSync adds from here on is searched,
        // or the success line of the first case would satisfy the later ones.
        const size_t before = Logged().size();
        client->RunSync();
        EXPECT_EQ(client->QueryStatus(), c.status);
        const std::string log = Logged().substr(before);
        EXPECT_EQ(log.find(ok) != std::string::npos, c.success) << log;
        EXPECT_EQ(log.find(failed) != std::string::npos, c.failure) << log;
        client->Shutdown();
    }
}

// The server answers that nothing is new, yet the client still compares each installed file with
// its record in the current manifest and downloads those that are missing or differ.
TEST_F(HeartbeatTest, AServerInSyncStillRestoresALocalFileThatChanged)
{
    auto server = Server(true);
    server->SetReply("/check", {200, "<Response Status='true'/>", "text/xml"});
    const std::string content = "production file\n";
    Serve("files/a.bin", content);
    QvTest::WriteFileBytes(m_manifest, Manifest(File(*server, "a.bin", "a.bin", "Crc='" + Sha1(content) + "'")));
    const std::string production = m_prod + "/a.bin";
    struct Case {
        const char* what;
        const char* local; // null: no local file
        int status;
        // A running total over all cases, since one server counts for all of them: 1 after the
        // missing file, 2 after the altered one, and still 2 after the matching one, which means
        // no download.
        size_t downloads;
    } cases[] = {
        {"the local file is missing", nullptr, HAUL_DOWNLOAD_AVAILABLE_SUCCESS, 1},
        {"the local file was altered", "altered\n", HAUL_DOWNLOAD_AVAILABLE_SUCCESS, 2},
        {"the local file matches", "production file\n", HAUL_MF_CHK_CRC_NO_NEED_UPDATE_SUCCESS, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts without an update waiting.
        std::filesystem::remove_all(m_staging);
        // A new manifest or staged file left by the previous case would count as an update already
        // waiting and change what this check does.
        std::filesystem::remove(m_manifest + "_new");
        std::filesystem::remove(production);
        if (c.local)
            QvTest::WriteFileBytes(production, c.local);
        auto client = SyncClient();
        // Ties the type "bin" of the File record to the production folder. That is how the client
        // knows where the installed copy to compare should be.
        client->SetTargetDir(L"bin", W(m_prod).c_str());
        ASSERT_EQ(client->ScheduleDownload(60000, W(server->Url("/check")).c_str(), W(m_manifest).c_str(), L"",
                                          nullptr, nullptr),
                  1);
        client->RunSync();
        EXPECT_EQ(client->QueryStatus(), c.status) << Logged();
        EXPECT_EQ(server->GetCount("/files/a.bin"), c.downloads);
        // The new manifest is the current one: the server had nothing newer.
        EXPECT_EQ(Decrypted(m_manifest + "_new"), Decrypted(m_manifest));
        client->Shutdown();
    }
}

// ---- end to end -------------------------------------------------------------

TEST_F(HeartbeatTest, ScheduledCheckFetchesANewManifestOnceAndThenIsInSync)
{
    auto server = Server(true);
    const std::string current = Manifest("");
    QvTest::WriteFileBytes(m_manifest, current);
    server->SetReply("/check", {200, "<Response Status='true'/>", "text/xml"});

    int id = 0;
    ASSERT_EQ(::InitClient(&id), 1);
    ::SetCallBackFunc(id, &CCallbackRecorder::Callback);
    ::SetJobType(id, HTTP_JOB);
    ::SetStagingDir(id, W(m_staging).c_str());
    ::SetTargetDir(id, L"bin", W(m_prod).c_str());
    ::SetRequestContext(id, L"crc=%CRC%", 0);
    ::SetMaxScheduleDownloadFreq(id, 10000);
    ASSERT_EQ(::ScheduleDownload(id, 1000, W(server->Url("/check")).c_str(), W(m_manifest).c_str(), nullptr,
                                 L"pkg.zip"),
              1);
    // The first check has to finish against the old reply before the reply is changed further
    // down; otherwise the opening in-sync answer might never be seen.
    ASSERT_TRUE(CCallbackRecorder::Instance().WaitFor(1));
    EXPECT_EQ(CCallbackRecorder::Instance().Records()[0].status, HAUL_MF_CHK_CRC_NO_NEED_UPDATE_SUCCESS);

    // A newer manifest: CRLF line ends, single quotes, entity references and
    // a name beyond ASCII, stored as the very bytes sent.
    const std::string content = "content of the new file\n";
    Serve("files/a.bin", content);
    // UTF-8 bytes written as hex escapes. Such an escape runs on for as long as hex digits follow,
    // so a letter from a to f straight after one would be swallowed; the s here ends it. The name
    // is escaped for XML, and the staged file is expected with a plain "&".
    const std::string name = "r\xC3\xA9sum\xC3\xA9 &amp; co.bin";
    const std::string newManifest = Manifest(File(*server, name, "a.bin", "Crc='" + Sha1(content) + "'"), "\r\n");
    const std::string newCrc = Sha1(newManifest);
    // Set only after the file is being served: checks run every second, and one that saw the new
    // manifest too early would ask for a file that is not there yet.
    server->SetReply("/check", {200, Reply(newCrc, newManifest), "text/xml"});
    // Checks in between may still answer 52; then the files come and 53.
    HaulTest::CCallbackRecord available{};
    ASSERT_TRUE(HaulTest::WaitUntil([&] {
        // Stops at the first record that is not "no update needed", whatever it is. A failed
        // download therefore shows up as a wrong status in the comparison below and not as a wait
        // that runs out.
        for (const auto& record : CCallbackRecorder::Instance().Records())
            if (record.status != HAUL_MF_CHK_CRC_NO_NEED_UPDATE_SUCCESS) {
                available = record;
                return true;
            }
        return false;
    }));
    EXPECT_EQ(available.status, HAUL_DOWNLOAD_AVAILABLE_SUCCESS);
    EXPECT_EQ(available.stagedName, L"") << "no package was staged: the files came one by one";
    const std::string staged = m_staging + "r\xC3\xA9sum\xC3\xA9 & co.bin";
    EXPECT_EQ(QvTest::ReadFileBytes(staged), content);
    EXPECT_EQ(Decrypted(m_manifest + "_new"), newManifest);
    EXPECT_NE(QvTest::ReadFileBytes(m_manifest + "_new"), newManifest) << "stored encrypted";
    // The digest is taken over the decrypted text, not over the bytes on disk, and equals the Crc
    // the server sent.
    EXPECT_EQ(Sha1(Decrypted(m_manifest + "_new")), newCrc);

    // The update put in place (the caller's part): from then on the checks
    // are in sync and nothing is fetched again (a check already under way
    // may still fetch it once).
    std::filesystem::copy_file(staged, m_prod + "/r\xC3\xA9sum\xC3\xA9 & co.bin");
    // The manifest goes in after the file it lists. The other way round, a check in between would
    // find a current manifest whose file is missing and fetch that file again.
    std::filesystem::copy_file(m_manifest + "_new", m_manifest, std::filesystem::copy_options::overwrite_existing);
    // Looks at the latest record only. A record is known to exist by now, so back() is valid, and
    // since the update was already reported, an in-sync record at the end must have come after it.
    auto inSync = [&] {
        const auto records = CCallbackRecorder::Instance().Records();
        return records.back().status == HAUL_MF_CHK_CRC_NO_NEED_UPDATE_SUCCESS;
    };
    ASSERT_TRUE(HaulTest::WaitUntil(inSync));
    const size_t seen = CCallbackRecorder::Instance().Records().size();
    const size_t downloads = server->GetCount("/files/a.bin");
    EXPECT_LE(downloads, 2u);
    // Waits for at least one more complete check after the snapshot, so that the loop below has
    // something to look at and the download count has had a chance to change.
    ASSERT_TRUE(CCallbackRecorder::Instance().WaitFor(seen + 1));
    ASSERT_EQ(::UninitClient(id), 1);
    const auto records = CCallbackRecorder::Instance().Records();
    for (size_t i = seen; i < records.size(); ++i)
        EXPECT_EQ(records[i].status, HAUL_MF_CHK_CRC_NO_NEED_UPDATE_SUCCESS) << i;
    EXPECT_EQ(server->GetCount("/files/a.bin"), downloads);
    // Even though the installed manifest is now the encrypted copy, the check sends the digest of
    // its decrypted text, the one the server gave.
    EXPECT_EQ(server->Posts().back().body, "crc=" + newCrc + "\r\n");
}

// The caller reads the digest while every heartbeat clears it (the worker)
// and sets it again (the HTTP thread); each text read stays whole, and a
// text taken stays readable after the digest changes or the client ends.
TEST_F(HeartbeatTest, TheNewDigestCanBeReadWhileTheScheduleRuns)
{
    auto server = Server(true);
    const std::string current = Manifest("");
    QvTest::WriteFileBytes(m_manifest, current);
    // The reply carries the current manifest's own digest every time, so a reader can only ever
    // see two valid texts: empty, between the clearing and the reply, or this one. Anything else
    // would be a text caught half-written.
    const std::wstring digest = W(Sha1(current));
    server->SetReply("/check", {200, Reply(Sha1(current), current), "text/xml"});
    int id = 0;
    ASSERT_EQ(::InitClient(&id), 1);
    ::SetJobType(id, HTTP_JOB);
    ::SetStagingDir(id, W(m_staging).c_str());
    ::SetRequestContext(id, L"crc=%CRC%", 0);
    ASSERT_EQ(::ScheduleDownload(id, 1, W(server->Url("/check")).c_str(), W(m_manifest).c_str(), nullptr, nullptr),
              1);
    // Read until two heartbeats have gone by, however slowly the machine
    // runs them (a count of reads is no measure of time); the deadline only
    // keeps a broken schedule from hanging the run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server->Posts().size() < 2 && std::chrono::steady_clock::now() < deadline) {
        const wchar_t* now = ::GetNewManifestCRC(id);
        ASSERT_NE(now, nullptr);
        const std::wstring text(now);
        ASSERT_TRUE(text.empty() || text == digest) << Platform::WideToUtf8(text);
    }
    // The loop also ends at the deadline; this tells a schedule that ran from one that stalled.
    ASSERT_GE(server->Posts().size(), 2u);
    // A text taken stays as read through the heartbeats that follow, until
    // this thread asks again.
    const wchar_t* taken = ::GetNewManifestCRC(id);
    const std::wstring copy(taken);
    const size_t posts = server->Posts().size();
    // Must not call GetNewManifestCRC while waiting, since a new request from this thread may
    // replace the text behind `taken`.
    ASSERT_TRUE(HaulTest::WaitUntil([&] { return server->Posts().size() > posts; }));
    EXPECT_EQ(std::wstring(taken), copy);
    // It outlives the client too.
    ASSERT_EQ(::UninitClient(id), 1);
    EXPECT_EQ(std::wstring(taken), copy);
}

// A new manifest with one file that must not be taken: the job ends 32 (or
// fails as a whole), nothing is left in staging and 53 never comes.
TEST_F(HeartbeatTest, FilesThatDoNotMatchTheirRecordsFailTheDownload)
{
    auto server = Server(true);
    QvTest::WriteFileBytes(m_manifest, Manifest(""));
    const std::string good = "good file\n", other = "other file\n";
    Serve("files/good.bin", good);
    Serve("files/other.bin", other);
    // The served content is the right one and the record carries its digest, so in the first case
    // only the bytes altered on the way can cause the refusal.
    server->SetFault("/files/wrong.bin", Fault::WrongBytes);
    Serve("files/wrong.bin", other);
    struct Case {
        const char* what;
        std::string file; // the second File element
        int status;
        // -1 means that the error code is not checked: the record that leaves the staging folder
        // fails the job as a whole.
        int errorCode;
        // Compared as the start of the reason. For the wrong bytes it stops after the opening
        // quote of the actual digest, which the test does not know; for the record without Crc the
        // file arrives intact, so both digests are spelled out. Empty means no line is looked for.
        std::string refused; // logged at ERROR
    } cases[] = {
        {"wrong bytes", File(*server, "b.bin", "wrong.bin", "Crc='" + Sha1(other) + "'"), HAUL_FILE_DL_FAILED, 2,
         "expected digest \"" + Sha1(other) + "\", actual \""},
        {"a digest in capitals is the same digest",
         File(*server, "b.bin", "other.bin", "Crc='" + [&] {
             std::string s = Sha1(other);
             for (char& ch : s)
                 ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             return s;
         }() + "'"),
         HAUL_DOWNLOAD_AVAILABLE_SUCCESS, 0, ""},
        {"a record without Crc", File(*server, "b.bin", "other.bin", ""), HAUL_FILE_DL_FAILED, 2,
         "expected digest \"\", actual \"" + Sha1(other) + "\""},
        {"a record leaving the staging folder", File(*server, "../b.bin", "other.bin", "Crc='" + Sha1(other) + "'"),
         HAUL_FAILED, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The second case succeeds and leaves b.bin in staging; without this the next one would
        // find that file and fail.
        std::filesystem::remove_all(m_staging);
        const std::string manifest =
            Manifest(File(*server, "a.bin", "good.bin", "Crc='" + Sha1(good) + "'") + c.file);
        // The Crc always fits the manifest, so the manifest itself is accepted and the outcome
        // depends on the second file's record alone. The first file is good in every case, which
        // shows that one bad file is enough to fail the job.
        server->SetReply("/check", {200, Reply(Sha1(manifest), manifest), "text/xml"});
        auto client = SyncClient();
        ASSERT_EQ(client->ScheduleDownload(60000, W(server->Url("/check")).c_str(), W(m_manifest).c_str(), L"",
                                          nullptr, nullptr),
                  1);
        client->RunSync();
        EXPECT_EQ(client->QueryStatus(), c.status) << Logged();
        if (c.errorCode >= 0) {
            EXPECT_EQ(client->GetTransferThread()->GetErrorCode(), c.errorCode);
        }
        if (c.status == HAUL_DOWNLOAD_AVAILABLE_SUCCESS) {
            EXPECT_EQ(QvTest::ReadFileBytes(m_staging + "b.bin"), other);
        } else {
            EXPECT_FALSE(std::filesystem::exists(m_staging + "b.bin"));
            // Looks outside the staging folder as well, for the record that names "../b.bin": a
            // refused file must not have been written there either.
            EXPECT_FALSE(std::filesystem::exists(Root() + "/data/b.bin"));
        }
        if (!c.refused.empty()) {
            EXPECT_NE(Logged().find("ERROR downloaded file " + m_staging + "b.bin is refused: " + c.refused),
                      std::string::npos)
                << Logged();
        }
        client->Shutdown();
    }
}

} // namespace
