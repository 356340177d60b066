// Update files on disk and in a real encrypted agent database: copies in
// every direction, stages, digests, deletion and cleaning, and the private
// folders of an update.
#include "transfers/UpdateFile.h"
#include "transfers/update/DBFileBatch.h"

#include "dataaccess/DAOFactory.h"
#include "transfers/ManifestValidation.h"
#include "platform/text/Utf.h"
#include "transfers/HAULProperties.h"
#include "transfers/HAULUtils.h"
#include "transfers/tests/HaulTestSupport.h"
#include "tests/support/DatabaseFault.h"
#include "utilities/CryptMarkup.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Platform::Utf8ToWide;
using Platform::WideToUtf8;

std::wstring UpdateSha1(const std::string& bytes) { return CHAULUtils::calculateCRC(bytes.data(), bytes.size()); }

mode_t ModeOf(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class UpdateFileTest : public HaulTest::CLoggedTest {
protected:
    void SetUp() override
    {
        CLoggedTest::SetUp();
        fs::create_directories(Root() + "/etc");
        QvTest::WriteFileBytes(Root() + "/etc/machine-id", "5f1e2d3c4b5a69788796a5b4c3d2e1f1\n");
        fs::create_directories(Root() + "/base");
        HaulTest::UseAgentFolders(Root() + "/base/");
        CHAULProperties::Instance().SetGlobalDataDir(Utf8ToWide(Data()));
    }
    void TearDown() override
    {
        HaulTest::UseAgentFolders(std::string());
        CLoggedTest::TearDown();
    }

    std::string Data() const { return Root() + "/data/"; }
    boost::shared_ptr<Vaultrow::ISecureFileDAO> Store()
    {
        return CBedrockSingleton<Vaultrow::CDAOFactory>::Instance().GetSecureFileDAO();
    }
    // A stored file as an earlier step would have left it.
    void Seed(const std::wstring& name, const std::wstring& stage, const std::wstring& action, const std::string& bytes)
    {
        auto file = boost::make_shared<Vaultrow::CSecureFile>(name);
        file->Write(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size()), nullptr);
        file->SetStage(stage);
        file->SetActionID(action);
        file->SetCrc(UpdateSha1(bytes));
        ASSERT_TRUE(Store()->Save(file));
    }
    std::string StoredText(const std::wstring& name, const std::wstring& stage, const std::wstring& action)
    {
        auto file = Store()->GetSecureFile(name, stage, action);
        if (!file)
            return "<none>";
        const unsigned char* data = nullptr;
        int size = 0;
        QVN::_QvnTM time{};
        file->Read(&data, size, time);
        return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
    }
    std::string File(const std::string& rel, const std::string& bytes)
    {
        const std::string path = Root() + "/" + rel;
        fs::create_directories(fs::path(path).parent_path());
        QvTest::WriteFileBytes(path, bytes);
        return path;
    }
    static std::shared_ptr<CAbstractFile> Disk(const std::string& path, bool folder = false)
    {
        return std::make_shared<CDiskFile>(Utf8ToWide(path), folder);
    }
    static std::shared_ptr<CAbstractFile> Db(const std::wstring& path, const std::wstring& stage,
                                             const std::wstring& action = L"42")
    {
        return std::make_shared<CDBFile>(path, false, stage, L"script", L"1.0", action);
    }
};

// ---- CopyTo in every direction ---------------------------------------------------------------

