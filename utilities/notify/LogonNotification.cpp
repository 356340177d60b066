/*
 * Turns changes in the set of logind sessions into log-on (true) and log-off (false) calls to
 * subscribers. One watcher thread polls the session source, compares each new list with the last
 * one and hands the differences to OnLogon. A log-off goes out at once, while a log-on must first
 * pass the check; if it fails, the log-on is queued in the watcher and tried again later through
 * Recheck. m_lock guards the check, the interval and the watcher pointer, and m_pendingLock guards
 * the queue; where both are held, m_lock is taken first. The watcher must be joined with m_lock
 * released.
 */
#include "utilities/LogonNotification.h"

#include "logging/Logger.h"
#include "platform/session/InteractiveUser.h"
#include "platform/session/LogonSession.h"
#include "portability/BaseThread.h"
#include "portability/ThreadUtils.h"
#include "platform/process/WakeFd.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <poll.h>
#include <systemd/sd-login.h>
#include <vector>

namespace UTILS {
namespace {

CLogger s_logonNotificationLogger("CLogonNotificationImpl");

constexpr int kCancelJoinSeconds = 30;
using Clock = std::chrono::steady_clock;

// The subscribers act for the interactive user: a log-on counts once that
// user can be resolved.
bool InteractiveUserReachable()
{
    Platform::InteractiveUser user;
    // A user that resolves but carries uid -1, the customary "no uid" value, counts as not
    // reachable.
    return Platform::GetInteractiveUser(user) && user.uid != static_cast<uid_t>(-1);
}

// Owns the monitor passed to it and releases it on destruction.
class CLogindSessionSource : public ISessionSource {
public:
    explicit CLogindSessionSource(sd_login_monitor* monitor) : m_monitor(monitor) {}
    ~CLogindSessionSource() override { sd_login_monitor_unref(m_monitor); }

    int Fd() override { return sd_login_monitor_get_fd(m_monitor); }
    // Resets the wake-up state of the monitor; without this its descriptor would stay readable and
    // the poll in Main would spin.
    void Flush() override { sd_login_monitor_flush(m_monitor); }

    // On failure ids is left as it was; on success its former content is replaced.
    bool Sessions(std::set<std::string>& ids) override
    {
        char** list = nullptr;
        const int n = sd_get_sessions(&list);
        if (n < 0)
            return false;
        ids.clear();
        for (int i = 0; i < n && list; ++i) {
            char* state = nullptr;
            // Greeters, lock screens and background sessions are nobody's log-on.
            if (Platform::IsLogonSession(list[i]) && sd_session_get_state(list[i], &state) >= 0 &&
                std::string(state) != "closing")
                ids.insert(list[i]);
            // Still null when the session was filtered out before its state was read, which free
            // accepts.
            std::free(state);
            std::free(list[i]);
        }
        std::free(list);
        return true;
    }

private:
    sd_login_monitor* m_monitor;
};

} // namespace

ISessionSource::~ISessionSource() = default;

std::unique_ptr<ISessionSource> ISessionSource::CreateLogind()
{
    sd_login_monitor* monitor = nullptr;
    const int r = sd_login_monitor_new("session", &monitor);
    if (r < 0) {
        // sd-login returns errors as negative errno values, so -2 is stored as errno 2.
        errno = -r;
        return nullptr;
    }
    return std::unique_ptr<ISessionSource>(new CLogindSessionSource(monitor));
}

// The thread that watches the sessions and runs the re-checks of log-ons
// that could not be passed on yet.
class CSessionWatcher : public QVN::ThreadMgr::CBaseThread {
public:
    CSessionWatcher(CLogonNotificationImpl& owner, CLogonNotificationImpl::SourceFactory factory)
        : CBaseThread(L"LogonNotificationImpl"), m_owner(owner), m_factory(std::move(factory))
    {
        // Both wake descriptors must be usable before the thread starts, because Main polls them
        // from its first pass. A failure is logged and leaves an object without a running thread.
        if (!m_cancel.Valid() || !m_wake.Valid() ||
            !CBedrockSingleton<QVN::ThreadMgr::CThreadUtils>::Instance().createThread(this) || !isJoinable())
            QVN_LOG(s_logonNotificationLogger, ERROR, L"Logon Notification Thread couldn't be started");
    }

