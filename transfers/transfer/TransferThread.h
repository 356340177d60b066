#pragma once
// CTransferThread: carries out the jobs of one client (ITransferHost). A scheduled
// download loops on a worker thread of its own ("TransferThread"): it waits
// for the client's interval, an IP-address change or a cancel, then walks
// the client's job chain and transfers each node's request through a
// transfer manager. Every other operation makes one pass, on the worker or,
// for a synchronous client, on the caller's thread (RunSync(false)).
// Outcomes reach the client through its two OnStateChange operations.
#include "portability/BaseThread.h"
#include "portability/Event.h"

#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

class CBaseTransferMgr;
class CRequestInfo;
class ITransferHost;
struct JobNode;

class CTransferThread : public QVN::ThreadMgr::CBaseThread, public std::enable_shared_from_this<CTransferThread> {
public:
    // `waitFirst`: a scheduled run waits a whole interval before its first
    // transfer. The client owns the object (its m_transferThread).
    CTransferThread(const std::wstring& name, ITransferHost* client, bool waitFirst);
    // Joins the worker when it still runs. The client ends the worker before
    // it drops its reference, and Main keeps one of its own to its last
    // line, so this never runs on the worker while the worker still uses
    // the object.
    virtual ~CTransferThread();

    // Runs Run on the worker, holding a reference to the object meanwhile
    // (when a shared_ptr owns it).
    void Main() override;
    virtual bool OnStart() { return true; }
    // Called as RunSync leaves.
    virtual bool OnStop() { return true; }
    virtual void Run();
    // The transfer loop; `fromThread` says it runs on the worker. Returns 0.
    virtual int RunSync(bool fromThread);
    // Any thread: asks the running job (or the interval wait) to end.
    virtual void Cancel();

    // Creates the two events; false (logged) when that fails.
    bool Initialize();

    // (Added by the client side.) A schedule change (ScheduleDownload, the
    // frequency setters) wakes the interval wait, so that the new interval
    // counts from now and a suspended schedule resumes; no cancel.
    void WakeForSchedule()
    {
        if (m_wakeEvent && !m_wakeEvent->isSignalled())
            m_wakeEvent->signalEvent();
    }

    // (Client side.) The update cycle was let go (EndUpdateCycle,
    // EndRollback): a pass waiting for it looks again. Any thread.
    void WakeForUpdateCycle()
    {
        if (m_bWaitingForCycle && m_wakeEvent && !m_wakeEvent->isSignalled())
            m_wakeEvent->signalEvent();
    }

    // A request's completion signal: queues the request, wakes the batch wait.
    void OnJobComplete(CRequestInfo* request);
    // The network notification: the next pass transfers at once.
    void OnAddrChange();

    // The node being worked on (read by the job callback on transfer threads).
    // (Client side:) after a walk it may still name the chain's last node,
    // which the client frees once the caller has been told: the client's
    // state-change path reads it only after a check that found a newer
    // manifest (status 51), while the walk still runs.
    JobNode* GetCurrentJob() const { return m_pCurrentJob.load(std::memory_order_acquire); }
    // Error code of the first failed request of the last job (0 none,
    // 1 the transfer failed, 2 the reply was refused).
    int GetErrorCode() const { return m_nErrorCode.load(); }
    // Combined state of the last job (TRANSFER_*).
    int GetBatchResult() const { return m_nBatchResult.load(); }

private:
    // One walk of the client's job chain; false when a node could not be prepared.
    bool WalkJobs();
    bool MakeStagingDir();
    bool RunCurrentJob();
    bool PrepareCurrentJob();
    bool StartBatch();
    bool WaitForBatch();
    // Takes every queued completion and combines the batch result.
    void TakeCompletions();
    void ProcessCancel();
    // Ends the current job as TRANSFER_FAILED, error code 1.
    void FailCurrentJob(const wchar_t* why);
    void RegisterAddrChange();
    void UnregisterAddrChange();

    std::atomic<bool> m_bBatchDone{false};
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bCancelled{false};
    std::atomic<bool> m_bCancelRequested{false};
    std::atomic<bool> m_bJobCompleted{false};
    std::atomic<bool> m_bAddrChanged{false};
    // A pass may wait for the update cycle (WakeForUpdateCycle wakes it).
    std::atomic<bool> m_bWaitingForCycle{false};
    std::unique_ptr<CBaseTransferMgr> m_pTransferMgr; // one job long
    boost::shared_ptr<QVN::EventMgr::CEvent> m_jobEvent;
    boost::shared_ptr<QVN::EventMgr::CEvent> m_wakeEvent;
    ITransferHost* m_pClient; // not owned
    std::atomic<JobNode*> m_pCurrentJob{nullptr};
    boost::recursive_mutex m_completedLock;
    std::vector<CRequestInfo*> m_completed;
    int m_nBatchSize = 0;
    int m_nDoneCount = 0;
    std::atomic<int> m_nBatchResult{0};
    std::atomic<int> m_nErrorCode{0};
    bool m_bWaitFirst;
    bool m_bAddrRegistered = false;
    std::wstring m_addrName; // the name registered with the network notification
};
