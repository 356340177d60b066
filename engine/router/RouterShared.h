// What the router's source files share: its logger, the singletons it
// reaches, and the names of the script stages as the database stores them.
#pragma once

#include "dataaccess/DAOFactory.h"
#include "dataaccess/DAOTransaction.h"
#include "dataaccess/ISecureFileDAO.h"
#include "engine/Repository2.h"
#include "engine/ScriptThreadPool.h"
#include "logging/Logger.h"
#include "portability/BedrockSingleton.h"

#include <memory>

namespace RouterShared {

inline CLogger& Log()
{
    static CLogger logger("CRouter");
    return logger;
}
inline Vaultrow::CDAOFactory& Factory() { return CBedrockSingleton<Vaultrow::CDAOFactory>::Instance(); }
inline CRepository2& Repo() { return CBedrockSingleton<CRepository2>::Instance(); }
inline CScriptThreadPool& Pool() { return CBedrockSingleton<CScriptThreadPool>::Instance(); }

constexpr wchar_t kStaging[] = L"staging";
constexpr wchar_t kProduction[] = L"production";
constexpr wchar_t kProdError[] = L"prod_error";
constexpr wchar_t kTest[] = L"test";
constexpr wchar_t kUnknownAction[] = L"unknown";

// Moves a stored file between stages. A copy already kept under the new
// stage is an older one that this file supersedes; the key (name, stage,
// action id) holds only one, so it is replaced in the same transaction as
// the move: a failure keeps both.
bool MoveStage(Vaultrow::ISecureFileDAO& files, const std::wstring& name, const std::wstring& actionId,
               const std::wstring& from, const std::wstring& to);

// The transaction of one load (a bundle's dead actions and its documents):
// every data access object the router thread makes meanwhile works inside
// it, so a crash mid-load leaves the tables as they were before, never half
// of the new set, and the load costs one commit. Null, logged under `who`,
// when the database cannot be locked; the load then does not run.
std::unique_ptr<Vaultrow::CDAOTransaction> OpenLoad(const wchar_t* who);
// Commits it; false, logged under `who`, when that fails (nothing kept).
bool CommitLoad(Vaultrow::CDAOTransaction& load, const wchar_t* who);

} // namespace RouterShared
