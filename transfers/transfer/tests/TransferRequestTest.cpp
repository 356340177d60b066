// The download request, the HTTP transfer manager's batches and its
// start-up failures, and the post-transfer actions.
#include "transfers/bits/BitsTransferMgr.h"
#include "transfers/bits/TransferMgrFactory.h"
#include "transfers/transfer/ActionExecutor.h"
#include "transfers/transfer/HttpTransfer.h"
#include "transfers/transfer/TransferReqInfo.h"
#include "transfers/requests/PostReqInfo.h"
#include "tests/support/ManagementServer.h"
#include "tests/support/HttpTestFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RunSelf.h"
#include "platform/text/Utf.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <memory>
#include <string>
#include <vector>

using namespace QvTest;

namespace {

// Exercises requests at three levels: the request object in memory, the HTTP manager that runs
// requests, and the action executor on real files below a temporary root. RequestRecord and
// Records build the inputs, CRecordingExecutor notes which records an action walk visits, and
// CRequestRecordingCallback sets each reported state on the request and keeps a copy. A manager is
// initialized with its request, given its callback, moved to a batch and connected to a completion
// before it is started. The busy-archive test runs this same program again, so that its mounts
// stay in the child, and judges it by exit status and output.
std::unique_ptr<CTransferFileInfo> RequestRecord(const std::wstring& src, const std::wstring& dst, bool staged = false)
{
    auto record = std::make_unique<CTransferFileInfo>();
    record->m_strSrc = src;
    record->m_strDst = dst;
    record->m_bStaged = staged;
    return record;
}

// n records "http://h/<i>" -> "/d/<i>", the first `staged` of them staged.
std::unique_ptr<TransferFileMap> Records(int n, int staged = 0)
{
    auto map = std::make_unique<TransferFileMap>();
    for (int i = 0; i < n; ++i) {
        auto record = RequestRecord(L"http://h/" + std::to_wstring(i), L"/d/" + std::to_wstring(i), i < staged);
        // The key is copied while record still owns the object; the emplace then hands ownership
        // to the map.
        const std::wstring key = record->GetKey();
        map->emplace(key, std::move(record));
    }
    return map;
}

// Execute notes the source before it gives its verdict, so the record that fails is counted in
// m_seen as well.
class CRecordingExecutor : public CActionExecutorBase {
public:
    explicit CRecordingExecutor(std::wstring failOn = std::wstring()) : m_failOn(std::move(failOn)) {}
    bool Execute(CTransferFileInfo* record) override
    {
        m_seen.push_back(record->m_strSrc);
        return record->m_strSrc != m_failOn;
    }
    std::wstring m_failOn;
    std::vector<std::wstring> m_seen;
};

TEST(TransferReqInfoTest, SplitsUnstagedRecordsIntoChildrenKeyedByTheirHash)
{
    CTransferReqInfo request(nullptr);
    // The credentials are in place before the records arrive; each child must later answer with
    // the same user name.
    request.SetCredential(L"u", L"p");
    // Of 5 records the first 2 are staged and stay with the request, so 5 - 2 = 3 are left to
    // become children.
    request.SetTransferFileMap(Records(5, 2));
    EXPECT_FALSE(request.OwnRecords());
    EXPECT_EQ(request.StagedRecords().size(), 2u);
    ASSERT_TRUE(request.IsSplit());
    ASSERT_EQ(request.Children().size(), 3u);
    for (CTransferReqInfo* child : request.Children()) {
        const std::wstring& hash = child->HashValue();
        CTransferFileInfo* record = child->FirstRecord();
        ASSERT_NE(record, nullptr);
        // The hash depends on nothing but the record's key, source and CRC, so it can be worked
        // out again from the record alone.
        EXPECT_EQ(hash, CHAULUtils::ChildHashValue(record->GetKey(), record->m_strSrc, record->m_strCrc));
        EXPECT_EQ(child->HashValue(), hash);
        EXPECT_EQ(child->Top(), &request);
        EXPECT_EQ(child->GetUserName(), L"u");
        // The lookup works from both ends: the parent finds the child by its hash, and the child
        // finds itself.
        EXPECT_EQ(request.FindRequestByHash(hash), child);
        EXPECT_EQ(child->FindRequestByHash(hash), child);
    }
    EXPECT_EQ(request.FindRequestByHash(L"none"), nullptr);

    // Staged first, then each child's record; the first failure ends the walk.
    CRecordingExecutor all;
    EXPECT_TRUE(request.RunActions(&all));
    EXPECT_EQ(all.m_seen.size(), 5u);
    EXPECT_EQ(all.m_seen[0], L"http://h/0");
    EXPECT_EQ(all.m_seen[1], L"http://h/1");
    // The third source seen belongs to the first child. Whether that is /2, /3 or /4 depends on
    // the order of the children, so it is taken from the full walk instead of being written out.
    // Failing there gives 2 staged + 1 child = 3 records seen, and the last two are not handed
    // over.
    CRecordingExecutor failing(all.m_seen[2]);
    EXPECT_FALSE(request.RunActions(&failing));
    EXPECT_EQ(failing.m_seen.size(), 3u);

    // Release drops the children, the staged records and the downloaded ones together, so a caller
    // that wants the records has to take them before this.
    request.Release();
    EXPECT_FALSE(request.IsSplit());
    EXPECT_TRUE(request.StagedRecords().empty());
    EXPECT_EQ(request.TakeDownloadedRecords().files, nullptr) << "the records went with Release";
    EXPECT_EQ(request.GetStatus(), 2);
}

TEST(TransferReqInfoTest, SuccessIsStickyAndEveryStatusReachesTheChildren)
{
    CTransferReqInfo request(nullptr);
    request.SetTransferFileMap(Records(3));
    request.SetStatus(TRANSFER_SUCCESS);
    request.SetStatus(TRANSFER_FAILED);
    EXPECT_EQ(request.GetStatus(), TRANSFER_SUCCESS);
    for (CTransferReqInfo* child : request.Children())
        EXPECT_EQ(child->GetStatus(), TRANSFER_SUCCESS); // sticky in each child too

    // A pending state does not stick as success does: the failure that follows replaces it, in the
    // request and in both children.
    CTransferReqInfo fresh(nullptr);
    fresh.SetTransferFileMap(Records(2));
    fresh.SetStatus(TRANSFER_PENDING);
    fresh.SetStatus(TRANSFER_FAILED);
    EXPECT_EQ(fresh.GetStatus(), TRANSFER_FAILED);
    for (CTransferReqInfo* child : fresh.Children())
        EXPECT_EQ(child->GetStatus(), TRANSFER_FAILED);
}

TEST(TransferReqInfoTest, CredentialsAndDisplayName)
{
    CTransferReqInfo request(nullptr);
    // With splitting off before the map is set, the record stays with the request itself.
    request.SetSplit(false);
    TransferFileMap map;
    map.emplace(L"k", RequestRecord(L"http://h/a", L"/d/a"));
    // Given a plain pointer, the request goes on reading the caller's map: the password put on the
    // record below shows up in HasCredentials without another call. The map has to stay alive for
    // as long as the request reads it.
    request.SetTransferFileMap(&map);
    EXPECT_FALSE(request.HasCredentials());
    // A password on a single record is enough; no user name is set here.
    map.begin()->second->m_strPassword = L"p";
    EXPECT_TRUE(request.HasCredentials());
    EXPECT_EQ(request.GetJobDisplayName(), L"QVR HAUL BITS JOB-http://h/a");

    CTransferReqInfo many(nullptr);
    many.SetSplit(false);
    // The sources of 100 records alone come to 10 x 10 + 90 x 11 = 1090 characters, so the name
    // has to be cut, and the limit is 255.
    many.SetTransferFileMap(Records(100));
    EXPECT_EQ(many.GetJobDisplayName().size(), 255u);

    CTransferReqInfo empty(nullptr);
    empty.SetHashValue(L"abc");
    // Without records the hash takes the place of the sources, and no dash comes before it.
    EXPECT_EQ(empty.GetJobDisplayName(), L"QVR HAUL BITS JOB" L"abc");
    EXPECT_FALSE(empty.HasCredentials());
    EXPECT_EQ(empty.FindRequestByHash(L"abc"), &empty);
}

// Records each end a transfer reports, on whichever thread.
class CRequestRecordingCallback : public CTransferCallback {
public:
    void OnStateChange(CRequestInfo* request, const TransferValues& values, int state) override
    {
        // The request gets its state before the lock is taken, as the lock guards only this
        // object's own fields.
        request->SetStatus(state);
        std::lock_guard<std::mutex> guard(m_lock);
        m_states.push_back(state);
        m_values = values;
    }
    // Guards the writes below. The tests read both fields without it, but only after the
    // completion has been reported.
    std::mutex m_lock;
    std::vector<int> m_states;
    // Holds the values of the latest report only, while m_states keeps the whole sequence.
    TransferValues m_values;
};

TEST(HttpTransferMgrTest, BatchesOfForty)
{
    // A batch takes at most 40 files, so 85 gives 40 + 40 + 5, and exactly 40 leaves no empty
    // batch behind it. A request without files still has one batch, of size 0.
    struct Case {
        int files;
        std::vector<int> batches;
    } cases[] = {{0, {0}}, {1, {1}}, {40, {40}}, {41, {40, 1}}, {85, {40, 40, 5}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.files);
        CTransferReqInfo request(nullptr);
        request.SetTransferFileMap(Records(c.files));
        CHttpTransferMgr mgr;
        EXPECT_TRUE(mgr.Initialize(&request));
        EXPECT_EQ(mgr.GetTotal(), c.files);
        std::vector<int> batches;
        while (mgr.HasMoreBatches()) {
            mgr.NextBatch();
            batches.push_back(mgr.GetBatchSize());
            // Ends the walk at the empty batch, so the loop cannot spin should HasMoreBatches stay
            // true for a request without files.
            if (mgr.GetBatchSize() == 0)
                break;
        }
        EXPECT_EQ(batches, c.batches);
    }
}

TEST(HttpTransferMgrTest, FactoryChoosesHttpOnlyWhereItMay)
{
    CPostReqInfo post;
    CTransferReqInfo download(nullptr);
    // A post goes over HTTP with each of the job types 1 to 3, a download only with type 3. The
    // other types, even 7, give a download the BITS manager.
    struct Case {
        CRequestInfo* request;
        int jobType;
        bool http;
    } cases[] = {{&post, 1, true}, {&post, 2, true}, {&post, 3, true},
                 {&download, 3, true}, {&download, 1, false}, {&download, 2, false}, {&download, 7, false}};
    for (const Case& c : cases) {
        std::unique_ptr<CBaseTransferMgr> mgr(CTransferMgrFactory::CreateTransferMgr(c.request, c.jobType));
        // A dynamic_cast of null gives null, so a factory that made nothing fails one of these two
        // checks instead of crashing the test.
        EXPECT_EQ(dynamic_cast<CHttpTransferMgr*>(mgr.get()) != nullptr, c.http) << c.jobType;
        EXPECT_EQ(dynamic_cast<CBitsTransferMgr*>(mgr.get()) != nullptr, !c.http) << c.jobType;
        if (mgr) {
            EXPECT_EQ(mgr->GetJobType(), c.jobType);
        }
    }
}

class HttpTransferTest : public CHttpFixture {};

TEST_F(HttpTransferTest, ATransferThatCannotStartEndsAtOnceAsFailed)
{
    // A request without records, and a destination whose folder cannot be made.
    CTransferReqInfo noRecords(nullptr);
    CTransferReqInfo badFolder(nullptr);
    // A plain file takes the name of a parent folder. Nothing can be created below it, not even by
    // root, so the failure does not depend on permissions.
    WriteFileBytes(Root() + "/file", "x");
    TransferFileMap badRecords;
    badRecords.emplace(L"k", RequestRecord(L"http://127.0.0.1:1/a", W(Root() + "/file/below/a")));
    badFolder.SetSplit(false);
    badFolder.SetTransferFileMap(&badRecords);
    for (CTransferReqInfo* request : {&noRecords, &badFolder}) {
        CRequestRecordingCallback callback;
        CHttpTransferMgr mgr;
        ASSERT_TRUE(mgr.Initialize(request));
        mgr.SetCallback(&callback);
        mgr.NextBatch();
        int completions = 0;
        // Connected before Start, because the completion comes while Start is still running: the
        // count is checked right after it returns, with no wait.
        mgr.ConnectCompletion([&](CRequestInfo*) { ++completions; });
        // Start returns true even though the transfer failed; the failure is told through the
        // callback and the completion only.
        EXPECT_TRUE(mgr.Start());
        EXPECT_EQ(completions, 1);
        EXPECT_EQ(callback.m_states, std::vector<int>{TRANSFER_FAILED});
        EXPECT_TRUE(mgr.IsDone());
        mgr.Uninitialize();
    }
}

TEST_F(HttpTransferTest, APostReportsTheReplyValues)
{
    CManagementServer server(Root());
    server.SetReply("/post", {200, "<Response Status=\"true\"><x/></Response>", "text/xml"});
    CPostReqInfo post;
    post.SetURL(W(server.Url("/post")));
    post.AddFormField(L"v", L"field");
    CRequestRecordingCallback callback;
    CHttpTransferMgr mgr;
    ASSERT_TRUE(mgr.Initialize(&post));
    mgr.SetCallback(&callback);
    mgr.NextBatch();
    // Carries the result over from whichever thread completes the transfer. A promise takes one
    // value only, so a second completion would throw.
    std::promise<CRequestInfo*> done;
    mgr.ConnectCompletion([&](CRequestInfo* r) { done.set_value(r); });
    ASSERT_TRUE(mgr.Start());
    // Taking the future after Start loses nothing, since the promise keeps a value that was set
    // earlier.
    auto completed = done.get_future();
    // The time limit turns a transfer that never completes into a failed test instead of a hang.
    ASSERT_EQ(completed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(completed.get(), &post);
    // The braces make a list of one element, so this also checks that the state was reported
    // exactly once.
    EXPECT_EQ(callback.m_states, std::vector<int>{TRANSFER_SUCCESS});
    EXPECT_EQ(callback.m_values[L"STATUS_CODE"], L"200");
    EXPECT_EQ(callback.m_values[L"RESPONSE"], L"<Response Status=\"true\"><x/></Response>");
    EXPECT_EQ(callback.m_values.size(), 4u);
    ASSERT_EQ(server.Posts().size(), 1u);
    EXPECT_NE(server.Posts()[0].body.find("v"), std::string::npos);
    mgr.Uninitialize();
}

class ActionExecutorTest : public CTempRootTest {};

TEST_F(ActionExecutorTest, EachActionTypeAsDocumented)
{
    const std::string existing = Root() + "/present";
    WriteFileBytes(existing, "x");
    // ACTION_ENCRYPT_DECRYPT succeeds or fails by whether the target exists, and the check after
    // the loop shows that it leaves the file's bytes alone.
    struct Case {
        int type;
        std::string target;
        bool result;
    } cases[] = {
        {CTransferFileInfo::ACTION_NONE, "", true},
        {CTransferFileInfo::ACTION_OTHER, "", true},
        {CTransferFileInfo::ACTION_EXE, "", true},
        {CTransferFileInfo::ACTION_SHELL, "", false},
        {CTransferFileInfo::ACTION_ENCRYPT_DECRYPT, existing, true},
        {CTransferFileInfo::ACTION_ENCRYPT_DECRYPT, Root() + "/absent", false},
        {CTransferFileInfo::ACTION_UNZIP, Root() + "/absent.zip", false},
    };
    CActionExecutor executor;
    for (const Case& c : cases) {
        CTransferFileInfo record;
        record.m_nActionType = c.type;
        // Turns each char into one wchar_t, which suits ASCII paths; UnzipRecord converts from
        // UTF-8 instead.
        record.m_strTarget = std::wstring(c.target.begin(), c.target.end());
        record.m_strAction = L"cmd";
        EXPECT_EQ(executor.Execute(&record), c.result) << c.type << " " << c.target;
    }
    EXPECT_EQ(ReadFileBytes(existing), "x");
}

// A zip file of the entries (name, content) at `path`.
void MakeZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries)
{
    zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    // A failed ASSERT returns from the function it stands in, which must be void for that. It
    // leaves MakeZip but not the calling test, which goes on.
    ASSERT_NE(zf, nullptr);
    for (const auto& [name, content] : entries) {
        zip_fileinfo info{};
        ASSERT_EQ(zipOpenNewFileInZip(zf, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                      Z_DEFAULT_COMPRESSION),
                  ZIP_OK);
        ASSERT_EQ(zipWriteInFileInZip(zf, content.data(), static_cast<unsigned>(content.size())), ZIP_OK);
        ASSERT_EQ(zipCloseFileInZip(zf), ZIP_OK);
    }
    // Closing writes the central directory, without which the file cannot be read as an archive.
    ASSERT_EQ(zipClose(zf, nullptr), ZIP_OK);
}

CTransferFileInfo UnzipRecord(const std::string& zipPath)
{
    CTransferFileInfo record;
    record.m_nActionType = CTransferFileInfo::ACTION_UNZIP;
    record.m_strTarget = Platform::Utf8ToWide(zipPath);
    return record;
}

TEST_F(ActionExecutorTest, UnzipExtractsBesideTheArchiveAndDeletesIt)
{
    const std::string zipPath = Root() + "/pkg/a.zip";
    std::filesystem::create_directories(Root() + "/pkg");
    // Only pkg exists beforehand, so the unpacking has to make the entry's folder dir itself.
    MakeZip(zipPath, {{"dir/b.txt", "inside"}});

    CTransferFileInfo record = UnzipRecord(zipPath);
    EXPECT_TRUE(CActionExecutor().Execute(&record));
    EXPECT_EQ(ReadFileBytes(Root() + "/pkg/dir/b.txt"), "inside");
    EXPECT_FALSE(std::filesystem::exists(zipPath));

    // Not an archive: fails, and the file stays.
    WriteFileBytes(zipPath, "not a zip");
    // The same record serves again, as it names only a path; what lies at that path has changed.
    EXPECT_FALSE(CActionExecutor().Execute(&record));
    EXPECT_TRUE(std::filesystem::exists(zipPath));

    // A FIFO in its place fails at once rather than waiting for a writer.
    std::filesystem::remove(zipPath);
    // mkfifo fails on a name that exists, which is why the text file is removed first.
    ASSERT_EQ(::mkfifo(zipPath.c_str(), 0600), 0);
    EXPECT_FALSE(CActionExecutor().Execute(&record));
    EXPECT_TRUE(std::filesystem::exists(zipPath));
}

// A link on the way to the archive that others could have planted (in a
// folder anyone may write), or one in place of a folder of an entry, leads
// neither the unpacking nor the deletion out: the action fails and the
// folder the link names is left as it was.
TEST_F(ActionExecutorTest, UnzipFollowsNoPlantedLinkOut)
{
    const std::string outside = Root() + "/outside";
    std::filesystem::create_directories(outside);
    // The archive behind the link is a valid one, so the failure below comes from the link and not
    // from a missing or broken file.
    MakeZip(outside + "/a.zip", {{"dir/b.txt", "inside"}});

    std::filesystem::create_directories(Root() + "/drop");
    // Set explicitly because the mode of a newly created folder is cut by the umask, while chmod
    // is not.
    ASSERT_EQ(::chmod((Root() + "/drop").c_str(), 0777), 0);
    // A relative link is resolved from the folder it lies in, so this one leads from drop up to
    // the root and into outside.
    std::filesystem::create_symlink("../outside", Root() + "/drop/pkg");
    CTransferFileInfo onTheWay = UnzipRecord(Root() + "/drop/pkg/a.zip");
    EXPECT_FALSE(CActionExecutor().Execute(&onTheWay));
    EXPECT_TRUE(std::filesystem::exists(outside + "/a.zip"));
    EXPECT_FALSE(std::filesystem::exists(outside + "/dir"));

    std::filesystem::create_directories(Root() + "/pkg");
    MakeZip(Root() + "/pkg/a.zip", {{"dir/b.txt", "inside"}});
    // Here the link stands where the entry's folder would go. Followed, dir/b.txt would land as
    // outside/b.txt, so that is the name checked below.
    std::filesystem::create_symlink("../outside", Root() + "/pkg/dir");
    CTransferFileInfo inTheTarget = UnzipRecord(Root() + "/pkg/a.zip");
    EXPECT_FALSE(CActionExecutor().Execute(&inTheTarget));
    EXPECT_TRUE(std::filesystem::exists(Root() + "/pkg/a.zip"));
    EXPECT_FALSE(std::filesystem::exists(outside + "/b.txt"));
}

// As root, unlink fails only on a busy name: the archive is mounted on
// itself, in a private mount namespace of a fresh run of this program.
constexpr const char* kUnzipBusyChildVar = "QVTEST_HAUL_UNZIP_BUSY_CHILD";

TEST_F(ActionExecutorTest, UnzipThatCannotDeleteTheArchiveFailsAndKeepsWhatItUnpacked)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a mount namespace";
    const std::string output = Root() + "/child.txt";
    const int status = QvTest::RunSelf("ActionExecutorChild.ArchiveMountedOnItself",
                                       std::string(kUnzipBusyChildVar) + "=1", output, {}, 120);
    const std::string text = ReadFileBytes(output);
    ASSERT_TRUE(WIFEXITED(status)) << text;
    // 77 is the status the child picks when it cannot set up its mounts, so such a machine gives a
    // skip and not a failure.
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no private mount namespace here: " << text;
    EXPECT_EQ(WEXITSTATUS(status), 0) << text;
    // A status of 0 is not enough: a run whose test was skipped, or that matched no test, also
    // ends with 0. The summary line proves that one test really passed.
    EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
}

