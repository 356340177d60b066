#pragma once
// CTransferClient: one caller's handle on the file request manager. It holds
// the caller's settings, its two callbacks, the current HAUL_STATUS, the job
// chain that its transfer thread runs and the objects that build requests
// and read replies. The flat interface makes one per InitClient.
//
// Threads: the caller's threads call the operations; the transfer thread
// (or the caller inside RunSync) calls CreateJobNode, the interval helpers,
// the update-cycle pair and OnStateChange; state-change threads call
// OnStateChangeClient and the caller's callback. Everything more than one of
// them writes is atomic or guarded by a lock named beside it.
#include "transfers/DownloadedRecords.h"
#include "transfers/HaulmasterApi.h"
#include "transfers/TransferFileInfo.h"
#include "transfers/client/BaseTransferClient.h"
#include "transfers/apply/RollbackGate.h"
#include "transfers/manifest/ManifestMerge.h"
#include "transfers/staging/Staging.h"
#include "transfers/transfer/JobNode.h"
#include "transfers/transfer/TransferHost.h"

#include "portability/BaseThread.h"
#include "portability/Event.h"

#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CRequestInfo;
class CResponseAction;
class CActionCallback;
class CTransferThread;
class CProxyPolicy;
class CTransferReqInfo;
class CBaseTransferMgr;

class CPostReqInfo;

