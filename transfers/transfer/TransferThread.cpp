#include "transfers/transfer/TransferThread.h"

#include "logging/Logger.h"
#include "portability/EventUtils.h"
#include "transfers/ErrorHandling.h"
#include "transfers/HAULUtils.h"
#include "transfers/transfer/JobNode.h"
#include "transfers/transfer/TransferHost.h"
#include "transfers/requests/RequestInfo.h"
#include "transfers/transfer/ActionCallback.h"
#include "transfers/transfer/TransferMgr.h"
#include "transfers/utils/HAULException.h"
#include "utilities/NetworkNotification.h"
#include "platform/text/Utf.h"

#include <boost/bind/bind.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

using QVN::EventMgr::CEvent;
using QVN::EventMgr::CEventUtils;

namespace {

CLogger s_transferThreadLogger("TransferThread");

CEventUtils& TransferEvents()
{
    return CBedrockSingleton<CEventUtils>::Instance();
}

// Seconds of one interval wait. Updates suspended (0) look again every
// 100 s; anything shorter than a second waits one, so the wait always ends.
int WaitSeconds(int intervalMs)
{
    if (intervalMs <= 0)
        return 100;
    return std::max(1, intervalMs / 1000);
}

void SignalOnce(const boost::shared_ptr<CEvent>& event)
{
    if (event && !event->isSignalled())
        event->signalEvent();
}

} // namespace

CTransferThread::CTransferThread(const std::wstring& name, ITransferHost* client, bool waitFirst)
    : CBaseThread(QVN::basic_stringex<wchar_t>(name.c_str())), m_pClient(client), m_bWaitFirst(waitFirst)
{
}

CTransferThread::~CTransferThread()
{
    if (isJoinable()) {
        // On the worker this is the end of Main, which held the last
        // reference: the body is over, only the thread's return is left, so
        // the handle is let go (a thread cannot join itself).
        if (getThreadId() == boost::this_thread::get_id())
            detach();
        else
            join(0);
    }
    UnregisterAddrChange();
    std::lock_guard<boost::recursive_mutex> guard(m_completedLock);
    m_completed.clear();
}

bool CTransferThread::Initialize()
{
    m_pTransferMgr.reset();
    m_bBatchDone = m_bStop = m_bCancelled = m_bCancelRequested = m_bJobCompleted = m_bAddrChanged = false;
    m_jobEvent = TransferEvents().createEvent();
    m_wakeEvent = TransferEvents().createEvent();
    if (!m_jobEvent || !m_wakeEvent) {
        QVN_LOG(s_transferThreadLogger, ERROR, L"Not able to create waitable events. METHOD:Initialize.");
        return false;
    }
    return true;
}

void CTransferThread::Main()
{
    // Whoever drops the other references meanwhile, the object outlives Run.
    std::shared_ptr<CTransferThread> self = weak_from_this().lock();
    Run();
}

void CTransferThread::Run()
{
    // Nothing is left to close afterwards (no apartment, no pause): the
    // worker ends at once, so whoever joins it after a cancel or at
    // shutdown does not wait for a timer.
    RunSync(true);
}

void CTransferThread::Cancel()
{
    m_bCancelRequested = true;
    SignalOnce(m_wakeEvent);
    SignalOnce(m_jobEvent);
}

void CTransferThread::OnJobComplete(CRequestInfo* request)
{
    {
        std::lock_guard<boost::recursive_mutex> guard(m_completedLock);
        if (request) {
            m_bJobCompleted = true;
            m_completed.push_back(request);
        }
    }
    SignalOnce(m_jobEvent);
}

void CTransferThread::OnAddrChange()
{
    m_bAddrChanged = true;
    if (m_wakeEvent && !m_wakeEvent->isSignalled()) {
        QVN_LOG(s_transferThreadLogger, DEBUG, L"Signal the Transfer Thread for Ip Addr Change");
        m_wakeEvent->signalEvent();
    }
}

