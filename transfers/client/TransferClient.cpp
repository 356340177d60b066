// The client object: construction, destruction, its requests and reply
// handlers, and the simple settings and queries.
#include "transfers/client/TransferClient.h"

#include "transfers/TagManifestParser.h"
#include "transfers/utils/ClientLog.h"
#include "transfers/client/ManifestFileCallback.h"
#include "transfers/client/ClientResponses.h"
#include "transfers/utils/ManifestPaths.h"
#include "transfers/requests/PostReqInfo.h"
#include "transfers/requests/ProxySettings.h"
#include "transfers/transfer/ActionCallback.h"
#include "transfers/transfer/TransferReqInfo.h"
#include "transfers/transfer/TransferThread.h"
#include "transfers/bits/TransferMgrFactory.h"

#include "portability/EventUtils.h"
#include "portability/ThreadUtils.h"
#include "platform/text/UrlRules.h"

namespace {

// The text is a string literal, so a pointer to it can be handed out without a copy or an owner.
struct StatusText {
    int status;
    const wchar_t* text;
};

// Searched from the top by HaulStatusText. A status without a row here is reported as unknown, so
// a new status needs a row too.
const StatusText kStatusTexts[] = {
    {HAUL_READY, L"HAUL Ready"},
    {HAUL_UNINITIALIZED, L"HAUL Uninitialized"},
    {HAUL_BUSY, L"HAUL Busy"},
    {HAUL_MF_CHK_CRC_IN_PROGRESS, L"HAUL Check MF CRC In Progress"},
    {HAUL_FILE_DL_IN_PROGRESS, L"HAUL_FILE_DL_IN_PROGRESS"},
    {HAUL_UPLOAD_IN_PROGRESS, L"HAUL_UPLOAD_IN_PROGRESS"},
    {HAUL_PUBLISH_IN_PROGRESS, L"HAUL_PUBLISH_IN_PROGRESS"},
    {HAUL_FAILED, L"HAUL_FAILED"},
    {HAUL_MF_CHK_CRC_FAILED, L"HAUL_MF_CHK_CRC_FAILED"},
    {HAUL_FILE_DL_FAILED, L"HAUL_FILE_DL_FAILED"},
    {HAUL_UPLOAD_FAILED, L"HAUL_UPLOAD_FAILED"},
    {HAUL_PUBLISH_FAILED, L"HAUL_PUBLISH_FAILED"},
    {HAUL_CANCEL_FAILED, L"HAUL_CANCEL_FAILED"},
    {HAUL_SUCCESS, L"HAUL_SUCCESS"},
    {HAUL_MF_CHK_CRC_NEED_UPDATE_SUCCESS, L"HAUL_MF_CHK_CRC_NEED_UPDATE_SUCCESS"},
    {HAUL_MF_CHK_CRC_NO_NEED_UPDATE_SUCCESS, L"HAUL_MF_CHK_CRC_NO_NEED_UPDATE_SUCCESS"},
    {HAUL_DOWNLOAD_AVAILABLE_SUCCESS, L"HAUL_DOWNLOAD_AVAILABLE_SUCCESS"},
    {HAUL_UPLOAD_SUCCESS, L"HAUL_UPLOAD_SUCCESS"},
    {HAUL_PUBLISH_SUCCESS, L"HAUL_PUBLISH_SUCCESS"},
    {HAUL_CANCEL_SUCCESS, L"HAUL_CANCEL_SUCCESS"},
};

// Building a std::wstring from a null pointer is undefined behaviour. A null argument from the
// caller therefore becomes an empty string here.
std::wstring ClientText(const wchar_t* text) { return text ? std::wstring(text) : std::wstring(); }

} // namespace

// The result is never null and has static lifetime, so callers stream it straight into the log or
// return it to the client's caller.
const wchar_t* HaulStatusText(int status)
{
    for (const StatusText& entry : kStatusTexts)
        if (entry.status == status)
            return entry.text;
    return L"HAUL Status Unknown";
}

