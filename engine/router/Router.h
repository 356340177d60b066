#pragma once
// The engine's router: turns stored bundles into the actions and scripts
// the scheduler runs, and (as the manager's child thread "Router") carries
// the engine's messages and runs the housekeeping timers. The loading
// operations work before the router thread exists.
#include "engine/folders/EngineFolders.h"
#include "engine/threads/ThreadMgr.h"
#include "platform/process/WakeFd.h"
#include "portability/QvnTime.h"

#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

class CMarkup;
struct PolicyEntry;
namespace Vaultrow {
class CScriptResultQueue;
class CDeviceAttrQueue;
} // namespace Vaultrow
class CMsgBase;
class CMsgBinUpdateAvail;
class CMsgLoadActions;
class CMsgQueue;
class ISchedulerHost;

class CRouter : public CSubThread {
public:
    // A router without a manager: the loading operations only.
    CRouter();
    ~CRouter() override;
    CRouter(const CRouter&) = delete;
    CRouter& operator=(const CRouter&) = delete;

    // --- loading actions from stored bundles (Router.cpp) ---

    // The local time the next runs are computed at (the scheduler's clock).
    using LocalClock = std::function<QVN::CQvnTime()>;
    // A frequency to its next run at `now` (seconds since 1970), as
    // processCrontabEntry gives it: eight fields into `next`.
    using CronEval = std::function<void(const std::wstring& entry, bool allowImmediate, unsigned int& plusFlag,
                                        unsigned int* next, std::int64_t now)>;

    // Loads every action document of the stage; the result of the last
    // document (0 with none), or -1001 when the walk itself failed.
    int LoadActions(const std::wstring& stage);
    // Brings the action and script rows in line with one parsed document:
    // 0, -1002 (the document could not be read), -1003 (the data layer
    // failed) or -1007 (no usable "ID").
    int CreateActionScripts(const std::wstring& fileName, const std::wstring& crc, const std::wstring& storedActionId,
                            CMarkup& doc, const std::wstring& version, const std::wstring& stage);

    // The router's own queue, once its thread has one; null before.
    void SetMessageQueue(CMsgQueue* queue) { m_loadQueue.store(queue); }
    // Set before loading: defaults are the local time and processCrontabEntry.
    void SetLocalClock(LocalClock clock);
    void SetCronEval(CronEval cron);
    // The generator of the temporal delays (seeded once from
    // std::random_device by default).
    void SetDelayGenerator(const std::mt19937& generator) { m_delayGenerator = generator; }

    // --- dead actions and local action files (RouterDeadActions.cpp, RouterFiles.cpp) ---

    // Drops actions whose stored document went or changed, with their
    // scripts, mappings and (unless a same-version copy waits in "staging")
    // repository data; then scripts and mappings of no action. 0 or -1003.
    int RemoveDeadActions();
    // One stored file: 0 (no bytes when none is stored; crc and version then
    // keep what they held) or -1001 when the data layer threw. The bytes
    // carry one zero byte after `length`.
    int ReadSecureFile(const std::wstring& stage, const std::wstring& actionId,
                       const std::wstring& fileName, std::unique_ptr<unsigned char[]>& code,
                       unsigned& length, std::wstring& crc, std::wstring& version);
    // A whole local file plus one zero byte; -1001 when unreadable or empty.
    static int ReadDiskFile(const std::wstring& path, std::unique_ptr<unsigned char[]>& buffer,
                            unsigned& length);
    // A local action document and the scripts it names, stored under "test"
    // with the action id "unknown". 0, -1001 or -1003.
    int LoadActionFromFile(const std::wstring& path);
    // A local script straight into the script row (action name, seq). 0,
    // -1001 or -1003.
    int LoadScriptFromFile(const std::wstring& path, const std::wstring& actionName, int actionSeq);
    // SHA-1 of the UTF-8 bytes as 40 lower-case hex digits; "" for no bytes.
    static std::wstring ComputeDataCrc(const std::string& utf8);
    static std::wstring ComputeDataCrc(const std::wstring& text);
    // Stores "DataCrc" of the text in the map; false for an empty text.
    static bool ComputeDataCrc(const std::wstring& text, std::map<std::wstring, std::wstring>& vars);
    // Splits at the last "\" beyond the first character, else the last "/"
    // beyond it; the folder keeps its separator.
    static void SplitPath(const std::wstring& path, std::wstring& folder, std::wstring& name);

    // --- the router thread and its messages (RouterThread.cpp, RouterMessages.cpp, RouterWatchdogs.cpp) ---

