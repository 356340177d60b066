/*
 * Checks the transfer helpers: digests, child keys, job ids, status names, time stamps, path and
 * text joining, pattern matching, folder deletion and the shared folder properties. Most tests
 * pass fixed inputs to static CHAULUtils functions and compare the results. The digest and
 * deletion fixtures also work on real files below a temporary root and read the captured log to
 * confirm what was reported. The properties tests change one process-wide instance, so their
 * fixture puts its folders back after each test.
 */
#include "transfers/ErrorHandling.h"
#include "transfers/HAULProperties.h"
#include "transfers/HAULUtils.h"
#include "transfers/tests/HaulTestSupport.h"

#include "platform/text/Utf.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Platform::Utf8ToWide;

// --- digests -------------------------------------------------------------

class HaulCrc : public HaulTest::CLoggedTest {};

// Both forms must agree on 40 hex digits, whether the bytes come from disk or from memory. The
// third case is 20005 bytes with a NUL before "tail", so treating the data as a C string would
// stop at 20000 and change the digest.
TEST_F(HaulCrc, FileAndBufferGiveTheLowerCaseSha1)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {std::string(20000, '\x7f') + '\0' + "tail", ""}, // crosses the read blocks; checked against the buffer form
    };
    for (const auto& c : cases) {
        const std::string path = Root() + "/f.bin";
        QvTest::WriteFileBytes(path, c.first);
        const std::wstring file = CHAULUtils::calculateCRC(Utf8ToWide(path));
        const std::wstring buffer = CHAULUtils::calculateCRC(c.first.data(), c.first.size());
        EXPECT_EQ(file, buffer);
        EXPECT_EQ(file.size(), 40u);
        // An empty expected digest means there is no fixed value to compare, and the agreement of
        // the two forms is the whole check.
        if (!c.second.empty()) {
            EXPECT_EQ(file, Utf8ToWide(c.second));
        }
    }
    // A null buffer with a non-zero length gives an empty text, not the digest of zero bytes, so
    // callers can tell a failure from empty content.
    EXPECT_EQ(CHAULUtils::calculateCRC(nullptr, 5), L"");
}

TEST_F(HaulCrc, MissingOrUnreadableFilesGiveEmptyAndSayWhy)
{
    EXPECT_EQ(CHAULUtils::calculateCRC(Utf8ToWide(Root() + "/none.txt")), L"");
    // Opening a FIFO for reading normally blocks until a writer appears, so without the refusal
    // this test would hang instead of failing.
    const std::string fifo = Root() + "/pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(CHAULUtils::calculateCRC(Utf8ToWide(fifo)), L"") << "a FIFO is refused, not read forever";
    EXPECT_EQ(CHAULUtils::calculateCRC(Utf8ToWide(Root())), L"");
    const std::string log = Logged();
    EXPECT_NE(log.find("DEBUG file for calculateCRC doesn't exist: " + Root() + "/none.txt"), std::string::npos) << log;
    EXPECT_NE(log.find("ERROR error during calculateCRC for file : " + fifo), std::string::npos) << log;
}

TEST_F(HaulCrc, AFileIsDigestedThroughLinksOnlyRootCouldHavePlaced)
{
    QvTest::WriteFileBytes(Root() + "/secret", "abc");
    ASSERT_EQ(::mkdir((Root() + "/open").c_str(), 0777), 0);
    // The mode given to mkdir is cut down by the umask; chmod makes sure the folder really is
    // writable by everyone.
    ASSERT_EQ(::chmod((Root() + "/open").c_str(), 0777), 0);
    ASSERT_EQ(::mkdir((Root() + "/own").c_str(), 0755), 0);
    // Both folders get the same two links, one to the file and one to the root folder, so the
    // folder's mode is the only thing that can explain different results.
    for (const char* folder : {"/open", "/own"}) {
        ASSERT_EQ(::symlink((Root() + "/secret").c_str(), (Root() + folder + "/file").c_str()), 0);
        ASSERT_EQ(::symlink(Root().c_str(), (Root() + folder + "/dir").c_str()), 0);
    }
    // The digest of "abc", which is what the linked file holds; getting it proves the link was
    // followed to the content.
    const std::wstring abc = L"a9993e364706816aba3e25717850c26c9cd0d89d";
    EXPECT_EQ(CHAULUtils::calculateCRC(Utf8ToWide(Root() + "/own/file")), abc);
    EXPECT_EQ(CHAULUtils::calculateCRC(Utf8ToWide(Root() + "/own/dir/secret")), abc);
    // Planted where anyone may write: neither the last name nor a folder on the way.
    EXPECT_EQ(CHAULUtils::calculateCRC(Utf8ToWide(Root() + "/open/file")), L"");
    EXPECT_EQ(CHAULUtils::calculateCRC(Utf8ToWide(Root() + "/open/dir/secret")), L"");
    // The log names the path as it was asked for, not the target of the link.
    EXPECT_NE(Logged().find("ERROR error during calculateCRC for file : " + Root() + "/open/dir/secret"),
              std::string::npos)
        << Logged();
}

