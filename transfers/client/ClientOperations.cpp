// The client's transfer operations (uploads, publishing, explicit downloads,
// synchronous runs, cancel and shutdown), the settings they read, and the
// start of the transfer thread with its intervals.
#include "transfers/client/TransferClient.h"

#include "transfers/HAULProperties.h"
#include "transfers/TagManifestParser.h"
#include "transfers/apply/ApplyJournal.h"
#include "transfers/utils/ClientLog.h"
#include "transfers/requests/PostReqInfo.h"
#include "transfers/utils/HAULException.h"
#include "transfers/transfer/TransferReqInfo.h"
#include "transfers/transfer/TransferThread.h"

#include "platform/text/Utf.h"
#include "portability/EventUtils.h"
#include "portability/QvnTime.h"
#include "portability/ThreadUtils.h"
#include "utilities/ProxyHelper.h"
#include "utilities/ProxyPolicy.h"
#include "utilities/VarSubstituter.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace {

std::wstring Text(const wchar_t* text) { return text ? std::wstring(text) : std::wstring(); }

QVN::EventMgr::CEventUtils& Events() { return CBedrockSingleton<QVN::EventMgr::CEventUtils>::Instance(); }
QVN::ThreadMgr::CThreadUtils& Threads() { return CBedrockSingleton<QVN::ThreadMgr::CThreadUtils>::Instance(); }

// Ten times the frequency, kept within an int.
int TenTimes(int ms) { return static_cast<int>(std::min<int64_t>(int64_t{ms} * 10, INT_MAX)); }

} // namespace

CPostReqInfo* CTransferClient::PreparePost(const wchar_t* url, int parse, const wchar_t** files, int fileCount)
{
    m_prepared = false;
    if (IsOperationRefused())
        return nullptr;
    if (parse == 0)
        m_parseResponse = false;
    if (url && *url)
        SetBaseURL(url);
    if (!IsReadyFor(2, true)) {
        QVN_LOG(ClientLog(), ERROR, L"Not Enough Information for calling Upload");
        return nullptr;
    }
    FreeJobs();
    JobNode* node = CreateJobNode(nullptr, JOB_PHASE_POST);
    ReplaceJobs(node);
    auto* post = static_cast<CPostReqInfo*>(node->request);
    for (int i = 0; files && i < fileCount; ++i)
        post->AddFilePath(Text(files[i]));
    return post;
}

bool CTransferClient::Upload(const wchar_t* url, const wchar_t* contentType, int parse, const wchar_t** data,
                             int dataCount, const wchar_t** files, int fileCount)
{
    CPostReqInfo* post = PreparePost(url, parse, files, fileCount);
    if (!post)
        return false;
    // Straight from the caller's text: a wide copy would add four bytes a
    // character of a large body to the peak.
    for (int i = 0; data && i < dataCount; ++i)
        post->QueueStream(data[i] ? std::wstring_view(data[i]) : std::wstring_view());
    if (contentType && *contentType)
        post->SetContentType(contentType);
    return StartTransfer(false);
}

bool CTransferClient::UploadUtf8(const wchar_t* url, const wchar_t* contentType, int parse, HAULReadFunc read,
                                 void* context, std::size_t size, const wchar_t** files, int fileCount)
{
    // Read and checked before anything changes: a text cut short or not
    // UTF-8 would reach the server as bytes no reader takes.
    std::string text;
    try {
        text = CPostReqInfo::ReadUtf8Stream(read, context, size);
    } catch (const CHAULException& e) {
        QVN_LOG(ClientLog(), ERROR, L"Upload data: " << e.GetErrorMessage() << L"; nothing is sent");
        return false;
    }
    CPostReqInfo* post = PreparePost(url, parse, files, fileCount);
    if (!post)
        return false;
    post->QueueUtf8Stream(std::move(text));
    if (contentType && *contentType)
        post->SetContentType(contentType);
    return StartTransfer(false);
}

