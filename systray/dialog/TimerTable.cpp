/*
 * Keeps repeating timers by id and tells which have fallen due; it starts no thread and calls no
 * handler. TakeDue hands over the due ids and moves each to its next deadline, while NextDueIn
 * tells how long a caller may wait.
 */
#include "systray/dialog/TrayPorts.h"

#include <algorithm>
#include <chrono>
#include <map>

namespace {

class CTimerTable : public ITimerPort {
public:
    explicit CTimerTable(Clock clock) : m_clock(std::move(clock)) {}

    bool SetTimer(unsigned id, unsigned periodMs) override
    {
        // A zero period would keep the catch-up loop in TakeDue from ever ending.
        if (periodMs == 0)
            return false;
        // Setting an id again replaces its period and restarts its wait from now.
        m_timers[id] = Timer{periodMs, m_clock() + periodMs};
        return true;
    }

    bool KillTimer(unsigned id) override { return m_timers.erase(id) > 0; }
    bool IsSet(unsigned id) const override { return m_timers.count(id) > 0; }

    std::vector<unsigned> TakeDue() override
    {
        const int64_t now = m_clock();
        std::vector<std::pair<int64_t, unsigned>> due;
        for (auto& [id, timer] : m_timers) {
            // With period 5000, next 5000 and now 17000, the id is reported once and next becomes
            // 20000.
            if (timer.next <= now) {
                due.emplace_back(timer.next, id);
                // A late loop fires once, as a missed window timer does.
                while (timer.next <= now)
                    timer.next += timer.period;
            }
        }
        // Earliest missed deadline first; equal deadlines go by lower id.
        std::sort(due.begin(), due.end());
        std::vector<unsigned> ids;
        for (const auto& d : due)
            ids.push_back(d.second);
        return ids;
    }

    int64_t NextDueIn() const override
    {
        // -1 means no timer is set, while an overdue one gives 0.
        if (m_timers.empty())
            return -1;
        int64_t next = INT64_MAX;
        for (const auto& entry : m_timers)
            next = std::min(next, entry.second.next);
        return std::max<int64_t>(0, next - m_clock());
    }

private:
    struct Timer {
        int64_t period;
        int64_t next;
    };
    Clock m_clock;
    std::map<unsigned, Timer> m_timers;
};

// Monotonic, so changing the system time moves no deadline.
int64_t TableSteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

std::unique_ptr<ITimerPort> ITimerPort::Create(Clock clock)
{
    return std::make_unique<CTimerTable>(clock ? std::move(clock) : Clock(TableSteadyMs));
}
