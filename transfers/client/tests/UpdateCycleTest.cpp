// The update cycle on a temporary tree with a real agent database: applying
// a staged update (archive, update, restore after a failure), the clean-up
// after it, the update lock, the crash journal across a killed process, and
// the rollback mark that holds back an update the server already had.
#include "transfers/client/TransferClient.h"

#include "dataaccess/DAOFactory.h"
#include "platform/text/Utf.h"
#include "transfers/HAULProperties.h"
#include "transfers/HAULUtils.h"
#include "transfers/UpdateFile.h"
#include "transfers/apply/ApplyJournal.h"
#include "transfers/transfer/JobNode.h"
#include "transfers/tests/ClientTestSupport.h"
#include "transfers/transfer/TransferReqInfo.h"
#include "transfers/tests/HaulTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Platform::Utf8ToWide;
using Platform::WideToUtf8;

constexpr char kChildBase[] = "QV_APPLY_CHILD_BASE";
constexpr char kChildFifo[] = "QV_APPLY_CHILD_FIFO";

std::string CycleSha(const std::string& bytes) { return WideToUtf8(CHAULUtils::calculateCRC(bytes.data(), bytes.size())); }

struct ManifestFile {
    std::string name, type, bytes;
};

std::string CycleManifest(const std::vector<ManifestFile>& files)
{
    std::string xml = "<Manifest><Files>";
    for (const ManifestFile& f : files)
        xml += "<File Name='" + f.name + "' Type='" + f.type + "' Url='https://h/" + f.name + "' Crc='" + CycleSha(f.bytes) +
               "'/>";
    return xml + "</Files></Manifest>";
}

// A client whose tree lies below Base(): the staging folder "data/Staging/",
// production "prod/" with the folders of types bin, data and script, the
// current manifest "prod/Manifest.xml". A child process of the crash test
// works on its parent's tree.
class UpdateCycleTest : public HaulTest::CClientTest {
protected:
    void SetUp() override
    {
        CClientTest::SetUp();
        const char* base = std::getenv(kChildBase);
        m_base = base ? base : Root();
        // One machine id for parent and child: the database key derives from it.
        QvTest::WriteFileBytes(Root() + "/etc/machine-id", "5f1e2d3c4b5a69788796a5b4c3d2e1f1\n");
        fs::create_directories(m_base + "/base");
        HaulTest::UseAgentFolders(m_base + "/base/");
        CHAULProperties::Instance().SetGlobalDataDir(Utf8ToWide(m_base + "/data/"));
        CHAULProperties::Instance().SetFileMediaType(0);
        m_stage = m_base + "/data/Staging/";
        m_prod = m_base + "/prod/";
        m_archive = m_base + "/data/Archive/";
        fs::create_directories(m_stage);
        ::chmod(m_stage.c_str(), 0700);
        fs::create_directories(m_prod + "bin");
        m_client = std::make_unique<CTransferClient>(0);
        m_client->SetUpdateFiles(Utf8ToWide(m_stage), Utf8ToWide(m_prod + "Manifest.xml"),
                                 Utf8ToWide(m_stage + "NewManifest.xml"));
        for (const char* type : {"bin", "data", "script"})
            ASSERT_TRUE(m_client->SetTargetDir(Utf8ToWide(type).c_str(), Utf8ToWide(m_prod + type).c_str()));
    }
    void TearDown() override
    {
        m_client.reset();
        CHAULProperties::Instance().SetFileMediaType(1);
        HaulTest::UseAgentFolders(std::string());
        CClientTest::TearDown();
    }

    static void Put(const std::string& path, const std::string& bytes)
    {
        fs::create_directories(fs::path(path).parent_path());
        QvTest::WriteFileBytes(path, bytes);
    }
    static std::string Text(const std::string& path)
    {
        return fs::is_regular_file(path) ? QvTest::ReadFileBytes(path) : "<none>";
    }
    std::string Journal() const { return m_base + "/data/Cfg/HAULApply.journal"; }
    boost::shared_ptr<Vaultrow::ISecureFileDAO> Store()
    {
        return CBedrockSingleton<Vaultrow::CDAOFactory>::Instance().GetSecureFileDAO();
    }
    std::string Stored(const std::wstring& name, const std::wstring& stage)
    {
        auto file = Store()->GetSecureFile(name, stage, L"unknown");
        if (!file)
            return "<none>";
        const unsigned char* data = nullptr;
        int size = 0;
        QVN::_QvnTM time{};
        file->Read(&data, size, time);
        return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
    }