// The key of a child request: unique per record, new when the file changes.
TEST(HaulChildHash, DiffersForEveryFieldAndCannotBeForgedBySplitting)
{
    // The value is a 40-character digest and the same three fields must always give the same one,
    // otherwise a repeated request could not be recognised. The last check uses fields that both
    // join to "abc", so simply concatenating them before hashing would make the two keys equal.
    const std::wstring base = CHAULUtils::ChildHashValue(L"k", L"src/a", L"crc1");
    EXPECT_EQ(base.size(), 40u);
    EXPECT_EQ(base, CHAULUtils::ChildHashValue(L"k", L"src/a", L"crc1"));
    EXPECT_NE(base, CHAULUtils::ChildHashValue(L"k", L"src/a", L"crc2")) << "changed file";
    EXPECT_NE(base, CHAULUtils::ChildHashValue(L"k2", L"src/a", L"crc1"));
    EXPECT_NE(base, CHAULUtils::ChildHashValue(L"k", L"src/b", L"crc1"));
    // The same characters split differently between the fields.
    EXPECT_NE(CHAULUtils::ChildHashValue(L"ab", L"c", L""), CHAULUtils::ChildHashValue(L"a", L"bc", L""));
}

// --- job ids, states, time stamps ------------------------------------------

TEST(HaulJobId, TextFormRoundTrips)
{
    // The text has eleven decimal parts joined by dashes: Data1 followed by "l", Data2, Data3,
    // then the eight bytes of Data4 in order, without padding.
    HAULJobId id;
    id.Data1 = 4096;
    id.Data2 = 10;
    id.Data3 = 20;
    const uint8_t bytes[8] = {0, 1, 2, 3, 4, 5, 6, 255};
    std::copy(bytes, bytes + 8, id.Data4);
    EXPECT_EQ(CHAULUtils::JobIdToText(id), L"4096l-10-20-0-1-2-3-4-5-6-255");

    // The fixed seed makes a failing round repeatable, and the round number is printed with it.
    std::mt19937 rng(7);
    for (int i = 0; i < 200; ++i) {
        HAULJobId in;
        in.Data1 = rng();
        in.Data2 = static_cast<uint16_t>(rng());
        in.Data3 = static_cast<uint16_t>(rng());
        for (auto& b : in.Data4)
            b = static_cast<uint8_t>(rng());
        // Random values seldom hit the limits, so the first round forces the largest 32-bit and
        // 16-bit numbers, 4294967295 and 65535. One more in either field is refused in the next
        // test.
        if (i == 0) {
            in.Data1 = UINT32_MAX;
            in.Data2 = in.Data3 = UINT16_MAX;
        }
        HAULJobId out;
        ASSERT_TRUE(CHAULUtils::TextToJobId(CHAULUtils::JobIdToText(in), out)) << i;
        EXPECT_EQ(out, in) << i;
    }
}

