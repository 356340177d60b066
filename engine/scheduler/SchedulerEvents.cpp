// Events mapped to actions, run-now requests and the event queue.
#include "engine/scheduler/Scheduler.h"

#include "dataaccess/DAOFactory.h"
#include "dataaccess/EventActionMapping.h"
#include "dataaccess/IActionDAO.h"
#include "dataaccess/IEventActionMappingDAO.h"
#include "dataaccess/IScriptDAO.h"
#include "dataaccess/Script.h"
#include "engine/Repository2.h"
#include "engine/ScriptThreadPool.h"
#include "engine/messages/Messages.h"
#include "engine/scheduler/EventParams.h"
#include "engine/scheduler/SchedulerLog.h"
#include "engine/scheduler/SchedulerHost.h"
#include "engine/script/ScriptLocalData.h"
#include "platform/process/ProgramFilter.h"

#include <boost/make_shared.hpp>

#include <algorithm>

namespace {

const wchar_t kRepositoryChange[] = L"REPOSITORY_CHANGE";
const wchar_t kProcessCreated[] = L"PROCESS_CREATED";
const wchar_t kProcessDeleted[] = L"PROCESS_DELETED";
const wchar_t kScriptDestination[] = L"@script";

CRepository2& SchedulerRepo() { return CBedrockSingleton<CRepository2>::Instance(); }
CScriptThreadPool& SchedulerPool() { return CBedrockSingleton<CScriptThreadPool>::Instance(); }
Vaultrow::CDAOFactory& DaoFactory() { return CBedrockSingleton<Vaultrow::CDAOFactory>::Instance(); }

std::wstring SchedulerW(const QVN::basic_stringex<wchar_t>& text) { return std::wstring(text.c_str()); }

} // namespace

// Making a DAO prepares its statements: a storm of events that meets only
// known pending states needs none.
class CScheduler::CDaos {
public:
    Vaultrow::IActionDAO& Actions()
    {
        if (!m_actions)
            m_actions = DaoFactory().GetActionDAO();
        return *m_actions;
    }
    Vaultrow::IScriptDAO& Scripts()
    {
        if (!m_scripts)
            m_scripts = DaoFactory().GetScriptDAO();
        return *m_scripts;
    }

private:
    boost::shared_ptr<Vaultrow::IActionDAO> m_actions;
    boost::shared_ptr<Vaultrow::IScriptDAO> m_scripts;
};

bool CScheduler::EventOf(const boost::shared_ptr<CMsgBase>& message, std::wstring& eventName)
{
    CLogger& log = SchedulerLogger();
    if (dynamic_cast<CMsgIPAddrChange*>(message.get())) {
        eventName = L"IP_ADDR_CHANGE";
        QVN_LOG(log, INFO, L"[CScheduler::ProcessMsg] Processing IP Addr Change Notification");
    } else if (dynamic_cast<CMsgPolicyChg*>(message.get())) {
        eventName = L"POLICY_CHANGE";
        QVN_LOG(log, INFO, L"[CScheduler::ProcessMsg] Processing Policy Change Notification");
    } else if (auto* process = dynamic_cast<CMsgProcessChange*>(message.get())) {
        // Another kind leaves the name empty: only mappings without a name match.
        eventName.clear();
        if (process->GetKind() == CMsgProcessChange::PROCESS_CREATED) {
            eventName = kProcessCreated;
            QVN_LOG(log, DEBUG, L"[CScheduler::ProcessMsg] Processing Process Created Notification");
        } else if (process->GetKind() == CMsgProcessChange::PROCESS_DELETED) {
            eventName = kProcessDeleted;
            QVN_LOG(log, DEBUG, L"[CScheduler::ProcessMsg] Processing Process Deleted Notification");
        }
    } else if (dynamic_cast<CMsgAgentStartup*>(message.get())) {
        eventName = L"AGENT_STARTUP";
        QVN_LOG(log, INFO, L"[CScheduler::ProcessMsg] Processing Agent Startup Notification");
    } else if (auto* power = dynamic_cast<CMsgPowerEvent*>(message.get())) {
        eventName = L"POWER_EVENT";
        QVN_LOG(log, INFO,
                L"[CScheduler::ProcessMsg] Processing power event, wparam=" << power->GetWParam()
                                                                            << L", lparam=" << power->GetLParam());
    } else if (dynamic_cast<CMsgRespChange*>(message.get())) {
        eventName = kRepositoryChange;
        QVN_LOG(log, INFO, L"[CScheduler::ProcessMsg] Processing Repository Change Notification");
    } else if (auto* logon = dynamic_cast<CMsgLogon*>(message.get())) {
        if (logon->IsLogon()) {
            eventName = L"LOGON";
            QVN_LOG(log, INFO, L"[CScheduler::ProcessMsg] Processing Logon Notification");
        } else {
            eventName = L"LOGOFF";
            QVN_LOG(log, INFO, L"[CScheduler::ProcessMsg] Processing Logoff Notification");
        }
    } else {
        return false;
    }
    return true;
}