    // Production with "a" and "drop" listed by the current manifest; a new
    // manifest replacing "a", adding "b" (and `more`), dropping "drop"; the
    // downloads staged and handed to the client as a download that ended
    // well hands them. `downloaded` false: the files arrive after the
    // download was prepared, so each is a transfer of its own (and a `Job`
    // of the job log the download wrote).
    void StageUpdate(const std::vector<ManifestFile>& more = {}, bool downloaded = true)
    {
        CTransferReqInfo* request = PrepareDownload(more, downloaded);
        ASSERT_NE(request, nullptr);
        if (!downloaded) {
            request->SetStatus(TRANSFER_SUCCESS);
            request->SaveJobLog();
        }
        m_client->KeepDownloadedRecords(*request);
        request->Release();
    }
    // The records StageUpdate hands over, kept by the caller instead.
    std::unique_ptr<TransferFileMap> StagedRecords()
    {
        CTransferReqInfo* request = PrepareDownload({}, true);
        if (!request)
            return nullptr;
        std::unique_ptr<TransferFileMap> files = request->TakeDownloadedRecords().files;
        request->Release();
        return files;
    }
    // The files of StageUpdate and the download of the new manifest's files,
    // prepared as the transfer thread prepares it; null when refused.
    CTransferReqInfo* PrepareDownload(const std::vector<ManifestFile>& more, bool downloaded)
    {
        Put(m_prod + "bin/a", "A old");
        Put(m_prod + "bin/drop", "D");
        Put(m_prod + "Manifest.xml", CycleManifest({{"a", "bin", "A old"}, {"drop", "bin", "D"}}));
        std::vector<ManifestFile> files = {{"a", "bin", "A new"}, {"b", "bin", "B new"}};
        files.insert(files.end(), more.begin(), more.end());
        Put(m_stage + "NewManifest.xml", CycleManifest(files));
        for (const ManifestFile& f : files)
            if (downloaded)
                Put(m_stage + f.name, f.bytes);
        JobNode node;
        if (!m_client->CreateJobNode(&node, JOB_PHASE_MANIFEST_FILES))
            return nullptr;
        for (const ManifestFile& f : files)
            Put(m_stage + f.name, f.bytes);
        return dynamic_cast<CTransferReqInfo*>(node.request);
    }

    std::string m_base, m_stage, m_prod, m_archive;
    std::unique_ptr<CTransferClient> m_client;
};

TEST_F(UpdateCycleTest, AppliesReplacedNewDroppedScriptAndPolicyFiles)
{
    CHAULProperties::Instance().SetFileMediaType(1);
    // With the media type set the current manifest lives in the database.
    Put(m_base + "/seed/Manifest.xml", CycleManifest({{"a", "bin", "A old"}, {"drop", "bin", "D"}}));
    auto seeded = std::make_shared<CDBFile>(m_client->ManifestPath(), false, L"production", L"manifest", L"", L"");
    ASSERT_TRUE(seeded->SaveFromFile(Utf8ToWide(m_base + "/seed/Manifest.xml")));
    Put(m_stage + "InitPolicy.xml", "<policy/>");
    StageUpdate({{"s.lua", "script", "print('new')"}});
    ::chmod((m_prod + "bin/a").c_str(), 0750);

    ASSERT_TRUE(m_client->ApplyUpdate(1)) << Logged();
    EXPECT_EQ(Text(m_prod + "bin/a"), "A new");
    EXPECT_EQ(fs::status(m_prod + "bin/a").permissions(), fs::perms(0750)) << "the replaced file keeps its mode";
    EXPECT_EQ(Text(m_archive + "a"), "A old");
    EXPECT_EQ(Text(m_prod + "bin/b"), "B new");
    EXPECT_EQ(Text(m_prod + "bin/drop"), "D");
    EXPECT_EQ(Text(m_archive + "drop"), "D") << "a dropped file is archived";
    // Scripts, the new manifest and the policy go to the database.
    EXPECT_EQ(Stored(L"s.lua", L"staging"), "print('new')");
    EXPECT_EQ(Stored(L"InitPolicy.xml", L"staging"), "<policy/>");
    EXPECT_NE(Stored(L"Manifest.xml", L"archive").find(CycleSha("A old")), std::string::npos) << "the old manifest is archived";
    EXPECT_FALSE(fs::exists(Journal()));
    EXPECT_NE(Logged().find("Update is successfully"), std::string::npos);

    ASSERT_TRUE(m_client->EndApplyUpdate(1)) << Logged();
    EXPECT_EQ(Text(m_base + "/data/Policies/InitPolicy.xml"), "<policy/>");
    EXPECT_NE(Stored(L"Manifest.xml", L"production").find(CycleSha("A new")), std::string::npos);
    EXPECT_FALSE(fs::exists(m_stage + "NewManifest.xml")) << "staging is cleaned";
    EXPECT_FALSE(fs::exists(m_stage + "InitPolicy.xml"));
}

