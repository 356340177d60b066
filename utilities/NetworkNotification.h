#pragma once
// Tells subscribers that the computer's IP addresses have changed. One
// worker thread listens to the kernel's address events (rtnetlink, IPv4 and
// IPv6 address groups) and runs every callback on that thread; a failed
// channel is re-opened after a growing pause instead of ending the thread.
#include "portability/BaseThread.h"
#include "portability/BedrockSingleton.h"
#include "utilities/KitbagApi.h"
#include "utilities/NotificationRegistry.h"

#include <boost/function.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace Platform {
class CWakeFd;
}

namespace UTILS {


class KITBAG_API INetworkNotification {
public:
    // The process-wide instance (never deleted by the caller); the first
    // call starts the thread.
    static INetworkNotification* Create();

    // False when the name is taken.
    virtual bool RegisterAddrChangeNotify(boost::function0<void> callback, const std::wstring& name) = 0;
    virtual void UnregisterAddrChangeNotify(const std::wstring& name) = 0;
    // Stops the thread (waits up to 30 seconds for it); no notifications
    // follow until Start.
    virtual void Cancel() = 0;
    // Starts the thread again after Cancel, or after it ended on a failure,
    // on a newly opened channel; the subscribers stay. Nothing happens while
    // it runs. True when it runs.
    virtual bool Start() = 0;

protected:
    ~INetworkNotification() = default;
};

// Inside the library; callers hold the interface that Create returns.
class CNetworkNotificationImpl : public QVN::ThreadMgr::CBaseThread, public INetworkNotification {
public:
    // Opens the channel of address events: a non-blocking descriptor, or -1
    // with errno set.
    using Opener = std::function<int()>;

    bool RegisterAddrChangeNotify(boost::function0<void> callback, const std::wstring& name) override;
    void UnregisterAddrChangeNotify(const std::wstring& name) override;
    void Cancel() override;
    bool Start() override;
    void Main() override;

    // The rtnetlink socket of the address groups.
    static int OpenAddressEvents();

protected:
    // A watcher over any channel that carries rtnetlink messages, with the
    // pauses before re-opening a failed channel (doubling up to the limit).
    CNetworkNotificationImpl(Opener opener, std::chrono::milliseconds firstPause, std::chrono::milliseconds maxPause);
    virtual ~CNetworkNotificationImpl();
    // The most derived constructor calls Start, so the thread never sees a
    // half-built object.

private:
    friend class ::CBedrockSingleton<CNetworkNotificationImpl>;
    CNetworkNotificationImpl();

    using Signal = boost::signals2::signal<void()>;

    bool DoRegister();
    void DoUnregister();
    void CloseChannel();
    // Reads what is queued: whether the address table changed, and whether
    // the channel failed.
    void Drain(bool& changed, bool& failed);
    void Fire();
    // Waits for the cancel event up to `pause`; true when cancelled.
    bool PauseOrCancel(std::chrono::milliseconds pause);

    Opener m_opener;
    std::chrono::milliseconds m_firstPause;
    std::chrono::milliseconds m_maxPause;
    int m_fd = -1;
    bool m_kernelOnly = true; // a netlink channel: messages not sent by the kernel are dropped
    std::unique_ptr<Platform::CWakeFd> m_cancel;
    bool m_bRegistered = false;
    std::mutex m_cancelLock; // Cancel and Start, one at a time
    std::atomic<bool> m_running{false}; // from Start until Main returns
    NotifyRegistry<Signal> m_registry;
    Signal m_signal;
};

} // namespace UTILS