class CTransferClient : public CBaseTransferClient,
                        public ITransferHost,
                        public IManifestHost,
                        public IStagingHost,
                        public IRollbackGate {
public:
    explicit CTransferClient(int id);
    ~CTransferClient() override;
    CTransferClient(const CTransferClient&) = delete;
    CTransferClient& operator=(const CTransferClient&) = delete;

    bool SetCallBackFunc(HAULCallBackFunc callBack) override;
    bool SetPreHeartBeatFunc(HAULPreHeartBeatFunc preHeartBeat) override;
    int QueryStatus() override;
    bool SetProxyPolicy(int useProxy, int flags, const wchar_t* proxyList, const wchar_t* bypassList,
                        const wchar_t* userName, const wchar_t* password, const wchar_t* authType,
                        const wchar_t* domain) override;
    int GetId() override;
    const wchar_t* ConvertStatusEnumToStr(int status) override;
    bool SetCredentials(const wchar_t* userName, const wchar_t* password) override;
    bool SetRequestContext(const wchar_t* context, int requestType) override;
    bool AddRequestContextPair(const wchar_t* name, const wchar_t* value, int requestType) override;
    bool IsServerBusy() override;
    bool IsSuccess() override;
    bool IsOperationRefused() override;
    bool SetStagingDir(const wchar_t* folder) override;
    const wchar_t* GetNewManifestCRC() override;
    bool Upload(const wchar_t* url, const wchar_t* contentType, int parse, const wchar_t** data, int dataCount,
                const wchar_t** files, int fileCount) override;
    bool UploadUtf8(const wchar_t* url, const wchar_t* contentType, int parse, HAULReadFunc read, void* context,
                    std::size_t size, const wchar_t** files, int fileCount) override;
    bool Publish(const wchar_t* url, const wchar_t** names, const wchar_t** files, int count, int parse) override;
    bool Cancel() override;
    int ScheduleDownload(int interval, const wchar_t* baseURL, const wchar_t* manifestPath,
                         const wchar_t* manifestCRC, const wchar_t* newManifestPath,
                         const wchar_t* stagedName) override;
    bool DownloadFiles(const wchar_t** sources, const wchar_t** targets, int count) override;
    bool SetTargetDir(const wchar_t* key, const wchar_t* folder) override;
    bool ApplyUpdate(int apply) override;
    bool EndApplyUpdate(int type) override;
    bool HasBinaryUpdate() override;
    bool Shutdown() override;
    void SetVariableMap(const HAULVariableMap& variables) override;
    void GetServerVariableMap(HAULVariableMap* variables) override;
    void SetManifestParser(CManifestParser* parser) override;
    bool SetSyncFlag(int flag) override;
    bool RunSync() override;
    bool Rollback() override;
    bool IsRollbackAllowed() override;
    bool SetAppID(const wchar_t* id) override;
    bool SetBaseURL(const wchar_t* url) override;
    bool SetFileMediaType(int type) override;
    bool SetJobType(int type) override;
    bool SetGlobalDataDir(const wchar_t* folder) override;
    int SetScheduleDownloadFreq(int ms) override;
    // `wake` false: the transfer thread sees the change when its wait ends.
    int SetScheduleDownloadFreq(int ms, bool wake);
    int SetMaxScheduleDownloadFreq(int ms) override;
    int SetTimeOut(int ms) override;

    // A job event (TRANSFER_FAILED, _SUCCESS, _CANCELLED, _PENDING) of the
    // transfer thread's current job becomes a status; the caller hears of it
    // on a state-change thread.
    bool OnStateChange(int jobEvent) override;
    // Sets a status directly (HAUL_FAILED, HAUL_CANCEL_SUCCESS, 52, 53).
    bool OnStateChange(int status, bool notify) override;
    // On a state-change thread: ends the update cycle, calls the caller.
    virtual bool OnStateChangeClient();
    // The same for the change that came from `transfer`: the job chain is
    // freed only while that thread object is still the client's.
    bool OnStateChangeClient(const std::shared_ptr<CTransferThread>& transfer);

    // When the calling thread is one of this client's state-change threads
    // (a callback uninitialising its own client): no further state-change
    // thread starts, the other ones are joined, and the client deletes
    // itself on this thread once its work is over; true. Else false,
    // nothing done.
    bool DeleteAfterStateThread();

    // --- what the transfer thread and the reply handlers call ---

    // Fills `node` for its phase (a new node when null); null when the
    // preparation fails.
    JobNode* CreateJobNode(JobNode* node, int phase) override;
    // Whether the client holds what an operation of `kind` needs; `dflt`
    // when it does, else false.
    bool IsReadyFor(int kind, bool dflt);
    // Replaces the transfer thread object and starts it unless synchronous.
    bool StartTransfer(bool recover);
    void NotifyTransferIdle(bool idle) override;
    // Takes the update lock for an update cycle; false while one (or a
    // rollback) holds it.
    bool StartUpdateCycle() override;
    bool EndUpdateCycle(bool ignore) override;
    bool EndRollback();
    // Wakes the transfer thread's pass that waits for the update cycle.
    void WakeUpdateCycleWaiter();
    // After a job: whether the walk of the chain goes on.
    bool ConfirmCheckResult() override;
    // Whether a newer manifest found by a check may be fetched (a rollback
    // of the same changes forbids it).
    bool CheckUpdateAllowed();
    // False after a rollback while the server offers the same changes; new
    // changes clear the job log's rollback mark.
    bool CanUpdateAfterRollback() override;
    bool LogTransferHistory();

    // The status a job event of a job of `phase` gives (-1: none), and
    // whether the caller hears of it.
    int StatusFromJobEvent(int jobEvent, int phase, bool& notify);
    // What that status depends on besides the event and the phase.
    struct JobEventContext {
        int operation = HAUL_OP_NONE;
        std::wstring manifestCRC;    // of the current manifest
        std::wstring newManifestCRC; // the server's; empty when ours is current
        bool localFilesChanged = false;
    };
    static int StatusFromJobEvent(int jobEvent, int phase, const JobEventContext& context, bool& notify);

    // Interval helpers, each under m_settingsLock.
    int GetCurrentInterval() override;
    void ResetInterval();
    void SetRetryInterval(int64_t ms);
    void RandomBackoff();
    // The draw of RandomBackoff (0 to 99); null restores rand() seeded with
    // the time. For tests.
    void SetBackoffDraw(std::function<int()> draw);
    int GetTimeOutMs() override;
    int GetFrequency();

    std::wstring GetBaseURL();
    std::wstring GetBaseURLFolder() override;
    std::unique_ptr<HAULVariableMap> CopyVariableMap() override;
    void ClearServerVariables();
    void AddServerVariable(const std::wstring& name, const std::wstring& value);
    bool GetParseResponse() const { return m_parseResponse; }
    int GetOperation() const override { return m_operation; }
    bool IsSync() const override { return m_sync; }
    int GetJobType() const override { return m_jobType; }
    // The current transfer thread object; a state-change thread keeps its
    // own reference, so a new operation may replace it meanwhile.
    std::shared_ptr<CTransferThread> GetTransferThread();
    CActionCallback* GetActionCallback() { return m_actionCallback.get(); }
    // The job callback that judges replies with the upload reply handler: a
    // post's node carries it, so the reply is judged by its own job's
    // handler whatever the client's current thread is by then.
    CActionCallback* GetUploadCallback();
    // The manifest check's job callback (judged by the check-reply handler),
    // and that of the download of a new manifest's files, which checks each
    // finished file against its record's digest.
    CActionCallback* GetCheckCallback();
    CActionCallback* GetManifestFileCallback();
    // The request of a kind / reply handler of a key, made on first use.
    CRequestInfo* GetRequest(int kind);
    CResponseAction* GetResponseAction(int key);
    // Each node's request gets Release; every node is deleted.
    void FreeJobs();
    // A download ended well (or its files wait in staging already): its
    // records become the ones ApplyUpdate applies, replacing any kept
    // before. `request` must be Released before a new download starts.
    void KeepDownloadedRecords(CTransferReqInfo& request);

    // A manifest's file URL the scheduled client may fetch: https, or plain
    // http to the literal loopback address only (what it fetches runs as root).
    static bool IsAllowedManifestUrl(const std::wstring& url);
    // False, with an ERROR naming the first URL refused (its user part left
    // out), when a record that is still to be fetched has a source that is
    // not allowed.
    static bool CheckManifestUrls(const TransferFileMap& files);

    // The manifest loading and merge, and the staging folder, of this client.
    CManifestMerge& Manifests() { return *m_merge; }
    CStaging& Staging() { return *m_staging; }

    // --- what the requests, the transfer thread, the merge and the staging
    // walk read of the client (TransferClient.cpp) ---
    std::wstring ManifestPath() override { return m_manifestPath; }
    std::wstring NewManifestPath() override { return m_newManifestPath; }
    std::wstring StagingDir() override { return m_stagingDir; }
    std::wstring ManifestVersionOr(const std::wstring& dflt) override;
    const HAULVariableMap* TargetDirs() override { return m_targetDirs.get(); }
    bool IsManifestFilesRequest(const CRequestInfo* request) override;
    bool IsStaged() const override { return m_staged; }
    JobNode* Jobs() override { return m_jobs; }
    std::unique_ptr<CBaseTransferMgr> CreateTransferMgr(CRequestInfo* request, int jobType) override;
    bool CopyTargetDirs(std::map<std::wstring, std::wstring>& dirs) override;
    bool IsStagingTrusted() override { return m_staging->IsStagingTrusted(); }
    void StoreManifestCRC(const std::wstring& crc) override { m_manifestCRC = crc; }
    void StoreNewManifestCRC(const std::wstring& crc) override { m_newManifestCRC = crc; }
    std::wstring StagedPackageName() override { return m_stagedName; }
    void SetStagedPackage(const std::wstring& name, const std::wstring& digest) override;
    void ClearStagedPackage() override;

    void SetNewManifestCRC(const std::wstring& crc);
    std::wstring NewManifestCRC() override;
    std::wstring StagedName();
    // The digest of the current manifest the last check sent.
    std::wstring ManifestCRC() { return m_manifestCRC; }
    // The digest of the package waiting in staging (SetStagedPackage).
    std::wstring StagedDigest();

    // The staging folder and the two manifests of the update cycle, as
    // SetStagingDir and ScheduleDownload set them (for a host that applies
    // what another run staged).
    void SetUpdateFiles(const std::wstring& stagingDir, const std::wstring& manifestPath,
                        const std::wstring& newManifestPath);
    // SetTargetDir keeps a key's first folder: the folders set go.
    void ClearTargetDirs();
    // The chain the next run walks; the one before is freed (FreeJobs).
    void ReplaceJobs(JobNode* chain);
    // The source and target pairs an explicit download fetches.
    void SetDownloadPairs(std::vector<std::wstring> sources, std::vector<std::wstring> targets);
    // The operation the next run serves; each public operation sets its own.
    void BeginOperation(int operation) { m_operation = operation; }

private:
    // Steps of Upload before its data: refusals, the URL, a new post job
    // with the files; null when refused (logged).
    CPostReqInfo* PreparePost(const wchar_t* url, int parse, const wchar_t** files, int fileCount);
    struct StateThread {
        boost::shared_ptr<QVN::ThreadMgr::CBaseThread> thread;
        std::shared_ptr<std::atomic<bool>> done;
        // The thread that deletes the client: nobody joins it (it joins the
        // worker and the others in the destructor). m_stateLock
        bool deletesClient = false;
    };
    void StartStateThread();
    void StateThreadBody(std::shared_ptr<CTransferThread> transfer, int status);
    // Joins the state-change threads that have ended (all of them when
    // `all`), never the calling one.
    void JoinStateThreads(bool all);
    bool IsStateThread(boost::thread::id id);
    JobNode* CurrentJob();
    JobNode* PreparePost(JobNode* node);
    JobNode* PrepareDownload(JobNode* node);
    JobNode* PrepareCheck(JobNode* node);
    // ScheduleDownload's choice: whether an update waiting in staging is
    // taken up at once.
    bool RecoverAtStart(const wchar_t* stagedName);
    JobNode* PrepareNewManifestFiles(JobNode* node);
    // Cancels `old` and joins its worker; from that worker itself, keeps the
    // object for the destructor instead (a thread never joins itself).
    void EndWorker(std::shared_ptr<CTransferThread>& old);
    // Wakes the transfer thread's interval wait after a schedule change.
    void WakeTransferThread();
    // The update cycle's steps (client/UpdateCycle.cpp).
    bool ApplyStagedUpdate();
    bool CleanUpStaging();
    CTransferReqInfo* RollbackRequest();
    // A new download starts: the records an earlier one kept are not
    // applied any more.
    void DropDownloadedRecords();

    // What the last download that ended well handed over; null once applied
    // or replaced.
    std::unique_ptr<CDownloadedRecords> m_downloaded; // m_downloadLock
    std::mutex m_downloadLock;
    // --- the client's record ---
    std::wstring m_stagingDir;
    std::wstring m_manifestPath;
    std::wstring m_manifestCRC;
    std::wstring m_newManifestCRC; // m_crcLock
    std::wstring m_baseURL;          // m_settingsLock
    std::wstring m_newManifestPath;
    std::wstring m_userName;
    std::wstring m_password;
    std::unique_ptr<CProxyPolicy> m_proxyPolicy;
    std::atomic<int> m_status{HAUL_UNINITIALIZED};
    int m_id;
    std::atomic<HAULCallBackFunc> m_callBack{nullptr};
    std::atomic<HAULPreHeartBeatFunc> m_preHeartBeat{nullptr};
    boost::shared_ptr<QVN::ThreadMgr::CBaseThread> m_stateThread; // the last one; m_stateLock
    std::map<int, std::unique_ptr<CRequestInfo>> m_requests;
    std::map<int, std::unique_ptr<CResponseAction>> m_responseActions;
    std::unique_ptr<CActionCallback> m_actionCallback;
    JobNode* m_jobs = nullptr;
    // Owned here: StartTransfer makes the thread object, initialises it and
    // only then stores it (under m_threadLock); the thread object does not
    // store itself. Readers take a reference with GetTransferThread.
    std::shared_ptr<CTransferThread> m_transferThread; // m_threadLock
    std::atomic<bool> m_notify{true};
    int m_frequency = 0;     // m_settingsLock
    int m_maxFrequency = 0;  // m_settingsLock
    int m_interval = 0;      // m_settingsLock
    int m_timeOut = 60000;   // m_settingsLock
    std::unique_ptr<HAULVariableMap> m_serverVariables; // m_settingsLock
    std::unique_ptr<HAULVariableMap> m_variables;       // m_settingsLock
    std::vector<std::wstring> m_sources;
    std::vector<std::wstring> m_targets;
    std::unique_ptr<HAULVariableMap> m_targetDirs;
    std::atomic<int> m_operation{HAUL_OP_NONE};
    boost::shared_ptr<QVN::EventMgr::CEvent> m_cancelEvent;
    boost::shared_ptr<QVN::EventMgr::CEvent> m_updateEvent;
    boost::shared_ptr<QVN::EventMgr::CEvent> m_idleEvent;
    std::atomic<bool> m_localFilesChanged{false};
    std::atomic<bool> m_sync{false};
    int m_UpdateRollbackFlag = 0; // m_updateLock
    std::mutex m_updateLock;
    std::wstring m_baseURLFolder;
    std::wstring m_manifestVersion;
    std::mutex m_settingsLock;
    std::atomic<int> m_jobType{BG_BITS_JOB};
    std::atomic<bool> m_parseResponse{true};
    std::atomic<bool> m_staged{false};
    std::wstring m_stagedDigest;
    std::wstring m_stagedName; // m_crcLock where another thread may read it
    // The heartbeat's digest and the staged name are read by the caller and
    // the state-change threads while the worker and the HTTP thread rewrite
    // them. Held over the staging recovery, which rewrites both.
    std::mutex m_crcLock;

    std::mutex m_stateLock;
    std::vector<StateThread> m_stateThreads;
    // Guards m_transferThread and the m_jobs pointer.
    std::mutex m_threadLock;
    std::mutex m_requestLock; // m_requests, m_responseActions
    // A synchronous operation was prepared and RunSync has not run it yet.
    std::atomic<bool> m_prepared{false};
    // The state-change thread that deletes the client (set by
    // DeleteAfterStateThread); no other thread does.
    std::atomic<std::thread::id> m_deleteOnThread{};
    // Set by Shutdown, DeleteAfterStateThread and the destructor: no new
    // state-change thread starts. m_stateLock
    bool m_stateThreadsClosed = false;
    // RunSync walks the chain: every other operation is refused meanwhile.
    std::atomic<bool> m_running{false};
    // Thread objects replaced from their own worker: kept (joined by the
    // destructor) so that the worker never drops the last reference to
    // itself. m_threadLock
    std::vector<std::shared_ptr<CTransferThread>> m_keptTransfers;
    std::unique_ptr<CActionCallback> m_uploadCallback; // m_requestLock
    std::unique_ptr<CActionCallback> m_checkCallback;        // m_requestLock
    std::unique_ptr<CActionCallback> m_manifestFileCallback; // m_requestLock
    std::function<int()> m_backoffDraw;                      // m_settingsLock
    // Proxy records replaced while a transfer may still read them (requests
    // keep a plain pointer); freed when the next operation starts.
    std::vector<std::unique_ptr<CProxyPolicy>> m_retiredProxyPolicies; // m_settingsLock
    std::unique_ptr<CManifestMerge> m_merge;
    std::unique_ptr<CStaging> m_staging;
};
