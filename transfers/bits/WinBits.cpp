/*
 * Builds, drives and ends the service job behind one download request. CreateWinBits reattaches or
 * creates the job, Setup gives it credentials, a route and its files, and the manager takes the
 * wrapper. After that the job's end is seen on two paths, the service's notifications and the
 * manager's poll through HandleError. Both lead to Finish, where an atomic flag lets the request
 * be notified once. m_errorLock keeps error handling to one thread at a time and m_routeLock
 * guards the route list; a failed route gives way to the next until none is left.
 */
#include "transfers/bits/WinBits.h"

#include "logging/Logger.h"
#include "platform/text/TextUtil.h"
#include "transfers/UpdateFile.h"
#include "transfers/bits/BitsTransferMgr.h"
#include "transfers/requests/RequestOwner.h"
#include "transfers/utils/ManifestPaths.h"
#include "transfers/transfer/TransferReqInfo.h"
#include "utilities/FileUtils.h"

#include <algorithm>
#include <ctime>
#include <set>
#include <utility>

namespace {

CLogger s_winBitsLogger("CWinBits");

// ClearOldJobs cancels a job only if its name contains this text, so a job named without it is
// never swept.
const wchar_t kJobNameMark[] = L"QVR HAUL BITS JOB";
const wchar_t kFailureNotification[] = L"Send out Failure Notification";

CTransferReqInfo* AsTransfer(CRequestInfo* request)
{
    // Gives null for a null pointer as well as for another kind of request, so callers must test
    // the result.
    return dynamic_cast<CTransferReqInfo*>(request);
}

// The folder a request's files must stay in: the client's staging folder
// for the files of a manifest (their names come from the server), else
// each file's own folder.
std::wstring AllowedFolder(CTransferReqInfo& request)
{
    // A child of a split request is judged by its top request. An empty result means that no
    // common folder is imposed.
    CTransferReqInfo* top = request.Top();
    IRequestOwner* client = top->Owner();
    if (!client || client->StagingDir().empty())
        return std::wstring();
    if (!client->IsManifestFilesRequest(top))
        return std::wstring();
    return client->StagingDir();
}

// The request's (URL, local path) pairs against a job's.
bool SameFiles(const CTransferReqInfo& request, const std::vector<CBgFile>& files)
{
    std::set<std::pair<std::wstring, std::wstring>> wanted, held;
    for (const auto& entry : *request.OwnRecords())
        wanted.emplace(entry.second->m_strSrc, entry.second->m_strDst);
    for (const CBgFile& file : files)
        held.emplace(file.m_strUrl, file.m_strLocalPath);
    // Sets ignore order but also hide repeats: a job that holds pair A twice equals a request for
    // A as a set, and only the count, 2 against 1, tells them apart.
    return wanted == held && files.size() == wanted.size();
}

void LogProgress(IBgJob& job)
{
    CBgProgress progress;
    if (job.GetProgress(progress) != BgResult::Ok)
        return;
    // A job with zero bytes in total counts as fully done, which also avoids dividing by zero.
    const double percent = progress.m_nBytesTotal == 0
                               ? 100.0
                               : static_cast<double>(progress.m_nBytesTransferred) * 100.0 /
                                     static_cast<double>(progress.m_nBytesTotal);
    QVN_LOG(s_winBitsLogger, INFO, L"Transfering info:");
    QVN_LOG(s_winBitsLogger, INFO, L" Bytes Total:" << progress.m_nBytesTotal);
    QVN_LOG(s_winBitsLogger, INFO, L" Bytes Transfered:" << progress.m_nBytesTransferred);
    QVN_LOG(s_winBitsLogger, INFO, L" Bytes Transfered Percentage (%):" << percent);
    QVN_LOG(s_winBitsLogger, INFO, L" Files Total :" << progress.m_nFilesTotal);
    QVN_LOG(s_winBitsLogger, INFO, L" Files Transfered:" << progress.m_nFilesTransferred);
}

// The job of the stored id when the service still has it with the
// request's files; a job with other files is cancelled (its id would
// otherwise hand this request someone else's downloads).
std::shared_ptr<IBgJob> Reattach(CTransferReqInfo& request, IBgTransferService& service, const std::wstring& name)
{
    std::shared_ptr<IBgJob> job;
    // The caller must have checked that JobGuid is set. When the lookup fails the old id stays
    // stored until CreateWinBits overwrites it with the new job's.
    const BgResult found = service.GetJob(*request.JobGuid(), job);
    if (found != BgResult::Ok || !job) {
        QVN_LOG(s_winBitsLogger, DEBUG, L"Failed to recover existing job for:" << name);
        if (found == BgResult::NotFound)
            QVN_LOG(s_winBitsLogger, DEBUG, L" due to that the job couldn't be found");
        else if (found == BgResult::AccessDenied)
            QVN_LOG(s_winBitsLogger, DEBUG, L" due to that the access is denied");
        else
            QVN_LOG(s_winBitsLogger, DEBUG, L" due to some other unknown reason");
        return nullptr;
    }
    if (!SameFiles(request, job->GetFiles())) {
        QVN_LOG(s_winBitsLogger, ERROR, L"the job stored for this request holds other files: cancelled and replaced, job:"
                                     << name);
        job->Cancel();
        request.ClearJobGuid();
        return nullptr;
    }
    QVN_LOG(s_winBitsLogger, DEBUG, L"Existing job recovered for:" << name);
    // Holds the job still while Setup changes its route. HandleError takes a suspended job for a
    // cancelled one, so the manager's Start has to resume it before CheckStatus polls.
    job->Suspend();
    LogProgress(*job);
    return job;
}

} // namespace

