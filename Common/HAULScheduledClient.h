#pragma once
// What the scheduled download and its update flow share inside the engine.
#include "Common/HAULDownloadHelper.h"
#include "logging/Logger.h"

#include <memory>

namespace HAUL {
namespace Detail {

// The router's logger "CRouter".
CLogger& Log();
// The export of that name in the shared load of the library, or null.
void* BindExport(const char* name);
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
