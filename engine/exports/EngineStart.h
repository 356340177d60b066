#pragma once
// What the engine's start and stop offer besides the exports.

// How long StopRulewright waits for the process manager (30 s); tests
// shorten it.
void SetEngineStopWaitMs(int milliseconds);
