// The staging folder: recovery of a waiting package, its index
// "ManifestOrd.xml", unpacking, archiving and the rules that keep what is
// staged (and later run as root) root's own; real zip files in a
// temporary root.
#include "transfers/client/TransferClient.h"

#include "transfers/HAULProperties.h"
#include "transfers/HAULUtils.h"
#include "transfers/tests/ClientTestSupport.h"

#include "platform/text/Utf.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Platform::Utf8ToWide;
using Platform::WideToUtf8;

using Entries = std::vector<std::pair<std::string, std::string>>;

std::string StagingSha(const std::string& bytes) { return WideToUtf8(CHAULUtils::calculateCRC(bytes.data(), bytes.size())); }

// A package whose last entry, stored, carries a checksum its bytes do not
// have: the zip layer writes the entries before it and fails on that one.
void MakeZipWithBadLastChecksum(const std::string& path, const Entries& entries, const std::string& badBytes)
{
    zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zf, nullptr);
    for (const auto& [name, bytes] : entries) {
        zip_fileinfo info{};
        ASSERT_EQ(zipOpenNewFileInZip(zf, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, 0, 0), ZIP_OK);
        ASSERT_EQ(zipWriteInFileInZip(zf, bytes.data(), unsigned(bytes.size())), ZIP_OK);
        ASSERT_EQ(zipCloseFileInZip(zf), ZIP_OK);
    }
    zip_fileinfo info{};
    // The final 1 asks minizip for a raw entry: it computes no checksum and takes the size and CRC
    // given at close. Method 0 (stored) makes the raw bytes valid content, so the checksum alone
    // is wrong.
    ASSERT_EQ(zipOpenNewFileInZip2(zf, "late", &info, nullptr, 0, nullptr, 0, nullptr, 0, 0, 1), ZIP_OK);
    ASSERT_EQ(zipWriteInFileInZip(zf, badBytes.data(), unsigned(badBytes.size())), ZIP_OK);
    ASSERT_EQ(zipCloseFileInZipRaw(zf, badBytes.size(), 0x12345678), ZIP_OK);
    ASSERT_EQ(zipClose(zf, nullptr), ZIP_OK);
}

// Entries keep the given order. The zeroed entry info carries no clock time, so the same entries
// give the same bytes and the same digest.
void MakeZip(const std::string& path, const Entries& entries)
{
    zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zf, nullptr);
    for (const auto& [name, bytes] : entries) {
        zip_fileinfo info{};
        ASSERT_EQ(zipOpenNewFileInZip(zf, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                      Z_DEFAULT_COMPRESSION),
                  ZIP_OK);
        ASSERT_EQ(zipWriteInFileInZip(zf, bytes.data(), unsigned(bytes.size())), ZIP_OK);
        ASSERT_EQ(zipCloseFileInZip(zf), ZIP_OK);
    }
    ASSERT_EQ(zipClose(zf, nullptr), ZIP_OK);
}

// Values are pasted in unescaped. An empty `crc` still writes the attribute, which makes a listed
// file without a digest.
std::string Manifest(const std::string& name, const std::string& crc)
{
    return "<Manifest><Files><File Name='" + name + "' Type='bin' Url='https://h/" + name + "' Crc='" + crc +
           "'/></Files></Manifest>";
}

std::string Index(const std::vector<std::string>& names)
{
    std::string xml = "<manifests>";
    for (const std::string& n : names)
        xml += "<manifest fileName='" + n + "'/>";
    return xml + "</manifests>";
}

// Whether the log holds `line` as a whole line (the reason, if any, on a line of its own).
bool HasLine(const std::string& log, const std::string& line)
{
    // Only the end of the line is tested: whatever the logger puts in front is accepted, text
    // after `line` is not. The search then goes on to later matches.
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
        const size_t end = at + line.size();
        if (end == log.size() || log[end] == '\r' || log[end] == '\n')
            return true;
    }
    return false;
}