TEST_F(UpdateCycleTest, AFailureRestoresProductionByteForByte)
{
    struct Case {
        const char* name;
        std::function<void()> breakIt;
        const char* line;
        bool archived;
    };
    const Case cases[] = {
        {"a copy fails after two files changed: the last one's folder is a regular file",
         [this] { Put(m_prod + "data", "a file where a folder should be"); },
         "Restore is successful", true},
        {"the archive fails: its folder is a regular file",
         [this] {
             fs::remove_all(m_archive);
             Put(m_archive.substr(0, m_archive.size() - 1), "not a folder");
         },
         "Archive is failed, won't continue the update", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_prod);
        fs::remove_all(m_archive);
        fs::remove(m_base + "/data/Archive");
        StageUpdate({{"x", "data", "X new"}});
        c.breakIt();
        EXPECT_FALSE(m_client->ApplyUpdate(1));
        EXPECT_NE(Logged().find(c.line), std::string::npos) << Logged();
        EXPECT_EQ(Text(m_prod + "bin/a"), "A old");
        EXPECT_EQ(Text(m_prod + "Manifest.xml"), CycleManifest({{"a", "bin", "A old"}, {"drop", "bin", "D"}}));
        EXPECT_EQ(Text(m_prod + "bin/drop"), "D");
        EXPECT_FALSE(fs::exists(m_prod + "bin/b")) << "an added file is removed again";
        EXPECT_FALSE(fs::exists(Journal()));
        if (c.archived) {
            EXPECT_FALSE(fs::exists(m_archive + "a")) << "the restore used the archive copy up";
        }
    }
}

// Stored files leave production in the archive step (a move): a failure
// there or later brings the manifest and a dropped script back.
TEST_F(UpdateCycleTest, AFailureRestoresStoredFiles)
{
    CHAULProperties::Instance().SetFileMediaType(1);
    struct Case {
        const char* name;
        std::function<void()> breakIt;
        const char* line;
    };
    const Case cases[] = {
        {"the archive fails: its folder is a regular file",
         [this] { Put(m_archive.substr(0, m_archive.size() - 1), "not a folder"); },
         "Archive is failed, won't continue the update"},
        {"a copy fails: its folder is a regular file", [this] { Put(m_prod + "data", "not a folder"); },
         "Update is failed, restore is started"},
    };
    const std::string current =
        CycleManifest({{"a", "bin", "A old"}, {"drop", "bin", "D"}, {"old.lua", "script", "print('old')"}});
    Put(m_base + "/seed/Manifest.xml", current);
    Put(m_base + "/seed/old.lua", "print('old')");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_prod);
        fs::remove_all(m_base + "/data/Archive");
        CDBFile manifest(m_client->ManifestPath(), false, L"production", L"manifest", L"", L"");
        ASSERT_TRUE(manifest.SaveFromFile(Utf8ToWide(m_base + "/seed/Manifest.xml")));
        CDBFile script(Utf8ToWide(m_prod + "script/old.lua"), false, L"production", L"script", L"", L"");
        ASSERT_TRUE(script.SaveFromFile(Utf8ToWide(m_base + "/seed/old.lua")));
        StageUpdate({{"x", "data", "X new"}});
        c.breakIt();
        EXPECT_FALSE(m_client->ApplyUpdate(1));
        EXPECT_NE(Logged().find(c.line), std::string::npos) << Logged();
        EXPECT_EQ(Stored(L"Manifest.xml", L"production"), current);
        EXPECT_EQ(Stored(L"old.lua", L"production"), "print('old')") << "the dropped script is back";
        EXPECT_EQ(Text(m_prod + "bin/a"), "A old");
        EXPECT_FALSE(fs::exists(m_prod + "bin/b"));
        EXPECT_FALSE(fs::exists(Journal()));
    }
}