void CTransferThread::RegisterAddrChange()
{
    if (m_bAddrRegistered)
        return;
    UTILS::INetworkNotification* notification = UTILS::INetworkNotification::Create();
    // A name per client: under one shared name only the first client of the
    // process would hear of address changes.
    m_addrName = L"HAUL." + std::to_wstring(m_pClient->GetId());
    if (notification && notification->RegisterAddrChangeNotify(boost::bind(&CTransferThread::OnAddrChange, this), m_addrName)) {
        m_bAddrRegistered = true;
        QVN_LOG(s_transferThreadLogger, DEBUG, L"Register the Ip Addr Change Notification successfully");
    } else {
        QVN_LOG(s_transferThreadLogger, DEBUG, L"Failed to egister the Ip Addr Change Notification");
    }
}

void CTransferThread::UnregisterAddrChange()
{
    if (!m_bAddrRegistered)
        return;
    m_bAddrRegistered = false;
    if (UTILS::INetworkNotification* notification = UTILS::INetworkNotification::Create())
        notification->UnregisterAddrChangeNotify(m_addrName);
}

int CTransferThread::RunSync(bool fromThread)
{
    try {
        if (m_pClient->IsSync() || m_pClient->GetOperation() != HAUL_OP_SCHEDULED)
            m_bWaitFirst = false;
        int interval = m_pClient->GetCurrentInterval();
        while (!m_bStop) {
            int waitResult = CEvent::EVENT_WAIT_TIMEOUT;
            bool transfer = false;
            if (m_bWaitFirst) {
                QVN_LOG(s_transferThreadLogger, INFO, L"Waiting for Interval Timer: " << interval / 1000 << L" secs");
                waitResult = TransferEvents().WaitForSingleEvent(m_wakeEvent, WaitSeconds(interval));
                m_wakeEvent->resetEvent();
                if (waitResult == CEvent::EVENT_WAIT_TIMEOUT) {
                    if (m_pClient->GetCurrentInterval() == 0) {
                        QVN_LOG(s_transferThreadLogger, DEBUG, L"update is suspended, go back to sleep");
                        interval = 100000;
                        if (!m_bCancelRequested)
                            continue;
                    } else {
                        interval = m_pClient->GetCurrentInterval();
                        transfer = true;
                    }
                } else if (!m_bCancelRequested && !m_bAddrChanged) {
                    // Woken by a schedule change: wait again with the new interval.
                    interval = m_pClient->GetCurrentInterval();
                    continue;
                }
            } else {
                transfer = true;
            }
            if (m_bCancelRequested) {
                transfer = false;
                m_bAddrChanged = false;
            }
            if (transfer || m_bAddrChanged) {
                bool cycle = false;
                if (fromThread) {
                    // A pass that would wait for the lock says so before it
                    // asks: a holder letting go between the refusal and the
                    // wait still wakes it.
                    m_bWaitingForCycle = !m_bWaitFirst;
                    if (!m_pClient->StartUpdateCycle()) {
                        QVN_LOG(s_transferThreadLogger, DEBUG, L"couldn't get the lock to start the update cycle, wait");
                        // Another cycle (or a rollback) holds the lock: look
                        // again once its holder lets it go, which wakes this
                        // wait (WakeForUpdateCycle), as a cancel does.
                        if (!m_bWaitFirst) {
                            TransferEvents().WaitForSingleEvent(m_wakeEvent, 0);
                            // A wake left set would end every later wait at
                            // once; a cancel keeps it for the loop to see.
                            if (!m_bCancelRequested)
                                m_wakeEvent->resetEvent();
                        }
                        m_bWaitingForCycle = false;
                        continue;
                    }
                    m_bWaitingForCycle = false;
                    cycle = true;
                }
                m_pClient->NotifyTransferIdle(false);
                interval = m_pClient->GetCurrentInterval();
                UnregisterAddrChange();
                WalkJobs();
                if (cycle) {
                    if (m_pClient->EndUpdateCycle(false))
                        QVN_LOG(s_transferThreadLogger, DEBUG, L"End Update Cycle successfully");
                    else
                        QVN_LOG(s_transferThreadLogger, DEBUG, L"Update Cycle is already ended");
                }
                m_pClient->NotifyTransferIdle(true);
                if (m_pClient->IsSync() || m_pClient->GetOperation() != HAUL_OP_SCHEDULED)
                    break;
                m_bWaitFirst = true;
                if (m_nErrorCode == 1)
                    RegisterAddrChange();
                QVN_LOG(s_transferThreadLogger, DEBUG, L">>>>>>>>>Interval timer/time out event processing is done. METHOD:Run.");
            }
            if (m_bCancelRequested) {
                QVN_LOG(s_transferThreadLogger, DEBUG, L"cancel event is received. METHOD:RunSync.");
                m_pClient->OnStateChange(HAUL_CANCEL_SUCCESS, true);
                m_pClient->NotifyTransferIdle(true);
                m_bStop = true;
            }
        }
    } catch (const CHAULException& e) {
        QVN_LOG(s_transferThreadLogger, ERROR, L"[CTransferThread::RunSync] Exception: " << e.GetErrorMessage());
    } catch (...) {
        QVN_LOG(s_transferThreadLogger, ERROR, L"An unknown error occured while run. METHOD:Run.");
    }
    // A job that could not be prepared was reported by the walk, and the
    // pass told the client it is idle: nothing is left to say here.
    OnStop();
    return 0;
}