    // Stops the thread here, while the members that Main uses still exist.
    ~CSessionWatcher() { Stop(); }

    void Stop()
    {
        // Signalled before the join, since Main may be sleeping with no time limit.
        m_cancel.Signal();
        join(kCancelJoinSeconds);
    }

    // OnLogon calls this with m_lock held, so nothing that runs under m_pendingLock may take
    // m_lock.
    void AddPending(std::chrono::milliseconds retryInterval)
    {
        std::lock_guard<std::mutex> lock(m_pendingLock);
        m_pending.push_back(Pending{Clock::now() + retryInterval, 0});
        // Main worked out its poll timeout before this entry existed; the wake makes it compute a
        // new one.
        m_wake.Signal();
    }

    // Each pass opens the source if it is missing and due, sleeps until something happens, and
    // then handles cancel, session changes and due re-checks in that order.
    void Main() override
    {
        std::unique_ptr<ISessionSource> source;
        std::set<std::string> known;
        std::chrono::milliseconds pause(1000);
        Clock::time_point nextOpen = Clock::now();
        for (;;) {
            if (!source && Clock::now() >= nextOpen) {
                source = m_factory ? m_factory() : nullptr;
                // The sessions found on opening become the baseline and cause no notification.
                // CreateLogind makes the monitor before this list is read, so a change that comes
                // after the reading still wakes the poll.
                if (source && source->Sessions(known)) {
                    pause = std::chrono::milliseconds(1000);
                } else {
                    QVN_LOG(s_logonNotificationLogger, DEBUG, L"[Thread:LogonNotificationImpl] the sessions cannot be watched now");
                    source.reset();
                    nextOpen = Clock::now() + pause;
                    // The delay before the next attempt grows as 1, 2, 4, 8, 16, 32 and then 60
                    // seconds; a successful opening sets it back to 1.
                    pause = std::min(pause * 2, std::chrono::milliseconds(60000));
                }
            }
            // poll skips a negative descriptor, so a missing source needs no separate array.
            pollfd fds[3] = {{m_cancel.Fd(), POLLIN, 0}, {m_wake.Fd(), POLLIN, 0}, {source ? source->Fd() : -1, POLLIN, 0}};
            // With a source open, just the pending re-checks limit the sleep; without one, the
            // next opening attempt does too.
            const int rc = ::poll(fds, 3, Timeout(source ? Clock::time_point::max() : nextOpen));
            // An interrupted wait goes on below: the tests for rc > 0 skip the descriptors, and
            // the re-checks still run.
            if (rc < 0 && errno != EINTR) {
                QVN_LOG(s_logonNotificationLogger, ERROR, L"[Thread:LogonNotificationImpl] wait failed, errno " << errno);
                return;
            }
            if (rc > 0 && fds[0].revents)
                return;
            if (rc > 0 && fds[1].revents)
                m_wake.Drain();
            // nextOpen already lies in the past here, so a source that failed is reopened on the
            // next pass without a pause.
            if (rc > 0 && fds[2].revents && source && !Changed(*source, known))
                source.reset();
            RunDueRechecks();
        }
    }

private:
    // One log-on waiting for its next check, with its own count of failed re-checks.
    struct Pending {
        Clock::time_point due;
        unsigned failures;
    };

    // Milliseconds until the earliest of `until` and the next re-check; -1 for none.
    int Timeout(Clock::time_point until)
    {
        std::lock_guard<std::mutex> lock(m_pendingLock);
        for (const Pending& p : m_pending)
            until = std::min(until, p.due);
        if (until == Clock::time_point::max())
            return -1;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        // The cast cuts fractions off, so 0.4 ms left would give 0 and a busy loop; adding 1 makes
        // it 1 ms. A time 5 ms past gives -4 and is raised to 0. The upper bound just causes an
        // early wake, after which the timeout is computed anew.
        return static_cast<int>(std::clamp<long long>(ms + 1, 0, 60000));
    }