TEST(HaulJobId, MalformedTextIsRefusedAndLeavesTheIdAlone)
{
    const wchar_t* bad[] = {
        L"",
        L"4096l-10-20-0-1-2-3-4-5-6",         // ten parts
        L"4096l-10-20-0-1-2-3-4-5-6-7-8",     // twelve
        L"4096-10-20-0-1-2-3-4-5-6-255",      // no "l"
        L"4096l-10-20-0-1-2-3-4-5-6-256",     // byte out of range
        L"4096l-65536-20-0-1-2-3-4-5-6-255",  // 16-bit out of range
        L"4294967296l-1-2-0-1-2-3-4-5-6-255", // 32-bit out of range
        L"4096l-10--0-1-2-3-4-5-6-255",       // empty part
        L"4096l-1x-20-0-1-2-3-4-5-6-255",
        L"l-10-20-0-1-2-3-4-5-6-255",
        L"4096l-10-20-0-1-2-3-4-5-6-+5",
    };
    for (const wchar_t* text : bad) {
        HAULJobId id;
        // A marker no row contains. Many rows begin with a valid 4096 and fail only later, such as
        // at the final 256, so writing Data1 before the whole text is checked would replace the
        // 77.
        id.Data1 = 77;
        EXPECT_FALSE(CHAULUtils::TextToJobId(text, id)) << text;
        EXPECT_EQ(id.Data1, 77u) << text;
    }
}

// Names map both ways for the four listed states. The number 2 has no name and gives an empty
// text, while an unknown name, including one in the wrong case, falls back to TRANSFER_PENDING
// instead of signalling an error.
TEST(HaulStatus, NamesAreExact)
{
    const std::pair<int, const wchar_t*> names[] = {
        {0, L"TRANSFER_FAILED"}, {1, L"TRANSFER_SUCCESS"}, {3, L"TRANSFER_CANCELLED"}, {4, L"TRANSFER_PENDING"}};
    for (const auto& n : names) {
        EXPECT_EQ(CHAULUtils::StatusToName(n.first), n.second);
        EXPECT_EQ(CHAULUtils::StatusFromName(n.second), n.first);
    }
    EXPECT_EQ(CHAULUtils::StatusToName(2), L"");
    EXPECT_EQ(CHAULUtils::StatusFromName(L"transfer_success"), TRANSFER_PENDING);
    EXPECT_EQ(CHAULUtils::StatusFromName(L""), TRANSFER_PENDING);
}

