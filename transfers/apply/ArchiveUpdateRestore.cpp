/*
 * Carries the files of an update between staging, production and archive. Four executors share
 * Execute, which runs a preparation step and then handles the records one by one until the first
 * failure. They pass their results on through two numbers in each record: archiving sets the
 * archive state to 1 for a saved file and 0 for a new one, updating sets the apply state to 2, and
 * restoring reads both to choose between copying back, deleting and leaving alone. Rollback uses
 * neither number and goes by whether an archive copy exists. With a journal set, state changes are
 * written there in an order that lets a crash be undone.
 */
#include "transfers/apply/ArchiveUpdateRestore.h"

#include "logging/Logger.h"
#include "platform/fs/BelowBase.h"
#include "platform/text/Utf.h"
#include "transfers/ErrorHandling.h"
#include "transfers/HAULProperties.h"
#include "transfers/HAULUtils.h"
#include "transfers/UpdateFile.h"
#include "transfers/apply/ApplyJournal.h"
#include "transfers/utils/ManifestPaths.h"
#include "transfers/update/DBFileBatch.h"

#include <cerrno>
#include <regex>
#include <unistd.h>

namespace {

// Used by the shared helpers of the base class and by the rollback executor, which has no logger
// of its own.
CLogger s_defLog("CDefArchiveUpdateRestore");
CLogger s_archiveLog("CHAULArchiveExecutor");
CLogger s_updateLog("CHAULUpdateExecutor");
CLogger s_restoreLog("CHAULRestoreExecutor");

// The words of one executor's copy step.
struct ProcessTexts {
    const wchar_t* start;
    const wchar_t* missing;
    // Chooses only the level of the log line; CopyWithLog returns SourceMissing either way and
    // each Process decides what that means.
    bool missingIsError;
    const wchar_t* overwrite;
    const wchar_t* failed;
    const wchar_t* succeeded;
    // Handed to ErrorHandling with the errno of a failed copy.
    const wchar_t* context;
};

const ProcessTexts kArchiveTexts{L"apply archive for file :", L" the file to archive doesn't exist:", false,
                                 L" this file should be cleaned up, overwriting the file :",
                                 L" archiving/copying is failed", L" archiving/copying is successfully",
                                 L"CHAULArchiveExecutor::Process"};
const ProcessTexts kUpdateTexts{L"apply update for file :", L" file doesn't exist:", true, L" overwriting the file :",
                                L" updating/copying is failed", L" updating/copying is successfully",
                                L"CUpdateActionExecutor::Process"};
const ProcessTexts kRestoreTexts{L"apply restore for file :", L" file doesn't exist for restoring:", true,
                                 L" overwriting the file :", L" restoring/copying is failed",
                                 L" restoring/copying is successfully", L"CUpdateActionExecutor::Process"};
const ProcessTexts kRollbackTexts{L"apply rollback for file :", L" file doesn't exist for rollbacking:", true,
                                  L" overwriting the file :", L" rollbacking/copying is failed",
                                  L" rollbacking/copying is successfully", L"CUpdateActionExecutor::Process"};

// The copy every Process shares, with its lines; the texts say whether a
// missing source is an error (the archive allows a new file).
enum class CopyOutcome { Failed, Copied, SourceMissing };

CopyOutcome CopyWithLog(CLogger& log, const ProcessTexts& texts, const std::shared_ptr<CAbstractFile>& source,
                        const std::shared_ptr<CAbstractFile>& destination)
{
    // A file object that could not be made fails the step here, before anything is described or
    // copied.
    if (!source || !destination)
        return CopyOutcome::Failed;
    QVN_LOG(log, DEBUG, texts.start << source->Describe() << L" to: " << destination->Describe());
    if (!source->Exists()) {
        if (texts.missingIsError)
            QVN_LOG(log, ERROR, texts.missing << source->GetPath());
        else
            QVN_LOG(log, DEBUG, texts.missing << source->GetPath());
        return CopyOutcome::SourceMissing;
    }
    if (destination->Exists())
        QVN_LOG(log, DEBUG, texts.overwrite << destination->GetPath());
    // Cleared first, so a copy that fails without setting errno is reported with 0 and not with a
    // leftover from an earlier call.
    errno = 0;
    if (!source->CopyTo(destination)) {
        // Saved before the log call, which may change errno.
        const int err = errno;
        QVN_LOG(log, ERROR, texts.failed);
        ErrorHandling(texts.context, err);
        return CopyOutcome::Failed;
    }
    QVN_LOG(log, DEBUG, texts.succeeded);
    return CopyOutcome::Copied;
}

// Removes `path` from its folder opened through descriptors: a link planted
// partway down (a target folder others may write) leads the delete nowhere.
int UnlinkThroughFolder(const std::wstring& path)
{
    std::string name;
    Platform::CFd dir = Platform::OpenParentPath(Platform::WideToUtf8(path), name, Platform::kTrustedLinks);
    // Answers like unlink, 0 or -1, and leaves errno for the caller, which tells a file that is
    // already gone from a real failure.
    return dir.Valid() && Platform::DeleteInFolder(dir.Get(), name) ? 0 : -1;
}

// Fills in the caller's own member through the reference, so later records of the run use the same
// folder without asking the properties again.
std::wstring ArchiveDirOr(std::wstring& folder)
{
    if (folder.empty())
        folder = CHAULProperties::Instance().GetArchiveDir();
    return folder;
}

} // namespace