// directory_iterator gives no fixed order, so the names are sorted for comparing with a literal
// list; subfolders appear by name only.
std::vector<std::string> Listing(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The helpers take names relative to m_stage, which lies directly under Root() + "/data", so
// "../good.zip" lands beside the staging folder. Log checks see only what follows m_logMark, which
// lets one test check several cases in turn.
class StagingTest : public HaulTest::CStagedClientTest {
protected:
    void SetUp() override
    {
        CStagedClientTest::SetUp();
        m_archive = Root() + "/data/Archive/";
    }

    // A package that brings one new file, "<file>" with `bytes`.
    void GoodPackage(const std::string& name, const std::string& file = "c", const std::string& bytes = "C")
    {
        // The inner manifest lists the file with its true digest, so the merge can accept it. It
        // does not list the package, and unpacking puts it over a "NewManifest.xml" already
        // staged.
        MakeZip(m_stage + name, {{"NewManifest.xml", Manifest(file, StagingSha(bytes))}, {file, bytes}});
    }
    void Put(const std::string& rel, const std::string& bytes) { QvTest::WriteFileBytes(m_stage + rel, bytes); }
    bool Staged(const std::string& rel) { return fs::exists(fs::symlink_status(m_stage + rel)); }
    bool Archived(const std::string& rel) { return fs::exists(m_archive + rel); }
    // What is logged after the last ClearLog.
    std::string Logged() const
    {
        const std::string log = CClientTest::Logged();
        // min keeps substr from throwing if the log is shorter than the mark: a mark of 500 and a
        // log of 300 give an empty string.
        return log.substr(std::min(m_logMark, log.size()));
    }
    // Nothing is erased; the mark moves to the end. The base's Logged is needed for the full
    // length: with the mark at 100 and 150 characters logged, this class's own would give 50.
    void ClearLog() { m_logMark = CClientTest::Logged().size(); }
    size_t Errors() const
    {
        const std::string log = Logged();
        size_t count = 0;
        for (size_t at = log.find("ERROR"); at != std::string::npos; at = log.find("ERROR", at + 1))
            ++count;
        return count;
    }

    std::string m_archive;
    size_t m_logMark = 0;
};

TEST_F(StagingTest, EmptyFolderStagesNothingQuietly)
{
    // The host claims a package that is not in the folder; recovery has to drop the claim and go
    // on to the listing.
    m_client->SetStagedPackage(L"gone.zip", L"");
    m_client->Staging().RecoverStaging();
    EXPECT_FALSE(m_client->IsStaged());
    EXPECT_EQ(m_client->Staging().m_walkDigests, nullptr) << "the walk's digests end with the walk";
    EXPECT_EQ(m_client->StagedName(), L"");
    EXPECT_EQ(Errors(), 0u) << Logged();
    EXPECT_FALSE(m_client->Staging().IsStagingConsumed()) << "no index: not consumed";
}

TEST_F(StagingTest, IndexOrderMissingPackageThenAGoodOne)
{
    // One name for each way through the index loop: A.zip is nowhere and gets an INFO line,
    // Old.zip is in the archive and is passed over, B.zip waits and is taken.
    Put("ManifestOrd.xml", Index({"A.zip", "Old.zip", "B.zip"}));
    fs::create_directories(m_archive);
    QvTest::WriteFileBytes(m_archive + "Old.zip", "applied before");
    GoodPackage("B.zip");
    const std::string digest = StagingSha(QvTest::ReadFileBytes(m_stage + "B.zip"));

    m_client->Staging().RecoverStaging();
    EXPECT_TRUE(m_client->IsStaged());
    EXPECT_EQ(m_client->Staging().m_walkDigests, nullptr) << "also when a package ends the walk";
    EXPECT_EQ(m_client->StagedName(), L"B.zip");
    EXPECT_EQ(m_client->StagedDigest(), Utf8ToWide(digest));
    EXPECT_TRUE(Staged("B.zip")) << "an accepted package stays";
    // ExtractManifestZip returns right after recording an accepted package, before the clean-up,
    // so its unpacked files remain.
    EXPECT_EQ(QvTest::ReadFileBytes(m_stage + "c"), "C");
    const std::string log = Logged();
    EXPECT_NE(log.find("A.zip not found in the staging folder. Either this module is not a part of upgrade or the "
                       "upgradation is too soon before the updation of modules in $DATA_DIR/Norvik.txt"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Old.zip not found"), std::string::npos) << "one already archived is passed silently";
    EXPECT_NE(log.find("Manifest zip file passes validation check and there are new updates"), std::string::npos);
    EXPECT_FALSE(m_client->Staging().IsStagingConsumed());

    // Taken up again while it waits.
    m_client->Staging().RecoverStaging();
    // This walk starts from the host's record: the flag is set and B.zip exists, so it is unpacked
    // again without reading the index.
    EXPECT_TRUE(m_client->IsStaged());
    EXPECT_EQ(m_client->StagedName(), L"B.zip");
}

TEST_F(StagingTest, ScheduleDownloadAnnouncesTheRecoveredPackage)
{
    Put("ManifestOrd.xml", Index({"A.zip", "B.zip"}));
    GoodPackage("B.zip");
    ASSERT_TRUE(m_client->SetCallBackFunc(&HaulTest::CCallbackRecorder::Callback));

    // No server URL: the staging folder is all there is; suspended (0).
    EXPECT_EQ(m_client->ScheduleDownload(0, L"", m_client->ManifestPath().c_str(), L"",
                                         m_client->NewManifestPath().c_str(), nullptr),
              3);
    ASSERT_TRUE(HaulTest::CCallbackRecorder::Instance().WaitFor(1));
    const auto records = HaulTest::CCallbackRecorder::Instance().Records();
    EXPECT_EQ(records[0].status, HAUL_DOWNLOAD_AVAILABLE_SUCCESS);
    EXPECT_EQ(records[0].stagedName, L"B.zip");
    EXPECT_NE(Logged().find("A.zip not found in the staging folder. "), std::string::npos);
    m_client->Shutdown();
}

TEST_F(StagingTest, UnreadableIndexIsArchived)
{
    // The XML reader refuses a document without an element, so an index
    // without a root is one it cannot load.
    const std::string unreadable = "couldn't load " + m_stage + "ManifestOrd.xml file for parsing";
    const std::string noRoot = "root node(<manifests>) does not exists";
    const struct {
        const char* what;
        std::string text;
        std::string reason;
    } cases[] = {
        {"not XML", "this is not xml <", "Could not determine tag type"},
        {"empty", "", "Empty document"},
        {"no root element", "<?xml version='1.0'?><!-- nothing -->", "No document element found"},
    };
    // Each pass writes the index anew, because the walk moves it to the archive. Without one, the
    // next walk would list the folder and take B.zip.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ClearLog();
        Put("ManifestOrd.xml", c.text);
        GoodPackage("B.zip");
        m_client->Staging().RecoverStaging();
        EXPECT_FALSE(m_client->IsStaged());
        EXPECT_EQ(m_client->Staging().m_walkDigests, nullptr);
        EXPECT_FALSE(Staged("ManifestOrd.xml"));
        EXPECT_TRUE(Archived("ManifestOrd.xml"));
        EXPECT_TRUE(Staged("B.zip")) << "nothing else is tried";
        const std::string log = Logged();
        EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
        EXPECT_TRUE(HasLine(log, "ERROR " + unreadable)) << "the line as it is, reason apart: " << log;
        EXPECT_NE(log.find("DEBUG " + m_stage + "ManifestOrd.xml: "), std::string::npos) << log;
        EXPECT_NE(log.find(c.reason), std::string::npos) << log;
        EXPECT_EQ(log.find(noRoot), std::string::npos) << log;
        Put("ManifestOrd.xml", c.text);
        // The index is written back because the walk archived it. One that cannot be read counts
        // as consumed even while B.zip waits.
        EXPECT_TRUE(m_client->Staging().IsStagingConsumed());
    }
}

TEST_F(StagingTest, RejectedPackageIsArchivedAndTheFolderCleaned)
{
    // "Other.ZIP" in capitals still counts as a package name in the index, and the clean-up's
    // pattern keeps it.
    Put("ManifestOrd.xml", Index({"R.zip", "Other.ZIP"}));
    Put("Other.ZIP", "another package");
    Put("junk.txt", "left over");
    Put("old/sub/file", "x");
    // Its file does not match the CRC its manifest names.
    MakeZip(m_stage + "R.zip",
            {{"NewManifest.xml", Manifest("c", StagingSha("C"))}, {"c", "not C"}, {"sub/inner/d", "D"}});

    // Called outside a walk, so the digests are read for this package alone. R.zip unpacks, then
    // the merge fails because "c" holds "not C" while its manifest gives the digest of "C".
    m_client->Staging().ExtractManifestZip(L"R.zip");
    EXPECT_FALSE(m_client->IsStaged());
    EXPECT_TRUE(Archived("R.zip"));
    // R.zip went to the archive; junk.txt, "old", "c" and "sub" were cleaned away. The index stays
    // because Other.ZIP, which it lists, is still here.
    EXPECT_EQ(Listing(m_stage), (std::vector<std::string>{"ManifestOrd.xml", "NewManifest.xml", "Other.ZIP"}))
        << "the new manifest stays for the next package";
    EXPECT_NE(Logged().find("Manifest zip file failed validation check or no new updates"), std::string::npos);

    // Once every listed package has left, the index goes too.
    fs::remove(m_stage + "Other.ZIP");
    MakeZip(m_stage + "R.zip", {{"NewManifest.xml", Manifest("c", StagingSha("C"))}, {"c", "not C"}});
    // The package is archived before the clean-up asks IsStagingConsumed; in the other order R.zip
    // would still hold the index back.
    m_client->Staging().ExtractManifestZip(L"R.zip");
    EXPECT_EQ(Listing(m_stage), (std::vector<std::string>{"NewManifest.xml"}));
    EXPECT_TRUE(Archived("ManifestOrd.xml"));
}

TEST_F(StagingTest, PackageFailingLateLeavesNothingTheNextWalkTakes)
{
    const std::string index = Index({"P.zip"});
    const struct {
        const char* what;
        std::string entry;
        std::string staged; // where it would land
    } cases[] = {
        {"another package", "Q.zip", "Q.zip"},
        {"another package, upper case, after \"./\"", "./Q.ZIP", "Q.ZIP"},
        {"another package, \"\\\" separators", ".\\Q.zip", "Q.zip"},
        {"the index", "ManifestOrd.xml", "ManifestOrd.xml"},
    };
    // The planted entry is found before anything is unpacked. TopLevelPart turns ".\Q.zip" into
    // "./Q.zip", skips the "." and returns "Q.zip"; the ending is compared without case, so
    // "Q.ZIP" is caught too.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Put("ManifestOrd.xml", index);
        MakeZipWithBadLastChecksum(m_stage + "P.zip",
                                   {{"NewManifest.xml", Manifest("c", StagingSha("C"))}, {"c", "C"}, {c.entry, "planted"}},
                                   "late bytes");
        m_client->Staging().RecoverStaging();
        EXPECT_FALSE(m_client->IsStaged());
        EXPECT_TRUE(Archived("P.zip"));
        // With P.zip gone the clean-up archives the index, so the archived copy is compared: it
        // must hold the first text, not "planted".
        if (c.staged == "ManifestOrd.xml")
            EXPECT_EQ(QvTest::ReadFileBytes(m_archive + "ManifestOrd.xml"), index) << "the index was not replaced";
        else
            EXPECT_FALSE(Staged(c.staged)) << "no package left for the next walk";
        EXPECT_FALSE(Staged("c"));
        EXPECT_NE(Logged().find("Failed to extract out manifest zip file " + m_stage + "P.zip"), std::string::npos);
        // Removing a file that is already gone is no error. The walk after the loop needs the
        // index absent: it then finds P.zip by listing the folder.
        fs::remove(m_stage + "ManifestOrd.xml");
    }

    // Only the top level counts; a late bad checksum still refuses the package.
    MakeZipWithBadLastChecksum(m_stage + "P.zip", {{"NewManifest.xml", Manifest("c", StagingSha("C"))}, {"sub/inner.zip", "z"}},
                               "late bytes");
    ClearLog();
    // The top part of "sub/inner.zip" is "sub", so the early check lets the package through and
    // the failure comes from the zip layer, at the last entry.
    m_client->Staging().RecoverStaging();
    EXPECT_FALSE(m_client->IsStaged());
    const std::string log = Logged();
    EXPECT_TRUE(HasLine(log, "ERROR Exception during unzip Manifest zip file:" + m_stage + "P.zip"))
        << "the line as it is, the reason apart: " << log;
    EXPECT_NE(log.find("DEBUG " + m_stage + "P.zip: "), std::string::npos) << log;
    EXPECT_NE(log.find("Checksum mismatch in late"), std::string::npos) << log;
}

TEST_F(StagingTest, PackagesThatTryToLeaveTheFolder)
{
    const std::string outside = Root() + "/data/outside.txt";
    const struct {
        const char* what;
        Entries entries;
    } cases[] = {
        {"a \"..\" entry", {{"NewManifest.xml", Manifest("c", StagingSha("C"))}, {"c", "C"}, {"../outside.txt", "x"}}},
        {"an absolute entry", {{"c", "C"}, {outside, "x"}}},
    };
    // The top part of "../outside.txt" is "..", which is no package or index name, so the refusal
    // comes from the zip layer's name check. Both cases aim at the same path, `outside`.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MakeZip(m_stage + "S.zip", c.entries);
        m_client->Staging().RecoverStaging();
        EXPECT_FALSE(m_client->IsStaged());
        EXPECT_FALSE(fs::exists(outside));
        EXPECT_FALSE(Staged("c")) << "nothing of a refused package is unpacked";
        EXPECT_TRUE(Archived("S.zip"));
        EXPECT_FALSE(Staged("S.zip"));
        EXPECT_NE(Logged().find("Failed to extract out manifest zip file " + m_stage + "S.zip"), std::string::npos);
    }

    // An index entry that names a package outside the folder is skipped.
    MakeZip(Root() + "/data/x.zip", {{"NewManifest.xml", Manifest("c", StagingSha("C"))}, {"c", "C"}});
    const struct {
        const char* name;
    } names[] = {{"../x.zip"}, {"sub/x.zip"}, {"x.txt"}, {".."}};
    // With its one entry skipped, the index still parses as Ok with no names, and the walk ends
    // without listing the folder.
    for (const auto& n : names) {
        SCOPED_TRACE(n.name);
        Put("ManifestOrd.xml", Index({n.name}));
        m_client->Staging().RecoverStaging();
        EXPECT_FALSE(m_client->IsStaged());
        EXPECT_NE(Logged().find(std::string("fileName \"") + n.name + "\" is not a plain .zip file name"),
                  std::string::npos);
    }
    EXPECT_TRUE(fs::exists(Root() + "/data/x.zip"));
    EXPECT_FALSE(Archived("x.zip"));

    // Nor does a staged name the caller hands over.
    fs::remove(m_stage + "ManifestOrd.xml");
    // StagedEntryExists refuses "../x.zip" as no plain name, so the record is cleared without an
    // attempt to unpack it.
    m_client->SetStagedPackage(L"../x.zip", L"");
    m_client->Staging().RecoverStaging();
    EXPECT_FALSE(m_client->IsStaged());
    EXPECT_EQ(m_client->StagedName(), L"");
    EXPECT_TRUE(fs::exists(Root() + "/data/x.zip"));
    // ArchiveStagedFile checks the name itself, because it builds both the source and the target
    // path from it.
    EXPECT_FALSE(m_client->Staging().ArchiveStagedFile(L"../x.zip"));
    EXPECT_TRUE(fs::exists(Root() + "/data/x.zip"));
    EXPECT_FALSE(Archived("x.zip"));
}

