#pragma once
// The engine's process-wide objects as the tests reach them.
#include "dataaccess/DAOFactory.h"
#include "engine/Repository2.h"
#include "engine/ScriptThreadPool.h"
#include "portability/BedrockSingleton.h"

namespace EngineTest {

inline Vaultrow::CDAOFactory& Factory() { return CBedrockSingleton<Vaultrow::CDAOFactory>::Instance(); }
inline CRepository2& Repo() { return CBedrockSingleton<CRepository2>::Instance(); }
inline CScriptThreadPool& Pool() { return CBedrockSingleton<CScriptThreadPool>::Instance(); }

} // namespace EngineTest
