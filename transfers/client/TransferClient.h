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
#include "platform/fs/Fd.h"
#include "transfers/HaulmasterApi.h"
#include "transfers/TransferFileInfo.h"
#include "transfers/client/JobNode.h"

#include "portability/BaseThread.h"
#include "portability/Event.h"

#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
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
class CManifestParser;
class CAbstractFile;
class CApplyJournal;
class CTransferReqInfo;

// Operations of m_operation.
constexpr int HAUL_OP_NONE = 0;
constexpr int HAUL_OP_SCHEDULED = 1;
constexpr int HAUL_OP_PUBLISH = 2;
constexpr int HAUL_OP_SHUTDOWN = 3;
constexpr int HAUL_OP_DOWNLOAD = 5;

// Request kinds of m_requests.
constexpr int HAUL_REQ_CHECK = 0;
constexpr int HAUL_REQ_POST = 2;
constexpr int HAUL_REQ_MANIFEST_FILES = 3;
constexpr int HAUL_REQ_DOWNLOAD = 4;

// Job types.
constexpr int BG_BITS_JOB = 1;
constexpr int FG_BITS_JOB = 2;
constexpr int HTTP_JOB = 3;

class CBaseTransferClient {
public:
    virtual ~CBaseTransferClient() = default;
    virtual bool SetCallBackFunc(HAULCallBackFunc callBack) = 0;
    virtual bool SetPreHeartBeatFunc(HAULPreHeartBeatFunc preHeartBeat) = 0;
    virtual int QueryStatus() = 0;
    virtual bool SetProxyPolicy(int useProxy, int flags, const wchar_t* proxyList, const wchar_t* bypassList,
                                const wchar_t* userName, const wchar_t* password, const wchar_t* authType,
                                const wchar_t* domain) = 0;
    virtual int GetId() = 0;
    virtual const wchar_t* ConvertStatusEnumToStr(int status) = 0;
    virtual bool SetCredentials(const wchar_t* userName, const wchar_t* password) = 0;
    virtual bool SetRequestContext(const wchar_t* context, int requestType) = 0;
    virtual bool AddRequestContextPair(const wchar_t* name, const wchar_t* value, int requestType) = 0;
    virtual bool IsServerBusy() = 0;
    virtual bool IsSuccess() = 0;
    virtual bool IsOperationRefused() = 0;
    virtual bool SetStagingDir(const wchar_t* folder) = 0;
    virtual const wchar_t* GetNewManifestCRC() = 0;
    virtual bool Upload(const wchar_t* url, const wchar_t* contentType, int parse, const wchar_t** data,
                        int dataCount, const wchar_t** files, int fileCount) = 0;
    virtual bool Publish(const wchar_t* url, const wchar_t** names, const wchar_t** files, int count,
                         int parse) = 0;
    virtual bool Cancel() = 0;
    virtual int ScheduleDownload(int interval, const wchar_t* baseURL, const wchar_t* manifestPath,
                                 const wchar_t* manifestCRC, const wchar_t* newManifestPath,
                                 const wchar_t* stagedName) = 0;
    virtual bool DownloadFiles(const wchar_t** sources, const wchar_t** targets, int count) = 0;
    virtual bool SetTargetDir(const wchar_t* key, const wchar_t* folder) = 0;
    virtual bool ApplyUpdate(int apply) = 0;
    virtual bool EndApplyUpdate(int type) = 0;
    virtual bool HasBinaryUpdate() = 0;
    virtual bool Shutdown() = 0;
    virtual void SetVariableMap(const HAULVariableMap& variables) = 0;
    virtual void GetServerVariableMap(HAULVariableMap* variables) = 0;
    virtual void SetManifestParser(CManifestParser* parser) = 0;
    virtual bool SetSyncFlag(int flag) = 0;
    virtual bool RunSync() = 0;
    virtual bool Rollback() = 0;
    virtual bool IsRollbackAllowed() = 0;
    virtual bool SetAppID(const wchar_t* id) = 0;
    virtual bool SetBaseURL(const wchar_t* url) = 0;
    virtual bool SetFileMediaType(int type) = 0;
    virtual bool SetJobType(int type) = 0;
    virtual bool SetGlobalDataDir(const wchar_t* folder) = 0;
    virtual int SetScheduleDownloadFreq(int ms) = 0;
    virtual int SetMaxScheduleDownloadFreq(int ms) = 0;
    virtual int SetTimeOut(int ms) = 0;
};