// After a failed update the archive no longer holds what the rollback list
// names: a rollback refuses instead of deleting production files.
TEST_F(UpdateCycleTest, NoRollbackAfterAFailedUpdate)
{
    StageUpdate({{"x", "data", "X new"}}, false);
    Put(m_prod + "data", "not a folder");
    ASSERT_TRUE(m_client->ApplyUpdate(0));
    ASSERT_FALSE(m_client->ApplyUpdate(1));
    ASSERT_TRUE(m_client->EndApplyUpdate(0));
    ASSERT_EQ(Text(m_prod + "bin/a"), "A old");

    EXPECT_FALSE(m_client->Rollback());
    EXPECT_NE(Logged().find("the archive no longer holds the last update's files"), std::string::npos) << Logged();
    EXPECT_EQ(Text(m_prod + "bin/a"), "A old");
    EXPECT_EQ(Text(m_prod + "Manifest.xml"), CycleManifest({{"a", "bin", "A old"}, {"drop", "bin", "D"}}));

    // A successful update makes its own list usable again.
    fs::remove(m_prod + "data");
    StageUpdate({{"x", "data", "X new"}});
    ASSERT_TRUE(m_client->ApplyUpdate(1)) << Logged();
    std::wstring mark;
    auto* top = dynamic_cast<CTransferReqInfo*>(m_client->GetRequest(HAUL_REQ_MANIFEST_FILES));
    ASSERT_NE(top, nullptr);
    ASSERT_TRUE(top->GetTopAttribute(L"RollbackList", mark));
    EXPECT_EQ(mark, L"usable");
}

