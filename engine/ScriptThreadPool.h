#pragma once
// CScriptThreadPool: the process-wide list of the engine's script threads,
// reached through CBedrockSingleton<CScriptThreadPool>::Instance(). The
// scheduler hands it due scripts, the router cancels and resumes scripts
// around an update and asks whether one hangs, the process manager adds the
// threads and publishes messages to them.
//
// The pool refers to the threads without owning them: the process
// manager's child table owns them, and a thread leaves the pool when it is
// destroyed.
#include "engine/RulewrightApi.h"
#include "portability/BedrockSingleton.h"

#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace Vaultrow {
class CScript;
}
class CMsgBase;
class CScriptThread;
class IScriptManager;

class RULEWRIGHT_API CScriptThreadPool {
public:
    using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

    virtual ~CScriptThreadPool();

    void Add(const boost::shared_ptr<CScriptThread>& thread);
    // 0: the first free thread took the script; 1: every thread is busy.
    int Run(const boost::shared_ptr<Vaultrow::CScript>& script);
    // How many threads run a script; each running action's id and a blank
    // are appended to `actions` when it is given.
    int NumberofActiveScripts(std::wstring* actions);
    // Exact comparison of action ids.
    bool isActionRunning(const std::wstring& actionId);
    // Forgets every thread (the threads are not touched).
    void ResetAll();
    // Sleeps until no script runs (woken by each script's end): true when
    // none does within `seconds` (0 or less: the policy
    // UPDATE_PLC/APPLYUPDATE_WAIT_TIME, 60).
    bool WaitForScriptThreads(int seconds);
    // Pauses the scheduler, waits, cancels what still runs, waits again;
    // true (and every Lua context deleted) when all scripts ended.
    bool CancelAllScripts(IScriptManager* manager, int firstWait, int secondWait);
    // After an update: new contexts unless keepContexts, cancel flags
    // cleared, scheduler resumed. False, doing nothing, while the scheduler runs.
    bool PostUpdate(IScriptManager* manager, bool keepContexts);
    void PublishMsgToScripts(const boost::shared_ptr<CMsgBase>& message);
    // A script has run longer than ACTION_PLC/MAX_ALLOWED_ACTION_RUN_IN_MIN
    // minutes (120; a value not above 0 takes 120 too).
    bool isAnyActionsHanging();
    // A script has run longer than `limitSeconds` on the steady clock.
    bool isAnyActionsHanging(std::int64_t limitSeconds);

    // A thread being destroyed, or whose manager ended, leaves the pool.
    RULEWRIGHT_LOCAL void Remove(const CScriptThread* thread);
    // A thread of the pool finished its script: wakes WaitForScriptThreads,
    // and nothing else, when it waits.
    RULEWRIGHT_LOCAL void ScriptEnded();
    // Tests move the hang check's clock.
    RULEWRIGHT_LOCAL void SetSteadyClock(SteadyClock clock);

private:
    friend class CBedrockSingleton<CScriptThreadPool>;
    CScriptThreadPool();
    CScriptThreadPool(const CScriptThreadPool&) = delete;
    CScriptThreadPool& operator=(const CScriptThreadPool&) = delete;

    void ResetScriptContext(bool create);
    void SetCancelScript(bool cancel);
    // The threads, copied under the lock, for visits that must not hold it.
    std::vector<boost::shared_ptr<CScriptThread>> Snapshot();
    // Wakes the callers of WaitForScriptThreads to count again.
    void WakeIdleWaiters();

    boost::recursive_mutex m_lock;
    // Held while contexts are reset outside m_lock; taken before m_lock.
    std::mutex m_resetWalk;
    std::vector<boost::shared_ptr<CScriptThread>> m_threads;
    SteadyClock m_clock;
    // WaitForScriptThreads sleeps here; taken before m_lock. A script's end
    // clears the thread's in-use flag, then reads m_idleWaiters: a waiter
    // counts itself before counting the scripts, so one of the two sees
    // the other (both sequentially consistent) and no end goes unheard.
    std::mutex m_idleLock;
    std::condition_variable m_idleCond;
    std::atomic<int> m_idleWaiters{0};
};