// m_staging is built from *m_merge, so m_merge must stay declared before it in the class: members
// are initialised in declaration order, whatever order is written here. Both receive a reference
// to a client that is still under construction.
CTransferClient::CTransferClient(int id)
    : m_id(id), m_merge(std::make_unique<CManifestMerge>(*this)),
      m_staging(std::make_unique<CStaging>(*this, *m_merge))
{
    QVN_TRACER(ClientLog(), "CTransferClient");
    m_actionCallback = std::make_unique<CActionCallback>(this);
    auto& events = CBedrockSingleton<QVN::EventMgr::CEventUtils>::Instance();
    // Creation stops at the first failure and leaves the remaining events null. The constructor
    // can't report this, so users of an event test the pointer first, as NotifyTransferIdle does.
    for (auto* event : {&m_idleEvent, &m_cancelEvent, &m_updateEvent}) {
        *event = events.createEvent();
        if (!*event) {
            QVN_LOG(ClientLog(), ERROR, L"something is really wrong here");
            break;
        }
    }
}

// May run on a state-change thread, when a callback ended its own client and the thread deletes it
// at its end. JoinStateThreads then leaves that thread out.
CTransferClient::~CTransferClient()
{
    QVN_TRACER(ClientLog(), "~CTransferClient");
    // The worker first, then every state-change thread: they use the client
    // to their last line. From here on no new state-change thread starts.
    m_operation = HAUL_OP_SHUTDOWN;
    {
        // StartStateThread checks this flag and adds its thread under the same lock. A thread is
        // therefore either in the list before the join below or not started at all.
        std::lock_guard<std::mutex> lock(m_stateLock);
        m_stateThreadsClosed = true;
    }
    std::shared_ptr<CTransferThread> transfer;
    std::vector<std::shared_ptr<CTransferThread>> kept;
    {
        // The references are moved out so that the workers are joined without the lock. A worker
        // may itself need m_threadLock, for instance in GetTransferThread, and the join would then
        // wait forever.
        std::lock_guard<std::mutex> lock(m_threadLock);
        transfer = std::move(m_transferThread);
        kept.swap(m_keptTransfers);
    }
    if (transfer)
        kept.push_back(std::move(transfer));
    // Each worker ends before its object can go: a worker that held the last
    // reference would free the object it still runs in.
    for (std::shared_ptr<CTransferThread>& old : kept)
        EndWorker(old);
    kept.clear();
    // Comes after the workers have ended, because a worker's OnStateChange is what starts such
    // threads.
    JoinStateThreads(true);

    // Comes after both joins, since the worker walks these nodes and a state-change thread may
    // free them. It also comes before m_requests is cleared, because FreeJobs still calls Release
    // on the nodes' requests.
    FreeJobs();
    {
        std::lock_guard<std::mutex> lock(m_requestLock);
        m_requests.clear();
        m_responseActions.clear();
    }
    m_actionCallback.reset();
    m_uploadCallback.reset();
    m_checkCallback.reset();
    m_manifestFileCallback.reset();
    m_proxyPolicy.reset();
    m_merge->SetParser(nullptr);
    QVN_LOG(ClientLog(), DEBUG, L"transfer client " << m_id << L" is deleted");
}

// State-change threads load the pointer once, just before the call, so a replacement also serves
// changes that are still waiting to be delivered. Null means no call.
bool CTransferClient::SetCallBackFunc(HAULCallBackFunc callBack)
{
    m_callBack = callBack;
    return true;
}

bool CTransferClient::SetPreHeartBeatFunc(HAULPreHeartBeatFunc preHeartBeat)
{
    m_preHeartBeat = preHeartBeat;
    return true;
}

int CTransferClient::QueryStatus() { return m_status; }

int CTransferClient::GetId() { return m_id; }

const wchar_t* CTransferClient::ConvertStatusEnumToStr(int status) { return HaulStatusText(status); }