const std::wregex& KeptFiles()
{
    // Letter case is ignored and the pattern is matched against the full path: a name ending in
    // ".ZIP" is kept, "pkg.zip.tmp" is not. The regular expression is built once, on the first
    // call.
    static const std::wregex kKeep(L"(.*[.]zip$)|(.*manifestord[.]xml$)", std::regex::icase);
    return kKeep;
}

// --- the template method and shared helpers ---

bool CDefArchiveUpdateRestore::Execute(TransferFileMap* map)
{
    // No map at all is a failure, while an empty map succeeds once PreProcess has run.
    if (!map) {
        QVN_LOG(s_defLog, DEBUG, L"no files to Archive/Update/Restore");
        return false;
    }
    // Runs before the batch below is opened, so what it does to stored files is not part of that
    // batch.
    if (!PreProcess())
        return false;
    if (!InOneTransaction())
        return ProcessAll(*map);
    // The whole loop runs inside one batch, and a record that fails makes the callable return
    // false to it.
    return CDBFileBatch::Run([&] { return ProcessAll(*map); });
}

// Goes in key order and stops at the first failure. Records handled before it keep their new
// states, which is what a later restore works from.
bool CDefArchiveUpdateRestore::ProcessAll(TransferFileMap& map)
{
    for (auto& entry : map)
        if (!ProcessFile(entry.second.get()))
            return false;
    return true;
}

// A record goes to the database only when it is a script and the media type is not 0; with media
// type 0 scripts are plain disk files too. A null record counts as a disk file.
bool CDefArchiveUpdateRestore::InDatabase(const CTransferFileInfo* record)
{
    return record && record->m_bScript && CHAULProperties::Instance().GetFileMediaType() != 0;
}

// The stage and the type matter only for a stored file; a disk file is found by its path alone.
std::shared_ptr<CAbstractFile> CDefArchiveUpdateRestore::MakeFile(const std::wstring& stage,
                                                                  const CTransferFileInfo* record,
                                                                  const std::wstring& path, const std::wstring& type)
{
    return CreateUpdateFile(stage, record, path, InDatabase(record), type, false);
}