class CTransferClient : public CBaseTransferClient {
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
    int SetMaxScheduleDownloadFreq(int ms) override;
    int SetTimeOut(int ms) override;

    // A job event (TRANSFER_FAILED, _SUCCESS, _CANCELLED, _PENDING) of the
    // transfer thread's current job becomes a status; the caller hears of it
    // on a state-change thread.
    virtual bool OnStateChange(int jobEvent);
    // Sets a status directly (HAUL_FAILED, HAUL_CANCEL_SUCCESS, 52, 53).
    virtual bool OnStateChange(int status, bool notify);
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
    JobNode* CreateJobNode(JobNode* node, int phase);
    // Whether the client holds what an operation of `kind` needs; `dflt`
    // when it does, else false.
    bool IsReadyFor(int kind, bool dflt);
    // Replaces the transfer thread object and starts it unless synchronous.
    bool StartTransfer(bool recover);
    void NotifyTransferIdle(bool idle);
    // Takes the update lock for an update cycle; false while one (or a
    // rollback) holds it.
    bool StartUpdateCycle();
    bool EndUpdateCycle(bool ignore);
    bool EndRollback();
    // After a job: whether the walk of the chain goes on.
    bool ConfirmCheckResult();
    // Whether a newer manifest found by a check may be fetched (a rollback
    // of the same changes forbids it).
    bool CheckUpdateAllowed();
    // False after a rollback while the server offers the same changes; new
    // changes clear the job log's rollback mark.
    bool CanUpdateAfterRollback();
    bool LogTransferHistory();

    // The status a job event of a job of `phase` gives (-1: none), and
    // whether the caller hears of it.
    int StatusFromJobEvent(int jobEvent, int phase, bool& notify);

    // Interval helpers, each under m_settingsLock.
    int GetCurrentInterval();
    void ResetInterval();
    void SetRetryInterval(int64_t ms);
    void RandomBackoff();
    // The draw of RandomBackoff (0 to 99); null restores rand() seeded with
    // the time. For tests.
    void SetBackoffDraw(std::function<int()> draw);
    int GetTimeOutMs();
    int GetFrequency();

    std::wstring GetBaseURL();
    std::wstring GetBaseURLFolder();
    std::unique_ptr<HAULVariableMap> CopyVariableMap();
    void ClearServerVariables();
    void AddServerVariable(const std::wstring& name, const std::wstring& value);
    bool GetParseResponse() const { return m_parseResponse; }
    int GetOperation() const { return m_operation; }
    bool IsSync() const { return m_sync; }
    int GetJobType() const { return m_jobType; }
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

    // --- manifest loading and merge (manifest/ManifestMerge.cpp) ---