namespace BitsCodes {

// A lost connection gets a different code behind a proxy because ProcessError gives up at once on
// BG_E_NETWORK_DISCONNECTED. BG_E_PROXY_FAILED lets it go on to the next route instead, since the
// proxy alone may be down.
long FromError(const CBgError& error, bool throughProxy)
{
    switch (error.m_class) {
    case BgErrorClass::None: return S_OK_;
    case BgErrorClass::NetworkDisconnected: return throughProxy ? BG_E_PROXY_FAILED : BG_E_NETWORK_DISCONNECTED;
    case BgErrorClass::NotFound: return BG_E_HTTP_ERROR_404;
    case BgErrorClass::AccessDenied: return E_ACCESSDENIED_;
    case BgErrorClass::TimedOut: return BG_E_TIMEOUT;
    case BgErrorClass::LocalFile: return BG_E_LOCAL_FILE;
    default: return E_FAIL_;
    }
}

} // namespace BitsCodes

void CWinBitsNotification::JobTransferred(IBgJob&)
{
    QVN_TRACER(s_winBitsLogger, "JobTransferred");
    m_pOwner->Complete();
}

void CWinBitsNotification::JobError(IBgJob&, const CBgError& error)
{
    QVN_TRACER(s_winBitsLogger, "JobError");
    m_pOwner->OnJobError(error);
}

void CWinBitsNotification::JobModification(IBgJob& job)
{
    QVN_TRACER(s_winBitsLogger, "JobModification");
    CBgProgress progress;
    (void)job.GetDisplayName();
    (void)job.GetProgress(progress);
    (void)job.GetState();
}

CWinBitsJob::CWinBitsJob(std::shared_ptr<IBgJob> job, CBitsTransferMgr* mgr, CRequestInfo* request, bool reattached)
    : m_pJob(std::move(job)), m_pMgr(mgr), m_pRequest(request), m_bReattached(reattached)
{
}

CWinBitsJob::~CWinBitsJob()
{
    // The notification holds a plain pointer to this object, so it must be detached before the
    // object goes.
    Reset();
}

std::wstring CWinBitsJob::Name() const
{
    CTransferReqInfo* request = AsTransfer(m_pRequest);
    return request ? request->GetJobDisplayName() : m_pJob->GetDisplayName();
}