bool CTransferClient::Publish(const wchar_t* url, const wchar_t** names, const wchar_t** files, int count, int parse)
{
    m_prepared = false;
    if (IsOperationRefused())
        return false;
    if (url && *url)
        SetBaseURL(url);
    if (!IsReadyFor(2, true)) {
        QVN_LOG(ClientLog(), ERROR, L"Not Enough Information for calling Publish");
        return false;
    }
    if (parse == 0)
        m_parseResponse = false;
    // The form fields the caller added before belong to this post: the old
    // nodes go without releasing the request.
    JobNode* old;
    {
        std::lock_guard<std::mutex> lock(m_threadLock);
        old = m_jobs;
        m_jobs = nullptr;
    }
    while (old) {
        JobNode* next = old->next;
        delete old;
        old = next;
    }
    JobNode* node = CreateJobNode(nullptr, JOB_PHASE_POST);
    {
        std::lock_guard<std::mutex> lock(m_threadLock);
        m_jobs = node;
    }
    auto* post = static_cast<CPostReqInfo*>(node->request);
    for (int i = 0; files && i < count; ++i)
        post->AddFilePath(Text(files[i]), names ? names[i] : nullptr);
    m_operation = HAUL_OP_PUBLISH;
    return StartTransfer(false);
}

bool CTransferClient::DownloadFiles(const wchar_t** sources, const wchar_t** targets, int count)
{
    m_prepared = false;
    if (IsOperationRefused())
        return false;
    if (!sources) {
        QVN_LOG(ClientLog(), ERROR, L"source  file array for DownloadFiles is NULL\n");
        return false;
    }
    if (!targets) {
        QVN_LOG(ClientLog(), ERROR, L"dstination  file array for DownloadFiles is NULL\n");
        return false;
    }
    m_operation = HAUL_OP_DOWNLOAD;
    try {
        boost::shared_ptr<UTILS::IBaseVarSubstituter> substituter = UTILS::IBaseVarSubstituter::Create();
        auto substitute = [&](const wchar_t* text) {
            std::wstring path = Text(text);
            substituter->SubstituteEnvVars(path);
            substituter->SubstituteFolderVars(path);
            return path;
        };
        std::vector<std::wstring> src, dst;
        for (int i = 0; i < count; ++i)
            src.push_back(substitute(sources[i]));
        for (int i = 0; i < count; ++i)
            dst.push_back(substitute(targets[i]));
        SetDownloadPairs(std::move(src), std::move(dst));
    } catch (...) {
        QVN_LOG(ClientLog(), ERROR, L"exception caught during get the src and dst for the download files");
        return false;
    }
    if (!IsReadyFor(4, true)) {
        QVN_LOG(ClientLog(), ERROR, L"Not Enough Information for calling DownloadFiles");
        return false;
    }
    JobNode* node = new JobNode;
    node->phase = JOB_PHASE_DOWNLOAD;
    ReplaceJobs(node);
    return StartTransfer(false);
}

bool CTransferClient::Cancel()
{
    if (IsServerBusy()) {
        if (std::shared_ptr<CTransferThread> transfer = GetTransferThread())
            transfer->Cancel();
        int op = m_operation;
        while (op != HAUL_OP_NONE && op != HAUL_OP_SHUTDOWN && !m_operation.compare_exchange_weak(op, HAUL_OP_NONE)) {
        }
    } else {
        QVN_LOG(ClientLog(), ERROR, L"There is no task to cancel");
    }
    return true;
}