    // Passes on the sessions that opened and closed; false when the source failed.
    bool Changed(ISessionSource& source, std::set<std::string>& known)
    {
        // Flushed before the list is read: a change in between is in the list or wakes the next
        // poll, whereas the reverse order could lose it.
        source.Flush();
        std::set<std::string> now;
        if (!source.Sessions(now))
            return false;
        std::vector<std::string> opened, closed;
        // Both sets are sorted, as set_difference requires. With known {1,2} and now {2,3}, opened
        // is {3} and closed is {1}.
        std::set_difference(now.begin(), now.end(), known.begin(), known.end(), std::back_inserter(opened));
        std::set_difference(known.begin(), known.end(), now.begin(), now.end(), std::back_inserter(closed));
        known.swap(now);
        // Subscribers get no session id, just one call per session, with the log-offs ahead of the
        // log-ons.
        for (std::size_t i = 0; i < closed.size(); ++i)
            m_owner.OnLogon(false);
        for (std::size_t i = 0; i < opened.size(); ++i)
            m_owner.OnLogon(true);
        return true;
    }

    void RunDueRechecks()
    {
        std::vector<Pending> due;
        {
            std::lock_guard<std::mutex> lock(m_pendingLock);
            const Clock::time_point now = Clock::now();
            // Moves the entries that are not yet due to the front, so the due ones form one tail
            // that can be copied and erased.
            auto split = std::partition(m_pending.begin(), m_pending.end(),
                                        [now](const Pending& p) { return p.due > now; });
            due.assign(split, m_pending.end());
            m_pending.erase(split, m_pending.end());
        }
        // Runs with m_pendingLock released: Recheck takes m_lock, and OnLogon takes the two locks
        // in the opposite order, which could deadlock.
        for (Pending& p : due) {
            std::chrono::milliseconds retryInterval;
            if (m_owner.Recheck(p.failures, retryInterval))
                continue;
            std::lock_guard<std::mutex> lock(m_pendingLock);
            // Counted from the end of the check, so a slow check does not make its next try due at
            // once.
            p.due = Clock::now() + retryInterval;
            m_pending.push_back(p);
        }
    }

    CLogonNotificationImpl& m_owner;
    CLogonNotificationImpl::SourceFactory m_factory;
    Platform::CWakeFd m_cancel;
    Platform::CWakeFd m_wake;
    std::mutex m_pendingLock;
    std::vector<Pending> m_pending;
};

namespace {
// A plain pointer, because atexit accepts just a function without captures.
CLogonNotificationImpl* g_logonNotificationAtExit = nullptr;
} // namespace

ILogonNotification* ILogonNotification::Create()
{
    return &CBedrockSingleton<CLogonNotificationImpl>::Instance();
}

CLogonNotificationImpl::CLogonNotificationImpl()
    : m_check(&InteractiveUserReachable), m_retryInterval(std::chrono::seconds(10))
{
    // The thread starts here, after the member initialisers have set the check and the interval it
    // reads.
    m_watcher.reset(new CSessionWatcher(*this, &ISessionSource::CreateLogind));
    // The process-wide object is never destroyed; its watcher thread must
    // still end before the library's static loggers go and before the
    // logs close. The logging system's exit handler was registered when
    // s_logonNotificationLogger was made, so it runs after this one.
    g_logonNotificationAtExit = this;
    std::atexit([] { g_logonNotificationAtExit->StopWatching(); });
}

CLogonNotificationImpl::~CLogonNotificationImpl()
{
    StopWatching();
}

bool CLogonNotificationImpl::RegisterLogonNotify(boost::function1<void, void*> callback, const std::wstring& name)
{
    return m_registry.Register(name, m_signal, callback);
}

void CLogonNotificationImpl::UnregisterLogonNotify(const std::wstring& name)
{
    m_registry.Unregister(name);
}

void CLogonNotificationImpl::NotifyLogon(bool logon)
{
    // Subscribers receive the address of this local, which is valid just for the duration of the
    // call.
    bool value = logon;
    try {
        m_signal(&value);
    } catch (const std::exception& e) {
        QVN_LOG(s_logonNotificationLogger, ERROR, L"[CLogonNotificationImpl::NotifyLogon] a subscriber failed: " << e.what());
    } catch (...) {
        QVN_LOG(s_logonNotificationLogger, ERROR, L"[CLogonNotificationImpl::NotifyLogon] a subscriber failed");
    }
}

// Counts failures across log-ons; Recheck ignores the result and decides by the count of the
// single log-on.
bool CLogonNotificationImpl::IncTimerCheckCount()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return ++m_timerCheckCount <= kMaxTimerChecks;
}