// Only what a download that ended well handed over is applied, and only
// once: without it production stays as it was.
TEST_F(UpdateCycleTest, AppliesOnlyWhatTheLastGoodDownloadHandedOver)
{
    const std::string oldManifest = CycleManifest({{"a", "bin", "A old"}, {"drop", "bin", "D"}});
    struct Case {
        const char* name;
        std::function<void()> before;
    };
    const Case cases[] = {
        {"no download handed anything over", [] {}},
        {"a new download started after the hand-over and never ended well",
         [this] {
             StageUpdate();
             JobNode node;
             ASSERT_NE(m_client->CreateJobNode(&node, JOB_PHASE_MANIFEST_FILES), nullptr);
             static_cast<CTransferReqInfo*>(node.request)->Release();
         }},
        {"the records were applied already",
         [this] {
             StageUpdate();
             ASSERT_TRUE(m_client->ApplyUpdate(1)) << Logged();
             Put(m_prod + "bin/a", "A old");
             Put(m_prod + "Manifest.xml", CycleManifest({{"a", "bin", "A old"}, {"drop", "bin", "D"}}));
             fs::remove(m_prod + "bin/b");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_prod);
        fs::remove_all(m_archive);
        Put(m_prod + "bin/a", "A old");
        Put(m_prod + "Manifest.xml", oldManifest);
        Put(m_stage + "NewManifest.xml", CycleManifest({{"a", "bin", "A new"}, {"b", "bin", "B new"}}));
        c.before();
        EXPECT_FALSE(m_client->ApplyUpdate(1));
        EXPECT_NE(Logged().find("no download has handed over the files of an update"), std::string::npos) << Logged();
        EXPECT_EQ(Text(m_prod + "bin/a"), "A old");
        EXPECT_EQ(Text(m_prod + "Manifest.xml"), oldManifest);
        EXPECT_FALSE(fs::exists(m_prod + "bin/b"));
        EXPECT_FALSE(fs::exists(Journal()));
    }
}

TEST_F(UpdateCycleTest, MissingCurrentManifestAppliesEverything)
{
    StageUpdate();
    fs::remove(m_prod + "Manifest.xml");
    ASSERT_TRUE(m_client->ApplyUpdate(1)) << Logged();
    EXPECT_NE(Logged().find("failed to load the current manifest file"), std::string::npos);
    EXPECT_EQ(Text(m_prod + "bin/b"), "B new");
    EXPECT_FALSE(fs::exists(m_archive + "drop")) << "nothing is taken as dropped";
    EXPECT_TRUE(fs::exists(m_prod + "Manifest.xml"));
}

TEST_F(UpdateCycleTest, UpdateLock)
{
    auto seen = [&](const char* line) { return Logged().find(line) != std::string::npos; };
    EXPECT_TRUE(m_client->HasBinaryUpdate());
    ASSERT_TRUE(m_client->ApplyUpdate(0));
    EXPECT_FALSE(m_client->ApplyUpdate(0));
    EXPECT_TRUE(seen("failed to start the update cycle"));

    // A rollback from another thread while the cycle holds the lock.
    bool rolledBack = true;
    std::thread other([&] { rolledBack = m_client->Rollback(); });
    other.join();
    EXPECT_FALSE(rolledBack);
    EXPECT_TRUE(seen("Rollback is not allowed since the HAUL server is busy"));

    for (int type : {0, 3}) {
        SCOPED_TRACE(type);
        EXPECT_TRUE(m_client->EndApplyUpdate(type));
        EXPECT_TRUE(m_client->EndApplyUpdate(type)) << "a free lock is no failure";
        EXPECT_TRUE(seen("Update Lock is already released"));
        EXPECT_TRUE(m_client->ApplyUpdate(0));
    }
    EXPECT_TRUE(m_client->EndApplyUpdate(0));

    // While a rollback holds it, the update cycle cannot end it.
    ASSERT_TRUE(m_client->IsRollbackAllowed());
    EXPECT_FALSE(m_client->EndApplyUpdate(0));
    EXPECT_FALSE(m_client->ApplyUpdate(0));
    EXPECT_TRUE(m_client->EndRollback());

    // A rollback without a list reports its failure and frees the lock.
    EXPECT_FALSE(m_client->Rollback());
    EXPECT_TRUE(m_client->ApplyUpdate(0));
    EXPECT_TRUE(m_client->EndApplyUpdate(0));
}

TEST_F(UpdateCycleTest, EndApplyUpdateArchivesTheUnchangedPackageOnly)
{
    struct Case {
        const char* name;
        bool changed;
    };
    for (const Case c : {Case{"unchanged", false}, Case{"changed meanwhile", true}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_archive);
        Put(m_stage + "P.zip", "package");
        Put(m_stage + "Other.ZIP", "another package");
        Put(m_stage + "leftover", "x");
        m_client->SetStagedPackage(L"P.zip", Utf8ToWide(CycleSha(c.changed ? "before" : "package")));
        ASSERT_TRUE(m_client->ApplyUpdate(0));
        EXPECT_TRUE(m_client->EndApplyUpdate(2));
        EXPECT_EQ(fs::exists(m_stage + "P.zip"), c.changed);
        EXPECT_EQ(fs::exists(m_archive + "P.zip"), !c.changed);
        EXPECT_TRUE(fs::exists(m_stage + "Other.ZIP"));
        EXPECT_FALSE(fs::exists(m_stage + "leftover"));
        EXPECT_FALSE(m_client->IsStaged());
        EXPECT_TRUE(m_client->StagedName().empty());
    }
}

TEST_F(UpdateCycleTest, RollbackPutsTheLastUpdateBack)
{
    StageUpdate({}, false);
    auto* request = dynamic_cast<CTransferReqInfo*>(m_client->GetRequest(HAUL_REQ_MANIFEST_FILES));
    ASSERT_NE(request, nullptr);
    ASSERT_TRUE(m_client->ApplyUpdate(0));
    ASSERT_TRUE(m_client->ApplyUpdate(1)) << Logged();
    ASSERT_TRUE(m_client->EndApplyUpdate(1)) << Logged();
    ASSERT_EQ(Text(m_prod + "bin/b"), "B new");

    ASSERT_TRUE(m_client->Rollback()) << Logged();
    EXPECT_EQ(Text(m_prod + "bin/a"), "A old");
    EXPECT_FALSE(fs::exists(m_prod + "bin/b")) << "the file the update added is deleted";
    EXPECT_EQ(Text(m_prod + "Manifest.xml"), CycleManifest({{"a", "bin", "A old"}, {"drop", "bin", "D"}}));
    EXPECT_FALSE(fs::exists(m_archive + "a")) << "the archive copy is used up";
    std::wstring mark;
    ASSERT_TRUE(request->GetTopAttribute(L"Rollback", mark));
    EXPECT_EQ(mark, L"true");
    EXPECT_TRUE(m_client->ApplyUpdate(0)) << "the rollback freed the lock";
}

// The flat interface reaches the update cycle.
TEST_F(UpdateCycleTest, ExportsReachTheUpdateCycle)
{
    int id = -1;
    ASSERT_EQ(InitClient(&id), 1);
    EXPECT_EQ(HasBinaryUpdate(id), 1);
    EXPECT_EQ(ApplyUpdate(id, 0), 1);
    EXPECT_EQ(ApplyUpdate(id, 0), 0);
    EXPECT_EQ(IsRollbackAllowed(id), 0);
    EXPECT_EQ(Rollback(id), 0);
    EXPECT_EQ(EndApplyUpdate(id, 0), 1);
    EXPECT_EQ(IsRollbackAllowed(id), 1);
    EXPECT_EQ(EndApplyUpdate(id, 0), 0);
    EXPECT_EQ(UninitClient(id), 1);
}

// A rollback of the changes the server still offers holds the next update back.
TEST_F(UpdateCycleTest, RollbackMarkTurnsNeedUpdateIntoNoNeed)
{
    auto* request = dynamic_cast<CTransferReqInfo*>(m_client->GetRequest(HAUL_REQ_MANIFEST_FILES));
    ASSERT_NE(request, nullptr);
    m_client->SetNewManifestCRC(L"feedc0de");
    request->SaveJobLog();
    ASSERT_TRUE(request->UpdateTopAttribute(L"Rollback", L"true"));
    m_client->StoreManifestCRC(L"0ld");

    m_client->OnStateChange(HAUL_MF_CHK_CRC_NEED_UPDATE_SUCCESS, false);
    m_client->SetNewManifestCRC(L"FEEDC0DE");
    EXPECT_FALSE(m_client->ConfirmCheckResult());
    EXPECT_EQ(m_client->QueryStatus(), HAUL_MF_CHK_CRC_NO_NEED_UPDATE_SUCCESS);
    EXPECT_NE(Logged().find("update is not allowed since rollback is true and there are no new changes at server"),
              std::string::npos);

    // New changes at the server: allowed, and the mark is cleared.
    m_client->OnStateChange(HAUL_MF_CHK_CRC_NEED_UPDATE_SUCCESS, false);
    m_client->SetNewManifestCRC(L"5eed");
    EXPECT_TRUE(m_client->ConfirmCheckResult());
    std::wstring mark;
    ASSERT_TRUE(request->GetTopAttribute(L"Rollback", mark));
    EXPECT_EQ(mark, L"false");
}

// --- a process killed in the middle of applying ---

int Spawn(const std::string& filter, const std::vector<std::string>& extra)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.push_back(*e);
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<char*> envp;
    for (std::string& s : env)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    const std::string arg = "--gtest_filter=" + filter;
    const char* argv[] = {"/proc/self/exe", arg.c_str(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, const_cast<char* const*>(argv), envp.data()) != 0)
        return -1;
    return pid;
}