    // The router of a process manager (not owned; the manager's signals and
    // its scheduler's resume). Nothing runs until the manager starts it.
    explicit CRouter(ISchedulerHost* manager);
    // The scheduler whose queue the clock-change check pushes into; the
    // manager sets it after creating both (null: the check logs and skips).
    void SetScheduler(CSubThread* scheduler) { m_scheduler.store(scheduler); }

    // 0 success, 1 failure (queue or manager signals not connected).
    int Init() override;
    // The loop; returns once shutdown was requested.
    void Run() override;
    void Done() override;
    bool RegisterForManagerEvents();
    // One message taken from the router's queue (router thread only).
    void ProcessMsg(const boost::shared_ptr<CMsgBase>& message);
    void Wake();

    // Handlers, on the firing thread: each sets one flag, then wakes the loop.
    void OnPause();
    void OnResume();
    void OnEventsUpdate();
    void OnShutdown();
    void OnQueueData();

    // Watchdogs: purge of the scripts' default download folder (start of
    // Run), the clock-change check (start of Run, then on its cadence) and
    // the hanging-script watchdog (idle passes).
    void PurgeDownloadFolder();
    void CheckActionLastRun();
    void MonitorScriptThreads();

    // The scheduled manifest download. Until it is built, scheduling gives
    // 0 ("library not loaded"), suspending false, and the variable map and
    // the stop do nothing.
    using ScheduleDownloadFn = std::function<int(ISchedulerHost* manager)>;
    using SuspendUpdateFn = std::function<bool()>;
    // Releases the download's client; called once as the router is destroyed.
    using StopDownloadFn = std::function<void()>;
    // Takes the variable map (GetHAULVariableMap) filled just before scheduling.
    using DownloadVariablesFn = std::function<void(const std::map<std::wstring, std::wstring>& vars)>;
    // Set before the thread starts.
    void SetScheduledDownload(ScheduleDownloadFn schedule, SuspendUpdateFn suspend, StopDownloadFn stop = nullptr,
                              DownloadVariablesFn variables = nullptr);
    // What the watchdog calls to have the host stop the engine; the
    // engine's ShutDown by default. Set before the thread starts.
    void SetShutdownRequest(std::function<void()> shutdown);
    // How long one pass waits for a wake-up (6 s); a pass still counts as
    // 6 seconds for the clock-change cadence. Set before the thread starts.
    // Idle passes in which nothing is due are counted without a wake-up.
    void SetPassWait(std::chrono::milliseconds wait) { m_passWait = wait; }
    // Whether the database's folder is watched, so that the "test" stage is
    // reloaded only after the database changed (where it cannot be watched,
    // in every idle pass). Set before the thread starts.
    void SetStageWatch(bool watch) { m_stageWatchWanted = watch; }
    // Where the router reads the agent's folders (the database's folder it
    // watches, the download folder it purges). Set before the thread starts;
    // without one there are no folders.
    void SetAgentFolders(AgentFoldersSource folders) { m_agentFolders = std::move(folders); }
    // Tests: the process-wide pass counters (certificate poll, clock check,
    // trim, watchdog) start again as in a new process.
    static void ResetPassCountersForTests();
    bool IsPaused() const { return m_paused.load(); }
    bool IsUpdateInProgress() const { return m_updateInProgress.load(); }
    void SetUpdateInProgress(bool inProgress) { m_updateInProgress.store(inProgress); }
    // Local time before which the hanging-script watchdog does not look.
    QVN::CQvnTime GetNextMonitorTime() const;
    void SetNextMonitorTime(const QVN::CQvnTime& time);

    // --- identity and policies (RouterIdentity.cpp, RouterPolicies.cpp) ---

