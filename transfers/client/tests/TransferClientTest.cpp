// The transfer client without a transfer: status texts and the job-event
// table, settings, intervals, the update-cycle flag, variable maps, the
// transfer history and the upload reply handler.
#include "transfers/client/ClientResponses.h"
#include "transfers/client/TransferClient.h"
#include "transfers/requests/PostReqInfo.h"
#include "transfers/transfer/ActionCallback.h"
#include "transfers/tests/ClientTestSupport.h"

#include "transfers/HAULUtils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <thread>

namespace {

using HaulTest::CClientTest;

// Adds nothing to the base fixture; the separate name gives the TEST_F cases below their own
// suite.
class TransferClientTest : public CClientTest {};

TEST_F(TransferClientTest, StatusTextsAndANewClient)
{
    CTransferClient client(7);
    // The last three rows probe what lies outside the known statuses: 1 sits in a gap between 0
    // and 2, 57 is just past 56, and -1 is below the range. They all have to fall back to the same
    // text instead of failing.
    const std::pair<int, const wchar_t*> texts[] = {
        {0, L"HAUL Ready"},
        {2, L"HAUL Uninitialized"},
        {10, L"HAUL Busy"},
        {11, L"HAUL Check MF CRC In Progress"},
        {12, L"HAUL_FILE_DL_IN_PROGRESS"},
        {14, L"HAUL_PUBLISH_IN_PROGRESS"},
        {35, L"HAUL_CANCEL_FAILED"},
        {51, L"HAUL_MF_CHK_CRC_NEED_UPDATE_SUCCESS"},
        {56, L"HAUL_CANCEL_SUCCESS"},
        {1, L"HAUL Status Unknown"},
        {57, L"HAUL Status Unknown"},
        {-1, L"HAUL Status Unknown"},
    };
    for (const auto& [status, text] : texts)
        EXPECT_STREQ(client.ConvertStatusEnumToStr(status), text) << status;

    EXPECT_EQ(client.GetId(), 7);
    EXPECT_EQ(client.QueryStatus(), HAUL_UNINITIALIZED);
    EXPECT_FALSE(client.IsServerBusy());
    EXPECT_FALSE(client.IsSuccess());
    // EXPECT_STREQ tells a null pointer from an empty string, so a new client has to return an
    // empty string here, not null.
    EXPECT_STREQ(client.GetNewManifestCRC(), L"");
    EXPECT_TRUE(client.HasBinaryUpdate());
}

// One row per job event x phase x operation.
struct EventCase {
    int event;
    int phase;
    int operation;
    int status; // -1: nothing changes
    // Expected value of the out-parameter; it is not compared in rows whose status is -1.
    bool notify;
};

// Derives straight from TestWithParam, so unlike the TEST_F cases these rows run without the
// client fixture.
class JobEventTest : public ::testing::TestWithParam<EventCase> {};

TEST_P(JobEventTest, BecomesAStatus)
{
    const EventCase& c = GetParam();
    CTransferClient client(0);
    // The member overload of StatusFromJobEvent takes no operation argument, so the operation has
    // to be set on the client beforehand.
    client.BeginOperation(c.operation);
    // Starts as the opposite of the expected value, so the later comparison passes only if the
    // call really writes the flag. A row expecting true starts with false.
    bool notify = !c.notify;
    EXPECT_EQ(client.StatusFromJobEvent(c.event, c.phase, notify), c.status);
    if (c.status >= 0) {
        EXPECT_EQ(notify, c.notify);
    }
}

// Builds 55 rows: 17 for each of three operations, plus 4 for publishing. Failure, pending and
// success each get a number per phase group, for example 31, 11 and 52 in phase 0 and 32, 12 and
// 53 in phases 3 and 4. Cancellation gives 56 wherever it is listed, and pending rows are the ones
// with a status that do not notify.
std::vector<EventCase> EventCases()
{
    std::vector<EventCase> cases;
    // These three operations must give identical statuses; the scheduled one differs only when a
    // manifest check finds an update, which needs digests and is tested separately below.
    for (int op : {HAUL_OP_NONE, HAUL_OP_SCHEDULED, HAUL_OP_DOWNLOAD}) {
        cases.push_back({TRANSFER_FAILED, 0, op, 31, true});
        cases.push_back({TRANSFER_PENDING, 0, op, 11, false});
        cases.push_back({TRANSFER_CANCELLED, 0, op, 56, true});
        cases.push_back({TRANSFER_SUCCESS, 0, op, 52, true}); // no digest from the server
        for (int phase : {3, 4}) {
            cases.push_back({TRANSFER_FAILED, phase, op, 32, true});
            cases.push_back({TRANSFER_PENDING, phase, op, 12, false});
            cases.push_back({TRANSFER_CANCELLED, phase, op, 56, true});
            cases.push_back({TRANSFER_SUCCESS, phase, op, 53, true});
        }
        cases.push_back({TRANSFER_FAILED, 2, op, 33, true});
        cases.push_back({TRANSFER_PENDING, 2, op, 13, false});
        cases.push_back({TRANSFER_SUCCESS, 2, op, 54, true});
        // Success in phase 1 and event number 2 in phase 2 have no status of their own, so the
        // result is -1.
        cases.push_back({TRANSFER_SUCCESS, 1, op, -1, true});
        cases.push_back({2, 2, op, -1, true});
    }
    // Publishing shares phase 2 with the rows above but reports 34, 14 and 55 where they report
    // 33, 13 and 54, so here the operation decides and not the phase alone.
    cases.push_back({TRANSFER_FAILED, 2, HAUL_OP_PUBLISH, 34, true});
    cases.push_back({TRANSFER_PENDING, 2, HAUL_OP_PUBLISH, 14, false});
    cases.push_back({TRANSFER_CANCELLED, 2, HAUL_OP_PUBLISH, 56, true});
    cases.push_back({TRANSFER_SUCCESS, 2, HAUL_OP_PUBLISH, 55, true});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, JobEventTest, ::testing::ValuesIn(EventCases()),
                         [](const ::testing::TestParamInfo<EventCase>& info) {
                             // GoogleTest requires unique names made of letters, digits and
                             // underscores. Event, phase and operation together identify a row, so
                             // adding the same combination twice, or a negative number, would
                             // break the registration.
                             return "event" + std::to_string(info.param.event) + "_phase" +
                                    std::to_string(info.param.phase) + "_op" + std::to_string(info.param.operation);
                         });

// Covers the success event of phase 0. Status 51 results when a server digest differs from the
// local one or when local files changed despite equal digests; an empty server digest with
// unchanged files gives 52. In a scheduled download 51 does not notify, while 52 still does.
TEST_F(TransferClientTest, ManifestCheckOutcomeAndSilent51InScheduledDownloads)
{
    struct Case {
        const wchar_t* local;
        const wchar_t* server;
        bool localChanged;
        int operation;
        int status;
        bool notify;
    } cases[] = {
        {L"aa", L"", false, HAUL_OP_NONE, 52, true},
        {L"aa", L"aa", false, HAUL_OP_NONE, 52, true},
        {L"aa", L"aa", true, HAUL_OP_NONE, 51, true},
        {L"aa", L"bb", false, HAUL_OP_NONE, 51, true},
        {L"aa", L"bb", false, HAUL_OP_SCHEDULED, 51, false},
        {L"aa", L"aa", true, HAUL_OP_SCHEDULED, 51, false},
        {L"aa", L"aa", false, HAUL_OP_SCHEDULED, 52, true},
    };
    for (const Case& c : cases) {
        // The static overload takes all its input from this context, so no client is needed and no
        // row can affect the next.
        CTransferClient::JobEventContext context;
        context.operation = c.operation;
        context.manifestCRC = c.local;
        context.newManifestCRC = c.server;
        context.localFilesChanged = c.localChanged;
        bool notify = false;
        EXPECT_EQ(CTransferClient::StatusFromJobEvent(TRANSFER_SUCCESS, 0, context, notify), c.status) << c.server;
        EXPECT_EQ(notify, c.notify) << c.server << " op " << c.operation;
    }
    EXPECT_NE(Logged().find("but download will happen anyway"), std::string::npos);
}

TEST_F(TransferClientTest, SimpleSettingsAndTheirRefusals)
{
    CTransferClient client(0);
    EXPECT_TRUE(client.SetTargetDir(L"bin", L"/opt/a"));
    // Setting a key again reports success but keeps the first directory, which is why the lookup
    // below still finds /opt/a.
    EXPECT_TRUE(client.SetTargetDir(L"bin", L"/opt/b"));
    EXPECT_EQ(client.TargetDirs()->at(L"bin"), L"/opt/a");
    EXPECT_FALSE(client.SetTargetDir(L"", L"/x"));
    EXPECT_FALSE(client.SetTargetDir(L"k", nullptr));

    EXPECT_TRUE(client.SetJobType(3));
    // A refused job type leaves the last accepted one, 3, in place.
    EXPECT_FALSE(client.SetJobType(0));
    EXPECT_FALSE(client.SetJobType(4));
    EXPECT_EQ(client.GetJobType(), 3);

    EXPECT_FALSE(client.SetRequestContext(L"x", 2));
    EXPECT_TRUE(client.SetRequestContext(L"crc=%CRC%", 0));
    // The placeholder is stored as written; setting the context does not expand it.
    EXPECT_EQ(static_cast<CPostReqInfo*>(client.GetRequest(HAUL_REQ_CHECK))->GetContext(), L"crc=%CRC%");
    EXPECT_TRUE(client.AddRequestContextPair(L"name", L"value", 1));
    EXPECT_FALSE(client.AddRequestContextPair(L"name", L"value", 5));

    // Returns 0 for a refused value and 1 for an accepted one. Zero and negative values leave the
    // 60000 ms of a new client untouched.
    EXPECT_EQ(client.SetTimeOut(0), 0);
    EXPECT_EQ(client.SetTimeOut(-5), 0);
    EXPECT_EQ(client.GetTimeOutMs(), 60000);
    EXPECT_EQ(client.SetTimeOut(1500), 1);
    EXPECT_EQ(client.GetTimeOutMs(), 1500);

    EXPECT_TRUE(client.SetStagingDir(L"/stage/"));
    // A null password is accepted and reaches the request as an empty string, checked below.
    EXPECT_TRUE(client.SetCredentials(L"u", nullptr));
    // The pairs have to be set before the node is created, since a client without any gets a null
    // node.
    client.SetDownloadPairs({L"http://h/a"}, {L"/d/a"});
    JobNode* download = client.CreateJobNode(nullptr, JOB_PHASE_DOWNLOAD);
    ASSERT_NE(download, nullptr);
    // The node is handed to the client and the test never frees it, yet still reads it through its
    // own pointer.
    client.ReplaceJobs(download);
    EXPECT_EQ(download->request->GetUserName(), L"u") << "the download carries the credential";
    EXPECT_EQ(download->request->GetPassword(), L"");

    // Surrounding blanks are dropped, and the folder runs up to and including the last slash. A
    // text with no such structure gives an empty folder instead of the previous one.
    EXPECT_TRUE(client.SetBaseURL(L" http://h/a/b/check.aspx "));
    EXPECT_EQ(client.GetBaseURLFolder(), L"http://h/a/b/");
    client.SetBaseURL(L"nohost");
    EXPECT_EQ(client.GetBaseURLFolder(), L"");

    // The update lock taken, a rollback is refused.
    EXPECT_TRUE(client.ApplyUpdate(0));
    EXPECT_FALSE(client.Rollback());

    const std::string log = Logged();
    for (const char* line : {"key for SetTargetDir is empty", "directory for SetTargetDir is empty",
                             "Invalid job type, the JobType won't be set", "something is wrong here",
                             "zero value for TimeOut is not allowed",
                             "Rollback is not allowed since the HAUL server is busy"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

// Each row sets an optional maximum, the frequency and an optional second maximum, then infers the
// maximum in effect from the back-off, as no getter is used for it.
TEST_F(TransferClientTest, FrequencySettersKeepTheMaximumAndTheBackoffWithinIt)
{
    struct Case {
        int max;       // set first (-1: not set)
        int frequency; // then the frequency
        int max2;      // then the maximum again (-1: not set)
        int expectedMax;
    } cases[] = {
        {-1, 60000, -1, 600000},
        {-1, 60000, 30000, 600000},     // below the frequency: ten times it
        {900000, 60000, -1, 900000},    // a larger maximum stays
        {-1, 0, -1, 0},
        {-1, 300000000, -1, INT_MAX},   // ten times would wrap
        {-1, INT_MAX, -1, INT_MAX},
        {-1, 300000000, 5, INT_MAX},
    };
    for (const Case& c : cases) {
        CTransferClient client(0);
        if (c.max >= 0) {
            EXPECT_EQ(client.SetMaxScheduleDownloadFreq(c.max), 1);
        }
        EXPECT_EQ(client.SetScheduleDownloadFreq(c.frequency), 1);
        EXPECT_EQ(client.GetCurrentInterval(), c.frequency);
        if (c.max2 >= 0) {
            EXPECT_EQ(client.SetMaxScheduleDownloadFreq(c.max2), 1);
        }
        // The largest draw reaches just below the maximum in effect.
        client.SetBackoffDraw([] { return 99; });
        // With a draw of 99 the interval is the frequency plus 99 hundredths of the distance to
        // the maximum. For 60000 and 600000 that is 60000 + 534600 = 594600. For frequency 0 the
        // range collapses and the result stays 0.
        client.RandomBackoff();
        // The 64-bit factor is needed because 99 times the distance exceeds an int in the rows
        // where the maximum is INT_MAX.
        EXPECT_EQ(client.GetCurrentInterval(), c.frequency + int64_t{99} * (c.expectedMax - c.frequency) / 100)
            << c.frequency;
        client.SetBackoffDraw(nullptr);
        // Without a fixed draw only the range can be checked. Repeating it shows that successive
        // back-offs do not add up beyond the maximum.
        for (int i = 0; i < 3; ++i) {
            client.RandomBackoff();
            const int interval = client.GetCurrentInterval();
            EXPECT_GE(interval, c.frequency);
            EXPECT_LE(interval, c.expectedMax);
        }
        client.ResetInterval();
        EXPECT_EQ(client.GetCurrentInterval(), c.frequency);
    }
    // A schedule whose maximum was never set (below the frequency): the
    // back-off stays within ten times the frequency, never wraps negative.
    CTransferClient client(0);
    client.SetSyncFlag(1);
    client.SetStagingDir(L"/nonexistent/stage/");
    // Accepted although far too small, because no frequency exists yet to compare it with. The
    // schedule then brings 2000000000, ten times which does not fit an int, so a wrapped maximum
    // would show as an interval below the frequency.
    EXPECT_EQ(client.SetMaxScheduleDownloadFreq(5), 1);
    ASSERT_EQ(client.ScheduleDownload(2000000000, L"https://h/check", L"/nonexistent/Manifest.xml", L"",
                                      L"/nonexistent/New.xml", nullptr),
              1);
    for (int i = 0; i < 3; ++i) {
        client.RandomBackoff();
        EXPECT_GE(client.GetCurrentInterval(), 2000000000);
    }
    // Negative values are refused with 0, whereas zero is a valid frequency in the table above.
    EXPECT_EQ(client.SetScheduleDownloadFreq(-1), 0);
    EXPECT_EQ(client.SetMaxScheduleDownloadFreq(-1), 0);
    // The retry interval replaces the current interval directly and may lie below the scheduled
    // frequency.
    client.SetRetryInterval(30000);
    EXPECT_EQ(client.GetCurrentInterval(), 30000);
    EXPECT_NE(Logged().find("MaxScheduleDownloadFreq is smaller than ScheduleDownloadFreq"), std::string::npos);
}

TEST_F(TransferClientTest, UpdateCycleAndRollbackShareOneGuardedFlag)
{
    CTransferClient client(0);
    EXPECT_TRUE(client.StartUpdateCycle());
    // The flag is not reentrant for update cycles: a second start fails, and a rollback is refused
    // until the first one ends.
    EXPECT_FALSE(client.StartUpdateCycle());
    EXPECT_FALSE(client.IsRollbackAllowed());
    EXPECT_TRUE(client.EndUpdateCycle(false));
    // The argument decides how a flag that is already free is treated: true accepts it, false
    // reports failure.
    EXPECT_TRUE(client.EndUpdateCycle(true)); // already released
    EXPECT_FALSE(client.EndUpdateCycle(false));
    EXPECT_TRUE(client.IsRollbackAllowed());
    // Unlike an update cycle, a rollback may claim the flag again while a rollback holds it.
    EXPECT_TRUE(client.IsRollbackAllowed());
    EXPECT_FALSE(client.StartUpdateCycle());
    // Even the tolerant form cannot release a flag held by a rollback; only EndRollback does, and
    // only once.
    EXPECT_FALSE(client.EndUpdateCycle(true));
    EXPECT_TRUE(client.EndRollback());
    EXPECT_FALSE(client.EndRollback());
    EXPECT_NE(Logged().find("Update Lock is already released"), std::string::npos);

    // From many threads at once: whoever holds the flag holds it alone.
    std::atomic<int> holders{0};
    std::atomic<bool> overlap{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                // Neighbouring threads start with different kinds and then alternate, so both
                // kinds compete for the flag throughout.
                const bool rollback = (t + i) % 2 == 0;
                if (rollback ? client.IsRollbackAllowed() : client.StartUpdateCycle()) {
                    // A rollback may claim the flag again over itself.
                    if (!rollback && holders.fetch_add(1) != 0)
                        overlap = true;
                    // The count has to drop before the flag is released. Otherwise another thread
                    // could start its cycle in between, see the old count and report a false
                    // overlap.
                    if (!rollback)
                        holders.fetch_sub(1);
                    if (rollback)
                        client.EndRollback();
                    else
                        client.EndUpdateCycle(false);
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_FALSE(overlap);
    // Succeeds only if the threads left the flag free.
    EXPECT_TRUE(client.StartUpdateCycle());
}

TEST_F(TransferClientTest, VariableMapsFromCallerAndServer)
{
    CTransferClient client(0);
    HAULVariableMap out;
    client.GetServerVariableMap(&out); // none yet
    EXPECT_TRUE(out.empty());

    client.SetVariableMap({{L"a", L"1"}, {L"b", L"2"}});
    // Setting a map merges it into the existing one: b is overwritten with 3 and a survives.
    client.SetVariableMap({{L"b", L"3"}});
    EXPECT_EQ(*client.CopyVariableMap(), (HAULVariableMap{{L"a", L"1"}, {L"b", L"3"}}));

    client.AddServerVariable(L"b", L"server");
    client.AddServerVariable(L"c", L"4");
    // Entries already in the output map win over server variables, so c stays "mine" while the
    // missing b is filled in.
    out = {{L"c", L"mine"}};
    client.GetServerVariableMap(&out);
    EXPECT_EQ(out, (HAULVariableMap{{L"b", L"server"}, {L"c", L"mine"}}));
    // A server variable also enters the client's general map, where it replaces the caller's value
    // 3 for b.
    EXPECT_EQ(client.CopyVariableMap()->at(L"b"), L"server");
    client.ClearServerVariables();
    out.clear();
    client.GetServerVariableMap(&out);
    EXPECT_TRUE(out.empty());
    // A null output map must be tolerated; the check is simply that the call returns.
    client.GetServerVariableMap(nullptr);

    // Reply handlers write server variables on transfer threads while the
    // caller reads and sets them (a data race before they took the lock).
    std::thread writer([&] {
        // The modulus limits the keys to k0 through k6, so 500 writes leave exactly seven
        // variables, the count expected at the end.
        for (int i = 0; i < 500; ++i)
            client.AddServerVariable(L"k" + std::to_wstring(i % 7), std::to_wstring(i));
    });
    for (int i = 0; i < 500; ++i) {
        HAULVariableMap read;
        client.GetServerVariableMap(&read);
        client.SetVariableMap({{L"x", std::to_wstring(i)}});
        client.CopyVariableMap();
    }
    // The final count is only meaningful once the writer has finished.
    writer.join();
    out.clear();
    client.GetServerVariableMap(&out);
    EXPECT_EQ(out.size(), 7u);
}

TEST_F(TransferClientTest, HistoryOfAClientWithoutAJob)
{
    CTransferClient client(3);
    // The call reports failure without a job, yet the heading, id and status must still have been
    // logged before it gives up.
    EXPECT_FALSE(client.LogTransferHistory());
    const std::string log = Logged();
    for (const char* line : {"Transfer History", "  HAUL Id:3", "  HAUL Status:HAUL Uninitialized",
                             "Failed to log the update history due to HAUL TransferJob is invalid"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST_F(TransferClientTest, HistoryOfAPostListsItsFiles)
{
    CTransferClient client(3);
    client.SetBaseURL(L"http://127.0.0.1:1/post");
    JobNode* node = client.CreateJobNode(nullptr, JOB_PHASE_POST);
    client.ReplaceJobs(node);
    // The file is added after the client took the node, so the history must read the request's
    // current state. The first file gets the id file-0.
    static_cast<CPostReqInfo*>(node->request)->AddFilePath(L"/tmp/a.txt");
    EXPECT_TRUE(client.LogTransferHistory());
    const std::string log = Logged();
    for (const char* line : {"  UPLOAD", "    File", "      Name:/tmp/a.txt", "      Type/Id:file-0"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST_F(TransferClientTest, UploadReplyHandler)
{
    // When parsing, the root has to be Response, and a missing Status counts as success; "FALSE"
    // shows that letter case does not matter. Without parsing even an empty or malformed body is
    // accepted.
    struct Case {
        const wchar_t* body;
        bool parse;
        bool accepted;
    } cases[] = {
        {L"<Response Status=\"true\"/>", true, true},
        {L"<Response/>", true, true},
        {L"<Response Status=\"FALSE\"/>", true, false},
        {L"<Other/>", true, false},
        {L"", true, false},
        {L"", false, true},
        {L"not xml at all", false, true},
    };
    for (const Case& c : cases) {
        CTransferClient client(0);
        client.SetVariableMap({{L"mine", L"1"}});
        client.AddServerVariable(L"old", L"x");
        // A new client parses replies, so only the rows without parsing need this call.
        if (!c.parse)
            client.Upload(nullptr, nullptr, 0, nullptr, 0, nullptr, 0); // refused; the flag stays
        CUploadResponseAction action(&client);
        const std::map<std::wstring, std::wstring> values = {
            {L"RESPONSE", c.body}, {L"HEADER", L"h"}, {L"ERROR", L""}, {L"STATUS_CODE", L"200"}};
        // The transfer itself is reported as successful, so any refusal comes from the body alone.
        EXPECT_EQ(action.Process(values, TRANSFER_SUCCESS), c.accepted) << c.body;
        HAULVariableMap server;
        client.GetServerVariableMap(&server);
        // The reply's values replace the earlier server variables, so "old" is gone, and this
        // holds for refused replies too.
        EXPECT_EQ(server, values);
        // The general map only gains entries: "old" was copied there when it was added and stays
        // after the server map is replaced.
        EXPECT_EQ(client.CopyVariableMap()->size(), 6u); // mine, old, and the four
    }
    const std::string log = Logged();
    EXPECT_NE(log.find("failure status is returned from server!"), std::string::npos);
    EXPECT_NE(log.find("Just pass the HTTP Response along to caller without parsing"), std::string::npos);
}

// A post's node carries a callback bound to its own reply handler: the
// reply is judged even when the client has no (or another) transfer thread
// by the time it arrives.
TEST_F(TransferClientTest, APostReplyIsJudgedByItsOwnJobsHandler)
{
    CTransferClient client(0);
    client.SetBaseURL(L"http://127.0.0.1:1/post");
    JobNode* node = client.CreateJobNode(nullptr, JOB_PHASE_POST);
    ASSERT_NE(node, nullptr);
    client.ReplaceJobs(node);
    // Establishes the precondition of this test: with no transfer thread, the verdict can only
    // come through the node's callback.
    ASSERT_EQ(client.GetTransferThread(), nullptr);
    const std::map<std::wstring, std::wstring> refused = {{L"RESPONSE", L"<Response Status=\"false\"/>"},
                                                         {L"HEADER", L""},
                                                         {L"ERROR", L""},
                                                         {L"STATUS_CODE", L"200"}};
    // Drives the callback by hand with a successful transfer and a refusing body. The handler's
    // verdict has to override the event, leaving the request failed with error code 2.
    node->callback->OnStateChange(node->request, refused, TRANSFER_SUCCESS);
    EXPECT_EQ(node->request->GetStatus(), TRANSFER_FAILED);
    EXPECT_EQ(node->request->GetErrorCode(), 2);
}

TEST_F(TransferClientTest, ExplicitDownloadNodes)
{
    CTransferClient client(0);
    // Without download pairs the client is not ready, and creating the node gives null instead of
    // an empty one.
    EXPECT_FALSE(client.IsReadyFor(4, true));
    EXPECT_EQ(client.CreateJobNode(nullptr, JOB_PHASE_DOWNLOAD), nullptr);
    // Sources and targets are matched by position. The third pair equals the first, so three
    // entries give a node with a count of 2.
    client.SetDownloadPairs({L"http://h/a", L"http://h/b", L"http://h/a"}, {L"/d/a", L"/d/b", L"/d/a"});
    client.SetCredentials(L"user", L"pw");
    EXPECT_TRUE(client.IsReadyFor(4, true));
    JobNode* node = client.CreateJobNode(nullptr, JOB_PHASE_DOWNLOAD);
    ASSERT_NE(node, nullptr);
    client.ReplaceJobs(node);
    EXPECT_EQ(node->count, 2); // the repeated pair counts once
    EXPECT_EQ(node->phase, JOB_PHASE_DOWNLOAD);
    EXPECT_EQ(node->request->GetUserName(), L"user");
    // A download has no reply to judge, so its node carries no response action.
    EXPECT_EQ(node->responseAction, nullptr);
    // Unknown phases change nothing.
    EXPECT_EQ(client.CreateJobNode(node, 9), node);
    // This line stems from the first CreateJobNode call, made before the pairs were set.
    EXPECT_NE(Logged().find("something is wrong here no transfer files"), std::string::npos);
}

} // namespace
