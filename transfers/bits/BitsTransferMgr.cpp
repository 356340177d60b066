/*
 * Runs download requests as jobs of the background transfer service. DoInitialize must come first:
 * it gets the service, sweeps stale jobs and has CreateWinBits build the jobs, which come back
 * through AddJob into m_jobs. Start then sets the current batch going and CheckStatus polls it for
 * failures, while the jobs report their outcome through OnStateChange to the callback. Cleanup
 * detaches the jobs from the service before it frees them.
 */
#include "transfers/bits/BitsTransferMgr.h"

#include "logging/Logger.h"
#include "transfers/bits/WinBits.h"
#include "transfers/transfer/TransferReqInfo.h"
#include "transfers/UpdateFile.h"
#include "platform/fs/FileIo.h"
#include "platform/text/Utf.h"

#include <algorithm>

namespace {
CLogger s_bitsTransferMgrLogger("CBitsTransferMgr");
} // namespace

CBitsTransferMgr::CBitsTransferMgr(IBgTransferService* service) : m_pService(service) {}

CBitsTransferMgr::~CBitsTransferMgr()
{
    m_requestList.clear();
    Cleanup();
}

void CBitsTransferMgr::OnStateChange(CRequestInfo* request, const TransferValues& values, int state)
{
    if (m_pCallback)
        m_pCallback->OnStateChange(request, values, state);
}

void CBitsTransferMgr::AddJob(std::unique_ptr<CWinBitsJob> job)
{
    m_jobs.push_back(std::move(job));
}

bool CBitsTransferMgr::DoInitialize(CRequestInfo* request)
{
    QVN_TRACER(s_bitsTransferMgrLogger, "DoInitialize");
    CTransferReqInfo* download = dynamic_cast<CTransferReqInfo*>(request);
    if (!m_pService)
        m_pService = IBgTransferService::Create();
    if (!m_pService) {
        QVN_LOG(s_bitsTransferMgrLogger, ERROR, L"Failed to create BITS BackgroundCopyManager");
        SetTotal(0);
        return false;
    }
    if (!download) {
        QVN_LOG(s_bitsTransferMgrLogger, ERROR, L"not a download request: nothing to transfer");
        SetTotal(0);
        return false;
    }
    // Runs before a stored job is looked up, so an aged job of this very request can be cancelled
    // here too.
    ClearOldJobs(m_pService);
    bool result = true;
    if (download->IsSplit()) {
        for (CTransferReqInfo* child : download->Children()) {
            result = CreateWinBits(child, this);
            if (!result) {
                QVN_LOG(s_bitsTransferMgrLogger, DEBUG, L"Error during create win bits jobs, transfer is failed");
                break;
            }
        }
    } else {
        result = CreateWinBits(download, this);
    }
    // Counts jobs, not children: of five children with two already transferred, three jobs remain.
    SetTotal(static_cast<int>(m_jobs.size()));
    return result;
}

bool CBitsTransferMgr::Start()
{
    // The batch window is clipped at both ends: start 0 with batch 40 and three jobs visits 0 to
    // 2.
    for (int i = std::max(0, m_nStart); i < m_nStart + m_nBatch && i < static_cast<int>(m_jobs.size()); ++i) {
        CWinBitsJob& job = *m_jobs[i];
        // A reattached job that had already finished its files before the
        // last stop only waits to be put into place.
        if (job.Job().GetState() == BgJobState::Transferred) {
            job.Complete();
            continue;
        }
        const BgResult resumed = job.Job().Resume();
        if (resumed != BgResult::Ok) {
            QVN_LOG(s_bitsTransferMgrLogger, ERROR, L"Failed to resume the BITS job: " << BgResultText(resumed) << L" for job:"
                                                                         << job.Name());
            // The job is not finished here; once the service shows it as cancelled, the next
            // CheckStatus reports it.
            job.Job().Cancel();
            if (CTransferReqInfo* request = dynamic_cast<CTransferReqInfo*>(job.Request()))
                request->ClearJobGuid();
        }
    }
    return true;
}

bool CBitsTransferMgr::IsDone()
{
    // Looks at all jobs, not just the batch, and is true when there are none.
    return std::all_of(m_jobs.begin(), m_jobs.end(), [](const auto& job) { return job->IsCompleted(); });
}

bool CBitsTransferMgr::Cancel()
{
    QVN_TRACER(s_bitsTransferMgrLogger, "Cancel");
    // CheckStatus reads a suspended job as the user's cancel and reports it so. The stored ids
    // stay, so a later start can reattach.
    for (auto& job : m_jobs)
        job->Job().Suspend();
    CheckStatus();
    return true;
}

void CBitsTransferMgr::CheckStatus()
{
    for (int i = std::max(0, m_nStart); i < m_nStart + m_nBatch && i < static_cast<int>(m_jobs.size()); ++i)
        m_jobs[i]->HandleError();
}

bool CBitsTransferMgr::MakeDurable()
{
    // The paths are read from the jobs, so this has to run before Cleanup empties m_jobs.
    std::vector<std::wstring> files;
    for (const auto& job : m_jobs) {
        for (const CBgFile& file : job->Job().GetFiles())
            files.push_back(file.m_strLocalPath);
    }
    return SyncFoldersOf(files);
}

bool CBitsTransferMgr::Cleanup()
{
    // Every job is detached before the first is freed, because a running notification still uses
    // its job and this manager.
    for (auto& job : m_jobs)
        job->UnsetNotification();
    m_jobs.clear();
    return true;
}
