// The apply step of an update: archive, update, restore on failure, post
// actions.
#include "transfers/apply/UpdateApply.h"

#include "platform/fs/FileIo.h"
#include "platform/text/Utf.h"
#include "transfers/HAULProperties.h"
#include "transfers/UpdateFile.h"
#include "transfers/apply/ApplyJournal.h"
#include "transfers/apply/ArchiveUpdateRestore.h"
#include "transfers/joblog/JobLogProfile.h"
#include "transfers/transfer/ActionExecutor.h"
#include "transfers/transfer/TransferReqInfo.h"
#include "transfers/utils/ClientLog.h"

#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// syncfs on the file system of each folder (once per device): the
// unsynced copies of a step reach the disk before the journal moves on.
bool SyncFileSystems(const std::vector<std::wstring>& folders)
{
    std::vector<std::string> paths;
    for (const std::wstring& folder : folders)
        paths.push_back(Platform::WideToUtf8(folder.empty() ? L"/" : folder));
    std::string failed;
    if (Platform::SyncFileSystems(paths, &failed))
        return true;
    QVN_LOG(ClientLog(), ERROR, L"the file system of " << Platform::Utf8ToWide(failed) << L" cannot be synced");
    return false;
}

std::vector<std::wstring> TargetFolders(const TransferFileMap& map)
{
    std::vector<std::wstring> folders;
    for (const auto& entry : map) {
        const std::size_t slash = entry.second->m_strTarget.rfind(L'/');
        if (slash != std::wstring::npos)
            folders.push_back(entry.second->m_strTarget.substr(0, slash + 1));
    }
    return folders;
}

// The job log's top attribute that says whether the archive still holds
// the copies the rollback list names.
constexpr wchar_t kRollbackList[] = L"RollbackList";
constexpr wchar_t kUnusable[] = L"unusable";

// The archive step wipes the last update's copies, and a restore uses its
// own up: until an update succeeds, rolling back would take "copy missing"
// as "added by the update" and delete production files. Marked before the
// archive step, so a killed process leaves the mark too.
void MarkRollbackList(CTransferReqInfo* request, const wchar_t* value)
{
    if (request && CJobLogProfile::Instance().FindManifestEntry(request->GetName()) &&
        !request->UpdateTopAttribute(kRollbackList, value))
        QVN_LOG(ClientLog(), ERROR, L"the rollback list cannot be marked " << value << L" in the job log");
}

} // namespace

bool CUpdateApply::IsRollbackListSpoilt(CTransferReqInfo* request)
{
    std::wstring value;
    return request && request->GetTopAttribute(kRollbackList, value) && value == kUnusable;
}

bool CUpdateApply::Apply(TransferFileMap& update, TransferFileMap& deleted, CApplyJournal& journal,
                         const std::vector<CTransferFileInfo*>& postActions)
{
    const std::wstring archiveDir = CHAULProperties::Instance().GetArchiveDir();
    // Written before the archive step: its states go in unsynced, and
    // RecordPending's sync lands them before the first production file changes.
    if (!journal.Begin(update, deleted.empty() ? nullptr : &deleted, archiveDir)) {
        QVN_LOG(ClientLog(), ERROR, L"the apply journal cannot be written, won't continue the update");
        return false;
    }
    MarkRollbackList(m_rollbackRequest, kUnusable);
    CHAULArchiveExecutor archive;
    archive.SetArchiveDir(archiveDir);
    archive.SetJournal(&journal);
    // Archive and update copies are synced once per step, not per file:
    // the archive copies before the synced 'changing' marks, the update's
    // before the journal goes. Restore copies stay synced one by one.
    auto deferred = std::make_unique<CDiskFile::CDeferSync>();
    // The archive step moves stored files out of production: a failure
    // there is restored like a failed update.
    if (!archive.Execute(&update)) {
        QVN_LOG(ClientLog(), DEBUG, L"Archive is failed, won't continue the update");
        deferred.reset(); // restored files are synced one by one
        RestoreAfterFailure(update, deleted, journal, archiveDir);
        return false;
    }
    if (!deleted.empty()) {
        if (!archive.Execute(&deleted)) {
            QVN_LOG(ClientLog(), DEBUG, L"Archive is failed on delete-type files, won't continue the update");
            deferred.reset(); // restored files are synced one by one
            RestoreAfterFailure(update, deleted, journal, archiveDir);
            return false;
        }
    } else {
        QVN_LOG(ClientLog(), DEBUG, L"Archive is successfully, continue the update");
    }
    // Synced with the archive states above, before production changes.
    if (!SyncFileSystems({archiveDir}) || !journal.RecordPending(update)) {
        QVN_LOG(ClientLog(), ERROR, L"the apply journal cannot be written, won't continue the update");
        deferred.reset(); // restored files are synced one by one
        RestoreAfterFailure(update, deleted, journal, archiveDir);
        return false;
    }

    CHAULUpdateExecutor updater;
    if (!updater.Execute(&update) || !SyncFileSystems(TargetFolders(update))) {
        QVN_LOG(ClientLog(), DEBUG, L"Update is failed, restore is started");
        deferred.reset(); // restored files are synced one by one
        RestoreAfterFailure(update, deleted, journal, archiveDir);
        return false;
    }
    deferred.reset();
    // Only now are the dropped files gone for good: a restore before this
    // point must bring them back.
    for (auto& entry : deleted)
        entry.second->m_nArchiveState = 2;
    journal.End();
    MarkRollbackList(m_rollbackRequest, L"usable");
    QVN_LOG(ClientLog(), DEBUG, L"Update is successfully");
    CActionExecutor actions;
    for (CTransferFileInfo* record : postActions) {
        if (!actions.Execute(record)) {
            QVN_LOG(ClientLog(), DEBUG, L"Action is failed and the rest of actions won't be executed");
            QVN_LOG(ClientLog(), INFO, L"Post action is failed, and return");
            return false;
        }
    }
    return true;
}

void CUpdateApply::RestoreAfterFailure(TransferFileMap& update, TransferFileMap& deleted, CApplyJournal& journal,
                                       const std::wstring& archiveDir)
{
    CHAULRestoreExecutor restore;
    restore.SetArchiveDir(archiveDir);
    restore.SetJournal(&journal);
    if (!restore.Execute(&update)) {
        // The journal stays: the next start tries the rest again.
        QVN_LOG(ClientLog(), DEBUG, L"Restore is failed");
        journal.Keep();
        return;
    }
    if (!deleted.empty() && !restore.Execute(&deleted)) {
        QVN_LOG(ClientLog(), DEBUG, L"Restore is failed on delete-type files");
        journal.Keep();
        return;
    }
    journal.End();
    QVN_LOG(ClientLog(), DEBUG, L"Restore is successful");
}