void CScheduler::ProcessMsg(const boost::shared_ptr<CMsgBase>& message)
{
    CLogger& log = SchedulerLogger();
    // Process starts and ends come by the thousand on a busy machine: DEBUG.
    const bool processChange = dynamic_cast<CMsgProcessChange*>(message.get()) != nullptr;
    QVN_LOG(log, processChange ? DEBUG : INFO, L"[CScheduler::ProcessMsg] Received msg");
    std::wstring eventName;
    if (!message || m_shutdownRequested.load()) {
        QVN_LOG(log, INFO, L"[CScheduler::ProcessMsg] Not processing msg");
        return;
    }
    if (!EventOf(message, eventName)) {
        if (auto* runNow = dynamic_cast<CMsgRunNow*>(message.get()))
            RunNow(runNow->GetActionId());
        else
            QVN_LOG(log, INFO, L"[CScheduler::ProcessMsg] Not processing msg");
        return;
    }

    std::vector<boost::shared_ptr<Vaultrow::CEventActionMapping>> mappings;
    {
        std::lock_guard<std::mutex> lock(m_mappingLock);
        mappings = m_mappings;
    }
    const auto* change = dynamic_cast<CMsgRespChange*>(message.get());
    const auto* process = dynamic_cast<CMsgProcessChange*>(message.get());
    const bool urgent = message->IsUrgent();
    CDaos daos;
    std::wstring params;
    bool paramsRead = false;
    int limit = -1;
    for (const auto& mapping : mappings) {
        if (SchedulerW(mapping->GetEventName()) != eventName)
            continue;
        const std::wstring eventValue = change || process ? SchedulerW(mapping->GetEventValue()) : std::wstring();
        if (change && !SchedulerEvents::RepositoryChangeMatches(eventValue, change->GetPath(), change->GetName()))
            continue;
        // A process mapping with a value wants that one program only.
        if (process && !Platform::CProgramFilter::Matches(eventValue, process->GetProcessName()))
            continue;
        if (!paramsRead) {
            params = message->GetParams();
            paramsRead = true;
        }
        EventActionInfo info{eventName, SchedulerW(mapping->GetActionID()), std::wstring(), eventValue};
        const bool running = SchedulerPool().isActionRunning(info.actionId);
        const bool pending = IsEventPending(daos, info.actionId);
        if (!running && (!pending || urgent) && (urgent || !StormHolds(info.actionId))) {
            if (pending)
                QVN_LOG(log, DEBUG,
                        L"[CScheduler::ProcessMsg] Force to schedule current event due to its higher priority");
            info.params = params;
            ScheduleEventAction(boost::make_shared<EventActionInfo>(std::move(info)), daos);
            CancelTimer();
            SetTimer(kEventDelayMs);
        } else {
            // Read once per message: a storm of events meets many mappings.
            if (limit < 0 && !urgent)
                SchedulerRepo().GetPolicy(L"ACTION_PLC", L"MAX_EVENT_QUEUE_SIZE", 50, &limit);
            QueueEvent(std::move(info), params, urgent, limit);
        }
    }
}

void CScheduler::QueueEvent(EventActionInfo&& info, const std::wstring& params, bool urgent, int limit)
{
    std::lock_guard<std::mutex> lock(m_eventQueueLock);
    if (!urgent) {
        const bool full = m_eventQueue.size() > static_cast<std::size_t>(std::max(limit, 0));
        const bool storm = !full && !m_storms.empty() && HasQueued(info.actionId);
        if (full || storm) {
            const QVN::CQvnTime now = Now();
            if (full || InStorm(info.actionId, now)) {
                Drop(info, params, limit, full, now);
                return;
            }
        }
    }
    // The parameters are copied only for an event that stays.
    info.params = params;
    const auto entry = boost::make_shared<EventActionInfo>(std::move(info));
    if (urgent)
        m_eventQueue.insert(m_eventQueue.begin(), entry);
    else
        m_eventQueue.push_back(entry);
}