void CWinBitsJob::ClearRequestGuid()
{
    if (CTransferReqInfo* request = AsTransfer(m_pRequest))
        request->ClearJobGuid();
}

std::wstring CWinBitsJob::RouteAt(size_t index)
{
    // Returns a copy because ProcessError may refill the list later. An empty string means a
    // direct connection, and an index past the end gives the same. The mutex is not recursive, so
    // never call this with m_routeLock held.
    std::lock_guard<std::mutex> guard(m_routeLock);
    return index < m_proxies.size() ? std::wstring(m_proxies[index]) : std::wstring();
}

std::wstring CWinBitsJob::CurrentRoute()
{
    return RouteAt(static_cast<size_t>(m_nProxyIndex.load()));
}

bool CWinBitsJob::SetServerCredentials(CTransferReqInfo& request)
{
    std::wstring user = request.GetUserName(), password = request.GetPassword();
    if (CTransferFileInfo* record = request.FirstRecord()) {
        // The first record's pair replaces the request's as a whole: a record with a user and no
        // password sends an empty password, not the request's. The credentials are set on the job,
        // so later records' own are not looked at.
        if (!record->m_strUserName.empty() || !record->m_strPassword.empty()) {
            user = record->m_strUserName;
            password = record->m_strPassword;
        }
    }
    if (user.empty())
        return true; // only proxy credentials: nothing for the server
    return m_pJob->SetCredentials(BgAuthTarget::Server, BgAuthScheme::Basic, user, password) == BgResult::Ok;
}

bool CWinBitsJob::SetProxyCredentials()
{
    const std::wstring user = m_pRequest->GetProxyUserName();
    if (user.empty())
        return true;
    const std::wstring type = Platform::AsciiLower(m_pRequest->GetProxyAuthType());
    // Any type other than digest or ntlm, an empty one included, ends up as Basic.
    BgAuthScheme scheme = BgAuthScheme::Basic;
    if (type == L"digest")
        scheme = BgAuthScheme::Digest;
    else if (type == L"ntlm")
        scheme = BgAuthScheme::NTLM;
    return m_pJob->SetCredentials(BgAuthTarget::Proxy, scheme, user, m_pRequest->GetProxyPassword()) == BgResult::Ok;
}

// Returns null on success and the text to log on failure, so a non-null result is the error case.
// Setup passes false for the credentials because it sets them itself right afterwards, whatever
// the first route is.
const wchar_t* CWinBitsJob::ApplyRoute(size_t index, bool withProxyCredentials)
{
    const std::wstring route = RouteAt(index);
    if (!route.empty()) {
        QVN_LOG(s_winBitsLogger, DEBUG, L"Trying with Proxy Setting, proxy:" << route << L" bypass:"
                                     << std::wstring(m_strBypass) << L" for job:" << Name());
        if (m_pJob->SetProxySettings(BgProxyUsage::Override, route, m_strBypass) != BgResult::Ok)
            return L"Failed to set proxy for BITS job";
        if (withProxyCredentials && !SetProxyCredentials())
            return L"Failed to set proxy credentials for BITS job";
        return nullptr;
    }
    QVN_LOG(s_winBitsLogger, DEBUG, L"Trying with Direct Connection for job:" << Name());
    if (m_pJob->SetProxySettings(BgProxyUsage::NoProxy, std::wstring(), std::wstring()) != BgResult::Ok)
        return L"Failed to set no proxy for BITS job";
    return nullptr;
}

