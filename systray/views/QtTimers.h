#pragma once
// The controller's timer table on the Qt event loop: one single-shot QTimer
// that sleeps until the next timer falls due, then runs the pump. Every
// change of the table re-arms it, so a timer set from a host call or a menu
// choice is not missed while the loop sleeps.
#include "systray/dialog/TrayPorts.h"

#include <functional>
#include <memory>

class QTimer;

class CQtTimers : public ITimerPort {
public:
    CQtTimers();
    ~CQtTimers() override;
    CQtTimers(const CQtTimers&) = delete;
    CQtTimers& operator=(const CQtTimers&) = delete;

    // What runs when a timer falls due (the controller's PumpTimers).
    void SetPump(std::function<void()> pump);

    bool SetTimer(unsigned id, unsigned periodMs) override;
    bool KillTimer(unsigned id) override;
    bool IsSet(unsigned id) const override;
    std::vector<unsigned> TakeDue() override;
    int64_t NextDueIn() const override;

private:
    void Rearm();
    void Fire();

    std::unique_ptr<ITimerPort> m_table;
    std::unique_ptr<QTimer> m_timer;
    std::function<void()> m_pump;
};
