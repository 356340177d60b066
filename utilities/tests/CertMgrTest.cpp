/*
 * Tests how the certificate manager builds, places, refreshes and protects its bundle file
 * cert.pem. The tests write their own system bundle and extra files under the fixture's Root(),
 * let ICertMgr::Create or UpdateCert build, and read the result back from disk. Certificates are
 * compared as DER, so line breaks in the PEM text do not matter. Whether a bundle was replaced is
 * judged by its inode. AddRef and Release mark a bundle as in use, which decides whether an update
 * may go ahead.
 */
#include "utilities/CertMgr.h"
#include "platform/product/AgentFolders.h"

#include "tests/support/HttpTestFixture.h"
#include "utilities/QvnException.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <csignal>
#include <string>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace QvTest;

namespace {

// Turns one PEM certificate into its DER bytes, or into an empty string if it cannot be parsed.
std::string Der(const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the buffer itself, hence the OPENSSL_free below.
    const int len = cert ? i2d_X509(cert, &der) : 0;
    std::string out(reinterpret_cast<char*>(der), len > 0 ? static_cast<size_t>(len) : 0);
    OPENSSL_free(der);
    X509_free(cert);
    return out;
}

// Lists the DER form of the certificates in file order, so a test can check order as well as
// content. Reading ends at the first block that cannot be parsed, and what follows it is not seen.
std::vector<std::string> BlocksOf(const std::string& bundle)
{
    std::vector<std::string> ders;
    BIO* bio = BIO_new_mem_buf(bundle.data(), static_cast<int>(bundle.size()));
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        unsigned char* der = nullptr;
        const int len = i2d_X509(cert, &der);
        ders.emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(len));
        OPENSSL_free(der);
        X509_free(cert);
    }
    BIO_free(bio);
    return ders;
}

// Returns 0 for a file that does not exist, which is why the tests first check that the number is
// not 0. An unchanged number is taken to mean that no new file was put in its place.
ino_t Inode(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class CertMgrTest : public CHttpFixture {
protected:
    std::string Logs() const { return Root() + "/base/Logs"; }
    std::string Bundle() const { return Logs() + "/cert.pem"; }
};

} // namespace

// The system's certificates first, in the armour the bundle format gives,
// then the extra files of the Logs folder in name order, never cert.pem itself.
TEST_F(CertMgrTest, BundleHoldsSystemCertificatesThenTrustedExtraFiles)
{
    const CPemPair second = MakeTestCa("Second Root");
    WriteFileBytes(Root() + "/etc/ssl/certs/ca-certificates.crt", m_ca.cert + second.cert);
    const CPemPair extraB = MakeTestCa("Extra B"), extraA = MakeTestCa("Extra A");
    std::filesystem::create_directories(Logs());
    ::chmod(Logs().c_str(), 0755);
    // b.pem is written before a.pem, so an order by creation would fail the comparison below.
    WriteFileBytes(Logs() + "/b.pem", extraB.cert);
    WriteFileBytes(Logs() + "/a.pem", extraA.cert);
    WriteFileBytes(Logs() + "/notes.txt", "not a pem");
    // cert.pem carries the same extension as the extra files. Were the old bundle read as input,
    // its certificate would show up as a fifth block.
    WriteFileBytes(Bundle(), MakeTestCa("Stale").cert);

    UTILS::ICertMgr* mgr = UTILS::ICertMgr::Create();
    EXPECT_EQ(W(Logs() + "/cert.pem"), mgr->GetCertPath());
    const std::string bundle = ReadFileBytes(Bundle());
    EXPECT_EQ((std::vector<std::string>{Der(m_ca.cert), Der(second.cert), Der(extraA.cert), Der(extraB.cert)}),
              BlocksOf(bundle));

    // Re-encoded blocks: 76-character lines separated by CR LF.
    const size_t begin = bundle.find("-----BEGIN CERTIFICATE-----\n");
    ASSERT_EQ(0u, begin);
    // The BEGIN line is 27 characters plus its line feed, so the base64 text starts at offset 28.
    const size_t body = begin + 28;
    const size_t firstBreak = bundle.find("\r\n", body);
    EXPECT_EQ(76u, firstBreak - body);
    EXPECT_EQ(std::string::npos, bundle.find("Stale"));
}