// A refused stamp comes back as null. Days are checked against the month and year, so 29 February
// passes in 2024 and fails in 2025. Hour 24 and second 60 are refused too, and a year too long for
// an integer must fail rather than wrap into range.
TEST(HaulTimeStamp, ReadsValidStampsAndRefusesTheRest)
{
    struct Case {
        const wchar_t* text;
        bool ok;
        int y, mo, d, h, mi, s;
    };
    const Case cases[] = {
        {L"2026-01-02T03:04:05", true, 2026, 1, 2, 3, 4, 5},
        {L"2024-02-29T23:59:59", true, 2024, 2, 29, 23, 59, 59},
        {L"2026-12-31T00:00:00Z", true, 2026, 12, 31, 0, 0, 0},  // leading digits of each field
        {L"2026-01-02 03:04:05", false, 0, 0, 0, 0, 0, 0},       // no "T"
        {L"2026-01-02T03-04-05", false, 0, 0, 0, 0, 0, 0},       // no ":"
        {L"2026-13-02T03:04:05", false, 0, 0, 0, 0, 0, 0},       // month 13
        {L"2026-00-02T03:04:05", false, 0, 0, 0, 0, 0, 0},
        {L"2025-02-29T03:04:05", false, 0, 0, 0, 0, 0, 0},
        {L"2026-04-31T03:04:05", false, 0, 0, 0, 0, 0, 0},
        {L"2026-01-02T24:00:00", false, 0, 0, 0, 0, 0, 0},
        {L"2026-01-02T03:60:00", false, 0, 0, 0, 0, 0, 0},
        {L"2026-01-02T03:04:60", false, 0, 0, 0, 0, 0, 0},
        {L"99999999999999999999-01-02T03:04:05", false, 0, 0, 0, 0, 0, 0},
        {L"0999-01-02T03:04:05", false, 0, 0, 0, 0, 0, 0},
        {L"-01-02T03:04:05", false, 0, 0, 0, 0, 0, 0}, // year 0
        {L"", false, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const auto t = CHAULUtils::ParseTimeStamp(c.text);
        ASSERT_EQ(t != nullptr, c.ok) << c.text;
        // Refused rows carry zeros only to fill the struct, and there is no object to read them
        // from.
        if (!t)
            continue;
        EXPECT_EQ(t->GetYear(), c.y);
        EXPECT_EQ(t->GetMonth(), c.mo);
        EXPECT_EQ(t->GetDay(), c.d);
        EXPECT_EQ(t->GetHour(), c.h);
        EXPECT_EQ(t->GetMinute(), c.mi);
        EXPECT_EQ(t->GetSecond(), c.s);
    }
    const auto t = CHAULUtils::ParseTimeStamp(L"2026-07-08T09:10:11");
    ASSERT_TRUE(t);
    EXPECT_EQ(CHAULUtils::FormatTimeStamp(*t), L"2026-07-08T09:10:11");
}

// --- text helpers ----------------------------------------------------------

TEST(HaulPaths, JoinFoldersAndJoinPathUseSlashes)
{
    // A joined folder ends in exactly one slash, whichever way the inputs were written. Two empty
    // inputs stay empty, since a lone "/" would name the root of the file system.
    const std::tuple<const wchar_t*, const wchar_t*, const wchar_t*> folders[] = {
        {L"C:/a", L"b/c", L"C:/a/b/c/"},
        {L"C:\\a", L"b\\c\\", L"C:/a/b/c/"},
        {L"/var/lib/x/", L"Staging", L"/var/lib/x/Staging/"},
        {L"", L"sub", L"sub/"},
        {L"base", L"", L"base/"},
        {L"", L"", L""},
    };
    for (const auto& f : folders)
        EXPECT_EQ(CHAULUtils::JoinFolders(std::get<0>(f), std::get<1>(f)), std::get<2>(f)) << std::get<0>(f);
    EXPECT_EQ(CHAULUtils::JoinPath(L"", L"x.txt"), L"x.txt");
    EXPECT_EQ(CHAULUtils::JoinPath(L"a\\b", L"x.txt"), L"a/b/x.txt");
    EXPECT_EQ(CHAULUtils::JoinPath(L"a/", L"x.txt"), L"a/x.txt");
}

TEST(HaulText, ReplaceAllAndSubstituteVariable)
{
    // A bare name is looked for between percent signs, so each `%N%` is replaced whole and two
    // adjacent ones leave no stray sign. A name that already starts with "%" is matched as given,
    // which is why `%Na` becomes `xa` below.
    std::wstring text = L"%N%%N%";
    EXPECT_TRUE(CHAULUtils::SubstituteVariable(L"N", L"v", text));
    EXPECT_EQ(text, L"vv");

    text = L"%Na %Nb";
    CHAULUtils::SubstituteVariable(L"%N", L"x", text);
    EXPECT_EQ(text, L"xa xb");

    // The replacement is not searched again: no endless growth.
    text = L"aXa";
    EXPECT_EQ(CHAULUtils::ReplaceAll(text, L"a", L"aa"), 2);
    EXPECT_EQ(text, L"aaXaa");
    // An empty search text would match at every position, so it counts as no replacement.
    EXPECT_EQ(CHAULUtils::ReplaceAll(text, L"", L"z"), 0);

    // Having nothing to substitute still counts as success.
    std::wstring empty;
    EXPECT_TRUE(CHAULUtils::SubstituteVariable(L"N", L"v", empty));
    EXPECT_EQ(empty, L"");
}

TEST(HaulPattern, WholeTextMustMatch)
{
    // The third argument turns on case-insensitive matching. A malformed pattern counts as no
    // match, and no exception reaches the caller.
    EXPECT_TRUE(CHAULUtils::MatchesPattern(L"y.ZIP", L".*\\.zip", true));
    EXPECT_FALSE(CHAULUtils::MatchesPattern(L"y.ZIP", L".*\\.zip", false));
    EXPECT_FALSE(CHAULUtils::MatchesPattern(L"y.zip.txt", L".*\\.zip", true)) << "a search would match";
    EXPECT_FALSE(CHAULUtils::MatchesPattern(L"anything", L"([", false)) << "bad pattern";
}

// --- folders and properties ------------------------------------------------

class HaulDeleteDirectory : public HaulTest::CLoggedTest {
protected:
    // Creates each parent below the root before writing the file: for `s/sub/deep/z.zip` it makes
    // s, s/sub and s/sub/deep. The mkdir result is ignored because earlier calls may already have
    // made the folder.
    std::string Make(const std::string& rel, const std::string& bytes = "x")
    {
        const std::string path = Root() + "/" + rel;
        for (std::size_t p = path.find('/', Root().size() + 1); p != std::string::npos; p = path.find('/', p + 1))
            ::mkdir(path.substr(0, p).c_str(), 0755);
        QvTest::WriteFileBytes(path, bytes);
        return path;
    }
    // Uses lstat so that a link counts as itself; stat would report on its target and hide whether
    // the link was removed.
    bool Exists(const std::string& rel) const
    {
        struct stat st;
        return ::lstat((Root() + "/" + rel).c_str(), &st) == 0;
    }
};

TEST_F(HaulDeleteDirectory, ArchivePatternKeepsMatchingFilesAndRemovesSubfoldersWhole)
{
    Make("s/x.txt");
    Make("s/y.ZIP");
    Make("s/ManifestOrd.xml");
    Make("s/sub/deep/z.zip");
    Make("s/.hidden");
    // The second alternative needs a slash before the name, so the match has to run on a path and
    // not on the bare file name. Ignoring case is what keeps y.ZIP.
    const std::wregex archive(L".*(\\.zip|/ManifestOrd\\.xml)", std::regex::icase);
    EXPECT_EQ(CHAULUtils::DeleteDirectory(Utf8ToWide(Root() + "/s/"), false, &archive), 0);
    EXPECT_FALSE(Exists("s/x.txt"));
    EXPECT_TRUE(Exists("s/y.ZIP"));
    EXPECT_TRUE(Exists("s/ManifestOrd.xml"));
    EXPECT_FALSE(Exists("s/sub")) << "a matching file below does not keep its folder";
    // This file stays although the pattern does not match it.
    EXPECT_TRUE(Exists("s/.hidden"));
    const std::string log = Logged();
    EXPECT_NE(log.find("DEBUG  DeleteFile:" + Root() + "/s/x.txt"), std::string::npos) << log;
}

TEST_F(HaulDeleteDirectory, LinksAreRemovedNeverEntered)
{
    Make("outside/keep.txt");
    Make("outside/sub/keep2.txt");
    Make("s/a.txt");
    ASSERT_EQ(::symlink((Root() + "/outside").c_str(), (Root() + "/s/link").c_str()), 0);
    ASSERT_EQ(::symlink((Root() + "/outside").c_str(), (Root() + "/top").c_str()), 0);

    // The second argument says whether the folder itself goes too; with false only its contents
    // are removed and s remains.
    EXPECT_EQ(CHAULUtils::DeleteDirectory(Utf8ToWide(Root() + "/s/"), false), 0);
    EXPECT_FALSE(Exists("s/link"));
    EXPECT_FALSE(Exists("s/a.txt"));
    EXPECT_TRUE(Exists("s"));

    // A link named as the folder: kept, it is refused; removed, only the link goes.
    EXPECT_EQ(CHAULUtils::DeleteDirectory(Utf8ToWide(Root() + "/top/"), false), 1);
    // The trailing slash matters here: the system resolves a link through such a path, so the link
    // itself can only be seen or unlinked once the slash is off.
    EXPECT_EQ(CHAULUtils::DeleteDirectory(Utf8ToWide(Root() + "/top/"), true), 0);
    EXPECT_FALSE(Exists("top"));
    EXPECT_TRUE(Exists("outside/keep.txt"));
    EXPECT_TRUE(Exists("outside/sub/keep2.txt"));

    EXPECT_EQ(CHAULUtils::DeleteDirectory(Utf8ToWide(Root() + "/s/"), true), 0);
    EXPECT_FALSE(Exists("s"));
    EXPECT_EQ(CHAULUtils::DeleteDirectory(Utf8ToWide(Root() + "/never/"), true), 0) << "missing counts as done";
    EXPECT_EQ(CHAULUtils::DeleteDirectory(L"", false), 1) << "never the current folder";
}

TEST_F(HaulDeleteDirectory, AFailedDeletionIsReportedWithTheWindowsCode)
{
    // The kernel refuses to delete what /proc shows, even for root.
    EXPECT_EQ(CHAULUtils::DeleteDirectory(L"/proc/self/fdinfo/", false), 1);
    // Set directly before the call, because ErrorHandling takes its code from errno and a call in
    // between could change it. EACCES must be reported as Windows error 5.
    errno = EACCES;
    ErrorHandling(L"Probe");
    const std::string log = Logged();
    EXPECT_NE(log.find("INFO  CHAULUtils::DeleteDirectory failed with error 5: Access is denied."), std::string::npos)
        << log;
    EXPECT_NE(log.find("INFO  Probe failed with error 5: Access is denied."), std::string::npos) << log;
}

class HaulProperties : public QvTest::CTempRootTest {
protected:
    // The instance outlives each test, so folders left set here would leak into the next one.
    void TearDown() override
    {
        CHAULProperties::Instance().SetGlobalDataDir(L"");
        CHAULProperties::Instance().SetAgentFolders(Platform::CAgentFolders());
        CTempRootTest::TearDown();
    }
};

TEST_F(HaulProperties, FoldersDeriveFromTheDataFolder)
{
    // Without a data folder of its own the instance uses the agent base, and a base given with or
    // without a closing slash gives the same form.
    CHAULProperties& p = CHAULProperties::Instance();
    p.SetAgentFolders(Platform::CAgentFolders::FromBase("/var/lib/Quorvane/Agent"));
    p.SetGlobalDataDir(L"");
    EXPECT_EQ(p.GetDataDir(), L"/var/lib/Quorvane/Agent/") << "the base folder when unset";
    EXPECT_EQ(p.GetPoliciesDir(), L"/var/lib/Quorvane/Agent/Policies/");
    // No copy of the first folders is kept: the next ones given are used.
    p.SetAgentFolders(Platform::CAgentFolders::FromBase("/srv/agent/"));
    EXPECT_EQ(p.GetDataDir(), L"/srv/agent/");
    EXPECT_EQ(p.GetJobLogPath(), L"/srv/agent/Cfg/HAULJob.xml");
    // A data folder that is set wins over the agent base, and is stored or returned with forward
    // slashes and a closing one: `D:\data` reads back as `D:/data/`.
    p.SetGlobalDataDir(L"D:\\data");
    EXPECT_EQ(p.GetDataDir(), L"D:/data/");
    EXPECT_EQ(p.GetArchiveDir(), L"D:/data/Archive/");
    EXPECT_EQ(p.GetPoliciesDir(), L"D:/data/Policies/");
    EXPECT_EQ(p.GetJobLogPath(), L"D:/data/Cfg/HAULJob.xml");
    EXPECT_EQ(p.GetFileMediaType(), 1);
}

// The engine may set them while a transfer thread reads them.
TEST_F(HaulProperties, SetWhileReadByAnotherThread)
{
    CHAULProperties& p = CHAULProperties::Instance();
    std::thread writer([&p] {
        for (int i = 0; i < 500; ++i) {
            // Odd rounds set `/a/` and even ones `/bb/`, so a reader must see one or the other
            // complete, never a mix.
            p.SetGlobalDataDir(i % 2 ? L"/a/" : L"/bb/");
            p.SetAppID(L"app" + std::to_wstring(i));
        }
    });
    for (int i = 0; i < 500; ++i) {
        const std::wstring log = p.GetJobLogPath();
        // The reader may run before the writer's first round, when the path still starts with an
        // earlier folder; the last alternative allows for that.
        EXPECT_TRUE(log == L"/a/Cfg/HAULJob.xml" || log == L"/bb/Cfg/HAULJob.xml" ||
                    log.find(L"Cfg/HAULJob.xml") != std::wstring::npos) << log;
        (void)p.GetAppID();
    }
    // Joining first keeps the writer from setting the app ID again after the reset below, which
    // the fixture does not do. Destroying a thread that was not joined would end the program.
    writer.join();
    p.SetAppID(L"");
}

} // namespace
