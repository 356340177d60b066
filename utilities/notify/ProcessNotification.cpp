/*
 * Reports started and ended programs by queueing their names and then calling subscribers, who
 * fetch the names themselves. Main waits on a process watcher, Gather collects further events for
 * a short interval, and Deliver fills the queue and raises the signal. One wake descriptor serves
 * both stop requests and new program filters; m_stop tells them apart. The watcher belongs to
 * Start until the thread is created and to the thread afterwards, so SetProgramFilter just stores
 * the filters and waits for the thread to apply them. m_queueLock guards the name queues and
 * m_filterLock the filters and their counters.
 */
#include "utilities/ProcessNotification.h"

#include "logging/Logger.h"
#include "platform/process/ProcWatcher.h"
#include "platform/process/WakeFd.h"
#include "platform/text/WinError.h"
#include "portability/ThreadUtils.h"

#include <cerrno>
#include <cstdlib>

namespace UTILS {
namespace {

CLogger s_processNotificationLogger("CProcessNotificationImpl");

constexpr int kProcessCancelJoinSeconds = 30;

CProcessNotificationImpl* g_processNotificationAtExit = nullptr;

using Platform::CProcWatcher;

// The three conditions are independent, so one result can produce several records.
void LogWait(const CProcWatcher::Result& r, std::chrono::milliseconds interval)
{
    if (r.ignored)
        QVN_LOG(s_processNotificationLogger, WARN, L"[CProcessNotificationImpl::Main] ignored " << r.ignored
                                    << L" netlink message(s): process events come only from the kernel");
    if (r.eventsLost)
        QVN_LOG(s_processNotificationLogger, WARN, L"[CProcessNotificationImpl::Main] process events were lost; "
                                L"the changes come from a scan of /proc");
    if (r.connectorError)
        QVN_LOG(s_processNotificationLogger, ERROR, L"[CProcessNotificationImpl::Main] reading process events failed; scanning /proc every "
                                     << interval.count() << L" ms from now"
                                     << CLogger::FormatErrorMessageW(Platform::ErrnoToWin32(r.connectorError)));
}

// Each delivery wakes every engine thread, and a busy machine starts
// processes by the dozen a second: what the connector tells within one
// interval of the first event goes out at once, as the once-a-second
// query of the original design did. A scan gathers by itself.
CProcWatcher::Result Gather(CProcWatcher& watcher, int cancelFd, std::chrono::milliseconds interval,
                            std::size_t maxNames, std::vector<std::wstring>& started,
                            std::vector<std::wstring>& ended)
{
    CProcWatcher::Result r;
    // Nothing to gather without a first event, and no need to when the names came from a scan.
    if ((started.empty() && ended.empty()) || !watcher.UsesConnector())
        return r;
    // Fixed at the first event, so a steady stream cannot put delivery off. With a 1000 ms
    // interval, events at 0, 400 and 900 ms go out together.
    const auto deadline = std::chrono::steady_clock::now() + interval;
    // The limit is tested between waits, which ends the gathering early on a burst.
    while (started.size() + ended.size() < maxNames) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        r = watcher.Wait(cancelFd, &started, &ended, left);
        LogWait(r, interval);
        // A timeout, cancel or failure ends the gathering, and so does a loss of the connector.
        // The result goes back to Main, which delivers the names before it acts on the reason.
        if (r.wake != CProcWatcher::Result::Changes || !watcher.UsesConnector())
            break;
    }
    return r;
}

} // namespace

IProcessNotification* IProcessNotification::Create()
{
    return &CBedrockSingleton<CProcessNotificationImpl>::Instance();
}

CProcessNotificationImpl::CProcessNotificationImpl()
    : CProcessNotificationImpl(std::chrono::seconds(1), kMaxQueuedNames)
{
    Start();
    // The process-wide object is never destroyed; its thread must
    // still end before the library's static loggers go and before the
    // logs close. The logging system's exit handler was registered when
    // s_processNotificationLogger was made, so it runs after this one.
    g_processNotificationAtExit = this;
    std::atexit([] { g_processNotificationAtExit->Cancel(); });
}

