#pragma once
// Inside the background transfer service: the shared core (jobs, their
// saved state, the worker's transfers) and the job objects handed out.
// Every job field is guarded by the core's m_lock; the worker thread drives
// libcurl without holding it and takes it to start, stop and finish
// transfers.
#include "platform/fs/Fd.h"
#include "transfers/bgservice/BgJobStore.h"
#include "transfers/bgservice/BgTransferService.h"

#include <curl/curl.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CBgCore;
struct CBgTransfer;

using BgClock = std::chrono::steady_clock;

class CBgJobImpl : public IBgJob {
public:
    CBgJobImpl(std::weak_ptr<CBgCore> core, CBgJobRecord record);

    HAULJobId GetId() const override { return m_record.m_id; }
    std::wstring GetDisplayName() const override;
    BgJobState GetState() const override;
    BgResult GetError(CBgError& error) const override;
    BgResult GetProgress(CBgProgress& progress) const override;
    BgResult GetTimes(CBgTimes& times) const override;
    std::vector<CBgFile> GetFiles() const override;
    BgResult AddFile(const std::wstring& url, const std::wstring& localPath, const std::wstring& folder) override;
    BgResult Resume() override;
    BgResult Suspend() override;
    BgResult Cancel() override;
    BgResult Complete(BgPlacement placement) override;
    BgResult SetPriority(BgPriority priority) override;
    BgPriority GetPriority() const override;
    BgResult SetNoProgressTimeout(unsigned long seconds) override;
    BgResult SetProxySettings(BgProxyUsage usage, const std::wstring& proxyList,
                              const std::wstring& bypassList) override;
    BgResult SetCredentials(BgAuthTarget target, BgAuthScheme scheme, const std::wstring& user,
                            const std::wstring& password) override;
    BgResult SetNotifyFlags(unsigned flags) override;
    BgResult SetNotifyInterface(std::shared_ptr<IBgJobCallback> callback) override;

    // Called on the worker, outside the core's lock.
    void Notify(bool transferred, const CBgError& error);

    struct CCredential {
        BgAuthScheme m_scheme = BgAuthScheme::Basic;
        std::string m_user;
        std::string m_password;
        bool Empty() const { return m_user.empty(); }
    };

    // Under the core's lock.
    CBgJobRecord m_record;
    CCredential m_server;
    CCredential m_proxy;
    bool m_bActive = false;       // a transfer of the worker runs for it
    bool m_bForgotten = false;    // cancelled or acknowledged
    unsigned long long m_nQueueSeq = 0;
    BgClock::time_point m_retryAt{};
    BgClock::time_point m_lastProgress{};
    unsigned m_nRetries = 0;
    unsigned m_nRestarts = 0; // start-overs in a row (416, or a range that does not fit the .part)

private:
    // Locks the core and runs `op` on this job; Failed when the service ended.
    template <typename Op>
    BgResult Locked(Op op) const;
    void Touch();

    std::weak_ptr<CBgCore> m_core;
    mutable std::mutex m_cbLock;
    std::shared_ptr<IBgJobCallback> m_callback;
    std::atomic<std::thread::id> m_notifyThread{};
};

class CBgCore : public std::enable_shared_from_this<CBgCore> {
public:
    explicit CBgCore(std::string folder);
    ~CBgCore();

    bool Start(std::string& why);
    void Stop();
    void Wake();

    // Under m_lock.
    void SaveLocked(CBgJobImpl& job);
    // The open folder that holds the absolute `target`, reached from
    // `folder` as BgNet::OpenTargetFolder does (with `make`, missing folders
    // are made). Walked once per folder and kept while the worker is busy:
    // a file after the first costs one look at the path's folder, which
    // must still be the one held (a folder removed or swapped for a link
    // meanwhile is walked to again). -1 with the reason in `why`; `leaf`
    // receives the file's name. The descriptor stays the core's.
    int TargetFolderLocked(const std::string& target, const std::string& folder, bool make, std::string& leaf,
                           std::string& why);
    void ForgetFoldersLocked() { m_folders.clear(); }
    void ForgetLocked(CBgJobImpl& job);
    void QueueLocked(CBgJobImpl& job);

