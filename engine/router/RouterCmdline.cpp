// Command-line runs: the local action documents or script files that a
// one-off host lists under "CmdLine" take the place of the server's actions.
#include "engine/router/Router.h"
#include "engine/router/RouterShared.h"

#include "dataaccess/Action.h"
#include "dataaccess/DAOFactory.h"
#include "dataaccess/IActionDAO.h"
#include "logging/Logger.h"
#include "platform/text/TextUtil.h"
#include "portability/BedrockSingleton.h"

#include <boost/make_shared.hpp>

#include <string_view>

using namespace RouterShared;

namespace {

const wchar_t kTestStage[] = L"test";
// The leading "+" makes the script runtime leave no next run after the
// scripts ran, so the action runs once.
const wchar_t kRunOnceFrequency[] = L"+* * * * *";
constexpr int kRunOncePriority = 5;
constexpr int kCmdlineDataFailed = -1003;

} // namespace

std::vector<std::wstring> CRouter::SplitCmdlineList(const std::wstring& list)
{
    // Each ";" ends one entry, empty or not; what follows the last one is
    // an entry only when it is not blank. One pass: lists come from outside.
    std::vector<std::wstring> entries;
    const std::wstring_view text(list);
    std::size_t start = 0;
    for (std::size_t cut = text.find(L';'); cut != std::wstring_view::npos; cut = text.find(L';', start)) {
        entries.emplace_back(Platform::Trim(text.substr(start, cut - start)));
        start = cut + 1;
    }
    const std::wstring_view rest = Platform::Trim(text.substr(start));
    if (!rest.empty())
        entries.emplace_back(rest);
    return entries;
}

std::wstring CRouter::CmdlineActionName(const std::wstring& scriptList)
{
    // The entries are trimmed when they are read, so the name is too:
    // "a.lua; b.lua" names "b.lua", not " b.lua", and "a.lua; " names "a.lua".
    std::wstring_view name = Platform::Trim(std::wstring_view(scriptList));
    while (!name.empty() && name.back() == L';')
        name = Platform::Trim(name.substr(0, name.size() - 1));
    const std::size_t last = name.rfind(L';');
    if (last != std::wstring_view::npos && last > 0)
        name = Platform::Trim(name.substr(last + 1));
    std::wstring folder;
    std::wstring file;
    SplitPath(std::wstring(name), folder, file);
    return file;
}

int CRouter::LoadCmdlineActions(const std::wstring& actionList)
{
    // A document that fails is logged by LoadActionFromFile; the others still load.
    for (const std::wstring& entry : SplitCmdlineList(actionList))
        LoadActionFromFile(entry);
    LoadActions(kTestStage);
    return 0;
}

int CRouter::CreateCmdlineAction(const std::wstring& scriptList)
{
    const std::wstring name = CmdlineActionName(scriptList);
    int seq = 1;
    for (const std::wstring& entry : SplitCmdlineList(scriptList)) {
        if (LoadScriptFromFile(entry, name, seq) == 0) {
            ++seq;
            continue;
        }
        // The next file takes this sequence: the loaded ones stay 1..n.
        QVN_LOG(Log(), ERROR, L"[CRouter::CreateCmdlineAction] Failed processing script file " << entry);
    }
    const int loaded = seq - 1;
    if (loaded > 0 && CreateRunOnceAction(name, loaded) != 0)
        QVN_LOG(Log(), ERROR, L"[CRouter::CreateCmdlineAction] Failed adding cmdline action " << name);
    if (loaded == 0)
        QVN_LOG(Log(), ERROR, L"[CRouter::CreateCmdlineAction] No script of the list could be loaded: " << scriptList);
    return 0;
}

int CRouter::CreateRunOnceAction(const std::wstring& actionName, int scriptCount)
{
    QVN_LOG(Log(), INFO, L"[CRouter::CreateRunOnceAction] Creating action " << actionName);
    try {
        const boost::shared_ptr<Vaultrow::IActionDAO> actions =
            CBedrockSingleton<Vaultrow::CDAOFactory>::Instance().GetActionDAO();
        boost::shared_ptr<Vaultrow::CAction> row = actions->GetAction(actionName);
        const QVN::_QvnTM now = LocalNow().GetTM();
        if (!row)
            row = boost::make_shared<Vaultrow::CAction>(actionName, actionName, kRunOnceFrequency, kRunOncePriority,
                                                        L"", L"0", QVN::_QvnTM{}, now, 1, scriptCount, 1, 0, L"1",
                                                        L"Y");
        // An existing row keeps its id and its "active".
        row->SetActionName(actionName);
        row->SetFrequency(kRunOnceFrequency);
        row->SetPriority(kRunOncePriority);
        row->SetFilename(L"");
        row->SetActionCRC(L"0");
        row->SetLastRun(QVN::_QvnTM{});
        row->SetNextRun(now);
        row->SetNextSeq(1);
        row->SetLastSeq(scriptCount);
        row->SetActionStatus(1);
        row->SetUpdateStatus(0);
        row->SetVersion(L"1");
        QVN_LOG(Log(), INFO, L"[CRouter::CreateRunOnceAction] Adding action " << actionName);
        // Unsaved, nothing would run and the command-line run would end at once.
        if (!actions->Save(row)) {
            QVN_LOG(Log(), ERROR, L"[CRouter::CreateRunOnceAction] Failed saving action " << actionName);
            return kCmdlineDataFailed;
        }
    } catch (...) {
        QVN_LOG(Log(), ERROR, L"[CRouter::CreateRunOnceAction] Failed Creating action " << actionName);
        return kCmdlineDataFailed;
    }
    return 0;
}
