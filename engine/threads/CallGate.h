#pragma once
// The way in for handlers that other threads call (signals, notifications)
// to an object that may be going away. signals2 does not wait for a slot
// already running on another thread when its connection goes, so the
// owner's destructor detaches the gate first: Detach waits for the calls
// in flight, and a later call finds nobody. The lock is never held during
// a call, so a handler may take other locks freely; a handler must not
// detach its own gate.
#include <condition_variable>
#include <mutex>

template <typename T>
class CCallGate {
public:
    void Attach(T* target)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_target = target;
    }

    template <typename F>
    void Call(F&& f)
    {
        T* target = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (!m_target)
                return;
            target = m_target;
            ++m_calls;
        }
        struct CDone {
            CCallGate& gate;
            ~CDone()
            {
                std::lock_guard<std::mutex> guard(gate.m_lock);
                if (--gate.m_calls == 0)
                    gate.m_idle.notify_all();
            }
        } done{*this};
        f(*target);
    }

    void Detach()
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_target = nullptr;
        m_idle.wait(guard, [this] { return m_calls == 0; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_idle;
    T* m_target = nullptr;
    int m_calls = 0;
};
