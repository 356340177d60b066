#pragma once
// A manager thread standing in for the process manager in the script
// tests: it owns real script threads in its child table and counts the
// signals they fire.
#include "engine/script/ScriptManager.h"
#include "engine/threads/KeptThreads.h"
#include "engine/threads/ThreadMgr.h"
#include "portability/BedrockSingleton.h"
#include "portability/Event.h"
#include "portability/EventUtils.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace QvTest {

class CScriptTestManager : public CManagerThread, public IScriptManager {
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
    void FireUpdate() override { Count(m_updates); }
    void FireScriptComplete() override { Count(m_completes); }
    void FireSchedulerPause() override
    {
        m_schedulerRunning = false;
        Count(m_pauses);
    }
    void FireSchedulerResume() override
    {
        m_schedulerRunning = true;
        Count(m_resumes);
    }
    bool SchedulerRunning() override { return m_schedulerRunning.load(); }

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
    std::mutex m_lock;
    std::condition_variable m_changed;
};

} // namespace QvTest