bool CTransferClient::Shutdown()
{
    QVN_TRACER(ClientLog(), "Shutdown");
    if (m_sync) {
        // Nothing to cancel, but a callback of an earlier asynchronous
        // operation may still run: no state-change thread outlives this.
        {
            std::lock_guard<std::mutex> lock(m_stateLock);
            m_stateThreadsClosed = true;
        }
        JoinStateThreads(true);
        return true;
    }
    if (m_cancelEvent)
        Events().resetEvent(m_cancelEvent);
    m_operation = HAUL_OP_SHUTDOWN;
    if (IsServerBusy() && Cancel()) {
        // The cancel is answered by a cancel status; a scheduled worker that
        // has just ended a pass leaves its loop without one and only reports
        // idle, so either ends this wait.
        if (m_cancelEvent && m_idleEvent)
            Events().WaitForMultipleEvents({m_cancelEvent, m_idleEvent}, 2, false, 20000);
        else if (m_cancelEvent)
            Events().WaitForSingleEvent(m_cancelEvent, 20);
        if (m_cancelEvent && m_cancelEvent->isSignalled())
            QVN_LOG(ClientLog(), DEBUG, L"Transferclient is shut down successfully at first attemp");
        else
            QVN_LOG(ClientLog(), DEBUG, L"Transferclient is not shut down successfully at first attempt");
        std::shared_ptr<CTransferThread> transfer = GetTransferThread();
        if (transfer && Threads().waitOnThreadJoin(transfer.get(), 20))
            QVN_LOG(ClientLog(), DEBUG, L"Transferclient is not shut down successfully");
        else
            QVN_LOG(ClientLog(), DEBUG, L"Transferclient is shut down successfully");
    }
    ClearServerVariables();
    // No state-change thread may outlive the client.
    {
        std::lock_guard<std::mutex> lock(m_stateLock);
        m_stateThreadsClosed = true;
    }
    JoinStateThreads(true);
    return true;
}

bool CTransferClient::SetSyncFlag(int flag)
{
    m_sync = flag != 0;
    return true;
}

bool CTransferClient::RunSync()
{
    // Only what an operation prepared since the last run: after a refused
    // operation the chain may still hold an earlier job.
    if (m_running.exchange(true)) {
        QVN_LOG(ClientLog(), ERROR, L"Server is busy operation is not allowed");
        return false;
    }
    struct CRunning {
        std::atomic<bool>& flag;
        ~CRunning() { flag = false; }
    } running{m_running};
    std::shared_ptr<CTransferThread> transfer = GetTransferThread();
    if (!m_prepared.exchange(false) || !transfer) {
        QVN_LOG(ClientLog(), ERROR, L"RunSync: no transfer was prepared, nothing to run");
        return false;
    }
    transfer->RunSync(false);
    return IsSuccess();
}

bool CTransferClient::SetTargetDir(const wchar_t* key, const wchar_t* folder)
{
    QVN_TRACER(ClientLog(), "SetTargetDir");
    if (!key || !*key) {
        QVN_LOG(ClientLog(), ERROR, L"key for SetTargetDir is empty");
        return false;
    }
    if (!folder || !*folder) {
        QVN_LOG(ClientLog(), ERROR, L"directory for SetTargetDir is empty");
        return false;
    }
    std::lock_guard<std::mutex> lock(m_settingsLock);
    if (!m_targetDirs)
        m_targetDirs = std::make_unique<HAULVariableMap>();
    m_targetDirs->emplace(key, folder);
    return true;
}

void CTransferClient::SetVariableMap(const HAULVariableMap& variables)
{
    std::lock_guard<std::mutex> lock(m_settingsLock);
    if (!m_variables)
        m_variables = std::make_unique<HAULVariableMap>();
    for (const auto& entry : variables)
        (*m_variables)[entry.first] = entry.second;
}

void CTransferClient::GetServerVariableMap(HAULVariableMap* variables)
{
    if (!variables)
        return;
    std::lock_guard<std::mutex> lock(m_settingsLock);
    if (!m_serverVariables)
        return;
    for (const auto& entry : *m_serverVariables)
        variables->emplace(entry.first, entry.second);
}

std::unique_ptr<HAULVariableMap> CTransferClient::CopyVariableMap()
{
    std::lock_guard<std::mutex> lock(m_settingsLock);
    if (!m_variables)
        return nullptr;
    return std::make_unique<HAULVariableMap>(*m_variables);
}

