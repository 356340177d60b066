#include "engine/ScriptThreadPool.h"

#include "dataaccess/Script.h"
#include "engine/Repository2.h"
#include "engine/messages/Messages.h"
#include "engine/messages/MsgQueue.h"
#include "engine/script/ScriptManager.h"
#include "engine/script/ScriptThread.h"
#include "logging/Logger.h"

#include <algorithm>
#include <mutex>
#include <cstdint>

namespace {
CLogger s_scriptThreadPoolLogger("CScriptThreadPool");

std::chrono::steady_clock::time_point SteadyNow() { return std::chrono::steady_clock::now(); }
} // namespace

CScriptThreadPool::CScriptThreadPool() : m_clock(SteadyNow) {}

CScriptThreadPool::~CScriptThreadPool()
{
    try {
        ResetAll();
    } catch (...) {
        QVN_LOG(s_scriptThreadPoolLogger, ERROR, L"[ScriptThreadPool::~ScriptThreadPool] Unknown error while emptying the pool.");
    }
}

void CScriptThreadPool::Add(const boost::shared_ptr<CScriptThread>& thread)
{
    if (!thread) {
        QVN_LOG(s_scriptThreadPoolLogger, ERROR, L"[ScriptThreadPool::Add] NULL thread.");
        return;
    }
    boost::recursive_mutex::scoped_lock lock(m_lock);
    for (const auto& t : m_threads) {
        if (t.get() == thread.get()) {
            // A second entry would count the thread twice.
            QVN_LOG(s_scriptThreadPoolLogger, WARN, L"[ScriptThreadPool::Add] Thread " << thread->GetThreadName()
                                                                       << L" is already in the pool.");
            return;
        }
    }
    thread->m_pool.store(this);
    m_threads.push_back(thread);
}

void CScriptThreadPool::Remove(const CScriptThread* thread)
{
    // A context reset walking a copy of the list must not meet a thread
    // being destroyed.
    std::lock_guard<std::mutex> walk(m_resetWalk);
    boost::recursive_mutex::scoped_lock lock(m_lock);
    const auto removed = [this, thread](const boost::shared_ptr<CScriptThread>& t) {
        if (t.get() != thread)
            return false;
        // Only our own mark: its destructor then has nothing to take out.
        CScriptThreadPool* self = this;
        t->m_pool.compare_exchange_strong(self, nullptr);
        return true;
    };
    m_threads.erase(std::remove_if(m_threads.begin(), m_threads.end(), removed), m_threads.end());
    lock.unlock();
    // A waiter may have counted the thread's script.
    WakeIdleWaiters();
}

void CScriptThreadPool::ScriptEnded()
{
    if (m_idleWaiters.load() > 0)
        WakeIdleWaiters();
}

void CScriptThreadPool::WakeIdleWaiters()
{
    // Passing through the lock orders the change just made against a
    // waiter's count (made under it).
    {
        std::lock_guard<std::mutex> idle(m_idleLock);
    }
    m_idleCond.notify_all();
}

int CScriptThreadPool::Run(const boost::shared_ptr<Vaultrow::CScript>& script)
{
    if (!script) {
        QVN_LOG(s_scriptThreadPoolLogger, ERROR, L"[ScriptThreadPool::Run] NULL script.");
        return 1;
    }
    // Held from the in-use test to the assignment: no thread gets two scripts.
    boost::recursive_mutex::scoped_lock lock(m_lock);
    for (const auto& thread : m_threads) {
        if (!thread->IsInUse() && thread->run(script))
            return 0;
    }
    return 1;
}

int CScriptThreadPool::NumberofActiveScripts(std::wstring* actions)
{
    boost::recursive_mutex::scoped_lock lock(m_lock);
    int count = 0;
    for (const auto& thread : m_threads) {
        if (!thread->IsInUse())
            continue;
        ++count;
        if (actions) {
            if (const boost::shared_ptr<Vaultrow::CScript> script = thread->GetScript()) {
                actions->append(script->GetActionID());
                actions->push_back(L' ');
            }
        }
    }
    return count;
}

bool CScriptThreadPool::isActionRunning(const std::wstring& actionId)
{
    boost::recursive_mutex::scoped_lock lock(m_lock);
    for (const auto& thread : m_threads) {
        if (!thread->IsInUse())
            continue;
        const boost::shared_ptr<Vaultrow::CScript> script = thread->GetScript();
        if (script && static_cast<const std::wstring&>(script->GetActionID()) == actionId)
            return true;
    }
    return false;
}

void CScriptThreadPool::ResetAll()
{
    boost::recursive_mutex::scoped_lock lock(m_lock);
    for (const auto& thread : m_threads) {
        // Only our own mark: a thread added to another pool keeps that one.
        CScriptThreadPool* self = this;
        thread->m_pool.compare_exchange_strong(self, nullptr);
    }
    m_threads.clear();
    lock.unlock();
    WakeIdleWaiters();
}