std::wstring CDefArchiveUpdateRestore::ArchivePath(const std::wstring& archiveDir, const CTransferFileInfo* record)
{
    // An empty result means refused, and callers must stop on it. The checks run on the joined
    // path, so a relative target that climbs out with ".." is caught, as is one that names the
    // archive folder itself, which would otherwise be used as a file.
    const std::wstring path = CHAULUtils::JoinPath(archiveDir, record->m_strRelTarget);
    // The relative target comes from a manifest or the job log: its archive
    // copy must stay below the archive folder.
    if (record->m_strRelTarget.empty() || !HaulPaths::IsInside(path, archiveDir) ||
        HaulPaths::Normalise(path) == HaulPaths::Normalise(archiveDir)) {
        QVN_LOG(s_defLog, ERROR, L"the archive name leaves the archive folder, refused: " << record->m_strRelTarget);
        return std::wstring();
    }
    return path;
}

bool CDefArchiveUpdateRestore::ConfirmFolderOf(const std::wstring& path)
{
    const std::size_t slash = path.rfind(L'/');
    // For "/opt/a/b.txt" the folder "/opt/a" is made and checked. A bare name and a file directly
    // under the root have no folder to make and pass at once.
    return slash == std::wstring::npos || slash == 0 || ConfirmHaulFolder(path.substr(0, slash));
}

// --- archive ---

bool CHAULArchiveExecutor::PreProcess()
{
    QVN_TRACER(s_archiveLog, "PreProcess");
    if (!m_clean)
        return true;
    // Cleared before the work, so the cleaning happens once per request: a second Execute on this
    // object must not wipe the copies the first one has just archived.
    m_clean = false;
    const std::wstring folder = ArchiveDirOr(m_archiveDir);
    CDiskFile disk(folder, true);
    // A failure here is logged and the run goes on, since a leftover disk copy is overwritten when
    // its file is archived again.
    if (!disk.CleanFolder(&KeptFiles()))
        QVN_LOG(s_archiveLog, ERROR, L"Failed to clean up archive files on disk");
    // Every stored file of the archive stage, whatever the media type.
    CDBFile stored(folder, true, L"", L"", L"", L"");
    // Unlike the disk part, a failure here ends the run, before any production file has been
    // moved.
    if (!stored.Delete()) {
        QVN_LOG(s_archiveLog, ERROR, L"Failed to clean up archive file in db");
        return false;
    }
    return true;
}

bool CHAULArchiveExecutor::ProcessFile(CTransferFileInfo* record)
{
    const std::wstring folder = ArchiveDirOr(m_archiveDir);
    // The store compares stages with LIKE, so this pattern finds the production file.
    auto production = MakeFile(L"prod%", record, record->m_strTarget, record->m_strType);
    if (!production->Exists()) {
        QVN_LOG(s_archiveLog, DEBUG, L"this file is new:" << record->m_strTarget);
        // Archive state 0 tells the restore step that there is no old content: undoing the update
        // then means deleting the file, not copying one back.
        record->m_nArchiveState = 0;
        // No sync is needed, because nothing in production has changed yet.
        return m_journal ? m_journal->RecordState(record, false) : true;
    }
    const std::wstring archivePath = ArchivePath(folder, record);
    if (archivePath.empty())
        return false;
    auto archive = MakeFile(L"", record, archivePath, record->m_strType);
    // Only a disk copy needs its folder; a stored file is keyed in the database.
    if (!InDatabase(record) && !ConfirmFolderOf(archivePath))
        return false;
    // A stored file is moved, not copied: production loses it, so the
    // journal must say where it went before it goes.
    if (InDatabase(record) && m_journal) {
        // With both states at 1, restore acts only if production is missing. A crash after the
        // move is therefore undone from the archive, while one before the move finds production in
        // place and leaves it alone.
        record->m_nApplyState = 1;
        record->m_nArchiveState = 1;
        if (!m_journal->RecordState(record, true))
            return false;
    }
    if (!Process(production, archive)) {
        QVN_LOG(s_archiveLog, DEBUG,
                L"Archive is failed for:" << production->Describe() << L"->" << archive->Describe()
                                          << L", won't archive the rest of files");
        return false;
    }
    // A disk file gets its states only after the copy, so a record never claims an archive copy
    // that was not finished.
    record->m_nApplyState = 1;
    record->m_nArchiveState = 1;
    return m_journal ? m_journal->RecordState(record, false) : true;
}

