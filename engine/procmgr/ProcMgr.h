#pragma once
// CProcMgr: the engine's manager thread. It owns the scheduler, the router
// and the eight script threads (through its child table), turns the
// system's address, process and logon notifications into engine messages,
// delivers messages to every receiver, carries the signals through which
// the engine's threads pause, resume and wake each other, and handles
// power events.
//
// The receivers' queues are made before their threads start, so nothing
// published at start-up (the start-up message above all) is missed.
#include "engine/folders/EngineFolders.h"
#include "engine/hostlink/HostCallbacks.h"
#include "engine/scheduler/SchedulerHost.h"
#include "engine/threads/ThreadMgr.h"

#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

class CMsgBase;
class CMsgPowerEvent;
class CRouter;
class CScheduler;
class CScriptThread;

class CProcMgr : public CManagerThread, public ISchedulerHost, public IEngineRequests {
public:
    static constexpr unsigned short kChildCapacity = 60;
    static constexpr int kScriptThreads = 8;
    static constexpr int kInitTimeoutMs = 120000;
    static constexpr int kShutdownTimeoutMs = 10000;
    static constexpr int kDefaultSuspendWaitSecs = 3;
    static constexpr int kMaxSuspendWaitSecs = 600;
    // The name each notification knows this manager by.
    static const wchar_t* const kNotifyName;

    // serviceMode: started by the service host (any mode but 1); only then
    // is the logon notification registered.
    explicit CProcMgr(bool serviceMode);

    // On the manager's thread: creates the children, registers the
    // notifications, publishes the start-up message. 0, or 1 when a child
    // cannot be created.
    unsigned short Init() override;

    // --- ISchedulerHost ---
    bool Running() override;
    void FireUpdate() override;
    void FireScriptComplete() override;
    void FireSchedulerPause() override;
    void FireSchedulerResume() override;
    bool SchedulerRunning() override;
    boost::signals2::connection ConnectEvent(int kind, const boost::function<void()>& slot) override;
    void WantProcessEvents(const Platform::CProgramFilter& created, const Platform::CProgramFilter& deleted) override;
    void FireRouterPause();
    void FireRouterResume();

    // --- IEngineRequests ---
    void PublishMsg(const boost::shared_ptr<CMsgBase>& message) override;
    void ProcessPowerEvent(const boost::shared_ptr<CMsgPowerEvent>& message) override;

    // --- notification callbacks ---
    void OnIPAddrChanged();
    void OnProcessCreated();
    void OnProcessDeleted();
    void OnLogon(void* logon);

    bool IsServiceMode() const { return m_serviceMode != 0; }
    // The router, or null (before Init and after Done).
    CRouter* GetRouter();
    CScheduler* GetScheduler();
    // Where the router and the script threads read the agent's folders;
    // set before Start.
    void SetAgentFolders(AgentFoldersSource folders) { m_agentFolders = std::move(folders); }
    // Tests shorten the framework's limits; set before Start.
    void SetTimeouts(int initTimeoutMs, int shutdownTimeoutMs);

protected:
    // Through CKeptThreads::DeleteManager only (see CManagerThread).
    ~CProcMgr() override;
    void Done() override;

    // The children Init creates; tests put their own in place.
    virtual CScheduler* NewScheduler();
    virtual CRouter* NewRouter();
    virtual CScriptThread* NewScriptThread(const std::wstring& name);

private:
    // What the notification threads reach this object through: emptied
    // (waiting for calls in progress) before the object goes.
    struct CGate;

    bool RouterPaused();
    void RegisterNotifications();
    void UnregisterNotifications();
    // The reason stored at the last stop (0 when none), then stored as "0".
    int TakeShutdownReason();
    // SUSPEND_WAIT_TIME_IN_SECS within 0..kMaxSuspendWaitSecs (WARN when not).
    static int SuspendWaitSeconds();
    void WaitForRouterPause(long long waitMs, long long scriptWaitMs);
    // Takes exactly this manager's script threads out of the pool.
    void RemoveScriptThreads();
    // Pushes into a child's queue; false when the engine started to shut down.
    static bool Deliver(CSubThread* child, const boost::shared_ptr<CMsgBase>& message);
    // Process starts and ends: only the scheduler's mappings act on them.
    void PublishToScheduler(const boost::shared_ptr<CMsgBase>& message);

    const int m_serviceMode;
    // Read by publishers on other threads; cleared under m_childrenLock
    // before the children are deleted.
    std::shared_mutex m_childrenLock;
    CScheduler* m_pScheduler = nullptr;
    CRouter* m_pRouter = nullptr;

    boost::signals2::signal<void()> m_schedulerPause;
    boost::signals2::signal<void()> m_schedulerResume;
    boost::signals2::signal<void()> m_routerPause;
    boost::signals2::signal<void()> m_routerResume;
    boost::signals2::signal<void()> m_update;
    boost::signals2::signal<void()> m_scriptComplete;

    std::shared_ptr<CGate> m_gate;
    // The notifications registered, so that exactly those are given back.
    enum : int { kNetworkRegistered = 1, kLogonRegistered = 2, kCreateRegistered = 4, kDeleteRegistered = 8 };
    std::atomic<int> m_registered{0};
    // The process notification's filters: set by this manager until its
    // notifications are given back, when its other users get every program again.
    std::mutex m_filterLock;
    bool m_filterSet = false;
    bool m_filterClosed = false;
    // Added on the manager's thread in Init, taken out in Done.
    std::vector<CScriptThread*> m_scriptThreads;
    AgentFoldersSource m_agentFolders;
};

// How the engine's start makes its process manager; null (the default)
// makes the engine's own. Tests put a manager of their own in place.
using ProcMgrFactory = std::function<CProcMgr*(bool serviceMode)>;
void SetProcMgrFactory(ProcMgrFactory factory);