namespace {

bool StormTimePassed(const QVN::CQvnTime& since, const QVN::CQvnTime& now)
{
    // A clock set back must not hold anything until it catches up.
    return now < since || (now - since).GetTotalSeconds() >= CScheduler::kStormSeconds;
}

void LogUnreported(std::uint64_t count, const std::wstring& actionId)
{
    QVN_LOG(SchedulerLogger(), WARN,
            L"[CScheduler::ProcessMsg] " << count << L" events dropped for act:" << actionId
                                         << L" since the last report");
}

} // namespace

void CScheduler::Drop(const EventActionInfo& info, const std::wstring& params, int limit, bool queueFull,
                      const QVN::CQvnTime& now)
{
    const bool known = m_storms.count(info.actionId) != 0;
    CStorm& storm = m_storms[info.actionId];
    storm.lastDrop = now;
    // One waiting event is enough in a storm; the others would hold every
    // other action's places.
    if (queueFull)
        storm.unreported += FoldQueued(info.actionId);
    if (known && !StormTimePassed(storm.lastReport, now)) {
        ++storm.unreported;
        return;
    }
    CLogger& log = SchedulerLogger();
    if (storm.unreported > 0)
        LogUnreported(storm.unreported, info.actionId);
    if (queueFull)
        QVN_LOG(log, WARN, L"[CScheduler::ProcessMsg] Scheduler event queue reaches its max size: " << limit);
    else
        QVN_LOG(log, WARN,
                L"[CScheduler::ProcessMsg] Events for act:" << info.actionId
                                                            << L" come faster than it runs: one waits, the others are "
                                                               L"dropped");
    QVN_LOG(log, WARN,
            L"[CScheduler::ProcessMsg] Drops event:" << info.eventName << L" act:" << info.actionId << L" param:"
                                                     << params);
    storm.unreported = 0;
    storm.lastReport = now;
}

std::size_t CScheduler::FoldQueued(const std::wstring& actionId)
{
    bool first = true;
    const auto end = std::remove_if(m_eventQueue.begin(), m_eventQueue.end(), [&](const EventActionInfoPtr& queued) {
        if (queued->actionId != actionId)
            return false;
        if (first) {
            first = false;
            return false;
        }
        return true;
    });
    const auto folded = static_cast<std::size_t>(m_eventQueue.end() - end);
    m_eventQueue.erase(end, m_eventQueue.end());
    return folded;
}

bool CScheduler::HasQueued(const std::wstring& actionId) const
{
    return std::any_of(m_eventQueue.begin(), m_eventQueue.end(),
                       [&](const EventActionInfoPtr& queued) { return queued->actionId == actionId; });
}

bool CScheduler::InStorm(const std::wstring& actionId, const QVN::CQvnTime& now) const
{
    const auto found = m_storms.find(actionId);
    return found != m_storms.end() && !StormTimePassed(found->second.lastDrop, now);
}

bool CScheduler::StormHoldsRun(const std::wstring& actionId, const QVN::CQvnTime& now) const
{
    const auto found = m_storms.find(actionId);
    return found != m_storms.end() && !StormTimePassed(found->second.lastDrop, now) && found->second.lastRun &&
           !StormTimePassed(*found->second.lastRun, now);
}

void CScheduler::NoteStormRun(const std::wstring& actionId, const QVN::CQvnTime& now)
{
    const auto found = m_storms.find(actionId);
    if (found != m_storms.end() && !StormTimePassed(found->second.lastDrop, now))
        found->second.lastRun = now;
}

bool CScheduler::StormHolds(const std::wstring& actionId)
{
    std::lock_guard<std::mutex> lock(m_eventQueueLock);
    if (m_storms.empty())
        return false;
    const QVN::CQvnTime now = Now();
    if (StormHoldsRun(actionId, now))
        return true;
    NoteStormRun(actionId, now);
    return false;
}