bool CWinBitsJob::AddFiles(CTransferReqInfo& request)
{
    const std::wstring folder = AllowedFolder(request);
    for (auto& entry : *request.OwnRecords()) {
        const CTransferFileInfo* record = entry.second;
        const std::wstring& dst = record->m_strDst;
        // The service checks the path against the folder first: no folder is
        // made for a path it refuses (a manifest names them).
        const BgResult added = m_pJob->AddFile(record->m_strSrc, dst, folder);
        if (added != BgResult::Ok) {
            QVN_LOG(s_winBitsLogger, ERROR, L"the file " << dst << L" was refused: " << BgResultText(added));
            return false;
        }
        // Only a path with a folder part needs one made: "/a/b/f" asks for "/a/b", while "/f" and
        // "f" ask for nothing. A folder that cannot be made is logged and does not stop the setup.
        const size_t slash = dst.find_last_of(L'/');
        if (slash != std::wstring::npos && slash > 0 && !m_pMgr->ConfirmFolder(dst.substr(0, slash)))
            QVN_LOG(s_winBitsLogger, ERROR, L"the folder of the bits destination cannot be made: " << dst);
    }
    return true;
}

void CWinBitsJob::Fail(const wchar_t* what)
{
    // Null is for callers that have already logged the reason.
    if (what)
        QVN_LOG(s_winBitsLogger, ERROR, what);
    // The job and its stored id go together, or the next start would look up a job that was
    // cancelled.
    m_pJob->Cancel();
    ClearRequestGuid();
}

// Each failure goes through Fail, so a false return means that the job is cancelled and its id
// cleared; the caller only has to drop the wrapper.
bool CWinBitsJob::Setup()
{
    CTransferReqInfo* request = AsTransfer(m_pRequest);
    if (!request || !request->FirstRecord()) {
        Fail(L"no transfer files to set up the bits job");
        return false;
    }
    // The division rounds down, so 90500 becomes 90 and anything below 1000 becomes 0. The clamp
    // comes before the cast because a negative value would turn into a huge unsigned one.
    if (m_pJob->SetNoProgressTimeout(static_cast<unsigned long>(std::max(0, m_pMgr->GetTimeOut()) / 1000)) !=
        BgResult::Ok) {
        Fail(L"Failed to set no progress timeout value for BITS job");
        return false;
    }
    if (request->HasCredentials() && !SetServerCredentials(*request)) {
        Fail(L"Failed to set credentials for BITS job");
        return false;
    }
    // The first file's URL decides the route for the whole job. It is kept for the second lookup
    // in ProcessError.
    m_strUrl = request->FirstRecord()->m_strSrc;
    bool routes = false;
    if (!m_strUrl.empty()) {
        std::lock_guard<std::mutex> guard(m_routeLock);
        routes = UTILS::IProxyHelper::Create()->GetProxy(m_strUrl, m_proxies, m_strBypass, m_bDirectFirst, nullptr,
                                                         request->GetProxyPolicy());
    }
    // Even a direct connection needs its own entry, an empty string, so an empty list is a
    // failure.
    if (!routes || m_proxies.empty()) {
        QVN_LOG(s_winBitsLogger, ERROR, L"failed to setup the connection info for job:" << Name());
        Fail(nullptr);
        return false;
    }
    m_nProxyIndex = 0;
    if (const wchar_t* failed = ApplyRoute(0, false)) {
        Fail(failed);
        return false;
    }
    if (!SetProxyCredentials()) {
        Fail(L"Failed to set proxy credentials for BITS job");
        return false;
    }
    // A reattached job was already matched against the request by SameFiles; adding the files
    // again would list them twice.
    if (!m_bReattached && !AddFiles(*request)) {
        Fail(L"Failed to add a file to BITS job");
        return false;
    }
    m_pJob->SetPriority(m_pMgr->GetJobType() == CBaseTransferMgr::FG_BITS_JOB ? BgPriority::Foreground
                                                                               : BgPriority::Normal);
    return true;
}

void CWinBitsJob::SetNotification()
{
    // Called after Setup, so no report can arrive for a job that is half configured.
    m_pNotification = std::make_shared<CWinBitsNotification>(this);
    m_pJob->SetNotifyInterface(m_pNotification);
    m_pJob->SetNotifyFlags(BG_NOTIFY_TRANSFERRED | BG_NOTIFY_ERROR);
}

