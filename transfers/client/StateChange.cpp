// How a job's outcome becomes the client's status and reaches the caller:
// the two OnStateChange operations, the state-change threads and the update
// cycle that serialises the caller's callback against updates.
#include "transfers/client/TransferClient.h"

#include "transfers/HAULUtils.h"
#include "transfers/utils/ClientLog.h"
#include "transfers/transfer/TransferReqInfo.h"
#include "transfers/transfer/TransferThread.h"

#include "portability/EventUtils.h"
#include "portability/ThreadUtils.h"

#include <boost/thread/thread.hpp>

#include <thread>

namespace {

QVN::EventMgr::CEventUtils& StateEvents() { return CBedrockSingleton<QVN::EventMgr::CEventUtils>::Instance(); }
QVN::ThreadMgr::CThreadUtils& StateThreads() { return CBedrockSingleton<QVN::ThreadMgr::CThreadUtils>::Instance(); }

bool IsCancelStatus(int status) { return status == HAUL_CANCEL_SUCCESS || status == HAUL_CANCEL_FAILED; }

// The check's outcome at INFO, the line an operator greps for the last good
// check: success only once the server answered and its reply was accepted
// (a refused reply arrives here as a failed transfer).
void LogCheckOutcome(int status)
{
    if (status == HAUL_MF_CHK_CRC_NO_NEED_UPDATE_SUCCESS)
        QVN_LOG(ClientLog(), INFO, L"Check with the server succeeded, nothing new");
    else if (status == HAUL_MF_CHK_CRC_NEED_UPDATE_SUCCESS)
        QVN_LOG(ClientLog(), INFO, L"Check with the server succeeded, new files to fetch");
    else if (status == HAUL_MF_CHK_CRC_FAILED)
        QVN_LOG(ClientLog(), WARN, L"Check with the server failed");
}

} // namespace

JobNode* CTransferClient::CurrentJob()
{
    std::shared_ptr<CTransferThread> transfer = GetTransferThread();
    return transfer ? transfer->GetCurrentJob() : nullptr;
}

// -1 when the event or the phase is not one that changes the status.
int CTransferClient::StatusFromJobEvent(int jobEvent, int phase, bool& notify)
{
    JobEventContext context;
    context.operation = m_operation;
    if (jobEvent == TRANSFER_SUCCESS && phase == JOB_PHASE_CHECK) {
        context.manifestCRC = m_manifestCRC;
        context.newManifestCRC = NewManifestCRC();
        context.localFilesChanged = m_localFilesChanged;
    }
    return StatusFromJobEvent(jobEvent, phase, context, notify);
}

int CTransferClient::StatusFromJobEvent(int jobEvent, int phase, const JobEventContext& context, bool& notify)
{
    notify = jobEvent != TRANSFER_PENDING;
    const bool publishing = context.operation == HAUL_OP_PUBLISH;
    struct Row {
        int failed, pending, success;
    };
    Row row;
    switch (phase) {
    case JOB_PHASE_CHECK:
        row = {HAUL_MF_CHK_CRC_FAILED, HAUL_MF_CHK_CRC_IN_PROGRESS, -1};
        break;
    case JOB_PHASE_MANIFEST_FILES:
    case JOB_PHASE_DOWNLOAD:
        row = {HAUL_FILE_DL_FAILED, HAUL_FILE_DL_IN_PROGRESS, HAUL_DOWNLOAD_AVAILABLE_SUCCESS};
        break;
    case JOB_PHASE_POST:
        row = publishing ? Row{HAUL_PUBLISH_FAILED, HAUL_PUBLISH_IN_PROGRESS, HAUL_PUBLISH_SUCCESS}
                         : Row{HAUL_UPLOAD_FAILED, HAUL_UPLOAD_IN_PROGRESS, HAUL_UPLOAD_SUCCESS};
        break;
    default:
        return -1;
    }
    switch (jobEvent) {
    case TRANSFER_FAILED:
        return row.failed;
    case TRANSFER_PENDING:
        return row.pending;
    case TRANSFER_CANCELLED:
        return HAUL_CANCEL_SUCCESS;
    case TRANSFER_SUCCESS:
        break;
    default:
        return -1;
    }
    if (phase != JOB_PHASE_CHECK)
        return row.success;
    // A manifest check: is there a newer manifest, or did the local files change?
    int status = HAUL_MF_CHK_CRC_NO_NEED_UPDATE_SUCCESS;
    const std::wstring& newCRC = context.newManifestCRC;
    if (!newCRC.empty()) {
        if (newCRC != context.manifestCRC) {
            status = HAUL_MF_CHK_CRC_NEED_UPDATE_SUCCESS;
        } else if (context.localFilesChanged) {
            QVN_LOG(ClientLog(), DEBUG, L"CRC of local manifest file is same as that of server");
            QVN_LOG(ClientLog(), DEBUG,
                    L"  but download will happen anyway since the CRC of files at local machine is changed");
            status = HAUL_MF_CHK_CRC_NEED_UPDATE_SUCCESS;
        }
    }
    // During a scheduled download the files follow without telling the caller.
    if (status == HAUL_MF_CHK_CRC_NEED_UPDATE_SUCCESS)
        notify = context.operation != HAUL_OP_SCHEDULED;
    return status;
}

