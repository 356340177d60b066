// The job log "HAULJob.xml": pruning at load, entries by name, the text a
// download request writes, job ids after a restart, the rollback list and
// its path checks, damaged files and failed writes.
#include "platform/crypto/SealedBlob.h"
#include "transfers/HAULProperties.h"
#include "transfers/HaulmasterExports.h"
#include "transfers/joblog/JobLogProfile.h"
#include "transfers/tests/ClientTestSupport.h"
#include "transfers/transfer/TransferReqInfo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace HaulTest;
using QvTest::ReadFileBytes;
using QvTest::WriteFileBytes;

namespace {

// The fields are chosen for their text form in kJobIdText: the fields appear in decimal, joined by
// dashes, with an "l" after the first one. The last byte, 255, has to come out as 255, so a writer
// that took the bytes as signed or printed them in hexadecimal would fail the comparison.
const HAULJobId kJobId{4096, 10, 20, {0, 1, 2, 3, 4, 5, 6, 255}};
const wchar_t* const kJobIdText = L"4096l-10-20-0-1-2-3-4-5-6-255";

// The fixture keeps paths as UTF-8 for the file system calls, while the profile and the records
// take wide strings, so nearly every path here goes through U on its way in and through N on its
// way out to a message.
std::wstring U(const std::string& s) { return Platform::Utf8ToWide(s); }
std::string N(const std::wstring& s) { return Platform::WideToUtf8(s); }

// The plain text of a job log file, whatever form it is stored in.
std::wstring ReadLog(const std::string& path)
{
    // A read error comes back as text, so a failing comparison shows the reason. A check that some
    // text is absent would pass on such a message too, which is why it needs a partner check that
    // something else is present.
    CCryptMarkup doc;
    std::wstring text, why;
    return doc.ReadTextFile(U(path), text, &why) ? text : L"<unreadable: " + why + L">";
}

// The search restarts one character after each hit, so overlapping matches count separately. The
// patterns used here, such as "<Job ", cannot overlap themselves; the trailing space keeps longer
// element names out of the count.
size_t CountOf(const std::wstring& text, const std::wstring& what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::wstring::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

// Lists the damaged logs that were moved aside. rfind with start position 0 can match only at the
// beginning, so it is a prefix test. The folder must exist, since the iterator throws otherwise,
// and the order of the result is not defined.
std::vector<std::string> AsideFiles(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().filename().string().rfind("HAULJob.xml.bad-", 0) == 0)
            names.push_back(e.path().string());
    return names;
}

// Tests use two kinds of log on the same file: their own CJobLogProfile objects opened on m_log,
// and the process's Instance, which requests and ClearJobLog write through. Each object has its
// own document and version counter, so write ordering holds within one object only. After one of
// them has written, open a new object to see the change instead of relying on one loaded earlier.
class JobLogTest : public CStagedClientTest {
protected:
    void SetUp() override
    {
        // The base comes first because the lines below need the root folder and the client. The
        // path put together in m_log has to equal the one the process's log takes from the
        // properties, or the tests would read a file that no request writes.
        CStagedClientTest::SetUp();
        m_cfg = Root() + "/data/Cfg";
        m_log = m_cfg + "/HAULJob.xml";
        // This value returns as NewMFCRC in the entry that a request saves.
        m_client->SetNewManifestCRC(L"newcrc");
    }

    // A download request (kind 3) over `n` files of "bin/", none staged.
    std::unique_ptr<CTransferReqInfo> Request(int n, int staged = 0, bool withClient = true)
    {
        // Each record gets values derived from its index, so two calls with the same arguments
        // describe the same files. The restart test needs this: a second request must produce
        // children with the same hash values as the first.
        auto map = std::make_unique<TransferFileMap>();
        for (int i = 0; i < n; ++i) {
            auto record = std::make_unique<CTransferFileInfo>();
            const std::wstring name = L"f" + std::to_wstring(i) + L".bin";
            record->m_strSrc = L"http://srv/files/" + name;
            // The folder strings end in a slash, so names are appended directly; a folder without
            // one would give wrong paths throughout the tests.
            record->m_strDst = U(m_stage) + name;
            record->m_strCrc = L"crc" + std::to_wstring(i);
            record->m_strTarget = U(m_prod) + L"bin/" + name;
            record->m_strRelTarget = L"bin/" + name;
            // The first `staged` records count as already downloaded. With n = 3 and staged = 3
            // every record is, and the request then has no children at all.
            record->m_bStaged = i < staged;
            // std::move is only a cast here. The pointer leaves `record` inside emplace, after
            // GetKey has returned, so the order in which the arguments are evaluated does not
            // matter.
            map->emplace(record->GetKey(), std::move(record));
        }
        auto request = std::make_unique<CTransferReqInfo>(withClient ? m_client : nullptr);
        request->SetTransferFileMap(std::move(map));
        return request;
    }

