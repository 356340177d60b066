// What the router's source files share: its logger, the singletons it
// reaches, and the names of the script stages as the database stores them.
#pragma once

#include "dataaccess/DAOFactory.h"
#include "engine/Repository2.h"
#include "engine/ScriptThreadPool.h"
#include "logging/Logger.h"
#include "portability/BedrockSingleton.h"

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

} // namespace RouterShared