// Each pass sums up what a storm left unreported, and forgets storms that ended.
void CScheduler::ReportStorms(const QVN::CQvnTime& now)
{
    for (auto it = m_storms.begin(); it != m_storms.end();) {
        CStorm& storm = it->second;
        if (storm.unreported > 0 && StormTimePassed(storm.lastReport, now)) {
            LogUnreported(storm.unreported, it->first);
            storm.unreported = 0;
            storm.lastReport = now;
        }
        if (storm.unreported == 0 && StormTimePassed(storm.lastDrop, now))
            it = m_storms.erase(it);
        else
            ++it;
    }
}

void CScheduler::RunNow(const std::wstring& actionId)
{
    QVN_LOG(SchedulerLogger(), INFO, L"[CScheduler::ProcessMsg] Set ActionID '" << actionId << L"' to run now");
    const boost::shared_ptr<Vaultrow::IActionDAO> actions = DaoFactory().GetActionDAO();
    const QVN::_QvnTM now = Now().GetTM();
    if (actionId == L"%") {
        // Only actions that have a next run: the others are done for good.
        for (const auto& action : actions->GetActions()) {
            // An id read here is exact: one deleted meanwhile moves none of its look-alikes.
            if (action->GetNextRun().year != 0)
                actions->SetNextRunExact(action->GetActionID(), now);
        }
    } else {
        // The message's text stays a LIKE pattern.
        actions->SetNextRun(actionId, now);
    }
    CancelTimer();
    SetTimer(kEventDelayMs);
}

bool CScheduler::IsEventPending(const std::wstring& actionId)
{
    CDaos daos;
    return IsEventPending(daos, actionId);
}

bool CScheduler::IsEventPending(CDaos& daos, const std::wstring& actionId)
{
    bool pending = false;
    bool known = false;
    {
        std::lock_guard<std::mutex> lock(m_pendingLock);
        const auto it = m_pending.find(actionId);
        if (it != m_pending.end()) {
            known = true;
            pending = it->second;
        }
    }
    if (!known) {
        for (const auto& script : daos.Scripts().GetScripts(actionId)) {
            const CScriptLocalData data(script->GetLocalDataUtf8());
            std::wstring event;
            if (data.Get(L"Event", event) && !event.empty()) {
                pending = true;
                break;
            }
        }
        // Only a pending answer is kept: a failed read also reads as "none",
        // and keeping that would let every event through until the next
        // completion. "Not pending" is kept only where it was just written.
        if (pending) {
            std::lock_guard<std::mutex> lock(m_pendingLock);
            m_pending[actionId] = true;
        }
    }
    if (pending)
        QVN_LOG(SchedulerLogger(), DEBUG, L"A scheduled event is pending for actionId=" << actionId);
    return pending;
}

void CScheduler::ForgetPendingEvents()
{
    std::lock_guard<std::mutex> lock(m_pendingLock);
    m_pending.clear();
}

void CScheduler::ScheduleEventAction(const EventActionInfoPtr& info)
{
    CDaos daos;
    ScheduleEventAction(info, daos);
}