bool CTransferThread::WalkJobs()
{
    QVN_LOG(s_transferThreadLogger, DEBUG, L">>>>>>>>>HAUL Transfer Scheduler is starting transfer.");
    if (m_bAddrChanged.exchange(false))
        QVN_LOG(s_transferThreadLogger, DEBUG, L"  Transfer is triggered by the Ip Addr Change");
    bool endedAtEmpty = false;
    for (JobNode* node = m_pClient->Jobs(); node;) {
        m_pCurrentJob = node;
        JobNode* prepared = m_pClient->CreateJobNode(node, node->phase);
        if (!prepared) {
            QVN_LOG(s_transferThreadLogger, ERROR, L"job couldn't be processed");
            m_pClient->OnStateChange(HAUL_FAILED, true);
            return false;
        }
        node = prepared;
        m_pCurrentJob = node;
        if (m_pClient->IsStaged() && node->phase == JOB_PHASE_CHECK) {
            node = node->next;
            continue;
        }
        if (node->count == 0) {
            endedAtEmpty = true;
            break;
        }
        m_bBatchDone = false;
        m_bCancelled = false;
        if (RunCurrentJob())
            QVN_LOG(s_transferThreadLogger, DEBUG, L"HAUL Transfer Job Scheduling is successed. METHOD:RunSync.");
        else
            QVN_LOG(s_transferThreadLogger, ERROR, L"HAUL Transfer Job Scheduling is failed. METHOD:RunSync.");
        if (m_bStop)
            break;
        // A download that ended well handed its records to the client.
        if (node->request)
            node->request->Release();
        if (!m_pClient->ConfirmCheckResult())
            break;
        node = node->next;
    }
    if (endedAtEmpty)
        m_pClient->OnStateChange(TRANSFER_SUCCESS);
    return true;
}

bool CTransferThread::MakeStagingDir()
{
    std::wstring folder = m_pClient->StagingDir();
    if (folder.empty())
        return true;
    while (folder.size() > 1 && folder.back() == L'/')
        folder.pop_back();
    const std::string path = Platform::WideToUtf8(folder);
    // Only we read the staged files: made 0700.
    if (::mkdir(path.c_str(), 0700) == 0)
        return true;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return true;
    ErrorHandling(L"CreateDirectory", err);
    QVN_LOG(s_transferThreadLogger, ERROR, L"Unable to create temporary folder  " << folder);
    QVN_LOG(s_transferThreadLogger, ERROR, L"Not able to create staging dir. METHOD:RunCurrentJob.");
    return false;
}