// Prepares the object without starting a thread; Start does that and may be called again after
// Cancel.
CProcessNotificationImpl::CProcessNotificationImpl(std::chrono::milliseconds interval, std::size_t maxQueued,
                                                   bool useConnector)
    : CBaseThread(L"ProcessNotificationImpl"),
      m_interval(interval),
      m_maxQueued(maxQueued),
      m_useConnector(useConnector),
      m_wake(new Platform::CWakeFd)
{
}

bool CProcessNotificationImpl::Start()
{
    // Held for the whole start, so a simultaneous Cancel waits and then stops the new thread.
    std::lock_guard<std::mutex> lock(m_cancelLock);
    if (m_running.load())
        return true;
    // A thread that has ended is joined at once; one that does not end
    // still uses the watcher, which must not be replaced under it.
    join(kProcessCancelJoinSeconds);
    // The join has a time limit, so the thread may still be there after it.
    if (isJoinable()) {
        QVN_LOG(s_processNotificationLogger, ERROR, L"Process Notification Thread couldn't be started: the last one still runs");
        return false;
    }
    // The cancel of the last stop must not end the new thread; filters set
    // meanwhile are taken here.
    m_wake->Drain();
    // Reset after the join: done earlier, it could hide the stop request from the old thread and
    // keep it running.
    m_stop.store(false);
    // Allows one warning about the missing connector per start, even if filter changes reopen the
    // watcher several times.
    m_warnedNoConnector.store(false);
    Platform::CProcWatcher::Options options;
    options.interval = m_interval;
    options.useConnector = m_useConnector;
    m_watcher.reset(new Platform::CProcWatcher(options));
    {
        std::lock_guard<std::mutex> filterLock(m_filterLock);
        m_watcher->SetFilters(m_createdFilter, m_deletedFilter);
        // Marks these filters as applied, since the watcher already has them. Filters set after
        // this block get a higher number and are taken by the thread.
        m_filterApplied = m_filterSet;
    }
    OpenWatcher();
    // Set before the thread exists, because Main clears it on ending; a later store could mark a
    // finished thread as running.
    m_running.store(true);
    if (!m_wake->Valid() || !CBedrockSingleton<QVN::ThreadMgr::CThreadUtils>::Instance().createThread(this) ||
        !isJoinable()) {
        m_running.store(false);
        QVN_LOG(s_processNotificationLogger, ERROR, L"Process Notification Thread couldn't be started");
        return false;
    }
    return true;
}

void CProcessNotificationImpl::OpenWatcher()
{
    // Called by Start before the thread exists and by the thread itself after that, so the watcher
    // needs no lock.
    const int err = m_watcher->Open();
    // A copy in an atomic, because m_watcher must not be touched from other threads while Main
    // uses it.
    m_usesConnector.store(m_watcher->UsesConnector());
    if (!m_watcher->Watching())
        QVN_LOG(s_processNotificationLogger, DEBUG,
                L"[CProcessNotificationImpl::Start] no program is wanted: not watching");
    else if (m_watcher->UsesConnector())
        QVN_LOG(s_processNotificationLogger, DEBUG,
                L"[CProcessNotificationImpl::Start] listening to the kernel's process events");
    else if (m_useConnector && !m_warnedNoConnector.exchange(true))
        QVN_LOG(s_processNotificationLogger, WARN,
                L"[CProcessNotificationImpl::Start] the kernel's process events cannot be had "
                L"(root only); scanning /proc every "
                    << m_interval.count() << L" ms instead, so a process living less than that " << L"may go unseen."
                    << CLogger::FormatErrorMessageW(Platform::ErrnoToWin32(err)));
}

// Stores the filters, wakes the thread and waits until they are in force, the thread has ended or
// the time limit passes. The caller is not told which of these happened.
void CProcessNotificationImpl::SetProgramFilter(const Platform::CProgramFilter& created,
                                                const Platform::CProgramFilter& deleted)
{
    std::unique_lock<std::mutex> lock(m_filterLock);
    // Unchanged filters cause neither a wake nor a wait.
    if (created == m_createdFilter && deleted == m_deletedFilter)
        return;
    m_createdFilter = created;
    m_deletedFilter = deleted;
    // Numbers this request. If it is 5 and the thread has applied 4, the caller waits for 5 or
    // more, so a newer request 6 that replaces this one also releases it.
    const unsigned long long set = ++m_filterSet;
    // Also while a Start is under way: it may have taken the last filters.
    m_wake->Signal();
    // Its own callbacks cannot wait for the thread that runs them.
    if (!m_running.load() || m_threadId.load() == std::this_thread::get_id())
        return;
    // The wait releases m_filterLock, which ApplyFilters needs in order to copy the filters and
    // record them as applied.
    m_filterTaken.wait_for(lock, std::chrono::seconds(kProcessCancelJoinSeconds),
                           [&] { return m_filterApplied >= set || !m_running.load(); });
}

