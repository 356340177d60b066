// Removal of actions whose stored document went or changed, and of the
// scripts and event mappings that no action owns any more.
#include "engine/router/Router.h"
#include "engine/router/RouterShared.h"

#include "dataaccess/Action.h"
#include "dataaccess/DAOFactory.h"
#include "dataaccess/EventActionMapping.h"
#include "dataaccess/IActionDAO.h"
#include "dataaccess/IEventActionMappingDAO.h"
#include "dataaccess/IScriptDAO.h"
#include "dataaccess/IScriptResultQueueDAO.h"
#include "dataaccess/ISecureFileDAO.h"
#include "dataaccess/Script.h"
#include "dataaccess/ScriptResultQueue.h"
#include "dataaccess/SecureFile.h"
#include "engine/Repository2.h"
#include "logging/Logger.h"
#include "portability/BedrockSingleton.h"

#include <boost/make_shared.hpp>

#include <set>
#include <vector>

using namespace RouterShared;

namespace {

using Text = QVN::basic_stringex<wchar_t>;

constexpr int kActionRemoved = 5;
constexpr int kDeadActionError = -1003;



struct DeadAction {
    boost::shared_ptr<Vaultrow::CAction> action;
    bool dropRepositoryData = true;
};

enum class Verdict { Alive, Dead, Unknown };

// The stored document of a row: its own under "production", else a local
// one under "test". `failed` tells a failed read from no document.
boost::shared_ptr<Vaultrow::CSecureFile> StoredDocument(Vaultrow::ISecureFileDAO& files, const Text& name,
                                                        const Text& actionId, bool& failed)
{
    boost::shared_ptr<Vaultrow::CSecureFile> file = files.GetSecureFile(name, kProduction, actionId);
    failed = files.LastReadFailed();
    if (!file && !failed) {
        file = files.GetSecureFile(name, kTest, kUnknownAction);
        failed = files.LastReadFailed();
    }
    return file;
}

// Whether the store keeps the document, or Unknown when it could not be read.
Verdict Kept(Vaultrow::ISecureFileDAO& files, const Text& name, const Text& stage, const Text& actionId)
{
    const bool found = files.SecureFileExists(name, stage, actionId);
    if (files.LastReadFailed())
        return Verdict::Unknown;
    return found ? Verdict::Alive : Verdict::Dead;
}

// A row is dead when its document left the store or changed. A copy of the
// same version waiting in "staging" keeps the repository data it wrote.
// A failed read decides nothing: the row is then Unknown.
Verdict IsDead(Vaultrow::ISecureFileDAO& files, const Vaultrow::CAction& action, DeadAction& dead)
{
    const Text id = action.GetActionID();
    const Text name = action.GetFilename();
    Verdict kept = Kept(files, name, kProduction, id);
    if (kept == Verdict::Dead)
        kept = Kept(files, name, kTest, kUnknownAction);
    if (kept == Verdict::Unknown)
        return Verdict::Unknown;
    if (kept == Verdict::Dead) {
        const boost::shared_ptr<Vaultrow::CSecureFile> staged = files.GetSecureFile(name, kStaging, id);
        if (files.LastReadFailed())
            return Verdict::Unknown;
        dead.dropRepositoryData = !(staged && staged->VersionW() == action.GetVersion());
        QVN_LOG(Log(), INFO,
                L"[CRouter::RemoveDeadActions] Adding dead action '" << id << L"' file '" << name
                                                                     << L"' to remove list. File no longer a SecureFile.");
        return Verdict::Dead;
    }
    bool failed = false;
    const boost::shared_ptr<Vaultrow::CSecureFile> stored = StoredDocument(files, name, id, failed);
    if (failed)
        return Verdict::Unknown;
    // A stored checksum that is empty tells nothing about a change.
    if (!stored || stored->CrcW().empty() || stored->CrcW() == action.GetActionCRC())
        return Verdict::Alive;
    dead.dropRepositoryData = stored->VersionW() != action.GetVersion();
    QVN_LOG(Log(), INFO,
            L"[CRouter::RemoveDeadActions] Adding dead action '"
                << stored->ActionIDW() << L"' file '" << name << L"' to remove list. CRC mismatch '"
                << action.GetActionCRC() << L"' vs. '" << stored->CrcW() << L"'.");
    return Verdict::Dead;
}

// Scripts, mappings, repository data and the server's notice of one action.
int RemoveOne(const DeadAction& dead, Vaultrow::IScriptDAO& scripts, Vaultrow::IEventActionMappingDAO& mappings,
              Vaultrow::IScriptResultQueueDAO& results)
{
    int result = 0;
    const Text id = dead.action->GetActionID();
    if (!scripts.Remove(id)) {
        result = kDeadActionError;
        QVN_LOG(Log(), ERROR, L"[CRouter::RemoveDeadActions] Failed removing dead scripts for action '" << id << L"'.");
    }
    if (!mappings.Remove(id)) {
        result = kDeadActionError;
        QVN_LOG(Log(), ERROR,
                L"[CRouter::RemoveDeadActions] Failed removing dead event_action_mapping for action '" << id << L"'.");
    }
    if (dead.dropRepositoryData)
        CBedrockSingleton<CRepository2>::Instance().DeleteLevelByAttr(L"ActionID", id.c_str());
    results.Save(boost::make_shared<Vaultrow::CScriptResultQueue>(id, 0, L"", L"", 0, 0, 0, kActionRemoved, 0, L"0"));
    return result;
}

void RemoveOrphanScripts(Vaultrow::IScriptDAO& scripts, const std::set<Text>& actionIds)
{
    Vaultrow::IScriptDAO::ScriptList orphans;
    for (const auto& script : scripts.GetScripts()) {
        if (actionIds.count(script->GetActionID()))
            continue;
        QVN_LOG(Log(), ERROR,
                L"[CRouter::RemoveDeadActions] Adding dead Script '"
                    << script->GetActionName() << L"' ID '" << script->GetActionID() << L"' Seq '"
                    << script->GetActionSeq() << L"' to remove list. No cooresponding action.");
        orphans.push_back(script);
    }
    if (!orphans.empty() && !scripts.Remove(orphans))
        QVN_LOG(Log(), ERROR, L"[CRouter::RemoveDeadActions] Failed removing dead scripts.");
}

void RemoveOrphanMappings(Vaultrow::IEventActionMappingDAO& mappings, const std::set<Text>& actionIds)
{
    Vaultrow::IEventActionMappingDAO::MappingList orphans;
    for (const auto& mapping : mappings.GetAllMappings()) {
        if (actionIds.count(mapping->GetActionID()))
            continue;
        QVN_LOG(Log(), ERROR,
                L"[CRouter::RemoveDeadActions] Adding dead Event Action Mapping ID '"
                    << mapping->GetActionID() << L"' Event '" << mapping->GetEventName()
                    << L"' to remove list. No cooresponding action.");
        orphans.push_back(mapping);
    }
    if (!orphans.empty() && !mappings.Remove(orphans))
        QVN_LOG(Log(), ERROR, L"[CRouter::RemoveDeadActions] Failed removing dead event action mapping.");
}

int Done(int result)
{
    QVN_LOG(Log(), INFO, L"[CRouter::RemoveDeadActions] Done looking for actions to remove");
    return result;
}

} // namespace