void CWinBitsJob::UnsetNotification()
{
    // Do not call this with m_errorLock held: a JobError running now needs that lock to finish,
    // and the call below waits for it. m_pNotification stays set, so Reset detaches once more in
    // the destructor.
    QVN_TRACER(s_winBitsLogger, "UnsetNotification");
    // Returns once a notification running now has finished.
    m_pJob->SetNotifyInterface(nullptr);
}

void CWinBitsJob::Reset()
{
    // Nothing to detach when SetNotification never ran, as after a failed Setup.
    if (m_pNotification) {
        m_pJob->SetNotifyInterface(nullptr);
        m_pNotification.reset();
    }
}

void CWinBitsJob::Finish(int state, const wchar_t* notification)
{
    // The state goes up on every call, before the flag is tested, so the callback can see it more
    // than once for a job.
    m_pMgr->OnStateChange(m_pRequest, TransferValues(), state);
    long expected = 0;
    // If the notification and the poll both get here, the first swaps 0 for 1 and notifies the
    // request; the second finds 1 and only logs.
    if (m_nCompleted.compare_exchange_strong(expected, 1)) {
        QVN_LOG(s_winBitsLogger, DEBUG, notification);
        m_pRequest->NotifyCompleted();
    } else {
        QVN_LOG(s_winBitsLogger, DEBUG, L"Duplicate Notification");
    }
}

// Reached from the service's notification and from the manager's Start for a job that was already
// transferred, so two calls can overlap. The one that finds the files already placed still counts
// as a success.
void CWinBitsJob::Complete()
{
    int result = TRANSFER_FAILED;
    // Unflushed: the manager flushes every job's files at once before the
    // batch's end is recorded or reported (MakeDurable).
    const BgResult completed = m_pJob->Complete(BgPlacement::Deferred);
    if (completed == BgResult::Ok) {
        result = TRANSFER_SUCCESS;
        // Tells the proxy helper which kind of route worked: an empty route is a direct
        // connection.
        if (CurrentRoute().empty())
            UTILS::IProxyHelper::Create()->SetUseDirect();
        else
            UTILS::IProxyHelper::Create()->SetUseProxy();
    } else if (m_pJob->GetState() == BgJobState::Acknowledged) {
        // The other report (notification or manager) put them into place.
        result = TRANSFER_SUCCESS;
    } else {
        // The job is neither cancelled nor forgotten here: its id stays stored although the result
        // is a failure.
        QVN_LOG(s_winBitsLogger, ERROR, L"the job's files could not be put into place: " << BgResultText(completed)
                                                                                 << L" for job:" << Name());
    }
    // The text goes only to the log; the result carries the outcome, failure included.
    Finish(result, L"Send out Success Notification");
}

void CWinBitsJob::OnJobError(const CBgError&)
{
    // The lock is recursive because HandleError already holds it when it comes here through
    // JobError, and ProcessError takes it again.
    std::lock_guard<std::recursive_mutex> guard(m_errorLock);
    // The poll may have handled this error already (and moved the job on),
    // and the job may have failed again since on another route: the error
    // it holds now is the one to act on, not the one this call carried.
    CBgError current;
    if (IsCompleted() || m_pJob->GetState() != BgJobState::Error || m_pJob->GetError(current) != BgResult::Ok)
        return;
    QVN_LOG(s_winBitsLogger, ERROR, m_pJob->GetDisplayName() << L": " << current.Describe());
    ProcessError(TRANSFER_FAILED, BitsCodes::FromError(current, !CurrentRoute().empty()));
}