void CTransferClient::ClearServerVariables()
{
    std::lock_guard<std::mutex> lock(m_settingsLock);
    if (m_serverVariables)
        m_serverVariables->clear();
}

void CTransferClient::AddServerVariable(const std::wstring& name, const std::wstring& value)
{
    // The reply handlers run on transfer threads while the caller reads
    // and sets variables: under the settings lock.
    std::lock_guard<std::mutex> lock(m_settingsLock);
    if (!m_serverVariables)
        m_serverVariables = std::make_unique<HAULVariableMap>();
    (*m_serverVariables)[name] = value;
    if (m_variables)
        (*m_variables)[name] = value;
}

void CTransferClient::SetManifestParser(CManifestParser* parser)
{
    m_merge->SetParser(parser);
}

bool CTransferClient::SetAppID(const wchar_t* id)
{
    const std::wstring text = Text(id);
    CHAULProperties::Instance().SetAppID(text);
    UTILS::IProxyHelper::Create()->SetApplicationType(text.c_str());
    return true;
}

bool CTransferClient::SetGlobalDataDir(const wchar_t* folder)
{
    CHAULProperties::Instance().SetGlobalDataDir(Text(folder));
    return true;
}

bool CTransferClient::SetFileMediaType(int type)
{
    CHAULProperties::Instance().SetFileMediaType(type);
    return true;
}

bool CTransferClient::SetBaseURL(const wchar_t* url)
{
    std::lock_guard<std::mutex> lock(m_settingsLock);
    m_baseURL = Text(url);
    return true;
}

std::wstring CTransferClient::GetBaseURL()
{
    std::lock_guard<std::mutex> lock(m_settingsLock);
    return m_baseURL;
}

std::wstring CTransferClient::GetBaseURLFolder()
{
    std::wstring url = GetBaseURL();
    const size_t slash = url.rfind(L'/');
    url = slash == std::wstring::npos ? std::wstring() : url.substr(0, slash + 1);
    const wchar_t* space = L" \t\r\n";
    const size_t first = url.find_first_not_of(space);
    if (first == std::wstring::npos)
        return std::wstring();
    url = url.substr(first, url.find_last_not_of(space) - first + 1);
    m_baseURLFolder = url;
    return url;
}

bool CTransferClient::SetJobType(int type)
{
    if (type < BG_BITS_JOB || type > HTTP_JOB) {
        QVN_LOG(ClientLog(), DEBUG, L"Invalid job type, the JobType won't be set");
        return false;
    }
    m_jobType = type;
    return true;
}