// Holds the child after its second file, the first production file proper,
// is in place: it opens a FIFO that nobody writes and waits there until it
// is killed.
void HoldOnFifo()
{
    static int applied = 0;
    if (++applied < 2)
        return;
    const char* fifo = std::getenv(kChildFifo);
    const int fd = fifo ? ::open(fifo, O_RDONLY) : -1;
    char byte;
    while (fd >= 0 && ::read(fd, &byte, 1) != 0) {
    }
}

TEST_F(UpdateCycleTest, ChildAppliesUntilHeld)
{
    if (!std::getenv(kChildBase))
        GTEST_SKIP() << "run by KilledMidApplyIsRestoredByTheNextProcess";
    StageUpdate();
    CApplyJournal::SetAfterFileHook(&HoldOnFifo);
    m_client->ApplyUpdate(1);
    ADD_FAILURE() << "the child was not held";
}

TEST_F(UpdateCycleTest, ChildStarts)
{
    if (!std::getenv(kChildBase))
        GTEST_SKIP() << "run by KilledMidApplyIsRestoredByTheNextProcess";
    // Its first ApplyUpdate replays what a dead process left.
    EXPECT_TRUE(m_client->ApplyUpdate(0));
    EXPECT_TRUE(m_client->EndApplyUpdate(0));
}