// Ends in one of three ways: the job is parked with its id kept, it is resumed on the next route
// without a report, or it is cancelled and its id cleared.
void CWinBitsJob::ProcessError(int state, long hr)
{
    std::lock_guard<std::recursive_mutex> guard(m_errorLock);
    if (hr == BitsCodes::BG_E_NETWORK_DISCONNECTED) {
        QVN_LOG(s_winBitsLogger, INFO, L"network is disconnected");
        // No other route is tried without a network. Resume takes the job out of its error and
        // Suspend parks it, so a later start can pick it up by its stored id.
        m_pJob->Resume();
        m_pJob->Suspend();
        Finish(state, kFailureNotification);
        return;
    }
    if (state == TRANSFER_CANCELLED) {
        m_pJob->Suspend();
        Finish(state, kFailureNotification);
        return;
    }
    // Holds only at the first failure, when the direct try came first. The list is looked up again
    // so that the next route comes from fresh settings; if the lookup fails, the code goes on with
    // what m_proxies holds.
    if (m_nProxyIndex == 0 && m_bDirectFirst) {
        std::lock_guard<std::mutex> routes(m_routeLock);
        if (!UTILS::IProxyHelper::Create()->GetProxy(m_strUrl, m_proxies, m_strBypass, m_bDirectFirst, nullptr,
                                                     m_pRequest->GetProxyPolicy()))
            QVN_LOG(s_winBitsLogger, ERROR, L"Retrying, failed to setup the connection info for job:" << Name());
    }
    // With the routes "" and "proxyA", the first failure gives index 1 and tries proxyA; the
    // second gives 2, which is past the end, and the job is cancelled.
    const int index = ++m_nProxyIndex;
    size_t count = 0;
    {
        // The lock ends with this block because RouteAt below takes the same mutex, and holding it
        // would deadlock.
        std::lock_guard<std::mutex> routes(m_routeLock);
        count = m_proxies.size();
    }
    if (static_cast<size_t>(index) < count) {
        QVN_LOG(s_winBitsLogger, DEBUG, L"Retrying for job:" << Name());
        const bool proxy = !RouteAt(static_cast<size_t>(index)).empty();
        // A null from ApplyRoute means success. Returning without Finish leaves the job open for
        // its next report. If the route cannot be set or the job not resumed, the job ends here,
        // without trying the routes after it.
        if (!ApplyRoute(static_cast<size_t>(index), proxy) && m_pJob->Resume() == BgResult::Ok)
            return;
        QVN_LOG(s_winBitsLogger, ERROR, L"Failed to set proxy for BITS job");
    }
    m_pJob->Cancel();
    ClearRequestGuid();
    Finish(state, kFailureNotification);
}

void CWinBitsJob::HandleError()
{
    QVN_TRACER(s_winBitsLogger, "HandleError");
    std::lock_guard<std::recursive_mutex> guard(m_errorLock);
    // A cancelled request leaves its job suspended, so without this test each poll would report it
    // again.
    if (IsCompleted())
        return;
    switch (m_pJob->GetState()) {
    case BgJobState::Error: {
        CBgError error;
        if (m_pJob->GetError(error) != BgResult::Ok) {
            QVN_LOG(s_winBitsLogger, ERROR, L"Failed to retrieve BITS job error");
            // With no error to read, code 0 is passed, which does not match the disconnected case,
            // so the next route is tried.
            ProcessError(TRANSFER_FAILED, 0);
        } else if (m_pNotification) {
            // Takes the same way as a report from the service, and OnJobError reads the job's
            // error afresh.
            m_pNotification->JobError(*m_pJob, error);
        } else {
            OnJobError(error);
        }
        break;
    }
    case BgJobState::Cancelled:
        QVN_LOG(s_winBitsLogger, ERROR, L"The job was cancelled outside");
        ProcessError(TRANSFER_CANCELLED, 0);
        break;
    // Any suspended state counts as the user's cancel, whoever suspended the job.
    case BgJobState::Suspended:
        QVN_LOG(s_winBitsLogger, ERROR, L"The job was suspended with the user's cancellation action");
        ProcessError(TRANSFER_CANCELLED, 0);
        break;
    // Jobs still under way need nothing, and a transferred one is left to its notification.
    default:
        break;
    }
}