TEST_F(StagingTest, OnlyRootsOwnFolderAndPackagesAreTaken)
{
    GoodPackage("B.zip");

    // A folder others may write, or someone else's: nothing is taken.
    const struct {
        const char* what;
        mode_t mode;
        uid_t owner;
    } folders[] = {{"group-writable", 0770, 0}, {"world-writable", 0777, 0}, {"not root's", 0700, 65534}};
    // Setting another owner needs root, so the test has to run as root. Mode 0700 with a foreign
    // owner fails on the owner alone. The walk returns before it looks at B.zip, which therefore
    // is not archived either.
    for (const auto& f : folders) {
        SCOPED_TRACE(f.what);
        ASSERT_EQ(::chown(m_stage.c_str(), f.owner, 0), 0);
        ASSERT_EQ(::chmod(m_stage.c_str(), f.mode), 0);
        m_client->Staging().RecoverStaging();
        EXPECT_FALSE(m_client->IsStaged());
        EXPECT_TRUE(Staged("B.zip"));
        EXPECT_FALSE(Staged("c")) << "nothing unpacked";
        EXPECT_NE(Logged().find("is not a folder of root's that only root may write"), std::string::npos);
    }
    ASSERT_EQ(::chown(m_stage.c_str(), 0, 0), 0);

    // With a server URL the staged manifest is merged directly: the same rule.
    Put("c", "C");
    Put("NewManifest.xml", Manifest("c", StagingSha("C")));
    ASSERT_EQ(::chmod(m_stage.c_str(), 0770), 0);
    ClearLog();
    {
        CTransferClient client(0);
        client.SetUpdateFiles(m_client->StagingDir(), client.ManifestPath(), client.NewManifestPath());
        ASSERT_TRUE(client.SetTargetDir(L"bin", Utf8ToWide(m_prod + "bin").c_str()));
        // Suspended (0): no check reaches the server.
        EXPECT_EQ(client.ScheduleDownload(0, L"http://127.0.0.1:9/check.aspx", m_client->ManifestPath().c_str(), L"",
                                          m_client->NewManifestPath().c_str(), nullptr),
                  1)
            << "no staged update announced";
        EXPECT_EQ(client.NewManifestCRC(), L"") << "nothing taken";
        client.Shutdown();
    }
    EXPECT_NE(Logged().find("is not a folder of root's that only root may write"), std::string::npos);
    ASSERT_EQ(::chmod(m_stage.c_str(), 0700), 0);
    // Only the mode has changed, so a merge that works now shows that the mode caused the refusal.
    EXPECT_TRUE(m_client->Manifests().MergeStagedManifest()) << "the same files from root's own folder";
    fs::remove(m_stage + "NewManifest.xml");
    fs::remove(m_stage + "c");

    // A link in place of the folder, even named with a trailing "/": not followed.
    const std::string real = Root() + "/data/Real/";
    fs::create_directories(real);
    // Root's folder with 0755 would be accepted under its own name, so the link is the only thing
    // to refuse.
    ASSERT_EQ(::chmod(real.c_str(), 0755), 0);
    GoodPackage("../Real/B.zip");
    fs::create_symlink(Root() + "/data/Real", Root() + "/data/Linked");
    // The trailing "/" matters: open() would resolve "Linked/" to the real folder, so
    // OpenStagingFolder strips it and meets the link itself.
    m_client->SetUpdateFiles(Utf8ToWide(Root() + "/data/Linked/"), m_client->ManifestPath(),
                             m_client->NewManifestPath());
    ClearLog();
    EXPECT_FALSE(m_client->IsStagingTrusted());
    m_client->Staging().RecoverStaging();
    EXPECT_FALSE(m_client->IsStaged());
    EXPECT_NE(Logged().find("is not a folder of root's that only root may write"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    // An accepted folder is set to 0700, so an unchanged 0755 shows that the walk did not get to
    // the real one.
    EXPECT_EQ(st.st_mode & 0777, 0755u) << "not closed through the link";

    // A link planted above the folder, in one others may write: not followed.
    const std::string open = Root() + "/data/Open/";
    fs::create_directories(open);
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    // Mode 0700 makes the folder itself acceptable. What is left to refuse is the link above it,
    // which sits in a folder with mode 0777.
    ASSERT_EQ(::chmod(real.c_str(), 0700), 0);
    fs::create_symlink(Root() + "/data", open + "link");
    m_client->SetUpdateFiles(Utf8ToWide(open + "link/Real/"), m_client->ManifestPath(), m_client->NewManifestPath());
    ClearLog();
    m_client->Staging().RecoverStaging();
    EXPECT_FALSE(m_client->IsStaged());
    EXPECT_TRUE(fs::exists(real + "B.zip")) << "nothing taken through the link";
    EXPECT_NE(Logged().find("is not a folder of root's that only root may write"), std::string::npos);
    m_client->SetUpdateFiles(Utf8ToWide(m_stage), m_client->ManifestPath(), m_client->NewManifestPath());

    // Write bits for group and others are what is refused; 0755 has none. The folder passes and is
    // then narrowed to 0700 before B.zip is opened.
    ASSERT_EQ(::chmod(m_stage.c_str(), 0755), 0);
    m_client->Staging().RecoverStaging();
    EXPECT_TRUE(m_client->IsStaged()) << "root's folder that others may only read is taken and closed";
    ASSERT_EQ(::stat(m_stage.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(StagingTest, PackageMustBeRootsRegularFileWithTheListedDigest)
{
    // A link to a good package elsewhere: removed, never followed.
    GoodPackage("../good.zip");
    fs::create_symlink(Root() + "/data/good.zip", m_stage + "L.zip");
    // The listing goes by name, so the link is picked up as a package. It cannot be opened as one;
    // ExtractManifestZip then unlinks it, where a refused regular file would be archived.
    m_client->Staging().RecoverStaging();
    EXPECT_FALSE(m_client->IsStaged());
    EXPECT_FALSE(Staged("L.zip"));
    EXPECT_TRUE(fs::exists(Root() + "/data/good.zip"));
    EXPECT_FALSE(Staged("c"));

    // Someone else's file.
    GoodPackage("U.zip");
    ASSERT_EQ(::chown((m_stage + "U.zip").c_str(), 65534, 65534), 0);
    m_client->Staging().RecoverStaging();
    EXPECT_FALSE(m_client->IsStaged());
    EXPECT_FALSE(Staged("U.zip"));
    EXPECT_FALSE(Staged("c"));

    // The new manifest the server sent lists the package: its digest must match.
    GoodPackage("P.zip");
    const std::string digest = StagingSha(QvTest::ReadFileBytes(m_stage + "P.zip"));
    const struct {
        const char* what;
        std::string crc;
        bool staged;
    } cases[] = {{"wrong digest", StagingSha("other"), false}, {"no digest", "", false}, {"matching, any case", digest, true}};
    // A package the manifest does not list would be taken; once it is listed, an empty digest
    // refuses it just as a wrong one does.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A refused P.zip was archived and has to be made again. MakeZip writes no clock time, so
        // the new file has the bytes whose digest was taken above.
        if (!Staged("P.zip"))
            GoodPackage("P.zip");
        std::string crc = c.crc;
        // Only the accepted digest is put in capitals, to show that case is ignored; the refused
        // ones must appear in the log exactly as given.
        if (c.staged)
            for (char& ch : crc)
                ch = char(std::toupper(static_cast<unsigned char>(ch)));
        Put("NewManifest.xml", Manifest("P.zip", crc));
        m_client->Staging().RecoverStaging();
        EXPECT_EQ(m_client->IsStaged(), c.staged);
        if (!c.staged) {
            EXPECT_TRUE(Archived("P.zip"));
            EXPECT_NE(Logged().find("staged package " + m_stage + "P.zip does not match the new manifest: expected " +
                                    c.crc + ", actual " + digest),
                      std::string::npos)
                << Logged();
        }
    }
}

TEST_F(StagingTest, LaterPackagesAreCheckedAgainstTheServersManifest)
{
    // The server sent B.zip with these bytes; what waits is another B.zip.
    const std::string serverManifest = Manifest("B.zip", StagingSha("the B.zip the server sent"));
    const struct {
        const char* what;
        bool unopened; // A.zip refused before it is opened, or unpacked and failing the merge
    } cases[] = {
        {"an earlier package refused unopened", true},
        {"an earlier package unpacked that fails the merge", false},
    };
    // In the second case unpacking A.zip replaces "NewManifest.xml" with a list that does not name
    // B.zip; read again, it would let B.zip through. The walk therefore keeps the digests it read
    // when it checked A.zip.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Put("ManifestOrd.xml", Index({"A.zip", "B.zip"}));
        Put("NewManifest.xml", serverManifest);
        if (c.unopened) {
            GoodPackage("A.zip");
            // The owner is checked before the digests are read, so here the list is first read for
            // B.zip, after the clean-up that followed A.zip. It works only because CleanStaging
            // keeps the server's manifest.
            ASSERT_EQ(::chown((m_stage + "A.zip").c_str(), 65534, 65534), 0);
        } else {
            MakeZip(m_stage + "A.zip", {{"NewManifest.xml", Manifest("c", StagingSha("C"))}, {"c", "not C"}});
        }
        GoodPackage("B.zip"); // a good package, but not the one the server sent
        m_client->Staging().RecoverStaging();
        EXPECT_FALSE(m_client->IsStaged());
        EXPECT_FALSE(Staged("c"));
        EXPECT_TRUE(Archived("B.zip"));
        EXPECT_NE(Logged().find("staged package " + m_stage + "B.zip does not match the new manifest"),
                  std::string::npos)
            << Logged();
        fs::remove_all(m_stage);
        // A leftover manifest or package would change the next case. The mode is set afterwards,
        // since the umask may leave write bits that make the folder refused.
        fs::create_directories(m_stage);
        ::chmod(m_stage.c_str(), 0700);
    }

    // A new manifest that is there but does not load vouches for nothing.
    Put("NewManifest.xml", "not a manifest <");
    GoodPackage("B.zip");
    ClearLog();
    // The file exists but does not load, so the digests are marked unreadable and B.zip is
    // refused. With no manifest there at all, B.zip would have been taken.
    m_client->Staging().RecoverStaging();
    EXPECT_FALSE(m_client->IsStaged());
    EXPECT_TRUE(Archived("B.zip"));
    EXPECT_NE(Logged().find("staged package " + m_stage + "B.zip cannot be checked against the new manifest; not taken"),
              std::string::npos)
        << Logged();
}

TEST_F(StagingTest, ArchiveFailuresAreLogged)
{
    EXPECT_FALSE(m_client->Staging().ArchiveStagedFile(L"none.zip"));
    EXPECT_NE(Logged().find("Copying of none.zip from staging to archive folder failed"), std::string::npos);
    // Without a descriptor the path is looked up first, and an absent file returns false without
    // an exception or a log line.
    EXPECT_FALSE(m_client->Staging().UnzipStaged(Utf8ToWide(m_stage + "none.zip")));
    Put("bad.zip", "not a zip");
    // The early check cannot open the file and reports nothing, leaving it to the zip layer, whose
    // exception UnzipStaged catches and logs.
    EXPECT_FALSE(m_client->Staging().UnzipStaged(Utf8ToWide(m_stage + "bad.zip")));
    EXPECT_NE(Logged().find("Exception during unzip Manifest zip file:" + m_stage + "bad.zip"), std::string::npos);
}

} // namespace