bool CScriptThreadPool::WaitForScriptThreads(int seconds)
{
    if (NumberofActiveScripts(nullptr) == 0)
        return true;
    if (seconds <= 0)
        CBedrockSingleton<CRepository2>::Instance().GetPolicy(L"UPDATE_PLC", L"APPLYUPDATE_WAIT_TIME", 60, &seconds);
    QVN_LOG(s_scriptThreadPoolLogger, DEBUG, L"[ScriptThreadPool::WaitForScriptThreads] Wait for "
                                 << seconds << L" secs to let script threads to finish");
    if (seconds <= 0)
        return false;
    // Counted in before the first count: see m_idleWaiters.
    m_idleWaiters.fetch_add(1);
    struct CLeave {
        std::atomic<int>& waiters;
        ~CLeave() { waiters.fetch_sub(1); }
    } leave{m_idleWaiters};
    const auto none = [this] { return NumberofActiveScripts(nullptr) == 0; };
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::seconds(seconds);
    std::unique_lock<std::mutex> idle(m_idleLock);
    // In slices of a minute, each ending with a line while scripts still run.
    for (int minute = 1;; ++minute) {
        const auto sliceEnd = std::min(deadline, start + std::chrono::minutes(minute));
        if (m_idleCond.wait_until(idle, sliceEnd, none))
            return true;
        if (sliceEnd >= deadline)
            return false;
        QVN_LOG(s_scriptThreadPoolLogger, DEBUG, L"[ScriptThreadPool::WaitForScriptThreads] Waiting for script threads to finish");
    }
}

bool CScriptThreadPool::CancelAllScripts(IScriptManager* manager, int firstWait, int secondWait)
{
    if (manager && manager->Running())
        manager->FireSchedulerPause();
    if (!WaitForScriptThreads(firstWait)) {
        SetCancelScript(true);
        if (!WaitForScriptThreads(secondWait))
            return false;
    }
    ResetScriptContext(false);
    return true;
}

bool CScriptThreadPool::PostUpdate(IScriptManager* manager, bool keepContexts)
{
    if (manager && manager->SchedulerRunning())
        return false;
    if (!keepContexts)
        ResetScriptContext(true);
    SetCancelScript(false);
    if (manager && manager->Running())
        manager->FireSchedulerResume();
    return true;
}

void CScriptThreadPool::ResetScriptContext(bool create)
{
    // Each thread waits for its running script to end, and a script may take
    // the pool's lock (a repository change callback): visit a copy, unlocked.
    // The search path is not adjusted here: the environment is not changed
    // once threads run.
    // m_resetWalk keeps the copied threads alive (Remove waits for it); no
    // script takes it, so waiting for a run under it cannot deadlock.
    std::lock_guard<std::mutex> walk(m_resetWalk);
    for (const auto& thread : Snapshot())
        thread->ResetScriptContext(create);
}

void CScriptThreadPool::SetCancelScript(bool cancel)
{
    boost::recursive_mutex::scoped_lock lock(m_lock);
    for (const auto& thread : m_threads)
        thread->SetCancelScript(cancel);
}

void CScriptThreadPool::PublishMsgToScripts(const boost::shared_ptr<CMsgBase>& message)
{
    if (!message) {
        QVN_LOG(s_scriptThreadPoolLogger, ERROR, L"[ScriptThreadPool::PublishMsgToScripts] NULL message.");
        return;
    }
    const bool urgent = message->IsUrgent();
    boost::recursive_mutex::scoped_lock lock(m_lock);
    for (const auto& thread : m_threads) {
        CMsgQueue* queue = thread->GetQueue();
        if (!queue)
            continue;
        if (queue->Push(urgent, message) != 0)
            QVN_LOG(s_scriptThreadPoolLogger, ERROR, L"[ScriptThreadPool::PublishMsgToScripts] Failed to queue the message for thread "
                                         << thread->GetThreadName());
    }
}

bool CScriptThreadPool::isAnyActionsHanging()
{
    // Read before the pool's lock: the repository's change callbacks take
    // the pool's lock, so holding it here while waiting for the repository
    // would invert the order.
    constexpr int kDefaultMinutes = 120;
    int limitMinutes = kDefaultMinutes;
    CBedrockSingleton<CRepository2>::Instance().GetPolicy(L"ACTION_PLC", L"MAX_ALLOWED_ACTION_RUN_IN_MIN",
                                                          kDefaultMinutes, &limitMinutes);
    // A limit of 0 or less would count every running script as hung.
    if (limitMinutes <= 0)
        limitMinutes = kDefaultMinutes;
    return isAnyActionsHanging(static_cast<std::int64_t>(limitMinutes) * 60);
}

bool CScriptThreadPool::isAnyActionsHanging(std::int64_t limitSeconds)
{
    boost::recursive_mutex::scoped_lock lock(m_lock);
    const std::chrono::steady_clock::time_point now = m_clock();
    for (const auto& thread : m_threads) {
        if (!thread->IsInUse())
            continue;
        const std::chrono::steady_clock::time_point start = thread->GetStartSteady();
        // Not stamped yet: the assignment is under way, not old.
        if (start.time_since_epoch().count() == 0)
            continue;
        const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
        if (seconds > limitSeconds)
            return true;
    }
    return false;
}

void CScriptThreadPool::SetSteadyClock(SteadyClock clock)
{
    boost::recursive_mutex::scoped_lock lock(m_lock);
    m_clock = clock ? std::move(clock) : SteadyClock(SteadyNow);
}

std::vector<boost::shared_ptr<CScriptThread>> CScriptThreadPool::Snapshot()
{
    boost::recursive_mutex::scoped_lock lock(m_lock);
    return m_threads;
}