bool CTransferThread::RunCurrentJob()
{
    JobNode* job = m_pCurrentJob;
    if (!MakeStagingDir()) {
        // The job must not keep the status of an earlier one.
        if (job)
            FailCurrentJob(L"no staging folder");
        return false;
    }
    if (!job) {
        QVN_LOG(s_transferThreadLogger, ERROR, L"Job is empty. METHOD:RunCurrentJob.");
        return false;
    }
    bool result = true;
    try {
        if (!PrepareCurrentJob()) {
            m_bBatchDone = true;
            result = false;
        } else {
            if (m_pTransferMgr->IsDone())
                m_bBatchDone = true;
            while (m_pTransferMgr->HasMoreBatches()) {
                QVN_LOG(s_transferThreadLogger, DEBUG, L" starting the current batch...");
                m_pTransferMgr->NextBatch();
                if (!StartBatch())
                    break;
                result = WaitForBatch();
                if (!result)
                    break;
            }
            if (!m_pTransferMgr->IsDone())
                QVN_LOG(s_transferThreadLogger, DEBUG, L"something is wrong here, the jobs should be finished here");
        }
    } catch (...) {
        QVN_LOG(s_transferThreadLogger, ERROR, L"An unknown error occured at Processing Jobs. METHOD:RunCurrentJob.");
        if (job->request)
            job->request->SetStatus(TRANSFER_FAILED);
        m_pClient->OnStateChange(TRANSFER_FAILED);
        result = false;
    }
    if (m_pTransferMgr) {
        if (m_pTransferMgr->GetTotal() == 0)
            m_pClient->OnStateChange(m_bCancelled ? TRANSFER_CANCELLED : TRANSFER_SUCCESS);
        else
            result = m_pClient->OnStateChange(m_nBatchResult.load());
        m_pTransferMgr->Uninitialize();
        m_pTransferMgr.reset();
    }
    return result;
}

void CTransferThread::FailCurrentJob(const wchar_t* why)
{
    QVN_LOG(s_transferThreadLogger, ERROR, why << L": the job is failed");
    JobNode* job = m_pCurrentJob;
    if (job && job->request) {
        job->request->SetStatus(TRANSFER_FAILED);
        job->request->SetErrorCode(1);
    }
    m_nBatchResult = TRANSFER_FAILED;
    m_nErrorCode = 1;
    m_pClient->OnStateChange(TRANSFER_FAILED);
}

bool CTransferThread::PrepareCurrentJob()
{
    JobNode* job = m_pCurrentJob;
    const int jobType = m_pClient->GetJobType();
    std::unique_ptr<CBaseTransferMgr> mgr = m_pClient->CreateTransferMgr(job->request, jobType);
    if (!mgr) {
        FailCurrentJob(L"no transfer manager for the job");
        return false;
    }
    switch (jobType) {
    case 1: QVN_LOG(s_transferThreadLogger, DEBUG, L"File Download JobType: BG_BITS_JOB"); break;
    case 2: QVN_LOG(s_transferThreadLogger, DEBUG, L"File Download JobType: FG_BITS_JOB"); break;
    case 3: QVN_LOG(s_transferThreadLogger, DEBUG, L"File Download JobType: HTTP_JOB"); break;
    default: QVN_LOG(s_transferThreadLogger, DEBUG, L"JobType: UNKNOWN_JOB"); break;
    }
    job->request->SetStatus(TRANSFER_PENDING);
    job->request->SetErrorCode(0);
    if (jobType != 3)
        job->request->SyncWithJobLog();
    mgr->SetTimeOut(m_pClient->GetTimeOutMs());
    // A request that had something to transfer but got no transfer must not
    // pass for a job with nothing to do.
    if (!mgr->Initialize(job->request)) {
        mgr->Uninitialize();
        FailCurrentJob(L"no transfer could be made");
        return false;
    }
    mgr->SetCallback(job->callback);
    m_pTransferMgr = std::move(mgr);
    m_pClient->OnStateChange(TRANSFER_PENDING);
    if (jobType != 3)
        job->request->SaveJobLog();
    m_nBatchResult = TRANSFER_PENDING;
    m_nErrorCode = 0;
    return true;
}

bool CTransferThread::StartBatch()
{
    m_nBatchSize = m_pTransferMgr->GetBatchSize();
    if (m_nBatchSize == 0)
        return false;
    m_nDoneCount = 0;
    m_pTransferMgr->DisconnectCompletion();
    m_pTransferMgr->ConnectCompletion([this](CRequestInfo* request) { OnJobComplete(request); });
    m_bBatchDone = false;
    m_pTransferMgr->Start();
    return true;
}

