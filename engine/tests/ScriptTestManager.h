#pragma once
// A manager thread standing in for the process manager in the script and
// scheduler tests: it owns real script threads (and a scheduler) in its
// child table, counts the signals they fire and fires the manager's seven
// signal kinds (the shutdown kind is the manager's own shutdown).
#include "engine/scheduler/Scheduler.h"
#include "engine/scheduler/SchedulerHost.h"
#include "engine/script/ScriptManager.h"
#include "engine/threads/KeptThreads.h"
#include "engine/threads/ThreadMgr.h"
#include "portability/BedrockSingleton.h"
#include "portability/Event.h"
#include "portability/EventUtils.h"

#include <boost/signals2/signal.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace QvTest {

class CScriptTestManager : public CManagerThread, public ISchedulerHost {
public:
    using InitFn = std::function<unsigned short(CScriptTestManager&)>;

    explicit CScriptTestManager(unsigned short capacity, InitFn init = nullptr)
        : CManagerThread(capacity), m_init(std::move(init))
    {
        m_initTimeoutMs = 20000;
        m_shutdownTimeoutMs = 20000;
    }
    unsigned short Init() override { return m_init ? m_init(*this) : 0; }

    bool Running() override { return CManagerThread::Running(); }
    void FireUpdate() override
    {
        Count(m_updates);
        Fire(EVENTS_UPDATE);
    }
    void FireScriptComplete() override
    {
        Count(m_completes);
        Fire(SCRIPT_COMPLETE);
    }
    void FireSchedulerPause() override
    {
        m_schedulerRunning = false;
        Count(m_pauses);
        Fire(SCHEDULER_PAUSE);
    }
    void FireSchedulerResume() override
    {
        m_schedulerRunning = true;
        Count(m_resumes);
        Fire(SCHEDULER_RESUME);
    }
    // With a scheduler, its own paused flag (as the process manager reads it).
    bool SchedulerRunning() override
    {
        if (CScheduler* scheduler = m_scheduler.load())
            return !scheduler->IsPaused();
        return m_schedulerRunning.load();
    }
    void SetScheduler(CScheduler* scheduler) { m_scheduler.store(scheduler); }

    boost::signals2::connection ConnectEvent(int kind, const boost::function<void()>& slot) override
    {
        if (kind == SHUTDOWN)
            return ConnectShutdown(slot);
        if (kind < EVENTS_UPDATE || kind > ROUTER_RESUME)
            return boost::signals2::connection();
        return m_signals[kind].connect(slot);
    }
    // Fires one of kinds 1 to 6 on the calling thread.
    void Fire(int kind)
    {
        if (kind >= EVENTS_UPDATE && kind <= ROUTER_RESUME)
            m_signals[kind]();
    }

    // Waits until at least `n` script completions were fired.
    bool WaitForCompletes(int n, std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, timeout, [&] { return m_completes.load() >= n; });
    }

    std::atomic<int> m_updates{0}, m_completes{0}, m_pauses{0}, m_resumes{0};
    std::atomic<bool> m_schedulerRunning{true};

    // Starts the manager and waits until its children run.
    bool StartAndWait() { return Start() == 1 && WaitToRun(); }
    // Stops it, waits for its end and deletes it (through the kept-threads list).
    static bool StopAndDelete(CScriptTestManager* manager)
    {
        if (manager->InUse())
            manager->Stop();
        const bool ended = CBedrockSingleton<QVN::EventMgr::CEventUtils>::Instance().WaitForSingleEvent(
                               manager->GetDoneEvent(), 30) == QVN::EventMgr::CEvent::EVENT_WAIT_OBJECT_0;
        return CKeptThreads::DeleteManager(manager) && ended;
    }

protected:
    ~CScriptTestManager() override = default;

private:
    void Count(std::atomic<int>& counter)
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            ++counter;
        }
        m_changed.notify_all();
    }

    InitFn m_init;
    boost::signals2::signal<void()> m_signals[ROUTER_RESUME + 1];
    std::atomic<CScheduler*> m_scheduler{nullptr};
    std::mutex m_lock;
    std::condition_variable m_changed;
};

} // namespace QvTest