TEST_F(UpdateCycleTest, KilledMidApplyIsRestoredByTheNextProcess)
{
    const std::string fifo = Root() + "/hold.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string base = std::string(kChildBase) + "=" + Root();
    const pid_t child = Spawn("UpdateCycleTest.ChildAppliesUntilHeld", {base, std::string(kChildFifo) + "=" + fifo});
    ASSERT_GT(child, 0);
    // The child holds the FIFO open for reading once a file is in place.
    int writer = -1;
    ASSERT_TRUE(HaulTest::WaitUntil([&] {
        writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        return writer >= 0;
    }, 60));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(writer);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_TRUE(fs::exists(Journal()));
    // The manifest and "a" (first in key order) were replaced when the child was held.
    EXPECT_NE(Text(m_prod + "Manifest.xml"), CycleManifest({{"a", "bin", "A old"}, {"drop", "bin", "D"}}));
    ASSERT_EQ(Text(m_prod + "bin/a"), "A new");

    const pid_t next = Spawn("UpdateCycleTest.ChildStarts", {base});
    ASSERT_GT(next, 0);
    ASSERT_EQ(::waitpid(next, &status, 0), next);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(Text(m_prod + "bin/a"), "A old");
    EXPECT_EQ(Text(m_prod + "Manifest.xml"), CycleManifest({{"a", "bin", "A old"}, {"drop", "bin", "D"}}));
    EXPECT_FALSE(fs::exists(m_prod + "bin/b"));
    EXPECT_FALSE(fs::exists(Journal()));
}