    std::mutex m_lock;
    std::string m_folder;
    std::map<std::string, std::shared_ptr<CBgJobImpl>> m_jobs; // by hex id
    unsigned long long m_nSeq = 0;
    // Checked folders by "<allowed folder>\n<folder of the file>" (TargetFolderLocked).
    struct CHeldFolder {
        Platform::CFd m_fd;
        dev_t m_dev = 0;
        ino_t m_ino = 0;
    };
    std::map<std::string, CHeldFolder> m_folders;

private:
    void Run();
    struct CEvent {
        std::shared_ptr<CBgJobImpl> m_job;
        bool m_bTransferred;
        CBgError m_error;
    };
    void FillSlots(std::vector<std::unique_ptr<CBgTransfer>>& active, std::vector<CEvent>& events);
    void DropStopped(std::vector<std::unique_ptr<CBgTransfer>>& active);
    void SyncProgress(std::vector<std::unique_ptr<CBgTransfer>>& active);
    // One transfer's progress (and a new validator) into its job's record,
    // unsaved; true when a save is due.
    bool TakeProgress(CBgTransfer& t);
    std::unique_ptr<CBgTransfer> StartLocked(const std::shared_ptr<CBgJobImpl>& job, std::vector<CEvent>& events);
    bool OpenPart(CBgTransfer& t, const CBgFileState& file, CBgError& error);
    void SetOptions(CBgTransfer& t);
    void Retry(CBgJobImpl& job, CBgError error, std::vector<CEvent>& events);
    void Finish(std::unique_ptr<CBgTransfer> transfer, CURLcode result, std::vector<CEvent>& events);
    void FailLocked(CBgJobImpl& job, CBgError error, std::vector<CEvent>& events);
    void FileDoneLocked(CBgJobImpl& job, std::vector<CEvent>& events);

    CURLM* m_multi = nullptr;
    CURLSH* m_share = nullptr;
    std::thread m_worker;
    std::atomic<bool> m_stop{false};
    // Jobs were queued, stopped or cancelled: the worker looks at its slots.
    std::atomic<bool> m_changed{true};
};

class CBgTransferService : public IBgTransferService {
public:
    explicit CBgTransferService(std::shared_ptr<CBgCore> core) : m_core(std::move(core)) {}
    ~CBgTransferService() override;

    BgResult CreateJob(const std::wstring& displayName, std::shared_ptr<IBgJob>& job) override;
    BgResult GetJob(const HAULJobId& id, std::shared_ptr<IBgJob>& job) override;
    BgResult EnumJobs(std::vector<std::shared_ptr<IBgJob>>& jobs) override;
    std::wstring GetStateFolder() const override;

private:
    std::shared_ptr<CBgCore> m_core;
};

namespace BgNet {
// True for a URL (or "host:port" proxy entry) with a user part.
bool HasUserInfo(const std::wstring& url);
// True when the absolute `path` lies inside `folder` (its own folder when
// empty) with no link among the existing folders between them; else the
// reason in `why`.
bool IsInsideFolder(const std::string& path, std::string folder, std::string& why);
// The same on the text alone (no look at the disk): for a path whose
// folders are reached through descriptors afterwards.
bool IsPlainlyInsideFolder(const std::string& path, std::string folder, std::string& why);
// The open folder that holds the absolute `path`, reached from `folder` (as
// IsInsideFolder takes it) through descriptors: no link below `folder`, and
// above it only links root alone could have placed. With `make`, missing
// folders below `folder` are made (0755). `leaf` receives the file's name;
// invalid with the reason in `why`.
Platform::CFd OpenTargetFolder(const std::string& path, const std::string& folder, bool make, std::string& leaf,
                               std::string& why);
}