bool CHAULArchiveExecutor::Process(const std::shared_ptr<CAbstractFile>& source,
                                   const std::shared_ptr<CAbstractFile>& destination)
{
    const CopyOutcome outcome = CopyWithLog(s_archiveLog, kArchiveTexts, source, destination);
    // A missing source is no failure here, unlike in the update, restore and rollback steps.
    return outcome != CopyOutcome::Failed;
}

// --- update ---

bool CHAULUpdateExecutor::ProcessFile(CTransferFileInfo* record)
{
    if (!InDatabase(record) && !ConfirmFolderOf(record->m_strTarget))
        return false;
    auto production = MakeFile(L"", record, record->m_strTarget, record->m_strType);
    // The staged source is read from disk even for a script; when production is a stored file,
    // CopyTo makes it take in the bytes of this disk file.
    auto staged = CreateUpdateFile(L"", record, record->m_strDst, false, record->m_strType, false);
    // Journaled before the file changes: a crash from here on is restored.
    const int before = record->m_nApplyState;
    // From here the record counts as changed. Both failure paths below put the old number back in
    // memory, so a restore in this process passes over a file that was not replaced.
    record->m_nApplyState = 2;
    if (m_journal && !m_journal->RecordState(record, true)) {
        record->m_nApplyState = before;
        QVN_LOG(s_updateLog, DEBUG, L"Update is failed, won't Update the rest of files");
        return false;
    }
    if (!Process(staged, production)) {
        // Copies replace their target in one rename: a failed one changed nothing.
        record->m_nApplyState = before;
        // The journal still holds apply state 2 for this record. A replay would then copy an
        // archived disk file back over identical bytes, which does no harm.
        QVN_LOG(s_updateLog, DEBUG, L"Update is failed, won't Update the rest of files");
        return false;
    }
    CApplyJournal::AfterFileApplied();
    return true;
}

bool CHAULUpdateExecutor::Process(const std::shared_ptr<CAbstractFile>& source,
                                  const std::shared_ptr<CAbstractFile>& destination)
{
    // Only a finished copy counts: a staged file that is missing stops the update.
    return CopyWithLog(s_updateLog, kUpdateTexts, source, destination) == CopyOutcome::Copied;
}

// --- restore ---

bool CHAULRestoreExecutor::ProcessFile(CTransferFileInfo* record)
{
    // Process receives just the two files, so the record it has to mark as restored is passed
    // through this member.
    m_record = record;
    const std::wstring folder = ArchiveDirOr(m_archiveDir);
    auto production = MakeFile(L"production", record, record->m_strTarget, record->m_strType);
    const bool updated = record->m_nApplyState == 2;
    // Two cases need work: apply state 2, where the update may have replaced the file, and archive
    // state 1 with production missing, where a stored file was moved away and the update never
    // reached it. States 1 and 1 with production still there mean the file was only copied, so
    // nothing is done.
    if (!updated && !(record->m_nArchiveState == 1 && !production->Exists())) {
        QVN_LOG(s_restoreLog, DEBUG,
                L"file is not added/updated/deleted, so it won't be restored:" << production->Describe());
        return true;
    }
    // Old content exists and goes back over production. In the branches after this one the file
    // was new, so it is deleted, or there is nothing to do when it never got there.
    if (record->m_nArchiveState == 1) {
        const std::wstring archivePath = ArchivePath(folder, record);
        if (archivePath.empty())
            return false;
        auto archive = MakeFile(L"archive", record, archivePath, record->m_strType);
        // Process marks it restored between the copy and the archive copy's removal.
        if (!Process(archive, production)) {
            QVN_LOG(s_restoreLog, DEBUG, L"Restore is failed, won't Restore the rest of files");
            return false;
        }
    } else if (!production->Exists()) {
        QVN_LOG(s_restoreLog, DEBUG, L"restoring/no-op new file is successful:" << production->Describe());
    } else if (!production->Delete()) {
        QVN_LOG(s_restoreLog, ERROR, L"restoring/deleting new file is failed:" << production->Describe());
        return false;
    } else {
        QVN_LOG(s_restoreLog, DEBUG, L"restoring/deleting new file is successful:" << production->Describe());
    }
    // Archived records were already marked inside Process. A new file is marked here, after its
    // delete: a crash in between makes the replay find no file and pass through the branch that
    // does nothing.
    if (record->m_nArchiveState != 1 && m_journal && !m_journal->RecordRestored(record))
        return false;
    CApplyJournal::AfterFileRestored();
    return true;
}