bool CTransferClient::SetProxyPolicy(int useProxy, int flags, const wchar_t* proxyList, const wchar_t* bypassList,
                                     const wchar_t* userName, const wchar_t* password, const wchar_t* authType,
                                     const wchar_t* domain)
{
    // BuildProxyPolicy logs which route the record allows.
    std::unique_ptr<CProxyPolicy> policy =
        BuildProxyPolicy(useProxy, flags, proxyList, bypassList, userName, password, authType, domain);
    // The new policy is built before the lock is taken, so only the swap happens under it.
    std::lock_guard<std::mutex> lock(m_settingsLock);
    if (m_proxyPolicy)
        m_retiredProxyPolicies.push_back(std::move(m_proxyPolicy));
    m_proxyPolicy = std::move(policy);
    return true;
}

// Both values change under one lock, so a reader holding it can't pair a new name with an old
// password. Null clears a value.
bool CTransferClient::SetCredentials(const wchar_t* userName, const wchar_t* password)
{
    std::lock_guard<std::mutex> lock(m_settingsLock);
    m_userName = ClientText(userName);
    m_password = ClientText(password);
    return true;
}

// Refused while an operation runs, unlike the credentials: m_stagingDir has no lock, and
// StagingDir hands it to the code that works for the transfer.
bool CTransferClient::SetStagingDir(const wchar_t* folder)
{
    if (IsOperationRefused())
        return false;
    m_stagingDir = ClientText(folder);
    return true;
}

namespace {

// Request type 0 is the manifest check (kind 0), 1 the posts (kind 2).
int KindOfRequestType(int requestType)
{
    if (requestType == 0)
        return HAUL_REQ_CHECK;
    if (requestType == 1)
        return HAUL_REQ_POST;
    // Callers must test for this before GetRequest, which would otherwise create and keep a post
    // request for the unknown kind.
    return -1;
}

} // namespace

bool CTransferClient::IsAllowedManifestUrl(const std::wstring& url)
{
    return Platform::IsHttpsOrLoopbackHttp(url);
}

// One refused URL rejects the whole set, and the loop stops there. An empty map passes. A record
// marked "DEL" is skipped like "del", whatever its source.
bool CTransferClient::CheckManifestUrls(const TransferFileMap& files)
{
    for (const auto& entry : files) {
        const CTransferFileInfo& r = *entry.second;
        // Files already staged (digest checked) and deletions fetch nothing.
        if (r.m_bStaged || HaulPaths::EqualsNoCase(r.m_strChange, L"del") || IsAllowedManifestUrl(r.m_strSrc))
            continue;
        QVN_LOG(ClientLog(), ERROR, L"manifest file URL refused, only https is allowed: "
                                      << Platform::RedactUrlForLog(r.m_strSrc));
        return false;
    }
    return true;
}

bool CTransferClient::SetRequestContext(const wchar_t* context, int requestType)
{
    if (IsOperationRefused())
        return false;
    const int kind = KindOfRequestType(requestType);
    // Type 1 gives the post request, made now if no operation has used it yet. Type 7 gives -1, so
    // post is null and the call fails without creating anything.
    auto* post = kind < 0 ? nullptr : dynamic_cast<CPostReqInfo*>(GetRequest(kind));
    if (!post) {
        QVN_LOG(ClientLog(), ERROR, L"something is wrong here");
        return false;
    }
    post->SetContext(ClientText(context));
    return true;
}

bool CTransferClient::AddRequestContextPair(const wchar_t* name, const wchar_t* value, int requestType)
{
    if (IsOperationRefused())
        return false;
    const int kind = KindOfRequestType(requestType);
    auto* post = kind < 0 ? nullptr : dynamic_cast<CPostReqInfo*>(GetRequest(kind));
    if (!post) {
        QVN_LOG(ClientLog(), ERROR, L"something is wrong here");
        return false;
    }
    // AddFormField takes the value first and the name second, the reverse of this method's
    // parameters.
    post->AddFormField(ClientText(value), ClientText(name));
    return true;
}

bool CTransferClient::IsServerBusy()
{
    // A synchronous client reports busy even when nothing runs, so IsOperationRefused must test
    // m_sync before it relies on this answer.
    if (m_sync)
        return true;
    std::shared_ptr<CTransferThread> transfer = GetTransferThread();
    if (!transfer)
        return false;
    const int status = m_status;
    // Either sign is enough: a worker not yet joined counts as busy even with a final status, and
    // status 10 or 29 counts even after the worker has ended. Status 30 with an ended worker is
    // idle.
    return transfer->isJoinable() || (status >= 10 && status <= 29);
}