// Each row spoils one condition of the first, accepted row: the file's mode, the folder's mode or
// the file's owner. A single wrong one must be enough to keep the file out.
TEST_F(CertMgrTest, ExtraFilesThatOthersCouldChangeAreSkipped)
{
    struct Row {
        const char* name;
        mode_t folderMode;
        mode_t fileMode;
        uid_t fileOwner;
        bool joins;
    };
    const Row rows[] = {
        {"root-owned", 0755, 0644, 0, true},
        {"group-writable file", 0755, 0664, 0, false},
        {"world-writable folder", 0777, 0644, 0, false},
        {"group-writable folder", 0775, 0644, 0, false},
        {"other owner", 0755, 0644, 1234, false},
    };
    // Giving a file to user 0 or 1234 needs root, so the test is skipped for other users.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to own and hand over files";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The manager and the folder are both thrown away, so each row's Create builds from that
        // row's files and nothing is left of the row before.
        UTILS::ICertMgr::Destroy();
        std::filesystem::remove_all(Logs());
        std::filesystem::create_directories(Logs());
        const CPemPair extra = MakeTestCa("Extra");
        const std::string file = Logs() + "/extra.pem";
        WriteFileBytes(file, extra.cert);
        ASSERT_EQ(0, ::chmod(file.c_str(), row.fileMode));
        ASSERT_EQ(0, ::chown(file.c_str(), row.fileOwner, 0));
        // Modes are set with chmod after creation, so the umask of the test run cannot change
        // them.
        ASSERT_EQ(0, ::chmod(Logs().c_str(), row.folderMode));
        UTILS::ICertMgr::Create();
        const auto blocks = BlocksOf(ReadFileBytes(Bundle()));
        const bool joined = std::find(blocks.begin(), blocks.end(), Der(extra.cert)) != blocks.end();
        EXPECT_EQ(row.joins, joined);
        // The system certificate must come first whether or not the extra file joined.
        EXPECT_EQ(Der(m_ca.cert), blocks.at(0));
    }
}

// A bundle in use stays as it is when the base folder changes: the next
// path asked for, or the next update, is a bundle built in the new Logs
// folder.
TEST_F(CertMgrTest, BundleFollowsTheBaseFolder)
{
    UTILS::ICertMgr* mgr = UTILS::ICertMgr::Create();
    const ino_t built = Inode(Bundle());
    ASSERT_NE(0u, built);
    const std::vector<std::string> trusted{Der(m_ca.cert)};

    // The reference marks the first bundle as in use while the folder moves away from it.
    mgr->AddRef();
    UTILS::ICertMgr::SetLogsFolder(Platform::CAgentFolders::FromBase(Root() + "/second/").Logs());
    EXPECT_EQ(W(Root() + "/second/Logs/cert.pem"), mgr->GetCertPath());
    EXPECT_EQ(trusted, BlocksOf(ReadFileBytes(Root() + "/second/Logs/cert.pem")));
    // Given back before the update below, since UpdateCert returns false while a bundle is in use.
    mgr->Release();
    EXPECT_EQ(built, Inode(Bundle()));

    // Not old enough for an update, but not where the base folder is.
    UTILS::ICertMgr::SetLogsFolder(Platform::CAgentFolders::FromBase(Root() + "/third/").Logs());
    EXPECT_TRUE(mgr->UpdateCert(60));
    EXPECT_EQ(trusted, BlocksOf(ReadFileBytes(Root() + "/third/Logs/cert.pem")));
    EXPECT_EQ(W(Root() + "/third/Logs/cert.pem"), mgr->GetCertPath());
}