    // Reconciles the stored HardwareID with this computer's: a new id
    // empties DeviceID and UserID; missing DeviceID and UserID are made empty.
    void InitHardwareID();
    // ComputerName: the host name up to its first ".".
    void InitComputerName();
    // Refreshes the logged-on user's entries.
    void InitLastLoggedOnUser();
    // The two above, then CUSTOMER_ID and SERVER: made when missing and
    // filled from UPDATE_PLC while empty (a fresh install must reach the
    // server the policies name).
    void InitUserProfileDefaults();
    // An upload may go: SERVER in the map, UserID and DeviceID stored.
    bool PreUploadCheck(const std::map<std::wstring, std::wstring>& vars);
    // Rebuilds the level "Policy": defaults, the install seed, production
    // and test files, then (not at Init) staging files, which alone lead on
    // to the policy-change message and the profile copy.
    void ManagePolicies(bool atInit);
    // One policy file's name and text.
    struct PolicyText {
        std::wstring name;
        std::wstring content;
    };
    // Appends every valid policy file of the stage (files that are empty,
    // lack a CRC or do not parse go to "prod_error"): 0, or -1001 when the
    // data layer threw or could not read the list.
    int LoadPolicies(const std::wstring& stage, std::vector<PolicyText>& texts);
    // One entry per Param with a Name and a Value, of each Policy with a
    // DefName, inside the document's first Policies element.
    static void ParsePolicies(CMarkup& doc, std::vector<std::unique_ptr<PolicyEntry>>& entries);
    // The install seed's text: false, logged, when the file is missing or is
    // not a regular file of root's that only root may read and write.
    static bool ReadInstallSeed(std::wstring& text);
    // CUSTOMER_ID, SERVER and USER_DEF_DATA of UPDATE_PLC, when not empty,
    // into the user profile.
    void CopyPolicyValuesToUserProfile();
    // At start: the seed's CUSTOMER_ID, SERVER and USER_DEF_DATA replace the
    // profile's copies when they differ from those last applied (their
    // digest kept in the profile), logged at INFO. A store without a digest
    // keeps a copy the policy level still gives.
    void ApplyChangedInstallSeed(const std::wstring& seedName,
                                 const std::vector<std::unique_ptr<PolicyEntry>>& seedEntries);
    // Hands changed synchronisation values to the scheduled download after
    // a staging load; without one set (no client loaded) that step fails.
    void SetHaulValueChange(std::function<bool()> update) { m_haulValueChange = std::move(update); }

    // --- uploads of script results and device attributes (RouterUploads.cpp) ---

    // The queued rows of destination "0", one document each, through an
    // upload proxy of type 0. Each stores "DataCrc" in the map. True when
    // the server took them (or the pre-upload check held them back).
    bool UploadActionResult(std::map<std::wstring, std::wstring>& vars);
    bool UploadDeviceAttr(std::map<std::wstring, std::wstring>& vars);
    // Fills "%name%" placeholders from the map, values escaped as XML text.
    static void SubstituteVariables(const std::map<std::wstring, std::wstring>& vars, std::wstring& text);
    // The two documents in UTF-8 (the bytes sent), single-line, without
    // declaration, dated `now` (local time) with the local zone's text.
    static std::string ActionResultDocument(const std::vector<boost::shared_ptr<Vaultrow::CScriptResultQueue>>& rows,
                                            const QVN::CQvnTime& now);
    static std::string DeviceAttrDocument(const std::vector<boost::shared_ptr<Vaultrow::CDeviceAttrQueue>>& rows,
                                          const QVN::CQvnTime& now);

    // --- command-line actions and the report (RouterCmdline.cpp, RouterReport.cpp) ---

    // Each entry of a ";"-separated list, trimmed; empty entries stay (they
    // then fail to read).
    static std::vector<std::wstring> SplitCmdlineList(const std::wstring& list);
    // The run-once action's name: the file name of the list's last entry.
    static std::wstring CmdlineActionName(const std::wstring& scriptList);
    // Stores every listed action document with its scripts under "test",
    // then loads that stage. Always 0.
    int LoadCmdlineActions(const std::wstring& actionList);
    // Every listed script (sequences 1..n, no gaps) under one run-once
    // action. Always 0.
    int CreateCmdlineAction(const std::wstring& scriptList);
    // The run-once action row, due now: 0, or -1003 when the data layer threw.
    int CreateRunOnceAction(const std::wstring& actionName, int scriptCount);

    // The report file's text: declaration, optional style sheet, the
    // repository's report for that UTC time.
    static std::wstring CmdlineReportText(bool showStyleSheet, const QVN::CQvnTime& utcNow);
    // "DD Mon, YYYY" and "HH:MM:SS GMT", month names as the "C" locale has them.
    static std::wstring CmdlineReportDate(const QVN::CQvnTime& utcNow);
    static std::wstring CmdlineReportTime(const QVN::CQvnTime& utcNow);
    // The end of a command-line run (the scheduler's end-of-run hook): writes
    // the report when asked to, then calls `shutDown` when a command-line
    // list was run. True when it called it.
    static bool EndCmdlineRun(const std::function<void()>& shutDown);
    // Replaces the report file at `path` (UTF-8, no byte-order mark): false,
    // logged, when it cannot be written.
    static bool SaveCmdlineReport(const std::wstring& path, bool showStyleSheet, const QVN::CQvnTime& utcNow);

private:
    // --- loading state ---
    struct CLoadDaos;
    struct CActionDoc;
    struct CScriptEntry;
    // LoadActions inside its transaction.
    int LoadStage(const std::wstring& stage);
    int LoadOneDocument(CLoadDaos& daos, const std::wstring& stage, const std::wstring& fileName,
                        const std::wstring& actionId, const unsigned char* content, int size,
                        const std::wstring& crc, const std::wstring& version);
    bool SaveLoadFailure(CLoadDaos& daos, const std::wstring& actionId, const std::wstring& fileName, int code);
    int MoveOrphanScripts(CLoadDaos& daos, const std::wstring& stage);
    int LoadScriptEntry(CActionDoc& action, CScriptEntry& entry, const std::wstring& stage,
                        const std::wstring& storedActionId);
    int WriteAction(CActionDoc& action, const std::wstring& fileName, const std::wstring& crc,
                    const std::wstring& version, const std::wstring& stage);
    QVN::_QvnTM NextRun(const std::wstring& frequency, int temporalDelay);
    QVN::CQvnTime LocalNow() const;

