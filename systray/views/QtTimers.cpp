/*
 * Puts the timer table on the Qt event loop through a single one-shot QTimer. Changes to the table
 * or the pump end in Rearm, which aims the QTimer at the nearest due time; its timeout runs the
 * pump and arms again.
 */
#include "systray/views/QtTimers.h"

#include <QTimer>
#include <climits>

CQtTimers::CQtTimers() : m_table(ITimerPort::Create()), m_timer(std::make_unique<QTimer>())
{
    m_timer->setSingleShot(true);
    m_timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(m_timer.get(), &QTimer::timeout, [this] { Fire(); });
}

CQtTimers::~CQtTimers() = default;

void CQtTimers::SetPump(std::function<void()> pump)
{
    m_pump = std::move(pump);
    Rearm();
}

bool CQtTimers::SetTimer(unsigned id, unsigned periodMs)
{
    const bool set = m_table->SetTimer(id, periodMs);
    Rearm();
    return set;
}

bool CQtTimers::KillTimer(unsigned id)
{
    const bool killed = m_table->KillTimer(id);
    Rearm();
    return killed;
}

bool CQtTimers::IsSet(unsigned id) const
{
    return m_table->IsSet(id);
}

std::vector<unsigned> CQtTimers::TakeDue()
{
    return m_table->TakeDue();
}

int64_t CQtTimers::NextDueIn() const
{
    return m_table->NextDueIn();
}

void CQtTimers::Rearm()
{
    const int64_t due = m_table->NextDueIn();
    // Without a pump nothing here would take a due timer, and waits of 0 would spin the loop.
    if (due < 0 || !m_pump) {
        m_timer->stop();
        return;
    }
    // A wait cut to INT_MAX just ends early: Fire arms again for the rest.
    m_timer->start(static_cast<int>(due < INT_MAX ? due : INT_MAX));
}

void CQtTimers::Fire()
{
    if (m_pump)
        m_pump();
    Rearm();
}
