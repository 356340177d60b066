// The archive, update, restore and rollback executors over real files in a
// temporary root and a real agent database: each step's copy rules, the
// walk that stops at the first failure, and the states that carry a failed
// update into its restore.
#include "transfers/apply/ArchiveUpdateRestore.h"

#include "dataaccess/DAOFactory.h"
#include "platform/text/Utf.h"
#include "transfers/HAULProperties.h"
#include "transfers/HAULUtils.h"
#include "transfers/UpdateFile.h"
#include "transfers/tests/HaulTestSupport.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using Platform::Utf8ToWide;

// Runs the executors through the cases that decide whether production survives an update. Each
// test puts only the files its case needs, builds records with Add, runs one or more executors
// over the map and then checks file bytes, record states and log lines. Tests that chain executors
// hand the same map on, because the restore acts on the m_nApplyState and m_nArchiveState that the
// earlier steps left in the records. No test calls SetArchiveDir, so the executors have to find
// the Archive folder below the global data folder that SetUp sets.
class ExecutorsTest : public HaulTest::CLoggedTest {
protected:
    void SetUp() override
    {
        CLoggedTest::SetUp();
        QvTest::WriteFileBytes(MakeParent(Root() + "/etc/machine-id"), "5f1e2d3c4b5a69788796a5b4c3d2e1f1\n");
        fs::create_directories(Root() + "/base");
        HaulTest::UseAgentFolders(Root() + "/base/");
        CHAULProperties::Instance().SetGlobalDataDir(Utf8ToWide(Root() + "/data/"));
        // Zero keeps every record on disk, even a script; ScriptsMoveBetweenDatabaseStages
        // switches to 1 for itself.
        CHAULProperties::Instance().SetFileMediaType(0);
        // The three folders keep their final slash because tests append relative names directly:
        // m_prod + "bin/old.so". This one must stay below the global data folder set above, or the
        // tests would look where the executors don't write.
        m_archive = Root() + "/data/Archive/";
        m_prod = Root() + "/prod/";
        m_stage = Root() + "/data/Staging/";
    }
    void TearDown() override
    {
        // CHAULProperties is one shared instance, so what SetUp or a test set would otherwise
        // reach the next test in the process.
        CHAULProperties::Instance().SetFileMediaType(1);
        HaulTest::UseAgentFolders(std::string());
        CLoggedTest::TearDown();
    }

    // Hands the path back so that it can wrap the argument of a write; folders that already exist
    // are no error.
    static std::string MakeParent(const std::string& path)
    {
        fs::create_directories(fs::path(path).parent_path());
        return path;
    }
    static void Put(const std::string& path, const std::string& bytes) { QvTest::WriteFileBytes(MakeParent(path), bytes); }
    static std::string Text(const std::string& path) { return fs::exists(path) ? QvTest::ReadFileBytes(path) : "<none>"; }

    // A record of production file "<prod>/<rel>" staged at "<stage>/<rel>".
    CTransferFileInfo* Add(TransferFileMap& map, const std::string& rel)
    {
        auto record = std::make_unique<CTransferFileInfo>();
        record->m_strTarget = Utf8ToWide(m_prod + rel);
        record->m_strDst = Utf8ToWide(m_stage + rel);
        record->m_strRelTarget = Utf8ToWide(rel);
        record->m_strType = L"bin";
        // Taken before the move, since record is empty afterwards. The map owns the object, so the
        // pointer is good only while the map keeps it.
        CTransferFileInfo* raw = record.get();
        // The key is fixed here: a test that changes m_strTarget later, as the script test does,
        // leaves the old path as the key.
        map.emplace(record->m_strTarget, std::move(record));
        return raw;
    }
    // Counts in the whole log so far. The table tests call it before and after a step and expect
    // one more, because a plain search could be satisfied by a line from an earlier row.
    size_t Count(const std::string& text) const
    {
        const std::string log = Logged();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    }

    std::string m_archive, m_prod, m_stage;
};