TEST_F(UpdateFileTest, DiskToDiskMakesTheFolderAndReplacesTheTargetKeepingItsModeAndOwner)
{
    const std::string src = File("st/a.bin", std::string("new\0bytes", 9));
    ASSERT_EQ(::chmod(src.c_str(), 0750), 0);

    // Into a folder that does not exist yet: made, the new file takes the
    // source's mode.
    const std::string fresh = Root() + "/prod/deep/er/a.bin";
    ASSERT_TRUE(Disk(src)->CopyTo(Disk(fresh)));
    EXPECT_EQ(QvTest::ReadFileBytes(fresh), std::string("new\0bytes", 9));
    EXPECT_EQ(ModeOf(fresh), 0750u);

    // Over an existing file: its mode and owner stay, no temporary file is
    // left beside it.
    const std::string existing = File("prod/b.bin", "old");
    ASSERT_EQ(::chmod(existing.c_str(), 0604), 0);
    ASSERT_EQ(::chown(existing.c_str(), 1234, 5678), 0);
    ASSERT_TRUE(Disk(src)->CopyTo(Disk(existing)));
    EXPECT_EQ(QvTest::ReadFileBytes(existing), std::string("new\0bytes", 9));
    struct stat st {};
    ASSERT_EQ(::stat(existing.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(Root() + "/prod")) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 2u) << "deep/ and b.bin only";

    // A destination that is a link is replaced as the link; its target is untouched.
    const std::string outside = File("outside/secret", "keep");
    const std::string link = Root() + "/prod/link";
    ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
    ASSERT_TRUE(Disk(src)->CopyTo(Disk(link)));
    EXPECT_EQ(QvTest::ReadFileBytes(outside), "keep");
    EXPECT_FALSE(fs::is_symlink(link));
}