int CTransferClient::ScheduleDownload(int interval, const wchar_t* baseURL, const wchar_t* manifestPath,
                                      const wchar_t* manifestCRC, const wchar_t* newManifestPath,
                                      const wchar_t* stagedName)
{
    QVN_TRACER(ClientLog(), "ScheduleDownload");
    // An update that a dead process left half applied is undone first.
    CApplyJournal::RecoverOnce();
    m_prepared = false;
    // The manifest check.
    if (IsOperationRefused())
        return 0;
    if (baseURL && *baseURL)
        SetBaseURL(baseURL);
    if (manifestPath && *manifestPath)
        m_manifestPath = manifestPath;
    if (manifestCRC && *manifestCRC)
        m_manifestCRC = manifestCRC;
    if (!IsReadyFor(0, true)) {
        QVN_LOG(ClientLog(), ERROR, L"Not Enough Information for calling CheckCRC");
        return 0;
    }
    // The new manifest.
    if (IsOperationRefused())
        return 0;
    if (!newManifestPath)
        m_newManifestPath = m_manifestPath + L"_new";
    else if (*newManifestPath)
        m_newManifestPath = newManifestPath;
    // Its files.
    if (IsOperationRefused())
        return 0;
    if (!IsReadyFor(3, true)) {
        QVN_LOG(ClientLog(), ERROR, L"Not Enough Information for calling BatchDownload");
        return 0;
    }
    if (interval < 0) {
        QVN_LOG(ClientLog(), ERROR, L"a negative schedule interval (" << interval << L") is not allowed");
        return 0;
    }
    m_operation = HAUL_OP_SCHEDULED;
    {
        std::lock_guard<std::mutex> lock(m_settingsLock);
        m_frequency = interval;
        m_interval = interval;
    }
    auto* check = new JobNode;
    check->phase = JOB_PHASE_CHECK;
    check->next = new JobNode;
    check->next->phase = JOB_PHASE_MANIFEST_FILES;
    ReplaceJobs(check);
    bool recover = RecoverAtStart(stagedName);
    // Staged files that cannot be prepared are no update to announce: the
    // schedule starts as without one.
    if (recover && !CreateJobNode(check->next, JOB_PHASE_MANIFEST_FILES)) {
        QVN_LOG(ClientLog(), ERROR, L"the files of the staged update could not be prepared");
        recover = false;
    }
    // The staged files were fetched by an earlier run: their records are the
    // update's, handed over before the transfer thread may prepare the node
    // again.
    if (recover) {
        auto* request = static_cast<CTransferReqInfo*>(check->next->request);
        KeepDownloadedRecords(*request);
        request->Release();
    }
    const bool started = StartTransfer(recover);
    if (recover) {
        QVN_LOG(ClientLog(), INFO, L"HAUL recover the files from staging");
        if (!StartUpdateCycle()) {
            QVN_LOG(ClientLog(), DEBUG, L"couldn't get the lock to do the staging recovery, abort");
            return 0;
        }
        OnStateChange(HAUL_DOWNLOAD_AVAILABLE_SUCCESS, true);
        NotifyTransferIdle(true);
    }
    if (!started)
        return 0;
    return recover ? 3 : 1;
}

bool CTransferClient::RecoverAtStart(const wchar_t* stagedName)
{
    std::lock_guard<std::mutex> lock(m_crcLock);
    if (!GetBaseURL().empty())
        return m_merge->MergeStagedManifest();
    if (stagedName && *stagedName) {
        m_staged = true;
        m_stagedName = stagedName;
    }
    m_staging->RecoverStaging();
    return m_staged;
}

// --- the transfer thread and its intervals ---

bool CTransferClient::StartTransfer(bool recover)
{
    // The old worker is ended here, before this reference goes: otherwise a
    // reference the worker holds itself could be the last one.
    {
        std::shared_ptr<CTransferThread> old;
        {
            std::lock_guard<std::mutex> lock(m_threadLock);
            old = std::move(m_transferThread);
        }
        EndWorker(old);
    }
    {
        // No transfer of this client runs now: older proxy records are unused.
        std::lock_guard<std::mutex> lock(m_settingsLock);
        m_retiredProxyPolicies.clear();
    }
    if (m_idleEvent)
        Events().resetEvent(m_idleEvent);
    auto transfer = std::make_shared<CTransferThread>(L"TransferThread", this, recover);
    const bool initialized = transfer->Initialize();
    {
        std::lock_guard<std::mutex> lock(m_threadLock);
        m_transferThread = transfer;
    }
    if (!initialized)
        return false;
    if (m_sync) {
        QVN_LOG(ClientLog(), DEBUG, L"Synchronous HAUL transfer operation is created");
        m_prepared = true;
        return true;
    }
    if (!Threads().createThread(transfer.get()) || !transfer->isJoinable()) {
        QVN_LOG(ClientLog(), ERROR, L"Transferthread couldn't be started");
        return false;
    }
    return true;
}

void CTransferClient::EndWorker(std::shared_ptr<CTransferThread>& old)
{
    if (!old)
        return;
    // A scheduled worker loops until cancelled; a finished one ignores it.
    old->Cancel();
    if (old->getThreadId() == boost::this_thread::get_id()) {
        std::lock_guard<std::mutex> lock(m_threadLock);
        m_keptTransfers.push_back(std::move(old));
        return;
    }
    old->join(0);
    old.reset();
}

