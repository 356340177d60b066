#pragma once
// The scheduler's one logger, shared by its source files.
#include "logging/Logger.h"

CLogger& SchedulerLogger();
