#pragma once
// The background jobs of one transfer request: reattached by the id the job
// log kept, or made anew; set up with credentials, a route and the files;
// retried over the proxy helper's other routes; their end reported once.
#include "transfers/bgservice/BgTransferService.h"
#include "transfers/transfer/TransferMgr.h"
#include "utilities/ProxyHelper.h"

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CBitsTransferMgr;
class CRequestInfo;
class CTransferReqInfo;
class CWinBitsJob;

// Outcome codes of a job error, in the HRESULT form the job logic reads.
namespace BitsCodes {
constexpr long S_OK_ = 0;
constexpr long E_ACCESSDENIED_ = static_cast<long>(0x80070005);
constexpr long BG_E_NETWORK_DISCONNECTED = static_cast<long>(0x80200010);
constexpr long BG_E_PROXY_FAILED = static_cast<long>(0x80200018);
constexpr long BG_E_HTTP_ERROR_404 = static_cast<long>(0x80190194);
constexpr long BG_E_TIMEOUT = static_cast<long>(0x80200019);
constexpr long BG_E_LOCAL_FILE = static_cast<long>(0x8020001C);
constexpr long E_FAIL_ = static_cast<long>(0x80004005);

// The code of an error of the service. A connection that failed through a
// proxy route is the proxy's fault, not a network that went away: it walks
// the routes instead of waiting for the next address change.
long FromError(const CBgError& error, bool throughProxy);
} // namespace BitsCodes

// The sink of a job's notifications (on the service's worker).
class CWinBitsNotification : public IBgJobCallback {
public:
    explicit CWinBitsNotification(CWinBitsJob* owner) : m_pOwner(owner) {}
    void JobTransferred(IBgJob& job) override;
    void JobError(IBgJob& job, const CBgError& error) override;
    // Reads the name, progress and state; nothing else (never asked for).
    void JobModification(IBgJob& job);

private:
    CWinBitsJob* m_pOwner; // the job removes this sink before it goes
};

class CWinBitsJob {
public:
    CWinBitsJob(std::shared_ptr<IBgJob> job, CBitsTransferMgr* mgr, CRequestInfo* request, bool reattached);
    virtual ~CWinBitsJob();
    CWinBitsJob(const CWinBitsJob&) = delete;
    CWinBitsJob& operator=(const CWinBitsJob&) = delete;

    bool Setup();
    void SetNotification();
    void UnsetNotification();
    // The notification's release: no call reaches this object afterwards.
    void Reset();
    // Polled by the manager: reports a job that ended without a notification.
    void HandleError();
    // The job's files are all here: into place, and the end reported.
    void Complete();
    // A failed or cancelled job: keep it for later (network gone), try the
    // next route, or end it.
    void ProcessError(int state, long hr);
    // From the notification: logs the error and processes it, unless the
    // end was already reported or another thread took this error already.
    void OnJobError(const CBgError& error);

    bool IsCompleted() const { return m_nCompleted.load() == 1; }
    IBgJob& Job() { return *m_pJob; }
    CRequestInfo* Request() const { return m_pRequest; }
    std::wstring Name() const;

private:
    // Null when the route is set, else the text of the step that failed.
    const wchar_t* ApplyRoute(size_t index, bool withProxyCredentials);
    bool SetProxyCredentials();
    bool SetServerCredentials(CTransferReqInfo& request);
    bool AddFiles(CTransferReqInfo& request);
    // `what` null: the failure was logged already.
    void Fail(const wchar_t* what);
    // `notification`: the text logged when this report is the first.
    void Finish(int state, const wchar_t* notification);
    std::wstring RouteAt(size_t index);
    std::wstring CurrentRoute();
    void ClearRequestGuid();

    std::shared_ptr<CWinBitsNotification> m_pNotification;
    std::shared_ptr<IBgJob> m_pJob;
    CBitsTransferMgr* m_pMgr;   // not owned
    CRequestInfo* m_pRequest;   // not owned
    std::atomic<long> m_nCompleted{0};
    std::atomic<int> m_nProxyIndex{0};
    bool m_bDirectFirst = true;
    std::vector<UTILS::IProxyHelper::String> m_proxies;
    UTILS::IProxyHelper::String m_strBypass;
    std::wstring m_strUrl;
    bool m_bReattached;
    // The route list: read by the notification, refreshed by a retry.
    std::mutex m_routeLock;
    // One error handled at a time: the poll and the notification may both
    // see the same one.
    std::recursive_mutex m_errorLock;
};

// The job of one request: reattached by its stored id when the service
// still knows it with the same files, otherwise made; appended to the
// manager with its request. False when no job could be made or set up.
bool CreateWinBits(CRequestInfo* request, CBitsTransferMgr* mgr);

// Cancels this subsystem's jobs ("QVR HAUL BITS JOB" in the name) that
// have not changed for more than a week. `now` (UTC seconds) 0 is the clock's.
void ClearOldJobs(IBgTransferService* service, std::time_t now = 0);

// Seconds a job may stay unchanged before the sweep cancels it.
constexpr long long BITS_OLD_JOB_SECONDS = 604800;