void CTransferClient::WakeTransferThread()
{
    if (std::shared_ptr<CTransferThread> transfer = GetTransferThread())
        transfer->WakeForSchedule();
}

int CTransferClient::SetScheduleDownloadFreq(int ms) { return SetScheduleDownloadFreq(ms, true); }

int CTransferClient::SetScheduleDownloadFreq(int ms, bool wake)
{
    if (ms < 0) {
        QVN_LOG(ClientLog(), ERROR, L"a negative ScheduleDownloadFreq (" << ms << L") is not allowed");
        return 0;
    }
    {
        std::lock_guard<std::mutex> lock(m_settingsLock);
        m_frequency = ms;
        m_interval = ms;
        if (m_maxFrequency < ms)
            m_maxFrequency = TenTimes(ms);
    }
    // A suspended schedule resumes at once.
    if (wake)
        WakeTransferThread();
    return 1;
}

int CTransferClient::SetMaxScheduleDownloadFreq(int ms)
{
    if (ms < 0) {
        QVN_LOG(ClientLog(), ERROR, L"a negative MaxScheduleDownloadFreq (" << ms << L") is not allowed");
        return 0;
    }
    {
        std::lock_guard<std::mutex> lock(m_settingsLock);
        m_maxFrequency = ms;
        if (ms < m_frequency) {
            QVN_LOG(ClientLog(), ERROR,
                    L"MaxScheduleDownloadFreq is smaller than ScheduleDownloadFreq, it is changed to 10 times of "
                    L"ScheduleDownloadFreq");
            m_maxFrequency = TenTimes(m_frequency);
        }
    }
    WakeTransferThread();
    return 1;
}

int CTransferClient::SetTimeOut(int ms)
{
    if (ms <= 0) {
        QVN_LOG(ClientLog(), ERROR, (ms == 0 ? L"zero value for TimeOut is not allowed"
                                             : L"a negative value for TimeOut is not allowed"));
        return 0;
    }
    std::lock_guard<std::mutex> lock(m_settingsLock);
    m_timeOut = ms;
    return 1;
}

int CTransferClient::GetCurrentInterval()
{
    std::lock_guard<std::mutex> lock(m_settingsLock);
    return m_interval;
}

int CTransferClient::GetTimeOutMs()
{
    std::lock_guard<std::mutex> lock(m_settingsLock);
    return m_timeOut;
}

int CTransferClient::GetFrequency()
{
    std::lock_guard<std::mutex> lock(m_settingsLock);
    return m_frequency;
}

void CTransferClient::ResetInterval()
{
    std::lock_guard<std::mutex> lock(m_settingsLock);
    m_interval = m_frequency;
}

void CTransferClient::SetRetryInterval(int64_t ms)
{
    std::lock_guard<std::mutex> lock(m_settingsLock);
    m_interval = static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
}

void CTransferClient::SetBackoffDraw(std::function<int()> draw)
{
    std::lock_guard<std::mutex> lock(m_settingsLock);
    m_backoffDraw = std::move(draw);
}

void CTransferClient::RandomBackoff()
{
    std::unique_lock<std::mutex> lock(m_settingsLock);
    int64_t r;
    if (m_backoffDraw) {
        r = m_backoffDraw() % 100;
    } else {
        lock.unlock();
        std::srand(static_cast<unsigned>(QVN::CQvnTime::GetUTCTime().GetTime_t()));
        r = std::rand() % 100;
        lock.lock();
    }
    r = std::clamp<int64_t>(r, 0, 99);
    // A maximum below the frequency (a schedule set without one) counts as
    // ten times the frequency; the result stays within [frequency, maximum].
    const int64_t frequency = m_frequency;
    int64_t maximum = m_maxFrequency;
    if (maximum < frequency)
        maximum = std::min<int64_t>(frequency * 10, INT_MAX);
    const int64_t interval = frequency + r * (maximum - frequency) / 100;
    m_interval = static_cast<int>(std::clamp(interval, frequency, maximum));
}