TEST_F(CertMgrTest, UpdateCertRebuildsOnlyWhenOldEnoughAndUnused)
{
    UTILS::ICertMgr* mgr = UTILS::ICertMgr::Create();
    const ino_t built = Inode(Bundle());
    ASSERT_NE(0u, built);
    const CPemPair added = MakeTestCa("Added Later");
    // The source changes before the first update, so a rebuild at the wrong moment would have new
    // content to install.
    WriteFileBytes(Root() + "/etc/ssl/certs/ca-certificates.crt", m_ca.cert + added.cert);

    // True does not mean that a rebuild took place: a bundle that is still young enough also
    // counts as success.
    EXPECT_TRUE(mgr->UpdateCert(240));
    EXPECT_EQ(built, Inode(Bundle())) << "too young to rebuild";

    mgr->AddRef();
    // An age limit of 0 makes the bundle old enough at once, so the held reference alone causes
    // the refusal.
    EXPECT_FALSE(mgr->UpdateCert(0));
    EXPECT_EQ(built, Inode(Bundle())) << "never rebuilt while in use";
    mgr->Release();

    EXPECT_TRUE(mgr->UpdateCert(0));
    EXPECT_EQ((std::vector<std::string>{Der(m_ca.cert), Der(added.cert)}), BlocksOf(ReadFileBytes(Bundle())));
    // Comparing the whole folder listing catches leftovers under any name.
    EXPECT_EQ(std::vector<std::string>{"cert.pem"}, [&] {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(Logs()))
            names.push_back(e.path().filename().string());
        return names;
    }()) << "no temporary file is left";
}

// A rebuild that cannot be written completely (here: the file size limit)
// keeps the previous bundle instead of installing part of the new one.
TEST_F(CertMgrTest, FailedRebuildKeepsThePreviousBundle)
{
    UTILS::ICertMgr* mgr = UTILS::ICertMgr::Create();
    const std::string before = ReadFileBytes(Bundle());
    ASSERT_EQ(1u, BlocksOf(before).size());
    std::string many = m_ca.cert;
    // Forty more certificates make the new bundle far larger than the old one plus the 4096 bytes
    // allowed below.
    for (int i = 0; i < 40; ++i)
        many += MakeTestCa("Bulk " + std::to_string(i)).cert;
    WriteFileBytes(Root() + "/etc/ssl/certs/ca-certificates.crt", many);

    struct rlimit old {};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &old));
    // The default action of SIGXFSZ ends the process. With the signal ignored, the write that
    // passes the limit fails with an error the code can handle.
    const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Lowering the soft limit alone lets the old value be put back afterwards without privileges.
    small.rlim_cur = before.size() + 4096;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &small));
    // The result is kept and checked later, so the limit and the handler are restored before any
    // assertion can leave the test.
    const bool rebuilt = mgr->UpdateCert(0);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);

    // A failed rebuild still returns true, because the previous bundle remains usable.
    EXPECT_TRUE(rebuilt);
    EXPECT_EQ(before, ReadFileBytes(Bundle()));
    for (const auto& e : std::filesystem::directory_iterator(Logs()))
        EXPECT_EQ("cert.pem", e.path().filename().string()) << "no temporary file is left";
}

TEST_F(CertMgrTest, MissingSystemBundleGivesAnEmptyBundle)
{
    std::filesystem::remove(Root() + "/etc/ssl/certs/ca-certificates.crt");
    UTILS::ICertMgr::Create();
    EXPECT_TRUE(BlocksOf(ReadFileBytes(Bundle())).empty());
    // An empty list of blocks does not prove that a file was written, so its existence is checked
    // as well.
    EXPECT_TRUE(std::filesystem::exists(Bundle()));
}

TEST_F(CertMgrTest, UncreatableLogsFolderThrows)
{
    // A regular file sits where a parent folder is needed, so creating the Logs folder below it
    // has to fail.
    WriteFileBytes(Root() + "/blocker", "a file where a folder should be");
    UTILS::ICertMgr::SetLogsFolder(Platform::CAgentFolders::FromBase(Root() + "/blocker/base/").Logs());
    try {
        UTILS::ICertMgr::Create();
        // Reached when Create did not throw; an exception of another type passes the catch and
        // fails the test too.
        FAIL() << "expected CQvnException";
    } catch (const CQvnException& e) {
        EXPECT_EQ(2, e.GetErrorCode());
        EXPECT_EQ(L"Directory not found, could not create dir", e.GetMessageW());
    }
}