void CScheduler::ScheduleEventAction(const EventActionInfoPtr& info, CDaos& daos)
{
    CLogger& log = SchedulerLogger();
    if (!info) {
        QVN_LOG(log, ERROR, L"[CScheduler::ScheduleEventAction] Invalid EventActionInfoPtr");
        return;
    }
    Vaultrow::IActionDAO& actions = daos.Actions();
    Vaultrow::IScriptDAO& scripts = daos.Scripts();
    const auto action = actions.GetAction(info->actionId);
    if (!action) {
        QVN_LOG(log, ERROR, L"[CScheduler::ScheduleEventAction] Invalid ActionID " << info->actionId);
        return;
    }
    if (const auto script = scripts.GetScript(info->actionId, action->GetNextSeq())) {
        CScriptLocalData data(script->GetLocalDataUtf8());
        std::wstring old;
        if (data.Get(L"Event", old) && !old.empty())
            QVN_LOG(log, DEBUG,
                    L"[CScheduler::ScheduleEventAction] Current schedule for event: "
                        << old << L" for act: " << info->actionId << L" will be dropped due to higher priority event");
        const SchedulerEvents::ParamsResult result =
            SchedulerEvents::ApplyEventParams(data, info->eventName, info->params);
        bool saved = false;
        if (result == SchedulerEvents::ParamsResult::NotStored) {
            // The run goes ahead without its event: say so rather than lose it quietly.
            QVN_LOG(log, WARN,
                    L"[CScheduler::ScheduleEventAction] Event " << info->eventName << L" for act: " << info->actionId
                                                                << L" not stored in the script's local data; the "
                                                                   L"action runs without it");
        } else {
            if (result == SchedulerEvents::ParamsResult::Unparsable)
                QVN_LOG(log, WARN,
                        L"[CScheduler::ScheduleEventAction] The parameters of event "
                            << info->eventName << L" for act: " << info->actionId
                            << L" do not parse; only Event is set");
            script->SetLocalDataUtf8(data.GetXmlUtf8());
            saved = scripts.Save(script);
        }
        std::wstring event;
        const bool pending = data.Get(L"Event", event) && !event.empty();
        std::lock_guard<std::mutex> lock(m_pendingLock);
        // Not written: what the database holds is not known here.
        if (saved)
            m_pending[info->actionId] = pending;
        else
            m_pending.erase(info->actionId);
    }
    QVN_LOG(log, INFO, L"[CScheduler::ScheduleEventAction] Set ActionID '" << info->actionId << L"' to run now");
    actions.SetNextRunExact(info->actionId, Now().GetTM());
}

void CScheduler::ProcessQueuedEvents()
{
    std::lock_guard<std::mutex> lock(m_eventQueueLock);
    const QVN::CQvnTime now = m_storms.empty() ? QVN::CQvnTime() : Now();
    if (!m_storms.empty())
        ReportStorms(now);
    if (m_paused.load() || m_eventQueue.empty())
        return;
    CDaos daos;
    std::vector<EventActionInfoPtr> scheduled;
    for (const auto& info : m_eventQueue) {
        if (SchedulerPool().isActionRunning(info->actionId) || IsEventPending(daos, info->actionId))
            continue;
        if (!m_storms.empty()) {
            if (StormHoldsRun(info->actionId, now))
                continue;
            NoteStormRun(info->actionId, now);
        }
        ScheduleEventAction(info, daos);
        scheduled.push_back(info);
    }
    for (const auto& info : scheduled)
        m_eventQueue.erase(std::find(m_eventQueue.begin(), m_eventQueue.end(), info));
}

void CScheduler::LoadEventMappings()
{
    // Reloaded after new action definitions, whose scripts may hold other values.
    ForgetPendingEvents();
    // Only the programs the mappings name are watched for.
    Platform::CProgramFilter created, deleted;
    {
        std::lock_guard<std::mutex> mappingLock(m_mappingLock);
        m_mappings = DaoFactory().GetEventActionMappingDAO()->GetAllMappings();
        CRepository2& repo = SchedulerRepo();
        repo.SetOnChangeRemoveInternal(kScriptDestination);
        for (const auto& mapping : m_mappings) {
            const std::wstring eventName = SchedulerW(mapping->GetEventName());
            if (eventName == kProcessCreated)
                created.Add(SchedulerW(mapping->GetEventValue()));
            else if (eventName == kProcessDeleted)
                deleted.Add(SchedulerW(mapping->GetEventValue()));
            if (eventName != kRepositoryChange)
                continue;
            std::wstring path, name;
            SchedulerEvents::SplitRepositoryValue(SchedulerW(mapping->GetEventValue()), path, name);
            repo.SetOnChangeNotifyInternal(path.c_str(), name.c_str(), kScriptDestination);
        }

        std::lock_guard<std::mutex> queueLock(m_eventQueueLock);
        const auto unmapped = [this](const EventActionInfoPtr& info) {
            for (const auto& mapping : m_mappings) {
                if (SchedulerW(mapping->GetActionID()) == info->actionId &&
                    SchedulerW(mapping->GetEventName()) == info->eventName &&
                    SchedulerW(mapping->GetEventValue()) == info->eventValue)
                    return false;
            }
            return true;
        };
        m_eventQueue.erase(std::remove_if(m_eventQueue.begin(), m_eventQueue.end(), unmapped), m_eventQueue.end());
    }
    // Outside the locks: the host may wait until its watcher took them.
    if (m_manager)
        m_manager->WantProcessEvents(created, deleted);
}