class ActionExecutorChild : public QvTest::CLoggingTest {};

TEST_F(ActionExecutorChild, ArchiveMountedOnItself)
{
    // In an ordinary run the variable is absent and the test stops here, before it changes any
    // mounts.
    if (!std::getenv(kUnzipBusyChildVar))
        GTEST_SKIP() << "run by ActionExecutorTest.UnzipThatCannotDeleteTheArchiveFailsAndKeepsWhatItUnpacked";
    const std::string zipPath = Root() + "/pkg/a.zip";
    std::filesystem::create_directories(Root() + "/pkg");
    MakeZip(zipPath, {{"dir/b.txt", "inside"}});
    // The order matters. The new namespace comes first; then every mount in it is made private, as
    // inherited shared mounts would pass the next one back to the parent; then the archive is
    // bound onto itself, which makes its name busy. The chain stops at the first failure, so errno
    // below belongs to that call.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(zipPath.c_str(), zipPath.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        std::printf("mount namespace: %s\n", std::strerror(errno));
        // _Exit does not flush stdio, so without this the reason would be missing from the output
        // the parent prints.
        std::fflush(stdout);
        // Leaves at once, past the fixture's clean-up and the test summary, so that the parent
        // sees exactly 77.
        std::_Exit(77);
    }
    CTransferFileInfo record = UnzipRecord(zipPath);
    EXPECT_FALSE(CActionExecutor().Execute(&record));
    // Unpacking comes before deleting, so the extracted file is there although the action as a
    // whole fails.
    EXPECT_EQ(ReadFileBytes(Root() + "/pkg/dir/b.txt"), "inside");
    EXPECT_TRUE(std::filesystem::exists(zipPath));
    const std::string log = Captured();
    const std::size_t at = log.find("Unable to delete downloaded zip file:  " + zipPath + "\r\n");
    ASSERT_NE(at, std::string::npos) << log;
    // Finds the start of the line that holds the message, since the level stands there. If no
    // newline comes before it, the message is on the first line and the comparison starts at 0.
    const std::size_t line = log.rfind('\n', at);
    EXPECT_EQ(log.compare(line == std::string::npos ? 0 : line + 1, 4, "INFO"), 0) << log;
    ::umount2(zipPath.c_str(), MNT_DETACH); // the temporary folder goes whole
}

} // namespace