    std::atomic<CMsgQueue*> m_loadQueue{nullptr};
    LocalClock m_localClock;
    CronEval m_cronEval;
    std::mt19937 m_delayGenerator;

    // --- dead actions and files state ---

    // --- router thread state ---
    struct CTarget;
    std::wstring Name() const;
    void RunPass();
    // Waits for a wake-up, a change of the database or the end of the idle
    // passes in which nothing is due; gives how many of those went by.
    long long WaitForPass();
    long long QuietPasses();
    void SkipQuietPasses(long long passes);
    void OpenStageWatch();
    void DrainStageWatch();
    void CloseStageWatch();
    void DrainQueue();
    void IdlePass();
    void TrimWorkingSet();
    void PollCertificate();
    void PollClock();
    int ClockPollSeconds();
    // The watchdog's call counter back to 0 (RouterWatchdogs.cpp).
    static void ResetWatchdogCallsForTests();
    // Calls of MonitorScriptThreads before the next that looks; skipped
    // calls (idle passes not woken for) look once when they passed a look.
    static long long WatchdogCallsUntilLook();
    void SkipWatchdogCalls(long long calls);
    void LookForHangingScripts();
    void ResumeScheduler();
    void EmptyTablesForCmdline();
    // The update messages of a synchronisation (RouterMessages.cpp).
    void PrepareBinaryUpdate(CMsgBinUpdateAvail& message);
    void LoadStagedUpdate(CMsgLoadActions& message);
    void FinishSyncWithoutUpdate();
    void UploadQueued();
    // A policy used as a divisor or limit: its default (WARN) when not above 0.
    int PositivePolicy(const wchar_t* policy, const wchar_t* key, int defaultValue);

    ISchedulerHost* m_manager = nullptr;
    std::atomic<CSubThread*> m_scheduler{nullptr};
    // Written by the handlers on other threads, read by the loop.
    std::atomic<bool> m_shutdownRequested{false};
    std::atomic<bool> m_paused{false};
    std::atomic<bool> m_pauseRequested{false};
    std::atomic<bool> m_resumeRequested{false};
    std::atomic<bool> m_eventsUpdateRequested{false};
    std::atomic<bool> m_messagePending{false};
    std::atomic<bool> m_updateInProgress{false};
    // Every handler reaches the router through this, so a call still
    // running on another thread never meets a deleted router.
    std::shared_ptr<CTarget> m_target;
    // The wake-up of the loop: set by Wake, cleared by the loop before it
    // reads the flags (a manual-reset event with waits finer than a second).
    std::mutex m_wakeLock;
    Platform::CWakeFd m_wakeFd;
    bool m_woken = false;
    // inotify on the database's folder (-1 without); the loop's own.
    int m_stageWatch = -1;
    bool m_stageWatchWanted = true;
    AgentFoldersSource m_agentFolders;
    // The database may have changed since the test stage was last loaded.
    bool m_stageChanged = true;
    boost::signals2::connection m_queueConnection;
    boost::signals2::connection m_shutdownConnection;
    boost::signals2::connection m_pauseConnection;
    boost::signals2::connection m_resumeConnection;
    boost::signals2::connection m_eventsUpdateConnection;
    mutable std::mutex m_monitorLock;
    QVN::CQvnTime m_nextMonitorTime;
    std::chrono::milliseconds m_passWait{6000};
    ScheduleDownloadFn m_scheduleDownload;
    SuspendUpdateFn m_suspendUpdate;
    StopDownloadFn m_stopDownload;
    DownloadVariablesFn m_downloadVariables;
    std::function<void()> m_shutdownRequest;
    // The bad divisor values already warned about (router thread only).
    std::map<std::wstring, int> m_divisorWarned;

    // --- identity and policies state ---
    std::function<bool()> m_haulValueChange;

};