bool CTransferClient::OnStateChange(int jobEvent)
{
    QVN_TRACER(ClientLog(), "OnStateChange");
    JobNode* job = CurrentJob();
    bool notify = true;
    const int phase = job ? job->phase : -1;
    const int status = StatusFromJobEvent(jobEvent, phase, notify);
    if (status < 0)
        return true;
    // A check node with no work (no server URL) asked no one.
    if (phase == JOB_PHASE_CHECK && job->count != 0)
        LogCheckOutcome(status);
    m_status = status;
    m_notify = notify;
    QVN_LOG(ClientLog(), DEBUG, L"at HAUL side: " << HaulStatusText(status));

    if (m_operation == HAUL_OP_SHUTDOWN) {
        if (IsCancelStatus(status)) {
            if (m_cancelEvent)
                StateEvents().signalEvent(m_cancelEvent);
        } else if (notify) {
            QVN_LOG(ClientLog(), DEBUG, L"Waiting for shutting down the Transferclient");
            if (!EndUpdateCycle(true))
                QVN_LOG(ClientLog(), DEBUG, L"failed to end the update cycle");
        }
        return true;
    }
    if (!notify)
        return true;
    const bool logged = LogTransferHistory();
    // Handed over before anyone hears of the download: the callback applies
    // what this job fetched, whatever the request holds by then.
    if (status == HAUL_DOWNLOAD_AVAILABLE_SUCCESS)
        if (auto* request = dynamic_cast<CTransferReqInfo*>(job->request))
            KeepDownloadedRecords(*request);
    if (!logged)
        return false;
    if (m_callBack && !m_sync)
        StartStateThread();
    if (m_operation == HAUL_OP_SCHEDULED && jobEvent == TRANSFER_SUCCESS)
        m_manifestCRC = NewManifestCRC();
    return true;
}

bool CTransferClient::OnStateChange(int status, bool notify)
{
    m_status = status;
    if (m_operation == HAUL_OP_SHUTDOWN) {
        if (IsCancelStatus(status)) {
            if (m_cancelEvent)
                StateEvents().signalEvent(m_cancelEvent);
        } else if (notify) {
            QVN_LOG(ClientLog(), DEBUG, L"Waiting for shutting down the Transferclient");
            if (!EndUpdateCycle(true))
                QVN_LOG(ClientLog(), DEBUG, L"failed to end the update cycle");
        }
        return true;
    }
    if (notify) {
        LogTransferHistory();
        if (m_callBack && !m_sync)
            StartStateThread();
    }
    return true;
}

