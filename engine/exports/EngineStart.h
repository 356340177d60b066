#pragma once
// What the engine's start and stop offer besides the exports.
#include "engine/folders/EngineFolders.h"

class IEngineServices;

// What the file-request code (Common/) needs of the engine, reading the
// agent's folders from `folders`. Never destroyed by the engine.
IEngineServices* NewEngineServices(AgentFoldersSource folders);

// How long StopRulewright waits for the process manager (30 s); tests
// shorten it.
void SetEngineStopWaitMs(int milliseconds);