bool CreateWinBits(CRequestInfo* base, CBitsTransferMgr* mgr)
{
    CTransferReqInfo* request = AsTransfer(base);
    if (!request || !request->OwnRecords() || request->OwnRecords()->empty()) {
        QVN_LOG(s_winBitsLogger, DEBUG, L"no transfer files to create the bits job");
        return false;
    }
    const std::wstring name = request->GetJobDisplayName();
    // Returns true without adding a job, so success here does not mean that the manager holds one
    // for this request.
    if (request->GetStatus() == TRANSFER_SUCCESS) {
        QVN_LOG(s_winBitsLogger, INFO, L"won't create the bits job due to previous successful transfer");
        QVN_LOG(s_winBitsLogger, INFO, L" Job:" << name);
        return true;
    }
    // The service must exist by now; DoInitialize stops before this call when there is none.
    IBgTransferService& service = *mgr->Service();
    std::shared_ptr<IBgJob> job;
    if (request->JobGuid())
        job = Reattach(*request, service, name);
    const bool reattached = job != nullptr;
    if (!job) {
        const BgResult created = service.CreateJob(name, job);
        if (created != BgResult::Ok || !job) {
            QVN_LOG(s_winBitsLogger, ERROR, L"Failed to create a BITS job for:" << L" " << name);
            return false;
        }
        QVN_LOG(s_winBitsLogger, DEBUG, L"Create the bits job: " << name);
        // Stored before Setup, whose failures clear it again through Fail.
        request->SetJobGuid(job->GetId());
    }
    auto wrapper = std::make_unique<CWinBitsJob>(job, mgr, request, reattached);
    if (!wrapper->Setup())
        return false;
    wrapper->SetNotification();
    mgr->AddJob(std::move(wrapper));
    mgr->AddRequest(request);
    return true;
}

void ClearOldJobs(IBgTransferService* service, std::time_t now)
{
    std::vector<std::shared_ptr<IBgJob>> jobs;
    if (!service || service->EnumJobs(jobs) != BgResult::Ok) {
        QVN_LOG(s_winBitsLogger, ERROR, L"EnumJobs is failed");
        return;
    }
    // Zero stands for the current time; another value lets the caller fix the moment that ages are
    // measured from.
    if (now == 0)
        now = std::time(nullptr);
    for (const std::shared_ptr<IBgJob>& job : jobs) {
        if (!job) {
            QVN_LOG(s_winBitsLogger, DEBUG, L"Error during clear old jobs");
            return;
        }
        CBgTimes times;
        if (job->GetTimes(times) != BgResult::Ok) {
            QVN_LOG(s_winBitsLogger, ERROR, L"couldn't retrieve time informaiton from bits job");
            return;
        }
        // Measured from the last change, not from creation, so a job that still changes stays
        // young. The difference is signed: a time in the future gives a negative age and the job
        // is kept.
        const long long age = static_cast<long long>(now) - static_cast<long long>(times.m_modification);
        const std::wstring name = job->GetDisplayName();
        if (name.empty()) {
            // An empty name is allowed (not one of ours): only a job the
            // service no longer has ends the sweep.
            std::shared_ptr<IBgJob> again;
            if (service->GetJob(job->GetId(), again) != BgResult::NotFound)
                continue;
            QVN_LOG(s_winBitsLogger, ERROR, L"couldn't retrieve job name from bits job");
            return;
        }
        // Both tests must hold, and a job exactly BITS_OLD_JOB_SECONDS old is still kept.
        if (name.find(kJobNameMark) != std::wstring::npos && age > BITS_OLD_JOB_SECONDS) {
            QVN_LOG(s_winBitsLogger, DEBUG, L"Cancel the old HAUL Qvnjob from bits:" << name);
            const BgResult cancelled = job->Cancel();
            // A failed cancel is only logged and the sweep goes on, unlike unreadable times above,
            // which end it.
            if (cancelled != BgResult::Ok)
                QVN_LOG(s_winBitsLogger, ERROR, L"the old job could not be cancelled: " << BgResultText(cancelled));
        }
    }
}