// Runs on the watcher thread between two waits, when the watcher is not in use.
void CProcessNotificationImpl::ApplyFilters()
{
    Platform::CProgramFilter created, deleted;
    unsigned long long set;
    {
        // Copies under the lock and applies after it, so other threads are not held up while the
        // watcher is reopened.
        std::lock_guard<std::mutex> lock(m_filterLock);
        if (m_filterApplied == m_filterSet)
            return;
        created = m_createdFilter;
        deleted = m_deletedFilter;
        set = m_filterSet;
    }
    const bool wasWanted = m_watcher->Wanted();
    m_watcher->SetFilters(std::move(created), std::move(deleted));
    // Reopens just when watching becomes needed or unneeded; a change from one wanted program to
    // another keeps the present channel.
    if (m_watcher->Wanted() != wasWanted)
        OpenWatcher();
    {
        std::lock_guard<std::mutex> lock(m_filterLock);
        // Records the number that was copied, not the current one: a request that arrived
        // meanwhile remains open, and its own signal brings the thread back here.
        m_filterApplied = set;
    }
    m_filterTaken.notify_all();
}

CProcessNotificationImpl::~CProcessNotificationImpl()
{
    Cancel();
}

bool CProcessNotificationImpl::RegisterCreateNotify(boost::function0<void> callback, const std::wstring& name)
{
    return m_createRegistry.Register(name, m_createSignal, callback);
}

void CProcessNotificationImpl::UnregisterCreateNotify(const std::wstring& name)
{
    m_createRegistry.Unregister(name);
    // With the last subscriber gone nobody fetches the names, and a later subscriber should not be
    // given old ones.
    if (m_createRegistry.Count() == 0) {
        std::lock_guard<std::mutex> lock(m_queueLock);
        m_created.names.clear();
    }
}

bool CProcessNotificationImpl::RegisterDeleteNotify(boost::function0<void> callback, const std::wstring& name)
{
    return m_deleteRegistry.Register(name, m_deleteSignal, callback);
}

void CProcessNotificationImpl::UnregisterDeleteNotify(const std::wstring& name)
{
    m_deleteRegistry.Unregister(name);
    // The same rule as for created processes, applied to the other queue.
    if (m_deleteRegistry.Count() == 0) {
        std::lock_guard<std::mutex> lock(m_queueLock);
        m_deleted.names.clear();
    }
}

void CProcessNotificationImpl::Cancel()
{
    std::lock_guard<std::mutex> lock(m_cancelLock);
    // Set before the signal: a thread woken first could read false, take the wake for a filter
    // change and go back to waiting.
    m_stop.store(true);
    if (m_wake->Valid())
        m_wake->Signal();
    join(kProcessCancelJoinSeconds);
}

// Removes the oldest name. An empty queue gives an empty string at once, without waiting, so a
// subscriber can call until it gets one.
QVN::basic_stringex<wchar_t> CProcessNotificationImpl::Take(CNameQueue& queue)
{
    std::lock_guard<std::mutex> lock(m_queueLock);
    if (queue.names.empty())
        return QVN::basic_stringex<wchar_t>();
    QVN::basic_stringex<wchar_t> name(queue.names.front());
    queue.names.pop_front();
    return name;
}

QVN::basic_stringex<wchar_t> CProcessNotificationImpl::GetCreatedProcessName()
{
    return Take(m_created);
}

QVN::basic_stringex<wchar_t> CProcessNotificationImpl::GetDeletedProcessName()
{
    return Take(m_deleted);
}