bool CHAULRestoreExecutor::Process(const std::shared_ptr<CAbstractFile>& source,
                                   const std::shared_ptr<CAbstractFile>& destination)
{
    if (CopyWithLog(s_restoreLog, kRestoreTexts, source, destination) != CopyOutcome::Copied)
        return false;
    // Marked restored before the archive copy goes: a replay stopped after
    // this must not look for the copy again, one stopped before finds it.
    if (m_journal && m_record && !m_journal->RecordRestored(m_record))
        return false;
    // Copying moves a stored file out of the archive but leaves a disk file where it was, so the
    // source may already be gone and is deleted only if it still exists.
    if (source->Exists() && !source->Delete()) {
        QVN_LOG(s_restoreLog, ERROR, L" restoring/deleting is failed " << source->Describe());
        return false;
    }
    return true;
}

// --- rollback ---

bool CHAULRollbackExecutor::IsAllowed() { return m_client ? m_client->CanUpdateAfterRollback() : true; }

// The archive decides what happens: a copy there is put back over production, and no copy means
// the update had added the file, so production is deleted. The recorded states are not consulted.
bool CHAULRollbackExecutor::ProcessFile(CTransferFileInfo* record)
{
    const std::wstring folder = ArchiveDirOr(m_archiveDir);
    const std::wstring archivePath = ArchivePath(folder, record);
    // Both paths are needed whichever way it goes, so a record that lacks one is refused before
    // anything is touched.
    if (archivePath.empty() || record->m_strTarget.empty())
        return false;
    // Rollback files are disk files: the job log's records carry no script flag.
    auto production = CreateUpdateFile(L"", record, record->m_strTarget, false, L"", false);
    auto archive = CreateUpdateFile(L"", record, archivePath, false, L"", false);
    if (archive->Exists()) {
        if (!Process(archive, production)) {
            QVN_LOG(s_defLog, DEBUG, L"rollback is failed, won't rollback the rest of files");
            return false;
        }
        return true;
    }
    // A target that is already gone is what was wanted, so ENOENT passes as success.
    if (UnlinkThroughFolder(record->m_strTarget) != 0 && errno != ENOENT) {
        // Saved before the log call, so that ErrorHandling gets the errno of the delete.
        const int err = errno;
        QVN_LOG(s_defLog, ERROR, L"rollbacking/deleting new file is failed:" << record->m_strTarget);
        ErrorHandling(L"CUpdateActionExecutor::Process", err);
        return false;
    }
    QVN_LOG(s_defLog, DEBUG, L"rollbacking/deleting new file is successful:" << record->m_strTarget);
    return true;
}

bool CHAULRollbackExecutor::Process(const std::shared_ptr<CAbstractFile>& source,
                                    const std::shared_ptr<CAbstractFile>& destination)
{
    if (CopyWithLog(s_defLog, kRollbackTexts, source, destination) != CopyOutcome::Copied)
        return false;
    // The archive copy goes only after production has its content again. A missing file is an
    // error here, because the copy was read from this very path a moment ago.
    if (UnlinkThroughFolder(source->GetPath()) != 0) {
        QVN_LOG(s_defLog, ERROR, L" rollbacking/deleting is failed" << source->GetPath());
        return false;
    }
    return true;
}