void CTransferClient::StartStateThread()
{
    // Threads that have ended are joined first; running ones are kept and
    // joined by Shutdown or the destructor, so none outlives the client.
    JoinStateThreads(false);
    std::shared_ptr<CTransferThread> transfer = GetTransferThread();
    const int status = m_status;
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard<std::mutex> lock(m_stateLock);
    // Looked at again under the lock: a shutdown (or a callback ending its
    // client) since the caller checked m_operation has joined the list already.
    if (m_stateThreadsClosed || m_operation == HAUL_OP_SHUTDOWN) {
        QVN_LOG(ClientLog(), DEBUG, L"the client is shutting down: the caller is not told of " << HaulStatusText(status));
        return;
    }
    boost::shared_ptr<QVN::ThreadMgr::CBaseThread> thread =
        StateThreads().createThread(L"OnStateChangeThread", [this, transfer, status, done]() mutable {
            // The reference to the transfer thread goes before `done`: its
            // last owner may join the worker, which must not happen under
            // whoever joins this thread.
            StateThreadBody(std::move(transfer), status);
            // Only the thread whose callback ended the client deletes it; the
            // other state-change threads were joined by then.
            const bool deleteClient = m_deleteOnThread.load() == std::this_thread::get_id();
            *done = true;
            if (deleteClient)
                delete this;
        });
    if (!thread) {
        QVN_LOG(ClientLog(), ERROR, L"the state-change thread couldn't be started: the caller is not told of "
                                        << HaulStatusText(status));
        return;
    }
    m_stateThreads.push_back({thread, done});
    m_stateThread = thread;
}

void CTransferClient::StateThreadBody(std::shared_ptr<CTransferThread> transfer, int status)
{
    try {
        bool waitForTransfer = true;
        if (m_operation == HAUL_OP_SCHEDULED || m_sync) {
            if (m_idleEvent &&
                StateEvents().WaitForSingleEvent(m_idleEvent, 10) != QVN::EventMgr::CEvent::EVENT_WAIT_TIMEOUT) {
                StateEvents().resetEvent(m_idleEvent);
                waitForTransfer = IsCancelStatus(status);
            }
        }
        if (waitForTransfer && transfer)
            StateThreads().waitOnThreadJoin(transfer.get(), 10);
    } catch (...) {
        QVN_LOG(ClientLog(), ERROR, L"[CTransferclient::OnStateChangeThread] got exception during calling back");
        if (!transfer || !transfer->isJoinable())
            return;
        QVN_LOG(ClientLog(), ERROR,
                L"[CTransferclient::OnStateChangeThread]  call back anyway since transfer thread is not active any more");
    }
    OnStateChangeClient(transfer);
}

bool CTransferClient::OnStateChangeClient() { return OnStateChangeClient(GetTransferThread()); }

bool CTransferClient::OnStateChangeClient(const std::shared_ptr<CTransferThread>& transfer)
{
    QVN_TRACER(ClientLog(), "OnStateChangeClient");
    bool result = true;
    const int status = m_status;
    // Only a manifest check that found a newer manifest lets the run go on
    // to a node with work; every other status ends its chain, whatever node
    // the transfer thread last pointed at (that node may be freed by now).
    JobNode* job = status == HAUL_MF_CHK_CRC_NEED_UPDATE_SUCCESS && transfer ? transfer->GetCurrentJob() : nullptr;
    if (job && ConfirmCheckResult() && job->count != 0) {
        // The run goes on: the files of the new manifest follow.
        if (!EndUpdateCycle(true)) {
            QVN_LOG(ClientLog(), DEBUG, L"failed to end the update cycle");
            result = false;
        }
        QVN_LOG(ClientLog(), DEBUG, L"we won't make any call back since pre-condition is not met");
    } else if (!EndUpdateCycle(true)) {
        QVN_LOG(ClientLog(), DEBUG, L"failed to end the update cycle");
        result = false;
    } else if (HAULCallBackFunc callBack = m_callBack) {
        // The caller may keep the name past the callback: a copy of this
        // thread's, not the field the next heartbeat may rewrite.
        thread_local std::wstring stagedName;
        stagedName = StagedName();
        if (callBack(m_id, m_status, stagedName.c_str()) == 0) {
            QVN_LOG(ClientLog(), DEBUG, L"Call back to client side is failed");
            result = false;
        }
    }
    if (!StartUpdateCycle()) {
        QVN_LOG(ClientLog(), DEBUG, L"failed to start the update cycle");
        return result;
    }
    // The chain belongs to this change only while no new operation (started
    // from the callback, say) has replaced the transfer thread, and only once
    // the worker has ended: a wait that timed out leaves a worker that may
    // still walk it (the next operation or the destructor frees it then).
    const bool workerEnded = !transfer || !transfer->isJoinable();
    if (m_operation != HAUL_OP_SCHEDULED && transfer == GetTransferThread()) {
        if (workerEnded) {
            QVN_LOG(ClientLog(), DEBUG, L"Cleaning up the momory of jobs and Requests");
            FreeJobs();
        } else {
            QVN_LOG(ClientLog(), DEBUG, L"the transfer thread still runs: its jobs are kept");
        }
    }
    if (!EndUpdateCycle(true))
        QVN_LOG(ClientLog(), DEBUG, L"failed to end the update cycle");
    return result;
}