TEST_F(UpdateFileTest, CopyRefusesWhatItMustNotRead)
{
    const std::string outside = File("outside/secret", "secret");
    // A link among the downloads is never followed (production links are, below).
    const std::string link = Data() + "Staging/link";
    fs::create_directories(Root() + "/st");
    fs::create_directories(Data() + "Staging");
    ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
    const std::string dst = Root() + "/prod/x";
    struct Case {
        const char* what;
        std::shared_ptr<CAbstractFile> source;
    };
    const Case cases[] = {
        {"a link as source is not followed", Disk(link)},
        {"a missing source", Disk(Root() + "/st/none")},
        {"a folder as source", Disk(Root() + "/st")},
        {"a folder-mode source", Disk(Root() + "/st", true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(c.source->CopyTo(Disk(dst)));
        EXPECT_FALSE(fs::exists(dst));
    }
    EXPECT_NE(Logged().find("ERROR [CDiskFile::CopyTo] cannot copy " + link + " to " + dst +
                            ": the source is a symbolic link, which is not followed"),
              std::string::npos)
        << Logged();
}

TEST_F(UpdateFileTest, ASymlinkedProductionFileIsArchivedAndUpdatedThroughItsLink)
{
    // /opt/app/lib.so -> lib.so.1, as libraries are installed.
    const std::string real = File("opt/app/lib.so.1", "version 1");
    const std::string link = Root() + "/opt/app/lib.so";
    ASSERT_EQ(::symlink("lib.so.1", link.c_str()), 0);
    auto production = Disk(link);
    ASSERT_TRUE(production->Exists());
    EXPECT_EQ(production->GetCrc(true), UpdateSha1("version 1"));
    EXPECT_EQ(production->GetCrc(false), UpdateSha1("version 1"));

    // Archived: the archive holds the bytes the link names, as a file.
    const std::string archived = Data() + "Archive/42/lib.so";
    ASSERT_TRUE(production->CopyTo(Disk(archived))) << Logged();
    EXPECT_EQ(QvTest::ReadFileBytes(archived), "version 1");
    EXPECT_FALSE(fs::is_symlink(archived));
    // Into the database too.
    ASSERT_TRUE(Disk(link)->CopyTo(Db(L"/arch/lib.so", L"archive")));
    EXPECT_EQ(StoredText(L"lib.so", L"archive", L"42"), "version 1");

    // Updated: the link is replaced as the link, the old version is left.
    const std::string staged = File("data/Staging/42/lib.so", "version 2");
    ASSERT_TRUE(Disk(staged)->CopyTo(Disk(link)));
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(QvTest::ReadFileBytes(link), "version 2");
    EXPECT_EQ(QvTest::ReadFileBytes(real), "version 1");

    // Links to what is not a regular file, and links in the private folders,
    // neither exist nor copy.
    const std::string fifo = Root() + "/opt/app/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    File("data/Archive/old", "archived");
    File("data/Cfg/job.xml", "cfg");
    struct Case {
        const char* what;
        std::string target; // what the link names
        std::string at;     // where the link is
    };
    const Case cases[] = {
        {"to a FIFO", fifo, Root() + "/opt/app/l-fifo"},
        {"to a folder", Root() + "/opt", Root() + "/opt/app/l-dir"},
        {"to nothing", Root() + "/opt/app/none", Root() + "/opt/app/l-none"},
        {"to a device", "/dev/zero", Root() + "/opt/app/l-dev"},
        {"in Staging", real, Data() + "Staging/42/l"},
        {"in Archive", Data() + "Archive/old", Data() + "Archive/l"},
        {"in Cfg", Data() + "Cfg/job.xml", Data() + "Cfg/l"},
    };
    const std::string dst = Root() + "/opt/app/copy";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(::symlink(c.target.c_str(), c.at.c_str()), 0);
        EXPECT_FALSE(Disk(c.at)->Exists());
        EXPECT_FALSE(Disk(c.at)->CopyTo(Disk(dst)));
        EXPECT_FALSE(fs::exists(dst));
        EXPECT_FALSE(Disk(c.at)->CopyTo(Db(L"/st/l", L"staging")));
    }
    EXPECT_FALSE(Disk(fifo)->Exists());
    EXPECT_TRUE(Disk(Data() + "Staging/42", true)->Exists()) << "a folder in folder mode";
    EXPECT_TRUE(Disk(staged)->Exists());
}

// A folder others may write, below a production target, holding a link a
// local user planted to lead root out of the target.
TEST_F(UpdateFileTest, ALinkPlantedPartwayDownAProductionFolderLeadsNothingOut)
{
    const std::string src = File("st/a.bin", "new");
    const std::string secret = File("outside/secret", "keep");
    File("outside/tree/inner", "keep");
    fs::create_directories(Root() + "/opt/app/shared");
    ASSERT_EQ(::chmod((Root() + "/opt/app/shared").c_str(), 0777), 0);
    const std::string planted = Root() + "/opt/app/shared/sub";
    ASSERT_EQ(::symlink((Root() + "/outside").c_str(), planted.c_str()), 0);

    EXPECT_FALSE(Disk(src)->CopyTo(Disk(planted + "/secret")));
    EXPECT_FALSE(Disk(src)->CopyTo(Disk(planted + "/new.bin")));
    EXPECT_FALSE(Disk(planted + "/secret")->Delete());
    EXPECT_NE(CHAULUtils::DeleteDirectory(Utf8ToWide(planted + "/tree/"), true, nullptr), 0);
    EXPECT_NE(CHAULUtils::DeleteDirectory(Utf8ToWide(planted + "/tree/"), false, nullptr), 0);
    // Nor is a file read through it (its digest, its bytes).
    EXPECT_FALSE(Disk(planted + "/secret")->Exists());
    EXPECT_EQ(Disk(planted + "/secret")->GetCrc(false), L"");
    EXPECT_FALSE(Disk(planted + "/secret")->CopyTo(Disk(Data() + "Archive/42/secret")));

    EXPECT_EQ(QvTest::ReadFileBytes(secret), "keep");
    EXPECT_FALSE(fs::exists(Root() + "/outside/new.bin"));
    EXPECT_EQ(QvTest::ReadFileBytes(Root() + "/outside/tree/inner"), "keep");
    EXPECT_FALSE(fs::exists(Data() + "Archive/42/secret"));
    EXPECT_NE(Logged().find("a symbolic link on the way to it is not followed"), std::string::npos) << Logged();

    // The same link placed where only root may write is root's own: followed.
    ASSERT_EQ(::chmod((Root() + "/opt/app/shared").c_str(), 0755), 0);
    EXPECT_TRUE(Disk(src)->CopyTo(Disk(planted + "/new.bin"))) << Logged();
    EXPECT_EQ(QvTest::ReadFileBytes(Root() + "/outside/new.bin"), "new");
}

TEST_F(UpdateFileTest, DiskToDatabaseStoresTheContentWithItsDigest)
{
    const std::string src = File("st/x.lua", "print(1)");
    auto dst = Db(L"/st/x.lua", L"staging");
    ASSERT_TRUE(Disk(src)->CopyTo(dst));
    auto stored = Store()->GetSecureFile(L"x.lua", L"staging", L"42");
    ASSERT_TRUE(stored);
    EXPECT_EQ(StoredText(L"x.lua", L"staging", L"42"), "print(1)");
    EXPECT_EQ(std::wstring(stored->CrcW()), UpdateSha1("print(1)"));
    EXPECT_EQ(std::wstring(stored->VersionW()), L"1.0");
    EXPECT_EQ(std::wstring(stored->TypeW()), L"script");

    // Again with new content: one row, the new bytes.
    QvTest::WriteFileBytes(src, "print(2)");
    ASSERT_TRUE(Disk(src)->CopyTo(Db(L"/st/x.lua", L"staging")));
    EXPECT_EQ(StoredText(L"x.lua", L"staging", L"42"), "print(2)");
    EXPECT_EQ(Store()->GetSecureFilesByStage(L"staging").size(), 1u);

    // An empty or missing source stores nothing.
    EXPECT_FALSE(Disk(File("st/empty.lua", ""))->CopyTo(Db(L"/st/empty.lua", L"staging")));
    EXPECT_FALSE(Disk(Root() + "/st/none.lua")->CopyTo(Db(L"/st/none.lua", L"staging")));
    EXPECT_NE(Logged().find("DEBUG [CDBFile::SaveFromFile] Failed to upload db file :none.lua stage: staging from file :" +
                            Root() + "/st/none.lua"),
              std::string::npos);
}

TEST_F(UpdateFileTest, DatabaseToDatabaseMovesTheStageAndNeverGoesToDisk)
{
    Seed(L"x.lua", L"staging", L"42", "new");
    Seed(L"x.lua", L"archive", L"42", "previous archive");
    auto staged = Db(L"/st/x.lua", L"staging");
    ASSERT_TRUE(staged->Exists());

    // A stored file is never written to disk.
    const std::string disk = Root() + "/prod/x.lua";
    EXPECT_FALSE(staged->CopyTo(Disk(disk)));
    EXPECT_FALSE(fs::exists(disk));

    ASSERT_TRUE(staged->CopyTo(Db(L"/arch/x.lua", L"archive")));
    EXPECT_EQ(StoredText(L"x.lua", L"archive", L"42"), "new") << "the old archive copy was replaced";
    EXPECT_EQ(StoredText(L"x.lua", L"staging", L"42"), "<none>") << "taking over moves the file";

    // A source without a stored file fails, with the message.
    EXPECT_FALSE(Db(L"/st/none.lua", L"staging")->CopyTo(Db(L"/p/none.lua", L"production")));
    EXPECT_NE(Logged().find("Source file is not available, could not save the file: none.lua stage:production"),
              std::string::npos);
}

TEST_F(UpdateFileTest, AFailedOrPointlessStoreKeepsTheStoredFile)
{
    // Onto itself, or onto another object naming the same stored row: the
    // file stays where it is.
    Seed(L"x.lua", L"staging", L"42", "kept");
    auto staged = Db(L"/st/x.lua", L"staging");
    ASSERT_TRUE(staged->Exists());
    EXPECT_TRUE(staged->CopyTo(staged));
    EXPECT_TRUE(staged->CopyTo(Db(L"/st/x.lua", L"staging")));
    EXPECT_EQ(StoredText(L"x.lua", L"staging", L"42"), "kept");
    EXPECT_TRUE(staged->Exists());

    // A save the database refuses keeps the row it would have replaced.
    const std::string src = File("st/x.lua", "replacement");
    QvTest::RefuseInsertsInto("files");
    EXPECT_FALSE(Disk(src)->CopyTo(Db(L"/st/x.lua", L"staging")));
    EXPECT_EQ(StoredText(L"x.lua", L"staging", L"42"), "kept");
    QvTest::AllowInsertsInto("files");
    ASSERT_TRUE(Disk(src)->CopyTo(Db(L"/st/x.lua", L"staging")));
    EXPECT_EQ(StoredText(L"x.lua", L"staging", L"42"), "replacement");
}

// An update's files are stored in one transaction. A save that fails in it
// undoes only itself (the row it would have replaced stays), and what was
// saved before the failure is kept, as it was one by one; the batch fails.
TEST_F(UpdateFileTest, ABatchThatFailsHalfWayKeepsEveryFileWholeAndFails)
{
    Seed(L"x.lua", L"production", L"42", "kept");
    const std::string replacement = File("st/x.lua", "replacement");
    QvTest::RefuseInsertsInto("files");
    EXPECT_FALSE(CDBFileBatch::Run([&] { return Disk(replacement)->CopyTo(Db(L"/p/x.lua", L"production")); }));
    QvTest::AllowInsertsInto("files");
    EXPECT_EQ(StoredText(L"x.lua", L"production", L"42"), "kept");

    const std::string first = File("st/a.lua", "first");
    bool reachedThird = false;
    EXPECT_FALSE(CDBFileBatch::Run([&] {
        if (!Disk(first)->CopyTo(Db(L"/p/a.lua", L"production")))
            return false;
        if (!Disk(Root() + "/st/missing.lua")->CopyTo(Db(L"/p/missing.lua", L"production")))
            return false;
        reachedThird = true;
        return Disk(replacement)->CopyTo(Db(L"/p/x.lua", L"production"));
    }));
    EXPECT_FALSE(reachedThird);
    EXPECT_EQ(StoredText(L"a.lua", L"production", L"42"), "first");
    EXPECT_EQ(StoredText(L"missing.lua", L"production", L"42"), "<none>");
    EXPECT_EQ(StoredText(L"x.lua", L"production", L"42"), "kept");
    EXPECT_NE(Logged().find("Failed to upload db file :missing.lua stage: production"), std::string::npos);

    // The thread is out of the batch: a store made now is its own.
    ASSERT_TRUE(CDBFileBatch::Run([&] { return Disk(replacement)->CopyTo(Db(L"/p/x.lua", L"production")); }));
    EXPECT_EQ(StoredText(L"x.lua", L"production", L"42"), "replacement");
}

// ---- stages ---------------------------------------------------------------------------------

TEST_F(UpdateFileTest, StagesFromPathsPatternsAndAnyStage)
{
    // An empty stage comes from the path.
    const std::wstring archive = CHAULProperties::Instance().GetArchiveDir();
    EXPECT_EQ(CDBFile(archive + L"42/x.lua", false, L"", L"", L"", L"").Stage(), L"archive");
    EXPECT_EQ(CDBFile(L"/st/42/x.lua", false, L"", L"", L"", L"").Stage(), L"staging");
    EXPECT_EQ(CDBFile(L"/st/x.lua", false, L"", L"", L"", L"").ActionID(), L"unknown");

    // "prod%" finds the production file; "%" loads nothing but deletes every stage.
    Seed(L"x.lua", L"production", L"42", "in use");
    Seed(L"x.lua", L"archive", L"42", "kept");
    Seed(L"y.lua", L"production", L"42", "other");
    auto production = Db(L"/p/x.lua", L"prod%");
    EXPECT_TRUE(production->Exists());
    std::wstring text;
    production->ReadText(text);
    EXPECT_EQ(text, L"in use");
    EXPECT_EQ(production->GetCrc(true), UpdateSha1("in use"));
    EXPECT_EQ(production->GetCrc(false), L"") << "a stored file has no bytes on disk";
    EXPECT_EQ(production->Describe(), L"DB File: x.lua stage:prod% type:script");

    auto any = Db(L"/p/x.lua", L"%");
    EXPECT_FALSE(any->Exists());
    EXPECT_TRUE(any->Delete());
    EXPECT_EQ(StoredText(L"x.lua", L"%", L"42"), "<none>");
    EXPECT_EQ(StoredText(L"y.lua", L"production", L"42"), "other");

    // Folder mode deletes a whole stage; a file neither loaded nor "%" is not deleted.
    EXPECT_FALSE(Db(L"/p/none.lua", L"production")->Delete());
    EXPECT_TRUE(std::make_shared<CDBFile>(L"", true, L"production", L"", L"", L"")->Delete());
    EXPECT_EQ(StoredText(L"y.lua", L"production", L"42"), "<none>");

    // The factory picks the class.
    CTransferFileInfo record;
    record.m_strVersion = L"3";
    record.m_strActionID = L"7";
    auto db = CreateUpdateFile(L"staging", &record, L"/st/z.lua", true, L"script", false);
    EXPECT_EQ(db->Describe(), L"DB File: z.lua stage:staging type:script");
    EXPECT_EQ(static_cast<CDBFile&>(*db).ActionID(), L"7");
    EXPECT_EQ(CreateUpdateFile(L"staging", &record, L"/st/z.lua", false, L"", false)->Describe(),
              L"Disk File: /st/z.lua");
}

TEST_F(UpdateFileTest, ScriptDigestsComeFromTheDatabaseWhenTheMediaTypeSaysSo)
{
    Seed(L"same.lua", L"production", L"42", "same");
    Seed(L"old.lua", L"production", L"42", "old");
    // The same name on disk with other bytes must not be what is compared.
    File("p/same.lua", "disk bytes");
    TransferFileMap map;
    for (const wchar_t* name : {L"same.lua", L"old.lua", L"none.lua"}) {
        auto r = std::make_unique<CTransferFileInfo>();
        r->m_strTarget = Utf8ToWide(Root() + "/p/") + name;
        r->m_strCrc = std::wstring(name) == L"same.lua" ? UpdateSha1("same") : UpdateSha1("new");
        r->m_strActionID = L"42";
        r->m_bScript = true;
        map.emplace(r->GetKey(), std::move(r));
    }
    ASSERT_EQ(CHAULProperties::Instance().GetFileMediaType(), 1);
    EXPECT_TRUE(CFileCRCValidator::CompareWithLocal(map, L"prod%", true));
    EXPECT_FALSE(map.at(Utf8ToWide(Root() + "/p/same.lua"))->m_bChanged);
    EXPECT_TRUE(map.at(Utf8ToWide(Root() + "/p/old.lua"))->m_bChanged);
    EXPECT_TRUE(map.at(Utf8ToWide(Root() + "/p/none.lua"))->m_bChanged);
}

// ---- digests ------------------------------------------------------------------------------------

TEST_F(UpdateFileTest, RawDigestIsOfTheBytesComputedOfTheDecryptedContent)
{
    const std::string doc = "<r a='1'>text</r>";
    const std::string path = Root() + "/st/enc.xml";
    fs::create_directories(Root() + "/st");
    ASSERT_TRUE(CCryptMarkup::WriteUtf8File(Utf8ToWide(path), doc, nullptr));
    const std::string raw = QvTest::ReadFileBytes(path);
    ASSERT_NE(raw, doc) << "written encrypted";

    CDiskFile file(Utf8ToWide(path), false);
    EXPECT_EQ(file.GetCrc(false), UpdateSha1(raw));
    EXPECT_EQ(file.GetCrc(true), UpdateSha1(doc));
    std::wstring text;
    file.ReadText(text);
    EXPECT_EQ(text, Utf8ToWide(doc));

    // A plain binary file: both digests agree, byte for byte.
    const std::string binary("\xff\xfe\0\x80zz", 6);
    CDiskFile plain(Utf8ToWide(File("st/bin", binary)), false);
    EXPECT_EQ(plain.GetCrc(true), UpdateSha1(binary));
    EXPECT_EQ(plain.GetCrc(false), UpdateSha1(binary));
    // An empty file has the digest of no bytes; a missing one none.
    EXPECT_EQ(CDiskFile(Utf8ToWide(File("st/empty", "")), false).GetCrc(true), UpdateSha1(""));
    EXPECT_EQ(CDiskFile(Utf8ToWide(Root() + "/st/none"), false).GetCrc(true), L"");
}

// A downloaded document is kept byte for byte, even bytes that are no
// UTF-8: the copy is what the server sent, and its digest the server's.
TEST_F(UpdateFileTest, EncryptedDocumentThatIsNotUtf8IsStoredWithItsOwnBytes)
{
    const std::string doc = "<Action><parameter name=\"ActionName\">Caf\xE9 \xC3\x28</parameter></Action>";
    const std::string path = Root() + "/st/act.xml";
    fs::create_directories(Root() + "/st");
    ASSERT_TRUE(CCryptMarkup::WriteUtf8File(Utf8ToWide(path), doc, nullptr));
    ASSERT_NE(QvTest::ReadFileBytes(path), doc) << "written encrypted";

    std::string bytes;
    ASSERT_TRUE(CDiskFile::ReadContent(Utf8ToWide(path), bytes));
    EXPECT_EQ(bytes, doc);
    EXPECT_EQ(CDiskFile(Utf8ToWide(path), false).GetCrc(true), UpdateSha1(doc));

    auto act = std::make_shared<CDBFile>(L"/st/act.xml", false, L"staging", L"act", L"1.0", L"B2");
    ASSERT_TRUE(Disk(path)->CopyTo(act));
    EXPECT_EQ(StoredText(L"act.xml", L"staging", L"B2"), doc);
    auto stored = Store()->GetSecureFile(L"act.xml", L"staging", L"B2");
    ASSERT_TRUE(stored);
    EXPECT_EQ(std::wstring(stored->CrcW()), UpdateSha1(doc));
}

// ---- deleting and cleaning ---------------------------------------------------------------------------

TEST_F(UpdateFileTest, CleanFolderKeepsArchivesAndTheIndexAndRemovesLinksNotTheirTargets)
{
    const std::string folder = Root() + "/arch";
    File("arch/x.txt", "x");
    File("arch/y.ZIP", "y");
    File("arch/ManifestOrd.xml", "m");
    File("arch/sub/z.zip", "z");
    const std::string outside = File("outside/keep.txt", "keep");
    ASSERT_EQ(::symlink((Root() + "/outside").c_str(), (folder + "/link").c_str()), 0);

    const std::wregex archivePattern(L"(.*[.]zip$)|(.*manifestord[.]xml$)", std::regex::icase);
    EXPECT_TRUE(Disk(folder + "/x.txt")->CleanFolder(&archivePattern)) << "not folder mode: nothing to do";
    EXPECT_TRUE(fs::exists(folder + "/x.txt"));

    EXPECT_TRUE(Disk(folder, true)->CleanFolder(&archivePattern));
    EXPECT_FALSE(fs::exists(folder + "/x.txt"));
    EXPECT_TRUE(fs::exists(folder + "/y.ZIP"));
    EXPECT_TRUE(fs::exists(folder + "/ManifestOrd.xml"));
    EXPECT_FALSE(fs::exists(folder + "/sub")) << "subfolders go whole";
    EXPECT_FALSE(fs::is_symlink(folder + "/link"));
    EXPECT_EQ(QvTest::ReadFileBytes(outside), "keep") << "the link's target is left alone";

    // Delete: a file, and a folder with itself.
    EXPECT_TRUE(Disk(folder + "/y.ZIP")->Delete());
    EXPECT_FALSE(Disk(folder + "/y.ZIP")->Delete()) << "already gone";
    EXPECT_TRUE(Disk(folder, true)->Delete());
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(fs::exists(outside));
}

// ---- private folders ----------------------------------------------------------------------------------

TEST_F(UpdateFileTest, StagingArchiveAndCfgFoldersAreRootsOwn)
{
    fs::create_directories(Data() + "Archive");
    ASSERT_EQ(::chmod((Data() + "Archive").c_str(), 0755), 0);
    for (const char* rel : {"Staging/a/b", "Archive/bin", "Cfg"}) {
        SCOPED_TRACE(rel);
        ASSERT_TRUE(ConfirmHaulFolder(Utf8ToWide(Data() + rel)));
        std::string path = Data();
        std::string rest = rel;
        for (size_t at = 0; at != std::string::npos;) {
            const size_t next = rest.find('/', at);
            path = Data() + rest.substr(0, next);
            EXPECT_EQ(ModeOf(path), 0700u) << path;
            at = next == std::string::npos ? next : next + 1;
        }
    }
    // A copy into the staging folder makes it the same way.
    ASSERT_TRUE(Disk(File("src", "s"))->CopyTo(Disk(Data() + "Staging/new/f")));
    EXPECT_EQ(ModeOf(Data() + "Staging/new"), 0700u);

    // Other folders keep the ordinary mode.
    ASSERT_TRUE(ConfirmHaulFolder(Utf8ToWide(Data() + "Other/x")));
    EXPECT_NE(ModeOf(Data() + "Other/x"), 0700u);

    // A link in place of a private folder is refused, not followed.
    fs::remove_all(Data() + "Cfg");
    fs::create_directories(Root() + "/elsewhere");
    ASSERT_EQ(::symlink((Root() + "/elsewhere").c_str(), (Data() + "Cfg").c_str()), 0);
    EXPECT_FALSE(ConfirmHaulFolder(Utf8ToWide(Data() + "Cfg/sub")));
    EXPECT_FALSE(fs::exists(Root() + "/elsewhere/sub"));
}

} // namespace
