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
// each queue is bounded. A filter of each kind says which programs are
// told of (every one unless set): the others cost no more than their
// naming, and while no program of either kind is wanted, nothing is
// watched at all.
#include "logging/StringEx.h"
#include "platform/process/ProgramFilter.h"
#include "portability/BaseThread.h"
#include "portability/BedrockSingleton.h"
#include "utilities/KitbagApi.h"
#include "utilities/NotificationRegistry.h"

#include <boost/function.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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
    // The programs whose starts (created) and ends (deleted) are told from
    // now on. Returns once the thread watches accordingly (a program
    // started afterwards is not missed), or at once when it does not run.
    virtual void SetProgramFilter(const Platform::CProgramFilter& created, const Platform::CProgramFilter& deleted) = 0;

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
    void SetProgramFilter(const Platform::CProgramFilter& created, const Platform::CProgramFilter& deleted) override;
    void Main() override;
    // Whether the kernel's process events are subscribed to now.
    bool UsesConnector() const { return m_usesConnector.load(); }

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
    // Opens the watcher by the filters (Start, and the thread when whether
    // any program is wanted changed).
    void OpenWatcher();
    // On the thread: takes the filters set last.
    void ApplyFilters();

    std::chrono::milliseconds m_interval;
    std::size_t m_maxQueued;
    bool m_useConnector;
    std::unique_ptr<Platform::CProcWatcher> m_watcher; // Start, then the thread alone
    // Wakes the thread: a stop (m_stop) or new filters.
    std::unique_ptr<Platform::CWakeFd> m_wake;
    std::atomic<bool> m_stop{false};
    std::mutex m_cancelLock; // Cancel and Start, one at a time
    std::atomic<bool> m_running{false}; // from Start until Main returns
    std::atomic<bool> m_usesConnector{false};
    std::atomic<bool> m_warnedNoConnector{false};
    std::atomic<std::thread::id> m_threadId{};
    // The filters set last and how far the thread has taken them.
    std::mutex m_filterLock;
    std::condition_variable m_filterTaken;
    Platform::CProgramFilter m_createdFilter = Platform::CProgramFilter::Every();
    Platform::CProgramFilter m_deletedFilter = Platform::CProgramFilter::Every();
    unsigned long long m_filterSet = 0;
    unsigned long long m_filterApplied = 0;
    NotifyRegistry<Signal> m_createRegistry;
    NotifyRegistry<Signal> m_deleteRegistry;
    Signal m_createSignal;
    Signal m_deleteSignal;
    std::mutex m_queueLock;
    CNameQueue m_created;
    CNameQueue m_deleted;
};

} // namespace UTILS
