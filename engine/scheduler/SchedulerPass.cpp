// One scheduling pass: queued events, then the due actions to the pool.
#include "engine/scheduler/Scheduler.h"

#include "dataaccess/Action.h"
#include "dataaccess/DAOFactory.h"
#include "dataaccess/IActionDAO.h"
#include "dataaccess/IScriptDAO.h"
#include "dataaccess/Script.h"
#include "engine/Repository2.h"
#include "engine/ScriptThreadPool.h"
#include "engine/scheduler/SchedulerLog.h"

#include <cstdint>
#include <limits>

int CScheduler::RunNextScript()
{
    CLogger& log = SchedulerLogger();
    try {
        ProcessQueuedEvents();

        int max = 8;
        CBedrockSingleton<CRepository2>::Instance().GetPolicy(L"ACTION_PLC", L"MAX_CONCURRENT_SCRIPTS", 8, &max);
        CScriptThreadPool& pool = CBedrockSingleton<CScriptThreadPool>::Instance();
        // The busy actions, taken before the due ones are read: an action
        // that ends after this committed its next run before it let its
        // thread go, and readers do not wait for writers, so the read below
        // may predate that commit; it stays skipped for this pass.
        std::wstring running;
        const int active = pool.NumberofActiveScripts(&running);
        QVN_LOG(log, INFO,
                L"[CScheduler::RunNextScript] Number of active script threads: " << active << L" acts: " << running);
        if (active >= max || m_paused.load())
            return 0;

        Vaultrow::CDAOFactory& factory = CBedrockSingleton<Vaultrow::CDAOFactory>::Instance();
        const boost::shared_ptr<Vaultrow::IActionDAO> actions = factory.GetActionDAO();
        const boost::shared_ptr<Vaultrow::IScriptDAO> scripts = factory.GetScriptDAO();
        // One reading for both queries, so they agree on what is due.
        const QVN::_QvnTM now = Now().GetTM();
        const Vaultrow::IActionDAO::ActionList due = actions->GetRunActions(0, max, now);

        if (due.empty() && active == 0 && m_timer) {
            const Vaultrow::IActionDAO::ActionPtr next = actions->GetNextActionToRun(0, now);
            if (!next) {
                EndOfRun();
                return 0;
            }
            std::int64_t ms = (QVN::CQvnTime(next->GetNextRun()) - Now()).GetTotalSeconds() * 1000;
            // Due within the current second: soon, not after a whole poll period.
            if (ms <= 0)
                ms = kDueNowDelayMs;
            if (ms > std::numeric_limits<int>::max())
                ms = std::numeric_limits<int>::max();
            if (SetTimer(static_cast<int>(ms)))
                QVN_LOG(log, INFO, L"[CScheduler::RunNextScript] Next script launch in " << ms << L" milliseconds");
        }

        for (const auto& action : due) {
            const std::wstring id = action->GetActionID().c_str();
            // One action never runs twice at the same time.
            if ((L" " + running).find(L" " + id + L" ") != std::wstring::npos || pool.isActionRunning(id))
                continue;
            const auto script = scripts->GetScript(id, action->GetNextSeq());
            if (!script) {
                QVN_LOG(log, ERROR,
                        L"[CScheduler::RunNextScript] No script for Action '" << id << L"' Seq '" << action->GetNextSeq()
                                                                              << L"'.");
                continue;
            }
            QVN_LOG(log, INFO,
                    L"[CScheduler::RunNextScript] Running Script '"
                        << script->GetScriptFilename().c_str() << L"' for Action '" << script->GetActionID().c_str()
                        << L"' Seq '" << script->GetActionSeq() << L"' ID '" << script->GetScriptID().c_str() << L"'.");
            // Every thread busy: the action stays due for a later pass.
            pool.Run(script);
        }
    } catch (const std::exception&) {
        QVN_LOG(log, ERROR, L"[CScheduler::RunNextScript] Vaultrow::IScriptDAOPtr exception.");
        return -1003;
    }
    return 0;
}