// One copy step of each executor, by whether its source and destination are there.
TEST_F(ExecutorsTest, ProcessRulesOfEachExecutor)
{
    enum Kind { Archive, Update, Restore, Rollback };
    struct Case {
        const char* name;
        Kind kind;
        bool source, destination;
        bool result;
        const char* line;
        // Checked only in rows with a source; the false in the missing-source rows carries no
        // meaning.
        bool sourceStays;
    };
    const Case cases[] = {
        {"archive: a new file is no error", Archive, false, false, true, "DEBUG  the file to archive doesn't exist:", false},
        {"update: missing download", Update, false, true, false, "ERROR  file doesn't exist:", false},
        {"restore: missing archive copy", Restore, false, true, false, "ERROR  file doesn't exist for restoring:", false},
        {"rollback: missing archive copy", Rollback, false, true, false, "ERROR  file doesn't exist for rollbacking:", false},
        {"archive over an old copy", Archive, true, true, true, " this file should be cleaned up, overwriting the file :", true},
        {"update over production", Update, true, true, true, "updating/copying is successfully", true},
        {"restore removes its copy", Restore, true, false, true, "restoring/copying is successfully", false},
        {"rollback removes its copy", Rollback, true, true, true, "rollbacking/copying is successfully", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string src = Root() + "/src/f", dst = Root() + "/dst/f";
        // Both folders go before each row, as the row before leaves its files there. In the
        // "restore removes its copy" row /dst is then never made by the test, so the copy succeeds
        // only if the step makes the folder.
        fs::remove_all(Root() + "/src");
        fs::remove_all(Root() + "/dst");
        if (c.source)
            Put(src, "new bytes");
        if (c.destination)
            Put(dst, "old bytes");
        std::unique_ptr<CDefArchiveUpdateRestore> executor;
        switch (c.kind) {
        case Archive: executor = std::make_unique<CHAULArchiveExecutor>(); break;
        case Update: executor = std::make_unique<CHAULUpdateExecutor>(); break;
        case Restore: executor = std::make_unique<CHAULRestoreExecutor>(); break;
        // Null will do, as no test here calls IsAllowed, the one member that asks for the client's
        // answer.
        case Rollback: executor = std::make_unique<CHAULRollbackExecutor>(nullptr); break;
        }
        const size_t before = Count(c.line);
        // Process is called without ProcessFile, so the restore executor's m_record is still null
        // and a plain copy has to work without it.
        EXPECT_EQ(executor->Process(std::make_shared<CDiskFile>(Utf8ToWide(src), false),
                                    std::make_shared<CDiskFile>(Utf8ToWide(dst), false)),
                  c.result);
        EXPECT_EQ(Count(c.line), before + 1) << Logged();
        if (c.source) {
            EXPECT_EQ(Text(dst), "new bytes");
            EXPECT_EQ(fs::exists(src), c.sourceStays);
        } else if (c.destination) {
            EXPECT_EQ(Text(dst), "old bytes") << "nothing is copied without a source";
        }
        // A null source fails for every kind, unlike a source object whose file is missing, which
        // the archive step accepts as a new file. It comes after the count above so that its own
        // log lines cannot disturb it.
        EXPECT_FALSE(executor->Process(nullptr, std::make_shared<CDiskFile>(Utf8ToWide(dst), false)));
        EXPECT_TRUE(executor->IsDisposable());
    }
}

TEST_F(ExecutorsTest, ArchiveCopiesExistingFilesOnceAndCleansOnlyAtItsFirstRun)
{
    Put(m_prod + "bin/old.so", "production");
    // The upper-case extension shows that the match ignores case.
    Put(m_archive + "keep.ZIP", "zip");
    Put(m_archive + "ManifestOrd.xml", "index");
    Put(m_archive + "stale.txt", "stale");
    // A zip below a subfolder is not kept: the exception holds only for names directly in the
    // archive folder, so "sub" goes as a whole.
    Put(m_archive + "sub/inner.zip", "zip in a subfolder");
    TransferFileMap map;
    CTransferFileInfo* existing = Add(map, "bin/old.so");
    CTransferFileInfo* added = Add(map, "bin/new.so");

    CHAULArchiveExecutor archive;
    ASSERT_TRUE(archive.Execute(&map));
    EXPECT_EQ(Text(m_archive + "bin/old.so"), "production");
    EXPECT_EQ(Text(m_prod + "bin/old.so"), "production") << "archiving leaves production alone";
    EXPECT_EQ(existing->m_nApplyState, 1);
    EXPECT_EQ(existing->m_nArchiveState, 1);
    // Archive state 0 records that production had no such file. Once the update has put the file
    // in place, the restore reads 0 as "added" and deletes it, where 1 makes it copy back.
    EXPECT_EQ(added->m_nArchiveState, 0);
    EXPECT_FALSE(fs::exists(m_archive + "bin/new.so"));
    EXPECT_NE(Logged().find("this file is new:" + m_prod + "bin/new.so"), std::string::npos);
    // Cleaned: packages and the index directly in the folder stay.
    EXPECT_TRUE(fs::exists(m_archive + "keep.ZIP"));
    EXPECT_TRUE(fs::exists(m_archive + "ManifestOrd.xml"));
    EXPECT_FALSE(fs::exists(m_archive + "stale.txt"));
    EXPECT_FALSE(fs::exists(m_archive + "sub"));

    // A second run of the same executor cleans nothing.
    Put(m_archive + "older.txt", "older");
    // CUpdateApply::Apply runs one archive executor over the updated files and then over the
    // dropped ones. If the second run cleaned too, it would wipe the copies the first had just
    // made, and a failed update could not be restored.
    TransferFileMap second;
    Add(second, "bin/new.so");
    ASSERT_TRUE(archive.Execute(&second));
    EXPECT_TRUE(fs::exists(m_archive + "older.txt"));
    EXPECT_TRUE(fs::exists(m_archive + "bin/old.so"));

    EXPECT_FALSE(archive.Execute(nullptr));
    EXPECT_NE(Logged().find("no files to Archive/Update/Restore"), std::string::npos);
}

// Depends on the walk in key order: a is updated, b fails for want of a download, and c is not
// reached although its download is there.
TEST_F(ExecutorsTest, FailedUpdateStopsAndRestoreUndoesOnlyWhatChanged)
{
    Put(m_prod + "a", "A old");
    Put(m_prod + "b", "B old");
    Put(m_stage + "a", "A new");
    TransferFileMap map;
    Add(map, "a");
    CTransferFileInfo* b = Add(map, "b"); // no staged download
    Add(map, "c");                        // would be new; never reached
    Put(m_stage + "c", "C new");

    CHAULArchiveExecutor archive;
    // Has to come first: it makes the copies and sets the states that the restore below depends
    // on.
    ASSERT_TRUE(archive.Execute(&map));
    CHAULUpdateExecutor update;
    EXPECT_FALSE(update.Execute(&map));
    EXPECT_EQ(Text(m_prod + "a"), "A new");
    EXPECT_FALSE(fs::exists(m_prod + "c")) << "the files after the failure are not touched";
    EXPECT_NE(Logged().find("Update is failed, won't Update the rest of files"), std::string::npos);

    // b failed before it changed: only a is put back.
    EXPECT_EQ(b->m_nApplyState, 1);
    CHAULRestoreExecutor restore;
    ASSERT_TRUE(restore.Execute(&map));
    EXPECT_EQ(Text(m_prod + "a"), "A old");
    // These bytes would be the same had b been copied back from the archive; the archive copy
    // still being there and the log line below show that it was left alone.
    EXPECT_EQ(Text(m_prod + "b"), "B old");
    EXPECT_FALSE(fs::exists(m_archive + "a")) << "the archive copy is used up";
    EXPECT_TRUE(fs::exists(m_archive + "b"));
    EXPECT_NE(Logged().find("file is not added/updated/deleted, so it won't be restored:Disk File: " + m_prod + "b"),
              std::string::npos);
}

TEST_F(ExecutorsTest, RestoreOfAddedFilesAndVanishedProduction)
{
    struct Case {
        const char* name;
        int apply, archive;
        bool production, archived;
        const char* line;
        const char* after; // production afterwards
    };
    // Apply state 2 with archive state 0 means the update added the file, so it is deleted;
    // finding it already gone is a success, which lets a restore be repeated. With 1 and 1 the
    // update changed nothing, yet the archive copy still comes back if production has lost the
    // file.
    const Case cases[] = {
        {"added file is deleted", 2, 0, true, false, "restoring/deleting new file is successful:", "<none>"},
        {"added file already gone", 2, 0, false, false, "restoring/no-op new file is successful:", "<none>"},
        {"vanished archived file comes back", 1, 1, false, true, "restoring/copying is successfully", "archived"},
        {"untouched file stays", 1, 1, true, true, "so it won't be restored:", "production"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_prod);
        fs::remove_all(m_archive);
        if (c.production)
            Put(m_prod + "f", "production");
        if (c.archived)
            Put(m_archive + "f", "archived");
        TransferFileMap map;
        CTransferFileInfo* record = Add(map, "f");
        // The states are set by hand, so each row starts the restore from exactly one combination
        // without an archive or update step.
        record->m_nApplyState = c.apply;
        record->m_nArchiveState = c.archive;
        const size_t before = Count(c.line);
        CHAULRestoreExecutor restore;
        EXPECT_TRUE(restore.Execute(&map));
        EXPECT_EQ(Count(c.line), before + 1) << Logged();
        EXPECT_EQ(Text(m_prod + "f"), c.after);
    }
}

TEST_F(ExecutorsTest, RollbackCopiesBackOrDeletesWhatTheUpdateAdded)
{
    Put(m_prod + "bin/kept", "updated");
    Put(m_archive + "bin/kept", "before");
    Put(m_prod + "bin/added", "added by the update");
    // The records keep the states they were created with; what differs is the archive: bin/kept
    // has a copy and is copied back, bin/added has none and is deleted. An archive missing its
    // copies would thus cost production files, which is why Apply marks the rollback list unusable
    // while it works.
    TransferFileMap map;
    Add(map, "bin/kept");
    Add(map, "bin/added");
    CHAULRollbackExecutor rollback(nullptr);
    ASSERT_TRUE(rollback.Execute(&map));
    EXPECT_EQ(Text(m_prod + "bin/kept"), "before");
    EXPECT_FALSE(fs::exists(m_archive + "bin/kept"));
    EXPECT_FALSE(fs::exists(m_prod + "bin/added"));
    EXPECT_NE(Logged().find("rollbacking/deleting new file is successful:" + m_prod + "bin/added"), std::string::npos);
}

// A target folder others may write: a link planted in it partway down
// leads neither the rollback's delete nor its copy out.
TEST_F(ExecutorsTest, RollbackNeverDeletesOrWritesThroughALinkPlantedInATargetFolder)
{
    Put(Root() + "/outside/added", "precious");
    Put(Root() + "/outside/kept", "precious");
    Put(m_archive + "bin/kept", "before");
    fs::create_directories(m_prod);
    ASSERT_EQ(::chmod(m_prod.c_str(), 0777), 0);
    // prod/bin now leads to /outside, so prod/bin/added resolves to outside/added. Without an
    // archive copy bin/added takes the delete path, while bin/kept has one and takes the copy
    // path.
    fs::create_directory_symlink(Root() + "/outside", m_prod + "bin");
    for (const char* rel : {"bin/added", "bin/kept"}) {
        SCOPED_TRACE(rel);
        // A map for each name: in a shared one the first failure would stop the walk before the
        // second was tried.
        TransferFileMap map;
        Add(map, rel);
        CHAULRollbackExecutor rollback(nullptr);
        EXPECT_FALSE(rollback.Execute(&map));
    }
    EXPECT_EQ(Text(Root() + "/outside/added"), "precious");
    EXPECT_EQ(Text(Root() + "/outside/kept"), "precious");
    EXPECT_EQ(Text(m_archive + "bin/kept"), "before") << "an archive copy that was not restored stays";
    EXPECT_NE(Logged().find("rollbacking/deleting new file is failed:" + m_prod + "bin/added"), std::string::npos);
}

// A relative target from outside that would leave the archive folder is
// refused before anything is copied or deleted.
TEST_F(ExecutorsTest, ArchiveNamesOutsideTheArchiveFolderAreRefused)
{
    Put(m_prod + "f", "production");
    Put(Root() + "/data/victim", "not ours to touch");
    // Joined to data/Archive/, "../victim" is data/victim; "a/../../victim" steps into a, back to
    // Archive and up to data, so it ends there too. The empty name would be the archive folder
    // itself.
    for (const char* rel : {"../victim", "", "a/../../victim"}) {
        SCOPED_TRACE(rel);
        TransferFileMap map;
        Add(map, "f")->m_strRelTarget = Utf8ToWide(rel);
        CHAULArchiveExecutor archive;
        EXPECT_FALSE(archive.Execute(&map));
        CHAULRollbackExecutor rollback(nullptr);
        // A refused name must not pass for a missing archive copy, or the rollback would take
        // production's f for a file the update added and delete it.
        EXPECT_FALSE(rollback.Execute(&map));
        EXPECT_EQ(Text(Root() + "/data/victim"), "not ours to touch");
        EXPECT_EQ(Text(m_prod + "f"), "production");
    }
    EXPECT_NE(Logged().find("the archive name leaves the archive folder, refused"), std::string::npos);
}

// Script records live in the database when the media type says so: the
// archive stage takes the production row, a failed update gets it back.
TEST_F(ExecutorsTest, ScriptsMoveBetweenDatabaseStages)
{
    CHAULProperties::Instance().SetFileMediaType(1);
    auto store = CBedrockSingleton<Vaultrow::CDAOFactory>::Instance().GetSecureFileDAO();
    auto seed = boost::make_shared<Vaultrow::CSecureFile>(L"s.lua");
    const std::string bytes = "print('old')";
    seed->Write(reinterpret_cast<const unsigned char*>(bytes.data()), unsigned(bytes.size()), nullptr);
    seed->SetStage(L"production");
    seed->SetActionID(L"7");
    ASSERT_TRUE(store->Save(seed));

    TransferFileMap map;
    CTransferFileInfo* record = Add(map, "lua/s.lua");
    record->m_bScript = true;
    record->m_strType = L"script";
    record->m_strActionID = L"7";
    // Replaces the disk path Add filled in; its last part, s.lua, is the name the row was stored
    // under, and the action ID matches the row's as well.
    record->m_strTarget = L"/scripts/s.lua";

    CHAULArchiveExecutor archive;
    ASSERT_TRUE(archive.Execute(&map));
    EXPECT_EQ(record->m_nArchiveState, 1);
    EXPECT_TRUE(store->SecureFileExists(L"s.lua", L"archive", L"7"));

    // No staged download: the update fails and the restore takes it back.
    CHAULUpdateExecutor update;
    EXPECT_FALSE(update.Execute(&map));
    CHAULRestoreExecutor restore;
    // The update changed nothing, but unlike b in the disk test the script had already left
    // production at the archive step, so the restore must act all the same and use up the archive
    // row.
    ASSERT_TRUE(restore.Execute(&map));
    EXPECT_TRUE(store->SecureFileExists(L"s.lua", L"production", L"7"));
    EXPECT_FALSE(store->SecureFileExists(L"s.lua", L"archive", L"7"));
}

} // namespace