bool CTransferClient::IsSuccess()
{
    // Read once, so both comparisons judge the same value although another thread may change it.
    // 50 and 56 both count as success, 57 does not; ConfirmCheckResult uses the same range.
    const int status = m_status;
    return status >= 50 && status <= 56;
}

bool CTransferClient::IsOperationRefused()
{
    // A synchronous run walks the chain on another thread: nothing may
    // replace it meanwhile.
    if (m_running) {
        QVN_LOG(ClientLog(), ERROR, L"Server is busy operation is not allowed");
        return true;
    }
    // In synchronous mode only a RunSync in progress, caught above, refuses an operation.
    if (m_sync || !IsServerBusy())
        return false;
    QVN_LOG(ClientLog(), ERROR, L"Server is busy operation is not allowed");
    return true;
}

// The caller keeps the pointer while the next heartbeat rewrites the digest:
// it points into this thread's own copy, valid until its next call.
const wchar_t* CTransferClient::GetNewManifestCRC()
{
    // The copy belongs to the thread, not to the client: asking a second client on the same thread
    // replaces the text behind the first pointer.
    thread_local std::wstring copy;
    copy = NewManifestCRC();
    return copy.c_str();
}

void CTransferClient::SetNewManifestCRC(const std::wstring& crc)
{
    std::lock_guard<std::mutex> lock(m_crcLock);
    m_newManifestCRC = crc;
}

// Returned by value so that the copy is made under the lock. A reference would be read after the
// lock is gone, while a heartbeat may be rewriting the string.
std::wstring CTransferClient::NewManifestCRC()
{
    std::lock_guard<std::mutex> lock(m_crcLock);
    return m_newManifestCRC;
}

std::wstring CTransferClient::StagedName()
{
    std::lock_guard<std::mutex> lock(m_crcLock);
    return m_stagedName;
}

std::wstring CTransferClient::StagedDigest()
{
    std::lock_guard<std::mutex> lock(m_crcLock);
    return m_stagedDigest;
}

// Takes no lock, so call it before a run that reads these paths starts.
void CTransferClient::SetUpdateFiles(const std::wstring& stagingDir, const std::wstring& manifestPath,
                                     const std::wstring& newManifestPath)
{
    m_stagingDir = stagingDir;
    m_manifestPath = manifestPath;
    m_newManifestPath = newManifestPath;
}

// Empties the map but keeps the object, so a pointer obtained from TargetDirs stays valid and
// CopyTargetDirs still returns true, with no entries.
void CTransferClient::ClearTargetDirs()
{
    if (m_targetDirs)
        m_targetDirs->clear();
}

// Takes ownership of the chain: its nodes must come from new, since FreeJobs deletes them. No
// worker may still be walking the old chain.
void CTransferClient::ReplaceJobs(JobNode* chain)
{
    // Must come before the lock below, because FreeJobs takes m_threadLock itself and a std::mutex
    // can't be locked twice by one thread.
    FreeJobs();
    std::lock_guard<std::mutex> lock(m_threadLock);
    m_jobs = chain;
}

void CTransferClient::SetDownloadPairs(std::vector<std::wstring> sources, std::vector<std::wstring> targets)
{
    m_sources = std::move(sources);
    m_targets = std::move(targets);
}

// Doesn't take m_crcLock, which is held over the staging recovery that rewrites these fields;
// locking it again here would hang. The same holds for ClearStagedPackage.
void CTransferClient::SetStagedPackage(const std::wstring& name, const std::wstring& digest)
{
    m_stagedName = name;
    m_staged = true;
    m_stagedDigest = digest;
}

void CTransferClient::ClearStagedPackage()
{
    m_staged = false;
    m_stagedName.clear();
    m_stagedDigest.clear();
}

// The first non-empty default sticks. With no version stored, "1.0" is kept and returned, and a
// later call with "2.0" still gives "1.0".
std::wstring CTransferClient::ManifestVersionOr(const std::wstring& dflt)
{
    if (m_manifestVersion.empty())
        m_manifestVersion = dflt;
    return m_manifestVersion;
}

