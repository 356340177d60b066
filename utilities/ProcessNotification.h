#pragma once
// Tells subscribers that processes have started or ended, and hands out
// their names. A worker thread hears of each program start and process end
// from the kernel's process-events connector (root only); where that cannot
// be had it scans /proc once a second instead. A process is known by its
// pid and start time, so a reused pid reads as one process ending and
// another starting. The names of processes started (ended) within one
// interval of the first are queued together and fire the create (delete)
// signal once, up to an interval late; a callback takes every queued name
// with GetCreatedProcessName (GetDeletedProcessName) until it returns
// empty. Names are queued only while someone subscribes to that kind, and
// each queue is bounded.
#include "logging/StringEx.h"
#include "portability/BaseThread.h"
#include "portability/BedrockSingleton.h"
#include "utilities/KitbagApi.h"
#include "utilities/NotificationRegistry.h"

#include <boost/function.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Platform {
class CWakeFd;
class CProcWatcher;
}

namespace UTILS {


class KITBAG_API IProcessNotification {
public:
    // The process-wide instance (never deleted by the caller); the first
    // call starts the thread.
    static IProcessNotification* Create();

    virtual bool RegisterCreateNotify(boost::function0<void> callback, const std::wstring& name) = 0;
    virtual void UnregisterCreateNotify(const std::wstring& name) = 0;
    virtual bool RegisterDeleteNotify(boost::function0<void> callback, const std::wstring& name) = 0;
    virtual void UnregisterDeleteNotify(const std::wstring& name) = 0;
    // Stops the thread (waits up to 30 seconds for it).
    virtual void Cancel() = 0;
    // The oldest queued name of that kind, taken out; empty when none.
    virtual QVN::basic_stringex<wchar_t> GetCreatedProcessName() = 0;
    virtual QVN::basic_stringex<wchar_t> GetDeletedProcessName() = 0;
    // Starts the thread again after Cancel, or after it ended on a failure,
    // on a newly opened event source; the subscribers stay. Nothing happens
    // while it runs. True when it runs.
    virtual bool Start() = 0;

protected:
    ~IProcessNotification() = default;
};

// Inside the library; callers hold the interface that Create returns.
class CProcessNotificationImpl : public QVN::ThreadMgr::CBaseThread, public IProcessNotification {
public:
    bool RegisterCreateNotify(boost::function0<void> callback, const std::wstring& name) override;
    void UnregisterCreateNotify(const std::wstring& name) override;
    bool RegisterDeleteNotify(boost::function0<void> callback, const std::wstring& name) override;
    void UnregisterDeleteNotify(const std::wstring& name) override;
    void Cancel() override;
    QVN::basic_stringex<wchar_t> GetCreatedProcessName() override;
    QVN::basic_stringex<wchar_t> GetDeletedProcessName() override;
    bool Start() override;
    void Main() override;

    static constexpr std::size_t kMaxQueuedNames = 4096;

protected:
    // interval: between scans of /proc when the connector is not used,
    // and how long the connector's events are gathered before they are
    // told; useConnector false keeps to the scans (tests of that path).
    CProcessNotificationImpl(std::chrono::milliseconds interval, std::size_t maxQueued, bool useConnector = true);
    virtual ~CProcessNotificationImpl();
    // The most derived constructor calls Start (which opens the event
    // source and records what runs before the thread starts), so the
    // thread never sees a half-built object, and nothing starting after it
    // is missed.

private:
    friend class ::CBedrockSingleton<CProcessNotificationImpl>;
    CProcessNotificationImpl();

    using Signal = boost::signals2::signal<void()>;

    // Names of one kind: queued while subscribed, at most m_maxQueued.
    struct CNameQueue {
        std::deque<std::wstring> names;
        bool overflowLogged = false;
    };

    void Deliver(const std::vector<std::wstring>& names, NotifyRegistry<Signal>& registry, CNameQueue& queue,
                 Signal& signal, const wchar_t* record);
    QVN::basic_stringex<wchar_t> Take(CNameQueue& queue);

    std::chrono::milliseconds m_interval;
    std::size_t m_maxQueued;
    bool m_useConnector;
    std::unique_ptr<Platform::CProcWatcher> m_watcher; // Start, then the thread alone
    std::unique_ptr<Platform::CWakeFd> m_cancel;
    std::mutex m_cancelLock; // Cancel and Start, one at a time
    std::atomic<bool> m_running{false}; // from Start until Main returns
    NotifyRegistry<Signal> m_createRegistry;
    NotifyRegistry<Signal> m_deleteRegistry;
    Signal m_createSignal;
    Signal m_deleteSignal;
    std::mutex m_queueLock;
    CNameQueue m_created;
    CNameQueue m_deleted;
};

} // namespace UTILS
