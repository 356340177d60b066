#pragma once
// Tells subscribers that a user has logged on or off. A worker thread
// watches logind's sessions; a new user session is a log-on, a user session
// that ends is a log-off (OnLogon may also be called directly). Before a
// log-on is passed on, the logged-on user must be reachable (the interactive
// user can be resolved); until then it is re-checked every 10 seconds, up to
// 100 times for that log-on. A callback receives a pointer to a bool: true
// for a log-on, false for a log-off, valid only during the call.
#include "portability/BedrockSingleton.h"
#include "utilities/KitbagApi.h"
#include "utilities/NotificationRegistry.h"

#include <boost/function.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace UTILS {

class KITBAG_API ILogonNotification {
public:
    // The process-wide instance (never deleted by the caller); the first
    // call starts watching the sessions.
    static ILogonNotification* Create();

    virtual bool RegisterLogonNotify(boost::function1<void, void*> callback, const std::wstring& name) = 0;
    virtual void UnregisterLogonNotify(const std::wstring& name) = 0;
    virtual void OnLogon(bool logon) = 0;

protected:
    ~ILogonNotification() = default;
};

// Where session changes come from: logind, or whatever the library's tests
// plug in. This and the implementation class stay inside the library;
// callers hold the interface that Create returns.
class ISessionSource {
public:
    virtual ~ISessionSource();
    // A descriptor that becomes readable when the sessions may have changed.
    virtual int Fd() = 0;
    // Clears the readiness of Fd after a wake-up.
    virtual void Flush() = 0;
    // The ids of the user sessions that are open now; false when they cannot be read.
    virtual bool Sessions(std::set<std::string>& ids) = 0;

    // logind's sessions (sd-login); null with errno when logind cannot be watched.
    static std::unique_ptr<ISessionSource> CreateLogind();
};

class CSessionWatcher;

class CLogonNotificationImpl : public ILogonNotification {
public:
    using SourceFactory = std::function<std::unique_ptr<ISessionSource>()>;
    using LogonCheck = std::function<bool()>;

    bool RegisterLogonNotify(boost::function1<void, void*> callback, const std::wstring& name) override;
    void UnregisterLogonNotify(const std::wstring& name) override;
    void OnLogon(bool logon) override;

    // Fires the signal with a pointer to a copy of `logon`.
    void NotifyLogon(bool logon);
    // Counts one failed re-check of a log-on; true while the count is at most 100.
    bool IncTimerCheckCount();

    // Watches the sessions of the sources that `factory` makes (it is called
    // again, after a pause, when a source fails), in place of the current ones.
    void WatchSessions(SourceFactory factory);
    // Replaces the test that the logged-on user is reachable, and the pause
    // between re-checks.
    void SetLogonCheck(LogonCheck check, std::chrono::milliseconds retryInterval);
    // Stops watching the sessions; pending re-checks are dropped.
    void StopWatching();

    static constexpr unsigned kMaxTimerChecks = 100;

private:
    friend class ::CBedrockSingleton<CLogonNotificationImpl>;
    friend class CSessionWatcher;
    CLogonNotificationImpl();
    virtual ~CLogonNotificationImpl();

    using Signal = boost::signals2::signal<void(void*)>;

    // The re-check of one pending log-on, on the watcher thread; true when done.
    bool Recheck(unsigned& failures, std::chrono::milliseconds& retryInterval);
    LogonCheck CurrentCheck();

    NotifyRegistry<Signal> m_registry;
    Signal m_signal;
    unsigned m_timerCheckCount = 0;
    std::mutex m_lock; // the check, the interval and the watcher
    LogonCheck m_check;
    std::chrono::milliseconds m_retryInterval;
    std::unique_ptr<CSessionWatcher> m_watcher;
};

} // namespace UTILS