    // Parses `file` into a new map (set also when parsing fails) and
    // prepares it; false when the text cannot be parsed or the parser
    // dropped a record.
    bool LoadManifest(const std::shared_ptr<CAbstractFile>& file, std::unique_ptr<TransferFileMap>& map,
                      std::wstring& version, bool& delta);
    bool LoadManifest(const std::shared_ptr<CAbstractFile>& file, std::unique_ptr<TransferFileMap>& map);
    bool LoadManifest(const std::shared_ptr<CAbstractFile>& file, std::unique_ptr<TransferFileMap>& map,
                      bool& delta);
    // Substitutes the client's variables and validates; false for no map.
    bool PrepareManifestFiles(TransferFileMap* map);
    static void FreeFileMap(std::unique_ptr<TransferFileMap>& map);
    // A manifest's file URL the scheduled client may fetch: https, or plain
    // http to the literal loopback address only (what it fetches runs as root).
    static bool IsAllowedManifestUrl(const std::wstring& url);
    // False, with an ERROR naming the first URL refused (its user part left
    // out), when a record that is still to be fetched has a source that is
    // not allowed.
    static bool CheckManifestUrls(const TransferFileMap& files);
    // Whether the update waiting in staging is to be applied; a delta
    // manifest is folded into the current one and written as the new one.
    bool MergeStagedManifest();
    void CopyCurrentManifestToNew();
    // Folds a verified delta into m_manifestFiles and writes the result as
    // the new manifest; false, logged, when that fails.
    bool WriteMergedManifest(TransferFileMap& delta);
    // The current manifest file (in the database when the media type says so).
    std::shared_ptr<CAbstractFile> CurrentManifestFile();

    // --- staging area (staging/) ---

    // Looks for a waiting package; m_staged tells whether one was taken.
    void RecoverStaging();
    void ExtractManifestZip(const std::wstring& name);
    // `packageFd`, when given, is the package already checked and opened:
    // its bytes are unpacked, `path` only names it.
    bool UnzipStaged(const std::wstring& path, int packageFd = -1);
    bool ArchiveStagedFile(const std::wstring& name);
    bool IsStagingConsumed();
    // The staging folder is a real folder of root's that nobody else may
    // write (then made 0700); else ERROR and false.
    bool IsStagingTrusted();
    // The staging folder opened as IsStagingTrusted wants it (invalid when
    // it does not), for work by name in it.
    Platform::CFd OpenTrustedStaging();
    // The package open at `packageFd` (invalid: not opened, a link is not)
    // is a root-owned regular file whose digest matches the new manifest's
    // record when that lists it.
    bool IsPackageTrusted(const std::wstring& name, int packageFd);
    // Drops all but packages and the index; archives the index once every
    // package it lists has left.
    void CleanStaging();
    // The digests the server named for the packages, by normalised staged
    // path. A walk reads them once, at its first package, before it unpacks
    // or cleans anything: each unpacked package brings its own
    // "NewManifest.xml", and a later package is checked against the
    // server's list, never against an earlier one's.
    struct ExpectedDigests {
        bool read = false;
        bool unreadable = false; // the new manifest is there but does not load: nothing is taken
        std::map<std::wstring, std::wstring> byPath;
    };
    // The running walk's digests (RecoverStaging sets it for the walk and
    // clears it when the walk ends); null outside a walk. m_crcLock
    ExpectedDigests* m_walkDigests = nullptr;

    // --- fields (the order and meaning of the client's record) ---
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
    CManifestParser* m_manifestParser = nullptr;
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
    std::unique_ptr<TransferFileMap> m_manifestFiles; // m_settingsLock in ConfirmCheckResult
    std::wstring m_stagedDigest;
    std::wstring m_stagedName; // m_crcLock where another thread may read it
    // The heartbeat's digest and the staged name are read by the caller and
    // the state-change threads while the worker and the HTTP thread rewrite
    // them. Held over the staging recovery, which rewrites both.
    std::mutex m_crcLock;
    void SetNewManifestCRC(const std::wstring& crc);
    std::wstring NewManifestCRC();
    std::wstring StagedName();

private:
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
    bool ArchiveAndUpdate(TransferFileMap& update, TransferFileMap& deleted, CApplyJournal& journal,
                          CTransferReqInfo& request);
    void RestoreAfterFailure(TransferFileMap& update, TransferFileMap& deleted, CApplyJournal& journal,
                             const std::wstring& archiveDir);
    bool CleanUpStaging();
    CTransferReqInfo* RollbackRequest();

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
};
