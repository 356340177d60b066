// The update cycle of a client: the update lock, applying a staged update
// (archive, update, restore on failure, post actions), the clean-up after
// it, and rolling the last update back.
#include "transfers/client/TransferClient.h"
#include "transfers/transfer/TransferThread.h"

#include "platform/text/Utf.h"
#include "transfers/HAULProperties.h"
#include "transfers/HAULUtils.h"
#include "transfers/UpdateFile.h"
#include "transfers/apply/ApplyJournal.h"
#include "transfers/apply/ArchiveUpdateRestore.h"
#include "transfers/apply/UpdateApply.h"
#include "transfers/utils/ClientLog.h"
#include "transfers/utils/ManifestPaths.h"
#include "transfers/staging/ManifestOrder.h"
#include "transfers/transfer/TransferReqInfo.h"

#include "portability/EventUtils.h"

#include <exception>
#include <regex>

namespace {

constexpr wchar_t kInitPolicyFile[] = L"InitPolicy.xml";

QVN::EventMgr::CEventUtils& CycleEvents() { return CBedrockSingleton<QVN::EventMgr::CEventUtils>::Instance(); }

bool ConfiguredInDatabase() { return CHAULProperties::Instance().GetFileMediaType() != 0; }

// Keeps the trailing slash so that a file name can be appended directly: "a/b/c.xml" gives "a/b/".
// A path without a slash gives an empty folder, and a backslash is not taken as a separator.
std::wstring FolderOf(const std::wstring& path)
{
    const std::size_t slash = path.rfind(L'/');
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

// The counterpart of FolderOf: "a/b/c.xml" gives "c.xml", a bare name is returned unchanged, and a
// path ending in a slash gives an empty name.
std::wstring NameOf(const std::wstring& path)
{
    const std::size_t slash = path.rfind(L'/');
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// A record the update adds itself (the manifest, "InitPolicy.xml"); a key
// already there keeps its record.
void AddOwnRecord(TransferFileMap& map, const std::wstring& dst, const std::wstring& target, const wchar_t* type,
                  const std::wstring& relTarget)
{
    auto record = std::make_unique<CTransferFileInfo>();
    record->m_strDst = dst;
    record->m_strTarget = target;
    record->m_strType = type;
    record->m_bScript = true;
    record->m_strRelTarget = relTarget;
    // The map takes ownership of the record. When the key already exists nothing is inserted and
    // the new record is freed.
    map.emplace(dst, std::move(record));
}

// What one ApplyUpdate holds until it ends.
struct ApplyState {
    // Moved out of m_downloaded, so the client no longer holds these records once the apply has
    // begun. They are freed on return as well as when an exception leaves ApplyStagedUpdate.
    std::unique_ptr<CDownloadedRecords> records;
    std::unique_ptr<TransferFileMap> current; // what remains: the delete map
    CApplyJournal journal;
};

} // namespace

// --- the update lock ---

bool CTransferClient::StartUpdateCycle()
{
    // m_UpdateRollbackFlag is 0 when free, 1 during an update cycle and 2 during a rollback. This
    // call does not wait: any value but 0 returns false at once, including a second start by the
    // thread that already holds the cycle.
    QVN_TRACER(ClientLog(), "StartUpdateCycle");
    std::lock_guard<std::mutex> lock(m_updateLock);
    QVN_LOG(ClientLog(), DEBUG, L"StartUpdateCycle, m_UpdateRollbackFlag:" << m_UpdateRollbackFlag);
    if (m_UpdateRollbackFlag != 0)
        return false;
    m_UpdateRollbackFlag = 1;
    return true;
}

bool CTransferClient::EndUpdateCycle(bool ignore)
{
    QVN_TRACER(ClientLog(), "EndUpdateCycle");
    {
        std::lock_guard<std::mutex> lock(m_updateLock);
        QVN_LOG(ClientLog(), DEBUG,
                (ignore ? L"EndUpdateCycle, ignore, m_UpdateRollbackFlag:" : L"EndUpdateCycle, not ignore, m_UpdateRollbackFlag:")
                    << m_UpdateRollbackFlag);
        if (m_UpdateRollbackFlag != 1) {
            // With ignore set, ending a cycle that is already free succeeds without a signal or a
            // wake. A flag of 2 fails whatever ignore says, so the end of an update can never
            // release a rollback.
            if (m_UpdateRollbackFlag == 0 && ignore) {
                QVN_LOG(ClientLog(), DEBUG, L"Update Lock is already released");
                return true;
            }
            return false;
        }
        // Signalled before the flag is cleared, but still under m_updateLock: a thread that wakes
        // and calls StartUpdateCycle blocks on the lock until the flag is 0.
        if (m_updateEvent)
            CycleEvents().signalEvent(m_updateEvent);
        m_UpdateRollbackFlag = 0;
    }
    WakeUpdateCycleWaiter();
    return true;
}

// Outside m_updateLock: the transfer thread's pass that found the cycle
// taken waits for this wake, not for a timer.
void CTransferClient::WakeUpdateCycleWaiter()
{
    // The local shared_ptr keeps the transfer thread object alive during the call. Without a
    // transfer thread there is nobody to wake.
    if (const std::shared_ptr<CTransferThread> transfer = GetTransferThread())
        transfer->WakeForUpdateCycle();
}

// The flag is also taken here under m_updateLock: a rollback on one thread
// and an update cycle on another must never both hold it.
bool CTransferClient::IsRollbackAllowed()
{
    // More than a query: a true result means the flag is now 2, and update cycles are refused
    // until EndRollback sets it back to 0.
    std::lock_guard<std::mutex> lock(m_updateLock);
    // Only a running update (1) refuses. A flag that is already 2 passes and stays 2.
    if (m_UpdateRollbackFlag != 0 && m_UpdateRollbackFlag != 2)
        return false;
    m_UpdateRollbackFlag = 2;
    return true;
}

bool CTransferClient::EndRollback()
{
    {
        std::lock_guard<std::mutex> lock(m_updateLock);
        // Only a flag of 2 is released here, so a stray call cannot end an update cycle that
        // another thread holds.
        if (m_UpdateRollbackFlag != 2)
            return false;
        m_UpdateRollbackFlag = 0;
        if (m_updateEvent)
            CycleEvents().signalEvent(m_updateEvent);
    }
    WakeUpdateCycleWaiter();
    return true;
}

bool CTransferClient::HasBinaryUpdate() { return true; }

// --- applying ---

bool CTransferClient::ApplyUpdate(int apply)
{
    // Works in two steps: 0 only takes the update cycle, and any other value applies the staged
    // files. The second step neither takes nor checks the cycle, so the caller must have taken it
    // before, and EndApplyUpdate gives it back.
    QVN_TRACER(ClientLog(), "ApplyUpdate");
    CApplyJournal::RecoverOnce();
    if (apply == 0) {
        if (StartUpdateCycle())
            return true;
        QVN_LOG(ClientLog(), DEBUG, L"failed to start the update cycle");
        return false;
    }
    // A journal this process kept (a stopped update) is replayed first: the
    // current manifest must be read from restored production.
    if (!CApplyJournal::Recover()) {
        QVN_LOG(ClientLog(), ERROR, L"the journal of an earlier update cannot be replayed, won't apply the update");
        return false;
    }
    // Exceptions stop here and become a false result, so the caller can still go on to
    // EndApplyUpdate and release the cycle.
    try {
        return ApplyStagedUpdate();
    } catch (const std::exception& e) {
        QVN_LOG(ClientLog(), ERROR, L"caught exception during apply update: " << Platform::Utf8ToWide(e.what()));
    } catch (...) {
        QVN_LOG(ClientLog(), ERROR, L"caught exception during apply update");
    }
    return false;
}

bool CTransferClient::ApplyStagedUpdate()
{
    auto staging = CreateUpdateFile(L"staging", nullptr, L"", true, L"", true);
    // The database staging area must be empty before the update uses it. A failure here returns
    // before the downloaded records are taken, so they stay with the client.
    if (!staging->Delete()) {
        QVN_LOG(ClientLog(), DEBUG, L"failed to clean up the db staging area");
        return false;
    }
    ApplyState state;
    bool loaded = false;
    auto currentFile = CreateUpdateFile(L"production", nullptr, m_manifestPath, ConfiguredInDatabase(), L"manifest", false);
    // An unreadable current manifest does not stop the update; it only means that no file can be
    // recognised as removed. An unreadable new manifest does stop it, since every current file
    // would otherwise look removed.
    if (!m_merge->LoadManifest(currentFile, state.current)) {
        QVN_LOG(ClientLog(), DEBUG, L"failed to load the current manifest file");
        // Nothing is taken as removed.
        state.current = std::make_unique<TransferFileMap>();
        loaded = true;
    } else {
        std::unique_ptr<TransferFileMap> newFiles;
        if (!m_merge->LoadManifest(std::make_shared<CDiskFile>(m_newManifestPath, false), newFiles)) {
            QVN_LOG(ClientLog(), DEBUG, L"failed to load the new manifest file");
        } else {
            // Whatever the new manifest still lists leaves the delete map. With a, b and c in the
            // current manifest and b, c and d in the new one, only a remains to be deleted.
            for (const auto& entry : *newFiles)
                state.current->erase(entry.first);
            loaded = true;
        }
        CManifestMerge::FreeFileMap(newFiles);
    }
    const std::wstring stagedPolicy = CHAULUtils::JoinPath(m_stagingDir, kInitPolicyFile);
    // Looks up an earlier InitPolicy.xml under the staged path and removes it. This also runs when
    // the new manifest could not be loaded, because that case returns only afterwards.
    auto published = CreateUpdateFile(L"prod%", nullptr, stagedPolicy, ConfiguredInDatabase(), L"", false);
    if (published->Exists()) {
        QVN_LOG(ClientLog(), DEBUG, L"Clear up the file: " << published->Describe());
        published->Delete();
    }
    if (!loaded)
        return false;

    {
        std::lock_guard<std::mutex> lock(m_downloadLock);
        // Taking the records out under the lock means one download is applied at most once: a
        // second call without a new download finds null and stops below.
        state.records = std::move(m_downloaded);
    }
    if (!state.records) {
        QVN_LOG(ClientLog(), ERROR, L"no download has handed over the files of an update: nothing to apply");
        return false;
    }
    // A download that brought no file map still gets an empty one, so that the manifest itself can
    // be added and applied.
    if (!state.records->files)
        state.records->files = std::make_unique<TransferFileMap>();
    TransferFileMap& update = *state.records->files;
    // The key and source is the newly downloaded manifest, the target the path of the current one,
    // so the manifest is replaced through the same apply as the other files.
    AddOwnRecord(update, m_newManifestPath, m_manifestPath, L"manifest", NameOf(m_manifestPath));
    // The policy is added only if staging holds one, and it goes next to the manifest: for
    // "conf/m.xml" the target is "conf/InitPolicy.xml".
    if (CDiskFile(stagedPolicy, false).Exists())
        AddOwnRecord(update, stagedPolicy, FolderOf(m_manifestPath) + kInitPolicyFile, L"policy", kInitPolicyFile);
    // RollbackRequest may return null, which is passed on as it is. Both maps and the journal are
    // handed to Apply from the local state, which lives until it returns.
    CUpdateApply apply(RollbackRequest());
    return apply.Apply(update, *state.current, state.journal, state.records->postActions);
}

// --- the records of the update ---

void CTransferClient::KeepDownloadedRecords(CTransferReqInfo& request)
{
    // The records are taken from the request before the lock, which then covers only the swap. An
    // earlier batch that was never applied is replaced and freed.
    auto records = std::make_unique<CDownloadedRecords>(request.TakeDownloadedRecords());
    std::lock_guard<std::mutex> lock(m_downloadLock);
    m_downloaded = std::move(records);
}

void CTransferClient::DropDownloadedRecords()
{
    // Declared before the lock guard on purpose: locals are destroyed in reverse order, so the
    // lock is released first and the records are freed outside it.
    std::unique_ptr<CDownloadedRecords> dropped;
    std::lock_guard<std::mutex> lock(m_downloadLock);
    dropped = std::move(m_downloaded);
}

// --- after the update ---

bool CTransferClient::EndApplyUpdate(int type)
{
    // Types 1 and 2 clean the staging folder, and type 1 also copies the manifest to production.
    // Any other type only releases the cycle.
    QVN_TRACER(ClientLog(), "EndApplyUpdate");
    bool result = true;
    if (type == 1 || type == 2)
        result = CleanUpStaging();
    if (type == 1) {
        const bool inDatabase = ConfiguredInDatabase();
        auto staged = CreateUpdateFile(L"", nullptr, m_manifestPath, inDatabase, L"manifest", false);
        auto production = CreateUpdateFile(L"production", nullptr, m_manifestPath, inDatabase, L"manifest", false);
        result = staged->CopyTo(production);
        QVN_LOG(ClientLog(), DEBUG,
                (result ? L"sucessfully move the manifest file from db staging to db production"
                        : L"failed to move manifest file from db staging to db production"));
    }
    // Reached even when the steps above failed, so that a failed clean-up does not leave the cycle
    // taken. Passing true accepts a cycle that was already released.
    if (!EndUpdateCycle(true)) {
        QVN_LOG(ClientLog(), DEBUG, L"failed to end the update cycle");
        return false;
    }
    return result;
}

bool CTransferClient::CleanUpStaging()
{
    const std::wstring archiveDir = CHAULProperties::Instance().GetArchiveDir();
    // Held to the end of the method, so the staged name and digest that are compared are the same
    // ones that are reset below.
    std::lock_guard<std::mutex> lock(m_crcLock);
    if (m_staged) {
        const std::wstring stagedPath = m_stagingDir + m_stagedName;
        auto zip = std::make_shared<CDiskFile>(stagedPath, false);
        // The digest is computed again from the disk and compared with the one kept at staging
        // time; only an unchanged zip is archived. It is deleted only after the copy succeeded.
        if (zip->GetCrc(false) == m_stagedDigest) {
            auto archived = std::make_shared<CDiskFile>(CHAULUtils::JoinPath(archiveDir, m_stagedName), false);
            if (zip->CopyTo(archived)) {
                QVN_LOG(ClientLog(), DEBUG, L"Copy the manifest zip file " << stagedPath << L" from staging to archive");
                if (!zip->Delete())
                    QVN_LOG(ClientLog(), ERROR, L"Failed to delete the manifest zip file from staging");
            } else {
                QVN_LOG(ClientLog(), ERROR, L"Failed to copy the manifest zip file from staging to archive");
            }
        } else {
            QVN_LOG(ClientLog(), DEBUG,
                    L"Manifest zip file " << stagedPath
                                          << L" was changed in the middle of update, stay in staging for next update "
                                             L"instead of moving to archive");
        }
    }
    const std::wstring stagedPolicy = CHAULUtils::JoinPath(m_stagingDir, kInitPolicyFile);
    auto policy = std::make_shared<CDiskFile>(stagedPolicy, false);
    if (policy->Exists()) {
        // The policy has to be copied before CleanFolder runs on the same directory. A failed copy
        // is logged but does not change the result.
        const std::wstring target = CHAULUtils::JoinPath(CHAULProperties::Instance().GetPoliciesDir(), kInitPolicyFile);
        if (policy->CopyTo(std::make_shared<CDiskFile>(target, false)))
            QVN_LOG(ClientLog(), INFO, L"Successfully Copied the file " << stagedPolicy << L" to " << target);
        else
            QVN_LOG(ClientLog(), ERROR, L"Failed to copy the file " << stagedPolicy << L" to " << target);
    }
    CDiskFile folder(m_stagingDir, true);
    const bool cleaned = folder.CleanFolder(&KeptFiles());
    // The index is archived only after a successful clean, and only once staging reports that it
    // was consumed.
    if (!cleaned)
        QVN_LOG(ClientLog(), ERROR, L"failed to clean up the file staging area");
    else if (m_staging->IsStagingConsumed())
        m_staging->ArchiveStagedFile(HaulStaging::kIndexName);
    // Reset even when the clean-up failed, so the next call skips the zip step unless another zip
    // has been staged in between.
    m_staged = false;
    m_stagedName.clear();
    m_stagedDigest.clear();
    return cleaned;
}

// --- rollback ---

CTransferReqInfo* CTransferClient::RollbackRequest()
{
    // The cast gives null when there is no such request or it is of another type, so callers have
    // to check the result before using it.
    return dynamic_cast<CTransferReqInfo*>(GetRequest(HAUL_REQ_MANIFEST_FILES));
}

bool CTransferClient::Rollback()
{
    QVN_TRACER(ClientLog(), "Rollback");
    CApplyJournal::RecoverOnce();
    // Once this succeeds the flag is 2 and must be released. That is why the failures below only
    // log and fall through to EndRollback instead of returning.
    if (!IsRollbackAllowed()) {
        QVN_LOG(ClientLog(), DEBUG, L"Rollback is not allowed since the HAUL server is busy");
        return false;
    }
    bool result = false;
    CTransferReqInfo* request = RollbackRequest();
    TransferFileMap list;
    // Checked before the list is loaded: the job log may still be readable although the archived
    // files no longer match it.
    if (CUpdateApply::IsRollbackListSpoilt(request)) {
        QVN_LOG(ClientLog(), ERROR,
                L"the archive no longer holds the last update's files (a later update failed); nothing is rolled back");
    } else if (!request || !request->LoadTnsferFLFmJobLog(list)) {
        QVN_LOG(ClientLog(), ERROR, L"the rollback list of the last update cannot be read; nothing is rolled back");
    } else {
        CHAULRollbackExecutor rollback(this);
        result = rollback.Execute(&list);
        if (result) {
            QVN_LOG(ClientLog(), DEBUG, L"Rollback is successful");
            // The mark is written only after a successful rollback, and CanUpdateAfterRollback
            // reads it later. Failing to write it leaves the rollback result true.
            if (!request->UpdateTopAttribute(L"Rollback", L"true"))
                QVN_LOG(ClientLog(), ERROR, L"the rollback mark cannot be written to the job log");
        } else {
            QVN_LOG(ClientLog(), DEBUG, L"Rollback is failed");
        }
    }
    EndRollback();
    return result;
}

bool CTransferClient::CheckUpdateAllowed()
{
    CHAULRollbackExecutor rollback(this);
    return rollback.IsAllowed();
}

// After a rollback this keeps the client from fetching the same update again, and lets updates
// resume once the server offers a different manifest.
bool CTransferClient::CanUpdateAfterRollback()
{
    CTransferReqInfo* request = RollbackRequest();
    std::wstring mark;
    // Without a request, without the mark, or with any value but "true" in either case, no
    // rollback is pending and the update may go on.
    if (!request || !request->GetTopAttribute(L"Rollback", mark) || !HaulPaths::EqualsNoCase(mark, L"true"))
        return true;
    std::wstring recorded;
    request->GetTopAttribute(L"NewMFCRC", recorded);
    const std::wstring newCrc = NewManifestCRC();
    // Suppose the rollback returned to manifest A1 and the job log records B2 as the update
    // undone. An offer of A1 or b2 is refused, while C3 passes and clears the mark.
    if (HaulPaths::EqualsNoCase(m_manifestCRC, newCrc) || HaulPaths::EqualsNoCase(recorded, newCrc)) {
        QVN_LOG(ClientLog(), DEBUG, L"update is not allowed since rollback is true and there are no new changes at server");
        return false;
    }
    QVN_LOG(ClientLog(), DEBUG, L"reset rollback to false to allow update with new changes at server");
    // A mark that cannot be cleared does not block this update; it stays "true", so the next call
    // compares the checksums again.
    if (!request->UpdateTopAttribute(L"Rollback", L"false"))
        QVN_LOG(ClientLog(), ERROR, L"the rollback mark cannot be cleared in the job log");
    return true;
}