bool CTransferThread::WaitForBatch()
{
    bool result = true;
    bool cancelledAfterFailure = false;
    while (!m_bBatchDone) {
        try {
            const int waited = TransferEvents().WaitForSingleEvent(m_jobEvent, 30);
            m_jobEvent->resetEvent();
            if (waited == CEvent::EVENT_WAIT_TIMEOUT) {
                QVN_LOG(s_transferThreadLogger, DEBUG, L"check timer event is received. METHOD:RunCurrentJob.");
                m_pTransferMgr->CheckStatus();
            }
            if (m_bCancelRequested) {
                QVN_LOG(s_transferThreadLogger, DEBUG, L"cancel event is received. METHOD:RunCurrentJob.");
                ProcessCancel();
                m_bCancelRequested = false;
            }
            m_bJobCompleted = false;
            // Every pass takes the whole queue: completions that a cancel
            // produces at once signal nothing more.
            TakeCompletions();
            if (m_nBatchResult == TRANSFER_FAILED && !cancelledAfterFailure) {
                cancelledAfterFailure = true;
                m_pTransferMgr->Cancel();
            }
        } catch (...) {
            QVN_LOG(s_transferThreadLogger, ERROR, L"An unknown error occured while checking download status. METHOD:RunCurrentJob.");
            result = false;
        }
    }
    return result && m_nBatchResult == TRANSFER_SUCCESS;
}

void CTransferThread::TakeCompletions()
{
    std::vector<CRequestInfo*> taken;
    {
        std::lock_guard<boost::recursive_mutex> guard(m_completedLock);
        taken.swap(m_completed);
    }
    const int jobType = m_pClient->GetJobType();
    // One job log write per batch, not per file or per pass: the pass that
    // ends a batch writes it, after the batch's files were made durable, so
    // the log never names a file finished that a crash could still take
    // away. A kill before that write loses the batch's statuses; its files
    // are downloaded again on the next run (their jobs' ids are in the log
    // since the job was prepared).
    CRequestInfo* toLog = nullptr;
    for (CRequestInfo* request : taken) {
        ++m_nDoneCount;
        QVN_LOG(s_transferThreadLogger, DEBUG, m_nDoneCount << L" job done event is received. METHOD:RunCurrentJob.");
        if (!request) {
            QVN_LOG(s_transferThreadLogger, DEBUG, L"sth is wrong here, we should get one RequestInfo point");
            continue;
        }
        request->CountNotification();
        if (jobType != 3 && !toLog)
            toLog = request; // every child of the job saves the same top entry
        const int status = request->GetStatus();
        if (m_bCancelled && m_nBatchResult != TRANSFER_CANCELLED) {
            m_nBatchResult = TRANSFER_CANCELLED;
        } else if (m_nBatchResult != TRANSFER_CANCELLED) {
            if (status == TRANSFER_FAILED) {
                // The first failure names the job's error.
                if (m_nBatchResult != TRANSFER_FAILED)
                    m_nErrorCode = request->GetErrorCode();
                m_nBatchResult = TRANSFER_FAILED;
            } else if (status == TRANSFER_SUCCESS && m_nBatchResult != TRANSFER_FAILED) {
                m_nBatchResult = TRANSFER_SUCCESS;
            }
        }
        if (m_nDoneCount >= m_nBatchSize) {
            QVN_LOG(s_transferThreadLogger, DEBUG, L"all the jobs for current batch are finished");
            m_bBatchDone = true;
        }
    }
    if (!m_bBatchDone)
        return;
    if (m_pTransferMgr && !m_pTransferMgr->MakeDurable() && m_nBatchResult != TRANSFER_CANCELLED) {
        if (m_nBatchResult != TRANSFER_FAILED)
            m_nErrorCode = 1;
        m_nBatchResult = TRANSFER_FAILED;
    }
    if (toLog)
        toLog->UpdateJobLog();
}

void CTransferThread::ProcessCancel()
{
    if (m_pTransferMgr)
        m_pTransferMgr->Cancel();
    m_bStop = true;
    m_bCancelled = true;
}
