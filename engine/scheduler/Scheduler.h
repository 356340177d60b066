#pragma once
// CScheduler: the engine's child thread that decides when the scripts of
// the stored actions run. It sleeps on one wake event, at most
// ACTION_PLC/SCRIPT_RUN_POLL milliseconds or until its one-shot timer fires,
// reads the flags the manager's signals set, takes the engine messages
// queued for it (events mapped to actions, run-now requests) and makes
// scheduling passes that hand due actions to the script-thread pool.
//
// Created paused: nothing is handed out and no message is taken until the
// first resume signal.
//
// Threads: the handlers run on the threads that fire the signals (through
// a guard the destructor empties first) and only set one flag and wake the
// loop; everything else runs on the scheduler thread. The event queue and
// mapping locks are taken by the scheduler thread only, the mapping lock
// first when both are held.
#include "engine/threads/ThreadMgr.h"
#include "portability/QvnTime.h"

#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace QVN {
namespace EventMgr {
class CBoostTimer;
class CEvent;
} // namespace EventMgr
} // namespace QVN
namespace Vaultrow {
class CEventActionMapping;
class IActionDAO;
class IScriptDAO;
} // namespace Vaultrow
class CMsgBase;
class ISchedulerHost;

class CScheduler : public CSubThread {
public:
    // One event waiting for one action.
    struct EventActionInfo {
        std::wstring eventName;
        std::wstring actionId;
        // The message's parameter document ("Message"/"Param"); empty without parameters.
        std::wstring params;
        // The mapping's event value for REPOSITORY_CHANGE, else empty.
        std::wstring eventValue;
    };
    typedef boost::shared_ptr<EventActionInfo> EventActionInfoPtr;
    // The local time of the scheduler's decisions (due, next, run now).
    using LocalClock = std::function<QVN::CQvnTime()>;
    // The end of a command-line run: a pass found nothing due, nothing
    // running and no action with a future run.
    using EndOfRunHook = std::function<void()>;

    // Shortest wait of the loop: a shorter poll would wait without a limit.
    static constexpr int kMinPollMs = 1000;
    static constexpr int kResumeDelayMs = 50;
    static constexpr int kEventDelayMs = 50;
    static constexpr int kEventsUpdateDelayMs = 30;
    // For a next action due within the current second.
    static constexpr int kDueNowDelayMs = 50;
    // An action whose events were dropped within this time is in a storm
    // (any user can start programs by the thousand): it keeps one queued
    // event, its events run it at most once in this time, and its drops are
    // reported at most this often, with their count.
    static constexpr int kStormSeconds = 60;

    explicit CScheduler(ISchedulerHost* manager);
    ~CScheduler() override;

    int Init() override;
    void Run() override;
    void Done() override;

    bool RegisterForManagerEvents();
    void ProcessMsg(const boost::shared_ptr<CMsgBase>& message);
    void LoadEventMappings();
    // One scheduling pass: 0, or -1003 when the data access layer failed.
    int RunNextScript();
    bool SetTimer(int milliseconds);
    void Wake();

    // Handlers of the manager's signals, the queue's data signal and the timer.
    void OnPause();
    void OnResume();
    void OnEventsUpdate();
    void OnShutdown();
    void OnScriptComplete();
    void OnQueueData();
    void OnTimer(const boost::system::error_code& error);

    void ProcessQueuedEvents();
    // Whether a script of the action holds a non-empty "Event". Pending
    // answers (and "not pending" just written by ScheduleEventAction) are
    // kept in memory (a storm of events would otherwise read
    // every mapped action's scripts per message); they are forgotten when a
    // script completes and when the mappings are reloaded, since only a
    // script run (or a new action definition) clears the value.
    bool IsEventPending(const std::wstring& actionId);
    void ForgetPendingEvents();
    void ScheduleEventAction(const EventActionInfoPtr& info);

    // Read by the pool's PostUpdate on other threads.
    bool IsPaused() const { return m_paused.load(); }
    // Set before the thread starts.
    void SetLocalClock(LocalClock clock);
    void SetEndOfRunHook(EndOfRunHook hook);