TEST_F(UpdateCycleTest, JournalWrittenBeforeAnyChangeLeavesProductionAsItWas)
{
    std::unique_ptr<TransferFileMap> records = StagedRecords();
    ASSERT_NE(records, nullptr);
    {
        CApplyJournal journal;
        ASSERT_TRUE(journal.Begin(*records, nullptr, Utf8ToWide(m_archive)));
        journal.Keep();
    }
    struct stat st {};
    ASSERT_EQ(::stat(Journal().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "root's alone";
    EXPECT_TRUE(CApplyJournal::Recover());
    EXPECT_FALSE(fs::exists(Journal()));
    EXPECT_EQ(Text(m_prod + "bin/a"), "A old");
    EXPECT_FALSE(fs::exists(m_prod + "bin/b"));
    EXPECT_NE(Logged().find("ERROR"), std::string::npos);

    // A damaged journal is kept aside, not replayed.
    const std::string record = "\t/d\t" + m_prod + "bin/z\tz\tbin\t0\t\t\t0\t0\n";
    const std::string texts[] = {
        "QVAPPLY 1\nF\tbroken\n",
        // Two records under one key, the first then named by its id.
        "QVAPPLY 1\nA\t/arch\nF\t0\t0\tk" + record + "F\t0\t1\tk" + record + "B\nS\t0 0\t2\t1\n",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        Put(Journal(), text);
        ::chmod(Journal().c_str(), 0600);
        EXPECT_FALSE(CApplyJournal::Recover());
        EXPECT_FALSE(fs::exists(Journal()));
        EXPECT_NE(Logged().find("the apply journal is damaged"), std::string::npos);
    }

    // Cfg swapped for a link: a journal it leads to is not root's to replay,
    // move or remove.
    const std::string cfg = m_base + "/data/Cfg";
    fs::remove_all(cfg);
    Put(m_base + "/elsewhere/HAULApply.journal", "QVAPPLY 1\nF\tbroken\n");
    ::chmod((m_base + "/elsewhere/HAULApply.journal").c_str(), 0600);
    fs::create_directory_symlink(m_base + "/elsewhere", cfg);
    EXPECT_FALSE(CApplyJournal::Recover());
    EXPECT_EQ(Text(m_base + "/elsewhere/HAULApply.journal"), "QVAPPLY 1\nF\tbroken\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(m_base + "/elsewhere"), fs::directory_iterator()), 1);
    EXPECT_NE(Logged().find("cannot be opened: a symbolic link is not followed"), std::string::npos);
}

// Throws out of the update or restore step, after `s_throwAt` files: the
// journal is left behind as by a crash.
int s_throwAt = 0;
void ThrowAfterFile()
{
    if (--s_throwAt == 0)
        throw std::runtime_error("stopped");
}

// A replay stopped after one file marks it restored, and the next replay
// restores the rest without looking for that file's used-up archive copy.
TEST_F(UpdateCycleTest, AStoppedReplayIsResumed)
{
    StageUpdate();
    s_throwAt = 2;
    CApplyJournal::SetAfterFileHook(&ThrowAfterFile);
    EXPECT_FALSE(m_client->ApplyUpdate(1));
    CApplyJournal::SetAfterFileHook(nullptr);
    ASSERT_TRUE(fs::exists(Journal()));
    ASSERT_EQ(Text(m_prod + "bin/a"), "A new");

    s_throwAt = 1;
    CApplyJournal::SetAfterRestoreHook(&ThrowAfterFile);
    EXPECT_THROW(CApplyJournal::Recover(), std::runtime_error);
    CApplyJournal::SetAfterRestoreHook(nullptr);
    ASSERT_EQ(Text(m_prod + "Manifest.xml"), CycleManifest({{"a", "bin", "A old"}, {"drop", "bin", "D"}}));
    ASSERT_FALSE(fs::exists(m_archive + "Manifest.xml")) << "its archive copy is used up";
    ASSERT_EQ(Text(m_prod + "bin/a"), "A new");

    EXPECT_TRUE(CApplyJournal::Recover()) << Logged();
    EXPECT_EQ(Text(m_prod + "bin/a"), "A old");
    EXPECT_FALSE(fs::exists(m_prod + "bin/b"));
    EXPECT_FALSE(fs::exists(Journal()));
}

// A journal this process kept (its update stopped) is replayed before the
// next update begins, never overwritten: a failure of that update then
// still restores the bytes from before the first.
TEST_F(UpdateCycleTest, AKeptJournalIsReplayedBeforeTheNextUpdate)
{
    StageUpdate({{"x", "data", "X new"}});
    s_throwAt = 2;
    CApplyJournal::SetAfterFileHook(&ThrowAfterFile);
    EXPECT_FALSE(m_client->ApplyUpdate(1));
    CApplyJournal::SetAfterFileHook(nullptr);
    ASSERT_TRUE(fs::exists(Journal()));
    ASSERT_EQ(Text(m_prod + "bin/a"), "A new");

    Put(m_prod + "data", "not a folder");
    // The same download handed over again (the one before was used up).
    JobNode node;
    ASSERT_NE(m_client->CreateJobNode(&node, JOB_PHASE_MANIFEST_FILES), nullptr);
    auto* request = static_cast<CTransferReqInfo*>(node.request);
    m_client->KeepDownloadedRecords(*request);
    request->Release();
    EXPECT_FALSE(m_client->ApplyUpdate(1));
    EXPECT_NE(Logged().find("Update is failed, restore is started"), std::string::npos) << Logged();
    EXPECT_EQ(Text(m_prod + "bin/a"), "A old");
    EXPECT_EQ(Text(m_prod + "Manifest.xml"), CycleManifest({{"a", "bin", "A old"}, {"drop", "bin", "D"}}));
    EXPECT_FALSE(fs::exists(m_prod + "bin/b"));
    EXPECT_FALSE(fs::exists(Journal()));
}

// One journal at a time: a second one in the process waits, and a replay
// (any process's) leaves a live journal alone.
TEST_F(UpdateCycleTest, ALiveJournalIsHeld)
{
    std::unique_ptr<TransferFileMap> records = StagedRecords();
    ASSERT_NE(records, nullptr);
    CApplyJournal journal;
    ASSERT_TRUE(journal.Begin(*records, nullptr, Utf8ToWide(m_archive)));
    std::atomic<bool> begun{false};
    std::thread other([&] {
        CApplyJournal second;
        begun = second.Begin(*records, nullptr, Utf8ToWide(m_archive));
        second.End();
    });
    EXPECT_FALSE(CApplyJournal::Recover());
    EXPECT_NE(Logged().find("the apply journal is in use by another update"), std::string::npos);
    EXPECT_TRUE(fs::exists(Journal()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(begun);
    EXPECT_TRUE(journal.End());
    other.join();
    EXPECT_TRUE(begun);
    EXPECT_FALSE(fs::exists(Journal()));
}

} // namespace