// On false the caller's map is left as it was, not emptied.
bool CTransferClient::CopyTargetDirs(std::map<std::wstring, std::wstring>& dirs)
{
    std::lock_guard<std::mutex> lock(m_settingsLock);
    if (!m_targetDirs)
        return false;
    dirs = *m_targetDirs;
    return true;
}

// Compares addresses, not contents. GetRequest creates the request when there is none, so a null
// argument gives false.
bool CTransferClient::IsManifestFilesRequest(const CRequestInfo* request)
{
    return GetRequest(HAUL_REQ_MANIFEST_FILES) == request;
}

std::unique_ptr<CBaseTransferMgr> CTransferClient::CreateTransferMgr(CRequestInfo* request, int jobType)
{
    return CTransferMgrFactory::CreateTransferMgr(request, jobType);
}

std::shared_ptr<CTransferThread> CTransferClient::GetTransferThread()
{
    std::lock_guard<std::mutex> lock(m_threadLock);
    return m_transferThread;
}

// The map keeps ownership, and the pointer stays valid until the destructor because entries are
// not replaced. Every kind but the two download kinds gets a post request, the manifest check
// included, which is why SetRequestContext can cast it.
CRequestInfo* CTransferClient::GetRequest(int kind)
{
    std::lock_guard<std::mutex> lock(m_requestLock);
    std::unique_ptr<CRequestInfo>& slot = m_requests[kind];
    if (!slot) {
        if (kind == HAUL_REQ_MANIFEST_FILES || kind == HAUL_REQ_DOWNLOAD)
            slot = std::make_unique<CTransferReqInfo>(this);
        else
            slot = std::make_unique<CPostReqInfo>();
    }
    return slot.get();
}

CActionCallback* CTransferClient::GetUploadCallback()
{
    // Fetched before the lock, since GetResponseAction takes m_requestLock too. GetCheckCallback
    // keeps the same order.
    CResponseAction* action = GetResponseAction(1);
    std::lock_guard<std::mutex> lock(m_requestLock);
    if (!m_uploadCallback)
        m_uploadCallback = std::make_unique<CActionCallback>(this, action);
    return m_uploadCallback.get();
}

CResponseAction* CTransferClient::GetResponseAction(int key)
{
    std::lock_guard<std::mutex> lock(m_requestLock);
    auto found = m_responseActions.find(key);
    if (found != m_responseActions.end())
        return found->second.get();
    // A key other than 0 or 1 leaves an empty slot behind, so this call and later ones with that
    // key return null.
    std::unique_ptr<CResponseAction>& slot = m_responseActions[key];
    if (key == 0)
        slot = std::make_unique<CCRCManifestFileResAction>(this);
    else if (key == 1)
        slot = std::make_unique<CUploadResponseAction>(this);
    return slot.get();
}

CActionCallback* CTransferClient::GetCheckCallback()
{
    CResponseAction* action = GetResponseAction(0);
    std::lock_guard<std::mutex> lock(m_requestLock);
    if (!m_checkCallback)
        m_checkCallback = std::make_unique<CActionCallback>(this, action);
    return m_checkCallback.get();
}

CActionCallback* CTransferClient::GetManifestFileCallback()
{
    std::lock_guard<std::mutex> lock(m_requestLock);
    if (!m_manifestFileCallback)
        m_manifestFileCallback = std::make_unique<CManifestFileCallback>(this);
    return m_manifestFileCallback.get();
}

// The chain is detached under the lock and freed outside it. A second caller finds null and does
// nothing, so no node is freed twice.
void CTransferClient::FreeJobs()
{
    JobNode* node;
    {
        std::lock_guard<std::mutex> lock(m_threadLock);
        node = m_jobs;
        m_jobs = nullptr;
    }
    while (node) {
        // Read before the node is deleted. The request only gets Release and is not deleted here,
        // because m_requests owns the requests and reuses them for later jobs.
        JobNode* next = node->next;
        if (node->request)
            node->request->Release();
        delete node;
        node = next;
    }
}