    // The queued events, front first (for tests and reports).
    std::vector<EventActionInfoPtr> GetEventQueue();

private:
    struct CTarget;

    QVN::CQvnTime Now();
    std::wstring Name() const;
    // ACTION_PLC/SCRIPT_RUN_POLL in milliseconds, never below kMinPollMs.
    int PollMs();
    void CancelTimer();
    void DrainQueue();
    // DAOs taken when first needed, once for a whole message or walk.
    class CDaos;
    bool IsEventPending(CDaos& daos, const std::wstring& actionId);
    void ScheduleEventAction(const EventActionInfoPtr& info, CDaos& daos);
    // The event named by a message of the event table; false for other messages.
    static bool EventOf(const boost::shared_ptr<CMsgBase>& message, std::wstring& eventName);
    // An urgent event goes first; another is dropped when more than `limit`
    // wait (ACTION_PLC/MAX_EVENT_QUEUE_SIZE, read by the caller outside the lock).
    void QueueEvent(EventActionInfo&& info, const std::wstring& params, bool urgent, int limit);
    void RunNow(const std::wstring& actionId);
    void EndOfRun();
    // The storm's bookkeeping; called with the event queue lock held.
    void Drop(const EventActionInfo& info, const std::wstring& params, int limit, bool queueFull,
              const QVN::CQvnTime& now);
    std::size_t FoldQueued(const std::wstring& actionId);
    bool HasQueued(const std::wstring& actionId) const;
    bool InStorm(const std::wstring& actionId, const QVN::CQvnTime& now) const;
    // In a storm and run from its events within kStormSeconds.
    bool StormHoldsRun(const std::wstring& actionId, const QVN::CQvnTime& now) const;
    void NoteStormRun(const std::wstring& actionId, const QVN::CQvnTime& now);
    // Takes the lock: whether a storm holds back an event's run now (a run
    // it lets go is noted).
    bool StormHolds(const std::wstring& actionId);
    void ReportStorms(const QVN::CQvnTime& now);

    ISchedulerHost* m_manager;
    std::atomic<bool> m_shutdownRequested{false};
    std::atomic<bool> m_paused{true};
    std::atomic<bool> m_pauseRequested{false};
    std::atomic<bool> m_resumeRequested{false};
    std::atomic<bool> m_eventsUpdateRequested{false};
    std::atomic<bool> m_messagePending{false};
    std::atomic<bool> m_scriptCompleted{false};
    std::atomic<bool> m_timerExpired{false};
    // Every handler reaches the scheduler only through this, so a call
    // still running on another thread never meets a deleted one.
    std::shared_ptr<CTarget> m_target;
    std::unique_ptr<QVN::EventMgr::CBoostTimer> m_timer;
    boost::shared_ptr<QVN::EventMgr::CEvent> m_wakeEvent;
    boost::signals2::connection m_queueConnection;
    boost::signals2::connection m_shutdownConnection;
    boost::signals2::connection m_pauseConnection;
    boost::signals2::connection m_resumeConnection;
    boost::signals2::connection m_eventsUpdateConnection;
    boost::signals2::connection m_scriptCompleteConnection;
    std::vector<EventActionInfoPtr> m_eventQueue;
    std::mutex m_eventQueueLock;
    // Actions whose events were dropped, by id; under the event queue lock.
    struct CStorm {
        std::uint64_t unreported = 0;
        QVN::CQvnTime lastDrop;
        QVN::CQvnTime lastReport;
        std::optional<QVN::CQvnTime> lastRun;
    };
    std::map<std::wstring, CStorm> m_storms;
    std::mutex m_mappingLock;
    std::vector<boost::shared_ptr<Vaultrow::CEventActionMapping>> m_mappings;
    // Known pending states by action id; see IsEventPending.
    std::mutex m_pendingLock;
    std::map<std::wstring, bool> m_pending;
    // The poll value last warned about, so a bad value (0 too) warns once.
    std::optional<int> m_pollWarned;

    std::mutex m_hooksLock;
    LocalClock m_clock;
    EndOfRunHook m_endOfRun;
};