    std::string m_cfg, m_log;
};

// ---- pruning at load -------------------------------------------------------------

TEST_F(JobLogTest, LoadKeepsSevenDaysAndEntriesWhoseTimeStampIsNoDate)
{
    const QVN::CQvnTime now(2024, 5, 20, 12, 0, 0);
    // A fixed `now` makes the boundary exact. An age of 604800 gives 2024-05-13 12:00:00, which is
    // still kept; one second more gives 11:59:59 and is removed. A negative age gives a stamp in
    // the future.
    auto stamp = [&](int64_t age) { return CHAULUtils::FormatTimeStamp(now - QVN::CQvnTimeDuration(age)); };
    // Only an entry known to be too old may go. Stamps that cannot be turned into a date, whether
    // a thirteenth month, 30 February, a word or nothing, prove no age, so those entries stay.
    struct Entry {
        std::wstring name, stamp;
        bool kept;
    } entries[] = {
        {L"exactly", stamp(604800), true},
        {L"older", stamp(604801), false},
        {L"fresh", stamp(10), true},
        {L"future", stamp(-3600), true},
        {L"month13", L"2024-13-01T00:00:00", true},
        {L"feb30", L"2024-02-30T00:00:00", true},
        {L"words", L"yesterday", true},
        {L"none", L"", true},
    };
    std::wstring doc = L"<HAUL>\n";
    for (const Entry& e : entries)
        doc += L"<Manifest Name=\"" + e.name + L"\"  TimeStamp=\"" + e.stamp + L"\"  >\n</Manifest>\n";
    doc += L"</HAUL>\n";
    std::filesystem::create_directories(m_cfg);
    // The log is put down as plain XML, which the loader accepts as well as the encrypted form.
    // The check on the first five bytes further down then shows that the write after pruning
    // changed it to the encrypted form.
    WriteFileBytes(m_log, N(doc));

    CJobLogProfile log(U(m_log), now);
    for (const Entry& e : entries)
        EXPECT_EQ(log.FindManifestEntry(e.name), e.kept) << N(e.name);
    EXPECT_NE(Logged().find("job log entry kept, its time stamp is not a date: month13"), std::string::npos);
    EXPECT_NE(Logged().find("\tRemoving the current job log entry"), std::string::npos);

    // The pruned log was written back; a second load finds nothing to remove.
    const std::wstring written = ReadLog(m_log);
    EXPECT_EQ(written.find(L"older"), std::wstring::npos);
    EXPECT_NE(written.find(L"exactly"), std::wstring::npos);
    EXPECT_NE(ReadFileBytes(m_log).substr(0, 5), "<HAUL") << "stored encrypted";
    CJobLogProfile again(U(m_log), now);
    EXPECT_TRUE(again.FindManifestEntry(L"month13"));
}

// ---- entries by name ---------------------------------------------------------------

TEST_F(JobLogTest, EntriesAreReplacedByNameWithoutRegardToCaseAndClearLeavesABareRoot)
{
    CJobLogProfile log(U(m_log));
    const std::wstring first = L"<Manifest Name=\"Alpha\"  >\n</Manifest>\n";
    ASSERT_TRUE(log.SaveManifestEntry(L"Alpha", first));
    EXPECT_EQ(ReadLog(m_log), L"<HAUL>\n" + first + L"</HAUL>\n") << "a new log holds only the entry";

    ASSERT_TRUE(log.SaveManifestEntry(L"beta", L"<Manifest Name=\"beta\"  >\n</Manifest>\n"));
    ASSERT_TRUE(log.SaveManifestEntry(L"ALPHA", L"<Manifest Name=\"ALPHA\" Version=\"2\" >\n</Manifest>\n"));
    // A second object reads the file afresh, so the checks below are about what reached the disk
    // and not about the document still held by `log`.
    CJobLogProfile reloaded(U(m_log));
    ASSERT_TRUE(reloaded.FindManifestEntry(L"alpha"));
    const std::wstring text = reloaded.GetDoc();
    // Three saves leave two entries, because "ALPHA" replaced "Alpha". The Version attribute,
    // which only the later text has, shows that the newer one won.
    EXPECT_EQ(CountOf(text, L"<Manifest "), 2u) << N(text);
    EXPECT_NE(text.find(L"Version=\"2\""), std::wstring::npos);
    EXPECT_TRUE(reloaded.FindManifestEntry(L"BETA"));

    EXPECT_FALSE(log.SaveManifestEntry(L"x", L"<Job/>")) << "only a Manifest element is an entry";
    EXPECT_FALSE(log.SaveManifestEntry(L"x", L"<Manifest Name=\"x\">")) << "nor text that does not parse";

    ASSERT_TRUE(log.Clear());
    EXPECT_EQ(ReadLog(m_log), L"<HAUL>\n</HAUL>\n");
    // Equal text alone would not show that the result can be used, so it is parsed again: the root
    // must be found and must have no child.
    CMarkup cleared(ReadLog(m_log));
    ASSERT_TRUE(cleared.FindElem(L"HAUL"));
    EXPECT_FALSE(cleared.FindChildElem());

    // The export empties the process's log (the one of the data folder).
    auto request = Request(1);
    request->SaveJobLog();
    EXPECT_NE(ReadLog(m_log).find(L"<Job"), std::wstring::npos);
    // The export reports success as 1 and failure as 0; the failure side is checked in the tests
    // on failed writes and relative paths.
    EXPECT_EQ(ClearJobLog(), 1);
    EXPECT_EQ(ReadLog(m_log), L"<HAUL>\n</HAUL>\n");
}

// ---- what a download request writes ------------------------------------------------

TEST_F(JobLogTest, SaveJobLogWritesTheEntryCharacterForCharacter)
{
    auto request = Request(1);
    ASSERT_EQ(request->Children().size(), 1u);
    CTransferReqInfo& child = *request->Children().front();
    child.SetJobGuid(kJobId);
    child.SetStatus(TRANSFER_PENDING);
    request->SaveJobLog();

    const std::wstring text = ReadLog(m_log);
    // The time stamp is the one part that cannot be known beforehand, so it is cut out of the text
    // and put into the expected string. The searched text is 11 characters long, hence at + 11,
    // and a stamp such as 2024-05-20T12:00:00 has 19 characters.
    const size_t at = text.find(L"TimeStamp=\"");
    ASSERT_NE(at, std::wstring::npos) << N(text);
    const std::wstring stamp = text.substr(at + 11, 19);
    const auto written = CHAULUtils::ParseTimeStamp(stamp);
    ASSERT_TRUE(written);
    // The stamp is local time, so it is compared with the local clock; five seconds allow for a
    // slow run between writing and checking.
    EXPECT_LE(std::abs((QVN::CQvnTime::GetLocalTime() - *written).GetTotalSeconds()), 5);

    const std::wstring stage = U(m_stage), prod = U(m_prod);
    // Attribute order, the double spaces and the line ends all count here, so a change in any part
    // of the writer shows up, even one that an XML parser would not notice.
    const std::wstring expected = L"<HAUL>\n"
                                  L"<Manifest Name=\"" +
                                  stage + L"NewManifest.xml\"  OldMFName=\"" + prod +
                                  L"Manifest.xml\"  "
                                  L"NewMFCRC=\"newcrc\"  Rollback=\"false\"  Version=\"1.0.0.0\"  TimeStamp=\"" +
                                  stamp +
                                  L"\"  >\n"
                                  L"<Job HashValue=\"" +
                                  child.HashValue() + L"\"  JobId=\"" + kJobIdText +
                                  L"\"  Status=\"TRANSFER_PENDING\"  >\n"
                                  L"<File Src=\"http://srv/files/f0.bin\"  Dst=\"" +
                                  stage + L"f0.bin\"  Crc=\"crc0\"  Target=\"" + prod +
                                  L"bin/f0.bin\"  RelTarget=\"bin/f0.bin\"  >\n</File>\n"
                                  L"</Job>\n"
                                  L"</Manifest>\n"
                                  L"</HAUL>\n";
    EXPECT_EQ(text, expected);
    EXPECT_EQ(m_client->ManifestVersionOr(L""), L"1.0.0.0");
}

TEST_F(JobLogTest, OneJobPerChildAndNoneForStagedRecords)
{
    auto three = Request(3);
    three->SaveJobLog();
    CJobLogProfile log(U(m_log));
    ASSERT_TRUE(log.FindManifestEntry(U(m_stage) + L"NewManifest.xml"));
    const std::wstring text = log.GetDoc();
    EXPECT_EQ(Logged().find("ERROR"), std::string::npos) << Logged();
    EXPECT_EQ(CountOf(text, L"<Job "), 3u);
    EXPECT_EQ(CountOf(text, L"<File "), 3u);

    // With every record staged there are no children, and so no jobs. The entry is still written,
    // and it replaces the earlier one with its three jobs because both requests have the same
    // name.
    auto staged = Request(3, 3);
    EXPECT_TRUE(staged->Children().empty());
    staged->SaveJobLog(); // same name: replaces the entry
    const std::wstring after = ReadLog(m_log);
    EXPECT_EQ(CountOf(after, L"<Manifest "), 1u);
    EXPECT_EQ(CountOf(after, L"<Job "), 0u);
}

// A child's status as its Job entry shows it, after the given SetStatus calls.
TEST_F(JobLogTest, StatusesAsWrittenAndTheScriptReSave)
{
    // This is the path that Request gives record 0 as its destination, so the bytes written here
    // stand for the finished download.
    const std::string script = m_stage + "f0.bin";
    // The damaged script holds NUL bytes, so its header is built with an explicit length of 8;
    // without it the string would end after the sixth byte. A script that cannot be stored
    // encrypted turns a success into a failure, while a failure reported after a success leaves
    // the success in place.
    struct Case {
        const char* what;
        std::vector<int> statuses;
        std::string fileBytes; // the staged download
        bool script;
        const wchar_t* written;
    } cases[] = {
        {"success", {TRANSFER_SUCCESS}, "x", false, L"TRANSFER_SUCCESS"},
        {"failure after success keeps 1", {TRANSFER_SUCCESS, TRANSFER_FAILED}, "x", false, L"TRANSFER_SUCCESS"},
        {"cancelled", {TRANSFER_CANCELLED}, "x", false, L"TRANSFER_CANCELLED"},
        {"script re-saved encrypted", {TRANSFER_SUCCESS}, "<a/>", true, L"TRANSFER_SUCCESS"},
        {"script that cannot be re-saved", {TRANSFER_SUCCESS}, std::string("QVXML\x01\0\0", 8) + "garbage bytes", true,
         L"TRANSFER_FAILED"},
        {"never run", {}, "x", false, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Written again in each round, because a successful script case replaces the file with its
        // encrypted form.
        WriteFileBytes(script, c.fileBytes);
        auto request = Request(1);
        CTransferReqInfo& child = *request->Children().front();
        child.FirstRecord()->m_bScript = c.script;
        // The status is set on the parent, while the check below looks at the child's Job element,
        // so this also covers the way the parent passes a status down.
        for (int status : c.statuses)
            request->SetStatus(status);
        request->SaveJobLog();
        EXPECT_NE(ReadLog(m_log).find(std::wstring(L"Status=\"") + c.written + L"\""), std::wstring::npos);
        // The raw bytes must differ from the plain script, yet reading them back must give the
        // same text: the file was converted and its content kept.
        if (c.script && std::wstring(c.written) == L"TRANSFER_SUCCESS") {
            EXPECT_NE(ReadFileBytes(script), "<a/>") << "stored encrypted";
            EXPECT_EQ(ReadLog(script), L"<a/>");
        }
    }
    EXPECT_NE(Logged().find("error during encrption for file: " + script), std::string::npos);
}

TEST_F(JobLogTest, ValuesWithMarkupCharactersRoundTrip)
{
    auto request = Request(1);
    CTransferReqInfo& child = *request->Children().front();
    CTransferFileInfo& record = *child.FirstRecord();
    record.m_strSrc = L"http://srv/get?a=1&b=<2>";
    record.m_strTarget = U(m_prod) + L"bin/it's \"quoted\".bin";
    record.m_strRelTarget = L"bin/it's \"quoted\".bin";
    record.m_strCrc = L"tab\there";
    child.SetJobGuid(kJobId);
    // Success is needed for the rollback list further down, which stops at a job in any other
    // state. For the same reason the target lies below the production folder, as a path outside
    // would be refused.
    child.SetStatus(TRANSFER_SUCCESS);
    request->SaveJobLog();
    EXPECT_NE(ReadLog(m_log).find(L"a=1&amp;b=&lt;2&gt;"), std::wstring::npos);

    // A fresh process reads it all back: the entry, the job and the file.
    CJobLogProfile log(U(m_log));
    ASSERT_TRUE(log.FindManifestEntry(U(m_stage) + L"NewManifest.xml"));
    // GetDoc returns the text, which is parsed into a separate document. The lookup by absolute
    // path therefore does not depend on where the profile's own document is positioned.
    CMarkup doc(log.GetDoc());
    ASSERT_TRUE(doc.FindElem(L"/HAUL/Manifest/Job/File"));
    EXPECT_EQ(doc.GetAttrib(L"Src"), record.m_strSrc);
    EXPECT_EQ(doc.GetAttrib(L"Target"), record.m_strTarget);
    EXPECT_EQ(doc.GetAttrib(L"Crc"), record.m_strCrc);

    TransferFileMap list;
    ASSERT_TRUE(CJobLogProfile::Instance().GetRollbackList(*request, list));
    ASSERT_EQ(list.count(record.m_strTarget), 1u);
    // The count is asserted first because the index operator would add a missing key with an empty
    // pointer, which would then be dereferenced.
    EXPECT_EQ(list[record.m_strTarget]->m_strRelTarget, record.m_strRelTarget);

    EXPECT_EQ(CJobLogProfile::EscapeValue(L"plain/path-1.0 x"), L"plain/path-1.0 x");
    // The length is passed so that the NUL is part of the input. The expected literal is split
    // because "b" is a hexadecimal digit and would otherwise be read as part of the escape before
    // it.
    EXPECT_EQ(CJobLogProfile::EscapeValue(std::wstring(L"a\0b", 3)), L"a\xFFFD" L"b");
}

// ---- after a restart ----------------------------------------------------------------

TEST_F(JobLogTest, SyncGivesBackTheIdsOfUnfinishedJobsOnly)
{
    auto request = Request(1);
    EXPECT_FALSE(request->SyncWithJobLog()) << "no entry yet";
    EXPECT_NE(Logged().find("couldn't find any match at job log for :"), std::string::npos);
    // A Job in the log is matched to a child by this hash. It is taken from one request and put
    // into the entry, then has to match the child of another request made from the same values.
    const std::wstring hash = request->Children().front()->HashValue();

    // Only TRANSFER_SUCCESS counts as finished. An empty or unknown status is treated like an
    // unfinished job, so its id comes back. An id that is empty or does not parse restores
    // nothing, but the sync still returns true because the entry was found.
    struct Case {
        const wchar_t* status;
        const wchar_t* jobId;
        bool restored;
    } cases[] = {
        {L"TRANSFER_SUCCESS", kJobIdText, false},
        {L"TRANSFER_FAILED", kJobIdText, true},
        {L"TRANSFER_CANCELLED", kJobIdText, true},
        {L"TRANSFER_PENDING", kJobIdText, true},
        {L"", kJobIdText, true},
        {L"odd", kJobIdText, true},
        {L"TRANSFER_PENDING", L"", false},
        {L"TRANSFER_PENDING", L"not an id", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(N(c.status) + " " + N(c.jobId));
        const std::wstring entry = L"<Manifest Name=\"" + request->GetName() + L"\" >\n<Job HashValue=\"" + hash +
                                   L"\" JobId=\"" + c.jobId + L"\" Status=\"" + c.status + L"\" >\n</Job>\n</Manifest>\n";
        ASSERT_TRUE(CJobLogProfile::Instance().SaveManifestEntry(request->GetName(), entry));
        auto fresh = Request(1); // as after a restart: no ids yet
        ASSERT_TRUE(fresh->SyncWithJobLog());
        CTransferReqInfo& child = *fresh->Children().front();
        EXPECT_EQ(child.JobGuid() != nullptr, c.restored);
        if (c.restored) {
            EXPECT_TRUE(*child.JobGuid() == kJobId);
        }
    }
    CTransferReqInfo orphan(nullptr);
    EXPECT_FALSE(orphan.SyncWithJobLog());
    EXPECT_NE(Logged().find("Transferclient is empty, which is not allowed"), std::string::npos);
}

// ---- the rollback list ------------------------------------------------------------

TEST_F(JobLogTest, RollbackListStopsAtAFailedJobAndRefusesPathsOutsideTheFolders)
{
    const std::wstring prod = U(m_prod), name = U(m_stage) + L"NewManifest.xml";
    // RelTarget is made from the last part of the target, so it looks harmless even when the
    // target is not: "/etc/shadow" gets "bin/shadow". The refusal must therefore come from
    // checking Target itself.
    auto entry = [&](const std::wstring& oldManifest, const std::vector<std::pair<std::wstring, std::wstring>>& jobs) {
        std::wstring text = L"<Manifest Name=\"" + name + L"\" OldMFName=\"" + oldManifest + L"\" >\n";
        for (const auto& [status, target] : jobs)
            text += L"<Job Status=\"" + status + L"\" >\n<File Target=\"" + target + L"\" RelTarget=\"bin/" +
                    target.substr(target.find_last_of(L'/') + 1) + L"\" >\n</File>\n</Job>\n";
        return text + L"</Manifest>\n";
    };
    const std::wstring manifest = prod + L"Manifest.xml", a = prod + L"bin/a", b = prod + L"bin/b";
    // The targets column shows that a false result can leave records in the map. In "second
    // failed" the manifest and a are added before b's status ends the walk, so a caller must test
    // the result before using the map. Spelling is forgiven for the manifest only, whose record
    // takes the client's own path; a job's target must already be in its plain form.
    struct Case {
        const char* what;
        std::wstring entry;
        bool result;
        std::vector<std::wstring> targets; // in the map afterwards
    } cases[] = {
        {"all succeeded", entry(manifest, {{L"TRANSFER_SUCCESS", a}, {L"TRANSFER_SUCCESS", b}}), true, {manifest, a, b}},
        {"second failed", entry(manifest, {{L"TRANSFER_SUCCESS", a}, {L"TRANSFER_FAILED", b}}), false, {manifest, a}},
        {"first pending", entry(manifest, {{L"TRANSFER_PENDING", a}}), false, {manifest}},
        {"a target outside the target folders", entry(manifest, {{L"TRANSFER_SUCCESS", a}, {L"TRANSFER_SUCCESS", L"/etc/shadow"}}),
         false, {manifest, a}},
        {"a target climbing out", entry(manifest, {{L"TRANSFER_SUCCESS", prod + L"bin/../../x"}}), false, {manifest}},
        {"another manifest", entry(L"/etc/passwd", {{L"TRANSFER_SUCCESS", a}}), false, {}},
        // Spelled otherwise, the manifest is still the client's own path.
        {"the manifest with a doubled slash", entry(prod + L"/Manifest.xml", {{L"TRANSFER_SUCCESS", a}}), true, {manifest, a}},
        {"the manifest with a backslash", entry(prod.substr(0, prod.size() - 1) + L"\\Manifest.xml", {{L"TRANSFER_SUCCESS", a}}),
         true, {manifest, a}},
        // On Linux a backslash is part of a name: such a target is no file of ours.
        {"a target with a backslash", entry(manifest, {{L"TRANSFER_SUCCESS", prod + L"bin\\a"}}), false, {manifest}},
        {"a target with a doubled slash", entry(manifest, {{L"TRANSFER_SUCCESS", prod + L"bin//a"}}), false, {manifest}},
    };
    // One request serves all cases, because the list is built from the entry stored under its name
    // and not from its own records: f0.bin appears in none of the results.
    auto request = Request(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(CJobLogProfile::Instance().SaveManifestEntry(name, c.entry));
        TransferFileMap list;
        EXPECT_EQ(request->LoadTnsferFLFmJobLog(list), c.result);
        std::vector<std::wstring> targets;
        for (const auto& [key, record] : list)
            targets.push_back(record->m_strTarget);
        // Both sides are sorted, so the table can list targets in the order they are read,
        // whatever order the map gives.
        std::sort(targets.begin(), targets.end());
        std::vector<std::wstring> expected = c.targets;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(targets, expected);
        for (const auto& [key, record] : list)
            EXPECT_EQ(key, record->m_strTarget);
        if (list.count(manifest)) {
            // The entry gives no relative path for the manifest, only OldMFName, so this value has
            // to be filled in while the list is built.
            EXPECT_EQ(list[manifest]->m_strRelTarget, L"Manifest.xml");
        }
    }
    EXPECT_NE(Logged().find("Last transfer is failed, couldn't get the right rollback list from job log"), std::string::npos);
    EXPECT_NE(Logged().find("job log rollback record refused, its path lies outside the agent's folders: /etc/shadow"),
              std::string::npos);

    TransferFileMap none;
    ASSERT_TRUE(CJobLogProfile::Instance().Clear());
    EXPECT_FALSE(request->LoadTnsferFLFmJobLog(none));
    EXPECT_TRUE(none.empty());
}

TEST_F(JobLogTest, TopAttributesOfTheRequestsEntry)
{
    auto request = Request(1);
    // The starting value shows that a failed lookup leaves the caller's string alone. The failed
    // update before it also shows that setting an attribute does not create an entry.
    std::wstring value = L"untouched";
    EXPECT_FALSE(request->UpdateTopAttribute(L"Rollback", L"true"));
    EXPECT_FALSE(request->GetTopAttribute(L"Rollback", value));
    EXPECT_EQ(value, L"untouched");
    request->SaveJobLog();
    ASSERT_TRUE(request->GetTopAttribute(L"Rollback", value));
    EXPECT_EQ(value, L"false");
    ASSERT_TRUE(request->UpdateTopAttribute(L"Rollback", L"true"));
    // Read from disk by a new object, which proves that the update was committed and not only made
    // in memory.
    CJobLogProfile reloaded(U(m_log));
    ASSERT_TRUE(reloaded.FindManifestEntry(request->GetName()));
    CMarkup doc(reloaded.GetDoc());
    ASSERT_TRUE(doc.FindElem(L"/HAUL/Manifest"));
    EXPECT_EQ(doc.GetAttrib(L"Rollback"), L"true");

    // A rewrite of the entry (the next download of the request) keeps a
    // mark its text does not name, and takes the ones it does.
    ASSERT_TRUE(request->UpdateTopAttribute(L"RollbackList", L"unusable"));
    request->SaveJobLog();
    ASSERT_TRUE(request->GetTopAttribute(L"RollbackList", value));
    EXPECT_EQ(value, L"unusable");
    ASSERT_TRUE(request->GetTopAttribute(L"Rollback", value));
    EXPECT_EQ(value, L"false");
    CJobLogProfile again(U(m_log));
    ASSERT_TRUE(again.FindManifestEntry(request->GetName()));
    EXPECT_NE(again.GetDoc().find(L"RollbackList=\"unusable\""), std::wstring::npos) << N(again.GetDoc());
}

// ---- damaged files and failed writes ------------------------------------------------

TEST_F(JobLogTest, ADamagedLogIsMovedAsideAndNeverWrittenOver)
{
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"undecryptable", std::string("QVXML\x01\0\0", 8) + std::string(40, 'z')},
        {"not XML", "<HAUL><Manifest Name=\"a\""},
        {"another root", "<Other/>"},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The folder is emptied so that exactly one moved file can be found in each round; those
        // of earlier rounds would be counted too.
        std::filesystem::remove_all(m_cfg);
        std::filesystem::create_directories(m_cfg);
        WriteFileBytes(m_log, c.bytes);
        CJobLogProfile log(U(m_log));
        // Looked up before the log is used in any way, so the move must have happened while the
        // object was being constructed. A file of zero length counts as damaged as well, unlike a
        // missing one, which is simply a new log.
        const auto aside = AsideFiles(m_cfg);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(ReadFileBytes(aside[0]), c.bytes);
        EXPECT_FALSE(log.FindManifestEntry(L"a"));
        ASSERT_TRUE(log.SaveManifestEntry(L"b", L"<Manifest Name=\"b\" >\n</Manifest>\n"));
        EXPECT_EQ(ReadFileBytes(aside[0]), c.bytes) << "the damaged file is kept";
        EXPECT_TRUE(CJobLogProfile(U(m_log)).FindManifestEntry(L"b"));
    }
    EXPECT_NE(Logged().find("job log file unreadable ("), std::string::npos);
}

TEST_F(JobLogTest, AFailedWriteIsReported)
{
    CJobLogProfile log(U(m_log));
    std::filesystem::create_directories(Root() + "/data");
    // With a plain file in the place of the folder, no file can be created below it, so every
    // write has to fail, whichever call starts it.
    WriteFileBytes(m_cfg, "a file where the folder should be");
    EXPECT_FALSE(log.SaveManifestEntry(L"a", L"<Manifest Name=\"a\" >\n</Manifest>\n"));
    EXPECT_FALSE(log.Clear());
    EXPECT_FALSE(log.DoCommitJobLog());
    EXPECT_EQ(ClearJobLog(), 0);

    // The log itself a folder: the rename fails, and nothing inside is touched.
    std::filesystem::remove(m_cfg);
    std::filesystem::create_directories(m_log + "/inside");
    EXPECT_FALSE(log.Clear());
    EXPECT_TRUE(std::filesystem::is_directory(m_log + "/inside"));

    // The outcome of SaveJobLog is not returned to the caller here, so the failure can be seen
    // only in the messages: one from the request and one from the write.
    auto request = Request(1);
    request->SaveJobLog();
    EXPECT_NE(Logged().find("job log entry not saved for :"), std::string::npos);
    EXPECT_NE(Logged().find("job log could not be written: "), std::string::npos);
}

TEST_F(JobLogTest, ALogThatCannotBeReadNowIsKeptAndReadAgainOnNextUse)
{
    ASSERT_TRUE(CJobLogProfile(U(m_log)).SaveManifestEntry(L"a", L"<Manifest Name=\"a\" >\n</Manifest>\n"));
    const std::string bytes = ReadFileBytes(m_log);
    const std::string key = Platform::MachineKeyPath();
    ASSERT_EQ(0, ::chmod(key.c_str(), 0644)); // a key others may read is refused: no decryption now

    CJobLogProfile log(U(m_log));
    EXPECT_TRUE(AsideFiles(m_cfg).empty()) << "a good log is not moved aside";
    // The entry is in the file but cannot be decrypted for now, so it is reported as not found.
    // The save after it has to fail too: writing a document without "a" over the file would lose
    // that entry for good.
    EXPECT_FALSE(log.FindManifestEntry(L"a"));
    EXPECT_FALSE(log.SaveManifestEntry(L"b", L"<Manifest Name=\"b\" >\n</Manifest>\n"));
    EXPECT_FALSE(log.Clear());
    EXPECT_EQ(ReadFileBytes(m_log), bytes) << "nor written over";
    EXPECT_NE(Logged().find("job log file could not be read ("), std::string::npos);

    ASSERT_EQ(0, ::chmod(key.c_str(), 0600));
    // The same object now succeeds without being made again, because a use after a failed read
    // tries the file once more. The save that follows must then keep "a" next to "b".
    EXPECT_TRUE(log.FindManifestEntry(L"a"));
    ASSERT_TRUE(log.SaveManifestEntry(L"b", L"<Manifest Name=\"b\" >\n</Manifest>\n"));
    CJobLogProfile reloaded(U(m_log));
    EXPECT_TRUE(reloaded.FindManifestEntry(L"a"));
    EXPECT_TRUE(reloaded.FindManifestEntry(L"b"));
}

TEST_F(JobLogTest, ADamagedLogThatCouldNotBeMovedNoLongerBlocksOnceItIsGone)
{
    // A name so long that the aside name does not fit: the move fails.
    const std::string log = Root() + "/" + std::string(240, 'j');
    // The name itself, 240 bytes, is within the usual limit of 255, so the file can be created.
    // Adding ".bad-" makes 245 and leaves only 10 for the time, which is too little, so the rename
    // fails.
    WriteFileBytes(log, "<HAUL><Manifest");
    CJobLogProfile profile(U(log));
    EXPECT_FALSE(profile.SaveManifestEntry(L"a", L"<Manifest Name=\"a\" >\n</Manifest>\n"));
    EXPECT_EQ(ReadFileBytes(log), "<HAUL><Manifest");
    EXPECT_NE(Logged().find("could not be moved aside"), std::string::npos);

    // Taking the file away removes the reason for refusing writes. The same object has to notice
    // this at its next use, with no restart or reload.
    std::filesystem::remove(log);
    ASSERT_TRUE(profile.SaveManifestEntry(L"a", L"<Manifest Name=\"a\" >\n</Manifest>\n"));
    EXPECT_TRUE(CJobLogProfile(U(log)).FindManifestEntry(L"a"));
}

TEST_F(JobLogTest, ARelativeOrEmptyPathIsNeitherReadNorWritten)
{
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // The root becomes the working folder so that a relative path used by mistake would create
    // something there, where the two exists checks can find it.
    ASSERT_EQ(0, ::chdir(Root().c_str()));
    for (const wchar_t* path : {L"Cfg/HAULJob.xml", L""}) {
        SCOPED_TRACE(N(path));
        CJobLogProfile log(path);
        EXPECT_FALSE(log.SaveManifestEntry(L"a", L"<Manifest Name=\"a\" >\n</Manifest>\n"));
        EXPECT_FALSE(log.Clear());
    }
    // The process's log before a data folder is set.
    CHAULProperties::Instance().SetGlobalDataDir(L"rel");
    EXPECT_EQ(ClearJobLog(), 0);
    // The properties belong to the whole process, so the absolute folder is set again before the
    // test ends.
    CHAULProperties::Instance().SetGlobalDataDir(U(Root() + "/data/"));
    EXPECT_FALSE(std::filesystem::exists(Root() + "/Cfg"));
    EXPECT_FALSE(std::filesystem::exists(Root() + "/rel"));
    // The working folder is shared by the whole process and must be restored. The checks since the
    // change use EXPECT, which carries on after a failure, so this line is still reached.
    ASSERT_EQ(0, ::chdir(cwd));
    EXPECT_NE(Logged().find("job log not written, its path is not absolute (no data folder set): "), std::string::npos);
}

// ---- threads --------------------------------------------------------------------------

// The update cycle and the transfer thread ask one request for its name at
// once, with and without a client (a name made of the records).
TEST_F(JobLogTest, TheNameIsAskedFromTwoThreadsAtOnce)
{
    auto withClient = Request(1);
    EXPECT_EQ(withClient->GetName(), U(m_stage) + L"NewManifest.xml");
    for (int round = 0; round < 100; ++round) {
        // A new request in each round means that both threads ask for a name nobody has asked for
        // yet. It also owns the child used below, and lives until both threads are joined.
        auto parent = Request(1, 0, false);
        CTransferReqInfo* request = parent->Children().front();
        std::atomic<int> ready{0};
        std::wstring names[2];
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t)
            threads.emplace_back([&, t] {
                ++ready;
                // Each thread counts itself in and then spins until the other has done so too.
                // Without this the first could finish before the second starts, and the calls
                // would hardly ever overlap.
                while (ready.load() < 2) {
                }
                // Each thread writes only its own element, and the array is read after the joins,
                // so it needs no lock.
                names[t] = request->GetName();
                withClient->GetName();
            });
        for (auto& thread : threads)
            thread.join();
        const std::wstring expected = L"-http://srv/files/f0.bin-" + U(m_stage) + L"f0.bin--crc0";
        // The assertions come after the joins because a failing one returns at once, and
        // destroying a thread that is still joinable ends the process.
        ASSERT_EQ(names[0], expected) << round;
        ASSERT_EQ(names[1], expected) << round;
    }
}

TEST_F(JobLogTest, ThreadsSaveAndReadTheProcesssLogTogether)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 10; ++i) {
                // i % 3 gives each thread three names that it saves again and again, so ten rounds
                // both add and replace entries. Four threads leave twelve entries in the end.
                const std::wstring name = L"t" + std::to_wstring(t) + L"-" + std::to_wstring(i % 3);
                CJobLogProfile::Instance().SaveManifestEntry(name, L"<Manifest Name=\"" + name + L"\" >\n</Manifest>\n");
                // The lookup moves the position in the one shared document, so another thread may
                // move it again as soon as the call returns. Only the call itself is exercised
                // here.
                CJobLogProfile::Instance().FindManifestEntry(name);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    CJobLogProfile log(U(m_log));
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(log.FindManifestEntry(L"T" + std::to_wstring(t) + L"-" + std::to_wstring(i)));
    // Files are written outside the document lock: an older snapshot must
    // never land after a newer one.
    EXPECT_EQ(ReadLog(m_log), CJobLogProfile::Instance().GetDoc());
}

} // namespace