CLogonNotificationImpl::LogonCheck CLogonNotificationImpl::CurrentCheck()
{
    // Returns a copy, so that the check itself runs unlocked and may take its time or call back
    // into this object.
    std::lock_guard<std::mutex> lock(m_lock);
    return m_check;
}

void CLogonNotificationImpl::OnLogon(bool logon)
{
    if (!logon) {
        NotifyLogon(false);
        return;
    }
    QVN_LOG(s_logonNotificationLogger, DEBUG, L"Received Logon Event, check if impersonation is working or not");
    const LogonCheck check = CurrentCheck();
    if (check && check()) {
        NotifyLogon(true);
        return;
    }
    QVN_LOG(s_logonNotificationLogger, DEBUG, L"Logon: impersonation is not working, start a timer to check later");
    std::lock_guard<std::mutex> lock(m_lock);
    // StopWatching takes the watcher out first, so a log-on that arrives during a stop is not
    // queued.
    if (m_watcher)
        m_watcher->AddPending(m_retryInterval);
}

// True means the entry is finished, either passed on or given up; false asks the watcher to queue
// it again after retryInterval. With a limit of 3, failed re-checks 1 to 3 are queued again and
// the fourth ends the log-on.
bool CLogonNotificationImpl::Recheck(unsigned& failures, std::chrono::milliseconds& retryInterval)
{
    LogonCheck check;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        check = m_check;
        retryInterval = m_retryInterval;
    }
    if (check && check()) {
        QVN_LOG(s_logonNotificationLogger, DEBUG, L"Logon: impersonation is working now");
        NotifyLogon(true);
        return true;
    }
    IncTimerCheckCount();
    // Counted per log-on: an earlier log-on's failures do not shorten this one's wait.
    if (++failures <= kMaxTimerChecks) {
        QVN_LOG(s_logonNotificationLogger, DEBUG, L"Logon: impersonation is not working, start a timer again to check later");
        return false;
    }
    QVN_LOG(s_logonNotificationLogger, DEBUG, L"Logon: impersonation is not working after max retries of timer");
    return true;
}

void CLogonNotificationImpl::WatchSessions(SourceFactory factory)
{
    StopWatching();
    std::lock_guard<std::mutex> lock(m_lock);
    // Created under the lock, so a log-on seen at once by the new thread waits in OnLogon until
    // m_watcher is set.
    m_watcher.reset(new CSessionWatcher(*this, std::move(factory)));
}

void CLogonNotificationImpl::SetLogonCheck(LogonCheck check, std::chrono::milliseconds retryInterval)
{
    // Entries already queued keep their due time; the new interval applies from their next
    // failure.
    std::lock_guard<std::mutex> lock(m_lock);
    m_check = std::move(check);
    m_retryInterval = retryInterval;
}

void CLogonNotificationImpl::StopWatching()
{
    std::unique_ptr<CSessionWatcher> old;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Swapping leaves null behind, so a second or simultaneous stop finds nothing to join.
        old.swap(m_watcher);
    }
    // Joined outside the lock: the watcher thread may be in OnLogon.
    old.reset();
}

} // namespace UTILS
