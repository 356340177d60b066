/*
 * Connects the inspection session to the real policy engine and to the agent database's action
 * table, each behind a small interface. The host starts the engine with callbacks that do nothing
 * but return 1, and later stops the policy threads before the engine itself. The action source
 * reads the table anew on each call and reduces a row to the three numbers the progress needs.
 * Neither class holds state; the two Create functions at the end hand them out as owned pointers.
 */
#include "inspection/session/EngineHost.h"

#include "dataaccess/DAOFactory.h"
#include "engine/RulewrightExports.h"
#include "logging/Logger.h"
#include "portability/BedrockSingleton.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace Lookglass {

namespace {

CLogger s_engineHostLogger("CLookglassDlg");

// The inspection shows nothing the engine relays: every callback agrees.
long StubReserved(unsigned int, const wchar_t*) { return 1; }
long StubRemediate(const wchar_t*, const wchar_t*, unsigned int, unsigned int) { return 1; }
long StubNewActions(unsigned int) { return 1; }
long StubNotification(unsigned int, const wchar_t*, const wchar_t*) { return 1; }
long StubMessageBox(unsigned int, const wchar_t*, const wchar_t*, unsigned int, unsigned int*) { return 1; }
long StubDataChange(unsigned int, const wchar_t*) { return 1; }
long StubStateChanges(const wchar_t*) { return 1; }
long StubDialog(unsigned int, const wchar_t*, const wchar_t*, unsigned int, unsigned int, int, const wchar_t*,
                const wchar_t*, const wchar_t*, unsigned int*)
{
    return 1;
}

class CRulewrightHost : public IEngineHost {
public:
    bool Start() override
    {
        // SYS_gettid gives the id of the calling thread, not of the process. The session calls
        // Start on its engine thread, so that thread's id is the one passed on.
        const auto threadId = static_cast<unsigned long>(::syscall(SYS_gettid));
        return InitializeRulewright(threadId, &StubReserved, &StubReserved, &StubRemediate, &StubNewActions,
                                    &StubNotification, &StubMessageBox, &StubDataChange, &StubStateChanges,
                                    &StubDialog, 1, false) != 0;
    }
    void Stop() override
    {
        StopAllPolicyRuntimeThreads();
        StopRulewright(2);
    }
};

class CActionTable : public IActionSource {
public:
    std::vector<ActionProgress> GetActions() override
    {
        std::vector<ActionProgress> rows;
        // A failed read must not break the session's poll tick: it is logged and the rows gathered
        // so far are returned. An empty list leaves the progress where it was.
        try {
            const auto dao = CBedrockSingleton<Vaultrow::CDAOFactory>::Instance().GetActionDAO();
            for (const auto& action : dao->GetActions()) {
                if (!action)
                    continue;
                rows.push_back({action->GetActionStatus(), action->GetNextSeq(), action->GetLastSeq()});
            }
        } catch (const std::exception& e) {
            QVN_LOG(s_engineHostLogger, WARN, L"[GetInspectionProgress] cannot read the actions: " << e.what());
        } catch (...) {
            QVN_LOG(s_engineHostLogger, WARN, L"[GetInspectionProgress] cannot read the actions");
        }
        return rows;
    }
};

} // namespace

std::unique_ptr<IEngineHost> IEngineHost::Create() { return std::make_unique<CRulewrightHost>(); }
std::unique_ptr<IActionSource> IActionSource::Create() { return std::make_unique<CActionTable>(); }

} // namespace Lookglass
