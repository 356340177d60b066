#pragma once
// What the scheduled download and its update flow share inside the engine.
#include "Common/HAULDownloadHelper.h"
#include "logging/Logger.h"

#include <memory>

struct CHaulmasterExports;

namespace HAUL {
namespace Detail {

// The router's logger "CRouter".
CLogger& Log();
// The exports of the shared load of the library (entries null before it).
const CHaulmasterExports& Exports();
// An UPDATE_PLC policy as a number, or the default.
int UpdatePolicy(const wchar_t* name, int defaultValue);
// The scheduled client's id; -1 when nothing is scheduled.
int ClientId();
// Tells the router; null when there is no router to tell.
std::shared_ptr<IRouterAnswer> PushToRouter(RouterMessage message);
// Waits up to `seconds` wait units for the router's answer: true when it
// came, false after the time-out or once the engine stops.
bool WaitForAnswer(IRouterAnswer& answer, int seconds);
// Asks the host to stop the engine.
void RequestShutdown();

} // namespace Detail
} // namespace HAUL