bool CTransferClient::IsStateThread(boost::thread::id id)
{
    std::lock_guard<std::mutex> lock(m_stateLock);
    for (const StateThread& entry : m_stateThreads)
        if (entry.thread->getThreadId() == id)
            return true;
    return false;
}

bool CTransferClient::DeleteAfterStateThread()
{
    const boost::thread::id self = boost::this_thread::get_id();
    {
        std::lock_guard<std::mutex> lock(m_stateLock);
        StateThread* mine = nullptr;
        for (StateThread& entry : m_stateThreads)
            if (entry.thread->getThreadId() == self)
                mine = &entry;
        if (!mine)
            return false;
        mine->deletesClient = true;
        m_stateThreadsClosed = true;
    }
    QVN_LOG(ClientLog(), DEBUG, L"the client is ended from its own callback: it goes when the callback's thread ends");
    m_deleteOnThread = std::this_thread::get_id();
    // No other state-change thread may still use the client when this one
    // deletes it (nor delete it as well).
    JoinStateThreads(true);
    return true;
}

void CTransferClient::JoinStateThreads(bool all)
{
    const boost::thread::id self = boost::this_thread::get_id();
    for (;;) {
        std::vector<StateThread> toJoin;
        {
            std::lock_guard<std::mutex> lock(m_stateLock);
            for (auto it = m_stateThreads.begin(); it != m_stateThreads.end();) {
                // Never the calling thread (a callback that shuts its client down).
                if (it->thread->getThreadId() != self && !it->deletesClient && (all || *it->done)) {
                    toJoin.push_back(std::move(*it));
                    it = m_stateThreads.erase(it);
                } else {
                    ++it;
                }
            }
            if (all && m_stateThreads.empty())
                m_stateThread.reset();
        }
        if (toJoin.empty())
            return;
        for (StateThread& entry : toJoin)
            entry.thread->join(0);
        if (!all)
            return;
    }
}

void CTransferClient::NotifyTransferIdle(bool idle)
{
    QVN_TRACER(ClientLog(), "NotifyTransferIdle");
    if (!m_idleEvent)
        return;
    if (idle)
        StateEvents().signalEvent(m_idleEvent);
    else
        StateEvents().resetEvent(m_idleEvent);
}

bool CTransferClient::ConfirmCheckResult()
{
    const int status = m_status;
    const bool ok = status >= 50 && status <= 56;
    if (status == HAUL_MF_CHK_CRC_NO_NEED_UPDATE_SUCCESS) {
        std::lock_guard<std::mutex> lock(m_settingsLock);
        m_merge->m_manifestFiles.reset();
        return false;
    }
    if (status == HAUL_MF_CHK_CRC_NEED_UPDATE_SUCCESS) {
        if (CheckUpdateAllowed())
            return true;
        QVN_LOG(ClientLog(), DEBUG, L"change the status to HAUL_MF_CHK_CRC_NO_NEED_UPDATE_SUCCESS");
        OnStateChange(HAUL_MF_CHK_CRC_NO_NEED_UPDATE_SUCCESS, true);
        return false;
    }
    return ok;
}