int CRouter::RemoveDeadActions()
{
    QVN_LOG(Log(), INFO, L"[CRouter::RemoveDeadActions] Looking for actions to remove");
    int result = 0;
    try {
        Vaultrow::CDAOFactory& factory = Factory();
        const auto actions = factory.GetActionDAO();
        const auto files = factory.GetSecureFileDAO();
        const auto scripts = factory.GetScriptDAO();
        const auto results = factory.GetScriptResultQueueDAO();
        const auto mappings = factory.GetEventActionMappingDAO();

        // Rows marked 3 after a failed script load wait for their next load.
        std::vector<DeadAction> dead;
        // Ids known to live: a failed read of the whole table below must
        // not make their scripts look orphaned.
        std::set<Text> actionIds;
        const auto rows = actions->GetAction(0);
        if (actions->LastReadFailed()) {
            QVN_LOG(Log(), ERROR, L"[CRouter::RemoveDeadActions] Failed reading the actions; nothing removed.");
            return ::Done(kDeadActionError);
        }
        for (const auto& action : rows) {
            DeadAction candidate{action};
            const Verdict verdict = IsDead(*files, *action, candidate);
            if (verdict == Verdict::Unknown) {
                // A failed read is no sign of a removed document.
                QVN_LOG(Log(), ERROR,
                        L"[CRouter::RemoveDeadActions] Failed reading the stored file of action '"
                            << action->GetActionID() << L"'; nothing removed.");
                return ::Done(kDeadActionError);
            }
            if (verdict == Verdict::Dead)
                dead.push_back(candidate);
            else
                actionIds.insert(action->GetActionID());
        }
        Vaultrow::IActionDAO::ActionList deadRows;
        for (const DeadAction& one : dead) {
            if (RemoveOne(one, *scripts, *mappings, *results) != 0)
                result = kDeadActionError;
            deadRows.push_back(one.action);
        }
        if (!deadRows.empty() && !actions->Remove(deadRows))
            QVN_LOG(Log(), ERROR, L"[CRouter::RemoveDeadActions] Failed removing dead actions.");

        const auto all = actions->GetActions();
        if (actions->LastReadFailed()) {
            // Actions not read would look row-less, and their scripts and
            // mappings (never rebuilt by a load) orphaned.
            QVN_LOG(Log(), ERROR,
                    L"[CRouter::RemoveDeadActions] Failed reading the actions; orphaned scripts and mappings kept.");
            return ::Done(kDeadActionError);
        }
        for (const auto& action : all)
            actionIds.insert(action->GetActionID());
        RemoveOrphanScripts(*scripts, actionIds);
        RemoveOrphanMappings(*mappings, actionIds);
    } catch (...) {
        QVN_LOG(Log(), ERROR, L"[CRouter::RemoveDeadActions] Vaultrow::IScriptDAOPtr exception.");
        result = kDeadActionError;
    }
    return ::Done(result);
}