// Puts the names into the queue under m_queueLock and then raises the signal once, with the lock
// released.
void CProcessNotificationImpl::Deliver(const std::vector<std::wstring>& names, NotifyRegistry<Signal>& registry,
                                       CNameQueue& queue, Signal& signal, const wchar_t* record)
{
    if (names.empty())
        return;
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        // Tested under the lock that the unregister methods take to clear the queue, so names
        // cannot be left behind after the last subscriber goes.
        if (registry.Count() == 0) {
            queue.names.clear();
            return;
        }
        for (const std::wstring& n : names) {
            // Keeps the newest names: with a limit of 3, a queue of a, b, c that receives d
            // becomes b, c, d.
            if (queue.names.size() >= m_maxQueued) {
                queue.names.pop_front();
                if (!queue.overflowLogged)
                    QVN_LOG(s_processNotificationLogger, WARN, L"[CProcessNotificationImpl::Main] process names are not taken; "
                                            L"dropping the oldest beyond " << m_maxQueued);
                queue.overflowLogged = true;
            }
            queue.names.push_back(n);
        }
        // The warning is armed again once the queue is below half its limit, under 50 for a limit
        // of 100, so a queue hovering at the limit does not log for each name.
        if (queue.names.size() < m_maxQueued / 2)
            queue.overflowLogged = false;
    }
    // Once for all the names: a subscriber takes every queued name in its call.
    QVN_LOG(s_processNotificationLogger, DEBUG, record);
    // Subscribers fetch names through Take, which locks m_queueLock; calling them with it held
    // would deadlock.
    try {
        signal();
    } catch (const std::exception& e) {
        QVN_LOG(s_processNotificationLogger, ERROR, L"[CProcessNotificationImpl::Main] a subscriber failed: " << e.what());
    } catch (...) {
        QVN_LOG(s_processNotificationLogger, ERROR, L"[CProcessNotificationImpl::Main] a subscriber failed");
    }
}

void CProcessNotificationImpl::Main()
{
    struct CEnded {
        CProcessNotificationImpl& self;
        ~CEnded()
        {
            {
                // Cleared under m_filterLock, so a SetProgramFilter call cannot test the old value
                // and then fall asleep after the notification has gone out.
                std::lock_guard<std::mutex> lock(self.m_filterLock);
                self.m_running.store(false);
            }
            self.m_filterTaken.notify_all();
        }
    } endedGuard{*this};
    // Lets SetProgramFilter recognise a call from a subscriber on this thread, which would
    // otherwise wait for itself.
    m_threadId.store(std::this_thread::get_id());
    QVN_LOG(s_processNotificationLogger, INFO, L"Entered CProcessNotificationImpl::Main");
    std::vector<std::wstring> started, ended;
    for (;;) {
        started.clear();
        ended.clear();
        CProcWatcher::Result r = m_watcher->Wait(m_wake->Fd(), &started, &ended);
        LogWait(r, m_interval);
        // Keeps the published mode in step once the watcher has gone over to scanning.
        if (r.connectorError)
            m_usesConnector.store(false);
        if (r.wake == CProcWatcher::Result::Changes)
            r = Gather(*m_watcher, m_wake->Fd(), m_interval, m_maxQueued, started, ended);
        // Delivered before the wake reason is examined, so names that arrive along with a cancel
        // or a failure still go out. Starts are announced before ends.
        Deliver(started, m_createRegistry, m_created, m_createSignal,
                L"[CProcessNotificationImpl::Main] received process created event");
        Deliver(ended, m_deleteRegistry, m_deleted, m_deleteSignal,
                L"[CProcessNotificationImpl::Main] received process delete event");
        if (r.wake == CProcWatcher::Result::Cancelled) {
            // Emptied before the flags are read: a later request wakes the next wait.
            m_wake->Drain();
            if (m_stop.load()) {
                QVN_LOG(s_processNotificationLogger, DEBUG, L"[CProcessNotificationImpl::Main] received cancel event");
                break;
            }
            // The wake was no stop request, so it can concern new filters; if there are none, this
            // returns without effect.
            ApplyFilters();
            continue;
        }
        // Ends the thread; the guard then clears m_running, and Start can create a new one.
        if (r.wake == CProcWatcher::Result::Failed) {
            QVN_LOG(s_processNotificationLogger, ERROR, L"WaitForMultipleObjects returned " << r.waitError);
            break;
        }
    }
    m_threadId.store(std::thread::id());
    QVN_LOG(s_processNotificationLogger, INFO, L"Exiting CProcessNotificationImpl::Main");
}

} // namespace UTILS
